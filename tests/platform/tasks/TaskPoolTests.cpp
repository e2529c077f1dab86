/*
 * Exercises TaskPool, which runs tasks taking a std::stop_token on worker threads and reports
 * through submit's bool whether a task was accepted, and ManualExecutor, which holds posted work
 * until asked to run it. Shutdown is checked from outside and from the pool's own tasks: running
 * tasks see their stop requested, accepted tasks still run with a stopped token, and later submits
 * are refused. waitIdle is the barrier the tests use to wait until accepted tasks have run.
 * Workers start on demand up to the pool's bound, carry the pool's name, and end when idle.
 * Comparing the process's thread count with the count before the pool shows whether every worker
 * was joined.
 */
#include "platform/tasks/TaskPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <string>

#include <pthread.h>

#include "platform/log/LogCapture.h"
#include "platform/tasks/Executor.h"
#include "tests/support/ThreadCount.h"

namespace nimbuscrate {
namespace {

TEST(TaskPool, RunsEveryTaskOnce) {
    TaskPool pool(4);
    std::atomic<int> ran{0};
    // Each submit is asserted because a refused task would never run, and the total of 1000 over
    // four workers proves no task ran twice or was lost.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.submit([&](std::stop_token) { ++ran; }));
    pool.waitIdle();
    EXPECT_EQ(ran.load(), 1000);
}

TEST(TaskPool, ShutdownStopsRunningTasksAndStillRunsQueuedOnesCancelled) {
    TaskPool pool(1);
    std::promise<void> started;
    std::atomic<bool> sawStop{false};
    std::atomic<int> queuedRuns{0};
    std::atomic<int> queuedSawStopAtStart{0};
    // With a single worker, this task occupies it until shutdown, so the three tasks below stay
    // queued rather than running.
    pool.submit([&](std::stop_token stop) {
        started.set_value();
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawStop = true;
    });
    // Accepted but not started when shutdown comes: each still runs once,
    // with its token already stopped, so its caller hears back.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.submit([&](std::stop_token stop) {
            if (stop.stop_requested()) ++queuedSawStopAtStart;
            ++queuedRuns;
        }));
    }
    // Waiting until the first task has started makes shutdown meet it running; otherwise it would
    // be one of the queued tasks instead.
    started.get_future().wait();
    pool.shutdown();
    // All three checks hold right after shutdown returns, so shutdown waits for the running task
    // to end and the queued ones to run.
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(queuedRuns.load(), 3);
    EXPECT_EQ(queuedSawStopAtStart.load(), 3);
    EXPECT_FALSE(pool.submit([](std::stop_token) {}));
    pool.shutdown();  // a second shutdown is harmless
    EXPECT_EQ(queuedRuns.load(), 3);
}

TEST(TaskPool, DestructionRunsEveryAcceptedTask) {
    std::atomic<int> ran{0};
    {
        TaskPool pool(2);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.submit([&](std::stop_token) { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(TaskPool, ATaskThatThrowsIsLoggedAndThePoolGoesOn) {
    LogCapture capture;
    TaskPool pool(1);
    std::atomic<int> ran{0};
    pool.submit([](std::stop_token) { throw std::runtime_error("disk on fire"); });
    // A thrown value that is not a std::exception must also be caught and logged, under the "not a
    // std::exception" text matched below.
    pool.submit([](std::stop_token) { throw 42; });
    pool.submit([&](std::stop_token) { ++ran; });
    pool.waitIdle();
    EXPECT_EQ(ran.load(), 1);
    const auto entries = capture.matching("tasks", "disk on fire");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_EQ(capture.matching("tasks", "not a std::exception").size(), 1u);
    // The worker survived both: it still takes new work.
    ASSERT_TRUE(pool.submit([&](std::stop_token) { ++ran; }));
    pool.waitIdle();
    EXPECT_EQ(ran.load(), 2);
}

TEST(ManualExecutor, RunsWorkOnlyWhenAskedIncludingWorkPostedMeanwhile) {
    ManualExecutor executor;
    std::vector<int> order;
    executor.post([&] {
        order.push_back(1);
        executor.post([&] { order.push_back(3); });
    });
    executor.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(executor.pending(), 2u);
    // Three runs counted means the task posted from inside work ran in the same call, queued after
    // work 2, which was posted first.
    EXPECT_EQ(executor.runPending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace nimbuscrate

namespace nimbuscrate {
namespace {

using testing::eventually;
using testing::threadsBackTo;
using testing::threadsOfThisProcess;

TEST(TaskPool, ShutdownFromItsOwnTasksWaitsForTheRestAndTheWorkersAreJoinedLater) {
    const auto threadsBefore = threadsOfThisProcess();
    auto pool = std::make_unique<TaskPool>(3);
    TaskPool* raw = pool.get();
    // The count is three: the two shutting tasks plus the main thread, which arrives only after
    // the 20 queued tasks are submitted.
    std::latch bothRunning(3);  // and the queue filled
    std::latch bothShutDown(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> queuedRuns{0};
    // Starting at -1 makes a slot that was never written fail the check for 20 below.
    std::atomic<int> queuedRunsSeenAfterShutdown[2] = {-1, -1};
    // Two tasks shut the pool down at once, each from its own worker.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool->submit([&, i](std::stop_token) {
            bothRunning.arrive_and_wait();
            raw->shutdown();
            queuedRunsSeenAfterShutdown[i] = queuedRuns.load();
            bothShutDown.count_down();
            released.wait();  // the worker outlives its shutdown call
        }));
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool->submit([&](std::stop_token) { ++queuedRuns; }));
    bothRunning.count_down();
    bothShutDown.wait();  // neither deadlocked, and each saw the queue run first

    // The pool's end waits for both workers: nothing is left running unowned.
    auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
    // Resetting on another thread shows whether destruction blocks while both workers are still
    // held in released.wait().
    EXPECT_NE(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
        << "the pool ended while its workers still ran";
    release.set_value();
    destroyed.get();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(queuedRunsSeenAfterShutdown[i].load(), 20) << i;
    EXPECT_EQ(queuedRuns.load(), 20);
    EXPECT_TRUE(threadsBackTo(threadsBefore)) << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
}

TEST(TaskPool, ShutdownFromATaskOfAOneThreadPoolEndsAndAnOutsideShutdownJoinsIt) {
    const auto threadsBefore = threadsOfThisProcess();
    TaskPool pool(1);
    std::promise<bool> refused;
    ASSERT_TRUE(pool.submit([&](std::stop_token stop) {
        // The calling worker is the pool's only worker, so shutdown cannot wait for it and must
        // not deadlock on itself.
        pool.shutdown();  // no other worker: returns at once
        refused.set_value(stop.stop_requested() && !pool.submit([](std::stop_token) {}));
    }));
    EXPECT_TRUE(refused.get_future().get());
    // This second shutdown, from outside, is what joins the worker that made the first call.
    pool.shutdown();  // joins the worker that shut it down
    EXPECT_TRUE(threadsBackTo(threadsBefore)) << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
}

TEST(TaskPool, WaitIdleReturnsOnlyAfterATasksCapturesAreGone) {
    TaskPool pool(2);
    for (int round = 0; round < 200; ++round) {
        auto captured = std::make_shared<int>(round);
        std::weak_ptr<int> watch = captured;
        pool.submit([captured = std::move(captured)](std::stop_token) { (void)*captured; });
        pool.waitIdle();
        // An expired weak_ptr shows that waitIdle returned only after the task object, and the
        // shared_ptr it owned, was destroyed; 200 rounds give a late destruction many chances to
        // show.
        ASSERT_TRUE(watch.expired()) << "round " << round;
    }
}

std::string currentThreadName() {
    char name[16] = {};
    // The buffer is 16 bytes because Linux thread names hold at most 15 characters plus the
    // terminating NUL.
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(TaskPool, StartsWorkersOnDemandUpToItsBoundNamedByRoleAndIdleOnesEnd) {
    const auto threadsBefore = threadsOfThisProcess();
    TaskPool pool(3, "fp-test", std::chrono::milliseconds(100));
    // The pool starts no thread at construction; the first submit starts one.
    EXPECT_EQ(pool.threads(), 0u) << "an idle pool holds no thread";
    EXPECT_EQ(threadsOfThisProcess(), threadsBefore);

    // Five tasks that wait together: three workers start, no more.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Only three tasks can count down before release, since the bound is three workers; the other
    // two run on those same workers afterwards, which is why five names are collected.
    std::latch threeRunning(3);
    std::mutex namesMutex;
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit([&](std::stop_token) {
            {
                std::lock_guard lock(namesMutex);
                names.push_back(currentThreadName());
            }
            threeRunning.count_down();
            released.wait();
        }));
    }
    threeRunning.wait();
    EXPECT_EQ(pool.threads(), 3u);
    release.set_value();
    pool.waitIdle();
    ASSERT_EQ(names.size(), 5u);
    for (const auto& name : names) EXPECT_EQ(name, "fp-test");

    // Tasks one after another reuse the worker that is free.
    for (int i = 0; i < 50; ++i) {
        // Waiting for idle after each single task leaves a free worker for the next one, so the
        // count must not grow past the bound.
        ASSERT_TRUE(pool.submit([](std::stop_token) {}));
        pool.waitIdle();
    }
    EXPECT_LE(pool.threads(), 3u);

    // Idle workers end and are joined; the pool starts one again when needed.
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    EXPECT_TRUE(threadsBackTo(threadsBefore)) << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
    std::promise<std::string> ranOn;
    ASSERT_TRUE(pool.submit([&](std::stop_token) { ranOn.set_value(currentThreadName()); }));
    EXPECT_EQ(ranOn.get_future().get(), "fp-test");
    pool.shutdown();
    EXPECT_TRUE(threadsBackTo(threadsBefore)) << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
}

TEST(TaskPool, AWorkerKeepsTheFirstFifteenCharactersOfAPoolsName) {
    TaskPool pool(1, "a-name-longer-than-fifteen");
    std::promise<std::string> ranOn;
    ASSERT_TRUE(pool.submit([&](std::stop_token) { ranOn.set_value(currentThreadName()); }));
    // "a-name-longer-than-fifteen" is cut to its first 15 characters, "a-name-longer-t", the
    // thread-name limit noted above.
    EXPECT_EQ(ranOn.get_future().get(), "a-name-longer-t");
}

}  // namespace
}  // namespace nimbuscrate
