/*
 * Copies a File row's path, MD5 and size into a download record, whose validity test then reads
 * the checksum and the name cut from the path.
 */
#include "files/KDownloadMetaData.h"

#include "files/CacheNames.h"
#include "files/File.h"
#include "files/FileText.h"

namespace kavlo {

KDownloadMetaData KDownloadMetaData::initWithFile(const kavlo::File& file) {
    return KDownloadMetaData(file.remotePath(), file.md5(), file.fileSize());
}

bool KDownloadMetaData::Valid() const {
    return !RemotePath.empty() && isChecksumText(Checksum) && isSinglePathComponent(FileName());
}

std::string KDownloadMetaData::FileName() const {
    return lastPathComponent(RemotePath);
}

}  // namespace kavlo
