// Runs the programs built beside the test program (kavlo, kavlo-fakeservice) as a
// person runs them: each spawned with its standard output and error in files, kavlo's
// commands written into a pipe as they are typed, and what a program printed waited for.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

class SpawnedProgramsTest : public ::testing::Test {
protected:
    static std::string program(const char* name) {
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
    }
    void TearDown() override {
        if (input_ >= 0) close(input_);
        for (pid_t pid : {kavlo_, service_})
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
    }

    // Spawns a program with its standard output and error in files; `in` becomes its
    // standard input when given. The camera roll is the sandbox's "roll" folder.
    pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err, int in = -1) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "KAVLO_", 6) != 0) env.emplace_back(*e);
        env.push_back("KAVLO_LOG=off");
        env.push_back("KAVLO_CameraRollPath=" + dir.file("roll"));
        auto pointers = [](const std::vector<std::string>& v) {
            std::vector<char*> p;
            for (const auto& x : v) p.push_back(const_cast<char*>(x.c_str()));
            p.push_back(nullptr);
            return p;
        };
        auto argv = pointers(args), envp = pointers(env);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        if (in >= 0) posix_spawn_file_actions_adddup2(&files, in, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        EXPECT_EQ(failed, 0) << std::strerror(failed);
        return failed ? -1 : pid;
    }

    // Starts the fake service program with `extra` arguments; returns once it has
    // written the client's configuration (config.json). Its printout goes to service.out.
    void startService(const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(std::filesystem::exists(program("kavlo-fakeservice")));
        std::vector<std::string> args = {program("kavlo-fakeservice"), "--config-out", dir.file("config.json"),
                                         "--work-dir", dir.file("service")};
        args.insert(args.end(), extra.begin(), extra.end());
        service_ = spawn(args, dir.file("service.out"), dir.file("service.err"));
        ASSERT_GT(service_, 0);
        ASSERT_FALSE(waitForMatch(dir.file("config.json"), std::regex(R"(("PublicApiBaseUrl"))")).empty())
            << testsupport::readFile(dir.file("service.err"));
    }
    // Starts kavlo on a fresh sandbox against that service, reading its commands from a
    // pipe (send); what it draws goes to out.txt, its errors to err.txt.
    void startKavlo() {
        ASSERT_TRUE(std::filesystem::exists(program("kavlo")));
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        kavlo_ = spawn({program("kavlo"), "--home", dir.file("home"), "--config", dir.file("config.json")},
                       dir.file("out.txt"), dir.file("err.txt"), pipe[0]);
        close(pipe[0]);
        input_ = pipe[1];
        ASSERT_GT(kavlo_, 0);
    }
    void send(const std::string& lines) {
        ASSERT_EQ(write(input_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    // Ends kavlo's input and waits for it to leave; answers its exit status (-1 when it
    // did not end in time, or ended by a signal).
    int finishKavlo(std::chrono::seconds limit) {
        if (input_ >= 0) close(input_);
        input_ = -1;
        int status = -1;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(kavlo_, &status, WNOHANG) == kavlo_) {
                kavlo_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    // Waits until the file holds a match of the pattern; answers its first group.
    std::string waitForMatch(const std::string& file, const std::regex& pattern,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::smatch m;
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = testsupport::readFile(file);
            if (std::regex_search(text, m, pattern)) return m[1];
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    // The verification code the service printed for the SMS it "sent" to a number
    // ending in these digits; empty when none came.
    std::string smsCode(const std::string& digits) {
        return waitForMatch(dir.file("service.out"),
                            std::regex(R"(SMS to 00\d*)" + digits + R"(: verification code (\d{6}))"));
    }
    std::string drawn() const { return testsupport::readFile(dir.file("out.txt")); }
    std::string kavloErrors() const { return testsupport::readFile(dir.file("err.txt")); }

    testsupport::TempDir dir;
    pid_t service_ = -1, kavlo_ = -1;
    int input_ = -1;
};
