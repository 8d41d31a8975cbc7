// The matrix of the simulation: instead of drawing its steps from a seed, a course is
// enumerated for one upload of each kind (a hand-over, a library pick, a photo of the app's
// camera; its wanted name free, another device's file's before it was made, or put there by
// another device once the course's reply is in, which a pull reads), at every stage a try can be in
// (its naming listing, its checksum pass, its pre-check, its body, its body gone whole before the
// app heard so, its body's reply; or, once the
// person removed it, the listing that asks whether its unheard body reached the folder) × every kind of reply
// (stored new, copied from content elsewhere, unheard, a 4xx, a 5xx, a 401, the folder
// deleted, access taken away) × every answer of the person (Retry, Remove, Later, a tap,
// none) × with or without a quit, a logout or a user change before the reply. The first try
// the course follows from ends unheard (the service may hold its body); for a body and its
// reply also refused 507, so that the person is asked while the back-off's body goes and no
// earlier body may be on the service; for a pre-check and a body also given up on by the app
// while the service still holds that body whole, to store it late (at the end of the course,
// after every later try), and then a 4xx is the 409 of a name being written. Each course
// runs through the simulation's steps and checks (after every step; then the end and its
// strict checks). KAVLO_SIM_MATRIX=all makes every case; without it a fixed sample runs (every
// kSampleStride-th case, chosen in advance), as CI does. Each case runs alone by its name:
// scripts/simulate.sh --matrix runs every listed case in a process of its own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "simulation/Simulation.h"

namespace {

using namespace simulation;
using fakeservice::Host;

enum class Kind { HandOver, Library, Photo };
enum class Name { Free, Taken, TakenWaiting };
enum class Stage { Listing, Checksum, PreCheck, Body, Reply, RemovalListing, Whole };
enum class Reply { Stored, Copied, Unheard, Refused4xx, Failed5xx, Unauthorized, FolderDeleted, AccessTaken };
enum class Answer { Retry, Remove, Later, Tap, None };
enum class Before { Nothing, Quit, LogOut, UserChange };
enum class First { Unheard, Full, Late };

struct Case {
    Kind kind;
    Name name;
    Stage stage;
    Reply reply;
    Answer answer;
    Before before;
    First first = First::Unheard;
    int index = 0;  // its place in the whole matrix
};

const char* const kKinds[] = {"HandOver", "Library", "Photo"};
const char* const kNames[] = {"NameFree", "NameTaken", "NameTakenWaiting"};
const char* const kStages[] = {"Listing", "Checksum", "PreCheck", "Body", "Reply", "RemovalListing", "Whole"};
const char* const kReplies[] = {"Stored",    "Copied",          "Unheard",       "Refused4xx",
                                "Failed500", "Unauthorized401", "FolderDeleted", "AccessTaken"};
const char* const kAnswers[] = {"Retry", "Remove", "Later", "Tap", "None"};
const char* const kBefores[] = {"", "Quit", "LogOut", "UserChange"};

// The status of a 4xx refusal: after a body the service still holds to store late, the 409
// a service answers for a name being written; otherwise a path gone for good.
int refusal4xx(const Case& c) {
    return c.first == First::Late ? 409 : 410;
}

std::string replyName(const Case& c) {
    return c.reply == Reply::Refused4xx ? "Refused" + std::to_string(refusal4xx(c))
                                        : kReplies[static_cast<int>(c.reply)];
}

std::string nameOf(const Case& c) {
    return std::string(kKinds[static_cast<int>(c.kind)]) + "_" + kNames[static_cast<int>(c.name)] + "_" +
           kStages[static_cast<int>(c.stage)] + "_" + replyName(c) + "_" + kAnswers[static_cast<int>(c.answer)] +
           (c.before == Before::Nothing ? "" : std::string("_") + kBefores[static_cast<int>(c.before)]) +
           (c.first == First::Full   ? "_AfterFull507"
            : c.first == First::Late ? "_AfterLateStore"
                                     : "");
}

// What cannot happen is left out: a listing or a body copies nothing from elsewhere (the
// pre-check does); a checksum pass asks the service nothing: it ends, or a forced logout comes
// while it runs; a reply held after the body was stored is that body's: stored, unheard, or
// read into a folder deleted meanwhile; a removal's listing copies nothing either.
bool possible(Stage stage, Reply reply) {
    switch (stage) {
        case Stage::Checksum:
            return reply == Reply::Stored || reply == Reply::Unauthorized;
        case Stage::Listing:
        case Stage::PreCheck:
            return true;
        case Stage::Body:
        case Stage::RemovalListing:
            return reply != Reply::Copied;
        case Stage::Reply:
        case Stage::Whole:
            return reply == Reply::Stored || reply == Reply::Unheard || reply == Reply::FolderDeleted;
    }
    return false;
}

// The fault answers with the service's error document for the status.
void refuseWith(fakeservice::Fault& f, int status, const std::string& words) {
    f.status = status;
    f.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error><code>" + std::to_string(status) + "</code><message>" +
             words + "</message></error>";
}

// One case in this many runs without KAVLO_SIM_MATRIX=all (CI's sample).
constexpr int kSampleStride = 197;

std::vector<Case> cases() {
    const char* all = std::getenv("KAVLO_SIM_MATRIX");
    const bool every = all && std::string(all) == "all";
    std::vector<Case> out;
    int index = 0;
    // The late stores come after the rest, and a name taken while the upload waits after
    // them, so that a case keeps its place (and its dice).
    for (int pass = 0; pass < 3; ++pass)
        for (int k = 0; k < 3; ++k)
            for (int n = 0; n < 3; ++n)
                for (int s = 0; s < 7; ++s)
                    for (int r = 0; r < 8; ++r) {
                        if (!possible(static_cast<Stage>(s), static_cast<Reply>(r))) continue;
                        const auto stage = static_cast<Stage>(s);
                        const bool body = stage == Stage::Body || stage == Stage::Reply || stage == Stage::Whole;
                        // A late store meets the back-off's try as it asks the upload host.
                        const bool late = stage == Stage::PreCheck || stage == Stage::Body;
                        std::vector<First> firsts;
                        const bool waiting = static_cast<Name>(n) == Name::TakenWaiting;
                        if (pass == (waiting ? 2 : 0)) firsts.push_back(First::Unheard);
                        if (pass == (waiting ? 2 : 0) && body) firsts.push_back(First::Full);
                        if (pass == (waiting ? 2 : 1) && late) firsts.push_back(First::Late);
                        for (int a = 0; a < 5; ++a)
                            for (int b = 0; b < 4; ++b)
                                for (const First f : firsts) {
                                    const Case c{static_cast<Kind>(k),
                                                 static_cast<Name>(n),
                                                 static_cast<Stage>(s),
                                                 static_cast<Reply>(r),
                                                 static_cast<Answer>(a),
                                                 static_cast<Before>(b),
                                                 f,
                                                 index};
                                    if (every || index % kSampleStride == 0) out.push_back(c);
                                    ++index;
                                }
                    }
    return out;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << "case " << c.index << " of the matrix";
}

class SimulationMatrix : public Simulation, public ::testing::WithParamInterface<Case> {
protected:
    // One step of the course: logged, carried out, settled (fully, or lightly so that the
    // next acts before what a request posts), and checked as run checks its steps.
    bool act(const std::string& what, const std::function<void()>& body, bool light = false) {
        log_.push_back(std::to_string(log_.size() + 1) + ": " + what + (light ? "; then at once" : ""));
        pulled_ = false;
        body();
        lastLight_ = light;
        if (light) {
            settleLightly();
        } else {
            settle();
            driver.settle();
        }
        noteClientEnds();
        watchUnauthorized();
        if (auto v = checkStep(); !v.ok) return fail(static_cast<std::uint64_t>(GetParam().index), v);
        return true;
    }

    // The person answers what is told with its cancel button, and a question Later (or leaves
    // a question up).
    void answerWhatIsTold(bool questions) {
        for (int i = 0; i < 5; ++i) {
            const auto a = ui::AlertCenter::shared().visible();
            if (!a || a->buttonTitles().empty()) break;
            const bool question = a->alertTitle() == "Not uploaded";
            if (question && !questions) break;
            answer(question ? std::string("Later")
                            : a->buttonTitles()[static_cast<std::size_t>(std::max(0, a->cancelIndex()))]);
            driver.settle();
        }
    }

    // The requests the service holds for the stage (not the body it stores late).
    std::size_t heldForStage() const {
        std::size_t n = 0;
        for (const auto& h : fake->heldRequests()) n += h.id != lateBody_;
        return n;
    }

    // Lets the service go on until it holds a request (or nothing is left to do).
    void untilHeld() {
        for (int i = 0; i < 50 && heldForStage() == 0; ++i) {
            settle();
            if (heldForStage() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The fault that holds the stage's request of the upload and gives it the reply.
    fakeservice::Fault stageFault(const Case& c, const std::string& folder) const {
        fakeservice::Fault f;
        f.times = 1;
        if (c.stage == Stage::Listing || c.stage == Stage::RemovalListing) {
            f.host = Host::FileSystem;
            f.method = "GET";
            f.path = "/kfs" + folder;
        } else {
            f.host = Host::Upload;
            f.path = "/kfs" + folder + "/*";
            f.kind = c.stage == Stage::PreCheck ? "cphash" : "upload";
        }
        if (c.stage == Stage::Reply || c.stage == Stage::Whole)
            f.holdAfterServing = true;
        else
            f.hold = true;
        switch (c.reply) {
            case Reply::Stored:
            case Reply::Copied:
            case Reply::FolderDeleted:
                break;
            case Reply::Unheard:
                if (c.stage == Stage::Reply || c.stage == Stage::Whole)
                    f.dropAfterServing = true;
                else
                    f.drop = true;
                break;
            case Reply::Refused4xx:
                refuseWith(f, refusal4xx(c), c.first == First::Late ? "Conflict" : "Gone");
                break;
            case Reply::Failed5xx:
                refuseWith(f, 500, "Try again later");
                break;
            case Reply::Unauthorized:
                refuseWith(f, 401, "Unauthorized");
                break;
            case Reply::AccessTaken:
                refuseWith(f, 403, "Forbidden");
                break;
        }
        return f;
    }

    void runCase(const Case& c) {
        replay_ = "KAVLO_SIM_MATRIX=all test_simulation --gtest_filter='*Matrix*/" + nameOf(c) + "'";
        dice_ = std::make_unique<Dice>(static_cast<std::uint64_t>(c.index) + 1);
        Dice dice(static_cast<std::uint64_t>(c.index) * 7919 + 13);
        log_.clear();
        const std::string folder = folders_[0];
        showFolder(1, folder);
        stack_ = {folder};
        driver.settle();
        const std::string wanted = c.kind == Kind::HandOver ? "todo.txt"
                                   : c.kind == Kind::Photo  ? "IphoneImage.jpg"
                                                            : "IMG_1001.JPG";
        if (c.name == Name::Taken && !act("another device puts " + wanted + " into Trip", [&] {
                const auto md5 = fake->addFile(folder + "/" + wanted, {newContent(40)});
                puts_.push_back({folder + "/" + wanted, md5, 1, fake->eventOrder(), false});
            }))
            return;
        // Its first try's body goes whole and no reply comes: the service may hold it, as far
        // as the client knows, so a Remove asks the service first. The back-off's try is the one
        // the course follows, with the person's question up (a tap on its row asked it). For a
        // removal's listing the service did store that body, and the person removes the upload
        // while it backs off: what the listing reads decides whether the person is told.
        // Refused 507 instead, the person is asked while the back-off's try goes, and nothing
        // of the upload may be on the service before its body.
        // Or the service holds the first body, read whole, past the time the app waits for its
        // reply, and stores it only at the end of the course: after every later try.
        const bool removal = c.stage == Stage::RemovalListing;
        const bool full = c.first == First::Full;
        const bool late = c.first == First::Late;
        if (!act(full      ? "the service answers the next upload 507"
                 : late    ? "the service holds the next upload, read whole, to store it late"
                 : removal ? "the service stores the next upload, and its reply is lost"
                           : "the service drops the next upload unread, with no reply",
                 [&] {
                     fakeservice::Fault f;
                     f.host = Host::Upload;
                     f.kind = "upload";
                     f.times = 1;
                     if (full) {
                         refuseWith(f, 507, "Account full");
                     } else if (late) {
                         f.hold = true;
                     } else {
                         (removal ? f.dropAfterServing : f.drop) = true;
                     }
                     oneShot_.push_back(fake->addFault(f));
                 }))
            return;
        const auto make = [&] {
            switch (c.kind) {
                case Kind::HandOver:
                    return act("the person hands over " + wanted + " into Trip",
                               [&] { handOver(folder, {wanted}, false, dice); });
                case Kind::Photo:
                    return act("the person takes a photo with the app's camera in Trip", [&] { takePhoto(); });
                case Kind::Library:
                    return act("the person picks " + wanted + " from the library in Trip",
                               [&] { pickFromLibrary(addLibraryPhoto()); });
            }
            return false;
        };
        if (!make()) return;
        const int id = static_cast<int>(uploads_.size()) - 1;
        if (id < 0) return (void)fail(0, {false, "harness", "the upload was not made"});
        associate();
        if (late) {
            untilHeld();
            if (const auto held = fake->heldRequests(); !held.empty()) lateBody_ = held.front().id;
            if (!act("the clock moves on 61 s (the app stops waiting for the body's reply)",
                     [&] { advanceClock(std::chrono::seconds(61), false); }))
                return;
            if (!lateBody_) log_.back() += " (no body was held: the try went another way)";
        }
        // Its question is up before the stage, so that the person can answer while the try is
        // there (the try under way leaves a tap unanswered).
        if (removal || (c.answer != Answer::None && c.answer != Answer::Tap)) {
            if (!act("the person dismisses what is told", [&] { answerWhatIsTold(false); })) return;
            if (!ui::AlertCenter::shared().visible() &&
                !act("the person taps the row of upload #" + std::to_string(id), [&] { tapRow(id); }))
                return;
        }
        if (c.stage == Stage::Checksum) {
            // The device is slow: the back-off's checksum pass waits for its read.
            if (!act("the device is slow: its checksum pass waits", [&] {
                    poolFreedAt_ = 1 << 20;
                    if (!std::exchange(poolHeld_, true)) platform::ConcurrentPool::global().suspend();
                }))
                return;
        } else if (!act("the service holds the next " + std::string(kStages[static_cast<int>(c.stage)]) + " of Trip",
                        [&] { oneShot_.push_back(fake->addFault(stageFault(c, folder))); })) {
            return;
        }
        if (removal && !act("the person answers Remove", [&] {
                if (ui::AlertCenter::shared().visible()) answer("Remove");
            }))
            return;
        // A body gone whole: the app runs, a request at a time, until the service holds the
        // stored body's reply, and the person acts before the app hears that its last byte went.
        const bool whole = c.stage == Stage::Whole;
        if (!removal && !act(
                            "the clock moves on 31 s (the back-off's try)",
                            [&] { advanceClock(std::chrono::seconds(31), whole); }, whole))
            return;
        if (whole)
            for (int i = 0; i < 20 && heldForStage() == 0; ++i) settleLightly();
        else if (c.stage != Stage::Checksum)
            untilHeld();
        if (c.stage != Stage::Checksum && heldForStage() == 0)
            log_.back() += " (nothing was held: the try went another way)";
        // Content elsewhere: the pre-check copies it by its MD5.
        if (c.reply == Reply::Copied &&
            !act("another device puts the content of upload #" + std::to_string(id) + " elsewhere", [&] {
                associate();
                const auto& u = uploads_[static_cast<std::size_t>(id)];
                if (u.md5.empty() || !contentOf_.count(u.md5)) return;
                const auto path = kDocs() + "/Elsewhere/copy of " + u.wanted;
                const auto md5 = fake->addFile(path, {contentOf_[u.md5]});
                if (!md5.empty()) puts_.push_back({path, md5, 1, fake->eventOrder(), false});
            }))
            return;
        // The person's answer while the try (or the removal's listing) is at its stage.
        switch (c.answer) {
            case Answer::Retry:
            case Answer::Remove:
            case Answer::Later:
                if (!act(std::string("the person answers ") + kAnswers[static_cast<int>(c.answer)], [&] {
                        if (ui::AlertCenter::shared().visible()) answer(kAnswers[static_cast<int>(c.answer)]);
                    }))
                    return;
                break;
            case Answer::Tap:
                if (!act("the person taps the row of upload #" + std::to_string(id), [&] { tapRow(id); })) return;
                break;
            case Answer::None:
                break;
        }
        // What comes before the reply.
        switch (c.before) {
            case Before::Nothing:
                break;
            case Before::Quit:
                if (!act("the person quits the app and starts it again", [&] { restart(); })) return;
                break;
            case Before::LogOut:
                if (!act("the person logs out", [&] { logOut(); })) return;
                break;
            case Before::UserChange:
                if (!act("the person signs in with another account (logs out first)", [&] {
                        logOut();
                        switchAccount();
                    }))
                    return;
                break;
        }
        // The reply, as the case says.
        if (!act("the service answers the held request", [&] {
                noteClientEnds();
                if (std::uint64_t at = 0; c.reply == Reply::FolderDeleted && fake->trash(folder, &at)) {
                    trashed_.push_back(folder);
                    noteTrash(folder, true, at);
                }
                if (c.reply == Reply::AccessTaken) {
                    fakeservice::Fault f;
                    f.path = "/kfs" + folder + "*";
                    f.status = 403;
                    f.body = "<?xml version=\"1.0\"?><error><code>403</code><message>Forbidden</message></error>";
                    denied_[folder] = fake->addFault(f);
                    lasting_.insert(denied_[folder]);
                }
                if (c.reply == Reply::Unauthorized) {
                    fakeservice::Fault f;
                    f.path = "/kfs/" + std::string(away_ ? "user2" : "user1") + "*";
                    f.status = 401;
                    f.body = "<?xml version=\"1.0\"?><error><code>401</code><message>Unauthorized</message></error>";
                    unauthorized_ = fake->addFault(f);
                    // A request of the app's own, while the pass runs.
                    if (c.stage == Stage::Checksum) forcedLogout("a request of the account was answered 401");
                }
                freePool();
                for (const auto& h : fake->heldRequests())
                    if (h.id != lateBody_) fake->releaseHeld(h.id);
            }))
            return;
        // Back as the person was: signed in again, the first account back.
        if (away_ && !act("the first account signs in again", [&] {
                if (!signedOut_) logOut();
                switchAccount();
            }))
            return;
        if (signedOut_ && !act("the person signs in again", [&] { signIn(); })) return;
        // Once the reply is in, another device puts a file at its name, and the person pulls
        // the folder: the screen shows both, also while the upload waits for the person (what
        // is told is answered with its cancel button first, and a question Later).
        if (c.name == Name::TakenWaiting) {
            const auto e = entryOf(uploads_[static_cast<std::size_t>(id)]);
            const auto at = e ? e->remotePath().value_or("") : std::string();
            const auto name = at.empty() ? wanted : at.substr(at.rfind('/') + 1);
            if (!act("another device puts " + name + " into Trip", [&] {
                    // Over a body of the upload stored there, as a revision of that file (counted
                    // from before the put: a late store may come right after it).
                    const auto before = fake->node(folder + "/" + name);
                    const std::size_t revisions = before ? before->revisions.size() + 1 : 1;
                    const auto md5 = fake->addFile(folder + "/" + name, {newContent(40)});
                    if (!md5.empty()) puts_.push_back({folder + "/" + name, md5, revisions, fake->eventOrder(), false});
                }))
                return;
            if (!act("the person pulls Trip", [&] {
                    answerWhatIsTold(true);
                    markPull();
                    pulled_ = driver.pullToRefresh();
                    if (!pulled_) log_.back() += " (" + driver.lastError() + ")";
                }))
                return;
        }
        if (!act("the clock moves on 60 s", [&] { advanceClock(std::chrono::seconds(60), false); })) return;
        if (!act("the clock moves on 20 min", [&] { advanceClock(std::chrono::minutes(20), false); })) return;
        if (auto v = finish(); !v.ok) return (void)fail(static_cast<std::uint64_t>(c.index), v);
        if (std::getenv("KAVLO_SIM_VERBOSE"))
            for (const auto& l : log_) std::printf("  %s\n", l.c_str());
    }

    static std::string kDocs() { return addingtest::kFolder; }

    std::uint64_t lateBody_ = 0;  // the body the service stores late (0: none)
};

TEST_P(SimulationMatrix, Course) {
    runCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Matrix, SimulationMatrix, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return nameOf(info.param); });

}  // namespace
