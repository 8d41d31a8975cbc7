#include "platform/ui/Content.h"

#include <strings.h>

#include <algorithm>

#include "platform/Notifications.h"
#include "platform/ui/MainThread.h"

namespace ui {

// --- web views

void URLRequest::setValue(const std::string& value, const std::string& field) {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), field.c_str()) == 0) {
            v = value;
            return;
        }
    headers.emplace_back(field, value);
}

std::optional<std::string> URLRequest::valueForField(const std::string& field) const {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), field.c_str()) == 0) return v;
    return std::nullopt;
}

void WebView::loadRequest(URLRequest r) {
    checkMain("WebView::loadRequest");
    loaded_.push_back(std::move(r));
    loading_ = true;
}

void WebView::stopLoading() {
    checkMain("WebView::stopLoading");
    if (!loading_) return;
    failLoad(platform::Error{"NSURLErrorDomain", -999, "cancelled", {}});
}

std::optional<URLRequest> WebView::request() const {
    if (loaded_.empty()) return std::nullopt;
    return loaded_.back();
}

void WebView::finishLoad() {
    checkMain("WebView::finishLoad");
    if (!loading_) return;
    loading_ = false;
    if (auto d = delegate.lock()) d->webViewDidFinishLoad(*this);
}

void WebView::failLoad(const platform::Error& e) {
    checkMain("WebView::failLoad");
    if (!loading_) return;
    loading_ = false;
    if (auto d = delegate.lock()) d->webViewDidFailLoad(*this, e);
}

// --- document interaction

namespace {
std::shared_ptr<DocumentInteractionController>& currentDocument() {
    static std::shared_ptr<DocumentInteractionController> d;
    return d;
}
}  // namespace

std::shared_ptr<DocumentInteractionController> DocumentInteractionController::withURL(std::string fileUrl) {
    auto d = std::make_shared<DocumentInteractionController>();
    d->url = std::move(fileUrl);
    return d;
}

std::shared_ptr<DocumentInteractionController> DocumentInteractionController::current() {
    return currentDocument();
}

bool DocumentInteractionController::presentPreview(bool) {
    checkMain("DocumentInteractionController::presentPreview");
    auto d = delegate.lock();
    if (!d || !d->viewControllerForPreview(*this)) return false;
    previewing_ = true;
    currentDocument() = shared_from_this();
    d->willBeginPreview(*this);
    return true;
}

bool DocumentInteractionController::presentOptionsMenuFromRect(Rect, const ViewPtr& inView, bool) {
    checkMain("DocumentInteractionController::presentOptionsMenuFromRect");
    if (!inView) return false;
    menu_ = true;
    currentDocument() = shared_from_this();
    return true;
}

void DocumentInteractionController::endPreview() {
    checkMain("DocumentInteractionController::endPreview");
    if (!previewing_) return;
    auto self = shared_from_this();
    previewing_ = false;
    if (!menu_ && currentDocument() == self) currentDocument().reset();
    if (auto d = delegate.lock()) d->didEndPreview(*this);
}

void DocumentInteractionController::dismissMenu(bool) {
    checkMain("DocumentInteractionController::dismissMenu");
    if (!menu_) return;
    auto self = shared_from_this();
    menu_ = false;
    if (!previewing_ && currentDocument() == self) currentDocument().reset();
    if (auto d = delegate.lock()) d->didDismissOptionsMenu(*this);
}

// --- share sheet

std::shared_ptr<ActivityViewController> ActivityViewController::withItems(std::vector<std::string> items) {
    auto a = std::make_shared<ActivityViewController>();
    a->activityItems = std::move(items);
    return a;
}

void ActivityViewController::finish(const std::string& type, bool completed) {
    checkMain("ActivityViewController::finish");
    auto self = shared_from_this();
    if (presentingViewController()) dismissViewController(true);
    if (completionHandler) completionHandler(type, completed);
}

// --- printing

namespace {
bool& printingAvailable() {
    static bool on = true;
    return on;
}
}  // namespace

PrintInteractionController& PrintInteractionController::shared() {
    static PrintInteractionController p;
    return p;
}

bool PrintInteractionController::isPrintingAvailable() {
    return printingAvailable();
}
void PrintInteractionController::setPrintingAvailable(bool on) {
    printingAvailable() = on;
}

bool PrintInteractionController::show(Completion c) {
    checkMain("PrintInteractionController::present");
    if (presented_ || !printingAvailable()) return false;
    presented_ = true;
    completion_ = std::move(c);
    if (auto d = delegate.lock()) d->didPresentPrinterOptions(*this);
    return true;
}

bool PrintInteractionController::presentFromRect(Rect r, const ViewPtr&, bool, Completion c) {
    rect_ = r;
    return show(std::move(c));
}

bool PrintInteractionController::present(bool, Completion c) {
    rect_.reset();
    return show(std::move(c));
}

void PrintInteractionController::dismiss(bool) {
    finish(false);
}

void PrintInteractionController::finish(bool completed) {
    checkMain("PrintInteractionController::finish");
    if (!presented_) return;
    presented_ = false;
    auto c = std::move(completion_);
    completion_ = nullptr;
    if (auto d = delegate.lock()) d->didDismissPrinterOptions(*this);
    if (c) c(completed, std::nullopt);
}

// --- mail

namespace {
bool& mailAvailable() {
    static bool on = true;
    return on;
}
}  // namespace

bool MailComposeViewController::canSendMail() {
    return mailAvailable();
}
void MailComposeViewController::setCanSendMail(bool on) {
    mailAvailable() = on;
}

void MailComposeViewController::finish(MailComposeResult r, platform::OptError e) {
    checkMain("MailComposeViewController::finish");
    auto self = shared_from_this();
    if (auto d = mailComposeDelegate.lock()) d->mailComposeDidFinish(*this, r, e);
}

// --- pasteboard

Pasteboard& Pasteboard::general() {
    static Pasteboard p;
    return p;
}

void Pasteboard::setData(platform::Bytes data, const std::string& type) {
    checkMain("Pasteboard::setData");
    items_.clear();
    items_[type] = std::move(data);
}

std::optional<platform::Bytes> Pasteboard::dataForType(const std::string& type) const {
    auto it = items_.find(type);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Pasteboard::types() const {
    std::vector<std::string> out;
    for (auto& [k, v] : items_) out.push_back(k);
    return out;
}

// --- pickers

namespace {
bool& cameraAvailable() {
    static bool on = true;
    return on;
}
}  // namespace

bool ImagePickerController::isSourceTypeAvailable(SourceType t) {
    return t != SourceType::Camera || cameraAvailable();
}

void ImagePickerController::setCameraAvailable(bool on) {
    cameraAvailable() = on;
}

void ImagePickerController::pick(platform::Bytes image) {
    checkMain("ImagePickerController::pick");
    auto self = shared_from_this();
    if (auto d = pickerDelegate.lock())
        d->didFinishPickingMedia(*this, {{kImagePickerOriginalImage, platform::Value::data(std::move(image))}});
}

void ImagePickerController::cancel() {
    checkMain("ImagePickerController::cancel");
    auto self = shared_from_this();
    if (auto d = pickerDelegate.lock()) d->didCancel(*this);
}

void AssetsPickerController::select(const std::string& assetUrl) {
    checkMain("AssetsPickerController::select");
    auto it = std::find(selected_.begin(), selected_.end(), assetUrl);
    if (it != selected_.end()) {
        selected_.erase(it);  // a second tap takes it out again
        return;
    }
    if (!allowsMultipleSelection) selected_.clear();
    selected_.push_back(assetUrl);
}

void AssetsPickerController::done() {
    checkMain("AssetsPickerController::done");
    auto self = shared_from_this();
    if (auto d = pickerDelegate.lock()) d->didFinishPickingAssets(*this, selected_);
}

void AssetsPickerController::cancel() {
    checkMain("AssetsPickerController::cancel");
    auto self = shared_from_this();
    if (auto d = pickerDelegate.lock()) d->didCancel(*this);
}

// --- photo browser

std::size_t PhotoBrowser::numberOfPhotos() {
    auto d = browserDelegate.lock();
    return d ? d->numberOfPhotos(*this) : 0;
}

void PhotoBrowser::setCurrentPhotoIndex(std::size_t i) {
    checkMain("PhotoBrowser::setCurrentPhotoIndex");
    std::size_t n = numberOfPhotos();
    index_ = n == 0 ? 0 : std::min(i, n - 1);
    showPage(isOnScreen());
}

std::shared_ptr<BrowserPhoto> PhotoBrowser::currentPhoto() {
    auto d = browserDelegate.lock();
    if (!d || index_ >= d->numberOfPhotos(*this)) return nullptr;
    return d->photoAtIndex(*this, index_);
}

void PhotoBrowser::viewWillAppear(bool) {
    showPage(true);
}

void PhotoBrowser::showPage(bool load) {
    std::size_t n = numberOfPhotos();
    navigationItem().title = n > 1 ? std::to_string(index_ + 1) + " of " + std::to_string(n) : std::string();
    if (!load) return;
    if (auto p = currentPhoto(); p && !p->underlyingImage()) p->loadUnderlyingImageAndNotify();
}

// --- movie player

void MoviePlayer::prepareToPlay() {
    checkMain("MoviePlayer::prepareToPlay");
    prepared = true;
    loadStateChanged();
}

void MoviePlayer::loadStateChanged() {
    platform::NotificationCenter::defaultCenter().post(kMoviePlayerLoadStateDidChangeNotification,
                                                       weak_from_this().lock());
}

void MoviePlayer::play() {
    checkMain("MoviePlayer::play");
    if (!prepared) prepareToPlay();
    playbackState = PlaybackState::Playing;
}

void MoviePlayer::stop() {
    checkMain("MoviePlayer::stop");
    playbackState = PlaybackState::Stopped;
}

void MoviePlayer::finish(int reason, platform::OptError error) {
    checkMain("MoviePlayer::finish");
    playbackState = PlaybackState::Stopped;
    platform::Value::Dict info{{kMoviePlayerPlaybackDidFinishReasonUserInfoKey, platform::Value::integer(reason)}};
    if (error) info["error"] = platform::Value::text(error->description);
    platform::NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackDidFinishNotification,
                                                       weak_from_this().lock(), info);
}

std::shared_ptr<MoviePlayerViewController> MoviePlayerViewController::withContentURL(std::string url) {
    auto m = std::make_shared<MoviePlayerViewController>();
    m->moviePlayer->contentURL = std::move(url);
    return m;
}

}  // namespace ui
