/*
 * Turns an address and an optional form into a running data task. get and post build the request
 * through makeRequest and pass it to start, which raises the running count, resumes the task and,
 * on the reply, queues the lowering on the main loop before it calls the completion. A form that
 * cannot be encoded never reaches start, so it leaves the count alone and reports through the same
 * completion.
 */
#include "numberlogin/Communicator.h"

#include <memory>

#include "client/KAccountSettings.h"
#include "client/ServiceRequest.h"
#include "numberlogin/Utilities.h"
#include "platform/Console.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/Window.h"

namespace kavlo {

namespace {

long runningCount = 0;  // main thread only

// The change is dropped when checkMain answers false, so callers must bring it to the main thread
// first. With two overlapping requests the count goes 1, 2, 1, 0 and the indicator stays on until
// the second one ends.
void changeRunningCount(long delta) {
    if (!ui::checkMain("Communicator running count")) return;
    runningCount += delta;
    // The status bar's indicator as the screens draw it, and the platform's flag.
    ui::AppUI::shared().networkActivityIndicatorVisible = runningCount > 0;
    platform::NetworkActivityIndicator::setVisible(runningCount > 0);
}

// Without a "?" find gives npos and substr keeps the whole address; "a/b?c=1" becomes "a/b".
std::string withoutQuery(const std::string& url) {
    return url.substr(0, url.find('?'));
}

}  // namespace

long Communicator::runningRequestCount() {
    return runningCount;
}

platform::HttpRequest Communicator::makeRequest(const std::string& url, const std::string& method,
                                                const std::optional<std::string>& consoleUrl) {
    // The phone sign-up and its links belong to no account session.
    auto request = publicRequest(url, method);
    request.setTimeoutInterval(kTimeout);
    platform::console::writeLine(method + ": " + withoutQuery(consoleUrl.value_or(url)));
    if (KAccountSettings::HasUserInfo()) {
        // Basic authorization expects "user:password" in base64, so the colon stays even when the
        // user name is absent and reads as empty.
        const std::string joined = KAccountSettings::Username().value_or("") + ":" + KAccountSettings::Password();
        request.setValue("Basic " + platform::crypto::base64Encode(joined), "Authorization");
    }
    return request;
}

void Communicator::get(const std::string& url, Completion completion) {
    start(makeRequest(url, "GET"), std::move(completion));
}

void Communicator::post(const std::string& url, const std::optional<Form>& form, Completion completion,
                        const std::optional<std::string>& consoleUrl) {
    auto request = makeRequest(url, "POST", consoleUrl);
    if (form) {
        std::string body;
        bool encoded = true;
        // The map iterates in key order, so the pairs go out sorted by key, not in the order the
        // caller added them. The first value that cannot be escaped ends the loop and the partial
        // body is dropped.
        for (const auto& [key, value] : *form) {
            auto escaped = percentEncodedQueryValue(value);
            if (!escaped) {
                encoded = false;
                break;
            }
            if (!body.empty()) body += "&";
            body += key + "=" + *escaped;
        }
        if (!encoded) {
            // A value that is no valid text cannot be sent: the caller hears a failed
            // request without a response, as for any transport failure.
            platform::HttpSession::shared()->delegateQueue().async([completion = std::move(completion), url] {
                if (completion)
                    completion(std::nullopt, std::nullopt, platform::urlError(platform::Error::kBadURL, url));
            });
            // completion has been moved into the queued block, so going on to start would hand
            // over a moved-from callback.
            return;
        }
        request.setHTTPBody(platform::Bytes(body.begin(), body.end()));
    }
    start(std::move(request), std::move(completion));
}

void Communicator::start(platform::HttpRequest request, Completion completion) {
    // Requested before the task is resumed, so that the raise comes ahead of the lowering which
    // the reply queues.
    platform::onMain([] { changeRunningCount(1); });
    auto task = platform::HttpSession::shared()->dataTask(
        std::move(request),
        [completion = std::move(completion)](std::optional<platform::Bytes> body,
                                             std::optional<platform::HttpResponse> response, platform::OptError error) {
            platform::MainLoop::main().post([] { changeRunningCount(-1); });
            if (completion) completion(std::move(body), std::move(response), std::move(error));
        });
    task->resume();
}

}  // namespace kavlo
