// The camera uploader's outlook: for every photo camera upload holds and has not
// finished, what brings its next event, so that a photo left with nothing is named.
#include <map>
#include <unordered_map>

#include "upload/AUSimpleUploader.h"
#include "upload/ChecksumQueue.h"
#include "upload/UploadQueueStats.h"

namespace kavlo {

std::vector<AUSimpleUploader::PhotoOutlook> AUSimpleUploader::outlook() {
    auto& queue = ChecksumQueue::sharedQueue();
    // The work already queued runs first (a reply being decided, a hand-over, a copy asked
    // for again); each may queue work for another stage, hence a few rounds.
    for (int round = 0; round < 3; ++round) {
        std::shared_ptr<platform::HttpSession> session;
        onStoreQueue([&] { session = session_; });
        if (session) session->delegateQueue().sync([] {});
        queue_->sync([] {});
        queue.waitForQueuedWork();
        UploadQueueStats::sharedStats().drainStageCalls();
        onStoreQueue([] {});
    }
    const ChecksumQueue::Outlook q = queue.outlook();
    std::vector<PhotoOutlook> out;
    onStoreQueue([&] {
        if (!context_) return;
        // What runs the waiting lists when no request is on its way (processQueues' order).
        std::string runner;
        if (activeRequests() > 0) {
            runner = "the end of a request on its way";
        } else if (CreatingDevice()) {
            runner = "the device's re-creation";
        } else {
            bool stoppedByPerson = false;
            {
                std::lock_guard lock(CameraUploadMutex());
                stoppedByPerson = paused_ || deviceBlocked_;
            }
            if (stoppedByPerson)
                runner = "the person going on (camera upload is paused)";
            else if (!AutoUploadDeviceState::BatteryStateOk())
                runner = "the charger";
            else if (UploadQueueStats::sharedStats().AccountBlockedUpload())
                runner = "the account taking uploads again";
            else if (NoMoreBackgroundTime())
                runner = "the application becoming active";
            else if (cellularOnly_ && !wifiAndCellular_ && isWAN())
                runner = "a Wi-Fi network";
            else if (offline_)
                runner = offlineTimerArmed_                               ? "a timer that tries the network again"
                         : reachability_ && !reachability_->isReachable() ? "the network coming back"
                                                                          : "";
            else if (saveFailures_ > 0)
                runner = saveRetry_.armed() ? "the store becoming writable" : "";
        }
        const bool parkedGoOn = parkTimerArmed_ || probeArmed_;
        // Whether a reply of the service is still to come: the uploader's last reply asks the
        // checksum queue for its unfinished files, and each reply asks it for more.
        const bool replyToCome = activeRequests() > 0 ||
                                 (!runner.empty() && (!queued_posts_.empty() || !queued_uploads_.empty())) ||
                                 !delayed_.empty() || (!held_.empty() && parkedGoOn);

        // One pass over each stage's rows: the uploader's places by row, the checksum
        // queue's waiting rows by path.
        struct Place {
            std::string where, next;
        };
        std::unordered_map<const AutoFile*, Place> placed;
        for (const auto* list : {&posts_, &uploads_})
            for (const auto& r : *list)
                if (r->File) placed[r->File.get()] = {"its request", "the reply"};
        for (const auto* list : {&queued_posts_, &queued_uploads_})
            for (const auto& row : *list) placed.emplace(row.get(), Place{"the uploader's waiting list", runner});
        for (const auto& d : delayed_) placed.emplace(d.row.get(), Place{"its retry's back-off", "its retry timer"});
        for (const auto& d : held_)
            placed.emplace(d.row.get(), Place{"parked after repeated failures",
                                              parkedGoOn ? "the parking's timer or the service's next reply" : ""});
        for (const auto& r : stopping_)
            if (r->File)
                placed.emplace(r->File.get(),
                               Place{"put aside at the end of background time", "the application becoming active"});
        std::unordered_map<std::string, const ChecksumQueue::Outlook::Waiting*> waiting;
        for (const auto& w : q.waiting) waiting.emplace(w.remotePath.empty() ? w.name : w.remotePath, &w);

        // A photo in none of the uploader's lists waits on the checksum queue: for its copy,
        // or for the uploader to ask for one at the end of a pass or at its last reply.
        auto fromQueue = [&](const ChecksumQueue::Outlook::Waiting* w) -> Place {
            const std::string where = !w ? "no list: the uploader asks for its copy at a pass's end or its last reply"
                                      : w->skipped ? "waits for its copy, skipped until the next check"
                                                   : "waits for its copy";
            if (q.stopped) return {where, "camera upload being switched on again"};
            if (q.running) return {where, "the checksum queue's run"};
            if (!q.scheduled.empty()) return {where, q.scheduled.front()};
            if (!w) return {where, replyToCome ? "the uploader's last reply" : ""};
            // Only a check takes a skipped photo again.
            if (w->skipped) return {where, ""};
            // The loop goes on whenever the uploader asks for more (at each reply); one
            // stopped early also on the charger, or when the application becomes active.
            if (replyToCome) return {where, "the uploader asking for more"};
            if (!q.aborted) return {where, ""};
            if (!AutoUploadDeviceState::BatteryStateOk()) return {where, "the charger"};
            if (queue.backgroundTimeRemaining() < ChecksumQueue::kForegroundTime)
                return {where, "the application becoming active"};
            return {where, ""};
        };

        auto rows = context_->fetch(
            platform::store::Fetch<AutoFile>().where(AutoFile::kState != std::string(AutoFileState::completed)));
        if (rows) {
            out.reserve(rows->size());
            for (const auto& row : *rows) {
                const std::string key = row->remotePath().empty() ? row->name() : row->remotePath();
                auto w = waiting.find(key);
                auto at = placed.find(row.get());
                const Place p = at != placed.end() ? at->second : fromQueue(w != waiting.end() ? w->second : nullptr);
                out.push_back({row->name(), row->remotePath(), p.where, p.next});
                if (w != waiting.end()) waiting.erase(w);
            }
        }
        // Waiting in the checksum queue without a row of the uploader (none connected yet).
        for (const auto& [key, w] : waiting) {
            const Place p = fromQueue(w);
            out.push_back({w->name, w->remotePath, p.where, p.next});
        }
    });
    return out;
}

std::vector<std::string> AUSimpleUploader::strandedPhotos() {
    auto look = [this] {
        std::map<std::string, std::string> stranded;
        for (const auto& p : outlook())
            if (p.next.empty()) stranded[p.remotePath.empty() ? p.name : p.remotePath] = p.name + ": " + p.where;
        return stranded;
    };
    const auto first = look();
    if (first.empty()) return {};
    std::vector<std::string> named;
    for (const auto& [key, text] : look())
        if (first.count(key)) named.push_back(text);
    return named;
}

}  // namespace kavlo
