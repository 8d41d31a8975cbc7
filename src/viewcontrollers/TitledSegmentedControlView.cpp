/*
 * Builds two small labelled controls, each by a static factory that creates the children, wires
 * the change event and returns the finished view. A change travels from the control through a weak
 * pointer to the view, which calls the block it was given. The views do not store the choice
 * themselves. Both must come from their factories, because the constructors leave the child
 * pointers null.
 */
#include "viewcontrollers/TitledSegmentedControlView.h"

#include "client/KDeviceSettings.h"
#include "client/Whitelabel.h"
#include "platform/Environment.h"

namespace kavlo {

std::shared_ptr<TitledSegmentedControlView> TitledSegmentedControlView::initWithFrame(ui::Rect frame,
                                                                                      std::function<void(bool)> block) {
    auto v = std::make_shared<TitledSegmentedControlView>(frame);
    v->toggleBlock_ = std::move(block);
    v->Title = std::make_shared<ui::Label>(v->FrameForTitle());
    v->Title->setText(platform::localized("Allow uploads on"));
    v->Title->font = ui::Font::system(13);

    // Every segmented control of the application takes the edition's colours.
    auto& look = ui::SegmentedControl::appearance();
    look.titleColors[ui::ControlState::Selected] = KavloColor::whiteLabelButtonTextColor();
    look.titleColors[ui::ControlState::Normal] =
        Whitelabel::ID() == 8 ? KavloColor::whiteLabelButtonTextColor() : KavloColor::whiteLabelColor();
    look.tintColor = KavloColor::whiteLabelColor();

    v->Control = std::make_shared<ui::SegmentedControl>(
        std::vector<std::string>{platform::localized("WIFI only"), platform::localized("WIFI & Cellular")},
        v->FrameForControl());
    v->Control->autoresizingMask = ui::Autoresizing::FlexibleWidth;
    // The view owns the control, and the control holds this closure, so a strong capture would
    // keep the view alive for good.
    std::weak_ptr<TitledSegmentedControlView> weak = v;
    v->Control->addTarget(ui::ControlEvent::ValueChanged, [weak] {
        if (auto s = weak.lock()) s->wifiOrCellToggled();
    });
    // Index 1 stands for the setting being on, matching the test in wifiOrCellToggled, so the
    // control opens on the stored choice.
    v->Control->setSelectedSegmentIndex(KDeviceSettings::WifiAndCellular() ? 1 : 0);
    v->addSubview(v->Control);
    v->addSubview(v->Title);
    return v;
}

void TitledSegmentedControlView::wifiOrCellToggled() {
    if (toggleBlock_) toggleBlock_(Control->selectedSegmentIndex() == 1);
}

std::shared_ptr<UploadQueueSwitchView> UploadQueueSwitchView::initWithFrame(ui::Rect frame,
                                                                            std::function<void(bool)> toggle) {
    auto v = std::make_shared<UploadQueueSwitchView>(frame);
    // Positions are in tenths of the width. At width 320 the label takes 208 and the switch starts
    // at 224, leaving a gap of 16. At height 44 the switch starts at y 7.
    double u = 0.1 * frame.width;
    v->toggle_ = std::move(toggle);
    v->label_ = std::make_shared<ui::Label>(ui::Rect(0, 0, 6.5 * u, frame.height));
    v->label_->font = ui::Font::named("Helvetica", 13);
    v->label_->textAlignment = ui::TextAlignment::Center;
    v->label_->autoresizingMask = ui::Autoresizing::FlexibleWidth;
    v->switch_ = std::make_shared<ui::Switch>(ui::Rect(7 * u, frame.height / 2 - 15, 4 * u, frame.height));
    v->switch_->autoresizingMask = ui::Autoresizing::FlexibleLeftMargin | ui::Autoresizing::FlexibleRightMargin;
    std::weak_ptr<UploadQueueSwitchView> weak = v;
    v->switch_->addTarget(ui::ControlEvent::ValueChanged, [weak] {
        // Nothing happens if the view has gone or the block is empty.
        if (auto s = weak.lock(); s && s->toggle_) s->toggle_(s->switch_->on());
    });
    v->addSubview(v->label_);
    v->addSubview(v->switch_);
    return v;
}

}  // namespace kavlo
