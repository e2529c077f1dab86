/*
 * Exercises E2EELibrary, which opens signed node listings and file records under one key set,
 * places them in a folder tree with drives, and returns items plus per-record receipts; it also
 * covers checkHistory, verifyReceipts, remoteItem and assignFolderTimes. The fixture owns one
 * LibraryBuilder whose keys sign every listing and record its helpers build, so each snapshot
 * verifies them with builder_.keys(). Most tests build small libraries, run a snapshot and expect
 * either items or an E2EEError case (invalid or history). Many rerun the same inputs in other
 * orders, on other thread counts or through a RecordCache, and require the same items, receipts,
 * first failure and refusal text every time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared/encryption/CryptoError.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "tests/shared/encryption/Fixtures.h"
#include "tests/shared/encryption/LibraryBuilder.h"

namespace nimbuscrate {
namespace {

using testing::expectE2EEError;
using testing::expectInvalid;
using testing::LibraryBuilder;
using Node = LibraryBuilder::NodeSpec;
using FileSpec = LibraryBuilder::FileSpec;
using Case = E2EEError::Case;

// Fixture holding the key set and helpers that build signed folders, file nodes and file records
// with predictable names, so expected paths and refusals can be written out literally.
class encryption_Library : public ::testing::Test {
protected:
    // Snapshot with the fixture's keys and no record cache or refusal text; the account defaults
    // to the builder's and the thread count to one, so callers vary only what a test is about.
    E2EELibrary::Snapshot snapshot(const std::vector<E2EEJSON>& files, const std::vector<E2EEJSON>& nodes,
                                   const E2EEJSON& account = LibraryBuilder::account(), std::size_t threads = 1) {
        return E2EELibrary::snapshot(builder_.keys(), files, nodes, account, threads);
    }

    // Runs one snapshot and expects an E2EEError of the given case; the label only identifies the
    // failing check in test output, and the lambda keeps references to the arguments for the
    // duration of the call.
    void expectFailure(Case expected, const std::vector<E2EEJSON>& files, const std::vector<E2EEJSON>& nodes,
                       const std::string& label, const E2EEJSON& account = LibraryBuilder::account()) {
        expectE2EEError(expected, [&] { snapshot(files, nodes, account); }, label);
    }

    // Linear scan of the snapshot's items by nodeId; the pointer refers into snapshot.items, so it
    // is only usable while that snapshot lives, and it is nullptr when no item has the id.
    static const E2EEJSON* find(const E2EELibrary::Snapshot& snapshot, const std::string& nodeId) {
        for (const auto& item : snapshot.items) {
            if (item.member("nodeId") == E2EEJSON(nodeId)) return &item;
        }
        return nullptr;
    }

    // A signed folder listing named "F-" plus its id, so a folder "child" under a folder named
    // "Old" gets the path "/Old/F-child"; a null drive leaves the folder to take its drive from
    // its ancestors or the account.
    E2EEJSON folder(const std::string& id, const std::string& parent = "root", std::int64_t generation = 1,
                    const E2EEJSON& drive = nullptr) {
        Node spec;
        spec.nodeId = id;
        spec.parentId = parent;
        spec.generation = generation;
        spec.name = "F-" + id;
        spec.driveId = drive;
        return builder_.nodeListing(spec);
    }

    // A file record spec whose revision is "rev-" plus the id and whose name is "file-" plus the
    // id; fileNode uses the same name so a listed node agrees with the record.
    FileSpec fileSpec(const std::string& id, const std::string& parent = "root") {
        FileSpec spec;
        spec.nodeId = id;
        spec.parentId = parent;
        spec.revisionId = "rev-" + id;
        spec.name = "file-" + id;
        spec.embeddedGeneration.reset();  // tests that want an embedded node set it
        return spec;
    }

    // A node listing entry holding exactly the node record embedded in a file record.
    static E2EEJSON embeddedListing(const E2EEJSON& fileRecord) {
        // Wraps the node record found inside the signed manifest value, so the listing carries
        // exactly the embedded body rather than a freshly signed one.
        return LibraryBuilder::listing(fileRecord.member("manifest").member("value").member("node"));
    }

    // The listed node of a file, matching fileSpec's embedded node name.
    E2EEJSON fileNode(const std::string& id, const std::string& parent = "root", std::int64_t generation = 1) {
        // Kind "file" and the "file-" name match what fileSpec puts in the manifest; only the
        // generation and parent vary, which lets a test put the listing behind, at, or ahead of
        // the embedded node.
        Node spec;
        spec.nodeId = id;
        spec.kind = "file";
        spec.parentId = parent;
        spec.generation = generation;
        spec.name = "file-" + id;
        return builder_.nodeListing(spec);
    }

    // One builder per test; a separately constructed LibraryBuilder signs with other keys, which
    // the signature tests rely on to produce signatures that do not verify under these keys.
    LibraryBuilder builder_;
};

TEST_F(encryption_Library, EmptyListings) {
    // With no listings there are no items and the receipts are an empty object, yet the account is
    // still checked: it needs an ownedDriveIds array, and an account with only primaryDriveId, a
    // string in its place, or nothing at all is refused as invalid.
    const auto result = snapshot({}, {});
    EXPECT_TRUE(result.items.empty());
    EXPECT_EQ(result.receipts.canonicalString(), "{}");
    expectFailure(Case::invalid, {}, {}, "no ownedDriveIds", E2EEJSON::object({{"primaryDriveId", "drive-1"}}));
    expectFailure(Case::invalid, {}, {}, "ownedDriveIds not an array",
                  E2EEJSON::object({{"ownedDriveIds", "drive-1"}}));
    expectFailure(Case::invalid, {}, {}, "empty account", E2EEJSON::object());
}

TEST_F(encryption_Library, CheckHistoryKeepsTheHighestGeneration) {
    // Receipts are keyed by kind and id, here "node:a"; generation 0 is refused outright, before
    // anything is stored.
    E2EEJSON receipts = E2EEJSON::object();
    expectE2EEError(Case::history, [&] { E2EELibrary::checkHistory("node:a", 0, E2EEJSON("x"), receipts); });
    E2EELibrary::checkHistory("node:a", 3, E2EEJSON("x"), receipts);
    // A lower generation leaves the stored receipt alone: after 3 then 2 it still holds 3 and the
    // hash of "x", not of "older".
    E2EELibrary::checkHistory("node:a", 2, E2EEJSON("older"), receipts);
    EXPECT_EQ(receipts.member("node:a").member("generation"), E2EEJSON(3));
    // The receipt hash is the SHA-256 in base64url of the value's canonical JSON, which for the
    // string x is the three bytes of a quoted "x".
    EXPECT_EQ(receipts.member("node:a").member("hash"),
              E2EEJSON(E2EECrypto::sha256Base64URL(bytesOf("\"x\""))));
    // The same generation with another value is a history error; only a higher generation, here 4,
    // replaces the receipt.
    expectE2EEError(Case::history, [&] { E2EELibrary::checkHistory("node:a", 3, E2EEJSON("y"), receipts); });
    E2EELibrary::checkHistory("node:a", 4, E2EEJSON("y"), receipts);
    EXPECT_EQ(receipts.member("node:a").member("generation"), E2EEJSON(4));
}

TEST_F(encryption_Library, ANodeListedTwiceMustBeTheSameListing) {
    // The very same listing twice changes nothing.
    const E2EEJSON same = folder("a", "root", 5);
    // Reusing the one listing object gives one item and one receipt at generation 5, so an
    // identical duplicate is taken once rather than refused.
    const auto result = snapshot({}, {same, same});
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0].member("generation"), E2EEJSON(5));
    EXPECT_EQ(result.receipts.member("node:a").member("generation"), E2EEJSON(5));
    // An older version beside the current one contradicts the listing,
    // whichever comes first.
    expectFailure(Case::invalid, {}, {folder("a", "root", 3), folder("a", "root", 5)}, "older first");
    expectFailure(Case::invalid, {}, {folder("a", "root", 5), folder("a", "root", 3)}, "current first");
    // Two different signed bodies at one generation.
    expectFailure(Case::history, {}, {folder("a", "root", 5), folder("a", "root", 5)}, "same generation, other body");
}

// A listing that contradicts itself (one record twice with different
// contents, an older version beside the current) is refused, and the
// refusal names the record; the very same record twice is taken once.
TEST_F(encryption_Library, ContradictoryFileListingsAreRefusedNamingTheRecord) {
    const FileSpec current = fileSpec("f1");
    // The newer record continues the current one: previous generation 1 and previous revision
    // "rev-f1" point back at it, with its own revision "rev-new".
    FileSpec newer = current;
    newer.previousGeneration = 1;
    newer.previousRevisionId = current.revisionId;
    newer.revisionId = "rev-new";
    const E2EEJSON honest = builder_.fileRecord(newer);
    const E2EEJSON previous = builder_.fileRecord(current);
    // Changes only the unsigned parentItemId of an otherwise identical record, so the two copies
    // share a signed manifest but differ as listed.
    E2EEJSON moved = honest;
    moved.setMember(E2EEJSON("drive-elsewhere"), "parentItemId");
    struct Contradiction {
        const char* label;
        std::vector<E2EEJSON> files;
        std::string refused;
    };
    // The expected refusal always names the second listed record, entry 2 counted from one,
    // whichever of the two is the older: "rev-f1" when the older comes second, "rev-new" when it
    // comes first.
    const std::vector<Contradiction> cases = {
        {"an older revision after the current one", {honest, previous},
         "the file record of node \"f1\", revision \"rev-f1\" (file listing entry 2)"},
        {"an older revision before the current one", {previous, honest},
         "the file record of node \"f1\", revision \"rev-new\" (file listing entry 2)"},
        {"the same record under another parent, the honest one first", {honest, moved},
         "the file record of node \"f1\", revision \"rev-new\" (file listing entry 2)"},
    };
    for (const Contradiction& c : cases) {
        // One and four threads must give the same error case and the same refusal text, so the
        // refusal cannot depend on which worker finishes first.
        for (const std::size_t threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
            std::string refusal;
            expectE2EEError(Case::invalid, [&] {
                // The two trailing arguments are the record cache, left null here, and the string
                // that receives the refusal text.
                E2EELibrary::snapshot(builder_.keys(), c.files, {}, LibraryBuilder::account(), threads, nullptr,
                                      &refusal);
            });
            EXPECT_EQ(refusal, c.refused);
        }
    }
    // The very same record twice is accepted and yields one item carrying the newer revision.
    const auto result = snapshot({honest, honest}, {});
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0].member("entry").member("revisionId"), E2EEJSON("rev-new"));
}

// Every refusal of a record names it: its kind, its node and where it is listed.
TEST_F(encryption_Library, ARefusedRecordIsNamedInTheRefusal) {
    // Swaps in the signature of another folder's record, so the body is intact but its signature
    // does not verify over it.
    E2EEJSON badSignature = folder("b");
    E2EEJSON state = badSignature.member("state");
    state.setMember(folder("c").member("state").member("signature"), "signature");
    badSignature.setMember(state, "state");
    std::string refusal;
    expectE2EEError(Case::invalid, [&] {
        E2EELibrary::snapshot(builder_.keys(), {}, {folder("a"), badSignature}, LibraryBuilder::account(), 1, nullptr,
                              &refusal);
    });
    // Folder "a" is entry 1, so the bad record is named as node listing entry 2, with its kind and
    // node id quoted.
    EXPECT_EQ(refusal, "the node record of node \"b\" (node listing entry 2)");
}

TEST_F(encryption_Library, ErasedNodes) {
    Node folderSpec;
    folderSpec.nodeId = "old";
    folderSpec.name = "Old";
    // The second argument marks the listing as erased; an erased node that is not also deleted and
    // purged is refused as invalid.
    expectFailure(Case::invalid, {}, {builder_.nodeListing(folderSpec, true)}, "erased but not purged");

    folderSpec.deleted = true;
    folderSpec.purged = true;
    // The erased, purged folder "old" has a child folder and a file below it; the file record's
    // parent is "old" too, so it is placed inside the erased subtree.
    const auto result = snapshot({builder_.fileRecord(fileSpec("f1", "old"))},
                                 {builder_.nodeListing(folderSpec, true), folder("child", "old"),
                                  fileNode("f1", "old")});
    ASSERT_EQ(result.items.size(), 3u);
    // All three items, the erased folder and both descendants, must report effectiveDeleted, so
    // deletion is inherited down the tree.
    for (const auto& item : result.items) {
        EXPECT_TRUE(item.member("effectiveDeleted").boolValue()) << item.member("nodeId").canonicalString();
    }
    EXPECT_EQ(find(result, "old")->member("erased"), E2EEJSON(true));
    // Paths are still built through an erased folder, from its listed name "Old" and the child's
    // "F-child".
    EXPECT_EQ(find(result, "child")->member("path"), E2EEJSON("/Old/F-child"));
}

TEST_F(encryption_Library, FileRecordsMustBeCurrentAndOnAnOwnedDrive) {
    FileSpec notCurrent = fileSpec("f1");
    // A record not marked current is invalid even when its node is listed.
    notCurrent.current = false;
    expectFailure(Case::invalid, {builder_.fileRecord(notCurrent)}, {fileNode("f1")}, "not current");

    FileSpec foreign = fileSpec("f1");
    // drive-9 is not among the default account's owned drives.
    foreign.driveId = "drive-9";
    expectFailure(Case::invalid, {builder_.fileRecord(foreign)}, {fileNode("f1")}, "foreign drive");

    E2EEJSON badCommit = builder_.fileRecord(fileSpec("f1"));
    // Changes the unsigned generation beside the manifest, so the listed entry no longer matches
    // what the signed manifest says.
    badCommit.setMember(2, "generation");
    expectFailure(Case::invalid, {badCommit}, {fileNode("f1")}, "entry disagrees with its manifest");

    E2EEJSON badSignature = builder_.fileRecord(fileSpec("f1"));
    E2EEJSON manifest = badSignature.member("manifest");
    // The replacement signature comes from a second builder, so it was made with other keys and
    // does not verify under builder_'s.
    manifest.setMember(LibraryBuilder().fileRecord(fileSpec("f1")).member("manifest").member("signature"), "signature");
    badSignature.setMember(manifest, "manifest");
    expectFailure(Case::invalid, {badSignature}, {fileNode("f1")}, "manifest signed by another key");
}

TEST_F(encryption_Library, ManifestWithoutAnyNodeGivesAFileItemFromTheManifest) {
    FileSpec spec = fileSpec("f1");
    spec.embeddedGeneration.reset();
    // The record embeds no node and no node is listed, so the item is built from the manifest
    // alone.
    const auto result = snapshot({builder_.fileRecord(spec)}, {});
    ASSERT_EQ(result.items.size(), 1u);
    const E2EEJSON& item = result.items[0];
    // Generation 0 marks an item without any node record, while the receipt below still records
    // the manifest's own generation 1.
    EXPECT_EQ(item.member("generation"), E2EEJSON(0));
    EXPECT_EQ(item.member("deleted"), E2EEJSON(false));
    EXPECT_EQ(item.member("purged"), E2EEJSON(false));
    EXPECT_EQ(item.member("name"), E2EEJSON("file-f1"));
    EXPECT_EQ(item.member("path"), E2EEJSON("/file-f1"));
    // Size 10, text/plain and modified 1500 are the builder's default file values, read here from
    // the manifest.
    EXPECT_EQ(item.member("size"), E2EEJSON(10));
    EXPECT_EQ(item.member("mime"), E2EEJSON("text/plain"));
    EXPECT_EQ(item.member("modified"), E2EEJSON(1500));
    // With no node and no folder, the drive is the default account's drive-1.
    EXPECT_EQ(item.member("driveId"), E2EEJSON("drive-1"));
    EXPECT_EQ(item.member("entry").member("revisionId"), E2EEJSON("rev-f1"));
    EXPECT_FALSE(item.member("effectiveDeleted").boolValue());
    EXPECT_EQ(result.receipts.member("file:f1").member("generation"), E2EEJSON(1));
}

TEST_F(encryption_Library, EmbeddedNodeAgainstTheNodeListing) {
    FileSpec spec = fileSpec("f1");
    // The manifest embeds the file's node at generation 4, so the listed node must be at 4 or
    // later.
    spec.embeddedGeneration = 4;
    const E2EEJSON record = builder_.fileRecord(spec);
    // A listing behind the embedded node (3 against 4) is a history error, and so is an embedded
    // node with no listing at all.
    expectFailure(Case::history, {record}, {fileNode("f1", "root", 3)}, "listing behind the manifest");
    expectFailure(Case::history, {record}, {}, "embedded node not listed");

    // A listing ahead of the manifest wins: both the node receipt and the item carry generation 5,
    // not the embedded 4.
    const auto ahead = snapshot({record}, {fileNode("f1", "root", 5)});
    EXPECT_EQ(ahead.receipts.member("node:f1").member("generation"), E2EEJSON(5));
    EXPECT_EQ(ahead.items.at(0).member("generation"), E2EEJSON(5));

    // The same generation: identical body accepted, another body refused.
    const E2EEJSON embedded = record.member("manifest").member("value").member("node");
    // The listing built from the embedded body itself is accepted, whereas fileNode at generation
    // 4 is freshly built and counts as another body at that generation.
    EXPECT_EQ(snapshot({record}, {LibraryBuilder::listing(embedded)}).items.size(), 1u);
    expectFailure(Case::history, {record}, {fileNode("f1", "root", 4)}, "same generation, other body");

    // Listed as a folder.
    expectFailure(Case::invalid, {record}, {folder("f1", "root", 5)}, "listed node is not a file");
}

TEST_F(encryption_Library, EmbeddedNodeMustAgreeWithItsManifest) {
    // Replaces the embedded node and re-signs the whole manifest value with the same keys, so the
    // signature is valid and only the disagreement between node and manifest can fail.
    auto withEmbedded = [&](const Node& node) {
        FileSpec spec = fileSpec("f1");
        E2EEJSON record = builder_.fileRecord(spec);
        E2EEJSON value = record.member("manifest").member("value");
        value.setMember(builder_.nodeRecord(node), "node");
        record.setMember(E2EECrypto::signRecord(builder_.keys(), value), "manifest");
        return record;
    };
    Node base;
    base.nodeId = "f1";
    base.kind = "file";
    base.name = "file-f1";
    // Each case changes exactly one field from base: name, parent, node id, kind, or the deleted
    // flag.
    const std::vector<std::pair<std::string, Node>> cases = {
        {"other name", [&] { Node n = base; n.name = "other"; return n; }()},
        {"other parent", [&] { Node n = base; n.parentId = "p"; return n; }()},
        {"other node", [&] { Node n = base; n.nodeId = "f2"; return n; }()},
        {"folder", [&] { Node n = base; n.kind = "folder"; return n; }()},
        {"deleted", [&] { Node n = base; n.deleted = true; return n; }()},
    };
    for (const auto& [label, node] : cases) {
        // The listed node at generation 2 is a valid file node, so each refusal is an invalid one
        // caused by the embedded node alone.
        expectFailure(Case::invalid, {withEmbedded(node)}, {fileNode("f1", "root", 2)}, label);
    }
}

TEST_F(encryption_Library, FileNodeWithoutACurrentRecordIsNotAnItem) {
    // A listed file node without any file record produces no item; only the folder "d" remains.
    const auto result = snapshot({}, {fileNode("f1"), folder("d")});
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0].member("nodeId"), E2EEJSON("d"));
}

// A file has one current record: an older one listed beside it, before or
// after, contradicts the listing.
TEST_F(encryption_Library, AnOlderFileRecordBesideTheCurrentOneIsRefused) {
    // Revision r2 at previous generation 1 embeds its node at 2; r3 continues r2 at previous
    // generation 2 and embeds at 3.
    FileSpec second = fileSpec("f1");
    second.revisionId = "r2";
    second.previousGeneration = 1;
    second.previousRevisionId = "r1";
    second.embeddedGeneration = 2;
    FileSpec third = second;
    third.revisionId = "r3";
    third.previousGeneration = 2;
    third.previousRevisionId = "r2";
    third.embeddedGeneration = 3;
    for (const bool reversed : {false, true}) {
        std::vector<E2EEJSON> files = {builder_.fileRecord(second), builder_.fileRecord(third)};
        if (reversed) std::reverse(files.begin(), files.end());
        // The listed node at generation 4 is ahead of both embedded nodes, so no history error
        // hides the contradiction between the two records.
        expectFailure(Case::invalid, files, {fileNode("f1", "root", 4)}, reversed ? "current first" : "older first");
    }
    const auto result = snapshot({builder_.fileRecord(third)}, {fileNode("f1", "root", 4)});
    ASSERT_EQ(result.items.size(), 1u);
    // With only r3 listed, its entry and receipt generation is 3, one above its previous
    // generation of 2.
    EXPECT_EQ(result.items[0].member("entry").member("generation"), E2EEJSON(3));
    EXPECT_EQ(result.items[0].member("entry").member("revisionId"), E2EEJSON("r3"));
    EXPECT_EQ(result.receipts.member("file:f1").member("generation"), E2EEJSON(3));
}

TEST_F(encryption_Library, PlacementDepthCyclesAndParents) {
    // Builds a straight chain of folders d0, d1, ... each under the previous one, and returns the
    // listings with the id of the deepest folder.
    auto chain = [&](int folders) {
        std::vector<E2EEJSON> nodes;
        std::string parent = "root";
        for (int i = 0; i < folders; ++i) {
            const std::string id = "d" + std::to_string(i);
            nodes.push_back(folder(id, parent));
            parent = id;
        }
        return std::make_pair(nodes, parent);
    };
    {
        auto [nodes, deepest] = chain(127);
        // 127 folders plus the file give a path of 128 names, counted by its 128 slashes; this is
        // the deepest placement accepted.
        const auto result = snapshot({builder_.fileRecord(fileSpec("f", deepest))}, nodes);
        const E2EEJSON* file = find(result, "f");
        ASSERT_NE(file, nullptr);
        const std::string path = *file->member("path").stringValue();
        EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 128) << "a path of 128 names";
        EXPECT_EQ(path.substr(0, 10), "/F-d0/F-d1");
    }
    {
        auto [nodes, deepest] = chain(128);
        // One more folder (a file 129 levels down) is a history error, as are 129 nested folders
        // with no file at all.
        expectFailure(Case::history, {builder_.fileRecord(fileSpec("f", deepest))}, nodes, "128 folders above");
        expectFailure(Case::history, {}, chain(129).first, "129 nested folders");
    }
    // A folder that is its own parent, two folders that are each other's parent, a parent that is
    // not listed, and a file as a parent are all history errors: each leaves a node without a
    // place in the tree.
    expectFailure(Case::history, {}, {folder("a", "a")}, "own parent");
    expectFailure(Case::history, {}, {folder("a", "b"), folder("b", "a")}, "cycle");
    expectFailure(Case::history, {}, {folder("a", "missing")}, "unlisted parent");
    expectFailure(Case::history, {builder_.fileRecord(fileSpec("f1")), builder_.fileRecord(fileSpec("f2", "f1"))},
                  {fileNode("f1"), fileNode("f2", "f1")}, "parent is a file");
}

TEST_F(encryption_Library, DrivesAreInheritedFromTheNearestAncestor) {
    // Only "top" names a drive; "inner" sits under it, "plain" sits at the top with no drive, and
    // the account owns drive-1 and drive-2 with drive-2 as its primary.
    const auto result = snapshot({builder_.fileRecord(fileSpec("f", "inner"))},
                                 {folder("top", "root", 1, "drive-1"), folder("inner", "top"), folder("plain")},
                                 LibraryBuilder::account({"drive-1", "drive-2"}, "drive-2"));
    EXPECT_EQ(find(result, "inner")->member("driveId"), E2EEJSON("drive-1"));
    EXPECT_EQ(find(result, "plain")->member("driveId"), E2EEJSON("drive-2")) << "the account's primary drive";
    // The file takes drive-1 through two folders, not the account's primary drive-2.
    EXPECT_EQ(find(result, "f")->member("driveId"), E2EEJSON("drive-1"));

    // With no primary drive, a folder or a file that has no drive anywhere on its chain is
    // invalid.
    expectFailure(Case::invalid, {}, {folder("plain")}, "no drive at all", LibraryBuilder::account({"drive-1"}, nullptr));
    expectFailure(Case::invalid, {builder_.fileRecord(fileSpec("f"))}, {}, "a file without any drive",
                  LibraryBuilder::account({"drive-1"}, nullptr));
    // A folder naming a drive under a folder on another drive is invalid, even when the account
    // owns both.
    expectFailure(Case::invalid, {}, {folder("top", "root", 1, "drive-1"), folder("inner", "top", 1, "drive-2")},
                  "two drives on one chain", LibraryBuilder::account({"drive-1", "drive-2"}));
    // drive-3 is not owned by the default account.
    expectFailure(Case::invalid, {}, {folder("top", "root", 1, "drive-3")}, "folder drive not owned");
}

// A file record lists the drive and the parent of its blob beside the
// signed manifest, unsigned. Where they disagree with the drive the signed
// records give (the file's own node, its folders, else the account's primary
// drive), the service moved the file out of its place: the whole library
// fails as for a withheld record, and the refusal says what each side says.
TEST_F(encryption_Library, AFileListedOutsideItsSignedPlacementFailsTheLibrary) {
    // The account owns both drives, with drive-1 as its primary, so a file at the top with no
    // drive of its own belongs on drive-1.
    const E2EEJSON account = LibraryBuilder::account({"drive-1", "drive-2"}, "drive-1");
    // Overwrites only the unsigned driveId and parentItemId of a record, leaving its signed
    // manifest untouched.
    auto listedOn = [&](FileSpec spec, const E2EEJSON& drive, const E2EEJSON& parent) {
        E2EEJSON record = builder_.fileRecord(spec);
        record.setMember(drive, "driveId");
        record.setMember(parent, "parentItemId");
        return record;
    };
    // A file node that can name its own drive or be deleted; its name matches fileSpec so only
    // placement differs.
    auto fileNodeOn = [&](const std::string& id, const std::string& parent, const E2EEJSON& drive,
                          bool deleted = false) {
        Node spec;
        spec.nodeId = id;
        spec.kind = "file";
        spec.parentId = parent;
        spec.name = "file-" + id;
        spec.driveId = drive;
        spec.deleted = deleted;
        return builder_.nodeListing(spec);
    };
    const E2EEJSON top = folder("top", "root", 1, "drive-1");
    struct Row {
        std::string label;
        std::vector<E2EEJSON> files;
        std::vector<E2EEJSON> nodes;
    };
    // Every row lists a file somewhere other than its signed placement: drive, parent or both
    // differ, including when the signed drive comes from the file's own node, from its folder, or
    // from the primary drive because a deleted node names none.
    const Row moved[] = {
        {"at the top, drive and parent moved", {listedOn(fileSpec("f"), "drive-2", "drive-2")}, {fileNode("f")}},
        {"at the top, without a listed node", {listedOn(fileSpec("f"), "drive-2", "drive-2")}, {}},
        {"at the top, only the parent moved", {listedOn(fileSpec("f"), "drive-1", "drive-2")}, {fileNode("f")}},
        {"at the top, only the drive moved", {listedOn(fileSpec("f"), "drive-2", "drive-1")}, {fileNode("f")}},
        {"in a folder of drive 1", {listedOn(fileSpec("f", "top"), "drive-2", "drive-2")}, {top, fileNode("f", "top")}},
        {"its own node names drive 2", {listedOn(fileSpec("f"), "drive-1", "drive-1")},
         {fileNodeOn("f", "root", "drive-2")}},
        {"deleted", {listedOn(fileSpec("f"), "drive-2", "drive-2")}, {fileNodeOn("f", "root", nullptr, true)}},
    };
    for (const Row& row : moved) {
        SCOPED_TRACE(row.label);
        std::string refusal;
        // Each row is a history error, and the refusal must name node f and mention both drive-1
        // and drive-2, the placement listed and the one signed.
        expectE2EEError(Case::history, [&] {
            E2EELibrary::snapshot(builder_.keys(), row.files, row.nodes, account, 1, nullptr, &refusal);
        });
        EXPECT_NE(refusal.find("node f "), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("drive-1"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("drive-2"), std::string::npos) << refusal;
    }

    // Where the records agree the file is on its drive, the primary one or not.
    const auto agreed =
        snapshot({listedOn(fileSpec("a"), "drive-1", "drive-1"), listedOn(fileSpec("b"), "drive-2", "drive-2"),
                  listedOn(fileSpec("c", "top"), "drive-1", "drive-1")},
                 {fileNode("a"), fileNodeOn("b", "root", "drive-2"), top, fileNode("c", "top")}, account);
    EXPECT_EQ(find(agreed, "a")->member("driveId"), E2EEJSON("drive-1"));
    EXPECT_EQ(find(agreed, "b")->member("driveId"), E2EEJSON("drive-2"));
    EXPECT_EQ(find(agreed, "c")->member("driveId"), E2EEJSON("drive-1"));

    // The service chooses what it lists: the refusal shows a long value cut short.
    std::string refusal;
    expectE2EEError(Case::history, [&] {
        // A 100000-character parentItemId must leave a refusal shorter than 400 characters that
        // still shows the start of the quoted value.
        E2EELibrary::snapshot(builder_.keys(), {listedOn(fileSpec("f"), "drive-1", std::string(100000, 'p'))},
                              {fileNode("f")}, account, 1, nullptr, &refusal);
    });
    EXPECT_LT(refusal.size(), 400u) << refusal;
    EXPECT_NE(refusal.find("\"pppp"), std::string::npos) << refusal;

    // A refusal of another kind names the item without a place.
    refusal.clear();
    expectE2EEError(Case::history, [&] {
        E2EELibrary::snapshot(builder_.keys(), {}, {folder("a", "missing")}, account, 1, nullptr, &refusal);
    });
    // A placement failure without a listed location gives a refusal naming only the node and the
    // tree.
    EXPECT_EQ(refusal, "node \"a\" has no place in the folder tree");
}

TEST_F(encryption_Library, ThumbnailsAttachToTheCurrentRevisionOfTheirSource) {
    // A thumbnail is a file record whose manifest carries a thumbnail object naming a source node
    // and source revision.
    auto thumbnail = [&](const std::string& id, const std::string& sourceNode, const std::string& sourceRevision,
                         const std::string& revision) {
        FileSpec spec = fileSpec(id);
        spec.revisionId = revision;
        spec.mime = "image/jpeg";
        spec.size = 100;
        spec.name = "thumbnail.jpg";
        spec.thumbnail = E2EEJSON::object({{"version", 1}, {"sourceNodeId", sourceNode},
                                           {"sourceRevisionId", sourceRevision}, {"width", 10}, {"height", 10}});
        return spec;
    };
    // Only t1 and t2 name src at its current revision rev-src; t3 names an older revision, t4 a
    // missing source, and t6 names another thumbnail as its source.
    std::vector<E2EEJSON> files = {builder_.fileRecord(fileSpec("src")),
                                   builder_.fileRecord(thumbnail("t1", "src", "rev-src", "1aaa")),
                                   builder_.fileRecord(thumbnail("t2", "src", "rev-src", "faaa")),
                                   builder_.fileRecord(thumbnail("t3", "src", "older", "zzzz")),
                                   builder_.fileRecord(thumbnail("t4", "missing", "rev-src", "yyyy")),
                                   builder_.fileRecord(thumbnail("t6", "t1", "1aaa", "xxxx"))};
    // t5 names src at rev-src too, but its record and its signed node are both on drive-2.
    FileSpec otherDrive = thumbnail("t5", "src", "rev-src", "wwww");
    otherDrive.driveId = "drive-2";
    files.push_back(builder_.fileRecord(otherDrive));
    Node otherDriveNode;  // at the top of drive 2, as its signed node says
    otherDriveNode.nodeId = "t5";
    otherDriveNode.kind = "file";
    otherDriveNode.name = "thumbnail.jpg";
    otherDriveNode.driveId = "drive-2";
    // t7 also names src at rev-src, but its listed node is deleted.
    Node deletedThumbnail;
    deletedThumbnail.nodeId = "t7";
    deletedThumbnail.kind = "file";
    deletedThumbnail.name = "thumbnail.jpg";
    deletedThumbnail.deleted = true;
    files.push_back(builder_.fileRecord(thumbnail("t7", "src", "rev-src", "vvvv")));

    const auto result = snapshot(files, {builder_.nodeListing(deletedThumbnail), builder_.nodeListing(otherDriveNode)},
                                 LibraryBuilder::account({"drive-1", "drive-2"}));
    // Neither the thumbnails nor their nodes become items, so src is the only item.
    ASSERT_EQ(result.items.size(), 1u) << "thumbnail files are never items";
    const E2EEJSON& source = result.items[0];
    const E2EEJSON::Array* entries = source.member("thumbnailEntries").arrayValue();
    ASSERT_NE(entries, nullptr);
    // Only t1 and t2 attach; the expected order puts revision "faaa" before "1aaa", and
    // thumbnailEntry is the first of the list.
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].member("revisionId"), E2EEJSON("faaa"));
    EXPECT_EQ((*entries)[1].member("revisionId"), E2EEJSON("1aaa"));
    EXPECT_EQ(source.member("thumbnailEntry").member("revisionId"), E2EEJSON("faaa"));

    // A deleted source gets none.
    Node deletedSource;
    deletedSource.nodeId = "src";
    deletedSource.kind = "file";
    deletedSource.name = "file-src";
    deletedSource.generation = 2;
    deletedSource.deleted = true;
    // A deleted listed node at generation 2 for src makes the source deleted, and then even a
    // matching thumbnail gets no thumbnailEntry.
    const auto deleted = snapshot({files[0], files[1]}, {builder_.nodeListing(deletedSource)});
    ASSERT_EQ(deleted.items.size(), 1u);
    EXPECT_TRUE(deleted.items[0].member("thumbnailEntry").isNull());
}

TEST_F(encryption_Library, AnyOpenerFailureFailsTheWholeSnapshot) {
    E2EEJSON tampered = folder("a");
    E2EEJSON state = tampered.member("state");
    E2EEJSON value = state.member("value");
    // Changes the generation inside the signed value without re-signing, so its signature no
    // longer covers the body; the failure of this one record fails the whole snapshot even though
    // "b" is valid.
    value.setMember(9, "generation");
    state.setMember(value, "value");
    tampered.setMember(state, "state");
    expectFailure(Case::invalid, {}, {folder("b"), tampered}, "changed signed body");
}

// A later snapshot takes the records an earlier one opened, but only records
// equal to those it opened under the same keys, and keeps only the records
// of the library it built.
TEST_F(encryption_Library, RecordsOpenedBeforeAreTakenOnlyForTheSameRecordsAndKeys) {
    FileSpec spec = fileSpec("f", "a");
    spec.embeddedGeneration = 1;
    const E2EEJSON file = builder_.fileRecord(spec);
    const std::vector<E2EEJSON> files{file};
    const std::vector<E2EEJSON> nodes{folder("a"), folder("b"), embeddedListing(file)};
    // The cache is filled by the first snapshot and handed to the later ones.
    E2EELibrary::RecordCache known;
    // The sixth argument is the record cache; no refusal string is requested.
    const auto first = E2EELibrary::snapshot(builder_.keys(), files, nodes, LibraryBuilder::account(), 1, &known);
    // Three node records, one manifest and the node record it embeds (the same as the listed one).
    EXPECT_EQ(known.size(), 4u);
    // Reruns with the filled cache on one and four threads must give the same items and receipts
    // as the first run.
    for (std::size_t threads : {1u, 4u}) {
        const auto again =
            E2EELibrary::snapshot(builder_.keys(), files, nodes, LibraryBuilder::account(), threads, &known);
        EXPECT_EQ(E2EEJSON::array(again.items), E2EEJSON::array(first.items));
        EXPECT_EQ(again.receipts, first.receipts);
    }

    // The same signature over another body is checked again, and refused.
    E2EEJSON forged = nodes[1];
    E2EEJSON state = forged.member("state");
    E2EEJSON value = state.member("value");
    value.setMember(E2EEJSON(7), "generation");
    state.setMember(value, "value");
    forged.setMember(state, "state");
    expectE2EEError(Case::invalid, [&] {
        E2EELibrary::snapshot(builder_.keys(), files, {nodes[0], forged, nodes[2]}, LibraryBuilder::account(), 1,
                              &known);
    });

    // Without "b" only the others are kept.
    E2EELibrary::snapshot(builder_.keys(), files, {nodes[0], nodes[2]}, LibraryBuilder::account(), 1, &known);
    EXPECT_EQ(known.size(), 3u);

    // Records signed by another key set are verified with that key, and the
    // earlier key's records are forgotten.
    LibraryBuilder other;
    Node otherSpec;
    otherSpec.nodeId = "a";
    otherSpec.name = "F-a";
    // Opened under other keys, the one record is verified and becomes the whole cache.
    const auto theirs = E2EELibrary::snapshot(other.keys(), {}, {other.nodeListing(otherSpec)},
                                              LibraryBuilder::account(), 1, &known);
    EXPECT_EQ(theirs.items.size(), 1u);
    EXPECT_EQ(known.size(), 1u);
    // The same listing under builder_'s keys is refused even though the cache has just opened it,
    // so entries are not used across key sets.
    expectE2EEError(Case::invalid, [&] {
        E2EELibrary::snapshot(builder_.keys(), {}, {other.nodeListing(otherSpec)}, LibraryBuilder::account(), 1,
                              &known);
    });
}

// A record noted as opened when this device sent it (its own copy) and then
// listed (read anew, equal): the snapshot gives the same answers as one
// that opens everything, and the cache then holds the listed copy, the
// manifest's opened value sharing it, so that one copy of each is held.
TEST_F(encryption_Library, ARecordNotedWhenSentIsHeldAsListedOnce) {
    FileSpec spec = fileSpec("f", "a");
    spec.embeddedGeneration = 1;
    const E2EEJSON file = builder_.fileRecord(spec);
    const std::vector<E2EEJSON> files{file};
    const std::vector<E2EEJSON> nodes{folder("a"), embeddedListing(file)};
    // A snapshot without any cache, to compare the cached run against.
    const auto reference = E2EELibrary::snapshot(builder_.keys(), files, nodes, LibraryBuilder::account(), 1);

    // The receipt hash of a signed value (and the keys' fingerprint), as the snapshot takes them.
    const auto hashOf = [](const E2EEJSON& value) {
        return E2EECrypto::sha256Base64URL(bytesOf(value.canonicalString()));
    };
    // The records as sent: equal copies of what the listing holds, not the same values.
    const auto copyOf = [](const E2EEJSON& value) { return E2EEJSON::parse(value.canonicalString()); };
    const E2EEJSON sentManifest = copyOf(file.member("manifest"));
    const E2EEJSON sentNode = copyOf(nodes[0].member("state"));
    // Parsing the canonical text gives an equal record held in another object, as a separately
    // sent copy would be.
    ASSERT_NE(sentManifest.objectValue(), file.member("manifest").objectValue());
    E2EELibrary::RecordCache known;
    // begin takes the fingerprint of the key set, computed the same way as a receipt hash.
    known.begin(hashOf(builder_.keys()));
    const E2EECrypto::File opened = E2EECrypto::openFile(builder_.keys(), sentManifest);
    // The flag marks a manifest; its entry holds the opened value, the opened metadata, and the
    // hash of the signed value.
    known.add(sentManifest, true,
              {opened.value, opened.metadata, hashOf(sentManifest.member("value"))});
    // A node record entry has no separate metadata, hence the null in its place.
    known.add(sentNode, false,
              {E2EECrypto::openNode(builder_.keys(), sentNode), nullptr,
               hashOf(sentNode.member("value"))});

    const auto cached = E2EELibrary::snapshot(builder_.keys(), files, nodes, LibraryBuilder::account(), 1, &known);
    EXPECT_EQ(E2EEJSON::array(cached.items), E2EEJSON::array(reference.items));
    EXPECT_EQ(cached.receipts, reference.receipts);

    // Looked up by the listed record, not by the sent copy, the cache still finds the manifest.
    const auto manifest = known.find(file.member("manifest"), true);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->value, opened.value);
    // After the snapshot the cached value is the very object inside the listed file's manifest,
    // compared by objectValue pointer, while still equal to what was opened from the sent copy.
    EXPECT_EQ(manifest->value.objectValue(), file.member("manifest").member("value").objectValue());
    EXPECT_EQ(manifest->metadata, opened.metadata);
    // The cache answers for the listed record: the copy sent is no longer what it holds.
    const auto node = known.find(nodes[0].member("state"), false);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->value.member("nodeId"), E2EEJSON("a"));
    // The manifest flag is part of the lookup: the same record looked up as a node record is not
    // found.
    EXPECT_FALSE(known.find(file.member("manifest"), false));
}

TEST_F(encryption_Library, ResultDoesNotDependOnListingOrderOrThreads) {
    // Three nested folders, two of which name or inherit drive-1 and carry generations 2 and 3.
    std::vector<E2EEJSON> nodes = {folder("top", "root", 2, "drive-1"), folder("mid", "top", 3), folder("low", "mid")};
    std::vector<E2EEJSON> files;
    // Twelve files spread over the root, "mid" and "low"; even ones embed their node at generation
    // 1.
    for (int i = 0; i < 12; ++i) {
        const std::string id = "f" + std::to_string(i);
        const std::string parent = i % 3 == 0 ? "root" : (i % 3 == 1 ? "mid" : "low");
        FileSpec spec = fileSpec(id, parent);
        if (i % 2 == 0) spec.embeddedGeneration = 1;
        files.push_back(builder_.fileRecord(spec));
        // Listed with exactly the embedded body, ahead of it, or not at all.
        if (i % 4 == 0) nodes.push_back(embeddedListing(files.back()));
        if (i % 4 == 2) nodes.push_back(fileNode(id, parent, 2));
    }

    const auto reference = snapshot(files, nodes, LibraryBuilder::account());
    // Three folders and twelve files, since every file record yields an item whether or not its
    // node is listed.
    ASSERT_EQ(reference.items.size(), 15u);
    // A fixed seed makes the fifty shuffles the same on every run, so a failing round can be
    // reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        std::shuffle(files.begin(), files.end(), random);
        std::shuffle(nodes.begin(), nodes.end(), random);
        // Thread counts cycle from one to eight across the rounds.
        const std::size_t threads = 1 + static_cast<std::size_t>(round % 8);
        const auto result = snapshot(files, nodes, LibraryBuilder::account(), threads);
        EXPECT_EQ(E2EEJSON::array(result.items), E2EEJSON::array(reference.items)) << round;
        // Receipts are compared by canonical text, so even member order must not depend on the
        // listing order or the threads.
        EXPECT_EQ(result.receipts.canonicalString(), reference.receipts.canonicalString()) << round;
    }
}

TEST_F(encryption_Library, FirstFailureInListingOrderWinsWhateverTheThreads) {
    // A node listed twice at one generation with two bodies (history) and a
    // node whose signature belongs to another record (invalid): whichever
    // comes first in the listing is reported, however many threads open them.
    E2EEJSON badSignature = folder("b");
    E2EEJSON state = badSignature.member("state");
    state.setMember(folder("c").member("state").member("signature"), "signature");
    badSignature.setMember(state, "state");
    std::vector<E2EEJSON> nodes;
    // Thirty valid folders first give several threads work to do before either bad record is
    // reached.
    for (int i = 0; i < 30; ++i) nodes.push_back(folder("ok" + std::to_string(i)));
    const std::vector<E2EEJSON> conflicting = {folder("x", "root", 2), folder("x", "root", 2)};

    std::vector<E2EEJSON> historyFirst = nodes;
    historyFirst.insert(historyFirst.end(), conflicting.begin(), conflicting.end());
    historyFirst.push_back(badSignature);
    std::vector<E2EEJSON> invalidFirst = nodes;
    invalidFirst.push_back(badSignature);
    invalidFirst.insert(invalidFirst.end(), conflicting.begin(), conflicting.end());
    // Whether history or invalid is reported depends only on which bad record is listed first, for
    // one, two or eight threads.
    for (const std::size_t threads : {1u, 2u, 8u}) {
        expectE2EEError(Case::history, [&] { snapshot({}, historyFirst, LibraryBuilder::account(), threads); },
                        "history first");
        expectE2EEError(Case::invalid, [&] { snapshot({}, invalidFirst, LibraryBuilder::account(), threads); },
                        "invalid first");
    }
}

// What a snapshot call ended with, as text: "ok", the E2EEError case or the
// CryptoError kind.
std::string outcomeOf(const std::function<void()>& body) {
    // Catches CryptoError separately from E2EEError so an error from decryption is reported as its
    // own kind, and any other exception appears as text rather than ending the test.
    try {
        body();
        return "ok";
    } catch (const E2EEError& error) {
        // The tests compare this with strings built from static_cast<int> of the expected Case, so
        // the code must equal the enum's value.
        return "E2EEError " + std::to_string(error.code());
    } catch (const CryptoError& error) {
        return "CryptoError " + std::to_string(static_cast<int>(error.kind()));
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

TEST_F(encryption_Library, ALibraryOfEveryShapeIsTheSameOnAnyNumberOfThreads) {
    // Drives set on a top folder and inherited, an erased subtree, files at
    // a later revision, files without a listed node, and thumbnails: every
    // step of the snapshot has work to do.
    std::vector<E2EEJSON> nodes = {folder("top", "root", 2, "drive-1"), folder("other", "root", 1, "drive-2")};
    // An erased, deleted and purged folder under "top", whose subtree all becomes effectively
    // deleted.
    Node gone;
    gone.nodeId = "gone";
    gone.parentId = "top";
    gone.name = "Gone";
    gone.deleted = true;
    gone.purged = true;
    nodes.push_back(builder_.nodeListing(gone, true));
    std::vector<E2EEJSON> files;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "f" + std::to_string(i);
        const std::string folderId = "d" + std::to_string(i % 8);
        // Eight folders d0 to d7: i % 3 == 0 under "gone" (d0, d3, d6), 1 under "top" (d1, d4,
        // d7), 2 under "other" (d2, d5).
        if (i < 8) nodes.push_back(folder(folderId, i % 3 == 0 ? "gone" : (i % 3 == 1 ? "top" : "other")));
        FileSpec spec = fileSpec(id, folderId);
        // The file's drive follows its folder: i % 8 % 3 == 2 means a folder under "other", so
        // drive-2.
        spec.driveId = i % 8 % 3 == 2 ? "drive-2" : "drive-1";
        if (i % 2 == 0) spec.embeddedGeneration = 1;
        files.push_back(builder_.fileRecord(spec));
        if (i % 4 == 0) nodes.push_back(embeddedListing(files.back()));
        if (i % 4 == 2) nodes.push_back(fileNode(id, folderId, 2));
        // Files 1, 11, 21 and 31 are odd, so they embed no node and can be replaced by a later
        // revision without any node to agree with.
        if (i % 10 == 1) {  // at a later revision
            FileSpec newer = spec;
            newer.revisionId = "rev2-" + id;
            newer.previousGeneration = 1;
            newer.previousRevisionId = spec.revisionId;
            files.back() = builder_.fileRecord(newer);
        }
        // Files 3, 8, 13, 18, 23, 28, 33 and 38 get a thumbnail; none of them has i % 10 == 1, so
        // each thumbnail names the revision its source keeps.
        if (i % 5 == 3) {  // a thumbnail of the file's revision
            FileSpec thumbnail = fileSpec("t" + std::to_string(i), folderId);
            thumbnail.driveId = spec.driveId;
            thumbnail.revisionId = "t" + std::to_string(i) + "rev";
            thumbnail.mime = "image/jpeg";
            thumbnail.name = "thumbnail.jpg";
            thumbnail.thumbnail = E2EEJSON::object({{"version", 1}, {"sourceNodeId", id},
                                                    {"sourceRevisionId", spec.revisionId}, {"width", 8},
                                                    {"height", 8}});
            files.push_back(builder_.fileRecord(thumbnail));
        }
    }
    const E2EEJSON account = LibraryBuilder::account({"drive-1", "drive-2"});

    const auto reference = snapshot(files, nodes, account, 1);
    // Three top folders, eight folders and forty files; the eight thumbnail records add no items.
    ASSERT_EQ(reference.items.size(), 3u + 8u + 40u);
    const auto count = [&](const std::function<bool(const E2EEJSON&)>& test) {
        return std::count_if(reference.items.begin(), reference.items.end(), test);
    };
    // Thumbnails of files 13, 18, 23, 28 and 33 attach; those of 3, 8 and 38
    // are in the erased subtree.
    EXPECT_EQ(count([](const E2EEJSON& item) { return !item.member("thumbnailEntry").isNull(); }), 5);
    // "gone", d0, d3, d6 and the 15 files in those three folders.
    EXPECT_EQ(count([](const E2EEJSON& item) { return item.member("effectiveDeleted").boolValue(); }), 4 + 15);
    // "other", d2, d5 and the 10 files in those two folders.
    EXPECT_EQ(count([](const E2EEJSON& item) { return item.member("driveId") == E2EEJSON("drive-2"); }), 3 + 10);
    EXPECT_EQ(find(reference, "top")->member("generation"), E2EEJSON(2));
    EXPECT_EQ(find(reference, "f11")->member("entry").member("revisionId"), E2EEJSON("rev2-f11"));
    EXPECT_EQ(find(reference, "f21")->member("entry").member("revisionId"), E2EEJSON("rev2-f21"));

    // Up to 100 threads, more than there are records, must give the same items and receipts as one
    // thread.
    for (const std::size_t threads : {2u, 3u, 8u, 16u, 100u}) {
        const auto result = snapshot(files, nodes, account, threads);
        EXPECT_EQ(E2EEJSON::array(result.items), E2EEJSON::array(reference.items)) << threads << " threads";
        EXPECT_EQ(result.receipts.canonicalString(), reference.receipts.canonicalString()) << threads << " threads";
    }
}

TEST_F(encryption_Library, TheFirstBadRecordIsReportedWhereverItSitsAndWhateverTheThreads) {
    // A valid library of 20 folders and 20 files.
    std::vector<E2EEJSON> goodNodes;
    std::vector<E2EEJSON> goodFiles;
    for (int i = 0; i < 20; ++i) {
        // Zero-padded two-digit suffixes keep the ids' text order the same as their numeric order.
        const std::string suffix = (i < 10 ? "0" : "") + std::to_string(i);
        goodNodes.push_back(folder("d" + suffix));
        FileSpec spec = fileSpec("f" + suffix, "d" + suffix);
        if (i % 2 == 0) spec.embeddedGeneration = 1;
        goodFiles.push_back(builder_.fileRecord(spec));
        // Even files embed their node and are listed with exactly that body, so the good library
        // is valid as it stands.
        if (i % 2 == 0) goodNodes.push_back(embeddedListing(goodFiles.back()));
    }

    // Records, each bad in one way, named by an identifier. The checks run
    // node records in listing order, then file records in listing order,
    // then the placement of items in identifier order: stage and position
    // say which of two bad records is reported.
    enum Stage { nodeRecord = 0, fileRecord = 1, placement = 2 };
    struct Bad {
        std::string label;
        Stage stage;
        std::function<E2EEJSON(const std::string& id)> make;
        std::string expected;
    };
    // Outcome strings as outcomeOf writes them, built from the enum values.
    const std::string invalid = "E2EEError " + std::to_string(static_cast<int>(Case::invalid));
    const std::string history = "E2EEError " + std::to_string(static_cast<int>(Case::history));
    const std::string unauthentic =
        "CryptoError " + std::to_string(static_cast<int>(CryptoError::Kind::authenticationFailure));
    // A signed body whose metadata envelope is sealed under another key.
    auto resealed = [&](E2EEJSON value, const std::string& purpose, const E2EEJSON& revision) {
        value.setMember(E2EECrypto::sealEnvelope(E2EECrypto::randomBytes(32), bytesOf("{}"),
                                                 E2EECrypto::associatedData("acct_1", value.member("nodeId"),
                                                                            revision, purpose)),
                        "metadata");
        return E2EECrypto::signRecord(builder_.keys(), value);
    };
    const std::vector<Bad> bads = {
        {"node that does not decrypt", nodeRecord,
         [&](const std::string& id) {
             const E2EEJSON record = folder(id).member("state");
             // The node's metadata is resealed under the purpose "node-metadata" and revision "1".
             return LibraryBuilder::listing(resealed(record.member("value"), "node-metadata", "1"));
         },
         unauthentic},
        {"erased node that is not purged", nodeRecord,
         [&](const std::string& id) { return LibraryBuilder::listing(folder(id).member("state"), true); }, invalid},
        {"file record that is not current", fileRecord,
         [&](const std::string& id) {
             FileSpec spec = fileSpec(id);
             spec.current = false;
             return builder_.fileRecord(spec);
         },
         invalid},
        {"embedded node that is not listed", fileRecord,
         [&](const std::string& id) {
             FileSpec spec = fileSpec(id);
             spec.embeddedGeneration = 1;
             return builder_.fileRecord(spec);
         },
         history},
        {"manifest whose metadata does not decrypt", fileRecord,
         [&](const std::string& id) {
             E2EEJSON record = builder_.fileRecord(fileSpec(id));
             const E2EEJSON value = record.member("manifest").member("value");
             // The manifest's metadata is resealed under the purpose "metadata" and the record's
             // own revision id.
             record.setMember(resealed(value, "metadata", value.member("revisionId")), "manifest");
             return record;
         },
         unauthentic},
        {"folder under an unlisted parent", placement, [&](const std::string& id) { return folder(id, "missing"); },
         history},
        {"folder on a drive the account does not own", placement,
         [&](const std::string& id) { return folder(id, "root", 1, "drive-9"); }, invalid},
    };
    // Starts from the good listings and inserts each bad record into the node or file listing its
    // stage belongs to.
    auto withBad = [&](std::vector<std::pair<const Bad*, std::size_t>> placed, std::vector<E2EEJSON>& nodes,
                       std::vector<E2EEJSON>& files) {
        nodes = goodNodes;
        files = goodFiles;
        // From the last position down, so that earlier positions stay put.
        std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [bad, position] : placed) {
            // Identifiers sort as the positions do: "a..." first, "z..." last.
            const std::string id = std::string(1, static_cast<char>('a' + position)) + "-bad";
            std::vector<E2EEJSON>& listing = bad->stage == fileRecord ? files : nodes;
            // A position past the end, such as 25 in the twenty files, appends the record.
            listing.insert(listing.begin() + static_cast<std::ptrdiff_t>(std::min(position, listing.size())),
                           bad->make(id));
        }
    };
    const std::vector<std::size_t> threadCounts = {1, 2, 8};

    for (const Bad& bad : bads) {
        // Each bad record at the start, in the middle and past the end must fail the same way on
        // every thread count.
        for (const std::size_t position : {0u, 12u, 25u}) {
            std::vector<E2EEJSON> nodes;
            std::vector<E2EEJSON> files;
            withBad({{&bad, position}}, nodes, files);
            for (const std::size_t threads : threadCounts) {
                const std::string outcome =
                    outcomeOf([&] { snapshot(files, nodes, LibraryBuilder::account(), threads); });
                EXPECT_EQ(outcome, bad.expected) << bad.label << " at " << position << " on " << threads << " threads";
            }
        }
    }

    // A record's receipt is taken before its later checks: a node listed
    // again at one generation with another body is history even when it is
    // also erased without being purged; listed first, it is only the latter.
    const E2EEJSON again = LibraryBuilder::listing(folder("d05").member("state"), true);
    for (const std::size_t threads : threadCounts) {
        std::vector<E2EEJSON> nodes = goodNodes;
        // Listed after the good d05, its receipt meets the earlier one first: history.
        nodes.push_back(again);
        EXPECT_EQ(outcomeOf([&] { snapshot(goodFiles, nodes, LibraryBuilder::account(), threads); }), history)
            << threads << " threads";
        nodes.pop_back();
        // Listed before the good d05, it is checked alone first and fails as erased but not
        // purged: invalid.
        nodes.insert(nodes.begin(), again);
        EXPECT_EQ(outcomeOf([&] { snapshot(goodFiles, nodes, LibraryBuilder::account(), threads); }), invalid)
            << threads << " threads";
    }

    // Two bad records that fail differently: the one checked first wins.
    for (const Bad& first : bads) {
        for (const Bad& second : bads) {
            // Pairs failing the same way cannot show which was reported, so they are skipped.
            if (first.expected == second.expected) continue;
            std::vector<E2EEJSON> nodes;
            std::vector<E2EEJSON> files;
            // The first bad record sits at position 3 and the second at 15 of their own listings.
            withBad({{&first, 3}, {&second, 15}}, nodes, files);
            // An earlier stage wins; within one stage the record at the lower position wins, which
            // is always the first.
            const std::string& expected = first.stage <= second.stage ? first.expected : second.expected;
            for (const std::size_t threads : threadCounts) {
                EXPECT_EQ(outcomeOf([&] { snapshot(files, nodes, LibraryBuilder::account(), threads); }), expected)
                    << first.label << ", then " << second.label << ", on " << threads << " threads";
            }
        }
    }
}

TEST(encryption_LibraryReceipts, VerifyReceiptsRefusesRollbacks) {
    auto receipt = [](std::int64_t generation, const char* hash) {
        return E2EEJSON::object({{"generation", generation}, {"hash", hash}});
    };
    const E2EEJSON current = E2EEJSON::object({{"node:a", receipt(5, "h5")}, {"file:a", receipt(2, "h2")}});
    // An empty stored set accepts any current receipts, even a value that is not an object.
    EXPECT_NO_THROW(E2EELibrary::verifyReceipts(E2EEJSON::object(), current));
    EXPECT_NO_THROW(E2EELibrary::verifyReceipts(E2EEJSON::object(), E2EEJSON("anything")));
    // A stored receipt at a lower generation, or at the same generation with the same hash, is no
    // rollback.
    EXPECT_NO_THROW(E2EELibrary::verifyReceipts(E2EEJSON::object({{"node:a", receipt(4, "h4")}}), current));
    EXPECT_NO_THROW(E2EELibrary::verifyReceipts(E2EEJSON::object({{"node:a", receipt(5, "h5")}}), current));

    // This local Case hides the file's Case alias inside the test, hence the spelled-out
    // E2EEError::Case.
    struct Case {
        E2EEJSON stored;
        E2EEJSON current;
        E2EEError::Case expected;
        const char* label;
    };
    // A stored receipt that is missing or null in current, or at a higher generation, or at the
    // same generation with another hash, is history; malformed stored or current data is invalid.
    const std::vector<Case> refused = {
        {E2EEJSON::array(), current, E2EEError::Case::invalid, "stored not an object"},
        {E2EEJSON::object({{"node:b", receipt(1, "x")}}), current, E2EEError::Case::history, "key missing"},
        {E2EEJSON::object({{"node:a", receipt(1, "x")}}), E2EEJSON("x"), E2EEError::Case::history, "current not an object"},
        {E2EEJSON::object({{"node:a", receipt(1, "x")}}), E2EEJSON::object({{"node:a", nullptr}}), E2EEError::Case::history, "null"},
        {E2EEJSON::object({{"node:a", receipt(6, "h6")}}), current, E2EEError::Case::history, "lower generation"},
        {E2EEJSON::object({{"node:a", receipt(5, "other")}}), current, E2EEError::Case::history, "other hash"},
        {E2EEJSON::object({{"node:a", receipt(1, "x")}}), E2EEJSON::object({{"node:a", 5}}), E2EEError::Case::invalid, "not an object"},
        {E2EEJSON::object({{"node:a", receipt(1, "x")}}), E2EEJSON::object({{"node:a", E2EEJSON::object({{"generation", "5"}})}}),
         E2EEError::Case::invalid, "current generation not an integer"},
        {E2EEJSON::object({{"node:a", E2EEJSON::object()}}), current, E2EEError::Case::invalid, "empty stored receipt"},
        {E2EEJSON::object({{"node:a", E2EEJSON::object({{"generation", -1}})}}), current, E2EEError::Case::invalid, "stored generation"},
    };
    for (const auto& c : refused) {
        testing::expectE2EEError(c.expected, [&] { E2EELibrary::verifyReceipts(c.stored, c.current); }, c.label);
    }
}

TEST(encryption_LibraryItems, RemoteItemOfFoldersAndFiles) {
    const E2EEJSON folderItem = E2EEJSON::object({{"nodeId", "d1"}, {"parentId", "root"}, {"kind", "folder"},
                                                  {"name", "Docs"}, {"path", "/Docs"}, {"generation", 3}});
    // Folder item with no size, modified, mime or revisions, so every optional field takes its
    // empty value.
    const RemoteItem folder = E2EELibrary::remoteItem(folderItem, "acct_1");
    // The id prefixes the node id with "e2ee:" and the account id, while the "root" parent keeps
    // its name.
    EXPECT_EQ(folder.id, "e2ee:acct_1:d1");
    EXPECT_EQ(folder.parentID, "root");
    EXPECT_TRUE(folder.isDirectory);
    EXPECT_EQ(folder.size, 0);
    EXPECT_EQ(folder.modifiedAt.unixSeconds(), 0.0);
    EXPECT_FALSE(folder.contentType.has_value());
    // The etag hashes the canonical JSON of the entry revision, the generation and the thumbnail
    // revision, with null for a folder's missing revisions.
    EXPECT_EQ(folder.etag, E2EECrypto::sha256Base64URL(bytesOf("[null,3,null]")));

    const E2EEJSON fileItem = E2EEJSON::object({
        {"nodeId", "f1"}, {"parentId", "d1"}, {"kind", "file"}, {"name", "a.txt"}, {"path", "/Docs/a.txt"},
        {"generation", 2}, {"size", 12}, {"mime", "text/plain"}, {"modified", 1500},
        {"entry", E2EEJSON::object({{"revisionId", "r1"}})}, {"thumbnailEntry", E2EEJSON::object({{"revisionId", "t1"}})},
    });
    const RemoteItem file = E2EELibrary::remoteItem(fileItem, "acct_1");
    // A parent other than "root" gets the same account prefix as the id.
    EXPECT_EQ(file.parentID, "e2ee:acct_1:d1");
    EXPECT_FALSE(file.isDirectory);
    EXPECT_EQ(file.size, 12);
    // modified is read in milliseconds: 1500 becomes 1.5 seconds.
    EXPECT_EQ(file.modifiedAt.unixSeconds(), 1.5);
    EXPECT_EQ(file.contentType, std::optional<std::string>("text/plain"));
    EXPECT_EQ(file.path, "/Docs/a.txt");
    // For the file the etag array is "r1", generation 2 and "t1".
    EXPECT_EQ(file.etag, E2EECrypto::sha256Base64URL(bytesOf(R"(["r1",2,"t1"])")));

    // Copies the valid file item with one member replaced, so each bad case has exactly one wrong
    // field.
    auto with = [&](const char* name, const E2EEJSON& value) {
        E2EEJSON copy = fileItem;
        copy.setMember(value, name);
        return copy;
    };
    // An empty object, wrongly typed fields, null parent or path, and negative size or generation
    // are each invalid.
    for (const auto& bad : {E2EEJSON::object(), with("nodeId", 1), with("parentId", nullptr), with("path", nullptr),
                            with("name", 3), with("size", -1), with("size", "12"), with("modified", "1500"),
                            with("mime", 7), with("generation", -1)}) {
        expectInvalid([&] { E2EELibrary::remoteItem(bad, "acct_1"); });
    }
}

// Folders take the newest time of the live files below them, else the
// newest of their drive, else the fallback; a time of their own stays, and
// files keep theirs.
TEST(encryption_LibraryItems, FolderTimesComeFromTheFilesBelowThemOrTheirDrive) {
    const auto folder = [](const char* id, const char* parent, const char* drive) {
        // Folders without a modified time of their own, whose time the call must fill in.
        return E2EEJSON::object({{"nodeId", id}, {"parentId", parent}, {"kind", "folder"}, {"driveId", drive}});
    };
    const auto file = [](const char* id, const char* parent, const char* drive, std::int64_t modified,
                         bool deleted = false) {
        return E2EEJSON::object({{"nodeId", id}, {"parentId", parent}, {"kind", "file"}, {"driveId", drive},
                                 {"modified", modified}, {"effectiveDeleted", deleted}});
    };
    // A folder that already has a modified time, 42000, which must stay even though a file lies
    // below it.
    E2EEJSON own = folder("own", "root", "d1");
    own.setMember(E2EEJSON(42'000), "modified");
    // Drive d1 holds a deleted file c at 9000000 that must be ignored; d3 holds only the folder
    // "lonely".
    const std::vector<E2EEJSON> items = {
        folder("top", "root", "d1"),    folder("sub", "top", "d1"),          folder("empty", "root", "d1"),
        own,                            folder("other", "root", "d2"),       folder("lonely", "root", "d3"),
        file("a", "top", "d1", 1'000'000), file("b", "sub", "d1", 3'000'000), file("c", "top", "d1", 9'000'000, true),
        file("d", "root", "d1", 5'000'000), file("e", "other", "d2", 7'000'000), file("z", "own", "d1", 0),
    };
    struct Case {
        const char* nodeId;
        E2EEJSON withFallback;
        E2EEJSON withoutFallback;
    };
    // top and sub take b's 3000000 from below; "empty" takes d's 5000000, the newest live file on
    // d1 counting a, b, d and z; "other" takes e on d2.
    const Case cases[] = {
        {"top", 3'000'000, 3'000'000},    // from b, two folders down; c is deleted
        {"sub", 3'000'000, 3'000'000},
        {"empty", 5'000'000, 5'000'000},  // the newest live file of drive d1
        {"own", 42'000, 42'000},
        {"other", 7'000'000, 7'000'000},
        {"lonely", 123, nullptr},         // nothing on drive d3
        {"a", 1'000'000, 1'000'000},
        {"z", 0, 0},                      // a file keeps even the epoch its manifest says
    };
    // A fallback of 0 acts as none: "lonely" then has a null time rather than 0, while the file z
    // still keeps its 0.
    for (const std::int64_t fallback : {std::int64_t{123}, std::int64_t{0}}) {
        // Each fallback runs on a fresh copy of the items, because assignFolderTimes changes them
        // in place.
        std::vector<E2EEJSON> timed = items;
        E2EELibrary::assignFolderTimes(timed, fallback);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.nodeId) + " with fallback " + std::to_string(fallback));
            const auto found = std::find_if(timed.begin(), timed.end(), [&](const E2EEJSON& item) {
                return item.member("nodeId") == E2EEJSON(c.nodeId);
            });
            ASSERT_NE(found, timed.end());
            EXPECT_EQ(found->member("modified"), fallback ? c.withFallback : c.withoutFallback);
        }
    }
}

}  // namespace
}  // namespace nimbuscrate
