#pragma once
// The screens of the phone sign-up flow besides the login screen, as the storyboard
// "NumberLogin" yields them: their outlets and the actions of their controls. Their
// behaviour (number lookup, country picker, code check, account creation) is not
// built yet: each action logs that and does nothing else.
#include <memory>
#include <string>

#include "numberlogin/KeyboardAwareViewController.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/TableView.h"

namespace kavlo {

// Logs that an action of the phone flow is not available yet.
void notAvailableYet(const std::string& screen, const std::string& action);

class FindNumberViewController : public KeyboardAwareViewController {
public:
    std::weak_ptr<ui::LayoutConstraint> topSpaceConstraint, descConstraint, titleConstraint;
    std::weak_ptr<ui::ImageView> appLogo;
    std::weak_ptr<ui::Label> welcomeTitle, welcomeText, countryCodeLabel, numberPrefixLabel;
    std::weak_ptr<ui::View> phoneNumberContainer, countryCodeContainer;
    std::weak_ptr<ui::TextField> phoneNumberField;
    std::weak_ptr<ui::Button> nextBtn, goToLoginBtn;

    void loadView() override;
    void findPhoneNumber() { notAvailableYet("FindNumberViewController", "findPhoneNumber"); }
    void showLogin() { notAvailableYet("FindNumberViewController", "showLogin"); }
};

class ValidateCodeViewController : public KeyboardAwareViewController {
public:
    std::weak_ptr<ui::LayoutConstraint> topSpaceConstraint;
    std::weak_ptr<ui::ImageView> appLogo;
    std::weak_ptr<ui::Label> welcomeText;
    std::weak_ptr<ui::View> codeContainer;
    std::weak_ptr<ui::TextField> codeField1, codeField2;
    std::weak_ptr<ui::Button> nextBtn, cancelBtn, goToLoginBtn;

    void loadView() override;
    void submitCode() { notAvailableYet("ValidateCodeViewController", "submitCode"); }
    void backToNumberInput() { notAvailableYet("ValidateCodeViewController", "backToNumberInput"); }
    void showLogin() { notAvailableYet("ValidateCodeViewController", "showLogin"); }
    void codeField1Changed() {}
};

class SignupViewController : public KeyboardAwareViewController {
public:
    std::weak_ptr<ui::ImageView> appLogo;
    std::weak_ptr<ui::LayoutConstraint> topSpaceConstraint;
    std::weak_ptr<ui::Label> signupDescription, termsLabel;
    std::weak_ptr<ui::View> signupContainer;
    std::weak_ptr<ui::TextField> nameField, emailField, passwordField;
    std::weak_ptr<ui::Button> signupBtn, goToLoginBtn;

    void loadView() override;
    void signup() { notAvailableYet("SignupViewController", "signup"); }
    void showLogin() { notAvailableYet("SignupViewController", "showLogin"); }
};

class PhoneCountryCodeTableviewCell : public ui::TableViewCell {
public:
    explicit PhoneCountryCodeTableviewCell(std::string reuseIdentifier);
    std::weak_ptr<ui::Label> countryLabel, codeLabel;
};

class PhoneCountryCodeViewController : public ui::TableViewController {
public:
    static constexpr const char* kCellIdentifier = "CountryCodeCell";
    void viewDidLoad() override;
    unsigned supportedInterfaceOrientations() override { return ui::OrientationMask::Portrait; }
};

}  // namespace kavlo
