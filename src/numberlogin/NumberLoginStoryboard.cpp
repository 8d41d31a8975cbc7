/*
 * Registers factories for five scenes and lays out four of the screens in code; the country picker
 * gets no layout here. Instantiating a scene creates only its controllers, and a build function
 * later fills the screen it is given: it makes the root view, hands it over, adds subviews through
 * the small helpers and stores them in the outlets. Frames are fixed numbers for a layout 320
 * wide. Tops that must move later are tied to constraints, whose constants rewrite the frames.
 */
#include "numberlogin/NumberLoginStoryboard.h"

#include <mutex>

#include "numberlogin/LoginViewController.h"
#include "numberlogin/PhoneFlowScreens.h"
#include "numberlogin/SignupNavigationController.h"
#include "platform/ui/WeakAction.h"
#include "platform/ui/Window.h"

namespace kavlo {

namespace {

using ui::LayoutConstraint;
using ui::Rect;

std::shared_ptr<ui::ConstrainedView> rootView() {
    auto root = std::make_shared<ui::ConstrainedView>(ui::Screen::bounds());
    root->autoresizingMask = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight;
    return root;
}

// The frame counts from the parent's corner, not the screen's. The parent becomes the view's owner
// here; the login screen's outlets are weak, so without this step its views would be gone once the
// build function returns.
template <class T>
std::shared_ptr<T> add(ui::View& parent, std::shared_ptr<T> view, Rect frame) {
    view->setFrame(frame);
    parent.addSubview(view);
    return view;
}

std::shared_ptr<ui::Button> button(ui::View& parent, Rect frame, const std::string& title,
                                   std::function<void()> onTap) {
    auto b = add(parent, std::make_shared<ui::Button>(ui::Button::Type::System), frame);
    b->setTitle(title);
    b->addTarget(ui::ControlEvent::TouchUpInside, std::move(onTap));
    return b;
}

// Capitalization and correction are off for every field, because addresses, user names and
// passwords must stay as typed. Only the two password fields pass secure.
std::shared_ptr<ui::TextField> field(ui::View& parent, Rect frame, ui::KeyboardType keyboard, bool secure = false) {
    auto f = add(parent, std::make_shared<ui::TextField>(), frame);
    f->keyboardType = keyboard;
    f->secureTextEntry = secure;
    f->autocapitalizationType = ui::Autocapitalization::None;
    f->autocorrectionType = ui::Autocorrection::No;
    return f;
}

std::shared_ptr<ui::Label> label(ui::View& parent, Rect frame, const std::string& text = "") {
    auto l = add(parent, std::make_shared<ui::Label>(), frame);
    l->setText(text);
    l->numberOfLines = 0;
    return l;
}

// Centred in the 320 wide layout: 110 + 100 + 110. Only the top differs between scenes.
std::shared_ptr<ui::ImageView> logo(ui::View& parent, double y) {
    auto image = add(parent, std::make_shared<ui::ImageView>(), Rect(110, y, 100, 100));
    image->accessibilityLabel = "Logo";
    return image;
}

// A constraint's apply: the view's top at the constant.
LayoutConstraint::Apply topOf(std::weak_ptr<ui::View> view, double offset = 0) {
    // The view is held weakly, so a call after its end does nothing. The frame is read at each
    // call, so x, width and height keep their current values and only the top becomes y + offset.
    return [view, offset](double y) {
        if (auto v = view.lock()) v->setFrame(Rect(v->frame().x, y + offset, v->frame().width, v->frame().height));
    };
}

void registerScenes() {
    using ui::Storyboard;
    const std::string name = NumberLoginStoryboard::kName;
    Storyboard::registerScene(name, NumberLoginStoryboard::kLoginScene,
                              [] { return std::make_shared<LoginViewController>(); });
    // The number screen is the only entry of the sign-up flow's own navigation container. With the
    // bar hidden, the screens have to offer their own way back, such as the code scene's Cancel
    // button.
    Storyboard::registerScene(name, NumberLoginStoryboard::kSignupScene, [] {
        auto container = std::make_shared<SignupNavigationController>();
        container->setViewControllers({std::make_shared<FindNumberViewController>()});
        container->setNavigationBarHidden(true);
        return container;
    });
    // The picker needs this navigation controller: its search bar and Cancel button sit in the
    // navigation item, and its cancel dismisses through the controller.
    Storyboard::registerScene(name, NumberLoginStoryboard::kCountryCodeScene, [] {
        return ui::NavigationController::withRoot(std::make_shared<PhoneCountryCodeViewController>());
    });
    Storyboard::registerScene(name, NumberLoginStoryboard::kValidateCodeScene,
                              [] { return std::make_shared<ValidateCodeViewController>(); });
    Storyboard::registerScene(name, NumberLoginStoryboard::kSignupDataScene,
                              [] { return std::make_shared<SignupViewController>(); });
}

}  // namespace

// std::call_once makes concurrent first callers wait until all the scenes are registered, so none
// looks one up too early. If registration throws, the next call tries again.
ui::ViewControllerPtr NumberLoginStoryboard::instantiate(const std::string& identifier) {
    static std::once_flag once;
    std::call_once(once, registerScenes);
    return ui::Storyboard::instantiate(kName, identifier);
}

// The two fields fill the box exactly, 44 + 44 = 88, and move with it. The logo and the sign-up
// button are tied to no constraint and stay in place.
void NumberLoginStoryboard::buildLoginScene(LoginViewController& screen) {
    auto root = rootView();
    screen.setView(root);
    screen.appLogo = logo(*root, 60);
    auto box = add(*root, std::make_shared<ui::View>(), Rect(20, LoginViewController::kRestingBoxTop, 280, 88));
    box->backgroundColor = ui::Color::white();
    screen.loginContainer = box;
    screen.usernameField = field(*box, Rect(0, 0, 280, 44), ui::KeyboardType::EmailAddress);
    screen.passwordField = field(*box, Rect(0, 44, 280, 44), ui::KeyboardType::Default, true);
    auto login = button(*root, Rect(20, 287, 280, 44), "Log In", ui::weakAction(screen, &LoginViewController::login));
    auto forgot = button(*root, Rect(20, 339, 280, 30), "Forgot password?",
                         ui::weakAction(screen, &LoginViewController::forgotPassword));
    screen.loginBtn = login;
    screen.forgotPwBtn = forgot;
    screen.goToSignupBtn = button(*root, Rect(20, 520, 280, 30), "Register a new user",
                                  ui::weakAction(screen, &LoginViewController::showSignup));
    // The box's top distance; the button and the reset link follow the box.
    auto moveBox = topOf(box), moveLogin = topOf(login, 100), moveForgot = topOf(forgot, 152);
    // One constant moves three views. The offsets repeat the distances between the frames above:
    // 187 + 100 = 287 for the button, 187 + 152 = 339 for the link. A top of 87 puts them at 87,
    // 187 and 239. Change a frame without its offset and the controls jump when the constant is
    // next applied.
    screen.loginBoxTopConstraint =
        root->addConstraint(LoginViewController::kRestingBoxTop, [moveBox, moveLogin, moveForgot](double top) {
            moveBox(top);
            moveLogin(top);
            moveForgot(top);
        });
}

// Logo, title and text each get their own constraint, so they can move independently while the
// number controls stay fixed. The constants 40, 150 and 190 must equal the tops in the frames, so
// that applying them unchanged moves nothing.
void NumberLoginStoryboard::buildFindNumberScene(FindNumberViewController& screen) {
    auto root = rootView();
    screen.setView(root);
    auto image = logo(*root, 40);
    screen.appLogo = image;
    auto title = label(*root, Rect(20, 150, 280, 30));
    auto text = label(*root, Rect(20, 190, 280, 40));
    screen.welcomeTitle = title;
    screen.welcomeText = text;
    auto country = add(*root, std::make_shared<ui::View>(), Rect(20, 250, 280, 44));
    screen.countryCodeContainer = country;
    screen.countryCodeLabel = label(*country, Rect(8, 0, 264, 44));
    auto number = add(*root, std::make_shared<ui::View>(), Rect(20, 302, 280, 44));
    screen.phoneNumberContainer = number;
    screen.numberPrefixLabel = label(*number, Rect(8, 0, 50, 44));
    screen.phoneNumberField = field(*number, Rect(60, 0, 220, 44), ui::KeyboardType::PhonePad);
    screen.nextBtn = button(*root, Rect(20, 360, 280, 44), "Next",
                            ui::weakAction(screen, &FindNumberViewController::findPhoneNumber));
    screen.goToLoginBtn = button(*root, Rect(20, 520, 280, 30), "I am already a user",
                                 ui::weakAction(screen, &FindNumberViewController::showLogin));
    screen.topSpaceConstraint = root->addConstraint(40, topOf(image));
    screen.titleConstraint = root->addConstraint(150, topOf(title));
    screen.descConstraint = root->addConstraint(190, topOf(text));
}

void NumberLoginStoryboard::buildValidateCodeScene(ValidateCodeViewController& screen) {
    auto root = rootView();
    screen.setView(root);
    auto image = logo(*root, 40);
    screen.appLogo = image;
    screen.welcomeText = label(*root, Rect(20, 150, 280, 60));
    auto box = add(*root, std::make_shared<ui::View>(), Rect(20, 220, 280, 44));
    screen.codeContainer = box;
    screen.codeField1 = field(*box, Rect(0, 0, 140, 44), ui::KeyboardType::NumberPad);
    screen.codeField2 = field(*box, Rect(140, 0, 140, 44), ui::KeyboardType::NumberPad);
    // Only the first half of the code reports its edits. The outlet is weak and has to be locked,
    // which works because the box already owns the field.
    if (auto first = screen.codeField1.lock())
        first->addTarget(ui::ControlEvent::EditingChanged,
                         ui::weakAction(screen, &ValidateCodeViewController::codeField1Changed));
    screen.nextBtn =
        button(*root, Rect(20, 280, 280, 44), "Next", ui::weakAction(screen, &ValidateCodeViewController::submitCode));
    screen.cancelBtn = button(*root, Rect(20, 332, 280, 30), "Cancel",
                              ui::weakAction(screen, &ValidateCodeViewController::backToNumberInput));
    screen.goToLoginBtn = button(*root, Rect(20, 520, 280, 30), "I am already a user",
                                 ui::weakAction(screen, &ValidateCodeViewController::showLogin));
    screen.topSpaceConstraint = root->addConstraint(40, topOf(image));
}

// Three rows of 44 fill the 132 high box. A fourth would need a taller box and new tops for the
// button and the terms, since only the logo's top is tied to a constraint.
void NumberLoginStoryboard::buildSignupDataScene(SignupViewController& screen) {
    auto root = rootView();
    screen.setView(root);
    auto image = logo(*root, 40);
    screen.appLogo = image;
    screen.signupDescription = label(*root, Rect(20, 150, 280, 40));
    auto box = add(*root, std::make_shared<ui::View>(), Rect(20, 200, 280, 132));
    screen.signupContainer = box;
    screen.nameField = field(*box, Rect(0, 0, 280, 44), ui::KeyboardType::Default);
    screen.emailField = field(*box, Rect(0, 44, 280, 44), ui::KeyboardType::EmailAddress);
    screen.passwordField = field(*box, Rect(0, 88, 280, 44), ui::KeyboardType::Default, true);
    screen.signupBtn =
        button(*root, Rect(20, 346, 280, 44), "Start", ui::weakAction(screen, &SignupViewController::signup));
    screen.termsLabel = label(*root, Rect(20, 400, 280, 40));
    screen.goToLoginBtn = button(*root, Rect(20, 520, 280, 30), "I am already a user",
                                 ui::weakAction(screen, &SignupViewController::showLogin));
    screen.topSpaceConstraint = root->addConstraint(40, topOf(image));
}

}  // namespace kavlo
