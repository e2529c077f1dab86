// The extension's entries through the real file-server client to the local
// service's WebDAV server, one run per entry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fileprovider/ExtensionErrors.h"
#include "fileprovider/FileProviderExtension.h"
#include "fileprovider/FileProviderItem.h"
#include "fileprovider/OcisFileServer.h"
#include "platform/defaults/Defaults.h"
#include "platform/fileprovider/testing/ExtensionHarness.h"
#include "platform/http/HttpTransport.h"
#include "shared/session/DesktopSession.h"
#include "shared/session/KeychainStore.h"
#include "shared/session/OAuthClient.h"
#include "shared/session/OcisClient.h"
#include "shared/session/PlainOnlyDriveService.h"
#include "shared/session/TokenProvider.h"
#include "tests/fileprovider/ExtensionTestSupport.h"
#include "tests/support/ExtensionServicesFixture.h"
#include "tools/localservice/LocalService.h"

namespace nimbuscrate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Collects filenames in the observer's order, for matching with ElementsAre or
// UnorderedElementsAre.
std::vector<std::string> filenames(const std::vector<fp::ItemPtr>& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item->filename());
    return names;
}

// The drive_, data_, service_, mapping_ and davRequests members used below come from
// ExtensionServicesFixture.
class ExtensionEndToEndTest : public ExtensionServicesFixture {
protected:
    // The harness, and with it the extension, is destroyed in the derived destructor body, which
    // runs before any base fixture member is destroyed.
    ~ExtensionEndToEndTest() override { harness_.reset(); }

    fp::testing::ExtensionHarness& harness() {
        // Built once per test, on first use, from the fixture's extensionFactory.
        if (!harness_) harness_ = std::make_unique<fp::testing::ExtensionHarness>(extensionFactory());
        return *harness_;
    }

    // Each request goes through the HTTP client to the local service, hence the longer 60-second
    // drain limit.
    void expectDrained() { EXPECT_THAT(harness().drain(std::chrono::seconds(60)), IsEmpty()); }

    std::string fileId(const std::string& path) { return service_.fileId("d1", path).value_or("<none>"); }

    // Lists the root so that its children are stored, as the system does first.
    std::shared_ptr<fp::testing::RecordingEnumerationObserver> listRoot() {
        auto observer = harness().enumerateItems(fp::kRootContainer);
        expectDrained();
        return observer;
    }

    std::unique_ptr<fp::testing::ExtensionHarness> harness_;
};

TEST_F(ExtensionEndToEndTest, ListsFoldersStoresThemAndLooksTheirItemsUp) {
    writeFile(drive_ / "Docs" / "a.txt", "alpha");
    writeFile(drive_ / "top.txt", "top");
    auto root = listRoot();
    ASSERT_FALSE(root->error()) << root->error()->localizedDescription();
    EXPECT_THAT(filenames(root->items()), UnorderedElementsAre("Docs", "top.txt"));
    // Lookup by server file id works here only because listRoot stored the root's children.
    auto lookup = harness().item(fileId("/Docs"));
    auto [docs, error] = lookup->first();
    ASSERT_TRUE(docs) << error->localizedDescription();
    EXPECT_TRUE(docs->isFolder());
    // The parent is reported as the root container, not as a server id.
    EXPECT_EQ(docs->parentItemIdentifier(), fp::kRootContainer);

    auto inside = harness().enumerateItems(fileId("/Docs"));
    expectDrained();
    EXPECT_THAT(filenames(inside->items()), ElementsAre("a.txt"));
    EXPECT_EQ(inside->items()[0]->itemIdentifier(), fileId("/Docs/a.txt"));
    // 5 is the length of "alpha".
    EXPECT_EQ(inside->items()[0]->documentSize(), std::optional<std::int64_t>(5));
}

TEST_F(ExtensionEndToEndTest, ChangesReportTheFreshListingAndWhatLeftTheFolder) {
    writeFile(drive_ / "stays.txt", "1");
    writeFile(drive_ / "goes.txt", "2");
    listRoot();
    // The id is captured before removal, because afterwards the service no longer knows the path.
    const std::string gone = fileId("/goes.txt");
    // (new.txt is written first so that it cannot take over the removed file's inode.)
    writeFile(drive_ / "new.txt", "3");
    std::filesystem::remove(drive_ / "goes.txt");
    // The anchor handed in is not a time anchor; the change listing must still be complete.
    auto changes = harness().enumerateChanges(fp::kRootContainer, bytesOf("whatever"));
    expectDrained();
    ASSERT_FALSE(changes->error()) << changes->error()->localizedDescription();
    EXPECT_THAT(filenames(changes->updated()), UnorderedElementsAre("stays.txt", "new.txt"));
    // The removed file is reported under its old id and dropped from the store.
    EXPECT_THAT(changes->deleted(), ElementsAre(gone));
    EXPECT_FALSE(mapping_.item(gone));
}

TEST_F(ExtensionEndToEndTest, FetchesContentsIntoAFileOfTheirOwn) {
    writeFile(drive_ / "report.pdf", "%PDF-1.4 contents");
    listRoot();
    auto call = harness().fetchContents(fileId("/report.pdf"));
    expectDrained();
    auto [file, item, error] = call->first();
    ASSERT_FALSE(error) << error->localizedDescription();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename(), "report.pdf");
    EXPECT_EQ(readFile(*file), "%PDF-1.4 contents");
    // Progress ends at 100 completed units.
    EXPECT_EQ(call->progress->completedUnitCount(), 100);
    // The fetched file sits in a directory of its own, so removing that parent cleans up
    // everything the fetch made.
    std::filesystem::remove_all(file->parent_path());
}

TEST_F(ExtensionEndToEndTest, FetchesThumbnailsOfImagesOnly) {
    writeFile(drive_ / "photo.png", kTinyPNG);
    writeFile(drive_ / "notes.txt", "text");
    listRoot();
    auto call = harness().fetchThumbnails({fileId("/photo.png")});
    expectDrained();
    // The completion for photo.png must carry data and no error.
    auto [id, data, error] = call.perItem->first();
    ASSERT_FALSE(error) << error->localizedDescription();
    ASSERT_TRUE(data);
    ASSERT_GE(data->size(), 8u);
    // The first bytes must match the PNG signature, so image data came back, not text.
    EXPECT_EQ(std::string(data->begin(), data->begin() + 4), "\x89PNG");
    // The overall completion reports no error.
    EXPECT_FALSE(std::get<0>(call.done->first()));
    // Exactly one thumbnail request reached the service.
    EXPECT_EQ(service_.requests().matching("GET", "/v1/thumbnail").size(), 1u);
}

TEST_F(ExtensionEndToEndTest, CreatesFoldersAndFilesWithoutReplacingAnything) {
    listRoot();
    TemplateSpec folder;
    folder.filename = "New Folder";
    folder.contentType = fp::ContentType::folder();
    auto madeFolder = harness().create(makeTemplate(folder), fp::ItemField::filename);
    expectDrained();
    auto folderItemMade = std::get<0>(madeFolder->first());
    ASSERT_TRUE(folderItemMade) << std::get<3>(madeFolder->first())->localizedDescription();
    EXPECT_TRUE(std::filesystem::is_directory(drive_ / "New Folder"));
    EXPECT_EQ(folderItemMade->itemIdentifier(), fileId("/New Folder"));
    // The folder is made with a single MKCOL.
    EXPECT_EQ(davRequests("MKCOL").size(), 1u);

    TemplateSpec file;
    file.parent = folderItemMade->itemIdentifier();
    file.filename = "a b.txt";
    file.modified = std::optional<Date>(Date::fromUnixSeconds(1'600'000'000));
    auto local = data_ / "local" / "a b.txt";
    writeFile(local, "written");
    // The file goes into the new folder with contents; empty.txt is created with only the filename
    // field and must end up zero bytes on the server.
    auto madeFile = harness().create(makeTemplate(file), fp::ItemField::contents, local);
    TemplateSpec empty;
    empty.filename = "empty.txt";
    auto madeEmpty = harness().create(makeTemplate(empty), fp::ItemField::filename);
    expectDrained();
    ASSERT_TRUE(std::get<0>(madeFile->first())) << std::get<3>(madeFile->first())->localizedDescription();
    ASSERT_TRUE(std::get<0>(madeEmpty->first())) << std::get<3>(madeEmpty->first())->localizedDescription();
    EXPECT_EQ(readFile(drive_ / "New Folder" / "a b.txt"), "written");
    EXPECT_EQ(std::filesystem::file_size(drive_ / "empty.txt"), 0u);
    auto puts = davRequests("PUT");
    ASSERT_EQ(puts.size(), 2u);
    // Every PUT carries If-None-Match: *, so an existing file on the server is never replaced.
    for (const auto& put : puts) EXPECT_EQ(put.header("If-None-Match"), "*") << put.path;
    EXPECT_EQ(mapping_.item(std::get<0>(madeFile->first())->itemIdentifier())->parentID,
              folderItemMade->itemIdentifier());
    // The root appears twice, once for New Folder and once for empty.txt, and the new folder once
    // for its file; UnorderedElementsAre needs both root entries.
    EXPECT_THAT(harness().manager().signalled(),
                UnorderedElementsAre(fp::kRootContainer, folderItemMade->itemIdentifier(), fp::kRootContainer));
}

TEST_F(ExtensionEndToEndTest, ACreateOverAnItemNotYetListedIsRefusedAndBothCopiesStay) {
    listRoot();
    // Items that arrived on the server after the listing.
    writeFile(drive_ / "theirs.txt", "the server's");
    std::filesystem::create_directories(drive_ / "Their Folder");
    struct Case {
        const char* name;
        std::string filename;
        bool folder;
        bool withContents;
    };
    // Each kind of new item is tried over both an existing file and an existing folder.
    const Case cases[] = {
        {"file with contents over a file", "theirs.txt", false, true},
        {"empty file over a file", "theirs.txt", false, false},
        {"folder over a file", "theirs.txt", true, false},
        {"file with contents over a folder", "Their Folder", false, true},
        {"folder over a folder", "Their Folder", true, false},
    };
    auto local = data_ / "local" / "mine.txt";
    writeFile(local, "mine");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemplateSpec spec;
        spec.filename = c.filename;
        if (c.folder) spec.contentType = fp::ContentType::folder();
        // The contents field is passed even when no local file is given.
        auto call = harness().create(makeTemplate(spec), fp::ItemField::contents,
                                     c.withContents ? std::optional(local) : std::nullopt);
        expectDrained();
        auto [item, pending, refetch, error] = call->first();
        EXPECT_FALSE(item);
        // The refused create reports contents as still pending.
        EXPECT_EQ(pending, fp::ItemField::contents);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(fp::kFileProviderErrorDomain, -1001)) << error->localizedDescription();
    }
    EXPECT_EQ(readFile(drive_ / "theirs.txt"), "the server's");
    EXPECT_TRUE(std::filesystem::is_directory(drive_ / "Their Folder"));
    EXPECT_TRUE(std::filesystem::is_empty(drive_ / "Their Folder"));
    EXPECT_EQ(readFile(local), "mine");
    for (const auto& put : davRequests("PUT")) EXPECT_EQ(put.header("If-None-Match"), "*");
    // Three PUTs (the two file cases over theirs.txt and the file over Their Folder) and two
    // MKCOLs (the folder cases), each refused by the server.
    EXPECT_EQ(davRequests("PUT").size(), 3u);
    EXPECT_EQ(davRequests("MKCOL").size(), 2u);
    // Nothing was created, so no container is signalled.
    EXPECT_THAT(harness().manager().signalled(), IsEmpty());
}

TEST_F(ExtensionEndToEndTest, ModifiesByMovingThenUploadingToTheNewPlace) {
    writeFile(drive_ / "Old.txt", "old");
    writeFile(drive_ / "Dest" / "keep.txt", "k");
    listRoot();
    auto stored = mapping_.item(fileId("/Old.txt"));
    ASSERT_TRUE(stored);
    auto local = data_ / "local" / "New.txt";
    writeFile(local, "new contents");
    // The system's item has the new name and the /Dest parent, the version comes from the stored
    // row, and name, parent and contents are all marked changed.
    auto call = harness().modify(systemItem(*stored, "New.txt", fileId("/Dest")), fileProviderItemVersion(*stored),
                                 fp::ItemField::filename | fp::ItemField::parentItemIdentifier | fp::ItemField::contents,
                                 local);
    expectDrained();
    auto [item, pending, refetch, error] = call->first();
    ASSERT_TRUE(item) << error->localizedDescription();
    EXPECT_EQ(item->filename(), "New.txt");
    EXPECT_EQ(item->parentItemIdentifier(), fileId("/Dest"));
    EXPECT_FALSE(std::filesystem::exists(drive_ / "Old.txt"));
    EXPECT_EQ(readFile(drive_ / "Dest" / "New.txt"), "new contents");
    auto moves = davRequests("MOVE");
    ASSERT_EQ(moves.size(), 1u);
    // The MOVE sends Overwrite: F, so an existing item at the destination is never replaced.
    EXPECT_EQ(moves[0].header("Overwrite"), "F");
    // The new contents are uploaded once, to the new place.
    EXPECT_EQ(davRequests("PUT").size(), 1u);
    // The old parent (root) is signalled before the new one (Dest).
    EXPECT_THAT(harness().manager().signalled(), ElementsAre(fp::kRootContainer, fileId("/Dest")));
}

TEST_F(ExtensionEndToEndTest, DeletesOnTheServerAndForgetsTheItem) {
    writeFile(drive_ / "Folder" / "inside.txt", "x");
    listRoot();
    const std::string folder = fileId("/Folder");
    // What the folder holds was listed: it goes with the folder.
    harness().enumerateItems(folder);
    expectDrained();
    auto call = harness().remove(folder, {});
    expectDrained();
    auto error = std::get<0>(call->first());
    ASSERT_FALSE(error) << error->localizedDescription();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "Folder"));
    // The folder's row is removed along with the folder on the server.
    EXPECT_FALSE(mapping_.item(folder));
    // Only the deleted folder's parent is signalled.
    EXPECT_THAT(harness().manager().signalled(), ElementsAre(fp::kRootContainer));
}

}  // namespace
}  // namespace nimbuscrate::testing
