/*
 * Runs downloads from request to cached file. KFileDownloader keeps transfers in a waiting queue
 * and a map of running ones keyed by MD5, and each KFileDownloadRequest streams one body to a
 * temporary file, hashing it as it arrives. When the body ends, the request closes the file,
 * compares the MD5, renames the file into place and registers a name for each caller, in that
 * order. Every end of a request goes through finished(), which reports back to the downloader;
 * that frees the slot, starts the next waiting request and then answers the callers.
 */
#include "files/KFileDownloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "client/KAccountSettings.h"
#include "client/KavloChallenge.h"
#include "client/KavloUtil.h"
#include "client/QueryParams.h"
#include "client/ServiceRequest.h"
#include "files/CacheNames.h"
#include "files/File.h"
#include "files/FileText.h"
#include "files/KFileDownloadCache.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/ui/MainThread.h"

namespace fs = std::filesystem;

namespace kavlo {

namespace {

// All errors built here share one domain, so callers tell them apart by code.
platform::Error downloadError(long code, const std::string& description) {
    return platform::makeError(KDownloadError::kDomain, code, description);
}

// Folds ASCII letters only and does not depend on the locale, which is enough for hexadecimal
// digits: "9AF0" becomes "9af0" and digits pass through unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Calls the block when the caller gave one.
template <typename Block, typename... Args>
void run(const Block& block, Args&&... args) {
    if (block) block(std::forward<Args>(args)...);
}

}  // namespace

// ---- KFileDownloadRequest ----

KFileDownloadRequest::KFileDownloadRequest(const KDownloadMetaData& meta, std::shared_ptr<KFileDownloadCache> cache)
    : MetaData_(meta), cache_(std::move(cache)) {
    // Without a cache, or with an MD5 the cache rejects, both paths stay empty. The constructor
    // reports nothing; startDownloading() sees the empty path and fails the request there.
    if (cache_) {
        LocalFilePath_ = cache_->pathForChecksum(meta.Checksum);
        if (!LocalFilePath_.empty()) PartialPath_ = cache_->partialPathForChecksum(meta.Checksum);
    }
}

// Covers a request dropped while its body was still arriving. The other places that close the
// descriptor set fd_ back to -1, so it is not closed twice.
KFileDownloadRequest::~KFileDownloadRequest() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<KFileDownloadRequest> KFileDownloadRequest::initWithMetaData(
    const KDownloadMetaData& meta, std::shared_ptr<KFileDownloadCache> cache) {
    return std::make_shared<KFileDownloadRequest>(meta, std::move(cache));
}

// The path is escaped first and the host swapped afterwards, so the swap takes effect only where
// the configured file system base still appears literally in the escaped text. The query is
// appended last and is therefore not escaped along with the path.
std::string KFileDownloadRequest::downloadURL(const std::string& remotePath) {
    std::string url = KftpUtil::urlExtraEncode(remotePath);
    url = replaceAll(url, platform::Config::value("FileSystemBaseUrl"), platform::Config::value("DownloadBaseUrl"));
    platform::Value::Dict query{{"mode", platform::Value::text("bin")}};
    return url + "/?" + toQueryParams(query);
}

void KFileDownloadRequest::startDownloading() {
    if (MetaData_.RemotePath.empty() || LocalFilePath_.empty()) {
        KLOG("invalid file");
        // Still one answer for every caller.
        fail(downloadError(KDownloadError::kInvalidRequest, "Invalid file download request"));
        return;
    }
    // The request carries the session in which the download was asked for, not the one current
    // when its turn in the queue comes.
    std::string url = downloadURL(MetaData_.RemotePath);
    auto request = accountRequest(url, accountSession);
    request.setTimeoutInterval(std::chrono::seconds(60));

    auto self = shared_from_this();
    // A delegate may cancel a download or join this one from its callback: walk a copy
    // and skip the callers that have left meanwhile.
    const auto callers = Callers;
    for (const auto& caller : callers)
        if (findCaller(caller) != Callers.end() && caller.DownloadDelegate)
            caller.DownloadDelegate->FileDownloadStarted(caller.MetaData);
    // The start callbacks above run before the connection exists, so delegates hear of the start
    // ahead of any progress.
    connection_ = platform::HttpConnection::start(request, self);
    if (!connection_) {
        error_ = downloadError(KDownloadError::kStartFailed, "Failed to start file download reqeust");
        KLOG("{}", error_->description);
        // Nothing was stored, so the progress delegates hear nothing: the error block
        // is the one report of this failure.
        finished();
        return;
    }
    KLOG("{} GET {}", __func__, url);
}

void KFileDownloadRequest::willSendRequestForAuthenticationChallenge(
    const std::shared_ptr<platform::HttpConnection>&, const std::shared_ptr<platform::AuthenticationChallenge>& c) {
    answerAuthenticationChallenge(c);
}

void KFileDownloadRequest::didReceiveResponse(const std::shared_ptr<platform::HttpConnection>&,
                                              const platform::HttpResponse& response) {
    // Events can still arrive after the request has ended, for example after abort(). Each handler
    // that changes state drops them, since the callers have been answered and the file is gone or
    // in place.
    if (ended_) return;
    statusCode_ = response.statusCode;
    // A new reply replaces whatever an earlier one brought.
    receivedBytes_ = 0;
    // Digest, byte count and file restart together. If one of them kept data from an earlier
    // reply, the MD5 would no longer describe the bytes in the file.
    md5_ = std::make_unique<BodyDigest>();
    if (fileCreated_) deletePartialFile();
}

void KFileDownloadRequest::didReceiveData(const std::shared_ptr<platform::HttpConnection>&,
                                          const platform::Bytes& data) {
    if (ended_) return;
    // Counts the bytes of any reply, whatever its status, so progress also moves for an error page
    // that is not stored.
    receivedBytes_ += static_cast<std::int64_t>(data.size());
    auto self = shared_from_this();  // a delegate may cancel this download
    // Goes by index and copies each entry, because a callback may add or remove callers. Either
    // can invalidate iterators and references into the vector.
    for (std::size_t i = 0; i < Callers.size(); ++i) {
        KDownloadCaller caller = Callers[i];
        if (caller.DownloadDelegate)
            caller.DownloadDelegate->FileDownloadProgress(caller.MetaData, receivedBytes_, caller.MetaData.Size);
        // If the callback cancelled the last caller, abort() has already deleted the temporary
        // file. Going on would make appendChunk() create it again with nobody left to clean it up.
        if (ended_) return;
    }
    // Only a 200 reply is the content; an error page is never written to the cache.
    if (statusCode_ != 200) return;
    if (!md5_) md5_ = std::make_unique<BodyDigest>();
    md5_->update(data);
    if (!appendChunk(data)) {
        KLOG("FILEDOWNLOAD :: failed to write {}", LocalFilePath_);
        // The connection is cancelled before fail(), because fail() leads to finished(), which
        // drops connection_.
        if (connection_) connection_->cancel();
        fail(downloadError(KDownloadError::kStoreFailed, "Failed to store downloaded file"));
    }
}

// Looks a caller up afresh by its request data pointer and remote path, since positions and
// iterators from before a callback may no longer hold. The path is needed as well because the data
// pointer may be null or shared.
std::vector<KDownloadCaller>::iterator KFileDownloadRequest::findCaller(const KDownloadCaller& caller) {
    return std::find_if(Callers.begin(), Callers.end(), [&](const KDownloadCaller& c) {
        return c.RequestData == caller.RequestData && c.MetaData.RemotePath == caller.MetaData.RemotePath;
    });
}

// Opens the temporary file on first need: at the first chunk of a 200 reply, or at the end of an
// empty body. The file is created with O_EXCL after the unlink, so the open fails if something
// else has appeared at the path in between, and a symbolic link there is not followed.
bool KFileDownloadRequest::createContentFile() {
    std::error_code ec;
    fs::create_directories(fs::path(PartialPath_).parent_path(), ec);
    if (ec || PartialPath_.empty()) {
        KLOG("FILEDOWNLOAD :: failed to create path");
        return false;
    }
    // A leftover of an earlier transfer of the same content goes first.
    ::unlink(PartialPath_.c_str());
    // Kept open for the whole body: one write per chunk instead of an open, a write and a
    // close, and the file cannot be swapped under the transfer between two chunks.
    fd_ = ::open(PartialPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        KLOG("FILEDOWNLOAD :: failed to create file");
        return false;
    }
    // From here on the file belongs to this request, and fail() will delete it. The flag stays
    // true after the descriptor is closed, until the file is moved or removed.
    fileCreated_ = true;
    return true;
}

// False means the body on disk is incomplete; didReceiveData() then ends the whole transfer
// instead of trying the chunk again.
bool KFileDownloadRequest::appendChunk(const platform::Bytes& data) {
    if (!fileCreated_ && !createContentFile()) return false;
    if (fd_ < 0) return false;
    return platform::files::writeAll(fd_, data.data(), data.size());
}

bool KFileDownloadRequest::closeContentFile() {
    if (fd_ < 0) return false;
    struct stat written {
    }, named{};
    // The file's identity is read through the descriptor before it is closed. Comparing device and
    // inode with what the path names afterwards shows whether both are still the same file; equal
    // names alone would not.
    const bool statted = ::fstat(fd_, &written) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    // The body went into the file this request created; a cache reset or purge may have
    // removed it (or put another in its place) meanwhile, and that is not the content.
    if (!statted || ::lstat(PartialPath_.c_str(), &named) != 0 || named.st_dev != written.st_dev ||
        named.st_ino != written.st_ino) {
        KLOG("FILEDOWNLOAD :: the file written is no longer at {}", PartialPath_);
        fileCreated_ = false;  // whatever is at the path now is not this request's to delete
        return false;
    }
    // A write error can surface only at close, so its result decides success even when every write
    // before it went through.
    return closed;
}

// Closes before removing and can be called repeatedly. symlink_status looks at the entry itself,
// so a dangling link at the path is also found and removed.
void KFileDownloadRequest::deletePartialFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(PartialPath_, ec))) fs::remove(PartialPath_, ec);
    fileCreated_ = false;
}

// Expects the file to be closed and its MD5 checked. rename() swaps the directory entry in one
// step, so a reader of the content path sees the old file or the whole new one, not a partly
// written one.
bool KFileDownloadRequest::moveIntoPlace() {
    std::error_code ec;
    fs::create_directories(fs::path(LocalFilePath_).parent_path(), ec);
    // Replace, never write into: other names of an older content are hard links to the
    // old file and keep their bytes.
    if (ec || ::rename(PartialPath_.c_str(), LocalFilePath_.c_str()) != 0) {
        KLOG("FILEDOWNLOAD :: failed to move {} to {}", PartialPath_, LocalFilePath_);
        // Also clears fileCreated_, so the fail() that follows in didFinishLoading() does not
        // delete a second time.
        deletePartialFile();
        return false;
    }
    // The temporary path no longer names anything of this request, so later cleanup must leave it
    // alone.
    fileCreated_ = false;
    return true;
}

// For a 200 reply the order matters: close, compare the MD5, move, then register names.
// addChecksum() links to the content at its final path, so it cannot run before the move, and
// nothing unchecked may reach that path.
void KFileDownloadRequest::didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) {
    if (ended_) return;
    auto self = shared_from_this();
    if (statusCode_ == 200) {
        // An empty content still needs its file.
        if (!fileCreated_ && !createContentFile()) {
            fail(downloadError(KDownloadError::kStoreFailed, "Failed to store downloaded file"));
            return;
        }
        if (!closeContentFile()) {
            KLOG("FILEDOWNLOAD :: failed to write {}", LocalFilePath_);
            fail(downloadError(KDownloadError::kStoreFailed, "Failed to store downloaded file"));
            return;
        }
        // The digest was fed chunk by chunk, so the file is not read again. With no digest the
        // body counts as empty and is compared as the MD5 of zero bytes.
        std::string got = md5_ ? md5_->finishHex() : platform::crypto::md5Hex(std::string_view());
        // The computed digest is compared with a lowercased copy of the expected one, so metadata
        // giving the MD5 in capitals still matches.
        if (got != lower(MetaData_.Checksum)) {
            KLOG("FILEDOWNLOAD :: Checksum mismatch {} != {} for {}", got, MetaData_.Checksum, MetaData_.RemotePath);
            deletePartialFile();
            fail(downloadError(KDownloadError::kChecksumMismatch, "Downloaded file does not match its checksum"));
            return;
        }
        if (!moveIntoPlace()) {
            fail(downloadError(KDownloadError::kStoreFailed, "Failed to store downloaded file"));
            return;
        }
        platform::Error excludeError;
        auto url = platform::Url::fileUrl(LocalFilePath_);
        if (!KavloUtil::setExcludedFromDeviceBackup(url, &excludeError)) {
            KLOG("FILEDOWNLOAD :: Does not support exclude from backup");
        }
        if (!excludeError.domain.empty()) {
            KLOG("FILEDOWNLOAD :: Display error {}", excludeError.description);
            error_ = excludeError;
        }
        // As at the start, a delegate may make a caller leave: every caller still here
        // gets its name stored before its completion block can report that name.
        const auto callers = Callers;
        for (const auto& caller : callers) {
            auto here = findCaller(caller);
            if (here == Callers.end()) continue;
            if (!cache_ || !cache_->addChecksum(MetaData_.Checksum, caller.MetaData.FileName())) {
                // Written to the live entry, not the copy being walked, because
                // FileDownloadRequestCompleted() reads the error from Callers. One name that
                // cannot be registered fails its own caller only; the others still get their file.
                here->error = downloadError(KDownloadError::kStoreFailed, "Failed to store downloaded file");
                continue;
            }
            if (caller.DownloadDelegate)
                caller.DownloadDelegate->FileDownloadCompleted(caller.MetaData, caller.RequestData);
        }
    } else if (WasAborted_) {
        KLOG("FILEDOWNLOAD :: Completed aborted request... Not reporting it! {}", MetaData_.RemotePath);
    } else {
        KLOG("FILEDOWNLOAD :: File download completed BUT FAIL! {}", statusCode_);
        auto callers = Callers;
        for (const auto& caller : callers)
            if (caller.DownloadDelegate)
                caller.DownloadDelegate->FileDownloadCompletedButError(
                    caller.MetaData,
                    // The status goes with it: a 404 says the file is not on the service any more.
                    platform::makeError(KDownloadError::kDomain, KDownloadError::kRefused,
                                        "The file could not be downloaded",
                                        {{"status", platform::Value::integer(statusCode_)}}));
    }
    // A refused reply arrives here with error_ unset. For a 404, FileDownloadRequestCompleted()
    // sees a status other than 200 and builds the kRefused error with status 404 itself.
    finished();
}

void KFileDownloadRequest::didFailWithError(const std::shared_ptr<platform::HttpConnection>&,
                                            const platform::Error& error) {
    if (ended_) return;
    KLOG("FILEDOWNLOAD :: ERROR :S {}", statusCode_);
    KLOG("FILEDOWNLOAD :: DETAILS {}", error.description);
    deletePartialFile();  // a broken transfer leaves nothing behind
    fail(error);
}

// Ends the request with an error and removes its temporary file. The error must be stored before
// finished(), which lets the downloader read it at once; a request that has already ended keeps
// its first outcome.
void KFileDownloadRequest::fail(platform::Error error) {
    if (ended_) return;
    error_ = std::move(error);
    if (fileCreated_) deletePartialFile();
    finished();
}

void KFileDownloadRequest::finished() {
    if (ended_) return;
    // Set before the delegate is told, because the blocks it runs can call back into the
    // downloader. This is what makes the report go out only once.
    ended_ = true;
    connection_.reset();
    auto self = shared_from_this();
    if (auto delegate = RequestDelegate.lock()) delegate->FileDownloadRequestCompleted(self);
}

// The flag is set first because finished() leads straight to FileDownloadRequestCompleted(), which
// reads it to choose the cancel block over the error block.
void KFileDownloadRequest::abort() {
    WasAborted_ = true;
    if (!connection_) {
        KLOG("FILEDOWNLOAD :: No reqeust to abort");
        return;
    }
    KLOG("FILEDOWNLOAD :: Aborting download {}", MetaData_.RemotePath);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    if (fileCreated_ && fs::exists(fs::symlink_status(PartialPath_, ec))) {
        KLOG("FILEDOWNLOAD :: Deleting aborted file {}", PartialPath_);
        if (!fs::remove(PartialPath_, ec) || ec)
            KLOG("FILEDOWNLOAD :: Unable to delete file after aborted download {}", ec.message());
    }
    fileCreated_ = false;
    // Cancel comes before finished(), which releases the connection. By then the file is closed
    // and deleted, so nothing of the transfer is left when the callers hear of it.
    connection_->cancel();
    finished();
}

// ---- KFileDownloader ----

std::shared_ptr<KFileDownloader> KFileDownloader::instance() {
    // The cache is taken once, at the first call. KFileDownloadCache::Load must have run by then:
    // a downloader built without a cache keeps none and refuses every download.
    static std::mutex mu;
    static std::shared_ptr<KFileDownloader> shared;
    std::lock_guard lock(mu);
    if (!shared) shared = std::make_shared<KFileDownloader>(KFileDownloadCache::instance());
    return shared;
}

KFileDownloader::KFileDownloader(std::shared_ptr<KFileDownloadCache> cache) : Cache(std::move(cache)) {}

void KFileDownloader::StartFileDownload(const KDownloadMetaData& meta, const std::shared_ptr<void>&,
                                        const std::shared_ptr<KFileDownloaderDelegate>& progressDelegate,
                                        CompletionBlock completion, ErrorBlock error, CancelBlock cancel) {
    if (!ui::checkMain("KFileDownloader::StartFileDownload")) return;
    KLOG("{} {}", __func__, meta.RemotePath);
    auto data = std::make_shared<KDownloadRequestData>();
    data->completion = std::move(completion);
    data->error = std::move(error);
    data->cancel = std::move(cancel);
    std::string name = meta.FileName();
    const std::string& md5 = meta.Checksum;

    if (!meta.Valid() || !Cache) {
        KLOG("Refusing download of {} ({})", meta.RemotePath, md5);
        run(data->error, meta,
            platform::OptError(downloadError(KDownloadError::kInvalidRequest, "Invalid file download request")));
        return;
    }

    // A known content needs no transfer. If the name is new, only a link is added; if that fails,
    // the call falls through to enqueue() and the content is downloaded again.
    if (Cache->containsChecksum(md5)) {
        KLOG("Cache contains {}", md5);
        bool answered = true;
        if (!Cache->containsFile(name, md5)) {
            if (Cache->addChecksum(md5, name))
                KLOG("Created new version of checksum as file {}", name);
            else
                answered = false;
        } else {
            KLOG("Already had this version of checksum as file {}", name);
        }
        if (answered) {
            // Marks the content as recently used, since the cache frees the least recently used
            // contents first.
            KFileDownloadCache::pokeChecksum(md5);
            run(data->completion, meta, Cache->pathForfile(name, md5));
            return;
        }
    }
    enqueue(meta, KDownloadCaller{meta, data, progressDelegate, std::nullopt});
}

void KFileDownloader::StartFileDownload(const KDownloadMetaData& meta, const std::shared_ptr<void>&,
                                        const std::shared_ptr<KFileDownloaderDelegate>& progressDelegate,
                                        std::shared_ptr<KDownloadRequestData> requestData) {
    if (!ui::checkMain("KFileDownloader::StartFileDownload")) return;
    KLOG("{} {}", __func__, meta.RemotePath);
    if (!meta.Valid() || !Cache) {
        KLOG("Refusing download of {} ({})", meta.RemotePath, meta.Checksum);
        if (requestData)
            run(requestData->error, meta,
                platform::OptError(downloadError(KDownloadError::kInvalidRequest, "Invalid file download request")));
        return;
    }
    enqueue(meta, KDownloadCaller{meta, std::move(requestData), progressDelegate, std::nullopt});
}

// A caller asking for a content that is already on its way shares that transfer, so
// two transfers never write the same content file and every caller is answered.
bool KFileDownloader::join(const KDownloadMetaData& meta, KDownloadCaller& caller) {
    // Running transfers are tried before queued ones. A joiner of a running transfer is told at
    // once that it started, because startDownloading() has already sent that notice; a joiner of a
    // queued one gets it later with the others.
    if (auto it = running_.find(meta.Checksum); it != running_.end() && !it->second->ofEndedSession()) {
        KLOG("Joining running download of {} for {}", meta.Checksum, meta.RemotePath);
        auto request = it->second;
        request->Callers.push_back(caller);
        if (caller.DownloadDelegate) caller.DownloadDelegate->FileDownloadStarted(caller.MetaData);
        return true;
    }
    for (auto& request : queued_) {
        if (request->MetaData().Checksum == meta.Checksum && !request->ofEndedSession()) {
            KLOG("Joining queued download of {} for {}", meta.Checksum, meta.RemotePath);
            request->Callers.push_back(caller);
            return true;
        }
    }
    return false;
}

// The request holds the downloader weakly, while the downloader owns the request through its queue
// or map, so the two do not keep each other alive. The caller is added before anything starts,
// since a start can fail at once and must find someone to answer.
void KFileDownloader::enqueue(const KDownloadMetaData& meta, KDownloadCaller caller) {
    if (join(meta, caller)) return;
    auto request = KFileDownloadRequest::initWithMetaData(meta, Cache);
    request->RequestDelegate = weak_from_this();
    request->Callers.push_back(std::move(caller));
    queued_.push_back(request);
    // With 4 running, 4 > 4 is false and a request starts; with 5 running, 5 > 4 is true and it
    // waits until FileDownloadRequestCompleted() frees a slot.
    if (running_.size() > kMaxRunning - 1) {
        KLOG("Delaying download request due to {} running requests", running_.size());
        return;
    }
    startNext();
}

void KFileDownloader::startNext() {
    if (queued_.empty()) return;
    auto request = queued_.front();
    queued_.pop_front();
    // Entered in the map before it starts: a request that fails inside startDownloading() reports
    // back before that call returns, and it must be found here to be answered. The local pointer
    // keeps it alive after the map lets go of it.
    running_[request->MetaData().Checksum] = request;
    request->startDownloading();
}

void KFileDownloader::FileDownloadRequestCompleted(const std::shared_ptr<KFileDownloadRequest>& request) {
    auto it = running_.find(request->MetaData().Checksum);
    if (it == running_.end() || it->second != request) {
        KLOG("Could not complete file download requests.. missing request");
        return;
    }
    // The slot is freed before the next start, so the count stays within the limit, and before any
    // block runs, so a block asking for the same MD5 does not join a transfer that has ended.
    running_.erase(it);
    startNext();

    const std::string md5 = request->MetaData().Checksum;
    // The callers are moved out of the request first, so blocks that start or cancel downloads
    // cannot change the list being walked.
    auto callers = std::move(request->Callers);
    request->Callers.clear();
    for (const auto& caller : callers) {
        const auto& data = caller.RequestData;
        if (!data) continue;
        // A download of an account whose session has ended was stopped, not failed.
        if (request->WasAborted() || request->ofEndedSession()) {
            run(data->cancel, caller.MetaData);
            continue;
        }
        if (!data->completion) continue;
        if (request->Error() || request->statusCode() != 200 || caller.error) {
            // The transfer's error wins over the caller's own. With neither set, the status was
            // not 200 and the error is built from it.
            platform::OptError error = request->Error() ? request->Error() : caller.error;
            if (!error)
                error = platform::makeError(KDownloadError::kDomain, KDownloadError::kRefused,
                                            "The file could not be downloaded",
                                            {{"status", platform::Value::integer(request->statusCode())}});
            run(data->error, caller.MetaData, error);
            continue;
        }
        // Each caller gets the path under its own file name, so two callers who shared one
        // transfer may receive different paths to the same content.
        run(data->completion, caller.MetaData, Cache->pathForfile(caller.MetaData.FileName(), md5));
    }
}

void KFileDownloader::Cancel(const kavlo::File& file) {
    Cancel(file.remotePath());
}

// Cancels one caller per call, the first whose remote path matches, looking through the queue
// before the running transfers. Other callers of the same content keep their download.
void KFileDownloader::Cancel(const std::string& remotePath) {
    if (!ui::checkMain("KFileDownloader::Cancel")) return;
    auto takeCaller = [&](KFileDownloadRequest& request) -> std::optional<KDownloadCaller> {
        for (auto c = request.Callers.begin(); c != request.Callers.end(); ++c) {
            if (c->MetaData.RemotePath != remotePath) continue;
            KDownloadCaller caller = *c;
            request.Callers.erase(c);
            return caller;
        }
        return std::nullopt;
    };
    for (auto q = queued_.begin(); q != queued_.end(); ++q) {
        auto request = *q;
        if (auto caller = takeCaller(*request)) {
            // A queued request without callers is dropped here, before the cancel block runs. The
            // block may start or cancel downloads and so change the queue, which is why the loop
            // is left right after it.
            if (request->Callers.empty()) queued_.erase(q);
            if (caller->RequestData) run(caller->RequestData->cancel, caller->MetaData);
            return;
        }
    }
    for (auto& [md5, request] : running_) {
        for (const auto& caller : request->Callers) {
            if (caller.MetaData.RemotePath != remotePath) continue;
            if (request->Callers.size() > 1) {
                // Others still wait for this content: only this caller leaves.
                auto keep = request;
                auto left = takeCaller(*keep);
                if (left && left->RequestData) run(left->RequestData->cancel, left->MetaData);
            } else {
                // abort() removes the request from running_ while this loop stands on it, so a
                // copy of the pointer keeps it alive and the return below ends the loop before the
                // iterator is used again.
                auto keep = request;
                keep->abort();
            }
            return;
        }
    }
    KLOG("Warning :: No download to cancel {}", remotePath);
}

}  // namespace kavlo
