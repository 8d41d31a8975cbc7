// The shared-folder list through KFTP, against the fake service: the registry is
// refilled from every good list, and every failure reaches the caller as a failure.
#include <gtest/gtest.h>

#include "client/KFTP.h"
#include "platform/HttpConnection.h"
#include "support/ServiceFixture.h"

using namespace kavlo;
using fakeservice::Fault;
using fakeservice::Host;

namespace {

// Records what the request delivers. The call counter lets a test tell a single answer from none
// or from a repeated one, which the last values alone would not show.
struct ListReceiver : KSharedFolderListRequestReceiver {
    int calls = 0;
    std::optional<SharedFolderRows> list;
    bool success = false;
    void receiveSharedFolderList(const std::optional<SharedFolderRows>& l, bool ok) override {
        ++calls;
        list = l;
        success = ok;
    }
};

// The same record for the block form, which reports failure through an error instead of a flag.
struct BlockAnswer {
    int calls = 0;
    std::optional<SharedFolderRows> list;
    platform::OptError error;
};

class SharedFolderListRequestTest : public testsupport::ServiceFixture {
protected:
    // The folder has to exist before it can be shared. The returned identifier is kept so that a
    // listed row can be matched to this share, and an empty one ends the setup, since every test
    // here relies on the share.
    void SetUp() override {
        ServiceFixture::SetUp();
        KFTP::instance().setContext(ctx);
        fake->addFolder("/user1/Laptop/C/Shared");
        uuid = fake->shareFolder("/user1/Laptop/C/Shared", {"bob"}, "Holiday");
        ASSERT_FALSE(uuid.empty());
    }

    // Sends one request and waits for the answer. The extra pump afterwards runs work that is
    // already queued, so a second, unwanted call would be counted before the caller checks for
    // exactly one.
    std::shared_ptr<ListReceiver> withReceiver() {
        auto r = std::make_shared<ListReceiver>();
        KFTP::instance().GETSharedFolderList(r);
        EXPECT_TRUE(waitFor([&] { return r->calls > 0; }));
        platform::MainLoop::main().pump();
        return r;
    }
    std::shared_ptr<BlockAnswer> withBlock() {
        auto a = std::make_shared<BlockAnswer>();
        KFTP::instance().GETSharedFolderListwithBlock(
            [a](const std::optional<SharedFolderRows>& l, const platform::OptError& e) {
                ++a->calls;
                a->list = l;
                a->error = e;
            });
        EXPECT_TRUE(waitFor([&] { return a->calls > 0; }));
        platform::MainLoop::main().pump();
        return a;
    }

    std::string uuid;
};

TEST_F(SharedFolderListRequestTest, AGoodListReachesTheReceiverAndTheRegistry) {
    auto r = withReceiver();
    EXPECT_EQ(r->calls, 1);
    EXPECT_TRUE(r->success);
    ASSERT_TRUE(r->list);
    ASSERT_EQ(r->list->size(), 1u);
    EXPECT_EQ((*r->list)[0]->get(SharedFolder::kUuid), uuid);
    // The registry maps an address inside a share to the path of the shared folder: x.txt itself
    // is never created, only its location counts.
    EXPECT_EQ(SharedFolderList::MatchesSharedFolder(remote("/user1/Laptop/C/Shared/x.txt")),
              std::optional<std::string>("/user1/Laptop/C/Shared"));

    // The log is read before the block form is used below, because that sends a second request and
    // the count would no longer be one.
    auto reqs = fake->requests(Host::Web);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, "listFolderShares");
    EXPECT_EQ(reqs[0].target, "/rest/webrest/user1/action/listFolderShares");
    EXPECT_EQ(reqs[0].user, testsupport::kUser);
    EXPECT_EQ(reqs[0].header("User-Agent"), KAccountSettings::UserAgent());

    auto b = withBlock();
    EXPECT_EQ(b->calls, 1);
    EXPECT_FALSE(b->error);
    ASSERT_TRUE(b->list);
    EXPECT_EQ(b->list->size(), 1u);
}

TEST_F(SharedFolderListRequestTest, WithoutReceiverOrBlockItOnlyRefillsTheRegistry) {
    ASSERT_TRUE(KFTP::instance().GETSharedFolderList(nullptr));
    // With nobody to notify, the only visible effect is the registry, so the wait polls it for the
    // folder's own address.
    ASSERT_TRUE(waitFor([] {
        return SharedFolderList::MatchesSharedFolder(platform::Config::value("FileSystemBaseUrl") +
                                                     "/kfs/user1/Laptop/C/Shared")
            .has_value();
    }));
}

TEST_F(SharedFolderListRequestTest, EveryFailureReachesTheCallerAsAFailure) {
    // Fills the registry with a good list first. Otherwise the check at the end of each round,
    // that a failure leaves it alone, would have nothing to find.
    withReceiver();  // the registry holds the folder now
    struct Case {
        const char* name;
        Fault fault;
        long code;  // 0: the platform's error
    };
    // Status 201 is a failure for this request even when the service's own reply is passed
    // through; a token request accepts the same status.
    Fault created;
    created.kind = "listFolderShares";
    created.status = 201;
    created.passThrough = true;
    Fault unreadable;
    unreadable.kind = "listFolderShares";
    unreadable.status = 200;
    unreadable.body = "<sharedFolderList><sharedFolders>";
    Fault errorDocument;
    // This body is well-formed XML with status 200, so only its content shows that it is no list.
    // It gives the same code, 1342, as the cut-off document above.
    errorDocument.kind = "listFolderShares";
    errorDocument.status = 200;
    errorDocument.body = "<error><code>500</code><message>Internal</message></error>";
    Fault dropped;
    dropped.kind = "listFolderShares";
    dropped.drop = true;
    for (const Case& c : {Case{"201", created, 1344}, Case{"unreadable", unreadable, 1342},
                          Case{"error document", errorDocument, 1342}, Case{"dropped", dropped, 0}}) {
        SCOPED_TRACE(c.name);
        // The fault stays active for both request forms and is removed before the next round, so
        // each round meets only its own.
        int id = fake->addFault(c.fault);
        auto r = withReceiver();
        auto b = withBlock();
        fake->removeFault(id);
        EXPECT_EQ(r->calls, 1);
        EXPECT_FALSE(r->success);
        EXPECT_FALSE(r->list);
        EXPECT_EQ(b->calls, 1);
        EXPECT_FALSE(b->list);
        ASSERT_TRUE(b->error);
        if (c.code)
            EXPECT_EQ(b->error->code, c.code);
        else
            EXPECT_EQ(b->error->domain, platform::Error::kURLDomain);
        // The registry keeps the last good list.
        EXPECT_TRUE(SharedFolderList::MatchesSharedFolder(remote("/user1/Laptop/C/Shared/x.txt")));
    }

    // A refused start is reported twice: the call returns false, and the receiver or block still
    // gets its one failure. Callers must therefore not treat the false result as a second failure.
    platform::HttpConnection::setRefuseStartsForTesting(true);
    auto receiver = std::make_shared<ListReceiver>();
    EXPECT_FALSE(KFTP::instance().GETSharedFolderList(receiver));
    auto block = std::make_shared<BlockAnswer>();
    EXPECT_FALSE(KFTP::instance().GETSharedFolderListwithBlock(
        [block](const std::optional<SharedFolderRows>& l, const platform::OptError& e) {
            ++block->calls;
            block->list = l;
            block->error = e;
        }));
    // The switch is global, so it is turned back before the checks; a failed assertion leaves the
    // test at once and would otherwise leave it on for later tests.
    platform::HttpConnection::setRefuseStartsForTesting(false);
    platform::MainLoop::main().pump();
    EXPECT_EQ(receiver->calls, 1);
    EXPECT_FALSE(receiver->success);
    EXPECT_EQ(block->calls, 1);
    ASSERT_TRUE(block->error);
    EXPECT_EQ(block->error->code, 1345);
    EXPECT_EQ(block->error->description, "Failed to start GET Shared folder list request");
}

TEST_F(SharedFolderListRequestTest, TheClientHandsOutTokens) {
    int calls = 0;
    std::optional<std::string> token;
    EXPECT_TRUE(
        KFTP::instance().GETTokenWithBlock([&](const std::optional<std::string>& t, const platform::OptError& e) {
            ++calls;
            token = t;
            EXPECT_FALSE(e);
        }));
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    ASSERT_TRUE(token);
    // The token handed out must be the only one the service has issued to this user, so one call
    // creates exactly one.
    EXPECT_EQ(fake->tokens(testsupport::kUser), std::vector<std::string>{*token});
}

}  // namespace
