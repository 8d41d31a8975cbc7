#include "platform/ui/Media.h"

#include <sys/stat.h>

#include "platform/Log.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {

constexpr const char* kFailureReasonKey = "NSLocalizedFailureReason";

std::weak_ptr<DocumentInteractionController>& currentDocument() {
    static std::weak_ptr<DocumentInteractionController> c;
    return c;
}

std::string pathOfFileUrl(const std::string& url) {
    static const std::string scheme = "file://";
    return url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : url;
}

std::shared_ptr<Label> addLabel(const ViewPtr& to, double y, std::string text) {
    auto l = std::make_shared<Label>(Rect(10, y, to->bounds().width - 20, 30));
    l->setText(std::move(text));
    to->addSubview(l);
    return l;
}

std::shared_ptr<Button> addButton(const ViewPtr& to, double y, const std::string& title, std::function<void()> a) {
    auto b = std::make_shared<Button>(Button::Type::System, Rect(10, y, 80, 40));
    b->setTitle(title);
    b->addTarget(ControlEvent::TouchUpInside, std::move(a));
    to->addSubview(b);
    return b;
}

// The preview screen: the document's name and a Done button.
class PreviewScreen : public ViewController {
public:
    PreviewScreen(std::weak_ptr<DocumentInteractionController> c, std::string name)
        : controller_(std::move(c)), name_(std::move(name)) {}
    void loadView() override {
        setView(std::make_shared<View>(Screen::bounds()));
        addButton(view(), 20, "Done", [w = controller_] {
            if (auto c = w.lock()) c->endPreview(true);
        });
        addLabel(view(), 70, "Preview: " + name_);
    }

private:
    std::weak_ptr<DocumentInteractionController> controller_;
    std::string name_;
};

}  // namespace

// ---- document interaction ----

std::shared_ptr<DocumentInteractionController> DocumentInteractionController::interactionControllerWithURL(
    std::string url) {
    return std::make_shared<DocumentInteractionController>(std::move(url));
}

std::string DocumentInteractionController::name() const {
    auto slash = URL.rfind('/');
    return slash == std::string::npos ? URL : URL.substr(slash + 1);
}

bool DocumentInteractionController::presentPreview(bool animated) {
    auto d = delegate.lock();
    auto from = d ? d->documentInteractionControllerViewControllerForPreview(*this) : nullptr;
    struct stat st {};
    if (!from || ::stat(pathOfFileUrl(URL).c_str(), &st) != 0) {
        KSYSLOG("Cannot preview {}", name());
        return false;
    }
    currentDocument() = weak_from_this();
    preview_ = std::make_shared<PreviewScreen>(weak_from_this(), name());
    d->documentInteractionControllerWillBeginPreview(*this);
    from->presentViewController(preview_, animated);
    return true;
}

bool DocumentInteractionController::presentOptionsMenuFromRect(Rect rect, const ViewPtr& inView, bool) {
    if (!inView) return false;
    currentDocument() = weak_from_this();
    menuShown_ = true;
    menuRect_ = rect;
    return true;
}

void DocumentInteractionController::endPreview(bool animated) {
    if (!preview_) return;
    auto preview = std::move(preview_);
    auto self = shared_from_this();  // the delegate may release its controller when told
    preview->dismissViewController(animated, [self] {
        if (auto d = self->delegate.lock()) d->documentInteractionControllerDidEndPreview(*self);
    });
}

void DocumentInteractionController::dismissMenu(bool) {
    if (!menuShown_) return;
    menuShown_ = false;
    auto self = shared_from_this();
    if (auto d = delegate.lock()) d->documentInteractionControllerDidDismissOptionsMenu(*self);
}

std::shared_ptr<DocumentInteractionController> DocumentInteractionController::current() {
    return currentDocument().lock();
}

// ---- share sheet ----

void ActivityViewController::loadView() {
    setView(std::make_shared<View>(Screen::bounds()));
    double y = 20;
    addLabel(view(), y, "Share");
    for (const auto& item : activityItems) addLabel(view(), y += 30, item);
}

// ---- photo browser ----

std::size_t PhotoBrowser::numberOfPhotos() {
    auto d = delegate.lock();
    return d ? d->numberOfPhotosInPhotoBrowser(*this) : 0;
}

PhotoPtr PhotoBrowser::currentPhoto() {
    auto d = delegate.lock();
    return d && current_ < numberOfPhotos() ? d->photoAtIndex(*this, current_) : nullptr;
}

void PhotoBrowser::setCurrentPhotoIndex(std::size_t index) {
    auto n = numberOfPhotos();
    current_ = n == 0 ? 0 : std::min(index, n - 1);
    if (isViewLoaded()) showCurrent();
}

void PhotoBrowser::showNextPhoto() {
    setCurrentPhotoIndex(current_ + 1);
}
void PhotoBrowser::showPreviousPhoto() {
    if (current_ > 0) setCurrentPhotoIndex(current_ - 1);
}

void PhotoBrowser::loadView() {
    setView(std::make_shared<View>(Screen::bounds()));
    caption_ = addLabel(view(), 20, "");
    status_ = addLabel(view(), 50, "");
    if (displayNavArrows) {
        addButton(view(), 90, "Previous", [this] { showPreviousPhoto(); });
        addButton(view(), 140, "Next", [this] { showNextPhoto(); });
    }
    if (displayActionButton)
        navigationItem().setRightBarButtonItem(BarButtonItem::withSystem(BarButtonItem::System::Action));
    // The current photo redraws when its image arrives.
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        kPhotoLoadingDidEndNotification, [this](const platform::Notification& n) {
            auto p = currentPhoto();
            if (p && n.object.get() == static_cast<const void*>(p.get())) showCurrent();
        });
}

void PhotoBrowser::viewWillAppear(bool) {
    showCurrent();
}

void PhotoBrowser::showCurrent() {
    view();
    auto n = numberOfPhotos();
    setTitle(n ? std::to_string(current_ + 1) + " of " + std::to_string(n) : "");
    auto p = currentPhoto();
    caption_->setText(p ? p->caption() : "");
    if (!p) {
        status_->setText("");
        return;
    }
    auto image = p->underlyingImage();
    status_->setText(image ? "Image " + std::to_string(image->size()) + " bytes" : "Loading...");
    if (!image) p->loadUnderlyingImageAndNotify();
}

// ---- movie player ----

void MoviePlayerController::setLoadState(unsigned state) {
    loadState = state;
    platform::NotificationCenter::defaultCenter().post(kMoviePlayerLoadStateDidChangeNotification, shared_from_this());
}

void MoviePlayerController::finish(MovieFinishReason reason, const std::optional<platform::Error>& error) {
    if (reason != MovieFinishReason::PlaybackEnded || error) state_ = MoviePlaybackState::Stopped;
    platform::Value::Dict info;
    info[kMoviePlayerPlaybackDidFinishReasonUserInfoKey] = platform::Value::integer(static_cast<int>(reason));
    if (error) {
        platform::Value::Dict e;
        e["domain"] = platform::Value::text(error->domain);
        e["code"] = platform::Value::integer(error->code);
        e["description"] = platform::Value::text(error->description);
        auto reason = error->userInfo.find(kFailureReasonKey);
        if (reason != error->userInfo.end() && reason->second) e["failureReason"] = reason->second;
        info["error"] = platform::Value::dict(std::move(e));
    }
    platform::NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackDidFinishNotification, shared_from_this(),
                                                       std::move(info));
}

std::optional<platform::Error> MoviePlayerController::errorOf(const platform::Notification& n) {
    auto it = n.userInfo.find("error");
    if (it == n.userInfo.end() || !it->second || !it->second->asDict()) return std::nullopt;
    const auto& e = *it->second->asDict();
    auto field = [&](const char* k) -> platform::ValuePtr {
        auto f = e.find(k);
        return f == e.end() ? nullptr : f->second;
    };
    auto text = [&](const char* k) { return field(k) ? field(k)->textValue() : std::string(); };
    platform::Error err{
        text("domain"), field("code") ? static_cast<long>(field("code")->intValue()) : 0, text("description"), {}};
    if (auto r = field("failureReason")) err.userInfo[kFailureReasonKey] = r;
    return err;
}

MovieFinishReason MoviePlayerViewController::reasonOf(const platform::Notification& n) {
    auto it = n.userInfo.find(kMoviePlayerPlaybackDidFinishReasonUserInfoKey);
    return it == n.userInfo.end() || !it->second ? MovieFinishReason::PlaybackEnded
                                                 : static_cast<MovieFinishReason>(it->second->intValue());
}

MoviePlayerViewController::MoviePlayerViewController(std::string url)
    : player_(std::make_shared<MoviePlayerController>()) {
    player_->contentURL = std::move(url);
    finished_ = platform::NotificationCenter::defaultCenter().addObserver(
        kMoviePlayerPlaybackDidFinishNotification, [this](const platform::Notification& n) {
            if (n.object.get() != static_cast<const void*>(player_.get())) return;
            // A stream that ends by itself leaves the screen up; Done or an error closes it.
            if (MoviePlayerViewController::reasonOf(n) == MovieFinishReason::PlaybackEnded) return;
            if (presentingViewController()) dismissViewController(true);
        });
}

void MoviePlayerViewController::loadView() {
    setView(std::make_shared<View>(Screen::bounds()));
    addLabel(view(), 20, "Playing " + player_->contentURL.substr(0, player_->contentURL.find('?')));
    addButton(view(), 60, "Done", [p = std::weak_ptr(player_)] {
        if (auto player = p.lock()) player->finish(MovieFinishReason::UserExited);
    });
}

AudioSession& AudioSession::shared() {
    static AudioSession s;
    return s;
}

}  // namespace ui
