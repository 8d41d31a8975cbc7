#pragma once
// Run loop and queues: the main thread's loop with timers, labelled serial queues,
// a global concurrent pool, delayed calls, once-only initialisation and semaphores.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace platform {

using Task = std::function<void()>;
using TimerId = std::uint64_t;

// The main thread's loop. The thread that first asks for it (or calls
// bindToCurrentThread) is the main thread. Timers run on the process clock.
class MainLoop {
public:
    static MainLoop& main();

    void bindToCurrentThread();
    bool isMainThread() const;

    void post(Task t);                         // run later on the main thread
    TimerId after(Duration delay, Task t);     // one-shot timer on the main thread
    TimerId every(Duration interval, Task t);  // repeating timer
    void cancel(TimerId id);

    void run();  // until stop(); for the program
    void stop();
    // Runs every posted task and every timer due now; answers how many ran. Tests.
    std::size_t pump();
    // Pumps until pred() holds or the real-time timeout passes; answers pred(). Tests.
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Earliest pending timer's due time, if any (the virtual clock's helpers use it).
    bool hasTimers() const;
    // When the earliest one-shot timer is due (repeating timers do not count).
    std::optional<MonoTime> nextOneShotDue() const;
    // How many tasks and one-shot timers the interface's own work (inMainThreadWork())
    // posted have run so far; what the I/O thread or a background queue posts, such as a
    // running upload's progress, is not counted.
    std::uint64_t interfaceTasksRun() const { return interfaceRuns_.load(); }
    void wake();

private:
    MainLoop() = default;
    struct Timer {
        TimerId id;
        MonoTime due;
        Duration interval;  // zero for one-shot
        Task task;
    };
    bool runOneTimer();
    Task countedAsInterface(Task t);
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::vector<Timer> timers_;
    TimerId nextId_ = 1;
    std::thread::id thread_;
    bool bound_ = false;
    bool stop_ = false;
    std::atomic<std::uint64_t> interfaceRuns_{0};
};

// Whether the caller runs on the main thread, or in a task the main thread handed
// directly to a serial queue or the global pool: work the interface asked for. The HTTP
// layer counts the requests such work starts as ones the interface waits for.
bool inMainThreadWork();
// Tasks the main thread handed to a serial queue or the global pool that have not yet
// run to their end (or been dropped with a closed queue).
int mainThreadWorkPending();

// While it lives, what this thread starts is background work, not the interface's:
// inMainThreadWork() answers NO, so a request started meanwhile (an upload that goes on
// after the screen showing it is drawn) is not one the interface waits for, and tasks
// handed over are not counted in mainThreadWorkPending().
class BackgroundWork {
public:
    BackgroundWork();
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

private:
    bool outer_;
};
// The screen that the work on this thread is done for, held weakly as an opaque
// address (the interface layer sets it to a screen while that screen's own code runs,
// and while a finger's action on it runs). A request started meanwhile is one that
// screen waits for (HttpActivity::awaitedBy), and a task handed on to the main loop, a
// queue or the pool keeps the screen it was handed over for, as does the delivery of a
// request's reply. Empty: no screen's work.
class ScreenWork {
public:
    explicit ScreenWork(std::weak_ptr<const void> screen);
    ~ScreenWork();
    ScreenWork(const ScreenWork&) = delete;
    ScreenWork& operator=(const ScreenWork&) = delete;
    static std::weak_ptr<const void> current();
    // The task, run for the caller's screen (as it is when there is none).
    static Task carried(Task t);
    // The task, run for `screen`.
    static Task runFor(std::weak_ptr<const void> screen, Task t);

private:
    std::weak_ptr<const void> outer_;
};
// Tasks queued or running on any serial queue or the pool, whoever handed them over.
// None, with no request in flight (HttpActivity::inFlight) and nothing posted to the main
// loop, means nothing in the process can still post work to the main thread but its
// timers and the photo library's folder watch.
int tasksInFlight();

// Runs the task at once when called on the main thread, else posts it there.
void onMain(Task t);
// Delayed call on the main thread.
TimerId after(Duration delay, Task t);

// A serial queue with its own worker thread, FIFO.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();  // finishes queued work, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(Task t);
    void sync(const Task& t);  // runs inline when called on this queue
    // For the end of the process: takes no more work, lets the work already queued run
    // (and whatever it queues meanwhile), then ends the worker thread. Later async() calls
    // are dropped and later sync() calls return without running, so nothing waits for a
    // queue that is gone. Called on the queue itself, it only stops taking work.
    void close();
    void after(Duration delay, Task t);  // timer on the main loop that posts here
    bool isCurrent() const;
    // The label of the queue the caller runs on ("" when on none).
    static std::string currentLabel();

private:
    struct Inner;
    std::string label_;
    std::shared_ptr<Inner> inner_;  // shared with the worker and with pending timers
    std::thread worker_;
};

// The global concurrent pool (the platform's global queues).
class ConcurrentPool {
public:
    static ConcurrentPool& global();
    explicit ConcurrentPool(unsigned threads);
    ~ConcurrentPool();
    void async(Task t);
    // Holds the tasks not begun yet until resume (those running go on): a test stands for
    // a device slow to do its background work. waiting() counts the tasks held so.
    void suspend();
    void resume();
    std::size_t waiting();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    bool stop_ = false;
    bool suspended_ = false;
    std::vector<std::thread> workers_;
};

// A counting semaphore with a timed wait.
class Semaphore {
public:
    explicit Semaphore(long initial = 0) : count_(initial) {}
    void signal();
    void wait();
    bool waitFor(std::chrono::milliseconds timeout);  // real time

private:
    std::mutex mu_;
    std::condition_variable cv_;
    long count_;
};

}  // namespace platform
