// The manual upload request: the multipart body byte for byte, streamed from the file
// and rebuilt for every send, its headers, and the date texts.
#include <gtest/gtest.h>

#include "client/KAccountSettings.h"
#include "client/KavloText.h"
#include "platform/Environment.h"
#include "support/TestEnv.h"
#include "upload/Upload.h"

using kavlo::Upload;

namespace {

// Builds uploads without a store, network or running uploader: upload() writes a local file, fills
// an UploadFile row by hand and wraps it in an Upload, and readAll() drains the resulting body
// into a string the tests can compare.
class UploadTest : public testsupport::TestEnv {
protected:
    void SetUp() override {
        TestEnv::SetUp();
        // The two hosts differ on purpose: rows are stored under the file system URL, while the
        // request must go to the upload URL with the same path.
        platform::Config::set("FileSystemBaseUrl", "https://fs.example");
        platform::Config::set("UploadBaseUrl", "https://up.example");
        kavlo::KAccountSettings::SetUsername(std::string("user1"));
        kavlo::KAccountSettings::SetPassword(std::string("secret"));
    }
    // An upload of the content under the remote file name, modified at 2016-01-01 10:00 UTC.
    std::shared_ptr<Upload> upload(const std::string& name, const std::string& content) {
        // The counter gives every upload its own source file (src-1, src-2, ...), so a later case
        // never overwrites the bytes of an earlier one.
        const std::string file = home->file("src-" + std::to_string(++n_));
        EXPECT_TRUE(testsupport::writeFile(file, content));
        auto row = std::make_shared<kavlo::UploadFile>();
        row->initWithArrayOfData({nullptr, file, std::chrono::system_clock::from_time_t(1451642400),
                                  static_cast<std::int64_t>(content.size())});
        row->set(kavlo::UploadFile::kRemotePath, "https://fs.example/kfs/user1/Dev/C/" + name);
        // No checksum step runs here, so the row is given its MD5 directly.
        row->setChecksum(kavlo::MD5(content));
        return Upload::initWithFile(kavlo::UploadFileMetadata(*row), {}, {}, file);
    }
    // Opens a new stream on every call, so calling it twice on one body checks that the body can
    // be sent again from the start.
    static std::string readAll(const platform::HttpStreamedBody& body) {
        auto stream = body.open();
        std::string out;
        std::uint8_t buf[7];  // small reads cross every boundary between the pieces
        // Zero and negative results both end the loop, so a failed read shows up as text that is
        // too short.
        for (std::int64_t n; (n = stream->read(buf, sizeof buf)) > 0;) out.append(buf, buf + n);
        return out;
    }
    int n_ = 0;
};

// The one date serves as both modified and created, and the filename must already be
// percent-encoded by the caller.
std::string expectedBody(const std::string& md5, const std::string& date, const std::string& filename,
                         const std::string& content) {
    // The boundary itself starts with ten dashes; each delimiter puts two more in front, and the
    // closing one also adds two at the end.
    const std::string b = "----------H1xtVRh48yyaymMLyIW1dk";
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"md5\"\r\n\r\n" + md5 + "\r\n" + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"modified\"\r\n\r\n" + date + "\r\n" + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"created\"\r\n\r\n" + date + "\r\n" + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" + content +
           "\r\n--" + b + "--\r\n";
}

TEST_F(UploadTest, TheBodyIsTheMultipartFormAroundTheFile) {
    // The date text follows the local time zone, so it is fixed here to make 10:00 UTC read as
    // 10:00.
    platform::Locale::setTimeZone("UTC");
    struct Case {
        const char* name;
        const char* filename;
        std::string content;
    };
    // The first name needs escaping (space to %20, + to %2B, ? to %3F), and its content holds line
    // breaks and dashes that must pass through unchanged. The empty file must still give a
    // complete form.
    const Case cases[] = {
        {"a b+c?.txt", "a%20b%2Bc%3F.txt", "hello\r\n--not a boundary\r\n"},
        {"empty.txt", "empty.txt", ""},
    };
    for (auto& c : cases) {
        auto u = upload(c.name, c.content);
        auto body = u->createHTTPStream();
        ASSERT_TRUE(body) << c.name;
        auto want = expectedBody(kavlo::MD5(c.content), "2016-01-01-T10:00:00Z", c.filename, c.content);
        EXPECT_EQ(readAll(*body), want) << c.name;
        EXPECT_EQ(readAll(*body), want) << "a second stream starts again at the beginning";
        // The announced length has to count the form text as well as the file, or it would not
        // match the bytes streamed.
        EXPECT_EQ(body->length, static_cast<std::int64_t>(want.size()));
    }
}

TEST_F(UploadTest, HeadersCarryTheMetadataInOrderWithoutTheDeviceName) {
    platform::Locale::setTimeZone("Asia/Tokyo");  // east of UTC: local wall clock, then a literal Z
    auto u = upload("r.txt", "12345");
    // 777 is unrelated to the five-byte file: it shows that Content-Length repeats the argument,
    // while KSize comes from the row.
    auto request = u->uploadRequest(777);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url(), "https://up.example/kfs/user1/Dev/C/r.txt");
    EXPECT_EQ(request->method(), "POST");
    std::vector<std::string> names;
    for (auto& [n, v] : request->allHTTPHeaderFields()) names.push_back(n);
    // Comparing the whole list checks order and count too, so any additional header, such as a
    // device name, fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "User-Agent", "Authorization", "KSize", "KCreated",
                                               "KModified", "KMd5", "Content-Length"}));
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"),
              std::optional<std::string>("multipart/form-data; boundary=----------H1xtVRh48yyaymMLyIW1dk"));
    EXPECT_EQ(request->valueForHTTPHeaderField("KSize"), std::optional<std::string>("5"));
    // 10:00 UTC plus Tokyo's nine hours gives 19:00.
    EXPECT_EQ(request->valueForHTTPHeaderField("KModified"), std::optional<std::string>("2016-01-01-T19:00:00Z"));
    EXPECT_EQ(request->valueForHTTPHeaderField("KCreated"), request->valueForHTTPHeaderField("KModified"));
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Length"), std::optional<std::string>("777"));
    EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"),
              std::optional<std::string>(kavlo::KAccountSettings::BasicAuthHeader()));
}

TEST_F(UploadTest, AFileRemovedBeforeTheUploadFailsTheBodyWithTheReadError) {
    auto u = upload("gone.txt", "bytes");
    // The file goes after the Upload is built, so the failure has to surface when the body is
    // created.
    std::remove(u->TempPath.c_str());
    EXPECT_FALSE(u->createHTTPStream());
    ASSERT_TRUE(u->Error);
    EXPECT_EQ(u->Error->code, 260);
}

}  // namespace
