/*
 * Runs one request for a camera-upload file, a pre-check or an upload, and interprets the XML
 * reply afterwards. start() marks the file's row, builds the request and leaves the running task
 * behind; the reading methods then work on Data, the reply text, and parse it afresh at each call.
 * ConfirmsContent() and NamesOtherContent() weigh the state and MD5 from that reply against the
 * row's own values, while BodySent() goes by the task's byte counters instead.
 */
#include "upload/AUSimpleRequest.h"

#include <algorithm>

#include "client/KavloChallenge.h"
#include "files/ReplyReading.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Xml.h"
#include "upload/AUSimpleUploader.h"

namespace kavlo {

std::shared_ptr<AUSimpleRequest> AUSimpleRequest::initWithFile(AutoFile::Ptr file) {
    auto r = std::make_shared<AUSimpleRequest>();
    r->File = std::move(file);
    return r;
}

bool AUSimpleRequest::startPostingInSession(const std::shared_ptr<platform::HttpSession>& session) {
    return start(session, false);
}

bool AUSimpleRequest::startUploadingInSession(const std::shared_ptr<platform::HttpSession>& session) {
    return start(session, true);
}

bool AUSimpleRequest::start(const std::shared_ptr<platform::HttpSession>& session, bool upload) {
    if (!File || File->isDeleted() || !File->context()) {
        KLOG("AutoFile has been deleted from context");
        return false;
    }
    isUpload = upload;
    File->setState(upload ? AutoFileState::uploading : AutoFileState::posting);
    // Noted before sending, so that a refusal which comes after a logout can be told from one in a
    // live sign-in.
    signIn = signInOfNow();
    auto request = File->createPostRequest();
    if (!request) {
        KLOG("No address for {}", File->remotePath());
        return false;
    }
    task = upload ? session->uploadTaskFromFile(*request, File->filePath()) : session->downloadTask(*request);
    // Replies are small XML documents: one past the uploader's limit ends the request
    // (-1103) instead of being read, into memory or into the pre-check's download file.
    task->setMaximumBodyBytes(static_cast<std::int64_t>(AUSimpleUploader::kReplyLimit));
    // Set before resume(), so the task already bears its address when the first callback comes.
    task->setTaskDescription(request->url());
    task->resume();
    taskDescription = task->taskDescription();
    return true;
}

std::string AUSimpleRequest::response() const {
    if (!Data || Data->empty()) return "No response";
    return *Data;
}

namespace {
// The text of root > currentRevision (else latestRevision) > `field`; none when any of
// them is missing or the body is not a document.
std::optional<std::string> revisionField(const std::string& body, const char* field) {
    auto doc = platform::xml::Document::parse(body);
    if (!doc) return std::nullopt;
    auto root = doc->root();
    if (!root) return std::nullopt;
    auto revision = root.firstChild("currentRevision");
    if (!revision) revision = root.firstChild("latestRevision");
    if (!revision) return std::nullopt;
    // The choice of revision is final: a currentRevision without the field gives none, even if
    // latestRevision has it.
    auto element = revision.firstChild(field);
    if (!element) return std::nullopt;
    return reply::text(element);
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

std::string AUSimpleRequest::StateFromData() const {
    if (!Data) return UploadRevisionState::NoData;
    if (auto state = revisionField(*Data, "state")) return *state;
    return std::string(UploadRevisionState::InvalidPrefix) + *Data;
}

std::string AUSimpleRequest::RevisionMD5() const {
    if (!Data) return {};
    return lower(revisionField(*Data, "md5").value_or(""));
}

std::string AUSimpleRequest::RevisionPath() const {
    if (!Data) return {};
    auto doc = platform::xml::Document::parse(*Data);
    if (!doc) return {};
    auto root = doc->root();
    if (!root) return {};
    auto name = reply::attribute(root, "name");
    auto folder = reply::childText(root, "abspath");
    if (!name || name->empty() || !folder) return {};
    return *folder + "/" + *name;
}

bool AUSimpleRequest::NamesOwnFile() const {
    if (!File) return false;
    // "<base>/kfs/user/..." -> "/user/...": the base is the upload or file-system host's
    // address as configured, which may carry a path of its own; any other address is
    // read as "scheme://host/kfs/user/...".
    const std::string& remote = File->remotePath();
    std::optional<std::size_t> start;
    for (const char* key : {"UploadBaseUrl", "FileSystemBaseUrl"}) {
        const std::string base = platform::Config::value(key);
        // The first comparison proves that remote is at least as long as base, which keeps the
        // second one's start in range. Requiring "/kfs/" right after base rejects an address that
        // merely begins with the same letters.
        if (!base.empty() && remote.compare(0, base.size(), base) == 0 && remote.compare(base.size(), 5, "/kfs/") == 0)
            start = base.size();
    }
    if (!start) {
        const auto scheme = remote.find("://");
        // Skips the "//" of the scheme, so the slash found is the one that ends the host.
        const auto slash = remote.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        if (slash == std::string::npos || remote.compare(slash, 5, "/kfs/") != 0) return false;
        start = slash;
    }
    const std::string path = RevisionPath();
    // Adding 4 steps over "/kfs" and keeps the next slash: "<base>/kfs/user/Phone/a.jpg" is
    // compared as "/user/Phone/a.jpg".
    return !path.empty() && remote.compare(*start + 4, std::string::npos, path) == 0;
}

bool AUSimpleRequest::ConfirmsContent() const {
    if (!File || StateFromData() != UploadRevisionState::COMPLETED) return false;
    const std::string md5 = RevisionMD5();
    // A missing MD5 must not confirm anything, so it is tested before the comparison. Equal
    // content under another path is not confirmed either.
    return !md5.empty() && md5 == lower(File->checksum()) && NamesOwnFile();
}

bool AUSimpleRequest::NamesOtherContent() const {
    if (!File || StateFromData() != UploadRevisionState::COMPLETED) return false;
    const std::string md5 = RevisionMD5();
    // The path plays no part here. The same MD5 at another path makes both this and
    // ConfirmsContent() false, which leaves the reply undecided.
    return !md5.empty() && md5 != lower(File->checksum());
}

bool AUSimpleRequest::BodySent() const {
    if (!isUpload || !task) return false;
    // The expected count is known only once sending began; the row's size stands in.
    const std::int64_t expected = std::max(task->countOfBytesExpectedToSend(), File ? File->size() : 0);
    // Before sending begins, 0 of 0 bytes would look complete; with a row size of 5000 the test is
    // 0 >= 5000 and fails.
    return task->countOfBytesSent() >= expected;
}

}  // namespace kavlo
