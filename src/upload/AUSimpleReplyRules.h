#pragma once
// The camera uploader's decision on a finished request, as a table: what the reply says
// (ReplyFacts, read by the uploader) leads to one action, by the first rule that holds.
// The uploader carries the action out; the rules themselves touch nothing, so each row
// of the table is tested by itself.
//
// One rule runs through the table: content the service may hold already is never sent
// again before a pre-check has said it is not there. A row "may hold its body" on the
// service when an upload of it went out in full without a confirmation, or when it was
// found unfinished at start (a body may have gone out before the process ended). Such a
// row goes on with pre-checks until one answers 404, a completed revision of other
// content, or a corrupt revision; a pre-check that fails (5xx, no reply) is made again
// rather than replaced by the upload.
#include <cstddef>
#include <optional>
#include <string>

namespace kavlo {

struct ReplyFacts {
    bool upload = false;         // the request was the upload (else the pre-check)
    long status = 0;             // HTTP status; 0 without a reply
    long error = 0;              // the platform error's code; 0 without one
    bool rowGone = false;        // the row was deleted while its request ran
    bool bodySent = false;       // upload: the whole body went out
    bool replyBody = false;      // the reply has a body
    std::string state;           // the revision state read from the reply
    bool confirms = false;       // COMPLETED, the row's MD5, the row's own file
    bool otherContent = false;   // COMPLETED with a known MD5 that is not the row's
    bool copyValid = true;       // upload answered CORRUPT: the temporary copy is intact
    bool mayHoldBody = false;    // the service may hold this row's body already
    bool checkedEnough = false;  // the row failed often enough to stop waiting for the service
    bool signInEnded = false;    // the sign-in the request was sent in has ended (a logout)
};

enum class ReplyAction {
    LogOut,          // post the log-out notice; the request stays, nothing is saved
    WaitForSignIn,   // refused after a logout: back in its waiting list for the next sign-in
    Forget,          // the row is gone: drop the request
    UploadFirst,     // account full on an upload: "posted", first in the upload queue
    CheckFirst,      // account full on a pre-check: "checksummed", first in the pre-check queue
    Upload,          // the service lacks the content: "posted", the upload follows now
    Done,            // the service holds the row's content at its path: "completed"
    RecreateDevice,  // the upload's device is gone: re-create it, then upload again
    Offline,         // no network: back in its waiting list until the network returns
    CopyAgain,       // corrupt and no intact copy: "existsError", the copy is made again
    CheckAgain,      // pre-check after the back-off ("checksummed")
    SendAgain,       // upload after the back-off, once the copy is checked
};

struct ReplyRule {
    const char* what;
    bool (*when)(const ReplyFacts&);
    ReplyAction then;
};

// The table, first match wins; its last rule holds always.
const ReplyRule* replyRules(std::size_t* count);
// The first rule of the table that holds for the facts.
const ReplyRule& decideReply(const ReplyFacts& facts);
const char* replyActionName(ReplyAction action);

// Why the service refused a request, as a person is told it (camera upload's screen, a
// manual upload's row): the `message` of its XML reply as one line of at most 200 bytes
// (platform::oneLine), else "HTTP <status>".
std::string refusalReason(long status, const std::optional<std::string>& reply);

}  // namespace kavlo
