/*
 * Implements the state behind screens that show content or ask the person for something. The
 * program's calls set flags or store data; a later finish, cancel, pick or similar call changes
 * that state and reports through a weakly held delegate, a stored completion or a notification.
 * Many entry points begin with checkMain, and work that arrives on another thread or must wait a
 * turn is posted to platform::MainLoop. The availability switches, the current document, the print
 * controller and the pasteboard are program-wide statics, so what one screen leaves there is seen
 * by the next.
 */
#include "platform/ui/Content.h"

#include <strings.h>

#include <algorithm>

#include "platform/Dispatch.h"
#include "platform/Notifications.h"
#include "platform/PhotoLibrary.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/Modals.h"

namespace ui {

// --- web views

void URLRequest::setValue(const std::string& value, const std::string& field) {
    // Field names match without regard to case. Setting "accept" after "Accept" replaces the value
    // but keeps the first spelling and its place in the list, so a field set through here appears
    // once.
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), field.c_str()) == 0) {
            v = value;
            return;
        }
    headers.emplace_back(field, value);
}

// Hands back a copy; nullopt means the field was not set, which differs from a field set to an
// empty value.
std::optional<std::string> URLRequest::valueForField(const std::string& field) const {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), field.c_str()) == 0) return v;
    return std::nullopt;
}

namespace {
// A function-local static is built on first use, so it does not depend on the order in which other
// files' globals are initialised. The other switches here follow the same pattern.
bool& pagesLoadAtOnce() {
    static bool on = false;
    return on;
}
}  // namespace

// The switch is read when a load starts. Turning it on does not end a load already waiting, and
// turning it off does not withdraw an ending already posted.
void WebView::setLoadsAtOnce(bool on) {
    pagesLoadAtOnce() = on;
}
bool WebView::loadsAtOnce() {
    return pagesLoadAtOnce();
}

// Requests are appended and kept, so the size of loaded_ also serves as the number of the latest
// load. A request made during a load replaces it silently: the delegate hears nothing about the
// earlier one.
void WebView::loadRequest(URLRequest r) {
    checkMain("WebView::loadRequest");
    loaded_.push_back(std::move(r));
    loading_ = true;
    if (!pagesLoadAtOnce()) return;
    // This load, not a later one that replaced it, ends.
    std::weak_ptr<View> weak = weak_from_this();
    // Two loads in one turn get counts 1 and 2. When the tasks run the size is 2, so the first
    // does nothing and the second ends the load. If stopLoading came in between, finishLoad finds
    // loading_ false and returns.
    auto count = loaded_.size();
    platform::MainLoop::main().post([weak, count] {
        auto w = std::static_pointer_cast<WebView>(weak.lock());
        if (w && w->loaded_.size() == count) w->finishLoad();
    });
}

void WebView::stopLoading() {
    checkMain("WebView::stopLoading");
    if (!loading_) return;
    // A cancelled load reaches the delegate as a failure, so a delegate that shows errors has to
    // recognise this code. The request stays in loaded_, and request() still returns it.
    failLoad(platform::Error{"NSURLErrorDomain", -999, "cancelled", {}});
}

std::optional<URLRequest> WebView::request() const {
    if (loaded_.empty()) return std::nullopt;
    return loaded_.back();
}

void WebView::finishLoad() {
    checkMain("WebView::finishLoad");
    if (!loading_) return;
    // Cleared before the delegate is told, so the delegate can start a new load from its callback
    // without having that load's flag wiped afterwards. failLoad keeps the same order.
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
// An owning pointer: a controller that is previewing or showing its menu stays alive here even if
// its caller has dropped it.
std::shared_ptr<DocumentInteractionController>& currentDocument() {
    static std::shared_ptr<DocumentInteractionController> d;
    return d;
}
}  // namespace

// Controllers need a shared owner, because presenting and closing them call shared_from_this.
std::shared_ptr<DocumentInteractionController> DocumentInteractionController::withURL(std::string fileUrl) {
    auto d = std::make_shared<DocumentInteractionController>();
    d->url = std::move(fileUrl);
    return d;
}

std::shared_ptr<DocumentInteractionController> DocumentInteractionController::current() {
    return currentDocument();
}

// The screen the delegate returns is only tested for null. Flag and current slot are set before
// willBeginPreview, so the delegate already sees the preview as open. Taking the slot does not
// alter the flags of a controller that held it before.
bool DocumentInteractionController::presentPreview(bool) {
    checkMain("DocumentInteractionController::presentPreview");
    auto d = delegate.lock();
    if (!d || !d->viewControllerForPreview(*this)) return false;
    previewing_ = true;
    currentDocument() = shared_from_this();
    d->willBeginPreview(*this);
    return true;
}

// Unlike the preview, the menu needs no delegate, only a view to show it in.
bool DocumentInteractionController::presentOptionsMenuFromRect(Rect r, const ViewPtr& inView, bool) {
    checkMain("DocumentInteractionController::presentOptionsMenuFromRect");
    if (!inView) return false;
    menu_ = true;
    menuRect_ = r;
    currentDocument() = shared_from_this();
    return true;
}

void DocumentInteractionController::endPreview() {
    checkMain("DocumentInteractionController::endPreview");
    if (!previewing_) return;
    // Clearing the slot below may drop the last other owner; this pointer keeps the object alive
    // until the delegate call has returned.
    auto self = shared_from_this();
    previewing_ = false;
    // Preview and menu share one slot. With both open, ending the preview leaves the slot filled
    // and dismissMenu clears it later. The comparison spares another controller that has taken the
    // slot since.
    if (!menu_ && currentDocument() == self) currentDocument().reset();
    if (auto d = delegate.lock()) d->didEndPreview(*this);
}

void DocumentInteractionController::dismissMenu(bool) {
    checkMain("DocumentInteractionController::dismissMenu");
    if (!menu_) return;
    auto self = shared_from_this();
    // The counterpart of endPreview, with the flags swapped. menuRect_ is left as it was, so it
    // tells the last place, not whether a menu is open; isShowingMenu() tells that.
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
    // Closing the sheet or its popover may release its last owner, yet completionHandler is a
    // member and is still needed afterwards. The handler runs last, once closing has been
    // requested.
    auto self = shared_from_this();
    if (presentingViewController()) dismissViewController(true);
    // Shown in a popover (a tablet), the sheet closes its popover.
    if (auto pop = Popover::visible(); pop && pop->contentViewController() == self) pop->dismiss(true);
    if (completionHandler) completionHandler(type, completed);
}

void ActivityViewController::sketch(Sketch& s) {
    for (auto& i : activityItems) s.line("Share: " + i);
    std::weak_ptr<ViewController> weak = weak_from_this();
    s.button("cancel", "Cancel", [weak] {
        if (auto a = std::static_pointer_cast<ActivityViewController>(weak.lock())) a->finish("", false);
    });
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

// Refuses while a sheet is up or printing is switched off; the completion passed in is then
// dropped without being called. On success it is stored before the delegate hears of it, so a
// finish from inside that callback still reaches it.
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
    // The controller is shared and a dismissal keeps rect_, so a rectangle from an earlier
    // presentFromRect must be cleared here.
    rect_.reset();
    return show(std::move(c));
}

void PrintInteractionController::dismiss(bool) {
    // Dismissing counts as not printing: the completion receives false.
    finish(false);
}

void PrintInteractionController::finish(bool completed) {
    checkMain("PrintInteractionController::finish");
    if (!presented_) return;
    presented_ = false;
    // Moved to a local and the member emptied before anyone is told, since the delegate or the
    // completion may present again and store a new completion. That one must be neither
    // overwritten nor called here.
    auto c = std::move(completion_);
    completion_ = nullptr;
    if (auto d = delegate.lock()) d->didDismissPrinterOptions(*this);
    if (c) c(completed, std::nullopt);
}

// The single instance is never rebuilt, so a new field needs a line here or its value carries
// over. Printing availability is a static outside the object and is restored as well.
void PrintInteractionController::reset() {
    presented_ = false;
    rect_.reset();
    completion_ = nullptr;
    delegate.reset();
    printInfo = PrintInfo{};
    showsPageRange = false;
    printingItem.clear();
    printingAvailable() = true;
}

void PrintInteractionController::sketch(Sketch& s) {
    s.line("Print: " + (printInfo.jobName.empty() ? std::string("(untitled)") : printInfo.jobName));
    if (printInfo.duplex != PrintInfo::Duplex::None) s.line("Double-sided");
    // The controller is one for the program: it outlives every drawing.
    s.button("print", "Print", [this] { finish(true); });
    s.button("cancel", "Cancel", [this] { finish(false); });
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
    // The delegate may dismiss the composer and release its last owner during the call.
    auto self = shared_from_this();
    if (auto d = mailComposeDelegate.lock()) d->mailComposeDidFinish(*this, r, e);
}

void MailComposeViewController::sketch(Sketch& s) {
    s.title(subject.empty() ? "New Message" : subject);
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Builds one button action per result. The weak pointer keeps a drawn button from holding the
    // composer alive; a tap after it has gone does nothing.
    auto answer = [weak](MailComposeResult r) {
        return [weak, r] {
            if (auto m = std::static_pointer_cast<MailComposeViewController>(weak.lock())) m->finish(r);
        };
    };
    s.button("cancel", "Cancel", answer(MailComposeResult::Cancelled));
    s.button("send", "Send", answer(MailComposeResult::Sent));
    std::string to;
    // The separator goes before each address but the first: "a" and "b" give "a, b".
    for (auto& r : toRecipients) to += (to.empty() ? "" : ", ") + r;
    s.line("To: " + to);
    s.line("Subject: " + subject);
    s.line(body);
}

// --- pasteboard

Pasteboard& Pasteboard::general() {
    static Pasteboard p;
    return p;
}

void Pasteboard::setData(platform::Bytes data, const std::string& type) {
    checkMain("Pasteboard::setData");
    // Each write replaces the whole contents, so at most one type is held: setting text after an
    // image drops the image.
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
    // The map is ordered by key, so types come out sorted, not in the order they were set.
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
    // Only the camera can be reported missing; both photo sources are always available.
    return t != SourceType::Camera || cameraAvailable();
}

void ImagePickerController::setCameraAvailable(bool on) {
    cameraAvailable() = on;
}

void ImagePickerController::pick(platform::Bytes image) {
    checkMain("ImagePickerController::pick");
    // Keeps the picker alive while the delegate runs. Neither pick nor cancel takes it off the
    // screen; that is left to the delegate.
    auto self = shared_from_this();
    if (auto d = pickerDelegate.lock())
        d->didFinishPickingMedia(*this, {{kImagePickerOriginalImage, platform::Value::data(std::move(image))}});
}

void ImagePickerController::cancel() {
    checkMain("ImagePickerController::cancel");
    auto self = shared_from_this();
    if (auto d = pickerDelegate.lock()) d->didCancel(*this);
}

void ImagePickerController::sketch(Sketch& s) {
    bool camera = sourceType == SourceType::Camera;
    s.title(camera ? "Camera" : "Photos");
    s.line(camera ? "(the camera's picture)" : "(the photos)");
    std::weak_ptr<ViewController> weak = weak_from_this();
    s.button("cancel", "Cancel", [weak] {
        if (auto p = std::static_pointer_cast<ImagePickerController>(weak.lock())) p->cancel();
    });
}

void AssetsPickerController::select(const std::string& assetUrl) {
    checkMain("AssetsPickerController::select");
    auto it = std::find(selected_.begin(), selected_.end(), assetUrl);
    if (it != selected_.end()) {
        selected_.erase(it);  // a second tap takes it out again
        return;
    }
    // The toggle above runs first, so with single selection a tap on the chosen asset leaves
    // nothing selected, while a tap on another replaces it: "a" then "b" leaves only "b".
    if (!allowsMultipleSelection) selected_.clear();
    selected_.push_back(assetUrl);
}

void AssetsPickerController::done() {
    checkMain("AssetsPickerController::done");
    auto self = shared_from_this();
    // Done with nothing selected still reports a finished pick, with an empty list, and not a
    // cancel.
    if (auto d = pickerDelegate.lock()) d->didFinishPickingAssets(*this, selected_);
}

void AssetsPickerController::cancel() {
    checkMain("AssetsPickerController::cancel");
    auto self = shared_from_this();
    if (auto d = pickerDelegate.lock()) d->didCancel(*this);
}

void AssetsPickerController::viewWillAppear(bool animated) {
    NavigationController::viewWillAppear(animated);
    listCameraRoll();
    // The roll is listed at every appearance, but the observer is added once; otherwise each
    // return to the screen would add another listing per change.
    if (!libraryObserver_) {
        std::weak_ptr<ViewController> weak = weak_from_this();
        // Posted on the library's watcher thread; the rows live on the main thread.
        libraryObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
            platform::PhotoLibrary::kChangedNotification, [weak](const platform::Notification&) {
                platform::MainLoop::main().post([weak] {
                    if (auto p = std::static_pointer_cast<AssetsPickerController>(weak.lock())) p->listCameraRoll(true);
                });
            });
    }
}

void AssetsPickerController::listCameraRoll(bool again) {
    // A refresh of a finished listing stays Done, so its rows remain drawn. A first listing, or a
    // refresh after a failure, goes to Pending.
    if (!again || listing_ != Listing::Done) listing_ = Listing::Pending;
    // Numbers the listings so that late results can be told apart. If listing 1 is still running
    // when a change starts listing 2, the result of 1 finds generation_ at 2 and is dropped.
    auto generation = ++generation_;
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Filled on the library's thread, then handed to the main thread whole.
    auto found = std::make_shared<std::vector<Listed>>();
    auto deliver = [weak, generation, found](Listing outcome) {
        platform::MainLoop::main().post([weak, generation, found, outcome] {
            auto p = std::static_pointer_cast<AssetsPickerController>(weak.lock());
            if (!p || p->generation_ != generation) return;  // a newer listing is under way
            // Outcome and rows change in the same main-thread task, so a drawing never sees Done
            // with rows half filled. A failure empties the rows but leaves selected_ alone.
            p->listing_ = outcome;
            p->listed_ = outcome == Listing::Done ? std::move(*found) : std::vector<Listed>{};
        });
    };
    platform::AssetsLibrary::create()->enumerateGroups(
        platform::AssetsGroup::kGroupSavedPhotos,
        [found, deliver](const platform::GroupPtr& group, bool*) {
            // A null group marks the end of the enumeration; this is the point at which the
            // collected rows are delivered.
            if (!group) return deliver(Listing::Done);
            group->enumerateAssets(false, [&](const platform::AssetPtr& a, std::size_t, bool*) {
                auto rep = a->defaultRepresentation();
                // An asset without a representation has no file name, so its identifier labels the
                // row.
                found->push_back({a->url(), rep ? rep->filename() : a->identifier()});
            });
        },
        [deliver](const platform::Error&) { deliver(Listing::Failed); });
}

void AssetsPickerController::sketch(Sketch& s) {
    s.title(platform::PhotoLibrary::groupName());
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<AssetsPickerController>(weak.lock()); };
    s.button("cancel", "Cancel", [self] {
        if (auto p = self()) p->cancel();
    });
    s.button("done", "Done", [self] {
        if (auto p = self()) p->done();
    });
    // Title and buttons are drawn before these early returns, so the person can still cancel while
    // the roll is loading or unavailable.
    if (listing_ == Listing::Pending) return s.line("(loading...)");
    if (listing_ == Listing::Failed) return s.line("(no access to the photos)");
    if (listed_.empty()) return s.line("(no photos)");
    for (std::size_t i = 0; i < listed_.size(); ++i) {
        auto url = listed_[i].url;
        bool chosen = std::find(selected_.begin(), selected_.end(), url) != selected_.end();
        // Rows count from 1, so index 0 is "p1". The action captures the address, not the index,
        // so a tap still names the same asset if a new listing has shifted the rows.
        s.row("p" + std::to_string(i + 1), listed_[i].fileName, chosen, [self, url] {
            if (auto p = self()) p->select(url);
        });
    }
    if (showsNumberSelected && !selected_.empty()) s.line(std::to_string(selected_.size()) + " selected");
}

// --- photo browser

std::size_t PhotoBrowser::numberOfPhotos() {
    auto d = browserDelegate.lock();
    return d ? d->numberOfPhotos(*this) : 0;
}

void PhotoBrowser::setCurrentPhotoIndex(std::size_t i) {
    checkMain("PhotoBrowser::setCurrentPhotoIndex");
    std::size_t n = numberOfPhotos();
    // With 5 photos, asking for 9 gives index 4. Zero photos is handled apart, because n - 1 on an
    // unsigned zero would wrap to a huge number.
    index_ = n == 0 ? 0 : std::min(i, n - 1);
    // Off screen only the title changes; the photo is loaded when viewWillAppear runs.
    showPage(isOnScreen());
}

std::shared_ptr<BrowserPhoto> PhotoBrowser::currentPhoto() {
    auto d = browserDelegate.lock();
    // The delegate's count can shrink after index_ was set, so the index is checked again before a
    // photo is asked for.
    if (!d || index_ >= d->numberOfPhotos(*this)) return nullptr;
    return d->photoAtIndex(*this, index_);
}

void PhotoBrowser::viewWillAppear(bool) {
    showPage(true);
}

void PhotoBrowser::showPage(bool load) {
    std::size_t n = numberOfPhotos();
    // Index 1 of 5 photos reads "2 of 5"; with one photo or none the title is empty.
    navigationItem().title = n > 1 ? std::to_string(index_ + 1) + " of " + std::to_string(n) : std::string();
    if (!load) return;
    // A photo that already has its image is not loaded again when its page comes back.
    if (auto p = currentPhoto(); p && !p->underlyingImage()) p->loadUnderlyingImageAndNotify();
}

// --- movie player

void MoviePlayer::prepareToPlay() {
    checkMain("MoviePlayer::prepareToPlay");
    // Set before the notification, so an observer already finds the player prepared.
    prepared = true;
    loadStateChanged();
}

void MoviePlayer::loadStateChanged() {
    // Locking the weak pointer yields null for a player without a shared owner, where
    // shared_from_this would throw.
    platform::NotificationCenter::defaultCenter().post(kMoviePlayerLoadStateDidChangeNotification,
                                                       weak_from_this().lock());
}

void MoviePlayer::play() {
    checkMain("MoviePlayer::play");
    // Only the first play prepares and posts the load state; that notification goes out before
    // playbackState becomes Playing.
    if (!prepared) prepareToPlay();
    playbackState = PlaybackState::Playing;
}

// Changes the state only; the notification that playback ended comes from finish.
void MoviePlayer::stop() {
    checkMain("MoviePlayer::stop");
    playbackState = PlaybackState::Stopped;
}

void MoviePlayer::finish(int reason, platform::OptError error) {
    checkMain("MoviePlayer::finish");
    playbackState = PlaybackState::Stopped;
    platform::Value::Dict info{{kMoviePlayerPlaybackDidFinishReasonUserInfoKey, platform::Value::integer(reason)}};
    // Only the description travels, as text. The key is absent when there was no error, so
    // observers must test for it.
    if (error) info["error"] = platform::Value::text(error->description);
    platform::NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackDidFinishNotification,
                                                       weak_from_this().lock(), info);
}

std::shared_ptr<MoviePlayerViewController> MoviePlayerViewController::withContentURL(std::string url) {
    auto m = std::make_shared<MoviePlayerViewController>();
    // Sets the address only; the player is not prepared until prepareToPlay or play is called.
    m->moviePlayer->contentURL = std::move(url);
    return m;
}

}  // namespace ui
