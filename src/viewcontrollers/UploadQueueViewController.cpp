/*
 * Builds the camera-upload screen and moves it between an on and an off layout. init() creates the
 * views once, with alphas taken from the stored setting; later the click handlers switch the
 * texts, fade the controls and write the setting. Queue notifications come through
 * UploadQueueChanged(), which hands the view work to the main loop, refreshes the list of refused
 * files and, on an explicit off, goes to the off layout. The clip has its own cycle:
 * preparePlayer() puts an item in the player, startPlayer() runs it, and stopPlayer() saves the
 * position and drops the item.
 */
#include "viewcontrollers/UploadQueueViewController.h"

#include "client/KAnalytics.h"
#include "client/KDeviceSettings.h"
#include "client/KavloUtil.h"
#include "client/Whitelabel.h"
#include "files/FileText.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/ui/Window.h"
#include "upload/UploadQueueStats.h"
#include "viewcontrollers/HeaderButton.h"
#include "viewcontrollers/KavloNavController.h"

namespace kavlo {

std::shared_ptr<UploadQueueViewController> UploadQueueViewController::init() {
    // build() calls shared_from_this(), which needs an owning shared_ptr, so the object is created
    // first and built in a second step; its constructor could not do this work.
    auto s = std::make_shared<UploadQueueViewController>();
    s->build();
    return s;
}

bool UploadQueueViewController::ipad() const {
    return KavloUtil::isIpad();
}

// True for every non-iPad screen height except 568; frameForWithRoot() then leaves out the 20
// extra points of clip height.
bool UploadQueueViewController::threefiddy() const {
    return !ipad() && ui::Screen::bounds().height != 568;
}

std::string UploadQueueViewController::playerItemURL() const {
    return platform::Bundle::resourcePath(ipad() ? "iPad_animation.mov" : "iPhone_animation.mov");
}

std::shared_ptr<KavloNavController> UploadQueueViewController::kavloNavController() const {
    return std::dynamic_pointer_cast<KavloNavController>(navigationController());
}

ui::Rect UploadQueueViewController::frameFor(int code) {
    auto root = view()->bounds();
    return ipad() ? frameForiPadWithRoot(code, root) : frameForWithRoot(code, root);
}

// Apart from the strip and the clip, which span the root, left edge plus width comes to u, so the
// columns end at 90% of the width. With w = 340 and a screen height of 568, u = 306 and h = 190 +
// 20 = 210; the turn-on button is then at y 330 and the decline button at y 400.
ui::Rect UploadQueueViewController::frameForWithRoot(int code, ui::Rect root) const {
    double w = root.width, u = 0.9 * w;
    double h = threefiddy() ? w * 19 / 34 : w * 19 / 34 + 20;
    switch (code) {
        case 0:
            return ui::Rect(0.1 * u, h + 120, 0.9 * u, 50);
        case 3:
            return ui::Rect(0, root.height - 60, w, 60);
        // Overlaps the turn-on button of code 0 (y 300 to 400 against 330 to 380 when h = 210).
        // The two are given opposite alphas, so one shows at a time.
        case 4:
            return ui::Rect(0.1 * u, h + 90, 0.9 * u, 100);
        case 5:
            return ui::Rect(0, 20, w, h);
        // Title and message are subviews of the clip, so their y counts from the top of the clip,
        // not of the screen.
        case 6:
            return ui::Rect(0.35 * u, h - 90, 0.65 * u, 80);
        case 7:
            return ui::Rect(0.35 * u, h - 17, 0.65 * u, 80);
        case 8:
            return ui::Rect(0.1 * u, h + 190, 0.9 * u, 44);
        default:
            return {};
    }
}

ui::Rect UploadQueueViewController::frameForiPadWithRoot(int code, ui::Rect root) const {
    double w = root.width, u = 0.9 * w;
    // With w = 1120, h is 550 and u is 1008, which puts the title at x 453.6 and y 380 inside the
    // clip.
    double h = w * 55 / 112;
    switch (code) {
        case 0:
            return ui::Rect(0.3 * u, h + 120, 0.5 * u, 50);
        case 4:
            return ui::Rect(0.3 * u, h + 90, 0.5 * u, 100);
        case 6:
            return ui::Rect(0.45 * u, h - 170, 0.4 * u, 130);
        case 7:
            return ui::Rect(0.45 * u, h - 60, 0.4 * u, 130);
        case 5:
            return ui::Rect(0, 20, w, h);
        default:
            // The decline button is placed with the h of that function, on an iPad w * 19 / 34 +
            // 20, and not with the h above. The strip depends on the root alone.
            return frameForWithRoot(code, root);  // the strip and the decline button
    }
}

void UploadQueueViewController::build() {
    disabledText_ =
        replaceAll(platform::localized(
                       "All of your photos and videos will be automatically uploaded to %@ when you open the app."),
                   "%@", Whitelabel::ShortName());
    enabledText_ = platform::localized("We are uploading your photos. Remember to open the app regulary");
    background_ = false;
    enabled_ = KDeviceSettings::AutoUpload();
    // The screen owns the player and the buttons, and these keep the closures below. A strong
    // pointer in them would form a cycle and the screen would never be freed.
    std::weak_ptr<UploadQueueViewController> weak =
        std::static_pointer_cast<UploadQueueViewController>(shared_from_this());

    auto root = view();
    scrollView = std::make_shared<ui::ScrollView>(root->bounds());
    scrollView->autoresizingMask = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight;
    scrollView->contentSize = root->bounds().size();
    // Registered before the views exist. That works because the handler only posts to the main
    // loop, so it reaches the views after build() has returned.
    queueObserver_ = platform::NotificationCenter::defaultCenter().addObserver(kAutoUploadQueueChanged,
                                                                               [weak](const platform::Notification& n) {
                                                                                   if (auto s = weak.lock())
                                                                                       s->UploadQueueChanged(n);
                                                                               });
    setTitle(platform::localized("Camera upload"));
    navigationItem().setLeftBarButtonItem(HeaderButton::make("header-menu", [weak] {
                                              if (auto s = weak.lock()) s->revealSidebar();
                                          }).item);
    auto swipe = ui::GestureRecognizer::swipe(ui::SwipeDirection::Right, [weak](ui::GestureRecognizer&) {
        if (auto s = weak.lock()) s->revealSidebar();
    });
    swipe->cancelsTouchesInView = true;
    root->addGestureRecognizer(swipe);
    root->backgroundColor = ui::Color::white();

    bool pad = ipad();
    ViewTitleLabel = std::make_shared<ui::Label>(frameFor(6));
    ViewTitleLabel->numberOfLines = 0;
    ViewTitleLabel->textColor = ui::Color::black();
    ViewTitleLabel->font = ui::Font::boldSystem(pad ? 34 : 22);
    ViewTitleLabel->autoresizingMask = ui::Autoresizing::FlexibleLeftMargin | ui::Autoresizing::FlexibleRightMargin;
    ViewMessageLabel = std::make_shared<ui::Label>(frameFor(7));
    ViewMessageLabel->numberOfLines = 0;
    ViewMessageLabel->textColor = ui::Color::black();
    ViewMessageLabel->font = ui::Font::system(pad ? 18 : 14);
    ViewMessageLabel->autoresizingMask = ui::Autoresizing::FlexibleLeftMargin | ui::Autoresizing::FlexibleRightMargin;

    ProgressView = UploadQueueProgressView::initWithFrame(frameFor(3), enabled_);
    ProgressView->autoresizingMask = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleTopMargin;
    // The start alphas are set directly, here and on the other controls; toggleEnableView()
    // animates the later changes.
    ProgressView->setAlpha(enabled_ ? 1 : 0);

    Control = TitledSegmentedControlView::initWithFrame(frameFor(4), [weak](bool on) {
        if (auto s = weak.lock()) s->WifiOrCellChanged(on);
    });
    Control->setAlpha(enabled_ ? 1 : 0);

    VideoView = std::make_shared<ui::PlayerView>(frameFor(5));
    VideoView->backgroundColor = ui::Color::white();
    // Mixing lets sound from other apps go on while the muted clip plays. A failure is only logged
    // and the clip is still set up.
    if (auto err =
            ui::AudioSession::shared().setCategory(ui::kAudioSessionCategoryPlayback, ui::AudioSession::MixWithOthers))
        platform::log::system("Error " + err->description);
    avPlayer_ = ui::Player::withItem(ui::PlayerItem::withPath(playerItemURL()));
    VideoView->player = avPlayer_;
    avPlayer_->allowsExternalPlayback = false;
    avPlayer_->muted = true;
    // The player does not pause at the end of the item, so the seek to zero in
    // playerItemDidReachEnd() is enough to make the clip loop.
    avPlayer_->actionAtItemEnd = ui::Player::ActionAtItemEnd::None;
    currentPlayerTime_ = ui::MediaTime::zero();
    avPlayer_->seekToTime(currentPlayerTime_);
    // Starts the clip once its item is ready, in the on and the off layout alike. A player without
    // an item, as stopPlayer() leaves it, is skipped.
    avPlayer_->onStatusChange = [weak](ui::Player& p) {
        auto s = weak.lock();
        if (s && p.currentItem() && p.currentItem()->status() == ui::PlayerItem::Status::ReadyToPlay) s->startPlayer();
    };

    EnabledButton = std::make_shared<ui::Button>(ui::Button::Type::Custom, frameFor(0));
    EnabledButton->setTitle(platform::localized("Turn on camera upload"));
    EnabledButton->tintColor = ui::Color::white();
    EnabledButton->backgroundColor = KavloColor::whiteLabelColor();
    EnabledButton->setTitleColor(Whitelabel::WhiteLabelButtonTextColor());
    EnabledButton->cornerRadius = 5;
    EnabledButton->setAlpha(enabled_ ? 0 : 1);
    EnabledButton->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto s = weak.lock()) s->enabledClicked();
    });

    NoThanksButton = std::make_shared<ui::Button>(ui::Button::Type::Custom, frameFor(8));
    ui::AttributedString underlined;
    underlined.text = platform::localized("No, thanks");
    ui::AttributedString::Run run;
    run.underline = true;
    run.color = ui::Color::black();
    underlined.setAttributes(0, underlined.text.size(), run);
    NoThanksButton->setAttributedTitle(underlined);
    NoThanksButton->setAlpha(enabled_ ? 0 : 1);
    NoThanksButton->setHidden(KDeviceSettings::AutoUploadViewShownOnce());
    NoThanksButton->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto s = weak.lock()) s->nothanksClicked();
    });

    scrollView->addSubview(EnabledButton);
    scrollView->addSubview(NoThanksButton);
    scrollView->addSubview(VideoView);
    scrollView->addSubview(Control);
    // Below the network choice, where the decline button is while camera upload is off.
    RefusedLabel = std::make_shared<ui::Label>(frameFor(8));
    RefusedLabel->numberOfLines = 0;
    RefusedLabel->textColor = ui::Color::black();
    RefusedLabel->font = ui::Font::system(13);
    RefusedLabel->setHidden(true);
    scrollView->addSubview(RefusedLabel);
    VideoView->addSubview(ViewMessageLabel);
    VideoView->addSubview(ViewTitleLabel);
    root->addSubview(scrollView);
    // Added to the root and not to the scroll view, so the strip stays at the bottom while the
    // content scrolls.
    root->addSubview(ProgressView);

    UploadQueueStats::sharedStats().initialize();
    // Needs the texts, labels and player created above, so it must stay behind them.
    toggleDisableButton(enabled_);
}

void UploadQueueViewController::setShowUploadQueueViewBlock(std::function<void()> b) {
    ProgressView->setShowUploadQueueViewBlock(std::move(b));
}

std::function<void()> UploadQueueViewController::showUploadQueueViewBlock() const {
    return ProgressView->showUploadQueueViewBlock();
}

// The setting and the hidden flag change together here, which is why callers test hidden() to see
// whether the screen still has to be recorded as seen.
void UploadQueueViewController::recordShownOnce() {
    KDeviceSettings::SetAutoUploadViewShownOnce(true);
    NoThanksButton->setHidden(true);
}

void UploadQueueViewController::reset() {
    if (!NoThanksButton->hidden()) recordShownOnce();
}

// Changes the texts, the navigation button and the clip only. Alphas belong to toggleEnableView()
// and the setting to AutoUploadChanged(), so a click handler calls all three.
void UploadQueueViewController::toggleDisableButton(bool on) {
    ViewTitleLabel->setText(platform::localized("Keep your memories safe"));
    if (on) {
        avPlayer_->play();
        ViewMessageLabel->setText(enabledText_);
        ViewMessageLabel->sizeToFit();
        std::weak_ptr<UploadQueueViewController> weak =
            std::static_pointer_cast<UploadQueueViewController>(shared_from_this());
        auto disable =
            ui::BarButtonItem::withTitle(platform::localized("Disable"), ui::BarButtonItem::Style::Plain, [weak] {
                if (auto s = weak.lock()) s->disabledClicked();
            });
        disable->titleColor = ui::Color::white();
        navigationItem().setRightBarButtonItem(disable);
    } else {
        navigationItem().setRightBarButtonItem(nullptr);
        ViewMessageLabel->setText(disabledText_);
        ViewMessageLabel->sizeToFit();
        avPlayer_->seekToTime(ui::MediaTime::zero());
        avPlayer_->pause();
    }
}

// Cross-fades the turn-on button with the network choice and the strip: true ends at alphas 1, 0
// and 0, false at 0, 1 and 1. Touches on the three are off during the fade, so a tap cannot reach
// a control that is on its way out.
void UploadQueueViewController::toggleEnableView(bool showTurnOn) {
    EnabledButton->userInteractionEnabled = false;
    Control->userInteractionEnabled = false;
    ProgressView->userInteractionEnabled = false;
    auto button = EnabledButton;
    auto control = Control;
    auto strip = ProgressView;
    ui::View::animate(
        0.3,
        [&] {
            button->setAlpha(showTurnOn ? 1 : 0);
            control->setAlpha(showTurnOn ? 0 : 1);
            strip->setAlpha(showTurnOn ? 0 : 1);
        },
        [button, control, strip](bool) {
            // Runs whether or not the animation finished, so the controls do not stay dead after a
            // fade is cut short. The captured pointers keep the views alive until then.
            button->userInteractionEnabled = true;
            control->userInteractionEnabled = true;
            strip->userInteractionEnabled = true;
        });
}

// Turning upload on also answers the "No, thanks" question, so the decline button goes for good;
// the refused list uses the same frame.
void UploadQueueViewController::enabledClicked() {
    toggleDisableButton(true);
    toggleEnableView(false);
    AutoUploadChanged(true);
    if (!NoThanksButton->hidden()) recordShownOnce();
}

void UploadQueueViewController::disabledClicked() {
    toggleDisableButton(false);
    toggleEnableView(true);
    AutoUploadChanged(false);
}

void UploadQueueViewController::nothanksClicked() {
    recordShownOnce();
    if (auto d = nothanksDelegate_.lock()) d->nothanks();
}

// Does nothing when the screen is not inside a KavloNavController, since the cast then gives null.
void UploadQueueViewController::revealSidebar() {
    if (auto n = kavloNavController()) n->reveal();
}

void UploadQueueViewController::AutoUploadChanged(bool on) {
    KDeviceSettings::SetAutoUpload(on);
}

void UploadQueueViewController::WifiOrCellChanged(bool on) {
    KDeviceSettings::SetWifiAndCellular(on);
}

// While upload is off the text stays empty and the label hides, which leaves frame 8 to the
// decline button.
void UploadQueueViewController::showRefused() {
    std::string text;
    if (UploadQueueStats::sharedStats().AutoUploadEnabled())
        for (const auto& f : UploadQueueStats::sharedStats().refusedFiles()) {
            std::string line = platform::localized("Not uploaded: %@ (%@)");
            // Placeholders are filled in order, name then reason: "a.jpg" and "too large" give
            // "Not uploaded: a.jpg (too large)". A translation has to keep that order.
            if (auto at = line.find("%@"); at != std::string::npos) line.replace(at, 2, f.name);
            // The search starts behind the inserted name, so a "%@" that is part of a file name is
            // not replaced by the reason.
            if (auto at = line.find("%@", line.find(f.name) + f.name.size()); at != std::string::npos)
                line.replace(at, 2, f.reason);
            text += (text.empty() ? "" : "\n") + line;
        }
    RefusedLabel->setText(text);
    RefusedLabel->setHidden(text.empty());
}

void UploadQueueViewController::UploadQueueChanged(const platform::Notification& n) {
    std::weak_ptr<UploadQueueViewController> weak =
        std::static_pointer_cast<UploadQueueViewController>(weak_from_this().lock());
    auto it = n.userInfo.find("enabled");
    // A missing or null "enabled" counts as on; only an explicit false leads to the off layout
    // below.
    if (it == n.userInfo.end() || !it->second || it->second->boolValue()) {
        platform::MainLoop::main().post([weak] {
            if (auto s = weak.lock()) s->showRefused();
        });
        return;
    }
    // Repeats the view changes of disabledClicked() but does not write the setting. The weak
    // pointer is locked again because the screen may be gone when the task runs.
    platform::MainLoop::main().post([weak] {
        auto s = weak.lock();
        if (!s) return;
        s->enabled_ = false;
        s->showRefused();
        s->toggleDisableButton(false);
        s->toggleEnableView(true);
    });
}

// A new item is needed each time because stopPlayer() removes the old one. A clip stopped at 4
// seconds goes on from there; an invalid saved time starts it at zero.
void UploadQueueViewController::preparePlayer() {
    avPlayer_->replaceCurrentItem(ui::PlayerItem::withPath(playerItemURL()));
    avPlayer_->seekToTime(currentPlayerTime_.isValid() ? currentPlayerTime_ : ui::MediaTime::zero());
}

void UploadQueueViewController::startPlayer() {
    avPlayer_->play();
    std::weak_ptr<UploadQueueViewController> weak =
        std::static_pointer_cast<UploadQueueViewController>(shared_from_this());
    auto item = avPlayer_->currentItem();
    // The handler is tied to the item current at this moment, so the end of an item in another
    // player is ignored. Each start replaces the stored token.
    endObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        ui::kPlayerItemDidPlayToEndTimeNotification, [weak, item](const platform::Notification& n) {
            if (n.object != item) return;
            if (auto s = weak.lock()) s->playerItemDidReachEnd(n);
        });
}

void UploadQueueViewController::stopPlayer() {
    // The time has to be read before the item is dropped, as it belongs to that item.
    currentPlayerTime_ = avPlayer_ ? avPlayer_->currentTime() : ui::MediaTime::zero();
    if (avPlayer_) avPlayer_->replaceCurrentItem(nullptr);
}

void UploadQueueViewController::playerItemDidReachEnd(const platform::Notification& n) {
    auto item = std::static_pointer_cast<const ui::PlayerItem>(n.object);
    // The item may have been replaced since the notification was registered; only the one still
    // playing is rewound.
    if (item && item == avPlayer_->currentItem()) avPlayer_->seekToTime(ui::MediaTime::zero());
}

void UploadQueueViewController::viewWillAppear(bool) {
    preparePlayer();
    // Brings the button back when the setting was cleared after the button had been hidden.
    if (NoThanksButton->hidden() && !KDeviceSettings::AutoUploadViewShownOnce()) NoThanksButton->setHidden(false);
    KAnalytics::registerScreenWithName("Kameraopplasting");
}

void UploadQueueViewController::viewDidAppear(bool) {
    startPlayer();
}

void UploadQueueViewController::viewDidDisappear(bool) {
    stopPlayer();
    // Leaving the screen counts as having seen it, even without a tap on either button.
    if (!NoThanksButton->hidden()) recordShownOnce();
}

void UploadQueueViewController::setBackground(bool b) {
    // A repeated value must not pass: a second stopPlayer() would overwrite the saved position
    // with the time of a player that has no item.
    if (b == background_) return;
    background_ = b;
    if (b) {
        stopPlayer();
    } else {
        preparePlayer();
        startPlayer();
    }
}

}  // namespace kavlo
