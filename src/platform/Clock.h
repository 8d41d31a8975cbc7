#pragma once
// Time as the product sees it. The real clock reads the machine; tests install a
// virtual clock so that delays, time-outs and retries cost no real time.
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/Value.h"

namespace platform {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;            // wall-clock "now"
    virtual MonoTime monotonic() const = 0;  // for timers and elapsed time
    virtual bool isVirtual() const { return false; }
};

class RealClock : public Clock {
public:
    Date now() const override { return std::chrono::system_clock::now(); }
    MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to. advance() also fires the main loop's timers
// that came due when it is called on the main thread (otherwise they fire at the
// loop's next pump).
class VirtualClock : public Clock {
public:
    explicit VirtualClock(Date start = std::chrono::system_clock::from_time_t(1700000000));
    Date now() const override;
    MonoTime monotonic() const override;
    bool isVirtual() const override { return true; }
    void advance(Duration d);
    void setNow(Date d);

private:
    mutable std::mutex mu_;
    Date wall_;
    MonoTime mono_;
};

// The process clock (the real one unless a test installed another).
Clock& clock();
std::shared_ptr<Clock> clockPtr();
void setClock(std::shared_ptr<Clock> c);

}  // namespace platform
