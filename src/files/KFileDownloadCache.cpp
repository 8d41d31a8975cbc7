/*
 * Keeps downloaded contents on disk under their MD5, with hard links for their file names beside
 * them, and records both as LocalChecksum and LocalFile rows. Checksums_ repeats registered MD5s
 * in memory, so a change has to keep disk, rows and set in step. Load runs first and makes the
 * shared object; a finished content must then stand at pathForChecksum before addChecksum links
 * and registers it. Pokes renew the timestamp by which a purge picks the oldest contents. Adding,
 * poking, purging and resetting check for the main thread.
 */
#include "files/KFileDownloadCache.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "client/KDeviceSettings.h"
#include "files/CacheNames.h"
#include "files/File.h"
#include "files/KThumbnailCache.h"
#include "files/LocalChecksum.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/ui/MainThread.h"

namespace fs = std::filesystem;
using platform::store::Fetch;

namespace kavlo {

namespace {

std::mutex gMutex;
std::shared_ptr<KFileDownloadCache> gShared;
bool gLoaded = false;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::clock().now().time_since_epoch()).count();
}

bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

void KFileDownloadCache::Load(const std::shared_ptr<platform::store::Context>& context) {
    {
        // The block ends the lock before the provider is installed, since the provider takes
        // gMutex again through instance() and the mutex isn't recursive. For the same reason the
        // constructor, which runs under the lock, must not call instance(). Later calls return
        // here and their context is ignored.
        std::lock_guard lock(gMutex);
        if (gLoaded) return;
        gLoaded = true;
        gShared = std::make_shared<KFileDownloadCache>(context);
    }
    // The settings screen's figure: every cached byte, the thumbnails' included.
    KDeviceSettings::installCacheUsageProvider([] {
        auto cache = instance();
        return (cache ? cache->TotalUseage() : 0) + KThumbnailCache::diskUsage();
    });
}

std::shared_ptr<KFileDownloadCache> KFileDownloadCache::instance() {
    std::lock_guard lock(gMutex);
    return gShared;
}

std::string KFileDownloadCache::RootDirectory() {
    return platform::Sandbox::documents() + "/Files";
}

KFileDownloadCache::KFileDownloadCache(std::shared_ptr<platform::store::Context> context)
    : BasePath(RootDirectory()), Context(std::move(context)) {
    std::error_code ec;
    fs::create_directories(BasePath, ec);
    if (ec) KLOG("FAILED TO CREATE ROOT PATH FOR FILES {}", BasePath);
    if (!Context) return;
    auto rows = Context->fetch(Fetch<LocalChecksum>());
    // Returning here matters: with Checksums_ still empty, removeLeftovers would take every
    // content on disk for unregistered and delete it.
    if (!rows) {
        KLOG("Error loading file cache {}", rows.error().description);
        return;
    }
    for (const auto& row : *rows) Checksums_.insert(row->checksum());
    removeLeftovers(false);
}

void KFileDownloadCache::removeLeftovers(bool keepPartial) {
    constexpr const char* kPartial = ".partial";
    std::error_code ec;
    // Each level has its own error code, so a folder that can't be read or removed ends neither
    // the outer walk nor the removal of its neighbours.
    for (fs::directory_iterator top(BasePath, ec), end; !ec && top != end; top.increment(ec)) {
        const std::string name = top->path().filename().string();
        std::error_code rm;
        if (name == kPartial) {
            if (!keepPartial) fs::remove_all(top->path(), rm);
            continue;
        }
        if (name.size() != 2 || !fs::is_directory(top->symlink_status(rm))) continue;
        for (fs::directory_iterator md5(top->path(), rm); !rm && md5 != end; md5.increment(rm)) {
            const std::string checksum = md5->path().filename().string();
            if (!isChecksumText(checksum) || Checksums_.count(checksum)) continue;
            KLOG("LCACHE :: Removing the unregistered content {}", checksum);
            std::error_code gone;
            fs::remove_all(md5->path(), gone);
        }
    }
}

std::string KFileDownloadCache::pathForChecksum(const std::string& md5) const {
    // The text becomes part of the path, so it is checked first. Its first two characters make a
    // folder level: "ab12..." stands at BasePath/ab/ab12.../ab12....
    if (!isChecksumText(md5)) return "";
    return BasePath + "/" + md5.substr(0, 2) + "/" + md5 + "/" + md5;
}

std::string KFileDownloadCache::pathForfile(const std::string& fileName, const std::string& md5) const {
    if (!isChecksumText(md5) || !isSinglePathComponent(fileName)) return "";
    // The link lies in its content's folder, so removing that one folder takes the content and all
    // its names.
    return BasePath + "/" + md5.substr(0, 2) + "/" + md5 + "/" + fileName;
}

std::string KFileDownloadCache::partialPathForChecksum(const std::string& md5) const {
    if (!isChecksumText(md5)) return "";
    return BasePath + "/.partial/" + md5;
}

bool KFileDownloadCache::containsChecksum(const std::string& md5) const {
    return Checksums_.count(md5) > 0;
}

bool KFileDownloadCache::containsFile(const std::string& fileName, const std::string& md5) const {
    return containsChecksum(md5) && exists(pathForfile(fileName, md5));
}

void KFileDownloadCache::pokeChecksum(const std::string& md5) {
    if (auto cache = instance()) cache->pokeChecksumNow(md5);
}

void KFileDownloadCache::pokeChecksumNow(const std::string& md5) {
    if (!ui::checkMain("KFileDownloadCache::pokeChecksum")) return;
    // Tested before getOrCreateChecksum, which would otherwise insert a row for a content the
    // cache doesn't have.
    if (!containsChecksum(md5)) return;
    auto row = getOrCreateChecksum(md5);
    if (!row) return;
    row->setTimestamp(nowSeconds());
    saveContext();
}

bool KFileDownloadCache::addChecksum(const std::string& md5, const std::string& fileName) {
    if (!ui::checkMain("KFileDownloadCache::addChecksum")) return false;
    std::string contentPath = pathForChecksum(md5);
    std::string linkPath = pathForfile(fileName, md5);
    if (contentPath.empty() || linkPath.empty()) {
        KLOG("Refusing to cache '{}' under the name '{}'", md5, fileName);
        return false;
    }
    if (!exists(contentPath)) {
        KLOG("No file saved at checksum location {}", contentPath);
        return false;
    }
    auto row = getOrCreateChecksum(md5);
    if (!row) return false;
    row->setTimestamp(nowSeconds());
    // Only a new row is measured: content under one MD5 keeps its size, so later names for it
    // change neither size nor usage.
    if (row->isNew()) {
        row->setSize(getFileSize(contentPath));
        postSettingsChanged(std::chrono::seconds(2));
    }
    if (exists(linkPath)) {
        KLOG("NO need to commit this checksum it alreayd exists {} >> {}", md5, fileName);
        // The content is here (a file named by its own MD5 is its content file): known from
        // now on, though such a name gets no name row.
        Checksums_.insert(md5);
        pokeChecksumNow(md5);
        return true;
    }
    std::error_code ec;
    // A hard link adds a name without a second copy of the bytes, which is why usage counts a
    // content once; it needs both paths on one volume.
    fs::create_hard_link(contentPath, linkPath, ec);
    if (ec) {
        KLOG("\nUnable to create hard link \n{} \n\t>> \t{} \nError: {}", contentPath, linkPath, ec.message());
        return false;
    }
    // A name the row already holds gets its link back on disk but no second name row.
    if (!row->hasFile(fileName)) {
        row->addFile(createFile(fileName));
        saveContext();
        Checksums_.insert(md5);
    }
    return true;
}

std::shared_ptr<LocalChecksum> KFileDownloadCache::getOrCreateChecksum(const std::string& md5) {
    if (!Context) return nullptr;
    auto found = Context->fetchFirst(
        Fetch<LocalChecksum>().where(LocalChecksum::kChecksum == md5).prefetch(LocalChecksum::kFiles));
    if (!found) {
        // A failed fetch is reported, not papered over with a second row.
        KLOG("Error fetching localchecksum {} __ {}", md5, found.error().description);
        return nullptr;
    }
    if (*found) return *found;
    auto row = Context->insert<LocalChecksum>();
    row->setChecksum(md5);
    return row;
}

std::shared_ptr<LocalFile> KFileDownloadCache::createFile(const std::string& fileName) {
    // Needs a context: addChecksum gets here only after getOrCreateChecksum returned a row, which
    // it can't without one.
    auto file = Context->insert<LocalFile>();
    file->setFilename(fileName);
    return file;
}

std::shared_ptr<LocalFile> KFileDownloadCache::getOrCreateFile(const std::string& fileName, const std::string& md5) {
    if (!Context) return nullptr;
    auto found = Context->fetch(Fetch<LocalFile>().where(LocalFile::kFilename == fileName));
    if (found)
        for (auto& file : *found)
            if (auto checksum = file->get(LocalFile::kChecksum); checksum && checksum->checksum() == md5) {
                KLOG("LCACHE :: Using existing checksum '{}'", md5);
                return file;
            }
    KLOG("LCACHE :: Added new checksum '{}'", md5);
    return Context->insert<LocalFile>();
}

std::int64_t KFileDownloadCache::getFileSize(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) {
        KLOG("Error getting file size {}", ec.message());
        return 0;
    }
    return static_cast<std::int64_t>(size);
}

platform::ValuePtr KFileDownloadCache::TotalUsageNSNum() const {
    return platform::Value::integer(TotalUseage());
}

std::int64_t KFileDownloadCache::TotalUseage() const {
    if (!Context) return 0;
    // Rows not measured yet (size -1) hold no known bytes.
    auto total = Context->sum(LocalChecksum::entity(), LocalChecksum::kSize, LocalChecksum::kSize >= std::int64_t{0});
    // A failed sum gives 0, so a purge with a positive limit then does nothing.
    if (!total) {
        KLOG("Error summing the file cache {}", total.error().description);
        return 0;
    }
    return *total;
}

// Deletes contents from the oldest timestamp on until the total is at or below the limit. Sizes
// 40, 30 and 50, oldest first, with limit 60: 120 falls to 80, then to 50, and the first two go. A
// total equal to the limit isn't below it, so the oldest still goes.
void KFileDownloadCache::purgeFilesSoUsageDropsBelow(std::int64_t limit) {
    if (!ui::checkMain("KFileDownloadCache::purgeFilesSoUsageDropsBelow")) return;
    std::int64_t total = TotalUseage();
    if (total < limit) {
        KLOG("Already below byte threshold {} < {}", total, limit);
        return;
    }
    std::vector<std::shared_ptr<LocalChecksum>> rows;
    if (Context) {
        auto fetched = Context->fetch(Fetch<LocalChecksum>()
                                          .sortBy(platform::store::ascending(LocalChecksum::kTimestamp))
                                          .prefetch(LocalChecksum::kFiles));
        if (fetched)
            rows = std::move(*fetched);
        else
            KLOG("Error loading file all files sorted by timestamp {}", fetched.error().description);
    }
    std::vector<std::shared_ptr<LocalChecksum>> victims;
    for (const auto& row : rows) {
        victims.push_back(row);
        total -= std::max<std::int64_t>(row->size(), 0);
        // With limit 0 the loop must not stop at total 0, or newer rows that are empty or
        // unmeasured would stay.
        if (limit != 0 && total <= limit) break;
    }
    for (const auto& row : victims) {
        std::string md5 = row->checksum();
        // The content's folder goes whole: a name linked by a process killed before its
        // row was saved would otherwise keep the bytes on disk.
        std::string contentPath = pathForChecksum(md5);
        std::error_code ec;
        if (contentPath.empty())
            KLOG("Error deleting checksum {}", "not a content of the cache");
        else if (fs::remove_all(fs::path(contentPath).parent_path(), ec) == 0 || ec)
            KLOG("Error deleting checksum {}", ec ? ec.message() : std::string("no such file"));
        // The rows go even if the folder couldn't be removed; what stays on disk is then
        // unregistered and falls to removeLeftovers at a later start.
        for (const auto& file : row->files()) Context->deleteObject(file);
        Context->deleteObject(row);
        Checksums_.erase(md5);
    }
    saveContext();
    if (limit == 0) removeLeftovers(true);
    postSettingsChanged(std::chrono::milliseconds(500));
}

void KFileDownloadCache::resetCache() {
    if (!ui::checkMain("KFileDownloadCache::resetCache")) return;
    if (Context) {
        if (auto files = Context->fetch(Fetch<LocalFile>()))
            for (const auto& f : *files) Context->deleteObject(f);
        if (auto rows = Context->fetch(Fetch<LocalChecksum>()))
            for (const auto& r : *rows) Context->deleteObject(r);
        // Rows are saved as deleted before the folder goes: a process killed in between leaves
        // unregistered files, which the next start removes, instead of rows without content.
        saveContext();
    }
    Checksums_.clear();
    std::error_code ec;
    // Takes .partial along, unlike a purge to 0. The empty root is made again below because the
    // constructor, which made it first, doesn't run again for this object.
    fs::remove_all(BasePath, ec);
    fs::create_directories(BasePath, ec);
    KLOG("LCACHE :: Emptied the download cache {}", BasePath);
}

void KFileDownloadCache::saveContext() {
    if (Context) SaveShit(*Context);
}

void KFileDownloadCache::postSettingsChanged(platform::Duration delay) {
    // The callback holds nothing of the cache, so it can run after the object is gone.
    platform::after(delay, [] {
        platform::Value::Dict info{{"Settings", platform::Value::list({platform::Value::text("device_usage")})}};
        platform::NotificationCenter::defaultCenter().post("settings_changed", nullptr, std::move(info));
    });
}

}  // namespace kavlo
