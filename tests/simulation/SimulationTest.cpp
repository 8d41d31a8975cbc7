// The seeded simulation of uploads, run four ways: one seed from the environment
// (KAVLO_SIM_SEED, KAVLO_SIM_STEPS; scripts/simulate.sh), the CI seeds fixed in advance at
// the default weights, the seeds of the rare kinds (fixed in advance, weighted towards
// quits, user changes, a camera roll that refuses writes and held replies), and the
// regression seeds: every seed that ever failed, with the steps it needed, each expected
// to pass, or to fail while the fault it finds is not mended.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <string>

#include "simulation/Simulation.h"

namespace {

// Length of a run in CiSeeds and RareSeeds, and of OneSeed when no step count is given. Entries of
// kRegressions carry their own count, written out as 60 where they need it, so a change here gives
// the CI and rare seeds other courses but leaves each recorded regression as it was found.
constexpr int kSteps = 60;

// Adds nothing to Simulation and only gives TEST_F a suite name of its own. run, tuning_,
// verdict_, report_ and reportFailures_, which the tests below use, are inherited. GoogleTest
// builds a fresh fixture for each test, so what one test sets in these members does not reach the
// next.
class SimulationTest : public simulation::Simulation {};

// The seed of KAVLO_SIM_SEED (skipped without one), KAVLO_SIM_STEPS steps.
TEST_F(SimulationTest, OneSeed) {
    // getenv returns null when the variable is absent, and a pointer to an empty string when it is
    // set to nothing. Both count as "no seed" in the next check.
    const char* seed = std::getenv("KAVLO_SIM_SEED");
    // The null test comes first because reading *seed through a null pointer would be undefined.
    // GTEST_SKIP returns from the test body, so nothing below runs without a seed and an ordinary
    // run of the whole suite shows this test as skipped, not failed.
    if (!seed || !*seed) GTEST_SKIP() << "KAVLO_SIM_SEED is not set";
    // May be null or empty as well, but that does not skip the test: the call below then falls
    // back to kSteps.
    const char* steps = std::getenv("KAVLO_SIM_STEPS");
    // The seed is read as unsigned 64-bit decimal, wide enough for each seed in the table. With no
    // end pointer, trailing text is dropped ("12abc" runs seed 12) and text without leading digits
    // gives seed 0. The condition groups as (steps && *steps), so "40" runs 40 steps, an unset or
    // empty variable runs 60, and a word that is no number gives 0 from atoi. tuning_ is not set
    // here, so an entry of kRegressions that has weights or listed steps takes another course when
    // only its seed is given.
    EXPECT_TRUE(run(std::strtoull(seed, nullptr, 10), steps && *steps ? std::atoi(steps) : kSteps));
}

// A fault of the code as it is that a regression seed finds: the seed is expected to fail
// with the invariant named until the mend lands. The mend flips `mended` here, in one
// place for every seed of the fault: the seeds are then expected to pass. CI fails when an
// expected failure passes, fails otherwise, or a seed expected to pass fails.
struct KnownFault {
    // Printed when a seed expected to fail passes, or fails by some other invariant. It plays no
    // part in the decision, so it can be reworded freely. The literals are joined by the compiler,
    // so each piece but the last has to end in its own space.
    const char* what;
    // Kept as text because it is compared with verdict_.invariant after the run, so "1" and "11"
    // are different invariants. It has to be the number the run reports, with no words around it,
    // or each expected failure would count as having failed otherwise.
    const char* invariant;  // the invariant its seeds break
    // For the reader alone: no test below compares or prints it. Several faults may share a
    // number, as those of one round of work do here with 82, so it does not identify a fault.
    int issue;              // the issue whose mend ends it (0: none filed yet)
    // Chooses the branch in RegressionSeeds. While false, a seed of the fault has to break the
    // invariant above (or may pass, if its entry says sometimes). Once true, its seeds have to
    // pass on each run, and sometimes no longer excuses anything.
    bool mended;
};

// The uploads' life in one state machine.
constexpr KnownFault kRemovalRefusedWaitsForEver{
    "a removal in hand whose folder's listing is refused 403 asks again every 30 s for ever (removalChecked ends "
    "the wait only on 404)",
    "9", 82, true};
// Named by 401835530 and 139623155 as their fault, and by seed 60 as the second one it may reach.
// Were mended false here, the first two could pass or break invariant 7, since both are marked
// sometimes. Seed 60 would still have to pass, because its branch is chosen by its own fault,
// kRemovalRefusedWaitsForEver, and by that alone.
constexpr KnownFault kQuestionForRemovalInHand{
    "a question is asked again, on resume, for an upload whose removal is in hand; its Retry and Remove do nothing "
    "(offerAgain and showStopped ask uploads whose removal is in hand)",
    "7", 82, true};
// Reached by 8200314, whose ten steps are listed one by one. The Remove comes at step 7, while the
// service holds the reply of a body it has stored, the other account signs in at step 8, and the
// first is back at step 10. The removal has to outlive both changes, because the file is on the
// service by then and only the removal can take it away or say that it stayed.
constexpr KnownFault kRemovalDroppedAtUserChange{
    "a removal in hand is dropped at a user change (clearAll): the file its body stored stays on the service, "
    "never said",
    "2", 82, true};
// Its two seeds, 4300082 and 4310007, list their steps and differ in when the tap asks its
// question: before the back-off's try is begun in both, but with one more turn of the main loop
// ahead of it in the second. In both, Remove is the last step and has to fall inside the checksum
// pass. That depends on the threads, so both are marked sometimes.
constexpr KnownFault kPreCheckAfterRemove{
    "a Remove during the checksum pass of an unheard upload's next try lets its pre-check go (checkRemoval returns "
    "while the pass runs; checksumFinished queues the pre-check)",
    "8", 82, true};
// Four seeds lead here. Seeds 6 and 41 come from the CI range and meet it on some timings only.
// 8940024 and 8940104 list their steps: the body is refused with 410, the copy leaves the device,
// then tap, Retry and a second tap. The second tap matters, for it puts a question up after the
// Retry's try has been started, and that try is the one that finds no copy and ends the upload.
constexpr KnownFault kQuestionLeftUpAtAbandon{
    "an upload that ends because its copy left the device leaves its question up, its buttons doing nothing "
    "(abandon takes no question down)",
    "4", 82, true};
// Shared by 24 and 51, which were recorded for another invariant first, and by 8960108, which
// lists its steps. All three are tied to invariant 3, which counts a copy in the Trash as none. In
// 8960108 the body is held part way while the folder goes into the Trash, so the store lands in a
// deleted folder, and the later Remove decides whether the device copy may go.
constexpr KnownFault kRemovedPhotoOnlyInTheTrash{
    "a camera photo stored into a folder deleted meanwhile and then removed is said uploaded and its device copy "
    "deleted: its only copy lies in a deleted folder",
    "3", 82, true};
// 7000248 and 8300003 lead here. In the seven steps of 8300003 the service stores the body and
// holds the reply, the user change at step 4 cuts that reply, and the account is back at step 6.
// The unheard mark is all that tells the Remove at step 7 that the service may hold the file, so
// it has to travel with the kept file through both user changes.
constexpr KnownFault kKeptHandOverForgetsItsMarks{
    "a handed-over file kept aside at a user change while its body's reply was on its way comes back without its "
    "unheard mark: when its account is back and the person removes it, it is forgotten as never stored, and the "
    "file its body stored stays on the service, never said",
    "2", 82, true};
// Three seeds lead here: 332312838 by chance, 8500009 and 8970102 by listed steps. Each has
// another device put the same content elsewhere first, because only then does a pre-check store
// something without a body. A quit follows, so the reply is lost, and Remove comes last. 8970102
// also holds the naming listing, so that the pre-check cannot go before the content lies
// elsewhere.
constexpr KnownFault kPreCheckReplyUnheardNotMarked{
    "a pre-check whose reply was never heard (the process ended, the request cut or timed out) leaves no unheard "
    "mark, though the service copies content it holds elsewhere on a pre-check: a later Remove forgets the upload "
    "without asking, and the copy stays on the service, never said",
    "2", 82, true};

// The naming of an upload.
constexpr KnownFault kListingThatDidNotReadThePath{
    "a listing asked before a queued upload's path last changed (its checksum pass wrote its state) leaves that "
    "path's row as it was, so another device's file at its name goes unseen, and the pre-check and body replace it",
    "1", 82, true};
// Reached by 332313429. It differs from the naming faults around it in what the listing shows: the
// folder itself is in the Trash, so no free name would help. It shares invariant "1" with them,
// because what the run observes is the same: another device's file gains a revision that this
// device wrote.
constexpr KnownFault kQueuedUploadGoesIntoTheTrash{
    "a listing that shows the folder of a queued upload in the Trash does not stop it: its body goes into the "
    "folder in the Trash, over another device's file there",
    "1", 82, true};
// The wide form of the naming faults: 820065 and 856253401 both choose a name from one listing and
// send under it after a newer one has come in. In 856253401 the listings of Work are told at 43
// and 52, and the upload goes at the end. Both seeds are marked sometimes, since the newer listing
// has to arrive between naming and sending.
constexpr KnownFault kNameNotCheckedAgainstNewestListing{
    "an upload is named against the listing asked when its try begins and not checked again before its pre-check "
    "and body: a listing that showed another device's file of that name came in before them, and the upload "
    "replaced that file all the same",
    "1", 82, true};
// Found by the hunts of fresh seeds after the mends above.
constexpr KnownFault kRelistDroppedAsADuplicate{
    "a listing that did not read a queued upload's path asks for the folder to be listed again while it is told, and "
    "another listing of the folder is on its way: the new listing is dropped as its duplicate, and when that one "
    "fails, the pre-check and body go without a listing that read their path, over another device's file there",
    "1", 82, true};
// The seeds 23600044 and 23600025 run the same ten listed steps, one in Trip and one in Work. The
// order carries the case: the listing asked again is held at step 2, the other device's file is
// put at 4, the failure is set up for the next listing at 5, and the release comes at 6. With the
// release before the fault there would be no failing listing after it.
constexpr KnownFault kRelistFailureIgnored{
    "a listing that did not read a queued upload's path has the folder listed again, and that listing fails (500, "
    "no reply): the pre-check and body go with the path still unread, over another device's file there",
    "1", 82, true};
// 28659291 and 8700001 lead here. The point is that a pre-check can store: where the service holds
// the content elsewhere it copies it to the path and no body is needed. A timeout therefore does
// not mean that nothing was done, and a body sent after it puts the same content there a second
// time, which the run counts under invariant 2.
constexpr KnownFault kBodyAfterAPreCheckUnanswered{
    "a pre-check with no reply at all (timed out) leads to the body, though the service may have copied the "
    "content it holds elsewhere: a second revision of the same content at the path",
    "2", 82, true};
// 28658982 and 8600001 lead here. The second needs three steps: Slow delays the device's
// background work, Photo leaves a copy to be written, and LogOut asks at once. Without the first
// step the copy could be finished before the question and the photo would be counted by its entry,
// which is why 28658982, without that certainty, is marked sometimes.
constexpr KnownFault kPhotoBeingCopiedNotCounted{
    "a photo taken with the app's camera whose copy is still being written (its entry not made yet) is not counted "
    "by \"Log out?\" and the quit warning",
    "5", 82, true};
// Found last, not mended yet.
constexpr KnownFault kBodyAfterAListingThatShowedTheNameTaken{
    "a listing of a folder ends while a body waits for it; the engine made anew at a start of the app hears of the "
    "end after the others, and one of them starts the body before the engine has read the listing: the body goes "
    "under a name that listing shows taken, over another device's file",
    "1", 82, true};
// 103047086 and 8920225 lead here, and both have the person leave the app before the other device
// puts its file. That is what stretches the case: away from the app no naming listing goes, so
// nothing gives the upload its new path, and the pull then has to draw two files for one path.
// 8920225 repeats Pull three times after the Put.
constexpr KnownFault kNamedAgainKeepsTheTakenPath{
    "an upload named again because a listing showed its name taken (its step queued, or its checksum pass or "
    "pre-check on its way) keeps the taken path until its naming listing, which waits while the app is away: its "
    "state is drawn on the other device's file's row, and it has no row of its own",
    "6", 82, true};
// Five seeds name it. What counts is that the pull's listing is asked before the end of the try
// writes the upload's state. 26200015 and 26200080 get there by a 500 that waits in the main
// loop's queue. 8990630 and 8990192 rely on a time-out and, by the note at their entries, no
// longer reach the case, yet neither is marked sometimes: with mended false they would be expected
// to fail.
constexpr KnownFault kWaitingUploadPathUnread{
    "a listing that did not read a waiting upload's path (its state changed after the listing was asked) is taken "
    "as it is: after a pull, the screen shows the upload's row where the service holds another device's file of "
    "that name, and not that file",
    "6", 82, true};
// Every screen says what is.
constexpr KnownFault kUploadStandsForNode{
    "after a pull, a waiting upload's row stands for another device's file of its name (row texts are looked up by "
    "path), and the upload has no row of its own",
    "6", 83, true};
// Found by the hunt of 2000 fresh seeds at the end of this round.
constexpr KnownFault kPullTakesAnEarlierListing{
    "a pull (or the folder opened) while a listing of the folder asked long before is on its way takes that "
    "listing's reply: the screen shows the folder as it was when that listing was asked, without the files another "
    "device put there since",
    "6", 81, true};
// A waiting upload's row is its own on every screen: found once invariant 6 was judged after
// every full settle, for every folder on screen.
constexpr KnownFault kRenamedRowLosesItsState{
    "a waiting upload renamed by a listing while its folder's naming listing is on its way (another upload's) "
    "leaves its state behind: its row under the free name is drawn as a stored file, and the next listing takes "
    "it away",
    "6", 92, true};
// Reached by 9200015: the body is refused with 410, four files are put, then Trash and Pull. The
// refused upload stays waiting, and the pull reads a folder that is deleted, where the other
// device's file still has a row. The rule tested is that a name held by a deleted file is as much
// taken, for a row, as one held by a live file.
constexpr KnownFault kUploadStandsForDeletedNode{
    "in a folder in the Trash, a waiting upload whose path holds another device's deleted file keeps that path: "
    "its state is drawn on the other device's file, which its row stands for",
    "6", 92, true};
// Reached by 9200001, where the pre-check is held at step 1 before the service acts on it and is
// never released by a listed step. The upload is therefore in the middle of a step during all five
// puts and the pull at step 8, so the pulled listing has to be drawn without waiting for that step
// to end.
constexpr KnownFault kStepHidesTheOtherNode{
    "a listing read while an upload's checksum pass or pre-check is on its way, showing another device's file at "
    "its path, draws that file only once the step has ended: meanwhile the row shows the upload's progress",
    "6", 92, true};
// Three ways to the same sight, so its two seeds take different courses: 1016 goes through a user
// change and back, 903198511 through a camera roll that refuses the photo after the removal's
// listing has left its row out. Both hang on timing and are marked sometimes.
constexpr KnownFault kUploadRowGoneFromItsFolder{
    "an upload's row is gone from its folder's screen: a kept hand-over queued again into the account's new store "
    "before its folder's row exists, a folder shown gone to the Trash by a listing (its screen draws its deleted "
    "children, the row stays among the live ones), or a listing read while its removal was in hand and the camera "
    "roll then refused the photo",
    "6", 92, true};
// Reached by 9200112 and by the rare seed 1006. The two pulls of 9200112 are both needed: the one
// at step 4 reads Trip in the Trash and moves the upload's row among the deleted children, and the
// one at step 6 reads it live again. The rows of waiting uploads have to be carried back in that
// second reading, since the service's listing does not name them.
constexpr KnownFault kRestoredFolderDropsUploadRows{
    "a folder's own listing that reads it back from the Trash takes the rows of the uploads waiting there (kept "
    "among its deleted children while it lay in the Trash) out of the store: its screen draws no row for them",
    "6", 92, true};
// The simulation catches faults nobody tuned it for.
constexpr KnownFault kTrashStoreRemovedUnsaidOn404{
    "a removal of a file the service said it stored into a deleted folder, whose folder's listing is then answered "
    "404, is carried out unsaid: when another device restores the folder the service holds the file, never said",
    "2", 93, true};
// Reached by 854029446, marked sometimes. Two uploads handed over at step 33 start a naming
// listing of Trip, and report.pdf's body is answered 422 while that is on its way. The end of
// report.pdf's own try has to reach its row even so, because it waits for the person and no later
// try of its own would write the row.
constexpr KnownFault kTryEndedWhileAnotherIsNamedLeftBlank{
    "a try that ends while a naming listing of its folder is on its way for other uploads writes no row "
    "(writeRow waits for any naming listing of the folder): an upload refused for good waits for the person with "
    "a blank row, never \"Not uploaded: ...\"",
    "11", 93, true};

// A seed that failed once, with what it was run with and what it found.
struct Regression {
    // Also the test's name, by way of the generator at the bottom. GoogleTest stops at duplicate
    // parameter names, so a seed can stand in the table once only, even with another tuning. A
    // seed of the CI or rare range has an effect there as well: inTable may then leave it to this
    // table.
    std::uint64_t seed;
    int steps;
    // {} leaves all at the defaults, and a single string, as in {kRareKinds}, sets the weights
    // alone. The weights text is also what inTable compares, character by character, so an entry
    // meant to stand in for a CI or rare seed has to hold exactly "" or kRareKinds. A change of
    // weights gives the same seed other steps.
    simulation::Tuning tuning;
    // Shown with a failure in either branch of the test and not compared with anything. Counts
    // such as "3 of 3 replays" tell how firmly the seed reached its case when it was recorded,
    // which is the thing to look at before deciding on sometimes.
    const char* found;                  // the broken invariant and the steps that broke it
    // Points at one of the constants above, which live as long as the program, so the copies
    // GoogleTest makes of an entry stay valid. Null means the same as a mended fault: the run has
    // to pass. Entries that only need to set first to false still write nullptr here, since the
    // values are given by position.
    const KnownFault* fault = nullptr;  // the fault it finds on the code as it is (none: expected to pass)
    // Found with the first generator, before the lasting conditions were steps: run with it
    // and with those kinds at 0, so that it makes the steps it failed with.
    bool first = true;
    // Its course reaches the fault only on some timings of the threads (a CI seed, say):
    // while the fault is not mended it passes or breaks the fault's invariant; mended, it
    // must pass.
    bool sometimes = false;
    // Another fault its course reaches on other timings (a CI seed, say), if any.
    const KnownFault* also = nullptr;
};

// The rare kinds: quits, user changes, a camera roll that refuses writes, held replies.
constexpr const char* kRareKinds = "Quit=4,Switch=4,LogOut=3,SignIn=3,Roll=5,Hold=8,Release=8";

// The weights the hunts ran with: the kinds a hunt needed, every other kind at 0.
#define KAVLO_SIM_QUIET                                                                                              \
    "Library=0,LogOut=0,SignIn=0,Switch=0,Quit=0,Open=0,Back=0,Pull=0,Pause=0,Resume=0,Roll=0,MakeFolder=0,Trash=0," \
    "Restore=0,Remove=0,MakeAgain=0,Network=0,"
// Used by 820065. Hand-overs, puts, taps, answers and a full account next to held listings, with
// no photos and no refused requests. The macro ends in a comma, so the literal can follow it
// directly. It names only the kinds set to 0, so each list here has to name the other eleven kinds
// itself, from HandOver to Continue, even where the weight is 0.
constexpr const char* kSharesAndHeldListings =
    KAVLO_SIM_QUIET "HandOver=5,Photo=0,Put=6,Tap=6,Answer=8,Fault=0,Full=5,Hold=5,Release=2,Clock=5,Continue=0";
// Used by 720038 and 720000. Photos join the hand-overs, and Put and Photo weigh most, 6 each out
// of 26. Release at 3 against Hold at 5 lets a listing stay held over several steps, long enough
// for another device to put a file under a name already chosen.
constexpr const char* kPhotosAndHeldListings =
    KAVLO_SIM_QUIET "HandOver=5,Photo=6,Put=6,Tap=0,Answer=1,Fault=0,Full=0,Hold=5,Release=3,Clock=0,Continue=0";
// Used by 730028. Camera photos weigh most, 8 of 24, and Release only 1 against Hold at 5, so that
// a held naming listing tends to stay held to the end of the 8 steps. Tap, Answer and Clock are 0:
// nothing here needs the person's answer or a time-out.
constexpr const char* kCameraAndHeldListings =
    KAVLO_SIM_QUIET "HandOver=4,Photo=8,Put=6,Tap=0,Answer=0,Fault=0,Full=0,Hold=5,Release=1,Clock=0,Continue=0";
// Used by 420020, 420027 and 420033, each with the statuses 400, 410 and 422 for uploads in its
// tuning. Only four kinds have a weight: HandOver and Fault at 8, Tap at 4 and Clock at 3. That is
// enough for a refused body, the back-off after it and the tap that ought to offer something.
constexpr const char* kRefusedBodies =
    KAVLO_SIM_QUIET "HandOver=8,Photo=0,Put=0,Tap=4,Answer=0,Fault=8,Full=0,Hold=0,Release=0,Clock=3,Continue=0";
// Used by 620034 with 507 for uploads. Continue is the heaviest at 12 of 46, which spreads the
// course over many small turns of the main loop. The case lies between two such turns: the
// question is up while the back-off's try, set going by Clock, stores the file.
constexpr const char* kFullAccount =
    KAVLO_SIM_QUIET "HandOver=4,Photo=0,Put=0,Tap=8,Answer=8,Fault=4,Full=4,Hold=0,Release=0,Clock=6,Continue=12";
// Used by 850007. Full gives the refusal to retry, Answer the Retry, Hold the listing that is
// still out meanwhile, and Put the other device's file. Pause, Resume and Roll are already 0 from
// the macro and are named again with the same value. The text is kept with the seed, since the
// seed is only good for the weights it failed with.
constexpr const char* kRetryWhileListing = KAVLO_SIM_QUIET
    "Pause=0,Resume=0,Roll=0,HandOver=4,Photo=0,Put=5,Tap=4,Answer=6,Fault=0,Full=4,Hold=5,Release=2,"
    "Clock=6,Continue=0";
// Used by 640054 and 640033, whose tunings add 507 for uploads and Remove as the answer. Hold,
// Release and Put are 0, so the window is made by the main loop alone: Continue at 10 of 33 stops
// the run between requests, and an Answer can then fall before the progress of a body has been
// heard.
constexpr const char* kRemoveInTheWindow = KAVLO_SIM_QUIET
    "Pause=0,Resume=0,Roll=0,HandOver=4,Photo=0,Put=0,Tap=3,Answer=6,Fault=5,Full=0,Hold=0,Release=0,"
    "Clock=5,Continue=10";
#undef KAVLO_SIM_QUIET

// Each failed on the code before the mends of issues 76 and 77 (in the replays noted);
// CI seeds 29, 38 and 83 on the code after them. Those that pass were run since with the
// stricter invariants and pass (they keep the first generator and find what their steps
// find now: some find a fault of the code as it is, named with it).
const Regression kRegressions[] = {
    {820065,
     12,
     {kSharesAndHeldListings, "", "listing", "before"},
     "invariant 1 (3 of 3 replays): another device's Work/IphoneImage.jpg replaced, its content only an older "
     "revision. 1 another device puts IphoneImage.jpg into Work (never listed here); 2 the person hands over "
     "report.pdf, IphoneImage.jpg into Work in one share. Since invariant 1 judges the window by the listings "
     "answered (1 of 1 replays in a loaded run): 4 plan.txt handed over and named; 5 another device puts plan.txt "
     "into Work; a listing of Work that shows it is answered before the pre-check and the body, which replace it",
     &kNameNotCheckedAgainstNewestListing,
     true,
     true},
    {730028,
     8,
     {kCameraAndHeldListings, "", "listing", "before"},
     "invariant 1 (3 of 3): another device's Trip/IphoneImage.jpg replaced by a camera photo (3 revisions). 1 and 3 "
     "another device puts IphoneImage.jpg into Trip; 5 the service holds the next listing; 7 the person hands over "
     "report.pdf into Trip (its naming listing is held); 8 the person takes a photo with the app's camera in Trip; "
     "at the end the held listing goes on"},
    {850007,
     18,
     {kRetryWhileListing, "", "listing", "before", "Later,Retry", ""},
     "invariant 1 (1 of 3): another device's Work/todo.txt replaced after a Retry of a refused upload. 6 the "
     "account is full; 7 hand over todo.txt into Work (507: the person is asked); 13 the service holds the next "
     "listing (the back-off's naming listing of Work); 17 the person answers Retry to \"todo.txt: the account is "
     "full\"; 18 another device puts todo.txt into Work; at the end space is freed and the held listing goes on: it "
     "shows the other device's todo.txt, and the upload still takes that name"},
    {720038,
     10,
     {kPhotosAndHeldListings, "", "listing", "before"},
     "invariant 1 (3 of 3): another device's Trip/notes.txt replaced. 1 the service holds the next listing; 2 hand "
     "over todo.txt, notes.txt into Trip; 3 a camera photo in Trip, then at once; 4 hand over todo.txt, notes.txt, "
     "IphoneImage.jpg into Work; 5 another device puts notes.txt into Trip, then at once; 6 the held listing of Trip "
     "goes on (it shows notes.txt, and the upload still takes that name)"},
    {720000,
     10,
     {kPhotosAndHeldListings, "", "listing", "before"},
     "invariant 1 (3 of 3): another device's Trip/IphoneImage.jpg replaced. 1 the service holds the next listing; "
     "2 hand over report.pdf, notes.txt into Trip (3 MB each); 3 another device puts plan.txt into Work; 4 the "
     "service holds the next listing, then at once; 5 hand over notes.txt, IphoneImage.jpg into Trip; 6 another "
     "device puts IphoneImage.jpg into Trip; 7-10 hand over again and hold listings; at the end the holds go on"},
    {620034,
     12,
     {kFullAccount, "507", "upload", ""},
     "invariant 4 (2 of 3): the question \"IphoneImage.jpg: the account is full\" stays up after the back-off stored "
     "the file. 4 the service answers the next upload 507; 6 hand over IphoneImage.jpg into Trip (3 MB; refused, "
     "the person is told); 8 the clock moves on 30 s (the back-off's try stores it)"},
    {640054,
     14,
     {kRemoveInTheWindow, "507", "upload", "", "Remove", "70"},
     "invariant 2 (3 of 3): the person's Remove is handled before the back-off's body's last progress: the body "
     "is taken as not sent whole, the entry goes, and Work/report.pdf stays on the service without a word. 1 the "
     "service answers the next upload 507, then at once; 4 hand over report.pdf into Work (refused: the person is "
     "asked); 8-10 the clock moves on and the main loop runs (the back-off's try); 11 hand over report.pdf into "
     "Trip, then at once; 12 the person answers Remove to \"report.pdf: the account is full\""},
    {640033,
     14,
     {kRemoveInTheWindow, "507", "upload", "", "Remove", "70"},
     "invariant 4 (2 of 3): two identical questions \"plan(2).txt: the account is full\" are up for one upload: the "
     "row's own question is not counted as offered. 7 the service answers the next upload 507, then at once; 10-11 "
     "hand over plan.txt, then report.pdf, plan.txt into Trip, then at once; 12 the main loop runs up to the next "
     "request, then at once; 13 the person taps the row of plan(2).txt before the question told of its stop shows"},
    {10,
     60,
     {"", "", "", "", "", ""},
     "invariant 6 (2 of 2): after a pull, Work's screen does not show todo.txt, which another device put there "
     "(step 40) while this device's uploads waited in Work (steps 29-42 of the default weights). The network had "
     "gone off at step 20: the pull reached no service, and the simulation judged it all the same"},
    // Failed on the simulation, not the product: a pull whose listing the service refused
    // was judged as if the listing had come in.
    {24,
     60,
     {},
     "invariant 6: Trip's screen does not show todo.txt after a pull. 35 another device puts todo.txt into Trip, "
     "then at once; 36 the service answers the next listing 413; 44 the person pulls Trip (its listing refused 413). "
     "Since invariant 3 counts a copy in the Trash as none (4 of 4 replays at once): camera photos stored into Trip "
     "deleted meanwhile; at the end the person answers Remove: \"IphoneImage(5).jpg was uploaded before it could be "
     "removed.\", and its device copy is deleted",
     &kRemovedPhotoOnlyInTheTrash},
    {56,
     60,
     {},
     "invariant 6: Trip's screen does not show IphoneImage.jpg after a pull. 3 the service answers the next "
     "listing 403; 4 another device puts IphoneImage.jpg into Trip; 25 the person pulls Trip (its listing "
     "refused 403)"},
    {93,
     60,
     {},
     "invariant 6: Trip's screen does not show IphoneImage(1).jpg after a pull. 17 the service answers the next "
     "listing 404, then at once; 19 the person pulls Trip (its listing refused 404)"},
    {29,
     60,
     {},
     "invariant 2 (6 of 6 replays with the client's log on, 0 of 1 without): Trip/notes.txt stays on the service "
     "after the person's Remove, and nothing says so. 12 hand over notes.txt into Trip; 14 the service holds the next "
     "upload after acting on it (the body is stored); 38 the clock moves on 3600 s (the body's reply times out: "
     "the back-off); 43 the person answers Remove to \"Trip/notes.txt: the service did not answer in time\""},
    {38,
     60,
     {},
     "invariant 2 (2 of 2): Work/IphoneImage.jpg stays on the service after the person's Remove, and nothing says "
     "so. 6 the service holds the next upload before acting on it; 9 hand over IphoneImage.jpg into Work; 14 the "
     "clock moves on 1200 s (the body's reply times out); 15 the person leaves the app; 18 the held upload goes on "
     "(the service stores it); 25 Retry (away: nothing is tried); 37 the person answers Remove"},
    {83,
     60,
     {},
     "invariant 4 (2 of 16): a question pushed about another upload that stopped (507) in the same turn as a tap "
     "was taken for the tapped row's own, so two questions seemed up for one upload (\"plan(2).txt: the account is "
     "full\" counted for plan(1).txt's row, tapped at step 16 while the account is full since steps 5-14); the "
     "simulation's count, not the client"},
    {420020,
     6,
     {kRefusedBodies, "400,410,422", "upload", ""},
     "invariant 4 (2 of 3): \"Waiting to upload... (Invalid file name)\", backing off, and a tap offers nothing. "
     "1 the service answers the next upload 400; 2 hand over report.pdf into Trip; 3 the clock moves on 300 s; "
     "4 the next upload 400"},
    {420027,
     6,
     {kRefusedBodies, "400,410,422", "upload", ""},
     "invariant 4 (3 of 3): \"Waiting to upload... (Gone)\", backing off, and a tap offers nothing. 1 hand over "
     "IphoneImage.jpg into Trip; 2 the service answers the next upload 410, then at once; 3 the next upload 410"},
    {420033,
     6,
     {kRefusedBodies, "400,410,422", "upload", ""},
     "invariant 4 (2 of 3): \"Waiting to upload... (Unprocessable)\", backing off, and a tap offers nothing. 1 hand "
     "over notes.txt into Work, then at once; 2 hand over report.pdf into Trip; 3 the service answers the next "
     "upload 422"},
    // CI seeds of the default weights that failed on the merged mends of issues 76 and 77.
    {23,
     60,
     {},
     "invariant 2 (3 of 3): upload #2 (todo.txt into Trip) ended without being stored or removed. "
     "The question named an upload \"<folder>/<file>\" (another upload waited under its file name), which the "
     "simulation did not read as that upload. 41 the person answers Remove to \"Trip/todo.txt: Invalid file name\""},
    {27,
     60,
     {},
     "invariant 2: upload #13 (todo.txt into Work) ended without being stored or removed. The question named an upload "
     "\"<folder>/<file>\" (another upload waited under its file name), which the simulation did not read as that "
     "upload. at the end Remove to \"report.pdf, Work/todo.txt: the folder has been deleted\""},
    {31,
     60,
     {},
     "invariant 2: ended without being stored or removed. The question named an upload \"<folder>/<file>\" (another "
     "upload waited under its file name), which the simulation did not read as that upload. at the end Remove to "
     "\"Work/report.pdf, Trip/report.pdf, todo.txt: the folder has been deleted\""},
    {37,
     60,
     {},
     "invariant 2: ended without being stored or removed. The question named an upload \"<folder>/<file>\" (another "
     "upload waited under its file name), which the simulation did not read as that upload. at the end Remove to "
     "\"IphoneImage(1).jpg, ..., Work/IphoneImage.jpg, todo.txt: the folder has been deleted\""},
    {42,
     60,
     {},
     "invariant 2: ended without being stored or removed. The question named an upload \"<folder>/<file>\" (another "
     "upload waited under its file name), which the simulation did not read as that upload. at the end Remove to "
     "\"Work/IphoneImage.jpg, plan.txt: the folder has been deleted\""},
    {48,
     60,
     {},
     "invariant 2: ended without being stored or removed. The question named an upload \"<folder>/<file>\" (another "
     "upload waited under its file name), which the simulation did not read as that upload. 39 and 59 Retry to "
     "\"Work/report.pdf\", \"Work/todo.txt: the folder has been deleted\""},
    {51,
     60,
     {},
     "invariant 2 (3 of 3): upload #1 (IphoneImage.jpg into Trip) never ended: its row says \"Not uploaded: the folder "
     "has been deleted\". The question named an upload \"<folder>/<file>\" (another upload waited under its file "
     "name), which the simulation did not read as that upload. the end answers \"Trip/IphoneImage.jpg: the folder has "
     "been deleted\" Retry for ever, not Remove once it stopped again. Since invariant 3 counts a copy in the Trash as "
     "none (2 of 4 replays at once): a camera photo stored into Trip deleted meanwhile (58), removed at the end",
     &kRemovedPhotoOnlyInTheTrash,
     true,
     true},
    {52,
     60,
     {},
     "invariant 2: ended without being stored or removed. The question named an upload \"<folder>/<file>\" (another "
     "upload waited under its file name), which the simulation did not read as that upload. 51 the person answers "
     "Remove to \"plan(3).txt, Trip/report(1).pdf, todo(1).txt: HTTP 410\""},
    {70,
     60,
     {},
     "invariant 2: ended without being stored or removed. The question named an upload \"<folder>/<file>\" (another "
     "upload waited under its file name), which the simulation did not read as that upload. at the end Remove to "
     "\"Trip/IphoneImage.jpg, report(1).pdf: the folder has been deleted\""},
    {89,
     60,
     {},
     "invariant 2: ended without being stored or removed. The question named an upload \"<folder>/<file>\" (another "
     "upload waited under its file name), which the simulation did not read as that upload. 52 the person answers "
     "Remove to \"Trip/notes.txt: the account is full\""},
    // Seeds of fresh hunts on the merged mends of issues 76 and 77 (before the library pick,
    // the logout and the sign-in were steps), and CI seed 61 as it failed in CI then.
    {144386444,
     60,
     {},
     "invariant 2: never ended, its row saying \"Not uploaded: the folder has been deleted\", a tap offering "
     "nothing. 60 another device removes Trip for good; at the end the person answers Remove for a body whose "
     "reply never came: the removal lists Trip to learn whether the file is there, the listing answers 404, and the "
     "removal stays in hand, asking again every 30 s for ever"},
    {144386449, 60, {}, "invariant 2: as 144386444 (Trip removed for good while a removal waited on its listing)"},
    {144386509, 60, {}, "invariant 2: as 144386444 (Work removed for good)"},
    {61,
     60,
     {},
     "invariant 2 (in CI, under load): as 144386444. 3 another device removes Trip for good; 13 makes it again; "
     "the end's removal of IphoneImage.jpg waits on listings of a folder gone again"},
    {687206335,
     60,
     {},
     "invariant 2: stored twice, as Work/notes(1).txt and Work/notes(2).txt. 5 the service holds the next upload "
     "before acting on it; 12 hand over notes.txt into Work (named notes(1).txt; its body held, the try times out); "
     "21 the next upload is answered 409: the upload was named again, notes(2).txt, and stored there; 58 the held "
     "body goes on and stores notes(1).txt too"},
    {687206590,
     60,
     {},
     "invariant 2: stored twice, as Trip/IphoneImage(4).jpg and Trip/IphoneImage.jpg: a camera photo's body held "
     "before acting (8), the try timed out (16), another device put IphoneImage.jpg meanwhile (13), so the next try "
     "took a new name; the held body went on later. No client can stop that late act: counted apart since"},
    {401835443,
     60,
     {},
     "invariant 1: another device's Work/todo.txt replaced by a pre-check the service held (9, 10) and acted on "
     "only at 41, after the client had given it up, stored the file by its body, and the other device put todo.txt "
     "(27): counted apart since (a late act)"},
    {401835530,
     60,
     {},
     "invariant 2 (6 of 8 replays at once): removed by the person, yet held. 2 hand over plan.txt into Work; 3 "
     "another device puts Work in the Trash (the body is stored into the Trash: \"the folder has been deleted\"); "
     "9 the person answers Remove (the file was carried off silently); 37 another device restores Work. Since "
     "invariant 7 (4 of 4 replays at once, but passed once under ctest -j 16): the removal waits on a listing of "
     "Work; the person leaves the app and comes back: \"plan.txt: the folder has been deleted\" is asked again, its "
     "buttons doing nothing",
     &kQuestionForRemovalInHand,
     true,
     true},
    {202516539,
     60,
     {"Library=3,Switch=0,Quit=0"},
     "invariant 2: removed by the person, yet held: a library pick's body held part way (24), all of it already in "
     "the connection when the try timed out; the person removed it (49), the listing did not show it; the service "
     "stored it once let go at the end (a late act, counted apart since)"},
    {453530994,
     60,
     {"Library=3,Switch=0,Quit=0"},
     "invariant 6 (a harness fault): 20 the person picks from the library while a question comes: the picker "
     "stayed up under it for good, every later step acted on it, and the end's pull of Work found nothing to pull"},
    {139623155,
     60,
     {"Library=3,Switch=0,Quit=0"},
     "invariant 2 (a harness fault): ended without being stored or removed. 39 the person answers Remove for the "
     "camera photo in Work (its removal waits on a listing); 51 answers Retry to an older question naming it too: "
     "the engine lets that Retry go and carries out the removal, but the simulation took the Retry as undoing it. "
     "Since invariant 7 (2 of 4 replays at once): a question is asked again for the photo whose removal is in hand",
     &kQuestionForRemovalInHand,
     true,
     true},
    {302430511,
     60,
     {"Library=3,Switch=0,Quit=0"},
     "invariant 6 (a harness fault): 31 the person takes a photo while a question comes: the camera stayed up "
     "under it for good, and the end's pull of Trip found nothing to pull"},
    {952923586,
     60,
     {"Switch=0,Quit=0"},
     "invariant 2 (3 of 12 replays at once): removed by the person, yet held. 23 hand over todo.txt into Trip; 24 "
     "another device puts Trip in the Trash (the body is stored into the Trash); 28 the next listing answered 404, "
     "29 Retry: that try's refusal took the place of the one that knew the file was in the Trash; 39 Remove "
     "carried the entry off silently; 55 another device restores Trip"},
    {276027673,
     60,
     {"LogOut=8,Switch=8,SignIn=4,Pause=1,Resume=4,Quit=0"},
     "invariant 3: a photo's only copy deleted. 3 the person takes a photo; 7 logs out; 8 the camera roll refuses "
     "writes; 9 another account signs in: the photo could not go into the camera roll, and the user change "
     "emptied the upload cache with its copy in it"},
    {557788664,
     60,
     {"Quit=4,Switch=3,LogOut=3"},
     "invariant 2: removed by the person, yet stored. 27 the person answers Remove for the camera photo in Trip "
     "(its removal waits for a listing); 58 the person quits and starts the app again: the removal was known "
     "only in memory, and the next start uploaded the photo"},
    {686472329,
     60,
     {"Quit=1"},
     "invariant 5 (a harness fault): 34 the person quits and starts the app again with four uploads under way; "
     "the removal of one, asked at 28, was carried out before the simulation knew the entries again, and it "
     "counted that upload as under way for good"},
    // A run of 2000 fresh seeds at the default weights of the first generator, three at
    // once on a loaded machine (the weights given are the default ones).
    {856253401,
     60,
     {"HandOver=10"},
     "invariant 1 (1 of 4 replays: in that run, not alone): another device's Work/report.pdf, put at 51 after two "
     "listings of Work, holds this device's report.pdf as a second revision: the Work listing held at 31 and let go "
     "at 43, report.pdf handed over into Work at 41, the person opens Work at 52 (a listing that shows the put), an "
     "upload held before acting at 58, let go at the end. Not the harness: the name was chosen against an older "
     "listing than one the client had when its pre-check and body went",
     &kNameNotCheckedAgainstNewestListing,
     true,
     true},
    // Found with the lasting conditions and the invariants judged by request, by the
    // service's node and by what the person's answers do.
    {4300082,
     8,
     {"", "", "upload", "before", "Remove", "50", "", "Hold,HandOver,Clock,Clock,Tap,Clock,Continue,Answer"},
     "invariant 8 (4 of 4 replays at once): 1 the service holds the next upload before acting on it; 2 hand over "
     "report.pdf into Trip; 3-4 the clock moves on (its body's reply never comes); 5 the person taps its row; 6 the "
     "back-off's try begins; 7 its naming listing is read and its checksum pass begins; 8 the person answers Remove "
     "while the pass runs: the pre-check still goes (passed once under ctest -j 16 with other work running)",
     &kPreCheckAfterRemove,
     false,
     true},
    // Made for the same fault: the back-off's try of the unheard upload goes on with the
    // question a tap asked up, and the person answers Remove while its checksum pass runs.
    {4310007,
     9,
     {"", "", "upload", "before", "Remove", "50", "", "Hold,HandOver,Clock,Clock,Continue,Tap,Clock,Continue,Answer"},
     "invariant 8 (with the fault put back, 6 of 9 replays three at once beside other work; 4300082: 3 of 9): 1 the "
     "service holds the next upload before acting on it; 2 report.pdf handed over into Trip; 3-4 its body times "
     "out; 6 a tap on its row asks; 7 the back-off's try begins, named by a listing; 9 Remove while its checksum "
     "pass runs: the pre-check still goes",
     &kPreCheckAfterRemove,
     false,
     true},
    {39,
     60,
     {},
     "invariant 9 (4 of 4 replays at once): 28 access to Work is taken away (lasting through the end); 51 hand over "
     "IphoneImage.jpg into Work, its body held and timed out (56), acted on at 58; at the end the person answers "
     "Remove: the removal lists Work, the listing is refused 403, and it asks again every 30 s for ever",
     &kRemovalRefusedWaitsForEver,
     false},
    {6,
     60,
     {},
     "invariant 4 (on some timings): 18 the copy of IphoneImage.jpg leaves the device; 23 the person taps its row; "
     "24 Retry, and a tap on its row again: the Retry's try finds no copy and ends the upload, and the question the "
     "tap asked stays up",
     &kQuestionLeftUpAtAbandon,
     false,
     true},
    {60,
     60,
     {},
     "invariant 9 (under ctest -j 16): access to Work taken away, the removal of notes.txt, whose body went unheard, "
     "lists Work and is refused 403, and asks again every 30 s for ever; on other timings invariant 7: a question "
     "is up for an upload whose removal is in hand",
     &kRemovalRefusedWaitsForEver,
     false,
     true,
     &kQuestionForRemovalInHand},
    {1024,
     60,
     {kRareKinds},
     "invariant 6 (4 of 4 replays at once): after a pull, Trip's screen shows one row for another device's todo.txt "
     "and this device's waiting upload todo.txt, drawn with the upload's state (passed once under ctest -j 16 with "
     "other work running)",
     &kUploadStandsForNode,
     false,
     true},
    {12,
     60,
     {},
     "invariant 6 (1 of 4 replays at once): after a pull, Work's screen shows one row for another device's "
     "IphoneImage.jpg and this device's waiting upload of that name",
     &kUploadStandsForNode,
     false,
     true},
    {8800139,
     9,
     {"", "410", "upload", "", "Later", "0", "", "Open,Fault,HandOver,Put,Put,Put,Put,Put,Pull"},
     "invariant 6 (made for the fault; with the fault put back it fails 3 of 3 replays at once): 1 the person opens "
     "Work; 2-3 plan.txt handed over into Work, its body refused 410: \"Not uploaded\"; 4-8 other devices put "
     "files, plan.txt into Work among them; 9 the person pulls Work: the waiting upload's row stood for the other "
     "device's plan.txt, and the upload had no row of its own",
     &kUploadStandsForNode,
     false},
    {41,
     60,
     {},
     "invariant 4 (2 of 4 replays at once): 8 the copy of report.pdf leaves the device; 21 Retry; 22 the person taps "
     "its row: the question comes, the Retry's try finds no copy and ends the upload, and the question stays up",
     &kQuestionLeftUpAtAbandon,
     false,
     true},
    // Runs of 2000 fresh seeds after the mends of a photo being written and a pre-check
    // never answered (stopped at 334, at 620 and at 298: they found these).
    {989773849,
     60,
     {},
     "invariant 1 (4 of 6 replays at once; 1 of 8 once the harness faults below were mended; 32 of 32 pass after "
     "the mend): 11 the person quits and starts the app again; 42 todo.txt handed over "
     "into Trip, its folder deleted and restored meanwhile; 60 another device puts todo.txt into Trip; in the end "
     "phase a listing of Trip shows it, and its end is heard first by a wait that starts the queued body, before "
     "the engine reads that listing: the body replaced the other device's todo.txt. Two harness faults showed "
     "first: a held listing answered after its client had timed out counted as shown, and the check read the "
     "service's record before the file it judged, while a body was being stored",
     &kBodyAfterAListingThatShowedTheNameTaken,
     false},
    {8900084,
     10,
     {"", "", "cphash,listing", "before", "", "", "", "HandOver,Quit,Open,Hold,HandOver,Hold,Pull,Release,Put,Release"},
     "invariant 1 (made for the fault; with it put back it fails 7 of 8 replays at once): 1 notes.txt handed over "
     "into Trip; 2 the person quits and starts the app again; 4, 6 the service holds the next two listings; 7 the "
     "person pulls Trip; 9 another device puts notes.txt into Trip; 10 the held listing is let go and shows it: "
     "the body waiting for that listing went before the engine had read it, over the other device's notes.txt",
     &kBodyAfterAListingThatShowedTheNameTaken,
     false},
    // A run of 2000 fresh seeds, four at once, on the tree before the mends of a body while
    // its listing is told and of an upload named again (it found these).
    {103047086,
     60,
     {},
     "invariant 6 (2 of 4 replays at once): 34 the person leaves the app; 43 notes.txt handed over into Trip, "
     "queued behind others; 52 another device puts notes.txt into Trip; 58 the person pulls Trip: the listing "
     "shows it, and the queued upload, named again, kept the path while the app was away (no naming listing "
     "goes): the other device's notes.txt was drawn \"Waiting to upload...\"",
     &kNamedAgainKeepsTheTakenPath,
     false},
    {8920225,
     7,
     {"", "", "", "", "", "", "", "Open,HandOver,Pause,Put,Pull,Pull,Pull"},
     "invariant 6 (made for the fault; with it put back it fails 4 of 6 replays at once): 1 the person opens Trip; "
     "2 hands over notes.txt into it; 3 leaves the app; 4 another device puts notes.txt into Trip; 5 the person "
     "pulls Trip: the upload, named again, kept the path, and the other device's notes.txt was drawn with its state",
     &kNamedAgainKeepsTheTakenPath,
     false},
    {103047813,
     60,
     {},
     "invariant 6 (2 of 6 replays at once): 36 the service holds the next upload before acting on it (the camera "
     "photo IphoneImage.jpg's body); 41 another device puts IphoneImage.jpg into Trip; 42 the clock moves on 60 s "
     "and the body times out; 43 the person pulls Trip: the pull's listing, asked before the time-out changed the "
     "upload's state, did not read its path, and the screen showed the upload's row (\"Waiting to upload... (the "
     "service did not answer in time)\") and not the other device's file",
     &kWaitingUploadPathUnread,
     false},
    // Made for the fault: the photo's body held before the service acts, another device's
    // photo of its name, the clock moving on lightly (the body's time-out ends it while the
    // main loop is not run) and a pull. With the fault put back they failed 4 to 5 of 12
    // replays at once while the clock step let the app run before the HTTP layer had judged
    // the time-out; since it waits for that judgment, the time-out is heard before the pull
    // asks its listing, and they no longer reach the fault (26200015 does).
    {8990630,
     8,
     {"", "", "upload", "before", "Retry", "50", "", "Open,Hold,Photo,Put,Clock,Pull,Continue,Continue"},
     "invariant 6 (made for the fault): 1 the person opens Work; 2 the service holds the next upload before acting "
     "on it; 3 takes a photo with the app's camera there; 4 another device puts IphoneImage.jpg into Work; 5 the "
     "clock moves on and the photo's body times out; 6 the person pulls Work: the listing, asked before the "
     "time-out changed the upload's state, did not read its path, and the screen showed the upload's row and not "
     "the other device's file",
     &kWaitingUploadPathUnread,
     false},
    {8990192,
     8,
     {"", "", "upload", "before", "Retry", "50", "", "Open,Hold,Photo,Put,Clock,Pull,Continue,Continue"},
     "invariant 6 (made for the fault, as 8990630 in Trip)",
     &kWaitingUploadPathUnread,
     false},
    // Made for the fault: the body's failure is in the main loop's queue, not yet run, when
    // the person pulls, so the pull's listing is asked before the try's end writes the
    // upload's state. With the fault put back, 13 of 16 replays at once (26200080: 9 of 16).
    {26200015,
     5,
     {"", "500", "upload", "", "", "80", "", "HandOver~,Fault~,Put~,Continue~,Pull."},
     "invariant 6 (made for the fault): 1 the person hands over notes.txt into Trip; 2 the service answers the "
     "next upload 500; 3 another device puts notes.txt into Trip (after the upload was named); 4 the main loop "
     "runs up to the body, whose 500 the service sends at once; 5 the person pulls Trip before that reply is run: "
     "the pull's listing, asked before the try's end wrote the upload's state (\"Waiting to upload... (Try again "
     "later)\"), did not read its path, and the screen showed the upload's row and not the other device's file",
     &kWaitingUploadPathUnread,
     false},
    {26200080,
     5,
     {"", "500", "upload", "", "", "80", "", "HandOver~,Fault~,Put~,Continue~,Pull."},
     "invariant 6 (made for the fault, as 26200015)",
     &kWaitingUploadPathUnread,
     false},
    {103047953,
     60,
     {},
     "invariant 1 (a harness fault, 4 of 4 replays at once): 36 the service holds the next listing after acting on "
     "it, the pull's of Trip at 37, whose client times out at 38; 33 another device had put IphoneImage.jpg into "
     "Trip: the held listing, let go, counted as one that showed the put, though it was answered to nobody",
     nullptr,
     false},
    {103048191,
     60,
     {},
     "invariant 1 (a harness fault): the check read the service's record before the file it judged, while a body "
     "was being stored there: the change had no act",
     nullptr,
     false},
    {103048396,
     60,
     {},
     "invariant 2 (a harness fault, once): the check read the service's record before the tree, while a held "
     "pre-check whose client had timed out was acted on: its store was not counted as a late act",
     nullptr,
     false},
    // A run of 2000 fresh seeds, four at once, after those mends (it found these).
    {555397921,
     60,
     {},
     "invariant 3 (a harness fault, 1 of 8 replays at once): 5 the person takes a photo in Trip; 6 another device "
     "removes Trip for good while the photo's body is being stored: the removal judged what the service held "
     "before that store, and the photo, stored as the person wanted and its copy deleted, counted as lost",
     nullptr,
     false},
    {555399080,
     60,
     {},
     "invariant 2 (a harness fault, 3 of 6 replays at once): the camera photo IphoneImage.jpg, renamed "
     "IphoneImage(1).jpg by a listing in the end phase, is asked about under that name, which an ended hand-over "
     "had held: the simulation took the question, and the person's Remove, for the ended one (it matched the names "
     "it had last seen, not those the entries hold now)",
     nullptr,
     false},
    {782829198,
     60,
     {},
     "invariant 4 (a harness fault, 2 of 4 replays at once): 24 another device puts IphoneImage.jpg into Trip, "
     "where the camera photo IphoneImage.jpg waits on the back-off; 32 the person opens Trip, and taps the photo's "
     "row as the listing is told: the listing named it IphoneImage(1).jpg, and the row tapped was the other "
     "device's file; the tap is not judged as the upload's",
     nullptr,
     false},
    // A run of 2000 fresh seeds, three at once beside the faults put back, after the seeds
    // made for them (it found this).
    {232203575,
     60,
     {},
     "invariant 5 (a harness fault, 3 of 6 replays at once): 25 the person takes a photo with the app's camera in "
     "Work; 27 answers Remove while its pre-check is on its way (the removal waits for its reply); 31 another "
     "account signs in; 33 the first is back: the photo's removal in hand was kept as a note for the account, as a "
     "handed-over file's is, and goes on in an entry of its own, which the simulation did not follow (it followed "
     "only handed-over files' notes) and so did not count",
     nullptr,
     false},
    // A run of 200 fresh seeds, eight at once, at the end of this round (it found this).
    {918939783,
     60,
     {},
     "invariant 4 (a harness fault, 2 to 3 of 8 replays at once): 14 IphoneImage.jpg handed over into Work; 16 "
     "access to Work taken away; 20 IphoneImage.jpg handed over into Trip; 21 Remove to \"IphoneImage.jpg: "
     "Forbidden\" (the Work upload ends); 25 another device puts IphoneImage.jpg into Trip; 26 Retry, and a tap on "
     "the Trip upload's row while its naming listing is on its way: the tap asks \"IphoneImage.jpg: waiting to "
     "upload\", then the listing names it IphoneImage(1).jpg. The simulation took the tap to have reached another "
     "row, matched the question by name when it read it, and found only the ended Work upload of that name",
     nullptr,
     false},
    // The hunt of 2000 fresh seeds, four at once, after the seed above was read.
    {933000603,
     60,
     {},
     "invariant 6 (1 to 5 of 16 replays at once): 4 the next listing held after the service acted on it; 6 the "
     "person pulls Trip (its listing held); 7 another device puts notes.txt into Trip; 25 the held listing is let "
     "go; 26 the person pulls Trip while its reply is on its way to the main loop: the pull takes that reply, and "
     "Trip shows no notes.txt",
     &kPullTakesAnEarlierListing,
     false,
     true},
    {933001907,
     60,
     {},
     "invariant 2 (a harness fault, 3 of 8 replays at once): 53-59 three plan.txt uploads into Trip on a full "
     "account; the question \"plan(2).txt: the account is full\" shows, and a listing names that upload "
     "plan(1).txt within the same step; 60 Remove to it ends that upload. The simulation matched the question by "
     "the names the uploads held when it read it, found none, and counted the upload as ended unremoved",
     nullptr,
     false},
    {8940024,
     9,
     {"", "410", "upload", "", "Retry", "", "", "Open,Fault,HandOver,Gone,Tap,Answer,Tap,Continue,Continue"},
     "invariant 4 (made for the fault; with it put back it fails 4 of 4 replays at once): the upload's body is "
     "refused 410 and the person is asked; its copy leaves the device; a tap on its row, Retry, and a tap again: "
     "the Retry's try finds no copy and ends the upload, and the question the tap asked stays up",
     &kQuestionLeftUpAtAbandon,
     false},
    {8940104,
     10,
     {"", "410", "upload", "", "Retry", "", "", "Open,Fault,HandOver,Continue,Gone,Tap,Answer,Tap,Continue,Continue"},
     "invariant 4 (made for the fault, as 8940024 with the main loop run once more before the copy leaves; with it "
     "put back it fails 12 to 14 of 16 replays at once): plan.txt's body refused 410; its copy leaves the device; a "
     "tap on its row, Retry, and a tap again: the Retry's try finds no copy and ends the upload, and the question the "
     "tap asked stays up",
     &kQuestionLeftUpAtAbandon,
     false},
    {8960108,
     10,
     {"", "", "upload", "mid-body", "Remove", "", "", "Open,Hold,Photo,Trash,Clock,Clock,Tap,Answer,Continue,Continue"},
     "invariant 3 (made for the fault; with it put back it fails 32 of 32 replays at once): 1 the person opens Work; "
     "2 the service holds the next upload part way through its body; 3 the person takes a photo with the app's "
     "camera in Work; 4 another device puts Work in the Trash; at the end the body, let go, is stored into the "
     "deleted folder, and the person answers Remove to \"the folder has been deleted\": the photo's only copy on the "
     "service lies in the Trash, and its device copy was deleted",
     &kRemovedPhotoOnlyInTheTrash,
     false},
    {830537595,
     16,
     {},
     "invariant 1 (2 of 4 replays at once): 13 todo.txt handed over into Trip (named todo(1).txt); 14 another "
     "device puts todo(1).txt into Trip; the pre-check's 404 comes while a listing of Trip asked before it is on "
     "its way; that listing shows the put but did not read the upload's path, and the listing asked again was "
     "dropped as its duplicate: the body replaced the other device's todo(1).txt",
     &kRelistDroppedAsADuplicate,
     false},
    {23600044,
     10,
     {"", "500", "listing", "before", "", "100", "",
      "HandOver,Hold,Pull,Put,Fault,Release,Continue,Clock,Continue,Continue"},
     "invariant 1 (with the fault put back, 5 of 5 replays; with the listing asked again at once, 2 of 3): 1 the "
     "person hands over notes.txt into Trip (its naming listing, asked before its checksum pass wrote its state, "
     "has Trip listed again); 2 the service holds that listing; 3 the person pulls Trip; 4 another device puts "
     "notes.txt into Trip; 5 the service answers the next listing 500; 6 the held listing goes on: it shows the "
     "put but did not read the upload's path, and the listing asked again fails: the body replaced the other "
     "device's notes.txt",
     &kRelistFailureIgnored,
     false,
     true},
    {23600025,
     10,
     {"", "500", "listing", "before", "", "100", "",
      "HandOver,Hold,Pull,Put,Fault,Release,Continue,Clock,Continue,Continue"},
     "invariant 1 (with the fault put back, 5 of 5 replays): the course of 23600044 in Work",
     &kRelistFailureIgnored,
     false,
     true},
    {23600260,
     10,
     {"", "500", "listing", "before", "", "100", "",
      "HandOver,Hold,Pull,Put,Fault,Release,Continue,Clock,Continue,Continue"},
     "invariant 1 (1 of 6 replays, on a build whose wait for the listing asked again ended before the engine had "
     "read that listing): 1 IphoneImage.jpg, report.pdf, todo.txt handed over into Work; 2 the listing asked again "
     "is held; 4 another device puts todo.txt into Work; 6 the held listing goes on: asked before todo.txt's "
     "checksum pass ended, it did not read its path, and the folder, no longer waiting, let its pre-check and body "
     "go over the other device's todo.txt",
     nullptr,
     false},
    {830537517,
     60,
     {},
     "invariant 1 (once, in a run of 4 at once; not reproduced in 5 replays, before or after the mend of a listing "
     "asked again and dropped as a duplicate): another device's Trip/IphoneImage.jpg held a second revision of "
     "other content at the end",
     nullptr,
     false},
    {830537317,
     60,
     {},
     "invariant 4 (a harness fault, 1 of 4 replays at once; invariant 6 on other timings): 11 report.pdf handed "
     "over into Trip; 16 another device makes a folder report.pdf there, and a listing names the upload "
     "report(1).pdf; 21 the person taps the row of report.pdf by its former name: the folder opened, and the "
     "upload's question could not come; a row is tapped by the name it shows now",
     nullptr,
     false},
    {307561014,
     60,
     {},
     "invariant 6 (a harness fault, under a loaded machine): 54 the library's picker opens on Work's screen under "
     "an alert; 55 the person answers it, another alert comes, and the person goes back from Work all the same: "
     "the screen went from under the picker, which then stood over every screen through the end, so that the "
     "end's pull found nothing to refresh; no person moves the screens behind an alert or a picker",
     nullptr,
     false},
    {8200314,
     10,
     {"", "", "upload", "after", "Remove", "", "", "Full,HandOver,Clock,Full,Hold,Clock,Answer,Switch,Clock,Switch"},
     "invariant 2 (made for the fault; it reaches its course in 6 of 6 replays at once): 1 the account is full; 2 "
     "notes.txt and todo.txt handed over into Trip; 4 space freed; 5 the service holds the next upload after "
     "storing it; 6 the back-off's tries go, todo.txt's body held with the account's question still up; 8 the "
     "person answers Remove to it (the removal waits for the reply) and another account signs in; 10 the first "
     "account is back: the removal in hand was dropped at the user change, and todo.txt stays on the service, "
     "never said",
     &kRemovalDroppedAtUserChange,
     false},
    {8980026,
     13,
     {"", "", "upload", "after", "Remove", "100", "",
      "Full,HandOver,Continue,Continue,Continue,Continue,Full,Hold,Clock,Continue,Continue,Continue,Answer"},
     "invariant 2 (made for the mend of a body handed over whole and then taken back, every step settled lightly; "
     "with a Remove cancelling such a body it fails 11 of 16 replays at once): 1 the account is full; 2 report.pdf "
     "handed over into Trip, its body refused 507 and the person asked; 7 space freed; 8 the service holds the next "
     "upload after storing it; 9 the back-off's try goes, one request a step; 13 the person answers Remove to the "
     "question still up, once the body's last byte is in the connection and before the main loop hears it: the "
     "body must not be taken back, and the removal waits for its reply",
     nullptr,
     false},
    // A run of 2000 fresh seeds at the default weights, five at once beside the faults put
    // back (stopped at 900 seeds: it found these).
    {332313498,
     60,
     {},
     "invariant 1 (6 of 6 replays at once): 40 todo.txt handed over into Trip; 54 another device puts todo.txt into "
     "Trip; 56 the person pulls Trip: the pull's listing was asked before the upload's checksum pass wrote its "
     "state, so it left the upload's row as it was, and the pre-check and body replaced the other device's file",
     &kListingThatDidNotReadThePath,
     false},
    {332313429,
     60,
     {},
     "invariant 1 (5 of 8 replays at once): another device put notes.txt into Trip, and Trip is in the Trash; a "
     "listing shows it there while this device's notes.txt waits for its body: the body went into the folder in "
     "the Trash, a third revision of the other device's file",
     &kQueuedUploadGoesIntoTheTrash,
     false},
    {332312838,
     60,
     {},
     "invariant 2 (2 of 3 replays at once): 7 another device puts IphoneImage.jpg's content elsewhere; 9 the service "
     "holds the next pre-check after acting on it (it copies the content into Work); 23 the person quits and starts "
     "again: the pre-check's reply is never heard; 60 the person answers Remove: the upload was forgotten without "
     "asking the service, and the copy stays in Work, never said",
     &kPreCheckReplyUnheardNotMarked,
     false},
    {8500009,
     7,
     {"", "", "cphash", "after", "Remove", "", "", "HandOver,Same,Hold,HandOver,Quit,Tap,Answer"},
     "invariant 2 (made for the fault; with the fault put back it fails 2 of 6 replays): 1 plan.txt handed over "
     "into Trip; 2 another device puts its content elsewhere; 3 the service holds the next pre-check after acting "
     "on it (it copies the content into Trip); 5 the person quits and starts again; 6-7 taps plan(1).txt's row and "
     "answers Remove: without the pre-check's unheard mark the upload was forgotten without asking the service, "
     "and the copy stays in Trip, never said",
     &kPreCheckReplyUnheardNotMarked,
     false},
    {8970102,
     10,
     {"", "", "listing,cphash", "after", "Remove", "", "",
      "Hold,HandOver,Same,Hold,Release,Continue,Quit,Tap,Answer,Continue"},
     "invariant 2 (made for the fault, as 8500009 with the upload held at its naming listing until its content lies "
     "elsewhere; with it put back it fails 30 of 32 replays at once): 1 the service holds the next listing (plan.txt's "
     "naming listing, 2); 3 another device puts its content elsewhere; 4 the service holds the next pre-check after "
     "acting on it (it copies the content into Trip as plan(1).txt); 5 the listing is let go; 7 the person quits and "
     "starts again; 8-9 taps plan(1).txt's row and answers Remove: without the pre-check's unheard mark the upload "
     "was forgotten without asking the service, and the copy stays in Trip, never said",
     &kPreCheckReplyUnheardNotMarked,
     false},
    {28659291,
     60,
     {},
     "invariant 2 (1 of 3 replays at once; a run of 2000 fresh seeds, stopped at 1440): 15 notes.txt handed over "
     "into Work; 18 another device puts its content elsewhere; 22 the service holds the next pre-check after acting "
     "on it (it copies the content into Work); the pre-check times out, and its body went all the same: notes.txt "
     "stored twice at its path",
     &kBodyAfterAPreCheckUnanswered,
     false,
     true},
    {8700001,
     7,
     {"", "", "cphash", "after", "", "100", "", "HandOver,Same,Hold,Clock,Clock,Clock,Release"},
     "invariant 2 (made for the fault; with the fault put back it fails 3 of 6 replays at once): 1 a file handed over; "
     "2 another device puts its content elsewhere; 3 the service holds the next pre-check after acting on it (it "
     "copies the content to the upload's path); 4-6 the clock moves on: the pre-check times out, and the body went "
     "all the same: the content stored twice at its path",
     &kBodyAfterAPreCheckUnanswered,
     false},
    {28658982,
     60,
     {},
     "invariant 5 (2 of 3 replays at once): 30 the person takes a photo with the app's camera; 31 at once asks to "
     "log out: \"Log out?\" counts 2 files, not the photo whose copy is still being written",
     &kPhotoBeingCopiedNotCounted,
     false,
     true},
    {8600001,
     3,
     {"", "", "", "", "", "", "", "Slow,Photo,LogOut"},
     "invariant 5 (made for the fault; 4 of 4 replays at once): 1 the device is slow to do its background work; 2 the "
     "person takes a photo with the app's camera, its copy still to be written; 3 asks to log out: the app logged "
     "out at once, saying nothing of the photo",
     &kPhotoBeingCopiedNotCounted,
     false},
    {332313449,
     60,
     {},
     "invariant 4 (a harness fault, 3 of 3): 5 the person leaves the app and never comes back; 24 a tap on a "
     "waiting upload's row offered nothing: the engine is paused, and no phone delivers a tap to an app in the "
     "background; the tap is judged only with the person in the app"},
    {772939906,
     60,
     {},
     "invariant 8 (a harness fault, 1 of 3 replays at once): 33 the camera roll refuses writes; 52 the person takes "
     "a photo; 53 taps its row; 54 answers Remove: the roll refuses it, \"Not removed\" shows, and the upload goes "
     "on and is stored within the step; the simulation read the \"Not removed\" only after the step, when the "
     "photo was no longer the engine's, and counted its body as sent after a Remove handled"},
    // A run of 400 fresh seeds after the mends of the uploads' life.
    {7000248,
     60,
     {},
     "invariant 2 (4 of 4 replays at once): 1 todo.txt handed over into Work, its body stored as 6 another "
     "account signs in: the reply is cut and the file kept aside for its account; 16 access to Work taken away "
     "(lasting); at the end the first account signs in again and the person answers Remove: the kept upload had "
     "lost its unheard mark, so it was forgotten as never stored, unsaid",
     &kKeptHandOverForgetsItsMarks,
     false},
    {8300003,
     7,
     {"", "", "upload", "after", "Remove", "", "", "Hold,HandOver,Clock,Switch,Access,Switch,Answer"},
     "invariant 2 (made for the fault; it reaches its course in 5 of 5 replays at once): 1 the service holds the "
     "next upload after storing it; 2 notes.txt handed over into Trip; 4 another account signs in: the reply is cut "
     "and the file kept aside for its account; 5 access to Trip is taken away; 6 the first account is back, and "
     "the kept upload's naming listing is refused; 7 the person answers Remove: without its unheard mark the "
     "upload was forgotten as never stored, and notes.txt stays on the service, never said",
     &kKeptHandOverForgetsItsMarks,
     false},
    // A run of 1000 fresh seeds, five at once on a loaded machine (it found this).
    {32000943,
     60,
     {},
     "invariant 2 (a fault of the count, 1 of 6 replays at once): 16 the person takes a photo with the app's camera in "
     "Work; 19 the service holds its pre-check before acting on it, and the client times out (29); 33 the back-off's "
     "try stores the body at IphoneImage.jpg, its reply held (23); 47 another device puts its own IphoneImage.jpg into "
     "Work over it; 50 the person quits and starts again: the upload is named IphoneImage(5).jpg and its pre-check "
     "copies the content there; at the end the first pre-check acts late over the other device's file. The body's "
     "revision under that file was counted as a copy once the late act made the photo current there again: it is that "
     "file's history, the photo stored once as far as any client can tell",
     nullptr,
     false},
    {9403022,
     13,
     {"", "", "cphash,upload", "before,after", "", "", "",
      "Hold.,Photo.,Continue.,Continue.,Hold.,Quit.,Clock.,Continue.,Put.,Quit.,Clock.,Continue.,Continue."},
     "invariant 2 (made for the count's mend, as 32000943; with the count as it was it fails 7 of 8 replays at once): "
     "1 the service holds the next pre-check before acting on it (the photo's, 2); 5 the next body after acting on it; "
     "6 the person quits and starts again (the pre-check's client ends); 7 the body is stored at IphoneImage.jpg, its "
     "reply held; 9 another device puts its own IphoneImage.jpg into Trip over it; 10 the person quits and starts "
     "again: the upload is named IphoneImage(1).jpg and its pre-check copies the content there; at the end the first "
     "pre-check acts late over the other device's file: the body's revision under it is that file's history, no copy",
     nullptr,
     false},
    {9200008,
     7,
     {"", "410", "upload", "", "Later", "0", "", "Fault,HandOver,Put,Put,Put,Put,HandOver"},
     "invariant 6 (made for the fault; with the fault put back it fails 4 of 4 replays): 1-2 a file handed over into "
     "Trip, its body refused 410: \"Not uploaded\"; 3-6 another device puts files, one of its name among them; 7 a "
     "second hand-over into Trip: its naming listing names the waiting upload anew, whose row under the free name "
     "lost its state and was drawn as a stored file",
     &kRenamedRowLosesItsState,
     false},
    {9200015,
     8,
     {"", "410", "upload", "", "Later", "0", "", "Fault,HandOver,Put,Put,Put,Put,Trash,Pull"},
     "invariant 6 (made for the fault; with the fault put back it fails 4 of 4 replays alone, 1 of 3 under ctest): "
     "1-2 notes.txt handed over "
     "into Trip, its body refused 410; 3-6 another device puts files, notes.txt into Trip among them; 7 another "
     "device puts Trip in the Trash; 8 the person pulls Trip: the waiting upload's row stood for the other device's "
     "deleted notes.txt",
     &kUploadStandsForDeletedNode,
     false},
    {9200001,
     8,
     {"", "", "cphash", "before", "", "0", "", "Hold,HandOver,Put,Put,Put,Put,Put,Pull"},
     "invariant 6 (made for the fault; with the fault put back it fails 3 of 3 replays): 1 the service holds the next "
     "pre-check before acting on it; 2 IphoneImage.jpg handed over into Trip, its pre-check held; 3-7 another "
     "device puts files, IphoneImage.jpg into Trip among them; 8 the person pulls Trip: its row showed \"Preparing "
     "to upload...\" for the other device's file",
     &kStepHidesTheOtherNode,
     false},
    {9200112,
     6,
     {"", "410", "upload", "", "Later", "0", "", "Fault,HandOver,Trash,Pull,Restore,Pull"},
     "invariant 6 (made for the fault; with the fault put back it fails 4 of 4 replays alone, 3 of 8 at once): 1-2 "
     "todo.txt handed over into Trip, its body refused 410; 3 another device puts Trip in the Trash; 4 the person "
     "pulls Trip: the waiting upload's row drawn among its deleted files; 5 another device restores Trip; 6 the "
     "person pulls Trip: its listing read Trip live and took the upload's row out of the store",
     &kRestoredFolderDropsUploadRows,
     false},
    {1006,
     60,
     {kRareKinds},
     "invariant 6 (a rare seed; 1 of 1 replays; that mended, half the runs at once, 6 of 6 with its steps printed): "
     "20 IphoneImage.jpg, plan.txt handed over into Trip; 24-25 another device puts todo(1).txt into Trip and Trip in "
     "the Trash; 26 another account signs in, the files kept aside; 34 the name Trip/IphoneImage.jpg refused for "
     "good; 40 the first account is back, the kept uploads queued again (plan(1).txt); 54 \"The folder has been "
     "deleted\" answered; "
     "57 report.pdf, IphoneImage.jpg handed over again into Trip in the Trash; 59 another device restores Trip; 60 "
     "a held listing of Trip let go reads it live: it took the kept uploads' rows, among Trip's deleted children, "
     "out of the store, and Trip's screen drew no row for IphoneImage.jpg nor plan(1).txt",
     &kRestoredFolderDropsUploadRows,
     false,
     true},
    {1016,
     60,
     {kRareKinds},
     "invariant 6 (a rare seed; 1 of 1 replays): Work's screen drew no row for the upload IphoneImage.jpg whose "
     "reply was awaited, after a user change and back",
     &kUploadRowGoneFromItsFolder,
     false,
     true},
    {903198511,
     60,
     {},
     "invariant 6 (a fresh seed; 1 of 4 replays at once): 36 IphoneImage.jpg handed over into Trip and a camera "
     "photo waits there; 38 the camera roll refuses writes; 44 Remove to the question naming both: the removal's "
     "listing left the photo's row out, the roll refused the photo, and the upload went on with no row in Trip",
     &kUploadRowGoneFromItsFolder,
     false,
     true},
    // A fresh seed on the tree after the mends of the uploads' backing (3 of 6 replays at
    // once, 4 of 8 under load).
    {426302291,
     60,
     {},
     "invariant 2: 27 a photo taken in Trip, its body stored as 28 another device puts Trip in the Trash: asked "
     "\"the folder has been deleted\"; 42 the service answers the next listing 404; 43 the person answers Remove: "
     "the removal's listing of Trip is answered 404, and the removal is carried out unsaid (the photo kept in the "
     "camera roll); 53 another device restores Trip: the service holds the photo there, and nothing said so",
     &kTrashStoreRemovedUnsaidOn404,
     false,
     true},
    // Fresh seeds of the generator that makes forced logouts, whose failures were the
    // simulation's own: they must pass.
    {854029422,
     60,
     {.generator = "third"},
     "invariant 9 (1 of 1 replays): 60 the account's password refused from its next listing on; at the end the "
     "lasting refusal stayed, a removal in hand asked its folder and was answered 401 for ever, and the app logged "
     "out only at the final pull: the end now lets the password work again and signs the person in",
     nullptr,
     false},
    {9100043,
     60,
     {.generator = "third"},
     "invariant 10 (2 of 4 replays at once): 13 the service holds the next listing after acting on it; 18 Remove "
     "of plan(1).txt, whose removal's listing of Trip the hold takes; 35 the clock moves on 1200 s: the listing's "
     "client gives it up at the jump's end and the removal asks again in 30 s, yet the stretch was counted from "
     "before the jump, when the hold still touched it",
     nullptr,
     false},
    {842281506,
     60,
     {.generator = "third"},
     "invariant 11 (3 of 3 replays at once): 18 a photo taken in Trip, its body stored and its reply held; 24 another "
     "device puts Trip in the Trash; 43 the reply let go: the service stored the photo while Trip was live and said "
     "so, and the table was asked about a folder deleted when the reply was let go, not when the service acted",
     nullptr,
     false},
    {9301210,
     60,
     {.generator = "third"},
     "invariant 11 (2 of 2 replays): 27 Retry for IMG_1001.JPG, whose body the full account answers 507 again; 28 "
     "the service holds the next listing; 29 the clock moves on 3600 s: the back-off's try ended in its naming "
     "listing, unheard, and its row said so, yet the 507 before it was judged as the try's end",
     nullptr,
     false},
    // A fresh seed of the default generator on the tree after the removals' mends (it failed in
    // the hunt that found it; 8 at a time: 0 of 24 replays, 1 of 16 with the client's log on).
    {854029446,
     60,
     {.generator = "third"},
     "invariant 11: 19 the service refuses the name Trip/report.pdf for good (422); 30 the person answers Retry for "
     "report.pdf; 32 access to Trip is taken away; 33 IphoneImage.jpg, plan.txt handed over into Trip (their "
     "naming listing on its way): report.pdf's body is answered 422 meanwhile, and its row stays blank while it "
     "waits for the person",
     &kTryEndedWhileAnotherIsNamedLeftBlank,
     false,
     true},
};
// Simulation provides the GoogleTest fixture and run, and WithParamInterface provides GetParam,
// here an entry of kRegressions. The two are joined by inheritance because Simulation itself knows
// nothing of a parameter and serves plain and parametrized suites alike.
class RegressionSeeds : public simulation::Simulation, public ::testing::WithParamInterface<Regression> {};

// Runs one entry in three stages: restore the tuning and generator it failed with, decide from its
// fault whether it has to pass, and otherwise hold the run to the invariant that fault breaks.
// Only the last stage reads verdict_, report_, sometimes and also.
TEST_P(RegressionSeeds, HoldEveryInvariantOrFindTheirFault) {
    // A reference to GoogleTest's own copy of the entry, which outlives the test. It is const, so
    // the adjustments below go into tuning_ and the entry keeps the weights it was written with.
    const auto& r = GetParam();
    // Has to come before the generator is chosen, as the lines below add to this copy. The entry's
    // own generator, "third" in some, comes along with it and is kept unless first is set.
    tuning_ = r.tuning;
    // The two cases differ in what they do to the weights. An entry of the first generator gets
    // further kinds set to 0, while a later one keeps its weights as written and gets a generator
    // only if it names none, so the entries with "third" pass through unchanged.
    if (r.first) {
        // Found before the person could pick from the library, log out, sign in, change
        // account or quit: those kinds weigh nothing, so that the seed makes the steps it
        // failed with.
        if (tuning_.weights.empty()) tuning_.weights = "Library=0,LogOut=0,SignIn=0,Switch=0,Quit=0";
        // The leading comma is right in each case, because the weights cannot be empty here:
        // either the entry gave some or the line above filled them in. "Quit=1" thus becomes
        // "Quit=1,Access=0,Refuse=0,Same=0,Gone=0", while Library, LogOut, SignIn and Switch are
        // left alone for an entry that gave weights of its own.
        tuning_.weights += ",Access=0,Refuse=0,Same=0,Gone=0";
        // Set without looking at what the tuning held, so an entry that names a generator of its
        // own has to set first to false or the name is lost. Each entry with "third" does so.
        tuning_.generator = "first";
    } else if (tuning_.generator.empty()) {
        // Found before the forced logout was a step: the generator of then, which weighs it 0.
        tuning_.generator = "second";
    }
    // Null is tested first, as most harness seeds have no fault to ask. sometimes and also are not
    // looked at: once an entry's own fault is mended the seed has to pass on any timing, even if
    // the fault in also were not mended. Each fault above is marked mended, so each entry takes
    // this branch as the table stands.
    if (!r.fault || r.fault->mended) {
        // Here the run may report its own failures, as reportFailures_ is untouched. The recorded
        // course is added to the message, so that a seed that breaks again can be compared at once
        // with how it broke before. A different invariant than the recorded one fails the test all
        // the same.
        EXPECT_TRUE(run(r.seed, r.steps)) << "found before: " << r.found;
        // Keeps a seed that has to pass out of the checks below, which read r.fault without a null
        // test and would treat a pass as wrong.
        return;
    }
    // Has to be set before run. The breach is what this branch expects, and a failure reported
    // from inside the run would fail the test even when the right invariant broke. What the run
    // found is still read from verdict_ and report_ afterwards.
    reportFailures_ = false;
    // One run serves both checks. They exclude each other: the first can fail only if the run
    // passed, the second is made only if it did not, so a test never complains twice about the
    // same run.
    const bool passed = run(r.seed, r.steps);
    // Fails in one case out of four: the run passed and the entry is not marked sometimes. That is
    // how a landed mend makes itself known, since the fault's flag is still false. With sometimes
    // set a pass proves nothing either way, so a seed of that sort cannot tell that its fault has
    // gone.
    EXPECT_TRUE(!passed || r.sometimes) << "expected to fail while this fault is not mended: " << r.fault->what
                                        << "; if its mend has landed, mark it mended. Found: " << r.found;
    // A failed run is accepted at once if it broke the invariant of the second fault, as long as
    // that one is not mended either. Take seed 60, with "9" for its fault and "7" for also: with
    // both flags false, a break of 7 is let through here and a break of 9 passes the check below.
    // With only the second mended, 7 is an error again. The null test on also has to stand before
    // the two uses of it.
    if (!passed && !(r.also && !r.also->mended && verdict_.invariant == r.also->invariant)) {
        // Without this check a seed that breaks something new would hide behind the fault it is
        // known for. A seed expected to break "9" that breaks "2" fails here, and report_ is added
        // to the message because the run itself was told not to report.
        EXPECT_EQ(verdict_.invariant, r.fault->invariant) << "expected to fail by invariant " << r.fault->invariant
                                                          << " (" << r.fault->what << "), but failed otherwise:\n"
                                                          << report_;
    }
}

// GoogleTest finds this by the type of its argument, so it has to stay in the same namespace as
// Regression. Without it the entry would be printed as raw bytes, pointers included, wherever the
// parameter is shown.
void PrintTo(const Regression& r, std::ostream* os) {
    *os << "seed " << r.seed << ", " << r.steps << " steps";
}
// ValuesIn copies the whole table, so adding an entry to kRegressions is all that a new regression
// seed needs. The three suites may share the prefix, since the suite's own name follows it, as in
// Simulation/RegressionSeeds.
INSTANTIATE_TEST_SUITE_P(Simulation, RegressionSeeds, ::testing::ValuesIn(kRegressions),
                         [](const ::testing::TestParamInfo<Regression>& info) {
                             // Names each test by its seed rather than by its place in the table,
                             // so inserting an entry does not rename those after it. Letters and
                             // digits only, as GoogleTest requires of such names, and different
                             // for each entry as long as no seed stands twice.
                             return "Seed" + std::to_string(info.param.seed);
                         });

// A CI seed that finds a fault of the code as it is runs in the table with its expectation.
bool inTable(std::uint64_t seed, const std::string& weights) {
    // Entries with first set do not count: they replay the course of the first generator with
    // kinds switched off, which is not the run a CI seed makes today. So inTable(24, "") is false,
    // although 24 is in the table, and CiSeeds still runs it, while inTable(39, "") is true.
    // Weights are compared as text, and steps are not compared at all.
    return std::any_of(std::begin(kRegressions), std::end(kRegressions),
                       [&](const Regression& r) { return r.seed == seed && !r.first && r.tuning.weights == weights; });
}

// The parameter is the bare seed, since these runs have no recorded course or fault. That also
// means there is no expected failure here: a seed that finds a fault not mended yet needs an entry
// in kRegressions with first false and empty weights.
class CiSeeds : public simulation::Simulation, public ::testing::WithParamInterface<std::uint64_t> {};

// Picked in advance, not by their result: 96 seeds at the default weights.
TEST_P(CiSeeds, HoldEveryInvariant) {
    // Asked before the run, so that the seed is not run twice and an expected failure is judged in
    // one place. As the table stands this skips five of the seeds, 6, 12, 39, 41 and 60, and 91
    // run here. The empty string stands for the default weights and matches entries written with
    // {}.
    if (inTable(GetParam(), "")) GTEST_SKIP() << "run by RegressionSeeds, with the fault it finds";
    // States that these runs use no tuning at all, whatever the fixture might start with, and
    // mirrors the empty weights handed to inTable above. The two have to agree, or a seed would be
    // skipped for a run other than its own.
    tuning_ = {};
    // The run is expected to pass with no exception, and its own reports stay on. When it fails,
    // the seed and kSteps are what OneSeed needs to run the same course again.
    EXPECT_TRUE(run(GetParam(), kSteps));
}
// The end is exclusive, so this gives 1 to 96. The explicit type keeps the generator's values the
// same as the fixture's parameter, where the bare literals would make it a range of int.
INSTANTIATE_TEST_SUITE_P(Simulation, CiSeeds, ::testing::Range<std::uint64_t>(1, 97),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             // Plain numbering would name seed 1 as test 0. With the seed in the
                             // name, a failed CI test says directly which number to give to
                             // OneSeed.
                             return "Seed" + std::to_string(info.param);
                         });

// A suite of its own, although it looks like CiSeeds, so that its seeds can be run or filtered
// apart and can have their own weights. It takes its numbers from a separate range, so no seed is
// in both.
class RareSeeds : public simulation::Simulation, public ::testing::WithParamInterface<std::uint64_t> {};

// Picked in advance, not by their result.
TEST_P(RareSeeds, HoldEveryInvariant) {
    // Matches entries written with {kRareKinds}, at present 1006, 1016 and 1024, which leaves 21
    // of the 24 seeds to run here. The same constant is used in the table, here and in the run
    // below, so changing the weights keeps the match but gives all of these seeds new courses, the
    // recorded ones included.
    if (inTable(GetParam(), kRareKinds)) GTEST_SKIP() << "run by RegressionSeeds, with the fault it finds";
    // Cleared first, so that the weights set next are the only thing in which these runs differ
    // from those of CiSeeds.
    tuning_ = {};
    // Names seven kinds only. The others are not set to 0, as the hunts' weights do, so
    // hand-overs, puts and the rest still come up between the quits and user changes.
    tuning_.weights = kRareKinds;
    // Same length as the CI runs, through the same constant. OneSeed does not set these weights,
    // so giving it the seed alone does not repeat a failure found here.
    EXPECT_TRUE(run(GetParam(), kSteps));
}
// Exclusive end again: 1001 to 1024. The numbers start above the CI range, which keeps the names
// in the two suites distinct and lets the table tell by its seed which suite an entry stands in
// for.
INSTANTIATE_TEST_SUITE_P(Simulation, RareSeeds, ::testing::Range<std::uint64_t>(1001, 1025),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             // Same naming as in the other two suites, so Seed1006 here and
                             // Seed1006 in RegressionSeeds are the same seed: the first is skipped
                             // and the second does the run.
                             return "Seed" + std::to_string(info.param);
                         });

}  // namespace
