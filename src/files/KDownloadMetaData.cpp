#include "files/KDownloadMetaData.h"

#include "files/CacheNames.h"

namespace kavlo {

bool KDownloadMetaData::Valid() const {
    return !RemotePath.empty() && isChecksumText(Checksum) && isSinglePathComponent(FileName());
}

std::string KDownloadMetaData::FileName() const { return lastPathComponent(RemotePath); }

}  // namespace kavlo
