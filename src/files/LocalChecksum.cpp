/*
 * Compares file names exactly, one linked file at a time, and links a file only when it is
 * non-null and not linked already.
 */
#include "files/LocalChecksum.h"

namespace kavlo {

std::vector<std::shared_ptr<LocalFile>> LocalChecksum::files() {
    return get(kFiles);
}

bool LocalChecksum::hasFile(const std::string& filename) {
    for (const auto& f : files())
        if (f->filename() == filename) return true;
    return false;
}

void LocalChecksum::addFile(const std::shared_ptr<LocalFile>& file) {
    if (file && !contains(kFiles, *file)) add(kFiles, file);
}

}  // namespace kavlo
