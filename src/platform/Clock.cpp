#include "platform/Clock.h"

#include <vector>

#include "platform/Dispatch.h"

namespace platform {

namespace {
std::mutex g_clockMu;
std::shared_ptr<Clock> g_clock = std::make_shared<RealClock>();
// Clocks once installed are never freed: clock() hands out a plain reference, and a
// thread may still be reading through it when another installs a new clock. Clocks are
// installed a few times per process (tests), so this list stays small.
std::vector<std::shared_ptr<Clock>>* g_retired = new std::vector<std::shared_ptr<Clock>>();
}  // namespace

Clock& clock() {
    return *clockPtr();
}

std::shared_ptr<Clock> clockPtr() {
    std::lock_guard lk(g_clockMu);
    return g_clock;
}

void setClock(std::shared_ptr<Clock> c) {
    {
        std::lock_guard lk(g_clockMu);
        g_retired->push_back(std::move(g_clock));
        g_clock = c ? std::move(c) : std::make_shared<RealClock>();
    }
    MainLoop::main().wake();
}

VirtualClock::VirtualClock(Date start) : wall_(start), mono_(MonoTime{} + std::chrono::hours(1)) {}

Date VirtualClock::now() const {
    std::lock_guard lk(mu_);
    return wall_;
}

MonoTime VirtualClock::monotonic() const {
    std::lock_guard lk(mu_);
    return mono_;
}

void VirtualClock::advance(Duration d) {
    {
        std::lock_guard lk(mu_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
    auto& loop = MainLoop::main();
    if (loop.isMainThread())
        loop.pump();
    else
        loop.wake();
}

void VirtualClock::setNow(Date d) {
    std::lock_guard lk(mu_);
    wall_ = d;
}

}  // namespace platform
