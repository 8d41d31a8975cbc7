/*
 * Keeps thumbnail files in folders below one root and tells from in-memory indexes which of them
 * are there. A write runs from addImage() or addImageData() through the path builder to
 * save_to_disk(), then into the index of its size, and last to wrote(), which counts bytes and
 * calls trim() past the limit. The indexes start empty, and loadCacheFromDisk() fills them by
 * folder name. Reads build the path from the key and do not depend on the index.
 */
#include "files/KThumbnailCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "client/KavloUtil.h"
#include "files/CacheNames.h"
#include "files/File.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace fs = std::filesystem;

namespace kavlo {

namespace {

// Drops every ".jpg", not just an ending: "ab.jpg.jpg" becomes "ab". The search restarts at the
// front, so a ".jpg" formed by joining the two sides goes as well.
std::string withoutJpg(std::string name) {
    for (auto pos = name.find(".jpg"); pos != std::string::npos; pos = name.find(".jpg")) name.erase(pos, 4);
    return name;
}

// A path is ours when it lies below the root and names no "." or ".." component.
bool isInside(const std::string& root, const std::string& path) {
    // The slash test keeps out a sibling that merely starts alike: with root "/c/T", the path
    // "/c/T2/a" passes the prefix test but has "2" where the slash must be. The root itself is
    // refused by the length test.
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
        return false;
    for (const auto& part : fs::path(path.substr(root.size() + 1)))
        if (!isSinglePathComponent(part.string())) return false;
    return true;
}

// The bytes of the regular files below the folder.
std::int64_t bytesBelow(const std::string& dir) {
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_regular_file(it->symlink_status(sec))) continue;
        auto size = it->file_size(sec);
        if (!sec) total += static_cast<std::int64_t>(size);
    }
    return total;
}

}  // namespace

ThumbKey ThumbKey::Create(const kavlo::File& file) {
    return ThumbKey(file.md5(), file.remotePath(), file.fileSize());
}

bool ThumbKey::isValid() const {
    return !Uri_.empty() && isChecksumText(Key_);
}

// These codes become folder names, so a new one also needs its case in getDictForFolder(), or its
// files are not found again at load.
std::optional<std::string> ThumbnailSizeCode::forSize(int size) {
    switch (size) {
        case 32:
            return std::string(KavloUtil::hasRetina() ? "IOS2" : "IOS");
        case 64:
        case 128:
            return std::string("WXL");
        default:
            return std::nullopt;
    }
}

std::string KThumbnailCache::RootDirectory() {
    return platform::Sandbox::caches() + "/THUMBCACHE";
}

KThumbnailCache::KThumbnailCache() {
    reset();
}

std::int64_t KThumbnailCache::diskUsage() {
    return bytesBelow(RootDirectory());
}

void KThumbnailCache::removeFiles() {
    std::error_code ec;
    fs::remove_all(RootDirectory(), ec);
    if (ec) KLOG("Error removing the thumbnail cache {}", ec.message());
    fs::create_directories(RootDirectory(), ec);
}

// The first write after reset() measures the folder; the new file is already on disk then, so its
// size is not added a second time. Later writes add only their own bytes, which spares a walk.
void KThumbnailCache::wrote(std::int64_t bytes) {
    if (bytes_ < 0)
        bytes_ = bytesBelow(root_);
    else
        bytes_ += bytes;
    if (bytes_ > limit_) trim();
}

// Walks the tree for a fresh total, then deletes from the oldest write time on until the target is
// met. A file that cannot be removed keeps its index entry and stays in the total.
void KThumbnailCache::trim() {
    struct Entry {
        fs::file_time_type written;
        std::int64_t size;
        fs::path path;
    };
    std::vector<Entry> files;
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_regular_file(it->symlink_status(sec))) continue;
        const auto size = static_cast<std::int64_t>(it->file_size(sec));
        const auto written = it->last_write_time(sec);
        if (sec) continue;
        files.push_back({written, size, it->path()});
        total += size;
    }
    // Down to three quarters of the limit, so that the next thumbnails do not each cost
    // a walk of the folder.
    const std::int64_t target = limit_ / 4 * 3;
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    std::size_t removed = 0;
    for (const auto& f : files) {
        // With the default limit of 33554432 bytes the target is 25165824, so a total of 34000000
        // needs at least 8834176 bytes removed.
        if (total <= target) break;
        std::error_code rm;
        if (!fs::remove(f.path, rm) || rm) continue;
        total -= f.size;
        ++removed;
        // The index of its size code forgets it.
        const auto relative = f.path.lexically_relative(root_);
        // For "WXL/ab/<md5>.jpg" the first component is "WXL". An empty path has no first
        // component, so begin() must not be read from it.
        if (relative.empty()) continue;
        const std::string md5 = withoutJpg(f.path.filename().string());
        if (Index* index = getDictForFolder(relative.begin()->string())) index->erase(md5);
        // Sizes 64 and 128 share this file, yet getDictForFolder() names only the medium index.
        // Without this line hasImage() would go on reporting the 128 thumbnail after its file is
        // gone.
        if (relative.begin()->string().rfind("WXL", 0) == 0) large_.erase(md5);
    }
    if (removed) KLOG("Removed {} thumbnails, {} bytes left", removed, total);
    bytes_ = total;
}

void KThumbnailCache::reset() {
    small_ = Index();
    medium_ = Index();
    large_ = Index();
    small_.reserve(50);
    medium_.reserve(50);
    large_.reserve(50);
    root_ = RootDirectory();
    bytes_ = -1;
    std::error_code ec;
    fs::create_directories(root_, ec);
}

KThumbnailCache::Index* KThumbnailCache::indexForSize(int size) {
    switch (size) {
        case 32:
            return &small_;
        case 64:
            return &medium_;
        case 128:
            return &large_;
        default:
            return nullptr;
    }
}

const KThumbnailCache::Index* KThumbnailCache::indexForSize(int size) const {
    return const_cast<KThumbnailCache*>(this)->indexForSize(size);
}

// Goes by folder, not by size: "WXL" stands for the medium index alone, so after a restart
// hasImage() is false for size 128 until that thumbnail is added again.
KThumbnailCache::Index* KThumbnailCache::getDictForFolder(const std::string& folder) {
    if (folder == "IOS" || folder == "IOS2") return &small_;
    if (folder == "WXL" || folder == "WXL2") return &medium_;
    return nullptr;
}

void KThumbnailCache::loadCacheFromDisk() {
    std::error_code ec;
    fs::directory_iterator it(root_, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const auto& entry = *it;
        std::error_code sec;
        if (!fs::is_directory(entry.symlink_status(sec))) continue;
        if (fs::is_empty(entry.path(), sec) || sec) continue;
        Index* index = getDictForFolder(entry.path().filename().string());
        if (!index) {
            KLOG("Could not load folder for invalid cache {}", entry.path().string());
            continue;
        }
        loadCacheFromDir(entry.path().string(), *index);
    }
}

// Enters every thumbnail file below the folder; false when a folder could not be
// listed, which ends the loading of that code folder.
bool KThumbnailCache::loadCacheFromDir(const std::string& dir, Index& index) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        auto status = it->symlink_status(sec);
        if (fs::is_directory(status)) {
            if (!loadCacheFromDir(it->path().string(), index)) return false;
        } else if (fs::is_regular_file(status)) {
            std::string name = withoutJpg(it->path().filename().string());
            // Names of another length are passed over. The value here is the bare file name,
            // whereas addImage() stores a full path; lookups go by the key, so do not rely on the
            // value's form.
            if (name.size() == 32) index[name] = it->path().filename().string();
        }
    }
    if (ec) {
        KLOG("ERROR LOADING loadCacheFromDir {} - {}", dir, ec.message());
        return false;
    }
    return true;
}

bool KThumbnailCache::hasImage(const ThumbKey& key, int size) const {
    const Index* index = indexForSize(size);
    return index && key.isValid() && index->count(key.Key()) > 0;
}

std::optional<platform::Bytes> KThumbnailCache::readFile(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Does not ask the index first, so a file on disk is found even when unlisted. An invalid key
// gives an empty path and thus nullopt.
std::optional<platform::Bytes> KThumbnailCache::loadImage(const ThumbKey& key, int size) {
    if (auto bytes = readFile(path_from_file_and_size(key, size))) return bytes;
    if (Index* index = indexForSize(size)) index->erase(key.Key());
    return std::nullopt;
}

void KThumbnailCache::invalidateData(const ThumbKey& key, int size) {
    if (Index* index = indexForSize(size)) index->erase(key.Key());
}

void KThumbnailCache::addImage(const ThumbKey& key, int size, const platform::Bytes& filedata) {
    if (!key.isValid()) return;
    std::string path = path_from_file_and_size(key, size);
    if (path.empty()) {
        // No size code: nothing is written, as adding under such a size only logs.
        KLOG("Invalid size to add {} {} {}", path, "(null)", size);
        return;
    }
    if (!save_to_disk(filedata, path)) {
        KLOG("Could not save filedata to disk {}", path);
        return;
    }
    if (!add_to_cache(key, path, size)) KLOG("Could not add filedata to cache {}", path);
    // Must follow the index entry: wrote() may trim this very file, and the entry has to exist by
    // then to be erased with it.
    wrote(static_cast<std::int64_t>(filedata.size()));
}

// Validity is checked before the path is put together, so the key cannot bring a slash or dots
// into it. A key starting with "ab" at size 64 gives "WXL/ab/<key>.jpg" below the root.
std::string KThumbnailCache::path_from_file_and_size(const ThumbKey& key, int size) const {
    auto code = sizeString(size);
    if (!code || !key.isValid()) return "";
    const std::string& md5 = key.Key();
    return root_ + "/" + *code + "/" + md5.substr(0, 2) + "/" + md5 + ".jpg";
}

bool KThumbnailCache::remove_from_cache(const ThumbKey& key, int size) {
    Index* index = indexForSize(size);
    return index && index->erase(key.Key()) > 0;
}

bool KThumbnailCache::add_to_cache(const ThumbKey& key, const std::string& path, int size) {
    if (!key.isValid()) return false;
    return add_to_cachebystring(key.Key(), path, size);
}

// emplace() keeps an existing entry and then reports false, so a caller replacing a thumbnail
// removes the old entry first, as KThumbnailLoader::updateImageData() does.
bool KThumbnailCache::add_to_cachebystring(const std::string& md5, const std::string& path, int size) {
    if (path.empty()) return false;
    Index* index = indexForSize(size);
    if (!index) {
        auto code = sizeString(size);
        KLOG("Invalid size to add {} {} {}", path, code ? *code : std::string("(null)"), size);
        return true;
    }
    return index->emplace(md5, path).second;
}

bool KThumbnailCache::save_to_disk(const platform::Bytes& data, const std::string& path) {
    if (!isInside(root_, path)) {
        KLOG("Refusing to write a thumbnail outside the cache {}", path);
        return false;
    }
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) {
        KLOG("ERROR CREATING DIRECTORY {}", ec.message());
        return false;
    }
    // symlink_status() sees a link itself, even one whose target is missing, so remove() takes the
    // link away and open() below does not write through it.
    if (fs::exists(fs::symlink_status(path, ec))) {
        if (!fs::remove(path, ec) || ec) {
            KLOG("ERROR DELETING PREVIOUS VERSION OF THUMBNAI {}", ec.message());
            return false;
        }
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && platform::files::writeAll(fd, data.data(), data.size());
    // A write error may surface only at close(), so a failed close counts as a failed write.
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
        int err = errno;
        KLOG("ERROR CREATING FILE {} - {}", err, std::strerror(err));
        if (fd >= 0) ::unlink(path.c_str());  // a half-written thumbnail must not be read later
        return false;
    }
    return true;
}

bool KThumbnailCache::addImageData(const platform::Bytes& data, const std::string& md5, int size) {
    // The "-" is there because isValid() demands a remote path that is not empty; neither it nor
    // the 0 enters the file path.
    ThumbKey key(md5, "-", 0);
    std::string path = path_from_file_and_size(key, size);
    if (path.empty() || !save_to_disk(data, path)) return false;
    const bool added = add_to_cachebystring(md5, path, size);
    wrote(static_cast<std::int64_t>(data.size()));
    return added;
}

}  // namespace kavlo
