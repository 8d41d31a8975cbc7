// A camera-upload request against the fake service: its reply is read no further than
// the uploader's reply limit, into memory (upload) or into the download file (pre-check).
#include <gtest/gtest.h>

#include <mutex>

#include "client/KDeviceSettings.h"
#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/store/Store.h"
#include "support/ServiceFixture.h"
#include "upload/AUSimpleRequest.h"
#include "upload/AUSimpleUploader.h"
#include "upload/AssetRecords.h"
#include "upload/AutoFile.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

// Records what the session delivers for one request at a time. The mutex guards `taken` and
// `error`, which the callbacks write and the test's thread reads; `ended` is signalled once per
// completion and waited for once per request.
struct Taker : platform::SessionDelegate {
    std::mutex mu;
    std::int64_t taken = 0;  // reply bytes received (upload) or written to the file (pre-check)
    platform::OptError error;
    platform::Semaphore ended;
    void didReceiveData(const std::shared_ptr<platform::HttpSession>&, const std::shared_ptr<platform::HttpTask>&,
                        const platform::Bytes& d) override {
        std::lock_guard lk(mu);
        // Upload replies arrive in pieces, so their sizes are added up.
        taken += static_cast<std::int64_t>(d.size());
    }
    void didWriteData(const std::shared_ptr<platform::HttpSession>&, const std::shared_ptr<platform::HttpTask>&,
                      std::int64_t, std::int64_t total, std::int64_t) override {
        std::lock_guard lk(mu);
        // `total` is already a running sum, so it replaces the old value; adding it would count
        // earlier bytes again.
        taken = total;
    }
    void didCompleteWithError(const std::shared_ptr<platform::HttpSession>&, const std::shared_ptr<platform::HttpTask>&,
                              const platform::OptError& e) override {
        std::lock_guard lk(mu);
        error = e;
        // Signalled after `error` is stored, so a test woken by it finds the result in place.
        ended.signal();
    }
};

class AUSimpleRequestTest : public testsupport::ServiceFixture {};

TEST_F(AUSimpleRequestTest, AReplyPastTheReplyLimitEndsTheRequestUnread) {
    KDeviceSettings::setAutoUploadDeviceName("Phone");
    ASSERT_TRUE(fake->addDevice("/user1/Phone", "IPHONE"));
    // The padding alone is as long as the limit, so the tags around it push the reply past it. The
    // COMPLETED state stands near the start, well before the cut, yet the request still has to end
    // in an error.
    const std::string oversized = "<file><currentRevision><state>COMPLETED</state></currentRevision>" +
                                  std::string(AUSimpleUploader::kReplyLimit, ' ') + "</file>";
    // One oversized reply for each of the two requests made in the loop below.
    fake->addFault({.host = Host::Upload, .kind = "cphash", .status = 200, .body = oversized});
    fake->addFault({.host = Host::Upload, .kind = "upload", .status = 200, .body = oversized});

    auto opened = platform::store::Store::open(platform::Sandbox::documents() + "/au.db", autoFileStoreModel());
    ASSERT_TRUE(opened.ok());
    auto ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
    const std::string content(5000, 'p');
    // Size and checksum are computed from the same content that is written to the row's file, so
    // the row describes its file truthfully.
    platform::crypto::Md5 md5;
    md5.update(content.data(), content.size());
    auto row = ctx->insert<AutoFile>();
    row->set(AutoFile::kName, std::string("IMG_1.JPG"));
    row->set(AutoFile::kRemotePath, ListedAsset::RemotePathForName("IMG_1.JPG"));
    row->set(AutoFile::kSize, static_cast<std::int64_t>(content.size()));
    row->setChecksum(md5.finishHex());
    ASSERT_TRUE(testsupport::writeFile(row->filePath(), content));

    auto delegate = std::make_shared<Taker>();
    auto session = platform::HttpSession::create(platform::SessionConfiguration(), delegate, "test.au-request");
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "pre-check");
        {
            std::lock_guard lk(delegate->mu);
            // Reset for each round, or the pre-check's error and byte count could pass for those
            // of the upload.
            delegate->taken = 0;
            delegate->error.reset();
        }
        auto request = AUSimpleRequest::initWithFile(row);
        ASSERT_TRUE(upload ? request->startUploadingInSession(session) : request->startPostingInSession(session));
        // The wait has to come before the lock below: the completion callback needs the same mutex
        // to store the error and signal, so waiting with it held would run into the timeout.
        ASSERT_TRUE(delegate->ended.waitFor(std::chrono::seconds(10)));
        std::lock_guard lk(delegate->mu);
        ASSERT_TRUE(delegate->error);
        EXPECT_EQ(delegate->error->code, platform::Error::kDataLengthExceedsMaximum);
        EXPECT_LE(delegate->taken, static_cast<std::int64_t>(AUSimpleUploader::kReplyLimit));
        // `taken` is what reached the delegate, this is the task's own count; both have to stay
        // within the limit.
        EXPECT_LE(request->task->countOfBytesReceived(), static_cast<std::int64_t>(AUSimpleUploader::kReplyLimit));
        ASSERT_TRUE(request->task->response());
        // The response arrived with a good status, so the failure comes from the length of the
        // reply and not from its status.
        EXPECT_EQ(request->task->response()->statusCode, 200);
    }
    session->finishTasksAndInvalidate();
}

}  // namespace

namespace {

// A reply confirms a file only when it carries the row's MD5 and names the row's own file.
TEST_F(AUSimpleRequestTest, AConfirmationNamesTheRowsOwnFileAndContent) {
    // The device name is part of the path a reply has to name, so it must agree with the "Phone"
    // in `own` below.
    KDeviceSettings::setAutoUploadDeviceName("Phone");
    auto opened = platform::store::Store::open(platform::Sandbox::documents() + "/au.db", autoFileStoreModel());
    ASSERT_TRUE(opened.ok());
    auto ctx = platform::store::Context::make(*opened, platform::store::Context::Kind::Main);
    auto row = ctx->insert<AutoFile>();
    row->set(AutoFile::kRemotePath, ListedAsset::RemotePathForName("IMG 1.JPG"));
    row->setChecksum("0123456789abcdef0123456789abcdef");
    // An empty name or folder leaves out the whole attribute or element, while an empty MD5 still
    // writes an empty <md5> element.
    const auto reply = [](const std::string& name, const std::string& folder, const std::string& md5) {
        return "<?xml version=\"1.0\"?><file" + (name.empty() ? "" : " name=\"" + name + "\"") + ">" +
               (folder.empty() ? "" : "<abspath>" + folder + "</abspath>") +
               "<currentRevision><state>COMPLETED</state><md5>" + md5 + "</md5></currentRevision></file>";
    };
    // The MD5 mixes upper and lower case while the row's is all lower case, so the first case
    // passes only if letter case is ignored.
    const std::string own = "/user1/Phone/Camera uploads", md5 = "0123456789ABCDEF0123456789abcdef";
    struct Case {
        const char* what;
        std::string body;
        bool confirms, otherContent;
    };
    // A reply about another path yields neither answer, even with the right MD5, and the path must
    // match in full: "IMG 1" is not "IMG 1.JPG". Other content needs the row's own path and a
    // different MD5; an empty MD5 says nothing either way.
    const std::vector<Case> cases = {
        {"own file, own content", reply("IMG 1.JPG", own, md5), true, false},
        {"another folder", reply("IMG 1.JPG", "/user1/Phone/Elsewhere", md5), false, false},
        {"another name", reply("IMG 2.JPG", own, md5), false, false},
        {"a prefix of the path", reply("IMG 1", own, md5), false, false},
        {"no name", reply("", own, md5), false, false},
        {"no folder", reply("IMG 1.JPG", "", md5), false, false},
        {"other content at the own file", reply("IMG 1.JPG", own, "ffffffffffffffffffffffffffffffff"), false, true},
        {"no MD5", reply("IMG 1.JPG", own, ""), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No session is involved: the row and the reply body are set directly, and both questions
        // are put to the same body.
        AUSimpleRequest request;
        request.File = row;
        request.Data = c.body;
        EXPECT_EQ(request.ConfirmsContent(), c.confirms);
        EXPECT_EQ(request.NamesOtherContent(), c.otherContent);
    }
}

}  // namespace
