#include "viewcontrollers/ContentScreens.h"

#include "client/KDeviceSettings.h"
#include "platform/Environment.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace kavlo {

PlaceholderScreen::PlaceholderScreen(std::string title, std::string line) : line_(std::move(line)) {
    setTitle(std::move(title));
}

void PlaceholderScreen::loadView() {
    auto v = std::make_shared<ui::View>(ui::Screen::bounds());
    auto label = std::make_shared<ui::Label>(ui::Rect(20, 80, 280, 40));
    label->setText(line_);
    v->addSubview(label);
    setView(v);
}

UploadQueueViewController::UploadQueueViewController()
    : PlaceholderScreen(platform::localized("Camera Upload"),
                        platform::localized("Back up the photos and videos of this device.")) {}

void UploadQueueViewController::loadView() {
    PlaceholderScreen::loadView();
    if (KDeviceSettings::AutoUploadViewShownOnce()) return;
    auto button = std::make_shared<ui::Button>(ui::Button::Type::System, ui::Rect(20, 140, 280, 44));
    button->setTitle(platform::localized("No thanks"));
    std::weak_ptr<UploadQueueViewController> weak =
        std::static_pointer_cast<UploadQueueViewController>(shared_from_this());
    button->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->reset();
        if (auto d = self->nothanks_.lock()) d->nothanks();
    });
    nothanksButton_ = button;
    view()->addSubview(button);
}

void UploadQueueViewController::reset() {
    if (!nothanksButton_ || nothanksButton_->hidden()) return;
    nothanksButton_->setHidden(true);
    KDeviceSettings::SetAutoUploadViewShownOnce(true);
}

KSharedFoldersViewController::KSharedFoldersViewController(std::shared_ptr<platform::store::Context> context)
    : PlaceholderScreen(platform::localized("Shared folders"), platform::localized("Shared folders come here.")),
      context_(std::move(context)) {}

KSettingsViewController::KSettingsViewController()
    : PlaceholderScreen(platform::localized("Settings"), platform::localized("Settings come here.")) {}

}  // namespace kavlo
