#pragma once
// The seeded simulation of uploads: from one seed, a generator makes a sequence of steps
// (a person adding files, tapping rows and answering questions, pausing the app; the
// device's camera roll; another device of the same user changing the folders; the
// service's failures, holds and releases; the clock; the network), runs them against the
// fake service through the list screen, the UI driver and the upload engine, and checks
// the invariants after every step and, strictly, at the end. docs/architecture.md
// ("The seeded simulation of uploads") lists the steps and the invariants.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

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
    bool photo = false;       // taken with the app's camera
    bool library = false;     // picked from the library (else handed over)
    std::string folder;       // kfs path of the folder it was meant for
    std::string wanted;       // the name it was handed over or taken with
    std::string name;         // the name it holds now (its entry's path, last seen)
    std::string localPath;    // a hand-over's file; a photo's copy once known
    std::string md5;          // its content ("" for a photo until its copy is read)
    std::uint64_t startedAt;  // the service's event order when it was made
    std::weak_ptr<UploadFile> entry;
    bool associated = false;     // its entry is known
    bool removeAsked = false;    // the person answered Remove, and no "Not removed" followed
    bool toldUploaded = false;   // "<name> was uploaded before it could be removed."
    bool lostElsewhere = false;  // another device removed for good a folder that held it
    bool everStored = false;     // the service held it at some check
    bool seenAlive = false;      // its entry was in the engine at the last check
    bool maybeRemoved = false;   // Remove answered to a question naming it among others of its name
    // Another account signed in while it was under way: a handed-over file is kept aside
    // for its account (until that account is back), a camera photo is left in the camera
    // roll, a library pick is forgotten (the photo stays in the library).
    bool keptAside = false;
    bool leftInRoll = false;
    bool forgotten = false;  // also a handed-over file whose Remove was in hand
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
// Remove"), the percentage of steps that settle lightly ("25"), and invariants let go
// ("backoff": a row on the back-off need not offer Retry and Remove; "ended": a question
// may stay up for an upload that ended). A regression seed keeps those it was found with.
struct Tuning {
    std::string weights{};
    std::string statuses{};
    std::string lenient{};
    std::string requests{};
    std::string holds{};
    std::string answers{};
    std::string light{};
    static Tuning fromEnvironment();
};

struct Verdict {
    bool ok = true;
    std::string invariant;  // "1" .. "6", or "harness"
    std::string detail;
};

class Simulation : public addingtest::AddingTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the seed's `steps` steps and the end; false (with the report printed as a test
    // failure) when an invariant broke.
    bool run(std::uint64_t seed, int steps);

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
    std::set<const ui::Alert*> ambiguous_;  // questions naming a name several uploads held
    std::set<std::string> known_;           // MD5s of every content put or uploaded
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
    bool pulled_ = false;           // the last step pulled the screen on display
    std::size_t pullAnswered_ = 0;  // see markPull()
    int handOvers_ = 0;
    int photos_ = 0;
    int contents_ = 0;
    std::size_t excused_ = 0;  // other devices' files replaced within the window
    // kfs paths of held requests let go after the client gave them up -> the service's
    // event order then: what the service does there after that is the late request's act.
    std::map<std::string, std::uint64_t> orphans_;
    std::set<int> storedLate_;      // uploads stored twice, once by such a request
    std::size_t replacedLate_ = 0;  // other devices' files replaced by such a request
    std::size_t alertsSeen_ = 0;
    std::string roll_;     // the configured camera roll ("" for the sandbox's)
    std::string rollDir_;  // its folder

    // ---- harness ----
    enum class Settled { Idle, Held, Stuck };
    Settled settle();
    void settleLightly();
    void quietTransport();
    void advanceClock(std::chrono::seconds span, bool light);
    void step(int n);
    std::string newContent(std::size_t size);
    std::shared_ptr<RootViewController> top() const;
    std::string shortName(const std::string& kfsPath) const;
    std::string kfsOf(const std::string& remotePath) const;
    void associate();
    void readAlerts();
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
    void noteOrphan(const fakeservice::HeldRequest& h);
    void pickFromLibrary(const std::string& name);
    bool cancelPicker();
    void logOut();
    void signIn();
    void switchAccount();
    void showFirstScreen();
    void restart();
    std::size_t countInLogOut(const std::string& message) const;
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
    Verdict checkCounts(bool strict);
    Verdict checkFolderShown();
    void markPull();
    Verdict finish();
    bool fail(std::uint64_t seed, const Verdict& v);
};

}  // namespace simulation
