#include "viewcontrollers/CurrentListing.h"

#include <map>
#include <memory>
#include <vector>

#include "client/KFTP.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Notifications.h"

namespace kavlo {

namespace {

// The receiver of a listing asked for only to bring the rows up to date: the end is
// taken from the listing notification, as for a request joined in flight.
class NoReceiver : public KFTPRequestReceiver {
public:
    void receiveFile(const File::Ptr&, const platform::OptError&) override {}
};

}  // namespace

bool listingIsCurrent(const File& folder) {
    if (KFTP::instance().isListing(folder.remotePath())) return false;
    auto updated = folder.lastupdated();
    if (!updated) return false;
    const auto age = platform::clock().now() - *updated;
    return age >= platform::Date::duration::zero() && age <= kListingCurrentFor;
}

void whenListed(const std::string& path, std::function<void(bool ok)> then) {
    // The waits by path, answered by one observer of every listing's end. Held for the
    // whole run: a wait whose listing was dropped stays until a later listing of that
    // path ends.
    struct Waits {
        platform::NotificationCenter::Token token;
        std::map<std::string, std::vector<std::function<void(bool)>>> byPath;
    };
    static auto* waits = new Waits();
    if (!waits->token)
        waits->token = platform::NotificationCenter::defaultCenter().addObserver(
            kListingFinishedNotification, [](const platform::Notification& n) {
                auto it = n.userInfo.find("path");
                if (it == n.userInfo.end() || !it->second) return;
                auto found = waits->byPath.find(it->second->textValue());
                if (found == waits->byPath.end()) return;
                auto answers = std::move(found->second);
                waits->byPath.erase(found);
                auto saved = n.userInfo.find("saved");
                const bool ok = saved != n.userInfo.end() && saved->second && saved->second->boolValue();
                for (auto& answer : answers)
                    if (answer) answer(ok);
            });
    waits->byPath[path].push_back(std::move(then));
    if (!KFTP::instance().isListing(path)) KFTP::instance().GETPath(path, std::make_shared<NoReceiver>());
}

void withCurrentListing(const File::Ptr& folder, std::function<void()> then) {
    if (!folder || folder->remotePath().empty() || listingIsCurrent(*folder)) {
        then();
        return;
    }
    KLOG("Listing {} before naming an upload", folder->remotePath());
    whenListed(folder->remotePath(), [then = std::move(then)](bool) { then(); });
}

}  // namespace kavlo
