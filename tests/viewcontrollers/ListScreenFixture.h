#pragma once
// A list screen in a navigation controller on the key window, against the fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/KFTP.h"
#include "platform/ui/Driver.h"
#include "platform/ui/Window.h"
#include "support/ServiceFixture.h"
#include "viewcontrollers/KavloNavController.h"
#include "viewcontrollers/RootViewController.h"

namespace listtest {

using namespace std::chrono_literals;

class ListScreenTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        kavlo::KFTP::instance().setContext(ctx);
        window = std::make_shared<ui::Window>();
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        nav.reset();
        window.reset();
        ServiceFixture::TearDown();
    }

    // Shows the screen as the root of a content navigation controller.
    void show(const std::shared_ptr<kavlo::RootViewController>& screen) {
        nav = kavlo::KavloNavController::initWithRootVC(
            screen, [this] { ++reveals; }, false);
        window->setRootViewController(nav);
        driver.settle();
    }
    // Pumps until the condition holds, settling the UI after.
    bool until(const std::function<bool()>& pred) {
        bool ok = waitFor(pred);
        driver.settle();
        return ok;
    }
    // Requests of one kind the fake got for a decoded path.
    std::size_t requestsFor(const std::string& kfsPath) const {
        std::size_t n = 0;
        for (auto& r : fake->requests(fakeservice::Host::FileSystem))
            if (r.path == "/kfs" + kfsPath) ++n;
        return n;
    }
    // The texts of the rows on screen, top to bottom.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (auto& e : driver.drawing().elements)
            if (e.kind == ui::Element::Kind::Row) out.push_back(e.text);
        return out;
    }

    std::shared_ptr<ui::Window> window;
    std::shared_ptr<kavlo::KavloNavController> nav;
    ui::Driver driver;
    int reveals = 0;
};

}  // namespace listtest
