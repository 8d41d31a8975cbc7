/*
 * Plays clips by arithmetic on the platform's monotonic clock. The item holds the position at the
 * last sync, the player holds the moment since_, and the current position follows from the two.
 * Changing the item posts a file check to the main loop; once the item is ready, a one-shot timer
 * stands for its end. Each change also raises a generation number, so checks and timers of an
 * earlier item do nothing.
 */
#include "platform/ui/Media.h"

#include <filesystem>

#include "platform/Notifications.h"
#include "platform/ui/MainThread.h"

namespace ui {

AudioSession& AudioSession::shared() {
    static AudioSession s;
    return s;
}

platform::OptError AudioSession::setCategory(const std::string& c, unsigned o) {
    static const char* known[] = {"AVAudioSessionCategoryAmbient", "AVAudioSessionCategorySoloAmbient",
                                  kAudioSessionCategoryPlayback, "AVAudioSessionCategoryRecord",
                                  "AVAudioSessionCategoryPlayAndRecord"};
    // An unknown category leaves both the old category and the old options in place.
    for (auto k : known)
        if (c == k) {
            category = c;
            options = o;
            return std::nullopt;
        }
    return platform::Error{
        "NSOSStatusErrorDomain", -50, "The operation couldn't be completed. (OSStatus error -50.)", {}};
}

std::shared_ptr<PlayerItem> PlayerItem::withPath(std::string path, double duration) {
    auto i = std::make_shared<PlayerItem>();
    i->path_ = std::move(path);
    // Never negative, since the clamp in seekToTime() needs an upper bound of at least 0.
    i->duration_ = duration > 0 ? duration : 0;
    return i;
}

MediaTime PlayerItem::currentTime() const {
    return MediaTime::seconds(position_);
}

void PlayerItem::seekToTime(MediaTime t) {
    // An invalid time counts as 0 and so seeks to the start; 12 s in an 8 s clip stops at 8.
    position_ = std::clamp(t.toSeconds(), 0.0, duration_);
}

std::shared_ptr<Player> Player::withItem(std::shared_ptr<PlayerItem> item) {
    auto p = std::make_shared<Player>();
    p->replaceCurrentItem(std::move(item));
    return p;
}

Player::~Player() {
    if (endTimer_) platform::MainLoop::main().cancel(endTimer_);
}

void Player::replaceCurrentItem(std::shared_ptr<PlayerItem> item) {
    checkMain("Player::replaceCurrentItem");
    // Stores the time played so far in the outgoing item, which others may still hold.
    syncPosition();
    if (endTimer_) platform::MainLoop::main().cancel(endTimer_);
    endTimer_ = 0;
    item_ = std::move(item);
    ++generation_;
    if (!item_) return;
    // The item loads at the next main-loop turn.
    std::weak_ptr<Player> weak = weak_from_this();
    auto gen = generation_;
    platform::MainLoop::main().post([weak, gen] {
        auto p = weak.lock();
        if (!p || p->generation_ != gen || !p->item_) return;
        std::error_code ec;
        bool ok = std::filesystem::is_regular_file(p->item_->path_, ec);
        p->item_->status_ = ok ? PlayerItem::Status::ReadyToPlay : PlayerItem::Status::Failed;
        auto s = ok ? Status::ReadyToPlay : Status::Failed;
        // Exchanging one ready item for another leaves the status equal, so the callback stays
        // silent.
        if (s != p->status_) {
            p->status_ = s;
            if (p->onStatusChange) p->onStatusChange(*p);
        }
        if (ok && p->rate_ > 0) {
            // Play may have been requested before the item was ready; restarting the clock here
            // keeps the waiting time out of the position.
            p->since_ = platform::clock().monotonic();
            p->armEnd();
        }
    });
}

void Player::syncPosition() {
    if (!item_ || rate_ <= 0 || item_->status_ != PlayerItem::Status::ReadyToPlay) return;
    auto now = platform::clock().monotonic();
    item_->position_ =
        std::min(item_->duration_, item_->position_ + std::chrono::duration<double>(now - since_).count());
    // Moving the anchor along with the position keeps the same stretch from being added twice.
    since_ = now;
}

void Player::armEnd() {
    if (endTimer_) platform::MainLoop::main().cancel(endTimer_);
    endTimer_ = 0;
    if (!item_ || rate_ <= 0 || item_->status_ != PlayerItem::Status::ReadyToPlay) return;
    double left = item_->duration_ - item_->position_;
    // An item already at its end gets no timer, so no second end notification, until a seek moves
    // it back.
    if (left <= 0) return;
    std::weak_ptr<Player> weak = weak_from_this();
    auto gen = generation_;
    endTimer_ = platform::MainLoop::main().after(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(left)), [weak, gen] {
            auto p = weak.lock();
            if (p && p->generation_ == gen) {
                p->endTimer_ = 0;
                p->itemEnded();
            }
        });
}

void Player::itemEnded() {
    syncPosition();
    auto item = item_;
    if (!item) return;
    // The timer's delay is rounded, so the end position is set exactly.
    item->position_ = item->duration_;
    // The rate drops before observers hear of the end; otherwise a play() from one of them would
    // return early.
    if (actionAtItemEnd == ActionAtItemEnd::Pause) rate_ = 0;
    platform::NotificationCenter::defaultCenter().post(kPlayerItemDidPlayToEndTimeNotification, item);
}

void Player::play() {
    checkMain("Player::play");
    if (rate_ > 0) return;
    rate_ = 1;
    since_ = platform::clock().monotonic();
    armEnd();
}

void Player::pause() {
    checkMain("Player::pause");
    syncPosition();
    rate_ = 0;
    if (endTimer_) platform::MainLoop::main().cancel(endTimer_);
    endTimer_ = 0;
}

void Player::seekToTime(MediaTime t) {
    checkMain("Player::seekToTime");
    if (!item_) return;
    item_->seekToTime(t);
    since_ = platform::clock().monotonic();
    armEnd();
}

MediaTime Player::currentTime() const {
    if (!item_) return MediaTime{};
    double pos = item_->position_;
    // Adds the running time without storing it, so reading the position changes nothing.
    if (rate_ > 0 && item_->status_ == PlayerItem::Status::ReadyToPlay)
        pos = std::min(item_->duration_,
                       pos + std::chrono::duration<double>(platform::clock().monotonic() - since_).count());
    return MediaTime::seconds(pos);
}

}  // namespace ui
