#include "platform/SandboxLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/Environment.h"

namespace platform {

SandboxClaim claimSandbox() {
    static std::mutex mu;
    static std::map<std::string, int> held;  // root -> its locked file, open until the process ends
    const std::string dir = Sandbox::root();
    std::lock_guard lk(mu);
    if (held.count(dir)) return SandboxClaim::Claimed;
    const std::string path = dir + "/.lock";
    // Close-on-exec: a program this one starts does not hold the sandbox after it ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a lock needs no write access
    if (fd < 0) return SandboxClaim::Unavailable;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? SandboxClaim::InUse : SandboxClaim::Unavailable;
    }
    held[dir] = fd;
    return SandboxClaim::Claimed;
}

}  // namespace platform
