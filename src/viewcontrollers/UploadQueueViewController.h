#pragma once
// The camera-upload screen. Off: a looping intro clip with a title and a message, the
// turn-on button and, until the screen was seen once, "No, thanks". On: the clip, the
// Wi-Fi / cellular choice, the status strip and "Disable" in the navigation bar. It
// switches camera upload through the device settings and goes back to its off layout
// whenever a status says camera upload is off.
#include <functional>
#include <memory>
#include <string>

#include "platform/Notifications.h"
#include "platform/ui/Media.h"
#include "platform/ui/ViewController.h"
#include "viewcontrollers/TitledSegmentedControlView.h"
#include "viewcontrollers/UploadQueueProgressView.h"

namespace kavlo {

class KavloNavController;

// The one operation of the no-thanks delegate (the protocol's name is spelled so).
class UploadQueueViewControllerNothanksDeletegate {
public:
    virtual ~UploadQueueViewControllerNothanksDeletegate() = default;
    virtual void nothanks() = 0;
};

class UploadQueueViewController : public ui::ViewController {
public:
    // Builds the screen; the application delegate calls it once. Main thread.
    static std::shared_ptr<UploadQueueViewController> init();

    // The delegate is not kept alive by the screen.
    void setNothanksDelegate(std::weak_ptr<UploadQueueViewControllerNothanksDeletegate> d) {
        nothanksDelegate_ = std::move(d);
    }
    void setShowUploadQueueViewBlock(std::function<void()> b);
    std::function<void()> showUploadQueueViewBlock() const;
    void setBackground(bool b);
    bool background() const { return background_; }
    void reset();

    // Actions.
    void enabledClicked();
    void nothanksClicked();
    void disabledClicked();
    void revealSidebar();
    void AutoUploadChanged(bool on);
    void WifiOrCellChanged(bool on);
    void UploadQueueChanged(const platform::Notification& n);
    void toggleDisableButton(bool on);
    void toggleEnableView(bool showTurnOn);

    // Video.
    void preparePlayer();
    void startPlayer();
    void stopPlayer();
    void playerItemDidReachEnd(const platform::Notification& n);

    bool shouldAutorotate() override { return false; }
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    // Frames by element code (0 turn-on button, 3 strip, 4 network choice, 5 video,
    // 6 title, 7 message, 8 decline button).
    ui::Rect frameFor(int code);
    ui::Rect frameForWithRoot(int code, ui::Rect root) const;
    ui::Rect frameForiPadWithRoot(int code, ui::Rect root) const;
    bool ipad() const;
    bool threefiddy() const;
    std::shared_ptr<KavloNavController> kavloNavController() const;
    std::string playerItemURL() const;

    bool enabled() const { return enabled_; }
    std::shared_ptr<UploadQueueProgressView> ProgressView;
    std::shared_ptr<TitledSegmentedControlView> Control;
    std::shared_ptr<ui::Label> ViewTitleLabel, ViewMessageLabel;
    std::shared_ptr<ui::PlayerView> VideoView;
    std::shared_ptr<ui::Button> EnabledButton, NoThanksButton;
    // The files the service refused, each with its reason; hidden while there are none.
    std::shared_ptr<ui::Label> RefusedLabel;
    std::shared_ptr<ui::ScrollView> scrollView;
    std::shared_ptr<ui::Player> avPlayer() const { return avPlayer_; }
    ui::MediaTime currentPlayerTime() const { return currentPlayerTime_; }

private:
    void build();
    void recordShownOnce();
    void showRefused();
    bool background_ = false;
    bool enabled_ = false;
    std::string enabledText_, disabledText_;
    std::weak_ptr<UploadQueueViewControllerNothanksDeletegate> nothanksDelegate_;
    std::shared_ptr<ui::Player> avPlayer_;
    ui::MediaTime currentPlayerTime_ = ui::MediaTime::zero();
    platform::NotificationCenter::Token queueObserver_, endObserver_;
};

}  // namespace kavlo
