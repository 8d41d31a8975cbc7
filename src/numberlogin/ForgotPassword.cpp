// The login screen's password reset: the one-field dialog and the request.
#include "client/Dialogs.h"
#include "client/KAccountSettings.h"
#include "client/KavloUtil.h"
#include "client/ServiceRequest.h"
#include "numberlogin/LoginRequest.h"
#include "numberlogin/LoginViewController.h"
#include "numberlogin/Utilities.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/HttpSession.h"
#include "platform/Url.h"

namespace kavlo {

namespace {

// Asks for an e-mail address and requests a password reset for it, then reports the result in a
// warning. Two dialog styles gather the text, one through an action block and one through a
// delegate call, and both end in sendForgotPasswordEmail. The reply is reduced to a status number,
// with 0 for no HTTP response, and moved to the main loop before it is shown. 404 and 200 have
// texts of their own; every other number, 0 included, gives the general problem message.
void showOutcome(int status, const std::shared_ptr<ui::ViewController>& presenter) {
    if (status == 404) return KavloUtil::warningWithTitle(localized("No such email registered"), "", presenter);
    if (status == 200) return KavloUtil::warningWithTitle(localized("Email sent!"), "", presenter);
    KavloUtil::warningWithTitle(localized("There was a problem"), localized("The server could not perform the request"),
                                presenter);
}

}  // namespace

void LoginViewController::forgotPassword() {
    if (Dialogs::usesAlertControllers()) {
        auto alert = ui::AlertController::make(localized("Forgot password?"), "", ui::AlertController::Style::Alert);
        alert->addTextField([](ui::TextField& field) {
            field.keyboardType = ui::KeyboardType::EmailAddress;
            field.placeholder = localized("Enter email");
        });
        // The alert keeps its actions and so their blocks; a strong capture of the alert here
        // would be a cycle that keeps it alive.
        std::weak_ptr<ui::AlertController> weakAlert = alert;
        std::weak_ptr<ui::ViewController> weakScreen = weak_from_this();
        alert->addAction(ui::AlertAction::make(
            localized("Send"), ui::AlertAction::Style::Default, [weakAlert, weakScreen](ui::AlertAction&) {
                auto a = weakAlert.lock();
                // An alert that is gone or has no field gives an empty text, which is passed on
                // like a typed one.
                const std::string email = a && !a->textFields().empty() ? a->textFields()[0]->text : std::string();
                if (auto screen = weakScreen.lock()) sendForgotPasswordEmail(email, screen);
            }));
        alert->addAction(ui::AlertAction::make(localized("Cancel"), ui::AlertAction::Style::Cancel, nullptr));
        presentViewController(alert, true);
        return;
    }
    auto alert = std::make_shared<ui::AlertView>(localized("Forgot password?"), localized("Enter email"),
                                                 localized("Cancel"), std::vector<std::string>{localized("Send")});
    // shared_from_this() gives the base screen type, so it is cast down to the class that
    // implements alertViewClickedButton.
    alert->delegate = std::static_pointer_cast<LoginViewController>(shared_from_this());
    alert->setAlertViewStyle(ui::AlertViewStyle::PlainTextInput);
    // The tag is how alertViewClickedButton recognises this dialog; without it the press on "Send"
    // would be ignored.
    alert->tag = kForgotPasswordTag;
    alert->show();
}

// Index 0 is the cancel button and "Send" is the first of the other titles, so any index but 0 on
// the tagged dialog sends.
void LoginViewController::alertViewClickedButton(ui::AlertView& alertView, int index) {
    if (index == 0 || alertView.tag != kForgotPasswordTag) return;
    auto field = alertView.textFieldAtIndex(0);
    sendForgotPasswordEmail(field ? field->text : std::string(), shared_from_this());
}

void LoginViewController::sendForgotPasswordEmail(const std::string& email,
                                                  const std::shared_ptr<ui::ViewController>& presenter) {
    KLog::log("Sending forgot email request to: " + email, __FILE__, "sendForgotPasswordEmail(_:presenter:)", __LINE__);
    const std::string encoded = LoginRequest::hostEncoded(email);
    KLog::log("Encoded email: " + encoded, __FILE__, "sendForgotPasswordEmail(_:presenter:)", __LINE__);
    const std::string url = platform::Config::value("PublicApiBaseUrl") + "/opin/public/forgot_password/" + encoded;
    // "[" and "]" survive the encoding but may not stand in a path: no request then.
    if (!platform::Url::parse(url) || !platform::isHttpURL(url)) return showOutcome(0, presenter);
    // The shared session adds no credentials: none are sent, also with an account stored.
    auto request = publicRequest(url);
    // An opening of the screen it was asked on: its outcome shows only while that screen
    // is on display (a reply after a sign-in says nothing over the signed-in screens).
    auto openings = Openings::forScreen(presenter);
    auto opening = openings->begin();
    auto task = platform::HttpSession::shared()->dataTask(
        std::move(request),
        [presenter, openings, opening](std::optional<platform::Bytes>, std::optional<platform::HttpResponse> response,
                                       platform::OptError) {
            // A transport error leaves no response and becomes 0, which showOutcome reports as a
            // general problem.
            const int status = response ? static_cast<int>(response->statusCode) : 0;
            platform::MainLoop::main().post([status, presenter, openings, opening] {
                // Asked on the main loop, just before showing, so an opening that ended while the
                // reply was on its way stays silent.
                if (opening->finish()) showOutcome(status, presenter);
            });
        });
    task->resume();
}

}  // namespace kavlo
