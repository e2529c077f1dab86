// The replica's database: what a listing writes, commits that never hold
// up readers, and a file that always ends as the replica in memory.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "platform/fileprovider/host/Replica.h"
#include "tests/support/Eventually.h"
#include "tests/support/TemporaryDirectory.h"

namespace nimbuscrate::fp::host {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::IsEmpty;
using nimbuscrate::testing::eventually;
using nimbuscrate::testing::TemporaryDirectory;

// Builds the baseline file item that the tests vary: size 10, fixed creation and modification
// dates, read and write capabilities and version {'1'},{'m'}. Each change case in the first test
// starts from exactly these values, so it differs from them in a single field.
ItemProperties fileProperties(const ItemId& id, const ItemId& parent, const std::string& name) {
    ItemProperties properties;
    properties.identifier = id;
    properties.parent = parent;
    properties.filename = name;
    properties.contentType = ContentType::data();
    properties.documentSize = std::optional<std::int64_t>(10);
    properties.creationDate = std::optional<Date>(Date::fromUnixSeconds(1'700'000'000));
    properties.contentModificationDate = std::optional<Date>(Date::fromUnixSeconds(1'700'000'100));
    properties.capabilities = Capability::allowsReading | Capability::allowsWriting;
    properties.version = ItemVersion{{'1'}, {'m'}};
    return properties;
}

// A folder differs from the baseline file only in content type and in having no size. Because
// folderItem("d", ...) always yields the same values, listing d again counts as no change.
ItemPtr folderItem(const ItemId& id, const ItemId& parent, const std::string& name) {
    ItemProperties properties = fileProperties(id, parent, name);
    properties.contentType = ContentType::folder();
    properties.documentSize = std::nullopt;
    return ItemSnapshot::make(properties);
}

// A second connection to the replica's file. It counts the rows written to
// the nodes table by any connection from the moment it opens (the triggers
// live in the file), and can hold the file's write lock as another program
// would.
class RawReplicaDatabase {
public:
    // Opens an independent sqlite3 connection on the same path. A failure is reported without
    // stopping the test, and later calls then fail through ADD_FAILURE or return -1.
    explicit RawReplicaDatabase(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &database_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << file;
    }
    ~RawReplicaDatabase() { sqlite3_close(database_); }

    // sqlite3_exec runs every statement in the string in turn. Any error is reported together with
    // the SQL text and SQLite's message, and the message buffer is freed on both paths.
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (message ? message : "");
        }
        sqlite3_free(message);
    }
    // Makes a one-row counter and three row-level triggers on nodes, so each inserted, updated or
    // deleted row adds one. The triggers are stored in the file, so they also fire for the
    // Replica's own connection. CREATE TRIGGER needs nodes to exist, so a Replica must already
    // have opened the file.
    void countNodeWrites() {
        exec("CREATE TABLE node_writes (n INTEGER NOT NULL); INSERT INTO node_writes VALUES (0);"
             "CREATE TRIGGER count_insert AFTER INSERT ON nodes BEGIN UPDATE node_writes SET n = n + 1; END;"
             "CREATE TRIGGER count_update AFTER UPDATE ON nodes BEGIN UPDATE node_writes SET n = n + 1; END;"
             "CREATE TRIGGER count_delete AFTER DELETE ON nodes BEGIN UPDATE node_writes SET n = n + 1; END;");
    }
    // A statement touching N rows of nodes adds N, because the triggers fire once per row.
    long long nodeWrites() { return integer("SELECT n FROM node_writes"); }
    // Returns the first column of the first row, or -1 if the statement fails to prepare or yields
    // no row. A broken query therefore shows up as a value mismatch rather than a crash.
    long long integer(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        long long count = -1;
        if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        return count;
    }

private:
    sqlite3* database_ = nullptr;
};

// Makes count files with identifiers prefix+index and names identifier+".txt". For example,
// manyFiles(3) gives f0, f1 and f2, named f0.txt to f2.txt, under the root container.
std::vector<ItemPtr> manyFiles(int count, const std::string& prefix = "f", const ItemId& parent = kRootContainer) {
    std::vector<ItemPtr> items;
    for (int index = 0; index < count; ++index) {
        const std::string id = prefix + std::to_string(index);
        items.push_back(ItemSnapshot::make(fileProperties(id, parent, id + ".txt")));
    }
    return items;
}

// Seeds the replica before any counting: the root listed twice with the same 100 files, the folder
// d added through a change, and d listed empty. The triggers are created only after this, so no
// seeding write is counted and every node already holds its final values.
TEST(FileProviderHostReplicaDatabase, AListingWritesOnlyTheNodesItChangesAndTellsTheKernelOnlyOfThem) {
    TemporaryDirectory dir;
    const auto database = dir / "replica.sqlite3";
    Replica replica(database);
    const auto listing = manyFiles(100);
    replica.replaceChildren(kRootInode, listing, SyncAnchor{'1'}, 0);
    replica.replaceChildren(kRootInode, listing, SyncAnchor{'1'}, 0);
    replica.applyChanges(kRootInode, {folderItem("d", kRootContainer, "Docs")}, {}, SyncAnchor{'1'}, 0);
    const Inode docs = *replica.inodeOf("d");
    replica.replaceChildren(docs, {}, SyncAnchor{'1'}, 0);
    // The counting connection opens after seeding, so nodeWrites starts from zero here.
    RawReplicaDatabase raw(database);
    raw.countNodeWrites();

    // The same listing again, in full and as changes (a change enumeration
    // reports every child): only the folder's own row (its anchor) is written.
    std::vector<ItemPtr> withDocs = listing;
    withDocs.push_back(folderItem("d", kRootContainer, "Docs"));
    // Relisting the 100 files plus d with anchor '2' changes no item, so no invalidation is
    // returned. The only row written is the root's, whose anchor moves from '1' to '2'.
    EXPECT_THAT(replica.replaceChildren(kRootInode, withDocs, SyncAnchor{'2'}, 1), IsEmpty());
    EXPECT_EQ(raw.nodeWrites(), 1);
    // The same items as changes again write only the root row (anchor '2' to '3'), bringing the
    // total to 2.
    EXPECT_THAT(replica.applyChanges(kRootInode, withDocs, {}, SyncAnchor{'3'}, 2), IsEmpty());
    EXPECT_EQ(raw.nodeWrites(), 2);

    // One thing of one item changes: that node is written (besides the
    // folder's row), and the kernel forgets what it held of it.
    struct Case {
        // Label shown by SCOPED_TRACE when a case fails.
        const char* what;
        // Mutates exactly one property of the baseline item.
        std::function<void(ItemProperties&)> change;
    };
    // "metadata version" alters only the second part of the version. "folder" moves f7 from the
    // root into d, which must already exist so that the new parent resolves to an inode.
    const std::vector<Case> cases = {
        {"version", [](ItemProperties& p) { p.version = ItemVersion{{'2'}, {'m'}}; }},
        {"metadata version", [](ItemProperties& p) { p.version = ItemVersion{{'2'}, {'n'}}; }},
        {"name", [](ItemProperties& p) { p.filename = "renamed.txt"; }},
        {"size", [](ItemProperties& p) { p.documentSize = std::optional<std::int64_t>(11); }},
        {"modification date",
         [](ItemProperties& p) { p.contentModificationDate = std::optional<Date>(Date::fromUnixSeconds(1)); }},
        {"creation date", [](ItemProperties& p) { p.creationDate = std::optional<Date>(Date::fromUnixSeconds(2)); }},
        {"capabilities", [](ItemProperties& p) { p.capabilities = Capability::allowsReading; }},
        {"content type", [](ItemProperties& p) { p.contentType = ContentType::withIdentifier("public.jpeg"); }},
        {"folder", [](ItemProperties& p) { p.parent = "d"; }},
    };
    // The inode is read once and is expected to stay f7's through renames and moves, so a change
    // keeps the node's identity.
    const Inode changed = *replica.inodeOf("f7");
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        ItemProperties properties = fileProperties("f7", kRootContainer, "f7.txt");
        // From the item as first listed, so that each case changes one thing.
        replica.applyChanges(kRootInode, {ItemSnapshot::make(properties)}, {}, SyncAnchor{'4'}, 3);
        const long long before = raw.nodeWrites();
        each.change(properties);
        auto invalidations = replica.applyChanges(kRootInode, {ItemSnapshot::make(properties)}, {},
                                                  SyncAnchor{'5'}, 4);
        // Two rows are expected: f7's own row, and the root's row as its anchor goes from '4' to
        // '5'.
        EXPECT_EQ(raw.nodeWrites(), before + 2);
        // The result must include f7's inode so the kernel drops what it cached of it; other
        // invalidations are allowed.
        EXPECT_THAT(invalidations, Contains(Field(&Invalidation::inode, changed)));
        // And it is what a restart finds.
        auto stored = Replica(database).node(changed);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->name, properties.filename);
        // The parent is compared as an inode resolved from the identifier, so the "folder" case
        // expects d's inode.
        EXPECT_EQ(stored->parent, *replica.inodeOf(properties.parent));
        EXPECT_EQ(stored->version, properties.version);
        // The properties hold these values as nested optionals, hence the double dereference.
        EXPECT_EQ(stored->size, **properties.documentSize);
        EXPECT_EQ(stored->modified, **properties.contentModificationDate);
        EXPECT_EQ(stored->created, **properties.creationDate);
        EXPECT_EQ(stored->capabilities, *properties.capabilities);
        EXPECT_EQ(stored->contentType, properties.contentType);
    }
}

// A commit that waits for the file (another program holds its write lock)
// holds up no lookup: the change is seen at once, and its call returns once
// it is on disk.
TEST(FileProviderHostReplicaDatabase, ReadersAreNotHeldUpByACommit) {
    TemporaryDirectory dir;
    const auto database = dir / "replica.sqlite3";
    Replica replica(database);
    const auto first = ItemSnapshot::make(fileProperties("a", kRootContainer, "a.txt"));
    const auto second = ItemSnapshot::make(fileProperties("b", kRootContainer, "b.txt"));
    replica.replaceChildren(kRootInode, {first}, SyncAnchor{'1'}, 0);

    RawReplicaDatabase raw(database);
    // BEGIN IMMEDIATE takes the file's write lock on this connection. Every write by the replica
    // must then wait until the COMMIT below.
    raw.exec("BEGIN IMMEDIATE");
    std::atomic<bool> listed{false}, created{false};
    std::thread lister([&] {
        // The listing adds b. Its in-memory effect should be visible while its write is blocked,
        // so listed must stay false until the lock is released.
        replica.replaceChildren(kRootInode, {first, second}, SyncAnchor{'2'}, 1);
        listed = true;
    });
    // eventually polls until b can be looked up. Succeeding while the lister is still blocked
    // shows that the memory update does not wait for the commit.
    ASSERT_TRUE(eventually([&] { return replica.inodeOf("b").has_value(); }));
    // A second writer's change comes after it and waits too.
    std::thread creator([&] {
        std::vector<Invalidation> ignored;
        // Adds c.txt as a non-folder; its invalidations are not examined.
        replica.addLocal(kRootInode, "c.txt", false, Date::now(), ignored);
        created = true;
    });
    ASSERT_TRUE(eventually([&] { return replica.child(kRootInode, "c.txt").has_value(); }));
    // Three children are expected: a from the seed listing, plus b and c.txt, none of which is on
    // disk yet.
    EXPECT_EQ(replica.children(kRootInode).size(), 3u);
    EXPECT_TRUE(replica.node(*replica.inodeOf("b")));
    // Both calls are still waiting behind the held lock, even though their changes are already
    // readable.
    EXPECT_FALSE(listed.load());
    EXPECT_FALSE(created.load());

    // Releasing the lock lets the queued commits proceed. The joins then wait for both calls to
    // return.
    raw.exec("COMMIT");
    lister.join();
    creator.join();
    // The replica must still report itself persistent after commits that had to wait.
    EXPECT_TRUE(replica.persistent());
    Replica reopened(database);
    EXPECT_TRUE(reopened.inodeOf("b").has_value());
    EXPECT_TRUE(reopened.child(kRootInode, "c.txt").has_value());
    // The root's anchor on disk is '2', so the listing's anchor reached the file along with its
    // children.
    EXPECT_EQ(reopened.node(kRootInode)->anchor, SyncAnchor{'2'});
}

// Every field a restart reads back.
void expectSameNode(const ReplicaNode& stored, const ReplicaNode& live) {
    // Labels each comparison with the identifier, so a failure names both the node and the field
    // that differs.
    SCOPED_TRACE(live.identifier);
    EXPECT_EQ(stored.inode, live.inode);
    EXPECT_EQ(stored.identifier, live.identifier);
    EXPECT_EQ(stored.parent, live.parent);
    EXPECT_EQ(stored.name, live.name);
    EXPECT_EQ(stored.folder, live.folder);
    EXPECT_EQ(stored.size, live.size);
    EXPECT_EQ(stored.created, live.created);
    EXPECT_EQ(stored.modified, live.modified);
    EXPECT_EQ(stored.capabilities, live.capabilities);
    EXPECT_EQ(stored.contentType, live.contentType);
    EXPECT_EQ(stored.version, live.version);
    EXPECT_EQ(stored.materializedVersion, live.materializedVersion);
    EXPECT_EQ(stored.listed, live.listed);
    EXPECT_EQ(stored.anchor, live.anchor);
    EXPECT_EQ(stored.dirty, live.dirty);
    EXPECT_EQ(stored.pending, live.pending);
}

// Every node reachable from the root, and the nodes of the given items.
std::map<Inode, ReplicaNode> allNodes(const Replica& replica, const std::vector<ItemId>& identifiers) {
    // Keyed by inode, so a node found both by the walk and by identifier is held once, and two
    // replicas compare in inode order.
    std::map<Inode, ReplicaNode> nodes;
    // Depth-first walk using an explicit stack that starts at the root. Only folders are pushed,
    // so children are never requested for files.
    std::vector<Inode> folders{kRootInode};
    nodes[kRootInode] = *replica.node(kRootInode);
    while (!folders.empty()) {
        Inode folder = folders.back();
        folders.pop_back();
        for (const auto& child : replica.children(folder)) {
            nodes[child.inode] = child;
            if (child.folder) folders.push_back(child.inode);
        }
    }
    // Also adds nodes looked up by identifier, which catches nodes the walk does not reach.
    // Identifiers with no node are skipped.
    for (const auto& identifier : identifiers) {
        if (auto inode = replica.inodeOf(identifier)) nodes[*inode] = *replica.node(*inode);
    }
    return nodes;
}

// Listings, changes and local changes from several threads at once, with
// readers beside them: the file always ends as the replica in memory.
// The kernel waits for a listing of a folder it opens; the listing is
// written in the background, and always before the replica closes.
TEST(FileProviderHostReplicaDatabase, AListingWrittenInTheBackgroundReachesTheFile) {
    TemporaryDirectory dir;
    const auto database = dir / "replica.sqlite3";
    // Each call opens a fresh connection, so the count reflects only rows already committed to the
    // file, the root's included.
    const auto storedNodes = [&] { return RawReplicaDatabase(database).integer("SELECT count(*) FROM nodes"); };
    {
        Replica replica(database);
        // With Commit::later the children are visible in memory at once, while the write to the
        // file happens in the background.
        replica.replaceChildren(kRootInode, manyFiles(300), SyncAnchor{'1'}, 0, UINT64_MAX, Replica::Commit::later);
        EXPECT_EQ(replica.children(kRootInode).size(), 300u);
        // 301 rows are expected: the 300 files and the root. eventually polls because the
        // background write may not have finished yet.
        EXPECT_TRUE(eventually([&] { return storedNodes() == 301; }));
    }
    {
        // Closed right after the listing: written all the same, and before
        // the change made after it.
        Replica replica(database);
        std::vector<ItemPtr> withDocs = manyFiles(300);
        withDocs.push_back(folderItem("d", kRootContainer, "Docs"));
        // Both listings are left to the background. The addLocal below writes into d, so it must
        // reach the file after d's listing, even though the replica closes right after it.
        replica.replaceChildren(kRootInode, withDocs, SyncAnchor{'2'}, 0, UINT64_MAX, Replica::Commit::later);
        replica.replaceChildren(*replica.inodeOf("d"), manyFiles(50, "in", "d"), SyncAnchor{'3'}, 0, UINT64_MAX,
                                Replica::Commit::later);
        std::vector<Invalidation> ignored;
        replica.addLocal(*replica.inodeOf("d"), "made here.txt", false, Date::fromUnixSeconds(1), ignored);
    }
    {
        Replica reopened(database);
        // 301 children are expected: the 300 files and d.
        EXPECT_EQ(reopened.children(kRootInode).size(), 301u);
        EXPECT_EQ(reopened.node(kRootInode)->anchor, SyncAnchor{'2'});
        const Inode docs = *reopened.inodeOf("d");
        EXPECT_TRUE(reopened.node(docs)->listed);
        // 51 children are expected: the 50 "in" files plus "made here.txt". So the local addition
        // survived both background listings.
        EXPECT_EQ(reopened.children(docs).size(), 51u);
    }
    {
        // A listing that removes nodes is written before it returns (the
        // caller moves the copies it drops).
        Replica replica(database);
        RawReplicaDatabase raw(database);
        raw.countNodeWrites();
        // Keeping 100 of 300 files drops 200 children (d is absent too). nodeWrites is checked
        // right after return, without polling, so these removals must be written synchronously
        // despite Commit::later.
        replica.replaceChildren(kRootInode, manyFiles(100), SyncAnchor{'4'}, 0, UINT64_MAX, Replica::Commit::later);
        EXPECT_GE(raw.nodeWrites(), 200);
    }
}

TEST(FileProviderHostReplicaDatabase, ConcurrentChangesAllReachTheFileInOrder) {
    // Each writer gets seed*10+index, so each thread's sequence of operations repeats across runs
    // while their interleaving does not.
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TemporaryDirectory dir;
        const auto database = dir / "replica.sqlite3";
        std::vector<ItemId> identifiers;
        // The 40 server identifiers plus d are used afterwards to find nodes that the walk from
        // the root cannot reach.
        for (int index = 0; index < 40; ++index) identifiers.push_back("i" + std::to_string(index));
        identifiers.push_back("d");
        {
            Replica replica(database);
            replica.replaceChildren(kRootInode, {folderItem("d", kRootContainer, "Docs")}, SyncAnchor{'0'}, 0);
            const Inode docs = *replica.inodeOf("d");
            replica.replaceChildren(docs, {}, SyncAnchor{'0'}, 0);
            std::atomic<bool> done{false};
            // Each thread runs 150 steps, and each step picks one of eight operations on a shared
            // replica.
            auto work = [&](unsigned threadSeed) {
                std::mt19937 random(threadSeed);
                auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
                // A server item as a listing shows it: one of a few names, versions and sizes.
                auto serverItem = [&](int index, const ItemId& parent) {
                    ItemProperties properties =
                        fileProperties("i" + std::to_string(index), parent, "n" + std::to_string(pick(60)) + ".txt");
                    const char version = static_cast<char>('a' + pick(3));
                    properties.version = ItemVersion{{static_cast<std::uint8_t>(version)}, {'m'}};
                    properties.documentSize = std::optional<std::int64_t>(pick(3));
                    return ItemSnapshot::make(properties);
                };
                for (int step = 0; step < 150; ++step) {
                    std::vector<Invalidation> ignored;
                    const int index = pick(40);
                    switch (pick(8)) {
                        case 0: {
                            std::vector<ItemPtr> listing;
                            // Adds 0 to 11 items, possibly with the same identifier twice. d is
                            // always listed, so a relisting never drops the folder that other
                            // steps use.
                            for (int count = pick(12); count > 0; --count) listing.push_back(serverItem(pick(40), kRootContainer));
                            listing.push_back(folderItem("d", kRootContainer, "Docs"));
                            // Half of them written in the background.
                            replica.replaceChildren(kRootInode, listing, SyncAnchor{static_cast<std::uint8_t>(step)}, step,
                                                    replica.localEpoch(),
                                                    pick(2) ? Replica::Commit::later : Replica::Commit::now);
                            break;
                        }
                        case 1:
                            // A change set for d with two upserts and one deletion by identifier.
                            // The deleted identifier may not be in d or may not exist at all.
                            replica.applyChanges(docs, {serverItem(index, "d"), serverItem(pick(40), "d")},
                                                 {"i" + std::to_string(pick(40))}, SyncAnchor{'c'}, step,
                                                 replica.localEpoch());
                            break;
                        case 2:
                            // Local names come from a pool of 20, so repeated additions collide.
                            replica.addLocal(pick(2) ? kRootInode : docs, "local" + std::to_string(pick(20)), false,
                                             Date::fromUnixSeconds(step), ignored);
                            break;
                        case 3:
                            if (auto inode = replica.inodeOf("i" + std::to_string(index))) {
                                // Renames the node in place and marks a pending move. The result
                                // must persist exactly like server-driven changes.
                                replica.update(*inode, [&](ReplicaNode& node) {
                                    node.name = "moved" + std::to_string(index);
                                    node.pending |= PendingWork::move;
                                }, ignored);
                            }
                            break;
                        case 4:
                            if (auto inode = replica.inodeOf("i" + std::to_string(index))) {
                                replica.setMaterialized(*inode, ItemVersion{{'a'}, {'m'}});
                            }
                            break;
                        case 5:
                            if (auto inode = replica.inodeOf("i" + std::to_string(index))) {
                                // Any resulting pending removal can later be completed by case 6.
                                replica.erase(*inode, ignored, true);
                            }
                            break;
                        case 6:
                            if (auto removals = replica.removals(); !removals.empty()) {
                                // pick keeps the index below removals.size(), and the list is
                                // non-empty here.
                                replica.finishRemoval(removals[static_cast<std::size_t>(pick(static_cast<int>(removals.size())))].inode);
                            }
                            break;
                        case 7: {
                            // Records a create sent under d. Half are finished at once; the rest
                            // stay queued and must match after the reopen.
                            const Inode inode = replica.newInode();
                            replica.recordSentCreate(SentCreate{inode, docs, "sent.txt", false, step, Date(), {}});
                            if (pick(2)) replica.finishSentCreate(inode);
                            break;
                        }
                    }
                }
            };
            // Reads root children and fetches each node while writers commit, until done is set
            // after every writer has joined.
            std::thread reader([&] {
                while (!done.load()) {
                    for (const auto& child : replica.children(kRootInode)) replica.node(child.inode);
                }
            });
            std::vector<std::thread> writers;
            for (unsigned index = 0; index < 3; ++index) writers.emplace_back(work, seed * 10 + index);
            for (auto& writer : writers) writer.join();
            done = true;
            reader.join();
            // The replica must still be persistent. commitAll runs before the reopen so that
            // background listings are in the file.
            ASSERT_TRUE(replica.persistent());
            replica.commitAll();

            Replica reopened(database);
            auto live = allNodes(replica, identifiers);
            auto stored = allNodes(reopened, identifiers);
            // Comparing sizes first catches extra nodes in the file. The loop then requires every
            // live node to exist on disk with identical fields.
            ASSERT_EQ(stored.size(), live.size());
            for (const auto& [inode, node] : live) {
                ASSERT_TRUE(stored.count(inode)) << node.identifier;
                expectSameNode(stored.at(inode), node);
            }
            // Removals are compared as (inode, identifier) pairs and sent creates by inode, both
            // in list order, so the persisted queues must keep their order.
            auto removalInodes = [](const std::vector<PendingRemoval>& removals) {
                std::vector<std::pair<Inode, ItemId>> out;
                for (const auto& removal : removals) out.emplace_back(removal.inode, removal.identifier);
                return out;
            };
            EXPECT_EQ(removalInodes(reopened.removals()), removalInodes(replica.removals()));
            auto createInodes = [](const std::vector<SentCreate>& creates) {
                std::vector<Inode> out;
                for (const auto& create : creates) out.push_back(create.inode);
                return out;
            };
            EXPECT_EQ(createInodes(reopened.sentCreates()), createInodes(replica.sentCreates()));
        }
    }
}

}  // namespace
}  // namespace nimbuscrate::fp::host
