// The space cleaner over a scripted manager, on a UI executor run by hand:
// the result texts, the order of its calls, and what it does when the wait,
// the enumeration or single evictions fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/model/FileProviderSpaceCleaner.h"
#include "platform/fileprovider/testing/FakeManager.h"
#include "platform/fileprovider/testing/StaticEnumerator.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Executor.h"
#include "platform/tasks/TaskPool.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate {
namespace {

using fp::testing::FakeManager;
using fp::testing::StaticEnumerator;
using ::testing::ElementsAre;

// A result of `removed` copies of 1500 bytes each and the kept files.
SpaceCleanupResult resultOf(int removed, std::vector<SpaceCleanupResult::File> kept) {
    // Each removed entry is named "r0", "r1" and so on, with 1500 bytes and an empty last field,
    // so resultOf(3, {}) totals 4500 bytes, which the table expects as "4.5 kB".
    SpaceCleanupResult result;
    for (int index = 0; index < removed; ++index) {
        result.removed.push_back({"r" + std::to_string(index), "r" + std::to_string(index), 1500, {}});
    }
    result.kept = std::move(kept);
    return result;
}

SpaceCleanupResult::File keptFile(const std::string& name, std::int64_t size, const std::string& why) {
    // The same name fills both of the first two fields, and `why` becomes the kept file's reason.
    return {name, name, size, why};
}

TEST(FileProviderSpaceCleanerMessage, NamesWhatWasRemovedAndWhatWasKeptWithSizesAndReasons) {
    struct Row {
        const char* what;
        SpaceCleanupResult result;
        std::string text;
    };
    // These rows pin the message rules. "copy" is used for one file and "copies" otherwise. A size
    // appears only when it is non-zero ("sizes not given" has none). A reason that does not start
    // with the quoted name gets a prefix such as "\"b.txt\": ". An empty reason becomes "could not
    // be removed". Reasons are joined with "; ", and at most three are listed before "and N more".
    // For example, 999 + 1 kept bytes give "1.0 kB", and five 1-byte files give "5 bytes".
    const Row rows[] = {
        {"nothing downloaded", resultOf(0, {}), "Files are already cloud-only."},
        {"one removed", resultOf(1, {}),
         "Removed 1 local file copy (1.5 kB). Your cloud files remain available in the file manager."},
        {"three removed", resultOf(3, {}),
         "Removed 3 local file copies (4.5 kB). Your cloud files remain available in the file manager."},
        {"one kept, the system's reason names it", resultOf(2, {keptFile("big60.bin", 60'000'000,
                                                                          "\"big60.bin\" has changes not yet sent.")}),
         "Removed 2 local file copies (3.0 kB). Kept 1 file (60.0 MB): \"big60.bin\" has changes not yet sent."},
        {"nothing removed, two kept", resultOf(0, {keptFile("a.txt", 999, "\"a.txt\" is open."),
                                                   keptFile("b.txt", 1, "The service is unreachable.")}),
         "Removed 0 local file copies. Kept 2 files (1.0 kB): \"a.txt\" is open; \"b.txt\": The service is "
         "unreachable."},
        {"a reason without text", resultOf(1, {keptFile("c", 0, "")}),
         "Removed 1 local file copy (1.5 kB). Kept 1 file: \"c\" could not be removed."},
        {"sizes not given", SpaceCleanupResult{{{"a", "a", 0, {}}}, {keptFile("b", 0, "\"b\" is open.")}},
         "Removed 1 local file copy. Kept 1 file: \"b\" is open."},
        {"five kept: three reasons, then how many more",
         resultOf(1, {keptFile("1", 1, "\"1\" is open."), keptFile("2", 1, "\"2\" is open."),
                      keptFile("3", 1, "\"3\" is open."), keptFile("4", 1, "\"4\" is open."),
                      keptFile("5", 1, "\"5\" is open.")}),
         "Removed 1 local file copy (1.5 kB). Kept 5 files (5 bytes): \"1\" is open; \"2\" is open; \"3\" is open; "
         "and 2 more."},
    };
    for (const Row& row : rows) {
        // The trace labels any mismatch with the row's name, so a failing row is identified in the
        // output.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(FileProviderSpaceCleaner::spaceCleanupMessage(row.result), row.text);
    }
}

TEST(FileProviderSpaceCleanerMessage, SizesAreWrittenInUnitsOfAThousand) {
    // Sizes below 1000 are shown in bytes, with "byte" for exactly 1. Below 100 of a unit one
    // decimal is shown, and from 100 up a whole number. Rounding carries into the next unit:
    // 999,600 is 999.6 kB, which rounds to 1000 kB and so shows as "1.0 MB", while 999,400 stays
    // "999 kB". TB is the largest unit, so 5e15 bytes is "5000 TB".
    const std::pair<std::int64_t, const char*> rows[] = {
        {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},           {1000, "1.0 kB"},
        {1500, "1.5 kB"},        {99'900, "99.9 kB"},     {100'000, "100 kB"},          {999'400, "999 kB"},
        {999'600, "1.0 MB"},     {439'000'000, "439 MB"}, {60'000'000, "60.0 MB"},      {2'500'000'000, "2.5 GB"},
        {3'000'000'000'000, "3.0 TB"}, {5'000'000'000'000'000, "5000 TB"},
    };
    for (const auto& [bytes, text] : rows) EXPECT_EQ(FileProviderSpaceCleaner::formatSize(bytes), text) << bytes;
}

// Builds a snapshot under the root whose identifier and filename are both `id`. It is a data file
// unless another type, or none, is given.
fp::ItemPtr item(const std::string& id, std::optional<fp::ContentType> type = fp::ContentType::data()) {
    fp::ItemProperties properties;
    properties.identifier = id;
    properties.parent = fp::kRootContainer;
    properties.filename = id;
    properties.contentType = type;
    return fp::ItemSnapshot::make(properties);
}

// Forwards to the scripted manager and counts the evictions in flight.
class EvictionCountingManager final : public fp::Manager {
public:
    explicit EvictionCountingManager(std::shared_ptr<FakeManager> inner) : inner_(std::move(inner)) {}

    void signalEnumerator(const fp::ItemId& container, Completion done) override {
        inner_->signalEnumerator(container, std::move(done));
    }
    // The in-flight count goes up before forwarding. The compare-exchange loop raises the peak
    // only while `now` exceeds it, and a failed exchange reloads `seen`, so a larger value stored
    // by another thread is kept.
    void evictItem(const fp::ItemId& item, Completion done) override {
        const int now = ++inFlight_;
        int seen = mostInFlight_.load();
        while (now > seen && !mostInFlight_.compare_exchange_weak(seen, now)) {
        }
        inner_->evictItem(item, [this, done = std::move(done)](std::optional<fp::Error> error) {
            // The count drops before `done` runs, so an eviction started from inside `done` sees
            // zero and does not raise the peak. The lambda captures `this`, so this manager must
            // outlive every eviction.
            --inFlight_;
            done(std::move(error));
        });
    }
    void waitForChangesBelow(const fp::ItemId& item, Completion done) override {
        inner_->waitForChangesBelow(item, std::move(done));
    }
    fp::EnumeratorPtr materializedItems() override { return inner_->materializedItems(); }
    void userVisiblePath(
        const fp::ItemId& item,
        std::function<void(std::optional<std::filesystem::path>, std::optional<fp::Error>)> done) override {
        inner_->userVisiblePath(item, std::move(done));
    }

    int mostInFlight() const { return mostInFlight_; }

private:
    std::shared_ptr<FakeManager> inner_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> mostInFlight_{0};
};

class FileProviderSpaceCleanerTest : public ::testing::Test {
protected:
    UiContext context() { return UiContext{ui, pool, alive}; }

    // Runs the UI executor until the task has ended.
    template <class T>
    void runToEnd(UiTask<T>& task) {
        // Each round first waits until the task has posted UI work, then runs that work. If the
        // task is unfinished and nothing is ever posted, eventually() fails. The ASSERT then
        // leaves only this helper, and the calling test carries on.
        while (!task.done()) {
            ASSERT_TRUE(testing::eventually([&] { return ui.pending() > 0; })) << "the task waits for nothing";
            ui.runPending();
        }
    }

    SpaceCleanupResult clean() {
        UiTask<SpaceCleanupResult> task = FileProviderSpaceCleaner::evictMaterializedFiles(context(), manager);
        runToEnd(task);
        return task.result();
    }

    // The error the clean-up ended with.
    fp::Error failure() {
        UiTask<SpaceCleanupResult> task = FileProviderSpaceCleaner::evictMaterializedFiles(context(), manager);
        runToEnd(task);
        // A failed task rethrows from result() as fp::ErrorException. When nothing is thrown, the
        // test is marked failed and a default error is returned.
        try {
            task.result();
        } catch (const fp::ErrorException& error) {
            return error.error();
        }
        ADD_FAILURE() << "the clean-up did not fail";
        return {};
    }

    std::vector<std::string> operations() const {
        std::vector<std::string> result;
        // Calls without an item leave a trailing space, hence "materializedItems " in the expected
        // list.
        for (const auto& call : fake->calls()) result.push_back(call.operation + " " + call.item);
        return result;
    }

    void listMaterialized(std::vector<fp::ItemPtr> items, std::size_t pageSize = 2) {
        // Each call replaces the enumerator that the fake hands out. It pages on the pool, by
        // default two items a page.
        enumerator = std::make_shared<StaticEnumerator>(pool, std::move(items), pageSize);
        fake->setMaterializedEnumerator(enumerator);
    }

    ManualExecutor ui;
    ManualClock clock;
    // Three workers would let evictions overlap if the cleaner started them together, which is
    // what gives the peak count its meaning.
    TaskPool pool{3};
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::shared_ptr<FakeManager> fake = std::make_shared<FakeManager>(pool, clock);
    // The cleaner is given the counting wrapper, while the calls are read back from `fake`.
    std::shared_ptr<EvictionCountingManager> manager = std::make_shared<EvictionCountingManager>(fake);
    std::shared_ptr<StaticEnumerator> enumerator;
};

// Six items in pages of two means three page requests, starting at the initial page. Of the six,
// the root, the folder and the Trash item are skipped even though the Trash item has a data type,
// while "b" with no content type is still evicted. The wait comes before the listing, and the
// listing comes before any eviction. A peak of one in flight shows each eviction starts only after
// the previous one has finished.
TEST_F(FileProviderSpaceCleanerTest, WaitsThenEvictsTheListedFilesOneAfterAnotherInTheirOrder) {
    // Pages of two; the root, the Trash and folders are not files.
    listMaterialized({item("a"), item(fp::kRootContainer, fp::ContentType::folder()),
                      item("folder", fp::ContentType::folder()), item("b", std::nullopt), item(fp::kTrashContainer),
                      item("c")});
    fake->script("evict: ok, fail, ok");

    // The first count is the files tried and the second those removed: three evictions were
    // scripted ok, fail, ok.
    EXPECT_EQ(clean().counts(), (SpaceCleanupCounts{3, 2}));
    EXPECT_THAT(operations(), ElementsAre("waitForChanges " + fp::kRootContainer, "materializedItems ", "evict a",
                                          "evict b", "evict c"));
    EXPECT_EQ(manager->mostInFlight(), 1);
    EXPECT_EQ(enumerator->pagesRequested().size(), 3u);
    EXPECT_EQ(enumerator->pagesRequested().front(), fp::kInitialPage);
    // The enumerator is invalidated once after it has been read.
    EXPECT_EQ(enumerator->invalidations(), 1);
}

TEST_F(FileProviderSpaceCleanerTest, NothingDownloadedIsNothingToDo) {
    {
        SCOPED_TRACE("no items");
        listMaterialized({});
        EXPECT_EQ(clean().counts(), (SpaceCleanupCounts{0, 0}));
    }
    {
        SCOPED_TRACE("only folders");
        listMaterialized({item("one", fp::ContentType::folder()), item("two", fp::ContentType::folder())});
        EXPECT_EQ(clean().counts(), (SpaceCleanupCounts{0, 0}));
    }
    // The fake keeps its calls across both sections, so this checks that neither clean-up evicted
    // anything.
    EXPECT_TRUE(fake->calls("evict").empty());
}

TEST_F(FileProviderSpaceCleanerTest, FailedEvictionsOnlyLowerTheCount) {
    // Every file is still tried after failures, none is removed, and the result is not an error.
    listMaterialized({item("a"), item("b"), item("c"), item("d")});
    fake->script("evict: fail, fail, fail, fail");
    EXPECT_EQ(clean().counts(), (SpaceCleanupCounts{4, 0}));
    EXPECT_EQ(fake->calls("evict").size(), 4u);
}

// A failed wait (a change the service refuses) does not stop the clean-up:
// the system refuses what cannot go, the rest goes. The enumeration's error
// reaches the caller, and then nothing is evicted.
TEST_F(FileProviderSpaceCleanerTest, AFailedWaitStillEvictsAndAFailedEnumerationReachesTheCaller) {
    const fp::Error scripted{fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::cannotSynchronize,
                             fp::ErrorUserInfo{"\"b\" has changes not yet sent.", nullptr}};
    // Scripted failures report this error. Its user-info text names "b", and becomes the reason
    // for the one kept file, the second eviction.
    fake->setFailure(scripted);
    {
        SCOPED_TRACE("the wait for pending changes fails");
        listMaterialized({item("a"), item("b"), item("c")});
        fake->script("waitForChanges: fail");
        fake->script("evict: ok, fail, ok");
        const SpaceCleanupResult result = clean();
        EXPECT_EQ(result.counts(), (SpaceCleanupCounts{3, 2}));
        ASSERT_EQ(result.kept.size(), 1u);
        EXPECT_EQ(result.kept[0].name, "b");
        EXPECT_EQ(result.kept[0].keptBecause, "\"b\" has changes not yet sent.");
        EXPECT_EQ(fake->calls("evict").size(), 3u);
    }
    {
        SCOPED_TRACE("the second page of the enumeration fails");
        // The calls from the first section are still recorded, so the section compares against
        // this count.
        const std::size_t evictions = fake->calls("evict").size();
        listMaterialized({item("a"), item("b"), item("c")});
        // Page index 1 is the second page, so "a" and "b" have already been listed but are not
        // evicted. Evictions start only after the whole list is read, and the enumerator is still
        // invalidated once.
        enumerator->failPage(1, fp::Error::fileProvider(fp::FileProviderErrorCode::notAuthenticated));
        const fp::Error error = failure();
        EXPECT_TRUE(error.is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::notAuthenticated));
        EXPECT_EQ(enumerator->invalidations(), 1);
        EXPECT_EQ(fake->calls("evict").size(), evictions);
    }
}

}  // namespace
}  // namespace nimbuscrate
