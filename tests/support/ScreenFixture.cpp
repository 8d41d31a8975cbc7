/*
 * Sets up a key window on the main loop and resets the shared UI state on both construction and
 * destruction, so one test's leftovers don't reach the next.
 */
#include "support/ScreenFixture.h"

#include "platform/Dispatch.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/Modals.h"

namespace testsupport {

void resetUiLayer() {
    if (auto pop = ui::Popover::visible()) pop->dismiss(false);
    if (auto doc = ui::DocumentInteractionController::current()) {
        // Dropped first, so that ending the preview and the menu cannot reach it through this
        // controller.
        doc->delegate.reset();
        doc->endPreview();
        doc->dismissMenu(false);
    }
    ui::PrintInteractionController::shared().reset();
    ui::AlertCenter::shared().clear();
    ui::AppUI::shared().reset();
    ui::Pasteboard::general().clear();
    ui::MailComposeViewController::setCanSendMail(true);
    ui::ImagePickerController::setCameraAvailable(true);
    ui::WebView::setLoadsAtOnce(false);
    ui::Screen::setBounds(ui::Rect(0, 0, 320, 568));
}

Screens::Screens() {
    platform::MainLoop::main().bindToCurrentThread();
    resetUiLayer();
    window = std::make_shared<ui::Window>();
    window->makeKeyAndVisible();
}

Screens::~Screens() {
    // Pending transitions end before the window goes.
    driver.settle();
    resetUiLayer();
    window.reset();
    // Runs what the teardown queued on the main loop, so that it isn't left for the next test.
    platform::MainLoop::main().pump();
}

void Screens::show(const ui::ViewControllerPtr& root) {
    window->setRootViewController(root);
    driver.settle();
}

bool Screens::waitUntilShows(const std::string& text, std::chrono::milliseconds limit) {
    return platform::MainLoop::main().runUntil(
        [&] {
            // Settled on every check, so that transitions begun since the last one finish before
            // the text is sought.
            driver.settle();
            return driver.shows(text);
        },
        limit);
}

}  // namespace testsupport
