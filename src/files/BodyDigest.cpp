#include "files/BodyDigest.h"

#include <condition_variable>
#include <mutex>

#include "platform/Crypto.h"
#include "platform/Dispatch.h"

namespace kavlo {

namespace {
platform::SerialQueue& digestQueue() {
    // Lives for the process and is never closed, so every queued chunk is hashed.
    static auto* queue = new platform::SerialQueue("KavloBodyDigestQueue");
    return *queue;
}
}  // namespace

struct BodyDigest::State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t pending = 0;  // bytes handed over and not yet hashed
    platform::crypto::Md5 md5;
};

BodyDigest::BodyDigest() : state_(std::make_shared<State>()) {}

BodyDigest::~BodyDigest() = default;

void BodyDigest::update(const platform::Bytes& chunk) {
    if (chunk.empty()) return;
    auto piece = std::make_shared<const platform::Bytes>(chunk);
    const std::size_t n = piece->size();
    {
        std::unique_lock lk(state_->mu);
        // One chunk larger than the bound still goes once nothing else waits.
        state_->cv.wait(lk, [&] { return state_->pending == 0 || state_->pending + n <= kMaxPendingBytes; });
        state_->pending += n;
    }
    digestQueue().async([state = state_, piece, n] {
        state->md5.update(piece->data(), n);
        {
            std::lock_guard lk(state->mu);
            state->pending -= n;
        }
        state->cv.notify_all();
    });
}

std::string BodyDigest::finishHex() {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->pending == 0; });
    return state_->md5.finishHex();
}

}  // namespace kavlo
