/*
 * Shows messages, yes/no questions, text prompts and option lists through an alert controller
 * where the system version allows it, and through the older alert view or action sheet otherwise.
 * Each call first tries to present a controller; when that does not take, it builds the same
 * question again in the older form, so the caller's callback is copied into the controller's
 * actions and stays usable for the second attempt. Callbacks may be empty and are tested before
 * they are called. The older sheet needs a delegate object, which a static list keeps alive until
 * the sheet is dismissed.
 */
#include "client/Dialogs.h"

#include "client/KavloUtil.h"
#include "client/Whitelabel.h"
#include "platform/Device.h"

namespace kavlo {

namespace {

// Presents the controller with the edition's tint; answers NO when the screen cannot.
bool present(const std::shared_ptr<ui::AlertController>& alert, const std::shared_ptr<ui::ViewController>& presenter) {
    if (!presenter) return false;
    alert->view()->tintColor = Whitelabel::WhitelabelMainDialogColor();
    presenter->presentViewController(alert, true);
    // The presenting controller is read back after the call because presenting returns no result
    // here; false sends the caller on to the older form.
    return alert->presentingViewController() != nullptr;
}

ui::AlertActionPtr action(const std::string& title, ui::AlertAction::Style style, std::function<void()> run) {
    return ui::AlertAction::make(title, style, [run = std::move(run)](ui::AlertAction&) {
        if (run) run();
    });
}

// Turns a sheet's answer into an index. The sheet holds its delegate weakly: the answer
// stays among the open ones until its sheet is dismissed.
struct SheetAnswer : ui::ActionSheetDelegate {
    std::function<void(int)> chosen;
    int cancelIndex = -1;
    void actionSheetClickedButton(ui::ActionSheet&, int index) override {
        // The cancel button has a real index in the sheet, but callers get -1 for it, as from the
        // controller's cancel action.
        if (chosen) chosen(index == cancelIndex ? -1 : index);
    }
    void actionSheetDidDismiss(ui::ActionSheet&, int) override;
};

std::vector<std::shared_ptr<SheetAnswer>>& openSheets() {
    static std::vector<std::shared_ptr<SheetAnswer>> open;
    return open;
}

// Defined after the list it uses. Erasing may release the last owner of this object, so nothing
// may touch its members afterwards; the predicate compares addresses only.
void SheetAnswer::actionSheetDidDismiss(ui::ActionSheet&, int) {
    auto& open = openSheets();
    std::erase_if(open, [this](const std::shared_ptr<SheetAnswer>& a) { return a.get() == this; });
}

}  // namespace

bool Dialogs::usesAlertControllers() {
    // Version 8.0 itself counts as having alert controllers.
    return platform::Device::compareVersions(platform::Device::systemVersion(), "8.0") >= 0;
}

void Dialogs::alertView(const std::string& title, const std::string& message, const std::string& button,
                        std::function<void()> then, std::optional<platform::Color> tint) {
    ui::AlertRequest a;
    a.title = title;
    a.message = message;
    a.buttons = {button};
    a.cancelIndex = 0;
    a.tint = tint;
    // The index and typed text are dropped, since there is only one button; with no callback the
    // handler stays unset.
    if (then) a.handler = [then = std::move(then)](int, const std::string&) { then(); };
    ui::AlertView::show(std::move(a));
}

void Dialogs::alert(const std::string& title, const std::string& message, const std::string& button,
                    const std::shared_ptr<ui::ViewController>& presenter, std::function<void()> then) {
    if (!usesAlertControllers()) return alertView(title, message, button, std::move(then));
    auto alert = ui::AlertController::make(title, message, ui::AlertController::Style::Alert);
    // The callback is copied, not moved: if presenting fails, the alert view below still needs it.
    alert->addAction(action(button, ui::AlertAction::Style::Cancel, then));
    if (!present(alert, presenter))
        alertView(title, message, button, std::move(then), Whitelabel::WhitelabelMainDialogColor());
}

void Dialogs::confirm(const std::string& title, const std::string& message, const std::string& cancel,
                      const std::string& ok, const std::shared_ptr<ui::ViewController>& presenter,
                      std::function<void(bool)> answer) {
    // Builds the callback for one button with its answer fixed in advance.
    auto tell = [answer](bool yes) {
        return [answer, yes] {
            if (answer) answer(yes);
        };
    };
    if (usesAlertControllers()) {
        auto alert = ui::AlertController::make(title, message, ui::AlertController::Style::Alert);
        alert->addAction(action(cancel, ui::AlertAction::Style::Cancel, tell(false)));
        alert->addAction(action(ok, ui::AlertAction::Style::Default, tell(true)));
        if (present(alert, presenter)) return;
    }
    ui::AlertRequest a;
    a.title = title;
    a.message = message;
    a.buttons = {cancel, ok};
    a.cancelIndex = 0;
    if (usesAlertControllers()) a.tint = Whitelabel::WhitelabelMainDialogColor();
    a.handler = [answer](int index, const std::string&) {
        // Buttons are numbered in the order given above, cancel 0 and ok 1, so any index other
        // than 1 counts as a no.
        if (answer) answer(index == 1);
    };
    ui::AlertView::show(std::move(a));
}

void Dialogs::prompt(const std::string& title, const std::string& message, const std::string& cancel,
                     const std::string& ok, const std::shared_ptr<ui::ViewController>& presenter,
                     std::function<void(std::optional<std::string>)> answer, const std::string& text) {
    if (usesAlertControllers()) {
        auto alert = ui::AlertController::make(title, message, ui::AlertController::Style::Alert);
        alert->addTextField([text](ui::TextField& f) { f.text = text; });
        // The ok action belongs to this alert; a strong capture would make the alert keep itself
        // alive through its own action.
        std::weak_ptr<ui::AlertController> weak = alert;
        alert->addAction(action(cancel, ui::AlertAction::Style::Cancel, [answer] {
            if (answer) answer(std::nullopt);
        }));
        alert->addAction(action(ok, ui::AlertAction::Style::Default, [answer, weak] {
            auto a = weak.lock();
            // A vanished alert or missing field gives an empty string, which still means ok; only
            // cancel answers with nullopt.
            std::string typed = a && !a->textFields().empty() ? a->textFields()[0]->text : std::string();
            if (answer) answer(typed);
        }));
        if (present(alert, presenter)) return;
    }
    ui::AlertRequest a;
    a.title = title;
    a.message = message;
    a.buttons = {cancel, ok};
    a.cancelIndex = 0;
    a.textField = text;
    if (usesAlertControllers()) a.tint = Whitelabel::WhitelabelMainDialogColor();
    a.handler = [answer](int index, const std::string& typed) {
        if (!answer) return;
        if (index == 1)
            answer(typed);
        else
            answer(std::nullopt);
    };
    ui::AlertView::show(std::move(a));
}

void Dialogs::options(const std::string& title, const std::vector<std::string>& options, const std::string& cancel,
                      const SheetAnchor& anchor, const std::shared_ptr<ui::ViewController>& presenter,
                      std::function<void(int)> chosen) {
    if (usesAlertControllers() && presenter) {
        auto sheet = ui::AlertController::make(title, "", ui::AlertController::Style::ActionSheet);
        for (std::size_t i = 0; i < options.size(); ++i)
            sheet->addAction(action(options[i], ui::AlertAction::Style::Default, [chosen, i] {
                if (chosen) chosen(static_cast<int>(i));
            }));
        sheet->addAction(action(cancel, ui::AlertAction::Style::Cancel, [chosen] {
            if (chosen) chosen(-1);
        }));
        // A view wins over a bar button item here, while the older sheet below tests the item
        // first. Without a rectangle the whole bounds of the view serve as the anchor.
        if (anchor.view) {
            sheet->popoverSourceView = anchor.view;
            sheet->popoverSourceRect = anchor.rect ? *anchor.rect : anchor.view->bounds();
        } else {
            sheet->popoverBarButtonItem = anchor.item;
        }
        if (present(sheet, presenter)) return;
    }
    auto sheet = std::make_shared<ui::ActionSheet>(title);
    for (auto& o : options) sheet->addButton(o);
    // Cancel is added last so that the options keep their positions in the list: with two options
    // they are 0 and 1, cancel is 2, and choosing it reports -1.
    sheet->cancelButtonIndex = sheet->addButton(cancel);
    auto answer = std::make_shared<SheetAnswer>();
    answer->chosen = std::move(chosen);
    answer->cancelIndex = sheet->cancelButtonIndex;
    // Without this entry the answer object would be gone when this function returns, and a later
    // tap would find no delegate.
    openSheets().push_back(answer);
    sheet->delegate = answer;
    if (KavloUtil::isIpad() && anchor.item)
        sheet->showFromBarButtonItem(anchor.item, true);
    else if (KavloUtil::isIpad() && anchor.view)
        sheet->showFromRect(anchor.rect ? *anchor.rect : anchor.view->bounds(), anchor.view, true);
    else
        sheet->showInView(anchor.phoneView ? anchor.phoneView : anchor.view);
}

}  // namespace kavlo
