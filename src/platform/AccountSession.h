#pragma once
// The account session: the span of time in which the local data belong to one signed-in
// account. A user change (another user's sign-in, a forced logout) ends it and begins the
// next. Every HTTP request records the session it was made for (HttpRequest), and the
// HTTP layer, the one place every reply passes through, keeps the replies of an ended
// session from their callers: such a request is never sent, a running one is cancelled,
// and its caller hears nothing but its end as cancelled (-999). Work that moves a reply
// on to another thread checks the recorded session again there (isCurrent).
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class AccountSession {
public:
    // The session now (starts at 1). Any thread.
    static std::uint64_t current();
    static bool isCurrent(std::uint64_t session) { return session == current(); }
    // Ends the current session and begins the next; then runs the hooks of the work of
    // the ended sessions (outside any lock, on the caller's thread).
    static void end();
    // Registers a hook to run when the given session ends; it runs at most once, and not
    // at all once the answered token is let go. A session that has already ended runs
    // the hook at once.
    using Hook = std::function<void()>;
    [[nodiscard]] static std::shared_ptr<void> onEnd(std::uint64_t session, Hook hook);
};

}  // namespace platform
