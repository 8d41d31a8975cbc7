// kavlo: the client on this machine. It starts as the phone application does, draws
// the key window after every command and reads commands from the terminal, from a
// script, or piped on standard input.
//
//   kavlo [--home DIR] [--config FILE] [--resources DIR] [--script FILE]
//   kavlo --help | --version
//
// The drawings and what commands report go to standard output; kavlo's own errors and
// refusals to standard error, and so do the client's console lines (the log's, when it
// is on): the drawing is the screen. A script, or commands piped in, end at the first command
// that fails, with status 1 (130 after Ctrl-C).
#include <fmt/format.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "Commands.h"
#include "platform/Application.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/PhotoLibrary.h"
#include "platform/SandboxLock.h"
#include "platform/ui/TextRenderer.h"
#include "platform/ui/View.h"
#include "upload/CameraUploadShutdown.h"
#include "viewcontrollers/KAppDelegate.h"

#ifndef KAVLO_RESOURCE_DIR
#define KAVLO_RESOURCE_DIR "resources"
#endif

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t gInterrupted = 0;
volatile std::sig_atomic_t gResized = 0;

void onInterrupt(int) {
    gInterrupted = 1;
}
void onResize(int) {
    gResized = 1;
}

const char* const kUsage =
    "usage: kavlo [--home DIR] [--config FILE] [--resources DIR] [--script FILE]\n"
    "       kavlo --help | --version\n";

// kavlo's own line on its screen (the client's console lines go to the log).
void say(const std::string& line) {
    platform::console::write(line + "\n");
}

void complain(const std::string& what) {
    std::fprintf(stderr, "kavlo: %s\n", what.c_str());
    std::fflush(stderr);
}

// The options and the environment variables, each with what it is.
const std::pair<const char*, const char*> kOptions[] = {
    {"--home DIR", "the app's sandbox (default: KAVLO_HOME, else ~/.kavlo)"},
    {"--config FILE",
     "the service's configuration, a JSON object file (default: KAVLO_CONFIG); scripts/run.sh starts a local fake "
     "service and passes its configuration"},
    {"--resources DIR", "the resource folder (Info.json, strings)"},
    {"--script FILE", "run the commands of a file, then leave"},
    {"--help", "this text"},
    {"--version", "the version"},
};
const std::pair<const char*, const char*> kEnvironment[] = {
    {"KAVLO_HOME", "the app's sandbox folder when --home is not given"},
    {"KAVLO_CONFIG", "the configuration file when --config is not given"},
    {"KAVLO_<key>",
     "a configuration key, winning over the file (for example KAVLO_FileSystemBaseUrl, KAVLO_CameraRollPath)"},
    {"KAVLO_LOCALE", "the device's locale (en_US unless set)"},
    {"KAVLO_TIMEZONE", "the device's time zone (UTC unless set)"},
    {"KAVLO_LOG",
     "the log on standard error, with the client's own console lines (status codes, requests): off unless set to "
     "something other than \"off\""},
};

void printHelp() {
    using kavloapp::helpParagraph;
    std::string text = kUsage;
    text += "\n" + helpParagraph(
                       "Runs the Kavlocloud client on this machine and draws its screens as text. Commands come from "
                       "the terminal (with line editing and history), from a script, or piped in.");
    text += "\nOptions:\n";
    for (const auto& [option, meaning] : kOptions) text += kavloapp::helpEntry(option, meaning);
    text += "\n" + kavloapp::Commands::help() + "\n\n";
    text += helpParagraph(
        "A script, or commands piped in, end at the first command that fails: status 1, with the line, the command "
        "and the reason on standard error. Ctrl-C ends them with status 130. A sandbox that cannot be written, or a "
        "configuration that cannot be read, ends kavlo at start with status 2.");
    text += "\nEnvironment:\n";
    for (const auto& [variable, meaning] : kEnvironment) text += kavloapp::helpEntry(variable, meaning);
    std::fputs(text.c_str(), stdout);
}

// What kavlo checks before the client starts: the sandbox can be written, and the
// configuration, when one is given, can be read. The reason, when it cannot start.
std::optional<std::string> startupProblem(const std::string& home, const std::string& config) {
    std::error_code ec;
    fs::create_directories(home, ec);
    if (!ec) {
        // A file made and removed again: the folder takes what the client stores.
        const auto probe = fs::path(home) / ".kavlo-write-check";
        errno = 0;
        std::ofstream out(probe);
        out << "ok";
        out.close();
        if (!out) ec = std::error_code(errno ? errno : EACCES, std::generic_category());
        std::error_code ignored;
        fs::remove(probe, ignored);
    }
    if (ec)
        return fmt::format("cannot write to the sandbox folder {}: {} (give another with --home DIR or KAVLO_HOME)",
                           home, ec.message());
    if (!config.empty()) {
        if (!fs::is_regular_file(config, ec)) return fmt::format("no configuration file {}", config);
        if (auto wrong = platform::Config::loadFile(config)) return *wrong;
    }
    return std::nullopt;
}

// The drawings take the terminal's width when standard output is one, 80 columns otherwise.
void fitWidth() {
    struct winsize ws {};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        ui::TextRenderer::setWidth(ws.ws_col);
    else
        ui::TextRenderer::setWidth(ui::TextRenderer::kDefaultWidth);
}

void draw() {
    if (gResized) {
        gResized = 0;
        fitWidth();
    }
    platform::console::write(ui::TextRenderer::render());
}

void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read or wait returns and sees the flag
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onResize;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
}

// Reads a line from the terminal without echo; none after Ctrl-C or at the end of input.
std::optional<std::string> readSecret(const std::string& prompt) {
    // The echo goes off before the prompt shows: nothing typed after it is echoed.
    termios saved{};
    const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ICANON | ISIG;
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string text;
    bool ok = true;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR && !gInterrupted) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        if (c == '\n') break;
        text += c;
    }
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", stderr);
    if (!ok) return std::nullopt;
    return text;
}

// ---- the terminal: readline's callback interface, the main loop running meanwhile ----

struct Session {
    kavloapp::Commands* commands = nullptr;
    bool done = false;
};
Session gSession;

void onLine(char* raw) {
    if (!raw) {  // Ctrl-D on an empty line
        std::fputs("\n", stdout);
        gSession.done = true;
        rl_callback_handler_remove();
        return;
    }
    std::string line = raw;
    std::free(raw);
    auto& commands = *gSession.commands;
    auto words = kavloapp::splitWords(line);
    if (words && !words->empty() && !commands.typesIntoSecureField(line)) add_history(line.c_str());
    gInterrupted = 0;
    auto outcome = commands.run(line);
    gInterrupted = 0;
    if (outcome.quit) {
        gSession.done = true;
        rl_callback_handler_remove();
        return;
    }
    if (outcome.interrupted) {
        std::fputs("\n", stderr);  // after the terminal's "^C"
        complain("stopped");
        draw();
        return;
    }
    if (!outcome.ok) {
        complain(outcome.message);
        return;  // nothing changed: no new drawing
    }
    if (!outcome.message.empty()) say(outcome.message);
    if (words && !words->empty()) draw();
}

// Ctrl-C at the prompt: the line is dropped and a fresh prompt shown, as a shell does.
void cancelLine() {
    rl_callback_sigcleanup();
    rl_replace_line("", 0);
    std::fputs("^C", rl_outstream);
    rl_crlf();
    rl_on_new_line();
    rl_redisplay();
}

int interactive(kavloapp::Commands& commands) {
    gSession.commands = &commands;
    commands.askSecret = readSecret;
    using_history();
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    say("Type help for the commands.");
    draw();
    rl_callback_handler_install("kavlo> ", onLine);
    auto& loop = platform::MainLoop::main();
    while (!gSession.done) {
        if (gInterrupted) {
            gInterrupted = 0;
            cancelLine();
        }
        if (gResized) {
            gResized = 0;
            fitWidth();
            rl_resize_terminal();
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(STDIN_FILENO, &fds);
        timeval tv{0, 20000};  // the client runs on between keys
        int ready = select(STDIN_FILENO + 1, &fds, nullptr, nullptr, &tv);
        if (ready > 0) rl_callback_read_char();
        loop.pump();
    }
    return 0;
}

// ---- a script, or commands piped in ----

// The next line of standard input, read as it comes: the client runs on while none is
// there, so what goes on in the background (an upload) goes on while commands come
// slowly from a pipe. NO at the end of the input or after Ctrl-C.
bool nextPipedLine(std::string& line) {
    static std::string pending;
    static bool ended = false;
    auto& loop = platform::MainLoop::main();
    for (;;) {
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        if (ended) {
            if (pending.empty()) return false;
            line = std::move(pending);
            pending.clear();
            return true;
        }
        if (gInterrupted) return false;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(STDIN_FILENO, &fds);
        timeval tv{0, 20000};
        const int ready = select(STDIN_FILENO + 1, &fds, nullptr, nullptr, &tv);
        if (ready > 0) {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0)
                pending.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                ended = true;
        } else if (ready < 0 && errno != EINTR) {
            ended = true;
        }
        loop.pump();
    }
}

int batch(kavloapp::Commands& commands, const std::function<bool(std::string&)>& nextLine) {
    draw();
    std::string line;
    int number = 0;
    while (nextLine(line)) {
        ++number;
        auto words = kavloapp::splitWords(line);
        if (words && words->empty()) continue;  // blank, or a comment
        say("> " + line);
        auto outcome = commands.run(line);
        if (outcome.quit) return 0;
        if (outcome.interrupted || gInterrupted) {
            complain(fmt::format("line {}: {}: interrupted", number, line));
            draw();
            return 130;
        }
        if (!outcome.ok) {
            complain(fmt::format("line {}: {}: {}", number, line, outcome.message));
            draw();
            return 1;
        }
        if (!outcome.message.empty()) say(outcome.message);
        draw();
    }
    if (gInterrupted) {
        complain("interrupted");
        return 130;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home, config, script, resources = KAVLO_RESOURCE_DIR;
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            help = true;
            continue;
        }
        if (a == "--version") {
            version = true;
            continue;
        }
        std::string* target = a == "--home"        ? &home
                              : a == "--config"    ? &config
                              : a == "--script"    ? &script
                              : a == "--resources" ? &resources
                                                   : nullptr;
        if (!target || i + 1 >= argc) {
            std::fprintf(
                stderr, "kavlo: %s\n%s",
                target ? fmt::format("{} needs a value", a).c_str() : fmt::format("unknown option {}", a).c_str(),
                kUsage);
            return 2;
        }
        *target = argv[++i];
    }
    if (help) {
        printHelp();
        return 0;
    }
    if (version) {
        platform::Bundle::setResourceDir(resources);
        auto shortVersion = platform::Bundle::info("CFBundleShortVersionString");
        if (!shortVersion) {
            complain(fmt::format("no version in {}/Info.json", resources));
            return 1;
        }
        auto build = platform::Bundle::info("CFBundleVersion");
        std::printf("kavlo %s%s\n", shortVersion->c_str(), build ? fmt::format(" ({})", *build).c_str() : "");
        return 0;
    }
    kavlo::installStderrFilter();
    if (home.empty())
        if (const char* h = std::getenv("KAVLO_HOME"); h && *h) home = h;
    if (home.empty()) {
        const char* h = std::getenv("HOME");
        home = std::string(h ? h : ".") + "/.kavlo";
    }
    if (config.empty())
        if (const char* c = std::getenv("KAVLO_CONFIG")) config = c;
    // The log would cover the screen drawings: it stays off unless asked for.
    setenv("KAVLO_LOG", "off", 0);
    // The drawing is the screen: the client's own console lines go to the log.
    platform::console::linesToLog();

    // File addresses of the sandbox's files are absolute: so is the folder.
    if (std::error_code ec; fs::path(home).is_relative()) {
        const auto absolute = fs::absolute(home, ec);
        if (!ec) home = absolute.lexically_normal().string();
    }
    if (auto problem = startupProblem(home, config)) {
        complain(*problem);
        return 2;
    }
    platform::Sandbox::setRoot(home);
    // One program at a time on a sandbox, as one copy of the app runs on a phone.
    if (platform::claimSandbox() == platform::SandboxClaim::InUse) {
        complain(fmt::format("{} is in use by another kavlo; give another folder with --home", home));
        return 2;
    }
    platform::Bundle::setResourceDir(resources);
    if (!platform::Config::get("FileSystemBaseUrl"))
        complain(
            "no service is configured, so signing in cannot work; give one with --config FILE or the "
            "KAVLO_CONFIG environment variable (scripts/run.sh starts a local fake service and passes its "
            "configuration)");

    std::ifstream scriptIn;
    if (!script.empty()) {
        scriptIn.open(script);
        if (!scriptIn) {
            complain(fmt::format("cannot read {}", script));
            return 2;
        }
    }
    installSignals();
    fitWidth();
    // A terminal has no motion to show: transitions end at once, and a command ends as
    // soon as its screen is drawn.
    ui::View::setAnimationsEnabled(false);
    platform::MainLoop::main().bindToCurrentThread();
    // The camera-roll folder is this program's photo library: like a phone's, it
    // announces every photo added, written over or renamed, with no command.
    platform::PhotoLibrary::startWatching();

    auto app = kavlo::KAppDelegate::create();
    app->willFinishLaunching();
    app->didFinishLaunching();
    kavloapp::Commands commands(app);
    commands.interrupted = [] { return gInterrupted != 0; };
    commands.settle();

    int status = 0;
    if (!script.empty())
        status = batch(commands, [&](std::string& line) { return static_cast<bool>(std::getline(scriptIn, line)); });
    else if (isatty(STDIN_FILENO))
        status = interactive(commands);
    else
        status = batch(commands, nextPipedLine);
    // The application ends: the delegate resets the notifications and saves the store.
    platform::Application::shared().terminate();
    platform::PhotoLibrary::stopWatching();
    // The camera-upload engines' threads end before the statics do.
    kavlo::shutdownCameraUpload();
    // Then the process ends as the app does on the phone, where the system ends it: no
    // static is destroyed and no exit handler runs under a queue thread still at work (a
    // file being checksummed at the quit would hash on with libcrypto torn down under it).
    // Every line written has been flushed, and the store was saved above.
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}
