// Life-cycle order through navigation and modal presentation, and the rules of
// presenting while presenting.
#include <thread>

#include "UiTestSupport.h"
#include "platform/Log.h"
#include "platform/ui/MainThread.h"

using namespace uitest;
using Lines = std::vector<std::string>;

// Each step compares the whole journal, so an extra, missing or reordered call fails as surely as
// a wrong one. Clearing it between steps leaves only one transition's calls to compare.
TEST_F(UiTest, PushAndPopCallLifeCycleInPlatformOrder) {
    auto a = screen("A");
    auto nav = ui::NavigationController::withRoot(a);
    show(nav);
    // All three calls are in by the time show returns; an animated push, as below, holds its did
    // calls back.
    EXPECT_EQ(*journal, (Lines{"A.load", "A.willAppear", "A.didAppear"}));

    journal->clear();
    auto b = screen("B");
    nav->pushViewController(b, true);
    // The leaving screen's "will" comes first; the "did" calls wait for the animation.
    EXPECT_EQ(*journal, (Lines{"B.load", "A.willDisappear", "B.willAppear"}));
    // Part way through the animation the count must still be 3: time passing alone brings no did
    // call early. Only settle carries the transition to its end.
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(journal->size(), 3u);
    driver.settle();
    EXPECT_EQ(*journal, (Lines{"B.load", "A.willDisappear", "B.willAppear", "A.didDisappear", "B.didAppear"}));
    EXPECT_EQ(b->navigationController(), nav);

    journal->clear();
    auto c = screen("C");
    nav->pushViewController(c, false);
    // Settling before the second clear throws away all of C's arrival. Without it, late did calls
    // of the push would mix with those of the pop.
    driver.settle();
    journal->clear();
    // The stack is A, B, C at this point, so popping to the root gives back two screens and leaves
    // one.
    auto popped = nav->popToRootViewController(false);
    ASSERT_EQ(popped.size(), 2u);
    driver.settle();
    // Only the top screen leaves visibly; the one in between never appeared.
    EXPECT_EQ(*journal, (Lines{"C.willDisappear", "A.willAppear", "C.didDisappear", "A.didAppear"}));
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    // B gets no life-cycle call on its way out, so the cleared parent is what shows that it has
    // left the controller.
    EXPECT_EQ(b->parentViewController(), nullptr);
    EXPECT_EQ(nav->popViewController(true), nullptr);  // the root stays
}

// The refused push does not throw. It leaves one recorded fault, which takeFaults hands over, and
// the stack keeps its single entry.
TEST_F(UiTest, PushingAScreenTwiceIsAFault) {
    auto a = screen("A");
    auto nav = ui::NavigationController::withRoot(a);
    show(nav);
    nav->pushViewController(a, false);
    auto faults = ui::takeFaults();
    // This has to be an ASSERT: with an empty list the index on the next line would be undefined
    // behaviour.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("more than once"), std::string::npos);
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST_F(UiTest, PresentAndDismissWithCompletionsAndCoveredScreen) {
    auto root = screen("Root");
    show(root);
    journal->clear();
    auto modal = screen("Modal");
    bool presented = false;
    root->presentViewController(modal, true, [&] { presented = true; });
    EXPECT_FALSE(presented);
    // The link to the presented screen is there at once, while the completion waits for the
    // animation to end.
    EXPECT_TRUE(root->presentedViewController() == modal);
    driver.settle();
    EXPECT_TRUE(presented);
    // The arriving screen goes first in both the will and the did pair, the reverse of a push. The
    // dismissal below has the leaving screen first again.
    EXPECT_EQ(*journal,
              (Lines{"Modal.load", "Modal.willAppear", "Root.willDisappear", "Modal.didAppear", "Root.didDisappear"}));
    EXPECT_EQ(window->visibleViewController(), modal);

    journal->clear();
    bool dismissed = false;
    modal->dismissViewController(false, [&] { dismissed = true; });  // asks its presenter
    driver.settle();
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(*journal, (Lines{"Modal.willDisappear", "Root.willAppear", "Modal.didDisappear", "Root.didAppear"}));
    // Both ends of the link must be cleared, the presenter's and the modal's.
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(modal->presentingViewController(), nullptr);
}

TEST_F(UiTest, PresentingWhilePresentingIsRefusedWithoutCompletion) {
    platform::log::Capture logs;
    auto root = screen("Root");
    show(root);
    auto first = screen("First");
    auto second = screen("Second");
    // One counter serves every presentation that has a completion, so a refused one that still ran
    // its completion would show. It stays at 1 through three refusals and reaches 2 only when
    // first presents second.
    int completions = 0;
    root->presentViewController(first, true, [&] { ++completions; });
    // Still under way: refused.
    root->presentViewController(second, false, [&] { ++completions; });
    driver.settle();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(logs.contains("which is already presenting"));
    // Done: still refused, the root already presents.
    root->presentViewController(second, false, [&] { ++completions; });
    driver.settle();
    EXPECT_EQ(completions, 1);
    // The refusals left no presenter on second, so it is still free to be presented from first
    // further down.
    EXPECT_EQ(second->presentingViewController(), nullptr);

    // A screen not in any window cannot present.
    auto loose = screen("Loose");
    loose->presentViewController(second, false, [&] { ++completions; });
    driver.settle();
    EXPECT_TRUE(logs.contains("not in the window hierarchy"));

    // A child presents from its outermost parent; presenting an active screen is a fault.
    first->presentViewController(second, false, [&] { ++completions; });
    driver.settle();
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(second->presentingViewController(), first);
    root->presentViewController(first, false);
    // Exactly one fault is held, so the refusals above were only logged and recorded none.
    EXPECT_EQ(ui::takeFaults().size(), 1u);
}

TEST_F(UiTest, DismissingFromTheBottomClosesTheWholeChain) {
    auto root = screen("Root");
    show(root);
    auto one = screen("One");
    auto two = screen("Two");
    root->presentViewController(one, false);
    // Each presentation is settled before the next starts, because one still under way would get
    // the next refused.
    driver.settle();
    one->presentViewController(two, false);
    driver.settle();
    journal->clear();
    bool done = false;
    root->dismissViewController(true, [&] { done = true; });
    // Dismissing again while under way is refused.
    root->dismissViewController(false, [] { FAIL() << "second dismissal ran"; });
    driver.settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(one->presentedViewController(), nullptr);
    EXPECT_EQ(window->visibleViewController(), root);
    // One gets no calls at all: Two covered it, and it does not come into view on the way down to
    // Root.
    EXPECT_EQ(*journal, (Lines{"Two.willDisappear", "Root.willAppear", "Two.didDisappear", "Root.didAppear"}));
}

TEST_F(UiTest, AnimationsCompleteOnThePlatformClock) {
    std::vector<bool> finished;
    auto v = ui::View::make();
    ui::View::animate(
        0, [&] { v->setAlpha(0); }, [&](bool f) { finished.push_back(f); });
    EXPECT_EQ(finished, std::vector<bool>{true});  // duration 0: at once
    ui::View::animate(
        0.3, [&] { v->setAlpha(1); }, [&](bool f) { finished.push_back(f); });
    EXPECT_EQ(v->alpha(), 1.0);  // the change is applied at once
    // 299 ms is one short of 0.3 s, so the count stays at 1. Two more make 301, past the end, so
    // the test does not depend on what happens at exactly 300.
    clock->advance(std::chrono::milliseconds(299));
    EXPECT_EQ(finished.size(), 1u);
    clock->advance(std::chrono::milliseconds(2));
    EXPECT_EQ(finished.size(), 2u);
}

TEST_F(UiTest, ACallFromAnotherThreadIsCaught) {
    auto label = ui::View::make<ui::Label>();
    // The join comes before the faults are read, so the worker's call is over by then. It also
    // keeps the captured label alive for as long as the thread uses it.
    std::thread([&] { label->setText("from a worker"); }).join();
    auto faults = ui::takeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("Label::setText"), std::string::npos);
}
