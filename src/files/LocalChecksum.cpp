#include "files/LocalChecksum.h"

namespace kavlo {

using platform::store::Entity;

const Entity& LocalChecksum::entity() {
    static const Entity e("LocalChecksum", [] { return std::shared_ptr<platform::store::Object>(std::make_shared<LocalChecksum>()); },
                          {kChecksum, kSize, kTimestamp}, {kFiles});
    return e;
}

LocalChecksum::LocalChecksum() : Object(entity()) {}

bool LocalChecksum::hasFile(const std::string& filename) {
    for (const auto& f : files())
        if (f->filename() == filename) return true;
    return false;
}

void LocalChecksum::addFile(const std::shared_ptr<LocalFile>& file) {
    if (file && !contains(kFiles, *file)) add(kFiles, file);
}

const Entity& LocalFile::entity() {
    static const Entity e("LocalFile", [] { return std::shared_ptr<platform::store::Object>(std::make_shared<LocalFile>()); },
                          {kFilename}, {kChecksum});
    return e;
}

LocalFile::LocalFile() : Object(entity()) {}

}  // namespace kavlo
