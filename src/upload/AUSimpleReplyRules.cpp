#include "upload/AUSimpleReplyRules.h"

#include <fmt/format.h>

#include "platform/Utf8.h"
#include "platform/Xml.h"
#include "upload/AUSimpleRequest.h"

namespace kavlo {

namespace {

constexpr long kNotConnected = -1009;
constexpr long kCancelled = -999;
// The service's words are shown on a row, in alerts and in the terminal: one line of at
// most this many bytes.
constexpr std::size_t kLongestReason = 200;

bool ok(const ReplyFacts& f) {
    return f.status == 200 || f.status == 201;
}
bool is(const ReplyFacts& f, const char* state) {
    return f.state == state;
}

constexpr ReplyRule kRules[] = {
    // After a plain logout the password is gone: a refusal, or a challenge cancelled for
    // want of a password, says nothing about the account. The file waits for the next
    // sign-in, and camera upload stays on.
    {"refused or challenged after its sign-in ended",
     [](const ReplyFacts& f) { return f.signInEnded && !f.rowGone && (f.status == 401 || f.error == kCancelled); },
     ReplyAction::WaitForSignIn},
    {"refused credentials", [](const ReplyFacts& f) { return f.status == 401 && !f.signInEnded; }, ReplyAction::LogOut},
    {"row deleted while its request ran", [](const ReplyFacts& f) { return f.rowGone; }, ReplyAction::Forget},
    {"upload: account full", [](const ReplyFacts& f) { return f.upload && f.status == 507; }, ReplyAction::UploadFirst},
    // The service may hold the content already (a body whose reply was lost): the file
    // waits for its pre-check, not to send its whole body.
    {"pre-check: account full", [](const ReplyFacts& f) { return !f.upload && f.status == 507; },
     ReplyAction::CheckFirst},
    {"pre-check: content not on the service (404)", [](const ReplyFacts& f) { return !f.upload && f.status == 404; },
     ReplyAction::Upload},
    {"pre-check: the row's content at the row's path",
     [](const ReplyFacts& f) { return !f.upload && ok(f) && f.confirms; }, ReplyAction::Done},
    {"pre-check: other content there", [](const ReplyFacts& f) { return !f.upload && ok(f) && f.otherContent; },
     ReplyAction::Upload},
    {"pre-check: corrupt revision",
     [](const ReplyFacts& f) { return !f.upload && ok(f) && is(f, UploadRevisionState::CORRUPT); },
     ReplyAction::Upload},
    {"upload: the row's content at the row's path", [](const ReplyFacts& f) { return f.upload && ok(f) && f.confirms; },
     ReplyAction::Done},
    {"upload: device gone (404)", [](const ReplyFacts& f) { return f.upload && f.status == 404; },
     ReplyAction::RecreateDevice},
    {"no network", [](const ReplyFacts& f) { return f.error == kNotConnected; }, ReplyAction::Offline},
    {"upload: corrupt and no intact copy",
     [](const ReplyFacts& f) { return f.upload && is(f, UploadRevisionState::CORRUPT) && !f.copyValid; },
     ReplyAction::CopyAgain},
    // Any other answer to a whole body (an error, a 500, a revision of another file, a
    // lost reply): the service may have stored it, so the pre-check comes first.
    {"upload: whole body sent, not confirmed", [](const ReplyFacts& f) { return f.upload && f.bodySent; },
     ReplyAction::CheckAgain},
    {"upload: cut short", [](const ReplyFacts& f) { return f.upload; }, ReplyAction::SendAgain},
    // The service answered about the file without confirming it (INCOMPLETE, a revision
    // of another file, a reply it cannot be read from): a file never sent goes up; one
    // whose body may be there is checked again, until the service has had time enough.
    {"pre-check: answered, not confirmed, nothing sent before",
     [](const ReplyFacts& f) { return ok(f) && f.replyBody && (!f.mayHoldBody || f.checkedEnough); },
     ReplyAction::Upload},
    // A failed pre-check (5xx with or without a body, no reply, an empty reply) says
    // nothing about the content: it is made again after the back-off.
    {"pre-check: failed or undecided", [](const ReplyFacts&) { return true; }, ReplyAction::CheckAgain},
};

}  // namespace

const ReplyRule* replyRules(std::size_t* count) {
    *count = std::size(kRules);
    return kRules;
}

const ReplyRule& decideReply(const ReplyFacts& facts) {
    for (const auto& rule : kRules)
        if (rule.when(facts)) return rule;
    return kRules[std::size(kRules) - 1];
}

const char* replyActionName(ReplyAction action) {
    switch (action) {
        case ReplyAction::LogOut:
            return "LogOut";
        case ReplyAction::WaitForSignIn:
            return "WaitForSignIn";
        case ReplyAction::Forget:
            return "Forget";
        case ReplyAction::UploadFirst:
            return "UploadFirst";
        case ReplyAction::CheckFirst:
            return "CheckFirst";
        case ReplyAction::Upload:
            return "Upload";
        case ReplyAction::Done:
            return "Done";
        case ReplyAction::RecreateDevice:
            return "RecreateDevice";
        case ReplyAction::Offline:
            return "Offline";
        case ReplyAction::CopyAgain:
            return "CopyAgain";
        case ReplyAction::CheckAgain:
            return "CheckAgain";
        case ReplyAction::SendAgain:
            return "SendAgain";
    }
    return "?";
}

std::string refusalReason(long status, const std::optional<std::string>& reply) {
    std::string reason;
    if (reply)
        if (auto doc = platform::xml::Document::parse(*reply))
            if (auto root = doc->root())
                if (auto message = root.firstChild("message"))
                    reason = platform::oneLine(message.text(), kLongestReason);
    if (reason.empty()) reason = fmt::format("HTTP {}", status);
    return reason;
}

}  // namespace kavlo
