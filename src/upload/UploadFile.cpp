#include "upload/UploadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "client/KavloText.h"
#include "files/File.h"
#include "files/FileText.h"
#include "platform/AccountSession.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/ui/MainThread.h"
#include "upload/AssetUtil.h"

namespace kavlo {

namespace {

constexpr std::size_t kChecksumChunk = 1 << 20;

// Reads of a file that keeps changing before it is given up for now.
constexpr int kStableReadTries = 4;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The MD5 of a whole file read in chunks and its size, or the read error. The file must
// not change while it is read (its size and time, and the file at the path, the same
// before and after): a checksum of a file being written is not the checksum of what is
// uploaded later. It is read again until it holds still, a few times at most.
struct FileDigest {
    std::optional<std::string> md5;
    std::int64_t size = 0;
    platform::OptError error;
};
FileDigest fileMd5(const std::string& path) {
    auto readError = [&](int err) { return FileDigest{std::nullopt, 0, fileReadError(path, err)}; };
    for (int attempt = 0; attempt < kStableReadTries; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return readError(errno);
        struct stat before {};
        if (::fstat(fd, &before) != 0) {
            int err = errno;
            ::close(fd);
            return readError(err);
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        platform::crypto::Md5 md5;
        std::vector<char> buf(kChecksumChunk);
        std::int64_t size = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                ::close(fd);
                return readError(err);
            }
            if (n == 0) break;
            md5.update(buf.data(), static_cast<std::size_t>(n));
            size += n;
        }
        struct stat after {
        }, atPath{};
        const bool still = ::fstat(fd, &after) == 0 && ::stat(path.c_str(), &atPath) == 0 && sameFile(before, after) &&
                           sameFile(after, atPath) && size == after.st_size;
        ::close(fd);
        if (still) return {md5.finishHex(), size, std::nullopt};
        KLOG("{} changed while its checksum was made: reading it again", lastPathComponent(path));
    }
    return {
        std::nullopt, 0,
        platform::Error{
            platform::files::kDomain, 256, "The file \"" + lastPathComponent(path) + "\" is still being written", {}}};
}

}  // namespace

platform::Error fileReadError(const std::string& path, int err) {
    platform::Error e{platform::files::kDomain,
                      err == ENOENT ? 260 : 256,
                      "The file \"" + lastPathComponent(path) + "\" couldn't be read: " + std::strerror(err),
                      {}};
    e.userInfo["errno"] = platform::Value::integer(err);
    return e;
}

std::string uploadCacheDirectory() {
    return platform::Sandbox::caches() + "/" + kUploadCacheFolder;
}

const store::Entity& UploadFile::entity() {
    static const store::Entity e(
        "UploadFile", []() -> std::shared_ptr<store::Object> { return std::make_shared<UploadFile>(); },
        {kRemotePath, kFilesize, kState, kChecksum, kAssetid, kModified, kUrl, kWantedName}, {});
    return e;
}
UploadFile::UploadFile() : Object(entity()) {}

void UploadFile::setDataForFile(const std::string& remotePath, const platform::Asset& asset) {
    set(kRemotePath, remotePath);
    setUploadState(UploadFileStateCreated);
    auto representation = asset.defaultRepresentation();
    set(kAssetid, representation ? representation->url() : asset.url());
    set(kFilesize, representation ? representation->size() : 0);
    set(kModified, asset.date());
}

void UploadFile::initWithArrayOfData(const LocalUploadItem& item) {
    if (item.file) set(kRemotePath, item.file->remotePath());
    setUploadState(UploadFileStateCreated);
    setWantedName(item.wantedName);
    set(kUrl, item.url);
    set(kFilesize, item.size);
    set(kModified, item.modified);
    if (item.knownChecksum && !item.knownChecksum->empty()) setChecksum(*item.knownChecksum);
    for (auto mark : {UploadFileStateUnheard, UploadFileStateInTrash})
        if (item.marks & mark) setMarked(mark, true);
}

std::optional<std::string> UploadFile::get_internal_id() const {
    auto asset = assetid();
    if (!asset) return std::nullopt;
    // The text after the last "?id=" (all of it when there is none), up to "&ext". It
    // names a file in the upload cache, so only a single path component is accepted.
    std::string id = *asset;
    if (auto at = id.rfind("?id="); at != std::string::npos) id = id.substr(at + 4);
    if (auto ext = id.find("&ext"); ext != std::string::npos) id = id.substr(0, ext);
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) return std::nullopt;
    return id;
}

std::string UploadFile::localPath() const {
    if (isAssetFile()) {
        auto id = get_internal_id();
        return id ? uploadCacheDirectory() + "/" + *id : "";
    }
    return url().value_or("");
}

std::string UploadFile::rootPath() const {
    return stringByDeletingLastURLStringComponent(localPath());
}

void UploadFile::removeLocal() const {
    std::string path = localPath();
    if (path.empty()) return;
    if (auto err = platform::files::removeItem(path)) KLOG("Error removing file : {}", err->description);
    removeEmptyUploadCacheFolder(stringByDeletingLastURLStringComponent(path));
}

void removeEmptyUploadCacheFolder(const std::string& folder) {
    // Only a folder inside the upload cache (a hand-over's), never the cache itself.
    const std::string cache = uploadCacheDirectory();
    if (folder.size() <= cache.size() + 1 || folder.compare(0, cache.size() + 1, cache + "/") != 0) return;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec) && std::filesystem::is_empty(folder, ec) && !ec)
        std::filesystem::remove(folder, ec);
}

void UploadFile::startChecksummingWithAssetLibrary(const std::shared_ptr<platform::AssetsLibrary>& library,
                                                   ChecksumCompletion completion) {
    if (!ui::checkMain("UploadFile::startChecksummingWithAssetLibrary")) return;
    // Values cross to the worker; the row stays on the main thread. The result comes back
    // only to the account that asked: after a user change the row is gone with the store.
    const auto session = platform::AccountSession::currentAccount();
    std::weak_ptr<UploadFile> self = std::static_pointer_cast<UploadFile>(shared_from_this());
    auto deliver = [self, completion, session](std::optional<std::string> md5, platform::OptError error,
                                               std::optional<std::int64_t> size = std::nullopt) {
        platform::onMain(session, [self, completion, md5 = std::move(md5), error = std::move(error), size] {
            auto row = self.lock();
            if (!row) return;
            if (md5 && !row->isDeleted()) row->setChecksum(*md5);
            // The size announced with the upload is that of the content checksummed.
            if (md5 && size && !row->isDeleted() && row->filesize() != *size) row->set(UploadFile::kFilesize, *size);
            if (completion) completion(row, error);
        });
    };
    if (auto asset = assetid()) {
        std::string to = localPath();
        platform::ConcurrentPool::global().async([library, url = *asset, to, deliver] {
            auto result = AssetUtil::WriteAsset(url, to, library ? library : platform::AssetsLibrary::create());
            if (!result) return deliver(std::nullopt, std::nullopt);  // found nowhere
            if (!result->ok) return deliver(std::nullopt, result->error);
            deliver(result->checksum, std::nullopt, result->size);
        });
        return;
    }
    platform::ConcurrentPool::global().async([path = url().value_or(""), deliver] {
        auto digest = fileMd5(path);
        if (digest.error) KLOG("Error during checksum {}", digest.error->description);
        deliver(digest.md5, digest.error, digest.size);
    });
}

std::map<std::string, UploadFile::Ptr> UploadQueue::GetAllUploads(store::Context& context) {
    std::map<std::string, UploadFile::Ptr> uploads;
    auto rows = context.fetch(store::Fetch<UploadFile>());
    if (!rows) {
        KLOG("Exception {}", rows.error().description);
        return uploads;
    }
    for (const auto& row : *rows) uploads[row->remotePath().value_or("")] = row;
    if (auto saved = context.save(); !saved) KLOG("Exception {}", saved.error().description);
    if (!uploads.empty()) KLOG("Got {}d uploads", uploads.size());
    return uploads;
}

void UploadQueue::RemoveUpload(const UploadFile::Ptr& upload, store::Context& context) {
    if (!upload) return;
    upload->removeLocal();
    context.deleteObject(upload);
}

UploadFileMetadata::UploadFileMetadata(const UploadFile& row)
    : Checksum_(row.checksum()), RemotePath_(row.remotePath()), Size_(row.filesize()), Modified_(row.modified()) {
    if (RemotePath_) FileName_ = lastPathComponent(*RemotePath_);
}

std::string UploadFileMetadata::uploadPath() const {
    if (!RemotePath_) return "";
    const std::string from = platform::Config::value("FileSystemBaseUrl");
    if (from.empty()) return *RemotePath_;
    return replaceAll(*RemotePath_, from, platform::Config::value("UploadBaseUrl"));
}

}  // namespace kavlo
