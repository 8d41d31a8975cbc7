#pragma once
// One exchange of camera upload for one AutoFile row: the pre-check ("posting", a POST
// without body carrying the content's MD5, answered by the service with the file's
// revision when it already holds the content) or the upload ("uploading", the temporary
// copy streamed as the raw request body). It sets the row's state, starts the task in
// the uploader's session, keeps the reply body and reads the revision state from it.
// Used only on the uploader's store queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/HttpSession.h"
#include "upload/AutoFile.h"

namespace kavlo {

// Revision states of the upload host's reply that camera upload tells apart.
namespace UploadRevisionState {
inline constexpr const char* COMPLETED = "COMPLETED";
inline constexpr const char* CORRUPT = "CORRUPT";
inline constexpr const char* INCOMPLETE = "INCOMPLETE";
inline constexpr const char* NoData = "NO DATA";
inline constexpr const char* InvalidPrefix = "INVALID REVISION INFORMATION ";
}  // namespace UploadRevisionState

class AUSimpleRequest {
public:
    static std::shared_ptr<AUSimpleRequest> initWithFile(AutoFile::Ptr file);

    AutoFile::Ptr File;
    // The reply body; none when a pre-check's reply file could not be read.
    std::optional<std::string> Data = std::string();
    // The request address of the running task.
    std::string taskDescription;
    std::shared_ptr<platform::HttpTask> task;
    // Whether the request was started as an upload (decided by the step, not by the
    // row's state, which a new hand-over may change while the request runs).
    bool isUpload = false;
    // The sign-in the request was sent in (signInOfNow()): only it answers the request's
    // challenge, and only its refusal is a forced logout.
    std::uint64_t signIn = 0;

    // Both answer false and start nothing when the row has been deleted from its
    // context (or no address can be made of its path).
    bool startPostingInSession(const std::shared_ptr<platform::HttpSession>& session);
    bool startUploadingInSession(const std::shared_ptr<platform::HttpSession>& session);

    // The reply as text, or "No response" when the buffer is empty.
    std::string response() const;
    // root > currentRevision (else latestRevision) > state.
    std::string StateFromData() const;
    bool StateOk() const { return StateFromData() == UploadRevisionState::COMPLETED; }
    // The MD5 of the revision the reply describes (same element as the state), lowercase;
    // empty when the reply carries none.
    std::string RevisionMD5() const;
    // The file the reply describes, as a path below "/kfs": the text of the root's
    // "abspath", "/" and its attribute "name"; empty when the reply names none.
    std::string RevisionPath() const;
    // Whether the reply names the row's own file (RevisionPath() is the row's path).
    bool NamesOwnFile() const;
    // Whether the reply confirms the row's own content at the row's own path: "COMPLETED"
    // for a revision whose MD5 is the row's checksum, of the file the row uploads to. A
    // COMPLETED revision of other content, or of another file, confirms nothing: nothing
    // would be stored at the row's path.
    bool ConfirmsContent() const;
    // A "COMPLETED" revision whose MD5 is known and not the row's: the service holds
    // other content there, so this file's content must be sent.
    bool NamesOtherContent() const;
    // Whether an upload's body went to the service in full (its reply may still be lost).
    bool BodySent() const;

private:
    bool start(const std::shared_ptr<platform::HttpSession>& session, bool upload);
};

}  // namespace kavlo
