/*
 * Keeps the line of text from construction until loadView puts it in a label on a screen-sized
 * view; the title goes to the base controller at once.
 */
#include "viewcontrollers/ContentScreens.h"

#include "client/KDeviceSettings.h"
#include "platform/Environment.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace kavlo {

PlaceholderScreen::PlaceholderScreen(std::string title, std::string line) : line_(std::move(line)) {
    setTitle(std::move(title));
}

void PlaceholderScreen::loadView() {
    auto v = std::make_shared<ui::View>(ui::Screen::bounds());
    auto label = std::make_shared<ui::Label>(ui::Rect(20, 80, 280, 40));
    label->setText(line_);
    v->addSubview(label);
    setView(v);
}

}  // namespace kavlo
