/*
 * Holds the process-wide screen bounds, key window and application UI state in function-local
 * statics, and packs and unpacks keyboard notifications. A window becomes findable through
 * keyWindow() only after makeKeyAndVisible(). Setting its root drives the appearance calls of the
 * old and new screens, and visibleViewController() then follows the presented chain from that
 * root. The keyboard helpers work in pairs: the post functions build a dictionary that the two
 * readers at the end take apart with the same keys.
 */
#include "platform/ui/Window.h"

#include "platform/Notifications.h"
#include "platform/ui/MainThread.h"

namespace ui {

namespace {
Rect& screenBounds() {
    static Rect r(0, 0, 320, 568);
    return r;
}
std::weak_ptr<Window>& keyWindowRef() {
    // Weak, so being key does not keep a window alive; once its last owner lets go, keyWindow()
    // returns null.
    static std::weak_ptr<Window> w;
    return w;
}
}  // namespace

Rect Screen::bounds() {
    return screenBounds();
}
void Screen::setBounds(Rect r) {
    screenBounds() = r;
}

Window::Window(Rect frame) : View(frame) {}

std::shared_ptr<Window> Window::keyWindow() {
    return keyWindowRef().lock();
}

void Window::makeKeyAndVisible() {
    checkMain("Window::makeKeyAndVisible");
    // shared_from_this() needs the window to be owned by a shared_ptr already, so this cannot be
    // called on a stack object or from the constructor.
    keyWindowRef() = std::static_pointer_cast<Window>(shared_from_this());
    setHidden(false);
}

std::shared_ptr<Window> Window::window() const {
    return std::const_pointer_cast<Window>(std::static_pointer_cast<const Window>(shared_from_this()));
}

void Window::setRootViewController(const ViewControllerPtr& vc) {
    checkMain("Window::setRootViewController");
    if (root_ == vc) return;
    auto old = root_;
    if (old) {
        // The old screen goes through its whole disappearance here, before the new one is told
        // anything. The isViewLoaded() check matters because view() would otherwise load a view
        // just to remove it.
        old->beginAppearanceTransition(false, false);
        if (old->isViewLoaded()) old->view()->removeFromSuperview();
        old->endAppearanceTransition();
    }
    root_ = vc;
    if (!vc) return;
    auto v = vc->view();
    v->setFrame(bounds());
    addSubview(v);
    vc->beginAppearanceTransition(true, false);
    // The block owns the screen, so it survives until its appearance ends even if the window drops
    // it first.
    afterTransition(false, [vc] { vc->endAppearanceTransition(); });
}

ViewControllerPtr Window::visibleViewController() const {
    return root_ ? root_->topPresentedViewController() : nullptr;
}

AppUI& AppUI::shared() {
    static AppUI a;
    return a;
}

void AppUI::setStatusBarHidden(bool hidden, bool) {
    checkMain("AppUI::setStatusBarHidden");
    statusBarHidden = hidden;
}

bool AppUI::openURL(const std::string& url) {
    checkMain("AppUI::openURL");
    if (!canOpenURL(url)) return false;
    opened_.push_back(url);
    return true;
}

bool AppUI::canOpenURL(const std::string& url) const {
    auto colon = url.find(':');
    // Only a non-empty part before the first colon is required: "tel:5" passes with the colon at
    // 3, while ":5" and "tel" fail.
    return colon != std::string::npos && colon > 0;
}

void AppUI::reset() {
    *this = AppUI();
}

namespace {
platform::Value::Dict keyboardInfo(Rect f, double duration) {
    using platform::Value;
    Value::Dict frame{{"x", Value::real(f.x)},
                      {"y", Value::real(f.y)},
                      {"width", Value::real(f.width)},
                      {"height", Value::real(f.height)}};
    return {{kKeyboardFrameEndUserInfoKey, Value::dict(frame)},
            {kKeyboardAnimationDurationUserInfoKey, Value::real(duration)}};
}
}  // namespace

void postKeyboardWillShow(Rect frame, double duration) {
    platform::NotificationCenter::defaultCenter().post(kKeyboardWillShowNotification, nullptr,
                                                       keyboardInfo(frame, duration));
}

void postKeyboardWillHide(Rect frame, double duration) {
    platform::NotificationCenter::defaultCenter().post(kKeyboardWillHideNotification, nullptr,
                                                       keyboardInfo(frame, duration));
}

Rect keyboardFrame(const platform::Value::Dict& info) {
    auto it = info.find(kKeyboardFrameEndUserInfoKey);
    // A missing, null or non-dictionary frame gives a default Rect, and a missing or null number
    // inside the frame reads as 0.
    if (it == info.end() || !it->second || !it->second->asDict()) return {};
    const auto& d = *it->second->asDict();
    auto num = [&d](const char* k) {
        auto f = d.find(k);
        return f == d.end() || !f->second ? 0.0 : f->second->doubleValue();
    };
    return Rect(num("x"), num("y"), num("width"), num("height"));
}

double keyboardAnimationDuration(const platform::Value::Dict& info) {
    auto it = info.find(kKeyboardAnimationDurationUserInfoKey);
    return it == info.end() || !it->second ? 0.0 : it->second->doubleValue();
}

}  // namespace ui
