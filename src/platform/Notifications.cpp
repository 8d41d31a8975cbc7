#include "platform/Notifications.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* c = new NotificationCenter();
    return *c;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Block block) {
    auto reg = std::make_shared<Registration>(std::move(name), std::move(block));
    {
        std::lock_guard lk(mu_);
        observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [](auto& w) { return w.expired(); }),
                         observers_.end());
        observers_.push_back(reg);
    }
    // The token has a count of its own: a post in flight holds the registration, not the
    // token, so dropping the token stops delivery at once (waiting for a call under way)
    // even while a post on another thread is about to call the block.
    return Token(reg.get(), [reg](Registration* r) { r->remove(); });
}

void NotificationCenter::post(const std::string& name, std::shared_ptr<const void> object, Value::Dict userInfo) {
    post(Notification{name, std::move(object), std::move(userInfo)});
}

void NotificationCenter::post(const Notification& n) {
    std::vector<std::shared_ptr<Registration>> targets;
    {
        std::lock_guard lk(mu_);
        for (auto& w : observers_)
            if (auto r = w.lock())
                if (r->name_.empty() || r->name_ == n.name) targets.push_back(std::move(r));
    }
    for (auto& r : targets) {
        // Held across the call so that remove() from another thread waits for it
        // to finish and no call starts afterwards.
        std::lock_guard lk(r->mu_);
        if (r->alive_ && r->block_) r->block_(n);
    }
}

NotificationCenter::Registration::~Registration() {
    remove();
}

void NotificationCenter::Registration::remove() {
    std::lock_guard lk(mu_);
    alive_ = false;
}

}  // namespace platform
