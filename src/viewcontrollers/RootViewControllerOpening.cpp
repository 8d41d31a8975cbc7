// Opening rows of the list screen: folder-like nodes in a new screen, files in the photo
// browser, a document preview, the stream player or the open-in menu, from a local copy
// that the download cache holds or that is downloaded first behind the overlay.
#include <algorithm>
#include <chrono>
#include <utility>

#include "client/Dialogs.h"
#include "client/KAnalytics.h"
#include "client/KFTP.h"
#include "client/KavloUtil.h"
#include "client/KftpState.h"
#include "client/QueryParams.h"
#include "files/CurrentListing.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "files/KFileDownloadCache.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Url.h"
#include "platform/ui/Media.h"
#include "upload/Uploader.h"
#include "viewcontrollers/FileActionHandler.h"
#include "viewcontrollers/KActionSheet.h"
#include "viewcontrollers/RootViewController.h"

namespace kavlo {

namespace {

// Escaped, so that a name with a blank or "#" still makes one address.
std::string fileUrl(const std::string& path) {
    return platform::Url::fileUrl(path).absoluteString();
}

// The domain is compared as well as the code, since the same number in another error domain would
// mean something else.
bool isChecksumMismatch(const platform::OptError& e) {
    return e && e->domain == KDownloadError::kDomain && e->code == KDownloadError::kChecksumMismatch;
}

}  // namespace

// ---- tap routing ----

void RootViewController::openRow(const File::Ptr& file) {
    if (!file) return;
    // The row of an upload with no try on its way (refused, or waiting on the back-off)
    // offers to retry or remove it; a row with an operation under way ignores taps.
    if (Uploader::offerRetryOrRemove(file->remotePath())) return;
    if (!KftpState::sharedManager().isIdle(file->remotePath())) return;
    if (file->isFile()) {
        // The first test that accepts the file decides, so the order matters: a file that both the
        // image and the document test accept opens in the photo browser.
        if (FileActionHandler::wantsImageViewerForFile(*file)) {
            StartPresentingImageForFile(file);
        } else if (FileActionHandler::wantsDocumentViewerForFile(*file)) {
            openFileIn(file, true);
        } else if (FileActionHandler::wantsAudioPlayerForFile(*file)) {
            streamFileToMediaPlayer(file);
        } else if (FileActionHandler::wantsMediaPlayerForFile(*file)) {
            // Other sound is lowered while a media file plays; moviePlaybackDidFinish changes this
            // to mixing when playback ends. The audio branch above leaves the session as it is.
            ui::AudioSession::shared().setCategory(ui::kAudioSessionCategoryPlayback, ui::AudioSession::DuckOthers);
            streamFileToMediaPlayer(file);
        } else {
            // A file that none of the tests accept gets the open-in menu instead of a preview.
            openFileIn(file, false);
        }
        return;
    }
    auto next = RootViewController::initWithFile(file, managedObjectContext, false);
    // The mark is handed from screen to screen: one pushed from the sync folder gets it, and so
    // does one pushed from a screen already marked, so it reaches any depth of folders.
    if (isSyncFolder() || isChildOfKavlocloudFolder()) next->setIsChildOfKavlocloudFolder(true);
    if (auto nav = navigationController()) nav->pushViewController(next, true);
}

// A tap on the icon is treated as a tap on the row: the row is selected without animation and
// didSelectRow is called by hand, so both go the same way. A cell without a file, or whose file
// has no row now, is ignored.
void RootViewController::iconPressedForCell(FileCell& cell) {
    auto file = cell.file();
    auto p = file ? create_index(*file) : std::nullopt;
    if (!p) return;
    auto table = tableView();
    table->selectRow(p, false, ui::ScrollPosition::None);
    didSelectRow(*table, *p);
}

// ---- openings ----

const std::shared_ptr<Openings>& RootViewController::openings() {
    // Made on first use rather than in the constructor, because shared_from_this needs a screen
    // that a shared_ptr already owns.
    if (!openings_) openings_ = Openings::forScreen(shared_from_this());
    return openings_;
}

// Starts the wait for one tap. The caller keeps the returned opening and asks finish() before it
// shows anything; false there means that nobody waits for the result any more. A null file is
// entered under an empty path.
std::shared_ptr<Opening> RootViewController::beginOpening(const File::Ptr& file, bool supersedes) {
    // The overlay of the opening this one supersedes goes; its request goes on quietly.
    if (supersedes)
        if (auto earlier = std::exchange(openingHud_, nullptr)) hideOverlay(earlier);
    return openings()->begin(file ? file->remotePath() : std::string(), supersedes);
}

// The namespace has to be written out: inside the class the plain name finds this member, which
// hides the free function and takes no argument.
bool RootViewController::isDisplayed() {
    return kavlo::isDisplayed(*this);
}

// Ties the overlay to the opening, so a caller need not hide it on each of its ways out. The end
// block holds this very overlay but the screen only weakly, so a pending request does not keep a
// closed screen alive.
std::shared_ptr<ui::ProgressHUD> RootViewController::raiseOpeningOverlay(const std::shared_ptr<Opening>& opening,
                                                                         const File::Ptr& file, bool download) {
    auto hud = download ? startDownloadHud(file) : startRequestHud(file);
    openingHud_ = hud;
    std::weak_ptr<RootViewController> weak = self();
    opening->whenEnded([weak, hud](const Opening&) {
        if (auto s = weak.lock()) s->endOpeningOverlay(hud);
    });
    return hud;
}

// The overlay is taken by value on purpose. printInteractionControllerDidPresentPrinterOptions
// passes openingHud_ itself, and with a reference the reset below would empty the argument before
// hideOverlay could use it.
void RootViewController::endOpeningOverlay(std::shared_ptr<ui::ProgressHUD> hud) {
    // The member is cleared only if it still holds this overlay. When a later opening has put its
    // own there, the end of the earlier one must not make the screen forget it.
    if (hud && openingHud_ == hud) openingHud_.reset();
    hideOverlay(hud);
}

void RootViewController::fileGoneElsewhere(const std::string& remotePath, const std::string& title) {
    KLOG("{} is not on the service any more: its folder is listed again", remotePath);
    Dialogs::alert(title, platform::localized("The file has been deleted"), platform::localized("Ok"), self());
    // The listing takes the row away; a folder gone with its file is not said a second time.
    if (Root && viewType == RootViewTypeFolder) goneSaid_ = Root->remotePath();
    // Asked for last, so that goneSaid_ is already set when the listing answers.
    getUpdate();
}

// True means that the caller must stop; the user has been told by then. A null file counts as
// deleted, and either of the two deletion flags is enough.
bool RootViewController::openingOfDeletedFile(const File::Ptr& file, const std::string& title) {
    if (file && !file->isDeleted() && !file->deleted()) return false;
    KLOG("{} was deleted meanwhile: nothing is opened or sent", file ? file->remotePath() : std::string("A file"));
    Dialogs::alert(title, platform::localized("The file has been deleted"), platform::localized("Ok"), self());
    return true;
}

// ---- opening from a local copy ----

void RootViewController::openFileIn(const File::Ptr& file, bool wantsPreview) {
    if (!file) return;
    KLOG("File: {}, preview: {}", file->remotePath(), wantsPreview ? "true" : "false");
    auto meta = KDownloadMetaData::initWithFile(*file);
    if (!meta.Valid()) {
        KSYSLOG("{} Invalid metadata {}", __func__, file->remotePath());
        return;
    }
    // Begun only once the metadata is known to be valid, so a row that cannot be downloaded does
    // not disturb an opening already under way.
    auto opening = beginOpening(file);
    std::weak_ptr<RootViewController> weak = self();
    // Runs for a cached copy as well as for a finished download. It holds the opening strongly and
    // the screen weakly: if the screen is gone, nothing is shown.
    auto completion = [weak, file, wantsPreview, opening](const KDownloadMetaData&, const std::string& localPath) {
        auto s = weak.lock();
        if (!s) return;
        // A good copy ends the retry described in the error block. The mark is cleared even if the
        // opening is too late, so a later mismatch of the same file gets its own retry.
        s->reopenedPath_.reset();
        // Too late: the content waits in the cache for the next tap.
        if (!opening->finish()) return;
        if (s->openingOfDeletedFile(file, platform::localized(wantsPreview ? "Error" : "Cannot share file"))) return;
        s->presentDocument(localPath, wantsPreview, file);
    };
    auto error = [weak, file, wantsPreview, opening](const KDownloadMetaData& m, const platform::OptError& e) {
        auto s = weak.lock();
        if (!s) return;
        // A refusal by the service has had its own alert already: one alert per failure.
        auto& refused = s->refusedDownloads_;
        // FileDownloadCompletedButError enters the path when it shows its alert. The entry is used
        // up here; if it stayed, the next failure of the same file would go untold.
        const bool alerted = std::find(refused.begin(), refused.end(), m.RemotePath) != refused.end();
        if (alerted) refused.erase(std::find(refused.begin(), refused.end(), m.RemotePath));
        // The row's checksum is not the service's any more (another device wrote the
        // file): the folder is listed again and the file as it is now is opened.
        const bool again = s->reopenedPath_ == m.RemotePath;
        // reopenChanged sets this path just before it opens the file again. If that second
        // download of, say, "/a/x.pdf" mismatches too, "again" is true and the error is shown,
        // which stops an endless round of listing and downloading.
        s->reopenedPath_.reset();
        if (!alerted && !again && isChecksumMismatch(e) && opening->waited() && s->isDisplayed()) {
            // The opening is handed on unfinished, so its overlay stays up during the listing;
            // reopenChanged finishes it.
            s->reopenChanged(file, m.Checksum, opening, [wantsPreview](RootViewController& me, const File::Ptr& now) {
                me.openFileIn(now, wantsPreview);
            });
            return;
        }
        // finish() has to come first in this condition. Behind the other tests it would be skipped
        // for a failure already told or a cancelled download, and the opening would stay
        // unfinished with its overlay up.
        if (!opening->finish() || alerted || isCancelledEnd(e)) return;
        if (isNotFoundEnd(e)) {
            s->fileGoneElsewhere(m.RemotePath, platform::localized("Error downloading file"));
            return;
        }
        Dialogs::alertView("Error downloading file", e ? e->description : std::string(), "Ok");
    };
    auto cancel = [opening](const KDownloadMetaData&) { opening->cancel("its download was cancelled"); };

    auto cache = KFileDownloadCache::instance();
    // The copy is looked up by name and checksum together, so a row listed with a new checksum
    // does not get the old content.
    if (cache && cache->containsFile(meta.FileName(), meta.Checksum)) {
        KFileDownloadCache::pokeChecksum(meta.Checksum);
        // Called directly, before any overlay is raised, so a cached file opens without one. The
        // checks for a late opening and a deleted row still apply.
        completion(meta, cache->pathForfile(meta.FileName(), meta.Checksum));
        return;
    }
    raiseOpeningOverlay(opening, file, true);
    // A delete of the row asked meanwhile calls the download off.
    const auto path = file->remotePath();
    // Only a cancelled opening stops the transfer. One that ends by finish() leaves the downloader
    // alone.
    opening->whenEnded([path](const Opening& o) {
        if (o.cancelled()) KFileDownloader::instance()->Cancel(path);
    });
    // Started last, so that the overlay and the end blocks are in place however soon one of the
    // callbacks comes. The screen itself is passed too, for the FileDownload callbacks further
    // down.
    KFileDownloader::instance()->StartFileDownload(meta, nullptr, self(), completion, error, cancel);
}

void RootViewController::presentDocument(const std::string& localPath, bool preview, const File::Ptr& file) {
    // Held in a member because the controller has to outlive this call; didEndPreview or
    // didDismissOptionsMenu lets it go. The delegate is set before presenting, since
    // viewControllerForPreview supplies the screen to present from.
    documentInteractionController = ui::DocumentInteractionController::withURL(fileUrl(localPath));
    documentInteractionController->delegate = self();
    if (preview) {
        documentInteractionController->presentPreview(true);
        return;
    }
    auto table = tableView();
    ui::Rect rect = table->bounds();
    // On an iPad the menu points at the row of the file. Without a row, or on other devices, the
    // bounds of the whole table are used.
    if (KavloUtil::isIpad() && file)
        if (auto p = create_index(*file)) rect = table->rectForRow(*p);
    KSYSLOG("{} Setting color", __func__);
    documentInteractionController->presentOptionsMenuFromRect(rect, table, true);
}

void RootViewController::reopenChanged(const File::Ptr& file, const std::string& checksum,
                                       const std::shared_ptr<Opening>& opening,
                                       std::function<void(RootViewController&, const File::Ptr&)> reopen) {
    const auto path = file->remotePath();
    // The parent folder is all that stands before the last slash: "/a/b/x.pdf" gives "/a/b", and
    // "/x.pdf" at the top gives an empty string.
    const auto folder = path.substr(0, path.rfind('/'));
    KLOG("{} is not the file of its row any more: listing {} again", path, folder);
    std::weak_ptr<RootViewController> weak = self();
    whenListed(folder, [weak, path, checksum, opening, reopen = std::move(reopen)](const ListingEnd& end) {
        const bool ok = end.ok;
        auto s = weak.lock();
        if (!s) return;
        // Done before the opening is asked, so the rows show the new listing even if the user has
        // stopped waiting.
        if (s->isViewLoaded()) s->tableView()->reloadData();
        // Ends the first opening and its overlay here, because the reopen below begins an opening
        // of its own.
        if (!opening->finish()) return;
        // Looked up again by path, so that what follows judges the file as the listing left it and
        // not the one tapped.
        auto now = s->managedObjectContext ? KFS::getFile(path, *s->managedObjectContext) : nullptr;
        // A missing file counts as deleted only after a listing that succeeded; a failed one
        // proves nothing about the file.
        if (ok && (!now || now->isDeleted() || now->deleted())) {
            Dialogs::alertView(platform::localized("Error downloading file"),
                               platform::localized("The file has been deleted"), platform::localized("Ok"));
            return;
        }
        // If the listing still gives the checksum that has just failed, another download would be
        // measured against the same value, so the mismatch is reported instead. Testing "ok" first
        // also protects "now", which may be null after a failed listing but not after a good one.
        if (!ok || now->md5().empty() || now->md5() == checksum) {
            Dialogs::alertView("Error downloading file", "Downloaded file does not match its checksum", "Ok");
            return;
        }
        // Must be set before the reopen: a cached copy completes within that call and clears the
        // mark, and setting it afterwards would leave a stale one that denies a later retry.
        s->reopenedPath_ = path;
        reopen(*s, now);
    });
}

// ---- download callbacks ----

File::Ptr RootViewController::childWithPath(const std::string& remotePath) {
    if (!Root) return nullptr;
    for (auto& child : Root->get(File::kChildren))
        if (child && child->remotePath() == remotePath) return child;
    return nullptr;
}

void RootViewController::FileDownloadStarted(const KDownloadMetaData& meta) {
    // The opening that asked for the download raised its overlay before it started; a
    // download nobody here waits for any more raises none.
    KLOG("Download of {} started", meta.RemotePath);
}

void RootViewController::FileDownloadProgress(const KDownloadMetaData& meta, std::int64_t received,
                                              std::int64_t expected) {
    // Only the overlay of this download shows its progress; none is raised for it.
    if (expected <= 0 || !hud_ || !CurrentDownload || CurrentDownload->remotePath() != meta.RemotePath) return;
    // Both sides are cast before dividing: 512 of 2048 bytes gives 0.25, where whole numbers would
    // give 0 until the end.
    hud_->progress = static_cast<float>(received) / static_cast<float>(expected);
}

void RootViewController::FileDownloadCompleted(const KDownloadMetaData& meta,
                                               const std::shared_ptr<KDownloadRequestData>& requestData) {
    // The overlay goes with the request's own blocks, not here.
    auto node = childWithPath(meta.RemotePath);
    if (!node) {
        KLOG("{} Unable to find file {}", __func__, meta.RemotePath);
        return;
    }
    // Marked and saved before the display check, so the local copy is recorded even when nothing
    // opens.
    node->setIsLocal(true);
    if (managedObjectContext) SaveShit(*managedObjectContext);
    // Without request data there is nothing to open from here; openFileIn does its presenting in
    // its own completion block.
    if (!requestData || requestData->values.empty()) return;
    if (!isDisplayed()) {
        KLOG("{} downloaded while its screen is not on display: nothing opens", meta.RemotePath);
        return;
    }
    const auto& values = requestData->values;
    if (values.count("GENERICVIEW")) {
        auto fc = values.find("FC");
        // A missing or empty type is read as -1.
        const auto type = fc != values.end() && fc->second ? fc->second->intValue() : -1;
        if (type == kFileTypeVideo) {
            KLOG("HANDLE MOVIE FFS");
        } else if (type == kFileTypeAudio) {
            KLOG("HANDLE MUSIC FFS");
        } else {
            presentDocument(node->localPath(), true, node);
        }
    } else if (values.count("IMAGEOPEN") || values.count("GENERICOPEN")) {
        showShareSheet(node->localPath(), node);
    } else if (values.count("IMAGESAVE")) {
        KLOG("SAVE IMAGE");
    }
}

void RootViewController::FileDownloadCompletedButError(const KDownloadMetaData& meta, const platform::OptError& error) {
    // Told only while the opening that asked for it still waits here.
    if (!CurrentDownload || CurrentDownload->remotePath() != meta.RemotePath || !isDisplayed()) {
        KLOG("The download of {} was refused; nobody waits for it here", meta.RemotePath);
        return;
    }
    // Not found: the file is not on the service any more (deleted on another device).
    // The download's own end tells it.
    if (isNotFoundEnd(error)) return;
    // Tells the error block of openFileIn to stay silent, which works only if this callback runs
    // before that block. A not-found error has returned above without an entry, because there the
    // block gives the alert itself.
    refusedDownloads_.push_back(meta.RemotePath);
    Dialogs::alertView(platform::localized("Sorry"),
                       platform::localized("The file could not be downloaded due to a problem on the server"),
                       platform::localized("Close"));
}

void RootViewController::showShareSheet(const std::string& localPath, const File::Ptr& file) {
    KLOG("Activity view shit...");
    activityView = ui::ActivityViewController::withItems({fileUrl(localPath)});
    if (KavloUtil::isIpad()) {
        // The popover is kept in a member; a local pointer alone would give it up when this method
        // returns. Its delegate is weak, so screen and popover do not keep each other alive.
        popOver = std::make_shared<ui::Popover>(activityView);
        popOver->delegate = std::weak_ptr<ui::PopoverDelegate>(self());
        ui::Rect rect = view()->bounds();
        if (auto p = file ? create_index(*file) : std::nullopt) rect = tableView()->rectForRow(*p);
        popOver->presentFromRect(rect, view(), ui::ArrowDirection::Any, true);
    } else {
        presentViewController(activityView, true);
    }
}

// ---- streaming ----

void RootViewController::streamFileToMediaPlayer(const File::Ptr& file) {
    if (!file) return;
    // One player at a time: a tap while a token is on its way or a player is up would
    // start a second player behind the first.
    if (!pendingStreams_.empty() || streamPlayerController) {
        KLOG("A stream is starting or playing already; {} waits", file->remotePath());
        return;
    }
    // Entered before the token is asked for, so a second tap during the wait is already refused.
    pendingStreams_.push_back(file->remotePath());
    auto opening = beginOpening(file);
    std::weak_ptr<RootViewController> weak = self();
    // However it ends (its token, a logout, a delete of the row), the next tap may stream.
    opening->whenEnded([weak, path = file->remotePath()](const Opening&) {
        auto s = weak.lock();
        if (!s) return;
        auto& pending = s->pendingStreams_;
        pending.erase(std::remove(pending.begin(), pending.end(), path), pending.end());
    });
    const bool asked = KFTP::instance().GETTokenWithBlock([weak, file, opening](const std::optional<std::string>& token,
                                                                                const platform::OptError& error) {
        auto s = weak.lock();
        if (!s) return;
        // A player only for the user who still waits for it.
        if (!opening->finish()) return;
        // The row may have been deleted while the token was on its way, so it is checked again
        // before a player is built.
        if (s->openingOfDeletedFile(file, platform::localized("Mediaplayer playback error"))) return;
        // A reply without a token is a failure too: no player without one.
        if (error || !token || token->empty()) {
            KLOG("No stream token: {}", error ? error->description : std::string("the reply held none"));
            return;
        }
        auto url = KavloUtil::urlFromPath(file->remotePath());
        if (!url) {
            KLOG("No stream address for {}", file->remotePath());
            return;
        }
        // The path helper builds the address on the file system base; streaming goes through the
        // download base, so one is exchanged for the other.
        auto address = replaceAll(url->absoluteString(), platform::Config::value("FileSystemBaseUrl"),
                                  platform::Config::value("DownloadBaseUrl"));
        KLOG("Stream URL: {}", address);  // never with its query: it holds the token
        address += "?" + toQueryParams(
                             {{"mode", platform::Value::text("stream")}, {"authToken", platform::Value::text(*token)}});

        auto screen = ui::MoviePlayerViewController::withContentURL(address);
        auto player = screen->moviePlayer;
        player->movieSourceType = ui::MoviePlayer::SourceType::Streaming;
        player->allowsAirPlay = true;
        player->controlStyle = ui::MoviePlayer::ControlStyle::Fullscreen;
        player->contentURL = address;
        player->prepareToPlay();
        player->play();
        // This screen handles the end of the player's playback, not the player screen.
        s->playbackObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
            ui::kMoviePlayerPlaybackDidFinishNotification, [weak, p = player.get()](const platform::Notification& n) {
                // The raw pointer serves only to compare identity and is never followed. Capturing
                // the shared pointer instead would let the observer keep the player alive.
                if (n.object.get() != static_cast<const void*>(p)) return;
                if (auto me = weak.lock()) me->moviePlaybackDidFinish(n);
            });
        // From here streamPlayerController is what refuses a second stream: finish() above has
        // already taken the path out of pendingStreams_. moviePlaybackDidFinish needs both members
        // to recognise its player.
        s->streamPlayer = player;
        s->streamPlayerController = screen;
        s->presentViewController(screen, true, [] { KAnalytics::registerScreenWithName("Medieavspiller"); });
    });
    // If no request went out, its block cannot be relied on to end the opening. Cancelling runs
    // the end block above, which removes the pending path; otherwise later taps would be refused
    // as if a stream were starting.
    if (!asked) opening->cancel("no token could be asked for");
}

namespace {

// These values are compared with the number carried in the notification, so they must not be
// renumbered.
enum PlaybackEnd { kPlaybackEnded = 0, kPlaybackError = 1, kUserExited = 2 };

// A notification with no reason, or an empty one, counts as a natural end, which leaves the player
// on screen.
std::int64_t finishReason(const platform::Notification& n) {
    auto it = n.userInfo.find(ui::kMoviePlayerPlaybackDidFinishReasonUserInfoKey);
    return it == n.userInfo.end() || !it->second ? std::int64_t{kPlaybackEnded} : it->second->intValue();
}

}  // namespace

void RootViewController::moviePlaybackDidFinish(const platform::Notification& n) {
    ui::AudioSession::shared().setCategory(ui::kAudioSessionCategoryPlayback, ui::AudioSession::MixWithOthers);
    // Local copies keep the player and its screen alive through the dismissal, although "clear"
    // empties the members.
    auto player = streamPlayer;
    auto screen = streamPlayerController;
    // Only the player this screen shows ends it.
    if (!screen || !player || n.object.get() != static_cast<const void*>(player.get())) return;
    std::weak_ptr<RootViewController> weak = self();
    // Passed to the dismissal or called at its end, so streamFileToMediaPlayer accepts a new tap
    // only after the old player screen has gone.
    auto clear = [weak] {
        if (auto s = weak.lock()) {
            s->playbackObserver_.reset();
            s->streamPlayer.reset();
            s->streamPlayerController.reset();
        }
    };
    switch (finishReason(n)) {
        case kUserExited:
            if (player) player->stop();
            screen->dismissViewController(true, clear);
            break;
        case kPlaybackError: {
            auto error = n.userInfo.find("error");
            std::optional<std::string> description;
            if (error != n.userInfo.end() && error->second) description = error->second->textValue();
            // Copied, because the block below runs after the dismissal, when the notification
            // passed by reference may no longer exist.
            auto info = n.userInfo;
            // The alert waits until the player screen is gone, so that it is not put on a screen
            // that is being taken down.
            screen->dismissViewController(true, [description, info, player, clear] {
                const auto title = platform::localized("Mediaplayer playback error");
                if (description) {
                    KLOG("playback failed with error description: {}", *description);
                    std::string fields;
                    for (const auto& [key, value] : info) fields += key + "=" + (value ? value->textValue() : "") + " ";
                    KLOG("{}", fields);
                    Dialogs::alertView(title, *description, platform::localized("Ok"));
                } else {
                    Dialogs::alertView(title, platform::localized("Unknown reason"), platform::localized("Ok"));
                }
                if (player) player->stop();
                clear();
            });
            break;
        }
        default:
            break;  // a natural end: the player stays up until the user leaves it
    }
}

// ---- photo browser ----

void RootViewController::StartPresentingImageForFile(const File::Ptr& file) {
    if (!Root || !file) return;
    // There is no request to wait for, so the opening is begun and finished in one step; the photo
    // browser still takes its turn among the openings.
    if (!beginOpening(file)->finish()) return;
    auto images = Root->getAllNonBusyImages();
    Photos.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Photos keeps the order of "images", so an index found in this loop is also valid in
        // photoAtIndex.
        Photos.push_back(KImage::initWithFile(images[i]));
        // The tapped file is found by its object ID. With images A, B and C and a tap on C, start
        // becomes 2; if the tapped file is not in the list, the browser starts at 0.
        if (images[i]->objectID() == file->objectID()) start = i;
    }
    auto browser = std::make_shared<ui::PhotoBrowser>();
    browser->browserDelegate = std::weak_ptr<ui::PhotoBrowserDelegate>(self());
    browser->displayActionButton = true;
    browser->displayNavArrows = true;
    if (auto nav = navigationController()) nav->pushViewController(browser, true);
    browser->setCurrentPhotoIndex(start);
}

// Answers from the list that StartPresentingImageForFile filled before it made the browser. An
// index past the end gives null instead of reading outside the vector.
std::shared_ptr<ui::BrowserPhoto> RootViewController::photoAtIndex(ui::PhotoBrowser&, std::size_t index) {
    return index < Photos.size() ? Photos[index] : nullptr;
}

void RootViewController::imagesUpdated(const platform::Notification& n) {
    if (!Root) return;
    // The sender is matched by address alone, so a notification from an image outside Photos is
    // dropped without touching its object.
    auto it = std::find_if(Photos.begin(), Photos.end(), [&](const std::shared_ptr<KImage>& p) {
        return static_cast<const void*>(p.get()) == n.object.get();
    });
    // Photos can outlast the listing it was made from, so the file must still be a child of Root
    // before its row is looked up.
    if (it == Photos.end() || !(*it)->file || !Root->hasChild(*(*it)->file)) return;
    auto file = (*it)->file;
    auto p = create_index(*file);
    if (!p) return;
    auto table = tableView();
    auto visible = table->visibleCells();
    auto cell = std::dynamic_pointer_cast<FileCell>(table->cellForRow(*p));
    // Only a cell on display is refreshed. The cast above gives null when the row has no cell or
    // one of another kind.
    if (cell && std::find(visible.begin(), visible.end(), cell) != visible.end()) cell->setFile(file);
}

// ---- document interaction ----

ui::ViewControllerPtr RootViewController::viewControllerForPreview(ui::DocumentInteractionController&) {
    if (auto nav = navigationController()) return nav;
    KLOG("Navigation controller missing");
    return self();
}

void RootViewController::willBeginPreview(ui::DocumentInteractionController&) {
    std::weak_ptr<RootViewController> weak = self();
    // The status bar is refreshed two seconds after the preview begins. The weak pointer lets the
    // screen be released in the meantime.
    platform::MainLoop::main().after(std::chrono::seconds(2), [weak] {
        if (auto s = weak.lock()) s->setNeedsStatusBarAppearanceUpdate();
    });
}

void RootViewController::didDismissOptionsMenu(ui::DocumentInteractionController&) {
    // Releases the controller that presentDocument stored for the options menu; didEndPreview does
    // the same for a preview.
    documentInteractionController.reset();
    setNeedsStatusBarAppearanceUpdate();
}

void RootViewController::didEndPreview(ui::DocumentInteractionController&) {
    documentInteractionController.reset();
    setNeedsStatusBarAppearanceUpdate();
}

// ---- mail, print and the row-options sheet ----

void RootViewController::mailComposeControllerDidFinish(const ui::ViewControllerPtr& composer) {
    if (composer) composer->dismissViewController(true);
}

// Takes down the overlay once the printer options are up. The opening itself is not finished here.
void RootViewController::printInteractionControllerDidPresentPrinterOptions() {
    // Only the opening's own overlay goes; another request's stays with it.
    if (openingHud_) endOpeningOverlay(openingHud_);
}

void RootViewController::actionSheetClickedButton(ui::ActionSheet& sheet, int index) {
    // Only the sheet with tag 2 is handled here; the cast below then also requires it to be a
    // KActionSheet.
    if (sheet.tag != 2) return;
    auto* options = dynamic_cast<KActionSheet*>(&sheet);
    if (!options) return;
    // Called before the checks on the index, so the sheet is finished on a cancel as well.
    options->finish();
    // Answers are matched to buttons by position: with three answers, indexes 0 to 2 pass and 3 is
    // refused. The negative test comes before the cast, which would turn -1 into a huge number.
    if (options->wasCancelled(index) || index < 0 || static_cast<std::size_t>(index) >= options->answers.size()) return;
    const auto action = options->answers[static_cast<std::size_t>(index)];
    // The row is worked out now and not when the sheet was opened, as the list may have changed
    // meanwhile. If the file has no row any more, the choice is dropped.
    auto p = options->file ? create_index(*options->file) : std::nullopt;
    if (!p) return;
    if (auto cell = std::dynamic_pointer_cast<FileCell>(tableView()->cellForRow(*p))) buttonClicked(action, *cell);
}

}  // namespace kavlo
