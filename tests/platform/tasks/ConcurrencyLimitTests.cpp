#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "platform/tasks/ConcurrencyLimit.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate {
namespace {

// Never more holders than slots; a slot given back lets a waiter in; a
// waiter whose stop is requested leaves without one, and the others still
// get theirs.
TEST(tasks_ConcurrencyLimit, HoldersNeverPassTheLimitAndStoppedWaitersLeave) {
    ConcurrencyLimit limit(2);
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<void>> holders;
    for (int i = 0; i < 5; ++i) {
        holders.push_back(std::async(std::launch::async, [&] {
            const ConcurrencyLimit::Slot slot = limit.acquire({});
            const int now = ++holding;
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            released.wait();
            --holding;
        }));
    }
    ASSERT_TRUE(testing::eventually([&] { return limit.inUse() == 2; }));
    std::stop_source giveUp;
    auto leaving = std::async(std::launch::async, [&] { (void)limit.acquire(giveUp.get_token()); });
    giveUp.request_stop();
    EXPECT_THROW(leaving.get(), CancellationError);
    EXPECT_EQ(limit.inUse(), 2u);

    release.set_value();
    for (auto& holder : holders) holder.get();
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(limit.inUse(), 0u);
    EXPECT_THROW(ConcurrencyLimit(0), std::invalid_argument);
}

}  // namespace
}  // namespace nimbuscrate
