#include "platform/tasks/TaskPool.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include <malloc.h>

#include "platform/log/Logger.h"
#include "platform/tasks/ThreadName.h"

namespace nimbuscrate {

namespace {

const Logger& logger() {
    static const Logger instance("app.nimbuscrate.fileprovider", "tasks");
    return instance;
}

// The pool whose worker this thread is, if any.
thread_local const TaskPool* currentPool = nullptr;

}  // namespace

TaskPool::TaskPool(std::size_t threads, std::string name, std::chrono::milliseconds idleExit)
    : maxThreads_(std::max<std::size_t>(threads, 1)), name_(name.substr(0, 15)), idleExit_(idleExit) {}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
        try {
            startWorkerIfNeeded();
        } catch (const std::system_error& error) {
            // The workers alive take it in turn; with none, it cannot run.
            if (live_ == 0) {
                queue_.pop_back();
                logger().error(std::string("No worker could start for a task: ") + error.what());
                return false;
            }
        }
    }
    wake_.notify_one();
    return true;
}

void TaskPool::startWorkerIfNeeded() {
    if (queue_.size() <= waiting_ || live_ >= maxThreads_) return;
    std::thread worker([this] { work(); });
    // The worker looks itself up only under mutex_, which is held here.
    const std::thread::id id = worker.get_id();
    workers_.emplace(id, std::move(worker));
    ++live_;
}

std::size_t TaskPool::threads() const {
    std::lock_guard lock(mutex_);
    return live_;
}

void TaskPool::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

bool TaskPool::onWorker() const { return currentPool == this; }

void TaskPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;  // refuses new tasks; the queued ones still run
    }
    stop_.request_stop();
    wake_.notify_all();
    if (onWorker()) {
        // This thread cannot join itself: wait for the rest of the pool here,
        // and leave this worker to be joined by whoever ends the pool.
        std::unique_lock lock(mutex_);
        ++waitingInShutdown_;
        ended_.notify_all();
        ended_.wait(lock, [this] {
            // Once every live worker waits here with nothing queued, that stays
            // so (no task can be added): all of them go on, whatever happens next.
            if (queue_.empty() && live_ == waitingInShutdown_) drained_ = true;
            return drained_;
        });
        --waitingInShutdown_;
        ended_.notify_all();
    } else {
        std::lock_guard joining(joining_);  // a second caller returns only once the pool has ended
        std::map<std::thread::id, std::thread> workers;
        std::thread endedIdle;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
            endedIdle.swap(endedIdle_);
        }
        for (auto& [id, worker] : workers) worker.join();
        if (endedIdle.joinable()) endedIdle.join();
    }
    idle_.notify_all();
}

void TaskPool::work() {
    currentPool = this;
    nameThisThread(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Counted as free from the moment its last task is done, so that a
        // task queued right after that one finds it instead of starting another.
        ++waiting_;
        wake_.wait_for(lock, idleExit_, [this] { return stopping_ || !queue_.empty(); });
        --waiting_;
        if (queue_.empty()) {  // stopping and nothing left, or idle for the whole pause
            --live_;
            ended_.notify_all();
            if (stopping_) return;  // the one shutting down joins this worker
            // Idle: this worker's handle waits for the next one to end (or
            // for shutdown) to be joined, and the one that waited is joined now.
            const auto self = workers_.find(std::this_thread::get_id());
            std::thread previous = std::move(endedIdle_);
            endedIdle_ = std::move(self->second);
            workers_.erase(self);
            const bool last = live_ == 0;
            lock.unlock();
            if (previous.joinable()) previous.join();
            // A burst of work is over: the memory its tasks freed goes back to
            // the system, instead of staying with the allocator for good.
            if (last) ::malloc_trim(0);
            return;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        try {
            task(stop_.get_token());
        } catch (const std::exception& error) {
            logger().error(std::string("A task failed: ") + error.what());
        } catch (...) {
            logger().error("A task failed with an error that is not a std::exception.");
        }
        // Destroy what the task captured before it counts as done, so that
        // waitIdle never returns while a task's objects are still alive.
        task = nullptr;
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
}

void TaskPool::submitOrElse(TaskPool& first, TaskPool& fallback, Task task) {
    // Kept aside, so that a refusal leaves the task here to try again.
    auto shared = std::make_shared<Task>(std::move(task));
    auto run = [shared](std::stop_token stop) { (*shared)(stop); };
    if (first.submit(run) || fallback.submit(run)) return;
    std::stop_source stopped;
    stopped.request_stop();
    (*shared)(stopped.get_token());
}

TaskPool& TaskPool::shared() {
    static TaskPool pool(std::max(4u, std::thread::hardware_concurrency()), "shared-tasks");
    return pool;
}

}  // namespace nimbuscrate
