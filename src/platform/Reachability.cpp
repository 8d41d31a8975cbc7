/*
 * Turns network path changes into handler calls on one serial queue. The observer that
 * startNotifier registers samples the path when the change is posted, then queues deliver, which
 * runs the handlers if token_ is still set. mu_ guards token_, the mark of a started notifier;
 * status queries bypass it and read the live path.
 */
#include "platform/Reachability.h"

#include "platform/Dispatch.h"

namespace platform {

namespace {
SerialQueue& reachabilityQueue() {
    static auto* q = new SerialQueue("reachability");
    return *q;
}
NetworkStatus statusOf(NetworkPath p) {
    switch (p) {
        case NetworkPath::WiFi:
            return NetworkStatus::ReachableViaWiFi;
        case NetworkPath::Cellular:
            return NetworkStatus::ReachableViaWWAN;
        case NetworkPath::None:
            break;
    }
    return NetworkStatus::NotReachable;
}
}  // namespace

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
    return std::shared_ptr<Reachability>(new Reachability());
}

Reachability::~Reachability() {
    if (token_) token_->remove();
}

NetworkStatus Reachability::currentReachabilityStatus() const {
    return statusOf(Network::path());
}

void Reachability::startNotifier() {
    // The observer and the queued task hold only weak references, so a started notifier does not
    // keep the object alive.
    std::weak_ptr<Reachability> weak = weak_from_this();
    auto token =
        NotificationCenter::defaultCenter().addObserver(Network::kPathChangedNotification, [weak](const Notification&) {
            // The path as it is right after the change,
            // not as it is when the queue gets to it.
            bool up = Network::path() != NetworkPath::None;
            reachabilityQueue().async([weak, up] {
                if (auto self = weak.lock()) self->deliver(up);
            });
        });
    std::lock_guard lk(mu_);
    token_ = std::move(token);
}

void Reachability::stopNotifier() {
    NotificationCenter::Token token;
    {
        std::lock_guard lk(mu_);
        token = std::move(token_);
    }
    if (token) token->remove();
}

void Reachability::deliver(bool reachable) {
    {
        std::lock_guard lk(mu_);
        if (!token_) return;  // stopped since the change was posted
    }
    // The strong reference lasts through the handlers, and mu_ is already released, so
    // stopNotifier called from a handler can lock it again.
    auto self = shared_from_this();
    if (reachable) {
        if (reachableBlock) reachableBlock(self);
    } else if (unreachableBlock) {
        unreachableBlock(self);
    }
    if (reachabilityChanged) reachabilityChanged(self);
}

}  // namespace platform
