// Content objects answered as a person would, the drawer cell, keyboard notifications
// and the warning over a screen.
#include "UiTestSupport.h"
#include "client/KavloUtil.h"
#include "platform/Device.h"
#include "platform/Notifications.h"
#include "platform/Url.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/TableView.h"
#include "support/TestEnv.h"

using namespace uitest;

// The test plays the network's part: a load stays pending until finishLoad or stopLoading ends it,
// so each delegate call can be tied to one step.
TEST_F(UiTest, WebViewRecordsItsRequestsAndTellsItsDelegate) {
    struct Delegate : ui::WebViewDelegate {
        std::vector<std::string> calls;
        void webViewDidFinishLoad(ui::WebView&) override { calls.push_back("finished"); }
        void webViewDidFailLoad(ui::WebView&, const platform::Error& e) override {
            calls.push_back("failed " + std::to_string(e.code));
        }
    };
    auto d = std::make_shared<Delegate>();
    auto root = screen("Web");
    show(root);
    auto web = std::make_shared<ui::WebView>(ui::Rect(0, 0, 320, 400));
    web->delegate = d;
    root->view()->addSubview(web);
    ui::URLRequest r;
    // The .invalid domain is reserved and never resolves, so the address can't reach a real host.
    r.url = "https://example.invalid/page";
    r.setValue("application/octet-stream", "Content-Type");
    r.setValue("agent", "User-Agent");
    web->loadRequest(r);
    EXPECT_TRUE(driver.shows("(web page https://example.invalid/page, loading)"));
    web->finishLoad();
    web->loadRequest(r);
    web->stopLoading();
    // The first load was finished and the second stopped while still pending. Stopping counts as a
    // failure with code -999, not as silence.
    EXPECT_EQ(d->calls, (std::vector<std::string>{"finished", "failed -999"}));
    // Both loads are recorded, the stopped one too, although they used the same request.
    ASSERT_EQ(web->loadedRequests().size(), 2u);
    // The field was set as "Content-Type" and is found in lower case, so lookup ignores case.
    EXPECT_EQ(web->request()->valueForField("content-type"), "application/octet-stream");
    EXPECT_EQ(web->request()->headers[1].first, "User-Agent");  // in the order set
}

TEST_F(UiTest, SharingObjectsAnswerAsAPersonWould) {
    auto root = screen("Files");
    show(root);
    // Share sheet presented modally; the completion hears the choice and it closes.
    auto share = ui::ActivityViewController::withItems({"file:///tmp/a.jpg"});
    std::string chosen;
    share->completionHandler = [&](const std::string& type, bool done) { chosen = type + (done ? " done" : ""); };
    root->presentViewController(share, true);
    driver.settle();
    EXPECT_TRUE(driver.shows("Share: file:///tmp/a.jpg"));
    // Stands for the person's choice: it runs the completion and closes the sheet, and the settle
    // after it lets the closing end before the presenter is checked.
    share->finish("com.apple.UIKit.activity.Mail", true);
    driver.settle();
    EXPECT_EQ(chosen, "com.apple.UIKit.activity.Mail done");
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // Printing refuses a second presentation and calls the completion once.
    auto& print = ui::PrintInteractionController::shared();
    int completions = 0;
    EXPECT_TRUE(print.present(true, [&](bool, const platform::OptError&) { ++completions; }));
    EXPECT_FALSE(print.present(true, nullptr));
    print.finish(true);
    // The first finish already used up the completion, so this one must leave the count at 1.
    print.finish(true);
    EXPECT_EQ(completions, 1);

    // The pasteboard keeps one item, by type.
    ui::Pasteboard::general().setData({1, 2, 3}, "a.jpg");
    EXPECT_EQ(ui::Pasteboard::general().dataForType("a.jpg"), (platform::Bytes{1, 2, 3}));
    ui::Pasteboard::general().setString("x");
    EXPECT_FALSE(ui::Pasteboard::general().dataForType("a.jpg"));
}

// Goes through three system screens in turn: the document preview, the open-in menu and the movie
// player. Each is checked for what it draws, what it keeps off the screen and what closing it
// reports.
TEST_F(UiTest, SystemScreensShowWhatTheyHoldAndCloseWithTheirOwnButtons) {
    struct Previewer : ui::DocumentInteractionDelegate {
        ui::ViewControllerPtr from;
        int ended = 0, dismissed = 0;
        // The preview has no screen of its own to appear on; it asks the delegate which one to
        // present from.
        ui::ViewControllerPtr viewControllerForPreview(ui::DocumentInteractionController&) override { return from; }
        void didEndPreview(ui::DocumentInteractionController&) override { ++ended; }
        void didDismissOptionsMenu(ui::DocumentInteractionController&) override { ++dismissed; }
    };
    testsupport::TempDir dir;
    auto root = screen("Files");
    show(root);
    // A marker on the screen underneath: if its text is missing from the drawing, the preview
    // covers everything.
    auto below = std::make_shared<ui::Label>(ui::Rect(0, 0, 320, 20));
    below->setText("The list below");
    root->view()->addSubview(below);
    ASSERT_TRUE(driver.shows("The list below"));
    auto del = std::make_shared<Previewer>();
    del->from = root;

    // A text document covers the screen with its first lines and its name as it
    // stands (blanks and "%" included); any other content shows its size.
    std::string many;
    for (int i = 1; i <= 30; ++i) many += "line " + std::to_string(i) + "\n";
    // "%41" is the URL escape for "A". If the name were not escaped on its way into the file URL,
    // it would come back as "my 50A notes.txt".
    testsupport::writeFile(dir.file("my 50%41 notes.txt"), many);
    // The length is given because the content holds a zero byte: 4 characters of "%PDF" and 3 more
    // bytes make 7. Without it the string would end after "%PDF".
    testsupport::writeFile(dir.file("plan.pdf"), std::string("%PDF\0\x01\x02", 7));
    // One long line fills the rows it may take, wrapped, and no more.
    testsupport::writeFile(dir.file("wide.csv"), std::string(79 * 20, 'x') + "yz");
    struct Case {
        std::string name, shows, hides;
    } cases[] = {{"my 50%41 notes.txt", "line 20\n ...", "line 21"},
                 {"wide.csv", std::string(79, 'x') + "\n ...", "yz"},
                 {"plan.pdf", "(7 bytes, no text to show)", "%PDF"}};
    for (const auto& c : cases) {
        auto doc =
            ui::DocumentInteractionController::withURL(platform::Url::fileUrl(dir.file(c.name)).absoluteString());
        doc->delegate = del;
        ASSERT_TRUE(doc->presentPreview(true));
        auto s = driver.screen();
        EXPECT_NE(s.find("[done] Done"), std::string::npos) << s;
        EXPECT_NE(s.find(c.name), std::string::npos) << s;
        EXPECT_NE(s.find(c.shows), std::string::npos) << s;
        EXPECT_EQ(s.find(c.hides), std::string::npos) << s;
        EXPECT_EQ(s.find("The list below"), std::string::npos) << s;
        EXPECT_TRUE(driver.tap("Done")) << driver.lastError();
        // Done also clears the current document, so the next case starts with no preview open.
        EXPECT_EQ(ui::DocumentInteractionController::current(), nullptr);
    }
    // One end per document, three in all; the menu below reports through the other counter.
    EXPECT_EQ(del->ended, 3);

    // The open-in menu lies over the screen and closes with its Cancel.
    auto menu =
        ui::DocumentInteractionController::withURL(platform::Url::fileUrl(dir.file("plan.pdf")).absoluteString());
    menu->delegate = del;
    ASSERT_TRUE(menu->presentOptionsMenuFromRect({0, 0, 10, 10}, root->view(), true));
    EXPECT_TRUE(driver.shows("Open in: plan.pdf"));
    EXPECT_TRUE(driver.tap("Cancel")) << driver.lastError();
    EXPECT_FALSE(menu->isShowingMenu());
    EXPECT_EQ(del->dismissed, 1);

    // The player names its stream without the query; its Done is the person leaving,
    // and a player without controls has none.
    auto player =
        ui::MoviePlayerViewController::withContentURL("http://127.0.0.1:1/kfs/u/Summer%20song.mp3?authToken=secret");
    std::vector<int64_t> reasons;
    auto obs = platform::NotificationCenter::defaultCenter().addObserver(
        ui::kMoviePlayerPlaybackDidFinishNotification, [&](const platform::Notification& n) {
            reasons.push_back(n.userInfo.at(ui::kMoviePlayerPlaybackDidFinishReasonUserInfoKey)->intValue());
        });
    player->moviePlayer->controlStyle = ui::MoviePlayer::ControlStyle::None;
    root->presentViewController(player, true);
    driver.settle();
    player->moviePlayer->play();
    auto s = driver.screen();
    EXPECT_NE(s.find("Summer song.mp3"), std::string::npos) << s;
    EXPECT_NE(s.find("(playing)"), std::string::npos) << s;
    EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    // Without controls there is no Done to tap. The refused tap must not post a notification
    // either, which the single reason expected below confirms.
    EXPECT_FALSE(driver.tap("Done"));
    player->moviePlayer->controlStyle = ui::MoviePlayer::ControlStyle::Fullscreen;
    EXPECT_TRUE(driver.tap("Done")) << driver.lastError();
    EXPECT_EQ(reasons, (std::vector<int64_t>{2}));
    EXPECT_TRUE(driver.shows("(stopped)"));  // the screen that presented it decides when it goes
}

TEST_F(UiTest, DrawerCellOpensOnAPanToTheRightOnly) {
    struct Rows : ui::TableViewDataSource {
        int numberOfRows(ui::TableView&, int) override { return 2; }
        ui::TableViewCellPtr cellForRow(ui::TableView& t, ui::IndexPath p) override {
            // A reused cell already has its drawer button, so the button is added only to a new
            // cell; adding it on each call would stack a second one on reuse. The text is set
            // every time, because a reused cell still shows its former row.
            auto c = std::dynamic_pointer_cast<ui::DrawerCell>(t.dequeueReusableCell("Drawer"));
            if (!c) {
                c = std::make_shared<ui::DrawerCell>(ui::CellStyle::Default, "Drawer");
                auto del = std::make_shared<ui::Button>(ui::Button::Type::Custom, ui::Rect(0, 0, 60, 60));
                del->setTitle("Delete");
                c->drawerView()->addSubview(del);
            }
            c->textLabel()->setText("file " + std::to_string(p.row));
            return c;
        }
    };
    auto rows = std::make_shared<Rows>();
    auto root = std::make_shared<ui::TableViewController>();
    show(root);
    root->tableView()->dataSource = rows;
    // The data source is set after the screen was shown, so the table has to be told to ask for
    // its rows.
    root->tableView()->reloadData();
    EXPECT_FALSE(driver.shows("<Delete>"));  // hidden under the row
    // A swipe that would leave the drawer as it is says which one moves it.
    EXPECT_FALSE(driver.swipe("file 1", ui::SwipeDirection::Left));
    EXPECT_EQ(driver.lastError(), "the row's drawer is closed; a swipe right opens it");
    EXPECT_FALSE(driver.shows("(open)"));
    EXPECT_TRUE(driver.swipe("file 1", ui::SwipeDirection::Right));
    auto cell = std::dynamic_pointer_cast<ui::DrawerCell>(root->tableView()->cellForRow({0, 1}));
    ASSERT_TRUE(cell && cell->revealed());
    // The row slides right by the table's width less the part that stays in view: 320 - 62 = 258.
    EXPECT_EQ(cell->contentView()->frame().x, 320 - 62);  // 62 points of the row stay visible
    // Once revealed, the drawer's button is drawn with a label made of the row's label and its own
    // number: r0.1 gives r0.1.1.
    EXPECT_TRUE(driver.shows("[r0.1] file 1  (open) [r0.1.1] <Delete>"));
    EXPECT_FALSE(driver.swipe("file 1", ui::SwipeDirection::Right));
    EXPECT_EQ(driver.lastError(), "the row's drawer is open; a swipe left closes it");
    // Turning the pan off blocks closing as well as opening, so the drawer stays open even though
    // a left swipe would otherwise close it.
    cell->panAllowed = false;
    EXPECT_FALSE(driver.swipe("file 1", ui::SwipeDirection::Left));
    EXPECT_TRUE(cell->revealed());
}

TEST_F(UiTest, KeyboardNotificationsCarryFrameAndDuration) {
    ui::Rect seen;
    double duration = 0;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        ui::kKeyboardWillShowNotification, [&](const platform::Notification& n) {
            seen = ui::keyboardFrame(n.userInfo);
            duration = ui::keyboardAnimationDuration(n.userInfo);
        });
    // Posting reaches the observer before the call returns, so the values can be checked at once
    // without pumping the main loop.
    ui::postKeyboardWillShow(ui::Rect(0, 352, 320, 216), 0.25);
    EXPECT_EQ(seen, ui::Rect(0, 352, 320, 216));
    EXPECT_EQ(duration, 0.25);
    EXPECT_EQ(ui::keyboardFrame({}), ui::Rect());  // a malformed notification reads as empty
}

// Follows the same warning down its different paths: presented on the screen from system 8, and
// handed to the alert centre when the screen is busy or the system is older.
TEST_F(UiTest, WarningOverAScreenIsATintedAlertControllerFromSystemEight) {
    platform::Device::setSystemVersion("8.1");
    auto root = screen("Login");
    show(root);
    kavlo::KavloUtil::warningWithTitle("There was a problem", "The server could not perform the request", root);
    driver.settle();
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(root->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->alertTint());
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"Ok"});
    EXPECT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // A screen that cannot present (it already presents) still gets its warning seen.
    auto other = screen("Other");
    // From here on root has a presented screen, so the next warning cannot be presented on it and
    // is looked for in the alert centre.
    root->presentViewController(other, false);
    driver.settle();
    kavlo::KavloUtil::warningWithTitle("Second", "", root);
    auto visible = ui::AlertCenter::shared().visible();
    ASSERT_TRUE(visible);
    EXPECT_EQ(visible->alertTitle(), "Second");

    platform::Device::setSystemVersion("7.1");
    // The centre shows one alert at a time, oldest first, so "Second" has to be answered before
    // "Old" can become visible.
    ui::AlertCenter::shared().answer(0);
    kavlo::KavloUtil::warningWithTitle("Old", "", root);
    ASSERT_TRUE(ui::AlertCenter::shared().visible());
    // The older system's warning carries no tint, unlike the alert controller checked above.
    EXPECT_FALSE(ui::AlertCenter::shared().visible()->alertTint());
    ui::AlertCenter::shared().answer(0);
}
