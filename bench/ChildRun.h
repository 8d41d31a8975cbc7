#pragma once
// Runs one benchmark run in a child process, so that the peak resident memory reported
// is that run's own. The child's numbers come back over a pipe.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

struct ChildRun {
    bool ok = false;             // the child sent all its numbers
    std::vector<double> values;  // as `work` answered them
    long peakKiB = 0;
};

// `work` runs in the child and answers `count` numbers.
inline ChildRun runInChild(std::size_t count, const std::function<std::vector<double>()>& work) {
    ChildRun r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<double> out = work();
        out.resize(count);
        const auto bytes = static_cast<ssize_t>(count * sizeof(double));
        _exit(write(fds[1], out.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1);
    }
    close(fds[1]);
    r.values.assign(count, 0);
    const auto bytes = static_cast<ssize_t>(count * sizeof(double));
    r.ok = read(fds[0], r.values.data(), static_cast<std::size_t>(bytes)) == bytes;
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    r.peakKiB = ru.ru_maxrss;
    return r;
}
