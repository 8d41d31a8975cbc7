/*
 * Keeps two child screens in two stacked layers and moves the upper one sideways to uncover the
 * lower. loadView builds the layers, and both setters put their screen in through install. A tap,
 * a finished drag and a direct call all reach toggleSidebar, which applies the open or closed
 * arrangement through layout. toggleSearch works apart from that path: it moves the frames itself
 * and swaps the sidebar layer for a search view. The paths share sidebarShowing_, searching_ and
 * deflated_. Methods that touch the layers call view() first, since the layers exist only after
 * loadView has run.
 */
#include "viewcontrollers/SbRevealViewController.h"

#include <cmath>

#include "platform/Device.h"
#include "platform/ui/Window.h"

namespace kavlo {

std::shared_ptr<SbRevealViewController> SbRevealViewController::create() {
    auto c = std::make_shared<SbRevealViewController>();
    // The controller owns the recognizer and the recognizer owns this closure, so a strong pointer
    // here would form a cycle and the controller would never be freed.
    std::weak_ptr<SbRevealViewController> weak = c;
    c->tapRecog_ = ui::GestureRecognizer::tap([weak](ui::GestureRecognizer&) {
        if (auto self = weak.lock()) self->hideSidebar();
    });
    c->tapRecog_->cancelsTouchesInView = true;
    return c;
}

bool SbRevealViewController::isTablet() {
    return platform::Device::idiom() == platform::Idiom::Pad;
}

void SbRevealViewController::loadView() {
    constexpr unsigned flexible = ui::Autoresizing::FlexibleWidth | ui::Autoresizing::FlexibleHeight;
    auto v = std::make_shared<ui::View>(ui::Screen::bounds());
    v->autoresizingMask = flexible;
    // Both layers start at full size, and the content is added second, so it covers the sidebar
    // until its frame is moved.
    sidebarView_ = std::make_shared<ui::View>(v->bounds());
    contentView_ = std::make_shared<ui::View>(v->bounds());
    for (const auto& layer : {sidebarView_, contentView_}) {
        layer->autoresizingMask = flexible;
        layer->backgroundColor = ui::Color::clear();
    }
    // The content casts a thin shadow over the sidebar beside it. The path is the
    // content's first rectangle and is not recomputed when the layer moves or resizes.
    contentView_->layerShadow.color = ui::Color::black();
    contentView_->layerShadow.offset = {0, 0};
    contentView_->layerShadow.opacity = 1;
    contentView_->layerShadow.radius = 2.5;
    contentView_->layerShadow.path = contentView_->bounds();
    // The shadow falls outside the layer's bounds, so clipping to them would cut it off.
    contentView_->masksToBounds = false;
    v->addSubview(sidebarView_);
    v->addSubview(contentView_);
    setView(v);
}

// Puts vc into slot and its view into layer, replacing what was there. A null vc or the one
// already in place is ignored, so a slot cannot be emptied this way. The slot changes at once, so
// the getters return the new screen before the switch has finished.
void SbRevealViewController::install(ui::ViewControllerPtr& slot, const ui::ViewPtr& layer,
                                     const ui::ViewControllerPtr& vc) {
    if (!vc || slot == vc) return;
    view();
    // Read once and reused at the end, so each begin of an appearance transition gets its matching
    // end even if the container enters or leaves the screen in between.
    bool visible = isOnScreen();
    vc->view()->setFrame(layer->bounds());
    auto old = slot;
    slot = vc;
    addChildViewController(vc);
    // With nothing to replace, the whole change happens here and touches are never turned off.
    if (!old) {
        if (visible) vc->beginAppearanceTransition(true, false);
        layer->addSubview(vc->view());
        if (visible) vc->endAppearanceTransition();
        return;
    }
    // Switch without animation; the container takes no touches until the switch is done.
    view()->userInteractionEnabled = false;
    if (visible) {
        old->beginAppearanceTransition(false, false);
        vc->beginAppearanceTransition(true, false);
    }
    old->view()->removeFromSuperview();
    layer->addSubview(vc->view());
    std::weak_ptr<ui::ViewController> weakSelf = shared_from_this();
    // The closure holds old, which the slot no longer does, so the outgoing screen lives until it
    // has been detached. The container is held weakly, and if it has gone there is nothing left to
    // finish.
    ui::afterTransition(false, [weakSelf, old, vc, visible] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->view()->userInteractionEnabled = true;
        old->removeFromParentViewController();
        if (visible) {
            old->endAppearanceTransition();
            vc->endAppearanceTransition();
        }
    });
}

void SbRevealViewController::setSidebarViewController(const ui::ViewControllerPtr& vc) {
    view();
    install(sidebar_, sidebarView_, vc);
}

void SbRevealViewController::setContentViewController(const ui::ViewControllerPtr& vc) {
    view();
    install(content_, contentView_, vc);
}

void SbRevealViewController::detachTap() {
    contentView_->removeGestureRecognizer(tapRecog_);
}

// Sets the final frames and flags for an open or closed sidebar with no timing of its own.
// toggleSidebar runs it either inside an animation or directly.
void SbRevealViewController::layout(bool show) {
    auto b = contentView_->bounds();
    if (show) {
        if (isTablet()) {
            auto f = contentView_->frame();
            // deflated_ makes repeated calls harmless to the width: 1024 becomes 762 on the first
            // reveal and stays 762 on a second. The hide branch adds the 262 back only while the
            // flag is set.
            if (!deflated_) {
                f.width -= kSidebarWidth;
                deflated_ = true;
            }
            contentView_->setFrame(ui::Rect(kSidebarWidth, f.y, f.width, f.height));
        } else {
            // On phones the content keeps its size and slides partly out of view. Its screen stops
            // taking touches, while the recognizer sits on the layer around that screen, so a tap
            // there closes the sidebar instead of reaching the content.
            contentView_->setFrame(ui::Rect(kSidebarWidth, 0, b.width, b.height));
            contentView_->addGestureRecognizer(tapRecog_);
            if (content_) content_->view()->userInteractionEnabled = false;
        }
        sidebarShowing_ = true;
        return;
    }
    if (searching_)
        sidebarView_->setFrame(ui::Rect(0, 0, kSidebarWidth, view()->bounds().height));
    else
        detachTap();
    if (isTablet()) {
        auto f = contentView_->frame();
        if (deflated_) {
            f.width += kSidebarWidth;
            deflated_ = false;
        }
        contentView_->setFrame(ui::Rect(0, f.y, f.width, f.height));
    } else {
        contentView_->setFrame(ui::Rect(0, 0, b.width, b.height));
    }
    if (content_) content_->view()->userInteractionEnabled = true;
    sidebarShowing_ = false;
}

// With a positive duration, completion is handed to the animation, whose closure keeps the
// controller alive. Otherwise the layout is applied at once and completion runs with true before
// this returns, so callers must be ready for both orders.
void SbRevealViewController::toggleSidebar(bool show, double duration, Completion completion) {
    view();
    if (duration > 0) {
        auto self = std::static_pointer_cast<SbRevealViewController>(shared_from_this());
        ui::View::animate(
            duration, [self, show] { self->layout(show); }, std::move(completion));
        return;
    }
    layout(show);
    if (completion) completion(true);
}

// Follows the finger with the content layer, held between 0 and 262 points, and lets toggleSidebar
// settle it when the finger lifts. The translation is added to 262 when the sidebar was showing
// and to 0 when it was not.
void SbRevealViewController::dragContentView(ui::GestureRecognizer& pan) {
    view();
    double t = pan.translation().x;
    auto b = contentView_->bounds();
    auto at = [&](double x) { contentView_->setFrame(ui::Rect(x, 0, b.width, b.height)); };
    switch (pan.state()) {
        case ui::GestureState::Changed:
            if (sidebarShowing_) {
                if (t > 0) {
                    at(kSidebarWidth);
                } else if (t < -kSidebarWidth) {
                    at(0);
                    sidebarShowing_ = false;
                } else {
                    at(kSidebarWidth + t);
                }
            } else {
                if (t < 0) {
                    at(0);
                } else if (t > kSidebarWidth) {
                    at(kSidebarWidth);
                    sidebarShowing_ = true;
                } else {
                    at(t);
                }
            }
            break;
        case ui::GestureState::Ended: {
            double v = pan.velocity().x;
            // Above a speed of 1000 the direction decides; otherwise the distance must exceed 131.
            // A drag of 100 at speed 1200 reveals, while the same 100 at speed 500 hides.
            bool reveal = std::fabs(v) > 1000 ? v > 0 : t > kSidebarWidth / 2;
            toggleSidebar(reveal, 0.25);
            break;
        }
        default:
            break;
    }
}

// Changes between the open sidebar and a full-size search view. The work is split into step, which
// may be animated, and done, which finishes it. searching_ changes only in done, so isSearching()
// gives the earlier answer while an animation runs.
void SbRevealViewController::toggleSearch(bool show, const ui::ViewPtr& searchView, double duration,
                                          Completion completion) {
    view();
    auto container = view();
    auto cb = container->bounds();
    auto keep = shared_from_this();  // the animation's end may come later
    std::function<void()> step;
    std::function<void(bool)> done;
    if (show) {
        if (searchView) searchView->setFrame(cb);
        // keep owns the controller through its base type, while this gives the closure access to
        // the members of the derived class. Both are needed.
        step = [this, keep, searchView, cb, container] {
            auto b = contentView_->bounds();
            contentView_->setFrame(ui::Rect(cb.width, 0, b.width, b.height));
            detachTap();
            sidebarView_->removeFromSuperview();
            searchView_ = searchView;
            // Index 0 places the search view beneath the content, which is still sliding away
            // above it.
            if (searchView_) container->insertSubview(searchView_, 0);
        };
        done = [this, keep, completion](bool finished) {
            auto b = contentView_->bounds();
            contentView_->setFrame(ui::Rect(ui::Screen::bounds().height, 0, b.width, b.height));
            contentView_->removeFromSuperview();
            sidebarShowing_ = searching_ = true;
            if (completion) completion(finished);
        };
    } else {
        sidebarView_->setAlpha(0);
        // The content was taken out of the container when the search opened. It goes back just
        // past the right edge before the animation, so that it has a place to slide in from.
        auto b = contentView_->bounds();
        contentView_->setFrame(ui::Rect(cb.width, 0, b.width, b.height));
        container->addSubview(contentView_);
        step = [this, keep, cb, container] {
            sidebarView_->setFrame(ui::Rect(0, 0, kSidebarWidth, cb.height));
            sidebarView_->setAlpha(1);
            container->insertSubview(sidebarView_, 0);
            if (searchView_) searchView_->setFrame(sidebarView_->frame());
            auto cbnds = contentView_->bounds();
            contentView_->setFrame(ui::Rect(kSidebarWidth, 0, cbnds.width, cbnds.height));
        };
        // Leaving search ends with the sidebar open, so the content gets the tap that closes it,
        // and the search view is released.
        done = [this, keep, completion](bool finished) {
            contentView_->addGestureRecognizer(tapRecog_);
            if (searchView_) searchView_->removeFromSuperview();
            searchView_ = nullptr;
            sidebarShowing_ = true;
            searching_ = false;
            if (completion) completion(finished);
        };
    }
    if (duration > 0) {
        ui::View::animate(duration, step, done);
    } else {
        step();
        done(true);
    }
}

}  // namespace kavlo
