#pragma once
// Two small screens beside the lists: the player of the sample stream (the setting
// "SampleStreamUrl"), which presents a full-screen movie player each time it comes
// into view, and a plain screen around a given view whose automatic rotation is
// switched by a flag.
#include <memory>

#include "platform/Notifications.h"
#include "platform/ui/Content.h"

namespace kavlo {

class KPlayerViewController : public ui::ViewController {
public:
    void viewDidAppear(bool animated) override;
    // The full-screen controls, once the stream's load state first changes.
    void hideControl();
    void playbackStateChange(const platform::Notification&) {}
    // Stops observing the end; the player screen stays until the user closes it.
    void moviePlaybackDidFinish(const platform::Notification&);

    unsigned supportedInterfaceOrientations() override { return ui::OrientationMask::All; }
    ui::Orientation preferredInterfaceOrientationForPresentation() override { return ui::Orientation::Portrait; }

    std::shared_ptr<ui::MoviePlayer> streamPlayer;
    std::shared_ptr<ui::MoviePlayerViewController> playerScreen;

private:
    std::vector<platform::NotificationCenter::Token> observers_;
};

class RotatingUIViewController : public ui::ViewController {
public:
    static std::shared_ptr<RotatingUIViewController> initWithView(const ui::ViewPtr& view);
    bool shouldAutorotate() override { return rotate_; }
    bool rotate() const { return rotate_; }
    void setRotate(bool r) { rotate_ = r; }

private:
    bool rotate_ = false;
};

}  // namespace kavlo
