/*
 * Builds a navigation controller around a root screen and wires a pan gesture to it. Both
 * factories set the root and store the reveal block, then pass a recogniser to commonInit, which
 * attaches it to the controller's view and styles the bar. They differ in who handles the pan:
 * reveal() when it ends, or the caller's drag action throughout.
 */
#include "viewcontrollers/KavloNavController.h"

#include "client/Whitelabel.h"
#include "platform/Log.h"

namespace kavlo {

std::shared_ptr<KavloNavController> KavloNavController::initWithRootVC(const ui::ViewControllerPtr& root,
                                                                       Block andRevealBlock, bool) {
    auto nav = std::make_shared<KavloNavController>();
    nav->setViewControllers({root});
    nav->revealBlock_ = std::move(andRevealBlock);
    // The controller holds the recogniser in pan_ and the recogniser holds this handler, so a
    // strong capture would be a cycle that keeps the controller alive forever.
    std::weak_ptr<KavloNavController> weak = nav;
    // One toggle per gesture: a pan reports its start, every movement and its end, and
    // toggling at each of them would leave the sidebar wherever the count's parity says.
    nav->commonInit(ui::GestureRecognizer::pan([weak](ui::GestureRecognizer& g) {
        if (g.state() != ui::GestureState::Ended) return;
        if (auto self = weak.lock()) self->reveal();
    }));
    return nav;
}

std::shared_ptr<KavloNavController> KavloNavController::initWithRootVC(const ui::ViewControllerPtr& root,
                                                                       Block andRevealBlock, bool,
                                                                       DragAction andDragSelector) {
    auto nav = std::make_shared<KavloNavController>();
    nav->setViewControllers({root});
    nav->revealBlock_ = std::move(andRevealBlock);
    // The pan goes straight to the drag action here; the stored block runs only through reveal().
    nav->commonInit(ui::GestureRecognizer::pan(std::move(andDragSelector)));
    return nav;
}

void KavloNavController::commonInit(ui::GestureRecognizerPtr gesture) {
    gesture->cancelsTouchesInView = true;
    pan_ = std::move(gesture);
    view()->addGestureRecognizer(pan_);
    navigationBar.barTintColor = Whitelabel::WhitelabelHeaderColor();
    navigationBar.titleColor = ui::Color::white();
    navigationBar.titleFont = ui::Font{"Helvetica-Bold", 16, true};
    navigationBar.tintColor = ui::Color::white();
    navigationBar.translucent = false;
}

// A controller from withRoot has no block, so this only logs until setRevealBlock is called.
void KavloNavController::reveal() {
    if (revealBlock_)
        revealBlock_();
    else
        KLOG("No reveal block");
}

}  // namespace kavlo
