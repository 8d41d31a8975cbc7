/*
 * Assembles a bar item from an image button inside a slightly larger holder view, and returns all
 * three parts so that callers can reach each.
 */
#include "viewcontrollers/HeaderButton.h"

#include "platform/Image.h"

namespace kavlo {

HeaderButton HeaderButton::make(const std::string& image, std::function<void()> action,
                                const std::string& accessibilityLabel) {
    HeaderButton h;
    h.holder = std::make_shared<ui::View>(ui::Rect(0, 0, 40, 40));
    h.button = std::make_shared<ui::Button>(ui::Button::Type::Custom, ui::Rect(0, 0, 37, 37));
    h.button->setImage(platform::Image::named(image));
    // An empty label leaves the button's own accessibility label untouched.
    if (!accessibilityLabel.empty()) h.button->accessibilityLabel = accessibilityLabel;
    h.button->addTarget(ui::ControlEvent::TouchUpInside, std::move(action));
    h.holder->addSubview(h.button);
    h.item = ui::BarButtonItem::withCustomView(h.holder);
    return h;
}

}  // namespace kavlo
