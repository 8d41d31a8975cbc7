// An upload's state machine as a table: every phase meets every event (in each of the
// forms the engine sends it), and each pair leaves the record backed: its phase is a
// promise of what brings its next event (a start pass due, the queue it is in, its own
// checksum pass, its naming listing, its request on its way, the timer of its back-off, the
// person, what its removal waits for), and that thing is the record's before the event and
// not ended by it, or one the transition's own actions bring. Beside it, the rules that hold
// in every cell: a removal in hand sends nothing and asks nothing; Remove always ends the
// upload or puts its removal in hand; Retry of an upload that waits starts a try; a removal
// whose listing is answered for good ends. With KAVLO_LIFE_TABLE set, the table is printed
// as docs/architecture.md draws it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "upload/UploadFile.h"
#include "upload/UploadLife.h"

namespace {

using namespace kavlo;
using P = UploadPhase;
using E = UploadEventKind;
using A = UploadActionKind;

const platform::MonoTime kNow = platform::MonoTime{} + std::chrono::hours(10);

struct Named {
    std::string name;
    UploadEvent event;
};

TryVerdict verdict(TryEnd end, bool asks = false) {
    return {end, end == TryEnd::Next || end == TryEnd::Done ? "" : "why", asks};
}

// Every event in the forms the engine sends it.
std::vector<Named> events() {
    std::vector<Named> out;
    auto add = [&](const std::string& name, E kind, auto&& fill) {
        UploadEvent e{kind};
        e.now = kNow;
        e.presentName = "todo.txt";
        fill(e);
        out.push_back({name, e});
    };
    auto plain = [](UploadEvent&) {};
    add("start pass", E::StartPass, plain);
    add("start pass (named)", E::StartPass, [](UploadEvent& e) { e.named = true; });
    add("start pass (paused)", E::StartPass, [](UploadEvent& e) { e.paused = true; });
    add("naming listed", E::NamingListed, [](UploadEvent& e) {
        e.verdict = verdict(TryEnd::Next);
        e.chosenName = "todo(1).txt";
    });
    add("naming listed (held)", E::NamingListed, [](UploadEvent& e) {
        e.verdict = verdict(TryEnd::Next);
        e.held = HeldWhere::Folder;
    });
    add("naming listed (folder in the Trash)", E::NamingListed, [](UploadEvent& e) {
        e.verdict = verdict(TryEnd::Ask, true);
        e.inTrash = true;
        e.held = HeldWhere::Trash;
    });
    add("naming listed (failed)", E::NamingListed, [](UploadEvent& e) { e.verdict = verdict(TryEnd::BackOff); });
    add("naming dropped", E::NamingDropped, [](UploadEvent& e) { e.paused = true; });  // sent while paused
    add("checksum started", E::ChecksumStarted, plain);
    for (auto [name, outcome] :
         {std::pair{"ok", ChecksumOutcome::Ok}, std::pair{"failed", ChecksumOutcome::Failed},
          std::pair{"invalid", ChecksumOutcome::Invalid}, std::pair{"copy gone", ChecksumOutcome::CopyGone}})
        add(std::string("checksum ended (") + name + ")", E::ChecksumEnded,
            [outcome = outcome](UploadEvent& e) { e.checksum = outcome; });
    add("pre-check started", E::PreCheckStarted, plain);
    for (auto [name, end] :
         {std::pair{"body needed", TryEnd::Next}, std::pair{"held", TryEnd::Done}, std::pair{"409", TryEnd::NameAgain},
          std::pair{"507", TryEnd::BackOff}, std::pair{"403", TryEnd::Ask}})
        add(std::string("pre-check ended (") + name + ")", E::PreCheckEnded, [end = end](UploadEvent& e) {
            e.verdict = verdict(end, end == TryEnd::Ask);
            e.ok = true;
        });
    add("pre-check ended (into the Trash)", E::PreCheckEnded, [](UploadEvent& e) {
        e.verdict = verdict(TryEnd::Ask, true);
        e.inTrash = true;
    });
    add("pre-check ended (dropped)", E::PreCheckEnded, [](UploadEvent& e) { e.dropped = true; });
    add("body started", E::BodyStarted, plain);
    add("body went whole", E::BodyWentWhole, plain);
    add("body cancelled", E::BodyCancelled, plain);
    for (auto [name, end] : {std::pair{"stored", TryEnd::Done}, std::pair{"409", TryEnd::NameAgain},
                             std::pair{"500", TryEnd::BackOff}, std::pair{"410", TryEnd::Ask}})
        add(std::string("body ended (") + name + ")", E::BodyEnded, [end = end](UploadEvent& e) {
            e.verdict = verdict(end, end == TryEnd::Ask);
            e.ok = end == TryEnd::Done;
        });
    add("body ended (into the Trash)", E::BodyEnded, [](UploadEvent& e) {
        e.verdict = verdict(TryEnd::Ask, true);
        e.inTrash = true;
        e.ok = true;
    });
    add("body ended (no reply)", E::BodyEnded, [](UploadEvent& e) {
        e.verdict = verdict(TryEnd::BackOff);
        e.unheardReply = true;
    });
    add("confirmed since check", E::ConfirmedSinceCheck, plain);
    add("sign-in ended", E::SignInEnded, plain);
    add("removal listed (held)", E::RemovalListed, [](UploadEvent& e) {
        e.ok = true;
        e.held = HeldWhere::Folder;
    });
    add("removal listed (in the Trash)", E::RemovalListed, [](UploadEvent& e) {
        e.ok = true;
        e.held = HeldWhere::Trash;
    });
    add("removal listed (not there)", E::RemovalListed, [](UploadEvent& e) { e.ok = true; });
    add("removal listed (404)", E::RemovalListed, [](UploadEvent& e) {
        e.status = 404;
        e.verdict = verdict(TryEnd::Ask, true);
    });
    add("removal listed (403)", E::RemovalListed, [](UploadEvent& e) {
        e.status = 403;
        e.verdict = verdict(TryEnd::Ask, true);
    });
    add("removal listed (500)", E::RemovalListed, [](UploadEvent& e) {
        e.status = 500;
        e.verdict = verdict(TryEnd::BackOff);
    });
    add("removal due", E::RemovalDue, plain);
    add("folder listed (live)", E::FolderListed, [](UploadEvent& e) { e.live = true; });
    add("folder listed (its name taken)", E::FolderListed, [](UploadEvent& e) {
        e.live = true;
        e.otherAtName = true;
        e.chosenName = "todo(1).txt";
    });
    add("folder listed (its path unread)", E::FolderListed, [](UploadEvent& e) {
        e.live = true;
        e.unread = true;
    });
    add("relist failed", E::RelistFailed, plain);
    add("retry", E::Retry, plain);
    add("remove", E::Remove, plain);
    add("remove (paused)", E::Remove, [](UploadEvent& e) { e.paused = true; });
    add("later", E::Later, plain);
    add("tap", E::Tap, plain);
    add("question up", E::QuestionUp, [](UploadEvent& e) { e.question = 7; });
    add("question down", E::QuestionDown, [](UploadEvent& e) { e.question = 7; });
    add("question down (asked again)", E::QuestionDown, [](UploadEvent& e) {
        e.question = 7;
        e.again = true;
    });
    add("told", E::Told, plain);
    add("network back", E::NetworkBack, plain);
    add("resume", E::Resume, [](UploadEvent& e) { e.wasPaused = true; });
    add("roll refused", E::RollRefused, plain);
    add("roll refused (its pass still runs)", E::RollRefused, [](UploadEvent& e) { e.passRuns = true; });
    add("network back (paused)", E::NetworkBack, [](UploadEvent& e) { e.paused = true; });
    add("sign-in ended (named)", E::SignInEnded, [](UploadEvent& e) { e.named = true; });
    add("user change", E::UserChange, plain);
    return out;
}

struct State {
    std::string name;
    UploadRecord record;
};

// Every phase, as records the engine holds in it: with or without the marks that make the
// service maybe hold the file, each removal wait, a camera photo's and a hand-over's.
std::vector<State> states() {
    std::vector<State> out;
    for (int p = 0; p < kUploadPhases; ++p) {
        const auto phase = static_cast<P>(p);
        for (const bool held : {false, true}) {
            UploadRecord r;
            r.phase = phase;
            r.wantsName = true;
            r.handOver = true;
            r.unheard = held;
            r.question = phase == P::Asked ? 7 : 0;
            if (phase == P::BackingOff || phase == P::Asked) {
                r.refusal = Refusal{};
                r.refusal->final = r.refusal->asks = phase == P::Asked;
                r.refusal->reason = "why";
                r.refusal->notBefore = kNow + std::chrono::seconds(30);
            }
            if (phase == P::Sending || phase == P::ReplyAwaited) r.bodyGoing = true;
            const std::string name = std::string(phaseName(phase)) + (held ? " (maybe held)" : "");
            if (phase != P::Removing) {
                out.push_back({name, r});
                continue;
            }
            for (auto [wait, wname] :
                 {std::pair{RemovalWait::Now, "now"}, std::pair{RemovalWait::Step, "step"},
                  std::pair{RemovalWait::Checksum, "checksum"}, std::pair{RemovalWait::Listing, "listing"},
                  std::pair{RemovalWait::Later, "later"}}) {
                r.waits = wait;
                r.before = wait == RemovalWait::Checksum ? P::Checksumming : P::Idle;
                out.push_back({name + ", waits " + wname, r});
                // A removal carried out from the checksum pass, which the camera roll refused.
                if (wait == RemovalWait::Now) {
                    r.before = P::Checksumming;
                    out.push_back({name + ", waits now, from checksumming", r});
                }
            }
        }
    }
    UploadRecord camera;
    camera.phase = P::Asked;
    camera.cameraPhoto = true;
    camera.inTrash = true;
    camera.refusal = Refusal{0, 0, "the folder has been deleted", true, true, true, {}};
    out.push_back({"asked (a camera photo stored into the Trash)", camera});
    return out;
}

bool ends(const UploadTransition& t) {
    if (t.next.phase == P::Ended || t.next.phase == P::Kept) return true;
    for (const auto& a : t.actions)
        if (a.kind == A::Done || a.kind == A::HeldWhenRemoved || a.kind == A::Abandon || a.kind == A::Keep) return true;
    return false;
}

bool has(const UploadTransition& t, A kind) {
    for (const auto& a : t.actions)
        if (a.kind == kind) return true;
    return false;
}

// What brings an upload's next event, as far as the record and the transition tell.
enum Backing : unsigned {
    kPass = 1,             // a start pass is due
    kQueue = 2,            // it is in the queue of its phase
    kOwnPass = 4,          // its own checksum pass runs
    kNamingListing = 8,    // its folder's naming listing is on its way
    kStep = 16,            // its pre-check or body is on its way
    kBackOffTimer = 32,    // the timer of its back-off is armed
    kRemovalListing = 64,  // its folder's listing for its removal is on its way
    kRemovalTimer = 128,   // a timer asks that listing again
};

// What backs a record in its phase as the engine holds it before an event.
unsigned held(const UploadRecord& r) {
    switch (r.phase) {
        case P::Idle:
            return kPass;
        case P::Naming:
            return kNamingListing;
        case P::ChecksumQueued:
        case P::PreCheckQueued:
        case P::BodyQueued:
            return kQueue;
        case P::Checksumming:
            return kOwnPass;
        case P::PreChecking:
        case P::Sending:
        case P::ReplyAwaited:
            return kStep;
        case P::BackingOff:
            return kBackOffTimer;
        case P::Removing:
            switch (r.waits) {
                case RemovalWait::Now:
                    return 0;
                case RemovalWait::Step:
                    return kStep;
                case RemovalWait::Checksum:
                    return kOwnPass;
                case RemovalWait::Listing:
                    return kRemovalListing;
                case RemovalWait::Later:
                    return kRemovalTimer;
            }
            return 0;
        case P::Asked:
        case P::Kept:
        case P::Ended:
            return 0;
    }
    return 0;
}

// What the event itself ends, and what it brings (the engine sends it as the thing begins or
// ends, or runs a pass after it).
unsigned endedBy(const UploadEvent& e, const UploadRecord& before) {
    // A stage's start takes the upload out of that stage's queue only.
    const auto started = [&](P queuedIn) { return before.phase == queuedIn ? unsigned{kQueue} : 0u; };
    switch (e.kind) {
        case E::StartPass:
            return kPass;
        case E::NamingListed:
        case E::NamingDropped:
            return kNamingListing;
        case E::ChecksumStarted:
            return started(P::ChecksumQueued);
        case E::PreCheckStarted:
            return started(P::PreCheckQueued);
        case E::BodyStarted:
            return started(P::BodyQueued);
        case E::ChecksumEnded:
        case E::SignInEnded:  // a pass of an ended sign-in gives its result to nobody
            return kOwnPass;
        case E::PreCheckEnded:
            // A stage's end is its own: a pre-check's ends no body.
            return before.phase == P::PreChecking || before.phase == P::Removing ? unsigned{kStep} : 0u;
        case E::BodyCancelled:  // sent only for a Remove's cancel
            return before.phase == P::Removing ? unsigned{kStep} : 0u;
        case E::BodyEnded:
            return before.phase == P::Sending || before.phase == P::ReplyAwaited || before.phase == P::Removing
                       ? unsigned{kStep}
                       : 0u;
        case E::RemovalListed:
            return kRemovalListing;
        case E::RemovalDue:
            return kRemovalTimer;
        default:
            return 0;
    }
}
unsigned broughtBy(const UploadEvent& e) {
    switch (e.kind) {
        case E::ChecksumStarted:
            return kOwnPass;
        case E::PreCheckStarted:
        case E::BodyStarted:
            return kStep;
        case E::RollRefused:
            return e.passRuns ? unsigned{kOwnPass} : 0u;
        default:
            return 0;
    }
}

// What the transition's actions bring or end.
unsigned afterActions(unsigned backing, const UploadTransition& t) {
    for (const auto& a : t.actions) switch (a.kind) {
            case A::StartPass:
                backing |= kPass;
                break;
            case A::ListForNaming:
                backing |= kNamingListing;
                break;
            case A::QueueChecksum:
            case A::RetryChecksum:
            case A::QueuePreCheck:
            case A::QueueBody:
            case A::BackToPreCheck:
                backing |= kQueue;
                break;
            case A::Dequeue:
                backing &= ~unsigned{kQueue};
                break;
            case A::ArmBackOff:
                backing |= kBackOffTimer;
                break;
            case A::ListForRemoval:
                backing |= kRemovalListing;
                break;
            case A::ListForRemovalLater:
                backing |= kRemovalTimer;
                break;
            default:
                break;
        }
    return backing;
}

// What the record after the event is missing ("" when it is backed): while paused, the
// resume runs a pass and asks a removal's listing again.
std::string missing(const UploadRecord& r, unsigned backing, bool paused, const UploadTransition& t) {
    switch (r.phase) {
        case P::Idle:
            return backing & kPass || paused ? "" : "no start pass";
        case P::Naming:
            return backing & kNamingListing ? "" : "no naming listing";
        case P::ChecksumQueued:
        case P::PreCheckQueued:
        case P::BodyQueued:
            return backing & kQueue ? "" : "not in its queue";
        case P::Checksumming:
            return backing & kOwnPass ? "" : "no checksum pass of its own";
        case P::PreChecking:
        case P::Sending:
        case P::ReplyAwaited:
            return backing & kStep ? "" : "no request on its way";
        case P::BackingOff:
            return backing & (kBackOffTimer | kPass) || paused ? "" : "no timer";
        case P::Asked:
            return r.refusal && r.refusal->asks ? "" : "nothing to ask the person";
        case P::Removing:
            switch (r.waits) {
                case RemovalWait::Now:
                    return has(t, A::CarryOutRemoval) ? "" : "its removal not carried out";
                case RemovalWait::Step:
                    return backing & kStep ? "" : "no step for its removal";
                case RemovalWait::Checksum:
                    return backing & kOwnPass ? "" : "no checksum pass for its removal";
                case RemovalWait::Listing:
                    return backing & kRemovalListing ? "" : "no listing for its removal";
                case RemovalWait::Later:
                    return backing & kRemovalTimer || paused ? "" : "nothing asks its listing again";
            }
            return "";
        case P::Kept:
        case P::Ended:
            return "";
    }
    return "";
}

std::string backedAfter(const UploadRecord& before, const UploadEvent& e, const UploadTransition& t) {
    const unsigned backing = afterActions((held(before) & ~endedBy(e, before)) | broughtBy(e), t);
    return missing(t.next, backing, e.paused, t);
}

std::string outcome(const UploadTransition& t, const UploadRecord& before) {
    std::string s;
    if (t.next.phase != before.phase || (t.next.phase == P::Removing && t.next.waits != before.waits)) {
        s = std::string("→ ") + phaseName(t.next.phase);
        if (t.next.phase == P::Removing) {
            static const char* const waits[] = {"now", "step", "checksum", "listing", "later"};
            s += std::string(" (") + waits[static_cast<int>(t.next.waits)] + ")";
        }
    }
    for (const auto& a : t.actions) {
        if (a.kind == A::State || a.kind == A::WriteRow) continue;
        s += (s.empty() ? "" : "; ") + std::string(actionName(a.kind));
    }
    return s.empty() ? "—" : s;
}

TEST(UploadLifeTest, EveryPhaseAnswersEveryEventAndIsBackedAfterIt) {
    const auto all = events();
    for (const auto& st : states()) {
        for (const auto& ev : all) {
            const auto t = transition(st.record, ev.event);
            const std::string cell = st.name + " × " + ev.name;
            // The same record and event answer the same: the function is pure.
            const auto again = transition(st.record, ev.event);
            EXPECT_EQ(outcome(t, st.record), outcome(again, st.record)) << cell;
            // What brings its next event is there: the record's before the event and not
            // ended by it, or brought by the transition's actions.
            // A removal being carried out lasts only within that action: the camera roll's
            // refusal is the one event it meets.
            const bool carriedOut = st.record.phase == P::Removing && st.record.waits == RemovalWait::Now;
            if (!ends(t) && (!carriedOut || ev.event.kind == E::RollRefused)) {
                EXPECT_EQ(backedAfter(st.record, ev.event, t), "")
                    << cell << " leads to " << phaseName(t.next.phase) << ": " << outcome(t, st.record);
            }
            // An upload whose removal is in hand sends nothing and asks nothing.
            if (t.next.phase == P::Removing) {
                for (auto k : {A::ListForNaming, A::QueueChecksum, A::QueuePreCheck, A::QueueBody, A::BackToPreCheck,
                               A::Tell, A::Ask, A::StartPass})
                    EXPECT_FALSE(has(t, k)) << cell << ": " << actionName(k) << " for a removal in hand";
                EXPECT_FALSE(t.next.toTell) << cell;
            }
        }
    }
}

// A listing asked before a queued upload's path last changed did not read it: the folder is
// listed again. When that listing fails, nothing has read what the service holds at the
// name, and the upload is named again (a step on its way, once it ends) rather than sent.
TEST(UploadLifeTest, AnUploadWhosePathNoListingReadIsNamedAgainWhenItsFolderIsNotListedAgain) {
    UploadEvent unread{E::FolderListed};
    unread.live = true;
    unread.unread = true;
    UploadEvent read{E::FolderListed};
    read.live = true;
    const UploadEvent failed{E::RelistFailed};
    for (const auto p : {P::ChecksumQueued, P::PreCheckQueued, P::BodyQueued, P::Checksumming, P::PreChecking}) {
        UploadRecord r;
        r.phase = p;
        r.wantsName = true;
        const auto listed = transition(r, unread);
        EXPECT_TRUE(has(listed, A::RelistFolder)) << phaseName(p);
        EXPECT_EQ(listed.next.phase, p) << phaseName(p);
        const auto t = transition(listed.next, failed);
        if (p == P::Checksumming || p == P::PreChecking) {
            EXPECT_EQ(t.next.phase, p) << phaseName(p);
            EXPECT_TRUE(t.next.nameTaken) << phaseName(p);
        } else {
            EXPECT_EQ(t.next.phase, P::Idle) << phaseName(p);
            EXPECT_TRUE(has(t, A::StartPass)) << phaseName(p);
            EXPECT_TRUE(has(t, A::Dequeue)) << phaseName(p);
        }
        // A listing that read the path since: the failed one changes nothing.
        const auto readSince = transition(listed.next, read);
        EXPECT_EQ(outcome(transition(readSince.next, failed), readSince.next), "—") << phaseName(p);
    }
}

TEST(UploadLifeTest, RemoveEndsTheUploadOrPutsItsRemovalInHandAndTakesItsQuestionDown) {
    UploadEvent remove{E::Remove};
    remove.now = kNow;
    for (const auto& st : states()) {
        const auto p = st.record.phase;
        if (p == P::Removing || p == P::Ended || p == P::Kept) continue;
        const auto t = transition(st.record, remove);
        EXPECT_EQ(t.next.phase, P::Removing) << st.name;
        EXPECT_TRUE(has(t, A::TakeDownQuestion)) << st.name;
        // Carried out now, or waiting on what tells whether the service holds the file.
        const bool waits = t.next.waits == RemovalWait::Step || t.next.waits == RemovalWait::Checksum ||
                           t.next.waits == RemovalWait::Listing || t.next.waits == RemovalWait::Later;
        EXPECT_TRUE(has(t, A::CarryOutRemoval) || waits) << st.name;
        // What the service may hold is asked about first, never carried off unsaid.
        if (mayBeHeld(st.record)) {
            EXPECT_FALSE(has(t, A::CarryOutRemoval)) << st.name;
        }
        // A checksum pass under way: nothing follows it; once it ends, the folder is listed.
        if (p == P::Checksumming && mayBeHeld(st.record)) {
            UploadEvent done{E::ChecksumEnded};
            const auto after = transition(t.next, done);
            EXPECT_TRUE(has(after, A::ListForRemoval)) << st.name;
            EXPECT_FALSE(has(after, A::QueuePreCheck)) << st.name;
        }
    }
}

TEST(UploadLifeTest, RetryOfAnUploadThatWaitsStartsATry) {
    UploadEvent retry{E::Retry};
    retry.now = kNow;
    for (const auto& st : states()) {
        const auto p = st.record.phase;
        if (p != P::Idle && p != P::BackingOff && p != P::Asked) continue;
        const auto t = transition(st.record, retry);
        EXPECT_EQ(t.next.phase, P::Idle) << st.name;
        EXPECT_FALSE(t.next.refusal) << st.name;
        EXPECT_TRUE(has(t, A::StartPass)) << st.name;
        UploadEvent pass{E::StartPass};
        pass.now = kNow;
        EXPECT_EQ(transition(t.next, pass).next.phase, st.record.wantsName ? P::Naming : P::ChecksumQueued) << st.name;
    }
}

// A removal whose listing is answered 200, 404 or a refusal waiting cannot change ends:
// carried out, or the person told. Anything else asks again.
TEST(UploadLifeTest, ARemovalInHandEndsOnceItsListingIsAnsweredForGood) {
    UploadRecord r;
    r.phase = P::Removing;
    r.waits = RemovalWait::Listing;
    r.unheard = true;
    for (const auto& ev : events()) {
        if (ev.event.kind != E::RemovalListed) continue;
        const auto t = transition(r, ev.event);
        const bool forGood = ev.event.ok || ev.event.status == 404 || ev.event.status == 403;
        EXPECT_EQ(ends(t) || has(t, A::CarryOutRemoval), forGood) << ev.name;
        if (!forGood) {
            EXPECT_TRUE(has(t, A::ListForRemovalLater)) << ev.name;
        }
        if (ev.event.status == 403) {
            ASSERT_TRUE(has(t, A::CarryOutRemoval));
            EXPECT_EQ(t.actions.back().code, kRemovalMayBeHeld) << ev.name;
        }
    }
    // A camera photo held only in a deleted folder is kept on the device, and said so.
    r.cameraPhoto = true;
    UploadEvent trash{E::RemovalListed};
    trash.ok = true;
    trash.held = HeldWhere::Trash;
    const auto t = transition(r, trash);
    ASSERT_TRUE(has(t, A::CarryOutRemoval));
    EXPECT_EQ(t.actions.back().code, kRemovalKeptPhoto);
}

// Stored records read back into the phase they were in: a removal in hand goes on (its
// folder's listing tells), a body on its way counts as one whose reply was never heard.
TEST(UploadLifeTest, MarksReadBackIntoTheSamePhase) {
    for (int marks = 0; marks <= kUploadFileMarks; ++marks) {
        if ((marks & ~kUploadFileMarks) != 0) continue;
        const auto r = recordFromStore(marks, true, false, true);
        EXPECT_EQ(r.phase == P::Removing, (marks & UploadFileStateRemoving) != 0) << marks;
        EXPECT_EQ(storedMarks(r) & UploadFileStateInTrash, marks & UploadFileStateInTrash) << marks;
        EXPECT_EQ(storedMarks(r) & UploadFileStateRemoving, marks & UploadFileStateRemoving) << marks;
        if (marks & UploadFileStateRemoving) {
            EXPECT_EQ(r.waits, RemovalWait::Later) << marks;
        }
    }
}

// Prints the table (KAVLO_LIFE_TABLE=1): a row a phase, a column an event kind.
TEST(UploadLifeTest, Table) {
    if (!std::getenv("KAVLO_LIFE_TABLE")) GTEST_SKIP() << "KAVLO_LIFE_TABLE is not set";
    const auto all = events();
    for (const auto& st : states()) {
        if (st.name.find("maybe held") != std::string::npos) continue;
        std::printf("%s\n", st.name.c_str());
        std::map<std::string, std::vector<std::string>> byOutcome;
        for (const auto& ev : all) byOutcome[outcome(transition(st.record, ev.event), st.record)].push_back(ev.name);
        for (const auto& [o, names] : byOutcome) {
            if (o == "—") continue;
            std::string list;
            for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
            std::printf("  %s: %s\n", list.c_str(), o.c_str());
        }
    }
}

}  // namespace
