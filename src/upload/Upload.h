#pragma once
// One manual upload over the wire, in two steps. The pre-check is a POST without body
// through KFTP's POST queue naming the content's MD5 (the service answers 200 with the
// file when it already holds that content at that path). Otherwise the upload proper:
// one multipart/form-data POST of the whole file to the upload host, streamed from the
// file, with progress to the list row. Each step ends with one call to the completer
// (the manual uploader), which decides what follows; an Upload never retries.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/KPostRequest.h"
#include "platform/Http.h"
#include "platform/HttpConnection.h"
#include "upload/UploadFile.h"

namespace kavlo {

class Upload;

// What a row hears when its file is on the service: the entry's remote path and, after
// an upload whose reply was read, the node from the reply.
struct UploadCompletedInfo {
    std::string remotePath;
    std::shared_ptr<File> file;
};

// Implemented by a list row.
class UploadProgessDelegate {
public:
    virtual ~UploadProgessDelegate() = default;
    // Share of the request body sent so far, 0 to 1; main thread.
    virtual void UploadProgressUpdateForFileProgress(double progress) = 0;
    // Optional: the file is on the service (no error).
    virtual void UploadCompletedForFile(const UploadCompletedInfo& /*info*/, const platform::OptError& /*error*/) {}
};

// Implemented by the manual uploader; main thread.
class UploadCompleter {
public:
    virtual ~UploadCompleter() = default;
    virtual void postFinished(const std::shared_ptr<Upload>& upload, const platform::OptError& error,
                              bool needsUpload) = 0;
    virtual void uploadFinished(const std::shared_ptr<Upload>& upload, const platform::OptError& error) = 0;
    // The pre-check went without an answer: its account session ended (a forced logout)
    // before it came back. Nothing of it reached the store.
    virtual void postDropped(const std::shared_ptr<Upload>& upload) = 0;
    // The body's last byte went into the connection: its reply is awaited.
    virtual void bodyWentWhole(const std::shared_ptr<Upload>& /*upload*/) {}
};

class Upload : public KFTPPostReceivingDelegate,
               public platform::ConnectionDelegate,
               public std::enable_shared_from_this<Upload> {
public:
    static constexpr const char* kBoundary = "----------H1xtVRh48yyaymMLyIW1dk";
    static constexpr auto kTimeout = std::chrono::seconds(60);
    // Domain and code of the failure to open the upload connection.
    static constexpr const char* kNetworkErrorDomain = "KavloNetworkError";
    static constexpr long kStartFailed = -88;

    static std::shared_ptr<Upload> initWithFile(UploadFileMetadata file, std::weak_ptr<UploadCompleter> requestDelegate,
                                                std::weak_ptr<UploadProgessDelegate> progressDelegate,
                                                std::string temporaryDataPath);

    // Queues the pre-check in KFTP.
    void startPosting();
    void receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                      const platform::OptError& error) override;
    // The pre-check went with an account session that has ended: the uploader takes it
    // as failed, so the entry is not left waiting for it.
    void receiverPostRequestDropped(const std::shared_ptr<KPostRequest>& request) override;
    // Builds and starts the multipart POST.
    void startUploading();
    // Ends the upload step under way without a word to the completer (the person removed
    // the file while its body was still going out): no event follows, and true. False,
    // with nothing ended, once the body's last byte was handed to the connection (the
    // service may hold the file: its reply tells). Which of the two holds is settled with
    // the thread that sends: a body cancelled first never gives its last byte.
    bool cancel();
    // Whether the body's last byte has been handed to the connection (the service may hold
    // the file by now). Known on the thread that sends, whatever progress was heard here.
    bool bodySent() const { return body_->load() == kBodyWhole; }
    // The body: a factory of streams over it (every stream starts at the beginning) and its
    // length; none when the file cannot be read (Error then holds why).
    std::optional<platform::HttpStreamedBody> createHTTPStream();
    // The request startUploading sends, without its body; none when no address can be made.
    std::optional<platform::HttpRequest> uploadRequest(std::int64_t bodyLength) const;

    UploadFileMetadata file;
    std::weak_ptr<UploadCompleter> requestDelegate;
    // The row this upload was made from, kept alive until the upload ends: the store no
    // longer holds unchanged rows, and a newer entry for the path may have replaced it.
    std::shared_ptr<UploadFile> entry;
    std::weak_ptr<UploadProgessDelegate> progressDelegate;
    std::string Path;
    std::string TempPath;
    std::string boundary = kBoundary;
    std::vector<std::pair<std::string, std::string>> Params;  // the form fields
    platform::HeaderList HeaderValues;                        // the metadata headers
    std::string Data;
    int statusCode = 0;
    // How much of the body has gone, 0 to 1 (for a row shown again while it goes).
    double progress = 0;
    // The sign-in the upload was sent in (signInOfNow()): only it answers the upload's
    // challenge, and only its refusal logs the user out.
    std::uint64_t signIn = 0;
    platform::OptError Error;
    // The pre-check's reply: its HTTP status (0 without a reply), its body, and the file
    // it named when it was read.
    int postStatus = 0;
    std::string postData;
    std::shared_ptr<File> postFile;

    // Connection events of the upload step.
    void willSendRequestForAuthenticationChallenge(
        const std::shared_ptr<platform::HttpConnection>&,
        const std::shared_ptr<platform::AuthenticationChallenge>& challenge) override;
    void didReceiveResponse(const std::shared_ptr<platform::HttpConnection>&,
                            const platform::HttpResponse& response) override;
    void didReceiveData(const std::shared_ptr<platform::HttpConnection>&, const platform::Bytes& data) override;
    void didSendBodyData(const std::shared_ptr<platform::HttpConnection>&, std::int64_t bytesWritten,
                         std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) override;
    void didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) override;
    void didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error& error) override;

    explicit Upload(UploadFileMetadata f) : file(std::move(f)) {}

    // Where the body stands, shared with every stream opened over it (on the thread that
    // sends): still going, its last byte handed over, or cancelled before that.
    enum BodyState : int { kBodyGoing = 0, kBodyWhole = 1, kBodyCancelled = 2 };

private:
    void finishUpload(const platform::OptError& error);
    std::shared_ptr<platform::HttpConnection> connection_;
    std::shared_ptr<std::atomic<int>> body_ = std::make_shared<std::atomic<int>>(kBodyGoing);
};

// The date text of the upload's fields and headers: local wall-clock time with a literal Z.
std::string uploadDateText(platform::Date date);

}  // namespace kavlo
