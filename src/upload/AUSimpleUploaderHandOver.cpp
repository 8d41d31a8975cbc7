// The camera uploader's side of the hand-over with the checksum queue.
#include <fmt/format.h>

#include <algorithm>

#include "client/KavloFormat.h"
#include "files/File.h"
#include "platform/Log.h"
#include "upload/AUSimpleUploader.h"
#include "upload/AssetRecords.h"
#include "upload/StoreWrites.h"
#include "upload/UploadQueueStats.h"

namespace kavlo {

using platform::store::Fetch;

namespace {

// The path names a file directly in the camera-upload folder of the account and device
// signed in now. After a user reset no path of the previous account does.
bool inCurrentCameraUploadFolder(const std::string& remotePath) {
    const std::string folder = ListedAsset::RemotePathForName("");
    if (remotePath.size() <= folder.size() || remotePath.compare(0, folder.size(), folder) != 0) return false;
    return remotePath.find('/', folder.size()) == std::string::npos;
}

}  // namespace

void AUSimpleUploader::QueueCreated(const std::vector<std::shared_ptr<ListedAsset>>& assets) {
    if (assets.empty()) return;
    onStoreQueue([&] {
        if (!context_) return;
        for (const auto& a : assets) {
            if (!a || a->Name.empty()) {
                KLOG("Invalid asset attempted added : {}", a ? a->remotePath : std::string());
                continue;
            }
            // Listed for the previous account (its loop had not seen the reset yet): no
            // row, so nothing of it is sent with the new account's credentials.
            if (!inCurrentCameraUploadFolder(a->remotePath)) {
                KLOG("Not of the current camera-upload folder: {}", a->remotePath);
                continue;
            }
            announced_[a->remotePath] = generation_;
            if (AutoFile::exists(a->remotePath, *context_)) continue;
            total_ += 1;
            totalBytes_ += a->Size;
            AutoFile::CreateFromListedAsset(*a, *context_);
        }
        save();
        pushCounters();
    });
}

bool AUSimpleUploader::isWaitingOrInFlight(const AutoFile::Ptr& row, bool countStopping) const {
    auto holds = [&](const std::vector<std::shared_ptr<AUSimpleRequest>>& list) {
        return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r->File == row; });
    };
    auto waits = [&](const std::vector<AutoFile::Ptr>& list) {
        return std::find(list.begin(), list.end(), row) != list.end();
    };
    auto delayed = [&](const std::vector<Delayed>& list) {
        return std::any_of(list.begin(), list.end(), [&](const Delayed& d) { return d.row == row; });
    };
    // A request put aside at the end of background time still holds its row's place:
    // the row goes back from there, once.
    return holds(posts_) || holds(uploads_) || (countStopping && holds(stopping_)) || waits(queued_posts_) ||
           waits(queued_uploads_) || delayed(delayed_) || delayed(held_);
}

bool AUSimpleUploader::mayCreateRowFor(const std::string& remotePath) const {
    // Only files of the current user's camera-upload folder, and never one announced
    // before the last hard reset (its row was dropped on purpose).
    if (!inCurrentCameraUploadFolder(remotePath)) return false;
    auto it = announced_.find(remotePath);
    return it == announced_.end() || it->second == generation_;
}

std::int64_t AUSimpleUploader::FilesReady(const std::optional<std::vector<std::shared_ptr<ProcessedAsset>>>& files) {
    if (!files) {
        store([this] {
            if (activeRequests() > 0) {
                processQueues();
                return;
            }
            auto delegate = ReadyForMoreDelegate();
            if (!delegate) return;
            for (const auto& row : GetFilesNot(AutoFileState::completed)) {
                // Files already waiting here need no new copy.
                if (isWaitingOrInFlight(row)) continue;
                delegate->FileExistanceFailedForFile(row->name(), row->size(), row->checksum(), row->remotePath());
            }
            processQueues();
        });
        return 0;
    }
    std::int64_t queued = 0;
    onStoreQueue([&] {
        if (!context_) return;
        if (files->empty()) {
            processQueues();
            queued = backlog();
            return;
        }
        // The counters are those of the rows: a row deleted or resized here is counted
        // again from the store, and a file that changes no row changes no counter. The
        // checksum queue saves its hand-overs in groups, so a process killed in between
        // hands over again files whose rows are done already (and counted so by the
        // start's recount): counted once more, they were taken off the remaining files
        // and bytes twice.
        bool recount = false;
        for (const auto& asset : *files) {
            if (!asset) continue;
            auto row = AutoFile::getFile(asset->remotePath, *context_);
            const bool mayCreate = !row && mayCreateRowFor(asset->remotePath);
            announced_.erase(asset->remotePath);
            if (mayCreate && !asset->name.empty()) {
                // A file handed over without a row of its own is uploaded, not taken as done.
                total_ += 1;
                totalBytes_ += asset->size;
                row = AutoFile::CreateFromPreparedAsset(*asset, *context_);
                queued_posts_.push_back(row);
                continue;
            }
            // Not a file of this run (another folder, or dropped by a hard reset).
            if (!row) continue;
            if (row->name().empty()) {
                context_->deleteObject(row);
                recount = true;
                continue;
            }
            if (row->inState(AutoFileState::completed)) continue;
            // A file in flight (or put aside at the end of background time) keeps its
            // request; one already waiting keeps its place.
            auto holds = [&](const std::vector<std::shared_ptr<AUSimpleRequest>>& list) {
                return std::any_of(list.begin(), list.end(), [&](auto& r) { return r->File == row; });
            };
            const bool inFlight = holds(posts_) || holds(uploads_) || holds(stopping_);
            if (inFlight) continue;
            if (row->size() != asset->size) {
                row->setSize(asset->size);
                recount = true;
            }
            row->setChecksum(asset->checksum);
            const bool waiting = isWaitingOrInFlight(row);
            if (waiting && !row->inState(AutoFileState::checksummed)) continue;
            row->setState(AutoFileState::checksummed);
            if (!waiting) queued_posts_.push_back(row);
        }
        if (recount) {
            recountCompleted();
            recountTotal();
        }
        if (queuedRequests() > 0 && !backgroundTaskStarted()) beginBackgroundUpdateTask();
        processQueues();
        save();
        if (activeRequests() == 0) endBackgroundUpdateTask();
        queued = backlog();
    });
    return queued;
}

void AUSimpleUploader::InvalidateFileWithAssetID(const ProcessedAsset& item) {
    onStoreQueue([&] {
        if (!context_) return;
        auto row = AutoFile::getFile(item.remotePath, *context_);
        if (row) {
            KSYSLOG("Invalidated file {} with size {} ", item.remotePath, toKavloSize(item.size));
            if (refused_.erase(item.remotePath)) publishRefused();
            context_->deleteObject(row);
            // Counted from the store: the row may be done already (a file stored before a
            // kill, handed over again after the start, whose photo is gone by now).
            recountCompleted();
            recountTotal();
        } else {
            KSYSLOG("Could not find invalidated file {}", item.remotePath);
        }
        pushCounters();
    });
}

void AUSimpleUploader::InvalidateFileWithAssetID(const std::string& assetId, const std::string& remotePath) {
    onStoreQueue([&] {
        if (!context_) return;
        auto row = AutoFile::getFile(remotePath, *context_);
        if (row) {
            KSYSLOG("Invalided file {} with size {} --- {}", remotePath, toKavloSize(row->size()), assetId);
            context_->deleteObject(row);
            recountCompleted();
            recountTotal();
        } else {
            KSYSLOG("Could not find invalidated file {} - {}", remotePath, assetId);
        }
        pushCounters();
    });
}

void AUSimpleUploader::MovePaths(const std::map<std::string, std::string>& paths) {
    onStoreQueue([&] {
        if (!context_) return;
        auto rows = context_->fetch(Fetch<AutoFile>());
        if (!rows) {
            KSYSLOG("Error getting list of incomplete files {}", rows.error().description);
            return;
        }
        for (const auto& row : *rows) {
            for (const auto& [from, to] : paths) {
                if (from.empty()) continue;
                std::string path = row->remotePath();
                if (path.find(from) == std::string::npos) continue;
                const std::string old = path;
                for (auto at = path.find(from); at != std::string::npos; at = path.find(from, at + to.size()))
                    path.replace(at, from.size(), to);
                KSYSLOG("Fixing : {} >> {}", old, path);
                row->setRemotePath(path);
            }
        }
        save();
    });
}

void AUSimpleUploader::AssetHasGoneMissingSoCancel(const std::string& remotePath) {
    store([this, remotePath] {
        auto rows = context_->fetch(
            Fetch<AutoFile>().where(AutoFile::kRemotePath.equals(remotePath, platform::store::kCaseInsensitive)));
        if (!rows) {
            KSYSLOG("unable to cancel missing {} -- {}", remotePath, rows.error().description);
        } else if (rows->empty()) {
            KSYSLOG("Nope :S");
        } else {
            auto row = rows->front();
            // Out of the waiting lists too, so nothing starts for a deleted row.
            queued_posts_.erase(std::remove(queued_posts_.begin(), queued_posts_.end(), row), queued_posts_.end());
            queued_uploads_.erase(std::remove(queued_uploads_.begin(), queued_uploads_.end(), row),
                                  queued_uploads_.end());
            auto drop = [&](std::vector<Delayed>& list) {
                list.erase(std::remove_if(list.begin(), list.end(), [&](const Delayed& d) { return d.row == row; }),
                           list.end());
            };
            drop(delayed_);
            drop(held_);
            if (refused_.erase(row->remotePath())) publishRefused();
            context_->deleteObject(row);
            KLOG("Deleted missing file {}", remotePath);
        }
        recountCompleted();
        recountTotal();
        saveCameraUploadStore(*context_, "AU");
        pushCounters();
    });
}

}  // namespace kavlo
