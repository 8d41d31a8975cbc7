#pragma once
// Screen tests: a key window on the virtual clock, the UI test driver, and the UI
// layer's process-wide state (alerts, application UI state, pasteboard, print sheet,
// popover, document menus, mail and camera availability, screen size, web pages) reset
// before and after each test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/TestEnv.h"

namespace testsupport {

// Puts the layer's shared state back as a new process has it. Nothing that a test may
// have hooked (a completion, a delegate) is called.
void resetUiLayer();

// A key window and a driver, with the layer reset around them; for fixtures that
// cannot derive from ScreenTest.
class Screens {
public:
    Screens();
    ~Screens();
    Screens(const Screens&) = delete;
    Screens& operator=(const Screens&) = delete;
    // Shows the screen as the window's root and lets it appear.
    void show(const ui::ViewControllerPtr& root);
    // Pumps the main loop (and settles) until the screen shows the text; real-time limit.
    bool waitUntilShows(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::shared_ptr<ui::Window> window;
    ui::Driver driver;
};

// A sandbox and virtual clock (TestEnv) with a key window and a driver.
class ScreenTest : public TestEnv, public Screens {};

}  // namespace testsupport
