#pragma once
// Index rows of the download cache in the main store: one LocalChecksum per stored
// content and one LocalFile per name it is linked under.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/store/Object.h"

namespace kavlo {

class LocalFile;

class LocalChecksum : public platform::store::Object {
public:
    static constexpr platform::store::Attr<std::string> kChecksum{0, "checksum", platform::store::kIndexed};
    // -1 until the content has been measured.
    static constexpr platform::store::Attr<std::int64_t> kSize{1, "size", platform::store::kNoFlags, -1};
    // Last use, whole seconds since 1970.
    static constexpr platform::store::Attr<std::int64_t> kTimestamp{2, "timestamp", platform::store::kIndexed};
    // A content's names go with it.
    static constexpr auto kFiles = platform::store::ToMany<LocalFile>::keyed(0, "files", "LocalFile", "checksum",
                                                                            platform::store::DeleteRule::Cascade);
    static const platform::store::Entity& entity();
    LocalChecksum();

    std::string checksum() const { return get(kChecksum); }
    void setChecksum(const std::string& md5) { set(kChecksum, md5); }
    std::int64_t size() const { return has(kSize) ? get(kSize) : -1; }
    void setSize(std::int64_t bytes) { set(kSize, bytes); }
    std::int64_t timestamp() const { return get(kTimestamp); }
    void setTimestamp(std::int64_t seconds) { set(kTimestamp, seconds); }
    std::vector<std::shared_ptr<LocalFile>> files() { return get(kFiles); }

    bool isNew() const { return size() == -1; }
    bool hasFile(const std::string& filename);
    // Adds the name unless it is there already.
    void addFile(const std::shared_ptr<LocalFile>& file);
};

class LocalFile : public platform::store::Object {
public:
    static constexpr platform::store::Attr<std::string> kFilename{0, "filename"};
    static constexpr platform::store::ToOne<LocalChecksum> kChecksum{0, "checksum", "LocalChecksum", "files"};
    static const platform::store::Entity& entity();
    LocalFile();

    std::string filename() const { return get(kFilename); }
    void setFilename(const std::string& name) { set(kFilename, name); }
    std::shared_ptr<LocalChecksum> checksum() { return get(kChecksum); }
};

}  // namespace kavlo
