#pragma once
// The seeded simulation of uploads: from one seed, a generator makes a sequence of steps
// (a person adding files, tapping rows and answering questions, pausing the app; the
// device's camera roll; another device of the same user changing the folders; the
// service's failures, holds and releases; the clock; the network), runs them against the
// fake service through the list screen, the UI driver and the upload engine, and checks
// the invariants after every step and, strictly, at the end. docs/architecture.md
// ("The seeded simulation of uploads") lists the steps and the invariants.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "viewcontrollers/AddingFixture.h"
#include "viewcontrollers/KAppDelegate.h"
#include "viewcontrollers/MenuViewController.h"

namespace simulation {

using namespace kavlo;
using fakeservice::Host;

// The seed's dice: the standard engine, with the ranges mapped here, so that a seed makes
// the same steps whatever the standard library's distributions do.
class Dice {
public:
    explicit Dice(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : engine_() % n; }
    bool percent(int p) { return static_cast<int>(below(100)) < p; }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(below(from.size()))];
    }

private:
    std::mt19937_64 engine_;
};

// A file this device was asked to upload, as the simulation follows it.
struct SimUpload {
    int id = 0;
    bool photo = false;               // taken with the app's camera
    bool library = false;             // picked from the library (else handed over)
    std::string folder;               // kfs path of the folder it was meant for
    std::string wanted;               // the name it was handed over or taken with
    std::string name;                 // the name it holds now (its entry's path, last seen)
    std::set<std::string> namesHeld;  // every name it was seen holding (a question shown names it as it was)
    std::string localPath;            // a hand-over's file; a photo's copy once known
    std::string md5;                  // its content ("" for a photo until its copy is read)
    std::uint64_t startedAt;          // the service's event order when it was made
    std::weak_ptr<UploadFile> entry;
    bool associated = false;     // its entry is known
    bool removeAsked = false;    // the person answered Remove, and no "Not removed" followed
    bool toldUploaded = false;   // "<name> was uploaded before it could be removed." (or into a deleted folder)
    bool toldMaybe = false;      // "<name> may have been uploaded to <folder>; <reason>."
    bool lostElsewhere = false;  // another device removed for good a folder that held it
    bool everStored = false;     // the service held it at some check
    bool storedLive = false;     // and outside the Trash
    bool seenAlive = false;      // its entry was in the engine at the last check
    bool maybeRemoved = false;   // Remove answered to a question naming it among others of its name
    // When the person's Remove was handled: the service's event order then, and the
    // pre-check and body of it on their way in the client (which may arrive after): any
    // other of its content that arrives at the service after is one sent after the Remove.
    std::uint64_t removedAtOrder = 0;
    std::map<std::string, int> onItsWayAtRemove;  // request kind -> how many
    bool copyGone = false;                        // its copy was taken off the device (a lasting condition)
    // Another account signed in while it was under way: a handed-over file is kept aside
    // for its account (until that account is back), a camera photo is left in the camera
    // roll, a library pick is forgotten (the photo stays in the library).
    bool keptAside = false;
    bool leftInRoll = false;
    bool forgotten = false;
    // A handed-over file whose removal was in hand: the removal is kept as a note for its
    // account, and carried on by an entry of its own when that account is back.
    bool removalNoted = false;
    // Liveness (invariant 10): the virtual time since which nothing that no client can help
    // has touched it while it was neither stored, ended nor asked about.
    std::optional<platform::MonoTime> calmSince;
    // Where its reply or a later listing read it outside the Trash (invariant 2's end and 3
    // count no other store as live), and the "Not uploaded" question about its store into a
    // deleted folder, or the word that it lies in one, that the person was given.
    bool readLive = false;
    bool toldTrash = false;
    // The requests the service had answered when the person last answered a question about
    // it: a reply recorded before then was heard before the answer (the service records a
    // reply before it sends it).
    std::size_t answeredAfter = 0;
};

// A file another device put, as it left it.
struct OtherPut {
    std::string path;  // kfs path
    std::string md5;
    std::size_t revisions = 0;
    std::uint64_t order = 0;  // its event's order
    bool settled = false;     // replaced within the window (counted apart) or gone with its folder
};

// What a hunt may change (scripts/simulate.sh passes them on from the environment):
// the kinds' weights ("Network=0,Hold=10"), the statuses a fault answers ("400,410,0"; 0
// is no reply), the requests faults and holds pick from ("listing,cphash,upload"), the
// holds' stages ("before,after,mid-body"), the buttons the person answers with ("Later,
// Remove"), the percentage of steps that settle lightly ("25"), and the generator
// ("first": the first one, under which a person's step behind an alert did nothing and
// a step settled lightly only up to the next request; "second": the one before the forced
// logout was a step, which weighs it 0; the regression seeds found with either keep it, so
// that they make the steps and the course they failed with; "third", or none, the one of
// now), and the kinds in
// a fixed order ("Hold,HandOver,Clock": each step still draws its own dice from the seed;
// "Pull." settles that step fully, "Continue~" lightly).
// A regression seed keeps those it was found with.
struct Tuning {
    std::string weights{};
    std::string statuses{};
    std::string requests{};
    std::string holds{};
    std::string answers{};
    std::string light{};
    std::string generator{};
    std::string order{};  // the kinds in a fixed order, one a step, over again
    static Tuning fromEnvironment();
};

// How the client's side of a request the service held ended, as the HTTP layer told of
// its connection's end: timed out, cut at the process's end (a quit) or at the end of the
// account's session (a user change), or closed otherwise (its caller cancelled it, or a
// logout cut it), or at the end of the account at a forced logout (a 401). Only the
// first three and the last are ends no client can help; the service's act on such a
// request, once let go, is a late act.
enum class ClientEnd { TimeOut, ProcessEnd, UserChange, Client, ForcedLogout };

struct Verdict {
    bool ok = true;
    std::string invariant;  // "1" .. "11", or "harness"
    std::string detail;
};

class Simulation : public addingtest::AddingTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the seed's `steps` steps and the end; false when an invariant broke (the report
    // is printed as a test failure while `reportFailures_`, else only kept in `verdict_`).
    bool run(std::uint64_t seed, int steps);
    bool reportFailures_ = true;
    Verdict verdict_;
    std::string report_;
    // KAVLO_SIM_TRACE: the client's log kept in memory (no output, so the threads' timing
    // stays as it is with the log off) and its last lines added to a failure's report.
    std::unique_ptr<platform::log::Capture> trace_;

    // ---- what the steps act on ----
    std::vector<std::string> folders_;  // kfs paths of the folders the steps use
    std::vector<std::string> names_;    // wanted names the person and the other device use
    std::vector<SimUpload> uploads_;
    std::vector<OtherPut> puts_;
    std::vector<std::string> trashed_;  // folders another device put in the Trash
    std::vector<std::string> removed_;  // folders another device removed for good
    std::vector<std::string> stack_;    // the folders of the screens shown, bottom first
    // A question -> the uploads it is about (a tapped row's, or those it named when shown).
    std::map<const ui::Alert*, std::vector<int>> rowQuestions_;
    std::set<const ui::Alert*> ambiguous_;   // questions naming a name several uploads held
    std::set<const ui::Alert*> notRemoved_;  // "Not removed" alerts read
    std::set<std::string> known_;            // MD5s of every content put or uploaded
    std::unique_ptr<Dice> dice_;
    std::vector<std::string> log_;
    int steps_ = 0;
    Tuning tuning_;
    bool paused_ = false;
    bool signedOut_ = false;
    bool away_ = false;  // the second account is signed in (or was, and signed out)
    // The application object whose user change (and the sign-in after it) the steps run, on
    // the simulation's store; it is not launched: the simulation's screens stand for its own.
    std::shared_ptr<KAppDelegate> app_;
    bool pickerUp_ = false;  // the library's picker or the camera left up under an alert
    Verdict stepVerdict_;    // an invariant a step itself checked (what "Log out?" counts)
    std::vector<std::pair<std::string, std::string>> library_;  // the library's photos: name, MD5
    std::shared_ptr<MenuViewController> menu_;
    bool rollBlocked_ = false;
    bool lastLight_ = false;
    // A slow device: the pool holds what it is given until the step poolFreedAt_.
    bool poolHeld_ = false;
    int poolFreedAt_ = 0;
    bool pulled_ = false;           // the last step pulled the screen on display
    std::size_t pullAnswered_ = 0;  // see markPull()
    int handOvers_ = 0;
    int photos_ = 0;
    int contents_ = 0;
    std::size_t excused_ = 0;  // other devices' files replaced within the window
    // Held requests whose client side has ended, by hold id: how (see ClientEnd).
    std::map<std::uint64_t, ClientEnd> clientEnds_;
    std::set<int> storedLate_;      // uploads stored twice, once by a late act
    std::size_t replacedLate_ = 0;  // other devices' files replaced by a late act
    // Lasting conditions: folders whose access is taken away (-> the fault's id), names
    // refused for good, faults that last until the end's clearing is not theirs.
    std::map<std::string, int> denied_;
    std::set<std::string> refusedNames_;
    std::set<int> lasting_;
    std::vector<int> oneShot_;                      // the one-shot faults added (the end clears those left)
    std::map<std::string, std::string> contentOf_;  // every content made, by MD5
    // The HTTP layer's word on each connection that ended before its reply (by its local
    // port), and what the simulation's last end of a session was (a quit, a user change, a
    // logout), which a cut at a session's end is taken for.
    struct PortEnd {
        long code = 0;
        bool sessionEnded = false;
        ClientEnd cut = ClientEnd::Client;
    };
    std::mutex portsMutex_;
    std::map<int, PortEnd> portEnds_;
    std::atomic<int> sessionCut_{static_cast<int>(ClientEnd::Client)};
    std::size_t alertsSeen_ = 0;
    // Invariant 10: what the engine's check said since the last look.
    std::vector<std::string> unbacked_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // what posted tasks of the run ask
    // The forced logout: the service refuses the account's password (this fault, until the
    // person signs in again), the requests of it already read for a 401.
    int unauthorized_ = 0;
    std::size_t requestsRead_ = 0;
    std::uint64_t signedInAt_ = 0;  // the service's event order at the last sign-in
    std::size_t triesRead_ = 0;     // the requests invariant 11 has judged
    int sessionsEnded_ = 0;         // quits, logouts and user changes so far
    int sessionsJudged_ = 0;        // as many when invariant 11 last judged
    std::uint64_t cutUntil_ = 0;    // the service's event order when invariant 11 first judged after a session end
    platform::NotificationCenter::Token logoutObserver_;  // LogOutUserNotification, as the app observes it
    bool full_ = false;                                   // the account is full
    // Folders put in the Trash and restored: (the service's event order then, in the Trash).
    std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> trashLog_;
    std::string roll_;     // the configured camera roll ("" for the sandbox's)
    std::string rollDir_;  // its folder

    // ---- harness ----
    enum class Settled { Idle, Held, Stuck };
    Settled settle();
    void settleLightly();
    void advanceClock(std::chrono::seconds span, bool light);
    void step(int n);
    std::string newContent(std::size_t size);
    std::shared_ptr<RootViewController> top() const;
    std::string shortName(const std::string& kfsPath) const;
    std::string kfsOf(const std::string& remotePath) const;
    void associate();
    void followNotedRemovals();
    bool transferOnItsWay() const;
    bool backgroundBusy() const;
    void freePool();
    void readAlerts();
    void readNotRemoved();
    std::vector<int> uploadsOf(const ui::Alert& a, std::vector<int>* ambiguous = nullptr) const;
    bool entryAlive(const SimUpload& u) const;
    UploadFile::Ptr entryOf(const SimUpload& u) const;
    bool tryOnItsWay(const UploadFile::Ptr& e, const std::string& path) const;
    bool offersRetryAndRemove(const std::string& path) const;

    // ---- steps ----
    void handOver(const std::string& folder, const std::vector<std::string>& names, bool big, Dice& dice);
    void takePhoto();
    void tapRow(int id);
    void answer(const std::string& button);
    // Notes the held requests whose client side has ended since the last look, and how.
    void noteClientEnds();
    // Whether the service's event is a late act: a held request acted on after its client
    // side ended in a way no client can help.
    bool lateAct(const fakeservice::ServiceEvent& e) const;
    bool firstGenerator() const { return tuning_.generator == "first"; }
    // The generators before the forced logout was a step weigh it 0.
    bool olderGenerator() const { return firstGenerator() || tuning_.generator == "second"; }
    // The answer the person gives to the alert on display, with the step's dice.
    std::string pickAnswer(const ui::Alert& alert, Dice& dice) const;
    std::string addLibraryPhoto();
    void pickFromLibrary(const std::string& name);
    bool cancelPicker();
    void logOut(ClientEnd cut = ClientEnd::Client);
    // What the app does on a 401 of the account (KAppDelegate::logout): the account's session
    // ends (every request of it is cut), then the menu's logout block runs.
    void forcedLogout(const std::string& why);
    // Any request of the account answered 401 since the last look ends the account.
    void watchUnauthorized();
    void signIn();
    void switchAccount();
    void showFirstScreen();
    void restart();
    std::size_t countInLogOut(const std::string& message) const;
    std::size_t removalsInLogOut(const std::string& message) const;
    std::size_t openUploads(std::string* names = nullptr) const;

    // ---- invariants ----
    struct Held {
        std::string path;
        bool inTrash;
        bool current;  // the file's current revision holds it (else an older one)
    };
    std::map<std::string, std::vector<Held>> storedByMd5() const;
    Verdict check(bool strict);
    Verdict checkOtherFiles(const std::map<std::string, std::vector<Held>>& stored);
    Verdict checkStored(const std::map<std::string, std::vector<Held>>& stored, bool strict);
    Verdict checkPhotos(const std::map<std::string, std::vector<Held>>& stored);
    Verdict checkWaysOut();
    Verdict checkQuestionActs(const std::vector<int>& about, const std::string& button,
                              const std::map<int, std::string>& before, std::uint64_t pressed);
    std::string uploadState(const SimUpload& u) const;
    std::string actsOn(const std::string& md5) const;
    int tapWas_ = 0;  // the engine's answer to a tap on the tapped row just before the tap
    Verdict checkAfterRemove(const std::vector<fakeservice::RecordedRequest>& records);
    Verdict checkTapOffers(int id, const std::vector<std::shared_ptr<ui::Alert>>& before);
    Verdict checkCounts();
    Verdict checkFolderShown(bool afterPull);
    // 10. Every upload's phase is backed (the engine's own check, taken by the handler the
    // simulation installs, and asked after every full settle), and an upload nothing touches
    // is stored, ended or asked within kCalmBound of virtual time.
    Verdict checkBackedNow(bool ask);
    Verdict checkLiveness();
    std::set<std::uint64_t> goneSeen_, newlyGone_;  // holds whose client gave up: seen, since the last look
    std::string touches(const SimUpload& u, const UploadFile::Ptr& e) const;
    // 11. Every try's end the person sees is the one the design's table gives it.
    Verdict checkTryEnds();
    Verdict judgeTryEnds(const std::vector<fakeservice::RecordedRequest>& records, std::size_t from);
    void noteTrash(const std::string& folder, bool inTrash, std::uint64_t at);
    bool inTrashAt(const std::string& kfsPath, std::uint64_t order, bool after = false) const;
    void markPull();
    Verdict finish();
    // Every check of a settled step, 6 included (judged as after a pull when pulled_ says so;
    // 4 is about the account signed in: signed out, no row can be tapped).
    Verdict checkStep();
    std::string replay_;  // how a failure is replayed, when not by its seed
    bool fail(std::uint64_t seed, const Verdict& v);
};

}  // namespace simulation
