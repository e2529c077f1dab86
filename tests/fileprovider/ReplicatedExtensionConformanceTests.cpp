// What every extension the system runs must do alike: the in-memory one the
// host's tests stand on, and the real extension over the file-server client
// against the local service's WebDAV server on 127.0.0.1. Each case runs
// against both, so that the stand-in cannot drift from the real code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fileprovider/testing/ExtensionHarness.h"
#include "platform/fileprovider/testing/InMemoryExtension.h"
#include "tests/support/ExtensionServicesFixture.h"
#include "tests/support/LocalServiceFixture.h"

namespace nimbuscrate::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Upper bound for each drain; expectDrained fails the test if drain still returns anything after
// this long, so a hung call fails rather than blocking the run.
constexpr auto kDrainTimeout = std::chrono::seconds(60);

// The in-memory extension; the server's side is its tree.
class InMemoryImplementation : public ::testing::Test {
protected:
    // The scratch directory is made before the default member initialisers run, so the harness
    // factory below can place downloads under it.
    InMemoryImplementation() : scratch_(makeTemporaryDirectory("nc-conformance-memory")) {}
    // The harness and its extension are reset before the scratch directory is removed; a failed
    // removal is ignored so teardown never throws.
    ~InMemoryImplementation() override {
        harness_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

    // Valid from construction until the destructor resets the pointer.
    fp::testing::ExtensionHarness& harness() { return *harness_; }

    // ---- the server's side, by path below the root ("Docs/a.txt")
    void serverFolder(const std::string& path) { ids_[path] = tree_->addFolder(parentOf(path), nameOf(path)); }
    // The parent must already have been added through these helpers (or be the root), since
    // parentOf looks it up; the new identifier is recorded under the full path for serverId.
    void serverFile(const std::string& path, const std::string& contents) {
        ids_[path] = tree_->addFile(parentOf(path), nameOf(path), contents);
    }
    // The path's entry stays in ids_, so serverId still answers the removed item's identifier
    // afterwards.
    void serverRemove(const std::string& path) { tree_->removeItem(serverId(path)); }
    // Throws std::out_of_range for a path never added, unlike the real implementation, which
    // answers a placeholder.
    fp::ItemId serverId(const std::string& path) { return ids_.at(path); }

private:
    // Text after the last slash: "Docs/a.txt" gives "a.txt"; with no slash, npos + 1 wraps to 0
    // and "top.txt" is kept whole.
    static std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
    // A path with no slash sits in the root container; otherwise the prefix ("Docs" for
    // "Docs/a.txt") must have been added first.
    fp::ItemId parentOf(const std::string& path) {
        auto slash = path.find_last_of('/');
        return slash == std::string::npos ? fp::kRootContainer : ids_.at(path.substr(0, slash));
    }

    // Declared before tree_ and harness_, so it is initialised before the factory lambda can read
    // it.
    std::filesystem::path scratch_;
    // Set only when the harness calls the factory; the server-side helpers dereference it, so they
    // rely on that call having happened.
    std::shared_ptr<fp::testing::InMemoryExtension> tree_;
    // The factory keeps a pointer to the extension it hands out, so tests can change the server
    // side behind the extension's back.
    std::unique_ptr<fp::testing::ExtensionHarness> harness_ =
        std::make_unique<fp::testing::ExtensionHarness>([this](fp::ExtensionEnvironment environment) -> fp::ExtensionPtr {
            tree_ = std::make_shared<fp::testing::InMemoryExtension>(std::move(environment), scratch_ / "downloads");
            return tree_;
        });
    // Full path to identifier, filled by serverFolder and serverFile.
    std::map<std::string, fp::ItemId> ids_;
};

// The real extension; the server's side is the local service's drive folder.
class RealImplementation : public ExtensionServicesFixture {
protected:
    // The harness, and the extension it runs, go before the ExtensionServicesFixture base is torn
    // down.
    ~RealImplementation() override { harness_.reset(); }

    fp::testing::ExtensionHarness& harness() { return *harness_; }

    // create_directories also makes missing parents, so here, unlike the in-memory side, order of
    // setup is not needed.
    void serverFolder(const std::string& path) { std::filesystem::create_directories(drive_ / path); }
    void serverFile(const std::string& path, const std::string& contents) { writeFile(drive_ / path, contents); }
    // remove_all takes the folder's contents with it.
    void serverRemove(const std::string& path) { std::filesystem::remove_all(drive_ / path); }
    fp::ItemId serverId(const std::string& path) { return service_.fileId("d1", "/" + path).value_or("<none>"); }

private:
    std::unique_ptr<fp::testing::ExtensionHarness> harness_ =
        std::make_unique<fp::testing::ExtensionHarness>(extensionFactory());
};

// Each typed test derives from one implementation fixture and reaches its helpers through this->,
// as they live in a dependent base.
template <class Implementation>
class ReplicatedExtensionConformance : public Implementation {
protected:
    fp::testing::ExtensionHarness& h() { return this->harness(); }
    // Every call helper drains before reading results, so answers have been delivered when first()
    // is read.
    void expectDrained() { EXPECT_THAT(h().drain(kDrainTimeout), IsEmpty()); }

    // One listing of a container, drained and checked to have succeeded.
    std::vector<fp::ItemPtr> list(const fp::ItemId& container) {
        auto observer = h().enumerateItems(container);
        expectDrained();
        // gtest builds the streamed message only when the check fails, so error() is dereferenced
        // only when it holds an error.
        EXPECT_FALSE(observer->error()) << observer->error()->localizedDescription();
        EXPECT_TRUE(observer->finished());
        // Items are returned even after a failure, so callers check sizes or names themselves.
        return observer->items();
    }
    // Filenames in the order the enumeration delivered them; ElementsAre checks elsewhere depend
    // on this order.
    static std::vector<std::string> names(const std::vector<fp::ItemPtr>& items) {
        std::vector<std::string> result;
        for (const auto& item : items) result.push_back(item->filename());
        return result;
    }

    fp::ItemPtr lookUp(const fp::ItemId& identifier) {
        auto call = h().item(identifier);
        expectDrained();
        // Read the first answer: an item, or null with an error.
        auto [item, error] = call->first();
        // The ternary keeps the message from dereferencing an absent error when neither came back.
        EXPECT_TRUE(item) << (error ? error->localizedDescription() : "no item and no error");
        return item;
    }

    std::string fetch(const fp::ItemId& identifier) {
        auto call = h().fetchContents(identifier);
        expectDrained();
        auto [file, item, error] = call->first();
        // As in list, the description is only built when an error is present.
        EXPECT_FALSE(error) << error->localizedDescription();
        // A sentinel string makes the caller's comparison fail instead of dereferencing a null
        // file.
        if (!file) return "<no file>";
        EXPECT_EQ(item->itemIdentifier(), identifier);
        // A download of its own, named after the item.
        EXPECT_EQ(file->filename(), item->filename());
        std::string contents = readFile(*file);
        std::error_code ignored;
        // Each download sits in a directory of its own, which is removed so no earlier download
        // remains for a later fetch.
        std::filesystem::remove_all(file->parent_path(), ignored);
        return contents;
    }

    // Writing the same name again overwrites it; the collision cases reuse "new" on every row.
    std::filesystem::path localFile(const std::string& name, const std::string& contents) {
        auto path = local_ / name;
        writeFile(path, contents);
        return path;
    }

    // The placeholder identifier "new" must be replaced by the implementation;
    // CreatesAFolderAndAFileInIt checks it was.
    static fp::ItemPtr newItem(const fp::ItemId& parent, const std::string& filename, bool folder) {
        fp::ItemProperties properties;
        properties.identifier = "new";
        properties.parent = parent;
        properties.filename = filename;
        properties.contentType = folder ? fp::ContentType::folder() : fp::ContentType::data();
        return fp::ItemSnapshot::make(properties);
    }
    // Keeps every other property of item, its version among them, and changes only where it lives
    // and what it is called.
    static fp::ItemPtr changed(const fp::ItemPtr& item, const fp::ItemId& parent, const std::string& filename) {
        auto properties = fp::ItemProperties::of(*item);
        properties.parent = parent;
        properties.filename = filename;
        return fp::ItemSnapshot::make(properties);
    }

    // The written item of a successful create or modify.
    static fp::ItemPtr written(const std::shared_ptr<fp::testing::WriteCall>& call) {
        // The four parts of a write's first answer: written item, fields still pending, refetch,
        // error.
        auto [item, pending, refetch, error] = call->first();
        EXPECT_TRUE(item) << (error ? error->localizedDescription() : "no item and no error");
        // Zero pending fields means every requested field was applied.
        EXPECT_EQ(pending, 0u);
        return item;
    }

    ~ReplicatedExtensionConformance() override {
        std::error_code ignored;
        std::filesystem::remove_all(local_, ignored);
    }

    // A fresh directory per test for files handed to create and modify.
    std::filesystem::path local_ = makeTemporaryDirectory("nc-conformance-local");
};

using Implementations = ::testing::Types<InMemoryImplementation, RealImplementation>;

class ImplementationNames {
public:
    template <class T>
    static std::string GetName(int) {
        // Any type other than the in-memory one is named "Real".
        return std::is_same_v<T, InMemoryImplementation> ? "InMemory" : "Real";
    }
};

// Each TYPED_TEST below runs once per type in Implementations.
TYPED_TEST_SUITE(ReplicatedExtensionConformance, Implementations, ImplementationNames);

// The root is looked up without a prior listing; a missing identifier must give noSuchItem both
// from item() and from enumerator().
TYPED_TEST(ReplicatedExtensionConformance, LooksUpTheRootAndRefusesAMissingItem) {
    auto root = this->lookUp(fp::kRootContainer);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isFolder());
    EXPECT_EQ(root->itemIdentifier(), fp::kRootContainer);

    auto missing = this->h().item("no-such-item");
    this->expectDrained();
    auto [item, error] = missing->first();
    EXPECT_FALSE(item);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::noSuchItem))
        << error->localizedDescription();

    std::optional<fp::Error> refused;
    // enumerator refuses at once through its out-parameter, with nothing to drain.
    EXPECT_FALSE(this->h().enumerator("no-such-item", &refused));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::noSuchItem));
}

TYPED_TEST(ReplicatedExtensionConformance, ListsAFolderAndTheFolderBelowIt) {
    this->serverFolder("Docs");
    this->serverFile("Docs/a.txt", "alpha");
    this->serverFile("top.txt", "top");

    auto root = this->list(fp::kRootContainer);
    EXPECT_THAT(this->names(root), UnorderedElementsAre("Docs", "top.txt"));
    for (const auto& item : root) {
        EXPECT_EQ(item->parentItemIdentifier(), fp::kRootContainer);
        EXPECT_EQ(item->isFolder(), item->filename() == "Docs") << item->filename();
        // Identifiers must be the server side's own: the in-memory tree's, or the service's file
        // id.
        EXPECT_EQ(item->itemIdentifier(), this->serverId(item->filename()));
    }
    auto docs = this->lookUp(this->serverId("Docs"));
    ASSERT_TRUE(docs);
    EXPECT_TRUE(docs->isFolder());
    EXPECT_EQ(docs->filename(), "Docs");

    auto inside = this->list(this->serverId("Docs"));
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0]->filename(), "a.txt");
    EXPECT_EQ(inside[0]->itemIdentifier(), this->serverId("Docs/a.txt"));
    EXPECT_EQ(inside[0]->parentItemIdentifier(), this->serverId("Docs"));
    // Five bytes, the length of "alpha".
    EXPECT_EQ(inside[0]->documentSize(), fp::Provided<std::int64_t>(std::optional<std::int64_t>(5)));
    EXPECT_EQ(this->fetch(this->serverId("Docs/a.txt")), "alpha");
}

TYPED_TEST(ReplicatedExtensionConformance, CreatesAFolderAndAFileInIt) {
    this->list(fp::kRootContainer);
    // A folder create asks only for the filename field and passes no contents file.
    auto folderCall = this->h().create(this->newItem(fp::kRootContainer, "New Folder", true), fp::ItemField::filename);
    this->expectDrained();
    auto folder = this->written(folderCall);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isFolder());
    EXPECT_EQ(folder->filename(), "New Folder");
    EXPECT_EQ(folder->parentItemIdentifier(), fp::kRootContainer);
    // The placeholder "new" from newItem must have been replaced.
    EXPECT_NE(folder->itemIdentifier(), "new");

    // A name with a space, which both implementations must carry unchanged.
    auto fileCall = this->h().create(this->newItem(folder->itemIdentifier(), "a b.txt", false),
                                     fp::ItemField::filename | fp::ItemField::contents,
                                     this->localFile("a b.txt", "written"));
    this->expectDrained();
    auto file = this->written(fileCall);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->isFolder());
    EXPECT_EQ(file->filename(), "a b.txt");
    EXPECT_EQ(file->parentItemIdentifier(), folder->itemIdentifier());
    // Seven bytes, the length of "written".
    EXPECT_EQ(file->documentSize(), fp::Provided<std::int64_t>(std::optional<std::int64_t>(7)));

    // The server side began empty, so the root now holds only the new folder.
    EXPECT_THAT(this->names(this->list(fp::kRootContainer)), ElementsAre("New Folder"));
    auto inside = this->list(folder->itemIdentifier());
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0]->itemIdentifier(), file->itemIdentifier());
    EXPECT_EQ(this->fetch(file->itemIdentifier()), "written");
}

TYPED_TEST(ReplicatedExtensionConformance, NewContentsMakeANewContentVersion) {
    this->serverFile("f.txt", "old");
    this->list(fp::kRootContainer);
    auto before = this->lookUp(this->serverId("f.txt"));
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->itemVersion());

    // The version the lookup answered is the base version the change is made against.
    auto call = this->h().modify(before, *before->itemVersion(), fp::ItemField::contents,
                                 this->localFile("f.txt", "new contents"));
    this->expectDrained();
    auto after = this->written(call);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->itemIdentifier(), before->itemIdentifier());
    ASSERT_TRUE(after->itemVersion());
    EXPECT_NE(after->itemVersion()->content, before->itemVersion()->content);
    // Twelve bytes, the length of "new contents".
    EXPECT_EQ(after->documentSize(), fp::Provided<std::int64_t>(std::optional<std::int64_t>(12)));
    EXPECT_EQ(this->fetch(before->itemIdentifier()), "new contents");
}

TYPED_TEST(ReplicatedExtensionConformance, RenamesAndMovesKeepingTheIdentifierAndContents) {
    this->serverFile("old.txt", "kept");
    this->serverFolder("Dest");
    this->list(fp::kRootContainer);
    auto item = this->lookUp(this->serverId("old.txt"));
    ASSERT_TRUE(item);
    const fp::ItemId id = item->itemIdentifier();
    const fp::ItemId dest = this->serverId("Dest");

    // Only the filename field is marked changed; the parent stays the root.
    auto renameCall = this->h().modify(this->changed(item, fp::kRootContainer, "new.txt"), *item->itemVersion(),
                                       fp::ItemField::filename);
    this->expectDrained();
    auto renamed = this->written(renameCall);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->filename(), "new.txt");
    EXPECT_EQ(renamed->itemIdentifier(), id);
    EXPECT_THAT(this->names(this->list(fp::kRootContainer)), UnorderedElementsAre("Dest", "new.txt"));

    // The base version comes from the rename's answer, the latest the test has seen, and only the
    // parent field is marked changed.
    auto moveCall = this->h().modify(this->changed(renamed, dest, "new.txt"), *renamed->itemVersion(),
                                     fp::ItemField::parentItemIdentifier);
    this->expectDrained();
    auto moved = this->written(moveCall);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parentItemIdentifier(), dest);
    EXPECT_EQ(moved->itemIdentifier(), id);
    EXPECT_THAT(this->names(this->list(fp::kRootContainer)), ElementsAre("Dest"));
    auto inDest = this->list(dest);
    ASSERT_EQ(inDest.size(), 1u);
    EXPECT_EQ(inDest[0]->itemIdentifier(), id);
    EXPECT_EQ(inDest[0]->filename(), "new.txt");
    EXPECT_EQ(this->fetch(id), "kept");
}

TYPED_TEST(ReplicatedExtensionConformance, DeletesAFolderWithWhatIsInIt) {
    this->serverFolder("Folder");
    this->serverFile("Folder/inside.txt", "x");
    this->serverFile("stays.txt", "y");
    this->list(fp::kRootContainer);
    auto folder = this->lookUp(this->serverId("Folder"));
    ASSERT_TRUE(folder);
    // What it holds was listed, as before any removal through the mount.
    this->list(folder->itemIdentifier());

    // The first element of a removal's answer is its error, empty on success.
    auto call = this->h().remove(folder->itemIdentifier(), *folder->itemVersion());
    this->expectDrained();
    auto error = std::get<0>(call->first());
    EXPECT_FALSE(error) << error->localizedDescription();
    EXPECT_THAT(this->names(this->list(fp::kRootContainer)), ElementsAre("stays.txt"));

    // After removal the folder's identifier must answer noSuchItem, not a stale item.
    auto gone = this->h().item(folder->itemIdentifier());
    this->expectDrained();
    auto [item, lookupError] = gone->first();
    EXPECT_FALSE(item);
    ASSERT_TRUE(lookupError);
    EXPECT_TRUE(lookupError->is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::noSuchItem));
}

TYPED_TEST(ReplicatedExtensionConformance, ATakenNameIsACollisionAndChangesNothing) {
    this->serverFile("taken.txt", "theirs");
    this->serverFolder("Taken Folder");
    this->serverFile("mine.txt", "mine");
    this->list(fp::kRootContainer);
    auto mine = this->lookUp(this->serverId("mine.txt"));
    ASSERT_TRUE(mine);

    struct Case {
        const char* name;
        std::string filename;
        bool folder;
    };
    // A file over a file, a folder over a folder, and a file over a folder: each must be refused
    // as a collision.
    const Case creates[] = {
        {"file over a file", "taken.txt", false},
        {"folder over a folder", "Taken Folder", true},
        {"file over a folder", "Taken Folder", false},
    };
    for (const auto& row : creates) {
        SCOPED_TRACE(row.name);
        // Folders send only the filename, files only contents; the explicit ItemFields gives both
        // branches one type.
        const fp::ItemFields fields = row.folder ? fp::ItemFields(fp::ItemField::filename) : fp::ItemField::contents;
        auto call = this->h().create(this->newItem(fp::kRootContainer, row.filename, row.folder), fields,
                                     row.folder ? std::nullopt : std::optional(this->localFile("new", "new")));
        this->expectDrained();
        auto [item, pending, refetch, error] = call->first();
        EXPECT_FALSE(item);
        // Pending equal to the requested fields means none of them was applied.
        EXPECT_EQ(pending, fields);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::filenameCollision))
            << error->localizedDescription();
    }

    // A rename onto a taken name: the server refuses to replace the item
    // there, and that comes back as a name collision (EEXIST to programs).
    auto rename = this->h().modify(this->changed(mine, fp::kRootContainer, "taken.txt"), *mine->itemVersion(),
                                   fp::ItemField::filename);
    this->expectDrained();
    auto [item, pending, refetch, error] = rename->first();
    EXPECT_FALSE(item);
    // The refused rename leaves its filename field pending.
    EXPECT_EQ(pending, fp::ItemFields(fp::ItemField::filename));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::filenameCollision))
        << error->domain << " " << error->code;

    // Nothing changed: all three items remain under their names.
    EXPECT_THAT(this->names(this->list(fp::kRootContainer)), UnorderedElementsAre("taken.txt", "Taken Folder", "mine.txt"));
    EXPECT_EQ(this->fetch(this->serverId("taken.txt")), "theirs");
    EXPECT_EQ(this->fetch(this->serverId("mine.txt")), "mine");
    // The file-over-folder attempt put nothing into the folder.
    EXPECT_THAT(this->list(this->serverId("Taken Folder")), IsEmpty());
}

TYPED_TEST(ReplicatedExtensionConformance, ChangesReportWhatArrivedAndWhatLeft) {
    this->serverFile("stays.txt", "1");
    this->serverFile("goes.txt", "2");
    this->list(fp::kRootContainer);
    // The anchor is taken after the listing, so only the changes below lie after it.
    auto anchorCall = this->h().currentSyncAnchor(fp::kRootContainer);
    this->expectDrained();
    auto anchor = std::get<0>(anchorCall->first());
    ASSERT_TRUE(anchor);
    const fp::ItemId gone = this->serverId("goes.txt");

    // (arrives.txt is written first so that it cannot take over the removed file's identifier.)
    this->serverFile("arrives.txt", "3");
    // Removed after arrives.txt was written, as the comment above requires.
    this->serverRemove("goes.txt");
    auto changes = this->h().enumerateChanges(fp::kRootContainer, *anchor);
    this->expectDrained();
    ASSERT_FALSE(changes->error()) << changes->error()->localizedDescription();
    ASSERT_TRUE(changes->finished());
    // All changes must arrive in one batch.
    EXPECT_FALSE(changes->moreComing());
    EXPECT_THAT(changes->updatedIdentifiers(), Contains(this->serverId("arrives.txt")));
    // A removed item is reported only as deleted, never as updated.
    EXPECT_THAT(changes->updatedIdentifiers(), Not(Contains(gone)));
    EXPECT_THAT(changes->deleted(), ElementsAre(gone));
    ASSERT_TRUE(changes->anchor());
    // The answer carries a fresh, non-empty anchor for the next enumeration.
    EXPECT_FALSE(changes->anchor()->empty());

    // What the changes reported is what the next listing shows.
    EXPECT_THAT(this->names(this->list(fp::kRootContainer)), UnorderedElementsAre("stays.txt", "arrives.txt"));
}

}  // namespace
}  // namespace nimbuscrate::testing
