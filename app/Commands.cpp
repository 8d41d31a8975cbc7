/*
 * Turns a typed line into an action on the running app and an Outcome that says what to tell the
 * person, whether to leave and whether the wait was interrupted. run splits the line, looks its
 * first word up in the static table, checks the argument count and calls the handler. Handlers
 * that drive the screen hand the driver's answer to act, which lets the main loop settle and then
 * reports newly opened addresses. settle and runFor pump that loop themselves and poll the
 * interrupted callback between turns. quitWarned_ and openedShown_ are the state carried from one
 * line to the next, and the same table also writes the help.
 */
#include "Commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include "platform/ui/Modals.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "upload/Uploader.h"
#include "viewcontrollers/KAppDelegate.h"
#include "viewcontrollers/RootViewController.h"

namespace fs = std::filesystem;

namespace kavloapp {

namespace {

using SteadyClock = std::chrono::steady_clock;

Outcome refuse(std::string why) {
    return Outcome{false, std::move(why)};
}

// Not ok and not a quit, but marked interrupted, so that the caller can tell a stopped command
// from a refused one.
Outcome interruptedOutcome() {
    return Outcome{false, "interrupted", false, true};
}

// Takes a range rather than a whole vector so that a caller can skip leading words, as type does
// with the command and its field. An empty range gives an empty text.
std::string join(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to,
                 const std::string& between) {
    std::string out;
    for (auto it = from; it != to; ++it) out += (it == from ? "" : between) + *it;
    return out;
}

// A number that is the whole word, or none.
std::optional<double> number(const std::string& word) {
    // stod throws both for a word that starts with no number and for one out of a double's range;
    // either way the answer is none.
    try {
        std::size_t used = 0;
        double v = std::stod(word, &used);
        // stod stops at the first character that does not fit, so "5s" is read as 5 with one
        // character used out of two, and is turned down here. It also accepts "nan" and "inf",
        // which is why callers must still check the range.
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
    // Only the person's own home is expanded: "~/a.jpg" becomes the value of HOME followed by
    // "/a.jpg", while "~bob/a.jpg" stays as typed. With HOME unset the name is also left alone.
    if (const char* home = std::getenv("HOME"); home && (file == "~" || file.rfind("~/", 0) == 0))
        return home + file.substr(1);
    return file;
}

}  // namespace

std::string maskedAddress(const std::string& address) {
    return platform::maskedTokens(address);
}

// Walks the line once with two pieces of state: the quote it is inside and whether a word has
// begun. Quotes only switch the state and do not end a word, so a"b c"d is the single word ab cd.
// The error text is written only when the result is none.
std::optional<std::vector<std::string>> splitWords(const std::string& line, std::string* error) {
    std::vector<std::string> words;
    std::string cur;
    // Kept apart from cur because a word can be empty: a pair of quotes with nothing between them
    // still counts as an argument, which testing cur.empty() would lose.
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
                // Goes on with the for loop, past the unquoted rules below, so blanks, # and
                // backslashes inside single quotes are ordinary characters.
                continue;
            case Quote::Double:
                if (c == '"') {
                    quote = Quote::None;
                } else if (c == '\\' && i + 1 < line.size() &&
                           (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' || line[i + 1] == '`')) {
                    // Skips the backslash and takes the character after it, so an escaped double
                    // quote does not close the text. Before other characters, as in "a\n", the
                    // backslash is kept and both characters stay.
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
            // Clearing the flag makes a run of blanks push one word only: the second blank finds
            // no word begun.
            inWord = false;
        } else if (c == '#' && !inWord) {
            // Reached only where a word could begin, so a#b stays one word while a #b leaves just
            // a.
            break;  // a comment to the end of the line
        } else if (c == '\'') {
            quote = Quote::Single;
            inWord = true;
        } else if (c == '"') {
            quote = Quote::Double;
            inWord = true;
        } else if (c == '\\') {
            // A backslash that ends the line has nothing to keep, yet it still begins a word: a
            // line of a, a blank and a backslash gives two words, the second empty.
            if (i + 1 < line.size()) cur += line[++i];
            inWord = true;
        } else {
            cur += c;
            inWord = true;
        }
    }
    // Checked before the last word is pushed, so a line with an open quote gives no words at all
    // rather than a partial command.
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

namespace {

constexpr std::size_t kHelpWidth = 80;  // the help fits a terminal of 80 columns
// The column, counted from 0, where the text beside a name starts; 80 - 25 leaves 55 columns for
// each line of that text.
constexpr std::size_t kUsageColumn = 25;

// The words of a text laid in lines of at most `width` columns (a word longer than a
// line stands alone).
std::vector<std::string> fill(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const auto word = text.substr(at, end - at);
        // Steps over the blank. After the last word this goes past the end of the text, which ends
        // the loop.
        at = end + 1;
        // Two blanks in a row give an empty word; dropping it lays them out as one.
        if (word.empty()) continue;
        // The 1 is the blank that would join the word to the line: with a width of 55, a line of
        // 50 takes a word of 4 (50 + 1 + 4 = 55) but not one of 5. The test for an empty line lets
        // an overlong word through, since no later line would hold it either.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The labels the drawings put in brackets, and what they name.
const std::pair<const char*, const char*> kLabels[] = {
    {"c1, c2, ...", "the controls of the screen in their order (c3.0, c3.1: the segments of c3)"},
    {"r0.2", "row 2 of section 0 of the list (r0.2.1: the first control in it)"},
    {"m0.2, mc1",
     "the menu's rows and controls: the menu numbers its own, so the screen's labels stay the same while the menu "
     "is open"},
    {"back, L1, R1, T1", "the bar's back button, its left and right items, the toolbar's"},
    {"status", "the status bar (a tap scrolls the list to its top)"},
    {"pull", "the list's refresh control"},
    {"a1, f1", "the alert's buttons and fields"},
    {"done, cancel", "the buttons of a preview, a player and the open-in menu"},
    {"prev, next", "the photo browser's arrows (back leaves it)"},
};

}  // namespace

std::string helpParagraph(const std::string& text) {
    std::string out;
    for (const auto& l : fill(text, kHelpWidth)) out += l + "\n";
    return out;
}

std::string helpEntry(const std::string& name, const std::string& text) {
    std::string out;
    std::string head = "  " + name;
    // At least one blank must stay between the name and its text, so the indented name may take 24
    // columns. "tap LABEL" takes 11 with its indent and is padded by 14; the usage of scroll takes
    // 35 and gets a line of its own.
    if (head.size() + 1 > kUsageColumn) {
        out += head + "\n";
        head.clear();
    }
    for (const auto& l : fill(text, kHelpWidth - kUsageColumn)) {
        out += (head.empty() ? std::string(kUsageColumn, ' ') : head + std::string(kUsageColumn - head.size(), ' ')) +
               l + "\n";
        // The name stands on the first line only; once it is cleared, the following lines are
        // indented by the full column instead.
        head.clear();
    }
    return out;
}

std::string Commands::help() {
    std::string out = helpParagraph(
        "Commands (words are split as a shell splits them: quote a text with blanks, \"Log In\" or 'Log In'; # "
        "starts a comment):");
    for (const auto& c : table()) out += helpEntry(c.usage, c.help);
    out += "\nLabels, in brackets before what they name:\n";
    for (const auto& [label, meaning] : kLabels) out += helpEntry(label, meaning);
    out += helpParagraph(
        "Instead of its label, an element can be named by its text or by what is drawn for it (\"< Pictures\", "
        "\"<Log In>\"), a field by its placeholder, a row by its name; a piece of a text names the element showing "
        "it, and a piece that several texts hold is refused with their labels.");
    out.pop_back();  // the caller ends the text
    return out;
}

// Pumps the main loop for the given time and answers false if the person interrupts it. The
// deadline is tested after the pump, so even 0 seconds gives the app one turn.
bool Commands::runFor(double seconds) {
    auto& loop = platform::MainLoop::main();
    const auto until =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        if (stopped()) return false;
        loop.pump();
        auto now = SteadyClock::now();
        if (now >= until) return true;
        // Sleeps in steps of at most 5 ms, and no longer than the time left, so that posted work
        // and an interruption are noticed soon without spinning.
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(until - now, std::chrono::milliseconds(5)));
    }
}

// Repeats pump and check until the screen is calm. True covers both a calm screen and a spent cap,
// so a caller cannot tell them apart; false means only that the person interrupted.
bool Commands::settle(double cap) {
    using namespace std::chrono_literals;
    // How long the loop must stay calm while work runs elsewhere in the process (work
    // handed over between threads arrives within it), and how soon a timer must be due
    // to be waited for.
    constexpr auto kQuiet = 30ms;
    constexpr auto kTimerHorizon = 500ms;
    auto& loop = platform::MainLoop::main();
    const auto until =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(cap));
    // When the loop last became calm; meaningful only while calm is set.
    bool wasCalm = false;
    SteadyClock::time_point calmSince{};
    // Work the interface handed over and has not got back (read before the loop runs as
    // well as after: work that ends meanwhile posts what it hands back before it stops
    // counting, so the pump runs it): of the requests, those a screen on display waits
    // for. A request no screen there waits for (a download of a screen left behind, one
    // started for no screen) is the client's business, not the command's. A listing of
    // the folder a screen on display shows is that screen's, whoever asked for it.
    auto handedOver = [] {
        return platform::mainThreadWorkPending() > 0 || platform::HttpActivity::awaitedBy(ui::isInReach) > 0 ||
               kavlo::RootViewController::listingAwaitedOnDisplay();
    };
    // Nothing queued, running or in flight anywhere in the process.
    auto idle = [] { return platform::tasksInFlight() == 0 && platform::HttpActivity::inFlight() == 0; };
    while (SteadyClock::now() < until) {
        if (stopped()) return false;
        const bool handedBefore = handedOver(), idleBefore = idle();
        // Counted before the pump and compared after it, so a change means interface work ran in
        // this very turn and may have altered the screen or started more work.
        const auto runs = loop.interfaceTasksRun();
        loop.pump();
        // What background work posts (a running upload's progress) does not keep the
        // command waiting; what the interface's own work posts does.
        const bool ranInterface = loop.interfaceTasksRun() != runs;
        // Empty when no one-shot timer is set. A timer due in 200 ms is waited for; one due in 2 s
        // is not, or each command would hold on for it.
        const auto due = loop.nextOneShotDue();
        const bool timerSoon = due && *due - platform::clock().monotonic() < kTimerHorizon;
        // An overlay told to hide is part of the screen the command draws: it is waited for.
        const bool calm = !ranInterface && !handedBefore && !handedOver() && ui::View::pendingAnimations() == 0 &&
                          !timerSoon && ui::ProgressHUD::hidesPending() == 0;
        // Nothing else runs in the process: nothing can arrive later, the screen is drawn.
        if (calm && idleBefore && idle()) return true;
        const auto now = SteadyClock::now();
        // One turn that is not calm throws the quiet spell away. If the loop is calm from 0 ms and
        // an interface task runs at 20 ms, the 30 ms are counted again from the next calm turn.
        if (!calm) {
            wasCalm = false;
        } else if (!wasCalm) {
            wasCalm = true;
            calmSince = now;
        } else if (now - calmSince >= kQuiet) {
            return true;
        }
        std::this_thread::sleep_for(calm ? 2ms : 1ms);
    }
    // The cap ran out with something still pending. This is no failure: the command ends and the
    // screen stands as it is by now.
    return true;
}

bool Commands::typesIntoSecureField(const std::string& line) {
    // Uses the same splitter as run, so quoted labels are understood alike. A line that does not
    // split, or has no field, types nothing and answers false.
    auto w = splitWords(line);
    if (!w || w->size() < 2 || (*w)[0] != "type") return false;
    // The field is looked up in the screen as it is at this moment, so the question has to be
    // asked before the line is run: the command may change the screen and take the field away.
    auto d = driver_.drawing();
    auto e = d.find((*w)[1]);
    return e && e->secure;
}

// The common ending of commands that act on the screen. The action has already happened when this
// is entered, as the driver's call is the argument; only its result, the settling and the message
// are dealt with here.
Outcome Commands::act(bool ok) {
    if (!ok) return refuse(driver_.lastError().empty() ? "that did not work here" : driver_.lastError());
    if (!settle()) return interruptedOutcome();
    // Comes after settling because an address may be opened by work the action only started. An
    // interrupted command returns before this, so what it opened is reported by the next command
    // that gets here.
    return {.message = openedSinceLastCommand()};
}

std::string Commands::openedSinceLastCommand() {
    const auto opened = ui::AppUI::shared().openedURLs();
    std::string lines;
    // Starts at the first address not yet told: with 2 shown and 3 in the list, only the one at
    // index 2 is printed. The min keeps the start within the list should it be shorter than the
    // count remembered.
    for (std::size_t i = std::min(openedShown_, opened.size()); i < opened.size(); ++i)
        lines += (lines.empty() ? "" : "\n") + fmt::format("(opened in the browser: {})", maskedAddress(opened[i]));
    openedShown_ = opened.size();
    return lines;
}

Outcome Commands::run(const std::string& line) {
    std::string why;
    auto parsed = splitWords(line, &why);
    if (!parsed) return refuse(why);
    const auto& w = *parsed;
    // A blank line or one holding only a comment is a success without a message, and it leaves the
    // quit warning as it was.
    if (w.empty()) return {};
    const std::string& name = w[0];
    const auto& commands = table();
    auto c = std::find_if(commands.begin(), commands.end(),
                          [&](const Command& x) { return name == x.name || (x.alias && name == x.alias); });
    if (c == commands.end()) return refuse(fmt::format("unknown command \"{}\"; type help for the list", name));
    // The arguments it takes: a refusal with its usage when they do not fit.
    const std::size_t given = w.size() - 1;
    // Handlers index their words without checking, so these bounds are what makes w[1] valid in
    // every command whose least is 1. Raising what a handler reads means raising its least as
    // well.
    if (given < c->least || given > c->most) {
        if (c->most == 0) return refuse(fmt::format("{} takes no arguments", name));
        // Most often a text typed without quotes: tap Log In gives two arguments where one is
        // taken, so the answer hints at quoting before it shows the usage.
        if (given > c->most && c->most == 1)
            return refuse(fmt::format("{} takes one argument; quote a text with blanks (usage: {})", name, c->usage));
        return refuse(fmt::format("usage: {}", c->usage));
    }
    // Any other command that gets this far withdraws the warning, so the next quit warns again.
    // Lines refused above, such as an unknown command, do not reach this and keep it.
    if (name != "quit" && name != "exit") quitWarned_ = false;
    return c->handler(*this, w);
}

// Built once, at the first call, and shared by run and help. The handlers are lambdas without
// captures, as the table holds plain function pointers; being written inside a member function,
// they may use the private members of Commands.
const std::vector<Command>& Commands::table() {
    using Words = const std::vector<std::string>&;
    constexpr auto any = SIZE_MAX;
    static const std::vector<Command> commands{
        {"tap", nullptr, "tap LABEL", 1, 1,
         "tap a button, row, tab or bar item by its label or text; a row beyond the fold of a list is scrolled "
         "into view first",
         [](Commands& c, Words w) { return c.act(c.driver_.tap(w[1])); }},
        {"type", nullptr, "type FIELD TEXT...", 1, any,
         "put the rest of the line in a field, in place of what it held; with no text, a password field asks for "
         "it without echo",
         [](Commands& c, Words w) {
             // Words typed without quotes are joined by one blank each, so type c1 a   b puts "a
             // b" in the field; quoting keeps the blanks. With no text given the range is empty.
             std::string text = join(w.begin() + 2, w.end(), " ");
             // Tests the number of words, not whether the text is empty: type c1 "" has three
             // words and goes straight to the driver with an empty text.
             if (w.size() == 2) {
                 auto d = c.driver_.drawing();
                 auto e = d.find(w[1]);
                 if (!e || !e->secure || !c.askSecret)
                     return refuse("type needs the text: type FIELD TEXT... (clear FIELD empties a field)");
                 // The prompt shows the field's first name when it has one, otherwise the label as
                 // it was typed.
                 auto secret = c.askSecret((e->names.empty() ? w[1] : e->names.front()) + ": ");
                 if (!secret) return interruptedOutcome();
                 text = *secret;
             }
             return c.act(c.driver_.replaceText(w[1], text));
         }},
        {"clear", nullptr, "clear FIELD", 1, 1, "empty a field",
         [](Commands& c, Words w) { return c.act(c.driver_.clearText(w[1])); }},
        {"return", nullptr, "return FIELD", 1, 1, "press the keyboard's return (or search) key in a field",
         [](Commands& c, Words w) { return c.act(c.driver_.pressReturn(w[1])); }},
        {"scroll", nullptr, "scroll [LABEL] up|down|top|bottom", 1, 2,
         "scroll the list on screen (or the one holding LABEL) a page up or down, or to its top or bottom",
         [](Commands& c, Words w) {
             using S = ui::Driver::Scroll;
             static const std::map<std::string, S> places{
                 {"up", S::Up}, {"down", S::Down}, {"top", S::Top}, {"bottom", S::Bottom}};
             // The place is the last word whether or not a label stands before it: scroll down and
             // scroll r0.2 down both find it here.
             auto it = places.find(w.back());
             if (it == places.end()) return refuse("scroll goes up, down, top or bottom");
             return c.act(c.driver_.scroll(it->second, w.size() == 3 ? w[1] : ""));
         }},
        {"swipe", nullptr, "swipe [LABEL] left|right|up|down", 1, 2,
         "swipe as a finger does: sideways on a row opens (right) or closes (left) its drawer, LABEL alone opens "
         "it; up or down scrolls the list (up shows the rows below)",
         [](Commands& c, Words w) {
             static const std::map<std::string, ui::SwipeDirection> directions{{"left", ui::SwipeDirection::Left},
                                                                               {"right", ui::SwipeDirection::Right},
                                                                               {"up", ui::SwipeDirection::Up},
                                                                               {"down", ui::SwipeDirection::Down}};
             if (w.size() == 2) {
                 // A single argument is tried as a direction first, so swipe up scrolls the list,
                 // and only a word that is no direction is taken as a row's label.
                 auto it = directions.find(w[1]);
                 if (it != directions.end()) return c.act(c.driver_.swipe("", it->second));
                 // A row alone: the swipe that opens its drawer.
                 return c.act(c.driver_.swipe(w[1], ui::SwipeDirection::Right));
             }
             auto it = directions.find(w[2]);
             if (it == directions.end()) return refuse("swipe goes left, right, up or down");
             return c.act(c.driver_.swipe(w[1], it->second));
         }},
        {"pull", nullptr, "pull", 0, 0, "pull the list down to refresh",
         [](Commands& c, Words) { return c.act(c.driver_.pullToRefresh()); }},
        {"back", nullptr, "back", 0, 0, "go back one screen",
         [](Commands& c, Words) { return c.act(c.driver_.back()); }},
        {"menu", nullptr, "menu", 0, 0, "open or close the sidebar menu",
         [](Commands& c, Words) {
             if (!c.app_->revealBlock() || (c.app_->loginView() && c.app_->loginView()->isOnScreen()))
                 return refuse("the menu is not reachable from this screen");
             // The first call gets the block and the second runs it. It gives no result to pass
             // on, so act is told that it worked and goes on to settle.
             c.app_->revealBlock()();
             return c.act(true);
         }},
        {"alert", nullptr, "alert BUTTON", 1, 1, "answer the alert on screen",
         [](Commands& c, Words w) { return c.act(c.driver_.answerAlert(w[1])); }},
        {"background", nullptr, "background", 0, 0, "send the app to the background",
         [](Commands& c, Words) { return c.moveApp(true); }},
        {"foreground", nullptr, "foreground", 0, 0, "bring the app back from the background",
         [](Commands& c, Words) { return c.moveApp(false); }},
        {"fetch", nullptr, "fetch", 0, 0, "let the system wake the app for a background fetch and tell its result",
         [](Commands& c, Words) { return c.fetch(); }},
        {"badge", nullptr, "badge", 0, 0, "tell the number the app's icon shows on the home screen",
         [](Commands&, Words) {
             const auto n = platform::Application::shared().applicationIconBadgeNumber();
             return Outcome{true,
                            n > 0 ? fmt::format("The app's icon shows {}.", n) : "The app's icon shows no badge."};
         }},
        {"photo", nullptr, "photo FILE [NAME]", 1, 2, "add a photo or video file to the camera roll",
         [](Commands& c, Words w) { return c.photo(w); }},
        {"camera", nullptr, "camera FILE", 1, 1, "take the picture in FILE (a JPEG) with the camera on screen",
         [](Commands& c, Words w) {
             const auto file = withHome(w[1]);
             std::error_code ec;
             // The error code overloads keep a missing or unreadable path from throwing; such a
             // path answers false here and is refused by the next check.
             if (fs::is_directory(file, ec))
                 return refuse(fmt::format("{} is a folder; camera takes a JPEG file", file));
             if (!fs::is_regular_file(file, ec)) return refuse(fmt::format("no such file: {}", file));
             std::ifstream in(file, std::ios::binary);
             // The extra parentheses around the first iterator keep this from being read as the
             // declaration of a function.
             platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             // A file that could not be opened leaves the stream failed without reaching its end;
             // it is refused here instead of handing the driver an empty picture.
             if (!in && !in.eof()) return refuse(fmt::format("cannot read {}", file));
             return c.act(c.driver_.takePicture(std::move(bytes)));
         }},
        {"open", nullptr, "open FILE", 1, 1, "hand FILE to the app as another app would: it asks where to upload it",
         [](Commands& c, Words w) {
             const auto file = withHome(w[1]);
             std::error_code ec;
             if (fs::is_directory(file, ec)) return refuse(fmt::format("{} is a folder; open takes a file", file));
             if (!fs::is_regular_file(file, ec)) return refuse(fmt::format("no such file: {}", file));
             // A file address needs an absolute path, while the person may type one relative to
             // the current folder. Normalizing works on the text alone: /tmp/../a.jpg becomes
             // /a.jpg without following links.
             const auto url = platform::Url::fileUrl(fs::absolute(file, ec).lexically_normal().string());
             // On a refusal the loop still settles, so that whatever the attempt put on the screen
             // is finished. That result is dropped because the refusal is the answer either way.
             if (!c.app_->openURL(url.absoluteString(), "kavlo")) {
                 (void)c.settle();
                 return refuse(fmt::format("the app did not take {}", file));
             }
             return c.act(true);
         }},
        {"network", nullptr, "network wifi|cellular|none", 1, 1, "set the network the device is on",
         [](Commands& c, Words w) {
             static const std::map<std::string, platform::NetworkPath> paths{
                 {"wifi", platform::NetworkPath::WiFi},
                 {"cellular", platform::NetworkPath::Cellular},
                 {"none", platform::NetworkPath::None}};
             auto it = paths.find(w[1]);
             if (it == paths.end()) return refuse("network is wifi, cellular or none");
             platform::Network::setPath(it->second);
             if (!c.settle()) return interruptedOutcome();
             return Outcome{true, fmt::format("Network: {}.", w[1])};
         }},
        {"battery", nullptr, "battery LEVEL [charging|unplugged]", 1, 2, "set the battery: a level from 0 to 100",
         [](Commands& c, Words w) {
             auto level = number(w[1]);
             if (!level || *level < 0 || *level > 100 || *level != static_cast<int>(*level))
                 return refuse("the battery level is a whole number from 0 to 100");
             const int percent = static_cast<int>(*level);
             auto state = platform::BatteryState::Unplugged;
             if (w.size() == 3) {
                 if (w[2] == "charging")
                     state = percent == 100 ? platform::BatteryState::Full : platform::BatteryState::Charging;
                 else if (w[2] != "unplugged")
                     return refuse("the battery is charging or unplugged");
             }
             // The device takes the level as a fraction, so 80 is handed over as 0.8.
             platform::Device::setBattery(state, static_cast<float>(percent) / 100.0f);
             if (!c.settle()) return interruptedOutcome();
             return Outcome{true, fmt::format("Battery: {}%.", percent)};
         }},
        {"wait", nullptr, "wait SECONDS", 1, 1, "let the app run",
         [](Commands& c, Words w) {
             auto s = number(w[1]);
             // Written as a negated range on purpose: "nan" parses as a number, and since its
             // comparisons are all false, this form refuses it where testing for less than 0 or
             // more than 600 would let it pass.
             if (!s || !(*s >= 0 && *s <= 600)) return refuse("wait takes seconds from 0 to 600");
             if (!c.runFor(*s)) return interruptedOutcome();
             return Outcome{};
         }},
        {"expect", nullptr, "expect [-t SECONDS] TEXT...", 1, any,
         "fail unless the screen shows every text within the time (5 s unless given)",
         [](Commands& c, Words w) { return c.expect(w); }},
        {"show", nullptr, "show", 0, 0, "draw the screen again", [](Commands&, Words) { return Outcome{}; }},
        {"help", "?", "help", 0, 0, "this text",
         [](Commands&, Words) {
             return Outcome{true, help()};
         }},
        {"quit", "exit", "quit", 0, 0,
         "leave (Ctrl-D too; Ctrl-C cancels the line or stops a command); while a file is not uploaded yet or is "
         "being removed, the first quit says what becomes of it and a second leaves",
         [](Commands& c, Words) { return c.quit(); }},
    };
    return commands;
}

Outcome Commands::moveApp(bool toBackground) {
    auto& application = platform::Application::shared();
    // Compares two truths: whether the app is in the background and whether it should be. Equal
    // means there is nothing to change. A state other than Background counts as the foreground
    // here.
    if ((application.applicationState() == platform::ApplicationState::Background) == toBackground)
        return refuse(fmt::format("the app is already in the {}", toBackground ? "background" : "foreground"));
    application.setApplicationState(toBackground ? platform::ApplicationState::Background
                                                 : platform::ApplicationState::Active);
    if (!settle()) return interruptedOutcome();
    return {true, toBackground ? "The app is in the background." : "The app is in the foreground."};
}

Outcome Commands::fetch() {
    // Completed on whichever queue ends the fetch.
    auto result = std::make_shared<std::atomic<int>>(-1);
    if (!platform::Application::shared().performBackgroundFetch([result](int r) { result->store(r); }))
        return refuse("the app takes no background fetch now");
    // The fetch ends on the camera-roll check's queue; the loop runs until it has.
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    // Waits in slices of 50 ms so that an interruption and the 60 s limit are looked at between
    // them, while the loop keeps running for the fetch.
    while (!platform::MainLoop::main().runUntil([&] { return result->load() >= 0; }, std::chrono::milliseconds(50)))
        if (stopped() || SteadyClock::now() >= until) break;
    // Reads the result again instead of trusting how the loop ended: a fetch that finished just as
    // the time ran out still counts.
    if (result->load() < 0)
        return stopped() ? interruptedOutcome() : refuse("the background fetch did not end within 60 s");
    if (!settle()) return interruptedOutcome();
    static const std::map<int, std::string> results{{platform::Application::kFetchResultNewData, "new data"},
                                                    {platform::Application::kFetchResultNoData, "no data"},
                                                    {platform::Application::kFetchResultFailed, "failed"}};
    // A result outside the three known ones is shown as its bare number.
    auto it = results.find(result->load());
    return {true,
            fmt::format("Background fetch: {}.", it == results.end() ? std::to_string(result->load()) : it->second)};
}

Outcome Commands::quit() {
    // Leaving stops a body going out (it is sent again at the next start) and leaves every
    // other upload where it is (it goes on at the next start): the first quit says what
    // becomes of each file not uploaded yet, and of each removal whose end is not known.
    using Kind = kavlo::Uploader::UploadStatus::Kind;
    std::vector<std::string> sending, preparing, waiting, forPerson, removed;
    // Without an engine there are no uploads to speak of; the lists stay empty and quit leaves at
    // once.
    if (auto engine = kavlo::Uploader::engine())
        for (const auto& s : engine->statuses()) {
            const auto name = quoted(s.name);
            // The reason is added only for files that wait, for a service or for the person: those
            // read "a.jpg" (reason), the others just the quoted name.
            const auto named = s.reason.empty() ? name : name + " (" + s.reason + ")";
            switch (s.kind) {
                case Kind::Sending:
                    sending.push_back(name);
                    break;
                case Kind::UnderWay:
                    preparing.push_back(name);
                    break;
                case Kind::WaitsForService:
                    waiting.push_back(named);
                    break;
                case Kind::WaitsForPerson:
                    forPerson.push_back(named);
                    break;
                case Kind::BeingRemoved:
                    removed.push_back(name);
                    break;
            }
        }
    // Leaves right away when nothing is pending, or when the warning has been given and no other
    // accepted command came after it.
    if ((sending.empty() && preparing.empty() && waiting.empty() && forPerson.empty() && removed.empty()) ||
        quitWarned_)
        return {true, "", true};
    quitWarned_ = true;
    const auto names = [](const std::vector<std::string>& v) { return join(v.begin(), v.end(), ", "); };
    // Picks the verb by the number of files, so that one file "is still uploading and starts over"
    // while two "are still uploading and start over".
    const auto one = [](const std::vector<std::string>& v, const char* singular, const char* plural) {
        return v.size() == 1 ? singular : plural;
    };
    std::vector<std::string> said;
    if (!sending.empty())
        said.push_back(fmt::format("{} {} still uploading and {} over at the next start", names(sending),
                                   one(sending, "is", "are"), one(sending, "starts", "start")));
    if (!preparing.empty())
        said.push_back(fmt::format("{} {} getting ready to upload and {} on at the next start", names(preparing),
                                   one(preparing, "is", "are"), one(preparing, "goes", "go")));
    if (!waiting.empty())
        said.push_back(fmt::format("{} {} for the network or the service and {} on at the next start", names(waiting),
                                   one(waiting, "waits", "wait"), one(waiting, "goes", "go")));
    // What the person was asked about is kept for this run only: the next start tries it again.
    if (!forPerson.empty())
        said.push_back(fmt::format("{} {} not uploaded and {} on at the next start", names(forPerson),
                                   one(forPerson, "is", "are"), one(forPerson, "goes", "go")));
    if (!removed.empty())
        said.push_back(fmt::format("{} {} being removed; whether {} reached the service is checked at the next start",
                                   names(removed), one(removed, "is", "are"), one(removed, "it", "they")));
    const auto all = join(said.begin(), said.end(), "; ");
    // The warning is an ok outcome with quit unset, so the message is told and the program goes
    // on. Only a body going out is cut off by leaving, hence the shorter ending when nothing is
    // being sent.
    if (sending.empty()) return {true, fmt::format("{}; quit again to leave now.", all)};
    // With the sending files alone in the message, "it" or "them" is clear. Once other groups are
    // named too, the pronoun could mean any of them, so the uploads are named instead.
    return {true,
            fmt::format("{}; quit again to leave now, which stops {}.", all,
                        said.size() == 1 ? one(sending, "it", "them") : one(sending, "the upload", "the uploads"))};
}

Outcome Commands::expect(const std::vector<std::string>& w) {
    double limit = kExpectDefault;
    // Index of the first text to look for: 1 after the command's name, or 3 once -t and its
    // seconds are taken off.
    std::size_t first = 1;
    if (w[1] == "-t") {
        auto s = w.size() > 2 ? number(w[2]) : std::nullopt;
        if (!s || !(*s >= 0 && *s <= 600)) return refuse("expect -t takes seconds from 0 to 600");
        limit = *s;
        first = 3;
    }
    // Catches expect -t 10, which passes the count check in run but names no text to wait for.
    if (first >= w.size()) return refuse("usage: expect [-t SECONDS] TEXT...");
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(limit));
    for (;;) {
        // Drawn afresh on each round, and all the texts must be found in this one drawing: two
        // that show one after the other do not satisfy the command. Each word is a text of its
        // own, so expect Log In looks for Log and for In, and quotes make it one.
        const auto screen = driver_.screen();
        std::vector<std::string> missing;
        for (auto it = w.begin() + static_cast<std::ptrdiff_t>(first); it != w.end(); ++it)
            if (screen.find(*it) == std::string::npos) missing.push_back(quoted(*it));
        if (missing.empty()) return {};
        // Tested after looking, so a limit of 0 still checks the screen once, and the refusal
        // names just the texts missing from the last drawing.
        if (SteadyClock::now() >= deadline)
            return refuse(
                fmt::format("{} did not show within {:g} s", join(missing.begin(), missing.end(), " and "), limit));
        // Lets the app run for 50 ms between looks; without this the main loop would stand still
        // and the screen could not change.
        if (!runFor(0.05)) return interruptedOutcome();
    }
}

Outcome Commands::photo(const std::vector<std::string>& w) {
    const std::string file = withHome(w[1]);
    std::error_code ec;
    // Read once and used for the three checks that follow. It follows links, so a link to a photo
    // is taken like the photo itself.
    const auto status = fs::status(file, ec);
    if (!fs::exists(status)) return refuse(fmt::format("no such file: {}", file));
    if (fs::is_directory(status)) return refuse(fmt::format("{} is a folder; photo takes a photo or video file", file));
    if (!fs::is_regular_file(status)) return refuse(fmt::format("{} is not a regular file", file));
    const auto name = w.size() > 2 ? w[2] : fs::path(file).filename().string();
    // A slash would put the copy outside the roll's own folder, and a leading dot is how the
    // unfinished copy below is hidden.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return refuse("the name must be a plain file name");
    // The kind is judged by the name the file gets in the roll, not by the source: photo scan.tmp
    // a.jpg is looked up as a.jpg.
    if (platform::PhotoLibrary::assetTypeForFileName(name).empty()) {
        const auto taken = platform::PhotoLibrary::takenExtensions();
        return refuse(fmt::format("the camera roll takes only photos and videos ({}); {} is neither",
                                  join(taken.begin(), taken.end(), ", "), name));
    }
    const fs::path roll = platform::PhotoLibrary::root();
    // An error here is not answered at once: without the folder the copy below fails as well, and
    // its error is what the person sees.
    fs::create_directories(roll, ec);
    const auto target = roll / name;
    // Must come before the copy, since the rename at the end would replace a file of that name
    // without asking.
    if (fs::exists(target, ec)) return refuse(fmt::format("the camera roll already has {}", name));
    // Copied under a hidden name first, so the roll never shows a half-copied file.
    const auto partial = roll / (".adding-" + name);
    // Overwriting is allowed for the hidden name only, so a copy left behind by a run that was cut
    // short does not block the next attempt.
    fs::copy_file(file, partial, fs::copy_options::overwrite_existing, ec);
    // Both names lie in the same folder, so this moves no data: the finished file appears under
    // its name in one step.
    if (!ec) fs::rename(partial, target, ec);
    if (ec) {
        // A separate code, because removing the partial copy would overwrite ec, whose message is
        // still needed for the refusal.
        std::error_code ignored;
        fs::remove(partial, ignored);
        return refuse(fmt::format("cannot copy the file: {}", ec.message()));
    }
    // Told only after the rename, when the file can be found under its final name; settling then
    // waits for what the app does with it.
    platform::PhotoLibrary::notifyChanged();
    if (!settle()) return interruptedOutcome();
    return {true, fmt::format("Added {} to the camera roll.", name)};
}

}  // namespace kavloapp
