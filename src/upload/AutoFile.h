#pragma once
// One camera-roll file on its way to the service: the AutoFile row of the camera-upload
// store ("auModel"), the address and metadata headers of its two requests, and the
// temporary copy of its content in Caches/"uploadcache", named by its MD5 (rows with the
// same content share one copy). Rows are read and written only on the queue of the
// context that owns them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Http.h"
#include "platform/store/Store.h"

namespace kavlo {

namespace store = platform::store;
class ListedAsset;
class ProcessedAsset;

// The states of a row, exact texts.
namespace AutoFileState {
inline constexpr const char* initial = "initial";
inline constexpr const char* checksumming = "checksumming";
inline constexpr const char* checksummed = "checksummed";
inline constexpr const char* posting = "posting";
inline constexpr const char* posted = "posted";
inline constexpr const char* uploading = "uploading";
inline constexpr const char* completed = "completed";
inline constexpr const char* existsError = "existsError";
}  // namespace AutoFileState

class AutoFile : public store::Object {
public:
    using Ptr = std::shared_ptr<AutoFile>;
    static constexpr store::Attr<std::string> kName{0, "name"};
    // Looked up exactly everywhere (an index) and ignoring case once (a folded index).
    static constexpr store::Attr<std::string> kRemotePath{1, "remotePath", store::kIndexed | store::kFoldedIndex};
    static constexpr store::Attr<platform::Date> kLastmodified{2, "lastmodified"};
    static constexpr store::Attr<std::int64_t> kSize{3, "size"};
    static constexpr store::Attr<std::string> kState{4, "state", store::kIndexed};
    static constexpr store::Attr<std::string> kChecksum{5, "checksum", store::kIndexed};
    static constexpr store::Attr<bool> kCompleted{6, "completed"};
    static constexpr store::Attr<std::int64_t> kAttempts{7, "attempts"};
    static const store::Entity& entity();
    AutoFile();

    const std::string& name() const { return get(kName); }
    const std::string& remotePath() const { return get(kRemotePath); }
    void setRemotePath(const std::string& v) { set(kRemotePath, v); }
    platform::Date lastmodified() const { return get(kLastmodified); }
    std::int64_t size() const { return get(kSize); }
    void setSize(std::int64_t v) { set(kSize, v); }
    const std::string& state() const { return get(kState); }
    void setState(const std::string& v) { set(kState, v); }
    bool inState(const char* s) const { return state() == s; }
    const std::string& checksum() const { return get(kChecksum); }
    void setChecksum(const std::string& v) { set(kChecksum, v); }
    std::int64_t attempts() const { return get(kAttempts); }
    void addAttempt() { set(kAttempts, attempts() + 1); }

    // ---- class operations (on the context's queue) ----
    static Ptr getFile(const std::string& remotePath, store::Context& context);
    static bool exists(const std::string& remotePath, store::Context& context);
    static Ptr CreateFromListedAsset(const ListedAsset& asset, store::Context& context);
    static Ptr CreateFromPreparedAsset(const ProcessedAsset& asset, store::Context& context);

    // Caches/"uploadcache"
    static std::string basepath();
    // The temporary copy: basepath()/<checksum>.
    std::string filePath() const;
    // A copy is at filePath() and has the row's size. A copy of another size is deleted.
    bool exists() const;

    // The request address: the escaped remote path ("?" as "%3F") and a query that
    // carries cphash while the row is "posting", umode=nomultipart otherwise, and
    // noNewRevision=true in both. None when no address can be made of the path.
    std::optional<std::string> Url() const;
    // "KSize", "KCreated", "KModified", "KMd5".
    platform::HeaderList Headers() const;
    // POST to Url() with User-Agent, Authorization, the metadata headers and
    // X-Kfs-DeviceName; no body. None when there is no address.
    std::optional<platform::HttpRequest> createPostRequest() const;
    // The album folder: the eighth "/"-separated piece of the remote path.
    std::optional<std::string> albumname() const;
};

// The camera-upload store's model, also registered as "auModel".
std::shared_ptr<const store::Model> autoFileStoreModel();

}  // namespace kavlo
