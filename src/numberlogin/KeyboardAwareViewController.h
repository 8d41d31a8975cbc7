#pragma once
// The base of the phone flow's form screens: a tap on the root view ends editing, the
// keyboard's will-show and will-hide notifications become two hooks with the
// keyboard's top edge (root-view coordinates) and its animation duration while the
// screen is on view, and the screen stays in portrait. Also the view extension that
// rounds corners.
#include "platform/Notifications.h"
#include "platform/ui/ViewController.h"

namespace kavlo {

class KeyboardAwareViewController : public ui::ViewController {
public:
    void viewDidLoad() override;
    virtual void dismissKeyboard();
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    virtual void keyboardWillShowNotification(const platform::Notification& notification);
    virtual void keyboardWillHideNotification(const platform::Notification& notification);
    // Hooks for the subclasses; the base does nothing.
    virtual void keyboardShown(double keyboardTop, double animationDuration);
    virtual void keyboardHidden(double animationDuration);
    unsigned supportedInterfaceOrientations() override { return ui::OrientationMask::Portrait; }

private:
    platform::NotificationCenter::Token willShow_;
    platform::NotificationCenter::Token willHide_;
};

// UIView(KavloWorld): rounded corners that clip the view's content.
void cornerRadius(ui::View& view, double radius);
// Half the view's current height: a circle or a capsule.
void roundView(ui::View& view);

}  // namespace kavlo
