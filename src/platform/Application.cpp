/*
 * Holds the application's state behind one mutex and passes its changes on to the delegate, the
 * observers and the background tasks. The mutex is not recursive, so each method copies what it
 * needs, releases the lock and only then calls out; the code called may use this object again.
 * Entering the background sets a deadline and a timer, and the timer leads to
 * expireBackgroundTime().
 */
#include "platform/Application.h"

#include <algorithm>

#include "platform/Notifications.h"

namespace platform {

Application& Application::shared() {
    static auto* app = new Application();
    return *app;
}

ApplicationState Application::applicationState() const {
    std::lock_guard lk(mu_);
    return state_;
}

void Application::setApplicationState(ApplicationState s) {
    ApplicationState from;
    {
        std::lock_guard lk(mu_);
        // Setting the same state again must not restart the budget or repeat the notices.
        if (s == state_) return;
        from = state_;
        bool entering = s == ApplicationState::Background;
        state_ = s;
        // Any change of state stops the running timer, so a return to the foreground also calls
        // off the expiry. Zero stands for no timer.
        if (expiryTimer_) MainLoop::main().cancel(expiryTimer_);
        expiryTimer_ = 0;
        if (entering) {
            deadline_ = clock().monotonic() + budget_;
            armExpiryLocked();
        }
    }
    // The delegate hears of the change on the main loop, in the platform's order.
    if (auto d = delegate()) {
        // A waiting notice does not keep the delegate alive; if it goes first, the notice is
        // dropped.
        std::weak_ptr<ApplicationDelegate> weak = d;
        onMain([weak, from, s] {
            auto del = weak.lock();
            if (!del) return;
            using S = ApplicationState;
            // The tests stand in calling order. Inactive to Background passes only the second,
            // Background to Inactive only the third.
            if (from == S::Active) del->applicationWillResignActive();
            if (s == S::Background) del->applicationDidEnterBackground();
            if (from == S::Background) del->applicationWillEnterForeground();
            if (s == S::Active) del->applicationDidBecomeActive();
        });
    }
    // Runs on the caller's thread, so off the main thread observers may hear of the change before
    // the delegate does.
    if (s == ApplicationState::Active) NotificationCenter::defaultCenter().post(kDidBecomeActiveNotification);
}

void Application::setDelegate(std::weak_ptr<ApplicationDelegate> delegate) {
    std::lock_guard lk(mu_);
    delegate_ = std::move(delegate);
}

// The strong reference keeps the delegate alive for the length of the caller's use; null once it
// has gone.
std::shared_ptr<ApplicationDelegate> Application::delegate() const {
    std::lock_guard lk(mu_);
    return delegate_.lock();
}

bool Application::performBackgroundFetch(std::function<void(int)> done) {
    auto d = delegate();
    if (!d) return false;
    // Shared by all copies of the completion, so the result counts once however often the
    // completion is copied or called.
    auto once = std::make_shared<std::once_flag>();
    d->performFetch([this, once, done = std::move(done)](int result) {
        std::call_once(*once, [&] {
            {
                std::lock_guard lk(mu_);
                fetchResults_.push_back(result);
            }
            if (done) done(result);
        });
    });
    // Says that the delegate was asked, not that the fetch has finished.
    return true;
}

std::vector<int> Application::fetchResults() const {
    std::lock_guard lk(mu_);
    return fetchResults_;
}

void Application::deliverLocalNotification(const LocalNotification& n) {
    if (auto d = delegate()) d->didReceiveLocalNotification(n);
}

void Application::touchOutsideViews(double x, double y) {
    if (auto d = delegate()) d->touchesBegan(x, y);
}

void Application::terminate() {
    if (auto d = delegate()) d->applicationWillTerminate();
}

void Application::setBackgroundTimeBudget(Duration budget) {
    std::lock_guard lk(mu_);
    budget_ = budget;
}

// The caller holds mu_. A deadline already past gives a delay of zero, not a negative one.
void Application::armExpiryLocked() {
    auto left = std::max(Duration::zero(), deadline_ - clock().monotonic());
    expiryTimer_ = MainLoop::main().after(left, [this] { expireBackgroundTime(); });
}

std::uint64_t Application::beginBackgroundTask(std::function<void()> expirationHandler) {
    std::lock_guard lk(mu_);
    // Counting starts at 1, so no task gets kInvalidBackgroundTask. reset() leaves the counter
    // alone, and an old identifier cannot end a newer task.
    std::uint64_t id = nextTask_++;
    tasks_[id] = std::move(expirationHandler);
    return id;
}

void Application::endBackgroundTask(std::uint64_t identifier) {
    std::lock_guard lk(mu_);
    tasks_.erase(identifier);
}

double Application::backgroundTimeRemaining() const {
    std::lock_guard lk(mu_);
    if (state_ != ApplicationState::Background) return kUnboundedTime;
    auto left = deadline_ - clock().monotonic();
    // Clamped: 200 s into a budget of 180 s the answer is 0, not -20.
    return std::max(0.0, std::chrono::duration<double>(left).count());
}

std::vector<std::uint64_t> Application::backgroundTasks() const {
    std::lock_guard lk(mu_);
    std::vector<std::uint64_t> out;
    for (auto& [id, handler] : tasks_) out.push_back(id);
    return out;
}

// Reached from the timer or by a direct call. The direct call has to cancel the timer, or the
// handlers would run a second time when it fires.
void Application::expireBackgroundTime() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lk(mu_);
        if (expiryTimer_) MainLoop::main().cancel(expiryTimer_);
        expiryTimer_ = 0;
        // From here on backgroundTimeRemaining() answers 0 while in the background.
        deadline_ = clock().monotonic();
        // Handlers are copied and the tasks stay in the map until endBackgroundTask(); a task
        // still held hears of the next expiry too.
        for (auto& [id, handler] : tasks_)
            if (handler) handlers.push_back(handler);
    }
    // The handlers end their tasks themselves; they run on the main loop, never under the lock.
    for (auto& h : handlers) onMain(h);
}

std::int64_t Application::applicationIconBadgeNumber() const {
    std::lock_guard lk(mu_);
    return badge_;
}
void Application::setApplicationIconBadgeNumber(std::int64_t n) {
    std::lock_guard lk(mu_);
    badge_ = n;
}

double Application::minimumBackgroundFetchInterval() const {
    std::lock_guard lk(mu_);
    return fetchInterval_;
}
void Application::setMinimumBackgroundFetchInterval(double seconds) {
    std::lock_guard lk(mu_);
    fetchInterval_ = seconds;
}
BackgroundRefreshStatus Application::backgroundRefreshStatus() const {
    std::lock_guard lk(mu_);
    return refreshStatus_;
}
void Application::setBackgroundRefreshStatus(BackgroundRefreshStatus s) {
    std::lock_guard lk(mu_);
    refreshStatus_ = s;
}

std::uint64_t Application::scheduleLocalNotification(const LocalNotification& n) {
    std::lock_guard lk(mu_);
    LocalNotification copy = n;
    // Overwrites whatever identifier the caller's notification carried; only the returned one can
    // cancel it.
    copy.identifier = nextNotification_++;
    notifications_.push_back(copy);
    return copy.identifier;
}

void Application::cancelLocalNotification(std::uint64_t identifier) {
    std::lock_guard lk(mu_);
    std::erase_if(notifications_, [&](const LocalNotification& n) { return n.identifier == identifier; });
}

void Application::cancelAllLocalNotifications() {
    std::lock_guard lk(mu_);
    notifications_.clear();
}

std::vector<LocalNotification> Application::scheduledLocalNotifications() const {
    std::lock_guard lk(mu_);
    return notifications_;
}

// Sets the state directly, so neither the delegate nor the observers hear of it. Held tasks are
// dropped without running their handlers.
void Application::reset() {
    std::lock_guard lk(mu_);
    if (expiryTimer_) MainLoop::main().cancel(expiryTimer_);
    expiryTimer_ = 0;
    state_ = ApplicationState::Active;
    budget_ = std::chrono::seconds(180);
    tasks_.clear();
    badge_ = 0;
    fetchInterval_ = kFetchIntervalNever;
    refreshStatus_ = BackgroundRefreshStatus::Available;
    notifications_.clear();
    delegate_.reset();
    fetchResults_.clear();
}

}  // namespace platform
