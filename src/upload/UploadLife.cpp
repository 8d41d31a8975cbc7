#include "upload/UploadLife.h"

#include <algorithm>

#include "client/KftpState.h"
#include "upload/UploadFile.h"

namespace kavlo {

namespace {

using P = UploadPhase;
using A = UploadActionKind;
using E = UploadEventKind;

// The transition being made: the record that follows and the actions in their order.
class Step {
public:
    explicit Step(const UploadRecord& r) { t_.next = r; }
    UploadRecord& r() { return t_.next; }
    Step& act(A kind, std::string text = {}, std::uint64_t code = 0, long status = 0) {
        t_.actions.push_back({kind, std::move(text), code, status});
        return *this;
    }
    UploadTransition done() { return std::move(t_); }

private:
    UploadTransition t_;
};

Refusal& backOff(UploadRecord& r, platform::MonoTime now) {
    auto& f = r.refusal ? *r.refusal : r.refusal.emplace();
    f.final = f.asks = false;
    ++f.failures;
    const auto delay = std::min<platform::Duration>(
        std::chrono::duration_cast<platform::Duration>(kUploadRetryDelay) * (1LL << std::min(f.failures - 1, 20)),
        std::chrono::duration_cast<platform::Duration>(kUploadLongestRetryDelay));
    f.notBefore = now + delay;
    return f;
}

// Told once for each wait it begins: the person is asked wherever they are.
void tellIfNewlyAsking(Step& s, bool wasAsking) {
    auto& r = s.r();
    if (!r.refusal || !r.refusal->asks || wasAsking || r.told) return;
    r.told = true;
    r.toTell = true;
    s.act(A::Tell);
}

// The try ends as judged, without the file on the service: it leaves every queue and is
// named again before the next one; it waits on the back-off, or for the person, or is
// named again at once (something else took its path).
void endTry(Step& s, const UploadEvent& e, const TryVerdict& v, long status) {
    auto& r = s.r();
    s.act(A::Dequeue);
    r.namedIn.reset();
    r.nameTaken = false;
    r.nameWhenTaken.clear();
    r.unreadName = false;
    r.bodyGoing = false;
    const bool wasAsking = r.refusal && r.refusal->asks;
    switch (v.end) {
        case TryEnd::Ask: {
            auto& f = r.refusal ? *r.refusal : r.refusal.emplace();
            f.status = status;
            f.reason = v.reason;
            f.final = f.asks = true;
            f.aboutFolder = f.folderSeen = v.aboutFolder;
            r.phase = P::Asked;
            s.act(A::WriteRow);
            break;
        }
        case TryEnd::BackOff: {
            auto& f = backOff(r, e.now);
            f.status = status;
            f.reason = v.reason;
            f.asks = v.asks;
            f.aboutFolder = f.folderSeen = v.aboutFolder;
            r.phase = P::BackingOff;
            s.act(A::WriteRow).act(A::ArmBackOff);
            break;
        }
        case TryEnd::NameAgain: {
            if (r.unheard) {
                // An earlier body went whole under this name with no reply heard: the service
                // may be storing it there still, which this answer may be about. The name is
                // kept; the back-off's try is named against a listing then.
                auto& f = backOff(r, e.now);
                f.status = status;
                f.reason = v.reason;
                f.aboutFolder = false;
                r.phase = P::BackingOff;
                s.act(A::WriteRow).act(A::ArmBackOff);
                break;
            }
            // Something else holds the path: the name is never chosen for it again, and it
            // is named at once against a fresh listing; a second such answer in a row waits
            // on the back-off, so that a service that keeps answering so is not asked in a loop.
            r.conflicts.insert(e.presentName);
            if (!r.wantsName) {
                r.wantsName = true;
                s.act(A::SetWantedName);
            }
            const bool again = r.refusal && r.refusal->status == 409;
            auto& f = again ? backOff(r, e.now) : (r.refusal ? *r.refusal : r.refusal.emplace());
            f.status = status;
            f.reason = v.reason;
            f.final = f.asks = f.aboutFolder = false;
            if (!again) f.notBefore = e.now;
            r.phase = again ? P::BackingOff : P::Idle;
            s.act(A::WriteRow);
            if (again) s.act(A::ArmBackOff);
            s.act(A::StartPass);
            break;
        }
        case TryEnd::Next:
        case TryEnd::Done:
            r.phase = P::Idle;
            break;
    }
    tellIfNewlyAsking(s, wasAsking);
}

// A try begins: named first when it has a wanted name not named in this sign-in (not while
// paused: the sign-in names it), else queued for its checksum.
void begin(Step& s, const UploadEvent& e) {
    auto& r = s.r();
    if (r.wantsName && !e.named) {
        if (e.paused) return;
        r.phase = P::Naming;
        s.act(A::ListForNaming);
        return;
    }
    r.phase = P::ChecksumQueued;
    s.act(A::QueueChecksum);
}

// The removal learns whether the service holds the file from a listing of its folder
// (asked on resume while paused).
void listForRemoval(Step& s, const UploadEvent& e) {
    auto& r = s.r();
    r.phase = P::Removing;
    if (e.paused) {
        r.waits = RemovalWait::Later;
        return;
    }
    r.waits = RemovalWait::Listing;
    s.act(A::ListForRemoval);
}

void carryOut(Step& s, RemovalTold told = kRemovalSilent, const std::string& text = {}, long status = 0) {
    s.r().phase = P::Removing;
    s.r().waits = RemovalWait::Now;
    s.act(A::CarryOutRemoval, text, told, status);
}

// What the removal waited for (the checksum pass, the body it took back) is over and told
// nothing of the service: carried out, unless an earlier body (or a copy in a deleted folder)
// may be there, which its folder's listing tells.
void decideRemoval(Step& s, const UploadEvent& e) {
    if (mayBeHeld(s.r()))
        listForRemoval(s, e);
    else
        carryOut(s);
}

// The service holds the file the person removed (in its folder, or its folder's Trash):
// the upload ends, and the person is told it was uploaded. A photo of the app's camera
// held only in a deleted folder would be lost with that folder: it stays on the device.
void heldWhenRemoved(Step& s, HeldWhere where) {
    if (where == HeldWhere::Trash && s.r().cameraPhoto) return carryOut(s, kRemovalKeptPhoto);
    s.r().phase = P::Ended;
    s.act(A::HeldWhenRemoved, where == HeldWhere::Trash ? "trash" : "folder");
}

// The step a removal waited for ended without storing the file: the removal is carried
// out, unless the service may hold the file by an earlier body (or in a deleted folder),
// which its folder's listing tells.
void removalStepEnded(Step& s, const UploadEvent& e, const TryVerdict* verdict, long status) {
    auto& r = s.r();
    r.bodyGoing = false;
    if (verdict) {
        r.stepVerdict = *verdict;
        r.stepStatus = status;
    }
    decideRemoval(s, e);
}

// The name its try was given is taken now: the try ends unseen by the service, and the
// upload is named again against a fresh listing. When a listing showed another node at its
// path, it takes the free name that listing gave it (`takes`) until then: its path's row
// is that node's now, and its own row and state are drawn under the new name.
void nameAgain(Step& s, const std::string& takes = {}) {
    auto& r = s.r();
    if (!r.wantsName) {
        r.wantsName = true;
        s.act(A::SetWantedName);
    }
    if (!takes.empty()) s.act(A::Rename, takes).act(A::WriteRow);
    r.phase = P::Idle;
    r.namedIn.reset();
    r.nameTaken = false;
    r.nameWhenTaken.clear();
    r.unreadName = false;
    s.act(A::Dequeue).act(A::State, {}, kStateWaitingToUpload).act(A::StartPass);
}

// A waiting upload takes the free name `name` at once (its path holds another node now): its
// row and state move there, and a question up about it is asked again under that name.
void renameWaiting(Step& s, const std::string& name) {
    auto& r = s.r();
    s.act(A::Rename, name).act(A::WriteRow);
    if (!r.question) return;
    s.act(A::TakeDownQuestion);
    if (r.refusal && r.refusal->asks) {
        r.toTell = true;
        s.act(A::Tell);
    }
}

bool isStep(P p) {
    return p == P::PreChecking || p == P::Sending || p == P::ReplyAwaited;
}

}  // namespace

std::int32_t storedMarks(const UploadRecord& r) {
    std::int32_t marks = 0;
    if (r.phase == P::Removing) marks |= UploadFileStateRemoving;
    if (r.unheard || r.bodyGoing) marks |= UploadFileStateUnheard;
    if (r.inTrash) marks |= UploadFileStateInTrash;
    return marks;
}

UploadRecord recordFromStore(std::int32_t marks, bool wantsName, bool cameraPhoto, bool handOver) {
    UploadRecord r;
    r.wantsName = wantsName;
    r.cameraPhoto = cameraPhoto;
    r.handOver = handOver;
    r.inTrash = (marks & UploadFileStateInTrash) != 0;
    // A body on its way when the process ended counts as one whose reply was never heard;
    // a removal in hand waited for a reply it will never hear, so its folder's listing tells.
    r.unheard = (marks & (UploadFileStateUnheard | UploadFileStateRemoving)) != 0;
    if (marks & UploadFileStateRemoving) {
        r.phase = P::Removing;
        r.waits = RemovalWait::Later;
    }
    return r;
}

bool mayBeHeld(const UploadRecord& r) {
    return r.unheard || r.inTrash;
}

bool onItsWay(const UploadRecord& r) {
    switch (r.phase) {
        case P::Naming:
        case P::ChecksumQueued:
        case P::Checksumming:
        case P::PreCheckQueued:
        case P::PreChecking:
        case P::BodyQueued:
        case P::Sending:
        case P::ReplyAwaited:
            return true;
        case P::Idle:
        case P::BackingOff:
        case P::Asked:
        case P::Removing:
        case P::Kept:
        case P::Ended:
            return false;
    }
    return false;
}

int tapOutcome(const UploadRecord& r) {
    switch (r.phase) {
        case P::Removing:
            return 2;
        case P::Idle:
        case P::BackingOff:
        case P::Asked:
        case P::Naming:
            // Its naming listing commits nothing: the row still says why the last try
            // stopped, and an answer names it by a later listing.
            return r.question ? 2 : 1;
        case P::ChecksumQueued:
        case P::Checksumming:
        case P::PreCheckQueued:
        case P::PreChecking:
        case P::BodyQueued:
        case P::Sending:
        case P::ReplyAwaited:
            // A try on its way has no question yet; a question asked before it (a full
            // account's) still stands.
            return r.question ? 2 : 0;
        case P::Kept:
        case P::Ended:
            return 0;
    }
    return 0;
}

UploadTransition transition(const UploadRecord& record, const UploadEvent& e) {
    Step s(record);
    auto& r = s.r();
    const auto p = record.phase;
    switch (e.kind) {
        case E::StartPass:
            switch (p) {
                case P::Idle:
                    begin(s, e);
                    break;
                case P::BackingOff:
                    if (!r.refusal || r.refusal->notBefore <= e.now) begin(s, e);
                    break;
                case P::Naming:
                case P::ChecksumQueued:
                case P::Checksumming:
                case P::PreCheckQueued:
                case P::PreChecking:
                case P::BodyQueued:
                case P::Sending:
                case P::ReplyAwaited:
                case P::Asked:
                case P::Removing:
                case P::Kept:
                case P::Ended:
                    break;
            }
            break;

        case E::NamingListed:
            switch (p) {
                case P::Naming:
                    if (e.verdict.end == TryEnd::Next) {
                        // The service holds its content under its last try's name or the
                        // wanted one (a body whose reply was lost): done, never sent again.
                        if (e.held == HeldWhere::Folder) {
                            r.phase = P::Ended;
                            s.act(A::Done, "naming");
                            break;
                        }
                        // A body of it went whole under its present name and no reply was
                        // heard: while nothing else holds that name it is kept, so that a
                        // late store and the next body meet at one path.
                        r.namedIn = e.signIn;
                        r.nameTaken = false;
                        r.nameWhenTaken.clear();
                        r.phase = P::ChecksumQueued;
                        s.act(A::Rename, r.unheard && e.presentFree ? std::string() : e.chosenName)
                            .act(A::State, {}, kStateQueuedForChecksum)
                            .act(A::QueueChecksum);
                        break;
                    }
                    // A folder in the Trash shows the rows it held when it went there: the
                    // file's row is put among them, where the person can answer it, under the
                    // free name when another node of the folder holds its path.
                    if (e.inTrash && r.wantsName && e.held == HeldWhere::Nowhere && !e.chosenName.empty())
                        s.act(A::Rename, e.chosenName);
                    if (e.inTrash) s.act(A::PutRowAmongDeleted);
                    endTry(s, e, e.verdict, e.status);
                    if (e.inTrash && e.held != HeldWhere::Nowhere) r.inTrash = true;
                    break;
                case P::Idle:
                case P::ChecksumQueued:
                case P::Checksumming:
                case P::PreCheckQueued:
                case P::PreChecking:
                case P::BodyQueued:
                case P::Sending:
                case P::ReplyAwaited:
                case P::BackingOff:
                case P::Asked:
                case P::Removing:
                case P::Kept:
                case P::Ended:
                    break;  // not waiting to be named: a listing names nothing of it
            }
            break;

        case E::NamingDropped:
            if (p == P::Naming) r.phase = P::Idle;  // named at the next sign-in
            break;

        case E::ChecksumStarted:
            if (p == P::ChecksumQueued) {
                r.phase = P::Checksumming;
                s.act(A::State, {}, kStateChecksumming);
            }
            break;

        case E::ChecksumEnded:
            switch (p) {
                case P::Checksumming:
                    switch (e.checksum) {
                        case ChecksumOutcome::Ok:
                            if (r.nameTaken) {
                                nameAgain(s, r.nameWhenTaken);
                                break;
                            }
                            r.phase = P::PreCheckQueued;
                            s.act(A::State, {}, kStatePreparingToUpload).act(A::QueuePreCheck);
                            break;
                        case ChecksumOutcome::Failed:
                            r.phase = P::ChecksumQueued;
                            s.act(A::RetryChecksum);
                            break;
                        case ChecksumOutcome::Invalid:
                            // What was read of it does not make an upload: the try waits on
                            // the back-off (its timer brings the next), and a tap offers
                            // Retry and Remove meanwhile.
                            s.act(A::ChecksumInvalid);
                            endTry(s, e, {TryEnd::BackOff, "", false}, 0);
                            break;
                        case ChecksumOutcome::CopyGone:
                            // No later pass can bring the copy back: the upload ends, told.
                            r.phase = P::Ended;
                            s.act(A::Abandon, e.text);
                            break;
                    }
                    break;
                case P::Removing:
                    // Removed while its pass ran: the result is dropped, and nothing more of
                    // it goes; whether an earlier body reached the service, its folder tells.
                    if (r.waits == RemovalWait::Checksum) decideRemoval(s, e);
                    break;
                case P::Idle:
                case P::Naming:
                case P::ChecksumQueued:
                case P::PreCheckQueued:
                case P::PreChecking:
                case P::BodyQueued:
                case P::Sending:
                case P::ReplyAwaited:
                case P::BackingOff:
                case P::Asked:
                case P::Kept:
                case P::Ended:
                    break;  // a pass that is not its own
            }
            break;

        case E::PreCheckStarted:
            if (p == P::PreCheckQueued) {
                r.phase = P::PreChecking;
                r.checkedAt = e.confirmations;
                // The service copies content it holds elsewhere on a pre-check: until its
                // reply is heard it may hold the file, and the stored record says so first.
                r.bodyGoing = true;
            }
            break;

        case E::PreCheckEnded:
            switch (p) {
                case P::PreChecking:
                    r.bodyGoing = false;
                    // No reply heard (cut, timed out): the service may have copied the file.
                    if (e.dropped || e.unheardReply) r.unheard = true;
                    if (e.dropped || e.signInEnded) {
                        // No answer about the content: the try starts over, named again,
                        // once a user of the account is signed in.
                        r.phase = P::Idle;
                        r.namedIn.reset();
                        s.act(A::Dequeue).act(A::WriteRow);
                        if (!e.paused) s.act(A::StartPass);
                        break;
                    }
                    switch (e.verdict.end) {
                        case TryEnd::Next:
                            if (r.nameTaken) {
                                nameAgain(s, r.nameWhenTaken);
                                break;
                            }
                            r.phase = P::BodyQueued;
                            if (e.ok) s.act(A::State, {}, kStateUploadNeeded);
                            s.act(A::QueueBody);
                            break;
                        case TryEnd::Done:
                            r.phase = P::Ended;
                            s.act(A::Confirmed).act(A::Done, "pre-check");
                            break;
                        case TryEnd::NameAgain:
                        case TryEnd::BackOff:
                        case TryEnd::Ask:
                            endTry(s, e, e.verdict, e.status);
                            // The service copied the content into a folder deleted meanwhile.
                            if (e.inTrash) {
                                r.inTrash = true;
                                s.act(A::RelistFolder);
                            }
                            break;
                    }
                    break;
                case P::Removing:
                    if (r.waits != RemovalWait::Step) break;
                    if (e.dropped || e.unheardReply) r.unheard = true;
                    if (e.dropped) {
                        // Its sign-in ended: the dropped pre-check took its mark off the row.
                        removalStepEnded(s, e, nullptr, 0);
                        s.act(A::WriteRow);
                    } else if (e.inTrash) {
                        heldWhenRemoved(s, HeldWhere::Trash);
                    } else if (e.verdict.end == TryEnd::Done) {
                        s.act(A::Confirmed);
                        heldWhenRemoved(s, HeldWhere::Folder);
                    } else {
                        removalStepEnded(s, e, &e.verdict, e.status);
                    }
                    break;
                case P::Idle:
                case P::Naming:
                case P::ChecksumQueued:
                case P::Checksumming:
                case P::PreCheckQueued:
                case P::BodyQueued:
                case P::Sending:
                case P::ReplyAwaited:
                case P::BackingOff:
                case P::Asked:
                case P::Kept:
                case P::Ended:
                    break;
            }
            break;

        case E::BodyStarted:
            if (p == P::BodyQueued) {
                r.phase = P::Sending;
                // Until its reply is heard the service may hold the file: the stored record
                // says so before the body goes.
                r.bodyGoing = true;
                s.act(A::State, {}, kStateUploading);
            }
            break;

        case E::BodyWentWhole:
            if (p == P::Sending) r.phase = P::ReplyAwaited;
            break;

        case E::BodyCancelled:
            if (p == P::Removing && r.waits == RemovalWait::Step) {
                // Taken back before its last byte: the service stores nothing of this body.
                r.bodyGoing = false;
                decideRemoval(s, e);
            }
            break;

        case E::BodyEnded:
            switch (p) {
                case P::Sending:
                case P::ReplyAwaited:
                    r.bodyGoing = false;
                    if (e.unheardReply) r.unheard = true;
                    if (e.ok) s.act(A::Confirmed);
                    if (e.verdict.end == TryEnd::Done) {
                        r.phase = P::Ended;
                        s.act(A::Done, "body");
                        break;
                    }
                    endTry(s, e, e.verdict, e.status);
                    if (e.inTrash) {
                        r.inTrash = true;
                        s.act(A::RelistFolder);
                    }
                    break;
                case P::Removing:
                    if (r.waits != RemovalWait::Step) break;
                    r.bodyGoing = false;
                    if (e.unheardReply) r.unheard = true;
                    if (e.ok) s.act(A::Confirmed);
                    if (e.inTrash) {
                        heldWhenRemoved(s, HeldWhere::Trash);
                        s.act(A::RelistFolder);
                    } else if (e.verdict.end == TryEnd::Done) {
                        heldWhenRemoved(s, HeldWhere::Folder);
                    } else {
                        removalStepEnded(s, e, &e.verdict, e.status);
                    }
                    break;
                case P::Idle:
                case P::Naming:
                case P::ChecksumQueued:
                case P::Checksumming:
                case P::PreCheckQueued:
                case P::PreChecking:
                case P::BodyQueued:
                case P::BackingOff:
                case P::Asked:
                case P::Kept:
                case P::Ended:
                    break;
            }
            break;

        case E::ConfirmedSinceCheck:
            if (p == P::BodyQueued) {
                // The service copies by hash: the content confirmed since its pre-check went
                // may now be there without a body.
                r.phase = P::PreCheckQueued;
                s.act(A::BackToPreCheck);
            }
            break;

        case E::SignInEnded:
            // The sign-in its step began in has ended (a logout, a forced one): a checksum
            // pass's result went with it, and a step queued for a name chosen then is named
            // again first, by the start pass that follows (the engine runs again only once a
            // user is signed in).
            switch (p) {
                case P::Checksumming:
                    if (r.wantsName && !e.named) {
                        r.phase = P::Idle;
                        r.namedIn.reset();
                        s.act(A::Dequeue).act(A::WriteRow).act(A::StartPass);
                    } else {
                        r.phase = P::ChecksumQueued;
                        s.act(A::QueueChecksum, "first");
                    }
                    break;
                case P::ChecksumQueued:
                case P::PreCheckQueued:
                case P::BodyQueued:
                    if (r.wantsName && !e.named) {
                        r.phase = P::Idle;
                        r.namedIn.reset();
                        s.act(A::Dequeue).act(A::WriteRow).act(A::StartPass);
                    }
                    break;
                case P::Removing:
                    // The pass the removal waited for went with the sign-in: whether an
                    // earlier body reached the service, its folder tells, as when it ends.
                    if (r.waits == RemovalWait::Checksum) decideRemoval(s, e);
                    break;
                case P::Idle:
                case P::Naming:
                case P::PreChecking:
                case P::Sending:
                case P::ReplyAwaited:
                case P::BackingOff:
                case P::Asked:
                case P::Kept:
                case P::Ended:
                    break;
            }
            break;

        case E::RemovalListed:
            if (p != P::Removing || r.waits != RemovalWait::Listing) break;
            if (e.ok) {
                // A copy in the folder's Trash counts: a restore brings it back.
                if (e.held != HeldWhere::Nowhere)
                    heldWhenRemoved(s, e.held);
                else
                    carryOut(s);
            } else if (e.status == 404) {
                // The folder is gone, and with it whatever of this upload reached it. A file
                // the service said it stored into the deleted folder was uploaded all the
                // same: the person is told so, as when the listing shows it in the Trash.
                if (r.inTrash)
                    heldWhenRemoved(s, HeldWhere::Trash);
                else
                    carryOut(s);
            } else if (e.verdict.end == TryEnd::Ask) {
                // A refusal waiting cannot change (the person taken off a shared folder, say):
                // the removal is carried out, and the person told the file may be there.
                carryOut(s, kRemovalMayBeHeld, e.verdict.reason, e.status);
            } else {
                // Nothing read, for now: asked again.
                r.waits = RemovalWait::Later;
                s.act(A::ListForRemovalLater);
            }
            break;

        case E::RemovalDue:
            if (p == P::Removing && r.waits == RemovalWait::Later) listForRemoval(s, e);
            break;

        case E::FolderListed:
            switch (p) {
                case P::Idle:
                case P::BackingOff:
                case P::Asked: {
                    // Its path holds the service's node now (another device's file, live or
                    // in its folder's Trash): it takes the name its next try would, so that
                    // both have their rows from this listing on (a naming listing names it
                    // again when it goes).
                    const bool rename =
                        r.wantsName && e.otherAtName && e.held == HeldWhere::Nowhere && !e.chosenName.empty();
                    if (!e.live) {
                        // Read in the Trash: a reason about the folder holds as it stands now.
                        if (r.refusal && r.refusal->aboutFolder) r.refusal->folderSeen = true;
                        // A folder in the Trash shows its deleted nodes: the upload's row stands
                        // beside another device's, never for it.
                        if (rename) renameWaiting(s, e.chosenName);
                        break;
                    }
                    if (r.refusal && r.refusal->aboutFolder) {
                        // The folder is back (restored, or the person let in again): the
                        // reason no longer holds, and the upload goes on as after a Retry.
                        r.refusal.reset();
                        r.told = r.toTell = false;
                        r.namedIn.reset();
                        r.phase = P::Idle;
                        s.act(A::TakeDownQuestion);
                        if (rename) s.act(A::Rename, e.chosenName);
                        s.act(A::WriteRow).act(A::StartPass);
                        break;
                    }
                    if (e.unread) {
                        // A listing that did not read its path cannot tell whether another
                        // node holds it now: the folder is listed again, so that its screen
                        // shows what the service holds there.
                        s.act(A::RelistFolder);
                        break;
                    }
                    if (rename) renameWaiting(s, e.chosenName);
                    break;
                }
                case P::ChecksumQueued:
                case P::PreCheckQueued:
                case P::BodyQueued:
                case P::Checksumming:
                case P::PreChecking:
                    // A listing read since its try was named shows its name taken (another
                    // device put a file there), or its folder in the Trash (nothing is uploaded
                    // into the Trash unseen): no pre-check or body goes. A step queued leaves
                    // its queue now; a checksum pass or a pre-check on its way ends the try
                    // when it ends. It is named again against a fresh listing, which says
                    // "the folder has been deleted" when it still lies there.
                    if (e.live && e.unread) {
                        // A listing that did not read its path cannot tell: the folder is
                        // listed again, and no pre-check or body goes while that one is on its way.
                        r.unreadName = true;
                        s.act(A::RelistFolder);
                        break;
                    }
                    r.unreadName = false;
                    if (e.live && (!e.otherAtName || e.held != HeldWhere::Nowhere)) break;
                    if (p == P::Checksumming || p == P::PreChecking) {
                        r.nameTaken = true;
                        r.nameWhenTaken = e.chosenName;
                        // Its row moves to that name at once, with the step's state: the other
                        // node is drawn from this listing on, beside it, not hidden behind the
                        // step's progress until the step ends.
                        if (!e.chosenName.empty()) s.act(A::Rename, e.chosenName);
                        break;
                    }
                    nameAgain(s, e.chosenName);
                    break;
                case P::Removing:
                    // Another node holds the path of a removal waiting for its folder's listing
                    // (another device's file, not this content): the path's row is that node's,
                    // so the removal goes on under a free name of its own, and still asks the
                    // service about the name its last body went to.
                    if ((r.waits == RemovalWait::Later || r.waits == RemovalWait::Listing) && e.otherAtName &&
                        e.held == HeldWhere::Nowhere && !e.unread && !e.chosenName.empty()) {
                        r.movedAside = true;
                        s.act(A::MoveRemovalAside, e.chosenName);
                    }
                    break;
                case P::Naming:
                case P::Sending:
                case P::ReplyAwaited:
                case P::Kept:
                case P::Ended:
                    break;  // its naming listing reads what it needs itself; a body on its way
                            // cannot be named anew
            }
            break;

        case E::RelistFailed:
            // The listing asked again for its unread path failed (refused, no reply, or the
            // one it joined, asked before, did): nothing has read the path. It is named again,
            // and its naming listing judges what the service holds there, or why it cannot.
            if (!waitsForRelist(r)) break;
            r.unreadName = false;
            if (p == P::Checksumming || p == P::PreChecking)
                r.nameTaken = true;  // once the step on its way ends, under the name it has
            else
                nameAgain(s);
            break;

        case E::Retry:
            switch (p) {
                case P::Idle:
                case P::BackingOff:
                case P::Asked:
                    // Tried again at once, named against what the service holds now.
                    r.refusal.reset();
                    r.told = r.toTell = false;
                    r.namedIn.reset();
                    r.phase = P::Idle;
                    s.act(A::TakeDownQuestion).act(A::State, {}, kStateWaitingToUpload).act(A::StartPass);
                    break;
                case P::Naming:
                    // Its naming listing goes on; its path changed after it was asked, so the
                    // listing asked after it names it, against what the service holds then.
                    r.refusal.reset();
                    r.told = r.toTell = false;
                    s.act(A::TakeDownQuestion).act(A::State, {}, kStateWaitingToUpload);
                    break;
                case P::ChecksumQueued:
                case P::Checksumming:
                case P::PreCheckQueued:
                case P::PreChecking:
                case P::BodyQueued:
                case P::Sending:
                case P::ReplyAwaited:
                    break;  // a try is on its way already
                case P::Removing:
                case P::Kept:
                case P::Ended:
                    break;  // no question is up for it
            }
            break;

        case E::Remove:
            switch (p) {
                case P::Removing:
                case P::Kept:
                case P::Ended:
                    break;
                case P::Idle:
                case P::BackingOff:
                case P::Asked:
                case P::Naming:
                case P::ChecksumQueued:
                case P::PreCheckQueued:
                case P::BodyQueued:
                case P::Checksumming:
                case P::PreChecking:
                case P::Sending:
                case P::ReplyAwaited:
                    r.before = p;
                    r.stepVerdict.reset();
                    r.toTell = false;
                    // No question stands for an upload whose removal is in hand.
                    s.act(A::TakeDownQuestion);
                    if (isStep(p)) {
                        // The step's reply says whether the service holds the file; a body
                        // not handed over whole is taken back.
                        r.phase = P::Removing;
                        r.waits = RemovalWait::Step;
                        if (p == P::Sending) s.act(A::CancelBody);
                        break;
                    }
                    if (p != P::Checksumming) s.act(A::Dequeue);
                    if (!mayBeHeld(r)) {
                        carryOut(s);
                    } else if (p == P::Checksumming) {
                        r.phase = P::Removing;
                        r.waits = RemovalWait::Checksum;
                    } else {
                        listForRemoval(s, e);
                    }
                    break;
            }
            break;

        case E::Later:
            break;  // it waits as it did; a tap on its row asks again

        case E::Tap:
            if (tapOutcome(r) == 1) s.act(A::Ask);
            break;

        case E::QuestionUp:
            r.question = e.question;
            r.toTell = false;
            // What it said of the folder is said: a later question says it again only once a
            // listing has read the folder since.
            if (r.refusal) r.refusal->folderSeen = false;
            break;

        case E::QuestionDown:
            if (r.question != e.question) break;
            r.question = 0;
            // Another upload it named ended: the ones still waiting are asked again.
            if (e.again && r.refusal && r.refusal->asks && (p == P::Idle || p == P::BackingOff || p == P::Asked)) {
                r.toTell = true;
                s.act(A::Tell);
            }
            break;

        case E::Told:
            r.toTell = false;
            break;

        case E::NetworkBack:
            // Failures so far say nothing of this network: the back-off starts over. A
            // refusal for good stays until the person asks.
            if (r.refusal && !r.refusal->final && p != P::Removing) {
                r.refusal.reset();
                if (p == P::BackingOff) {
                    r.phase = P::Idle;
                    s.act(A::WriteRow);
                    if (!e.paused) s.act(A::StartPass);
                }
            }
            break;

        case E::Resume:
            switch (p) {
                case P::Idle:
                case P::BackingOff:
                case P::Asked:
                    // Back in the app: what waits for the person is offered again, so that
                    // one whose folder is gone (no row in sight) can always be answered.
                    if (e.wasPaused && r.refusal && r.refusal->asks) {
                        r.toTell = true;
                        s.act(A::Tell);
                    }
                    break;
                case P::Removing:
                    if (r.waits == RemovalWait::Later) listForRemoval(s, e);
                    break;
                case P::Naming:
                case P::ChecksumQueued:
                case P::Checksumming:
                case P::PreCheckQueued:
                case P::PreChecking:
                case P::BodyQueued:
                case P::Sending:
                case P::ReplyAwaited:
                case P::Kept:
                case P::Ended:
                    break;
            }
            break;

        case E::RollRefused:
            if (p != P::Removing) break;
            // The photo could not be kept: nothing is removed, and the upload goes on as it
            // was. A step the removal waited for ends as judged.
            if (r.stepVerdict && r.stepVerdict->end != TryEnd::Next && r.stepVerdict->end != TryEnd::Done) {
                const auto verdict = *r.stepVerdict;
                r.stepVerdict.reset();
                endTry(s, e, verdict, r.stepStatus);
                s.act(A::StartPass);
                break;
            }
            r.stepVerdict.reset();
            if (r.before == P::Checksumming && r.waits == RemovalWait::Now && e.passRuns) {
                r.phase = P::Checksumming;  // its pass still runs: its result goes on
                break;
            }
            // Otherwise the upload goes on from where it really is: a pass that ended while
            // the removal waited gave its result to nobody, so the try starts again.
            s.act(A::Dequeue);
            r.namedIn.reset();
            if (r.refusal && !r.refusal->final && r.refusal->notBefore <= e.now) {
                // A back-off's try the removal ended counts as one more failure, with the
                // reason and the question it had.
                const auto kept = *r.refusal;
                auto& f = backOff(r, e.now);
                f.status = kept.status;
                f.reason = kept.reason;
                f.asks = kept.asks;
                f.aboutFolder = kept.aboutFolder;
                r.phase = P::BackingOff;
            } else if (r.refusal) {
                r.phase = r.refusal->final ? P::Asked : P::BackingOff;
            } else {
                r.phase = P::Idle;
            }
            s.act(A::WriteRow).act(A::ArmBackOff).act(A::StartPass);
            break;

        case E::UserChange:
            switch (p) {
                case P::Kept:
                case P::Ended:
                    break;
                case P::Removing:
                    // Decided when its account signs in again: carried out or said.
                    r.phase = P::Kept;
                    s.act(A::Keep, "removal");
                    break;
                case P::Idle:
                case P::Naming:
                case P::ChecksumQueued:
                case P::Checksumming:
                case P::PreCheckQueued:
                case P::PreChecking:
                case P::BodyQueued:
                case P::Sending:
                case P::ReplyAwaited:
                case P::BackingOff:
                case P::Asked:
                    r.phase = P::Kept;
                    s.act(A::Keep, r.cameraPhoto ? "camera" : r.handOver ? "hand-over" : "library");
                    break;
            }
            break;
    }
    return s.done();
}

const char* phaseName(UploadPhase phase) {
    switch (phase) {
        case P::Idle:
            return "idle";
        case P::Naming:
            return "naming";
        case P::ChecksumQueued:
            return "checksum queued";
        case P::Checksumming:
            return "checksumming";
        case P::PreCheckQueued:
            return "pre-check queued";
        case P::PreChecking:
            return "pre-checking";
        case P::BodyQueued:
            return "body queued";
        case P::Sending:
            return "sending";
        case P::ReplyAwaited:
            return "reply awaited";
        case P::BackingOff:
            return "backing off";
        case P::Asked:
            return "asked";
        case P::Removing:
            return "removing";
        case P::Kept:
            return "kept";
        case P::Ended:
            return "ended";
    }
    return "?";
}

bool waitsForRelist(const UploadRecord& r) {
    switch (r.phase) {
        case P::ChecksumQueued:
        case P::Checksumming:
        case P::PreCheckQueued:
        case P::PreChecking:
        case P::BodyQueued:
            return r.unreadName;
        default:
            return false;
    }
}

const char* eventName(UploadEventKind kind) {
    switch (kind) {
        case E::StartPass:
            return "start pass";
        case E::NamingListed:
            return "naming listed";
        case E::NamingDropped:
            return "naming dropped";
        case E::ChecksumStarted:
            return "checksum started";
        case E::ChecksumEnded:
            return "checksum ended";
        case E::PreCheckStarted:
            return "pre-check started";
        case E::PreCheckEnded:
            return "pre-check ended";
        case E::BodyStarted:
            return "body started";
        case E::BodyWentWhole:
            return "body went whole";
        case E::BodyCancelled:
            return "body cancelled";
        case E::BodyEnded:
            return "body ended";
        case E::ConfirmedSinceCheck:
            return "confirmed since check";
        case E::SignInEnded:
            return "sign-in ended";
        case E::RemovalListed:
            return "removal listed";
        case E::RemovalDue:
            return "removal due";
        case E::FolderListed:
            return "folder listed";
        case E::RelistFailed:
            return "relist failed";
        case E::Retry:
            return "retry";
        case E::Remove:
            return "remove";
        case E::Later:
            return "later";
        case E::Tap:
            return "tap";
        case E::QuestionUp:
            return "question up";
        case E::QuestionDown:
            return "question down";
        case E::Told:
            return "told";
        case E::NetworkBack:
            return "network back";
        case E::Resume:
            return "resume";
        case E::RollRefused:
            return "roll refused";
        case E::UserChange:
            return "user change";
    }
    return "?";
}

const char* actionName(UploadActionKind kind) {
    switch (kind) {
        case A::ListForNaming:
            return "list for naming";
        case A::Rename:
            return "rename";
        case A::MoveRemovalAside:
            return "move removal aside";
        case A::SetWantedName:
            return "set wanted name";
        case A::State:
            return "state";
        case A::WriteRow:
            return "write row";
        case A::Dequeue:
            return "dequeue";
        case A::QueueChecksum:
            return "queue checksum";
        case A::RetryChecksum:
            return "retry checksum";
        case A::ChecksumInvalid:
            return "checksum invalid";
        case A::QueuePreCheck:
            return "queue pre-check";
        case A::QueueBody:
            return "queue body";
        case A::BackToPreCheck:
            return "back to pre-check";
        case A::CancelBody:
            return "cancel body";
        case A::ArmBackOff:
            return "arm back-off";
        case A::StartPass:
            return "start pass";
        case A::ProcessRequests:
            return "process requests";
        case A::Confirmed:
            return "confirmed";
        case A::Tell:
            return "tell";
        case A::Ask:
            return "ask";
        case A::TakeDownQuestion:
            return "take down question";
        case A::ListForRemoval:
            return "list for removal";
        case A::ListForRemovalLater:
            return "list for removal later";
        case A::RelistFolder:
            return "relist folder";
        case A::PutRowAmongDeleted:
            return "put row among deleted";
        case A::Done:
            return "done";
        case A::CarryOutRemoval:
            return "carry out removal";
        case A::HeldWhenRemoved:
            return "held when removed";
        case A::Abandon:
            return "abandon";
        case A::Keep:
            return "keep";
    }
    return "?";
}

}  // namespace kavlo
