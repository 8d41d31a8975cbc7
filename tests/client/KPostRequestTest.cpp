// One POST as it leaves the client and how its reply is reported to the completion
// target, against the fake service.
#include <gtest/gtest.h>

#include "client/KDeviceSettings.h"
#include "client/KPostRequest.h"
#include "platform/HttpConnection.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;
using platform::Value;

namespace {

// Remembers how often a request reported and what the last report said. A successful report
// overwrites the error with an empty one, so `error` describes the latest run and not an earlier
// failure.
struct RecordingCompleter : KFTPPostRequestCompleter {
    int calls = 0;
    platform::OptError error;
    void postRequestCompleted(const std::shared_ptr<KPostRequest>&, const platform::OptError& e) override {
        ++calls;
        error = e;
    }
};

class KPostRequestTest : public testsupport::ServiceFixture {
protected:
    std::shared_ptr<KPostRequest> post(const std::string& path, std::uint64_t type, Value::Dict query,
                                       platform::HeaderList headers = {}) {
        // Requests made by one test share one completer, so its count adds up across them and has
        // to be compared with an earlier reading, as run() does.
        return KPostRequest::initWithPath(path, type, std::move(query), std::move(headers), nullptr, completer);
    }
    // Starts the request and waits until it has reported exactly once. The count is read before
    // start(), because a report can already arrive inside that call, as the refused start in the
    // last test does.
    void run(const std::shared_ptr<KPostRequest>& r) {
        int before = completer->calls;
        r->start();
        ASSERT_TRUE(waitFor([&] { return completer->calls > before; }));
        // One more turn of the main loop lets a second, wrongly queued report arrive. Without it
        // the check for exactly one report could pass too early.
        platform::MainLoop::main().pump();
        EXPECT_EQ(completer->calls, before + 1);
    }
    std::shared_ptr<RecordingCompleter> completer = std::make_shared<RecordingCompleter>();
};

TEST_F(KPostRequestTest, GoesToTheUploadHostWithHeadersInOrder) {
    fake->addFile("/user1/Laptop/C/a+b?.txt", {"x"});
    auto r = post(remote("/user1/Laptop/C/a+b?.txt"), KFTPDeleteFileToTrash, {{"dl", Value::text("true")}},
                  {{"KSize", "1"}});
    auto request = r->urlRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method(), "POST");
    // The "+" and "?" of the file name leave as %2B and %3F while the slashes between the folders
    // stay, so the one literal "?" in the address is the start of the query.
    EXPECT_EQ(request->url(), url(Host::Upload) + "/kfs/user1/Laptop/C/a%2Bb%3F.txt?dl=true");
    std::vector<std::string> names;
    for (auto& [name, value] : request->allHTTPHeaderFields()) names.push_back(name);
    // Comparing a list and not a set pins the order: the caller's KSize comes after the common
    // headers and before Content-Type.
    EXPECT_EQ(names,
              (std::vector<std::string>{"User-Agent", "Authorization", "X-Kfs-DeviceName", "KSize", "Content-Type"}));
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(request->HTTPBody());
    EXPECT_EQ(request->timeoutInterval(), std::optional<platform::Duration>(std::chrono::seconds(60)));

    run(r);
    EXPECT_FALSE(completer->error);
    EXPECT_EQ(r->StatusCode, 200);
    auto reqs = fake->requests(Host::Upload);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, "dl");
    // The service sees the name decoded again, which shows that the escaping was applied once and
    // not twice.
    EXPECT_EQ(reqs[0].path, "/kfs/user1/Laptop/C/a+b?.txt");
    EXPECT_EQ(reqs[0].user, testsupport::kUser);
    EXPECT_EQ(reqs[0].header("X-Kfs-DeviceName"), KDeviceSettings::deviceInfo());
    EXPECT_EQ(reqs[0].header("User-Agent"), KAccountSettings::UserAgent());
    EXPECT_TRUE(fake->node("/user1/Laptop/C/a+b?.txt")->deleted);
}

TEST_F(KPostRequestTest, FormBodyAndTheWebAddressOfTheFolderShare) {
    auto r = post(KPostRequest::folderSharePath(), KFTPShareFolder, {{"authToken", Value::text("T")}});
    r->PostData = KPostRequest::folderShareBody("/user1/Laptop/C/a&b=c d+e");
    // The value is escaped as a whole: the slashes become %2F, the blank %20 and not "+", and the
    // real "+" %2B. The "&" and "=" of the folder name therefore cannot split the form.
    EXPECT_EQ(*r->PostData, "path=%2Fuser1%2FLaptop%2FC%2Fa%26b%3Dc%20d%2Be");
    auto request = r->urlRequest();
    ASSERT_TRUE(request);
    // folderSharePath() is a complete web address, so the request keeps that host, where the file
    // path of the test above was sent to the upload host.
    EXPECT_EQ(request->url(), url(Host::Web) + "/rest/webrest/user1/action/initFolderShare?authToken=T");
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");
    ASSERT_TRUE(request->HTTPBody());
    EXPECT_EQ(std::string(request->HTTPBody()->begin(), request->HTTPBody()->end()), *r->PostData);

    // A slash or question mark in the user name must stay inside its own path segment: "us/er?"
    // becomes us%2Fer%3F.
    KAccountSettings::SetUsername(std::string("us/er?"));
    EXPECT_EQ(KPostRequest::folderSharePath(), url(Host::Web) + "/rest/webrest/us%2Fer%3F/action/initFolderShare");
}

TEST_F(KPostRequestTest, FailuresCarryTheKavloCodes) {
    fake->addFolder("/user1/Laptop/C/docs");
    auto path = remote("/user1/Laptop/C/docs");
    for (int status : {500, 404}) {
        SCOPED_TRACE(status);
        Fault f;
        f.host = Host::Upload;
        f.status = status;
        // The fault is used up by one request, so the 500 of the first round cannot answer the
        // second.
        f.times = 1;
        fake->addFault(f);
        auto r = post(path, KFTPDeleteFolderToTrash, {{"dlDir", Value::text("true")}});
        run(r);
        ASSERT_TRUE(completer->error);
        EXPECT_EQ(completer->error->domain, "Kavlo");
        EXPECT_EQ(completer->error->code, 1344);
        EXPECT_EQ(completer->error->description, "Invalid response for post request " + std::to_string(status));
        EXPECT_EQ(r->StatusCode, status);
    }

    platform::HttpConnection::setRefuseStartsForTesting(true);
    auto refused = post(path, KFTPDeleteFolderToTrash, {{"dlDir", Value::text("true")}});
    refused->start();  // reported at once
    // The switch is static and outlives the test, so it is reset before the assertions, which may
    // leave the function early.
    platform::HttpConnection::setRefuseStartsForTesting(false);
    ASSERT_TRUE(completer->error);
    // The completer still holds the 404 error from the loop, so it is the new code, not the mere
    // presence of an error, that proves the refused start was reported.
    EXPECT_EQ(completer->error->code, 234023);
    EXPECT_EQ(completer->error->description, "Could not launch post request");
}

}  // namespace
