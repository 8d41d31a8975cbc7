/*
 * Gets thumbnails to the receivers that ask for them and keeps recently used decoded images in
 * memory. A request from loadImage() either has its cached file decoded or passes through the
 * queue to a download. Decoding runs on the global pool, and the outcome returns to the main
 * thread in handleCached() or handleReply(), where a good image is kept and then delivered. The
 * lists and the cache are used without a lock, so they belong to the main thread. Requests of an
 * ended account session are dropped.
 */
#include "files/KThumbnailLoader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "client/KavloUtil.h"
#include "files/FileText.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/ui/MainThread.h"

namespace fs = std::filesystem;

namespace kavlo {

// Work in flight refers to the loader through weak_from_this(), which needs an object owned by a
// shared_ptr. The lock covers construction too, so two first callers cannot both build one.
std::shared_ptr<KThumbnailLoader> KThumbnailLoader::instance() {
    static std::mutex mu;
    static std::shared_ptr<KThumbnailLoader> shared;
    std::lock_guard lock(mu);
    if (!shared) shared = std::make_shared<KThumbnailLoader>();
    return shared;
}

KThumbnailLoader::KThumbnailLoader() {
    cache_.loadCacheFromDisk();
}

// A request moves from queued_ to running_ and stays there until its outcome is handled, so both
// lists must be searched to avoid a second fetch of the same thumbnail.
std::shared_ptr<ThumbnailRequest> KThumbnailLoader::findSame(const std::string& md5, int size) const {
    for (const auto& r : queued_)
        if (r->isSameThumbnail(md5, size)) return r;
    for (const auto& r : running_)
        if (r->isSameThumbnail(md5, size)) return r;
    return nullptr;
}

void KThumbnailLoader::loadImage(const ThumbKey& key, int size, const std::shared_ptr<KThumbnailLoaded>& receiver) {
    if (!ui::checkMain("KThumbnailLoader::loadImage")) return;
    // Must come before findSame(): otherwise a new ask could join a request of an ended session,
    // whose image is delivered to nobody.
    dropEndedSessions();
    if (!key.isValid()) return;
    auto code = KThumbnailCache::sizeString(size);
    if (!code) {
        KLOG("No thumbnail size code for {}", size);
        return;
    }
    if (!findSame(key.Key(), size)) {
        auto request = std::make_shared<ThumbnailRequest>(
            ThumbnailRequest{key, receiver, size, key.Key(), key.Uri(), {{"mode", "thumb"}, {"ts", *code}}, {}});
        if (cache_.hasImage(key, size)) {
            decodeCached(request);
            return;
        }
        queued_.push_back(request);
        processQueue();
        return;
    }
    // Join the first request for the same thumbnail that this receiver did not start.
    auto joinable = [&](const std::shared_ptr<ThumbnailRequest>& r) {
        // A second ask by the receiver that started the request adds nothing, since deliver()
        // tells the starter anyway.
        return r->isSameThumbnail(key.Key(), size) && r->receiver != receiver;
    };
    for (const auto& r : queued_) {
        if (joinable(r)) {
            r->moreReceivers.push_back(receiver);
            return;
        }
    }
    for (const auto& r : running_) {
        if (joinable(r)) {
            r->moreReceivers.push_back(receiver);
            return;
        }
    }
}

void KThumbnailLoader::dropEndedSessions() {
    auto ended = [](const std::shared_ptr<ThumbnailRequest>& r) { return r->ofEndedSession(); };
    const auto before = queued_.size() + running_.size();
    queued_.erase(std::remove_if(queued_.begin(), queued_.end(), ended), queued_.end());
    // A running one of an ended session never comes back (its hops are bound to it).
    running_.erase(std::remove_if(running_.begin(), running_.end(), ended), running_.end());
    if (const auto dropped = before - queued_.size() - running_.size())
        KLOG("Dropped {} thumbnails of an earlier account session", dropped);
}

// Starts at most one request per call, the oldest. The callers make up for that: a call follows
// each push onto the queue and each handled reply.
void KThumbnailLoader::processQueue() {
    dropEndedSessions();
    if (queued_.empty()) return;
    auto request = queued_.front();
    queued_.pop_front();
    running_.push_back(request);
    std::string url = replaceAll(request->url, platform::Config::value("FileSystemBaseUrl"),
                                 platform::Config::value("DownloadBaseUrl"));
    // The callbacks own the request but only watch the loader, so a slow reply does not keep the
    // loader alive.
    std::weak_ptr<KThumbnailLoader> weakSelf = weak_from_this();
    KftpManager::sharedManager().GETWithStatus(
        url, request->params,
        [weakSelf, request](const std::string& path, std::optional<platform::Bytes> body, long status,
                            const platform::OptError& error) {
            // Only a 200 carries a thumbnail; an error page is never one, whatever its bytes.
            if (!error && status != 200) {
                KLOG("Thumbnail reply {} for {}", status, path);
                // With the body gone no decoding is tried: a 404 with an HTML page reaches
                // handleReply() with neither error nor body and is only logged.
                body.reset();
            }
            // The bytes are decoded on the global pool: a large or many-scan image must not
            // hold up the main thread, nor the session's queue that delivers other replies.
            platform::ConcurrentPool::global().async(
                [weakSelf, request, path, body = std::move(body), error]() mutable {
                    if (request->ofEndedSession()) return;
                    std::shared_ptr<const ThumbnailImage> image;
                    if (!error && body) image = ThumbnailImage::fromData(*body);
                    platform::onMain(request->accountSession,
                                     [weakSelf, request, path, body = std::move(body), image, error] {
                                         if (auto self = weakSelf.lock())
                                             self->handleReply(request, path, body, image, error);
                                     });
                });
        });
}

void KThumbnailLoader::decodeCached(const std::shared_ptr<ThumbnailRequest>& request) {
    running_.push_back(request);  // a receiver asking meanwhile joins it
    // Worked out here because it reads the cache object; the pool task then uses only the static
    // readFile(), which touches no members.
    const std::string path = cache_.path_from_file_and_size(request->file, request->size);
    std::weak_ptr<KThumbnailLoader> weakSelf = weak_from_this();
    // Even a small file may be a many-scan JPEG whose refusal takes long: the main
    // thread only hears of the outcome.
    // Bound to the session of the ask: after a logout or a user change the image reaches
    // no row and is not kept.
    platform::ConcurrentPool::global().async([weakSelf, request, path] {
        if (request->ofEndedSession()) return;
        std::shared_ptr<const ThumbnailImage> image;
        if (auto bytes = KThumbnailCache::readFile(path)) image = ThumbnailImage::fromData(*bytes);
        platform::onMain(request->accountSession, [weakSelf, request, image] {
            if (auto self = weakSelf.lock()) self->handleCached(request, image);
        });
    });
}

void KThumbnailLoader::handleCached(const std::shared_ptr<ThumbnailRequest>& request,
                                    const std::shared_ptr<const ThumbnailImage>& image) {
    running_.erase(std::remove(running_.begin(), running_.end(), request), running_.end());
    if (request->ofEndedSession()) return;
    if (!image) {
        // An unreadable file or no thumbnail: forgotten, and fetched anew for the same receivers.
        KLOG("Cached thumbnail for {} is no image; fetching it again", request->md5);
        invalidateData(request->file, request->size);
        // The request goes back with its joined receivers. handleReply() does not queue it again,
        // so a broken file costs one download and cannot loop.
        queued_.push_back(request);
        processQueue();
        return;
    }
    keepImage(request->md5, request->size, image);
    deliver(*request, image);
}

void KThumbnailLoader::deliver(const ThumbnailRequest& request, const std::shared_ptr<const ThumbnailImage>& image) {
    // A copy with its own references, so a callback may call back into the loader without
    // disturbing this loop. The starter comes first, then the others as they joined.
    std::vector<std::shared_ptr<KThumbnailLoaded>> receivers{request.receiver};
    receivers.insert(receivers.end(), request.moreReceivers.begin(), request.moreReceivers.end());
    for (const auto& receiver : receivers)
        if (receiver) receiver->receivedImage(image, request.md5, request.size);
}

void KThumbnailLoader::handleReply(const std::shared_ptr<ThumbnailRequest>& request, const std::string& path,
                                   const std::optional<platform::Bytes>& body,
                                   const std::shared_ptr<const ThumbnailImage>& image,
                                   const platform::OptError& error) {
    // Off the running list before any receiver hears of it: a receiver that asks again
    // from its callback starts a new request instead of joining this finished one.
    running_.erase(std::remove(running_.begin(), running_.end(), request), running_.end());
    if (request->ofEndedSession()) {
        KLOG("Dropped the thumbnail reply of an earlier account session {}", path);
    } else if (error) {
        KLOG("Error getting thumbnail for {} - {}", path, error->description);
    } else if (body) {
        // The runner hands on error pages (404, 500, ...) as bodies: only an image is a
        // thumbnail, so nothing else is stored or shown.
        if (!image) {
            KLOG("Error getting thumbnail for {} - not an image ({} bytes)", path, body->size());
        } else {
            // Writes the file and its index entry first, because image() returns nothing for a key
            // the index does not hold.
            cache_.addImage(request->file, request->size, *body);
            keepImage(request->md5, request->size, image);
            deliver(*request, image);
        }
    } else {
        KLOG("Error getting thumbnail for {} - data is nil", path);
    }
    processQueue();
}

// Neither reads the disk nor starts a fetch. Asking the index first hides a kept image whose
// thumbnail was invalidated or trimmed from the cache.
std::shared_ptr<const ThumbnailImage> KThumbnailLoader::image(const ThumbKey& key, int size) {
    if (!ui::checkMain("KThumbnailLoader::image")) return nullptr;
    if (!cache_.hasImage(key, size)) return nullptr;
    auto it = keptByKey_.find({key.Key(), size});
    if (it == keptByKey_.end()) return nullptr;
    // Marks it as most recently used. splice() moves the node without invalidating iterators, so
    // keptByKey_ needs no update.
    kept_.splice(kept_.begin(), kept_, it->second);
    return it->second->image;
}

void KThumbnailLoader::keepImage(const std::string& md5, int size, std::shared_ptr<const ThumbnailImage> image) {
    forgetImage(md5, size);
    const std::size_t bytes = image->data().size();
    // One image above the limit would push out all others and then itself, so it is not kept at
    // all.
    if (bytes > kKeptImageBytes) return;
    kept_.push_front({md5, size, std::move(image)});
    keptByKey_[{md5, size}] = kept_.begin();
    keptBytes_ += bytes;
    // Drops from the back, the least recently used. If the limit were 100, 60 bytes kept and 50
    // added make 110, so the 60 go and the new 50 remain.
    while (keptBytes_ > kKeptImageBytes) {
        const std::pair<std::string, int> oldest{kept_.back().md5, kept_.back().size};
        forgetImage(oldest.first, oldest.second);
    }
}

void KThumbnailLoader::forgetImage(const std::string& md5, int size) {
    auto it = keptByKey_.find({md5, size});
    if (it == keptByKey_.end()) return;
    // Read through the list node, so the subtraction must come before the node is erased; the map
    // entry goes last, as it holds the iterator to that node.
    keptBytes_ -= it->second->image->data().size();
    kept_.erase(it->second);
    keptByKey_.erase(it);
}

void KThumbnailLoader::updateImageData(const ThumbKey& key, int size, const platform::Bytes& data) {
    if (!ui::checkMain("KThumbnailLoader::updateImageData")) return;
    forgetImage(key.Key(), size);
    // The old entry has to go, since adding under a listed md5 keeps the old one and reports
    // failure. If the write then fails, the thumbnail is unlisted and the next loadImage() fetches
    // it.
    cache_.remove_from_cache(key, size);
    cache_.addImage(key, size, data);
}

std::optional<platform::Value::Dict> KThumbnailLoader::getThumbnailDetails(const ThumbKey& key, int size) const {
    std::string path = cache_.path_from_file_and_size(key, size);
    std::error_code ec;
    auto bytes = path.empty() ? 0 : fs::file_size(path, ec);
    if (path.empty() || ec) {
        KLOG("Error getting details for path {} >> {}", path, ec ? ec.message() : std::string("no thumbnail"));
        return std::nullopt;
    }
    platform::Value::Dict details{
        {"size", platform::Value::text(KavloUtil::formatLongLong(static_cast<std::int64_t>(bytes)))}};
    std::ifstream in(path, std::ios::binary);
    platform::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes that do not decode still give a size, only without a resolution; the list holds width,
    // then height.
    if (auto image = ThumbnailImage::fromData(data))
        details["resolution"] = platform::Value::list(
            {platform::Value::integer(image->width()), platform::Value::integer(image->height())});
    return details;
}

}  // namespace kavlo
