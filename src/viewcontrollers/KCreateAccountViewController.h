#pragma once
// The older stand-alone create-account screen: e-mail, user name and password rows, a
// submit button and a button back to the login screen. It creates the account with
// retries at the user's request, then logs the new account in (again with retries),
// stores the credentials, dismisses itself and hands the account root to its
// LoginDelegate. Presented modally by whoever offers it; the current start-up does not.
#include <memory>
#include <string>

#include "platform/ui/ViewController.h"
#include "viewcontrollers/KLoginTextFieldView.h"
#include "viewcontrollers/LoginDelegate.h"
#include "viewcontrollers/Opening.h"

namespace kavlo {

class KCreateAccountViewController : public ui::ViewController, public KLoginTextFieldKeyboardAppeard {
public:
    using Ptr = std::shared_ptr<KCreateAccountViewController>;
    static Ptr create();

    // YES once the layout has been raised for the keyboard; it stays raised.
    bool keyboardVisible = false;
    KLoginTextFieldView::Ptr createEmailView;
    KLoginTextFieldView::Ptr createUsernameView;
    KLoginTextFieldView::Ptr createPasswordView;
    std::shared_ptr<ui::Button> createSubmitButton;
    std::shared_ptr<ui::Button> loginViewButton;
    std::shared_ptr<ui::ImageView> logoView;
    std::shared_ptr<LoginDelegate> delegate;
    bool iPad() const;

    void createClicked();
    void loginClicked();
    // The login after a successful creation, repeated while the user asks to retry; a
    // step of the creation's sign-in attempt, whose reply changes the account only while
    // the attempt's `finish` says so.
    void startLoginWithUsername(const std::string& username, const std::string& password,
                                std::shared_ptr<Opening> attempt);
    // This screen checks the address as the older login screen's creation mode does.
    bool validateEmail(const std::string& text) const;
    void keyboardAppeared() override;
    void returnPressed() override;
    void resignKeyBoard();

    ui::Rect getRect(double slot) const;
    ui::Rect getLogoRect(double slot) const;
    std::string backgroundImageName() const;
    std::string logoImageName() const;

    void loadView() override;

private:
    Ptr self();
    void setBusy(bool busy, const std::string& title);
    // From a background thread: the attempt goes on and the screen is on display, so a
    // refusal may be told with its retry.
    bool stillAsked(const std::shared_ptr<Opening>& attempt);
    const std::shared_ptr<Openings>& openings();
    std::shared_ptr<Openings> openings_;
};

}  // namespace kavlo
