#pragma once
// Reachability of the network, as the HTTP layer sees it (Network::path): none, Wi-Fi
// or cellular. There is one truth: a change of Network::setPath reaches every started
// notifier, whose handlers run on the reachability thread (never the main thread):
// `reachableBlock` or `unreachableBlock`, then `reachabilityChanged`.
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Http.h"
#include "platform/Notifications.h"

namespace platform {

enum class NetworkStatus { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    static std::shared_ptr<Reachability> reachabilityForInternetConnection();
    ~Reachability();

    NetworkStatus currentReachabilityStatus() const;
    bool isReachable() const { return currentReachabilityStatus() != NetworkStatus::NotReachable; }
    bool isReachableViaWiFi() const { return currentReachabilityStatus() == NetworkStatus::ReachableViaWiFi; }
    bool isReachableViaWWAN() const { return currentReachabilityStatus() == NetworkStatus::ReachableViaWWAN; }

    using Block = std::function<void(const std::shared_ptr<Reachability>&)>;
    // Set the handlers before startNotifier.
    Block reachableBlock;
    Block unreachableBlock;
    Block reachabilityChanged;

    void startNotifier();
    void stopNotifier();

private:
    Reachability() = default;
    void deliver(bool reachable);

    std::mutex mu_;
    NotificationCenter::Token token_;
};

}  // namespace platform
