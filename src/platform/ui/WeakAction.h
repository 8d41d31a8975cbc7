#pragma once
// A control action (or any block) that calls a screen's method while the screen lives
// and does nothing after: the block holds the screen weakly, so a view that keeps the
// block does not keep its screen.
//
//   button->addTarget(ui::ControlEvent::TouchUpInside, ui::weakAction(*this, &LoginViewController::login));
#include <functional>
#include <memory>

#include "platform/ui/ViewController.h"

namespace ui {

template <class T, class... Args>
std::function<void(Args...)> weakAction(ViewController& screen, void (T::*method)(Args...)) {
    std::weak_ptr<ViewController> weak = screen.weak_from_this();
    return [weak, method](Args... args) {
        if (auto s = std::dynamic_pointer_cast<T>(weak.lock())) ((*s).*method)(std::forward<Args>(args)...);
    };
}

}  // namespace ui
