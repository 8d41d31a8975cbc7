// The kavlo program signs up a new mobile number against the fake service program,
// as a person does: the code the service printed is typed on the verification-code
// screen; "I am already a user" returns to the login screen on the way.
#include <fcntl.h>
#include <fmt/format.h>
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

namespace {

using namespace std::chrono_literals;

class KavloSignupScriptTest : public ::testing::Test {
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
    // standard input when given.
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
    void send(const std::string& lines) {
        ASSERT_EQ(write(input_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    // Waits until the file holds a match of the pattern; answers its first group.
    std::string waitForMatch(const std::string& file, const std::regex& pattern, std::chrono::seconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::smatch m;
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = testsupport::readFile(file);
            if (std::regex_search(text, m, pattern)) return m[1];
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }

    testsupport::TempDir dir;
    pid_t service_ = -1, kavlo_ = -1;
    int input_ = -1;
};

TEST_F(KavloSignupScriptTest, SignsUpANewNumberWithTheCodeTheServicePrinted) {
    ASSERT_TRUE(std::filesystem::exists(program("kavlo-fakeservice")));
    service_ = spawn({program("kavlo-fakeservice"), "--config-out", dir.file("config.json"), "--work-dir",
                      dir.file("service")},
                     dir.file("service.out"), dir.file("service.err"));
    ASSERT_GT(service_, 0);
    ASSERT_FALSE(waitForMatch(dir.file("config.json"), std::regex(R"(("PublicApiBaseUrl"))")).empty());
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    kavlo_ = spawn({program("kavlo"), "--home", dir.file("home"), "--config", dir.file("config.json")},
                   dir.file("out.txt"), dir.file("err.txt"), pipe[0]);
    close(pipe[0]);
    input_ = pipe[1];
    ASSERT_GT(kavlo_, 0);

    send(R"(expect "Log In"
tap "Register a new user"
expect "Mobile number"
tap "I am already a user"
expect "Log In" "Forgot password?"
tap "Register a new user"
type "Mobile number" 99887766
tap Next
expect "verification code" 99887766
)");
    const std::string code =
        waitForMatch(dir.file("service.out"), std::regex(R"(SMS to 00\d*99887766: verification code (\d{6}))"));
    ASSERT_EQ(code.size(), 6u) << testsupport::readFile(dir.file("out.txt"))
                               << testsupport::readFile(dir.file("err.txt"));
    send(fmt::format(R"(type c1 {}
type c2 {}
tap Next
expect "Please fill out"
tap "terms and conditions"
type Name Kari Nordmann
type Email kari@example.com
type Password secret7
tap Start
expect -t 15 "Turn on camera upload"
menu
tap Settings
expect Links Facebook
menu
tap Backup
expect Search
quit
)",
                     code.substr(0, 3), code.substr(3)));
    close(input_);
    input_ = -1;
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && waitpid(kavlo_, &status, WNOHANG) != kavlo_)
        std::this_thread::sleep_for(50ms);
    const bool ended = WIFEXITED(status);
    if (ended) kavlo_ = -1;
    ASSERT_TRUE(ended) << testsupport::readFile(dir.file("out.txt"));
    EXPECT_EQ(WEXITSTATUS(status), 0) << testsupport::readFile(dir.file("out.txt"))
                                      << testsupport::readFile(dir.file("err.txt"));
    // The terms open in the browser, which is not here: kavlo says where they went.
    EXPECT_NE(testsupport::readFile(dir.file("out.txt")).find("(opened in the browser: http"), std::string::npos);
}

}  // namespace
