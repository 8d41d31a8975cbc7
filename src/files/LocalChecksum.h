#pragma once
// The index rows of the download cache in the main store: a LocalChecksum per stored
// content and a LocalFile per name under which it was downloaded. The cache's
// operations come with the cache itself.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/store/Store.h"

namespace kavlo {

namespace store = platform::store;
class LocalFile;

class LocalChecksum : public store::Object {
public:
    using Ptr = std::shared_ptr<LocalChecksum>;
    static constexpr store::Attr<std::string> kChecksum{0, "checksum", store::kIndexed};
    // -1 until the content has been measured: new rows read -1.
    static constexpr store::Attr<std::int64_t> kSize{1, "size", store::kNoFlags, -1};
    static constexpr store::Attr<std::int64_t> kTimestamp{2, "timestamp", store::kIndexed};  // seconds since 1970
    static constexpr auto kFiles = store::ToMany<LocalFile>::keyed(0, "files", "LocalFile", "checksum");

    static const store::Entity& entity();
    LocalChecksum();

    const std::string& checksum() const { return get(kChecksum); }
    void setChecksum(const std::string& v) { set(kChecksum, v); }
    std::int64_t size() const { return get(kSize); }
    void setSize(std::int64_t v) { set(kSize, v); }
    std::int64_t timestamp() const { return get(kTimestamp); }
    void setTimestamp(std::int64_t v) { set(kTimestamp, v); }
};

class LocalFile : public store::Object {
public:
    using Ptr = std::shared_ptr<LocalFile>;
    static constexpr store::Attr<std::string> kFilename{0, "filename"};
    static constexpr store::ToOne<LocalChecksum> kChecksum{0, "checksum", "LocalChecksum", "files"};

    static const store::Entity& entity();
    LocalFile();

    const std::string& filename() const { return get(kFilename); }
    void setFilename(const std::string& v) { set(kFilename, v); }
};

}  // namespace kavlo
