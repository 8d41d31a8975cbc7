#pragma once
// How a try of a manual upload ends, decided in one place for every stage and reply.
//
// A try of a new upload is its naming listing (the folder listed, the name chosen against
// it), then the pre-check, then the body. Each stage's reply goes through judgeTry, which
// says what follows: the next stage, the end (the service holds the file), a new name
// against a fresh listing (something else took the path), a wait on the back-off with the
// reason on the row, or a stop that asks the person (Retry or Remove). docs/architecture.md
// ("Manual upload: how a try ends") holds the table.
#include <string>

#include "platform/Error.h"

namespace kavlo {

enum class TryStage { Naming, PreCheck, Upload };

// What one stage of a try heard.
struct TryReply {
    TryStage stage = TryStage::Upload;
    long status = 0;           // the reply's HTTP status; 0 without a reply
    platform::OptError error;  // the request's error, when it had one
    bool read = false;         // a success reply read as the folder (listing) or the file
    bool inTrash = false;      // what was read lies in the Trash (the folder was deleted)
    std::string body;          // the reply's body, for the service's own words
};

enum class TryEnd {
    Next,       // the try goes on: named, or the pre-check asks for the body
    Done,       // the service holds the file
    NameAgain,  // something else took the path: named again against a fresh listing
    BackOff,    // tried again on the back-off; the row says why
    Ask,        // stopped until the person answers Retry or Remove
};

struct TryVerdict {
    TryEnd end = TryEnd::Next;
    // What the row says: "Waiting to upload... (<reason>)" on the back-off, "Not
    // uploaded: <reason>" when the person is asked; "" for no reason.
    std::string reason;
    // A back-off the person is asked about meanwhile (a full account): the row says
    // "Not uploaded: <reason>" and a tap offers Retry and Remove, while the tries go on.
    bool asks = false;
    // The reason is about the upload's folder (deleted, gone, out of reach), not the file:
    // a listing that reads the folder live says it no longer holds.
    bool aboutFolder = false;
};

TryVerdict judgeTry(const TryReply& reply);

// "Not uploaded: <reason>" or "Waiting to upload... (<reason>)" for a verdict that waits
// ("Waiting to upload..." without a reason); "" for one that does not.
std::string waitingText(const TryVerdict& verdict);

}  // namespace kavlo
