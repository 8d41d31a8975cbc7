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
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        const std::string filter = "--gtest_filter=" + testName;
        execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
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
