#include "platform/AccountSession.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {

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

std::atomic<std::uint64_t> g_session{1};

}  // namespace

std::uint64_t AccountSession::current() {
    return g_session.load();
}

void AccountSession::end() {
    std::vector<Hook> due;
    {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        const auto now = g_session.fetch_add(1) + 1;
        for (auto it = r.hooks.begin(); it != r.hooks.end();) {
            if (it->second.session < now) {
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

std::shared_ptr<void> AccountSession::onEnd(std::uint64_t session, Hook hook) {
    auto& r = registry();
    std::uint64_t id;
    {
        std::lock_guard lk(r.mu);
        if (session >= g_session.load()) {
            id = r.nextId++;
            r.hooks.emplace(id, Registry::Entry{session, std::move(hook)});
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

}  // namespace platform
