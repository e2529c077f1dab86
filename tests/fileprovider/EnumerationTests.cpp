/*
 * Tests how the extension lists containers, built on the ExtensionTest fixture. Each test seeds
 * the mapping store with store() and scripts the fake server with setChildren, failAt or holdAt.
 * It then drives enumerateItems, enumerateChanges or currentSyncAnchor through the harness and
 * waits with expectDrained. Only after that does it check what the recording observers received
 * and which rows the store holds. The cases cover which containers may be enumerated, a fresh
 * listing replacing the stored children, errors that leave stored rows alone, invalidation,
 * renames and moves, writes made while a listing is held, time-based sync anchors and the trash.
 */
#include "fileprovider/FileProviderEnumerator.h"
#include "platform/log/LogCapture.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"
#include "tests/fileprovider/ExtensionTestSupport.h"

#include <chrono>
#include <thread>

namespace nimbuscrate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using EnumerationTest = ExtensionTest;

// Reads the store directly with SQL rather than through the extension, so a test sees exactly
// which rows exist under a parent. The id<>? condition drops a row that is its own parent, as the
// root's row can be.
std::vector<std::string> storedChildren(MappingStore& mapping, const std::string& parentID) {
    std::vector<std::string> ids;
    for (const auto& item : mapping.rows("SELECT * FROM items WHERE parent_id=? AND id<>? ORDER BY name",
                                         {parentID, parentID})) {
        ids.push_back(item.id);
    }
    return ids;
}

// An encrypted folder whose row the database lost (the rows below a moved
// folder go with the move) is listed from the library's record of it.
TEST_F(EnumerationTest, EnumeratorLookupAnswersContainersAndStoredOrEncryptedFoldersOnly) {
    store(folderItem("d1", "root", "/Docs"));
    store(fileItem("f1", "root", "/a.txt"));
    server_->setChildren("root", {folderItem("d1", "root", "/Docs"), fileItem("f1", "root", "/a.txt")});
    // These two items exist only in the encryption fake's library, not in the store, and their
    // parent e2ee:acct:d0 is stored nowhere. Lookup must still accept the folder from that record
    // alone.
    encryption_->showInLibrary(folderItem("e2ee:acct:d2", "e2ee:acct:d0", "/Private/Moved/Inner"));
    encryption_->showInLibrary(fileItem("e2ee:acct:f2", "e2ee:acct:d0", "/Private/Moved/b.txt"));
    // One lookup per case: when the container is accepted, "listed" names the container the server
    // must then be asked to list.
    struct Case {
        fp::ItemId container;
        std::optional<std::string> listed;  // the server container listed; none: refused with -1005
    };
    // The working set lists the root, like the root container does. A stored file, an unknown id,
    // an encrypted file and an encrypted id with no record are all refused.
    const Case cases[] = {
        {fp::kRootContainer, "root"}, {fp::kWorkingSet, "root"}, {"d1", "d1"},
        {"f1", std::nullopt},         {"unknown", std::nullopt}, {"e2ee:acct:d2", "e2ee:acct:d2"},
        {"e2ee:acct:f2", std::nullopt}, {"e2ee:acct:gone", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        std::optional<fp::Error> error;
        // A refusal comes back as an empty pointer plus the error in the out-parameter.
        auto enumerator = harness().enumerator(c.container, &error);
        if (!c.listed) {
            EXPECT_FALSE(enumerator);
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->is(fp::kFileProviderErrorDomain, -1005));
            EXPECT_FALSE(error->userInfo.has_value());
            continue;
        }
        ASSERT_TRUE(enumerator);
        // Running a full listing makes the server log show which container was actually asked for.
        auto observer = harness().enumerateItems(c.container);
        expectDrained();
        // The last log entry's detail is the listed container, e.g. "root" when the working set
        // was requested.
        EXPECT_EQ(server_->log().entries().back().detail, *c.listed);
        EXPECT_TRUE(observer->finished());
    }
}

TEST_F(EnumerationTest, ItemsAreListedFreshStoredAndReportedInOneBatch) {
    LogCapture log;
    // "stale" is stored but not in the listing, so the fresh listing must remove its row.
    store(fileItem("stale", "root", "/gone.txt"));
    server_->setChildren("root", {fileItem("f1", "root", "/b.txt"), folderItem("d1", "root", "/A")});
    auto observer = harness().enumerateItems(fp::kRootContainer);
    expectDrained();
    // Items arrive in the server's listing order, f1 before d1, not sorted by name.
    EXPECT_THAT(observer->identifiers(), ElementsAre("f1", "d1"));  // listing order
    EXPECT_EQ(observer->batches(), 1u);
    // finishedUpTo is an optional page inside an optional: the outer value is set once finish is
    // called, and an empty inner value means there is no next page.
    ASSERT_TRUE(observer->finishedUpTo().has_value());
    EXPECT_FALSE(observer->finishedUpTo()->has_value());  // no next page
    EXPECT_THAT(storedChildren(*mapping_, "root"), UnorderedElementsAre("f1", "d1"));
    EXPECT_FALSE(mapping_->item("stale"));
    // The log line names the count (2) and the path "/" exactly once.
    EXPECT_EQ(log.matching("enumeration", "Enumerated 2 direct children for /").size(), 1u);
}

// No children are set for d1 on the server, so its listing is empty.
TEST_F(EnumerationTest, AnEmptyFolderIsOneEmptyBatchThenTheFinish) {
    store(folderItem("d1", "root", "/Empty"));
    auto observer = harness().enumerateItems("d1");
    expectDrained();
    // Even with nothing to report, the observer gets one empty batch before the finish; the trash
    // below gets no batch at all.
    EXPECT_EQ(observer->batches(), 1u);
    EXPECT_THAT(observer->items(), IsEmpty());
    EXPECT_TRUE(observer->finishedUpTo().has_value());
}

TEST_F(EnumerationTest, AFailedListingOrStoreReportsOnlyTheMappedErrorAndKeepsTheStoredChildren) {
    struct Case {
        const char* name;
        std::exception_ptr listingError;  // null: the store fails instead
        std::string domain;
        long code;
    };
    // Four server-side failures map into the file provider domain; the failing store maps into the
    // Cocoa domain instead.
    const Case cases[] = {
        {"outage", std::make_exception_ptr(DesktopError::server(503, "down")), fp::kFileProviderErrorDomain, -1004},
        {"folder removed on the server", std::make_exception_ptr(DesktopError::server(404, "not found")),
         fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::noSuchItem},
        {"conflicting names", std::make_exception_ptr(E2EEError::conflict()), fp::kFileProviderErrorDomain, -2005},
        {"signed out", std::make_exception_ptr(DesktopError::notAuthenticated()), fp::kFileProviderErrorDomain,
         -1000},
        {"store fails", nullptr, fp::kCocoaErrorDomain, 4101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts over from a new temporary directory, store, fake server and extension,
        // because harness_ is dropped and rebuilt on the next harness() call.
        TearDown();
        SetUp();
        LogCapture log;
        store(folderItem("d1", "root", "/Docs"));
        store(fileItem("kept", "d1", "/Docs/kept.txt"));
        server_->setChildren("d1", {fileItem("new", "d1", "/Docs/new.txt")});
        if (c.listingError) {
            server_->failAt("listItems", 1, c.listingError);
        } else {
            // A store without a database: reads answer nothing, every write fails.
            mapping_ = MappingStore::unavailable();
        }
        // The store case lists the root, since with an unavailable store d1 reads back as unknown
        // and its enumerator would be refused.
        auto observer = harness().enumerateItems(c.listingError ? "d1" : fp::kRootContainer);
        expectDrained();
        // The observer gets only the error, never a partial batch.
        EXPECT_THAT(observer->items(), IsEmpty());
        ASSERT_TRUE(observer->error());
        EXPECT_TRUE(observer->error()->is(c.domain, c.code));
        if (c.listingError) {
            // The failed listing neither drops "kept" nor adds "new".
            EXPECT_THAT(storedChildren(*mapping_, "d1"), ElementsAre("kept"));
            EXPECT_EQ(log.matching("enumeration", "Enumeration failed for /Docs: ").size(), 1u);
        }
    }
}

TEST_F(EnumerationTest, AnInvalidatedEnumeratorRefusesNewRequestsAsCancelledAndNamesTheContainer) {
    LogCapture log;
    auto enumerator = harness().enumerator(fp::kRootContainer);
    // Invalidation happens before any request, so both requests below arrive at an already
    // invalidated enumerator.
    enumerator->invalidate();
    auto items = std::make_shared<fp::testing::RecordingEnumerationObserver>(harness().tracker(), "items");
    enumerator->enumerateItems(items, fp::kInitialPage);
    auto changes = std::make_shared<fp::testing::RecordingChangeObserver>(harness().tracker(), "changes");
    enumerator->enumerateChanges(changes, {});
    expectDrained();
    ASSERT_TRUE(items->error());
    EXPECT_TRUE(items->error()->is(fp::kCocoaErrorDomain, 3072));
    ASSERT_TRUE(changes->error());
    EXPECT_TRUE(changes->error()->is(fp::kCocoaErrorDomain, 3072));
    // Neither refusal reaches the server.
    EXPECT_THAT(server_->calls(), IsEmpty());
    EXPECT_EQ(log.matching("enumeration", "Enumeration failed for /: ").size(), 1u);
}

TEST_F(EnumerationTest, ARenameKeepingTheFileIdIsAnUpdateOnly) {
    store(fileItem("fid-1", "root", "/old name.txt"));
    // Same file id with a new name: this must be reported as an update, not as a delete plus an
    // add.
    server_->setChildren("root", {fileItem("fid-1", "root", "/new name.txt")});
    auto changes = harness().enumerateChanges(fp::kRootContainer);
    expectDrained();
    EXPECT_THAT(changes->updatedIdentifiers(), ElementsAre("fid-1"));
    EXPECT_EQ(changes->updated()[0]->filename(), "new name.txt");
    EXPECT_EQ(changes->deleteCalls(), 0u);
    EXPECT_EQ(mapping_->item("fid-1")->name, "new name.txt");
}

// Items without a file id carry "path:" identifiers, so a server-side rename yields a new
// identifier and the old one must go.
TEST_F(EnumerationTest, AMovedPathItemIsUpdatedUnderTheNewIdentifierAndDeletedUnderTheOld) {
    store(folderItem("d1", "root", "/Docs"));
    store(fileItem("path:/Docs/a.txt", "d1", "/Docs/a.txt"));
    store(fileItem("fid-2", "d1", "/Docs/b.txt"));
    // a.txt was moved on the server into Docs/Sub: it left Docs, so Docs no longer lists it;
    // one renamed on the server without a file id gets a new "path:" identifier.
    server_->setChildren("d1", {fileItem("path:/Docs/renamed.txt", "d1", "/Docs/renamed.txt"),
                                fileItem("fid-2", "d1", "/Docs/b.txt")});
    auto changes = harness().enumerateChanges("d1");
    expectDrained();
    // Updates come in listing order.
    EXPECT_THAT(changes->updatedIdentifiers(), ElementsAre("path:/Docs/renamed.txt", "fid-2"));
    EXPECT_THAT(changes->deleted(), ElementsAre("path:/Docs/a.txt"));
    // All deletions arrive in a single call.
    EXPECT_EQ(changes->deleteCalls(), 1u);
    EXPECT_FALSE(mapping_->item("path:/Docs/a.txt"));
    EXPECT_TRUE(mapping_->item("path:/Docs/renamed.txt"));
}

TEST_F(EnumerationTest, AnEmptyListingUpdatesNothingAndDeletesEveryStoredChildButNeverTheRootItself) {
    store(fileItem("b", "root", "/B.txt"));
    store(fileItem("a", "root", "/a.txt"));
    auto changes = harness().enumerateChanges(fp::kRootContainer);
    expectDrained();
    // The update call is still made once, with an empty batch, before the deletions.
    EXPECT_EQ(changes->updateCalls(), 1u);
    EXPECT_THAT(changes->updated(), IsEmpty());
    // Stored order: by name without regard to case; "root" is not its own child.
    EXPECT_THAT(changes->deleted(), ElementsAre("a", "b"));
    // The root's own row stays even though every stored child is deleted.
    EXPECT_TRUE(mapping_->item("root"));
}

// A listing read from the server before items were made, renamed or deleted
// here shows them as they were. Stored and reported, it must not undo those
// writes: a program that makes a folder and at once a file inside it would
// find the folder unknown.
class HeldListingTest : public EnumerationTest {
public:
    // Holds a listing of the root that shows "kept" and "gone" as they were,
    // makes a folder, renames "kept" and deletes "gone" meanwhile, then lets
    // the listing go on. Answers the new folder's identifier.
    template <typename Enumerate>
    fp::ItemId writeDuringAListing(Enumerate enumerate) {
        // "kept" and "gone" are both stored and listed, so the held listing reflects them as they
        // were before the writes below.
        store(fileItem("kept", "root", "/kept.txt"));
        store(fileItem("gone", "root", "/gone.txt"));
        server_->setChildren("root", {fileItem("kept", "root", "/kept.txt"), fileItem("gone", "root", "/gone.txt")});
        auto gate = std::make_shared<fp::testing::Gate>();
        // From here listItems blocks at the gate until open() is called.
        server_->holdAt("listItems", gate);
        enumerate();
        // Waits until the listing has actually reached the gate, so the writes below surely happen
        // while it is held.
        EXPECT_TRUE(gate->waitForArrivals(1));

        // The create must complete while the listing is still blocked; it must not wait behind the
        // enumeration.
        auto call = harness().create(makeTemplate(folderSpec("New")), fp::ItemField::filename);
        // Polls up to 1000 times at 10 ms, about ten seconds, for the create's completion.
        for (int i = 0; i < 1000 && call->count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(call->count(), 1u);
        auto [folder, fields, refetch, error] = call->first();
        EXPECT_FALSE(error);
        RemoteItem renamed = fileItem("kept", "root", "/renamed.txt");
        renamed.etag = "etag-renamed";
        // The rename and delete go straight into the store, as another request handled during the
        // listing would write them.
        mapping_->upsert(renamed);
        mapping_->deleteItem("gone");

        // Releasing the gate lets the listing, read before the writes, be stored and reported.
        gate->open();
        expectDrained();
        // The stale listing must not bring back the old name, revive "gone" or drop the new
        // folder's row.
        EXPECT_EQ(mapping_->item("kept"), renamed);
        EXPECT_FALSE(mapping_->item("gone"));
        EXPECT_EQ(mapping_->item(folder->itemIdentifier())->parentID, "root");
        // A file goes into the new folder.
        auto inside = harness().create(makeTemplate(fileSpec("a.txt", folder->itemIdentifier())), fp::ItemField::filename);
        expectDrained();
        EXPECT_EQ(inside->count(), 1u);
        // Element 3 of the completion tuple is the error, as unpacked above.
        EXPECT_FALSE(std::get<3>(inside->first()));
        return folder->itemIdentifier();
    }

    // Answers "(not listed)" for a missing identifier, so a failed comparison shows a readable
    // value.
    static std::string filenameOf(const std::vector<fp::ItemPtr>& items, const fp::ItemId& identifier) {
        for (const auto& item : items) {
            if (item->itemIdentifier() == identifier) return item->filename();
        }
        return "(not listed)";
    }
    // Only filename, root parent and folder content type are set; the other template fields keep
    // TemplateSpec's defaults.
    static TemplateSpec folderSpec(const std::string& name) {
        TemplateSpec spec;
        spec.filename = name;
        spec.parent = fp::kRootContainer;
        spec.contentType = fp::ContentType::folder();
        return spec;
    }
    // Keeps the default data content type, so the template is a plain file.
    static TemplateSpec fileSpec(const std::string& name, const fp::ItemId& parent) {
        TemplateSpec spec;
        spec.filename = name;
        spec.parent = parent;
        return spec;
    }
};

TEST_F(HeldListingTest, AFullListingShowsWhatWasWrittenMeanwhileAsItIsNow) {
    std::shared_ptr<fp::testing::RecordingEnumerationObserver> observer;
    const auto folder = writeDuringAListing([&] { observer = harness().enumerateItems(fp::kRootContainer); });
    // The new folder is reported though the held listing never showed it, and "gone" is absent.
    EXPECT_THAT(observer->identifiers(), UnorderedElementsAre("kept", folder));
    EXPECT_EQ(filenameOf(observer->items(), "kept"), "renamed.txt");
}

TEST_F(HeldListingTest, AChangeListingReportsWhatWasWrittenMeanwhileAsItIsNowAndDeletesNoneOfIt) {
    std::shared_ptr<fp::testing::RecordingChangeObserver> changes;
    const auto folder = writeDuringAListing([&] { changes = harness().enumerateChanges(fp::kRootContainer); });
    EXPECT_THAT(changes->updatedIdentifiers(), UnorderedElementsAre("kept", folder));
    EXPECT_EQ(filenameOf(changes->updated(), "kept"), "renamed.txt");
    // Nothing made or renamed meanwhile may be deleted, even though the new folder is missing from
    // the held listing.
    EXPECT_THAT(changes->deleted(), IsEmpty());
}

TEST_F(EnumerationTest, TheAnchorHandedInIsIgnoredAndTheNewAnchorIsTheCurrentTime) {
    server_->setChildren("root", {fileItem("f1", "root", "/a.txt")});
    // A number-like anchor, unreadable text and an empty anchor must all give the same full change
    // listing.
    const fp::SyncAnchor anchors[] = {bytesOf("1600000000.0"), bytesOf("not an anchor"), {}};
    for (const auto& anchor : anchors) {
        auto changes = harness().enumerateChanges(fp::kRootContainer, anchor);
        expectDrained();
        EXPECT_THAT(changes->updatedIdentifiers(), ElementsAre("f1"));
        EXPECT_EQ(changes->deleteCalls(), 0u);
        ASSERT_TRUE(changes->anchor());
        EXPECT_EQ(textOf(*changes->anchor()), "1700000000.0");  // the manual clock's start
        EXPECT_FALSE(changes->moreComing());
    }
    // Advancing the manual clock by 0.25 s moves the current anchor from 1700000000.0 to
    // 1700000000.25.
    harness().clock().advance(std::chrono::duration<double>(0.25));
    auto current = harness().currentSyncAnchor(fp::kRootContainer);
    ASSERT_EQ(current->count(), 1u);
    EXPECT_EQ(textOf(*std::get<0>(current->first())), "1700000000.25");
    expectDrained();
}

TEST(SyncAnchorTest, IsTheShortestDecimalSecondCountWithAFraction) {
    struct Case {
        double unixSeconds;
        const char* text;
    };
    const Case cases[] = {
        {1700000000.0, "1700000000.0"},
        {1700000000.5, "1700000000.5"},
        {1733832000.1234567, "1733832000.1234567"},
        {1733832000.125, "1733832000.125"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textOf(timeSyncAnchor(Date::fromUnixSeconds(c.unixSeconds))), c.text);
        // Parsing the text must give back the same double, so the text is the shortest decimal
        // that round-trips, e.g. .125 rather than padded digits.
        EXPECT_EQ(std::stod(c.text), c.unixSeconds);
    }
}

TEST_F(EnumerationTest, AFailedChangeListingOrStoreReportsOnlyTheError) {
    store(fileItem("a", "root", "/a.txt"));
    // A 429 maps to the same code as the 503 outage above.
    server_->failAt("listItems", 1, std::make_exception_ptr(DesktopError::server(429, "slow down")));
    auto failedListing = harness().enumerateChanges(fp::kRootContainer);
    expectDrained();
    ASSERT_TRUE(failedListing->error());
    EXPECT_TRUE(failedListing->error()->is(fp::kFileProviderErrorDomain, -1004));
    EXPECT_EQ(failedListing->updateCalls(), 0u);
    EXPECT_EQ(failedListing->deleteCalls(), 0u);
    // The failed change listing leaves the stored row untouched.
    EXPECT_TRUE(mapping_->item("a"));

    TearDown();  // a fresh extension over a store that cannot write
    SetUp();
    mapping_ = MappingStore::unavailable();
    server_->setChildren("root", {fileItem("f1", "root", "/a.txt")});
    auto failedStore = harness().enumerateChanges(fp::kRootContainer);
    expectDrained();
    ASSERT_TRUE(failedStore->error());
    EXPECT_TRUE(failedStore->error()->is(fp::kCocoaErrorDomain, 4101));
    // When the store cannot write, no update is reported before the error.
    EXPECT_EQ(failedStore->updateCalls(), 0u);
}

TEST_F(EnumerationTest, TheTrashStaysEmpty) {
    auto items = harness().enumerateItems(fp::kTrashContainer);
    auto changes = harness().enumerateChanges(fp::kTrashContainer, bytesOf("anything"));
    auto current = harness().currentSyncAnchor(fp::kTrashContainer);
    expectDrained();
    EXPECT_THAT(items->items(), IsEmpty());
    // Zero batches here, unlike an empty folder, which gets one empty batch.
    EXPECT_EQ(items->batches(), 0u);
    ASSERT_TRUE(items->finishedUpTo().has_value());
    EXPECT_FALSE(items->finishedUpTo()->has_value());
    EXPECT_EQ(changes->updateCalls(), 0u);
    EXPECT_EQ(changes->deleteCalls(), 0u);
    // The trash answers a fixed anchor text, not the clock time used for other containers.
    EXPECT_EQ(textOf(*changes->anchor()), "empty-v1");
    EXPECT_FALSE(changes->moreComing());
    EXPECT_EQ(textOf(*std::get<0>(current->first())), "empty-v1");
    // None of the three trash requests reaches the server.
    EXPECT_THAT(server_->calls(), IsEmpty());
}

}  // namespace
}  // namespace nimbuscrate::testing
