#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tasks/SharedRun.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate {
namespace {

using namespace std::chrono_literals;

// A body whose runs each wait until the test lets them end, and count.
class HeldRuns {
public:
    // The run number (from 1) it answers with.
    int operator()(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        const int number = ++begun_;
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return released_ >= number; });
        if (stop.stop_requested() && released_ < number) throw CancellationError();
        if (failing_ == number) throw std::runtime_error("run " + std::to_string(number) + " failed");
        return number;
    }
    bool waitForBegun(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return begun_ >= count; });
    }
    void release(int upTo) {
        std::lock_guard lock(mutex_);
        released_ = upTo;
        changed_.notify_all();
    }
    void failRun(int number) {
        std::lock_guard lock(mutex_);
        failing_ = number;
    }
    int begun() {
        std::lock_guard lock(mutex_);
        return begun_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    int begun_ = 0;
    int released_ = 0;
    int failing_ = 0;
};

class tasks_SharedRun : public ::testing::Test {
protected:
    std::future<int> call(const std::string& key, bool takeRunning, std::stop_token stop = {}) {
        return std::async(std::launch::async, [=, this] {
            return shared_.run(key, takeRunning, stop, [this](std::stop_token s) { return runs_(s); });
        });
    }
    bool waiting(std::size_t count) {
        return testing::eventually([&] { return shared_.waiters() == count; });
    }

    SharedRun<int> shared_;
    HeldRuns runs_;
};

TEST_F(tasks_SharedRun, CallsMadeDuringARunShareTheNextOneAndTakingCallsTakeTheRunningOne) {
    auto first = call("s", false);
    ASSERT_TRUE(runs_.waitForBegun(1));
    std::vector<std::future<int>> later;
    for (int i = 0; i < 3; ++i) later.push_back(call("s", false));
    auto taking = call("s", true);
    ASSERT_TRUE(waiting(4));
    runs_.release(1);
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(taking.get(), 1);
    ASSERT_TRUE(runs_.waitForBegun(2));
    runs_.release(2);
    for (auto& result : later) EXPECT_EQ(result.get(), 2);
    EXPECT_EQ(runs_.begun(), 2);
}

TEST_F(tasks_SharedRun, ARunOfOneKeyAnswersNoCallOfAnother) {
    auto mine = call("a", false);
    ASSERT_TRUE(runs_.waitForBegun(1));
    auto theirs = call("b", true);  // would take the run under way, were it of its key
    ASSERT_TRUE(waiting(1));
    runs_.release(2);
    EXPECT_EQ(mine.get(), 1);
    EXPECT_EQ(theirs.get(), 2);
}

TEST_F(tasks_SharedRun, AnErrorGoesToEveryCallItsRunAnswers) {
    runs_.failRun(2);
    auto first = call("s", false);
    ASSERT_TRUE(runs_.waitForBegun(1));
    auto second = call("s", false);
    auto third = call("s", false);
    ASSERT_TRUE(waiting(2));
    runs_.release(2);
    EXPECT_EQ(first.get(), 1);
    EXPECT_THROW(second.get(), std::runtime_error);
    EXPECT_THROW(third.get(), std::runtime_error);
    // The next call runs anew.
    runs_.release(3);
    EXPECT_EQ(call("s", false).get(), 3);
}

TEST_F(tasks_SharedRun, AStoppedWaiterLeavesTheOthersWaiting) {
    auto first = call("s", false);
    ASSERT_TRUE(runs_.waitForBegun(1));
    std::stop_source giveUp;
    auto leaving = call("s", false, giveUp.get_token());
    auto staying = call("s", false);
    ASSERT_TRUE(waiting(2));
    giveUp.request_stop();
    EXPECT_THROW(leaving.get(), CancellationError);
    ASSERT_TRUE(waiting(1));
    runs_.release(2);
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(staying.get(), 2);
}

TEST_F(tasks_SharedRun, ARunStoppedByItsCallerAnswersNobodyElse) {
    std::stop_source stopRun;
    auto stopped = call("s", false, stopRun.get_token());
    ASSERT_TRUE(runs_.waitForBegun(1));
    auto other = call("s", true);
    ASSERT_TRUE(waiting(1));
    stopRun.request_stop();
    EXPECT_THROW(stopped.get(), CancellationError);
    ASSERT_TRUE(runs_.waitForBegun(2));
    runs_.release(2);
    EXPECT_EQ(other.get(), 2);
}

// A call waiting for a run that then answers nobody (stopped by its caller)
// while another call has begun the next run already: it waits for that run,
// and the run ends (the waiting call never holds the lock the run needs to
// end). Which call begins the next run is up to the threads; many rounds
// meet both orders.
TEST_F(tasks_SharedRun, ACallWhoseRunAnswersNobodyWaitsForTheRunAnotherCallBegan) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        SharedRun<int> shared;
        std::atomic<int> runs{0};
        std::stop_source stopFirst;
        std::promise<void> firstBegun;
        std::promise<void> letSecondEnd;
        std::shared_future<void> secondMayEnd = letSecondEnd.get_future().share();
        const auto body = [&](std::stop_token stop) {
            const int number = ++runs;
            if (number == 1) {
                firstBegun.set_value();
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock lock(mutex);
                never.wait(lock, stop, [] { return false; });
                throw CancellationError();
            }
            secondMayEnd.wait();
            return number;
        };
        auto first = std::async(std::launch::async, [&] { return shared.run("s", false, stopFirst.get_token(), body); });
        firstBegun.get_future().wait();
        auto taking = std::async(std::launch::async, [&] { return shared.run("s", true, {}, body); });
        auto next = std::async(std::launch::async, [&] { return shared.run("s", false, {}, body); });
        ASSERT_TRUE(testing::eventually([&] { return shared.waiters() == 2; }));
        stopFirst.request_stop();
        EXPECT_THROW(first.get(), CancellationError);
        ASSERT_TRUE(testing::eventually([&] { return runs.load() == 2; }));
        letSecondEnd.set_value();
        ASSERT_EQ(taking.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(taking.get(), 2);
        EXPECT_EQ(next.get(), 2);
    }
}

// Several calls waited for a run its caller stopped: one of them begins the
// next run, and the others wait for that one (never on the ended run, which
// would keep them awake holding the lock the new run needs to end).
TEST_F(tasks_SharedRun, TheCallsAStoppedRunLeftAllTakeTheNextOne) {
    std::stop_source stopRun;
    auto stopped = call("s", false, stopRun.get_token());
    ASSERT_TRUE(runs_.waitForBegun(1));
    std::vector<std::future<int>> others;
    for (int i = 0; i < 3; ++i) others.push_back(call("s", true));
    ASSERT_TRUE(waiting(3));
    stopRun.request_stop();
    EXPECT_THROW(stopped.get(), CancellationError);
    ASSERT_TRUE(runs_.waitForBegun(2));
    ASSERT_TRUE(waiting(2));
    runs_.release(2);
    for (auto& result : others) {
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), 2);
    }
    EXPECT_EQ(runs_.begun(), 2);
}

}  // namespace
}  // namespace nimbuscrate
