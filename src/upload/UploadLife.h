#pragma once
// An upload's life in one state machine. Everything the manual uploader knows of one
// upload is its record (`UploadRecord`): the phase it is in, what its tries left, its
// marks, whether the person was told and which question is up. Every event that can reach
// an upload (the person's answers and taps, each stage's reply of each kind, a listing of
// its folder, the device's checksum pass, network, pause and resume, a sign-in or another
// account, the clock) goes through one function, `transition`, which is pure: it answers
// the record that follows and the actions the engine then carries out (send a request,
// write the row, ask or take down the question, tell the person, keep a photo, forget).
// The Uploader keeps the queues and maps of its own design in step by those actions and
// keeps no other per-upload state. docs/architecture.md ("An upload's life") draws the
// table of phases and events.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "upload/UploadEnds.h"

namespace kavlo {

// A failed try is tried again after kUploadRetryDelay, twice as long after each failure in a
// row, up to kUploadLongestRetryDelay.
inline constexpr auto kUploadRetryDelay = std::chrono::seconds(30);
inline constexpr auto kUploadLongestRetryDelay = std::chrono::hours(1);

enum class UploadPhase {
    Idle,            // waits for the next start pass (new, retried, its back-off due)
    Naming,          // its folder's naming listing is asked or on its way
    ChecksumQueued,  // in the checksum queue
    Checksumming,    // its checksum pass runs
    PreCheckQueued,  // in the pre-check queue
    PreChecking,     // its pre-check is on its way
    BodyQueued,      // in the upload queue
    Sending,         // its body is going out
    ReplyAwaited,    // its body went whole; the reply is awaited
    BackingOff,      // tried again once its back-off is due
    Asked,           // stopped until the person answers Retry or Remove
    Removing,        // the person's Remove is in hand (`waits` says on what)
    Kept,            // another account signed in: kept for its account, or in the camera roll
    Ended,           // done, removed, or abandoned: the engine forgets it
};

// What a removal in hand waits for before it is carried out or said.
enum class RemovalWait {
    Now,       // carried out at once (a camera photo the roll refuses goes on as it was)
    Step,      // the reply of the pre-check or the body on its way (a body not yet whole is cancelled)
    Checksum,  // the checksum pass under way: its result is dropped, then its folder is listed
    Listing,   // its folder's listing, on its way: whether the service holds the file
    Later,     // its folder's listing, asked again on resume, at the sign-in or after kRetryDelay
};

// What failed tries left: the back-off, or the refusal the person is asked about.
struct Refusal {
    int failures = 0;    // failed tries in a row
    long status = 0;     // the last one's HTTP status; 0 without a reply
    std::string reason;  // the service's words, else "HTTP <status>"
    bool final = false;  // cannot change by waiting: not tried again unasked
    bool asks = false;   // its row says "Not uploaded: <reason>"; a tap offers Retry / Remove
    // The reason is about its folder (gone, in the Trash, or out of reach): a listing that
    // reads the folder live says otherwise, and the upload goes on.
    bool aboutFolder = false;
    // About its folder: a listing (or the reply that set it) read the folder since the
    // person was last asked, so that the question says it as it stands now; else the
    // question says when it was seen.
    bool folderSeen = false;
    platform::MonoTime notBefore{};
};

struct UploadRecord {
    UploadPhase phase = UploadPhase::Idle;
    RemovalWait waits = RemovalWait::Now;  // while Removing
    // The phase a Remove found it in: a camera photo the roll refuses goes on from there.
    UploadPhase before = UploadPhase::Idle;
    // The verdict of the step a removal waited for, when it had one: kept for the same case.
    std::optional<TryVerdict> stepVerdict;
    long stepStatus = 0;

    // ---- what kind of upload ----
    bool wantsName = false;    // made with a wanted name: named against a listing before each try
    bool cameraPhoto = false;  // a photo of the app's camera: its copy is its only one
    bool handOver = false;     // a file another app handed over (a local file, not a photo)

    // ---- naming ----
    std::optional<std::uint64_t> namedIn;    // the sign-in its try under way was named in
    std::set<std::string> conflicts;         // folded names the service answered 409 for
    std::optional<std::uint64_t> checkedAt;  // confirmations heard when its pre-check went
    // A listing read while its checksum pass or pre-check was on its way shows its name taken
    // by another node: the try ends once that step ends, and it is named again.
    bool nameTaken = false;
    // The free name that listing gave it: it takes it once that step ends, so that its row
    // and the other node's are two until it is named again.
    std::string nameWhenTaken{};
    // A listing read since it was named did not read its path: its folder is listed again,
    // and no pre-check or body goes until a listing reads it. When that listing fails, it
    // is named again.
    bool unreadName = false;

    // ---- what its tries left ----
    std::optional<Refusal> refusal;
    bool unheard = false;    // an earlier body went whole with no reply heard: the service may hold it
    bool bodyGoing = false;  // a pre-check or body of it is on its way (the stored mark says so before it goes)
    bool inTrash = false;    // a try stored it into its folder deleted meanwhile
    // Its removal moved aside from the path another node took: the person knows it by its
    // wanted name (the name its last body went to).
    bool movedAside = false;

    // ---- the person ----
    bool told = false;           // told of the wait it is in
    bool toTell = false;         // to be asked about at the next telling
    std::uint64_t question = 0;  // the question up about it (0: none)
};

// The marks the entry's stored record carries, derived from the record.
std::int32_t storedMarks(const UploadRecord& record);
// The record of an entry read back at a start of the app, from its stored marks.
UploadRecord recordFromStore(std::int32_t marks, bool wantsName, bool cameraPhoto, bool handOver);

// Whether the service may hold the upload's file: a body of it went whole unheard, or a try
// stored it into its folder deleted meanwhile (a restore brings it back).
bool mayBeHeld(const UploadRecord& record);
// Whether a try of it is on its way (its naming listing to its reply).
bool onItsWay(const UploadRecord& record);

enum class ChecksumOutcome { Ok, Failed, Invalid, CopyGone };
enum class HeldWhere { Nowhere, Folder, Trash };

enum class UploadEventKind {
    // the engine's own steps
    StartPass,      // a start pass (`named`: named in a sign-in that goes on; `now`)
    NamingListed,   // its naming listing ended and named it (or judged its try)
    NamingDropped,  // its naming listing ended unread while paused: named at the next sign-in
    ChecksumStarted,
    ChecksumEnded,  // `checksum`, `text` (the error when its copy is gone)
    PreCheckStarted,
    PreCheckEnded,  // `verdict`, `status`, `inTrash`, `signInEnded`, `dropped`
    BodyStarted,
    BodyWentWhole,        // its last byte went into the connection
    BodyCancelled,        // the Remove's cancel took the body back before its last byte
    BodyEnded,            // `verdict`, `status`, `inTrash`, `unheardReply`
    ConfirmedSinceCheck,  // its content was confirmed elsewhere since its pre-check went
    SignInEnded,          // a step queued for a name chosen in a sign-in that has ended
    RemovalListed,        // `ok`, `status`, `verdict` (the listing judged), `held`
    RemovalDue,           // the removal's listing may be asked again (timer, resume, sign-in)
    FolderListed,         // any listing of its folder read: `live`, `otherAtName`, `held`, `chosenName`
    RelistFailed,         // the listing of its folder asked again for its unread path ended unread
    // the person
    Retry,
    Remove,
    Later,
    Tap,
    QuestionUp,    // `question`
    QuestionDown,  // its question went (answered, or taken down: `again`, asked again without the others)
    Told,          // the telling passed it by (its question is up, or it waits for no one now)
    // the device
    NetworkBack,
    Resume,       // back in the app, or a sign-in (`wasPaused`)
    RollRefused,  // the camera roll refused the photo its removal keeps
    UserChange,   // another account signs in
};

struct UploadEvent {
    UploadEventKind kind = UploadEventKind::StartPass;
    platform::MonoTime now{};
    bool paused = false;  // the uploader is paused (the app left, or signed out)
    // StartPass: named in a sign-in that goes on
    bool named = false;
    // NamingListed, PreCheckEnded, BodyEnded, RemovalListed: how the step ended
    TryVerdict verdict{};
    long status = 0;
    bool ok = false;                      // RemovalListed: the folder was read
    bool inTrash = false;                 // what was read lies in the Trash
    HeldWhere held = HeldWhere::Nowhere;  // the service holds its content (naming, removal, folder listings)
    std::string chosenName{};             // NamingListed, FolderListed: the free name the store gives it
    std::string presentName{};            // its present name, folded (a 409 refuses it for good)
    bool presentFree = false;             // NamingListed: its present name is free
    std::uint64_t signIn = 0;             // NamingListed: the sign-in it is named in
    bool signInEnded = false;             // PreCheckEnded: refused after its sign-in ended
    bool dropped = false;                 // PreCheckEnded: no answer (its session ended)
    bool unheardReply = false;            // BodyEnded: its body went whole and no reply came;
                                          // PreCheckEnded: no reply came
    // ChecksumEnded
    ChecksumOutcome checksum = ChecksumOutcome::Ok;
    std::string text{};  // ChecksumEnded: why its copy is gone
    // FolderListed
    bool live = false;         // the folder was read, outside the Trash
    bool otherAtName = false;  // its path holds another node now (not its own row)
    bool unread = false;       // the listing was asked before its path last changed: it did not read it
    // Resume
    bool wasPaused = false;
    // Every event: this upload's checksum pass is running now (the engine's own, not one
    // whose result went with an ended sign-in).
    bool passRuns = false;
    // QuestionUp, QuestionDown
    std::uint64_t question = 0;
    bool again = false;
    // PreCheckStarted: the confirmations heard so far
    std::uint64_t confirmations = 0;
};

enum class UploadActionKind {
    ListForNaming,     // its folder's naming listing (one for every upload of the folder)
    Rename,            // `text`: its new name (path, row, key move)
    MoveRemovalAside,  // `text`: a free name for a removal in hand (key and path move; no row, the path's state goes)
    SetWantedName,     // its present name becomes the wanted one
    State,             // `code`: the row's progress code
    WriteRow,          // the row says what its record says (waiting, refused)
    Dequeue,           // out of every queue (not a step running)
    QueueChecksum,
    RetryChecksum,    // back at the end of the checksum queue; the processing step in 30 s
    ChecksumInvalid,  // out of the queues; the processing step in 30 s
    QueuePreCheck,    // an Upload made from the checksummed entry joins the pre-check queue
    QueueBody,        // the Upload joins the upload queue
    BackToPreCheck,   // from the upload queue back to the pre-check queue
    CancelBody,       // the Remove tries to take the body back (BodyCancelled follows if it could)
    ArmBackOff,       // a start pass when the earliest back-off is due
    StartPass,
    ProcessRequests,
    Confirmed,         // the service confirmed its content
    Tell,              // asked about at the next telling, with every upload that waits
    Ask,               // asked about now (a tap)
    TakeDownQuestion,  // its question goes; the others it named are asked again without it
    ListForRemoval,
    ListForRemovalLater,  // in kRetryDelay
    RelistFolder,         // its folder listed again (a screen learns what the service holds; a listing
                          // asked before its path last changed did not read it)
    PutRowAmongDeleted,   // its row among its folder's deleted children (the folder lies in the Trash)
    // endings; each takes down its question
    Done,             // stored: the engine forgets it, its row is the file's (`held`: found at naming)
    CarryOutRemoval,  // removed: a camera photo into the roll (RollRefused if it cannot), copy and row go; `text` told
                      // after
    HeldWhenRemoved,  // removed, but the service holds it: the person is told so; `text`: where
    Abandon,          // its copy is gone: `text` told
    Keep,             // another account signs in: kept for its account (`text`: "hand-over",
                      // "removal", "camera", "library")
};

// How a removal carried out is told (CarryOutRemoval's `code`).
enum RemovalTold : std::uint64_t {
    kRemovalSilent = 0,     // nothing of it reached the service
    kRemovalKeptPhoto = 1,  // a camera photo stored into a deleted folder: kept on the device, and said so
    kRemovalMayBeHeld = 2,  // its folder could not be read for good (`text`, `status`): it may be there
};

struct UploadAction {
    UploadActionKind kind;
    std::string text{};
    std::uint64_t code = 0;
    long status = 0;
};

struct UploadTransition {
    UploadRecord next;
    std::vector<UploadAction> actions;
};

// The one function that changes an upload's record. Pure: the same record and event give
// the same answer, and nothing is done but what the actions say.
UploadTransition transition(const UploadRecord& record, const UploadEvent& event);

// Queued or on its way to its pre-check and body, and no listing has read its path since
// it was named: it waits for its folder to be listed again.
bool waitsForRelist(const UploadRecord& record);

// What a tap on its row does now (see Uploader::TapAnswer): 0 nothing, its try on its way;
// 1 it is asked about; 2 nothing new: its question is up or its removal is in hand.
int tapOutcome(const UploadRecord& record);

const char* phaseName(UploadPhase phase);
const char* eventName(UploadEventKind kind);
const char* actionName(UploadActionKind kind);
inline constexpr int kUploadPhases = static_cast<int>(UploadPhase::Ended) + 1;
inline constexpr int kUploadEvents = static_cast<int>(UploadEventKind::UserChange) + 1;

}  // namespace kavlo
