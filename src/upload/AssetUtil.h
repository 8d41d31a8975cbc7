#pragma once
// The upload code's way into the photo library: the saved-photos group, its assets
// newest first, the set of assets already handed to the camera uploader, and the copy
// of one asset into a file while its MD5 is computed in the same pass.
//
// Operations that take a library wait for its callbacks, so they must not run on the
// library's callback thread (callers use their work queues).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/Error.h"
#include "platform/PhotoLibrary.h"
#include "platform/store/Store.h"

namespace kavlo {

// The outcome of one copy.
struct ChecksumResult {
    bool ok = false;           // the whole asset was read and written, and any rename succeeded
    std::string checksum;      // MD5 of the bytes read (32 lowercase hex digits); "" when no copy ran
    platform::OptError error;  // why, when not ok
    std::int64_t size = 0;     // bytes read and written

    static ChecksumResult initWithError(platform::Error error);
};

// Errors of the copy: domain "filesystemerror".
inline constexpr const char* kFileSystemErrorDomain = "filesystemerror";
inline constexpr long kUnableToCreateFile = -32;
inline constexpr long kUnableToCreateFileHandle = -33;
inline constexpr long kUnableToCreateDirectory = -34;
inline constexpr long kDirectoryIsAFile = -35;

class AssetUtil {
public:
    // Given the copy's path and its MD5, answers the path the copy should end up at.
    using RenameBlock = std::function<std::string(const std::string& path, const std::string& checksum)>;

    static constexpr std::size_t kChunkSize = 65536;

    static platform::GroupPtr CameraRollForAssetLibrary(const std::shared_ptr<platform::AssetsLibrary>& library);
    static std::vector<platform::AssetPtr> FilesForAssetGroup(const platform::GroupPtr& group, std::int64_t estimated);
    // The `uti` of every KnownAsset row (empty when the fetch fails). Any thread.
    static std::unordered_set<std::string> GetCache(platform::store::Context& context);
    // <Caches>/<prefix>/<asset identifier>
    static std::string TempFileNameFromAssetId(const std::string& assetUrl, const std::string& prefix);
    // The identifier in an asset URL text: after the last "?id=", before the next "&ext".
    static std::string AssetIdentifier(const std::string& assetUrl);
    // Copies the representation to the path in chunks of kChunkSize, digesting as it goes.
    // A file that changed since it was listed, or while it was copied, fails the copy with
    // the library's kAssetsLibraryAssetChanged: such a copy is never the asset.
    static ChecksumResult StreamAsset(const platform::AssetRepresentation& representation, const std::string& file);
    // Copies the asset at the URL text (looked up by URL, else searched for in the
    // saved-photos group) and runs the rename step. None when the asset is found nowhere.
    static std::optional<ChecksumResult> WriteAsset(const std::string& assetUrl, const std::string& file,
                                                    const RenameBlock& rename,
                                                    const std::shared_ptr<platform::AssetsLibrary>& library);
    static std::optional<ChecksumResult> WriteAsset(const std::string& assetUrl, const std::string& file,
                                                    const std::shared_ptr<platform::AssetsLibrary>& library);
    static std::optional<ChecksumResult> WriteAsset(const std::string& assetUrl, const std::string& file);

    // The answer of one lookup by URL: the asset, none (not found), or the library's error.
    struct Lookup {
        platform::AssetPtr asset;
        platform::OptError error;
    };
    // Looks every URL text up at once and waits for all the answers together: one wait
    // for the library's thread instead of one per asset.
    static std::vector<Lookup> LookUpAssets(const std::vector<std::string>& assetUrls,
                                            const std::shared_ptr<platform::AssetsLibrary>& library);
    // WriteAsset with the lookup by URL already made (LookUpAssets).
    static std::optional<ChecksumResult> WriteAsset(const Lookup& looked, const std::string& assetUrl,
                                                    const std::string& file, const RenameBlock& rename,
                                                    const std::shared_ptr<platform::AssetsLibrary>& library);
    static std::string BaseUploadPath(const std::string& name);  // <Caches>/<name>
    static std::string TempUploadPath(const platform::AssetRepresentation& representation, const std::string& folder);

private:
    // The copy once its folder is there: the asset looked up (else searched for), streamed, renamed.
    static std::optional<ChecksumResult> copyLooked(const Lookup& looked, const std::string& assetUrl,
                                                    const std::string& file, const RenameBlock& rename,
                                                    const std::shared_ptr<platform::AssetsLibrary>& library);
};

// The forms of an album name the album-name repair compares and sends.
// The platform's non-lossy ASCII form: ASCII stays, a backslash becomes two, other
// UTF-16 units below 256 become "\ooo" (octal) and the rest "\uxxxx".
std::string nonFuckedVersion(const std::string& text);
std::string fuckedButFixedVersion(const std::string& text);  // Base64 of that form
std::string safeVersion(const std::string& text);            // the text, or the Base64 form when it needs escapes
std::string MD5String(const std::string& text);              // upper-case MD5 of the bytes before any NUL

}  // namespace kavlo
