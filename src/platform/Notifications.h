#pragma once
// Notification centre: observers by name, posts delivered on the poster's thread.
// An observer lives as long as the token addObserver answers; once the token is
// gone (its owner died) the block is never called again.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace platform {

struct Notification {
    std::string name;
    std::shared_ptr<const void> object;
    Value::Dict userInfo;
};

class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;
    class Registration;
    using Token = std::shared_ptr<Registration>;

    static NotificationCenter& defaultCenter();

    // name "" observes every notification. Keep the token for as long as the block
    // may be called.
    [[nodiscard]] Token addObserver(std::string name, Block block);
    void post(const std::string& name, std::shared_ptr<const void> object = nullptr, Value::Dict userInfo = {});
    void post(const Notification& n);

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<Registration>> observers_;
};

class NotificationCenter::Registration {
public:
    Registration(std::string name, Block block) : name_(std::move(name)), block_(std::move(block)) {}
    ~Registration();
    void remove();  // stop delivery now

private:
    friend class NotificationCenter;
    std::string name_;
    std::recursive_mutex mu_;
    Block block_;
    bool alive_ = true;
};

}  // namespace platform
