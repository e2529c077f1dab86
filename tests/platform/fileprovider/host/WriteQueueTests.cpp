// The per-item queue of the changes a mount sends: an item that took the
// place of another waits for that item's queue, and for what that item
// itself still waits for; a failed change is logged with its item.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fileprovider/host/WriteQueue.h"
#include "platform/log/LogCapture.h"
#include "platform/tasks/Clock.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadCount.h"

namespace nimbuscrate::fp::host {
namespace {

using nimbuscrate::testing::eventually;

// Items whose steps end at once, but item 1, whose step is held until the
// test lets it go.
class WriteQueueWaits : public ::testing::Test {
protected:
    WriteQueueWaits() {
        WriteQueue::Options options;
        options.clock = &clock_;
        options.step = [this](Inode inode, std::stop_token stop) {
            std::unique_lock lock(mutex_);
            ++steps_[inode];
            if (inode == kHeld) changed_.wait(lock, stop, [this] { return letGo_; });
            return false;
        };
        options.afterRun = [this] { ++runsEnded_; };
        options.activity = [this](bool running) {
            std::lock_guard lock(mutex_);
            activity_.push_back(running);
        };
        queue_ = std::make_unique<WriteQueue>(std::move(options));
    }
    ~WriteQueueWaits() override {
        letGoOfHeld();
        queue_->stop();
    }
    int steps(Inode inode) {
        std::lock_guard lock(mutex_);
        return steps_[inode];
    }
    std::vector<bool> activity() {
        std::lock_guard lock(mutex_);
        return activity_;
    }
    void letGoOfHeld() {
        std::lock_guard lock(mutex_);
        letGo_ = true;
        changed_.notify_all();
    }

    static constexpr Inode kHeld = 1;
    ManualClock clock_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<Inode, int> steps_;
    bool letGo_ = false;
    std::atomic<int> runsEnded_{0};
    std::vector<bool> activity_;  // as told: true when the queue went busy, false when idle
    std::unique_ptr<WriteQueue> queue_;
};

// 2 took the place of 1 (whose step runs), and 3 the place of 2: when 2's
// queue goes idle, still waiting for 1, 3 waits for 1 too; both go once 1
// is done.
TEST_F(WriteQueueWaits, AWaitGoesOnToWhatTheReplacedItemStillWaitsFor) {
    queue_->schedule(kHeld);
    ASSERT_TRUE(eventually([&] { return steps(kHeld) == 1; }));
    queue_->waitFor(2, kHeld);
    queue_->waitFor(3, 2);
    queue_->schedule(2);
    ASSERT_TRUE(eventually([&] { return runsEnded_ == 1; }));
    EXPECT_EQ(steps(2), 1);
    EXPECT_EQ(queue_->blockerOf(3), std::optional<Inode>(kHeld));
    EXPECT_EQ(steps(3), 0);

    letGoOfHeld();
    EXPECT_TRUE(eventually([&] { return steps(3) == 1 && steps(2) == 2; }));
    EXPECT_FALSE(queue_->blockerOf(3));
    EXPECT_FALSE(queue_->blockerOf(2));
}

// When what the replaced item waits for runs no more, nothing is left to
// wait for: the item that took its place goes when its queue goes idle.
TEST_F(WriteQueueWaits, AWaitForAnIdleItemEndsWithTheReplacedItemsRun) {
    queue_->waitFor(2, 4);
    queue_->waitFor(3, 2);
    queue_->schedule(2);
    EXPECT_TRUE(eventually([&] { return steps(3) == 1; }));
    EXPECT_FALSE(queue_->blockerOf(3));
}

// An item held by a claim (a rename over it, taken outside the queue)
// counts as running: what waits for it goes when the claim ends, as when
// a run ends.
TEST_F(WriteQueueWaits, AWaitForAClaimedItemEndsWhenTheClaimIsReleased) {
    ASSERT_TRUE(queue_->claim(2, {}, std::chrono::seconds(5)));
    queue_->waitFor(3, 2);
    EXPECT_TRUE(queue_->isRunning(2));
    queue_->release(2);
    EXPECT_TRUE(eventually([&] { return steps(3) == 1; }));
    EXPECT_FALSE(queue_->blockerOf(3));
    EXPECT_EQ(steps(2), 0);
}

// The queue tells when it goes busy and when it is idle again, once each
// way however many items run meanwhile; a claim counts as running.
TEST_F(WriteQueueWaits, ItTellsWhenItGoesBusyAndIdleNotPerItem) {
    queue_->schedule(kHeld);
    ASSERT_TRUE(eventually([&] { return steps(kHeld) == 1; }));
    queue_->schedule(2);
    queue_->schedule(3);
    ASSERT_TRUE(eventually([&] { return steps(2) == 1 && steps(3) == 1 && runsEnded_ == 2; }));
    EXPECT_EQ(activity(), std::vector<bool>({true}));

    letGoOfHeld();
    ASSERT_TRUE(eventually([&] { return activity().size() == 2; }));
    EXPECT_EQ(activity(), std::vector<bool>({true, false}));

    ASSERT_TRUE(queue_->claim(4, {}, std::chrono::seconds(5)));
    EXPECT_EQ(activity(), std::vector<bool>({true, false, true}));
    queue_->release(4);
    EXPECT_EQ(activity(), std::vector<bool>({true, false, true, false}));
    EXPECT_EQ(steps(4), 0);
}

// Each way a change fails is logged with the item it is about: refused
// (parked), failing for want of the service (tried again), or a step that
// threw.
TEST(WriteQueueLog, AFailedChangeIsNamedByItsItem) {
    struct Case {
        const char* what;
        std::optional<Error> error;  // none: the step throws
        LogLevel level;
        std::string expected;
    };
    const Case cases[] = {
        {"refused", Error::fileProvider(FileProviderErrorCode::noSuchItem), LogLevel::notice,
         "The change of \"a/b\" waits to be tried again"},
        {"service away", Error::fileProvider(FileProviderErrorCode::serverUnreachable), LogLevel::info,
         "Sending the change of \"a/b\" failed"},
        {"thrown", std::nullopt, LogLevel::error, "The change of \"a/b\" could not be sent"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        LogCapture logs;
        ManualClock clock;
        WriteQueue* queue = nullptr;
        WriteQueue::Options options;
        options.clock = &clock;
        options.describe = [](Inode inode) { return inode == 7 ? std::string("the change of \"a/b\"") : std::string("?"); };
        options.step = [&](Inode inode, std::stop_token stop) {
            if (!each.error) throw std::runtime_error("broken");
            return queue->failed(inode, *each.error, stop);
        };
        WriteQueue made(std::move(options));
        queue = &made;
        made.schedule(7);
        EXPECT_TRUE(eventually([&] {
            for (const auto& entry : logs.matching("host", each.expected)) {
                if (entry.level == each.level) return true;
            }
            return false;
        }));
        made.stop();
    }
}

// A parked change that is tried again stays unsent while the attempt runs:
// the listing shows it with the error that parked it, until a step of it
// succeeds (then nothing), or it parks again (then as parked).
TEST(WriteQueueRetries, AParkedChangeStaysListedWhileItIsTriedAgain) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "the attempt succeeds" : "the attempt is refused again");
        ManualClock clock;
        std::mutex mutex;
        std::condition_variable_any changed;
        int steps = 0;
        bool letGo = false;
        WriteQueue* queue = nullptr;
        const Error refused = Error::fileProvider(FileProviderErrorCode::cannotSynchronize, "Refused.");
        WriteQueue::Options options;
        options.clock = &clock;
        options.step = [&](Inode inode, std::stop_token stop) {
            std::unique_lock lock(mutex);
            if (++steps == 1) {
                lock.unlock();
                return queue->failed(inode, refused, stop);
            }
            changed.wait(lock, stop, [&] { return letGo; });
            lock.unlock();
            if (!succeeds) return queue->failed(inode, refused, stop);
            queue->succeeded(inode);
            return false;
        };
        WriteQueue made(std::move(options));
        queue = &made;
        const auto listed = [&] {
            std::map<Inode, Error> retrying;
            const auto now = made.snapshot(retrying);
            return std::make_pair(now.parked.count(5) > 0, retrying.count(5) > 0);
        };
        made.schedule(5);
        ASSERT_TRUE(eventually([&] { return listed() == std::make_pair(true, false); }));

        made.resumeParked();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return steps == 2;
        }));
        std::map<Inode, Error> retrying;
        const auto during = made.snapshot(retrying);
        EXPECT_TRUE(during.running.count(5));
        ASSERT_TRUE(retrying.count(5));
        EXPECT_EQ(retrying.at(5).localizedDescription(), "Refused.");

        {
            std::lock_guard lock(mutex);
            letGo = true;
            changed.notify_all();
        }
        const auto after = succeeds ? std::make_pair(false, false) : std::make_pair(true, false);
        EXPECT_TRUE(eventually([&] { return !made.isRunning(5) && listed() == after; }));
        made.stop();
    }
}

// A change that failed for want of the service is unsent while it waits to
// be tried again, and no more once the next attempt gets through.
TEST(WriteQueueRetries, AChangeThatFailedIsListedUntilItGoesThrough) {
    ManualClock clock;
    std::atomic<int> steps{0};
    WriteQueue* queue = nullptr;
    const Error away = Error::fileProvider(FileProviderErrorCode::serverUnreachable, "The service is unreachable.");
    WriteQueue::Options options;
    options.clock = &clock;
    options.step = [&](Inode inode, std::stop_token stop) {
        if (++steps == 1) return queue->failed(inode, away, stop);
        queue->succeeded(inode);
        return false;
    };
    WriteQueue made(std::move(options));
    queue = &made;
    made.schedule(9);
    ASSERT_TRUE(clock.waitForSleepers(1));  // the pause before the next attempt
    std::map<Inode, Error> retrying;
    const auto waiting = made.snapshot(retrying);
    EXPECT_TRUE(waiting.running.count(9));
    ASSERT_TRUE(retrying.count(9));
    EXPECT_EQ(retrying.at(9).localizedDescription(), "The service is unreachable.");

    clock.advance(Clock::Duration(1));
    ASSERT_TRUE(eventually([&] { return steps == 2 && !made.isRunning(9); }));
    made.snapshot(retrying);
    EXPECT_TRUE(retrying.empty());
    made.stop();
}

// A mount's queue may run many items at once, but holds no worker while
// nothing is to be sent: an idle daemon keeps few threads.
TEST(WriteQueueThreads, AnIdleQueueHoldsOnlyItsRetryThreadAndStepsRunOnNamedWorkers) {
    using nimbuscrate::testing::threadNamesOfThisProcess;
    using nimbuscrate::testing::threadsOfThisProcess;
    const auto before = threadsOfThisProcess();
    ManualClock clock;
    std::promise<std::vector<std::string>> namesSeen;
    WriteQueue::Options options;
    options.clock = &clock;
    options.step = [&](Inode, std::stop_token) {
        namesSeen.set_value(threadNamesOfThisProcess());
        return false;
    };
    WriteQueue queue(std::move(options));
    EXPECT_EQ(threadsOfThisProcess(), before + 1);
    EXPECT_TRUE(eventually([] {
        const auto names = threadNamesOfThisProcess();
        return std::count(names.begin(), names.end(), "fp-retry") == 1;
    }));

    queue.schedule(7);
    const auto runningNames = namesSeen.get_future().get();
    EXPECT_EQ(std::count(runningNames.begin(), runningNames.end(), "fp-writes"), 1);
    queue.stop();
}

// The workers are bounded: with every worker's step waiting (for the
// service, say), one more item waits for a free worker, and runs once one
// ends; every item's step runs once.
TEST(WriteQueueThreads, ItemsBeyondTheBoundWaitForAFreeWorker) {
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::map<Inode, int> steps;
    bool open = false;
    WriteQueue::Options options;
    options.clock = &clock;
    options.step = [&](Inode inode, std::stop_token stop) {
        std::unique_lock lock(mutex);
        ++steps[inode];
        changed.notify_all();
        changed.wait(lock, stop, [&] { return open; });
        return false;
    };
    WriteQueue queue(std::move(options));
    const auto started = [&] {
        std::lock_guard lock(mutex);
        return steps.size();
    };
    constexpr Inode kFirst = 100;
    const Inode last = kFirst + WriteQueue::kItemsAtOnce;
    for (Inode inode = kFirst; inode <= last; ++inode) queue.schedule(inode);
    ASSERT_TRUE(eventually([&] { return started() == WriteQueue::kItemsAtOnce; }));
    EXPECT_EQ(queue.runningNodes().size(), WriteQueue::kItemsAtOnce + 1);  // scheduled, one of them waiting
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(steps.count(last), 0u);
        open = true;
        changed.notify_all();
    }
    EXPECT_TRUE(eventually([&] { return queue.runningNodes().empty(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(steps.size(), WriteQueue::kItemsAtOnce + 1);
    EXPECT_TRUE(std::all_of(steps.begin(), steps.end(), [](const auto& each) { return each.second == 1; }));
    queue.stop();
}

}  // namespace
}  // namespace nimbuscrate::fp::host
