// The Trash screen tells what the service holds: a delete for good from a list that
// another device made stale (the item restored, or removed, meanwhile) removes nothing
// and says so; and a Trash of several pages shows the service's rows page by page after
// a restore or a delete of an item of any page, a pull, and leaving and coming back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "client/KFTP.h"
#include "platform/AccountSession.h"
#include "platform/ui/Alerts.h"
#include "support/ScreenFixture.h"
#include "viewcontrollers/CellAction.h"
#include "viewcontrollers/ListScreenFixture.h"

using namespace kavlo;
using namespace std::chrono_literals;
using fakeservice::Host;

namespace {

class TrashScreenTest : public listtest::ListScreenTest {
protected:
    void SetUp() override {
        ListScreenTest::SetUp();
        testsupport::resetUiLayer();
    }
    void TearDown() override {
        testsupport::resetUiLayer();
        ListScreenTest::TearDown();
    }

    // The Trash screen on display, its first page listed.
    std::shared_ptr<RootViewController> showTrash(std::size_t firstPage) {
        auto trash = RootViewController::initWithViewType(RootViewTypeTrash, ctx);
        show(trash);
        EXPECT_TRUE(until([&] { return trash->Root && trash->Root->count() == firstPage; }));
        return trash;
    }
    // The row of the named item, brought into view.
    std::shared_ptr<FileCell> cellNamed(RootViewController& trash, const std::string& name) {
        if (!driver.scrollTo(name)) return nullptr;
        for (std::uint64_t i = 0; i < trash.Root->count(); ++i)
            if (auto f = trash.Root->getFromIndex(i); f && f->fileName() == name)
                return std::dynamic_pointer_cast<FileCell>(trash.tableView()->cellForRow({0, static_cast<int>(i)}));
        return nullptr;
    }
    // Starts the action on the row; a delete for good is confirmed.
    bool act(RootViewController& trash, std::int64_t action, const std::string& name) {
        auto cell = cellNamed(trash, name);
        if (!cell) return false;
        trash.buttonClicked(action, *cell);
        driver.settle();
        return action != kActionDeletePermanently || driver.answerAlert("DELETE");
    }
    bool idle() {
        auto& k = KFTP::instance();
        return k.runningPostRequests().empty() && k.queuedPostRequests().empty() &&
               !k.isListing(fake->remotePath("/user1/Kavlo/Trash"));
    }
    // Lets the overlays' shortest showing time pass.
    void overlayTime() {
        clock->advance(2s);
        for (int i = 0; i < 5; ++i) platform::MainLoop::main().pump();
        driver.settle();
    }
    std::size_t removals() const {
        std::size_t n = 0;
        for (auto& r : fake->requests(Host::Upload)) n += r.kind == "rm" || r.kind == "rmDir";
        return n;
    }
    std::vector<std::string> names(RootViewController& trash) {
        std::vector<std::string> out;
        for (std::uint64_t i = 0; i < trash.Root->count(); ++i) out.push_back(trash.Root->getFromIndex(i)->fileName());
        return out;
    }
    std::string alertTitle() const {
        auto a = ui::AlertCenter::shared().visible();
        return a ? a->alertTitle() : std::string();
    }
    std::string alertMessage() const {
        auto a = ui::AlertCenter::shared().visible();
        return a ? a->alertMessage() : std::string();
    }
};

// Device B's Trash still lists the item when device A restores it (or removes it for
// good); B's delete for good then sends no rm: the item stays where A put it, B is told,
// and B's Trash is listed again. An item still in the Trash is removed as before.
TEST_F(TrashScreenTest, ADeleteForGoodFromAStaleTrashRemovesNothing) {
    enum Elsewhere { kRestored, kRemoved, kNothing };
    struct Case {
        std::string kfsPath;
        bool folder;
        Elsewhere elsewhere;
    };
    const Case cases[] = {
        {"/user1/Laptop/C/Documents/old.txt", false, kRestored},
        {"/user1/Laptop/C/Photos", true, kRestored},
        {"/user1/Laptop/C/Documents/gone.txt", false, kRemoved},
        {"/user1/Laptop/C/Documents/still.txt", false, kNothing},
        {"/user1/Laptop/C/Old", true, kNothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kfsPath);
        if (c.folder) {
            ASSERT_FALSE(fake->addFile(c.kfsPath + "/in.jpg", {"jpeg"}).empty());
            ASSERT_TRUE(fake->trash(c.kfsPath));
        } else {
            ASSERT_FALSE(fake->addFile(c.kfsPath, {"words", "", {}, {}, "COMPLETED", true}).empty());
        }
        const std::string name = c.kfsPath.substr(c.kfsPath.rfind('/') + 1);
        auto trash = showTrash(1);
        ASSERT_EQ(names(*trash), std::vector<std::string>{name});
        // Device A, meanwhile.
        if (c.elsewhere == kRestored) {
            ASSERT_TRUE(fake->restore(c.kfsPath));
        } else if (c.elsewhere == kRemoved) {
            ASSERT_TRUE(fake->remove(c.kfsPath));
        }
        fake->clearRequests();

        ASSERT_TRUE(act(*trash, kActionDeletePermanently, name)) << driver.lastError();
        ASSERT_TRUE(until([&] { return idle() && trash->Root->count() == 0; }));
        overlayTime();
        if (c.elsewhere == kNothing) {
            EXPECT_EQ(removals(), 1u);
            EXPECT_FALSE(fake->node(c.kfsPath));
            EXPECT_FALSE(ui::AlertCenter::shared().visible());
        } else {
            EXPECT_EQ(removals(), 0u);
            EXPECT_EQ(alertTitle(), c.folder ? "Unable to delete folder" : "Unable to delete file");
            EXPECT_EQ(alertMessage(), name + " is no longer in the Trash");
            ASSERT_TRUE(driver.answerAlert("Ok"));
            // The Trash was listed again: it shows what the service holds.
            EXPECT_GE(fake->requests(Host::FileSystem).size(), 2u);
            auto node = fake->node(c.kfsPath);
            EXPECT_EQ(node.has_value(), c.elsewhere == kRestored);
            EXPECT_TRUE(!node || !node->inTrash);
        }
        EXPECT_FALSE(driver.shows("Deleting...")) << driver.screen();
        EXPECT_TRUE(driver.shows("No files or folders")) << driver.screen();
        if (fake->node(c.kfsPath)) {
            ASSERT_TRUE(fake->remove(c.kfsPath));
        }
    }
}

// A file of a deleted folder is in the Trash with its folder: deleted for good from the
// folder's screen, it is removed.
TEST_F(TrashScreenTest, AFileOfADeletedFolderIsInTheTrash) {
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/Old/in.jpg", {"jpeg"}).empty());
    ASSERT_TRUE(fake->trash("/user1/Laptop/C/Old"));
    auto folder = row("/user1/Laptop/C/Old", kKindFolder);
    folder->setFileName("Old");
    folder->setDeleted(true);
    auto file = row("/user1/Laptop/C/Old/in.jpg", kKindFile);
    file->setFileName("in.jpg");
    folder->addChild(file);
    folder->setLastupdated(platform::clock().now());
    SaveShit(*ctx);
    auto screen = RootViewController::initWithFile(folder, ctx, false);
    show(screen);
    ASSERT_TRUE(act(*screen, kActionDeletePermanently, "in.jpg")) << driver.lastError();
    ASSERT_TRUE(until([&] { return idle() && screen->Root->count() == 0; }));
    EXPECT_EQ(removals(), 1u);
    EXPECT_FALSE(fake->node("/user1/Laptop/C/Old/in.jpg"));
    EXPECT_FALSE(ui::AlertCenter::shared().visible());
}

// A delete whose sign-in ends while its question to the Trash is on its way sends
// nothing, whatever the answer, and leaves no overlay.
TEST_F(TrashScreenTest, ADeleteWhoseSignInEndsDuringItsQuestionSendsNothing) {
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/old.txt", {"words", "", {}, {}, "COMPLETED", true}).empty());
    auto trash = showTrash(1);
    const int held = fake->addFault(
        {.host = Host::FileSystem, .path = "/kfs/user1/Kavlo/Trash", .kind = "mountpoint", .times = 1, .hold = true});
    ASSERT_TRUE(act(*trash, kActionDeletePermanently, "old.txt")) << driver.lastError();
    ASSERT_TRUE(until([&] { return fake->heldCount() == 1; }));
    platform::AccountSession::endSignIn();
    fake->release();
    fake->removeFault(held);
    ASSERT_TRUE(until([&] { return fake->requests(Host::FileSystem).size() >= 2 && idle(); }));
    for (int i = 0; i < 20; ++i) platform::MainLoop::main().pump();
    overlayTime();
    EXPECT_EQ(removals(), 0u);
    EXPECT_TRUE(fake->node("/user1/Laptop/C/old.txt")->inTrash);
    EXPECT_FALSE(ui::AlertCenter::shared().visible());
    EXPECT_FALSE(driver.shows("Deleting...")) << driver.screen();
}

// A Trash that cannot be read deletes nothing: the user is told and the row stays.
TEST_F(TrashScreenTest, ATrashThatCannotBeReadDeletesNothing) {
    ASSERT_FALSE(fake->addFile("/user1/Laptop/C/old.txt", {"words", "", {}, {}, "COMPLETED", true}).empty());
    auto trash = showTrash(1);
    fake->addFault({.host = Host::FileSystem, .path = "/kfs/user1/Kavlo/Trash", .status = 500});
    ASSERT_TRUE(act(*trash, kActionDeletePermanently, "old.txt")) << driver.lastError();
    ASSERT_TRUE(until([&] { return idle() && ui::AlertCenter::shared().visible(); }));
    EXPECT_EQ(removals(), 0u);
    EXPECT_EQ(alertTitle(), "Unable to delete file");
    EXPECT_EQ(trash->Root->count(), 1u);
    ASSERT_TRUE(fake->node("/user1/Laptop/C/old.txt"));
    EXPECT_TRUE(fake->node("/user1/Laptop/C/old.txt")->inTrash);
}

// A Trash of several pages: half deleted folders (each holding a file), half deleted
// files, in the service's order (folders, then files, by name).
struct PageCase {
    int size;
    std::int64_t action;
    int index;  // of the item acted on, in the service's order
};

// Names the case in the test list by what it does, not by its bytes.
void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.size << " items, " << (c.action == kActionRestore ? "restore" : "delete for good") << " of item "
        << c.index;
}

class PagedTrashTest : public TrashScreenTest, public ::testing::WithParamInterface<PageCase> {
protected:
    std::vector<std::string> fillTrash(int size) {
        std::vector<std::string> all;
        for (int i = 0; i < size / 2; ++i) {
            const auto folder = fmt::format("/user1/Laptop/C/d{:03}", i);
            EXPECT_FALSE(fake->addFile(folder + "/in.txt", {"in"}).empty());
            EXPECT_TRUE(fake->trash(folder));
            all.push_back(fmt::format("d{:03}", i));
        }
        for (int i = 0; i < size - size / 2; ++i) {
            fakeservice::FileSpec spec{"gone"};
            spec.deleted = true;
            EXPECT_FALSE(fake->addFile(fmt::format("/user1/Laptop/C/t{:03}.txt", i), spec).empty());
            all.push_back(fmt::format("t{:03}.txt", i));
        }
        return all;
    }
    // The rows drawn are rows of the list, or its "Load more": never none.
    void expectDrawn(const std::vector<std::string>& listed) {
        auto drawn = rows();
        ASSERT_FALSE(drawn.empty()) << driver.screen();
        for (const auto& text : drawn) {
            const bool known = text.find("Load more") != std::string::npos ||
                               std::any_of(listed.begin(), listed.end(),
                                           [&](const std::string& name) { return text.rfind(name, 0) == 0; });
            EXPECT_TRUE(known) << text << "\n" << driver.screen();
        }
    }
    // Each page of the service's Trash, as listed by "Load more".
    void expectPages(RootViewController& trash, const std::vector<std::string>& service) {
        const std::size_t pages = (service.size() + 24) / 25;
        for (std::size_t page = 1; page <= pages; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            const std::size_t shown = std::min(service.size(), page * 25);
            if (page > 1) {
                ASSERT_TRUE(driver.scrollTo("Load more")) << driver.lastError() << driver.screen();
                ASSERT_TRUE(driver.tap("Load more")) << driver.lastError();
                ASSERT_TRUE(until([&] { return idle() && trash.Root->count() == shown; }));
            }
            EXPECT_EQ(names(trash), std::vector<std::string>(service.begin(), service.begin() + shown));
            EXPECT_EQ(trash.numberOfRows(*trash.tableView(), 0), shown + (shown < service.size() ? 1 : 0));
            expectDrawn(names(trash));
        }
    }
};

TEST_P(PagedTrashTest, ShowsTheServicesRowsPageByPageAfterAChangeOnAnyPage) {
    const auto c = GetParam();
    auto service = fillTrash(c.size);
    auto trash = showTrash(25);
    EXPECT_EQ(trash->Root->metaMax(), c.size);
    // The pages up to the item's are listed; the list is scrolled to the item.
    while (static_cast<int>(trash->Root->count()) <= c.index) {
        const auto before = trash->Root->count();
        ASSERT_TRUE(driver.scrollTo("Load more")) << driver.lastError();
        ASSERT_TRUE(driver.tap("Load more")) << driver.lastError();
        ASSERT_TRUE(until([&] { return idle() && trash->Root->count() > before; }));
    }
    const auto name = service[static_cast<std::size_t>(c.index)];
    ASSERT_TRUE(act(*trash, c.action, name)) << driver.lastError();
    ASSERT_TRUE(until([&] {
        auto listed = names(*trash);
        return idle() && std::find(listed.begin(), listed.end(), name) == listed.end();
    }));
    overlayTime();
    service.erase(service.begin() + c.index);
    auto node = fake->node("/user1/Laptop/C/" + name);
    EXPECT_EQ(node.has_value(), c.action == kActionRestore);

    // A pull lists the first page again: its rows and "Load more", in view.
    ASSERT_TRUE(driver.pullToRefresh()) << driver.lastError();
    ASSERT_TRUE(until([&] { return idle() && trash->Root->count() == 25; }));
    EXPECT_EQ(trash->Root->metaMax(), c.size - 1);
    expectDrawn(std::vector<std::string>(service.begin(), service.begin() + 25));

    // Leaving the Trash and coming back shows the same rows.
    nav->pushViewController(std::make_shared<ui::ViewController>(), false);
    driver.settle();
    nav->popViewController(false);
    ASSERT_TRUE(until([&] { return idle(); }));
    expectDrawn(std::vector<std::string>(service.begin(), service.begin() + 25));

    expectPages(*trash, service);
}

INSTANTIATE_TEST_SUITE_P(Pages, PagedTrashTest,
                         ::testing::Values(PageCase{60, kActionRestore, 40}, PageCase{60, kActionDeletePermanently, 10},
                                           PageCase{60, kActionDeletePermanently, 27},
                                           PageCase{60, kActionDeletePermanently, 59}, PageCase{120, kActionRestore, 5},
                                           PageCase{120, kActionRestore, 119},
                                           PageCase{120, kActionDeletePermanently, 30},
                                           PageCase{120, kActionDeletePermanently, 70}));

}  // namespace
