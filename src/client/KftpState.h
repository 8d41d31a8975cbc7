#pragma once
// The process-wide record of what is being done to remote nodes (uploading, restoring,
// creating ...): a state code per remote path and at most one watcher per path.
// It is empty at every start. Every operation may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kavlo {

// KftpStateCode. 99 is no state: setting it removes the path's entry.
enum KftpStateCode : std::int32_t {
    kStateIdle = 0,
    kStateQueuedForChecksum = 1,
    kStatePreparingToUpload = 2,
    kStateWaitingToUpload = 3,
    kStateUploading = 4,
    kStateChecksumming = 5,
    kStateDeleting = 6,
    kStateRestoring = 7,
    kStateCreating = 8,
    kStateUploadNeeded = 9,
    kStateNotUploaded = 10,  // refused by the service for good: waits for the person's retry
    kStateClear = 99,
};

class KftpState {
public:
    // Called with the path and the code that was set (99 included), on the setting thread.
    using Watcher = std::function<void(const std::string& path, std::uint64_t code)>;
    using Path = std::optional<std::string>;  // none stands for a nil path

    static KftpState& sharedManager();

    // Stores the code for the path (99 removes the entry), then calls the path's watcher
    // after the lock is released. A nil path is ignored.
    void setState(std::uint64_t code, const Path& path);
    // The same, with the text the path's row shows for it instead of the code's own (a
    // refusal's reason, say); any later setState of the path drops the text.
    void setState(std::uint64_t code, const Path& path, const std::string& text);
    // What a row shows for the path's state: its text when one was set, else the code's.
    std::string textForPath(const Path& path) const;
    // The stored code; 0 for a nil path or a path without an entry.
    std::int32_t stateforkey(const Path& path) const;
    // No entry or entry 0; NO for a nil path.
    bool isIdle(const Path& path) const;
    // The stored code (no entry counts as 0) equals `code`; NO for a nil path.
    bool isStateSet(std::int32_t code, const Path& path) const;

    // Changes the client made to the remote tree, in order: a listing keeps the mark of
    // the moment it was asked for, and its reply leaves alone every path changed after
    // that mark (the reply may show the path as it was before the change). Every
    // setState counts as a change of its path; so does noteChange (a POST's reply
    // applied to the local tree, say).
    std::uint64_t changeMark() const;
    void noteChange(const Path& path);
    // Whether the client changed the path after the mark.
    bool changedSince(const Path& path, std::uint64_t mark) const;

    // Makes `block` the path's only watcher, replacing any earlier one. The watcher is
    // called only while `owner` lives: once the owner is gone it is never called again
    // and its entry is dropped, so a block may use its owner freely. A nil path or an
    // owner that is already gone is ignored.
    void RegisterForChanges(const Path& path, std::weak_ptr<const void> owner, Watcher block);

    // The text of a code from the localisation table "all"; "" for codes without one.
    static std::string stateToString(std::int32_t code);

private:
    KftpState() = default;
    struct Registration {
        std::weak_ptr<const void> owner;
        Watcher block;
    };
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::int32_t> dict_;
    std::unordered_map<std::string, std::string> texts_;  // path -> the text set with its state
    std::uint64_t lastChange_ = 0;
    std::unordered_map<std::string, std::uint64_t> changed_;  // path -> mark of its last change
    std::unordered_map<std::string, Registration> watchers_;
};

}  // namespace kavlo
