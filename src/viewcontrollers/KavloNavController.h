#pragma once
// The navigation controller around every content screen of the sidebar menu: its bar
// in the edition's header colour, a pan on the bar or a screen's menu button reveals
// the sidebar through the reveal block, and the snap block scrolls the visible list
// back to the top when the status bar is tapped.
#include <functional>
#include <memory>

#include "platform/ui/ViewController.h"

namespace kavlo {

class KavloNavController : public ui::NavigationController {
public:
    using Block = std::function<void()>;
    using DragAction = std::function<void(ui::GestureRecognizer&)>;

    // The bar's pan toggles the sidebar once per gesture, when it ends. `andTapGesture`
    // has no effect.
    static std::shared_ptr<KavloNavController> initWithRootVC(const ui::ViewControllerPtr& root, Block andRevealBlock,
                                                              bool andTapGesture);
    // The bar's pan drives `andDragSelector` (the reveal container's drag) instead.
    static std::shared_ptr<KavloNavController> initWithRootVC(const ui::ViewControllerPtr& root, Block andRevealBlock,
                                                              bool andTapGesture, DragAction andDragSelector);

    // A controller without reveal block or drag receiver yet (set the block later).
    static std::shared_ptr<KavloNavController> withRoot(const ui::ViewControllerPtr& root) {
        return initWithRootVC(root, nullptr, false);
    }

    void reveal();
    const Block& revealBlock() const { return revealBlock_; }
    void setRevealBlock(Block b) { revealBlock_ = std::move(b); }
    const Block& snapBlock() const { return snapBlock_; }
    void setSnapBlock(Block b) { snapBlock_ = std::move(b); }
    // The pan recogniser of the navigation bar.
    const ui::GestureRecognizerPtr& barPanGesture() const { return pan_; }

private:
    void commonInit(ui::GestureRecognizerPtr gesture);
    Block revealBlock_;
    Block snapBlock_;
    ui::GestureRecognizerPtr pan_;
};

}  // namespace kavlo
