#pragma once
// Video playback of bundled clips: an audio session, a player with one item, and the
// view that shows it. An item is ready to play at the next main-loop turn when its
// file exists (else it fails); a playing item reaches its end on the platform clock
// and posts kPlayerItemDidPlayToEndTimeNotification with the item as object.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/ui/View.h"

namespace ui {

constexpr const char* kPlayerItemDidPlayToEndTimeNotification = "AVPlayerItemDidPlayToEndTimeNotification";

class AudioSession {
public:
    static AudioSession& shared();
    enum Options : unsigned { None = 0, MixWithOthers = 1, DuckOthers = 2 };
    // Answers an error for an unknown category.
    platform::OptError setCategory(const std::string& category, unsigned options = None);
    std::string category = "AVAudioSessionCategorySoloAmbient";
    unsigned options = None;
};
constexpr const char* kAudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";

// A point in a clip: value / timescale seconds; flags bit 0 marks a valid time.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;
    static MediaTime zero() { return MediaTime{0, 1, 1, 0}; }
    static MediaTime seconds(double s) { return MediaTime{static_cast<std::int64_t>(s * 600), 600, 1, 0}; }
    bool isValid() const { return (flags & 1) && timescale > 0; }
    double toSeconds() const { return isValid() ? double(value) / timescale : 0; }
    bool operator==(const MediaTime&) const = default;
};

class PlayerItem : public std::enable_shared_from_this<PlayerItem> {
public:
    enum class Status { Unknown, ReadyToPlay, Failed };
    // `path` is the clip's file; `duration` its length in seconds.
    static std::shared_ptr<PlayerItem> withPath(std::string path, double duration = 8.0);
    const std::string& path() const { return path_; }
    Status status() const { return status_; }
    double duration() const { return duration_; }
    MediaTime currentTime() const;
    void seekToTime(MediaTime t);

private:
    friend class Player;
    std::string path_;
    double duration_ = 8.0;
    Status status_ = Status::Unknown;
    double position_ = 0;
};

class Player : public std::enable_shared_from_this<Player> {
public:
    enum class Status { Unknown, ReadyToPlay, Failed };
    enum class ActionAtItemEnd { Advance, Pause, None };
    static std::shared_ptr<Player> withItem(std::shared_ptr<PlayerItem> item);
    ~Player();

    std::shared_ptr<PlayerItem> currentItem() const { return item_; }
    void replaceCurrentItem(std::shared_ptr<PlayerItem> item);
    Status status() const { return status_; }
    // Called on the main thread when the status changes (the platform's "status"
    // observation).
    std::function<void(Player&)> onStatusChange;

    void play();
    void pause();
    float rate() const { return rate_; }
    void seekToTime(MediaTime t);
    MediaTime currentTime() const;

    bool muted = false;
    bool allowsExternalPlayback = true;
    ActionAtItemEnd actionAtItemEnd = ActionAtItemEnd::Pause;

private:
    void syncPosition();
    void armEnd();
    void itemEnded();
    std::shared_ptr<PlayerItem> item_;
    Status status_ = Status::Unknown;
    float rate_ = 0;
    platform::MonoTime since_{};
    platform::TimerId endTimer_ = 0;
    std::uint64_t generation_ = 0;
};

// The view that shows a player's picture (the player layer).
class PlayerView : public View {
public:
    using View::View;
    std::shared_ptr<Player> player;
};

}  // namespace ui
