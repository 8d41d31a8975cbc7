#pragma once
// The thumbnails the service renders for files, kept as "<md5>.jpg" under
// Caches/THUMBCACHE/<size code>/<first two characters of the MD5>/, with one
// in-memory index per thumbnail size telling which thumbnails lie on disk. Owned and
// used by the thumbnail loader on the main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Value.h"

namespace kavlo {

class File;

// The key of a file's thumbnail: its content MD5 (two files with the same content
// share a thumbnail), its remote path and its size. Immutable.
class ThumbKey {
public:
    ThumbKey(std::string key, std::string uri, std::int64_t size)
        : Key_(std::move(key)), Uri_(std::move(uri)), size_(size) {}
    static ThumbKey Create(const kavlo::File& file);

    const std::string& Key() const { return Key_; }
    const std::string& Uri() const { return Uri_; }
    std::int64_t size() const { return size_; }
    // A remote path and an MD5 of 32 hexadecimal digits: only then can the key name a
    // file inside the cache.
    bool isValid() const;

private:
    std::string Key_;
    std::string Uri_;
    std::int64_t size_;
};

// Size codes asked of the service and used as cache folders: 32 -> "IOS" ("IOS2" on a
// screen of scale 2.0); 64 and 128 -> "WXL" (they share one file); no code otherwise.
struct ThumbnailSizeCode {
    static std::optional<std::string> forSize(int size);
};

class KThumbnailCache {
public:
    using Index = std::unordered_map<std::string, std::string>;  // MD5 -> path or file name

    // initCache: empty indexes; the root directory is created when missing.
    KThumbnailCache();

    static std::string RootDirectory();  // Caches + "/THUMBCACHE"
    static std::optional<std::string> sizeString(int size) { return ThumbnailSizeCode::forSize(size); }

    // The most bytes the thumbnail files may take: past it the oldest files go first.
    static constexpr std::int64_t kMaxDiskBytes = 32ll << 20;
    void setSizeLimit(std::int64_t bytes) { limit_ = bytes; }
    // The bytes of every file below the root directory. Any thread.
    static std::int64_t diskUsage();
    // Removes every thumbnail file ("Clear cache"); the caller resets the indexes.
    static void removeFiles();

    // Fresh empty indexes; files on disk stay.
    void reset();
    // Fills the small and medium indexes from the thumbnail files on disk.
    void loadCacheFromDisk();

    bool hasImage(const ThumbKey& key, int size) const;
    // The thumbnail's bytes; none (and the index entry forgotten) when unreadable.
    std::optional<platform::Bytes> loadImage(const ThumbKey& key, int size);
    // The bytes of a thumbnail file; none when it cannot be read. Any thread.
    static std::optional<platform::Bytes> readFile(const std::string& path);
    void invalidateData(const ThumbKey& key, int size);
    // Writes a fetched thumbnail and enters it in the size's index.
    void addImage(const ThumbKey& key, int size, const platform::Bytes& filedata);
    // The file of the key for that size; "" for an invalid key or a size without code.
    std::string path_from_file_and_size(const ThumbKey& key, int size) const;
    bool remove_from_cache(const ThumbKey& key, int size);
    bool add_to_cache(const ThumbKey& key, const std::string& path, int size);
    bool add_to_cachebystring(const std::string& md5, const std::string& path, int size);
    // Writes a thumbnail file, replacing an older one; only inside the root directory.
    bool save_to_disk(const platform::Bytes& data, const std::string& path);
    // The index that a code folder fills at load ("IOS", "IOS2", "WXL", "WXL2"), or none.
    Index* getDictForFolder(const std::string& folder);
    bool addImageData(const platform::Bytes& data, const std::string& md5, int size);

private:
    Index* indexForSize(int size);
    const Index* indexForSize(int size) const;
    bool loadCacheFromDir(const std::string& dir, Index& index);
    // After a thumbnail of `bytes` was written: counts it, and removes the oldest files
    // (and their index entries) once the total passes the limit.
    void wrote(std::int64_t bytes);
    void trim();

    Index small_;
    Index medium_;
    Index large_;
    std::string root_;
    std::int64_t limit_ = kMaxDiskBytes;
    std::int64_t bytes_ = -1;  // the files' total as far as counted; -1 until measured
};

}  // namespace kavlo
