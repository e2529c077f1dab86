/*
 * Tests the in-memory file provider extension through the extension harness. Each test seeds the
 * extension's tree with addFolder and addFile, makes calls through the harness, and calls drain(),
 * expecting it to be empty, before it reads the recorded answers. The extension's own hooks
 * (setPageSize, failNext, holdAt, fetches, exists, children) set up each case and check its
 * effects. The harness answers are read with first(), count(), items() or error() to compare them
 * with what the tree holds.
 */
#include "platform/fileprovider/testing/InMemoryExtension.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/fileprovider/testing/ExtensionHarness.h"

namespace nimbuscrate::fp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each test gets its own fixture, so its own scratch folder and extension.
struct FileProviderInMemoryExtension : ::testing::Test {
    // The process id and the test name keep concurrent runs and different tests from sharing a
    // folder. This member is declared above harness so it already exists if the factory runs while
    // the harness is being built.
    std::filesystem::path scratch = std::filesystem::temp_directory_path() /
                                    ("fp-inmemory-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::shared_ptr<InMemoryExtension> tree;
    // The factory keeps the extension it builds in tree. Test bodies use tree straight away, so
    // the harness has called the factory before the body runs.
    ExtensionHarness harness{[this](ExtensionEnvironment environment) -> ExtensionPtr {
        tree = std::make_shared<InMemoryExtension>(std::move(environment), scratch);
        return tree;
    }};
    // Removes the scratch folder, along with any fetched contents written into it.
    ~FileProviderInMemoryExtension() override { std::filesystem::remove_all(scratch); }
};

// Reads the whole file in binary mode, so embedded NUL bytes survive. A file that cannot be opened
// reads as empty.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Three root entries with a page size of 2 give two pages. Byte order puts "Docs" first, because
// 'D' (0x44) sorts before 'a' (0x61). So page one holds Docs and a.txt, and page two holds b.txt.
TEST_F(FileProviderInMemoryExtension, ListsFoldersInPagesSortedByName) {
    auto docs = tree->addFolder(kRootContainer, "Docs");
    tree->addFile(kRootContainer, "b.txt", "bbb");
    tree->addFile(kRootContainer, "a.txt", "a");
    tree->addFile(docs, "inner.txt", "i");
    tree->setPageSize(2);

    auto first = harness.enumerateItems(kRootContainer);
    EXPECT_THAT(harness.drain(), IsEmpty());
    // The outer optional means the page finished. The inner one holds the page to continue from.
    ASSERT_TRUE(first->finishedUpTo().has_value());
    ASSERT_TRUE(first->finishedUpTo()->has_value());
    auto second = harness.enumerateItems(kRootContainer, **first->finishedUpTo());
    auto inner = harness.enumerateItems(docs);
    EXPECT_THAT(harness.drain(), IsEmpty());

    std::vector<std::string> names;
    for (const auto& item : first->items()) names.push_back(item->filename());
    for (const auto& item : second->items()) names.push_back(item->filename());
    EXPECT_THAT(names, ElementsAre("Docs", "a.txt", "b.txt"));
    // The last page finished with no next page, so the inner optional is empty.
    EXPECT_EQ(second->finishedUpTo(), std::optional<std::optional<Page>>(std::optional<Page>()));
    ASSERT_EQ(inner->items().size(), 1u);
    EXPECT_EQ(inner->items()[0]->parentItemIdentifier(), docs);
    EXPECT_TRUE(first->items()[0]->isFolder());
    // a.txt was added with one byte of contents, "a".
    EXPECT_EQ(first->items()[1]->documentSize(), Provided<std::int64_t>(std::optional<std::int64_t>(1)));
}

// Changes are taken against an anchor read before the edits.
TEST_F(FileProviderInMemoryExtension, ChangesSinceAnAnchorReportRenamesMovesAndDeletions) {
    auto docs = tree->addFolder(kRootContainer, "Docs");
    auto kept = tree->addFile(kRootContainer, "kept.txt", "k");
    auto renamed = tree->addFile(kRootContainer, "old.txt", "o");
    auto moved = tree->addFile(kRootContainer, "moved.txt", "m");
    auto gone = tree->addFile(kRootContainer, "gone.txt", "g");
    auto anchor = harness.currentSyncAnchor(kRootContainer);
    EXPECT_THAT(harness.drain(), IsEmpty());
    // The anchor answer's first element is the anchor itself. value() fails the test if it is
    // missing.
    auto since = std::get<0>(anchor->first()).value();

    tree->rename(renamed, "new.txt");
    tree->move(moved, docs);
    tree->removeItem(gone);
    // Moved and removed items are reported as deleted from the root. The moved file shows up as
    // updated in Docs. An empty anchor lists what the root holds now: Docs, kept.txt and new.txt.
    auto root = harness.enumerateChanges(kRootContainer, since);
    auto inDocs = harness.enumerateChanges(docs, since);
    auto everything = harness.enumerateChanges(kRootContainer, SyncAnchor{});
    EXPECT_THAT(harness.drain(), IsEmpty());

    EXPECT_THAT(root->updatedIdentifiers(), ElementsAre(renamed));
    EXPECT_THAT(root->deleted(), UnorderedElementsAre(moved, gone));
    EXPECT_THAT(inDocs->updatedIdentifiers(), ElementsAre(moved));
    EXPECT_THAT(inDocs->deleted(), IsEmpty());
    EXPECT_THAT(everything->updatedIdentifiers(), UnorderedElementsAre(docs, kept, renamed));
    // The anchor returned after changes moves past the one the query started from.
    EXPECT_NE(root->anchor(), since);
}

TEST_F(FileProviderInMemoryExtension, FetchWritesTheContentsAndCountsEachFetch) {
    // The length argument keeps the bytes after the leading "\0". Without it the string would stop
    // at the first NUL and be empty.
    auto file = tree->addFile(kRootContainer, "data.bin", std::string("\0\1\2xyz", 6));
    auto fetch = harness.fetchContents(file);
    EXPECT_THAT(harness.drain(), IsEmpty());
    // A fetch answers with the written path, the item and an optional error.
    auto [path, item, error] = fetch->first();
    ASSERT_FALSE(error.has_value());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(readFile(*path), std::string("\0\1\2xyz", 6));
    EXPECT_EQ(item->itemIdentifier(), file);
    EXPECT_EQ(tree->fetches(file), 1u);
    EXPECT_TRUE(fetch->progress->isFinished());
}

// A count of 2 fails the next two fetches, and the third succeeds. The enumerateItems fault, given
// no count, fails only the first listing. An unknown identifier fails with noSuchItem on its own,
// with no fault injected.
TEST_F(FileProviderInMemoryExtension, InjectedFaultsFailTheNextCallsOnly) {
    auto file = tree->addFile(kRootContainer, "f.txt", "x");
    tree->failNext("fetchContents", Error::fileProvider(FileProviderErrorCode::serverUnreachable), 2);
    tree->failNext("enumerateItems", Error::fileProvider(FileProviderErrorCode::notAuthenticated));
    auto first = harness.fetchContents(file);
    auto second = harness.fetchContents(file);
    auto third = harness.fetchContents(file);
    auto listing = harness.enumerateItems(kRootContainer);
    auto listingAgain = harness.enumerateItems(kRootContainer);
    auto missing = harness.fetchContents("no-such-id");
    EXPECT_THAT(harness.drain(), IsEmpty());
    EXPECT_EQ(std::get<2>(first->first())->code, FileProviderErrorCode::serverUnreachable);
    EXPECT_EQ(std::get<2>(second->first())->code, FileProviderErrorCode::serverUnreachable);
    EXPECT_FALSE(std::get<2>(third->first()).has_value());
    EXPECT_EQ(listing->error()->code, FileProviderErrorCode::notAuthenticated);
    EXPECT_FALSE(listingAgain->error().has_value());
    EXPECT_EQ(std::get<2>(missing->first())->code, FileProviderErrorCode::noSuchItem);
}

// The gate stops the fetch inside the extension. waitForArrivals(1) confirms the call reached it,
// and no answer exists until the gate is opened and the harness is drained.
TEST_F(FileProviderInMemoryExtension, AGateHoldsTheCallUntilOpened) {
    auto file = tree->addFile(kRootContainer, "f.txt", "x");
    auto gate = std::make_shared<Gate>();
    tree->holdAt("fetchContents", gate);
    auto fetch = harness.fetchContents(file);
    ASSERT_TRUE(gate->waitForArrivals(1));
    EXPECT_EQ(fetch->count(), 0u);
    gate->open();
    EXPECT_THAT(harness.drain(), IsEmpty());
    EXPECT_EQ(fetch->count(), 1u);
}

TEST_F(FileProviderInMemoryExtension, WritesCreateModifyAndRemove) {
    ItemProperties folderTemplate;
    folderTemplate.parent = kRootContainer;
    folderTemplate.filename = "New";
    folderTemplate.contentType = ContentType::folder();
    auto created = harness.create(ItemSnapshot::make(folderTemplate), ItemField::filename);
    // The first create must have won before the second one starts.
    EXPECT_THAT(harness.drain(), IsEmpty());
    // The same template again asks for a name the first create now holds. It fails with
    // filenameCollision and reports the filename field as still pending.
    auto clash = harness.create(ItemSnapshot::make(folderTemplate), ItemField::filename);
    EXPECT_THAT(harness.drain(), IsEmpty());
    auto folderItem = std::get<0>(created->first());
    ASSERT_NE(folderItem, nullptr);
    EXPECT_TRUE(folderItem->isFolder());
    EXPECT_EQ(std::get<3>(clash->first())->code, FileProviderErrorCode::filenameCollision);
    EXPECT_EQ(std::get<1>(clash->first()), ItemField::filename);  // still pending

    auto properties = ItemProperties::of(*folderItem);
    properties.filename = "Renamed";
    // A modify carries the item's current version, which the create's answer supplies.
    auto modified = harness.modify(ItemSnapshot::make(properties), *folderItem->itemVersion(), ItemField::filename);
    EXPECT_THAT(harness.drain(), IsEmpty());
    EXPECT_EQ(std::get<0>(modified->first())->filename(), "Renamed");

    auto removed = harness.remove(folderItem->itemIdentifier(), *folderItem->itemVersion());
    EXPECT_THAT(harness.drain(), IsEmpty());
    // A successful remove answers with no error.
    EXPECT_FALSE(std::get<0>(removed->first()).has_value());
    EXPECT_FALSE(tree->exists(folderItem->itemIdentifier()));
}

TEST_F(FileProviderInMemoryExtension, ModifyRefusesWhatAServerWouldRefuseAndChangesNothing) {
    auto docs = tree->addFolder(kRootContainer, "Docs");
    auto file = tree->addFile(kRootContainer, "a.txt", "a");
    auto other = tree->addFile(kRootContainer, "b.txt", "b");
    tree->addFile(docs, "a.txt", "in docs");
    // Each row names a new parent and filename for a modify, and the error domain and code it must
    // fail with.
    struct Case {
        const char* name;
        ItemId parent;
        std::string filename;
        std::string domain;
        long code;
    };
    const Case cases[] = {
        {"new parent not there", "no-such-folder", "a.txt", kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem},
        {"new parent is a file", other, "a.txt", kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem},
        // The server refuses to replace the item there, which the real
        // extension reports as a name collision.
        {"rename onto a sibling's name", kRootContainer, "b.txt", kFileProviderErrorDomain,
         FileProviderErrorCode::filenameCollision},
        {"move onto a name taken in the new folder", docs, "a.txt", kFileProviderErrorDomain,
         FileProviderErrorCode::filenameCollision},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ItemProperties properties;
        properties.identifier = file;
        properties.parent = row.parent;
        properties.filename = row.filename;
        properties.contentType = ContentType::data();
        // An empty version is enough here: every row has to be refused whatever the version.
        auto call = harness.modify(ItemSnapshot::make(properties), ItemVersion{}, ItemField::filename);
        EXPECT_THAT(harness.drain(), IsEmpty());
        // A refused modify gives back no item, leaves the filename pending and carries the error.
        auto [item, pending, refetch, error] = call->first();
        EXPECT_EQ(item, nullptr);
        EXPECT_EQ(pending, ItemField::filename);
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->is(row.domain, row.code)) << error->domain << " " << error->code;
    }
    // Nothing moved or was renamed: the root still holds its three items and lists the same names.
    EXPECT_THAT(tree->children(kRootContainer), UnorderedElementsAre(docs, file, other));
    auto listing = harness.enumerateItems(kRootContainer);
    EXPECT_THAT(harness.drain(), IsEmpty());
    std::vector<std::string> names;
    for (const auto& item : listing->items()) names.push_back(item->filename());
    EXPECT_THAT(names, ElementsAre("Docs", "a.txt", "b.txt"));
}

// Once the task pool is shut down, every call is answered synchronously inside the call itself.
// Fetches and enumerations fail with userCancelled, and each anchor request gets one answer with
// no anchor. Nothing is left for drain() afterwards.
TEST_F(FileProviderInMemoryExtension, APoolThatTakesNoMoreTasksAnswersEachCallAtOnce) {
    auto file = tree->addFile(kRootContainer, "f.txt", "x");
    harness.tasks().shutdown();
    auto fetch = harness.fetchContents(file);
    auto trash = harness.enumerateItems(kTrashContainer);
    auto trashChanges = harness.enumerateChanges(kTrashContainer);
    auto trashAnchor = harness.currentSyncAnchor(kTrashContainer);
    auto rootAnchor = harness.currentSyncAnchor(kRootContainer);
    // Answered inside the calls, each exactly once.
    ASSERT_EQ(fetch->count(), 1u);
    EXPECT_TRUE(std::get<2>(fetch->first())->is(kCocoaErrorDomain, CocoaErrorCode::userCancelled));
    ASSERT_TRUE(trash->error().has_value());
    EXPECT_EQ(trash->error()->code, CocoaErrorCode::userCancelled);
    ASSERT_TRUE(trashChanges->error().has_value());
    EXPECT_EQ(trashChanges->error()->code, CocoaErrorCode::userCancelled);
    ASSERT_EQ(trashAnchor->count(), 1u);
    EXPECT_FALSE(std::get<0>(trashAnchor->first()).has_value());
    ASSERT_EQ(rootAnchor->count(), 1u);
    EXPECT_FALSE(std::get<0>(rootAnchor->first()).has_value());
    EXPECT_THAT(harness.drain(), IsEmpty());
}

}  // namespace
}  // namespace nimbuscrate::fp::testing
