#pragma once
// Content presented by screens: web views, document interaction, the share sheet,
// printing, the mail composer, the pasteboard, the camera and photo pickers, the
// paging photo browser and the movie player. Each records what the screen asked of it
// and has a "finger" operation (finish, cancel, pick) that tests and the front end use
// to answer as a person would. The screens a person sees draw themselves through
// SystemScreen, with labelled buttons the driver taps.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/ui/SystemScreen.h"
#include "platform/ui/ViewController.h"

namespace ui {

struct URLRequest {
    std::string url;
    enum class CachePolicy { UseProtocol = 0, ReloadIgnoringLocalCache = 1 } cachePolicy = CachePolicy::UseProtocol;
    double timeoutInterval = 60;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order set
    void setValue(const std::string& value, const std::string& field);
    std::optional<std::string> valueForField(const std::string& field) const;
};

class WebView;
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual void webViewDidFinishLoad(WebView&) {}
    virtual void webViewDidFailLoad(WebView&, const platform::Error&) {}
};

class WebView : public ScrollView {
public:
    using ScrollView::ScrollView;
    std::weak_ptr<WebViewDelegate> delegate;
    bool scalesPageToFit = false;
    void loadRequest(URLRequest r);
    void stopLoading();
    bool isLoading() const { return loading_; }
    std::optional<URLRequest> request() const;
    const std::vector<URLRequest>& loadedRequests() const { return loaded_; }
    // The page: the load ends, or fails with the error.
    void finishLoad();
    void failLoad(const platform::Error& e);
    // With this on (the terminal front end), every page ends its load at the next turn
    // of the main loop, as a page that is there at once; off by default, so that tests
    // end or fail each load themselves.
    static void setLoadsAtOnce(bool on);
    static bool loadsAtOnce();

private:
    std::vector<URLRequest> loaded_;
    bool loading_ = false;
};

class DocumentInteractionController;
class DocumentInteractionDelegate {
public:
    virtual ~DocumentInteractionDelegate() = default;
    virtual ViewControllerPtr viewControllerForPreview(DocumentInteractionController&) { return nullptr; }
    virtual void willBeginPreview(DocumentInteractionController&) {}
    virtual void didEndPreview(DocumentInteractionController&) {}
    virtual void didDismissOptionsMenu(DocumentInteractionController&) {}
};

class DocumentInteractionController : public std::enable_shared_from_this<DocumentInteractionController> {
public:
    static std::shared_ptr<DocumentInteractionController> withURL(std::string fileUrl);
    static std::shared_ptr<DocumentInteractionController> current();  // previewing or showing its menu
    std::string url;
    std::weak_ptr<DocumentInteractionDelegate> delegate;
    // Answers NO without a delegate screen to preview on.
    bool presentPreview(bool animated);
    bool presentOptionsMenuFromRect(Rect r, const ViewPtr& inView, bool animated);
    bool isPreviewing() const { return previewing_; }
    bool isShowingMenu() const { return menu_; }
    // Where the menu points from (a popover at that place on a tablet).
    std::optional<Rect> menuRect() const { return menuRect_; }
    // The person closes the preview or the menu.
    void endPreview();
    void dismissMenu(bool animated);

private:
    bool previewing_ = false, menu_ = false;
    std::optional<Rect> menuRect_;
};

// The share sheet with its items (file addresses); presented like any screen, or in a
// popover on a tablet.
class ActivityViewController : public ViewController, public SystemScreen {
public:
    static std::shared_ptr<ActivityViewController> withItems(std::vector<std::string> items);
    std::vector<std::string> activityItems;
    std::function<void(const std::string& activityType, bool completed)> completionHandler;
    // The person picks an activity (or cancels with an empty type); the sheet closes.
    void finish(const std::string& activityType, bool completed);
    // Its items and Cancel ("cancel").
    void sketch(Sketch& s) override;
};

class PrintInteractionController;
class PrintInteractionDelegate {
public:
    virtual ~PrintInteractionDelegate() = default;
    virtual void didPresentPrinterOptions(PrintInteractionController&) {}
    virtual void didDismissPrinterOptions(PrintInteractionController&) {}
};

struct PrintInfo {
    enum class Output { General, Photo, Grayscale } outputType = Output::General;
    std::string jobName;
    enum class Duplex { None, LongEdge, ShortEdge } duplex = Duplex::None;
};

// Shown, it draws over the screen: the job's name, Print ("print") and Cancel ("cancel").
class PrintInteractionController : public SystemScreen {
public:
    static PrintInteractionController& shared();
    static bool isPrintingAvailable();
    static void setPrintingAvailable(bool on);
    PrintInfo printInfo;
    bool showsPageRange = false;
    platform::Bytes printingItem;
    std::weak_ptr<PrintInteractionDelegate> delegate;
    using Completion = std::function<void(bool completed, const platform::OptError& error)>;
    bool presentFromRect(Rect r, const ViewPtr& inView, bool animated, Completion c);
    bool present(bool animated, Completion c);
    void dismiss(bool animated);
    bool isPresented() const { return presented_; }
    std::optional<Rect> presentedFromRect() const { return rect_; }
    // The person prints (or cancels).
    void finish(bool completed);
    void sketch(Sketch& s) override;
    // Forgets a shown sheet without telling anyone and restores the defaults (tests).
    void reset();

private:
    bool show(Completion c);
    bool presented_ = false;
    std::optional<Rect> rect_;
    Completion completion_;
};

enum class MailComposeResult { Cancelled = 0, Saved = 1, Sent = 2, Failed = 3 };

class MailComposeViewController;
class MailComposeDelegate {
public:
    virtual ~MailComposeDelegate() = default;
    virtual void mailComposeDidFinish(MailComposeViewController&, MailComposeResult, const platform::OptError&) {}
};

// Draws its recipients, subject and body, with Cancel ("cancel") and Send ("send").
class MailComposeViewController : public ViewController, public SystemScreen {
public:
    static bool canSendMail();
    static void setCanSendMail(bool on);
    std::string subject;
    std::string body;
    bool bodyIsHTML = false;
    std::vector<std::string> toRecipients;
    std::weak_ptr<MailComposeDelegate> mailComposeDelegate;
    // The person sends, saves or cancels; the delegate decides about dismissal.
    void finish(MailComposeResult r, platform::OptError e = std::nullopt);
    void sketch(Sketch& s) override;
};

class Pasteboard {
public:
    static Pasteboard& general();
    void setData(platform::Bytes data, const std::string& type);
    std::optional<platform::Bytes> dataForType(const std::string& type) const;
    std::vector<std::string> types() const;
    void setString(const std::string& s) { setData(platform::Bytes(s.begin(), s.end()), "public.utf8-plain-text"); }
    void clear() { items_.clear(); }

private:
    std::map<std::string, platform::Bytes> items_;
};

class ImagePickerController;
class ImagePickerDelegate {
public:
    virtual ~ImagePickerDelegate() = default;
    // info: "UIImagePickerControllerOriginalImage" holds the image's bytes.
    virtual void didFinishPickingMedia(ImagePickerController&, const platform::Value::Dict&) {}
    virtual void didCancel(ImagePickerController&) {}
};

// Draws the camera (or the photos) with Cancel ("cancel"); a picture is taken with pick().
class ImagePickerController : public NavigationController, public SystemScreen {
public:
    enum class SourceType { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };
    static bool isSourceTypeAvailable(SourceType t);
    static void setCameraAvailable(bool on);
    SourceType sourceType = SourceType::PhotoLibrary;
    std::weak_ptr<ImagePickerDelegate> pickerDelegate;
    // The person takes or picks a picture (its bytes), or cancels.
    void pick(platform::Bytes image);
    void cancel();
    void sketch(Sketch& s) override;
};
constexpr const char* kImagePickerOriginalImage = "UIImagePickerControllerOriginalImage";

// The multi-select picker of the photo library: assets are named by their addresses.
// Each time it appears it lists the camera roll (platform::PhotoLibrary, read off the
// main thread) and draws the assets by file name as rows p1, p2... that a tap selects
// or deselects, with Cancel ("cancel") and Done ("done").
class AssetsPickerController;
class AssetsPickerDelegate {
public:
    virtual ~AssetsPickerDelegate() = default;
    virtual void didFinishPickingAssets(AssetsPickerController&, const std::vector<std::string>&) {}
    virtual void didCancel(AssetsPickerController&) {}
};

class AssetsPickerController : public NavigationController, public SystemScreen {
public:
    struct Listed {
        std::string url;
        std::string fileName;
    };
    std::weak_ptr<AssetsPickerDelegate> pickerDelegate;
    bool allowsMultipleSelection = true;
    bool showsNumberSelected = true;
    const std::vector<std::string>& selectedAssets() const { return selected_; }
    // The person taps assets (in this order), then Done; or cancels.
    void select(const std::string& assetUrl);
    void done();
    void cancel();
    // The camera roll as last listed; empty until the listing has come.
    const std::vector<Listed>& listedAssets() const { return listed_; }
    bool isListing() const { return listing_ == Listing::Pending; }
    void viewWillAppear(bool animated) override;
    void sketch(Sketch& s) override;

private:
    // `again`: the roll changed while shown; the rows stay until the new listing comes.
    void listCameraRoll(bool again = false);
    enum class Listing { Pending, Done, Failed } listing_ = Listing::Pending;
    // Lists the roll again whenever it changes while the picker lives: a photo copied in a
    // moment ago is listed once it is whole.
    std::shared_ptr<void> libraryObserver_;
    unsigned generation_ = 0;
    std::vector<Listed> listed_;
    std::vector<std::string> selected_;
};

// A photo of the browser: loaded on demand; it posts kPhotoLoadingDidEndNotification
// with itself as object when its image is there.
class BrowserPhoto {
public:
    virtual ~BrowserPhoto() = default;
    virtual std::optional<platform::Bytes> underlyingImage() = 0;
    virtual void loadUnderlyingImageAndNotify() = 0;
    virtual void performLoadUnderlyingImageAndNotify() = 0;
    virtual void unloadUnderlyingImage() = 0;
    virtual std::string caption() { return ""; }
    virtual void setImage(platform::Bytes) {}
};
constexpr const char* kPhotoLoadingDidEndNotification = "PhotoLoadingDidEndNotification";

class PhotoBrowser;
class PhotoBrowserDelegate {
public:
    virtual ~PhotoBrowserDelegate() = default;
    virtual std::size_t numberOfPhotos(PhotoBrowser&) = 0;
    virtual std::shared_ptr<BrowserPhoto> photoAtIndex(PhotoBrowser&, std::size_t) = 0;
};

class PhotoBrowser : public ViewController {
public:
    std::weak_ptr<PhotoBrowserDelegate> browserDelegate;
    bool displayActionButton = false;
    bool displayNavArrows = false;
    std::size_t currentIndex() const { return index_; }
    std::size_t numberOfPhotos();
    // Moves to the page (clamped to the photos there are) and has its photo loaded. The
    // title tells the page among several: "2 of 5".
    void setCurrentPhotoIndex(std::size_t i);
    std::shared_ptr<BrowserPhoto> currentPhoto();
    void viewWillAppear(bool) override;

private:
    void showPage(bool load);
    std::size_t index_ = 0;
};

// The full-screen movie player. Its notifications carry the player as object (none
// for a player not held by a shared pointer).
class MoviePlayer : public std::enable_shared_from_this<MoviePlayer> {
public:
    enum class SourceType { Unknown = 0, File = 1, Streaming = 2 };
    enum class ControlStyle { None = 0, Embedded = 1, Fullscreen = 2, Default = 1 };
    enum class PlaybackState { Stopped, Playing, Paused, Interrupted };
    std::string contentURL;
    SourceType movieSourceType = SourceType::Unknown;
    ControlStyle controlStyle = ControlStyle::Default;
    bool allowsAirPlay = false;
    bool prepared = false;
    PlaybackState playbackState = PlaybackState::Stopped;
    std::shared_ptr<View> view = std::make_shared<View>();
    void prepareToPlay();
    void play();
    void stop();
    // The playback ends: posts kMoviePlayerPlaybackDidFinishNotification with the reason
    // (0 ended, 1 error, 2 the person left) and the error, if any.
    void finish(int reason, platform::OptError error = std::nullopt);
    // The stream's load state changes: posts kMoviePlayerLoadStateDidChangeNotification.
    void loadStateChanged();
};
constexpr const char* kMoviePlayerPlaybackDidFinishNotification = "MPMoviePlayerPlaybackDidFinishNotification";
constexpr const char* kMoviePlayerLoadStateDidChangeNotification = "MPMoviePlayerLoadStateDidChangeNotification";
constexpr const char* kMoviePlayerPlaybackDidFinishReasonUserInfoKey =
    "MPMoviePlayerPlaybackDidFinishReasonUserInfoKey";

class MoviePlayerViewController : public ViewController {
public:
    static std::shared_ptr<MoviePlayerViewController> withContentURL(std::string url);
    std::shared_ptr<MoviePlayer> moviePlayer = std::make_shared<MoviePlayer>();
};

}  // namespace ui
