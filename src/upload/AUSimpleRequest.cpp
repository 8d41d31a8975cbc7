#include "upload/AUSimpleRequest.h"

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
    auto request = File->createPostRequest();
    if (!request) {
        KLOG("No address for {}", File->remotePath());
        return false;
    }
    task = upload ? session->uploadTaskFromFile(*request, File->filePath()) : session->downloadTask(*request);
    // Replies are small XML documents: one past the uploader's limit ends the request
    // (-1103) instead of being read, into memory or into the pre-check's download file.
    task->setMaximumBodyBytes(static_cast<std::int64_t>(AUSimpleUploader::kReplyLimit));
    task->setTaskDescription(request->url());
    task->resume();
    taskDescription = task->taskDescription();
    return true;
}

std::string AUSimpleRequest::response() const {
    if (!Data || Data->empty()) return "No response";
    return *Data;
}

std::string AUSimpleRequest::StateFromData() const {
    if (!Data) return UploadRevisionState::NoData;
    const std::string invalid = std::string(UploadRevisionState::InvalidPrefix) + *Data;
    auto doc = platform::xml::Document::parse(*Data);
    if (!doc) return invalid;
    auto root = doc->root();
    if (!root) return invalid;
    auto revision = root.firstChild("currentRevision");
    if (!revision) revision = root.firstChild("latestRevision");
    if (!revision) return invalid;
    auto state = revision.firstChild("state");
    if (!state) return invalid;
    return state.text();
}

}  // namespace kavlo
