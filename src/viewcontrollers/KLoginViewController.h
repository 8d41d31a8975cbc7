#pragma once
// The older full-screen login screen, with two modes on one view: login (e-mail or user
// name and password, password reset, a link to account creation) and account creation
// (e-mail, user name, password, a link back). It checks typed credentials against the
// account root itself, stores them and hands the root to its LoginDelegate; in
// local-check mode the stored credentials are accepted without a request. The current
// start-up presents the phone flow's login screen instead; a presenter that shows this
// one reads checkLocally, resetUser and completed as it does for that screen.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "files/File.h"
#include "platform/Error.h"
#include "platform/ui/ViewController.h"
#include "viewcontrollers/KLoginTextFieldView.h"
#include "viewcontrollers/LoginDelegate.h"
#include "viewcontrollers/Opening.h"

namespace kavlo {

class KLoginViewController : public ui::ViewController, public KLoginTextFieldKeyboardAppeard {
public:
    using Ptr = std::shared_ptr<KLoginViewController>;

    // The built screen in login mode; the presenter then sets managedObjectContext.
    static Ptr initWithLocal(bool checkLocally, std::shared_ptr<LoginDelegate> delegate);

    bool keyboardVisible = false;
    bool checkLocally = false;
    // YES once this screen had the delegate reset the user; never goes back.
    bool resetUser = false;
    bool iPad() const;
    bool LOGIN_SHOWN = true;
    // No user name stored and not logged out, outside local-check mode; fixed at creation.
    bool firstLogin() const { return firstLogin_; }
    std::shared_ptr<LoginDelegate> delegate;
    platform::OptError localerror;
    double height = 0;
    std::shared_ptr<store::Context> managedObjectContext;

    std::shared_ptr<ui::Button> createViewButton;
    KLoginTextFieldView::Ptr loginPasswordView;
    KLoginTextFieldView::Ptr loginUsernameView;
    std::shared_ptr<ui::Button> loginSubmitButton;
    KLoginTextFieldView::Ptr createEmailView;
    KLoginTextFieldView::Ptr createUsernameView;
    KLoginTextFieldView::Ptr createPasswordView;
    std::shared_ptr<ui::Button> createSubmitButton;
    std::shared_ptr<ui::Button> loginViewButton;
    std::shared_ptr<ui::ImageView> logoView;
    std::shared_ptr<ui::Button> forgotitButton;

    static constexpr double componentHeight() { return 58.0; }
    // A phone whose screen is not 568 points high.
    bool threefiddy() const;

    // Lays the controls out for login (YES) or creation (NO) mode in the current
    // keyboard state; callers that want motion call it inside an animation.
    void setLoginShown(bool shown, bool animated);
    void loginClicked();
    void CreateClicked();
    void loginButtonClicked();
    std::string urlForUser(const std::string& username) const;
    void commit(const File::Ptr& file);
    // Fades the controls out, then runs the block with the animation's finished flag.
    void completed(bool success, std::function<void(bool finished)> completion);
    void setError(const platform::Error& error);
    bool validateEmail(const std::string& text) const;
    void keyboardAppeared() override;
    void returnPressed() override;
    void resignKeyBoard();

    ui::Rect getRect(double slot) const;
    ui::Rect getRectForVerticalSlot(double slot, int position) const;
    ui::Rect getLogoRect(double slot) const;
    std::string backgroundImageName() const;
    std::string logoImageName() const;

    // Account creation and the password reset.
    void createButtonClicked();
    void forgotitClicked();
    // Sends the reset request without holding the main loop; the result shows when it
    // arrives.
    void sendForgitItRequestWithEmail(const std::string& email);

    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    unsigned supportedInterfaceOrientations() override;
    ui::StatusBarStyle preferredStatusBarStyle() override { return ui::StatusBarStyle::LightContent; }

private:
    Ptr self();
    void build();
    void setLoginBusy(bool busy);
    void setCreationBusy(bool busy, const std::string& title);
    void loginSucceeded(const std::string& name, const std::string& password,
                        const std::optional<platform::Bytes>& body);
    void loginFailed(const std::string& name);
    void createdAccountLoggedIn(const std::string& name, const std::string& email, const std::string& password,
                                const std::optional<platform::Bytes>& body, int status);
    bool firstLogin_ = false;
    // Its logins, creations and password resets are openings of this screen (Opening.h);
    // a login or a creation is a sign-in attempt.
    const std::shared_ptr<Openings>& openings();
    std::shared_ptr<Openings> openings_;
};

}  // namespace kavlo
