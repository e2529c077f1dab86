// Changes of encrypted nodes against the local service: folder creates,
// renames, moves and deletes as signed node records at the right
// generations, the mapping rows they leave, and the checks that keep a
// record from being sent at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/session/ClashingNames.h"
#include "tests/shared/encryption-client/E2EEClientFixture.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate {
namespace {

using Case = E2EEError::Case;
using Collection = localservice::AccountApi::Collection;
using testing::E2EERecordBuilder;
using testing::e2eeErrorOf;
using NodeSpec = E2EERecordBuilder::NodeSpec;
using FileSpec = E2EERecordBuilder::FileSpec;

constexpr const char* kNodesPath = "/api/v1/e2ee/nodes";

class E2EEClientChanges : public testing::E2EEClientFixture {
protected:
    void SetUp() override {
        LocalServiceFixture::SetUp();
        if (IsSkipped()) return;
        mapping = std::make_unique<MappingStore>(stateDirectory / "mapping");
        session = signIn(3600, DriveSelection{"drive-1", "Nimbuscrate",
                                              *Url::parse("https://" NIMBUSCRATE_WEBAPP_HOST "/dav/spaces/drive-1")});
        secretItem(E2EEClient::kKeysService, *session.sessionID)->save(builder.keysBytes());
        serveAccount(builder.accountRecord());
        client = makeClient();
    }

    // A folder (or, with kind "file", a file's node) in the service's listing.
    void seedFolder(const std::string& id, const std::string& parent = "root", std::int64_t generation = 1,
                    const std::string& name = "") {
        NodeSpec spec;
        spec.nodeId = id;
        spec.parentId = parent;
        spec.generation = generation;
        spec.name = name.empty() ? "Folder " + id : name;
        seedNode(builder.nodeRecord(spec).canonicalString());
    }

    // A file whose manifest embeds its node record at generation 1, listed in
    // both listings as an upload leaves it.
    void seedFileNode(const std::string& id, const std::string& parent, const std::string& name) {
        FileSpec spec;
        spec.nodeId = id;
        spec.parentId = parent;
        spec.name = name;
        spec.revisionId = "rev-" + id;
        const E2EEJSON record = builder.fileRecord(spec);
        seedNode(record.member("manifest").member("value").member("node").canonicalString());
        seedFile(record.canonicalString());
    }

    std::string identifier(const std::string& nodeId) const { return "e2ee:" + builder.accountId() + ":" + nodeId; }

    // The item as the File Provider side last saw it: the current snapshot's.
    RemoteItem current(const std::string& nodeId) {
        client->refreshSnapshot(true);
        RemoteItem key;
        key.id = identifier(nodeId);
        return E2EELibrary::remoteItem(client->nodeRecord(key), builder.accountId());
    }

    // The newest record the service holds for a node, opened.
    E2EEJSON storedNode(const std::string& nodeId) {
        const auto text = service.accountApi().storedRecord(Collection::nodes, nodeId);
        if (!text) {
            ADD_FAILURE() << "no record of " << nodeId;
            return nullptr;
        }
        return E2EECrypto::openNode(builder.keys(), E2EEJSON::parse(*text));
    }

    std::size_t posts() { return countRequests("POST", kNodesPath); }

    // The DesktopError case a call ends with.
    static std::optional<DesktopError::Kind> desktopKind(const std::function<void()>& call) {
        const std::optional<DesktopError> error = testing::desktopErrorOf(call);
        if (!error) return std::nullopt;
        return error->kind();
    }

    // The receipts the state file holds (its own-record log included).
    E2EEJSON stateFile() { return E2EEStateFile(stateDirectory).read(E2EEJSON(builder.accountId())); }

    RemoteItem rename(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                      bool baseVersionMatches = true) {
        return client->modifyEncryptedItem(item, parent, name, std::nullopt, std::nullopt, baseVersionMatches, {});
    }

    E2EERecordBuilder builder;
    DesktopSession session;
    std::unique_ptr<E2EEClient> client;
};

// This device's own accepted changes show at once, without reading the
// library again, and as the next full read of the library shows them.
TEST_F(E2EEClientChanges, OwnChangesShowAtOnceAsTheNextReadOfTheLibraryShowsThem) {
    seedFolder("top");
    seedFileNode("doc", "top", "doc.txt");
    seedFileNode("gone", "top", "gone.txt");
    const RemoteItem top = current("top");
    const RemoteItem doc = current("doc");
    const RemoteItem gone = current("gone");
    const auto pageRequests = [&] {
        return countRequests("GET", "/api/v1/e2ee/files") + countRequests("GET", "/api/v1/e2ee/nodes");
    };
    service.requests().clear();

    const RemoteItem made = client->createEncryptedItem("Made", top, true, std::nullopt, std::nullopt, {});
    const RemoteItem renamed = rename(doc, top, "renamed.txt");
    client->deleteEncryptedItem(gone, {});
    // The lookups see them: the new folder's name is taken, the old name free.
    EXPECT_EQ(e2eeErrorOf([&] { client->createEncryptedItem("MADE", top, true, std::nullopt, std::nullopt, {}); }),
              Case::conflict);
    const RemoteItem inside = client->createEncryptedItem("Inside", made, true, std::nullopt, std::nullopt, {});
    const RemoteItem again = client->createEncryptedItem("doc.txt", top, true, std::nullopt, std::nullopt, {});
    const auto names = [&](const RemoteItem& parent) {
        std::map<std::string, RemoteItem> byName;
        for (const RemoteItem& item : client->listEncryptedChildren(parent, {})) byName.emplace(item.name, item);
        return byName;
    };
    const auto shown = names(top);
    const auto shownInside = names(made);
    EXPECT_EQ(pageRequests(), 0u);

    clock.advance(std::chrono::seconds(3));
    const auto read = names(top);
    EXPECT_GT(pageRequests(), 0u);
    ASSERT_EQ(shown.size(), 3u);
    ASSERT_EQ(read.size(), 3u);
    for (const auto& [name, item] : read) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(shown.contains(name));
        const RemoteItem& before = shown.at(name);
        EXPECT_EQ(before.id, item.id);
        EXPECT_EQ(before.parentID, item.parentID);
        EXPECT_EQ(before.path, item.path);
        EXPECT_EQ(before.etag, item.etag);
        EXPECT_EQ(before.isDirectory, item.isDirectory);
        EXPECT_EQ(before.size, item.size);
    }
    EXPECT_EQ(read.at("Made").id, made.id);
    EXPECT_EQ(read.at("renamed.txt").etag, renamed.etag);
    EXPECT_EQ(read.at("doc.txt").id, again.id);
    ASSERT_EQ(shownInside.size(), 1u);
    EXPECT_EQ(names(made).at("Inside").path, inside.path);
    EXPECT_EQ(inside.path, "/Folder top/Made/Inside");
}

// Items of one name in one folder (another device made one): this
// device's own changes are answered under the names and paths listings
// show, over the snapshot as after its next read. Below a folder shown under
// a derived name the paths go through that name; a file moved out of a
// clash leaves the other its name.
TEST_F(E2EEClientChanges, OwnChangesShowTheNamesAClashDerivesOverTheSnapshotAsAfterItsNextRead) {
    seedFolder("a", "root", 1, "Same");
    seedFolder("b", "root", 1, "Same");
    seedFolder("c", "root", 1, "Other");
    seedFileNode("x", "b", "x.txt");
    seedFileNode("y", "c", "y.txt");
    seedFileNode("m", "c", "d.txt");
    seedFileNode("s", "c", "d.txt");
    const RemoteItem b = current("b");
    const RemoteItem x = current("x");
    const RemoteItem y = current("y");
    const RemoteItem m = current("m");
    // The smaller identifier keeps the name: "b" and "s" show derived ones.
    const auto derived = [&](const std::string& nodeId, const std::string& name, bool folder) {
        return clashFreeName(
            RemoteItem{identifier(nodeId), "", "", name, folder, 0, Date::distantPast(), "", std::nullopt});
    };
    const std::string folderB = derived("b", "Same", true);
    const std::string fileS = derived("s", "d.txt", false);
    const auto shown = [&](const std::string& nodeId) {
        const std::optional<RemoteItem> item = client->encryptedItem(identifier(nodeId), {});
        return item ? item->name + " at " + item->path : "nothing";
    };
    const auto pages = [&] { return countRequests("GET", "/api/v1/e2ee/nodes"); };
    service.requests().clear();

    const struct {
        const char* label;
        std::function<RemoteItem()> change;
        std::string answered;  // name at path
        std::vector<std::pair<std::string, std::string>> shownAfter;  // by node id
    } steps[] = {
        {"a rename below the folder shown under a derived name", [&] { return rename(x, b, "z.txt"); },
         "z.txt at /" + folderB + "/z.txt",
         {{"a", "Same at /Same"}, {"b", folderB + " at /" + folderB}, {"s", fileS + " at /Other/" + fileS}}},
        {"a move into it", [&] { return rename(y, b, "y.txt"); }, "y.txt at /" + folderB + "/y.txt",
         {{"x", "z.txt at /" + folderB + "/z.txt"}}},
        {"a file moved out of a clash", [&] { return rename(m, RemoteItem::root(), "d.txt"); }, "d.txt at /d.txt",
         {{"s", "d.txt at /Other/d.txt"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        const RemoteItem answer = step.change();
        EXPECT_EQ(answer.name + " at " + answer.path, step.answered);
        for (const auto& [nodeId, expected] : step.shownAfter) EXPECT_EQ(shown(nodeId), expected) << nodeId;
    }
    const std::vector<std::pair<std::string, std::string>> all = {
        {"a", "Same at /Same"},
        {"b", folderB + " at /" + folderB},
        {"x", "z.txt at /" + folderB + "/z.txt"},
        {"y", "y.txt at /" + folderB + "/y.txt"},
        {"m", "d.txt at /d.txt"},
        {"s", "d.txt at /Other/d.txt"},
    };
    for (const bool read : {false, true}) {
        SCOPED_TRACE(read ? "after the next read" : "over the snapshot");
        if (read) clock.advance(std::chrono::seconds(3));
        for (const auto& [nodeId, expected] : all) EXPECT_EQ(shown(nodeId), expected) << nodeId;
        EXPECT_EQ(pages() > 0, read);
    }
}

// A create was asked whether encryption is required just before it comes:
// an account load under way answers it, as it answers any load, and its
// checks hold (in mode "write_paused" nothing is sent).
TEST_F(E2EEClientChanges, ACreateTakesTheAccountLoadUnderWay) {
    service.addDrive({"drive-1", "Nimbuscrate", "project", ""});
    client->refreshSnapshot(true);
    for (const std::string mode : {"required", "write_paused"}) {
        SCOPED_TRACE(mode);
        E2EERecordBuilder::AccountSpec spec;
        spec.mode = mode;
        serveAccount(builder.accountRecord(spec));
        service.requests().clear();
        const auto reply =
            service.holdReply(localservice::Route{"GET", testing::kAccountHost, "/api/v1/e2ee/account"});
        auto load = std::async(std::launch::async, [&] { return client->loadAccount(); });
        ASSERT_TRUE(reply->waitForArrivals(1, std::chrono::seconds(30)));
        auto create = std::async(std::launch::async, [&] {
            return client->createEncryptedItem("Made while loading " + mode, RemoteItem::root(), true, std::nullopt,
                                               std::nullopt, {});
        });
        ASSERT_TRUE(testing::eventually([&] { return client->waitingCalls() == 1; }));
        reply->open();
        EXPECT_EQ(load.get().member("mode"), E2EEJSON(mode));
        if (mode == "required") {
            EXPECT_EQ(create.get().name, "Made while loading required");
        } else {
            EXPECT_EQ(e2eeErrorOf([&] { create.get(); }), Case::paused);
        }
        EXPECT_EQ(countRequests("GET", "/api/v1/e2ee/account"), 1u);
        EXPECT_EQ(countRequests("POST", "/api/v1/e2ee/nodes"), mode == "required" ? 1u : 0u);
    }
}

TEST_F(E2EEClientChanges, AFolderIsCreatedAtGenerationOneAndItsRowStored) {
    seedFolder("parent");
    const RemoteItem parent = current("parent");
    service.requests().clear();

    const RemoteItem made = client->createEncryptedItem("Quarterly Reports", parent, true, std::nullopt, std::nullopt, {});
    EXPECT_EQ(made.name, "Quarterly Reports");
    EXPECT_TRUE(made.isDirectory);
    EXPECT_EQ(made.parentID, identifier("parent"));
    ASSERT_TRUE(made.id.starts_with(identifier("")));
    const std::string nodeId = made.id.substr(identifier("").size());
    // A fresh lowercase UUID.
    EXPECT_EQ(nodeId.size(), 36u);
    EXPECT_EQ(nodeId.find_first_not_of("0123456789abcdef-"), std::string::npos) << nodeId;

    ASSERT_EQ(posts(), 1u);
    const E2EEJSON stored = storedNode(nodeId);
    EXPECT_EQ(stored.member("generation"), E2EEJSON(1));
    EXPECT_EQ(stored.member("kind"), E2EEJSON("folder"));
    EXPECT_EQ(stored.member("parentId"), E2EEJSON("parent"));
    EXPECT_EQ(stored.member("deleted"), E2EEJSON(false));
    EXPECT_EQ(stored.member("name"), E2EEJSON("Quarterly Reports"));
    EXPECT_EQ(stored.member("driveId"), E2EEJSON("drive-1"));
    // The body that reached the service is the signed record, the name only
    // inside its envelope.
    const auto post = service.requests().matching("POST", kNodesPath).front();
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.body.find("Quarterly"), std::string::npos);
    EXPECT_EQ(post.body, *service.accountApi().storedRecord(Collection::nodes, nodeId));

    EXPECT_EQ(stateFile().member("node:" + nodeId).member("generation"), E2EEJSON(1));
    const std::optional<RemoteItem> row = mapping->item(made.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "Quarterly Reports");
    EXPECT_EQ(row->parentID, identifier("parent"));
    EXPECT_EQ(row->etag, made.etag);

    // At the root too, and the new folder is listed there.
    const RemoteItem top = client->createEncryptedItem("Top", RemoteItem::root(), true, std::nullopt, std::nullopt, {});
    EXPECT_EQ(top.parentID, "root");
    bool listed = false;
    for (const auto& child : client->listEncryptedChildren(RemoteItem::root(), {})) listed |= child.id == top.id;
    EXPECT_TRUE(listed);
}

TEST_F(E2EEClientChanges, RenamesAndMovesSendTheNextGeneration) {
    seedFolder("old", "root", 41, "Old name");
    seedFolder("there");
    seedFileNode("doc", "root", "draft.txt");
    const RemoteItem there = current("there");
    service.requests().clear();

    const RemoteItem renamed = rename(current("old"), RemoteItem::root(), "New name");
    EXPECT_EQ(renamed.name, "New name");
    E2EEJSON stored = storedNode("old");
    EXPECT_EQ(stored.member("generation"), E2EEJSON(42));
    EXPECT_EQ(stored.member("name"), E2EEJSON("New name"));
    EXPECT_EQ(stored.member("parentId"), E2EEJSON("root"));
    EXPECT_EQ(stored.member("driveId"), E2EEJSON("drive-1"));

    const RemoteItem moved = rename(current("old"), there, "New name");
    EXPECT_EQ(moved.parentID, identifier("there"));
    stored = storedNode("old");
    EXPECT_EQ(stored.member("generation"), E2EEJSON(43));
    EXPECT_EQ(stored.member("parentId"), E2EEJSON("there"));
    EXPECT_EQ(mapping->item(identifier("old"))->parentID, identifier("there"));
    EXPECT_EQ(mapping->item(identifier("old"))->etag, moved.etag);
    EXPECT_EQ(stateFile().member("node:old").member("generation"), E2EEJSON(43));

    // A file's node: generation 1 becomes 2, naming the drive the file is
    // on, and the move and rename travel together.
    const RemoteItem file = rename(current("doc"), there, "final.txt");
    stored = storedNode("doc");
    EXPECT_EQ(stored.member("generation"), E2EEJSON(2));
    EXPECT_EQ(stored.member("kind"), E2EEJSON("file"));
    EXPECT_EQ(stored.member("name"), E2EEJSON("final.txt"));
    EXPECT_EQ(stored.member("driveId"), E2EEJSON("drive-1"));
    EXPECT_EQ(file.parentID, identifier("there"));
    EXPECT_EQ(file.name, "final.txt");
    EXPECT_FALSE(file.isDirectory);

    // The item's own name under its own parent is no clash; only the
    // generation moves.
    const RemoteItem same = rename(current("doc"), there, "final.txt");
    EXPECT_EQ(storedNode("doc").member("generation"), E2EEJSON(3));
    EXPECT_NE(same.etag, file.etag);
    EXPECT_EQ(posts(), 4u);
    for (const auto& post : service.requests().matching("POST", kNodesPath)) {
        EXPECT_EQ(post.body.find("final"), std::string::npos);
    }
}

TEST_F(E2EEClientChanges, ADeleteSendsATombstoneAndRemovesTheRowsBelow) {
    seedFolder("gone", "root", 6, "Gone");
    seedFolder("child", "gone");
    seedFolder("kept");
    const RemoteItem gone = current("gone");
    mapping->upsert(gone);
    mapping->upsert(current("child"));
    mapping->upsert(current("kept"));
    service.requests().clear();

    client->deleteEncryptedItem(gone, {});
    ASSERT_EQ(posts(), 1u);
    const E2EEJSON stored = storedNode("gone");
    EXPECT_EQ(stored.member("generation"), E2EEJSON(7));
    EXPECT_EQ(stored.member("deleted"), E2EEJSON(true));
    EXPECT_EQ(stored.member("purged"), E2EEJSON(false));
    EXPECT_EQ(stored.member("name"), E2EEJSON("Gone"));
    EXPECT_EQ(stored.member("parentId"), E2EEJSON("root"));
    EXPECT_EQ(stored.member("kind"), E2EEJSON("folder"));
    EXPECT_EQ(stored.member("driveId"), E2EEJSON("drive-1"));
    EXPECT_EQ(stateFile().member("node:gone").member("generation"), E2EEJSON(7));

    EXPECT_FALSE(mapping->item(identifier("gone")));
    EXPECT_FALSE(mapping->item(identifier("child")));
    EXPECT_TRUE(mapping->item(identifier("kept")));

    // The next listing no longer has it, and the same name is free again.
    for (const auto& child : client->listEncryptedChildren(RemoteItem::root(), {})) EXPECT_NE(child.name, "Gone");
    EXPECT_EQ(client->createEncryptedItem("gone", RemoteItem::root(), true, std::nullopt, std::nullopt, {}).name,
              "gone");
}

// A listing asked for after a change of this client's own is never
// answered by a refresh that read the pages before that change: it waits for
// the next one. (Here a folder's removal lands while a refresh that read the
// nodes page before it is under way.)
TEST_F(E2EEClientChanges, AListingAfterADeleteWaitsForARefreshThatShowsIt) {
    seedFolder("gone", "root", 1, "Gone");
    seedFolder("kept", "root", 1, "Kept");
    const RemoteItem gone = current("gone");
    const auto removal = service.hold({"POST", testing::kAccountHost, kNodesPath});
    auto removed = std::async(std::launch::async, [&] { client->deleteEncryptedItem(gone, {}); });
    ASSERT_TRUE(removal->waitForArrivals(1, std::chrono::seconds(30)));
    const auto page = service.holdReply({"GET", testing::kAccountHost, kNodesPath});
    auto running = std::async(std::launch::async, [&] { client->refreshSnapshot(true); });
    ASSERT_TRUE(page->waitForArrivals(1, std::chrono::seconds(30)));
    removal->open();
    // A folder's removal reads the library again once it is taken: it waits
    // for a refresh that begins after it, as the listing does.
    ASSERT_TRUE(testing::eventually([&] { return client->waitingCalls() == 1; }));

    auto listing = std::async(std::launch::async, [&] {
        std::vector<std::string> names;
        for (const auto& child : client->listEncryptedChildren(RemoteItem::root(), {})) names.push_back(child.name);
        return names;
    });
    ASSERT_TRUE(testing::eventually([&] { return client->waitingCalls() == 2; }));
    page->open();
    running.get();
    removed.get();
    EXPECT_EQ(listing.get(), std::vector<std::string>{"Kept"});
}

TEST_F(E2EEClientChanges, AGenerationTheServiceHasPassedIsAConflictAndNothingIsRecorded) {
    seedFolder("raced", "root", 2, "Raced");
    seedFolder("raced", "root", 3, "Changed elsewhere");
    // The listing still shows generation 2: the next record, 3, is refused.
    service.accountApi().serveOlderRecord(Collection::nodes, "raced");
    const RemoteItem seen = current("raced");
    const std::optional<std::string> stateBefore = testing::readFile(stateDirectory / "acct_1.json");
    service.requests().clear();

    EXPECT_EQ(e2eeErrorOf([&] { rename(seen, RemoteItem::root(), "Mine"); }), Case::conflict);
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(service.accountApi().versionCount(Collection::nodes, "raced"), 2u);
    EXPECT_FALSE(mapping->item(identifier("raced")));
    EXPECT_EQ(testing::readFile(stateDirectory / "acct_1.json"), stateBefore);

    EXPECT_EQ(e2eeErrorOf([&] { client->deleteEncryptedItem(seen, {}); }), Case::conflict);
    EXPECT_EQ(posts(), 2u);
    EXPECT_EQ(service.accountApi().versionCount(Collection::nodes, "raced"), 2u);
}

TEST_F(E2EEClientChanges, AChangeRecordedWhileARefreshReadsItsPagesIsNoRollback) {
    seedFolder("a", "root", 1, "A");
    seedFolder("b", "root", 1, "B");
    const RemoteItem a = current("a");

    // A rename of "a" is held at its POST; a refresh of another call reads
    // the node page with "a" at generation 1 and is held before the reply
    // reaches it. The rename then goes through and records generation 2:
    // the refresh's page is older than the state file when it arrives.
    const auto post = service.hold({"POST", NIMBUSCRATE_ACCOUNT_API_HOST, kNodesPath});
    std::optional<RemoteItem> renamed;
    std::thread renaming([&] { renamed = rename(a, RemoteItem::root(), "A renamed"); });
    ASSERT_TRUE(post->waitForArrivals(1, std::chrono::seconds(20)));
    const auto page = service.holdReply({"GET", NIMBUSCRATE_ACCOUNT_API_HOST, kNodesPath});
    std::string refreshFailure;
    std::thread refreshing([&] {
        try {
            client->refreshSnapshot(true);
        } catch (const std::exception& error) {
            refreshFailure = error.what();
        }
    });
    ASSERT_TRUE(page->waitForArrivals(1, std::chrono::seconds(20)));
    post->open();
    ASSERT_TRUE(testing::eventually([&] { return stateFile().member("node:a").member("generation") == E2EEJSON(2); }));
    page->open();
    refreshing.join();
    renaming.join();

    EXPECT_EQ(refreshFailure, "");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "A renamed");
    EXPECT_EQ(current("a").name, "A renamed");
    EXPECT_EQ(stateFile().member("node:a").member("generation"), E2EEJSON(2));
}

TEST_F(E2EEClientChanges, AStaleVersionSendsNothing) {
    seedFolder("node", "root", 1, "Node");
    const RemoteItem stale = current("node");
    seedFolder("node", "root", 2, "Renamed elsewhere");  // another device's change
    const RemoteItem fresh = current("node");
    ASSERT_NE(stale.etag, fresh.etag);
    service.requests().clear();

    const std::pair<std::string, std::function<void()>> cases[] = {
        {"rename with an older version", [&] { rename(stale, RemoteItem::root(), "Mine"); }},
        {"rename the system marks stale", [&] { rename(fresh, RemoteItem::root(), "Mine", false); }},
        {"delete with an older version", [&] { client->deleteEncryptedItem(stale, {}); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(e2eeErrorOf(call), Case::conflict);
    }
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(service.accountApi().versionCount(Collection::nodes, "node"), 2u);
}

// A change of this device whose answer never came (the program ended while
// the service took it) leaves the system with the version before it. A later
// rename, move or delete based on that version goes on top of this device's
// own record, also in a new process; another device's record in its place
// stays a conflict (AStaleVersionSendsNothing).
TEST_F(E2EEClientChanges, AChangeBasedOnTheVersionBeforeThisDevicesOwnUnansweredRecordGoesOnTopOfIt) {
    seedFolder("node", "root", 1, "Node");
    seedFolder("other", "root", 1, "Other");
    const RemoteItem before = current("node");
    const RemoteItem unanswered = rename(before, RemoteItem::root(), "Renamed");
    ASSERT_NE(before.etag, unanswered.etag);
    client = makeClient();

    // The system's version is the one before, the database's row too...
    const RemoteItem again = rename(before, RemoteItem::root(), "Renamed again");
    EXPECT_EQ(storedNode("node").member("generation"), E2EEJSON(3));
    EXPECT_EQ(again.name, "Renamed again");
    // ...or the row is newer than the version the system names.
    const RemoteItem moved = rename(current("node"), current("other"), "Moved", /*baseVersionMatches=*/false);
    EXPECT_EQ(moved.parentID, identifier("other"));
    EXPECT_EQ(storedNode("node").member("name"), E2EEJSON("Moved"));
    client->deleteEncryptedItem(again, {});
    EXPECT_EQ(storedNode("node").member("deleted"), E2EEJSON(true));
    EXPECT_EQ(storedNode("node").member("generation"), E2EEJSON(5));
}

// New contents this device sent against a version another device's new
// contents had passed were refused: the service holds the other device's
// revision at the generation this device's would have had, under the same
// name. Sent again against the version it changed, the contents are still a
// conflict, whether the snapshot showed the other revision yet or not: the
// other device's version is never taken for this device's own and replaced.
TEST_F(E2EEClientChanges, ContentsRefusedForAnotherDevicesRevisionStayAConflictWhenSentAgain) {
    service.addDrive({"drive-1", "Nimbuscrate", "project", ""});
    seedFileNode("doc", "root", "doc.txt");
    const RemoteItem seen = current("doc");
    // Another device's new contents: the next generation, same name and folder.
    FileSpec other;
    other.nodeId = "doc";
    other.name = "doc.txt";
    other.revisionId = "rev-other";
    other.previousGeneration = 1;
    other.previousRevisionId = "rev-doc";
    other.embeddedGeneration = 2;
    const E2EEJSON record = builder.fileRecord(other);
    seedNode(record.member("manifest").member("value").member("node").canonicalString());
    seedFile(record.canonicalString());
    const auto contents = stateDirectory / "mine.txt";
    testing::writeFile(contents, "bytes of this device");

    const auto modify = [&] {
        client->modifyEncryptedItem(seen, RemoteItem::root(), "doc.txt", contents, std::nullopt, true, {});
    };
    // The snapshot read before the other revision came: the service refuses.
    EXPECT_EQ(e2eeErrorOf(modify), Case::conflict);
    // Sent again, by the same process and by a new one.
    EXPECT_EQ(e2eeErrorOf(modify), Case::conflict);
    client = makeClient();
    EXPECT_EQ(e2eeErrorOf(modify), Case::conflict);
    EXPECT_EQ(storedNode("doc").member("generation"), E2EEJSON(2));
    // The other device's revision is the file's.
    client->refreshSnapshot(true);
    EXPECT_EQ(client->nodeRecord(seen).member("entry").member("revisionId"), E2EEJSON("rev-other"));
}

TEST_F(E2EEClientChanges, StructuralFaultsAndBadNamesAreRefusedBeforeAnythingIsSent) {
    // top / middle / bottom, a file in top, and a sibling folder "Taken".
    seedFolder("top", "root", 1, "Top");
    seedFolder("middle", "top", 1, "Middle");
    seedFolder("bottom", "middle", 1, "Bottom");
    seedFolder("taken", "root", 1, "Taken");
    seedFolder("deleted", "root", 1, "Free");
    seedFolder("deleted", "root", 2, "Free");
    {
        NodeSpec tomb;
        tomb.nodeId = "deleted";
        tomb.generation = 3;
        tomb.name = "Free";
        tomb.deleted = true;
        seedNode(builder.nodeRecord(tomb).canonicalString());
    }
    seedFileNode("file", "top", "notes.txt");
    const RemoteItem top = current("top");
    const RemoteItem middle = current("middle");
    const RemoteItem bottom = current("bottom");
    const RemoteItem file = current("file");
    service.requests().clear();

    auto create = [&](const RemoteItem& parent, const std::string& name, bool folder = true) {
        return [&, parent, name, folder] {
            client->createEncryptedItem(name, parent, folder, std::nullopt, std::nullopt, {});
        };
    };
    auto move = [&](const RemoteItem& item, const RemoteItem& parent, const std::string& name) {
        return [&, item, parent, name] { rename(item, parent, name); };
    };
    const std::tuple<std::string, std::function<void()>, Case> cases[] = {
        {"a folder under a file", create(file, "Inside"), Case::conflict},
        {"a file under a file", create(file, "inside.txt", false), Case::conflict},
        {"a file moved under a file", move(current("file"), file, "x.txt"), Case::conflict},
        {"a folder moved under a file", move(bottom, file, "Bottom"), Case::conflict},
        {"a folder moved into itself", move(top, top, "Top"), Case::conflict},
        {"a folder moved under its child", move(top, middle, "Top"), Case::conflict},
        {"a folder moved under its grandchild", move(top, bottom, "Top"), Case::conflict},
        {"a name a sibling has in other letter case", create(RemoteItem::root(), "TAKEN"), Case::conflict},
        {"a name a sibling has", create(top, "Middle"), Case::conflict},
        {"a rename onto a sibling's name", move(middle, top, "notes.TXT"), Case::conflict},
        {"an empty name", create(RemoteItem::root(), ""), Case::invalid},
        {"a name with a slash", create(RemoteItem::root(), "a/b"), Case::invalid},
        {"a name with surrounding space only", create(RemoteItem::root(), "   "), Case::invalid},
        {"a rename to \"..\"", move(middle, top, ".."), Case::invalid},
    };
    for (const auto& [name, call, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(e2eeErrorOf(call), expected);
    }
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(service.accountApi().versionCount(Collection::nodes, "top"), 1u);

    // A name with another composition: "é" composed and decomposed.
    seedFolder("accent", "root", 1, "Caf\xc3\xa9");
    clock.advance(std::chrono::seconds(3));  // another device's folder shows once the library is read again
    EXPECT_EQ(e2eeErrorOf(create(RemoteItem::root(), "Cafe\xcc\x81")), Case::conflict);
    EXPECT_EQ(posts(), 0u);

    // Legal moves next to those: down a sibling branch, and up to the root;
    // a deleted sibling's name is free.
    EXPECT_EQ(rename(bottom, top, "Bottom").parentID, identifier("top"));
    EXPECT_EQ(rename(current("middle"), current("bottom"), "Middle").parentID, identifier("bottom"));
    EXPECT_EQ(rename(current("bottom"), RemoteItem::root(), "Free").parentID, "root");
    EXPECT_EQ(posts(), 3u);
}

TEST_F(E2EEClientChanges, MissingItemsAndUnwritableAccountsSendNothing) {
    seedFolder("here");
    const RemoteItem here = current("here");
    RemoteItem absent = here;
    absent.id = identifier("absent");
    service.requests().clear();

    using Kind = DesktopError::Kind;
    EXPECT_EQ(desktopKind([&] { rename(absent, RemoteItem::root(), "x"); }), Kind::missingItem);
    EXPECT_EQ(desktopKind([&] { rename(here, absent, "x"); }), Kind::missingItem);
    EXPECT_EQ(desktopKind([&] { client->createEncryptedItem("x", absent, true, std::nullopt, std::nullopt, {}); }),
              Kind::missingItem);
    EXPECT_EQ(desktopKind([&] { client->deleteEncryptedItem(absent, {}); }), Kind::missingItem);
    EXPECT_EQ(e2eeErrorOf([&] { client->recordNodeChange(E2EEJSON("absent")); }), Case::history);

    // An account this device pinned while it did not require encryption
    // may answer in any mode; only "required" takes encrypted changes.
    secretItem(E2EEClient::kIdentityService, builder.accountId())
        ->save(bytesOf(builder.identityRecord(false).canonicalString()));
    for (const std::string mode : {"write_paused", "prepared", "legacy"}) {
        SCOPED_TRACE(mode);
        E2EERecordBuilder::AccountSpec spec;
        spec.mode = mode;
        serveAccount(builder.accountRecord(spec));
        EXPECT_EQ(e2eeErrorOf([&] { rename(here, RemoteItem::root(), "x"); }), Case::paused);
        EXPECT_EQ(e2eeErrorOf([&] { client->deleteEncryptedItem(here, {}); }), Case::paused);
    }
    serveAccount(builder.accountRecord());
    secretItem(E2EEClient::kKeysService, *session.sessionID)->deleteItem();
    EXPECT_EQ(e2eeErrorOf([&] {
                  client->createEncryptedItem("x", RemoteItem::root(), true, std::nullopt, std::nullopt, {});
              }),
              Case::locked);
    EXPECT_EQ(posts(), 0u);
}

TEST_F(E2EEClientChanges, NewFileContentsAreCommittedAsRevisionsNotAsNodeRecords) {
    service.addDrive({"drive-1", "Nimbuscrate", "project", ""});
    seedFileNode("doc", "root", "doc.txt");
    const RemoteItem doc = current("doc");
    const auto contents = stateDirectory / "new-contents.txt";
    testing::writeFile(contents, "new bytes");
    service.requests().clear();

    {
        // The empty file a file without contents is committed from goes
        // whatever the commit does.
        const auto temporary = stateDirectory / "tmp";
        std::filesystem::create_directories(temporary);
        const char* before = std::getenv("TMPDIR");
        const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
        ::setenv("TMPDIR", temporary.c_str(), 1);
        const RemoteItem empty =
            client->createEncryptedItem("empty.txt", RemoteItem::root(), false, std::nullopt, std::nullopt, {});
        EXPECT_EQ(empty.size, 0);
        EXPECT_EQ(empty.name, "empty.txt");
        if (saved) {
            ::setenv("TMPDIR", saved->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
    }
    const RemoteItem created =
        client->createEncryptedItem("new.txt", RemoteItem::root(), false, contents, std::nullopt, {});
    EXPECT_EQ(created.size, 9);
    const RemoteItem modified =
        client->modifyEncryptedItem(doc, RemoteItem::root(), "doc.txt", contents, std::nullopt, true, {});
    EXPECT_EQ(modified.id, doc.id);
    EXPECT_NE(modified.etag, doc.etag);
    EXPECT_EQ(storedNode("doc").member("generation"), E2EEJSON(2));
    // New contents go through uploads; no node record is sent for them.
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(countRequests("POST", "/api/v1/uploads"), 3u);
    EXPECT_EQ(testing::readFile(contents), "new bytes");
}

// Files at the top of a drive have no folder to name their drive, and the
// account's primary drive is where records that name none belong: on any
// other drive the records this client writes (a file's revisions, its
// preview, its renames and its removal) name the drive themselves, so the
// files stay where they are.
TEST_F(E2EEClientChanges, TopLevelFilesOnADriveOtherThanThePrimaryOneKeepTheirPlace) {
    E2EERecordBuilder::AccountSpec spec;
    spec.ownedDriveIds = {"drive-1", "drive-2"};
    spec.primaryDriveId = "drive-1";
    serveAccount(builder.accountRecord(spec));
    service.addDrive({"drive-2", "Nimbuscrate", "project", ""});
    session = signIn(3600, DriveSelection{"drive-2", "Nimbuscrate",
                                          *Url::parse("https://" NIMBUSCRATE_WEBAPP_HOST "/dav/spaces/drive-2")});
    secretItem(E2EEClient::kKeysService, *session.sessionID)->save(builder.keysBytes());
    const auto notes = stateDirectory / "notes.txt";
    testing::writeFile(notes, "some notes");
    const auto photo = stateDirectory / "photo.png";
    testing::writeFile(photo, testing::kTinyPNG);

    const RemoteItem created = client->createEncryptedItem("notes.txt", RemoteItem::root(), false, notes, std::nullopt, {});
    const RemoteItem picture = client->createEncryptedItem("photo.png", RemoteItem::root(), false, photo, std::nullopt, {});
    const RemoteItem renamed = rename(created, RemoteItem::root(), "renamed.txt");
    const auto names = [&] {
        std::vector<std::string> listed;
        for (const RemoteItem& item : client->listEncryptedChildren(RemoteItem::root(), {})) listed.push_back(item.name);
        std::sort(listed.begin(), listed.end());
        return listed;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"photo.png", "renamed.txt"}));
    EXPECT_FALSE(client->nodeRecord(picture).member("thumbnailEntry").isNull()) << "its preview is listed with it";
    EXPECT_EQ(storedNode(renamed.id.substr(identifier("").size())).member("driveId"), E2EEJSON("drive-2"));

    client->deleteEncryptedItem(client->modifyEncryptedItem(picture, RemoteItem::root(), "photo.png", std::nullopt,
                                                            std::nullopt, true, {}),
                                {});
    client->refreshSnapshot(true);
    EXPECT_EQ(names(), (std::vector<std::string>{"renamed.txt"}));
}

}  // namespace
}  // namespace nimbuscrate
