// The one alert facility: alert views (block and delegate forms, text input), alert
// screens and sheets, answered through the centre and the driver.
#include "UiTestSupport.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/MainThread.h"

using namespace uitest;

namespace {
// Logs both callbacks in one list, so a test can check their order as well as their arguments. The
// click entry includes the field's text, which shows that the text is still readable at that
// moment.
struct Delegate : ui::AlertViewDelegate {
    std::vector<std::string> calls;
    void alertViewClickedButton(ui::AlertView& a, int i) override {
        // Reads the field without a null check, so this delegate fits only alerts whose style has
        // a text field.
        calls.push_back("clicked " + std::to_string(i) + " " + a.textFieldAtIndex(0)->text);
    }
    void alertViewDidDismiss(ui::AlertView&, int i) override { calls.push_back("dismissed " + std::to_string(i)); }
};
}  // namespace

TEST_F(UiTest, AlertViewsQueueAndAnswerInOrder) {
    std::vector<std::pair<int, bool>> answers;
    auto first = ui::AlertView::show("First", "one", "Ok", {}, [&](int i, bool c) { answers.push_back({i, c}); });
    auto second = ui::AlertView::show("Second", "", "Cancel", {"Retry?"}, [&](int i, bool c) {
        answers.push_back({i, c});
    });
    auto& center = ui::AlertCenter::shared();
    EXPECT_EQ(center.visible(), first);  // one at a time, the oldest first
    EXPECT_TRUE(center.answer("Ok"));
    EXPECT_EQ(center.visible(), second);
    // An unknown title is refused and leaves the second alert waiting, so it adds nothing to the
    // answers.
    EXPECT_FALSE(center.answer("No such"));
    EXPECT_TRUE(driver.answerAlert("Retry?"));
    // The cancel button has index 0 and the others follow. "Ok" was passed as the cancel title,
    // hence {0, true}; "Retry?" is the first other button, hence {1, false}.
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{0, true}, {1, false}}));
    EXPECT_EQ(center.visible(), nullptr);
    EXPECT_EQ(center.history().size(), 2u);
    EXPECT_FALSE(first->tapButton(0));  // an answered alert takes no second answer
}

TEST_F(UiTest, TextInputAlertHandsItsFieldToTheDelegate) {
    auto d = std::make_shared<Delegate>();
    auto a = std::make_shared<ui::AlertView>("Create folder", "", "Cancel", std::vector<std::string>{"Create"});
    a->setAlertViewStyle(ui::AlertViewStyle::PlainTextInput);
    a->tag = 123412;
    a->delegate = d;
    a->show();
    auto text = driver.screen();
    EXPECT_NE(text.find("[f1]"), std::string::npos);
    EXPECT_NE(text.find("[a2] Create"), std::string::npos);
    EXPECT_TRUE(driver.type("f1", "Photos"));
    // Screen labels count from 1 and button indexes from 0: a2 is "Create", which the delegate
    // hears as button 1.
    EXPECT_TRUE(driver.tap("a2"));
    EXPECT_EQ(d->calls, (std::vector<std::string>{"clicked 1 Photos", "dismissed 1"}));
    // A field the style does not have is a fault, not a crash.
    auto plain = std::make_shared<ui::AlertView>("t", "m", "Ok");
    EXPECT_EQ(plain->textFieldAtIndex(0), nullptr);
    // Taking the faults also clears them; one left behind would make the listener in main.cpp end
    // the process non-zero.
    EXPECT_EQ(ui::takeFaults().size(), 1u);
}

TEST_F(UiTest, AlertControllerRunsTheHandlerOnceDismissed) {
    auto root = screen("Root");
    show(root);
    auto alert = ui::AlertController::make("Email", "Where to?", ui::AlertController::Style::Alert);
    alert->addTextField([](ui::TextField& f) {
        f.keyboardType = ui::KeyboardType::EmailAddress;
        f.placeholder = "Email";
    });
    std::string sent;
    alert->addAction(ui::AlertAction::make("Cancel", ui::AlertAction::Style::Cancel, nullptr));
    // The handler captures the alert by reference. A shared pointer held by value would have the
    // alert own an action that owns the alert, and neither would be freed.
    alert->addAction(ui::AlertAction::make("Send", ui::AlertAction::Style::Default,
                                           [&](ui::AlertAction&) { sent = alert->textFields()[0]->text; }));
    root->presentViewController(alert, true);
    driver.settle();
    // The alert does not hide the screen under it.
    EXPECT_EQ(root->appearance(), ui::ViewController::Appearance::Appeared);
    EXPECT_TRUE(driver.shows("Where to?"));
    // The driver counts the alert's fields from 1, so this is the field the handler reads as
    // textFields()[0].
    EXPECT_TRUE(driver.typeInAlert(1, "a@b.no"));
    EXPECT_TRUE(driver.answerAlert("Send"));
    EXPECT_EQ(sent, "a@b.no");
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_FALSE(driver.shows("Where to?"));

    // A second cancel action is refused.
    auto sheet = ui::AlertController::make("", "", ui::AlertController::Style::ActionSheet);
    sheet->addAction(ui::AlertAction::make("Cancel", ui::AlertAction::Style::Cancel, nullptr));
    sheet->addAction(ui::AlertAction::make("Cancel", ui::AlertAction::Style::Cancel, nullptr));
    // The refused action is dropped and the first one stays, with one fault recorded for the
    // attempt.
    EXPECT_EQ(sheet->actions().size(), 1u);
    EXPECT_EQ(ui::takeFaults().size(), 1u);
}

TEST_F(UiTest, ActionSheetTellsItsDelegate) {
    struct SheetDelegate : ui::ActionSheetDelegate {
        std::vector<int> clicked;
        void actionSheetClickedButton(ui::ActionSheet&, int i) override { clicked.push_back(i); }
    };
    auto d = std::make_shared<SheetDelegate>();
    auto sheet = std::make_shared<ui::ActionSheet>("More");
    sheet->addButton("Share");
    sheet->addButton("Print");
    // Buttons are numbered in the order they are added: Share 0, Print 1, Cancel 2. The delegate
    // therefore hears 1 for "Print".
    sheet->cancelButtonIndex = sheet->addButton("Cancel");
    sheet->delegate = d;
    sheet->showFromRect(ui::Rect(0, 100, 320, 60), window, true);
    EXPECT_TRUE(driver.answerAlert("Print"));
    EXPECT_EQ(d->clicked, std::vector<int>{1});
    EXPECT_FALSE(sheet->isShown());
}
