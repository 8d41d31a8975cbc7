#pragma once
// The shared front of the thumbnails: list rows (size 32) and the photo browser (64,
// after looking for 128) ask it whether a thumbnail is cached, read cached ones through
// it and request missing ones. Each missing thumbnail is fetched once from the download
// host ("mode" "thumb", "ts" the size code) through the request runner, stored in the
// thumbnail cache and handed to every receiver that asked for it meanwhile, on the main
// queue. A cached thumbnail is read and decoded on the global pool too, and handed to
// its receivers the same way. Main thread only (the runner's replies and the decoded
// cached images are moved there).
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KftpManager.h"
#include "files/KThumbnailCache.h"
#include "files/ThumbnailImage.h"
#include "platform/Value.h"

namespace kavlo {

// Implemented by the list row and the photo object. The row checks the MD5 against
// the file it shows, since rows are reused.
class KThumbnailLoaded {
public:
    virtual ~KThumbnailLoaded() = default;
    virtual void receivedImage(const std::shared_ptr<const ThumbnailImage>& image, const std::string& checksum,
                               int size) = 0;
};

// One thumbnail on its way, with everyone waiting for it (held until it ends).
struct ThumbnailRequest {
    ThumbKey file;
    std::shared_ptr<KThumbnailLoaded> receiver;
    int size = 0;
    std::string md5;
    std::string url;
    KftpParams params;  // "mode" = "thumb", "ts" = the size code
    // Further receivers, in the order they asked ("MROERECEIVERS").
    std::vector<std::shared_ptr<KThumbnailLoaded>> moreReceivers;
    // The account session of the ask: once it has ended the request is not sent, its
    // reply is neither stored nor shown, and nobody joins it.
    std::uint64_t accountSession = platform::AccountSession::current();

    bool ofEndedSession() const { return !platform::AccountSession::isCurrent(accountSession); }
    bool isSameThumbnail(const std::string& otherMd5, int otherSize) const {
        return md5 == otherMd5 && size == otherSize && !ofEndedSession();
    }
};

class KThumbnailLoader : public std::enable_shared_from_this<KThumbnailLoader> {
public:
    // Created on first use with a new cache filled from disk. Other loaders (tests)
    // must be made with make_shared, since replies reach the loader through a weak link.
    static std::shared_ptr<KThumbnailLoader> instance();

    bool hasImage(const ThumbKey& key, int size) const { return cache_.hasImage(key, size); }
    std::optional<platform::Bytes> imageData(const ThumbKey& key, int size) { return cache_.loadImage(key, size); }
    // The image of a cached thumbnail once decoded: kept (the most recently used, up to
    // kKeptImageBytes), so a row shown again decodes nothing. Never decodes: none when no
    // image is kept, and loadImage then decodes the cached file away from the main thread.
    std::shared_ptr<const ThumbnailImage> image(const ThumbKey& key, int size);
    void invalidateData(const ThumbKey& key, int size) {
        forgetImage(key.Key(), size);
        cache_.invalidateData(key, size);
    }
    // Requests the thumbnail for the receiver, who gets it on the main queue: a cached one
    // is read and decoded on the global pool (and fetched anew when its file is no
    // thumbnail), a missing one fetched; nothing for an invalid key or a size without a
    // size code.
    void loadImage(const ThumbKey& key, int size, const std::shared_ptr<KThumbnailLoaded>& receiver);
    // Empties the cache's indexes (files stay) and the decoded images; the user reset
    // calls it.
    void ResetCache() {
        cache_.reset();
        kept_.clear();
        keptByKey_.clear();
        keptBytes_ = 0;
    }

    // Operations kept for the photo browser.
    void updateImageData(const ThumbKey& key, int size, const platform::Bytes& data);
    std::string pathForFile(const ThumbKey& key, int size) const { return cache_.path_from_file_and_size(key, size); }
    bool addImageData(const platform::Bytes& data, const std::string& md5, int size) {
        return cache_.addImageData(data, md5, size);
    }
    // "size" (the file's size as a byte text) and "resolution" (width, height).
    std::optional<platform::Value::Dict> getThumbnailDetails(const ThumbKey& key, int size) const;

    std::size_t queuedCount() const { return queued_.size(); }
    std::size_t runningCount() const { return running_.size(); }

    // The bytes of thumbnail files the decoded images kept may hold at most.
    static constexpr std::size_t kKeptImageBytes = 8u << 20;

    KThumbnailLoader();

private:
    void processQueue();
    // Forgets the requests of an ended account session (none of their hops comes back).
    void dropEndedSessions();
    // Reads and decodes the cached file of a request on the global pool.
    void decodeCached(const std::shared_ptr<ThumbnailRequest>& request);
    void handleCached(const std::shared_ptr<ThumbnailRequest>& request,
                      const std::shared_ptr<const ThumbnailImage>& image);
    void deliver(const ThumbnailRequest& request, const std::shared_ptr<const ThumbnailImage>& image);
    // `image` is the body decoded away from the main thread (none when it is no image).
    void handleReply(const std::shared_ptr<ThumbnailRequest>& request, const std::string& path,
                     const std::optional<platform::Bytes>& body, const std::shared_ptr<const ThumbnailImage>& image,
                     const platform::OptError& error);
    std::shared_ptr<ThumbnailRequest> findSame(const std::string& md5, int size) const;
    void keepImage(const std::string& md5, int size, std::shared_ptr<const ThumbnailImage> image);
    void forgetImage(const std::string& md5, int size);

    std::deque<std::shared_ptr<ThumbnailRequest>> queued_;
    std::vector<std::shared_ptr<ThumbnailRequest>> running_;
    KThumbnailCache cache_;

    // Decoded images by (MD5, size), most recently used first.
    struct Kept {
        std::string md5;
        int size;
        std::shared_ptr<const ThumbnailImage> image;
    };
    std::list<Kept> kept_;
    std::map<std::pair<std::string, int>, std::list<Kept>::iterator> keptByKey_;
    std::size_t keptBytes_ = 0;
};

}  // namespace kavlo
