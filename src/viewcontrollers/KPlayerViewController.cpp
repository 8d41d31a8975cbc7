/*
 * Plays the configured stream in a movie player presented over the screen, and separately wraps a
 * given view in a screen. Each appearance builds and starts a player, then registers observers for
 * its load state and its end. Controls start hidden and come on when the load state changes.
 */
#include "viewcontrollers/KPlayerViewController.h"

#include "platform/Environment.h"
#include "platform/Log.h"

namespace kavlo {

void KPlayerViewController::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    playerScreen = ui::MoviePlayerViewController::withContentURL(platform::Config::value("SampleStreamUrl"));
    auto player = playerScreen->moviePlayer;
    player->prepareToPlay();
    player->view->setFrame(view()->bounds());
    player->allowsAirPlay = true;
    player->controlStyle = ui::MoviePlayer::ControlStyle::None;
    streamPlayer = player;
    presentViewController(playerScreen, true);
    player->play();

    // Every appearance presents a new player, observed afresh.
    observers_.clear();
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    // The weak reference keeps the observers from prolonging this screen's life. The raw player
    // pointer is only compared, never dereferenced, so notifications from another player yield
    // null and are ignored.
    auto mine = [weak, p = player.get()](const platform::Notification& n) -> KPlayerViewController* {
        auto self = weak.lock();
        if (!self || n.object.get() != static_cast<const void*>(p)) return nullptr;
        return static_cast<KPlayerViewController*>(self.get());
    };
    observers_.push_back(center.addObserver(ui::kMoviePlayerLoadStateDidChangeNotification, [mine](auto& n) {
        if (auto s = mine(n)) s->hideControl();
    }));
    observers_.push_back(center.addObserver(ui::kMoviePlayerLoadStateDidChangeNotification, [mine](auto& n) {
        if (auto s = mine(n)) s->playbackStateChange(n);
    }));
    // This must stay the last observer added, because moviePlaybackDidFinish removes whatever is
    // at the back of the list.
    observers_.push_back(center.addObserver(ui::kMoviePlayerPlaybackDidFinishNotification, [mine](auto& n) {
        if (auto s = mine(n)) s->moviePlaybackDidFinish(n);
    }));
}

void KPlayerViewController::hideControl() {
    // Later load-state changes just set the same style again.
    if (streamPlayer) streamPlayer->controlStyle = ui::MoviePlayer::ControlStyle::Fullscreen;
}

void KPlayerViewController::moviePlaybackDidFinish(const platform::Notification&) {
    // Only the end's observer goes; the load-state observers stay.
    if (!observers_.empty()) observers_.back()->remove();
}

// The new screen refuses automatic rotation until setRotate(true) is called.
std::shared_ptr<RotatingUIViewController> RotatingUIViewController::initWithView(const ui::ViewPtr& view) {
    auto vc = std::make_shared<RotatingUIViewController>();
    vc->setView(view);
    return vc;
}

}  // namespace kavlo
