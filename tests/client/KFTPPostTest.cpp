// KFTP's POST queue end to end: each request type changes the fake's tree and the local
// rows as it should, the queue keeps its limits, and failures reach the receiver.
#include <gtest/gtest.h>

#include "client/KFTP.h"
#include "platform/HttpConnection.h"
#include "platform/Log.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;
using platform::Value;

namespace {

// Records each completion instead of only the last, so a test can tell no call, one call and a
// repeated call apart.
struct PostReceiver : KFTPPostReceivingDelegate {
    struct Call {
        // Holding the pointer keeps the request readable after the queue has let go of it.
        std::shared_ptr<KPostRequest> request;
        platform::OptError error;
    };
    std::vector<Call> calls;
    void receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& r, const platform::OptError& e) override {
        calls.push_back({r, e});
    }
};

// Builds the one-entry query that says what the service should do. Commands such as "dl" take the
// default "true"; "cphash" and "authToken" carry a real value. The fake reports the key as the
// request's kind, so key("dl") shows up there as "dl".
Value::Dict key(const char* k, const std::string& v = "true") {
    return {{k, Value::text(v)}};
}

class KFTPPostTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // KFTP is one instance used by all these tests, so it needs this test's context before the
        // first post; the tests compare the rows it hands back with rows made in ctx.
        KFTP::instance().setContext(ctx);
    }

    // Posts and waits for the receiver.
    PostReceiver::Call post(const std::string& path, std::uint64_t type, Value::Dict query) {
        auto receiver = std::make_shared<PostReceiver>();
        EXPECT_TRUE(KFTP::instance().POSTPath(path, type, query, receiver));
        EXPECT_TRUE(waitFor([&] { return !receiver->calls.empty(); }));
        // One more turn of the main loop gives a second completion the chance to arrive before the
        // count is checked.
        platform::MainLoop::main().pump();
        EXPECT_EQ(receiver->calls.size(), 1u);
        // On a timeout an empty Call comes back, with a null request and no error; the failed wait
        // has already been recorded by then.
        return receiver->calls.empty() ? PostReceiver::Call{} : receiver->calls.front();
    }

    // docs (a folder under the mount point C) holding a.txt, on the service and as rows.
    void makeDocs() {
        // Adding the file is enough for the folders above it to exist in the fake: later tests
        // trash docs without ever adding it.
        fake->addFile("/user1/Laptop/C/docs/a.txt", {"hello"});
        mount = row("/user1/Laptop/C", kKindMountPoint);
        docs = row("/user1/Laptop/C/docs", kKindFolder);
        file = row("/user1/Laptop/C/docs/a.txt", kKindFile);
        // The rows are linked by hand because the tests use hasChild to see whether a reply took a
        // row out of its parent.
        mount->addChild(docs);
        docs->addChild(file);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(SaveShit(*ctx));
    }

    File::Ptr mount, docs, file;
};

// The type tells KFTP how to treat the reply and the query key tells the service what to do. They
// are passed separately, so each post has to name a matching pair.
TEST_F(KFTPPostTest, DeleteToTheTrashAndRestoreAFile) {
    makeDocs();
    auto deleted = post(remote("/user1/Laptop/C/docs/a.txt"), KFTPDeleteFileToTrash, key("dl"));
    EXPECT_FALSE(deleted.error);
    EXPECT_EQ(deleted.request->StatusCode, 200);
    // Getting back the row from makeDocs shows that the reply was applied to it and not to a
    // second row for the same path.
    EXPECT_EQ(deleted.request->file, file);
    EXPECT_TRUE(file->deleted());
    EXPECT_FALSE(docs->hasChild(*file));  // taken out before the receiver heard of it
    EXPECT_TRUE(fake->node("/user1/Laptop/C/docs/a.txt")->deleted);
    auto reqs = fake->requests(Host::Upload);
    // A single request means that the row was updated from the delete's own reply, with no further
    // call to the upload host.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, "dl");

    auto restored = post(remote("/user1/Laptop/C/docs/a.txt"), KFTPRestoreFile, key("rs"));
    EXPECT_FALSE(restored.error);
    EXPECT_FALSE(fake->node("/user1/Laptop/C/docs/a.txt")->inTrash);
    EXPECT_EQ(restored.request->file, file);
    EXPECT_EQ(file->kindOfFile(), kKindFile);  // the reply names a file; the row stays one
    EXPECT_FALSE(file->deleted());
}

TEST_F(KFTPPostTest, DeleteToTheTrashAndRestoreAFolder) {
    makeDocs();
    auto deleted = post(remote("/user1/Laptop/C/docs"), KFTPDeleteFolderToTrash, key("dlDir"));
    EXPECT_FALSE(deleted.error);
    EXPECT_EQ(deleted.request->file, docs);
    EXPECT_FALSE(mount->hasChild(*docs));
    EXPECT_TRUE(fake->node("/user1/Laptop/C/docs")->deleted);
    // Only the folder was posted, yet the file inside counts as in the trash too; restoring the
    // folder must bring it back the same way.
    EXPECT_TRUE(fake->node("/user1/Laptop/C/docs/a.txt")->inTrash);

    auto restored = post(remote("/user1/Laptop/C/docs"), KFTPRestoreFolder, key("rsDir"));
    EXPECT_FALSE(restored.error);
    EXPECT_EQ(restored.request->file, docs);
    EXPECT_FALSE(fake->node("/user1/Laptop/C/docs")->inTrash);
    EXPECT_FALSE(fake->node("/user1/Laptop/C/docs/a.txt")->inTrash);
}

TEST_F(KFTPPostTest, CreatingAFolderThatIsInTheTrashAndRestoringIt) {
    makeDocs();
    // Trashed directly in the fake, so no KFTP post has told the local rows about it. The mkDir
    // below succeeds but does not bring the folder back; that takes the separate restore.
    ASSERT_TRUE(fake->trash("/user1/Laptop/C/docs"));
    auto created = post(remote("/user1/Laptop/C/docs"), KFTPCreateFolder, key("mkDir"));
    EXPECT_FALSE(created.error);
    ASSERT_TRUE(created.request->file);
    EXPECT_TRUE(created.request->file->deleted());  // the reply shows the folder deleted

    // Sends the same "rsDir" as KFTPRestoreFolder; only the request type differs.
    auto restored = post(remote("/user1/Laptop/C/docs"), KFTPRestoreDeletedFolder, key("rsDir"));
    EXPECT_FALSE(restored.error);
    EXPECT_FALSE(fake->node("/user1/Laptop/C/docs")->inTrash);
    ASSERT_TRUE(restored.request->file);
    EXPECT_FALSE(restored.request->file->deleted());
}

TEST_F(KFTPPostTest, DeletePermanentlyAndCreateAFolder) {
    makeDocs();
    fake->addFolder("/user1/Laptop/C/old");
    // Has to exist before the removals, since the line looked for below is logged while they
    // complete.
    platform::log::Capture logs;
    auto removedFile = post(remote("/user1/Laptop/C/docs/a.txt"), KFTPRemoveFile, key("rm"));
    auto removedFolder = post(remote("/user1/Laptop/C/old"), KFTPRemoveFolder, key("rmDir"));
    EXPECT_FALSE(removedFile.error);
    EXPECT_FALSE(removedFolder.error);
    EXPECT_FALSE(removedFile.request->file);  // nothing is read for a removal
    EXPECT_FALSE(fake->node("/user1/Laptop/C/docs/a.txt"));
    EXPECT_FALSE(fake->node("/user1/Laptop/C/old"));
    EXPECT_TRUE(logs.contains("Remove returned OK " + remote("/user1/Laptop/C/old")));

    auto created = post(remote("/user1/Laptop/C/new"), KFTPCreateFolder, key("mkDir"));
    EXPECT_FALSE(created.error);
    ASSERT_TRUE(fake->node("/user1/Laptop/C/new"));
    EXPECT_EQ(fake->node("/user1/Laptop/C/new")->kind, fakeservice::NodeKind::Folder);
    ASSERT_TRUE(created.request->file);
    EXPECT_EQ(created.request->file->remotePath(), remote("/user1/Laptop/C/new"));
    EXPECT_EQ(created.request->file->fileName(), "new");
}

TEST_F(KFTPPostTest, LeaveASharedFolder) {
    // A second account owns the folder, so the test can tell leaving a share from deleting what
    // was shared.
    ASSERT_TRUE(fake->addAccount("owner", "pw"));
    fake->addFolder("/owner/PC/D/shared");
    ASSERT_FALSE(fake->shareFolder("/owner/PC/D/shared", {testsupport::kUser}).empty());

    // Fetches the list anew each time and waits for it. A missing list counts as 0, just like an
    // empty one, so the check for 1 before leaving shows that the listing itself works.
    auto listed = [&] {
        std::optional<SharedFolderRows> rows;
        bool done = false;
        KFTP::instance().GETSharedFolderListwithBlock(
            [&](const std::optional<SharedFolderRows>& l, const platform::OptError&) {
                rows = l;
                done = true;
            });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return rows ? rows->size() : 0u;
    };
    EXPECT_EQ(listed(), 1u);

    platform::log::Capture logs;
    std::string path = platform::Config::value("FileSystemBaseUrl") + "/kfs" + "/owner/PC/D/shared";
    auto left = post(path, KFTPDeleteSharedFolder, key("dlDir"));
    EXPECT_FALSE(left.error);
    EXPECT_TRUE(logs.contains("Delete shared folder returned OK : " + path));
    EXPECT_EQ(listed(), 0u);
    EXPECT_TRUE(fake->node("/owner/PC/D/shared"));  // the owner's folder stays
}

TEST_F(KFTPPostTest, ShareAFolderWhoseNameHoldsFormCharacters) {
    fake->addFolder("/user1/Laptop/C/a&b=c");
    // A decoy: if the name went into the form body unescaped, "a&b=c" would be cut at the
    // ampersand and the service would find this folder instead. Its shareUuid must stay empty.
    fake->addFolder("/user1/Laptop/C/a");
    auto folder = row("/user1/Laptop/C/a&b=c", kKindFolder);

    std::optional<std::string> token;
    // The share needs a token first. This fetch is also the first of the two web requests counted
    // at the end; the share itself is the second.
    ASSERT_TRUE(KFTP::instance().GETTokenWithBlock(
        [&](const std::optional<std::string>& t, const platform::OptError&) { token = t; }));
    ASSERT_TRUE(waitFor([&] { return token.has_value(); }));

    auto receiver = std::make_shared<PostReceiver>();
    // Called directly because post() has no way to pass a body or user info.
    ASSERT_TRUE(KFTP::instance().POSTPath(KPostRequest::folderSharePath(), KFTPShareFolder, key("authToken", *token),
                                          {}, KPostRequest::folderShareBody(folder->kfsPath()), receiver,
                                          PostUserInfo{{"File", folder}, {"uuid", std::string("mine")}}));
    ASSERT_TRUE(waitFor([&] { return !receiver->calls.empty(); }));
    auto& call = receiver->calls.front();
    EXPECT_FALSE(call.error);

    auto shared = fake->node("/user1/Laptop/C/a&b=c");
    ASSERT_TRUE(shared);
    EXPECT_FALSE(shared->shareUuid.empty());
    EXPECT_TRUE(fake->node("/user1/Laptop/C/a")->shareUuid.empty());

    auto& r = *call.request;
    // The link carries the uuid the service gave the share, while the caller's own "uuid" entry
    // stays "mine" in the user info; the two are not the same value.
    EXPECT_EQ(r.ResultString, url(Host::Web) + "/web/sharefolder?uuid=" + shared->shareUuid + "&token=" + *token);
    EXPECT_EQ(r.userInfoText("url"), r.ResultString);
    EXPECT_EQ(r.userInfoText("token"), *token);
    EXPECT_EQ(r.userInfoText("uuid"), "mine");  // the caller's entries win
    EXPECT_EQ(r.userInfoFile("File"), folder);

    auto web = fake->requests(Host::Web);
    ASSERT_EQ(web.size(), 2u);
    EXPECT_EQ(web[1].kind, "initFolderShare");
    EXPECT_EQ(web[1].method, "POST");
    EXPECT_EQ(web[1].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(KFTPPostTest, AFolderShareGoesOnlyToTheSharePage) {
    // Three ways to miss the share page: a path on the file service, another host, and an address
    // that begins with the right path but climbs out of it. The last shows that matching the
    // beginning is not enough. POSTPath still returns true for each, as post() checks; the refusal
    // comes through the receiver.
    for (const std::string& elsewhere : {remote("/user1/Laptop/C"), std::string("http://127.0.0.1:1/steal"),
                                         KPostRequest::folderSharePath() + "/../other"}) {
        auto call = post(elsewhere, KFTPShareFolder, key("authToken", "secret"));
        ASSERT_TRUE(call.error) << elsewhere;
        EXPECT_TRUE(call.error->is("Kavlo", 234023)) << elsewhere;
    }
    EXPECT_TRUE(fake->requests(Host::Web).empty());
    EXPECT_TRUE(fake->requests(Host::Upload).empty());
}

TEST_F(KFTPPostTest, Status201IsSuccessAndKeepsTheDeletedNode) {
    makeDocs();
    Fault created;
    created.host = Host::Upload;
    created.kind = "dl";
    created.status = 201;
    created.passThrough = true;
    // This fault has no times limit but matches only "dl", so the cphash posts further down are
    // not touched by it.
    fake->addFault(created);
    auto deleted = post(remote("/user1/Laptop/C/docs/a.txt"), KFTPDeleteFileToTrash, key("dl"));
    EXPECT_FALSE(deleted.error);
    EXPECT_EQ(deleted.request->StatusCode, 201);
    // The same post answered with 200 takes the file out of docs; after a 201 the row stays where
    // it was.
    EXPECT_TRUE(docs->hasChild(*file));

    // A content check: 201 reads nothing; 200 gives the node; 200 without a node is
    // error 1337.
    std::string md5 = fake->node("/user1/Laptop/C/docs/a.txt")->current()->md5;
    Fault check201;
    check201.kind = "cphash";
    check201.status = 201;
    check201.passThrough = true;
    // Used up by the first check, so the next one gets the service's own 200.
    check201.times = 1;
    fake->addFault(check201);
    auto unknown =
        post(remote("/user1/Laptop/C/b.txt"), KFTPCheckHash, key("cphash", "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(unknown.error);
    EXPECT_EQ(unknown.request->StatusCode, 201);
    EXPECT_FALSE(unknown.request->file);

    auto known = post(remote("/user1/Laptop/C/copy.txt"), KFTPCheckHash, key("cphash", md5));
    EXPECT_FALSE(known.error);
    EXPECT_EQ(known.request->StatusCode, 200);
    ASSERT_TRUE(known.request->file);
    EXPECT_EQ(known.request->file->md5(), md5);

    Fault empty;
    empty.kind = "cphash";
    empty.status = 200;
    empty.body = "<file name=\"x\"/>";
    fake->addFault(empty);
    // The md5 is the one that was just found, so the error comes from the reply, which names a
    // file but gives nothing to build a node from.
    auto noNode = post(remote("/user1/Laptop/C/copy2.txt"), KFTPCheckHash, key("cphash", md5));
    ASSERT_TRUE(noNode.error);
    EXPECT_EQ(noNode.error->code, 1337);
    EXPECT_EQ(noNode.error->description, "Invalid parse of data for cphash");
}

TEST_F(KFTPPostTest, ASecondPostForAQueuedPathIsDropped) {
    makeDocs();
    Fault hold;
    hold.host = Host::Upload;
    hold.hold = true;
    // Holding the reply keeps the first post in the queue while the second is offered.
    fake->addFault(hold);
    auto first = std::make_shared<PostReceiver>();
    auto second = std::make_shared<PostReceiver>();
    const std::string path = remote("/user1/Laptop/C/docs/a.txt");
    EXPECT_TRUE(KFTP::instance().POSTPath(path, KFTPDeleteFileToTrash, key("dl"), first));
    // The return value is true even though the post is dropped, and its receiver is never called.
    // A caller can't learn from either that nothing was sent.
    EXPECT_TRUE(KFTP::instance().POSTPath(path, KFTPRestoreFile, key("rs"), second));  // whatever its type
    // The sum is checked because it doesn't matter here whether the first post has started yet.
    EXPECT_EQ(KFTP::instance().runningPostRequests().size() + KFTP::instance().queuedPostRequests().size(), 1u);
    ASSERT_TRUE(fake->waitForHeld(1, std::chrono::seconds(10)));
    // Cleared before the release, so that no later request is caught by the hold.
    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(waitFor([&] { return !first->calls.empty(); }));
    platform::MainLoop::main().pump();
    EXPECT_EQ(first->calls.size(), 1u);
    EXPECT_TRUE(second->calls.empty());
    EXPECT_EQ(fake->requests(Host::Upload).size(), 1u);
}

TEST_F(KFTPPostTest, SixRunAndTheSeventhStartsWhenTheFirstIsDispatched) {
    // Each post needs a folder of its own, because a second post for a queued path would be
    // dropped and never fill a slot.
    for (int i = 0; i < 7; ++i) fake->addFolder("/user1/Laptop/C/f" + std::to_string(i));
    Fault hold;
    hold.host = Host::Upload;
    hold.hold = true;
    fake->addFault(hold);
    auto receiver = std::make_shared<PostReceiver>();
    for (int i = 0; i < 7; ++i)
        KFTP::instance().POSTPath(remote("/user1/Laptop/C/f" + std::to_string(i)), KFTPRemoveFolder, key("rmDir"),
                                  receiver);
    ASSERT_TRUE(fake->waitForHeld(6, std::chrono::seconds(10)));
    EXPECT_EQ(KFTP::instance().runningPostRequests().size(), 6u);
    EXPECT_EQ(KFTP::instance().queuedPostRequests().size(), 1u);

    // Seven posts stand as six running and one queued. Letting one go reports it and moves the
    // seventh up: one call, six running, none queued.
    fake->release(1);
    ASSERT_TRUE(waitFor([&] { return receiver->calls.size() == 1; }));
    EXPECT_EQ(KFTP::instance().queuedPostRequests().size(), 0u);
    EXPECT_EQ(KFTP::instance().runningPostRequests().size(), 6u);
    // The hold is still in place, so six held again means the seventh has really reached the
    // service and not just left the queue.
    ASSERT_TRUE(fake->waitForHeld(6, std::chrono::seconds(10)));

    fake->clearFaults();
    fake->release();
    ASSERT_TRUE(waitFor([&] { return receiver->calls.size() == 7; }));
    // The peak over the whole test, so it also covers the moment when one post made way for the
    // next.
    EXPECT_LE(fake->maxInFlight(Host::Upload), 6u);
    // The seventh arrived last.
    auto reqs = fake->requests(Host::Upload);
    // The first six may arrive in any order; only f6 has a fixed place, since it could not start
    // until one of them was done. The highest seq therefore belongs to it.
    auto last = std::max_element(reqs.begin(), reqs.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
    EXPECT_EQ(last->path, "/kfs/user1/Laptop/C/f6");
}

TEST_F(KFTPPostTest, RefusedCredentialsAndOtherFailuresReachTheReceiver) {
    makeDocs();
    const std::string path = remote("/user1/Laptop/C/docs/a.txt");

    // A 401 is answered once with the stored (wrong) password and then given up.
    KAccountSettings::SetPassword(std::string("wrong"));
    auto refused = post(path, KFTPDeleteFileToTrash, key("dl"));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain, platform::Error::kURLDomain);
    EXPECT_FALSE(refused.request->file);
    EXPECT_TRUE(docs->hasChild(*file));
    // Put back before the next part, which has to get past the login to meet the 500.
    KAccountSettings::SetPassword(std::string(testsupport::kPassword));

    Fault failing;
    failing.host = Host::Upload;
    failing.status = 500;
    // Once only, so the fault is spent when this post has failed.
    failing.times = 1;
    fake->addFault(failing);
    auto failed = post(path, KFTPDeleteFileToTrash, key("dl"));
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, 1344);
    EXPECT_EQ(failed.error->description, "Invalid response for post request 500");
    EXPECT_TRUE(docs->hasChild(*file));  // an error reply is not read

    // POSTs that cannot start are each reported, and the queue goes on.
    platform::HttpConnection::setRefuseStartsForTesting(true);
    auto receiver = std::make_shared<PostReceiver>();
    KFTP::instance().POSTPath(remote("/user1/Laptop/C/x"), KFTPCreateFolder, key("mkDir"), receiver);
    KFTP::instance().POSTPath(remote("/user1/Laptop/C/y"), KFTPCreateFolder, key("mkDir"), receiver);
    // Switched off before the first ASSERT, because a failed ASSERT ends the test and would leave
    // the setting on for those that follow.
    platform::HttpConnection::setRefuseStartsForTesting(false);
    // Nothing is waited for here: posts that can't start are reported before POSTPath returns.
    ASSERT_EQ(receiver->calls.size(), 2u);
    for (auto& c : receiver->calls) {
        ASSERT_TRUE(c.error);
        EXPECT_EQ(c.error->code, 234023);
    }
    // A failed start must give its slot back, or the queue would fill up with posts that never
    // ran.
    EXPECT_TRUE(KFTP::instance().runningPostRequests().empty());
    // An empty path is turned down by the return value, unlike the failures above, which are
    // accepted and then reported.
    EXPECT_FALSE(KFTP::instance().POSTPath("", KFTPCreateFolder, key("mkDir"), receiver));
}

}  // namespace
