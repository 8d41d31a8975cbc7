// The settings screen against the fake service: its usage text, the links section built
// from the links reply, clearing the cache, the automatic-login switch, a link's page
// loaded or failed, and pulling the usage again.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/KAccountSettings.h"
#include "client/KDeviceSettings.h"
#include "client/KavloFormat.h"
#include "files/KFileDownloadCache.h"
#include "files/KThumbnailCache.h"
#include "files/KThumbnailLoader.h"
#include "platform/Crypto.h"
#include "platform/Log.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Modals.h"
#include "support/ScreenFixture.h"
#include "support/ServiceFixture.h"
#include "viewcontrollers/KSettingsViewController.h"
#include "viewcontrollers/KavloNavController.h"

using namespace kavlo;

namespace {

// Adds a window and known account figures to the service fixture. A test calls show, which builds
// the screen and waits for its links, then acts through the driver or calls the screen directly,
// and reads the result from drawn, linkRows or the shared alert centre.
class SettingsScreenTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        screens = std::make_unique<testsupport::Screens>();
        // The usage is a tenth of the capacity set on the next line (1073741824 of 10737418240),
        // which gives the "(10%)" looked for in the drawn screen.
        KAccountSettings::SetAccountUsage(1073741824);
        KAccountSettings::setAccountCapacity(10737418240);
    }
    void TearDown() override {
        // Tears down in the reverse order of SetUp: the screen before the window that shows it,
        // and the service last. The alert centre is shared by the whole process, so an alert left
        // in it would be seen by the next test.
        screen.reset();
        screens.reset();
        ui::AlertCenter::shared().clear();
        ServiceFixture::TearDown();
    }
    // Shows the screen in its navigation controller and waits for the links.
    void show(bool waitForLinks = true) {
        // Each call builds a new screen and a new navigation controller, so a test may call show
        // again to start over from the list.
        screen = KSettingsViewController::create();
        nav = KavloNavController::initWithRootVC(
            screen, [] {}, false);
        screens->show(nav);
        if (waitForLinks) {
            // The links section is the third and exists only once the reply is in, so three
            // sections mean that the links have arrived.
            ASSERT_TRUE(waitFor([&] { return screen->Sections().size() == 3; })) << drawn();
        }
    }
    std::string drawn() { return screens->driver.screen(); }
    // Returns the labels of the links section, and an empty list when there is no such section, so
    // a test can compare both cases in the same way.
    std::vector<std::string> linkRows() {
        std::vector<std::string> out;
        if (screen->Sections().size() > 2)
            for (const auto& r : screen->Sections()[2].second) out.push_back(r.first);
        return out;
    }

    std::unique_ptr<testsupport::Screens> screens;
    std::shared_ptr<KSettingsViewController> screen;
    std::shared_ptr<KavloNavController> nav;
};

TEST(SettingsUsageText, ShowsThePercentageOnlyForAKnownCapacity) {
    // An absent optional stands for a figure that is not known, which differs from zero for the
    // capacity text but not for the usage.
    struct Case {
        std::optional<std::int64_t> used, capacity;
        std::string percent;  // "" for the byte text alone
    };
    // For example 1610612736 of 10737418240 is 15%, and 1 of 3 drops its fraction to 33%. A
    // capacity that is zero, negative or absent gives no percentage, which also keeps zero out of
    // the division. An absent usage counts as 0, hence " (0%)" of 100.
    const Case cases[] = {
        {1073741824, -1, ""},
        {1073741824, 10737418240, " (10%)"},
        {1610612736, 10737418240, " (15%)"},
        {1, 3, " (33%)"},
        {5, 0, ""},
        {5, -7, ""},
        {5, std::nullopt, ""},
        {std::nullopt, 100, " (0%)"},
    };
    for (const auto& c : cases) {
        // -99 appears only in the trace and marks an absent figure; no row of the table uses it as
        // a real value.
        SCOPED_TRACE(testing::Message() << c.used.value_or(-99) << " of " << c.capacity.value_or(-99));
        // The byte text is expected from toKavloSize itself, so this checks the percentage and the
        // absent-as-zero rule, not how sizes are written.
        EXPECT_EQ(KSettingsViewController::usageText(c.used, c.capacity), toKavloSize(c.used.value_or(0)) + c.percent);
    }
}

TEST_F(SettingsScreenTest, ShowsTheAccountTheAppAndTheLinksOfTheReply) {
    // Has to exist before show, or the line the screen logs while it comes up would be missed.
    platform::log::Capture capture;
    show();
    auto d = drawn();
    for (const char* text : {"Account settings", "Username", testsupport::kUser, "Usage", "(10%)", "App settings",
                             "Version", "Local cache used", "Clear cache", "AutoLogin", "Links", "Facebook", "Forum"})
        EXPECT_NE(d.find(text), std::string::npos) << text << "\n" << d;
    EXPECT_EQ(linkRows(), (std::vector<std::string>{"Facebook", "Faq", "Support", "Homepage", "Forum"}));
    EXPECT_TRUE(capture.contains("Innstillinger"));

    // Another reply, after a reset: only the links it holds, in the screen's order.
    struct Case {
        std::vector<std::pair<std::string, std::string>> reply;
        std::vector<std::string> rows;
        std::size_t sections;
    };
    // The first reply names the forum before the FAQ, yet the rows come out as Faq, Forum. The
    // second holds only a key that has no row on this screen, so no links section is made and two
    // sections remain.
    const Case cases[] = {
        {{{"forumLink", "https://forum.example/"}, {"faqLink", "https://faq.example/"}}, {"Faq", "Forum"}, 3},
        {{{"photosHost", "/web/photos/"}}, {}, 2},
    };
    for (const auto& c : cases) {
        fake->setLinks(c.reply);
        // Reset takes the links section away, so rows seen later can only come from the new reply.
        screen->reset();
        EXPECT_EQ(screen->Sections().size(), 2u);
        // Forgets the requests made by show; otherwise the wait below would end at once on an old
        // one.
        fake->clearRequests();
        screen->loadLinks();
        ASSERT_TRUE(waitFor([&] { return !fake->requests(fakeservice::Host::Web).empty(); }));
        // The request being recorded does not mean its reply has been handled, and the reply
        // without known links changes nothing that could be waited for. The condition is never
        // true, so this simply lets 200 ms pass, and its result is ignored.
        waitFor([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(screen->Sections().size(), c.sections);
        EXPECT_EQ(linkRows(), c.rows);
    }
}

TEST_F(SettingsScreenTest, ClearingALargeCacheShowsTheOverlayWhileItPurges) {
    show();
    std::int64_t usage = 0;
    // The provider refers to the local variable, so each round can change the reported usage
    // without installing it again.
    KDeviceSettings::installCacheUsageProvider([&] { return usage; });
    auto table = screen->tableView();
    // The two values sit on either side of the limit: exactly the limit clears without an overlay,
    // and one byte more shows it.
    for (std::int64_t bytes :
         {KSettingsViewController::kQuietClearLimit, KSettingsViewController::kQuietClearLimit + 1}) {
        SCOPED_TRACE(bytes);
        usage = bytes;
        // Row 2 of the app section is "Clear cache", after the version and the cache figure.
        screen->didSelectRow(*table, {KSettingsViewController::kAppSection, 2});
        // Read before the driver settles, because the overlay is gone once the purge has finished.
        // It lies on the table, not on the screen's whole view.
        auto huds = ui::ProgressHUD::allHUDsForView(table);
        if (bytes == KSettingsViewController::kQuietClearLimit) {
            EXPECT_TRUE(huds.empty());
        } else {
            ASSERT_EQ(huds.size(), 1u);
            EXPECT_EQ(huds[0]->detailsLabelText, "Clearing cache...");
        }
        screens->driver.settle();
        EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(table).empty());
    }
    // The provider must not outlive the local variable it refers to.
    KDeviceSettings::installCacheUsageProvider(nullptr);
}

TEST_F(SettingsScreenTest, TheCacheFigureCountsAndClearCacheFreesEveryCachedFile) {
    // A downloaded content under two names, a content no index row names (left by a
    // process killed before it registered it) and a thumbnail.
    KFileDownloadCache::Load(ctx);
    auto cache = KFileDownloadCache::instance();
    ASSERT_TRUE(cache);
    const std::string content(1000, 'c'), md5 = platform::crypto::md5Hex(content);
    // The content is written once, at the path made from its checksum; the two names registered
    // next both point to that one file.
    ASSERT_TRUE(testsupport::writeFile(cache->pathForChecksum(md5), content));
    ASSERT_TRUE(cache->addChecksum(md5, "report.pdf"));
    ASSERT_TRUE(cache->addChecksum(md5, "report copy.pdf"));
    const std::string stray = platform::crypto::md5Hex(std::string("stray"));
    // Written straight to the folder with no addChecksum, so no index row leads to this file.
    ASSERT_TRUE(testsupport::writeFile(cache->pathForChecksum(stray), std::string(5000, 's')));
    const std::string thumb(300, 't');
    // The thumbnail is stored under the content's checksum at size 32, the same pair the loader is
    // asked for at the end.
    ASSERT_TRUE(KThumbnailCache().addImageData(platform::Bytes(thumb.begin(), thumb.end()), md5, 32));

    show();
    EXPECT_EQ(KDeviceSettings::CurrentDeviceBytesUsage(), 1300);
    EXPECT_NE(drawn().find(toKavloSize(1300)), std::string::npos) << drawn();

    screen->didSelectRow(*screen->tableView(), {KSettingsViewController::kAppSection, 2});
    screens->driver.settle();
    // Walks the whole tree and counts regular files only, so folders left empty do not matter.
    // Errors go to ec instead of being thrown, and a folder that does not exist counts as 0 files.
    auto filesIn = [](const std::string& folder) {
        std::size_t n = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            n += it->is_regular_file();
        return n;
    };
    // Looks at the disk itself, since the index could be empty while the unregistered file was
    // still there.
    EXPECT_EQ(filesIn(KFileDownloadCache::RootDirectory()), 0u);
    EXPECT_EQ(filesIn(KThumbnailCache::RootDirectory()), 0u);
    EXPECT_EQ(KDeviceSettings::CurrentDeviceBytesUsage(), 0);
    // The loader has to forget the picture as well, or it could go on offering a thumbnail whose
    // file has been removed.
    EXPECT_FALSE(KThumbnailLoader::instance()->hasImage(ThumbKey(md5, "x", 1), 32));
}

TEST_F(SettingsScreenTest, TheSwitchInvertsTheStoredFlagWhateverItShows) {
    KDeviceSettings::SetAutoLogin(true);
    show();
    // The flag changes behind the switch's back: the switch still shows it on.
    KDeviceSettings::SetAutoLogin(false);
    // The switch shows on while the stored flag is off. Storing the switch's new position would
    // give off; inverting the stored flag gives on, which is what the next line expects.
    ASSERT_TRUE(screens->driver.tap("r1.3.1")) << screens->driver.lastError();
    EXPECT_TRUE(KDeviceSettings::AutoLogin());
}

TEST_F(SettingsScreenTest, ALinkOpensInAPushedPageAndAFailedPageOffersARetry) {
    show();
    auto& d = screens->driver;
    ASSERT_TRUE(d.tap("Faq")) << d.lastError();
    ASSERT_EQ(nav->viewControllers().size(), 2u);
    EXPECT_EQ(nav->topViewController()->title(), "Faq");
    // The pushed page has the web view as its whole view, so the cast reaches it directly.
    auto web = std::dynamic_pointer_cast<ui::WebView>(nav->topViewController()->view());
    ASSERT_TRUE(web);
    ASSERT_TRUE(web->request());
    EXPECT_EQ(web->request()->url, screen->LinkDict().at("faqLink"));
    EXPECT_EQ(web->request()->valueForField("User-Agent"), KAccountSettings::UserAgent());
    EXPECT_EQ(web->request()->valueForField("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(web->scalesPageToFit);
    EXPECT_EQ(ui::ProgressHUD::allHUDsForView(web).size(), 1u);
    // Section 2 is the links and row 1 is Faq, after Facebook. The screen remembers which link is
    // loading until the page has loaded or failed.
    ASSERT_EQ(screen->loadingIndexPath(), (ui::IndexPath{2, 1}));

    // Cancelled by the platform: the page stays, no alert.
    ASSERT_TRUE(d.failPageLoad(-999)) << d.lastError();
    EXPECT_EQ(nav->viewControllers().size(), 2u);
    EXPECT_FALSE(ui::AlertCenter::shared().visible());
    EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(web).empty());

    // Any other failure: the page goes and the alert offers another try.
    nav->popViewController(false);
    d.settle();
    ASSERT_TRUE(d.tap("Support")) << d.lastError();
    ASSERT_TRUE(d.failPageLoad(-1001)) << d.lastError();
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    auto shown = d.screen();
    for (const char* text : {"Ops", "The webpage could not be loaded", "Ok", "Retry?"})
        EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
    // The failed page was already taken off the stack, so the retry pushes a new one for the same
    // link, again titled "Support".
    ASSERT_TRUE(d.answerAlert("Retry?")) << d.lastError();
    ASSERT_EQ(nav->viewControllers().size(), 2u);
    EXPECT_EQ(nav->topViewController()->title(), "Support");
    web = std::dynamic_pointer_cast<ui::WebView>(nav->topViewController()->view());
    // The content size must be set before the load finishes, because the zoom is worked out from
    // it then: 640 wide at a zoom of 0.5 takes up 320.
    web->contentSize = {640, 2000};
    ASSERT_TRUE(d.finishPageLoad()) << d.lastError();
    EXPECT_FALSE(screen->loadingIndexPath());
    EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(web).empty());
    EXPECT_FLOAT_EQ(static_cast<float>(web->zoomScale), 0.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(web->maximumZoomScale), 5.0f);
}

// A link page that fails once the person has gone on (back to the list, to another
// section, or under a screen presented over it) says nothing and moves no screen; the
// link, opened again, loads.
TEST_F(SettingsScreenTest, ALinkPageThatFailsLateSaysNothing) {
    // Three ways for the page to stop being what the person sees: taken off the stack, its whole
    // window content replaced, or covered while still on the stack.
    enum class Away { Back, OtherSection, PresentedOver };
    for (auto away : {Away::Back, Away::OtherSection, Away::PresentedOver}) {
        SCOPED_TRACE(static_cast<int>(away));
        show();
        auto& d = screens->driver;
        ASSERT_TRUE(d.tap("Faq")) << d.lastError();
        ASSERT_EQ(nav->viewControllers().size(), 2u);
        // This shared pointer keeps the web view alive after its page is popped, so the late
        // failure can still be reported for it.
        auto web = std::dynamic_pointer_cast<ui::WebView>(nav->topViewController()->view());
        ASSERT_TRUE(web);
        auto elsewhere = std::make_shared<ui::ViewController>();
        switch (away) {
            case Away::Back:
                nav->popViewController(false);
                break;
            case Away::OtherSection:
                screens->window->setRootViewController(elsewhere);
                break;
            case Away::PresentedOver:
                nav->presentViewController(elsewhere, false);
                break;
        }
        d.settle();
        // Taken after the person has moved on, so the comparison below shows whether the failure
        // itself moved any screen.
        const auto stack = nav->viewControllers();
        // Reported to the screen directly, as the page may no longer be on display. The same code,
        // -1001, does bring up the retry alert in the test before, where the page is still on top.
        screen->webViewDidFailLoad(*web, platform::Error{"NSURLErrorDomain", -1001, "The request timed out.", {}});
        d.settle();
        EXPECT_FALSE(ui::AlertCenter::shared().visible()) << drawn();
        EXPECT_EQ(nav->viewControllers(), stack);
        EXPECT_FALSE(elsewhere->presentedViewController());
        // Though nothing is shown, the remembered link must be cleared, so that no link counts as
        // loading any longer.
        EXPECT_FALSE(screen->loadingIndexPath());
        EXPECT_TRUE(ui::ProgressHUD::allHUDsForView(web).empty());
        // Undoes whichever way was taken: dismisses the covering screen, puts the navigation
        // controller back in the window and returns to the list. Then the same link must open and
        // load as usual.
        if (away == Away::PresentedOver) nav->dismissViewController(false);
        screens->window->setRootViewController(nav);
        nav->popToRootViewController(false);
        d.settle();
        ASSERT_TRUE(d.tap("Faq")) << d.lastError();
        ASSERT_TRUE(d.finishPageLoad()) << d.lastError();
        EXPECT_FALSE(screen->loadingIndexPath());
        nav->popToRootViewController(false);
        d.settle();
    }
}

TEST_F(SettingsScreenTest, PullingTheListAsksForTheUsageAgain) {
    show();
    // One answer to the usage request and whether the stored figure follows it.
    struct Case {
        int status;  // 0: the service's own
        bool updated;
    };
    // Status 0 adds no fault. 201 is let through with the service's own reply and still updates
    // the figure; 401 leaves the stored one as it was.
    const Case cases[] = {{0, true}, {201, true}, {401, false}};
    std::int64_t used = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The stored figure is set to 1 and the service's rises to 2001, 2002 and 2003, so a value
        // left from an earlier round cannot pass for a fresh one.
        KAccountSettings::SetAccountUsage(1);
        fake->setUsage(testsupport::kUser, ++used);
        // -1 means that no fault was added in this round, and then none is removed below.
        int fault = -1;
        if (c.status)
            fault = fake->addFault(
                {.host = fakeservice::Host::FileSystem, .status = c.status, .passThrough = c.status == 201});
        ASSERT_TRUE(screens->driver.pullToRefresh()) << screens->driver.lastError();
        // Waited for in the failing round too: a refused request must also end the refreshing.
        ASSERT_TRUE(waitFor([&] { return !screen->refreshControl()->isRefreshing(); }));
        if (fault >= 0) fake->removeFault(fault);
        EXPECT_EQ(KAccountSettings::AccountUsage(), c.updated ? used : 1);
        if (c.updated) {
            EXPECT_NE(drawn().find(toKavloSize(used)), std::string::npos) << drawn();
        }
    }
}

}  // namespace
