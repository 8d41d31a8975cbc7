/*
 * Keeps the current session as one 64-bit number and runs the hooks of work whose session has
 * ended. Checks read the atomic without a lock, while changes and hook registration share the
 * registry's mutex: a hook is either stored in time for the change to collect it, or sees the new
 * number and runs at once. Hooks run after the mutex is released, so they may call back in here.
 */
#include "platform/AccountSession.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Dispatch.h"

namespace platform {

namespace {

// A session is the account's number in the high half and the sign-in's in the low half;
// an account-wide session has no sign-in (0).
constexpr std::uint64_t kSignInMask = 0xffffffffu;

struct Registry {
    std::mutex mu;
    std::uint64_t nextId = 1;
    struct Entry {
        std::uint64_t session;
        AccountSession::Hook hook;
    };
    std::map<std::uint64_t, Entry> hooks;
};

Registry& registry() {
    static auto* r = new Registry();  // lives for the whole process
    return *r;
}

std::atomic<std::uint64_t> g_session{(std::uint64_t{1} << 32) | 1};

bool currentAt(std::uint64_t session, std::uint64_t now) {
    // Both special values are settled before the halves are compared. With now at account 2,
    // sign-in 3, the session 2/0 is current (account-wide), 2/3 is current and 2/1 has ended.
    if (session == AccountSession::kNoAccount) return true;
    if (session == AccountSession::kNone) return false;
    if ((session >> 32) != (now >> 32)) return false;
    const auto signIn = session & kSignInMask;
    return signIn == 0 || signIn == (now & kSignInMask);
}

void advance(bool account) {
    std::vector<AccountSession::Hook> due;
    {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        const auto before = g_session.load();
        // From account 1, sign-in 3, a user change gives 2/1 and a plain logout gives 1/4.
        const auto now = account ? (((before >> 32) + 1) << 32) | 1 : before + 1;
        g_session.store(now);
        for (auto it = r.hooks.begin(); it != r.hooks.end();) {
            if (!currentAt(it->second.session, now)) {
                due.push_back(std::move(it->second.hook));
                it = r.hooks.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& hook : due)
        if (hook) hook();
}

}  // namespace

std::uint64_t AccountSession::current() {
    return g_session.load();
}

std::uint64_t AccountSession::currentAccount() {
    return g_session.load() & ~kSignInMask;
}

bool AccountSession::isCurrent(std::uint64_t session) {
    return currentAt(session, g_session.load());
}

std::uint64_t AccountSession::accountOf(std::uint64_t session) {
    if (session == kNone || session == kNoAccount) return session;
    return session & ~kSignInMask;
}

void AccountSession::end() {
    advance(true);
}

void AccountSession::endSignIn() {
    advance(false);
}

std::shared_ptr<void> AccountSession::onEnd(std::uint64_t session, Hook hook) {
    auto& r = registry();
    {
        std::lock_guard lk(r.mu);
        if (session == kNoAccount) return nullptr;  // never ends
        if (currentAt(session, g_session.load())) {
            const auto id = r.nextId++;
            r.hooks.emplace(id, Registry::Entry{session, std::move(hook)});
            // The deleter runs even though the pointer is null. The token therefore tests as false
            // while its hook is registered; only its lifetime counts. Erasing an id that advance()
            // already took does nothing.
            return std::shared_ptr<void>(nullptr, [id](void*) {
                auto& reg = registry();
                std::lock_guard lk2(reg.mu);
                reg.hooks.erase(id);
            });
        }
    }
    if (hook) hook();
    return nullptr;
}

void onMain(std::uint64_t session, std::function<void()> task) {
    if (!task || !AccountSession::isCurrent(session)) return;
    onMain([session, task = std::move(task)] {
        // Asked again because the session can end while the task waits in the queue.
        if (AccountSession::isCurrent(session)) task();
    });
}

}  // namespace platform
