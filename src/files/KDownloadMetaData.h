#pragma once
// What one download is about: the remote file's path, its content MD5 and its size,
// as the browser screens take them from a File row.
#include <cstdint>
#include <string>

namespace kavlo {

class File;

class KDownloadMetaData {
public:
    KDownloadMetaData() = default;
    KDownloadMetaData(std::string remotePath, std::string checksum, std::int64_t size)
        : RemotePath(std::move(remotePath)), Checksum(std::move(checksum)), Size(size) {}
    // From the row: remotePath, md5 and fileSize.
    static KDownloadMetaData initWithFile(const kavlo::File& file);

    // A remote path whose last component can name a file (one path component) and an
    // MD5 of 32 hexadecimal digits: only such a download can be kept in the cache.
    bool Valid() const;
    // The name the content gets in the cache: the last component of the remote path.
    std::string FileName() const;

    std::string RemotePath;
    std::string Checksum;
    std::int64_t Size = 0;
};

}  // namespace kavlo
