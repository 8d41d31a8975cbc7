#pragma once
// The screens of the phone sign-up flow besides the login screen, as the storyboard
// "NumberLogin" yields them: the phone-number screen (the container's root), the
// country picker with its row and delegate, the verification-code screen and the
// sign-up data screen. Replies of the public account interface arrive on the session's
// queue; every screen change they lead to runs on the main queue, and the blocks hold
// their screen until they have run.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "numberlogin/KeyboardAwareViewController.h"
#include "numberlogin/PhoneCountryCode.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/TableView.h"
#include "viewcontrollers/Opening.h"

namespace kavlo {

// A localized format with its "%@" filled.
std::string fillFormat(const std::string& format, const std::string& value);
// The localized "An error occurred: %@" filled with "[", the status and "]".
std::string statusErrorMessage(int status);

// Told of the country the user picked.
class PhoneCountryCodeDelegate {
public:
    virtual ~PhoneCountryCodeDelegate() = default;
    virtual void countryCodeSelected(PhoneCountryCode country) = 0;
};

class FindNumberViewController : public KeyboardAwareViewController,
                                 public ui::TextFieldDelegate,
                                 public PhoneCountryCodeDelegate {
public:
    std::weak_ptr<ui::LayoutConstraint> topSpaceConstraint, descConstraint, titleConstraint;
    std::weak_ptr<ui::ImageView> appLogo;
    std::weak_ptr<ui::Label> welcomeTitle, welcomeText, countryCodeLabel, numberPrefixLabel;
    std::weak_ptr<ui::View> phoneNumberContainer, countryCodeContainer;
    std::weak_ptr<ui::TextField> phoneNumberField;
    std::weak_ptr<ui::Button> nextBtn, goToLoginBtn;

    // The chosen country: the locale's default from viewDidLoad until the user picks another.
    PhoneCountryCode countryCode;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void setupViews();
    void keyboardShown(double keyboardTop, double animationDuration) override;
    void keyboardHidden(double animationDuration) override;

    void showCountryCodeSelector();
    void countryCodeSelected(PhoneCountryCode country) override;
    // Actions of "Next" and "I am already a user".
    void findPhoneNumber();
    void showLogin();
    // An alert without title and the ready "Next" button. Main thread.
    void showError(const std::string& message);

private:
    // Has the SMS code sent to the "00" number, as a step of the number's opening (its
    // lookup's): the reply pushes the code screen only while `finish` says so.
    void requestCode(const std::string& number, const std::shared_ptr<Opening>& opening);
    void setBusy(bool busy);
    std::shared_ptr<FindNumberViewController> self();
    // The number's lookup and its code request are an opening of this screen (Opening.h).
    std::shared_ptr<Openings> openings_;
};

class ValidateCodeViewController : public KeyboardAwareViewController, public ui::TextFieldDelegate {
public:
    std::weak_ptr<ui::LayoutConstraint> topSpaceConstraint;
    std::weak_ptr<ui::ImageView> appLogo;
    std::weak_ptr<ui::Label> welcomeText;
    std::weak_ptr<ui::View> codeContainer;
    std::weak_ptr<ui::TextField> codeField1, codeField2;
    std::weak_ptr<ui::Button> nextBtn, cancelBtn, goToLoginBtn;

    // The number as sent to the service ("00" form) and the verify request's identifier.
    std::optional<std::string> phoneNumber;
    std::optional<std::string> verificationId;

    // The scene "ValidateCodeViewController".
    static std::shared_ptr<ValidateCodeViewController> create();

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void setupViews();
    void keyboardShown(double keyboardTop, double animationDuration) override;
    void keyboardHidden(double animationDuration) override;

    // Actions of "Next", "Cancel", "I am already a user" and of each change of the first field.
    void submitCode();
    void backToNumberInput();
    void showLogin();
    void codeField1Changed();

    // At most 3 characters (as the user sees them) in either field; any character.
    bool textFieldShouldChangeCharacters(ui::TextField& field, ui::TextRange range,
                                         const std::string& replacement) override;
    void textFieldDidEndEditing(ui::TextField& field) override;

    static constexpr std::size_t kCodeLength = 6;

private:
    void showError(const std::string& message);
    void showSignupScreen();
    void setBusy(bool busy);
    std::shared_ptr<ValidateCodeViewController> self();
    // The code's check is an opening of this screen (Opening.h).
    std::shared_ptr<Openings> openings_;
};

class SignupViewController : public KeyboardAwareViewController, public ui::TextFieldDelegate {
public:
    std::weak_ptr<ui::ImageView> appLogo;
    std::weak_ptr<ui::LayoutConstraint> topSpaceConstraint;
    std::weak_ptr<ui::Label> signupDescription, termsLabel;
    std::weak_ptr<ui::View> signupContainer;
    std::weak_ptr<ui::TextField> nameField, emailField, passwordField;
    std::weak_ptr<ui::Button> signupBtn, goToLoginBtn;

    std::optional<std::string> verificationId;
    // What the terms sentence opens: the edition's address and "/terms" from viewDidLoad
    // on, the brand's own once the links reply has brought one. Main thread.
    std::optional<std::string> termsUrl;

    // The scene "SignupViewController".
    static std::shared_ptr<SignupViewController> create();

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void setupViews();
    void getTermsUrl();
    void keyboardShown(double keyboardTop, double animationDuration) override;
    void keyboardHidden(double animationDuration) override;

    // Actions of "Start", "I am already a user" and of a tap on the terms sentence.
    void signup();
    void showLogin();
    void showTerms();

    bool textFieldShouldReturn(ui::TextField& field) override;
    void textFieldDidEndEditing(ui::TextField& field) override;

    static constexpr std::size_t kMinimumPasswordLength = 6;

private:
    void showError(const std::string& message);
    // Logs the new account in through the login screen that opened the flow, as a step
    // of the sign-up's attempt.
    void loginNewUser(const std::string& username, const std::string& password,
                      const std::shared_ptr<Opening>& attempt);
    void setStartIdle();
    std::shared_ptr<SignupViewController> self();
    // The sign-up is a sign-in attempt of this screen (Opening.h).
    std::shared_ptr<Openings> openings_;
};

class PhoneCountryCodeTableviewCell : public ui::TableViewCell {
public:
    explicit PhoneCountryCodeTableviewCell(std::string reuseIdentifier);
    std::weak_ptr<ui::Label> countryLabel, codeLabel;
    // The name, and "+" with the calling code.
    void setCountry(const PhoneCountryCode& country);
};

class PhoneCountryCodeViewController : public ui::TableViewController, public ui::SearchBarDelegate {
public:
    static constexpr const char* kCellIdentifier = "CountryCodeCell";

    std::shared_ptr<ui::SearchBar> searchBar;
    std::vector<PhoneCountryCode> countries;
    // None: every country shows; a list (maybe empty): exactly it shows.
    std::optional<std::vector<PhoneCountryCode>> searchResults;
    // Held strongly while the picker lives.
    std::shared_ptr<PhoneCountryCodeDelegate> delegate;

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    // The "Cancel" bar button: the picker's navigation controller goes away, nothing is reported.
    void cancel();
    unsigned supportedInterfaceOrientations() override { return ui::OrientationMask::Portrait; }

    int numberOfRows(ui::TableView& table, int section) override;
    ui::TableViewCellPtr cellForRow(ui::TableView& table, ui::IndexPath path) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath path) override;
    void searchBarTextDidChange(ui::SearchBar& bar, const std::string& text) override;

    // The list the table shows.
    const std::vector<PhoneCountryCode>& shown() const { return searchResults ? *searchResults : countries; }
};

}  // namespace kavlo
