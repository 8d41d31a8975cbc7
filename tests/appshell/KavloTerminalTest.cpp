// kavlo's terminal manners: driven through a pseudo-terminal as a person types, Ctrl-C
// cancels the line at the prompt and stops a command without ending the program, a line
// that types into a password field stays out of the history, `type FIELD` alone asks
// for the password without echo, and Ctrl-D ends the program with status 0. Its options
// answer as a command-line program's do.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "KavloProgramTest.h"
#include "support/ChildProcess.h"
#include "support/TestEnv.h"

namespace {

using namespace std::chrono_literals;

class KavloTerminalTest : public KavloProgramTest {
protected:
    void SetUp() override {
        startService();
        if (HasFatalFailure()) return;
        fake.addDevice("/demouser/Laptop", "PC");
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
        KavloProgramTest::TearDown();
    }

    // Starts kavlo on a pseudo-terminal of 100 columns.
    void startOnTerminal() {
        struct winsize size {};
        size.ws_row = 40;
        size.ws_col = 100;
        const auto program = kavloProgram();
        auto home = dir.file("home"), config = dir.file("config.json"), roll = dir.file("roll");
        testsupport::ChildEnvironment environment(
            {{"TERM", "dumb"}, {"KAVLO_LOG", "off"}, {"KAVLO_CameraRollPath", roll}});
        std::string name = program, homeFlag = "--home", configFlag = "--config";
        char* argv[] = {name.data(), homeFlag.data(), home.data(), configFlag.data(), config.data(), nullptr};
        pid_ = forkpty(&fd_, nullptr, nullptr, &size);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            execve(program.c_str(), argv, environment.get());
            _exit(127);
        }
    }

    // Reads what the terminal shows until `text` appears after `from`; NO after the time.
    bool waitFor(const std::string& text, std::size_t from, std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (seen.find(text, from) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return seen.find(text, from) != std::string::npos;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Types the keys; answers where the terminal's output stood before them.
    std::size_t send(const std::string& keys) {
        const std::size_t mark = seen.size();
        EXPECT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        return mark;
    }
    // Sends a line and waits for the next prompt.
    std::size_t line(const std::string& text) {
        auto mark = send(text + "\r");
        EXPECT_TRUE(waitFor("kavlo> ", mark + text.size())) << seen.substr(mark);
        return mark;
    }
    // The program's exit status once it has ended (-1 when it did not within the time).
    int exitStatus(std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            waitFor("\x01never\x01", seen.size(), 100ms);  // keeps the terminal drained
        }
        return -1;
    }

    std::string seen;
    pid_t pid_ = -1;
    int fd_ = -1;
};

TEST_F(KavloTerminalTest, CtrlCCancelsTheLinePasswordsStayOutOfTheHistoryAndCtrlDEnds) {
    startOnTerminal();
    ASSERT_TRUE(waitFor("kavlo> ", 0)) << seen;
    EXPECT_NE(seen.find("Type help for the commands."), std::string::npos);
    line("type \"Email or mobile\" demouser");
    line("type Password demopass");

    // Ctrl-C at the prompt drops the line and gives a new prompt; the program goes on.
    auto mark = send("show me");
    ASSERT_TRUE(waitFor("show me", mark));
    mark = send("\x03");
    ASSERT_TRUE(waitFor("kavlo> ", mark)) << seen.substr(mark);
    EXPECT_NE(seen.find("^C", mark), std::string::npos);
    EXPECT_EQ(exitStatus(200ms), -1);

    // Ctrl-C during a command stops the command, not the program.
    mark = send("wait 60\r");
    ASSERT_TRUE(waitFor("wait 60", mark));
    std::this_thread::sleep_for(300ms);
    mark = send("\x03");
    ASSERT_TRUE(waitFor("kavlo> ", mark, 10s)) << seen.substr(mark);
    EXPECT_NE(seen.find("kavlo: stopped", mark), std::string::npos) << seen.substr(mark);

    // Back in the history: the wait, then the user name; the password line is not there.
    mark = send("\x10\x10\r");  // previous line, twice
    ASSERT_TRUE(waitFor("kavlo> ", mark)) << seen.substr(mark);
    EXPECT_NE(seen.find("type \"Email or mobile\" demouser", mark), std::string::npos) << seen.substr(mark);
    EXPECT_EQ(seen.find("demopass", mark), std::string::npos) << seen.substr(mark);

    // `type FIELD` alone on a password field asks for the text and does not echo it.
    mark = send("type Password\r");
    ASSERT_TRUE(waitFor("Password: ", mark + 14)) << seen.substr(mark);
    auto asked = send("secret99\r");
    ASSERT_TRUE(waitFor("kavlo> ", asked)) << seen.substr(asked);
    EXPECT_EQ(seen.find("secret99", asked), std::string::npos) << seen.substr(asked);
    EXPECT_NE(seen.find("[********]", asked), std::string::npos) << seen.substr(asked);

    // Ctrl-D on an empty line leaves with status 0.
    send("\x04");
    EXPECT_EQ(exitStatus(), 0) << seen;
}

TEST_F(KavloTerminalTest, OptionsAnswerAsACommandLineProgramsDo) {
    struct Case {
        const char* what;
        std::string arguments;
        int status;
        std::string out, err;  // each must show (in that stream); "" for an empty stream
    };
    const std::string script = dir.file("show.txt");
    ASSERT_TRUE(testsupport::writeFile(script, "show\n"));
    const Case cases[] = {
        {"help", "--help", 0, "usage: kavlo", ""},
        {"version", "--version", 0, "kavlo 3.1 (42)\n", ""},
        {"an unknown option", "--frobnicate", 2, "", "unknown option --frobnicate"},
        {"an option without its value", "--home", 2, "", "--home needs a value"},
        {"no service configured", fmt::format("--home '{}' --script '{}'", dir.file("bare"), script), 0, "<Log In>",
         "no service is configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cmd = fmt::format("env -u KAVLO_CONFIG KAVLO_LOG=off '{}' {} > '{}' 2> '{}'", kavloProgram(), c.arguments,
                               dir.file("o.txt"), dir.file("e.txt"));
        int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        auto out = testsupport::readFile(dir.file("o.txt")), err = testsupport::readFile(dir.file("e.txt"));
        if (c.out.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(c.out), std::string::npos) << out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        }
        if (c.status == 2) {
            EXPECT_NE(err.find("usage: kavlo"), std::string::npos);
        }
    }
    // The help lists the commands, how labels are formed and the environment.
    ASSERT_EQ(std::system(fmt::format("'{}' --help > '{}'", kavloProgram(), dir.file("o.txt")).c_str()), 0);
    auto help = testsupport::readFile(dir.file("o.txt"));
    for (const char* piece : {"tap LABEL", "scroll [LABEL] up|down|top|bottom", "m0.2, mc1", "KAVLO_CONFIG"})
        EXPECT_NE(help.find(piece), std::string::npos) << piece;
}

}  // namespace
