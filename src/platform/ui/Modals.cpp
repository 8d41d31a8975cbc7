/*
 * Runs progress overlays and popovers as changes to the view tree and to a little shared state. An
 * overlay is found again by searching the subviews of its host; hiding it finishes at once or
 * after a main-loop timer, and both paths end in finishHide(). Popovers share one static slot,
 * which names the visible one and keeps it alive. Presenting fills the slot, dismissing empties
 * it, and the content screen gets its appearance calls along the way.
 */
#include "platform/ui/Modals.h"

#include <algorithm>
#include <atomic>

#include "platform/Dispatch.h"
#include "platform/ui/MainThread.h"

namespace ui {

namespace {
std::atomic<int> gHidesPending{0};

platform::Duration seconds(double s) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(std::max(0.0, s)));
}
}  // namespace

std::shared_ptr<ProgressHUD> ProgressHUD::showHUDAddedTo(const ViewPtr& view, bool animated) {
    checkMain("ProgressHUD::showHUDAddedTo");
    auto h = std::make_shared<ProgressHUD>(view ? view->bounds() : Rect{});
    if (view) view->addSubview(h);
    h->show(animated);
    return h;
}

std::vector<std::shared_ptr<ProgressHUD>> ProgressHUD::allHUDsForView(const ViewPtr& view) {
    std::vector<std::shared_ptr<ProgressHUD>> out;
    if (!view) return out;
    for (auto& s : view->subviews())
        if (auto h = std::dynamic_pointer_cast<ProgressHUD>(s)) out.push_back(h);
    return out;
}

std::shared_ptr<ProgressHUD> ProgressHUD::HUDForView(const ViewPtr& view) {
    auto all = allHUDsForView(view);
    // With several overlays, the one last in the subview order is taken.
    return all.empty() ? nullptr : all.back();
}

int ProgressHUD::hideAllHUDsForView(const ViewPtr& view, bool animated) {
    checkMain("ProgressHUD::hideAllHUDsForView");
    // The list is a copy, so overlays may remove themselves from the view during the loop.
    auto all = allHUDsForView(view);
    for (auto& h : all) {
        h->removeFromSuperViewOnHide = true;
        h->hide(animated);
    }
    return static_cast<int>(all.size());
}

void ProgressHUD::show(bool) {
    checkMain("ProgressHUD::show");
    shown_ = true;
    shownAt_ = platform::clock().monotonic();
    setHidden(false);
    setAlpha(1);
}

void ProgressHUD::hide(bool animated) {
    hide(animated, 0);
}

void ProgressHUD::hide(bool, double afterDelay) {
    checkMain("ProgressHUD::hide");
    if (!shown_) return;
    // The overlay stays for its minimum time, counted from when it was shown.
    double shownFor = std::chrono::duration<double>(platform::clock().monotonic() - shownAt_).count();
    // The longer wait wins: with a minimum of 0.5 s, 0.2 s already shown and no delay, 0.3 s
    // remain; a delay of 1 s would give 1 s.
    double wait = std::max(afterDelay, minShowTime - shownFor);
    if (wait <= 0) {
        finishHide();
        return;
    }
    std::weak_ptr<ProgressHUD> weak = std::static_pointer_cast<ProgressHUD>(shared_from_this());
    // Counted until the timer has run (or is dropped with the loop).
    ++gHidesPending;
    // A shared_ptr runs its deleter even for a null pointer, so the count falls when the last copy
    // of the timer's closure goes.
    auto pending = std::shared_ptr<void>(nullptr, [](void*) { --gHidesPending; });
    platform::MainLoop::main().after(seconds(wait), [weak, pending] {
        if (auto h = weak.lock()) h->finishHide();
    });
}

int ProgressHUD::hidesPending() {
    return gHidesPending.load();
}

void ProgressHUD::finishHide() {
    // Several hides may be waiting; after the first has run, the next finds nothing shown and must
    // not call the block again.
    if (!shown_) return;
    shown_ = false;
    // Leaving the superview can drop the last outside reference; this one keeps the overlay alive
    // to the end.
    auto self = weak_from_this().lock();
    setAlpha(0);
    if (removeFromSuperViewOnHide) removeFromSuperview();
    if (completionBlock) {
        // Taken out before the call, so it runs once and may itself install a new block.
        auto c = std::move(completionBlock);
        completionBlock = nullptr;
        c();
    }
}

// --- popovers

namespace {
std::shared_ptr<Popover>& current() {
    static std::shared_ptr<Popover> p;
    return p;
}
}  // namespace

Popover::Popover(ViewControllerPtr content) : content_(std::move(content)) {}

std::shared_ptr<Popover> Popover::visible() {
    return current();
}

void Popover::present(bool animated) {
    checkMain("Popover::present");
    auto self = shared_from_this();
    // Presenting the popover that is already visible must not close it first.
    if (current() && current() != self) current()->dismiss(false);
    current() = self;
    if (content_) {
        // The content fills the popover: its size, or the platform's default one.
        if (auto v = content_->view(); v->frame().width <= 0 || v->frame().height <= 0)
            v->setFrame(Rect(0, 0, popoverContentSize ? popoverContentSize->width : 320,
                             popoverContentSize ? popoverContentSize->height : 480));
        content_->beginAppearanceTransition(true, animated);
        // Holds the content rather than the popover, so the closing appearance call arrives even
        // if the popover is gone by then.
        auto c = content_;
        afterTransition(animated, [c] { c->endAppearanceTransition(); });
    }
}

void Popover::presentFromRect(Rect r, const ViewPtr& inView, ArrowDirection, bool animated) {
    rect_ = r;
    view_ = inView;
    // A popover has one anchor, so setting a rectangle clears the bar item, and the other way
    // round.
    item_.reset();
    present(animated);
}

void Popover::presentFromBarButtonItem(const BarButtonItemPtr& item, ArrowDirection, bool animated) {
    item_ = item;
    rect_.reset();
    view_.reset();
    present(animated);
}

void Popover::dismiss(bool animated) {
    checkMain("Popover::dismiss");
    // Stops a second dismissal from sending the content unpaired appearance calls.
    if (current().get() != this) return;
    // The slot may hold the last reference, and content_ is still needed after it is emptied.
    auto self = shared_from_this();
    current().reset();
    if (content_) {
        content_->beginAppearanceTransition(false, animated);
        content_->endAppearanceTransition();
    }
}

bool Popover::tapOutside() {
    if (!isPopoverVisible()) return false;
    auto d = delegate.lock();
    // Without a living delegate the tap closes the popover.
    if (d && !d->popoverShouldDismiss(*this)) return false;
    dismiss(true);
    if (d) d->popoverDidDismiss(*this);
    return true;
}

bool Popover::isPopoverVisible() const {
    return current().get() == this;
}

std::string Popover::describe() const {
    if (!content_) return "(empty)";
    if (!content_->title().empty()) return content_->title();
    return content_->describe();
}

}  // namespace ui
