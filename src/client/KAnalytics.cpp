/*
 * Reports screen views to platform::Reporting under a tracking id that setup reads from the
 * configuration once and registerScreenWithName picks up on each call.
 */
#include "client/KAnalytics.h"

#include <mutex>
#include <optional>

#include "platform/Environment.h"
#include "platform/Log.h"

namespace kavlo {

namespace {

// `mu` guards trackingId, as setup and a screen report may run on different threads.
struct Tracker {
    std::mutex mu;
    std::optional<std::string> trackingId;  // set once the default tracker exists
};

Tracker& tracker() {
    static auto* t = new Tracker();
    return *t;
}

}  // namespace

void KAnalytics::setup() {
    static std::once_flag once;
    // A run that finds no id uses up the once flag too, so a later setup call does not look again.
    std::call_once(once, [] {
        auto id = platform::Config::get("AnalyticsTrackingId");
        if (!id || id->empty()) {
            KSYSLOG("No analytics tracking id configured; screens are not tracked");
            return;
        }
        {
            std::lock_guard lk(tracker().mu);
            tracker().trackingId = *id;
        }
        platform::Reporting::shared().record(
            {"tracker", "setup", {{"trackingId", *id}, {"trackUncaughtExceptions", "1"}, {"&aip", "1"}}});
    });
}

void KAnalytics::registerScreenWithName(const std::string& name) {
    std::optional<std::string> id;
    {
        // Only the copy is made under the lock; recording happens after it is released.
        std::lock_guard lk(tracker().mu);
        id = tracker().trackingId;
    }
    if (id) platform::Reporting::shared().record({"screen", name, {{"&cd", name}, {"trackingId", *id}}});
    KLOG("Registered screen name: {}", name);
}

}  // namespace kavlo
