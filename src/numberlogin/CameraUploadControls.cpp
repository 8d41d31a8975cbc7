/*
 * Holds the installed engine and checksum queue behind one mutex. install replaces the pair under
 * a single lock, and each getter returns its own shared pointer, which is null before an
 * installation and keeps the object alive across a later one.
 */
#include "numberlogin/CameraUploadControls.h"

#include <mutex>

namespace kavlo {

namespace {
std::mutex mu;
std::shared_ptr<CameraUploadEngineControl> installedEngine;
std::shared_ptr<ChecksumQueueControl> installedQueue;
}  // namespace

void CameraUploadControls::install(std::shared_ptr<CameraUploadEngineControl> engine,
                                   std::shared_ptr<ChecksumQueueControl> checksumQueue) {
    std::lock_guard lock(mu);
    installedEngine = std::move(engine);
    installedQueue = std::move(checksumQueue);
}

std::shared_ptr<CameraUploadEngineControl> CameraUploadControls::engine() {
    std::lock_guard lock(mu);
    return installedEngine;
}

std::shared_ptr<ChecksumQueueControl> CameraUploadControls::checksumQueue() {
    std::lock_guard lock(mu);
    return installedQueue;
}

}  // namespace kavlo
