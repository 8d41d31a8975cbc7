#include "upload/CameraUploadShutdown.h"

#include "upload/AUSimpleUploader.h"
#include "upload/ChecksumQueue.h"
#include "upload/UploadQueueStats.h"

namespace kavlo {

void shutdownCameraUpload() {
    // Callers first, so that work already queued still finds open the queues it waits
    // for: the status model's stage calls reach both stages and the checksum loop waits
    // for the uploader's store queue. (A closed queue never blocks a caller.)
    UploadQueueStats::shutdown();
    ChecksumQueue::shutdown();
    AUSimpleUploader::shutdown();
}

}  // namespace kavlo
