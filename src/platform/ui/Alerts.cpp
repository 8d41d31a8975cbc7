/*
 * Runs alerts and sheets from being shown to being answered. Alert views and action sheets share
 * one path: showing marks them shown, records them in the centre's history and puts them in its
 * queue, and dismissing takes them out before telling the delegate. Alert controllers never enter
 * that queue; their state comes from being presented as screens, and the centre only records them.
 * An answer given to the centre goes to whichever alert is visible, and its tapButton drives the
 * dismissal and callbacks. An alert view or sheet must be owned by a shared_ptr before it is
 * shown.
 */
#include "platform/ui/Alerts.h"

#include <algorithm>

#include "platform/ui/MainThread.h"
#include "platform/ui/Window.h"

namespace ui {

// Turns the title into an index for the virtual overload. With duplicate titles the first wins:
// for "No", "Yes", "Yes", the title "Yes" taps 1.
bool Alert::tapButton(const std::string& title) {
    auto titles = buttonTitles();
    auto it = std::find(titles.begin(), titles.end(), title);
    if (it == titles.end()) return false;
    return tapButton(static_cast<int>(it - titles.begin()));
}

// --- alert views

AlertView::AlertView(std::string t, std::string m, std::optional<std::string> cancelButton,
                     std::vector<std::string> otherButtons)
    : title(std::move(t)), message(std::move(m)) {
    // Without a cancel button cancel_ stays -1 and the other buttons start at index 0; with one,
    // they start at 1.
    if (cancelButton) {
        cancel_ = 0;
        buttons_.push_back(*cancelButton);
    }
    for (auto& b : otherButtons) buttons_.push_back(std::move(b));
}

std::shared_ptr<AlertView> AlertView::show(std::string title, std::string message,
                                           std::optional<std::string> cancelButton,
                                           std::vector<std::string> otherButtons,
                                           std::function<void(int, bool)> completion, AlertViewStyle style) {
    auto a = std::make_shared<AlertView>(std::move(title), std::move(message), std::move(cancelButton),
                                         std::move(otherButtons));
    a->completion = std::move(completion);
    a->setAlertViewStyle(style);
    a->show();
    return a;
}

std::shared_ptr<AlertView> AlertView::show(AlertRequest r) {
    // The default constructor is private, so make_shared cannot reach it.
    std::shared_ptr<AlertView> a(new AlertView());
    a->title = std::move(r.title);
    a->message = std::move(r.message);
    a->buttons_ = std::move(r.buttons);
    // Checked against the buttons just moved in, so the order matters. With two buttons, 1 stays 1
    // and 2 becomes -1; with none, even the default 0 becomes -1.
    a->cancel_ = r.cancelIndex >= 0 && r.cancelIndex < int(a->buttons_.size()) ? r.cancelIndex : -1;
    a->tint = r.tint;
    if (r.textField) {
        // Creates the field that the next line indexes.
        a->setAlertViewStyle(AlertViewStyle::PlainTextInput);
        a->fields_[0]->text = *r.textField;
    }
    if (r.handler) {
        // The alert owns this completion, so a strong pointer here would be a cycle that keeps the
        // alert alive until it is dismissed.
        std::weak_ptr<AlertView> weak = a;
        a->completion = [weak, h = std::move(r.handler)](int index, bool) {
            auto self = weak.lock();
            h(index, self && !self->fields_.empty() ? self->fields_[0]->text : std::string());
        };
    }
    a->show();
    return a;
}

void AlertView::setAlertViewStyle(AlertViewStyle s) {
    style_ = s;
    // Fields are rebuilt on each call, even for the same style, so typed text is dropped and
    // fields handed out earlier no longer belong to the alert.
    fields_.clear();
    auto field = [](bool secure, std::string placeholder) {
        auto f = std::make_shared<TextField>();
        f->secureTextEntry = secure;
        f->placeholder = std::move(placeholder);
        return f;
    };
    switch (s) {
        case AlertViewStyle::Default:
            break;
        case AlertViewStyle::SecureTextInput:
            fields_.push_back(field(true, ""));
            break;
        case AlertViewStyle::PlainTextInput:
            fields_.push_back(field(false, ""));
            break;
        case AlertViewStyle::LoginAndPasswordInput:
            fields_.push_back(field(false, "Login"));
            fields_.push_back(field(true, "Password"));
            break;
    }
}

int AlertView::addButton(std::string t) {
    buttons_.push_back(std::move(t));
    return static_cast<int>(buttons_.size()) - 1;
}

std::string AlertView::buttonTitleAtIndex(int i) const {
    return i >= 0 && i < int(buttons_.size()) ? buttons_[i] : "";
}

std::shared_ptr<TextField> AlertView::textFieldAtIndex(int i) const {
    // The platform raises for an index the style has no field for; here it is a fault
    // and the answer is none.
    if (i < 0 || i >= int(fields_.size())) {
        reportFault("textFieldAtIndex: index (" + std::to_string(i) +
                    ") is outside of the bounds of the array of text fields");
        return nullptr;
    }
    return fields_[i];
}

void AlertView::show() {
    checkMain("AlertView::show");
    // A second call while shown must not queue the alert twice. After a dismissal it can be shown
    // again, and is then recorded again.
    if (shown_) return;
    shown_ = true;
    auto self = shared_from_this();
    AlertCenter::shared().record(self);
    AlertCenter::shared().enqueue(self);
}

bool AlertView::visible() const {
    return AlertCenter::shared().visible().get() == this;
}

void AlertView::dismissWithClickedButtonIndex(int index, bool) {
    checkMain("AlertView::dismissWithClickedButtonIndex");
    if (!shown_) return;
    // Removal from the queue may drop the last owner, and a callback may clear the history, so
    // this keeps the alert alive to the end.
    auto self = shared_from_this();
    // State and queue are updated before any callback, so a delegate or completion already sees
    // the next alert as visible and may show this one again.
    shown_ = false;
    AlertCenter::shared().remove(this);
    if (auto d = delegate.lock()) d->alertViewDidDismiss(*this, index);
    if (completion) {
        // Moved out before the call, so it runs once and may itself set a new completion without
        // destroying the function being run.
        auto c = std::move(completion);
        completion = nullptr;
        c(index, index == cancel_);
    }
}

bool AlertView::tapButton(int index) {
    checkMain("AlertView::tapButton");
    if (!shown_ || index < 0 || index >= int(buttons_.size())) return false;
    auto self = shared_from_this();
    // The click is reported while the alert is still shown. If the delegate dismisses it here, the
    // call below finds shown_ false and returns, so nothing is reported twice.
    if (auto d = delegate.lock()) d->alertViewClickedButton(*this, index);
    dismissWithClickedButtonIndex(index, true);
    return true;
}

// --- alert screens

std::shared_ptr<AlertAction> AlertAction::make(std::string title, Style s, std::function<void(AlertAction&)> handler) {
    auto a = std::make_shared<AlertAction>();
    a->title = std::move(title);
    a->style = s;
    a->handler = std::move(handler);
    return a;
}

std::shared_ptr<AlertController> AlertController::make(std::string title, std::string message, Style style) {
    auto a = std::make_shared<AlertController>();
    a->setTitle(std::move(title));
    a->message = std::move(message);
    a->preferredStyle = style;
    // An alert never hides the screen under it.
    a->modalPresentationStyle = ModalPresentationStyle::Custom;
    return a;
}

void AlertController::addAction(AlertActionPtr a) {
    // A null action is ignored without a fault.
    if (!a) return;
    // One cancel action only, as on the platform.
    if (a->style == AlertAction::Style::Cancel && cancelIndex() >= 0) {
        reportFault("AlertController can only have one action with a style of Cancel");
        return;
    }
    actions_.push_back(std::move(a));
}

void AlertController::addTextField(std::function<void(TextField&)> configure) {
    if (preferredStyle != Style::Alert) {
        reportFault("Text fields can only be added to an alert controller of style Alert");
        return;
    }
    auto f = std::make_shared<TextField>();
    // Runs before the field is appended, so the callback does not find it in textFields() yet.
    if (configure) configure(*f);
    fields_.push_back(std::move(f));
}

std::vector<std::string> AlertController::buttonTitles() const {
    std::vector<std::string> out;
    for (auto& a : actions_) out.push_back(a->title);
    return out;
}

int AlertController::cancelIndex() const {
    for (std::size_t i = 0; i < actions_.size(); ++i)
        if (actions_[i]->style == AlertAction::Style::Cancel) return static_cast<int>(i);
    return -1;
}

std::optional<Color> AlertController::alertTint() const {
    auto self = const_cast<AlertController*>(this);
    // Asks for the view only if it is already loaded, so reading the tint does not cause loading.
    return self->isViewLoaded() ? self->view()->tintColor : std::nullopt;
}

bool AlertController::isShown() const {
    // False as soon as dismissal begins, which makes tapButton refuse a second tap during it.
    return presentingViewController() && !isBeingDismissed();
}

void AlertController::viewWillAppear(bool) {
    // A screen can appear more than once; the flag keeps it to one history entry per controller.
    if (recorded_) return;
    recorded_ = true;
    AlertCenter::shared().record(std::static_pointer_cast<AlertController>(shared_from_this()));
}

bool AlertController::tapButton(int index) {
    checkMain("AlertController::tapButton");
    if (!isShown() || index < 0 || index >= int(actions_.size()) || !actions_[index]->enabled) return false;
    auto self = std::static_pointer_cast<AlertController>(shared_from_this());
    // The completion captures the action itself, so the handler does not depend on the controller
    // surviving the dismissal.
    auto action = actions_[index];
    // The handler runs once the alert is gone, as on the platform.
    dismissViewController(true, [action] {
        if (action->handler) action->handler(*action);
    });
    return true;
}

// --- action sheets

ActionSheet::ActionSheet(std::string t) : title(std::move(t)) {}

int ActionSheet::addButton(std::string t) {
    buttons_.push_back(std::move(t));
    return static_cast<int>(buttons_.size()) - 1;
}

std::string ActionSheet::buttonTitleAtIndex(int i) const {
    return i >= 0 && i < int(buttons_.size()) ? buttons_[i] : "";
}

void ActionSheet::present() {
    checkMain("ActionSheet::show");
    if (shown_) return;
    shown_ = true;
    auto self = shared_from_this();
    AlertCenter::shared().record(self);
    AlertCenter::shared().enqueue(self);
}

void ActionSheet::showInView(const ViewPtr&) {
    present();
}

void ActionSheet::showFromRect(Rect r, const ViewPtr&, bool) {
    // Stored before present(), so the rectangle is readable once the sheet is queued.
    fromRect_ = r;
    present();
}

void ActionSheet::showFromBarButtonItem(const BarButtonItemPtr& item, bool) {
    fromItem_ = item;
    present();
}

void ActionSheet::dismissWithClickedButtonIndex(int index, bool) {
    checkMain("ActionSheet::dismissWithClickedButtonIndex");
    if (!shown_) return;
    // Same need as in AlertView: remove() below may release the last owner before the delegate is
    // called.
    auto self = shared_from_this();
    shown_ = false;
    AlertCenter::shared().remove(this);
    if (auto d = delegate.lock()) d->actionSheetDidDismiss(*this, index);
}

bool ActionSheet::tapButton(int index) {
    checkMain("ActionSheet::tapButton");
    if (!shown_ || index < 0 || index >= int(buttons_.size())) return false;
    auto self = shared_from_this();
    if (auto d = delegate.lock()) d->actionSheetClickedButton(*this, index);
    dismissWithClickedButtonIndex(index, true);
    return true;
}

// --- the centre

AlertCenter& AlertCenter::shared() {
    static AlertCenter c;
    return c;
}

AlertPtr AlertCenter::visible() const {
    checkMain("AlertCenter::visible");
    // A presented alert controller outranks the queue. With A and B queued and controller C on
    // top, the answer is C, then A once C is going away, then B after A is dismissed.
    if (auto w = Window::keyWindow())
        if (auto top = w->visibleViewController())
            if (auto a = std::dynamic_pointer_cast<AlertController>(top); a && a->isShown()) return a;
    return queue_.empty() ? nullptr : queue_.front();
}

bool AlertCenter::answer(const std::string& buttonTitle) {
    auto a = visible();
    return a && a->tapButton(buttonTitle);
}

bool AlertCenter::answer(int buttonIndex) {
    auto a = visible();
    return a && a->tapButton(buttonIndex);
}

bool AlertCenter::answer(int buttonIndex, const std::string& typed) {
    auto a = visible();
    if (!a) return false;
    auto fields = a->alertTextFields();
    // The fields are shared pointers, so this writes into the alert's own field, where its handler
    // reads it. The text stays even if the tap is then refused, say for an index out of range.
    if (!fields.empty()) fields[0]->text = typed;
    return a->tapButton(buttonIndex);
}

void AlertCenter::clear() {
    queue_.clear();
    history_.clear();
}

void AlertCenter::enqueue(AlertPtr a) {
    queue_.push_back(std::move(a));
}

void AlertCenter::remove(const Alert* a) {
    // Matches by identity anywhere in the queue: removing B from A, B, C leaves A visible and C
    // next. An alert that is not queued changes nothing.
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [a](const AlertPtr& p) { return p.get() == a; }),
                 queue_.end());
}

}  // namespace ui
