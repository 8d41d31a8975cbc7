/*
 * Runs the life of screens: loading a view on first use, pairing the will and did appearance
 * calls, presenting and dismissing modally, and swapping the top of a navigation stack. A change
 * of screen updates controller links and views at once and calls beginAppearanceTransition on the
 * screens involved; a block given to afterTransition later makes the matching
 * endAppearanceTransition calls and runs the caller's completion. The state in appearance_ makes
 * repeated calls harmless, while beingPresented_ and beingDismissed_ refuse a second modal change
 * during the first. Bar button items, the test of whether a screen can be reached by touch, and
 * the storyboard registry support this.
 */
#include "platform/ui/ViewController.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <typeinfo>

#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {

void warn(const std::string& line) {
    platform::log::system("Warning: " + line);
}

// typeid on a reference gives the dynamic class, so a subclass is named as itself. The demangled
// buffer comes from malloc and must be freed here; if demangling fails, the raw name is used.
std::string typeName(const ViewController& vc) {
    const char* raw = typeid(vc).name();
    int status = 0;
    char* d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : raw;
    std::free(d);
    return out;
}

// Presenting and dismissing both start from the outermost container, so a screen and the
// containers around it share one presented_ link.
ViewControllerPtr outermost(ViewControllerPtr vc) {
    while (auto p = vc->parentViewController()) vc = p;
    return vc;
}

// Does this style hide the presenter (so that it disappears)?
bool covers(const ViewController& vc) {
    // A covering style sends the presenter through disappear and, on dismissal, appear again. With
    // any other style the presenter stays in its appeared state throughout.
    switch (vc.modalPresentationStyle) {
        case ModalPresentationStyle::FullScreen:
        case ModalPresentationStyle::CurrentContext:
            return true;
        case ModalPresentationStyle::PageSheet:
        case ModalPresentationStyle::FormSheet:
            // Sheets count as covering except on the Pad idiom, where the presenter remains on
            // screen behind them.
            return platform::Device::idiom() != platform::Idiom::Pad;
        default:
            return false;
    }
}

}  // namespace

std::shared_ptr<BarButtonItem> BarButtonItem::withTitle(std::string title, Style s, Action a) {
    auto i = std::make_shared<BarButtonItem>();
    i->title = std::move(title);
    i->style = s;
    i->action = std::move(a);
    return i;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withImage(platform::Image image, Style s, Action a) {
    auto i = std::make_shared<BarButtonItem>();
    i->image = std::move(image);
    i->style = s;
    i->action = std::move(a);
    return i;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withSystem(System sys, Action a) {
    auto i = std::make_shared<BarButtonItem>();
    i->system = sys;
    i->action = std::move(a);
    return i;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withCustomView(ViewPtr v) {
    auto i = std::make_shared<BarButtonItem>();
    i->customView = std::move(v);
    return i;
}

std::shared_ptr<BarButtonItem> BarButtonItem::fixedSpace(double w) {
    auto i = withSystem(System::FixedSpace);
    i->width = w;
    return i;
}

namespace {
// The first text a custom view shows: a button's title, a label's text, or a name.
std::string viewText(const View& v) {
    // A button with an empty title gives its image's name; with neither, the search goes on to its
    // accessibility label and then its subviews.
    if (auto b = dynamic_cast<const Button*>(&v)) {
        auto t = b->currentTitle();
        if (!t.empty()) return t;
        if (auto i = b->imageForState()) return i->name;
    }
    // A label ends the search in its own branch even when its text is empty; a caller looping over
    // siblings then moves on to the next one.
    if (auto l = dynamic_cast<const Label*>(&v)) return l->text();
    if (!v.accessibilityLabel.empty()) return v.accessibilityLabel;
    for (auto& s : v.subviews()) {
        auto t = viewText(*s);
        if (!t.empty()) return t;
    }
    return "";
}

// Depth first, the view itself included. It does not look at whether the button is enabled, so
// tap() refuses when the first button is disabled instead of trying a later one.
Button* firstButton(View& v) {
    if (auto b = dynamic_cast<Button*>(&v)) return b;
    for (auto& s : v.subviews())
        if (auto b = firstButton(*s)) return b;
    return nullptr;
}
}  // namespace

// The first source present wins: custom view, title, image name, then the system kind. A custom
// view without text gives an empty string, even if a title is set.
std::string BarButtonItem::displayText() const {
    if (customView) return viewText(*customView);
    if (!title.empty()) return title;
    if (image) return image->name;
    switch (system) {
        case System::Done:
            return "Done";
        case System::Cancel:
            return "Cancel";
        case System::Edit:
            return "Edit";
        case System::Save:
            return "Save";
        case System::Add:
            return "+";
        case System::Compose:
            return "Compose";
        case System::Reply:
            return "Reply";
        case System::Action:
            return "Share";
        case System::Organize:
            return "Organize";
        case System::Bookmarks:
            return "Bookmarks";
        case System::Search:
            return "Search";
        case System::Refresh:
            return "Refresh";
        case System::Stop:
            return "Stop";
        case System::Camera:
            return "Camera";
        case System::Trash:
            return "Trash";
        case System::Play:
            return "Play";
        case System::Pause:
            return "Pause";
        default:
            return "";
    }
}

// Answers true when the tap was delivered. With a custom view the item's own action is not used:
// the first button inside receives the event, and the answer is true even if that button has no
// actions installed.
bool BarButtonItem::tap() {
    checkMain("BarButtonItem::tap");
    if (!enabled || isSpace()) return false;
    if (customView) {
        auto b = firstButton(*customView);
        if (!b || !b->enabled || !b->userInteractionEnabled) return false;
        b->sendActions(ControlEvent::TouchUpInside);
        return true;
    }
    if (!action) return false;
    auto a = action;  // the action may replace this item
    a();
    return true;
}

// Replaces the whole left side with one item; null just clears it.
void NavigationItem::setLeftBarButtonItem(BarButtonItemPtr i) {
    leftBarButtonItems.clear();
    if (i) leftBarButtonItems.push_back(std::move(i));
}

void NavigationItem::setRightBarButtonItem(BarButtonItemPtr i) {
    rightBarButtonItems.clear();
    if (i) rightBarButtonItems.push_back(std::move(i));
}

// --- view controllers

ViewController::~ViewController() = default;

// Loads the view on first use. While loadView runs, loading_ makes a nested call return view_ as
// it stands, possibly null, instead of recursing. By the time viewDidLoad runs view_ is set, so
// calling view() there is fine.
ViewPtr ViewController::view() {
    checkMain("ViewController::view");
    if (!view_ && !loading_) {
        loading_ = true;
        loadView();
        // Covers an override of loadView that sets no view, so that viewDidLoad finds one.
        if (!view_) setView(std::make_shared<View>(Screen::bounds()));
        loading_ = false;
        platform::ScreenWork work(screenWork());
        viewDidLoad();
    }
    return view_;
}

void ViewController::setView(ViewPtr v) {
    view_ = std::move(v);
    // The link back is weak, since the controller holds the view strongly. It is empty unless a
    // shared_ptr already owns the controller, so a view set from a constructor would not find its
    // screen.
    if (view_) view_->controller_ = weak_from_this();
}

void ViewController::loadView() {
    auto v = std::make_shared<View>(Screen::bounds());
    v->autoresizingMask = Autoresizing::FlexibleWidth | Autoresizing::FlexibleHeight;
    setView(v);
}

void ViewController::setTitle(std::string t) {
    checkMain("ViewController::setTitle");
    // The copy must come before the move on the next line, which leaves t without its text.
    title_ = t;
    navigationItem_.title = std::move(t);
}

void ViewController::setToolbarItems(std::vector<BarButtonItemPtr> items, bool) {
    toolbarItems = std::move(items);
}

void ViewController::setNeedsStatusBarAppearanceUpdate() {
    checkMain("ViewController::setNeedsStatusBarAppearanceUpdate");
    auto& app = AppUI::shared();
    // The status bar state is shared by the whole application, so the last screen to call this
    // decides it.
    app.statusBarStyle = preferredStatusBarStyle();
    app.statusBarHidden = prefersStatusBarHidden();
}

Orientation ViewController::interfaceOrientation() const {
    return AppUI::shared().statusBarOrientation;
}

// Links the controllers only; placing the child's view in a superview is left to the caller.
void ViewController::addChildViewController(const ViewControllerPtr& child) {
    checkMain("ViewController::addChildViewController");
    if (!child || child.get() == this) return;
    if (child->parentViewController().get() == this) return;
    // Leaving the old parent first keeps the child in one children_ list at a time, and makes it
    // disappear there if it was on screen.
    child->removeFromParentViewController();
    children_.push_back(child);
    child->parent_ = weak_from_this();
    // A child added to a screen already on screen comes on screen with it.
    if (appearance_ == Appearance::Appeared) {
        // Both halves run back to back, so the child's will and did callbacks have finished before
        // this returns.
        child->beginAppearanceTransition(true, false);
        child->endAppearanceTransition();
    }
}

void ViewController::removeFromParentViewController() {
    checkMain("ViewController::removeFromParentViewController");
    auto p = parentViewController();
    if (!p) return;
    // Used for the search below, and keeps this object alive if the parent's list held the last
    // other reference.
    auto self = shared_from_this();
    // The disappear callbacks run while the parent link still exists, so they can still reach
    // navigationController().
    if (isOnScreen()) {
        beginAppearanceTransition(false, false);
        endAppearanceTransition();
    }
    auto& c = p->children_;
    c.erase(std::remove(c.begin(), c.end(), self), c.end());
    parent_.reset();
}

std::shared_ptr<NavigationController> ViewController::navigationController() const {
    // The search starts at the parent, so a navigation controller does not answer with itself; the
    // nearest enclosing one wins.
    for (auto p = parentViewController(); p; p = p->parentViewController())
        if (auto n = std::dynamic_pointer_cast<NavigationController>(p)) return n;
    return nullptr;
}

// A repeat in the same direction is ignored, so the will callbacks do not run twice. A change of
// direction halfway is accepted: begin(true), begin(false), end gives viewWillAppear,
// viewWillDisappear, viewDidDisappear, and a further end does nothing.
void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
    checkMain("ViewController::beginAppearanceTransition");
    platform::ScreenWork work(screenWork());
    if (appearing) {
        if (appearance_ == Appearance::Appeared || appearance_ == Appearance::Appearing) return;
        // Loads the view before the state changes, so viewDidLoad comes before viewWillAppear.
        view();
        appearance_ = Appearance::Appearing;
        // Kept for endAppearanceTransition, which has no parameter of its own to pass to the did
        // callback.
        lastAnimated_ = animated;
        viewWillAppear(animated);
    } else {
        if (appearance_ == Appearance::Disappeared || appearance_ == Appearance::Disappearing) return;
        appearance_ = Appearance::Disappearing;
        lastAnimated_ = animated;
        viewWillDisappear(animated);
    }
    for (auto& c : appearanceChildren()) c->beginAppearanceTransition(appearing, animated);
}

void ViewController::endAppearanceTransition() {
    checkMain("ViewController::endAppearanceTransition");
    platform::ScreenWork work(screenWork());
    if (appearance_ == Appearance::Appearing) {
        // Set before the callback, so a child added inside viewDidAppear finds its parent appeared
        // and comes on screen at once.
        appearance_ = Appearance::Appeared;
        if (view_) view_->layoutIfNeeded();
        viewDidAppear(lastAnimated_);
    } else if (appearance_ == Appearance::Disappearing) {
        appearance_ = Appearance::Disappeared;
        viewDidDisappear(lastAnimated_);
    } else {
        // No transition is open, so neither this screen nor its children get a did callback. This
        // is what lets callers end a transition without first checking that one began.
        return;
    }
    for (auto& c : appearanceChildren()) c->endAppearanceTransition();
}

// The weak result does not keep the screen alive, and is empty when no shared_ptr owns it. The
// address it holds is that of the ViewController part, the same form findScreen compares.
std::weak_ptr<const void> ViewController::screenWork() const {
    return std::static_pointer_cast<const void>(weak_from_this().lock());
}

// Starts with the view itself, so a screen's root view gives that screen; a nested child's view
// gives the child, not its container.
ViewControllerPtr screenOf(const ViewPtr& view) {
    for (auto v = view; v; v = v->superview())
        if (auto vc = v->owningViewController()) return vc;
    return nullptr;
}

namespace {

// The screen at this address among those of the window (children and presented ones).
const ViewController* findScreen(const ViewControllerPtr& vc, const void* screen, int depth = 0) {
    // The limit counts both child and presented steps, and ends the recursion if the links ever
    // form a loop.
    if (!vc || depth > 64) return nullptr;
    // Only the address is compared and the argument is not dereferenced, so it may belong to a
    // screen that is already gone.
    if (static_cast<const void*>(vc.get()) == screen) return vc.get();
    for (const auto& c : vc->childViewControllers())
        if (auto found = findScreen(c, screen, depth + 1)) return found;
    return findScreen(vc->presentedViewController(), screen, depth + 1);
}

// Whether nothing behind the view shows through it: an opaque background, a screen's
// view, or a subview that fills it and is so.
bool opaqueView(const View& v, int depth = 0) {
    if (v.hidden() || v.alpha() < 0.99) return false;
    if ((v.backgroundColor && v.backgroundColor->alpha >= 0.99) || v.owningViewController()) return true;
    // Views down to five levels below the starting one can still qualify by their own background;
    // their subviews are not searched.
    if (depth > 4) return false;
    const auto b = v.bounds();
    for (const auto& sub : v.subviews()) {
        const auto f = sub->frame();
        // The subview's frame must contain the parent's whole bounds. For bounds of 0, 0, 320,
        // 480, a frame of 0, 20, 320, 460 fails because its top edge leaves 20 points open.
        if (f.x <= b.x && f.y <= b.y && f.maxX() >= b.maxX() && f.maxY() >= b.maxY() && opaqueView(*sub, depth + 1))
            return true;
    }
    return false;
}

// Whether a later sibling lies over all of the view and hides it.
bool coveredBySibling(const View& v) {
    auto parent = v.superview();
    if (!parent) return false;
    const auto f = v.frame();
    bool above = false;
    for (const auto& sibling : parent->subviews()) {
        if (sibling.get() == &v) {
            above = true;
            continue;
        }
        if (!above) continue;
        const auto o = sibling->frame();
        if (o.x <= f.x && o.y <= f.y && o.maxX() >= f.maxX() && o.maxY() >= f.maxY() && opaqueView(*sibling))
            return true;
    }
    return false;
}

}  // namespace

// Whether a touch could reach the screen: it must belong to the key window, be on screen with its
// view loaded, and have nothing hiding or disabling it.
bool isInReach(const void* screen) {
    auto window = Window::keyWindow();
    auto vc = window ? findScreen(window->rootViewController(), screen) : nullptr;
    if (!vc || !vc->isOnScreen() || !vc->isViewLoaded()) return false;
    // The cast is needed because view() may load and so is not const; the check above ensures that
    // nothing is loaded here.
    auto v = const_cast<ViewController*>(vc)->view();
    if (v->window() != window) return false;
    // Each superview is tested too, because the view that covers a screen may be a sibling of its
    // container rather than of the screen's own view.
    for (auto p = v; p; p = p->superview())
        if (p->hidden() || !p->userInteractionEnabled || p->alpha() <= 0.01 || coveredBySibling(*p)) return false;
    return true;
}

ViewControllerPtr ViewController::topPresentedViewController() {
    ViewControllerPtr top = shared_from_this();
    while (top->presented_) top = top->presented_;
    return top;
}

// Used in the log lines, for example "<ui::NavigationController: Inbox>", or just
// "<ui::NavigationController>" when the title is empty.
std::string ViewController::describe() const {
    std::string t = typeName(*this);
    return title_.empty() ? "<" + t + ">" : "<" + t + ": " + title_ + ">";
}

void ViewController::presentViewController(const ViewControllerPtr& vc, bool animated,
                                           std::function<void()> completion) {
    checkMain("ViewController::presentViewController");
    if (!vc) return;
    // The request moves to the outermost container, which then holds the link. Presenting from a
    // pushed screen therefore makes its navigation controller the presenter.
    auto from = outermost(shared_from_this());
    // A screen can have one place at a time, so one that is already presented, contained or on
    // screen is refused before any link changes.
    if (vc->presentingViewController() || vc->parentViewController() || vc == from || vc->isOnScreen()) {
        reportFault("Application tried to present modally an active controller " + vc->describe());
        return;
    }
    // One presenter holds one presented screen. A further one has to be presented from the top of
    // the chain, not from its base.
    if (from->presented_) {
        warn("Attempt to present " + vc->describe() + " on " + from->describe() + " which is already presenting " +
             from->presented_->describe());
        return;
    }
    if (from->beingPresented_ || from->beingDismissed_) {
        warn("Attempt to present " + vc->describe() + " on " + from->describe() +
             " while a presentation is in progress!");
        return;
    }
    auto win = from->view()->window();
    if (!win) {
        warn("Attempt to present " + vc->describe() + " on " + from->describe() +
             " whose view is not in the window hierarchy!");
        return;
    }
    // The links are set before the view loads, so viewDidLoad can already see who presents the
    // screen.
    from->presented_ = vc;
    vc->presenting_ = from;
    vc->beingPresented_ = true;
    auto v = vc->view();
    // These styles fill the window. Others, such as a sheet on the Pad idiom, keep the frame their
    // view already has.
    if (covers(*vc) || vc->modalPresentationStyle == ModalPresentationStyle::OverFullScreen ||
        vc->modalPresentationStyle == ModalPresentationStyle::Custom)
        v->setFrame(win->bounds());
    // The view goes into the window, not into the presenter's view, and before viewWillAppear so
    // that the callback finds it in place.
    win->addSubview(v);
    vc->beginAppearanceTransition(true, animated);
    ViewControllerPtr covered;
    // The covered presenter's view stays in the window; dismissal relies on this when deciding
    // whether it reappears.
    if (covers(*vc) && from->isOnScreen()) {
        covered = from;
        from->beginAppearanceTransition(false, animated);
    }
    afterTransition(animated, [vc, covered, completion = std::move(completion)] {
        // Cleared before the callbacks, so viewDidAppear or the completion may itself present or
        // dismiss from this screen.
        vc->beingPresented_ = false;
        vc->endAppearanceTransition();
        if (covered) covered->endAppearanceTransition();
        if (completion) completion();
    });
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
    checkMain("ViewController::dismissViewController");
    auto from = outermost(shared_from_this());
    ViewControllerPtr presenter;
    // Suppose A presents B and B presents C. A call on A removes B and C; a call on B removes C,
    // since B is presenting; a call on C finds nothing above it and removes C itself through its
    // presenter B.
    if (from->presented_)
        presenter = from;
    else
        presenter = from->presenting_.lock();
    if (!presenter) return;
    std::vector<ViewControllerPtr> chain;
    for (auto c = presenter->presented_; c; c = c->presented_) chain.push_back(c);
    // The whole chain is checked before any flag is set, so a refused dismissal changes nothing
    // and its completion does not run.
    for (auto& c : chain)
        if (c->beingPresented_ || c->beingDismissed_) {
            warn("Attempt to dismiss from view controller " + presenter->describe() +
                 " while a presentation or dismiss is in progress!");
            return;
        }
    presenter->beingDismissed_ = true;
    for (auto& c : chain) c->beingDismissed_ = true;
    // Topmost first. A middle screen already covered by the one above it is in the disappeared
    // state, so it ignores this and gets no second round of callbacks.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->beginAppearanceTransition(false, animated);
    // False when the presenter was not covered, as it never disappeared, and when its view has
    // since left the window.
    bool reappears =
        presenter->appearance_ == Appearance::Disappeared && presenter->view_ && presenter->view_->window();
    if (reappears) presenter->beginAppearanceTransition(true, animated);
    // The chain is captured by value because the block clears the links between these screens; the
    // copy keeps them alive until their last callback.
    afterTransition(animated, [presenter, chain, reappears, completion = std::move(completion)] {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            auto& c = *it;
            if (c->view_) c->view_->removeFromSuperview();
            c->presented_.reset();
            c->presenting_.reset();
            c->beingDismissed_ = false;
        }
        presenter->presented_.reset();
        presenter->beingDismissed_ = false;
        // A second pass, so each viewDidDisappear runs with the links and flags of the whole chain
        // already cleared.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->endAppearanceTransition();
        if (reappears) presenter->endAppearanceTransition();
        if (completion) completion();
    });
}

// --- navigation

std::shared_ptr<NavigationController> NavigationController::withRoot(const ViewControllerPtr& root) {
    // The controller must be owned by a shared_ptr before the stack is set, because replaceStack
    // calls shared_from_this.
    auto n = std::make_shared<NavigationController>();
    if (root) n->setViewControllers({root}, false);
    return n;
}

void NavigationController::loadView() {
    auto v = std::make_shared<View>(Screen::bounds());
    v->autoresizingMask = Autoresizing::FlexibleWidth | Autoresizing::FlexibleHeight;
    setView(v);
    // Only the top screen is loaded here; those below it load when they are first shown.
    if (auto top = topViewController()) {
        auto tv = top->view();
        tv->setFrame(v->bounds());
        v->addSubview(tv);
    }
}

// Something presented by the container wins over something presented by the top screen. If the
// result is itself a navigation controller, it is returned as it is, without looking into its
// stack.
ViewControllerPtr NavigationController::visibleViewController() const {
    if (presentedViewController()) return presentedViewController()->topPresentedViewController();
    auto top = topViewController();
    if (top && top->presentedViewController()) return top->topPresentedViewController();
    return top;
}

// Although children_ holds the whole stack, only the top screen takes part in appearance changes.
std::vector<ViewControllerPtr> NavigationController::appearanceChildren() const {
    if (auto t = topViewController()) return {t};
    return {};
}

void NavigationController::pushViewController(const ViewControllerPtr& vc, bool animated) {
    checkMain("NavigationController::pushViewController");
    if (!vc) return;
    if (std::find(stack_.begin(), stack_.end(), vc) != stack_.end() || vc->parentViewController() ||
        vc->presentingViewController()) {
        reportFault("Pushing the same view controller instance more than once is not supported " + vc->describe());
        return;
    }
    // Edits a copy, because replaceStack needs stack_ unchanged to find the old top and the
    // screens that leave.
    auto stack = stack_;
    stack.push_back(vc);
    replaceStack(std::move(stack), animated);
}

ViewControllerPtr NavigationController::popViewController(bool animated) {
    checkMain("NavigationController::popViewController");
    // The root screen cannot be popped; null tells the caller that nothing changed.
    if (stack_.size() < 2) return nullptr;
    auto top = stack_.back();
    auto stack = stack_;
    stack.pop_back();
    replaceStack(std::move(stack), animated);
    return top;
}

std::vector<ViewControllerPtr> NavigationController::popToRootViewController(bool animated) {
    if (stack_.empty()) return {};
    return popToViewController(stack_.front(), animated);
}

// Returns the removed screens from bottom to top: with A, B, C on the stack, going to A returns B,
// C. The result is empty, and nothing changes, when the target is already on top or not on the
// stack.
std::vector<ViewControllerPtr> NavigationController::popToViewController(const ViewControllerPtr& vc, bool animated) {
    checkMain("NavigationController::popToViewController");
    auto it = std::find(stack_.begin(), stack_.end(), vc);
    if (it == stack_.end()) return {};
    std::vector<ViewControllerPtr> popped(it + 1, stack_.end());
    if (popped.empty()) return {};
    replaceStack(std::vector<ViewControllerPtr>(stack_.begin(), it + 1), animated);
    return popped;
}

void NavigationController::setViewControllers(std::vector<ViewControllerPtr> vcs, bool animated) {
    checkMain("NavigationController::setViewControllers");
    replaceStack(std::move(vcs), animated);
}

// Push, pop and set all end here. The links and the stack change first, then the old top's view is
// exchanged for the new one, and the did callbacks follow through afterTransition.
void NavigationController::replaceStack(std::vector<ViewControllerPtr> stack, bool animated) {
    auto oldTop = topViewController();
    auto self = std::static_pointer_cast<NavigationController>(shared_from_this());
    // Screens that leave the stack leave this container.
    for (auto& c : stack_)
        if (std::find(stack.begin(), stack.end(), c) == stack.end() && c != oldTop) {
            // The old top is left out: it keeps its parent until its disappearance ends, so its
            // callbacks can still reach this controller.
            c->parent_.reset();
        }
    auto& kids = children_;
    kids.clear();
    for (auto& c : stack) {
        c->parent_ = weak_from_this();
        kids.push_back(c);
    }
    stack_ = std::move(stack);
    auto newTop = topViewController();
    // With the same top, only screens below it changed, so there is no view to swap and no
    // appearance call to make.
    if (oldTop == newTop) return;
    bool onScreen = isOnScreen();
    if (newTop && (onScreen || isViewLoaded())) newTop->view();  // loads before the old top leaves
    // Comes before the view is removed below, so viewWillDisappear still finds it in the
    // hierarchy.
    if (onScreen && oldTop) oldTop->beginAppearanceTransition(false, animated);
    if (isViewLoaded()) {
        if (oldTop && oldTop->isViewLoaded()) oldTop->view_->removeFromSuperview();
        if (newTop) {
            auto v = newTop->view();
            v->setFrame(view_->bounds());
            view_->addSubview(v);
        }
    }
    if (onScreen && newTop) newTop->beginAppearanceTransition(true, animated);
    // Tells a pop from a push: going from A, B to A, B has left; going from A to A, B, the old top
    // A stays on the stack and must keep its parent.
    bool oldLeft = oldTop && std::find(stack_.begin(), stack_.end(), oldTop) == stack_.end();
    if (!onScreen) {
        // Off screen there is no transition to wait for, so the link is dropped at once.
        if (oldLeft) oldTop->parent_.reset();
        return;
    }
    afterTransition(animated, [self, oldTop, newTop, oldLeft] {
        if (oldTop) oldTop->endAppearanceTransition();
        // The old top may have joined another container before the transition ended; that newer
        // parent link must stay.
        if (oldLeft && oldTop->parent_.lock() == self) oldTop->parent_.reset();
        if (newTop) newTop->endAppearanceTransition();
    });
}

// The animation flag is ignored, so the bar changes at once.
void NavigationController::setNavigationBarHidden(bool h, bool) {
    checkMain("NavigationController::setNavigationBarHidden");
    navigationBar.hidden = h;
}

void NavigationController::setToolbarHidden(bool h, bool) {
    checkMain("NavigationController::setToolbarHidden");
    toolbar.hidden = h;
}

// --- storyboards

namespace {
std::map<std::pair<std::string, std::string>, Storyboard::Factory>& scenes() {
    // Built on first use, so scenes can be registered from static initializers in other files
    // whatever their order.
    static std::map<std::pair<std::string, std::string>, Storyboard::Factory> m;
    return m;
}
}  // namespace

void Storyboard::registerScene(const std::string& storyboard, const std::string& identifier, Factory f) {
    // Registering the same pair again replaces the earlier factory.
    scenes()[{storyboard, identifier}] = std::move(f);
}

ViewControllerPtr Storyboard::instantiate(const std::string& storyboard, const std::string& identifier) {
    auto it = scenes().find({storyboard, identifier});
    // An empty factory is treated as a missing scene, so callers must be ready for null in both
    // cases.
    if (it == scenes().end() || !it->second) {
        platform::log::system("Storyboard (" + storyboard + ") doesn't contain a view controller with identifier '" +
                              identifier + "'");
        return nullptr;
    }
    return it->second();
}

}  // namespace ui
