#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace nimbuscrate {

// A pool of worker threads for unstructured tasks. Each task receives the
// pool's stop token. Workers start on demand, when a task finds none free,
// up to the pool's bound, and one that found nothing to do for the idle
// pause ends (it is joined, by a worker ending after it or by shutdown), so
// an idle pool holds no threads. When its last worker ends so, the memory
// the pool's tasks freed is handed back to the system (malloc_trim).
// Workers carry the pool's name (what `top -H` and `ps -L` show; at most 15
// characters are kept). Every task that submit() accepted runs exactly once:
// shutdown (or destruction) requests stop, lets the workers run what is
// still queued (those tasks see their token stopped from the start, so they
// end as cancelled and still answer their callers), and joins the workers.
// A task that throws is logged as an error; the pool goes on.
class TaskPool {
public:
    using Task = std::function<void(std::stop_token)>;

    static constexpr std::chrono::milliseconds kIdleExit{10'000};

    // `threads` bounds the workers running at once.
    explicit TaskPool(std::size_t threads = std::thread::hardware_concurrency(), std::string name = "pool",
                      std::chrono::milliseconds idleExit = kIdleExit);
    ~TaskPool();  // shuts down; never from one of the pool's own tasks
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues a task; returns at once. After shutdown the task is dropped and
    // false is returned.
    bool submit(Task task);

    // Blocks until no task is queued or running.
    void waitIdle();

    // Requests stop, runs the queued tasks, joins. Safe to call twice, and
    // from several threads. Called from inside one of this pool's tasks, it
    // waits until the queue is empty and every other worker has ended (or
    // is itself waiting here); that task's own worker is joined later, by
    // the destructor or by a shutdown from outside the pool. Never detaches.
    void shutdown();

    std::stop_token stopToken() const { return stop_.get_token(); }

    // The process-wide pool.
    static TaskPool& shared();

    // Workers alive now (running a task or waiting for one).
    std::size_t threads() const;

    // Runs `task` on `first`, or on `fallback` when `first` refuses it (it
    // is shutting down). Answers that must come on another thread use it with
    // a pool that outlives `first` and is joined by its owner. Only when
    // both refuse (both owners are going away) does it run here.
    static void submitOrElse(TaskPool& first, TaskPool& fallback, Task task);

private:
    void work();
    bool onWorker() const;
    // Starts a worker when the queue holds more than the idle workers can
    // take, below the bound. Called with mutex_ held.
    void startWorkerIfNeeded();

    const std::size_t maxThreads_;
    const std::string name_;
    const std::chrono::milliseconds idleExit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::condition_variable ended_;  // a worker ended, or one started waiting inside shutdown
    std::deque<Task> queue_;
    std::size_t running_ = 0;
    std::size_t live_ = 0;             // workers inside work()
    std::size_t waiting_ = 0;          // workers waiting for a task
    std::size_t waitingInShutdown_ = 0;  // workers waiting inside shutdown() from their task
    bool drained_ = false;             // stopping, nothing queued, no worker outside shutdown()
    bool stopping_ = false;
    std::stop_source stop_;
    std::mutex joining_;  // one outside caller joins at a time; the others wait for it
    std::map<std::thread::id, std::thread> workers_;
    std::thread endedIdle_;  // the last worker that ended idle, joined by the next one or by shutdown
};

}  // namespace nimbuscrate
