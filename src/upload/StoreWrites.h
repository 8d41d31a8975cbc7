#pragma once
// The writes of the two camera-upload stores (the checksum store and the uploader's), one
// rule for both stages. A store that cannot be written (a save or an open failed) pauses
// camera upload in words a person can act on: one alert for a run of failures and the
// strip's text, through the status model (`UploadQueueStats::setStoreUnwritable`). The
// stage tries again as soon as a cheap write check of the store's folder, made every
// kWriteCheck seconds, finds the folder writable after it was not (a storage turned
// read-only and back); a failure that check cannot see (the folder can be written, the
// store not) is tried again after a delay growing with the failures in a row.
#include <functional>
#include <memory>
#include <string>

#include "platform/store/Context.h"

namespace kavlo {

// The strip's text while a camera-upload store cannot be written.
inline constexpr const char* kStoreUnwritableText = "Camera upload is paused: the device's storage cannot be written";

// Saves a camera-upload store when it has changes; `which` names it ("CM" the checksum
// store, "AU" the uploader's). The outcome goes to the status model.
bool saveCameraUploadStore(platform::store::Context& context, const char* which);

// Whether a file can be made, written and removed in the store's folder, and the store's
// file, when there, opened for writing. A few system calls: cheap enough every few seconds.
bool storeWritable(const std::string& storePath);

// One stage's retry of a store that could not be written or opened, or of copies into
// the upload cache that could not be written (the path is then the cache folder's).
class StoreRetry {
public:
    static constexpr double kWriteCheck = 2;     // seconds between two write checks
    static constexpr double kFirstRetry = 2;     // the back-off of failures the check cannot see
    static constexpr double kLongestRetry = 64;  // ... doubling up to this

    StoreRetry();
    // Runs `retry` (on a timer's thread) once the store may be written again: at the first
    // write check that finds it writable after one found it not, else at the first one
    // after the back-off for `failures` failures in a row. Armed once until it runs.
    void arm(const std::string& storePath, int failures, std::function<void()> retry);
    // Whether a retry is armed and has not run yet.
    bool armed() const;

    struct State;  // shared with the armed checks, which may outlive the retry's owner

private:
    std::shared_ptr<State> state_;
};

}  // namespace kavlo
