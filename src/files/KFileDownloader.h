#pragma once
// The shared download queue: brings the content of a remote file into the download
// cache and hands the caller a local path under the file's own name. A content the
// cache holds is answered at once; otherwise a KFileDownloadRequest streams it from
// the download host into the cache, checks it against its MD5 and registers it. At
// most 5 downloads run at once; the rest wait in arrival order. Callers asking for a
// content that is already queued or running join that download. Every caller of the
// block interface hears exactly one of completion, error or cancel.
//
// Main thread only: callers start and cancel there, and the connections deliver there.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/BodyDigest.h"
#include "files/KDownloadMetaData.h"
#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/HttpConnection.h"
#include "platform/Value.h"

namespace kavlo {

class File;
class KFileDownloadCache;
class KFileDownloadRequest;

// Errors of downloads, domain "KAVLO".
struct KDownloadError {
    static constexpr const char* kDomain = "KAVLO";
    static constexpr long kStartFailed = 1338;       // "Failed to start file download reqeust"
    static constexpr long kChecksumMismatch = 1339;  // the body is not the content of that MD5
    static constexpr long kInvalidRequest = 1340;    // an MD5 or file name that cannot name a cache file
    static constexpr long kStoreFailed = 1341;       // the content could not be written or registered
    static constexpr long kRefused = 1343;           // the service answered another status ("status")
};

// The caller's data kept with a request. The block interface fills the three blocks
// (the "KDLCOMPLETEDBK", "KDLERRORBK" and "KDLCANCELLEDBK" of the request data).
struct KDownloadRequestData {
    std::function<void(const KDownloadMetaData&, const std::string& localPath)> completion;
    std::function<void(const KDownloadMetaData&, const platform::OptError&)> error;
    std::function<void(const KDownloadMetaData&)> cancel;
    platform::Value::Dict values;  // anything else the caller keeps with it
};

// Progress of a download as the browser screens show it. Main thread.
class KFileDownloaderDelegate {
public:
    virtual ~KFileDownloaderDelegate() = default;
    // The download starts (or the caller joined one that runs already).
    virtual void FileDownloadStarted(const KDownloadMetaData& meta) = 0;
    // A body chunk arrived: bytes so far against the metadata's size.
    virtual void FileDownloadProgress(const KDownloadMetaData& meta, std::int64_t received, std::int64_t expected) = 0;
    // The content is in the cache under the caller's name. Sent only on success.
    virtual void FileDownloadCompleted(const KDownloadMetaData& meta,
                                       const std::shared_ptr<KDownloadRequestData>& requestData) = 0;
    // The reply's status was not 200 (no error value).
    virtual void FileDownloadCompletedButError(const KDownloadMetaData& meta, const platform::OptError& error) = 0;
};

class KFileDownloaderRequestDelegate {
public:
    virtual ~KFileDownloaderRequestDelegate() = default;
    // Sent once when a request has ended: finished, failed, not started or aborted.
    virtual void FileDownloadRequestCompleted(const std::shared_ptr<KFileDownloadRequest>& request) = 0;
};

// One caller of a download: what it asked for and how it is answered.
struct KDownloadCaller {
    KDownloadMetaData MetaData;
    std::shared_ptr<KDownloadRequestData> RequestData;
    std::shared_ptr<KFileDownloaderDelegate> DownloadDelegate;  // held until answered
    platform::OptError error;  // this caller's own failure (its name could not be registered)
};

// One transfer of one content from the download host into the cache.
class KFileDownloadRequest : public platform::ConnectionDelegate,
                             public std::enable_shared_from_this<KFileDownloadRequest> {
public:
    static std::shared_ptr<KFileDownloadRequest> initWithMetaData(const KDownloadMetaData& meta,
                                                                  std::shared_ptr<KFileDownloadCache> cache);

    void startDownloading();
    void abort();

    const KDownloadMetaData& MetaData() const { return MetaData_; }
    const std::string& LocalFilePath() const { return LocalFilePath_; }
    long statusCode() const { return statusCode_; }
    std::int64_t expectedBytes() const { return MetaData_.Size; }
    std::int64_t receivedBytes() const { return receivedBytes_; }
    bool fileCreated() const { return fileCreated_; }
    bool WasAborted() const { return WasAborted_; }
    const platform::OptError& Error() const { return error_; }
    bool hasConnection() const { return connection_ != nullptr; }

    std::weak_ptr<KFileDownloaderRequestDelegate> RequestDelegate;
    // The account session of the ask; once it has ended the transfer is stopped by the
    // HTTP layer and its callers hear a cancel, and nobody joins it.
    const std::uint64_t accountSession = platform::AccountSession::current();
    bool ofEndedSession() const { return !platform::AccountSession::isCurrent(accountSession); }
    // The callers this transfer answers, in arrival order; the first one created it.
    std::vector<KDownloadCaller> Callers;

    // Connection events.
    void willSendRequestForAuthenticationChallenge(
        const std::shared_ptr<platform::HttpConnection>&,
        const std::shared_ptr<platform::AuthenticationChallenge>& c) override;
    void didReceiveResponse(const std::shared_ptr<platform::HttpConnection>&, const platform::HttpResponse&) override;
    void didReceiveData(const std::shared_ptr<platform::HttpConnection>&, const platform::Bytes& data) override;
    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override;
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error& error) override;

    // The download address: the remote path escaped, on the download host, then
    // "/?mode=bin".
    static std::string downloadURL(const std::string& remotePath);

    KFileDownloadRequest(const KDownloadMetaData& meta, std::shared_ptr<KFileDownloadCache> cache);
    ~KFileDownloadRequest() override;
    KFileDownloadRequest(const KFileDownloadRequest&) = delete;
    KFileDownloadRequest& operator=(const KFileDownloadRequest&) = delete;

private:
    void fail(platform::Error error);
    void finished();
    void deletePartialFile();
    bool appendChunk(const platform::Bytes& data);
    // The entry of a caller taken from a copy of the callers; end() once it has left.
    std::vector<KDownloadCaller>::iterator findCaller(const KDownloadCaller& caller);
    // The body goes to a temporary file of the cache (PartialPath_), moved to the content
    // path only once it is whole and its MD5 checked: a process killed mid-body leaves
    // nothing at a content path, and the cache removes temporary files at its next load.
    bool createContentFile();
    // Closes the temporary file; false when the close reported a failed write, or when its
    // path no longer names the file written (removed by a cache reset meanwhile).
    bool closeContentFile();
    // Moves the checked temporary file to the content path.
    bool moveIntoPlace();

    KDownloadMetaData MetaData_;
    std::shared_ptr<KFileDownloadCache> cache_;
    std::string LocalFilePath_;
    std::string PartialPath_;
    long statusCode_ = 0;
    std::int64_t receivedBytes_ = 0;
    bool fileCreated_ = false;
    int fd_ = -1;  // the temporary file, open from its creation to the end of the body
    bool WasAborted_ = false;
    bool ended_ = false;
    platform::OptError error_;
    std::shared_ptr<platform::HttpConnection> connection_;
    std::unique_ptr<BodyDigest> md5_;
};

class KFileDownloader : public KFileDownloaderRequestDelegate, public std::enable_shared_from_this<KFileDownloader> {
public:
    using CompletionBlock = std::function<void(const KDownloadMetaData&, const std::string& localPath)>;
    using ErrorBlock = std::function<void(const KDownloadMetaData&, const platform::OptError&)>;
    using CancelBlock = std::function<void(const KDownloadMetaData&)>;

    // The shared downloader over the shared download cache (loaded before).
    static std::shared_ptr<KFileDownloader> instance();

    // Answers from the cache (the completion block runs before this returns) or
    // queues a download. `completedDelegate` is not used.
    void StartFileDownload(const KDownloadMetaData& meta, const std::shared_ptr<void>& completedDelegate,
                           const std::shared_ptr<KFileDownloaderDelegate>& progressDelegate, CompletionBlock completion,
                           ErrorBlock error, CancelBlock cancel);
    // The older entry point: queues a download carrying the given request data, whose
    // blocks (if any) run at its end. It does not look into the cache.
    void StartFileDownload(const KDownloadMetaData& meta, const std::shared_ptr<void>& completedDelegate,
                           const std::shared_ptr<KFileDownloaderDelegate>& progressDelegate,
                           std::shared_ptr<KDownloadRequestData> requestData);

    // Cancels the download of that file (matched by its remote path).
    void Cancel(const kavlo::File& file);
    void Cancel(const std::string& remotePath);

    void FileDownloadRequestCompleted(const std::shared_ptr<KFileDownloadRequest>& request) override;

    static constexpr std::size_t kMaxRunning = 5;
    std::size_t runningCount() const { return running_.size(); }
    std::size_t queuedCount() const { return queued_.size(); }

    explicit KFileDownloader(std::shared_ptr<KFileDownloadCache> cache);

private:
    void enqueue(const KDownloadMetaData& meta, KDownloadCaller caller);
    bool join(const KDownloadMetaData& meta, KDownloadCaller& caller);
    void startNext();

    std::shared_ptr<KFileDownloadCache> Cache;
    std::map<std::string, std::shared_ptr<KFileDownloadRequest>> running_;  // by MD5
    std::deque<std::shared_ptr<KFileDownloadRequest>> queued_;
};

}  // namespace kavlo
