/*
 * Turns a callback alert into a blocking call: a handler on the request fills a shared answer,
 * then signals the semaphore the caller waits on.
 */
#include "upload/AlertWait.h"

#include <memory>

#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace kavlo {

AlertAnswer showAlertAndWait(ui::AlertRequest alert) {
    if (platform::MainLoop::main().isMainThread()) {
        KLOG("Alert '{}' asked for on the main thread; answered as cancelled", alert.title);
        return {alert.cancelIndex, true, {}};
    }
    struct Shared {
        platform::Semaphore done;
        AlertAnswer answer;
    };
    // Owned by both this frame and the handler, so the semaphore outlives a signal() still
    // returning after the waiter has left.
    auto shared = std::make_shared<Shared>();
    const int cancelIndex = alert.cancelIndex;
    // Replaces any handler the caller set.
    alert.handler = [shared, cancelIndex](int button, const std::string& text) {
        // Must precede the signal: the waiter reads the answer as soon as it wakes.
        shared->answer = {button, button == cancelIndex, text};
        shared->done.signal();
    };
    showAlert(std::move(alert));
    shared->done.wait();
    return shared->answer;
}

void showAlert(ui::AlertRequest alert) {
    // Without mutable the captured alert would be const and std::move would not move it.
    platform::MainLoop::main().post([a = std::move(alert)]() mutable { ui::AlertView::show(std::move(a)); });
}

}  // namespace kavlo
