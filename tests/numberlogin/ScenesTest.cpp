// The storyboard "NumberLogin": each scene identifier yields its screen with every
// outlet connected.
#include <gtest/gtest.h>

#include "numberlogin/LoginViewController.h"
#include "numberlogin/NumberLoginStoryboard.h"
#include "numberlogin/PhoneFlowScreens.h"
#include "numberlogin/SignupNavigationController.h"
#include "platform/ui/Window.h"
#include "support/TestEnv.h"

using namespace kavlo;

namespace {

class ScenesTest : public testsupport::TestEnv {};

// Takes weak pointers. One that was never set and one whose view is gone both count as expired, so
// a single missing outlet makes the result false.
template <class... W>
bool connected(const W&... outlets) {
    return (!outlets.expired() && ...);
}

TEST_F(ScenesTest, EverySceneYieldsItsScreenWithItsOutlets) {
    // The cast gives null both for an unknown scene and for a screen of another class, so the
    // assertion covers the two.
    auto login = std::dynamic_pointer_cast<LoginViewController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kLoginScene));
    ASSERT_TRUE(login);
    // The view is asked for before the outlets are read; keep this order for the other screens
    // too.
    login->view();
    EXPECT_TRUE(connected(login->loginBoxTopConstraint, login->appLogo, login->loginContainer, login->usernameField,
                          login->passwordField, login->loginBtn, login->forgotPwBtn, login->goToSignupBtn));
    // An outlet shows only that the button is known to the screen; this shows that a tap has
    // something to run.
    for (auto& button : {login->loginBtn, login->forgotPwBtn, login->goToSignupBtn})
        EXPECT_TRUE(button.lock()->hasActions(ui::ControlEvent::TouchUpInside));

    auto signup = std::dynamic_pointer_cast<SignupNavigationController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kSignupScene));
    ASSERT_TRUE(signup);
    // The scene brings no login screen of its own, so a container made this way has none until
    // someone sets it.
    EXPECT_FALSE(signup->loginVC);
    auto find = std::dynamic_pointer_cast<FindNumberViewController>(signup->topViewController());
    ASSERT_TRUE(find);
    find->view();
    EXPECT_TRUE(connected(find->topSpaceConstraint, find->appLogo, find->descConstraint, find->titleConstraint,
                          find->welcomeTitle, find->welcomeText, find->phoneNumberContainer, find->countryCodeContainer,
                          find->countryCodeLabel, find->numberPrefixLabel, find->phoneNumberField, find->nextBtn,
                          find->goToLoginBtn));

    auto picker = std::dynamic_pointer_cast<ui::NavigationController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kCountryCodeScene));
    ASSERT_TRUE(picker);
    auto list = std::dynamic_pointer_cast<PhoneCountryCodeViewController>(picker->topViewController());
    ASSERT_TRUE(list);
    // The outlets belong to the cell and not to the list, so a cell has to be dequeued before they
    // can be checked.
    auto cell = std::dynamic_pointer_cast<PhoneCountryCodeTableviewCell>(
        list->tableView()->dequeueReusableCell(PhoneCountryCodeViewController::kCellIdentifier));
    ASSERT_TRUE(cell);
    EXPECT_TRUE(connected(cell->countryLabel, cell->codeLabel));

    auto validate = std::dynamic_pointer_cast<ValidateCodeViewController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kValidateCodeScene));
    ASSERT_TRUE(validate);
    validate->view();
    EXPECT_TRUE(connected(validate->topSpaceConstraint, validate->appLogo, validate->welcomeText,
                          validate->codeContainer, validate->codeField1, validate->codeField2, validate->nextBtn,
                          validate->cancelBtn, validate->goToLoginBtn));
    // Editing has to be observed here, since the screen reacts to what is typed in the first code
    // field.
    EXPECT_TRUE(validate->codeField1.lock()->hasActions(ui::ControlEvent::EditingChanged));

    auto data = std::dynamic_pointer_cast<SignupViewController>(
        NumberLoginStoryboard::instantiate(NumberLoginStoryboard::kSignupDataScene));
    ASSERT_TRUE(data);
    data->view();
    EXPECT_TRUE(connected(data->appLogo, data->topSpaceConstraint, data->signupDescription, data->signupContainer,
                          data->nameField, data->emailField, data->passwordField, data->signupBtn, data->termsLabel,
                          data->goToLoginBtn));
    EXPECT_EQ(data->supportedInterfaceOrientations(), ui::OrientationMask::Portrait);

    // An unknown identifier gives null, not an exception or some default screen.
    EXPECT_FALSE(NumberLoginStoryboard::instantiate("NoSuchScene"));
}

}  // namespace

namespace {

TEST(ViewExtensionsTest, RoundedCornersClipAndRoundViewTakesHalfTheHeight) {
    // Pairs of height and expected radius. The width stays 100, so a radius taken from the width
    // would fail; 25 giving 12.5 shows that the half is not rounded.
    const std::pair<double, double> cases[] = {{40, 20}, {0, 0}, {25, 12.5}};
    for (auto [height, radius] : cases) {
        ui::View view(ui::Rect(0, 0, 100, height));
        kavlo::roundView(view);
        EXPECT_EQ(view.cornerRadius, radius);
        EXPECT_TRUE(view.masksToBounds);
    }
    ui::View view(ui::Rect(0, 0, 100, 40));
    kavlo::roundView(view);
    view.setFrame(ui::Rect(0, 0, 100, 80));  // read once: a later size does not change it
    // Half of the new height would be 40; the radius set for height 40 stays.
    EXPECT_EQ(view.cornerRadius, 20);
}

}  // namespace
