#include "platform/fileprovider/host/Replica.h"

#include <sqlite3.h>

#include <cerrno>

#include "platform/core/PlatformError.h"
#include "platform/fileprovider/host/DomainMount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <functional>

namespace nimbuscrate::fp::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

ItemPtr item(const ItemId& id, const ItemId& parent, const std::string& name, bool folder = false,
             const std::string& version = "1") {
    ItemProperties properties;
    properties.identifier = id;
    properties.parent = parent;
    properties.filename = name;
    properties.contentType = folder ? ContentType::folder() : ContentType::data();
    properties.documentSize = folder ? std::optional<std::int64_t>() : std::optional<std::int64_t>(10);
    properties.capabilities = Capability::allowsReading;
    properties.version = ItemVersion{Bytes(version.begin(), version.end()), Bytes(version.begin(), version.end())};
    return ItemSnapshot::make(properties);
}

std::vector<std::string> names(const std::vector<ReplicaNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node.name);
    return out;
}

TEST(FileProviderHostReplica, ListingReplacesChildrenAndKeepsInodesByIdentifier) {
    Replica replica;
    replica.replaceChildren(kRootInode, {item("a", kRootContainer, "a.txt"), item("d", kRootContainer, "Docs", true)},
                            SyncAnchor{'1'}, 0);
    auto a = replica.inodeOf("a");
    ASSERT_TRUE(a.has_value());
    EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("Docs", "a.txt"));
    EXPECT_TRUE(replica.node(kRootInode)->listed);

    // Relisted: "a" renamed, "d" gone, "n" new.
    replica.replaceChildren(kRootInode, {item("a", kRootContainer, "renamed.txt"), item("n", kRootContainer, "new.txt")},
                            SyncAnchor{'2'}, 0);
    EXPECT_EQ(replica.inodeOf("a"), a);
    EXPECT_FALSE(replica.inodeOf("d").has_value());
    EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("new.txt", "renamed.txt"));
    EXPECT_FALSE(replica.child(kRootInode, "a.txt").has_value());
}

TEST(FileProviderHostReplica, ItemsWhoseNamesNoFolderCanShowAreLeftOutOfListingsAndChanges) {
    const std::string refused[] = {"", ".", "..", "a/b", "../../escape", std::string("a\0b", 3), std::string(256, 'x')};
    for (const auto& name : refused) {
        SCOPED_TRACE("name of " + std::to_string(name.size()) + " bytes: " + name);
        Replica replica;
        replica.replaceChildren(kRootInode,
                                {item("bad", kRootContainer, name), item("ok", kRootContainer, std::string(255, 'y')),
                                 item("d", kRootContainer, "Docs", true)},
                                SyncAnchor{'1'}, 0);
        EXPECT_FALSE(replica.inodeOf("bad").has_value());
        EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("Docs", std::string(255, 'y')));

        // A change that brings the name is left out too, and a known item
        // that takes it goes from the folder.
        Inode docs = *replica.inodeOf("d");
        replica.replaceChildren(docs, {item("inner", "d", "inner.txt")}, SyncAnchor{'1'}, 0);
        replica.applyChanges(docs, {item("new", "d", name), item("inner", "d", name)}, {}, SyncAnchor{'2'}, 0);
        EXPECT_FALSE(replica.inodeOf("new").has_value());
        EXPECT_FALSE(replica.inodeOf("inner").has_value());
        EXPECT_THAT(replica.children(docs), IsEmpty());

        replica.replaceChildren(kRootInode, {item("ok", kRootContainer, name), item("d", kRootContainer, "Docs", true)},
                                SyncAnchor{'3'}, 0);
        EXPECT_FALSE(replica.inodeOf("ok").has_value());
        EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("Docs"));
    }
}

TEST(FileProviderHostReplica, ChangesMoveRenameAndDeleteByIdentifier) {
    Replica replica;
    replica.replaceChildren(kRootInode,
                            {item("f", kRootContainer, "f.txt"), item("d", kRootContainer, "Docs", true),
                             item("g", kRootContainer, "g.txt")},
                            SyncAnchor{'1'}, 0);
    Inode docs = *replica.inodeOf("d");
    replica.replaceChildren(docs, {item("inner", "d", "inner.txt")}, SyncAnchor{'1'}, 0);
    Inode f = *replica.inodeOf("f");

    // "f" moves into Docs and is renamed; the root reports it deleted too,
    // which must not drop the moved node; "g" is deleted; Docs' own child goes with nothing.
    auto invalidations = replica.applyChanges(docs, {item("f", "d", "moved.txt")}, {}, SyncAnchor{'2'}, 0);
    replica.applyChanges(kRootInode, {}, {"f", "g"}, SyncAnchor{'2'}, 0);
    EXPECT_EQ(replica.inodeOf("f"), f);
    EXPECT_EQ(replica.node(f)->parent, docs);
    EXPECT_EQ(replica.relativePath(f), std::filesystem::path("Docs/moved.txt"));
    EXPECT_FALSE(replica.inodeOf("g").has_value());
    EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("Docs"));
    EXPECT_THAT(names(replica.children(docs)), ElementsAre("inner.txt", "moved.txt"));

    // The kernel forgets the old and the new name.
    bool oldName = false, newName = false;
    for (const auto& invalidation : invalidations) {
        if (invalidation.kind == Invalidation::Kind::entry && invalidation.parent == kRootInode && invalidation.name == "f.txt") oldName = true;
        if (invalidation.kind == Invalidation::Kind::entry && invalidation.parent == docs && invalidation.name == "moved.txt") newName = true;
    }
    EXPECT_TRUE(oldName);
    EXPECT_TRUE(newName);
}

TEST(FileProviderHostReplica, DeletingAFolderDeletesEverythingBelowIt) {
    Replica replica;
    replica.replaceChildren(kRootInode, {item("d", kRootContainer, "Docs", true)}, SyncAnchor{'1'}, 0);
    Inode docs = *replica.inodeOf("d");
    replica.replaceChildren(docs, {item("x", "d", "x.txt"), item("sub", "d", "Sub", true)}, SyncAnchor{'1'}, 0);
    replica.replaceChildren(*replica.inodeOf("sub"), {item("y", "sub", "y.txt")}, SyncAnchor{'1'}, 0);
    replica.setMaterialized(*replica.inodeOf("y"), ItemVersion{{'1'}, {'1'}});
    Inode y = *replica.inodeOf("y");

    replica.applyChanges(kRootInode, {}, {"d"}, SyncAnchor{'2'}, 0);
    for (const auto* id : {"d", "x", "sub", "y"}) EXPECT_FALSE(replica.inodeOf(id).has_value()) << id;
    EXPECT_THAT(replica.children(kRootInode), IsEmpty());
    EXPECT_THAT(replica.takeDroppedCaches(), ElementsAre(y));
}

// A folder made here takes the server's folder of its name (its create met
// it) while the replica still shows that folder elsewhere (another device
// moved it there): what was made in the old node goes over to the new one,
// where it is on the server; a name the new one shows already stays its own.
TEST(FileProviderHostReplica, AFolderMadeHereThatTakesAFolderShownElsewhereKeepsWhatWasMadeInIt) {
    Replica replica;
    replica.replaceChildren(kRootInode, {item("f", kRootContainer, "Old", true)}, SyncAnchor{'1'}, 0);
    const Inode old = *replica.inodeOf("f");
    replica.replaceChildren(old, {item("k", "f", "listed.txt")}, SyncAnchor{'1'}, 0);
    std::vector<Invalidation> changes;
    const auto made = replica.addLocal(old, "made.txt", false, Date(), changes);
    const auto twin = replica.addLocal(old, "both.txt", false, Date(), changes);
    const auto folder = replica.addLocal(kRootInode, "New", true, Date(), changes);
    ASSERT_TRUE(made && twin && folder);
    const auto own = replica.addLocal(folder->inode, "both.txt", false, Date(), changes);
    ASSERT_TRUE(own);

    ASSERT_TRUE(replica.update(folder->inode, [](ReplicaNode& node) {
        node.identifier = "f";
        node.pending = 0;
    }, changes));
    EXPECT_FALSE(replica.node(old));
    EXPECT_EQ(replica.inodeOf("f"), folder->inode);
    ASSERT_TRUE(replica.child(folder->inode, "made.txt"));
    EXPECT_EQ(replica.child(folder->inode, "made.txt")->inode, made->inode);
    EXPECT_TRUE(replica.node(made->inode)->pending & PendingWork::create);
    EXPECT_EQ(replica.child(folder->inode, "listed.txt")->identifier, "k");
    EXPECT_EQ(replica.child(folder->inode, "both.txt")->inode, own->inode);
}

TEST(FileProviderHostReplica, FilesChangedHereAreKeptWhenTheirFolderLeaves) {
    // The three ways a folder leaves the replica: deleted in its parent's
    // changes, moved where the replica shows nothing, missing from a
    // listing. A folder gone from the server is made again, with the
    // folders on the way to the changed file (another device removed it
    // while this one changed what is inside); one moved out of sight is
    // still on the server: the changed copy is kept aside.
    using Leave = std::function<void(Replica&)>;
    struct Case {
        std::string how;
        Leave leave;
        bool remade;
    };
    for (const auto& [how, leave, remade] : std::vector<Case>{
             {"deleted", [](Replica& r) { r.applyChanges(kRootInode, {}, {"d"}, SyncAnchor{'2'}, 0); }, true},
             {"moved out of sight",
              [](Replica& r) { r.applyChanges(kRootInode, {item("d", "elsewhere", "Docs", true)}, {}, SyncAnchor{'2'}, 0); },
              false},
             {"not listed", [](Replica& r) { r.replaceChildren(kRootInode, {}, SyncAnchor{'2'}, 0); }, true},
             // Another folder took its name (moved over it elsewhere).
             {"its name taken in a listing",
              [](Replica& r) { r.replaceChildren(kRootInode, {item("e", kRootContainer, "Docs", true)}, SyncAnchor{'2'}, 0); },
              true},
             {"its name taken in changes",
              [](Replica& r) {
                  r.applyChanges(kRootInode, {item("e", kRootContainer, "Docs", true)}, {"d"}, SyncAnchor{'2'}, 0);
              },
              true},
         }) {
        SCOPED_TRACE(how);
        Replica replica;
        replica.replaceChildren(kRootInode, {item("d", kRootContainer, "Docs", true)}, SyncAnchor{'1'}, 0);
        Inode docs = *replica.inodeOf("d");
        replica.replaceChildren(docs, {item("x", "d", "x.txt"), item("sub", "d", "Sub", true)}, SyncAnchor{'1'}, 0);
        Inode sub = *replica.inodeOf("sub");
        replica.replaceChildren(sub, {item("y", "sub", "y.txt")}, SyncAnchor{'1'}, 0);
        Inode x = *replica.inodeOf("x");
        Inode y = *replica.inodeOf("y");
        replica.setMaterialized(x, ItemVersion{{'1'}, {'1'}});
        std::vector<Invalidation> ignored;
        ASSERT_TRUE(replica.update(y, [](ReplicaNode& node) {
            node.dirty = true;
            node.materializedVersion = ItemVersion{{'1'}, {'1'}};
        }, ignored));

        leave(replica);
        // The clean file goes with its folder either way.
        EXPECT_FALSE(replica.inodeOf("x").has_value());
        EXPECT_THAT(replica.takeDroppedCaches(), ElementsAre(x));
        if (remade) {
            // The folders stay where they were, to be created again; the
            // changed file stays in them.
            EXPECT_THAT(replica.takeRemadeFolders(), ElementsAre(docs, sub));
            for (Inode folder : {docs, sub}) {
                auto node = replica.node(folder);
                ASSERT_TRUE(node);
                EXPECT_TRUE(node->pending & PendingWork::create);
                EXPECT_FALSE(node->version);
            }
            EXPECT_EQ(replica.child(sub, "y.txt")->inode, y);
            EXPECT_EQ(replica.child(kRootInode, "Docs")->inode, docs);
            EXPECT_TRUE(replica.takeUnsentCopies().empty());
            continue;
        }
        EXPECT_FALSE(replica.inodeOf("d").has_value());
        EXPECT_FALSE(replica.inodeOf("y").has_value());
        EXPECT_TRUE(replica.takeRemadeFolders().empty());
        // The changed copy is kept under its path.
        auto kept = replica.takeUnsentCopies();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].inode, y);
        EXPECT_EQ(kept[0].path, std::filesystem::path("Docs/Sub/y.txt"));
    }
}

// A file changed here whose item its folder reports deleted is sent again
// as a new item; one moved here is not (its own move, whose answer was lost,
// may have taken the item elsewhere: the move's request tells).
TEST(FileProviderHostReplica, AChangedFileReportedDeletedIsMadeAnewUnlessItWasMovedHere) {
    struct Case {
        std::string what;
        std::uint32_t pending;
        std::uint32_t expected;
    };
    for (const Case& each : std::vector<Case>{
             {"written", PendingWork::contents, PendingWork::create | PendingWork::contents},
             {"renamed and written", PendingWork::contents | PendingWork::move, PendingWork::contents | PendingWork::move},
         }) {
        SCOPED_TRACE(each.what);
        Replica replica;
        replica.replaceChildren(kRootInode, {item("f", kRootContainer, "f.txt")}, SyncAnchor{'1'}, 0);
        const Inode file = *replica.inodeOf("f");
        std::vector<Invalidation> ignored;
        ASSERT_TRUE(replica.update(file, [&](ReplicaNode& node) {
            node.dirty = true;
            node.pending = each.pending;
        }, ignored));
        replica.applyChanges(kRootInode, {}, {"f"}, SyncAnchor{'2'}, 0);
        auto node = replica.node(file);
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(node->pending, each.expected);
        EXPECT_EQ(node->version.has_value(), each.pending == each.expected);
    }
}

TEST(FileProviderHostReplica, ANewContentVersionOutdatesTheCachedCopy) {
    Replica replica;
    replica.replaceChildren(kRootInode, {item("f", kRootContainer, "f.txt", false, "1")}, SyncAnchor{'1'}, 0);
    Inode f = *replica.inodeOf("f");
    replica.setMaterialized(f, ItemVersion{{'1'}, {'1'}});
    replica.applyChanges(kRootInode, {item("f", kRootContainer, "f.txt", false, "2")}, {}, SyncAnchor{'3'}, 0);
    // Kept, but no longer the node's version: the next open downloads.
    EXPECT_EQ(replica.node(f)->materializedVersion, (ItemVersion{{'1'}, {'1'}}));
    EXPECT_NE(replica.node(f)->materializedVersion, replica.node(f)->version);
    EXPECT_THAT(replica.takeDroppedCaches(), IsEmpty());
    // Removed: the copy goes.
    replica.applyChanges(kRootInode, {}, {"f"}, SyncAnchor{'4'}, 0);
    EXPECT_THAT(replica.takeDroppedCaches(), ElementsAre(f));
}

TEST(FileProviderHostReplica, AnItemMovedOutOfSightLeavesTheReplica) {
    Replica replica;
    replica.replaceChildren(kRootInode, {item("f", kRootContainer, "f.txt")}, SyncAnchor{'1'}, 0);
    replica.applyChanges(kRootInode, {item("f", "never-listed-folder", "f.txt")}, {}, SyncAnchor{'2'}, 0);
    EXPECT_FALSE(replica.inodeOf("f").has_value());
    EXPECT_THAT(replica.children(kRootInode), IsEmpty());
}


TEST(FileProviderHostReplica, AMoveSeenAsDeletionThenAdditionKeepsTheInode) {
    Replica replica;
    replica.replaceChildren(kRootInode, {item("f", kRootContainer, "f.txt"), item("d", kRootContainer, "Docs", true)},
                            SyncAnchor{'1'}, 0);
    Inode f = *replica.inodeOf("f");
    Inode docs = *replica.inodeOf("d");
    replica.replaceChildren(docs, {}, SyncAnchor{'1'}, 0);
    // The old folder's changes first: gone from here.
    replica.applyChanges(kRootInode, {}, {"f"}, SyncAnchor{'2'}, 0);
    EXPECT_FALSE(replica.inodeOf("f").has_value());
    // Then the new folder's: here it is, the same node.
    replica.applyChanges(docs, {item("f", "d", "f.txt")}, {}, SyncAnchor{'2'}, 0);
    EXPECT_EQ(replica.inodeOf("f"), f);
    EXPECT_EQ(replica.relativePath(f), std::filesystem::path("Docs/f.txt"));
    // A new item never gets a used inode.
    replica.applyChanges(docs, {item("g", "d", "g.txt")}, {}, SyncAnchor{'3'}, 0);
    EXPECT_NE(replica.inodeOf("g"), f);
    EXPECT_NE(replica.inodeOf("g"), docs);
}


TEST(FileProviderHostReplica, ADatabaseKeepsTheReplicaAcrossRestarts) {
    auto folder = std::filesystem::temp_directory_path() / ("fp-replica-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto database = folder / "replica.sqlite3";
    Inode file = 0, docs = 0, inner = 0;
    {
        Replica replica(database);
        replica.replaceChildren(kRootInode, {item("f", kRootContainer, "f.txt", false, "7"), item("d", kRootContainer, "Docs", true)},
                                SyncAnchor{'4', '2'}, 0);
        docs = *replica.inodeOf("d");
        replica.replaceChildren(docs, {item("i", "d", "inner.txt")}, SyncAnchor{}, 0);
        file = *replica.inodeOf("f");
        inner = *replica.inodeOf("i");
        replica.setMaterialized(file, ItemVersion{{'7'}, {'7'}});
        replica.applyChanges(docs, {}, {"i"}, SyncAnchor{'5'}, 0);
    }
    Replica reopened(database);
    EXPECT_EQ(reopened.inodeOf("f"), file);
    EXPECT_EQ(reopened.inodeOf("d"), docs);
    EXPECT_FALSE(reopened.inodeOf("i").has_value());
    EXPECT_THAT(names(reopened.children(kRootInode)), ElementsAre("Docs", "f.txt"));
    EXPECT_THAT(reopened.children(docs), IsEmpty());
    auto node = *reopened.node(file);
    EXPECT_EQ(node.size, 10);
    EXPECT_EQ(node.materializedVersion, (ItemVersion{{'7'}, {'7'}}));
    EXPECT_EQ(node.version, (ItemVersion{{'7'}, {'7'}}));
    EXPECT_EQ(reopened.node(kRootInode)->anchor, (SyncAnchor{'4', '2'}));
    EXPECT_TRUE(reopened.node(kRootInode)->listed);
    EXPECT_EQ(reopened.node(docs)->anchor, SyncAnchor{'5'});  // an empty anchor is still an anchor
    EXPECT_EQ(reopened.node(docs)->listedAt, 0);  // stale until refreshed
    EXPECT_THAT(reopened.materializedNodes(), ElementsAre(file));
    // New nodes never take an inode handed out before the restart.
    reopened.applyChanges(kRootInode, {item("n", kRootContainer, "n.txt")}, {}, SyncAnchor{'6'}, 0);
    EXPECT_GT(*reopened.inodeOf("n"), inner);

    // A file that is not a database is refused, not half-read.
    std::ofstream(folder / "garbage.sqlite3") << "this is not a database at all, not even close";
    EXPECT_THROW(Replica(folder / "garbage.sqlite3"), std::runtime_error);
    std::filesystem::remove_all(folder);
}


// A create sent for a node removed before its answer, after an earlier
// create of other bytes went out unanswered too: kept across a restart, and
// the server's item either of them made (same name, size and time to the
// second) never shows; other items of that name do.
TEST(FileProviderHostReplica, SentCreatesOutliveARestartAndHideTheItemOfARemovedNode) {
    auto folder = std::filesystem::temp_directory_path() / ("fp-creates-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto database = folder / "replica.sqlite3";
    const Date sentAt = Date::fromUnixSeconds(1'600'000'000.4);
    const Date earlierAt = Date::fromUnixSeconds(1'599'999'990.2);
    Inode made = 0;
    {
        Replica replica(database);
        std::vector<Invalidation> ignored;
        auto node = replica.addLocal(kRootInode, "made.txt", false, Date::now(), ignored);
        ASSERT_TRUE(node);
        made = node->inode;
        replica.recordSentCreate(SentCreate{made, kRootInode, "made.txt", false, 10, sentAt, {{4, earlierAt}}});
        replica.erase(made, ignored, true);
    }
    auto file = [](const std::string& id, std::int64_t size, double modified) {
        ItemProperties properties;
        properties.identifier = id;
        properties.parent = kRootContainer;
        properties.filename = "made.txt";
        properties.contentType = ContentType::data();
        properties.documentSize = std::optional<std::int64_t>(size);
        properties.contentModificationDate = std::optional<Date>(Date::fromUnixSeconds(modified));
        properties.version = ItemVersion{{'1'}, {'1'}};
        return ItemSnapshot::make(properties);
    };
    struct Case {
        const char* what;
        ItemPtr item;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"the item the create made", file("m1", 10, 1'600'000'000), false},
        {"another size", file("m2", 11, 1'600'000'000), true},
        {"another time", file("m3", 10, 1'600'000'002), true},
        {"the item the earlier create made", file("e1", 4, 1'599'999'990), false},
        {"the earlier create's size at the later one's time", file("e2", 4, 1'600'000'000), true},
        {"the later create's size at the earlier one's time", file("e3", 10, 1'599'999'990), true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        Replica reopened(database);
        auto creates = reopened.sentCreates();
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].inode, made);
        EXPECT_EQ(creates[0].name, "made.txt");
        EXPECT_EQ(creates[0].size, 10);
        EXPECT_NEAR(creates[0].modified.unixSeconds(), sentAt.unixSeconds(), 1e-6);
        ASSERT_EQ(creates[0].earlier.size(), 1u);
        EXPECT_EQ(creates[0].earlier[0].size, 4);
        EXPECT_NEAR(creates[0].earlier[0].modified.unixSeconds(), earlierAt.unixSeconds(), 1e-6);
        reopened.replaceChildren(kRootInode, {each.item}, SyncAnchor{'1'}, 0);
        EXPECT_EQ(reopened.child(kRootInode, "made.txt").has_value(), each.shown);
        // What is left out is met: its create's item is looked for again.
        EXPECT_EQ(reopened.takeMetSentCreates(), each.shown ? std::vector<Inode>{} : std::vector<Inode>{made});
    }
    {
        // An item a node here stands for, renamed into the name with the
        // same size and time, is that node's: not met.
        Replica reopened(database);
        auto renamed = file("k1", 10, 1'600'000'000);
        auto before = ItemProperties::of(*renamed);
        before.filename = "other.txt";
        reopened.replaceChildren(kRootInode, {ItemSnapshot::make(before)}, SyncAnchor{'1'}, 0);
        ASSERT_TRUE(reopened.inodeOf("k1").has_value());
        reopened.applyChanges(kRootInode, {renamed}, {}, SyncAnchor{'2'}, 0);
        EXPECT_THAT(reopened.takeMetSentCreates(), IsEmpty());
    }
    {
        Replica reopened(database);
        reopened.finishSentCreate(made);
    }
    Replica finished(database);
    EXPECT_THAT(finished.sentCreates(), IsEmpty());
    finished.replaceChildren(kRootInode, {cases[0].item}, SyncAnchor{'2'}, 0);
    EXPECT_TRUE(finished.child(kRootInode, "made.txt").has_value());
    std::filesystem::remove_all(folder);
}

// Sends of a file's new contents whose answers never came: kept across a
// restart (also by the item, once the node is removed), and the server's
// file is one of them only with the item, size and time (to the second) of
// one send; else only the digests of sends of its size can tell (a server
// keeping its own time). A finished record is gone after a restart too.
TEST(FileProviderHostReplica, SentChangesOutliveARestartAndTellTheirOwnVersion) {
    auto folder = std::filesystem::temp_directory_path() / ("fp-changes-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto database = folder / "replica.sqlite3";
    const Date firstAt = Date::fromUnixSeconds(1'600'000'000.4);
    const Date secondAt = Date::fromUnixSeconds(1'600'000'100.7);
    Inode changed = 0;
    Inode other = 0;
    {
        Replica replica(database);
        replica.replaceChildren(kRootInode, {item("f1", kRootContainer, "f.txt"), item("g1", kRootContainer, "g.txt")},
                                SyncAnchor{'1'}, 0);
        changed = *replica.inodeOf("f1");
        other = *replica.inodeOf("g1");
        replica.recordSentChange(
            SentChange{changed, "f1", {{4370, firstAt, "aa01"}, {11330, secondAt, ""}, {4370, secondAt, "bb02"}}});
        replica.recordSentChange(SentChange{other, "g1", {{5, firstAt, "cc03"}}});
        replica.finishSentChange(other);
        std::vector<Invalidation> ignored;
        replica.erase(changed, ignored, true);
    }
    auto file = [](const std::string& id, std::int64_t size, double modified, bool folder = false) {
        ItemProperties properties;
        properties.identifier = id;
        properties.parent = kRootContainer;
        properties.filename = "f.txt";
        properties.contentType = folder ? ContentType::folder() : ContentType::data();
        properties.documentSize = folder ? std::optional<std::int64_t>() : std::optional<std::int64_t>(size);
        properties.contentModificationDate = std::optional<Date>(Date::fromUnixSeconds(modified));
        properties.version = ItemVersion{{'2'}, {'2'}};
        return ItemSnapshot::make(properties);
    };
    Replica reopened(database);
    EXPECT_FALSE(reopened.sentChange(other).has_value());
    EXPECT_FALSE(reopened.sentChangeOf("g1").has_value());
    auto sent = reopened.sentChangeOf("f1");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->inode, changed);
    ASSERT_EQ(sent->sends.size(), 3u);
    EXPECT_EQ(sent->sends[0].size, 4370);
    EXPECT_NEAR(sent->sends[0].modified.unixSeconds(), firstAt.unixSeconds(), 1e-6);
    EXPECT_EQ(sent->sends[0].digest, "aa01");
    EXPECT_EQ(sent->sends[1].size, 11330);
    EXPECT_NEAR(sent->sends[1].modified.unixSeconds(), secondAt.unixSeconds(), 1e-6);
    EXPECT_EQ(sent->sends[1].digest, "");
    EXPECT_EQ(sent->sends[2].digest, "bb02");
    struct Case {
        const char* what;
        ItemPtr item;
        bool own;
        std::vector<std::string> digests;  // to compare its bytes with
    };
    const std::vector<std::string> none;
    const std::vector<Case> cases = {
        {"the first send", file("f1", 4370, 1'600'000'000), true, {"aa01", "bb02"}},
        {"the second send", file("f1", 11330, 1'600'000'100), true, none},
        {"another size", file("f1", 4371, 1'600'000'000), false, none},
        {"another time (a server keeping its own)", file("f1", 4370, 1'600'000'050), false, {"aa01", "bb02"}},
        {"one send's size at the other's time", file("f1", 11330, 1'600'000'000), false, none},
        {"another item of a send's size and time", file("h1", 4370, 1'600'000'000), false, none},
        {"a folder", file("f1", 0, 1'600'000'000, true), false, none},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        EXPECT_EQ(isSentChange(*each.item, *sent), each.own);
        EXPECT_EQ(sentDigestsOfSize(*each.item, *sent), each.digests);
    }
    reopened.finishSentChange(changed);
    EXPECT_FALSE(reopened.sentChange(changed).has_value());
    Replica finished(database);
    EXPECT_FALSE(finished.sentChangeOf("f1").has_value());
    std::filesystem::remove_all(folder);
}

// A file saved by rename: made under a temporary name, its create sent,
// then renamed over the file it replaces before the create's answer came.
// Listings that meet the item the create made, before the rename or after
// it, never show it: the temporary name does not come back. Other items of
// that name still show.
TEST(FileProviderHostReplica, TheItemOfACreateWhoseNodeARenamePutInAnotherPlaceNeverShows) {
    const Date sentAt = Date::fromUnixSeconds(1'600'000'000.4);
    auto file = [](const std::string& id, const std::string& name, std::int64_t size, double modified) {
        ItemProperties properties;
        properties.identifier = id;
        properties.parent = kRootContainer;
        properties.filename = name;
        properties.contentType = ContentType::data();
        properties.documentSize = std::optional<std::int64_t>(size);
        properties.contentModificationDate = std::optional<Date>(Date::fromUnixSeconds(modified));
        properties.version = ItemVersion{{'1'}, {'1'}};
        return ItemSnapshot::make(properties);
    };
    struct Case {
        const char* what;
        ItemPtr item;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"the item the create made", file("t1", ".conf.tmp", 10, 1'600'000'000), false},
        {"another size", file("t2", ".conf.tmp", 11, 1'600'000'000), true},
        {"another time", file("t3", ".conf.tmp", 10, 1'600'000'002), true},
    };
    // "conf" on the server; ".conf.tmp" made here and its create sent.
    auto madeAndSent = [&](Replica& replica) -> Inode {
        replica.replaceChildren(kRootInode, {file("c", "conf", 4, 1'500'000'000)}, SyncAnchor{'1'}, 0);
        std::vector<Invalidation> ignored;
        auto made = replica.addLocal(kRootInode, ".conf.tmp", false, Date::now(), ignored);
        if (!made) return 0;
        replica.recordSentCreate(SentCreate{made->inode, kRootInode, ".conf.tmp", false, 10, sentAt, {}});
        return made->inode;
    };
    // ".conf.tmp" renamed over "conf": its node takes the item of "conf".
    auto renamedOver = [](Replica& replica, Inode made) {
        std::optional<Inode> sourceRemoval;
        std::vector<Invalidation> ignored;
        return replica.replace(made, *replica.inodeOf("c"), [](ReplicaNode& changed) {
            changed.identifier = "c";
            changed.pending = 0;
            changed.dirty = false;
        }, false, true, sourceRemoval, ignored);
    };
    auto shows = [](Replica& replica, bool temporary) {
        EXPECT_EQ(replica.child(kRootInode, ".conf.tmp").has_value(), temporary);
        ASSERT_TRUE(replica.child(kRootInode, "conf").has_value());
        EXPECT_EQ(replica.child(kRootInode, "conf")->identifier, "c");
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        {
            SCOPED_TRACE("a listing that began before the rename");
            Replica replica;
            const Inode made = madeAndSent(replica);
            ASSERT_NE(made, 0u);
            const std::uint64_t beforeRename = replica.localEpoch();
            ASSERT_TRUE(renamedOver(replica, made));
            replica.replaceChildren(kRootInode, {file("c", "conf", 10, 1'600'000'000), each.item}, SyncAnchor{'2'}, 0,
                                    beforeRename);
            shows(replica, each.shown);
        }
        {
            SCOPED_TRACE("a listing before the rename, and a change enumeration after it");
            Replica replica;
            const Inode made = madeAndSent(replica);
            ASSERT_NE(made, 0u);
            replica.replaceChildren(kRootInode, {file("c", "conf", 4, 1'500'000'000), each.item}, SyncAnchor{'2'}, 0,
                                    replica.localEpoch());
            ASSERT_TRUE(renamedOver(replica, made));
            replica.applyChanges(kRootInode, {each.item}, {}, SyncAnchor{'3'}, 0, replica.localEpoch());
            shows(replica, each.shown);
        }
    }
}

TEST(FileProviderHostReplica, RemovalsNotSentOutliveARestartAndHideTheirItems) {
    auto folder = std::filesystem::temp_directory_path() / ("fp-removals-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto database = folder / "replica.sqlite3";
    const auto listing = std::vector<ItemPtr>{item("f", kRootContainer, "f.txt", false, "3"), item("g", kRootContainer, "g.txt")};
    Inode f = 0;
    {
        Replica replica(database);
        replica.replaceChildren(kRootInode, listing, SyncAnchor{'1'}, 0);
        f = *replica.inodeOf("f");
        std::vector<Invalidation> ignored;
        replica.erase(f, ignored, true);
        replica.erase(*replica.inodeOf("g"), ignored, false);  // nothing to send for this one
        // Nor for an item never created on the server.
        auto made = replica.addLocal(kRootInode, "made.txt", false, Date::now(), ignored);
        ASSERT_TRUE(made);
        replica.erase(made->inode, ignored, true);
    }
    {
        // A replica file written before removals were kept has no table for them.
        Replica older(folder / "older.sqlite3");
        older.replaceChildren(kRootInode, listing, SyncAnchor{'1'}, 0);
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "older.sqlite3").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE removals", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    Replica older(folder / "older.sqlite3");
    EXPECT_THAT(older.removals(), IsEmpty());
    EXPECT_THAT(names(older.children(kRootInode)), ElementsAre("f.txt", "g.txt"));

    Replica reopened(database);
    auto removals = reopened.removals();
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].inode, f);
    EXPECT_EQ(removals[0].identifier, "f");
    EXPECT_EQ(removals[0].version, (ItemVersion{{'3'}, {'3'}}));
    EXPECT_EQ(removals[0].parent, kRootInode);
    // Listings and changes of the server do not bring the item back meanwhile.
    reopened.replaceChildren(kRootInode, listing, SyncAnchor{'2'}, 0);
    reopened.applyChanges(kRootInode, {item("f", kRootContainer, "f.txt", false, "4")}, {}, SyncAnchor{'3'}, 0);
    EXPECT_THAT(names(reopened.children(kRootInode)), ElementsAre("g.txt"));
    // Replaced (an answer came late), it hides the answered item instead.
    reopened.setRemoval(PendingRemoval{f, "f2", std::nullopt, kRootInode, false});
    reopened.replaceChildren(kRootInode, {listing[0], item("f2", kRootContainer, "f2.txt")}, SyncAnchor{'4'}, 0);
    EXPECT_THAT(names(reopened.children(kRootInode)), ElementsAre("f.txt"));
    reopened.finishRemoval(f);
    EXPECT_THAT(reopened.removals(), IsEmpty());
    reopened.replaceChildren(kRootInode, {item("f2", kRootContainer, "f2.txt")}, SyncAnchor{'5'}, 0);
    EXPECT_THAT(names(reopened.children(kRootInode)), ElementsAre("f2.txt"));
    EXPECT_THAT(Replica(database).removals(), IsEmpty());
    std::filesystem::remove_all(folder);
}

TEST(FileProviderHostReplica, ARenameOverANameReplacesTheTargetInOneStepAndRecordsWhatGoes) {
    auto folder = std::filesystem::temp_directory_path() / ("fp-replace-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto database = folder / "replica.sqlite3";
    Inode source = 0;
    std::optional<Inode> sourceRemoval;
    {
        Replica replica(database);
        replica.replaceChildren(kRootInode,
                                {item("target", kRootContainer, "a.txt", false, "7"), item("source", kRootContainer, "b.txt"),
                                 item("box", kRootContainer, "Box", true), item("empty", kRootContainer, "Empty", true)},
                                SyncAnchor{'1'}, 0);
        source = *replica.inodeOf("source");
        const Inode target = *replica.inodeOf("target");
        std::vector<Invalidation> ignored;
        // The source takes the target's item: nothing of the target is sent,
        // the source's own item is.
        ASSERT_TRUE(replica.replace(source, target, [](ReplicaNode& changed) {
            changed.identifier = "target";
            changed.version = ItemVersion{{'8'}, {'8'}};
        }, false, true, sourceRemoval, ignored));
        EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("Box", "Empty", "a.txt"));
        EXPECT_EQ(replica.child(kRootInode, "a.txt")->inode, source);
        EXPECT_EQ(replica.inodeOf("target"), source);
        EXPECT_FALSE(replica.inodeOf("source").has_value());
        ASSERT_TRUE(sourceRemoval.has_value());
        EXPECT_NE(*sourceRemoval, source);
        EXPECT_NE(*sourceRemoval, target);
        EXPECT_FALSE(replica.node(target).has_value());

        // A folder over an empty folder: the target's removal is sent, the source keeps its item.
        const Inode box = *replica.inodeOf("box");
        const Inode empty = *replica.inodeOf("empty");
        std::optional<Inode> none;
        ASSERT_TRUE(replica.replace(box, empty, [](ReplicaNode&) {}, true, true, none, ignored));
        EXPECT_FALSE(none.has_value());
        EXPECT_EQ(replica.child(kRootInode, "Empty")->identifier, "box");
        EXPECT_TRUE(replica.removal(empty).has_value());
        // Either node gone: nothing changes.
        EXPECT_FALSE(replica.replace(box, empty, [](ReplicaNode&) {}, true, false, none, ignored));
    }
    Replica reopened(database);
    EXPECT_EQ(reopened.child(kRootInode, "a.txt")->identifier, "target");
    EXPECT_EQ(reopened.child(kRootInode, "a.txt")->version, (ItemVersion{{'8'}, {'8'}}));
    std::vector<std::string> removed;
    for (const auto& removal : reopened.removals()) removed.push_back(removal.identifier);
    EXPECT_THAT(removed, ::testing::UnorderedElementsAre("source", "empty"));
    EXPECT_EQ(reopened.removal(*sourceRemoval)->parent, kRootInode);
    // A fresh inode never reuses one a removal holds.
    EXPECT_GT(reopened.newInode(), *sourceRemoval);
    // The source's old item stays out of listings until its removal is sent.
    reopened.replaceChildren(kRootInode,
                             {item("target", kRootContainer, "a.txt", false, "8"), item("source", kRootContainer, "b.txt"),
                              item("box", kRootContainer, "Empty", true)},
                             SyncAnchor{'2'}, 0);
    EXPECT_THAT(names(reopened.children(kRootInode)), ElementsAre("Empty", "a.txt"));
    std::filesystem::remove_all(folder);
}

// Two nodes that came to stand for one item (two creates of a name, each
// answered with the item the name held then) remove it once: a second
// request would go to the name after the first freed it, and remove or be
// refused by whatever was made there since. Removals of other versions stay
// apart (where identifiers are paths, earlier items of the name).
TEST(FileProviderHostReplica, AVersionOfAnItemIsRemovedOnceWhateverNodesStoodForIt) {
    const ItemVersion shown{{'1'}, {'1'}};
    const ItemVersion other{{'2'}, {'2'}};
    struct Case {
        const char* what;
        std::optional<ItemVersion> second;  // the version the second node's removal names
        std::size_t removals;
    };
    const Case cases[] = {
        {"the same version", shown, 1},
        {"another version", other, 2},
        {"no version", std::nullopt, 2},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        Replica replica;
        const auto listing = std::vector<ItemPtr>{item("x", kRootContainer, "j"), item("y", kRootContainer, "k")};
        replica.replaceChildren(kRootInode, listing, SyncAnchor{'1'}, 0);
        // The node shown for the item is unlinked; another's answer names it too.
        const Inode first = *replica.inodeOf("x");
        std::vector<Invalidation> ignored;
        replica.erase(first, ignored, true);
        const Inode second = replica.newInode();
        replica.setRemoval(PendingRemoval{second, "x", each.second, kRootInode, false});
        EXPECT_EQ(replica.removals().size(), each.removals);
        EXPECT_EQ(replica.removal(first)->version, shown);
        EXPECT_EQ(replica.removal(second).has_value(), each.removals == 2);
        // Hidden until every removal of it is done, then the server's word again.
        replica.finishRemoval(first);
        replica.replaceChildren(kRootInode, listing, SyncAnchor{'2'}, 0);
        const std::vector<std::string> shownNow =
            each.removals == 2 ? std::vector<std::string>{"k"} : std::vector<std::string>{"j", "k"};
        EXPECT_EQ(names(replica.children(kRootInode)), shownNow);
        replica.finishRemoval(second);
        replica.replaceChildren(kRootInode, listing, SyncAnchor{'3'}, 0, replica.localEpoch());
        EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("j", "k"));
    }
    // A node whose removal named another item, answered with a version on
    // its way out already: its own removal goes, and that one stays single.
    Replica replica;
    replica.replaceChildren(kRootInode, {item("x", kRootContainer, "j"), item("y", kRootContainer, "k")},
                            SyncAnchor{'1'}, 0);
    const Inode first = *replica.inodeOf("x");
    std::vector<Invalidation> ignored;
    replica.erase(first, ignored, true);
    const Inode second = replica.newInode();
    replica.setRemoval(PendingRemoval{second, "y", shown, kRootInode, false});
    replica.setRemoval(PendingRemoval{second, "x", shown, kRootInode, false});
    ASSERT_EQ(replica.removals().size(), 1u);
    EXPECT_EQ(replica.removals()[0].inode, first);
}

TEST(FileProviderHostReplica, AListingBegunBeforeARemovalWasSentDoesNotBringTheItemBack) {
    Replica replica;
    replica.replaceChildren(kRootInode, {item("gone", kRootContainer, "gone.txt"), item("kept", kRootContainer, "kept.txt")},
                            SyncAnchor{'1'}, 0);
    const Inode gone = *replica.inodeOf("gone");
    std::vector<Invalidation> ignored;
    replica.erase(gone, ignored, true);
    const std::uint64_t before = replica.localEpoch();
    replica.finishRemoval(gone);
    // Its answer still holds the item: it stays out.
    replica.replaceChildren(kRootInode, {item("gone", kRootContainer, "gone.txt"), item("kept", kRootContainer, "kept.txt")},
                            SyncAnchor{'2'}, 0, before);
    replica.applyChanges(kRootInode, {item("gone", kRootContainer, "gone.txt")}, {}, SyncAnchor{'3'}, 0, before);
    EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("kept.txt"));
    // A listing begun afterwards is the server's word.
    replica.replaceChildren(kRootInode, {item("gone", kRootContainer, "gone.txt"), item("kept", kRootContainer, "kept.txt")},
                            SyncAnchor{'4'}, 0, replica.localEpoch());
    EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("gone.txt", "kept.txt"));
}

// A server whose identifiers are paths names a moved item anew: a listing
// taken while the move of "f6" to "f15" runs meets "path:/f15", which is
// that node's item (its answer says so), never an item of its own. Nothing
// shows at "f15" that the node does not show, whatever the node did
// meanwhile; once the move's answer is in, the server's word counts again.
TEST(FileProviderHostReplica, TheItemAtTheTargetOfAMoveUnderwayShowsOnlyThroughItsNode) {
    struct Case {
        const char* what;
        std::function<void(Replica&, Inode)> meanwhile;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"the node stays", [](Replica&, Inode) {}, {"f15", "kept"}},
        {"the node is removed",
         [](Replica& replica, Inode moved) {
             std::vector<Invalidation> ignored;
             replica.erase(moved, ignored, true);
         },
         {"kept"}},
        {"the node moves on",
         [](Replica& replica, Inode moved) {
             std::vector<Invalidation> ignored;
             replica.update(moved, [](ReplicaNode& changed) { changed.name = "f20"; }, ignored);
         },
         {"f20", "kept"}},
    };
    const auto listing = [] {
        return std::vector<ItemPtr>{item("path:/f15", kRootContainer, "f15"), item("path:/kept", kRootContainer, "kept")};
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        for (const bool byChanges : {false, true}) {
            SCOPED_TRACE(byChanges ? "a change enumeration" : "a listing");
            Replica replica;
            replica.replaceChildren(kRootInode, {item("path:/f6", kRootContainer, "f6"), item("path:/kept", kRootContainer, "kept")},
                                    SyncAnchor{'1'}, 0);
            const Inode moved = *replica.inodeOf("path:/f6");
            std::vector<Invalidation> ignored;
            ASSERT_TRUE(replica.update(moved, [](ReplicaNode& changed) {
                changed.name = "f15";
                changed.pending |= PendingWork::move;
            }, ignored));
            replica.startMove(moved, kRootInode, "f15", "path:/f6");
            each.meanwhile(replica, moved);
            if (byChanges) {
                replica.applyChanges(kRootInode, listing(), {"path:/f6"}, SyncAnchor{'2'}, 0, replica.localEpoch());
            } else {
                replica.replaceChildren(kRootInode, listing(), SyncAnchor{'2'}, 0, replica.localEpoch());
            }
            EXPECT_THAT(names(replica.children(kRootInode)), ::testing::ElementsAreArray(each.shown));
            if (auto f15 = replica.child(kRootInode, "f15")) {
                EXPECT_EQ(f15->inode, moved);
            }
            EXPECT_FALSE(replica.inodeOf("path:/f15").has_value());
        }
    }
    // Its answer in, a listing shows what the server holds there.
    Replica replica;
    replica.replaceChildren(kRootInode, {item("path:/f6", kRootContainer, "f6")}, SyncAnchor{'1'}, 0);
    const Inode moved = *replica.inodeOf("path:/f6");
    replica.startMove(moved, kRootInode, "f15", "path:/f6");
    replica.finishMove(moved);
    replica.replaceChildren(kRootInode, {item("path:/f15", kRootContainer, "f15")}, SyncAnchor{'2'}, 0,
                            replica.localEpoch());
    EXPECT_THAT(names(replica.children(kRootInode)), ElementsAre("f15"));
}

// Where identifiers are paths, the answer of a move ("f4" to "f6") takes
// "path:/f4" from the item: a listing begun before it may still hold the
// item there, and never brings it back under that name, whether the node
// took the answer or was removed while the move ran.
TEST(FileProviderHostReplica, AListingBegunBeforeAMovesAnswerNeverShowsTheItemUnderItsOldIdentifier) {
    struct Case {
        const char* what;
        std::function<void(Replica&, Inode)> answered;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"the node takes the answer",
         [](Replica& replica, Inode moved) {
             std::vector<Invalidation> ignored;
             replica.update(moved, [](ReplicaNode& changed) {
                 changed.identifier = "path:/f6";
                 changed.pending = 0;
             }, ignored);
         },
         {"f6"}},
        {"the node was removed: its removal goes to the item where it is now",
         [](Replica& replica, Inode moved) {
             std::vector<Invalidation> ignored;
             replica.erase(moved, ignored, true);
             PendingRemoval removal = *replica.removal(moved);
             removal.identifier = "path:/f6";
             replica.setRemoval(removal);
         },
         {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        Replica replica;
        replica.replaceChildren(kRootInode, {item("path:/f4", kRootContainer, "f4")}, SyncAnchor{'1'}, 0);
        const Inode moved = *replica.inodeOf("path:/f4");
        std::vector<Invalidation> ignored;
        ASSERT_TRUE(replica.update(moved, [](ReplicaNode& changed) {
            changed.name = "f6";
            changed.pending |= PendingWork::move;
        }, ignored));
        const std::uint64_t before = replica.localEpoch();
        each.answered(replica, moved);
        replica.replaceChildren(kRootInode, {item("path:/f4", kRootContainer, "f4")}, SyncAnchor{'2'}, 0, before);
        EXPECT_THAT(names(replica.children(kRootInode)), ::testing::ElementsAreArray(each.shown));
        EXPECT_TRUE(replica.removedSince(before, "path:/f4"));
    }
}

TEST(FileProviderHostErrno, ExtensionErrorsMapToErrnoValues) {
    struct Case {
        Error error;
        int expected;
    };
    for (const auto& row : std::vector<Case>{
             {Error::fileProvider(FileProviderErrorCode::noSuchItem), ENOENT},
             {Error::fileProvider(FileProviderErrorCode::notAuthenticated, "sign in"), EACCES},
             {Error::fileProvider(FileProviderErrorCode::filenameCollision), EEXIST},
             {Error::fileProvider(FileProviderErrorCode::serverUnreachable), ENETUNREACH},
             // A refusal is never an I/O error.
             {Error::fileProvider(FileProviderErrorCode::cannotSynchronize, "encrypted only"), EACCES},
             {Error::userCancelled(), EINTR},
             {Error::connectionInterrupted(), ENOTCONN},
             {Error{kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid, std::nullopt}, EIO},
             // A general failure tells what it carries when that is a system error.
             {Error{kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid,
                    ErrorUserInfo{std::nullopt, std::make_exception_ptr(std::filesystem::filesystem_error(
                                                    "write", std::make_error_code(std::errc::no_space_on_device)))}},
              ENOSPC},
             {Error{kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid,
                    ErrorUserInfo{std::nullopt, std::make_exception_ptr(PlatformError(kPOSIXErrorDomain, EROFS, "ro"))}},
              EROFS},
             {Error{kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid,
                    ErrorUserInfo{std::nullopt, std::make_exception_ptr(ErrorException(Error::fileProvider(
                                                    FileProviderErrorCode::filenameCollision)))}},
              EEXIST},
             {Error{kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid,
                    ErrorUserInfo{std::nullopt, std::make_exception_ptr(std::runtime_error("bad reply"))}},
              EIO},
             {Error{kPOSIXErrorDomain, ENOTDIR, std::nullopt}, ENOTDIR},
             {Error{kPOSIXErrorDomain, -5, std::nullopt}, EIO},
             {Error{"some.other.domain", ENOENT, std::nullopt}, EIO},
         }) {
        EXPECT_EQ(errnoFor(row.error), row.expected) << row.error.domain << " " << row.error.code;
    }
}


TEST(FileProviderHostReplica, AFreshDownloadGivesTheNodeItsVersionAndSize) {
    Replica replica;
    replica.replaceChildren(kRootInode, {item("f", kRootContainer, "f.txt", false, "1")}, SyncAnchor{'1'}, 0);
    Inode f = *replica.inodeOf("f");
    // Nothing new: nothing for the kernel.
    EXPECT_THAT(replica.adopt(f, ItemVersion{{'1'}, {'1'}}, 10), IsEmpty());
    auto invalidations = replica.adopt(f, ItemVersion{{'2'}, {'2'}}, 99);
    ASSERT_EQ(invalidations.size(), 1u);
    EXPECT_EQ(invalidations[0].kind, Invalidation::Kind::inode);
    EXPECT_EQ(invalidations[0].inode, f);
    EXPECT_EQ(replica.node(f)->version, (ItemVersion{{'2'}, {'2'}}));
    EXPECT_EQ(replica.node(f)->size, 99);
    // Adopting says nothing about a cached copy.
    EXPECT_FALSE(replica.node(f)->materializedVersion.has_value());
}

}  // namespace
}  // namespace nimbuscrate::fp::host
