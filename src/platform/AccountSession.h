#pragma once
// The account session: the span of time in which the local data and the screens belong
// to one signed-in account. It has two levels. The account lasts until a user change
// (another user's sign-in, a forced logout) ends it; within it, each sign-in lasts until
// a plain logout. Work asked by a screen belongs to the sign-in (current()): a logout
// ends it. Work that must outlive a plain logout, the uploads already under way, belongs
// to the account (currentAccount()): the same user signing in again finds it finished.
//
// Every HTTP request says which session it is made for (HttpRequest; there is no
// default), and the HTTP layer, the one place every reply passes through, keeps the
// replies of an ended session from their callers: such a request is never sent, a
// running one is cancelled, and its caller hears nothing but its end as cancelled
// (-999). Work that moves a result on to the main thread hands it over with
// onMain(session, task), which drops it once the session has ended.
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class AccountSession {
public:
    // Not set: a request that carries it is refused when it starts.
    static constexpr std::uint64_t kNone = 0;
    // Belongs to no account (the login itself, the sign-up, the public pages): never ends.
    static constexpr std::uint64_t kNoAccount = ~std::uint64_t{0};

    // The current sign-in of the current account. Any thread.
    static std::uint64_t current();
    // The current account across its sign-ins: ended only by a user change.
    static std::uint64_t currentAccount();
    // Whether work of the session may still reach the store, a cache or a screen.
    static bool isCurrent(std::uint64_t session);
    // The account a session belongs to, across its sign-ins (kNone and kNoAccount as
    // they are): whether a sign-in's work ended with a plain logout or a user change.
    static std::uint64_t accountOf(std::uint64_t session);
    // A user change: ends the account (and its sign-in) and begins the next; then runs
    // the hooks of the work of the ended sessions (outside any lock, on the caller's thread).
    static void end();
    // A plain logout: ends the sign-in and begins the next of the same account; work of
    // the account (currentAccount()) goes on. Runs the hooks as end() does.
    static void endSignIn();
    // Registers a hook to run when the given session ends; it runs at most once, and not
    // at all once the answered token is let go. A session that has already ended runs
    // the hook at once.
    using Hook = std::function<void()>;
    [[nodiscard]] static std::shared_ptr<void> onEnd(std::uint64_t session, Hook hook);
};

// The session-bound hand-over to the main thread: runs the task at once when called on
// the main thread, else posts it there; either way only while the session is current.
// Every hop that carries an account's data (a cache read, a decode, a store read, a
// download's end) goes through it, so a late hop of an ended session does nothing.
void onMain(std::uint64_t session, std::function<void()> task);

}  // namespace platform
