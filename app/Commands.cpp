#include "Commands.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "numberlogin/LoginViewController.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Http.h"
#include "platform/Notifications.h"
#include "platform/PhotoLibrary.h"
#include "platform/ui/Alerts.h"
#include "platform/ui/Content.h"
#include "platform/ui/TextRenderer.h"
#include "platform/ui/View.h"
#include "viewcontrollers/KAppDelegate.h"

namespace fs = std::filesystem;

namespace kavloapp {

std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) words.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) words.push_back(cur);
    return words;
}

Commands::Commands(std::shared_ptr<kavlo::KAppDelegate> app) : app_(std::move(app)) {
    // No page is fetched here: a web page is there as soon as it is asked for.
    ui::WebView::setLoadsAtOnce(true);
}

std::string Commands::help() {
    return R"(Commands (put labels with spaces in double quotes):
  tap LABEL              tap a button, row, tab or bar item by its label or text
  type FIELD TEXT        type into a text field (named by its placeholder or label)
  clear FIELD            empty a text field
  return FIELD           press the keyboard's return key in a field
  swipe LABEL [left|right]   swipe a row (default left)
  pull                   pull the list down to refresh
  back                   go back one screen
  menu                   open or close the sidebar menu
  alert BUTTON           answer the alert on screen
  background | foreground    send the app to the background and back
  photo FILE [NAME]      add a photo or video file to the camera roll
  camera FILE            take the picture in FILE (a JPEG) with the camera on screen
  network wifi|cellular|none
  battery LEVEL [charging|unplugged]   level from 0 to 100
  wait SECONDS           let the app run
  expect TEXT            fail unless the screen shows the text (waits up to 10 s)
  show                   draw the screen again
  help                   this text
  quit                   leave)";
}

void Commands::settle(double seconds) {
    auto& loop = platform::MainLoop::main();
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        loop.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    driver_.settle();
}

Outcome Commands::run(const std::string& line) {
    auto w = splitWords(line);
    if (w.empty()) return {true, "", false, false};
    const std::string& cmd = w[0];
    auto need = [&](std::size_t n, const char* usage) -> std::optional<Outcome> {
        if (w.size() < n + 1) return Outcome{false, fmt::format("usage: {}", usage)};
        return std::nullopt;
    };
    auto driven = [&](bool ok) -> Outcome {
        if (!ok) return {false, driver_.lastError().empty() ? "that did not work here" : driver_.lastError()};
        settle();
        return {};
    };
    if (cmd == "help" || cmd == "?") return {true, help()};
    if (cmd == "quit" || cmd == "exit") return {true, "", true};
    if (cmd == "show") return {};
    if (cmd == "tap") {
        if (auto u = need(1, "tap LABEL")) return *u;
        return driven(driver_.tap(w[1]));
    }
    if (cmd == "type") {
        if (auto u = need(2, "type FIELD TEXT")) return *u;
        return driven(driver_.type(w[1], w[2]));
    }
    if (cmd == "clear") {
        if (auto u = need(1, "clear FIELD")) return *u;
        return driven(driver_.clearText(w[1]));
    }
    if (cmd == "return") {
        if (auto u = need(1, "return FIELD")) return *u;
        return driven(driver_.pressReturn(w[1]));
    }
    if (cmd == "swipe") {
        if (auto u = need(1, "swipe LABEL [left|right]")) return *u;
        auto dir = ui::SwipeDirection::Left;
        if (w.size() > 2) {
            if (w[2] == "right")
                dir = ui::SwipeDirection::Right;
            else if (w[2] != "left")
                return {false, "swipe goes left or right"};
        }
        return driven(driver_.swipe(w[1], dir));
    }
    if (cmd == "pull") return driven(driver_.pullToRefresh());
    if (cmd == "back") return driven(driver_.back());
    if (cmd == "menu") {
        if (!app_->revealBlock() || (app_->loginView() && app_->loginView()->isOnScreen()))
            return {false, "the menu is not reachable from this screen"};
        app_->revealBlock()();
        settle();
        return {};
    }
    if (cmd == "alert") {
        if (auto u = need(1, "alert BUTTON")) return *u;
        return driven(driver_.answerAlert(w[1]));
    }
    if (cmd == "background" || cmd == "foreground") {
        auto& application = platform::Application::shared();
        bool toBackground = cmd == "background";
        if ((application.applicationState() == platform::ApplicationState::Background) == toBackground)
            return {false, fmt::format("the app is already in the {}", cmd)};
        application.setApplicationState(toBackground ? platform::ApplicationState::Background
                                                     : platform::ApplicationState::Active);
        settle();
        return {true, toBackground ? "The app is in the background." : "The app is in the foreground."};
    }
    if (cmd == "photo") {
        if (auto u = need(1, "photo FILE [NAME]")) return *u;
        std::string file = w[1];
        // A shell would have expanded the home folder.
        if (const char* home = std::getenv("HOME"); home && file.rfind("~/", 0) == 0) file = home + file.substr(1);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return {false, fmt::format("no such file: {}", file)};
        auto name = w.size() > 2 ? w[2] : fs::path(file).filename().string();
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
            return {false, "the name must be a plain file name"};
        fs::create_directories(platform::PhotoLibrary::root(), ec);
        auto target = fs::path(platform::PhotoLibrary::root()) / name;
        if (fs::exists(target, ec)) return {false, fmt::format("the camera roll already has {}", name)};
        fs::copy_file(file, target, ec);
        if (ec) return {false, fmt::format("cannot copy the file: {}", ec.message())};
        platform::PhotoLibrary::notifyChanged();
        settle();
        return {true, fmt::format("Added {} to the camera roll.", name)};
    }
    if (cmd == "camera") {
        if (auto u = need(1, "camera FILE")) return *u;
        std::string file = w[1];
        if (const char* home = std::getenv("HOME"); home && file.rfind("~/", 0) == 0) file = home + file.substr(1);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return {false, fmt::format("no such file: {}", file)};
        std::ifstream in(file, std::ios::binary);
        platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) return {false, fmt::format("cannot read {}", file)};
        return driven(driver_.takePicture(std::move(bytes)));
    }
    if (cmd == "network") {
        if (auto u = need(1, "network wifi|cellular|none")) return *u;
        static const std::map<std::string, platform::NetworkPath> paths{{"wifi", platform::NetworkPath::WiFi},
                                                                        {"cellular", platform::NetworkPath::Cellular},
                                                                        {"none", platform::NetworkPath::None}};
        auto it = paths.find(w[1]);
        if (it == paths.end()) return {false, "network is wifi, cellular or none"};
        platform::Network::setPath(it->second);
        settle();
        return {true, fmt::format("Network: {}.", w[1])};
    }
    if (cmd == "battery") {
        if (auto u = need(1, "battery LEVEL [charging|unplugged]")) return *u;
        int level = -1;
        try {
            std::size_t used = 0;
            level = std::stoi(w[1], &used);
            if (used != w[1].size()) level = -1;
        } catch (...) {
            level = -1;
        }
        if (level < 0 || level > 100) return {false, "the battery level is a number from 0 to 100"};
        auto state = platform::BatteryState::Unplugged;
        if (w.size() > 2) {
            if (w[2] == "charging")
                state = level == 100 ? platform::BatteryState::Full : platform::BatteryState::Charging;
            else if (w[2] != "unplugged")
                return {false, "the battery is charging or unplugged"};
        }
        platform::Device::setBattery(state, static_cast<float>(level) / 100.0f);
        settle();
        return {true, fmt::format("Battery: {}%.", level)};
    }
    if (cmd == "wait") {
        if (auto u = need(1, "wait SECONDS")) return *u;
        double s = -1;
        try {
            s = std::stod(w[1]);
        } catch (...) {
            s = -1;
        }
        if (!(s >= 0 && s <= 600)) return {false, "wait takes seconds from 0 to 600"};
        settle(s);
        return {};
    }
    if (cmd == "expect") {
        if (auto u = need(1, "expect TEXT")) return *u;
        std::string text = line.substr(line.find("expect") + 6);
        text = w.size() == 2 ? w[1] : text.substr(text.find_first_not_of(' '));
        for (int i = 0; i < 100; ++i) {
            if (driver_.shows(text)) return {true, ""};
            settle(0.1);
        }
        return {false, fmt::format("expected to see \"{}\"", text), false, true};
    }
    return {false, fmt::format("unknown command \"{}\"; type help for the list", cmd)};
}

}  // namespace kavloapp
