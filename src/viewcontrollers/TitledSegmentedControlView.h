#pragma once
// A title over a two-segment control ("WIFI only", "WIFI & Cellular"); a change calls
// the toggle block with YES when the second segment is selected. Also the labelled
// switch of the camera-upload screen, which nothing uses.
#include <functional>
#include <memory>

#include "platform/ui/View.h"

namespace kavlo {

class TitledSegmentedControlView : public ui::View {
public:
    static std::shared_ptr<TitledSegmentedControlView> initWithFrame(ui::Rect frame,
                                                                     std::function<void(bool)> toggleBlock);
    explicit TitledSegmentedControlView(ui::Rect frame) : ui::View(frame) {}
    std::shared_ptr<ui::Label> Title;
    std::shared_ptr<ui::SegmentedControl> Control;
    void wifiOrCellToggled();
    ui::Rect FrameForTitle() const { return ui::Rect(0, 5, frame().width, 44); }
    ui::Rect FrameForControl() const { return ui::Rect(0, 40, frame().width, 50); }

private:
    std::function<void(bool)> toggleBlock_;
};

class UploadQueueSwitchView : public ui::View {
public:
    static std::shared_ptr<UploadQueueSwitchView> initWithFrame(ui::Rect frame, std::function<void(bool)> toggle);
    explicit UploadQueueSwitchView(ui::Rect frame) : ui::View(frame) {}
    bool on() const { return switch_->on(); }
    void setOn(bool on) { switch_->setOn(on); }
    std::string labelText() const { return label_->text(); }
    void setLabelText(std::string t) { label_->setText(std::move(t)); }

private:
    std::shared_ptr<ui::Label> label_;
    std::shared_ptr<ui::Switch> switch_;
    std::function<void(bool)> toggle_;
};

}  // namespace kavlo
