/*
 * Gives user-interface tests a fixture whose screens append to one journal, so a test can check
 * the order of life-cycle calls across several screens. SetUp installs a new virtual clock and
 * makes an empty journal; `screen` hands that journal to the screens it makes, so it has to run
 * after SetUp.
 */
#pragma once
// A key window and driver (the layer reset around them) on a virtual clock, and
// screens that write their life-cycle calls to a shared journal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/ScreenFixture.h"

namespace uitest {

using Journal = std::shared_ptr<std::vector<std::string>>;

class Screen : public ui::ViewController {
public:
    // The title is read from the member, as the parameter has already been moved from.
    Screen(std::string name, Journal j) : name_(std::move(name)), journal_(std::move(j)) { setTitle(name_); }
    void viewDidLoad() override { note("load"); }
    void viewWillAppear(bool) override { note("willAppear"); }
    void viewDidAppear(bool) override { note("didAppear"); }
    void viewWillDisappear(bool) override { note("willDisappear"); }
    void viewDidDisappear(bool) override { note("didDisappear"); }

private:
    // A screen named "A" writes "A.willAppear"; the journal must not be null.
    void note(const char* what) { journal_->push_back(name_ + "." + what); }
    std::string name_;
    Journal journal_;
};

class UiTest : public ::testing::Test, public testsupport::Screens {
protected:
    void SetUp() override {
        clock = std::make_shared<platform::VirtualClock>();
        platform::setClock(clock);
        journal = std::make_shared<std::vector<std::string>>();
    }
    std::shared_ptr<Screen> screen(const std::string& name) { return std::make_shared<Screen>(name, journal); }
    std::shared_ptr<platform::VirtualClock> clock;
    Journal journal;
};

}  // namespace uitest
