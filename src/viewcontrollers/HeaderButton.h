#pragma once
// The image button of a screen's header bar ("header-menu", "header-back",
// "header-add"): a 37 x 37 custom button in a 40 x 40 holder, which a bar item carries
// as its custom view.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace kavlo {

struct HeaderButton {
    std::shared_ptr<ui::View> holder;
    std::shared_ptr<ui::Button> button;
    ui::BarButtonItemPtr item;

    // The button shows the named image; a tap runs the action. The accessibility label,
    // when given, is what the button is called on screen.
    static HeaderButton make(const std::string& image, std::function<void()> action,
                             const std::string& accessibilityLabel = "");
};

}  // namespace kavlo
