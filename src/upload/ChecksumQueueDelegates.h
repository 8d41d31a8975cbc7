#pragma once
// The two protocols through which the checksum queue and the camera uploader drive each
// other. The queue hands finished files to the uploader through
// ChecksumQueueFilesReadyDelegate; the uploader asks the queue for more files, or for a
// file to be copied again, through AUSimpleUploaderReadyDelegate. Only values cross
// between the two: rows of either store stay on their own store's queue.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "upload/AssetRecords.h"

namespace kavlo {

class ChecksumQueueFilesReadyDelegate {
public:
    virtual ~ChecksumQueueFilesReadyDelegate() = default;

    // Assets a scan found new: the uploader records a row for each it does not hold yet.
    // Waits until the uploader has recorded them.
    virtual void QueueCreated(const std::vector<std::shared_ptr<ListedAsset>>& assets) = 0;
    // Forgets the file of an asset (by identifier and remote path). No caller here.
    virtual void InvalidateFileWithAssetID(const std::string& assetId, const std::string& remotePath) = 0;
    // The copy of a waiting file failed: the uploader forgets its row. The values are
    // those of the checksum-store row (the uploader reads its remote path and size).
    virtual void InvalidateFileWithAssetID(const ProcessedAsset& item) = 0;
    // Finished files, or none when the queue has finished its pass. Answers the number
    // of requests the uploader has queued.
    virtual std::int64_t FilesReady(const std::optional<std::vector<std::shared_ptr<ProcessedAsset>>>& files) = 0;
    // Renames rows: every occurrence of a key in a remote path becomes its value.
    virtual void MovePaths(const std::map<std::string, std::string>& paths) = 0;
    // The asset of a remote path left the photo library: the uploader drops its row.
    virtual void AssetHasGoneMissingSoCancel(const std::string& remotePath) = 0;
    virtual void Continue() = 0;
};

class AUSimpleUploaderReadyDelegate {
public:
    virtual ~AUSimpleUploaderReadyDelegate() = default;

    // The uploader finished a request and has room: queueSize is its count of files.
    virtual void ReadyForMore(std::int64_t queueSize) = 0;
    // The uploader's copy of a file is missing or unusable: copy it again.
    virtual void FileExistanceFailedForFile(const std::string& name, std::int64_t size,
                                            const std::optional<std::string>& checksum,
                                            const std::string& remotePath) = 0;
};

}  // namespace kavlo
