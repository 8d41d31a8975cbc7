#include "Commands.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "numberlogin/LoginViewController.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Dispatch.h"
#include "platform/Http.h"
#include "platform/PhotoLibrary.h"
#include "platform/Url.h"
#include "platform/ui/Content.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "viewcontrollers/KAppDelegate.h"

namespace fs = std::filesystem;

namespace kavloapp {

namespace {

using SteadyClock = std::chrono::steady_clock;

Outcome refuse(std::string why) {
    return Outcome{false, std::move(why)};
}

Outcome interruptedOutcome() {
    return Outcome{false, "interrupted", false, true};
}

std::string join(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to,
                 const std::string& between) {
    std::string out;
    for (auto it = from; it != to; ++it) out += (it == from ? "" : between) + *it;
    return out;
}

// A number that is the whole word, or none.
std::optional<double> number(const std::string& word) {
    try {
        std::size_t used = 0;
        double v = std::stod(word, &used);
        if (used == word.size()) return v;
    } catch (...) {
    }
    return std::nullopt;
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// A shell would have expanded the home folder.
std::string withHome(const std::string& file) {
    if (const char* home = std::getenv("HOME"); home && (file == "~" || file.rfind("~/", 0) == 0))
        return home + file.substr(1);
    return file;
}

}  // namespace

std::optional<std::vector<std::string>> splitWords(const std::string& line, std::string* error) {
    std::vector<std::string> words;
    std::string cur;
    bool inWord = false;
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        switch (quote) {
            case Quote::Single:
                if (c == '\'')
                    quote = Quote::None;
                else
                    cur += c;
                continue;
            case Quote::Double:
                if (c == '"') {
                    quote = Quote::None;
                } else if (c == '\\' && i + 1 < line.size() &&
                           (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' || line[i + 1] == '`')) {
                    cur += line[++i];
                } else {
                    cur += c;
                }
                continue;
            case Quote::None:
                break;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(cur);
            cur.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;  // a comment to the end of the line
        } else if (c == '\'') {
            quote = Quote::Single;
            inWord = true;
        } else if (c == '"') {
            quote = Quote::Double;
            inWord = true;
        } else if (c == '\\') {
            if (i + 1 < line.size()) cur += line[++i];
            inWord = true;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (quote != Quote::None) {
        if (error) *error = quote == Quote::Single ? "a single quote is not closed" : "a double quote is not closed";
        return std::nullopt;
    }
    if (inWord) words.push_back(cur);
    return words;
}

Commands::Commands(std::shared_ptr<kavlo::KAppDelegate> app) : app_(std::move(app)) {
    // No page is fetched here: a web page is there as soon as it is asked for.
    ui::WebView::setLoadsAtOnce(true);
}

std::string Commands::help() {
    return R"(Commands (words are split as a shell splits them: quote a text with blanks, "Log In"
or 'Log In'; # starts a comment):
  tap LABEL              tap a button, row, tab or bar item by its label or text; a row
                         beyond the fold of a list is scrolled into view first
  type FIELD TEXT...     put the rest of the line in a field, in place of what it held;
                         with no text, a password field asks for it without echo
  clear FIELD            empty a field
  return FIELD           press the keyboard's return (or search) key in a field
  scroll [LABEL] up|down|top|bottom
                         scroll the list on screen (or the one holding LABEL) a page
                         up or down, or to its top or bottom
  swipe [LABEL] left|right|up|down
                         swipe as a finger does: sideways on a row opens or closes its
                         drawer (LABEL alone: left); up or down scrolls the list (up
                         shows the rows below)
  pull                   pull the list down to refresh
  back                   go back one screen
  menu                   open or close the sidebar menu
  alert BUTTON           answer the alert on screen
  background | foreground
                         send the app to the background and back
  fetch                  let the system wake the app for a background fetch
  badge                  tell the number the app's icon shows on the home screen
  photo FILE [NAME]      add a photo or video file to the camera roll
  camera FILE            take the picture in FILE (a JPEG) with the camera on screen
  open FILE              hand FILE to the app as another app would: it asks where to
                         upload it
  network wifi|cellular|none
  battery LEVEL [charging|unplugged]
                         level from 0 to 100
  wait SECONDS           let the app run
  expect [-t SECONDS] TEXT...
                         fail unless the screen shows every text within the time
                         (5 s unless given)
  show                   draw the screen again
  help                   this text
  quit                   leave (Ctrl-D too; Ctrl-C cancels the line or stops a command)

Labels, in brackets before what they name:
  c1, c2, ...            the controls of the screen in their order (c3.0, c3.1: the
                         segments of c3)
  r0.2                   row 2 of section 0 of the list (r0.2.1: the first control in it)
  m0.2, mc1              the menu's rows and controls: the menu numbers its own, so the
                         screen's labels stay the same while the menu is open
  back, L1, R1, T1       the bar's back button, its left and right items, the toolbar's
  status                 the status bar (a tap scrolls the list to its top)
  pull                   the list's refresh control
  a1, f1                 the alert's buttons and fields
  done, cancel, prev, next
                         the buttons of a preview, a player, the open-in menu and the
                         photo browser
Instead of its label, an element can be named by its text or by what is drawn for it
("< Pictures", "<Log In>"), a field by its placeholder, a row by its name; a piece of
a text names the first element showing it.)";
}

bool Commands::runFor(double seconds) {
    auto& loop = platform::MainLoop::main();
    const auto until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                std::chrono::duration<double>(seconds));
    for (;;) {
        if (stopped()) return false;
        loop.pump();
        auto now = SteadyClock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(until - now, std::chrono::milliseconds(5)));
    }
}

bool Commands::settle(double cap) {
    using namespace std::chrono_literals;
    // How long the loop must stay calm (work handed over between threads arrives within
    // it), and how soon a timer must be due to be waited for.
    constexpr auto kQuiet = 30ms;
    constexpr auto kTimerHorizon = 500ms;
    auto& loop = platform::MainLoop::main();
    const auto until =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(cap));
    // When the loop last became calm; meaningful only while calm is set.
    bool wasCalm = false;
    SteadyClock::time_point calmSince{};
    while (SteadyClock::now() < until) {
        if (stopped()) return false;
        const std::size_t ran = loop.pump();
        const auto due = loop.nextOneShotDue();
        const bool timerSoon = due && *due - platform::clock().monotonic() < kTimerHorizon;
        const bool calm = ran == 0 && ui::View::pendingAnimations() == 0 && platform::HttpActivity::awaited() == 0 &&
                          platform::mainThreadWorkPending() == 0 && !timerSoon;
        const auto now = SteadyClock::now();
        if (!calm) {
            wasCalm = false;
        } else if (!wasCalm) {
            wasCalm = true;
            calmSince = now;
        } else if (now - calmSince >= kQuiet) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool Commands::typesIntoSecureField(const std::string& line) {
    auto w = splitWords(line);
    if (!w || w->size() < 2 || (*w)[0] != "type") return false;
    auto d = driver_.drawing();
    auto e = d.find((*w)[1]);
    return e && e->secure;
}

Outcome Commands::act(bool ok) {
    if (!ok) return refuse(driver_.lastError().empty() ? "that did not work here" : driver_.lastError());
    if (!settle()) return interruptedOutcome();
    return {.message = openedSinceLastCommand()};
}

std::string Commands::openedSinceLastCommand() {
    const auto opened = ui::AppUI::shared().openedURLs();
    std::string lines;
    for (std::size_t i = std::min(openedShown_, opened.size()); i < opened.size(); ++i)
        lines += (lines.empty() ? "" : "\n") + fmt::format("(opened in the browser: {})", opened[i]);
    openedShown_ = opened.size();
    return lines;
}

Outcome Commands::run(const std::string& line) {
    std::string why;
    auto parsed = splitWords(line, &why);
    if (!parsed) return refuse(why);
    const auto& w = *parsed;
    if (w.empty()) return {};
    const std::string& cmd = w[0];
    const std::size_t given = w.size() - 1;
    // The arguments a command takes: a refusal with its usage when they do not fit.
    auto args = [&](std::size_t least, std::size_t most, const char* usage) -> std::optional<Outcome> {
        if (given >= least && given <= most) return std::nullopt;
        if (most == 0) return refuse(fmt::format("{} takes no arguments", cmd));
        if (given > most && most == 1)
            return refuse(fmt::format("{} takes one argument; quote a text with blanks (usage: {})", cmd, usage));
        return refuse(fmt::format("usage: {}", usage));
    };

    if (cmd == "help" || cmd == "?") {
        if (auto u = args(0, 0, "help")) return *u;
        return {true, help()};
    }
    if (cmd == "quit" || cmd == "exit") {
        if (auto u = args(0, 0, "quit")) return *u;
        return {true, "", true};
    }
    if (cmd == "show") {
        if (auto u = args(0, 0, "show")) return *u;
        return {};
    }
    if (cmd == "tap") {
        if (auto u = args(1, 1, "tap LABEL")) return *u;
        return act(driver_.tap(w[1]));
    }
    if (cmd == "type") {
        if (auto u = args(1, SIZE_MAX, "type FIELD TEXT...")) return *u;
        std::string text = join(w.begin() + 2, w.end(), " ");
        if (given == 1) {
            auto d = driver_.drawing();
            auto e = d.find(w[1]);
            if (!e || !e->secure || !askSecret)
                return refuse("type needs the text: type FIELD TEXT... (clear FIELD empties a field)");
            auto secret = askSecret((e->names.empty() ? w[1] : e->names.front()) + ": ");
            if (!secret) return interruptedOutcome();
            text = *secret;
        }
        return act(driver_.replaceText(w[1], text));
    }
    if (cmd == "clear") {
        if (auto u = args(1, 1, "clear FIELD")) return *u;
        return act(driver_.clearText(w[1]));
    }
    if (cmd == "return") {
        if (auto u = args(1, 1, "return FIELD")) return *u;
        return act(driver_.pressReturn(w[1]));
    }
    if (cmd == "swipe") {
        if (auto u = args(1, 2, "swipe [LABEL] left|right|up|down")) return *u;
        static const std::map<std::string, ui::SwipeDirection> directions{{"left", ui::SwipeDirection::Left},
                                                                          {"right", ui::SwipeDirection::Right},
                                                                          {"up", ui::SwipeDirection::Up},
                                                                          {"down", ui::SwipeDirection::Down}};
        if (given == 1) {
            auto it = directions.find(w[1]);
            if (it != directions.end()) return act(driver_.swipe("", it->second));
            return act(driver_.swipe(w[1], ui::SwipeDirection::Left));
        }
        auto it = directions.find(w[2]);
        if (it == directions.end()) return refuse("swipe goes left, right, up or down");
        return act(driver_.swipe(w[1], it->second));
    }
    if (cmd == "scroll") {
        if (auto u = args(1, 2, "scroll [LABEL] up|down|top|bottom")) return *u;
        using S = ui::Driver::Scroll;
        static const std::map<std::string, S> places{
            {"up", S::Up}, {"down", S::Down}, {"top", S::Top}, {"bottom", S::Bottom}};
        auto it = places.find(w.back());
        if (it == places.end()) return refuse("scroll goes up, down, top or bottom");
        return act(driver_.scroll(it->second, given == 2 ? w[1] : ""));
    }
    if (cmd == "pull") {
        if (auto u = args(0, 0, "pull")) return *u;
        return act(driver_.pullToRefresh());
    }
    if (cmd == "back") {
        if (auto u = args(0, 0, "back")) return *u;
        return act(driver_.back());
    }
    if (cmd == "menu") {
        if (auto u = args(0, 0, "menu")) return *u;
        if (!app_->revealBlock() || (app_->loginView() && app_->loginView()->isOnScreen()))
            return refuse("the menu is not reachable from this screen");
        app_->revealBlock()();
        return act(true);
    }
    if (cmd == "alert") {
        if (auto u = args(1, 1, "alert BUTTON")) return *u;
        return act(driver_.answerAlert(w[1]));
    }
    if (cmd == "background" || cmd == "foreground") {
        if (auto u = args(0, 0, "background | foreground")) return *u;
        auto& application = platform::Application::shared();
        bool toBackground = cmd == "background";
        if ((application.applicationState() == platform::ApplicationState::Background) == toBackground)
            return refuse(fmt::format("the app is already in the {}", cmd));
        application.setApplicationState(toBackground ? platform::ApplicationState::Background
                                                     : platform::ApplicationState::Active);
        if (!settle()) return interruptedOutcome();
        return {true, toBackground ? "The app is in the background." : "The app is in the foreground."};
    }
    if (cmd == "fetch") {
        if (auto u = args(0, 0, "fetch")) return *u;
        // Completed on whichever queue ends the fetch.
        auto result = std::make_shared<std::atomic<int>>(-1);
        if (!platform::Application::shared().performBackgroundFetch([result](int r) { result->store(r); }))
            return refuse("the app takes no background fetch now");
        // The fetch ends on the camera-roll check's queue; the loop runs until it has.
        const auto until = SteadyClock::now() + std::chrono::seconds(60);
        while (!platform::MainLoop::main().runUntil([&] { return result->load() >= 0; }, std::chrono::milliseconds(50)))
            if (stopped() || SteadyClock::now() >= until) break;
        if (result->load() < 0)
            return stopped() ? interruptedOutcome() : refuse("the background fetch did not end within 60 s");
        if (!settle()) return interruptedOutcome();
        static const std::map<int, std::string> results{{platform::Application::kFetchResultNewData, "new data"},
                                                        {platform::Application::kFetchResultNoData, "no data"},
                                                        {platform::Application::kFetchResultFailed, "failed"}};
        auto it = results.find(result->load());
        return {true,
                fmt::format("Background fetch: {}.", it == results.end() ? std::to_string(result->load()) : it->second)};
    }
    if (cmd == "badge") {
        if (auto u = args(0, 0, "badge")) return *u;
        const auto n = platform::Application::shared().applicationIconBadgeNumber();
        return {true, n > 0 ? fmt::format("The app's icon shows {}.", n) : "The app's icon shows no badge."};
    }
    if (cmd == "photo") {
        if (auto u = args(1, 2, "photo FILE [NAME]")) return *u;
        return photo(w);
    }
    if (cmd == "camera") {
        if (auto u = args(1, 1, "camera FILE")) return *u;
        const auto file = withHome(w[1]);
        std::error_code ec;
        if (fs::is_directory(file, ec)) return refuse(fmt::format("{} is a folder; camera takes a JPEG file", file));
        if (!fs::is_regular_file(file, ec)) return refuse(fmt::format("no such file: {}", file));
        std::ifstream in(file, std::ios::binary);
        platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) return refuse(fmt::format("cannot read {}", file));
        return act(driver_.takePicture(std::move(bytes)));
    }
    if (cmd == "open") {
        if (auto u = args(1, 1, "open FILE")) return *u;
        const auto file = withHome(w[1]);
        std::error_code ec;
        if (fs::is_directory(file, ec)) return refuse(fmt::format("{} is a folder; open takes a file", file));
        if (!fs::is_regular_file(file, ec)) return refuse(fmt::format("no such file: {}", file));
        const auto url = platform::Url::fileUrl(fs::absolute(file, ec).lexically_normal().string());
        if (!app_->openURL(url.absoluteString(), "kavlo")) {
            (void)settle();
            return refuse(fmt::format("the app did not take {}", file));
        }
        return act(true);
    }
    if (cmd == "network") {
        if (auto u = args(1, 1, "network wifi|cellular|none")) return *u;
        static const std::map<std::string, platform::NetworkPath> paths{{"wifi", platform::NetworkPath::WiFi},
                                                                        {"cellular", platform::NetworkPath::Cellular},
                                                                        {"none", platform::NetworkPath::None}};
        auto it = paths.find(w[1]);
        if (it == paths.end()) return refuse("network is wifi, cellular or none");
        platform::Network::setPath(it->second);
        if (!settle()) return interruptedOutcome();
        return {true, fmt::format("Network: {}.", w[1])};
    }
    if (cmd == "battery") {
        if (auto u = args(1, 2, "battery LEVEL [charging|unplugged]")) return *u;
        auto level = number(w[1]);
        if (!level || *level < 0 || *level > 100 || *level != static_cast<int>(*level))
            return refuse("the battery level is a whole number from 0 to 100");
        const int percent = static_cast<int>(*level);
        auto state = platform::BatteryState::Unplugged;
        if (given == 2) {
            if (w[2] == "charging")
                state = percent == 100 ? platform::BatteryState::Full : platform::BatteryState::Charging;
            else if (w[2] != "unplugged")
                return refuse("the battery is charging or unplugged");
        }
        platform::Device::setBattery(state, static_cast<float>(percent) / 100.0f);
        if (!settle()) return interruptedOutcome();
        return {true, fmt::format("Battery: {}%.", percent)};
    }
    if (cmd == "wait") {
        if (auto u = args(1, 1, "wait SECONDS")) return *u;
        auto s = number(w[1]);
        if (!s || !(*s >= 0 && *s <= 600)) return refuse("wait takes seconds from 0 to 600");
        if (!runFor(*s)) return interruptedOutcome();
        return {};
    }
    if (cmd == "expect") {
        if (auto u = args(1, SIZE_MAX, "expect [-t SECONDS] TEXT...")) return *u;
        return expect(w);
    }
    return refuse(fmt::format("unknown command \"{}\"; type help for the list", cmd));
}

Outcome Commands::expect(const std::vector<std::string>& w) {
    double limit = kExpectDefault;
    std::size_t first = 1;
    if (w[1] == "-t") {
        auto s = w.size() > 2 ? number(w[2]) : std::nullopt;
        if (!s || !(*s >= 0 && *s <= 600)) return refuse("expect -t takes seconds from 0 to 600");
        limit = *s;
        first = 3;
    }
    if (first >= w.size()) return refuse("usage: expect [-t SECONDS] TEXT...");
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(limit));
    for (;;) {
        const auto screen = driver_.screen();
        std::vector<std::string> missing;
        for (auto it = w.begin() + static_cast<std::ptrdiff_t>(first); it != w.end(); ++it)
            if (screen.find(*it) == std::string::npos) missing.push_back(quoted(*it));
        if (missing.empty()) return {};
        if (SteadyClock::now() >= deadline)
            return refuse(fmt::format("{} did not show within {:g} s", join(missing.begin(), missing.end(), " and "),
                                      limit));
        if (!runFor(0.05)) return interruptedOutcome();
    }
}

Outcome Commands::photo(const std::vector<std::string>& w) {
    const std::string file = withHome(w[1]);
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (!fs::exists(status)) return refuse(fmt::format("no such file: {}", file));
    if (fs::is_directory(status)) return refuse(fmt::format("{} is a folder; photo takes a photo or video file", file));
    if (!fs::is_regular_file(status)) return refuse(fmt::format("{} is not a regular file", file));
    const auto name = w.size() > 2 ? w[2] : fs::path(file).filename().string();
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return refuse("the name must be a plain file name");
    if (platform::PhotoLibrary::assetTypeForFileName(name).empty()) {
        const auto taken = platform::PhotoLibrary::takenExtensions();
        return refuse(fmt::format("the camera roll takes only photos and videos ({}); {} is neither",
                                  join(taken.begin(), taken.end(), ", "), name));
    }
    const fs::path roll = platform::PhotoLibrary::root();
    fs::create_directories(roll, ec);
    const auto target = roll / name;
    if (fs::exists(target, ec)) return refuse(fmt::format("the camera roll already has {}", name));
    // Copied under a hidden name first, so the roll never shows a half-copied file.
    const auto partial = roll / (".adding-" + name);
    fs::copy_file(file, partial, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(partial, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return refuse(fmt::format("cannot copy the file: {}", ec.message()));
    }
    platform::PhotoLibrary::notifyChanged();
    if (!settle()) return interruptedOutcome();
    return {true, fmt::format("Added {} to the camera roll.", name)};
}

}  // namespace kavloapp
