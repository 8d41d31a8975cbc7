#pragma once
// Public links of files. The list screen hands a file to `KFileSharer`, the process-wide
// queue of share-link requests; each `KFileShareRequest` asks the file-system host to
// enable sharing of the file ("mode=enableShare") and reads the share information
// (file name, public address, formatted size) from the reply. At most 5 run at once,
// the rest wait in arrival order; a waiting or running request can be cancelled.
//
// Requests are keyed by the file's remote path: two files with the same content are two
// requests, each answered once. A second request for a file whose request is running is
// ignored (neither of its blocks is called).
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KavloChallenge.h"
#include "files/kavloXMLParser.h"
#include "platform/Error.h"
#include "platform/HttpConnection.h"
#include "platform/Value.h"

namespace kavlo {

class File;
class KFileShareRequest;

using FileShareCompleteBlock = std::function<void(const std::shared_ptr<File>&, const FileShareInfo&)>;
using FileShareErrorBlock = std::function<void(const std::shared_ptr<File>&, const platform::Error&)>;

class KFileShareRequestDelegate {
public:
    virtual ~KFileShareRequestDelegate() = default;
    virtual void FileShareRequestCompleted(const std::shared_ptr<KFileShareRequest>& request,
                                           const platform::OptError& error) = 0;
};

class KFileShareRequest : public KServiceConnectionDelegate, public std::enable_shared_from_this<KFileShareRequest> {
public:
    static constexpr auto kTimeout = std::chrono::seconds(60);

    // Status 0, not aborted.
    static std::shared_ptr<KFileShareRequest> initWithFile(std::shared_ptr<kavlo::File> file,
                                                           platform::Value::Dict query);
    // Starts the GET; a request that cannot start tells its delegate at once (1341).
    void start();
    // Marks the request cancelled, stops its connection and tells the delegate (no error).
    void abort();
    bool WasAborted() const { return mAborted; }

    const std::shared_ptr<kavlo::File>& File() const { return File_; }
    // The key of the request: the file's remote path.
    const std::string& key() const { return key_; }

    platform::Value::Dict QueryParams;
    std::shared_ptr<KFileShareRequestDelegate> RequestDelegate;
    FileShareCompleteBlock CompleteBlock;
    FileShareErrorBlock ErrorBlock;
    std::optional<FileShareInfo> Result;
    // The account session of the ask: once it has ended the request is not sent and its
    // caller hears nothing of it.
    const std::uint64_t accountSession = platform::AccountSession::current();
    std::shared_ptr<platform::HttpConnection> mConnection;
    bool mAborted = false;

    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override;
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error&) override;

private:
    void tell(const platform::OptError& error);
    std::shared_ptr<kavlo::File> File_;
    std::string key_;
    bool told_ = false;
};

class KFileSharer : public KFileShareRequestDelegate, public std::enable_shared_from_this<KFileSharer> {
public:
    static constexpr std::size_t kMaxRunning = 5;

    static std::shared_ptr<KFileSharer> instance();

    // Queues a share request for the file. A file without an MD5 is refused at once
    // through the error block. Main thread.
    void StartFileShare(const std::shared_ptr<File>& file, FileShareCompleteBlock complete, FileShareErrorBlock error);
    // YES when it cancelled the file's running request or dropped its waiting one (the
    // very same row); neither block of a cancelled request is called.
    bool Cancel(const std::shared_ptr<File>& file);

    void StartNextRequest();
    void FileShareRequestCompleted(const std::shared_ptr<KFileShareRequest>& request,
                                   const platform::OptError& error) override;

    std::size_t runningCount() const { return mRequests.size(); }
    std::size_t waitingCount() const { return mQueuedRequests.size(); }

private:
    std::shared_ptr<KFileShareRequest> running(const std::string& key) const;
    std::vector<std::shared_ptr<KFileShareRequest>> mRequests;  // running
    std::deque<std::shared_ptr<KFileShareRequest>> mQueuedRequests;
};

}  // namespace kavlo
