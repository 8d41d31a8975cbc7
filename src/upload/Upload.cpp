#include "upload/Upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "client/KAccountSettings.h"
#include "client/KFTP.h"
#include "client/KavloChallenge.h"
#include "client/KavloError.h"
#include "client/KavloUtil.h"
#include "platform/Format.h"
#include "platform/Log.h"

namespace kavlo {

namespace {

// The multipart body: the text before the file, the file's bytes (exactly the size
// seen when the body was built) and the closing text. Reads only its own values, so a
// stream may be opened on the HTTP layer's thread.
class MultipartStream : public platform::HttpBodyStream {
public:
    MultipartStream(std::shared_ptr<const std::string> head, int fd, std::int64_t fileSize,
                    std::shared_ptr<const std::string> tail, std::shared_ptr<std::atomic<int>> state)
        : head_(std::move(head)), fd_(fd), fileLeft_(fileSize), tail_(std::move(tail)), state_(std::move(state)) {}
    ~MultipartStream() override {
        if (fd_ >= 0) ::close(fd_);
    }

    std::int64_t read(std::uint8_t* buffer, std::size_t n) override {
        // Cancelled: no more of the body goes.
        if (state_->load() == Upload::kBodyCancelled) return -1;
        std::size_t done = 0;
        while (done < n) {
            if (headAt_ < head_->size()) {
                std::size_t take = std::min(n - done, head_->size() - headAt_);
                std::memcpy(buffer + done, head_->data() + headAt_, take);
                headAt_ += take;
                done += take;
            } else if (fileLeft_ > 0) {
                auto want =
                    static_cast<std::size_t>(std::min<std::int64_t>(fileLeft_, static_cast<std::int64_t>(n - done)));
                ssize_t got = ::read(fd_, buffer + done, want);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return -1;  // a read error, or the file shrank since the body was built
                fileLeft_ -= got;
                done += static_cast<std::size_t>(got);
            } else if (tailAt_ < tail_->size()) {
                std::size_t take = std::min(n - done, tail_->size() - tailAt_);
                std::memcpy(buffer + done, tail_->data() + tailAt_, take);
                tailAt_ += take;
                done += take;
            } else {
                break;
            }
        }
        // The last bytes are handed over only when no cancel came first; once handed over,
        // no cancel ends the body (the service may hold the whole of it).
        if (done > 0 && fileLeft_ == 0 && tailAt_ == tail_->size()) {
            int going = Upload::kBodyGoing;
            if (!state_->compare_exchange_strong(going, Upload::kBodyWhole) && going == Upload::kBodyCancelled)
                return -1;
        }
        return static_cast<std::int64_t>(done);
    }

private:
    std::shared_ptr<const std::string> head_;
    std::size_t headAt_ = 0;
    int fd_;
    std::int64_t fileLeft_;
    std::shared_ptr<const std::string> tail_;
    std::size_t tailAt_ = 0;
    std::shared_ptr<std::atomic<int>> state_;
};

}  // namespace

std::string uploadDateText(platform::Date date) {
    return platform::formatDate(date, "yyyy-MM-dd-'T'HH:mm:ss'Z'");
}

std::shared_ptr<Upload> Upload::initWithFile(UploadFileMetadata file, std::weak_ptr<UploadCompleter> requestDelegate,
                                             std::weak_ptr<UploadProgessDelegate> progressDelegate,
                                             std::string temporaryDataPath) {
    auto u = std::make_shared<Upload>(std::move(file));
    u->requestDelegate = std::move(requestDelegate);
    u->progressDelegate = std::move(progressDelegate);
    u->Path = u->file.RemotePath().value_or("");
    u->TempPath = std::move(temporaryDataPath);
    const std::string md5 = u->file.Checksum().value_or("");
    const std::string date = u->file.Modified() ? uploadDateText(*u->file.Modified()) : "";
    u->Params = {{"md5", md5}, {"modified", date}, {"created", date}};
    u->HeaderValues = {
        {"KSize", std::to_string(u->file.Size())}, {"KCreated", date}, {"KModified", date}, {"KMd5", md5}};
    return u;
}

void Upload::startPosting() {
    signIn = signInOfNow();
    auto& client = KFTP::instance();
    // KFTP drops a POST for a path that already has one queued or running, and a dropped
    // POST never answers: such a pre-check is answered here as failed, so the upload follows.
    auto samePath = [&](const std::shared_ptr<KPostRequest>& r) { return r->Path == Path; };
    bool busy = std::any_of(client.queuedPostRequests().begin(), client.queuedPostRequests().end(), samePath) ||
                std::any_of(client.runningPostRequests().begin(), client.runningPostRequests().end(), samePath);
    // An upload under way outlives a plain logout (it finishes with the credentials it
    // started with); a user change or a forced logout ends it.
    if (busy || !client.POSTPath(Path, KFTPCheckHash, {{"cphash", platform::Value::text(file.Checksum().value_or(""))}},
                                 HeaderValues, std::nullopt, shared_from_this(), std::nullopt,
                                 platform::AccountSession::currentAccount())) {
        KLOG("Pre-check not sent for {}", Path);
        platform::MainLoop::main().post(
            [self = shared_from_this()] { self->receiverPostRequestCompleted(nullptr, postLaunchError()); });
    }
}

void Upload::receiverPostRequestCompleted(const std::shared_ptr<KPostRequest>& request,
                                          const platform::OptError& error) {
    if (request) {
        postStatus = request->StatusCode;
        postData = request->Data;
        postFile = request->file;
    }
    auto completer = requestDelegate.lock();
    if (!completer) return;
    if (error) {
        completer->postFinished(shared_from_this(), error, true);
        return;
    }
    completer->postFinished(shared_from_this(), std::nullopt, !request || request->StatusCode != 200);
}

void Upload::receiverPostRequestDropped(const std::shared_ptr<KPostRequest>&) {
    // Heard on a later turn of the main loop than the drop, as every end of a POST is. No
    // answer is no reason to send the body: the uploader asks again.
    platform::MainLoop::main().post([self = shared_from_this()] {
        if (auto completer = self->requestDelegate.lock()) completer->postDropped(self);
    });
}

std::optional<platform::HttpStreamedBody> Upload::createHTTPStream() {
    auto name = KavloUtil::urlFromPath(file.FileName().value_or(""));
    auto head = std::make_shared<std::string>();
    for (const auto& [field, value] : Params) {
        *head += "--" + boundary + "\r\n";
        *head += "Content-Disposition: form-data; name=\"" + field + "\"\r\n\r\n";
        *head += value + "\r\n";
    }
    *head += "--" + boundary + "\r\n";
    *head +=
        "Content-Disposition: form-data; name=\"file\"; filename=\"" + (name ? name->absoluteString() : "") + "\"\r\n";
    *head += "Content-Type: application/octet-stream\r\n";
    *head += "Content-Transfer-Encoding: binary\r\n\r\n";
    auto tail = std::make_shared<const std::string>("\r\n--" + boundary + "--\r\n");

    struct stat st {};
    if (::stat(TempPath.c_str(), &st) != 0) {
        Error = fileReadError(TempPath, errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        Error = fileReadError(TempPath, EISDIR);
        return std::nullopt;
    }
    const std::int64_t fileSize = st.st_size;
    std::shared_ptr<const std::string> constHead = head;
    platform::HttpStreamedBody body;
    body.length = static_cast<std::int64_t>(head->size()) + fileSize + static_cast<std::int64_t>(tail->size());
    body.open = [constHead, tail, path = TempPath, fileSize,
                 state = body_]() -> std::unique_ptr<platform::HttpBodyStream> {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return std::make_unique<MultipartStream>(constHead, fd, fileSize, tail, state);
    };
    return body;
}

std::optional<platform::HttpRequest> Upload::uploadRequest(std::int64_t bodyLength) const {
    auto url = KavloUtil::urlFromPath(file.uploadPath());
    if (!url) return std::nullopt;
    platform::HttpRequest request(url->absoluteString());
    // Outlives a plain logout, as the pre-check does; a user change ends it.
    request.setAccountSession(platform::AccountSession::currentAccount());
    request.setHTTPMethod("POST");
    request.setTimeoutInterval(kTimeout);
    request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
    request.setValue(KAccountSettings::UserAgent(), "User-Agent");
    request.setValue(KAccountSettings::BasicAuthHeader(), "Authorization");
    for (const auto& [name, value] : HeaderValues) request.setValue(value, name);
    request.setValue(std::to_string(bodyLength), "Content-Length");
    return request;
}

void Upload::startUploading() {
    Error.reset();
    auto body = createHTTPStream();
    if (!body) {
        finishUpload(Error);
        return;
    }
    signIn = signInOfNow();
    auto request = uploadRequest(body->length);
    if (request) {
        request->setHTTPBodyStream(std::move(body->open), body->length);
        connection_ = platform::HttpConnection::start(*request, shared_from_this());
    }
    if (!connection_) {
        Error = platform::Error{kNetworkErrorDomain, kStartFailed, "Failed to send http upload request...", {}};
        finishUpload(Error);
        return;
    }
    KLOG("PST [   ] - {}", request->url());
}

bool Upload::cancel() {
    int going = kBodyGoing;
    if (!body_->compare_exchange_strong(going, kBodyCancelled) && going == kBodyWhole) return false;
    if (auto connection = std::exchange(connection_, nullptr)) connection->cancel();
    return true;
}

void Upload::willSendRequestForAuthenticationChallenge(
    const std::shared_ptr<platform::HttpConnection>&,
    const std::shared_ptr<platform::AuthenticationChallenge>& challenge) {
    // The first challenge from the service is answered with the stored credentials, for
    // this request only, while its sign-in goes on (else cancelled). A repeated one is not
    // answered, so that its 401 reaches the uploader, which logs the user out.
    answerUploadChallenge(challenge, signIn);
}

void Upload::didReceiveResponse(const std::shared_ptr<platform::HttpConnection>&,
                                const platform::HttpResponse& response) {
    Data.clear();
    statusCode = static_cast<int>(response.statusCode);
}

void Upload::didReceiveData(const std::shared_ptr<platform::HttpConnection>&, const platform::Bytes& data) {
    Data.append(data.begin(), data.end());
}

void Upload::didSendBodyData(const std::shared_ptr<platform::HttpConnection>&, std::int64_t,
                             std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
    if (totalBytesExpectedToWrite <= 0) return;
    float sent = static_cast<float>(totalBytesWritten) / static_cast<float>(totalBytesExpectedToWrite);
    progress = static_cast<double>(sent);
    if (auto row = progressDelegate.lock()) row->UploadProgressUpdateForFileProgress(progress);
    if (totalBytesWritten >= totalBytesExpectedToWrite)
        if (auto completer = requestDelegate.lock()) completer->bodyWentWhole(shared_from_this());
}

void Upload::didFinishLoading(const std::shared_ptr<platform::HttpConnection>&) {
    KLOG("GOT [{}] - {}", statusCode, file.uploadPath());
    finishUpload(Error);
}

void Upload::didFailWithError(const std::shared_ptr<platform::HttpConnection>&, const platform::Error& error) {
    Error = error;
    KLOG("Upload Error {} - {}", error.description, file.uploadPath());
    finishUpload(Error);
}

void Upload::finishUpload(const platform::OptError& error) {
    connection_.reset();
    if (auto completer = requestDelegate.lock()) completer->uploadFinished(shared_from_this(), error);
}

}  // namespace kavlo
