#include "upload/UploadEnds.h"

#include "platform/Environment.h"
#include "upload/AUSimpleReplyRules.h"

namespace kavlo {

namespace {

TryVerdict next() {
    return {TryEnd::Next, "", false};
}
TryVerdict ask(const std::string& reason) {
    return {TryEnd::Ask, reason, true};
}
TryVerdict aboutFolder(TryVerdict v) {
    v.aboutFolder = true;
    return v;
}
TryVerdict backOff(const std::string& reason, bool asks = false) {
    return {TryEnd::BackOff, reason, asks};
}
std::string text(const char* key) {
    return platform::localized(key);
}

// The service's own words for a refusal, or the given words when its reply has none.
std::string serviceWords(const TryReply& r, const char* otherwise) {
    const auto reason = refusalReason(r.status, r.body);
    return reason == "HTTP " + std::to_string(r.status) ? text(otherwise) : reason;
}

}  // namespace

TryVerdict judgeTry(const TryReply& r) {
    const bool urlError = r.error && r.error->domain == platform::Error::kURLDomain;
    const bool timedOut = urlError && r.error->code == platform::Error::kTimedOut;
    // No reply at all: the service could not be reached (a dropped request, not a cancel).
    const bool unreached = urlError && !timedOut && r.error->code != platform::Error::kCancelled && r.status == 0;

    // What was read lies in the Trash: the folder was deleted while the file waited. A
    // file stored there (by the pre-check's copy or the body) is not an end unseen: the
    // person is asked, and a retry once the folder is back finds it there.
    if (r.read && r.inTrash) return aboutFolder(ask(text("the folder has been deleted")));

    switch (r.stage) {
        case TryStage::Naming:
            if (r.read) return next();
            break;
        case TryStage::PreCheck:
            // 200 with the file: the content is at the path. 201: the body is needed.
            if (r.read && r.status == 200) return {TryEnd::Done, "", false};
            if (!r.error && r.status == 201) return next();
            break;
        case TryStage::Upload:
            if (r.read && (r.status == 200 || r.status == 201)) return {TryEnd::Done, "", false};
            break;
    }

    // The service's answers that waiting cannot change, and those it can.
    if (r.status == 403) {
        // A listing refused is about the folder (the person taken off a share); the upload
        // host's refusal may be about the account.
        const auto v = ask(serviceWords(r, "you no longer have access to this folder"));
        return r.stage == TryStage::Naming ? aboutFolder(v) : v;
    }
    if (r.status == 507) return backOff(text("the account is full"), true);
    if (r.status == 409 && r.stage != TryStage::Naming)
        return {TryEnd::NameAgain, text("another item took its name"), false};
    if (r.stage == TryStage::PreCheck) {
        // A pre-check whose reply was never heard may have copied the content to the path
        // all the same: a body now would store it there twice. The try waits instead, and
        // the next one's pre-check finds the copy if there is one.
        if (timedOut) return backOff(text("the service did not answer in time"));
        if (unreached) return backOff(text("the service could not be reached"));
        // Any other pre-check end leads to the body, which the service judges itself; its
        // 404 is "content not found" (the service does not hold the content yet).
        return next();
    }
    if (r.status == 404) return aboutFolder(ask(text("the folder has been deleted")));
    // Any other refusal of the request itself (a 4xx: an invalid name, a file too large, a
    // path gone for good) is one waiting cannot change. 401 is the sign-in's, 409 a taken
    // name's or a listing's to try again; 408 and 429 ask the client to come back later.
    if (r.status >= 400 && r.status < 500 && r.status != 401 && r.status != 408 && r.status != 409 && r.status != 429)
        return ask(refusalReason(r.status, r.body));
    if (timedOut) return backOff(text("the service did not answer in time"));
    if (unreached) return backOff(text("the service could not be reached"));
    if (r.stage == TryStage::Naming) return backOff(text("the folder could not be listed"));
    // 401 is the logout's to answer; a body that could not be read or sent says nothing more.
    if (r.status == 401 || r.status == 0) return backOff("");
    if (r.status == 200 || r.status == 201) return backOff(text("the reply could not be read"));
    return backOff(refusalReason(r.status, r.body));
}

std::string waitingText(const TryVerdict& v) {
    std::string out;
    if (v.asks) {
        out = text("Not uploaded: %@");
    } else if (v.end == TryEnd::BackOff || v.end == TryEnd::NameAgain) {
        if (v.reason.empty()) return text("Waiting to upload...");
        out = text("Waiting to upload... (%@)");
    } else {
        return "";
    }
    out.replace(out.find("%@"), 2, v.reason);
    return out;
}

}  // namespace kavlo
