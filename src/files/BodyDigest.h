#pragma once
// The MD5 of a body as it arrives, computed on a queue of its own so that the thread
// receiving the body (the main thread for the file downloader) only writes it: hashing
// and writing run side by side instead of one after the other. The chunks waiting for
// the digest are bounded: handing over a chunk that would pass the bound waits until
// the digest has caught up, so memory does not grow with a body that arrives faster
// than it can be hashed.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/Value.h"

namespace kavlo {

class BodyDigest {
public:
    static constexpr std::size_t kMaxPendingBytes = std::size_t{4} << 20;

    BodyDigest();
    ~BodyDigest();  // does not wait: chunks still queued keep what they need
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;

    // Copies the chunk and queues it for the digest, in order.
    void update(const platform::Bytes& chunk);
    // Waits for every chunk handed over; answers 32 lowercase hex characters. Once.
    std::string finishHex();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kavlo
