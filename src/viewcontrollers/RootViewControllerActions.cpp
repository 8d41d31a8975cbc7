// Row actions of the list screen and the replies of the POSTs they start: delete to the
// Trash, delete for good and restore (each a POST on the node's own path), the folder
// share and its page, the shared-folder options page, a public link by e-mail, copy to
// the pasteboard, print, open in, and the list of a row's further options.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "client/Dialogs.h"
#include "client/KAccountSettings.h"
#include "client/KFTP.h"
#include "client/KFileSharer.h"
#include "client/KWebRequestSupport.h"
#include "client/KavloUtil.h"
#include "client/KftpState.h"
#include "client/TrashState.h"
#include "client/Whitelabel.h"
#include "files/FileText.h"
#include "files/KFS.h"
#include "files/KFileDownloader.h"
#include "files/SharedFolder.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/store/Fold.h"
#include "platform/ui/Content.h"
#include "viewcontrollers/CellAction.h"
#include "viewcontrollers/KActionSheet.h"
#include "viewcontrollers/RootViewController.h"

namespace kavlo {

namespace {

// The option list considers the first eleven action bits.
constexpr int kOptionBits = 11;

// A device's path below the base address and "/kfs": "/<user>/<device>".
bool isDevicePath(const std::string& kfsPath) {
    // The count must be exactly two: "/ann/laptop" is a device, while "/ann" with one slash and
    // "/ann/laptop/docs" with three are not. A trailing slash would count as well, so the path has
    // to come without one.
    return std::count(kfsPath.begin(), kfsPath.end(), '/') == 2;
}

// Makes text fit for both HTML content and quoted attributes, which is why the two quote
// characters are replaced too. The input is read once and only the output grows, so the ampersand
// of a new entity is not escaped again: "R&D" becomes "R&amp;D". Bytes of multi-byte UTF-8
// characters match none of the cases and pass through unchanged.
std::string htmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The texts of the localisation table "default": the public-link mail.
std::string defaultTable(const std::string& key) {
    // Keys are matched as whole strings, slots included, and an unknown key comes back as its own
    // text. The body has four slots, filled by position: the finished link, the service's short
    // name, then the home address twice, once as the link target and once as the visible text.
    if (key == "email_subject") return "A file has been shared with you";
    if (key == "email_body %@ %@ %@ %@")
        return "<p>A file has been shared with you: %@</p>"
               "<p>It is kept on %@. Learn more at <a href=\"%@\">%@</a>.</p>";
    return key;
}

// Pairs the request type, by which receiverPostRequestCompleted picks its branch, with the query
// key that is sent with the value "true". The key points at a string literal, so it stays valid
// however long the plan is kept.
struct PostPlan {
    std::uint64_t type;
    const char* key;
};

// The request type and query key of a POST on the node's own path.
std::optional<PostPlan> planFor(std::int64_t action, const File& file) {
    // Matters only to the folder branches of restore and permanent delete; the Trash branch does
    // not look at it.
    const bool device = isDevicePath(file.kfsPath());
    switch (action) {
        case kActionDeleteToTrash:
            if (file.isFile()) return PostPlan{KFTPDeleteFileToTrash, "dl"};
            // The mountpoint test stands before the folder test, so a node that answers yes to
            // both is sent with "dl" and not "dlDir". It keeps the folder type all the same, so
            // its reply goes through replyOfDeleteToTrash and the shared-folder list is looked
            // after.
            if (file.isMountpoint()) return PostPlan{KFTPDeleteFolderToTrash, "dl"};
            if (file.isFolder()) return PostPlan{KFTPDeleteFolderToTrash, "dlDir"};
            return PostPlan{KFTPDeleteFileToTrash, "dlDir"};
        case kActionRestore:
            if (file.isFile() || file.isMountpoint()) return PostPlan{KFTPRestoreFile, "rs"};
            // The type is the same for every folder and only the key differs: "/ann/laptop" is
            // restored with "rs", "/ann/laptop/docs" with "rsDir". Files and mountpoints have left
            // on the line before.
            return PostPlan{KFTPRestoreFolder, device ? "rs" : "rsDir"};
        case kActionDeletePermanently:
            if (file.isFile() || file.isMountpoint()) return PostPlan{KFTPRemoveFile, "rm"};
            // Follows the same split as restore: a device takes "rm" and a folder below it
            // "rmDir". The type chosen here also picks the title of the error alerts, both in
            // removeIfInTrash and in the reply.
            return PostPlan{KFTPRemoveFolder, device ? "rm" : "rmDir"};
        default:
            // postOnNode takes an empty plan as nothing to send and returns before it raises an
            // overlay, so no overlay is left waiting for a reply.
            return std::nullopt;
    }
}

// Loads the whole file into memory. An empty optional means that the file could not be opened,
// while a file of zero length gives an empty but present buffer, so callers must test the optional
// and not the size.
std::optional<platform::Bytes> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return platform::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lets the messages be built without a check at each place: a missing error gives an empty text.
std::string errorText(const platform::OptError& error) {
    return error ? error->description : std::string();
}

}  // namespace

// ---- the actions ----

void RootViewController::buttonClicked(std::int64_t action, FileCell& forCell) {
    auto file = forCell.file();
    if (!file) return;
    // A drawer or option list opened before the row's upload or operation began.
    if (file->usage() != 0 || FileCell::isBusy(*file)) {
        Dialogs::alert("Ops", "You shouldn't be able to start this action in this state... (uploading)", "Ok :/",
                       self());
        return;
    }
    if (forCell.revealed()) forCell.setRevealed(false, true);
    // The dialogs and requests started below can outlive this screen. Their callbacks hold it
    // weakly, lock it when they run and give up if it is gone, so a pending answer does not keep
    // the screen alive.
    std::weak_ptr<RootViewController> weak = self();
    // The row is held weakly for the same reason, and apart from the file: an action can still
    // finish for its file when the row no longer exists. The cast is needed because
    // shared_from_this returns a pointer to a base type.
    auto cell = std::weak_ptr<FileCell>(std::static_pointer_cast<FileCell>(forCell.shared_from_this()));
    using platform::localized;
    switch (action) {
        case kActionShareFolder:
            shareFolder(file, forCell);
            break;
        case kActionSharedFolderOptions:
            openSharedFolderOptions(file, forCell);
            break;
        case kActionPublicLink:
            sendPublicLink(file, cell);
            break;
        case kActionDeleteToTrash: {
            const bool folder = file->isFolder() || file->isMountpoint();
            Dialogs::confirm(localized(folder ? "Really delete folder?" : "Really delete file?"), file->fileName(),
                             localized("Cancel"), localized("Delete"), self(), [weak, file](bool yes) {
                                 // Nothing has been touched up to this point, so "Cancel" leaves
                                 // running openings of the row alone. After "Delete" they are
                                 // cancelled first and the POST is started second: the POST gets
                                 // an opening of its own under the same path, which must not be
                                 // swept away with the older ones.
                                 auto s = weak.lock();
                                 if (!s || !yes) return;
                                 s->openings()->cancelRow(file->remotePath());
                                 s->postOnNode(kActionDeleteToTrash, file, localized("Deleting..."));
                             });
            break;
        }
        case kActionDeletePermanently: {
            const bool folder = file->isFolder() || file->isMountpoint();
            // One noun fills both texts, so title and warning agree: for a file they read "Delete
            // file permanently?" and "This will completely remove the file from the ... servers".
            const auto noun = localized(folder ? "folder and files" : "file");
            Dialogs::confirm(
                fillSlots(localized("Delete %@ permanently?"), {noun}),
                fillSlots(localized("This will completely remove the %@ from the %@ servers. \n\n Warning: It cannot "
                                    "be undone"),
                          {noun, Whitelabel::ShortName()}),
                localized("Cancel"), localized("DELETE"), self(), [weak, file](bool yes) {
                    auto s = weak.lock();
                    if (!s || !yes) return;
                    s->openings()->cancelRow(file->remotePath());
                    // Kept for the reply, which falls back on it when the store has no node under
                    // the request's path. There is a single slot, so a second delete overwrites
                    // the first; whoever reads or clears it must therefore compare it with their
                    // own file or path.
                    s->RemovingFile = file;
                    s->postOnNode(kActionDeletePermanently, file, localized("Deleting..."));
                });
            break;
        }
        case kActionRestore:
            // Restoring asks no question, so the row's other openings are cancelled straight away,
            // again before the POST gets its own.
            openings()->cancelRow(file->remotePath());
            postOnNode(kActionRestore, file,
                       fillSlots(localized("Restoring %@..."), {localized(file->isFile() ? "file" : "folder")}));
            break;
        case kActionOpenIn:
            openFileIn(file, false);
            if (auto c = cell.lock()) c->setRevealed(false, true);
            break;
        case kActionMoreOptions:
            showMoreOptions(file, forCell);
            break;
        case kActionCopyToPasteboard:
        // Both actions need the file's content on the device first, so they share one download and
        // part only when it has arrived.
        case kActionPrint:
            copyOrPrint(action, file, cell);
            break;
        default:
            break;  // moving (64) is offered by no row
    }
}

// Sends one POST for the node at a time. Deleting to the Trash and restoring go out at once, while
// a permanent delete goes through removeIfInTrash first. The outcome arrives in
// receiverPostRequestCompleted, as this screen is passed as the receiver.
void RootViewController::postOnNode(std::int64_t action, const File::Ptr& file, const std::string& message) {
    auto plan = planFor(action, *file);
    if (!plan) return;
    auto& client = KFTP::instance();
    // The client drops a second POST of a path whose POST is under way, and never answers
    // it: the first one's reply updates the row, and no overlay waits for the second.
    auto samePath = [&](const std::shared_ptr<KPostRequest>& r) { return r && r->Path == file->remotePath(); };
    // Both lists are searched, since a request may still be waiting or already be running. The
    // paths are compared exactly, and the kind of action does not count: a restore is held back by
    // a delete of the same path too.
    const bool underWay =
        std::any_of(client.queuedPostRequests().begin(), client.queuedPostRequests().end(), samePath) ||
        std::any_of(client.runningPostRequests().begin(), client.runningPostRequests().end(), samePath);
    // A delete for good whose Trash check is on its way is under way too.
    const bool checking = std::any_of(postOpenings_.begin(), postOpenings_.end(),
                                      [&](const auto& p) { return p.first == file->remotePath(); });
    if (underWay || checking) {
        KLOG("A POST of {} is under way already", file->remotePath());
        return;
    }
    // Must come before removeIfInTrash, which looks up the path's opening in postOpenings_ and
    // returns without sending anything if there is none. That entry is also what the check above
    // finds when the same delete is asked for again.
    raisePostOverlay(file->remotePath(), message);
    if (action == kActionDeletePermanently) {
        removeIfInTrash(file, plan->type, plan->key);
        return;
    }
    client.POSTPath(file->remotePath(), plan->type, {{plan->key, platform::Value::text("true")}}, self());
}

// Has three outcomes. If the Trash holds the path, the POST is sent and its reply ends the
// opening. If it does not, the user is told and the list is loaded again. If the Trash could not
// be read, the error is shown and nothing is deleted. In the last two no POST reply will come, so
// the opening and RemovingFile have to be settled here.
void RootViewController::removeIfInTrash(const File::Ptr& file, std::uint64_t type, const std::string& key) {
    using platform::localized;
    const auto path = file->remotePath();
    // Searched from the back, so that the newest opening of this path is taken should there be
    // several.
    auto it =
        std::find_if(postOpenings_.rbegin(), postOpenings_.rend(), [&](const auto& p) { return p.first == path; });
    if (it == postOpenings_.rend()) return;
    auto opening = it->second;
    std::weak_ptr<RootViewController> weak = self();
    // The list may be stale: another device may have restored the item since (then `rm`
    // would delete the restored file) or deleted it for good. The service's `rm` has no
    // "only while in the Trash" form, so the Trash is asked first, as a step of the
    // delete's opening; the POST's reply ends the opening as usual. The question is this
    // screen's own work, waited for as its requests are.
    platform::ScreenWork work{std::weak_ptr<const void>(self())};
    askTrashHolds(
        path, [weak, file, path, type, key, opening](std::optional<bool> holds, const platform::OptError& error) {
            auto s = weak.lock();
            // The answer may come after the delete was cancelled or the screen has gone. This is
            // the last point at which the delete can be stopped without a trace, because the POST
            // follows directly.
            if (!s || !opening->waited()) {
                KLOG("The delete of {} is no longer waited for: nothing is sent", path);
                return;
            }
            // Comparing the optional itself with true is deliberate: an empty one, meaning that
            // the Trash could not be read, is unequal to true and so cannot lead to a delete.
            if (holds == true) {
                KFTP::instance().POSTPath(path, type, {{key, platform::Value::text("true")}}, s);
                return;
            }
            // Cleared only if it still names this file. Another delete may have been started
            // during the check, and its reply needs the value.
            if (s->RemovingFile == file) s->RemovingFile.reset();
            const auto title = localized(type == KFTPRemoveFile ? "Unable to delete file" : "Unable to delete folder");
            // finish() has to stand first in the condition: it ends the opening, and with it the
            // overlay, even when the error is a cancellation and nothing is shown. With the
            // operands swapped, a cancelled check would leave the opening unfinished.
            const bool tell = opening->finish() && !isCancelledEnd(error);
            if (!holds) {
                // The Trash could not be read: nothing is deleted without knowing.
                if (tell) s->presentError(fillSlots(localized("An error occurred: %@"), {errorText(error)}), title);
                return;
            }
            KLOG("{} is no longer in the Trash: not removed", path);
            if (tell) s->presentError(fillSlots(localized("%@ is no longer in the Trash"), {file->fileName()}), title);
            // The list shows what the service holds now.
            s->getUpdate();
        });
}

// Sharing takes two round trips: a token is fetched, then the share is made with a POST. One
// opening spans both, and the progress overlay hangs on it. The page itself is pushed by the
// KFTPShareFolder branch of receiverPostRequestCompleted.
void RootViewController::shareFolder(const File::Ptr& file, FileCell& cell) {
    using platform::localized;
    // A folder below a shared one cannot be shared separately. This is tested before the opening
    // begins, so there is no overlay to take down again.
    if (auto parent = file->SharedParentFolder()) {
        Dialogs::alert(localized("Error"),
                       fillSlots(localized("Unable to share folder %@ \n\n Parent %@ is already shared"),
                                 {file->fileName(), *parent}),
                       localized("Ok"), self());
        return;
    }
    auto opening = beginOpening(file);
    auto hud = showProgressHUDWithMessage(localized("Sharing.."));
    std::weak_ptr<RootViewController> weak = self();
    // The overlay is tied to the end of the opening and not to the single exits below, so refusal,
    // cancellation and success all take it down. The overlay handle is captured by value because
    // this method has long returned by then.
    opening->whenEnded([weak, hud](const Opening&) {
        if (auto s = weak.lock()) s->hideOverlay(hud);
    });
    cell.setRevealed(false, true);
    KFTP::instance().GETTokenWithBlock(
        [weak, file, opening](const std::optional<std::string>& token, const platform::OptError& error) {
            auto s = weak.lock();
            if (!s) return;
            // Nothing is sent for a share nobody waits for any more, nor for one whose
            // page could not be shown (the user moved on): the share is made with its page.
            if (!opening->waited() || !s->isDisplayed()) {
                // Ended without a message: whoever moved on is not interrupted, and the overlay
                // still goes.
                opening->finish();
                return;
            }
            if (error || !token || token->empty()) {
                // finish() runs first, so the opening ends in any case. Its result then says
                // whether the user may still be told, and a cancellation is not reported as a
                // failure.
                if (!opening->finish() || isCancelledEnd(error)) return;
                Dialogs::alert(localized("Error"), localized("Unable to share folder. \n\n Try again later"),
                               localized("Ok"), s);
                return;
            }
            // Checked again here because the file may have been deleted while the token was on its
            // way.
            if (file->isDeleted() || file->deleted()) {
                if (opening->finish()) s->openingOfDeletedFile(file, localized("Unable to share folder"));
                return;
            }
            // The address and the form body are made by the request, which sends the
            // token nowhere else. The opening ends with this POST's reply.
            s->postFor(opening, KPostRequest::folderSharePath());
            // The request's path is the same for all shares and does not name the folder. The node
            // therefore travels along as "File", where the reply picks it up to refresh the row or
            // to report it as gone.
            KFTP::instance().POSTPath(KPostRequest::folderSharePath(), KFTPShareFolder,
                                      {{"authToken", platform::Value::text(*token)}}, {},
                                      KPostRequest::folderShareBody(file->kfsPath()), s, PostUserInfo{{"File", file}});
        });
}

void RootViewController::openSharedFolderOptions(const File::Ptr& file, FileCell& cell) {
    using platform::localized;
    // Unlike shareFolder, this opening covers only the fetching of the token. It ends before the
    // page is pushed, and nothing is posted.
    auto opening = beginOpening(file);
    raiseOpeningOverlay(opening, file, false);
    cell.setRevealed(false, true);
    std::weak_ptr<RootViewController> weak = self();
    KFTP::instance().GETTokenWithBlock(
        [weak, file, opening](const std::optional<std::string>& token, const platform::OptError& error) {
            auto s = weak.lock();
            if (!s) return;
            if (!opening->finish() || isCancelledEnd(error)) return;
            // Asked before the token is looked at: if the file was deleted meanwhile, that is what
            // the user learns, even when the token failed as well.
            if (s->openingOfDeletedFile(file, localized("Error"))) return;
            if (error || !token || token->empty()) {
                Dialogs::alert(localized("Error"),
                               localized("Unable to access shared folder options. \n\n Try again later"),
                               localized("Ok"), s);
                return;
            }
            s->pushWebPage(Whitelabel::HomeUrl() + "/share/edit", {{"uuid", platform::Value::text(file->sharedState())},
                                                                   {"authToken", platform::Value::text(*token)}});
            s->RefreshSharedStateOnAppear = file;
        });
}

// Builds a screen around a web view, pushes it and starts loading. Returns the web view, or null
// when no address can be made of the path and parameters; in that case nothing is pushed.
std::shared_ptr<ui::WebView> RootViewController::pushWebPage(const std::string& address,
                                                             const platform::Value::Dict& params) {
    auto url = KavloUtil::urlFromPath(address, params);
    if (!url) {
        // The parameters can hold the user's token, so the log gets the address without its query.
        KLOG("No page address for {}", withoutQuery(address));
        return nullptr;
    }
    auto page = std::make_shared<ui::ViewController>();
    auto web = std::make_shared<ui::WebView>(view()->bounds());
    page->setView(web);
    // The token in the address stands for the user: no credentials go with the page.
    ui::URLRequest request;
    request.url = url->absoluteString();
    request.cachePolicy = ui::URLRequest::CachePolicy::UseProtocol;
    request.timeoutInterval = 60;
    request.setValue("application/octet-stream", "Content-Type");
    request.setValue(KAccountSettings::UserAgent(), "User-Agent");
    if (auto nav = navigationController()) nav->pushViewController(page, true);
    web->loadRequest(std::move(request));
    return web;
}

// Makes a public link through KFileSharer and puts it into a mail for the user to send. Files that
// lie in a folder shared by somebody else are refused beforehand. The opening decides whether the
// answer is still wanted once the link is ready.
void RootViewController::sendPublicLink(const File::Ptr& file, const std::weak_ptr<FileCell>& cell) {
    using platform::localized;
    // With no user name the text is empty, so each shared folder that has an owner counts as
    // somebody else's.
    const auto user = KAccountSettings::Username().value_or("");
    if (auto folders = SharedFolderList::GetSharedFoldersFromContext(*managedObjectContext)) {
        for (const auto& folder : *folders) {
            if (!folder || folder->owner() == user) continue;
            // An empty path has to be skipped explicitly, because searching for an empty string
            // succeeds in any text and would refuse every file. The folder's path lacks the
            // leading part of the remote path, so it is looked for inside and not at the start:
            // "/bob/pc/docs" is found in "/kfs/bob/pc/docs/a.txt".
            if (folder->path().empty() || file->remotePath().find(folder->path()) == std::string::npos) continue;
            Dialogs::alert(localized("Cannot share file"),
                           localized("Cannot create public links for files owned by other people"), localized("Ok"),
                           self());
            return;
        }
    }
    auto opening = beginOpening(file);
    auto hud = showProgressHUDWithMessage(localized("Preparing link..."));
    openingHud_ = hud;
    std::weak_ptr<RootViewController> weak = self();
    // Registered before the sharer starts, so an answer that comes at once already finds it. It
    // runs for every kind of end, but only a cancelled opening also calls off the work of the
    // sharer; after a normal end there is nothing left to stop.
    opening->whenEnded([weak, hud, file](const Opening& o) {
        if (auto s = weak.lock()) s->endOpeningOverlay(hud);
        // A delete of the row asked meanwhile calls the link off: nothing is made for it.
        if (o.cancelled()) KFileSharer::instance()->Cancel(file);
    });
    KFileSharer::instance()->StartFileShare(
        file,
        [weak, cell, file, opening](const std::shared_ptr<File>& shared, const FileShareInfo& info) {
            auto s = weak.lock();
            if (!s) return;
            // False means that the opening was already over, for example because a delete of the
            // row cancelled it; the finished link is then dropped without a mail.
            if (!opening->finish()) return;
            // Deleted while the link was made: no mail goes out for it.
            if (s->openingOfDeletedFile(file, localized("Unable to send link"))) return;
            // Every value is escaped for HTML, the address is quoted and the user name is
            // one path segment of it.
            const auto home = Whitelabel::HomeUrl();
            // The five slots take the home address, the user, the public address part, the visible
            // name and the size. The name comes from the share's info, else from the shared node,
            // else it is empty; other missing values become empty texts as well.
            const auto link = fillSlots(
                "<a href=\"%@/p/%@/%@\">%@</a> (%@)",
                {htmlEscaped(home), htmlEscaped(escapedUserSegment()), htmlEscaped(info.publicURI.value_or("")),
                 htmlEscaped(info.filename.value_or(shared ? shared->fileName() : "")),
                 htmlEscaped(info.formattedSize.value_or(""))});
            // The link goes in as it is, since its parts were escaped when it was built; escaping
            // it again would show its tags as text in the mail. The other three values are still
            // raw and are escaped here.
            const auto body =
                fillSlots(defaultTable("email_body %@ %@ %@ %@"),
                          {link, htmlEscaped(Whitelabel::ShortName()), htmlEscaped(home), htmlEscaped(home)});
            // Without a mail account the system's composer cannot be used, so the user gets an
            // explanation in place of an empty screen.
            if (!ui::MailComposeViewController::canSendMail()) {
                Dialogs::alert(localized("Unable to send link"), localized("No email account has been configured"),
                               localized("Ok"), s);
                return;
            }
            auto composer = std::make_shared<ui::MailComposeViewController>();
            composer->subject = defaultTable("email_subject");
            composer->body = body;
            composer->bodyIsHTML = true;
            // The composer does not close itself. It reports to this screen through
            // mailComposeDidFinish, so without the delegate it would stay open after sending or
            // cancelling.
            composer->mailComposeDelegate = std::weak_ptr<ui::MailComposeDelegate>(s);
            composer->modalPresentationStyle = ui::ModalPresentationStyle::FormSheet;
            if (auto c = cell.lock()) c->setRevealed(false, false);
            s->setNeedsStatusBarAppearanceUpdate();
            s->presentViewController(composer, true);
        },
        [weak, file, opening](const std::shared_ptr<File>&, const platform::Error& error) {
            auto s = weak.lock();
            if (!s) return;
            // The order of the checks decides on a single message: first whether anyone is still
            // waiting, then a file known here to be deleted, then one the service no longer finds,
            // and only last the general failure.
            if (!opening->finish() || isCancelledEnd(error)) return;
            // The service refuses the link of a file deleted meanwhile: that is the reason.
            if (s->openingOfDeletedFile(file, localized("Unable to send link"))) return;
            if (isNotFoundEnd(error)) {
                s->fileGoneElsewhere(file->remotePath(), localized("Unable to send link"));
                return;
            }
            Dialogs::alert(localized("Sorry"),
                           localized("The file could not be shared due to error. Please try again later"),
                           localized("Close"), s);
        });
}

void RootViewController::mailComposeDidFinish(ui::MailComposeViewController& composer, ui::MailComposeResult,
                                              const platform::OptError&) {
    // Sent, saved, cancelled and failed mails end the same way: neither the result nor the error
    // is looked at, and the composer is handed on to be closed.
    mailComposeControllerDidFinish(composer.shared_from_this());
}

// Downloads the file and then prints it or puts it on the pasteboard. The three callbacks share
// one opening with the overlay, and its finish() decides whether a late result may still have an
// effect. If the content has changed on the service, the method is run once more with the node as
// it is now.
void RootViewController::copyOrPrint(std::int64_t action, const File::Ptr& file, const std::weak_ptr<FileCell>& cell) {
    auto meta = KDownloadMetaData::initWithFile(*file);
    if (!meta.Valid()) {
        KSYSLOG("{} Invalid metadata {}", "buttonClicked", file->remotePath());
        return;
    }
    const bool print = action == kActionPrint;
    auto opening = beginOpening(file);
    std::weak_ptr<RootViewController> weak = self();
    auto completion = [weak, file, print, opening](const KDownloadMetaData& m, const std::string& localPath) {
        auto s = weak.lock();
        if (!s) return;
        // Done before the opening is checked, so that a result which comes too late also clears
        // the mark. Left standing, it would make the next mismatch of this path count as a repeat.
        s->reopenedPath_.reset();
        // Too late: the content waits in the cache, and neither printer nor pasteboard
        // is touched.
        if (!opening->finish()) return;
        if (s->openingOfDeletedFile(file, platform::localized("Error downloading file"))) return;
        if (print) {
            s->printFile(file, localPath);
            return;
        }
        // A second overlay, because finishing the opening has ended the download's one. It has to
        // be taken down on failure or turned into "Copied!" on success; no other step does that.
        auto copying = s->showProgressHUDWithMessage(platform::localized("Copying..."));
        auto bytes = readBytes(localPath);
        if (!bytes) {
            s->hideOverlay(copying);
            Dialogs::alertView(platform::localized("Error downloading file"),
                               platform::localized("The file could not be read"), platform::localized("Ok"));
            return;
        }
        // The buffer is moved, so it must not be read after this line. The label is the last part
        // of the remote path, so "/kfs/ann/pc/a.txt" gives "a.txt".
        ui::Pasteboard::general().setData(std::move(*bytes), lastPathComponent(m.RemotePath));
        s->showProgressHUDCompleteMessage(copying, platform::localized("Copied!"));
    };
    auto error = [weak, file, action, cell, print, opening](const KDownloadMetaData& m, const platform::OptError& e) {
        auto s = weak.lock();
        if (!s) return;
        // A refusal by the service has had its own alert already: one alert per failure.
        auto& refused = s->refusedDownloads_;
        // The entry is used up by this failure: it silences one alert and is removed, so that a
        // later failure of the same file is reported again.
        const bool alerted = std::find(refused.begin(), refused.end(), m.RemotePath) != refused.end();
        if (alerted) refused.erase(std::find(refused.begin(), refused.end(), m.RemotePath));
        // Read before it is cleared on the next line. It tells whether this download was itself
        // the second try; if so, another mismatch is reported to the user, and a file that keeps
        // changing cannot send the download round in circles.
        const bool again = s->reopenedPath_ == m.RemotePath;
        s->reopenedPath_.reset();
        // Another device wrote the file since the row was listed: the file as it is now.
        if (!alerted && !again && e && e->domain == KDownloadError::kDomain &&
            e->code == KDownloadError::kChecksumMismatch && opening->waited() && s->isDisplayed()) {
            // The opening is deliberately not finished here but passed on, since the user is still
            // waiting for the same result. The old checksum goes along with it, and the callback
            // repeats the action on the current node.
            s->reopenChanged(file, m.Checksum, opening, [action, cell](RootViewController& me, const File::Ptr& now) {
                me.copyOrPrint(action, now, cell);
            });
            return;
        }
        // finish() comes first so that the overlay goes in each of these cases; only then are
        // failures already reported and cancellations filtered out.
        if (!opening->finish() || alerted || isCancelledEnd(e)) return;
        if (isNotFoundEnd(e)) {
            s->fileGoneElsewhere(m.RemotePath, platform::localized("Error downloading file"));
            return;
        }
        if (print)
            Dialogs::alertView("Error downloading file", errorText(e), "Ok");
        else
            Dialogs::alertView(platform::localized("Error downloading file"), errorText(e), platform::localized("Ok"));
    };
    // Works together with the handler registered below, in the two directions: a cancelled
    // download ends the opening, and a cancelled opening stops the download.
    auto cancel = [opening](const KDownloadMetaData&) { opening->cancel("its download was cancelled"); };
    raiseOpeningOverlay(opening, file, true);
    // Overlay and handler are in place before the download starts, so one that ends at once finds
    // both. The path is copied into the handler, which therefore does not depend on the node.
    opening->whenEnded([path = file->remotePath()](const Opening& o) {
        if (o.cancelled()) KFileDownloader::instance()->Cancel(path);
    });
    KFileDownloader::instance()->StartFileDownload(meta, nullptr, self(), completion, error, cancel);
    if (print)
        if (auto c = cell.lock()) c->setRevealed(false, true);
}

// Hands the file's bytes to the system's print panel. The file is read before the printer is
// touched, so an unreadable one leaves the shared controller as it was.
void RootViewController::printFile(const File::Ptr& file, const std::string& localPath) {
    auto bytes = readBytes(localPath);
    if (!bytes) {
        Dialogs::alertView("Error downloading file", platform::localized("The file could not be read"), "Ok");
        return;
    }
    // There is one controller for the whole app, so settings of an earlier job may still be in it;
    // info, page range, item and delegate are set anew for each job.
    auto& printer = ui::PrintInteractionController::shared();
    ui::PrintInfo info;
    info.outputType = ui::PrintInfo::Output::General;
    info.jobName = lastPathComponent(localPath);
    info.duplex = ui::PrintInfo::Duplex::LongEdge;
    printer.printInfo = info;
    printer.showsPageRange = true;
    printer.printingItem = std::move(*bytes);
    printer.delegate = std::weak_ptr<ui::PrintInteractionDelegate>(self());
    // Captures nothing and fetches the shared controller again, so it works even if this screen
    // has gone by the time printing ends.
    auto done = [](bool, const platform::OptError&) { ui::PrintInteractionController::shared().dismiss(true); };
    auto p = create_index(*file);
    if (KavloUtil::isIpad() && p) {
        // On the iPad the panel points at the row, and the rectangle is drawn in by 20 at each
        // side and by 5 above and below: a row at 0, 100 of size 768 by 60 gives 20, 105 of size
        // 728 by 50. If the file has no row in the list, there is nothing to point at and the
        // plain form is used.
        auto r = tableView()->rectForRow(*p);
        printer.presentFromRect(ui::Rect(r.x + 20, r.y + 5, r.width - 40, r.height - 10), tableView(), true, done);
    } else {
        printer.present(true, done);
    }
}

// Shows the further options of a row in one of two forms: an alert-style list, whose choice is
// handled right here, or a KActionSheet, which reports to this screen as its delegate. While the
// list is up, the file's name stands as the title and its row is selected; both have to be put
// back.
void RootViewController::showMoreOptions(const File::Ptr& file, FileCell& cell) {
    const auto before = title();
    setTitle(file->fileName());
    auto table = tableView();
    if (auto p = create_index(*file)) table->selectRow(p, false, ui::ScrollPosition::None);
    // The drawer knows which actions the row offers. Without a drawer the mask is 0, so no option
    // is listed.
    const std::int64_t mask = cell.drawer() ? cell.drawer()->optionsMask() : 0;
    std::weak_ptr<RootViewController> weak = self();
    // Looks the row up again when it runs and does not remember the index, because rows may have
    // moved or gone in the meantime.
    auto unselect = [weak, file] {
        auto s = weak.lock();
        if (!s) return;
        if (auto p = s->create_index(*file)) s->tableView()->deselectRow(*p, true);
    };
    if (Dialogs::usesAlertControllers()) {
        std::vector<std::int64_t> bits;
        std::vector<std::string> titles;
        // Bits and titles are filled in step, so the position chosen in the list is also the
        // position of its bit. With mask 5 the bits are 1 and 4, and choosing position 1 means
        // action 4. Ascending bits also fix the order on display.
        for (int i = 0; i < kOptionBits; ++i) {
            const std::int64_t bit = std::int64_t{1} << i;
            if (!(mask & bit)) continue;
            bits.push_back(bit);
            titles.push_back(CellAction::getTitleForAction(bit));
        }
        auto anchorView = std::static_pointer_cast<ui::View>(cell.shared_from_this());
        Dialogs::options("", titles, platform::localized("Cancel"),
                         SheetAnchor{anchorView, cell.bounds(), nullptr, nullptr}, self(),
                         [weak, bits, file, before](int chosen) {
                             auto s = weak.lock();
                             if (!s) return;
                             // Put back before the choice is examined, so that cancelling the list
                             // restores the title too.
                             s->setTitle(before);
                             if (chosen < 0 || static_cast<std::size_t>(chosen) >= bits.size() || !s->Root) return;
                             // The list may have changed while the options were shown, so the row
                             // is searched again by its file, in the order this view uses: recent
                             // changes has its own index.
                             auto row = s->viewType == RootViewTypeRecentChanges ? s->Root->indexOfLastUpdated(*file)
                                                                                 : s->Root->indexOf(*file);
                             if (row == File::kNotFound || row < 0) return;
                             auto again = std::dynamic_pointer_cast<FileCell>(
                                 s->tableView()->cellForRow(ui::IndexPath{0, static_cast<int>(row)}));
                             // Goes through buttonClicked again and not straight to the action, so
                             // the check for a busy row is repeated on its present state. If the
                             // row has no cell now, or one of another type, nothing is done.
                             if (again) s->buttonClicked(bits[static_cast<std::size_t>(chosen)], *again);
                         });
        // The selection fades once the list is up.
        ui::View::animate(
            2.5, 2.0, [] {}, [unselect](bool) { unselect(); });
        return;
    }
    auto sheet = std::make_shared<KActionSheet>(file, mask, kOptionBits);
    // The sheet's counterpart of the clean-up above. The row is deselected only if it still exists
    // and is among the visible cells, while the title is restored either way.
    sheet->block = [weak, file, before] {
        auto s = weak.lock();
        if (!s) return;
        auto table = s->tableView();
        if (auto p = s->create_index(*file)) {
            auto shown = table->cellForRow(*p);
            auto visible = table->visibleCells();
            if (shown && std::find(visible.begin(), visible.end(), shown) != visible.end())
                table->deselectRow(*p, true);
        }
        s->setTitle(before);
    };
    sheet->tag = 2;
    sheet->delegate = std::weak_ptr<ui::ActionSheetDelegate>(self());
    auto p = create_index(*file);
    // On the iPad the sheet is attached to the row; elsewhere, or when the file has no row, it is
    // shown in the table as a whole.
    if (KavloUtil::isIpad() && p)
        sheet->showFromRect(table->rectForRow(*p), table, true);
    else
        sheet->showInView(table);
}

// ---- replies ----

File::Ptr RootViewController::nodeOfRequest(const KPostRequest& request) {
    // The node attached to the request is preferred to a search by path. The result may be null,
    // if the store has no such node or there is no store, and callers must be ready for that.
    if (request.file) return request.file;
    return managedObjectContext ? KFS::getFile(request.Path, *managedObjectContext) : nullptr;
}

void RootViewController::receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                                      const platform::OptError& error) {
    if (!request) return;
    using platform::localized;
    // Built only when called, since most replies carry no error. It refers to the error by
    // reference and must not be kept beyond this method.
    const auto failed = [&] { return fillSlots(localized("An error occurred: %@"), {errorText(error)}); };
    auto& states = KftpState::sharedManager();
    // The POST's opening ends here: the reply tells the user only while it was not
    // cancelled (its sign-in ended, the screen went) and the screen is on display. A
    // 404 says the row's file is not on the service any more.
    const bool tell = endPostOverlays(request->Path) && !isCancelledEnd(error);
    // Hides the member function of the same name, so that the branches below cannot forget the
    // tell check; the member itself is reached through "this". For a 404 the message is not used,
    // only the title.
    const auto presentError = [&](const std::string& message, const std::string& title) {
        if (!tell) return;
        if (isNotFoundEnd(error)) {
            auto node = request->userInfoFile("File");
            // The attached node comes first because the request's path need not be the file's: a
            // folder share is posted to a common path.
            fileGoneElsewhere(node ? node->remotePath() : request->Path, title);
            return;
        }
        this->presentError(message, title);
    };
    switch (request->RequestType) {
        case KFTPDeleteFileToTrash:
            if (error)
                presentError(failed(), localized("Unable to delete file"));
            else
                removeChild(nodeOfRequest(*request));
            break;
        case KFTPDeleteFolderToTrash:
            if (error)
                presentError(failed(), localized("Unable to delete folder"));
            else
                replyOfDeleteToTrash(request);
            break;
        case KFTPCreateFolder: {
            if (error) {
                // After a user change the rows are the next account's: none is touched.
                if (isCancelledEnd(error) && !ofCurrentAccount(request->accountSession))
                    states.setState(kStateClear, request->Path);
                else
                    createFolderFailed(request->Path, error, nullptr, false, tell);
                break;
            }
            auto node = nodeOfRequest(*request);
            if (node && node->deleted()) {
                // The question is part of this reply: asked only where its opening may
                // show something; otherwise the folder stays in the Trash, as after "No".
                if (tell) {
                    // The state is not cleared here, unlike in the other branches, because the
                    // folder's fate is still open: the answer either takes the row away or starts
                    // a restore.
                    askToRestoreFolder(node);
                } else {
                    states.setState(kStateClear, request->Path);
                    removeChild(node);
                }
            } else {
                states.setState(kStateClear, request->Path);
                tableView()->reloadData();
            }
            break;
        }
        case KFTPRestoreDeletedFolder:
            if (error) {
                KSYSLOG("Error restoring folder... ");
                presentError(failed(), localized("Error restoring folder"));
            }
            // Reached after success and after failure: askToRestoreFolder has set the row to
            // restoring, and without this step a failed restore would stay in that state.
            states.setState(kStateClear, request->Path);
            tableView()->reloadData();
            break;
        case KFTPRestoreFolder:
        case KFTPRestoreFile: {
            if (error) {
                presentError(errorText(error),
                             localized(request->RequestType == KFTPRestoreFolder ? "Error restoring folder"
                                                                                 : "Error restoring file"));
                break;
            }
            auto node = nodeOfRequest(*request);
            if (!node) break;
            if (Root && Root->isTrash()) {
                // Copied before removeChild deletes the node from the store; the notification
                // still needs it afterwards.
                const auto path = node->remotePath();
                removeChild(node);
                platform::NotificationCenter::defaultCenter().post(
                    kTrashPoppedNotification, nullptr, {{kTrashPoppedItemKey, platform::Value::text(path)}});
                break;
            }
            // Out of a deleted folder: the way back to the root is part of this reply, and
            // moves no screen under a person who has gone on.
            undeleteParents(node, tell);
            // Returns and does not break: undeleteParents may have just left this screen, so the
            // closing steps for the list below are passed over.
            return;
        }
        case KFTPRemoveFile:
        case KFTPRemoveFolder: {
            if (error) {
                presentError(failed(), localized(request->RequestType == KFTPRemoveFile ? "Unable to delete file"
                                                                                        : "Unable to delete folder"));
                break;
            }
            // The node the request named: with two deletions under way, each reply takes its own.
            auto node = managedObjectContext ? KFS::getFile(request->Path, *managedObjectContext) : nullptr;
            // The fallback counts only when its path is that of the request, regardless of case.
            // If a and then b are being deleted, RemovingFile is b when the reply for a arrives;
            // it is then neither removed nor cleared, and waits for its own reply.
            if (!node && RemovingFile && platform::store::equalsIgnoringCase(RemovingFile->remotePath(), request->Path))
                node = RemovingFile;
            if (node) removeChild(node);
            if (RemovingFile && platform::store::equalsIgnoringCase(RemovingFile->remotePath(), request->Path))
                RemovingFile.reset();
            break;
        }
        case KFTPShareFolder: {
            if (error) {
                // Never the request's own text: a refusal other than "not found" means
                // "try again".
                if (isNotFoundEnd(error))
                    presentError({}, localized("Unable to share folder"));
                else
                    presentError(localized("Unable to share folder. \n\n Try again later"), localized("Error"));
                break;
            }
            if (!tell) break;  // a later opening, or the screen left: no page
            // The identifier and the token are read from what the request carries, not fetched
            // anew. The row is refreshed afterwards with the node that shareFolder attached.
            pushWebPage(Whitelabel::HomeUrl() + "/share/newFolderShare",
                        {{"uuid", platform::Value::text(request->userInfoText("uuid").value_or(""))},
                         {"authToken", platform::Value::text(request->userInfoText("token").value_or(""))}});
            refreshFile(request->userInfoFile("File"));
            break;
        }
        default:
            KSYSLOG("No handler for request type {}d", request->RequestType);
            break;
    }
    // The branches that end with break meet here, failed ones included, so the look of an empty
    // list and the plus view are brought up to date whatever the outcome.
    if (Root && Root->count() == 0) {
        showLoadingMessage();
        hideLoadingMessage();
    }
    confirmPlussView();
}

// Takes a deleted folder out of the list and, if the folder was itself shared, also out of the
// stored shared folders, telling the other screens. A node that cannot be found any more leaves
// everything as it is.
void RootViewController::replyOfDeleteToTrash(const std::shared_ptr<KPostRequest>& request) {
    auto node = nodeOfRequest(*request);
    if (!node) return;
    // Only the shared folder itself goes; a folder deleted inside it leaves it shared.
    if (SharedFolderList::MatchesSharedFolder(node->remotePath())) {
        auto folders = SharedFolderList::GetSharedFoldersFromContext(*managedObjectContext);
        const auto kfsPath = node->kfsPath();
        SharedFolder::Ptr gone;
        SharedFolderRows rest;
        // Splits the list in one pass: the first folder with this path, compared without regard to
        // case, is the one to go, and all others are kept for the notification. Empty paths are
        // never taken for the deleted folder.
        for (const auto& folder : folders.value_or(SharedFolderRows{})) {
            if (!folder) continue;
            if (!gone && !folder->path().empty() && platform::store::equalsIgnoringCase(folder->path(), kfsPath))
                gone = folder;
            else
                rest.push_back(folder);
        }
        if (gone) {
            const auto path = gone->path();
            SharedFolderList::removeSharedFolder(path);
            managedObjectContext->deleteObject(gone);
            // Saved before the notifications go out, so that a receiver which reads the store
            // again does not find the folder there.
            SaveShit(*managedObjectContext);
            auto& center = platform::NotificationCenter::defaultCenter();
            center.post(kSingleSharedFolderChangedNotification, nullptr,
                        {{kSharedFolderPathKey, platform::Value::text(node->remotePath())}});
            // The shared-folders screen drops the row it holds for the deleted folder.
            platform::Value::List paths;
            for (const auto& folder : rest) paths.push_back(platform::Value::text(folder->path()));
            center.post(kSharedFoldersChangedNotification, std::make_shared<const SharedFolderRows>(rest),
                        {{kSharedFolderListKey, platform::Value::list(std::move(paths))}});
        }
    }
    // Done for each deleted folder, shared or not, and last, because the steps above still read
    // the node's paths.
    removeChild(node);
}

void RootViewController::askToRestoreFolder(const File::Ptr& file) {
    using platform::localized;
    std::weak_ptr<RootViewController> weak = self();
    Dialogs::confirm(
        localized("Restore folder?"),
        fillSlots(localized("The folder %@ already existed but was deleted. \n\nDo you want to restore the folder"),
                  {file->fileName()}),
        localized("No"), localized("Yes"), self(), [weak, file](bool yes) {
            auto s = weak.lock();
            if (!s) return;
            if (!yes) {
                // After "No" the folder stays deleted on the service, so only the row that was
                // made for it is taken away.
                s->removeChild(file);
                return;
            }
            // An opening without an overlay: its reply (or its drop) ends it.
            s->postFor(s->openings()->begin(file->remotePath(), false), file->remotePath());
            KFTP::instance().POSTPath(file->remotePath(), KFTPRestoreDeletedFolder,
                                      {{"rsDir", platform::Value::text("true")}}, s);
            // Marks the row until the reply comes; the KFTPRestoreDeletedFolder branch clears the
            // state under the same path. The table is reloaded to show it.
            KftpState::sharedManager().setState(kStateRestoring, file->remotePath());
            s->tableView()->reloadData();
        });
}

// A row taken out of a paged list (the Trash) is one less on the service too; otherwise
// the list would offer to load a row that is no longer there.
static void takeOutOfList(const File::Ptr& root, const File::Ptr& file) {
    if (!root) return;
    // Has to be asked before the removal, after which the answer would be no. Only a row really
    // held lowers the count: 51 becomes 50, while a file that is not in the list changes nothing.
    // A count of 0 is left alone and so cannot turn negative.
    const bool held = root->hasChild(*file);
    root->removeChild(file);
    if (held && root->metaMax() > 0) root->setMetaMax(root->metaMax() - 1);
}

// Takes the file out of the list, then out of the store, then tells the other screens and redraws.
// A null file is accepted and does nothing, so callers may pass a failed lookup straight on. The
// result is true on every path and says nothing about whether a row was found.
bool RootViewController::removeChild(const File::Ptr& file) {
    if (!file) return true;
    // Copied first, because the notification is posted after the node has been deleted from the
    // store.
    const auto path = file->remotePath();
    takeOutOfList(Root, file);
    if (managedObjectContext) {
        managedObjectContext->deleteObject(file);
        SaveShit(*managedObjectContext);
    }
    // In a folder that is itself deleted, the removal concerns this screen alone and is not
    // announced. With no root at all, the notification is posted.
    if (!Root || !Root->deleted())
        platform::NotificationCenter::defaultCenter().post(kDeletedFileNotification, nullptr,
                                                           {{kDeletedFileKey, platform::Value::text(path)}});
    tableView()->reloadData();
    return true;
}

// Differs from removeChild in what it announces: the item has left the Trash and was not deleted.
// It does not redraw the table itself. popToRoot decides only about the move to the first screen;
// the node and the notification are dealt with in either case.
bool RootViewController::undeleteParents(const File::Ptr& file, bool popToRoot) {
    if (!file) return true;
    const auto path = file->remotePath();
    KLOG("undeleting parents of {}", path);
    takeOutOfList(Root, file);
    if (managedObjectContext) {
        managedObjectContext->deleteObject(file);
        SaveShit(*managedObjectContext);
    }
    platform::NotificationCenter::defaultCenter().post(kTrashPoppedNotification, nullptr,
                                                       {{kTrashPoppedItemKey, platform::Value::text(path)}});
    if (!popToRoot) return true;
    if (auto nav = navigationController()) nav->popToRootViewController(true);
    return true;
}

// The order of the arguments turns round here: the message comes first in this method, the title
// first in the dialog. Both are shown as given, so callers pass texts that are already localised.
void RootViewController::presentError(const std::string& message, const std::string& withTitle) {
    Dialogs::alert(withTitle, message, platform::localized("Ok"), self());
}

}  // namespace kavlo
