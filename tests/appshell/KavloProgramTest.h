// Runs the kavlo program built beside the test program on a script, against the fake
// service, in a sandbox of its own; keeps what it drew.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/FakeService.h"
#include "support/TestEnv.h"

// How the scripts begin: the demo user logs in and opens the laptop's drive C.
inline const std::string kLogInAndOpenLaptopDrive = R"(type "Email or mobile" demouser
type Password demopass
tap "Log In"
expect "Turn on camera upload"
menu
tap Backup
tap Laptop
tap C
)";

class KavloProgramTest : public ::testing::Test {
protected:
    static std::string kavloProgram() {
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kavlo").string();
    }

    // Starts the service with the demo account; the caller adds its tree, then writeConfig().
    void startService() {
        ASSERT_TRUE(std::filesystem::exists(kavloProgram())) << kavloProgram();
        ASSERT_TRUE(fake.start());
        ASSERT_TRUE(fake.addAccount("demouser", "demopass"));
    }
    // The demo account with a laptop whose C drive holds two documents, and the config.
    void startServiceWithLaptopDocuments() {
        startService();
        if (::testing::Test::HasFatalFailure()) return;
        fake.addDevice("/demouser/Laptop", "PC");
        fake.addMountPoint("/demouser/Laptop/C");
        fakeservice::FileSpec file;
        file.content = "Welcome to Kavlocloud.\n";
        ASSERT_FALSE(fake.addFile("/demouser/Laptop/C/Documents/readme.txt", file).empty());
        file.content = "Shopping: milk, bread.\n";
        ASSERT_FALSE(fake.addFile("/demouser/Laptop/C/Documents/notes.txt", file).empty());
        ASSERT_TRUE(fake.writeConfig(dir.file("config.json")));
    }
    void TearDown() override {
        endFeed();
        if (running_ > 0) killProgram();
        fake.stop();
    }

    // Runs kavlo on the script; answers its exit status and keeps what it wrote: the
    // drawings and reports on standard output in `output`, its errors and refusals on
    // standard error in `errors`.
    int run(const std::string& script) {
        testsupport::writeFile(dir.file("script.txt"), script);
        return runKavlo(fmt::format("--script '{}'", dir.file("script.txt")), "");
    }
    // The same with the commands piped on standard input.
    int runPiped(const std::string& commands) {
        testsupport::writeFile(dir.file("script.txt"), commands);
        return runKavlo("", fmt::format("< '{}'", dir.file("script.txt")));
    }

    // Starts kavlo on the script and returns at once; what it draws goes to out.txt as it
    // draws it (see drawnSoFar), its errors to err.txt. One program at a time. `piped`:
    // the commands come on its standard input instead of as a script file.
    void start(const std::string& script, bool piped = false) {
        ASSERT_LE(running_, 0) << "a program is still running";
        testsupport::writeFile(dir.file("script.txt"), script);
        launch(piped ? Input::ScriptFile : Input::ScriptArgument, -1);
    }
    // The same with the commands coming through a pipe the test keeps open, as a person
    // types them: `commands` first, then those of feed() whenever the test sends them (the
    // client runs on meanwhile), until endFeed().
    void startFed(const std::string& commands) {
        ASSERT_LE(running_, 0) << "a program is still running";
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
        // A program that has ended closes its end: a later feed fails instead of ending the test.
        std::signal(SIGPIPE, SIG_IGN);
        launch(Input::Pipe, fds[0]);
        close(fds[0]);
        feed_ = fds[1];
        if (running_ <= 0) return endFeed();
        feed(commands);
    }
    // Sends commands to the program started by startFed; false when it no longer reads them.
    bool feed(const std::string& commands) {
        for (std::size_t sent = 0; sent < commands.size();) {
            const ssize_t n = feed_ < 0 ? -1 : ::write(feed_, commands.data() + sent, commands.size() - sent);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Feeds the commands and waits until the program has carried out every one of them: a
    // `show` sent after them has been read. False when it ended first, or after a minute.
    bool feedAndWait(const std::string& commands) {
        const auto shows = [this] {
            std::size_t n = 0;
            const auto drawn = drawnSoFar();
            for (auto at = drawn.find("> show\n"); at != std::string::npos; at = drawn.find("> show\n", at + 1)) ++n;
            return n;
        };
        const auto before = shows();
        return feed(commands + "show\n") && waitUntil([&] { return shows() > before; });
    }
    // Ends the input of the program started by startFed (it reads the end as Ctrl-D).
    void endFeed() {
        if (feed_ >= 0) close(feed_);
        feed_ = -1;
    }
    // Waits until `done` holds, the program started last has ended, or a minute has gone.
    bool waitUntil(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && !ended() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    }

    // What the program started last has drawn so far.
    std::string drawnSoFar() const { return testsupport::readFile(dir.file("out.txt")); }
    // Whether it has ended by itself (its status is then kept).
    bool ended() {
        if (running_ <= 0) return true;
        int st = 0;
        if (waitpid(running_, &st, WNOHANG) != running_) return false;
        running_ = 0;
        exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        output = drawnSoFar();
        errors = testsupport::readFile(dir.file("err.txt"));
        return true;
    }
    // Once the program has drawn `line` (a script line it echoes), the one reply the fake
    // service holds goes; then the program is waited for, and killed after a minute.
    void releaseHeldAfter(const std::string& line) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (drawnSoFar().find(line) == std::string::npos && !ended() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(fake.heldCount(), 1u) << drawnSoFar();
        fake.release();
        while (!ended() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ended()) killProgram();
    }
    // Ends it at once, as the system ends a process (SIGKILL), and waits for it.
    void killProgram() {
        if (running_ > 0) {
            kill(running_, SIGKILL);
            waitpid(running_, nullptr, 0);
            running_ = 0;
        }
        output = drawnSoFar();
        errors = testsupport::readFile(dir.file("err.txt"));
    }

    // Runs another device's program (sandbox `otherSandbox`, a camera roll of its own) on the
    // script to its end while the one started runs on; answers its exit status and keeps
    // what it drew in `otherOutput`, its errors in `otherErrors`.
    int runOther(const std::string& otherSandbox, const std::string& script) {
        testsupport::writeFile(dir.file("script-other.txt"), script);
        auto cmd = fmt::format(
            "KAVLO_LOG=off KAVLO_CameraRollPath='{}' '{}' --home '{}' --config '{}' --script '{}' "
            "> '{}' 2> '{}'",
            dir.file("roll-other"), kavloProgram(), dir.file(otherSandbox), dir.file("config.json"),
            dir.file("script-other.txt"), dir.file("out-other.txt"), dir.file("err-other.txt"));
        int status = std::system(cmd.c_str());
        otherOutput = testsupport::readFile(dir.file("out-other.txt"));
        otherErrors = testsupport::readFile(dir.file("err-other.txt"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What the program drew after the n-th (from 1) script line that reads `command`.
    std::string after(const std::string& command, int n = 1) const {
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) {
            at = output.find("> " + command + "\n", at);
            if (at == std::string::npos) return "";
            at += command.size() + 3;
        }
        auto end = output.find("\n> ", at);
        return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    int runKavlo(const std::string& arguments, const std::string& input) {
        auto cmd = fmt::format(
            "{}KAVLO_LOG=off KAVLO_CameraRollPath='{}' '{}' --home '{}' --config '{}' {} {} > '{}' 2> '{}'",
            workingDir.empty() ? "" : fmt::format("cd '{}' && ", workingDir), dir.file("roll"), kavloProgram(),
            dir.file(sandbox), dir.file("config.json"), arguments, input, dir.file("out.txt"), dir.file("err.txt"));
        int status = std::system(cmd.c_str());
        output = testsupport::readFile(dir.file("out.txt"));
        errors = testsupport::readFile(dir.file("err.txt"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testsupport::TempDir dir;
    // The program's sandbox below `dir` (another one is another device of the person).
    std::string sandbox = "home";
    fakeservice::FakeService fake;
    std::string output;
    std::string errors;
    std::string otherOutput, otherErrors;  // of runOther
    int exitCode = -1;                     // of the program that ended by itself (ended())
    std::string workingDir;                // where kavlo runs; the test's own when empty

private:
    enum class Input { ScriptArgument, ScriptFile, Pipe };
    // Spawns the program on its sandbox; `inputEnd` is the read end of its standard input
    // (Input::Pipe), the others read script.txt.
    void launch(Input input, int inputEnd) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "KAVLO_LOG=", 10) != 0 && std::strncmp(*e, "KAVLO_CameraRollPath=", 21) != 0)
                env.emplace_back(*e);
        env.push_back("KAVLO_LOG=off");
        env.push_back("KAVLO_CameraRollPath=" + dir.file("roll"));
        std::vector<std::string> args = {kavloProgram(), "--home", dir.file(sandbox), "--config",
                                         dir.file("config.json")};
        if (input == Input::ScriptArgument) {
            args.push_back("--script");
            args.push_back(dir.file("script.txt"));
        }
        auto pointers = [](const std::vector<std::string>& v) {
            std::vector<char*> out;
            for (const auto& x : v) out.push_back(const_cast<char*>(x.c_str()));
            out.push_back(nullptr);
            return out;
        };
        auto argv = pointers(args), envp = pointers(env);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        if (input == Input::ScriptFile)
            posix_spawn_file_actions_addopen(&files, 0, dir.file("script.txt").c_str(), O_RDONLY, 0);
        if (input == Input::Pipe) posix_spawn_file_actions_adddup2(&files, inputEnd, 0);
        posix_spawn_file_actions_addopen(&files, 1, dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int err = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        ASSERT_EQ(err, 0) << std::strerror(err);
        running_ = pid;
    }
    pid_t running_ = 0;
    int feed_ = -1;  // the write end of the fed program's input
};
