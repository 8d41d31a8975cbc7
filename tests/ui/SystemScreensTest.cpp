// The system's screens drawn and answered through the driver, web pages ended from the
// driver, and the product's dialogs in both forms by system version.
#include <chrono>

#include "client/Dialogs.h"
#include "platform/Device.h"
#include "platform/PhotoLibrary.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Modals.h"
#include "platform/ui/WeakAction.h"
#include "support/Photos.h"
#include "support/ScreenFixture.h"

using testsupport::ScreenTest;

namespace {

// Serves as delegate for six kinds of system screen and writes what it hears into one list, so a
// test can check both which calls came and their order. Apart from the mail composer, it closes
// nothing itself: those screens stay up until something else takes them down.
struct Listener : ui::MailComposeDelegate,
                  ui::ImagePickerDelegate,
                  ui::AssetsPickerDelegate,
                  ui::PrintInteractionDelegate,
                  ui::PopoverDelegate,
                  ui::WebViewDelegate {
    std::vector<std::string> calls;
    std::vector<std::string> assets;
    // Stays empty until a pick arrives that carries image data.
    platform::Bytes picture;
    void mailComposeDidFinish(ui::MailComposeViewController& m, ui::MailComposeResult r,
                              const platform::OptError&) override {
        // The result is written as its enum number: sending gives "mail 2" and cancelling "mail
        // 0".
        calls.push_back("mail " + std::to_string(static_cast<int>(r)));
        // On the platform it is the delegate that closes the composer. Left up, it would get the
        // next presentation from the same root refused.
        m.dismissViewController(true);  // as the screens that present it do
    }
    void didFinishPickingMedia(ui::ImagePickerController&, const platform::Value::Dict& info) override {
        calls.push_back("picked");
        // Both the key and the kind of value are checked, since asData gives a null pointer for a
        // value that is not data. In either failing case "picked" is still logged and picture
        // keeps what it had.
        if (auto v = info.find(ui::kImagePickerOriginalImage); v != info.end() && v->second->asData())
            picture = *v->second->asData();
    }
    void didCancel(ui::ImagePickerController&) override { calls.push_back("camera cancelled"); }
    void didFinishPickingAssets(ui::AssetsPickerController&, const std::vector<std::string>& picked) override {
        calls.push_back("assets done");
        assets = picked;
    }
    // The two didCancel overloads differ only in the controller's type, so each writes its own
    // text to tell them apart.
    void didCancel(ui::AssetsPickerController&) override { calls.push_back("assets cancelled"); }
    void didPresentPrinterOptions(ui::PrintInteractionController&) override { calls.push_back("print shown"); }
    void didDismissPrinterOptions(ui::PrintInteractionController&) override { calls.push_back("print closed"); }
    void popoverDidDismiss(ui::Popover&) override { calls.push_back("popover closed"); }
    void webViewDidFinishLoad(ui::WebView&) override { calls.push_back("page loaded"); }
    void webViewDidFailLoad(ui::WebView&, const platform::Error& e) override {
        calls.push_back("page failed " + std::to_string(e.code));
    }
};

// Adds nothing to its base: a bare screen to present from, so that what the driver draws comes
// from the test.
class Plain : public ui::ViewController {};

class SystemScreensTest : public ScreenTest {
protected:
    void SetUp() override {
        // The override replaces the base's SetUp, so it has to be called by name, and before show
        // makes use of the fixture.
        ScreenTest::SetUp();
        root = std::make_shared<Plain>();
        show(root);
        // A new listener for every test, so the list of calls starts empty.
        listener = std::make_shared<Listener>();
    }
    // Presents from the root and settles, so the screen is fully up when this returns. The root
    // can hold one presented screen at a time, so the earlier one must be gone before this is
    // called again.
    void present(const ui::ViewControllerPtr& screen) {
        root->presentViewController(screen, true);
        driver.settle();
    }
    std::shared_ptr<Plain> root;
    std::shared_ptr<Listener> listener;
};

}  // namespace

TEST_F(SystemScreensTest, TheComposerShowsItsMailAndItsButtonsAnswerIt) {
    struct Case {
        const char* button;
        const char* heard;
    } cases[] = {{"Send", "mail 2"}, {"cancel", "mail 0"}};
    // Each round makes a new composer and clears the calls, so the list holds just that round's
    // answer. "Send" finds its button by the title and "cancel" by the label.
    for (const auto& c : cases) {
        listener->calls.clear();
        auto mail = std::make_shared<ui::MailComposeViewController>();
        mail->subject = "A link for you";
        mail->toRecipients = {"a@example.invalid", "b@example.invalid"};
        mail->body = "<a href=\"http://x.invalid/p/u/1\">report.pdf</a>";
        mail->bodyIsHTML = true;
        mail->mailComposeDelegate = listener;
        present(mail);
        auto s = driver.screen();
        // The search for "report.pdf</a>" includes the closing tag: an HTML body is drawn as its
        // source, not as laid-out text.
        for (auto want : {"A link for you", "To: a@example.invalid, b@example.invalid", "Subject: A link for you",
                          "report.pdf</a>", "[cancel] <Cancel>   [send] <Send>"})
            EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
        EXPECT_TRUE(driver.tap(c.button)) << driver.lastError();
        EXPECT_EQ(listener->calls, std::vector<std::string>{c.heard});
        // The dismissal in the listener is animated, yet the root is free again by the time tap
        // returns, so the next round can present at once.
        EXPECT_EQ(root->presentedViewController(), nullptr);
    }
}

TEST_F(SystemScreensTest, TheShareSheetAndThePrintOptionsCloseWithTheirButtons) {
    auto share = ui::ActivityViewController::withItems({"file:///tmp/a.jpg"});
    std::vector<std::string> heard;
    // The brackets make an empty type visible: a cancelled sheet reports no activity, which reads
    // "[] not done".
    share->completionHandler = [&](const std::string& type, bool done) {
        heard.push_back("[" + type + "] " + (done ? "done" : "not done"));
    };
    present(share);
    EXPECT_TRUE(driver.shows("Share: file:///tmp/a.jpg"));
    EXPECT_TRUE(driver.tap("Cancel")) << driver.lastError();
    EXPECT_EQ(heard, std::vector<std::string>{"[] not done"});
    // No delegate or handler here dismisses the sheet, so it closes by itself, unlike the mail
    // composer.
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // The print options lie over the screen; Print completes the job, Cancel does not.
    auto& print = ui::PrintInteractionController::shared();
    // The print controller is a single shared object, so the delegate and the job settings made
    // here serve both rounds of the loop.
    print.delegate = listener;
    print.printInfo.jobName = "report.pdf";
    print.printInfo.duplex = ui::PrintInfo::Duplex::LongEdge;
    for (auto [button, completed] : {std::pair{"Print", true}, std::pair{"cancel", false}}) {
        // Empty until the completion runs. An empty optional equals neither true nor false, so a
        // completion that never came fails the comparison even in the round that expects false.
        std::optional<bool> result;
        ASSERT_TRUE(print.present(true, [&](bool c, const platform::OptError&) { result = c; }));
        auto s = driver.screen();
        EXPECT_NE(s.find("Print: report.pdf"), std::string::npos) << s;
        EXPECT_NE(s.find("Double-sided"), std::string::npos) << s;
        EXPECT_NE(s.find("[print] <Print>   [cancel] <Cancel>"), std::string::npos) << s;
        EXPECT_TRUE(driver.tap(button)) << driver.lastError();
        EXPECT_EQ(result, completed);
        EXPECT_FALSE(print.isPresented());
        EXPECT_FALSE(driver.shows("Print: report.pdf"));
    }
    // Both rounds report the same pair: the delegate hears the options close whichever button was
    // used, and only the completion tells printing from cancelling.
    EXPECT_EQ(listener->calls,
              (std::vector<std::string>{"print shown", "print closed", "print shown", "print closed"}));
}

TEST_F(SystemScreensTest, TheCameraTakesAPictureFromTheDriverOrIsCancelled) {
    EXPECT_FALSE(driver.takePicture({1, 2, 3}));  // no camera shown
    auto camera = std::make_shared<ui::ImagePickerController>();
    camera->sourceType = ui::ImagePickerController::SourceType::Camera;
    camera->pickerDelegate = listener;
    present(camera);
    EXPECT_TRUE(driver.shows("Camera"));
    EXPECT_TRUE(driver.shows("[cancel] <Cancel>"));
    auto jpeg = testsupport::makeJpeg(std::nullopt);
    ASSERT_FALSE(jpeg.empty());
    // The picture is copied into platform::Bytes element by element, and the listener must receive
    // exactly those bytes, with nothing encoded again on the way.
    EXPECT_TRUE(driver.takePicture(platform::Bytes(jpeg.begin(), jpeg.end()))) << driver.lastError();
    EXPECT_EQ(listener->picture, platform::Bytes(jpeg.begin(), jpeg.end()));
    // The listener does not dismiss the camera after a picture, so its Cancel button is still
    // there to tap.
    EXPECT_TRUE(driver.tap("Cancel"));
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"picked", "camera cancelled"}));

    // A photo-library picker is no camera.
    camera->dismissViewController(false);
    driver.settle();
    auto library = std::make_shared<ui::ImagePickerController>();
    present(library);
    EXPECT_FALSE(driver.takePicture({1}));
}

TEST_F(SystemScreensTest, ThePhotoPickerListsTheCameraRollAndHandsOverThePicksInOrder) {
    auto roll = platform::PhotoLibrary::root();
    auto jpeg = testsupport::makeJpeg(std::nullopt);
    // One moment is taken as the base, so the files lie exactly an hour apart: first is the
    // oldest, at three hours, and third the newest, at one. That fixes their places as p1, p2 and
    // p3.
    auto t = std::chrono::system_clock::now();
    ASSERT_TRUE(testsupport::writePhoto(roll + "/first.jpg", jpeg, t - std::chrono::hours(3)));
    ASSERT_TRUE(testsupport::writePhoto(roll + "/second.jpg", jpeg, t - std::chrono::hours(2)));
    ASSERT_TRUE(testsupport::writePhoto(roll + "/third.jpg", jpeg, t - std::chrono::hours(1)));
    auto picker = std::make_shared<ui::AssetsPickerController>();
    picker->pickerDelegate = listener;
    present(picker);
    // Waits for the list instead of looking once, so the test does not depend on the photos being
    // there when present returns. It is an ASSERT because all that follows needs the rows.
    ASSERT_TRUE(waitUntilShows("third.jpg")) << driver.screen();
    EXPECT_TRUE(driver.shows("Camera Roll"));
    auto& listed = picker->listedAssets();
    ASSERT_EQ(listed.size(), 3u);

    // A tap picks, a second tap on the same one takes it back; Done hands over the
    // picks in the order they were made.
    for (auto row : {"p3", "p2", "first.jpg", "p2"}) EXPECT_TRUE(driver.tap(row)) << row << driver.lastError();
    // The taps go p3, p2, first.jpg and p2 again. The last one takes p2 back, which leaves third
    // and then first: two selected, in the order they were picked and not in the order of the
    // list.
    EXPECT_TRUE(driver.shows("[p3] third.jpg  (v)"));
    // The newline directly after the name proves that no selection mark follows it.
    EXPECT_TRUE(driver.shows("[p2] second.jpg\n"));
    EXPECT_TRUE(driver.shows("2 selected"));
    EXPECT_TRUE(driver.tap("Done"));
    // Index 2 is third.jpg and index 0 is first.jpg. The picks are handed over as urls, not as
    // file names.
    EXPECT_EQ(listener->assets, (std::vector<std::string>{listed[2].url, listed[0].url}));
    EXPECT_TRUE(driver.tap("Cancel"));
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"assets done", "assets cancelled"}));
}

TEST_F(SystemScreensTest, ThePhotoPickerSaysWhenThePhotosCannotBeRead) {
    // Set before the picker is made, so that it finds access denied from the start.
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Denied);
    auto picker = std::make_shared<ui::AssetsPickerController>();
    present(picker);
    EXPECT_TRUE(waitUntilShows("(no access to the photos)")) << driver.screen();
    EXPECT_TRUE(driver.shows("[cancel] <Cancel>"));
    // The status belongs to the whole process and would carry over to later tests. The checks
    // above are EXPECTs, which do not end the test, so this line is reached even when one fails.
    platform::PhotoLibrary::setAuthorizationStatus(platform::AuthorizationStatus::Authorized);
}

TEST_F(SystemScreensTest, APopoverDrawsItsScreenWhoseControlsWork) {
    struct Options : ui::ViewController {
        int taps = 0;
        void viewDidLoad() override {
            auto b = std::make_shared<ui::Button>(ui::Button::Type::System, ui::Rect(10, 10, 200, 44));
            b->setTitle("Delete");
            b->addTarget(ui::ControlEvent::TouchUpInside, ui::weakAction(*this, &Options::tapped));
            view()->addSubview(b);
        }
        void tapped() { ++taps; }
    };
    // A control on the screen underneath takes c1, which lets the test see that the popover's
    // numbering goes on from there instead of starting over.
    auto below = std::make_shared<ui::Button>(ui::Button::Type::System, ui::Rect(10, 100, 200, 44));
    below->setTitle("Below");
    root->view()->addSubview(below);
    auto options = std::make_shared<Options>();
    // The popover has no title of its own here: the heading it is drawn with comes from this
    // screen.
    options->setTitle("Options");
    auto pop = std::make_shared<ui::Popover>(options);
    pop->delegate = listener;
    pop->presentFromRect({0, 0, 10, 10}, root->view(), ui::ArrowDirection::Any, true);
    driver.settle();
    auto s = driver.screen();
    EXPECT_NE(s.find("Popover: Options"), std::string::npos) << s;
    EXPECT_NE(s.find("[c2] <Delete>"), std::string::npos) << s;  // numbered after the screen's c1
    EXPECT_TRUE(driver.tap("Delete")) << driver.lastError();
    EXPECT_EQ(options->taps, 1);
    // The word "outside" stands for a touch beyond the popover, which closes it and tells the
    // delegate.
    EXPECT_TRUE(driver.tap("outside"));
    EXPECT_EQ(ui::Popover::visible(), nullptr);
    EXPECT_EQ(listener->calls, std::vector<std::string>{"popover closed"});
    EXPECT_FALSE(driver.shows("Delete"));
}

// The driver decides how a load ends, so nothing has to answer at the address. Calls that find no
// load under way return false and reach no delegate, which the complete list at the end confirms.
TEST_F(SystemScreensTest, AWebPageEndsOrFailsItsLoadFromTheDriver) {
    auto web = std::make_shared<ui::WebView>(ui::Rect(0, 0, 320, 400));
    web->delegate = listener;
    root->view()->addSubview(web);
    EXPECT_FALSE(driver.finishPageLoad());  // nothing asked for yet
    ui::URLRequest r;
    r.url = "http://127.0.0.1:1/share/edit?uuid=u";
    web->loadRequest(r);
    EXPECT_TRUE(driver.shows("[page] (web page http://127.0.0.1:1/share/edit?uuid=u, loading)"));
    EXPECT_TRUE(driver.finishPageLoad()) << driver.lastError();
    // The newline straight after the closing bracket shows that the loading note has gone.
    EXPECT_TRUE(driver.shows("[page] (web page http://127.0.0.1:1/share/edit?uuid=u)\n"));
    EXPECT_FALSE(driver.finishPageLoad());  // it is not loading any more
    web->loadRequest(r);
    // The code given here comes out unchanged in the error that the delegate receives.
    EXPECT_TRUE(driver.failPageLoad(-1009)) << driver.lastError();

    // Where pages load at once, the load ends at the next turn without the driver, and a
    // load replaced before then does not end twice.
    ui::WebView::setLoadsAtOnce(true);
    // Two requests are made before the loop turns. The second replaces the first, so together they
    // add a single "page loaded".
    web->loadRequest(r);
    web->loadRequest(r);
    driver.settle();
    EXPECT_FALSE(web->isLoading());
    // One entry for the finished load, one for the failed one and one for the pair of requests.
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"page loaded", "page failed -1009", "page loaded"}));
}

namespace {

// What the dialog helper showed last, and how a person answers it.
struct Shown {
    // True for an AlertController, false for the older alert views and sheets, and also false if
    // nothing has been shown.
    bool controller = false;
    // Sheet or alert, a question that both the old and the new form can answer.
    bool sheet = false;
};

// Looks at the newest entry of the alert history. With an empty history both flags are false, so
// back is not called on an empty list.
Shown lastShown() {
    auto h = ui::AlertCenter::shared().history();
    if (h.empty()) return {};
    return {std::dynamic_pointer_cast<ui::AlertController>(h.back()) != nullptr, h.back()->isSheet()};
}

}  // namespace

TEST_F(SystemScreensTest, DialogsAreAlertControllersFromSystem8AndAlertViewsOrSheetsBefore) {
    // 7.1 and 8.0 lie on either side of the change. 10.3 catches a comparison made as text, in
    // which "10.3" would sort before "8.0" and wrongly get the old form.
    for (std::string version : {"7.1", "8.0", "10.3"}) {
        SCOPED_TRACE(version);
        platform::Device::setSystemVersion(version);
        bool controllers = version != "7.1";
        EXPECT_EQ(kavlo::Dialogs::usesAlertControllers(), controllers);

        // A count and not a flag, so that a handler run twice for one answer would fail.
        int oks = 0;
        kavlo::Dialogs::alert("Error", "Try again", "Ok", root, [&] { ++oks; });
        driver.settle();
        EXPECT_EQ(lastShown().controller, controllers);
        EXPECT_TRUE(driver.shows("Try again"));
        EXPECT_TRUE(driver.answerAlert("Ok"));
        EXPECT_EQ(oks, 1);

        // Collects one answer for each dialog in order: Delete gives true and Cancel gives false.
        // A cancel that never called back would leave the list one short.
        std::vector<bool> confirmed;
        for (auto button : {"Delete", "Cancel"}) {
            kavlo::Dialogs::confirm("Delete?", "report.pdf", "Cancel", "Delete", root,
                                    [&](bool yes) { confirmed.push_back(yes); });
            driver.settle();
            EXPECT_EQ(lastShown().controller, controllers);
            EXPECT_TRUE(driver.answerAlert(button));
        }
        EXPECT_EQ(confirmed, (std::vector<bool>{true, false}));

        // The same text is typed in both rounds, so the second shows that Cancel drops what was
        // entered and gives nullopt, which a caller can tell from an empty name.
        std::vector<std::optional<std::string>> typed;
        for (auto button : {"Ok", "Cancel"}) {
            kavlo::Dialogs::prompt("Chose folder name", "", "Cancel", "Ok", root,
                                   [&](std::optional<std::string> t) { typed.push_back(t); });
            driver.settle();
            EXPECT_EQ(lastShown().controller, controllers);
            EXPECT_TRUE(driver.type("f1", "Holiday")) << driver.lastError();
            EXPECT_TRUE(driver.answerAlert(button));
        }
        EXPECT_EQ(typed, (std::vector<std::optional<std::string>>{"Holiday", std::nullopt}));

        auto anchor = std::make_shared<ui::Button>(ui::Button::Type::Custom, ui::Rect(280, 0, 37, 37));
        root->view()->addSubview(anchor);
        // The result is the index among the options alone, so "Upload" in {"Create Folder",
        // "Upload"} gives 1. Cancel is not counted as an option and gives -1.
        std::vector<int> chosen;
        for (auto button : {"Upload", "Cancel"}) {
            kavlo::Dialogs::options("", {"Create Folder", "Upload"}, "Cancel", {anchor, std::nullopt, nullptr, nullptr},
                                    root, [&](int i) { chosen.push_back(i); });
            driver.settle();
            auto shown = lastShown();
            EXPECT_EQ(shown.controller, controllers);
            EXPECT_TRUE(shown.sheet);
            // The cast gives null for the older form, so the popover checks run only where there
            // is an AlertController. No rectangle was passed with the anchor, and the anchor's own
            // bounds must be filled in for it.
            if (auto c = std::dynamic_pointer_cast<ui::AlertController>(ui::AlertCenter::shared().history().back())) {
                EXPECT_EQ(c->popoverSourceView, anchor);
                EXPECT_EQ(c->popoverSourceRect, anchor->bounds());
            }
            EXPECT_TRUE(driver.answerAlert(button));
        }
        EXPECT_EQ(chosen, (std::vector<int>{1, -1}));
        // Each version makes its own anchor, so this one is taken off before the next round adds
        // another to the same root.
        anchor->removeFromSuperview();
        // Every dialog must have been answered and gone, so that the next version starts with none
        // showing.
        EXPECT_EQ(ui::AlertCenter::shared().visible(), nullptr);
    }
}

TEST_F(SystemScreensTest, AnAlertFromSystem8WithNoScreenToPresentItIsATintedAlertView) {
    platform::Device::setSystemVersion("8.0");
    // The system version alone would call for an AlertController, but that has to be presented
    // from a screen. With a null presenter the helper must fall back to the kind that needs none.
    kavlo::Dialogs::alert("Error", "Lost?", "Ok", nullptr);
    auto h = ui::AlertCenter::shared().history();
    // Exactly one entry: the fallback shows a single alert, with no failed attempt recorded before
    // it.
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<ui::AlertView>(h.back()));
    EXPECT_TRUE(h.back()->alertTint().has_value());
    // No handler was passed to the alert, and answering it must work all the same.
    EXPECT_TRUE(driver.answerAlert("Ok"));
}
