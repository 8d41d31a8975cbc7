/*
 * Keeps a state code, an optional text, a change number and one watcher for each remote path, all
 * guarded by one mutex. setState updates the first three together and then calls the watcher with
 * the lock released. The change numbers come from a single rising counter: a caller takes
 * changeMark before asking for a listing and later passes it to changedSince to learn whether a
 * path was changed in between.
 */
#include "client/KftpState.h"

#include <utility>
#include <vector>

#include "platform/Environment.h"

namespace kavlo {

KftpState& KftpState::sharedManager() {
    static auto* instance = new KftpState();  // thread-safe once; lives for the process
    return *instance;
}

void KftpState::setState(std::uint64_t code, const Path& path) {
    setState(code, path, std::string());
}

void KftpState::setState(std::uint64_t code, const Path& path, const std::string& text) {
    if (!path) return;
    // Filled with a copy under the lock so that the call can happen after it. Locking the weak
    // owner just before the call keeps the owner alive until the block returns.
    Registration watcher;
    {
        std::lock_guard lk(mu_);
        // Clearing a state counts as a change too, and the number stays after the entry is gone.
        // With a mark of 7, this call stores 8: changedSince answers true for mark 7 and false for
        // mark 8.
        changed_[*path] = ++lastChange_;
        if (text.empty() || code == kStateClear)
            texts_.erase(*path);
        else
            texts_[*path] = text;
        if (code == kStateClear)
            dict_.erase(*path);
        else
            dict_[*path] = static_cast<std::int32_t>(code);
        // Looked up in the same locked section as the state change, so the watcher called is the
        // one registered at that moment.
        auto it = watchers_.find(*path);
        if (it != watchers_.end()) {
            if (it->second.owner.expired())
                watchers_.erase(it);
            else
                watcher = it->second;
        }
    }
    // Outside the lock: the watcher may read states or register again.
    if (auto owner = watcher.owner.lock(); owner && watcher.block) watcher.block(*path, code);
}

std::uint64_t KftpState::changeMark() const {
    std::lock_guard lk(mu_);
    return lastChange_;
}

void KftpState::noteChange(const Path& path) {
    if (!path) return;
    std::lock_guard lk(mu_);
    changed_[*path] = ++lastChange_;
}

bool KftpState::changedSince(const Path& path, std::uint64_t mark) const {
    if (!path) return false;
    std::lock_guard lk(mu_);
    auto it = changed_.find(*path);
    return it != changed_.end() && it->second > mark;
}

std::string KftpState::textForPath(const Path& path) const {
    if (!path) return "";
    std::int32_t code = 0;
    {
        // Text and code are read under one lock so they belong to the same setState; the
        // localisation lookup runs after it is released.
        std::lock_guard lk(mu_);
        if (auto it = texts_.find(*path); it != texts_.end()) return it->second;
        if (auto it = dict_.find(*path); it != dict_.end()) code = it->second;
    }
    return stateToString(code);
}

std::int32_t KftpState::stateforkey(const Path& path) const {
    if (!path) return 0;
    std::lock_guard lk(mu_);
    auto it = dict_.find(*path);
    return it == dict_.end() ? 0 : it->second;
}

bool KftpState::isIdle(const Path& path) const {
    if (!path) return false;
    std::lock_guard lk(mu_);
    auto it = dict_.find(*path);
    return it == dict_.end() || it->second == 0;
}

// A path without an entry matches kStateIdle. Asking for kStateClear answers false, since setState
// erases the entry for 99 and does not store it.
bool KftpState::isStateSet(std::int32_t code, const Path& path) const {
    if (!path) return false;
    return stateforkey(path) == code;
}

void KftpState::RegisterForChanges(const Path& path, std::weak_ptr<const void> owner, Watcher block) {
    if (!path || owner.expired()) return;
    // Watchers whose owners are gone leave now, not when their path next changes (which
    // may be never): what their blocks hold is released. Destroyed outside the lock, as a
    // block's captures may call back into the registry.
    std::vector<Registration> expired;
    {
        std::lock_guard lk(mu_);
        for (auto it = watchers_.begin(); it != watchers_.end();) {
            if (it->second.owner.expired()) {
                expired.push_back(std::move(it->second));
                it = watchers_.erase(it);
            } else {
                ++it;
            }
        }
        // For a new path the slot starts as an empty registration, which is harmless to move out.
        // A replaced watcher joins the expired ones, and the vector, declared before the locked
        // block, destroys them after the unlock.
        auto& slot = watchers_[*path];
        expired.push_back(std::exchange(slot, Registration{std::move(owner), std::move(block)}));
    }
}

std::string KftpState::stateToString(std::int32_t code) {
    const char* text = nullptr;
    switch (code) {
        case kStateQueuedForChecksum:
            text = "Queued for checksum...";
            break;
        case kStatePreparingToUpload:
            text = "Preparing to upload...";
            break;
        case kStateWaitingToUpload:
            text = "Waiting to upload...";
            break;
        case kStateChecksumming:
            text = "Checksumming...";
            break;
        case kStateDeleting:
            text = "Deleting...";
            break;
        case kStateRestoring:
            text = "Restoring...";
            break;
        case kStateCreating:
            text = "Creating...";
            break;
        case kStateNotUploaded:
            text = "Not uploaded";
            break;
        // Codes without a text, such as kStateIdle, kStateUploading and kStateUploadNeeded, return
        // here and skip the localisation lookup.
        default:
            return "";
    }
    return platform::localized(text);
}

}  // namespace kavlo
