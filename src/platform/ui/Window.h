#pragma once
// The window and the application-wide UI state: the key window and its root screen,
// the first responder, the status bar, the network-activity indicator, the idle timer,
// opened addresses, and the keyboard notifications.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ViewController.h"

namespace ui {

// The main screen's bounds (a phone of 320 x 568 points unless set).
struct Screen {
    static Rect bounds();
    static void setBounds(Rect r);
};

class Window : public View {
public:
    explicit Window(Rect frame = Screen::bounds());
    static std::shared_ptr<Window> keyWindow();
    void makeKeyAndVisible();

    ViewControllerPtr rootViewController() const { return root_; }
    // The new root appears (will at once, did at the next main-loop turn).
    void setRootViewController(const ViewControllerPtr& vc);
    // The screen a person sees: the end of the root's presented chain.
    ViewControllerPtr visibleViewController() const;

    std::shared_ptr<Window> window() const override;

    std::shared_ptr<View> firstResponder() const { return firstResponder_.lock(); }

private:
    friend class TextField;
    std::weak_ptr<View> firstResponder_;
    ViewControllerPtr root_;
};

// Application-wide UI state (the parts of the application object that screens set).
class AppUI {
public:
    static AppUI& shared();
    bool idleTimerDisabled = false;
    bool networkActivityIndicatorVisible = false;
    bool statusBarHidden = false;
    StatusBarStyle statusBarStyle = StatusBarStyle::Default;
    Orientation statusBarOrientation = Orientation::Portrait;
    void setStatusBarHidden(bool hidden, bool animated = false);

    // Addresses handed to the platform to open (the browser, other apps), in order.
    bool openURL(const std::string& url);
    bool canOpenURL(const std::string& url) const;
    std::vector<std::string> openedURLs() const { return opened_; }

    void reset();

private:
    std::vector<std::string> opened_;
};

// Names and user-info keys of the keyboard notifications; the frame is a dictionary
// {"x","y","width","height"} in screen coordinates and the duration a real number.
constexpr const char* kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
constexpr const char* kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
constexpr const char* kKeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";
constexpr const char* kKeyboardAnimationDurationUserInfoKey = "UIKeyboardAnimationDurationUserInfoKey";

// Posts a keyboard notification on the default centre. A text field posts will-show
// (a 216-point keyboard along the screen's bottom) when it becomes first responder and
// will-hide when it stops being one without handing over to another field; tests may
// post their own frames.
void postKeyboardWillShow(Rect frame, double duration = 0.25);
void postKeyboardWillHide(Rect frame, double duration = 0.25);
// Reads the frame of a keyboard notification's user info.
Rect keyboardFrame(const platform::Value::Dict& userInfo);
double keyboardAnimationDuration(const platform::Value::Dict& userInfo);

}  // namespace ui
