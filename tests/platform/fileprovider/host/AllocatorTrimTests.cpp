// The daemon's allocator trim: once the work it is told of has ended and a
// quiet pause passed with no work begun, the freed memory is handed back,
// once; never while work runs, and never sooner than a pause after the last
// end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fileprovider/host/AllocatorTrim.h"
#include "platform/tasks/Clock.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate::fp::host {
namespace {

using nimbuscrate::testing::eventually;

constexpr double kQuiet = 1.0;
constexpr double kTick = 0.25;

// A trimmer on a manual clock that notes when (clock time) it trimmed.
struct TrimmerOnAManualClock {
    TrimmerOnAManualClock()
        : trimmer(AllocatorTrim::Options{&clock, kQuiet, [this] {
                                             std::lock_guard lock(mutex);
                                             trims.push_back(clock.monotonicSeconds());
                                         }}) {}

    std::vector<double> trimTimes() {
        std::lock_guard lock(mutex);
        return trims;
    }
    // Moves the clock a tick, once a pending trim sleeps (or shortly when none does).
    void tick() {
        clock.waitForSleepers(1, std::chrono::milliseconds(100));
        clock.advance(Clock::Duration(kTick));
    }

    ManualClock clock;
    std::mutex mutex;
    std::vector<double> trims;
    AllocatorTrim trimmer;
};

TEST(AllocatorTrim, TrimsOnceAQuietPauseAfterTheLastWorkEnded) {
    struct Case {
        const char* what;
        // b: work began, e: work ended, t: the clock moves a tick, w: ticks
        // until a trim is done
        std::string steps;
        std::size_t trims;
    };
    const Case cases[] = {
        {"one burst", "be", 1},
        {"bursts within the pause: one trim, a pause after the last", "betbetbe", 1},
        {"work begun within the pause goes on", "betb", 0},
        {"two queues, one still running", "bbe", 0},
        {"two queues, the second ends later", "bbette", 1},
        {"an end told before its begin (told from two threads)", "eb", 1},
        {"two bursts, each given its pause", "bewbe", 2},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        TrimmerOnAManualClock trim;
        double lastEnd = -1;
        for (const char step : std::string(each.steps)) {
            if (step == 'b') trim.trimmer.workBegan();
            if (step == 'e') {
                trim.trimmer.workEnded();
                lastEnd = trim.clock.monotonicSeconds();
            }
            if (step == 't') trim.tick();
            if (step == 'w') {
                const std::size_t done = trim.trimTimes().size();
                ASSERT_TRUE(eventually([&] {
                    trim.tick();
                    return trim.trimTimes().size() > done;
                }));
            }
        }
        // Time goes on well past the pause, and on while a trim waits for
        // it (its worker may have started late).
        const double until = trim.clock.monotonicSeconds() + 3 * kQuiet;
        while (trim.clock.monotonicSeconds() < until || trim.trimmer.trimPending()) trim.tick();
        trim.trimmer.waitIdle();

        const std::vector<double> times = trim.trimTimes();
        EXPECT_EQ(times.size(), each.trims);
        EXPECT_EQ(trim.trimmer.trims(), each.trims);
        if (!times.empty()) {
            EXPECT_GE(times.back(), lastEnd + kQuiet);
        }
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i], times[i - 1] + kQuiet);
    }
}

// A daemon that ends within the pause does not wait for it, nor trims.
TEST(AllocatorTrim, EndingWithinThePauseNeitherWaitsNorTrims) {
    ManualClock clock;
    std::atomic<int> trims{0};
    {
        AllocatorTrim trimmer(AllocatorTrim::Options{&clock, kQuiet, [&] { ++trims; }});
        trimmer.workBegan();
        trimmer.workEnded();
        ASSERT_TRUE(clock.waitForSleepers(1));
    }
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(trims, 0);
}

}  // namespace
}  // namespace nimbuscrate::fp::host
