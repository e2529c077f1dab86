/*
 * Checks the automatic removal of local copies after an upload. The first attempt comes 0.7 s
 * after scheduling, and retries follow waits of 1.5, 3, 6 and 12 s, for at most five attempts in
 * all. A cleanup ends on acceptance or after the fifth refusal. Each test drives a manual clock
 * and reads the times at which the recording manager saw "evict" calls. The fixture tests go
 * through the whole extension. The plain tests build an AutomaticLocalCleanup over a two-thread
 * task pool to check shared waiting, ordering by due time, cancellation on invalidation or
 * destruction, and how long the manager obtained at scheduling is kept.
 */
#include "fileprovider/AutomaticLocalCleanup.h"

#include <cmath>
#include <filesystem>

#include "platform/fileprovider/testing/FakeManager.h"
#include "platform/log/LogCapture.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/TaskPool.h"
#include "tests/fileprovider/ExtensionTestSupport.h"
#include "tests/support/ThreadCount.h"

namespace nimbuscrate::testing {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pointwise;

// Times are the clock readings recorded with each call, in the order the manager recorded them.
// They can then be compared with cumulative due times such as 0.7 and 2.2.
std::vector<double> evictionTimes(const fp::testing::FakeManager& manager) {
    std::vector<double> times;
    for (const auto& call : manager.calls("evict")) times.push_back(call.monotonicAt);
    return times;
}

// Only "eviction" entries are counted, so lines of other categories at the same level, such as
// those of the upload itself, never change the totals.
std::size_t linesAt(const LogCapture& log, LogLevel level) {
    std::size_t count = 0;
    for (const auto& entry : log.entries()) {
        if (entry.category == "eviction" && entry.level == level) ++count;
    }
    return count;
}

class LocalCleanupTest : public ExtensionTest {
protected:
    // Creates an empty file through the extension, which schedules its cleanup.
    std::string uploadOneFile(const std::string& name = "upload.txt") {
        TemplateSpec spec;
        spec.filename = name;
        auto call = harness().create(makeTemplate(spec), fp::ItemField::filename);
        // The create must have answered before its completion is read, so the cleanup it schedules
        // already exists when the caller starts moving the clock.
        expectDrained();
        auto [item, pending, refetch, error] = call->first();
        EXPECT_FALSE(error) << error->localizedDescription();
        // An empty identifier comes back when the create produced no item, so callers always get a
        // string to build the expected log text from.
        return item ? item->itemIdentifier() : std::string();
    }

    // Lets the cleanup reach its next wait, then moves the clock past it and
    // waits until the attempt it starts has been made.
    void passWait(double seconds, std::size_t attemptsAfter) {
        // Waiting for one sleeper first makes sure the cleanup is blocked in its wait before the
        // clock moves. The advance then ends that wait instead of happening before the wait
        // begins.
        ASSERT_TRUE(harness().clock().waitForSleepers(1));
        harness().clock().advance(Clock::Duration(seconds));
        // The call count is cumulative over the whole test, so the n-th pass waits for n calls in
        // all.
        ASSERT_TRUE(eventually([&] { return harness().manager().calls("evict").size() == attemptsAfter; }));
    }
};

TEST_F(LocalCleanupTest, AnAcceptedFirstAttemptEndsTheCleanupAfterSevenTenthsOfASecond) {
    LogCapture log;
    const std::string id = uploadOneFile();
    passWait(0.7, 1);
    ASSERT_TRUE(eventually([&] { return extension().runningCleanups() == 0; }));
    // Pointwise with DoubleNear(1e-9) compares each recorded time with its expected value, and it
    // also requires exactly one eviction.
    EXPECT_THAT(evictionTimes(harness().manager()), Pointwise(DoubleNear(1e-9), {0.7}));
    EXPECT_EQ(harness().manager().calls("evict")[0].item, id);
    EXPECT_EQ(log.matching("eviction", "Automatically removed local copy for " + id).size(), 1u);
    // The retry tests count one debug line per refusal; with no refusal here there are none.
    EXPECT_EQ(linesAt(log, LogLevel::debug), 0u);
}

TEST_F(LocalCleanupTest, RefusedFiveTimesItTriesOnTheScheduleAndGivesUp) {
    LogCapture log;
    harness().manager().script("evict", "fail, fail, fail, fail, fail");
    const std::string id = uploadOneFile();
    // The waits are relative, and their running sums give the attempt times: 0.7, 0.7+1.5=2.2,
    // 2.2+3=5.2, 5.2+6=11.2 and 11.2+12=23.2.
    const double waits[] = {0.7, 1.5, 3, 6, 12};
    for (std::size_t attempt = 0; attempt < 5; ++attempt) passWait(waits[attempt], attempt + 1);
    ASSERT_TRUE(eventually([&] { return extension().runningCleanups() == 0; }));
    EXPECT_THAT(evictionTimes(harness().manager()), Pointwise(DoubleNear(1e-9), {0.7, 2.2, 5.2, 11.2, 23.2}));
    EXPECT_EQ(log.matching("eviction", "Automatic local cleanup retry for " + id + ": Scripted failure").size(), 5u);
    EXPECT_EQ(linesAt(log, LogLevel::debug), 5u);
    // A copy kept after the last attempt is a normal event: told at info level.
    const auto exhausted = log.matching("eviction", "Automatic local cleanup exhausted retries for " + id);
    ASSERT_EQ(exhausted.size(), 1u);
    EXPECT_EQ(exhausted[0].level, LogLevel::info);
    EXPECT_EQ(linesAt(log, LogLevel::error), 0u);
    // There is no sixth attempt.
    harness().clock().advance(Clock::Duration(100));
    EXPECT_EQ(harness().manager().calls("evict").size(), 5u);
}

TEST_F(LocalCleanupTest, AcceptedOnTheThirdTryItStopsThere) {
    LogCapture log;
    // The script refuses the first two evict calls and accepts the third. The attempts therefore
    // land at 0.7, 2.2 and 5.2, and the 6 s wait never starts.
    harness().manager().script("evict", "fail, fail, ok");
    const std::string id = uploadOneFile();
    passWait(0.7, 1);
    passWait(1.5, 2);
    passWait(3, 3);
    ASSERT_TRUE(eventually([&] { return extension().runningCleanups() == 0; }));
    EXPECT_THAT(evictionTimes(harness().manager()), Pointwise(DoubleNear(1e-9), {0.7, 2.2, 5.2}));
    EXPECT_EQ(linesAt(log, LogLevel::debug), 2u);
    EXPECT_EQ(log.matching("eviction", "Automatically removed local copy for " + id).size(), 1u);
    EXPECT_EQ(linesAt(log, LogLevel::error), 0u);
}

TEST_F(LocalCleanupTest, InvalidatingTheExtensionCancelsAWaitingCleanupAndJoinsIt) {
    LogCapture log;
    harness().manager().script("evict", "fail");
    uploadOneFile();
    passWait(0.7, 1);
    ASSERT_TRUE(harness().clock().waitForSleepers(1));  // in the 1.5 s wait
    // Invalidation comes while the cleanup sleeps after its first refusal at 0.7. This checks
    // cancellation of a waiting cleanup, not of one in the middle of an attempt.
    harness().extension().invalidate();
    // invalidate returns only once the cleanup has ended.
    EXPECT_EQ(extension().runningCleanups(), 0u);
    // No sleeper left shows the wait was abandoned. The 100 s advance after it confirms that no
    // retry at 2.2 follows.
    EXPECT_EQ(harness().clock().sleepers(), 0u);
    harness().clock().advance(Clock::Duration(100));
    EXPECT_EQ(harness().manager().calls("evict").size(), 1u);
    EXPECT_EQ(linesAt(log, LogLevel::debug), 1u);  // only the first refusal
    EXPECT_EQ(linesAt(log, LogLevel::info), 0u);
    EXPECT_EQ(linesAt(log, LogLevel::error), 0u);
    // Later uploads schedule nothing any more.
    uploadOneFile("later.txt");
    // This is checked at once, without eventually: after invalidation a create leaves no cleanup
    // running at all.
    EXPECT_EQ(extension().runningCleanups(), 0u);
}

TEST_F(LocalCleanupTest, InvalidatingWhileTheSystemHoldsAnEvictionOpenStillJoins) {
    auto gate = std::make_shared<fp::testing::Gate>();
    // The gate keeps the manager's answer to evict from arriving until it opens, so the cleanup is
    // in the middle of an attempt, not sleeping, when invalidation comes.
    harness().manager().holdAt("evict", gate);
    uploadOneFile();
    ASSERT_TRUE(harness().clock().waitForSleepers(1));
    harness().clock().advance(Clock::Duration(0.7));
    ASSERT_TRUE(gate->waitForArrivals(1));  // the eviction's answer is held by the system
    harness().extension().invalidate();
    EXPECT_EQ(extension().runningCleanups(), 0u);
    gate->open();  // the late answer finds nobody waiting
    // Once the late answer arrives, nothing stays pending in the harness.
    expectDrained();
}

TEST_F(LocalCleanupTest, WithoutAManagerNothingIsAttempted) {
    // Without a manager the cleanup still ends, but it starts no wait and makes no call of any
    // kind.
    start(/*withManager=*/false);
    uploadOneFile();
    ASSERT_TRUE(eventually([&] { return extension().runningCleanups() == 0; }));
    EXPECT_EQ(harness().clock().sleepers(), 0u);
    EXPECT_THAT(harness().manager().calls(), IsEmpty());
}

TEST(AutomaticLocalCleanupTest, CleanupsKeepTheirOwnSchedulesAndDestructionJoinsThem) {
    ManualClock clock;
    TaskPool tasks(2);
    auto manager = std::make_shared<fp::testing::FakeManager>(tasks, clock);
    {
        // The factory hands the same shared manager to every caller.
        AutomaticLocalCleanup cleanup([manager] { return manager; }, clock);
        // Here "a" is scheduled at 0 and due at 0.7, and "b" is scheduled at 0.5 and due at 1.2.
        // The 0.2 advance reaches 0.7 for a only, and the 0.5 after it reaches 1.2 for b. The
        // scripted refusal of b then sets a retry at 1.2+1.5=2.7, which the destructor at the end
        // of the block must cancel.
        cleanup.schedule("a");
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(Clock::Duration(0.5));
        cleanup.schedule("b");
        EXPECT_EQ(cleanup.running(), 2u);
        ASSERT_TRUE(clock.waitForSleepers(1));  // one worker waits for whichever is due first
        clock.advance(Clock::Duration(0.2));  // a's first attempt is due, b's is not
        ASSERT_TRUE(eventually([&] { return manager->calls("evict").size() == 1; }));
        EXPECT_EQ(manager->calls("evict")[0].item, "a");
        ASSERT_TRUE(eventually([&] { return cleanup.running() == 1; }));
        manager->script("evict", "fail");
        ASSERT_TRUE(clock.waitForSleepers(1));  // waiting for b's first attempt
        clock.advance(Clock::Duration(0.5));
        ASSERT_TRUE(eventually([&] { return manager->calls("evict").size() == 2; }));
        EXPECT_EQ(manager->calls("evict")[1].item, "b");
        EXPECT_NEAR(manager->calls("evict")[1].monotonicAt, 1.2, 1e-9);
        ASSERT_TRUE(clock.waitForSleepers(1));  // b waits to retry; the destructor cancels it
    }
    // No sleeper remains once the scope closes. After a 100 s advance and an idle pool there is
    // still no third call, so destruction ended b's retry.
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(Clock::Duration(100));
    tasks.waitIdle();
    EXPECT_EQ(manager->calls("evict").size(), 2u);
}

// Polls the cleanup's reported deadline until it is within 1e-6 of dueAt. It returns false if
// eventually gives up, and the caller turns that into an assertion failure.
bool waitsUntil(const AutomaticLocalCleanup& cleanup, double dueAt) {
    return eventually([&] {
        auto until = cleanup.waitingUntil();
        return until && std::abs(*until - dueAt) < 1e-6;
    });
}

TEST(AutomaticLocalCleanupTest, ABulkOfCleanupsSharesOneWorkerAndOneWait) {
    ManualClock clock;
    TaskPool tasks(2);
    auto manager = std::make_shared<fp::testing::FakeManager>(tasks, clock);
    AutomaticLocalCleanup cleanup([manager] { return manager; }, clock);
    // The thread count is read before scheduling, so the 2000 schedule calls can be shown to add
    // no thread.
    const std::size_t threadsBefore = threadsOfThisProcess();
    constexpr std::size_t kFiles = 2000;
    for (std::size_t i = 0; i < kFiles; ++i) cleanup.schedule("file-" + std::to_string(i));
    EXPECT_EQ(cleanup.running(), kFiles);
    EXPECT_LE(threadsOfThisProcess(), threadsBefore);  // no thread per file
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(clock.sleepers(), 1u);
    // One advance of 0.7 releases all 2000 attempts, and each is recorded at 0.7, so they shared a
    // single due time and a single wait.
    clock.advance(Clock::Duration(0.7));
    ASSERT_TRUE(eventually([&] { return cleanup.running() == 0; }));
    auto calls = manager->calls("evict");
    ASSERT_EQ(calls.size(), kFiles);
    for (const auto& call : calls) EXPECT_NEAR(call.monotonicAt, 0.7, 1e-9);
}

TEST(AutomaticLocalCleanupTest, AnAttemptDueBeforeTheAwaitedOneIsMadeOnTime) {
    ManualClock clock;
    TaskPool tasks(2);
    auto manager = std::make_shared<fp::testing::FakeManager>(tasks, clock);
    // Only the first evict call is refused. That is a's at 0.7, which sets its retry at 2.2. "b"
    // is scheduled at 1.0, so it is due at 1.7, before 2.2, and the worker's deadline has to move
    // earlier. The 0.7 advance reaches 1.7 for b, and the 0.5 after it reaches 2.2 for a, both
    // accepted.
    manager->script("evict", "fail");
    AutomaticLocalCleanup cleanup([manager] { return manager; }, clock);
    cleanup.schedule("a");
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Clock::Duration(0.7));  // a is refused; its retry is due at 2.2
    ASSERT_TRUE(waitsUntil(cleanup, 2.2));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Clock::Duration(0.3));
    cleanup.schedule("b");  // due at 1.7, before a's retry
    ASSERT_TRUE(waitsUntil(cleanup, 1.7));
    // The deadline can already read 1.7 before the worker is blocked again, so the sleeper is
    // awaited before the clock moves.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Clock::Duration(0.7));
    ASSERT_TRUE(eventually([&] { return manager->calls("evict").size() == 2; }));
    EXPECT_EQ(manager->calls("evict")[1].item, "b");
    EXPECT_NEAR(manager->calls("evict")[1].monotonicAt, 1.7, 1e-9);
    ASSERT_TRUE(waitsUntil(cleanup, 2.2));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Clock::Duration(0.5));
    ASSERT_TRUE(eventually([&] { return manager->calls("evict").size() == 3; }));
    EXPECT_EQ(manager->calls("evict")[2].item, "a");
    EXPECT_NEAR(manager->calls("evict")[2].monotonicAt, 2.2, 1e-9);
    ASSERT_TRUE(eventually([&] { return cleanup.running() == 0; }));
}

// A manager made afresh for each caller, which nobody but the caller holds.
class ForwardingManager final : public fp::Manager {
public:
    // The forwarder takes shared ownership of the target, so the system manager outlives every
    // forwarding object made for it. Each method below passes its completion on by move.
    explicit ForwardingManager(std::shared_ptr<fp::Manager> target) : target_(std::move(target)) {}
    void signalEnumerator(const fp::ItemId& container, Completion done) override {
        target_->signalEnumerator(container, std::move(done));
    }
    void evictItem(const fp::ItemId& item, Completion done) override { target_->evictItem(item, std::move(done)); }
    void waitForChangesBelow(const fp::ItemId& item, Completion done) override {
        target_->waitForChangesBelow(item, std::move(done));
    }
    fp::EnumeratorPtr materializedItems() override { return target_->materializedItems(); }
    void userVisiblePath(const fp::ItemId& item,
                         std::function<void(std::optional<std::filesystem::path>, std::optional<fp::Error>)> done)
        override {
        target_->userVisiblePath(item, std::move(done));
    }

private:
    std::shared_ptr<fp::Manager> target_;
};

TEST(AutomaticLocalCleanupTest, TheManagerObtainedAtSchedulingServesEveryAttempt) {
    ManualClock clock;
    TaskPool tasks(2);
    auto system = std::make_shared<fp::testing::FakeManager>(tasks, clock);
    system->script("evict", "fail, ok");
    // Each factory call makes a new forwarder that only its caller holds. Both the refusal at 0.7
    // and the acceptance at 2.2 reach system, which shows the forwarder obtained when "a" was
    // scheduled is kept for the retry.
    AutomaticLocalCleanup cleanup([system] { return std::make_shared<ForwardingManager>(system); }, clock);
    cleanup.schedule("a");
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Clock::Duration(0.7));
    ASSERT_TRUE(eventually([&] { return system->calls("evict").size() == 1; }));
    ASSERT_TRUE(waitsUntil(cleanup, 2.2));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Clock::Duration(1.5));
    ASSERT_TRUE(eventually([&] { return cleanup.running() == 0; }));
    EXPECT_THAT(evictionTimes(*system), Pointwise(DoubleNear(1e-9), {0.7, 2.2}));
}

}  // namespace
}  // namespace nimbuscrate::testing
