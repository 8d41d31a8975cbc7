/*
 * Runs tasks on the main thread, on serial queues and on a thread pool, and carries along the
 * context of whoever hands them over. MainLoop keeps tasks and timers under one lock and runs them
 * outside it, from pump(). Asynchronous queue and pool work passes through fromCaller(), which
 * counts it until it has run or been dropped and marks what the main thread handed over.
 * Thread-local values hold that context while a task runs, and scope objects set and restore them.
 * Delayed queue work waits as a main loop timer, so it depends on the loop being pumped.
 */
#include "platform/Dispatch.h"

#include <algorithm>

namespace platform {

// ---- MainLoop ----

MainLoop& MainLoop::main() {
    // The thread that makes the first call becomes the main thread until bindToCurrentThread()
    // names another.
    static MainLoop* loop = [] {
        auto* l = new MainLoop();  // lives for the whole process
        l->thread_ = std::this_thread::get_id();
        l->bound_ = true;
        return l;
    }();
    return *loop;
}

void MainLoop::bindToCurrentThread() {
    std::lock_guard lk(mu_);
    thread_ = std::this_thread::get_id();
    bound_ = true;
}

bool MainLoop::isMainThread() const {
    std::lock_guard lk(mu_);
    return bound_ && thread_ == std::this_thread::get_id();
}

Task MainLoop::countedAsInterface(Task t) {
    return [this, t = std::move(t)] {
        t();
        ++interfaceRuns_;
    };
}

void MainLoop::post(Task t) {
    // The screen and the kind of work are read here, on the caller's thread; by the time the loop
    // runs the task, the thread-local values are different ones.
    t = ScreenWork::carried(std::move(t));
    if (inMainThreadWork()) t = countedAsInterface(std::move(t));
    {
        std::lock_guard lk(mu_);
        tasks_.push_back(std::move(t));
    }
    cv_.notify_all();
}

TimerId MainLoop::after(Duration delay, Task t) {
    t = ScreenWork::carried(std::move(t));
    if (inMainThreadWork()) t = countedAsInterface(std::move(t));
    TimerId id;
    {
        std::lock_guard lk(mu_);
        id = nextId_++;
        // clock() takes the clock's own lock while mu_ is held. The reverse order must not occur,
        // which is why setClock() and VirtualClock::advance() release theirs before they touch the
        // loop.
        timers_.push_back(
            Timer{id, clock().monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
                  Duration::zero(), std::move(t)});
    }
    cv_.notify_all();
    return id;
}

TimerId MainLoop::every(Duration interval, Task t) {
    // An interval of zero marks a one-shot timer, so a repeating one must have a positive
    // interval.
    if (interval <= Duration::zero()) interval = std::chrono::milliseconds(1);
    TimerId id;
    {
        std::lock_guard lk(mu_);
        id = nextId_++;
        timers_.push_back(
            Timer{id, clock().monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval),
                  interval, std::move(t)});
    }
    cv_.notify_all();
    return id;
}

// An unknown or already finished id is ignored. A task that runOneTimer() has already taken out
// still runs.
void MainLoop::cancel(TimerId id) {
    std::lock_guard lk(mu_);
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [id](const Timer& tm) { return tm.id == id; }),
                  timers_.end());
}

bool MainLoop::hasTimers() const {
    std::lock_guard lk(mu_);
    return !timers_.empty();
}

std::optional<MonoTime> MainLoop::nextOneShotDue() const {
    std::lock_guard lk(mu_);
    std::optional<MonoTime> due;
    // Repeating timers are passed over; with no one-shot timer waiting the answer is empty.
    for (const auto& t : timers_)
        if (t.interval == Duration::zero() && (!due || t.due < *due)) due = t.due;
    return due;
}

void MainLoop::wake() {
    cv_.notify_all();
}

// Runs the earliest timer that is due, if any.
bool MainLoop::runOneTimer() {
    Task task;
    {
        std::lock_guard lk(mu_);
        auto now = clock().monotonic();
        // Timers due at the same moment run in the order they were made, as ids only grow.
        auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
            return a.due < b.due || (a.due == b.due && a.id < b.id);
        });
        if (it == timers_.end() || it->due > now) return false;
        if (it->interval > Duration::zero()) {
            // Copied, not moved, because the timer stays in the list for its next run. The copy
            // also lets the task cancel its own timer while it runs.
            task = it->task;
            it->due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(it->interval);
            // Missed ticks are run once, not caught up. With a 10 ms interval, due at 100 and now
            // 135, the next due would be 110, already past, so it becomes 145.
            if (it->due <= now)
                it->due = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(it->interval);
        } else {
            task = std::move(it->task);
            timers_.erase(it);
        }
    }
    // Run without the lock, so the task can post, start timers or cancel them.
    task();
    return true;
}

std::size_t MainLoop::pump() {
    std::size_t ran = 0;
    // A task runs for the screen it was handed over for, if any; never for the screen of
    // whoever pumps.
    ScreenWork noScreen{std::weak_ptr<const void>()};
    // Tasks posted while pumping run in the same pump; a bounded number of rounds
    // keeps a task that re-posts itself from spinning forever.
    for (int round = 0; round < 10000; ++round) {
        bool any = false;
        std::deque<Task> batch;
        {
            std::lock_guard lk(mu_);
            batch.swap(tasks_);
        }
        for (auto& t : batch) {
            t();
            ++ran;
            any = true;
        }
        while (runOneTimer()) {
            ++ran;
            any = true;
        }
        if (!any) break;
    }
    return ran;
}

bool MainLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    // The time-out is real time even when a virtual clock is installed; otherwise a clock that
    // stands still would let this wait forever.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        pump();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::unique_lock lk(mu_);
        // Only a posted task ends the wait early. Short slices of 5 ms let due timers run and let
        // pred notice changes made by other threads.
        auto wakeAt = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        cv_.wait_until(lk, wakeAt, [&] { return !tasks_.empty(); });
    }
}

void MainLoop::run() {
    {
        std::lock_guard lk(mu_);
        // Clears any earlier stop(), so a stop() only counts once run() has started.
        stop_ = false;
    }
    while (true) {
        pump();
        std::unique_lock lk(mu_);
        if (stop_) break;
        // The lock is held from this check until the wait begins, so a task posted in between
        // cannot be missed.
        if (!tasks_.empty()) continue;
        auto c = clockPtr();
        // A virtual clock does not move by itself, so waiting for the next due time would make no
        // sense; its advance() pumps or wakes the loop.
        if (!timers_.empty() && !c->isVirtual()) {
            MonoTime next = timers_.front().due;
            for (auto& tm : timers_) next = std::min(next, tm.due);
            auto wait = next - c->monotonic();
            if (wait <= Duration::zero()) continue;
            cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(100)));
        } else {
            cv_.wait_for(lk, std::chrono::milliseconds(100));
        }
    }
}

void MainLoop::stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

// On the main thread the task runs at once, ahead of tasks already posted; from elsewhere it takes
// its place in the queue.
void onMain(Task t) {
    auto& loop = MainLoop::main();
    if (loop.isMainThread())
        t();
    else
        loop.post(std::move(t));
}

TimerId after(Duration delay, Task t) {
    return MainLoop::main().after(delay, std::move(t));
}

// ---- work handed over by the main thread ----

namespace {
thread_local bool t_mainThreadWork = false;
thread_local bool t_background = false;
std::atomic<int> g_mainThreadWorkPending{0};

// The task, marked as the main thread's work when the main thread hands it over, and
// counted until it has run (a task dropped unrun lets go of its count too).
std::atomic<int> g_tasksInFlight{0};

// The task counted among those in flight until it has run or been dropped.
Task inFlight(Task t) {
    ++g_tasksInFlight;
    // The pointer is null but its deleter still runs when the last copy goes, so the count drops
    // exactly once, whether the task ran or was thrown away.
    auto token = std::shared_ptr<void>(nullptr, [](void*) { --g_tasksInFlight; });
    return [t = std::move(t), token]() mutable {
        t();
        token.reset();
    };
}

Task fromCaller(Task t) {
    t = ScreenWork::carried(std::move(t));
    // Only the main thread itself marks work. What a marked task hands on from a queue's thread is
    // counted as in flight but not marked again.
    if (t_background || !MainLoop::main().isMainThread()) return inFlight(std::move(t));
    ++g_mainThreadWorkPending;
    auto pending = std::shared_ptr<void>(nullptr, [](void*) { --g_mainThreadWorkPending; });
    return inFlight([t = std::move(t), pending]() mutable {
        const bool outer = t_mainThreadWork;
        t_mainThreadWork = true;
        t();
        t_mainThreadWork = outer;
        pending.reset();
    });
}
}  // namespace

bool inMainThreadWork() {
    // BackgroundWork wins over both other conditions, even on the main thread.
    return !t_background && (t_mainThreadWork || MainLoop::main().isMainThread());
}

// The previous value is restored at the end of the scope, so scopes can nest. The flag is per
// thread, so the object must end on the thread that made it.
BackgroundWork::BackgroundWork() : outer_(t_background) {
    t_background = true;
}

BackgroundWork::~BackgroundWork() {
    t_background = outer_;
}

int mainThreadWorkPending() {
    return g_mainThreadWorkPending.load();
}

namespace {
thread_local std::weak_ptr<const void> t_screen;

// Tells a reference that never had a screen from one whose screen is gone; expired() is true for
// both. Only the former counts as no screen.
bool isEmpty(const std::weak_ptr<const void>& w) {
    const std::weak_ptr<const void> none;
    return !w.owner_before(none) && !none.owner_before(w);
}
}  // namespace

// The outer screen is parked in this object and put back by the destructor, so nested scopes must
// end in reverse order.
ScreenWork::ScreenWork(std::weak_ptr<const void> screen) : outer_(std::move(t_screen)) {
    t_screen = std::move(screen);
}

ScreenWork::~ScreenWork() {
    t_screen = std::move(outer_);
}

std::weak_ptr<const void> ScreenWork::current() {
    return t_screen;
}

Task ScreenWork::carried(Task t) {
    if (isEmpty(t_screen)) return t;
    return runFor(t_screen, std::move(t));
}

Task ScreenWork::runFor(std::weak_ptr<const void> screen, Task t) {
    // The screen is held weakly, so a waiting task does not keep it alive. It is copied into the
    // scope, which leaves the closure fit to run again.
    return [screen = std::move(screen), t = std::move(t)]() mutable {
        ScreenWork work(screen);
        t();
    };
}

int tasksInFlight() {
    return g_tasksInFlight.load();
}

// ---- SerialQueue ----

namespace {
thread_local const std::string* t_queueLabel = nullptr;
thread_local const SerialQueue* t_queue = nullptr;
}  // namespace

struct SerialQueue::Inner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    bool stop = false;
    bool closing = false;  // close(): the worker ends once the queue is empty
    bool closed = false;   // no more work is taken
    bool push(Task t) {
        {
            std::lock_guard lk(mu);
            if (closed) return false;
            tasks.push_back(std::move(t));
        }
        // Waking one waiter is enough. The others on this condition are in close(), and once
        // closing is set the worker no longer sleeps.
        cv.notify_one();
        return true;
    }
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), inner_(std::make_shared<Inner>()) {
    // The worker owns a share of Inner and its own copy of the label, so both outlive a queue
    // destroyed from its own work. The queue's address is only compared, never followed.
    worker_ = std::thread([inner = inner_, label = label_, self = this] {
        t_queueLabel = &label;
        t_queue = self;
        while (true) {
            Task t;
            {
                std::unique_lock lk(inner->mu);
                inner->cv.wait(lk, [&] { return inner->stop || inner->closing || !inner->tasks.empty(); });
                if (inner->tasks.empty()) {  // stopping or closing, and drained
                    inner->closed = inner->closing;
                    break;
                }
                t = std::move(inner->tasks.front());
                inner->tasks.pop_front();
            }
            t();
        }
        inner->cv.notify_all();  // close() waits for `closed`
        t_queueLabel = nullptr;
        t_queue = nullptr;
    });
}

// Waits until the queue has drained. Until then other threads can still add work, which also runs;
// a call from the queue's own work refuses new tasks at once and returns, while those already
// queued still run.
void SerialQueue::close() {
    const bool own = isCurrent();
    {
        std::lock_guard lk(inner_->mu);
        inner_->closing = true;
        // From its own work the queue cannot wait for itself: it stops taking work now.
        if (own) inner_->closed = true;
    }
    inner_->cv.notify_all();
    if (own) return;
    // The worker is joined by the destructor; here it is only waited for, so a queue
    // may be closed twice or from two threads.
    std::unique_lock lk(inner_->mu);
    inner_->cv.wait(lk, [&] { return inner_->closed; });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lk(inner_->mu);
        // Stopping does not discard work: the worker leaves only when the queue is empty, so the
        // join below waits for all queued tasks.
        inner_->stop = true;
    }
    inner_->cv.notify_all();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();  // destroyed from its own work: the thread ends by itself
        else
            worker_.join();
    }
}

void SerialQueue::async(Task t) {
    inner_->push(fromCaller(std::move(t)));
}

void SerialQueue::sync(const Task& t) {
    // Waiting here for the queue's own thread would never end, so the task runs in place.
    if (isCurrent()) {
        t();
        return;
    }
    Semaphore done;
    const bool queued = inner_->push([&] {
        t();
        done.signal();
    });
    if (queued) done.wait();  // a closed queue runs nothing: no waiting
}

void SerialQueue::after(Duration delay, Task t) {
    // The timer lives on the main loop; a queue destroyed meanwhile drops the task.
    std::weak_ptr<Inner> weak = inner_;
    MainLoop::main().after(delay, [weak, t = std::move(t)]() mutable {
        // The timer runs with the screen it was started for, and carried() takes that over to the
        // queue's thread. The task counts as in flight only from this moment, not during the
        // delay.
        if (auto inner = weak.lock()) inner->push(inFlight(ScreenWork::carried(std::move(t))));
    });
}

bool SerialQueue::isCurrent() const {
    return t_queue == this;
}

std::string SerialQueue::currentLabel() {
    return t_queueLabel ? *t_queueLabel : std::string();
}

// ---- ConcurrentPool ----

ConcurrentPool& ConcurrentPool::global() {
    // At least four threads, also where hardware_concurrency() answers 0 for unknown.
    static ConcurrentPool* pool = new ConcurrentPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

ConcurrentPool::ConcurrentPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this] {
            while (true) {
                Task t;
                {
                    std::unique_lock lk(mu_);
                    // Stopping overrides a suspension: the workers then empty the queue before
                    // they end, so the destructor runs what was held back.
                    cv_.wait(lk, [&] { return stop_ || (!suspended_ && !tasks_.empty()); });
                    if (tasks_.empty()) return;
                    t = std::move(tasks_.front());
                    tasks_.pop_front();
                }
                t();
            }
        });
    }
}

ConcurrentPool::~ConcurrentPool() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
}

void ConcurrentPool::async(Task t) {
    t = fromCaller(std::move(t));
    {
        std::lock_guard lk(mu_);
        tasks_.push_back(std::move(t));
    }
    cv_.notify_one();
}

void ConcurrentPool::suspend() {
    // Tasks already running go on; only taking new ones from the queue stops.
    std::lock_guard lk(mu_);
    suspended_ = true;
}

void ConcurrentPool::resume() {
    {
        std::lock_guard lk(mu_);
        suspended_ = false;
    }
    cv_.notify_all();
}

std::size_t ConcurrentPool::waiting() {
    std::lock_guard lk(mu_);
    // Work queued while the pool is not suspended is reported as 0, since the workers are about to
    // take it.
    return suspended_ ? tasks_.size() : 0;
}

// ---- Semaphore ----

void Semaphore::signal() {
    // Notified under the lock: a waiter that returns may destroy the semaphore at once.
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ > 0; });
    --count_;
}

bool Semaphore::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // On a time-out the count is left as it was, so a later signal goes to another waiter.
    if (!cv_.wait_for(lk, timeout, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

}  // namespace platform
