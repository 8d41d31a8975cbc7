#pragma once
// Crash tests run the product in a child process of the test program (one test of it,
// picked by name, with its settings in the environment) and kill it with SIGKILL at a
// chosen moment, as the system would.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// The environment of a program to exec in a child: this process's, with `env` set over it.
// It is built before the fork: the child of a process with threads must take no lock
// before it execs (another thread may have held one at the fork, the allocator's say, and
// the child would wait for it for ever), so between fork and exec it only calls exec.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& env) {
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& set : env) replaced = replaced || set.first == name;
            if (!replaced) entries_.push_back(entry);
        }
        for (const auto& [name, value] : env) entries_.push_back(name + "=" + value);
        for (auto& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

struct ChildEnd {
    bool byItself = false;   // it ended before the kill
    bool succeeded = false;  // by itself, with status 0
    int status = 0;
};

// Runs `testName` of this program in a child with `env` set. It is killed once `killWhen`
// holds or `limit` has passed; with neither, the call waits for its end.
inline ChildEnd runChildTest(const std::string& testName, const std::vector<std::pair<std::string, std::string>>& env,
                             const std::function<bool()>& killWhen = nullptr,
                             std::optional<std::chrono::seconds> limit = std::nullopt) {
    ChildEnd end;
    ChildEnvironment environment(env);
    std::string name = "child", filter = "--gtest_filter=" + testName;
    char* argv[] = {name.data(), filter.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve("/proc/self/exe", argv, environment.get());
        _exit(127);
    }
    if (pid <= 0) return end;
    int st = 0;
    if (!killWhen && !limit) {
        end.byItself = waitpid(pid, &st, 0) == pid;
    } else {
        const auto deadline =
            limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
        for (;;) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                end.byItself = true;
                break;
            }
            if ((killWhen && killWhen()) || std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    end.status = st;
    end.succeeded = end.byItself && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return end;
}

}  // namespace testsupport
