#pragma once
// Content presentation: the document preview and open-in menu, the share sheet, the
// paging photo browser, the movie player and the shared audio session. Headless: each
// records what it was asked to show, presents real screens where the platform does,
// and offers the finger's actions (Done, the player's end) to tests and the front end.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Notifications.h"
#include "platform/Value.h"
#include "platform/ui/Modals.h"
#include "platform/ui/ViewController.h"

namespace ui {

// ---- document preview and open-in menu ----

class DocumentInteractionController;
class DocumentInteractionControllerDelegate {
public:
    virtual ~DocumentInteractionControllerDelegate() = default;
    // The screen that presents the preview; none refuses the preview.
    virtual ViewControllerPtr documentInteractionControllerViewControllerForPreview(DocumentInteractionController&) {
        return nullptr;
    }
    virtual void documentInteractionControllerWillBeginPreview(DocumentInteractionController&) {}
    virtual void documentInteractionControllerDidEndPreview(DocumentInteractionController&) {}
    virtual void documentInteractionControllerDidDismissOptionsMenu(DocumentInteractionController&) {}
};

class DocumentInteractionController : public std::enable_shared_from_this<DocumentInteractionController> {
public:
    // `url` is a file URL ("file://" and an absolute path).
    static std::shared_ptr<DocumentInteractionController> interactionControllerWithURL(std::string url);
    explicit DocumentInteractionController(std::string url) : URL(std::move(url)) {}

    std::string URL;
    std::string name() const;  // the last path component
    std::weak_ptr<DocumentInteractionControllerDelegate> delegate;

    // Presents a preview screen from the delegate's screen; NO when there is none or the
    // file does not exist.
    bool presentPreview(bool animated);
    // Shows the open-in menu pointing at a rectangle of a view.
    bool presentOptionsMenuFromRect(Rect rect, const ViewPtr& inView, bool animated);
    bool isPreviewShown() const { return preview_ != nullptr; }
    bool isOptionsMenuShown() const { return menuShown_; }
    std::optional<Rect> optionsMenuRect() const { return menuRect_; }

    // The finger: Done on the preview, and a tap beside the menu.
    void endPreview(bool animated = false);
    void dismissMenu(bool animated = false);

    // The controller whose preview or menu was shown last (tests and the front end).
    static std::shared_ptr<DocumentInteractionController> current();

private:
    ViewControllerPtr preview_;
    bool menuShown_ = false;
    std::optional<Rect> menuRect_;
};

// ---- share sheet ----

class ActivityViewController : public ViewController {
public:
    explicit ActivityViewController(std::vector<std::string> items) : activityItems(std::move(items)) {}
    std::vector<std::string> activityItems;  // file URLs or texts
    void loadView() override;
};

// ---- paging photo browser ----

// Posted by a photo when its image has loaded (object: the photo; main thread).
inline constexpr const char* kPhotoLoadingDidEndNotification = "PhotoLoadingDidEndNotification";

// Image bytes as the photo holds them.
using PhotoImagePtr = std::shared_ptr<const platform::Bytes>;

class Photo {
public:
    virtual ~Photo() = default;
    // The image now, or none while it is not loaded.
    virtual PhotoImagePtr underlyingImage() = 0;
    // Posts kPhotoLoadingDidEndNotification once an image is there (at once when it is).
    virtual void loadUnderlyingImageAndNotify() = 0;
    virtual void performLoadUnderlyingImageAndNotify() = 0;
    virtual void unloadUnderlyingImage() = 0;
    virtual std::string caption() = 0;
    // An image the browser may hand to the photo.
    virtual void setImage(PhotoImagePtr image) { image_ = std::move(image); }

protected:
    PhotoImagePtr image_;
};
using PhotoPtr = std::shared_ptr<Photo>;

class PhotoBrowser;
class PhotoBrowserDelegate {
public:
    virtual ~PhotoBrowserDelegate() = default;
    virtual std::size_t numberOfPhotosInPhotoBrowser(PhotoBrowser&) = 0;
    virtual PhotoPtr photoAtIndex(PhotoBrowser&, std::size_t index) = 0;
};

class PhotoBrowser : public ViewController {
public:
    explicit PhotoBrowser(std::weak_ptr<PhotoBrowserDelegate> d) : delegate(std::move(d)) {}
    std::weak_ptr<PhotoBrowserDelegate> delegate;
    bool displayActionButton = false;
    bool displayNavArrows = false;

    void setCurrentPhotoIndex(std::size_t index);
    std::size_t currentIndex() const { return current_; }
    std::size_t numberOfPhotos();
    PhotoPtr currentPhoto();
    // The finger: swipes to the neighbours.
    void showNextPhoto();
    void showPreviousPhoto();

    void loadView() override;
    void viewWillAppear(bool animated) override;

private:
    void showCurrent();
    std::size_t current_ = 0;
    std::shared_ptr<Label> caption_;
    std::shared_ptr<Label> status_;
    platform::NotificationCenter::Token observer_;
};

// ---- movie player ----

inline constexpr const char* kMoviePlayerPlaybackDidFinishNotification = "MoviePlayerPlaybackDidFinishNotification";
inline constexpr const char* kMoviePlayerLoadStateDidChangeNotification = "MoviePlayerLoadStateDidChangeNotification";
// User info of the end: the reason (an integer of MovieFinishReason) and, after an
// error, "error": a dictionary with "domain", "code", "description" and "failureReason".
inline constexpr const char* kMoviePlayerPlaybackDidFinishReasonUserInfoKey =
    "MoviePlayerPlaybackDidFinishReasonUserInfoKey";

enum class MovieFinishReason { PlaybackEnded = 0, PlaybackError = 1, UserExited = 2 };
enum class MovieControlStyle { None = 0, Embedded = 1, Fullscreen = 2 };
enum class MovieSourceType { Unknown = 0, File = 1, Streaming = 2 };
enum class MoviePlaybackState { Stopped = 0, Playing = 1, Paused = 2 };

class MoviePlayerController : public std::enable_shared_from_this<MoviePlayerController> {
public:
    std::string contentURL;
    MovieSourceType movieSourceType = MovieSourceType::Unknown;
    MovieControlStyle controlStyle = MovieControlStyle::Embedded;
    bool allowsAirPlay = false;
    ViewPtr view = std::make_shared<View>();
    unsigned loadState = 0;

    void prepareToPlay() { prepared_ = true; }
    void play() { state_ = MoviePlaybackState::Playing; }
    void stop() { state_ = MoviePlaybackState::Stopped; }
    bool isPreparedToPlay() const { return prepared_; }
    MoviePlaybackState playbackState() const { return state_; }

    // The stream's events: its load state changes, or playback ends for a reason.
    void setLoadState(unsigned state);
    void finish(MovieFinishReason reason, const std::optional<platform::Error>& error = std::nullopt);

    // The error a finished notification carries, if any.
    static std::optional<platform::Error> errorOf(const platform::Notification& n);

private:
    bool prepared_ = false;
    MoviePlaybackState state_ = MoviePlaybackState::Stopped;
};

// The full-screen player screen. It dismisses itself when its player ends by the
// user's Done or an error (not at a natural end), until its own observer is removed.
class MoviePlayerViewController : public ViewController {
public:
    explicit MoviePlayerViewController(std::string url);
    std::shared_ptr<MoviePlayerController> moviePlayer() const { return player_; }
    void removePlaybackFinishedObserver() { finished_.reset(); }
    static MovieFinishReason reasonOf(const platform::Notification& n);
    void loadView() override;

private:
    std::shared_ptr<MoviePlayerController> player_;
    platform::NotificationCenter::Token finished_;
};

// ---- audio session ----

enum class AudioCategory { SoloAmbient, Ambient, Playback };
enum AudioCategoryOption : unsigned { AudioMixWithOthers = 1, AudioDuckOthers = 2 };

class AudioSession {
public:
    static AudioSession& shared();
    void setCategory(AudioCategory c, unsigned options) {
        category = c;
        categoryOptions = options;
    }
    AudioCategory category = AudioCategory::SoloAmbient;
    unsigned categoryOptions = 0;
};

}  // namespace ui
