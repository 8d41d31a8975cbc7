/*
 * Translates keyboard notifications into the two hooks that subclasses override, and lets a tap
 * end editing. Observation starts in viewWillAppear and stops in viewWillDisappear, so a subclass
 * that overrides either must call this version too. Each notification is first checked for the
 * entries it needs, then reduced to plain numbers for the hook.
 */
#include "numberlogin/KeyboardAwareViewController.h"

#include "platform/ui/Window.h"

namespace kavlo {

namespace {

// Looks the key up without assuming it is there; an entry that is present but holds an empty value
// counts as missing too.
bool has(const platform::Value::Dict& info, const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->second;
}

}  // namespace

void KeyboardAwareViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    // Held weakly because the screen owns its view and the view its recognizer; a strong pointer
    // would close a cycle.
    std::weak_ptr<ViewController> weak = weak_from_this();
    view()->addGestureRecognizer(ui::GestureRecognizer::tap([weak](ui::GestureRecognizer& g) {
        if (g.state() != ui::GestureState::Ended) return;
        if (auto self = std::dynamic_pointer_cast<KeyboardAwareViewController>(weak.lock())) self->dismissKeyboard();
    }));
}

void KeyboardAwareViewController::dismissKeyboard() {
    view()->endEditing(true);
}

void KeyboardAwareViewController::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::dynamic_pointer_cast<KeyboardAwareViewController>(weak.lock()); };
    auto& center = platform::NotificationCenter::defaultCenter();
    willShow_ = center.addObserver(ui::kKeyboardWillShowNotification, [self](const platform::Notification& n) {
        if (auto s = self()) s->keyboardWillShowNotification(n);
    });
    willHide_ = center.addObserver(ui::kKeyboardWillHideNotification, [self](const platform::Notification& n) {
        if (auto s = self()) s->keyboardWillHideNotification(n);
    });
}

void KeyboardAwareViewController::viewWillDisappear(bool animated) {
    ui::ViewController::viewWillDisappear(animated);
    // A token is empty when the screen never appeared or has already gone, so a repeated call does
    // nothing.
    if (willShow_) willShow_->remove();
    if (willHide_) willHide_->remove();
    willShow_.reset();
    willHide_.reset();
}

void KeyboardAwareViewController::keyboardWillShowNotification(const platform::Notification& notification) {
    const auto& info = notification.userInfo;
    // A notification without its duration or end frame is ignored.
    if (!has(info, ui::kKeyboardAnimationDurationUserInfoKey) || !has(info, ui::kKeyboardFrameEndUserInfoKey)) return;
    const double duration = ui::keyboardAnimationDuration(info);
    const ui::Rect frame = ui::keyboardFrame(info);
    // From screen (window) coordinates into the root view's.
    const double top = frame.y - view()->frameInWindow().y;
    // With the keyboard's frame at y 500 and the root view at y 20 in the window, the hook
    // receives 480.
    keyboardShown(top, duration);
}

void KeyboardAwareViewController::keyboardWillHideNotification(const platform::Notification& notification) {
    if (!has(notification.userInfo, ui::kKeyboardAnimationDurationUserInfoKey)) return;
    keyboardHidden(ui::keyboardAnimationDuration(notification.userInfo));
}

void KeyboardAwareViewController::keyboardShown(double, double) {}

void KeyboardAwareViewController::keyboardHidden(double) {}

void cornerRadius(ui::View& view, double radius) {
    view.cornerRadius = radius;
    view.masksToBounds = true;
}

// Reads the height at the time of the call: a view 40 high gets a radius of 20, and a later resize
// needs another call.
void roundView(ui::View& view) {
    cornerRadius(view, view.bounds().height / 2);
}

}  // namespace kavlo
