#pragma once
// The application object: lifecycle state, background tasks with their remaining time
// and expiry, the icon badge, the background-fetch interval and local notifications.
// Everything is observable by tests and by the front end; any thread may call it.
//
// Background time: in the foreground the remaining time is unbounded (the largest
// double). Entering the background starts a budget (180 s unless set) on the process
// clock; when it runs out, the expiration handler of every task still held runs on the
// main loop. expireBackgroundTime() runs them at once.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace platform {

enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };

// Whether the system lets the application fetch in the background (the user or a
// restriction can turn it off); the platform's numbering.
enum class BackgroundRefreshStatus { Restricted = 0, Denied = 1, Available = 2 };

struct LocalNotification {
    std::uint64_t identifier = 0;  // given when scheduled
    std::string alertBody;
    Date fireDate;
};

// What the application object tells its delegate, each on the main thread. A change of
// state calls, in the platform's order: Active -> Background: willResignActive, then
// didEnterBackground; Background -> Active: willEnterForeground, then didBecomeActive;
// Active -> Inactive: willResignActive; Inactive -> Active: didBecomeActive.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationWillResignActive() {}
    virtual void applicationDidEnterBackground() {}
    virtual void applicationWillEnterForeground() {}
    virtual void applicationDidBecomeActive() {}
    virtual void applicationWillTerminate() {}
    // A background fetch; the completion takes the fetch result.
    virtual void performFetch(std::function<void(int result)> completion) { completion(1); }
    virtual void didReceiveLocalNotification(const struct LocalNotification&) {}
    // A touch that no view took (a tap on the status bar), in window points.
    virtual void touchesBegan(double /*x*/, double /*y*/) {}
};

class Application {
public:
    static Application& shared();

    static constexpr std::uint64_t kInvalidBackgroundTask = 0;
    static constexpr double kUnboundedTime = std::numeric_limits<double>::max();
    static constexpr double kFetchIntervalMinimum = 0.0;
    static constexpr double kFetchIntervalNever = std::numeric_limits<double>::max();
    // Posted (after the change, on the changing thread, no object) when the state becomes
    // Active from another state.
    static constexpr const char* kDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
    // Results of a background fetch.
    static constexpr int kFetchResultNewData = 0;
    static constexpr int kFetchResultNoData = 1;
    static constexpr int kFetchResultFailed = 2;
    // The status bar's height at the top of the screen (none while hidden).
    static constexpr double kStatusBarHeight = 20.0;

    // The delegate is held weakly; set on the main thread.
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate);
    std::shared_ptr<ApplicationDelegate> delegate() const;
    // The system's background fetch: the delegate's performFetch with a completion that
    // records the result (once; later calls are ignored). Main thread. Answers NO
    // without a delegate.
    bool performBackgroundFetch(std::function<void(int result)> done = nullptr);
    // The results of the fetches completed so far, in order (any thread may complete).
    std::vector<int> fetchResults() const;
    // The system delivers a local notification while the application runs.
    void deliverLocalNotification(const LocalNotification& n);
    // A touch outside every view (the status bar): goes to the delegate. Main thread.
    void touchOutsideViews(double x, double y);
    // The application is about to end: the delegate's applicationWillTerminate.
    void terminate();

    ApplicationState applicationState() const;
    void setApplicationState(ApplicationState s);
    void setBackgroundTimeBudget(Duration budget);  // for the next stay in background

    std::uint64_t beginBackgroundTask(std::function<void()> expirationHandler);
    void endBackgroundTask(std::uint64_t identifier);
    double backgroundTimeRemaining() const;  // seconds
    std::vector<std::uint64_t> backgroundTasks() const;
    // Ends the background time now: the handlers of held tasks run on the main loop.
    void expireBackgroundTime();

    std::int64_t applicationIconBadgeNumber() const;
    void setApplicationIconBadgeNumber(std::int64_t n);

    double minimumBackgroundFetchInterval() const;  // kFetchIntervalNever until set
    void setMinimumBackgroundFetchInterval(double seconds);
    BackgroundRefreshStatus backgroundRefreshStatus() const;  // Available until set
    void setBackgroundRefreshStatus(BackgroundRefreshStatus s);

    // Schedules a copy of the notification and answers its identifier.
    std::uint64_t scheduleLocalNotification(const LocalNotification& n);
    void cancelLocalNotification(std::uint64_t identifier);
    void cancelAllLocalNotifications();
    std::vector<LocalNotification> scheduledLocalNotifications() const;  // in scheduling order

    // Back to a fresh application (tests, and a new start of the front end).
    void reset();

private:
    Application() = default;
    void armExpiryLocked();

    mutable std::mutex mu_;
    ApplicationState state_ = ApplicationState::Active;
    Duration budget_ = std::chrono::seconds(180);
    MonoTime deadline_{};
    TimerId expiryTimer_ = 0;
    std::uint64_t nextTask_ = 1;
    std::map<std::uint64_t, std::function<void()>> tasks_;
    std::int64_t badge_ = 0;
    double fetchInterval_ = kFetchIntervalNever;
    BackgroundRefreshStatus refreshStatus_ = BackgroundRefreshStatus::Available;
    std::uint64_t nextNotification_ = 1;
    std::vector<LocalNotification> notifications_;
    std::weak_ptr<ApplicationDelegate> delegate_;
    std::vector<int> fetchResults_;
};

}  // namespace platform
