#pragma once
// A window with a virtual clock, and screens that write their life-cycle calls to a
// shared journal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"

namespace uitest {

using Journal = std::shared_ptr<std::vector<std::string>>;

class Screen : public ui::ViewController {
public:
    Screen(std::string name, Journal j) : name_(std::move(name)), journal_(std::move(j)) { setTitle(name_); }
    void viewDidLoad() override { note("load"); }
    void viewWillAppear(bool) override { note("willAppear"); }
    void viewDidAppear(bool) override { note("didAppear"); }
    void viewWillDisappear(bool) override { note("willDisappear"); }
    void viewDidDisappear(bool) override { note("didDisappear"); }

private:
    void note(const char* what) { journal_->push_back(name_ + "." + what); }
    std::string name_;
    Journal journal_;
};

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<platform::VirtualClock>();
        platform::setClock(clock);
        window = std::make_shared<ui::Window>();
        window->makeKeyAndVisible();
        journal = std::make_shared<std::vector<std::string>>();
    }
    std::shared_ptr<Screen> screen(const std::string& name) { return std::make_shared<Screen>(name, journal); }
    // Shows a screen as the window's root and lets it appear.
    void show(const ui::ViewControllerPtr& root) {
        window->setRootViewController(root);
        driver.settle();
    }
    std::shared_ptr<platform::VirtualClock> clock;
    std::shared_ptr<ui::Window> window;
    Journal journal;
    ui::Driver driver;
};

}  // namespace uitest
