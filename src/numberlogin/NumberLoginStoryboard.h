#pragma once
// The storyboard "NumberLogin", built in code: its five scenes are registered with
// the UI layer on first use, and each screen builds its scene's views, outlets and
// actions when its view loads.
#include <string>

#include "platform/ui/ViewController.h"

namespace kavlo {

class LoginViewController;
class FindNumberViewController;
class ValidateCodeViewController;
class SignupViewController;

class NumberLoginStoryboard {
public:
    static constexpr const char* kName = "NumberLogin";
    static constexpr const char* kLoginScene = "LoginViewController";
    static constexpr const char* kSignupScene = "SignupNavigation";
    static constexpr const char* kCountryCodeScene = "PhoneCountryCodeViewController";
    static constexpr const char* kValidateCodeScene = "ValidateCodeViewController";
    static constexpr const char* kSignupDataScene = "SignupViewController";

    // Registers the scenes (once), then instantiates one.
    static ui::ViewControllerPtr instantiate(const std::string& identifier);

    static void buildLoginScene(LoginViewController& screen);
    static void buildFindNumberScene(FindNumberViewController& screen);
    static void buildValidateCodeScene(ValidateCodeViewController& screen);
    static void buildSignupDataScene(SignupViewController& screen);
};

}  // namespace kavlo
