/*
 * Checks E2EENodeLookup, which turns encrypted item identifiers of the form e2ee:<account>:<node>
 * into node records of a verified library snapshot, insists that the selected drive is one the
 * account owns, finds sibling name clashes and checks that a parent can hold a node. Every test is
 * parameterized on a bool: false builds each lookup over the raw items so each query scans, and
 * true also hands it an E2EENodeLookup::Index built over the same items. Both variants must give
 * identical outcomes. Results become an Outcome, holding either the returned value or the kind of
 * error thrown, so successes and failures are compared by one helper. The last two tests lay
 * E2EEOwnItems over the snapshot and check which children each folder shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <optional>
#include <string>
#include <vector>

#include "shared/encryption-client/E2EENodeLookup.h"
#include "shared/encryption-client/E2EEOwnItems.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/session/DesktopError.h"
#include "tests/support/E2EERecordBuilder.h"

namespace nimbuscrate {
namespace {

using testing::E2EERecordBuilder;
using Node = E2EERecordBuilder::NodeSpec;
using FileSpec = E2EERecordBuilder::FileSpec;

// What a lookup gave: a value, an E2EEError case, or a DesktopError kind.
struct Outcome {
    // Set only when the body returns; outcome() fills exactly one of value, e2ee and desktop,
    // since any other exception escapes it.
    std::optional<E2EEJSON> value;
    std::optional<E2EEError::Case> e2ee;
    std::optional<DesktopError::Kind> desktop;
    // Stays empty for values and E2EEError outcomes, so expectOutcome also asserts that no payload
    // appears where none is expected.
    std::string payload;  // the DesktopError's identifier
};

// Body must return something convertible to E2EEJSON; calls that return nothing are wrapped in a
// lambda that returns E2EEJSON(true) after the call.
template <typename Body>
Outcome outcome(Body&& body) {
    Outcome result;
    try {
        result.value = body();
    } catch (const E2EEError& error) {
        result.e2ee = error.kind();
    } catch (const DesktopError& error) {
        result.desktop = error.kind();
        result.payload = error.payload();
    }
    return result;
}

// These build expected outcomes. A desktop expectation defaults to an empty payload, so cases that
// pass none also assert that the thrown error carries none.
Outcome value(E2EEJSON v) { return {std::move(v), {}, {}, {}}; }
Outcome e2ee(E2EEError::Case c) { return {{}, c, {}, {}}; }
Outcome desktop(DesktopError::Kind k, std::string payload = {}) { return {{}, {}, k, std::move(payload)}; }

// The presence of a value is compared first, and the values themselves only when both sides have
// one, so a missing value reports a mismatch instead of dereferencing an empty optional. On
// failure the actual value's canonical string is printed.
void expectOutcome(const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.value.has_value(), want.value.has_value());
    if (got.value && want.value) {
        EXPECT_EQ(*got.value, *want.value) << got.value->canonicalString();
    }
    EXPECT_EQ(got.e2ee, want.e2ee);
    EXPECT_EQ(got.desktop, want.desktop);
    EXPECT_EQ(got.payload, want.payload);
}

// The id, display name and URL all derive from id, so two calls with the same id give equal
// selections, which the verifiedDrive equality check relies on.
DriveSelection drive(const std::string& id) { return {id, "Space " + id, *Url::parse("https://drive.example/dav/" + id)}; }

// One library on two drives, built and verified like the client's own:
//
//   drive-1: /Docs (docs), /Docs/Report.pdf (report), /Docs/R\u00E9sum\u00E9.txt (resume, NFC),
//            /Docs/old.txt (deleted), /Docs/\u0130stanbul.txt, /Docs/\u039F\u0394\u039F\u03A3,
//            /Trash (deleted folder) with /Trash/inside.txt
//   drive-2: /Other (other) with /Other/Report.pdf (report2)
// Every case runs over the items as they are (each lookup a scan) and with
// the index built over them (each lookup in constant time): both answer alike.
class encryptionclient_NodeLookup : public ::testing::TestWithParam<bool> {
protected:
    // Account acct_1, as the identifiers below spell it, owns both drives. Listed nodes supply the
    // folders and the deleted state of trash and old, file records supply the files, and the
    // snapshot verifies them together with the builder's keys.
    encryptionclient_NodeLookup() {
        E2EERecordBuilder::AccountSpec spec;
        spec.ownedDriveIds = {"drive-1", "drive-2"};
        account_ = builder_.accountRecord(spec);
        // Only trash and old are listed with the sixth field true, matching the two entries the
        // fixture comment calls deleted; only other names drive-2 here.
        const std::vector<E2EEJSON> nodes = {
            builder_.nodeListing(Node{"docs", "folder", "root", 1, "Docs", false, false, nullptr, "o1"}),
            builder_.nodeListing(Node{"trash", "folder", "root", 2, "Trash", true, false, nullptr, "o2"}),
            builder_.nodeListing(Node{"other", "folder", "root", 1, "Other", false, false, "drive-2", "o3"}),
            builder_.nodeListing(Node{"old", "file", "docs", 2, "Old.txt", true, false, nullptr, "o4"}),
        };
        // The file inside trash is itself not marked deleted; it counts as gone only through its
        // folder, which the NodeRecord test's file-in-a-deleted-folder case depends on.
        std::vector<E2EEJSON> files = {
            file("report", "docs", "Report.pdf"),
            file("resume", "docs", "R\xC3\xA9sum\xC3\xA9.txt"),
            file("inside", "trash", "inside.txt"),
            file("report2", "other", "Report.pdf", "drive-2"),
            file("old", "docs", "Old.txt", "drive-1"),
            file("city", "docs", "\xC4\xB0stanbul.txt"),                  // capital I with dot above
            file("road", "docs", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),  // a word ending in capital sigma
        };
        // Only the verified items are kept. Every lookup and index later reads items_, so fixture
        // data must be complete before this call.
        items_ = E2EELibrary::snapshot(builder_.keys(), files, nodes, account_).items;
    }

    // Each file gets revision rev-<id> and drive-1 unless a drive is passed, as it is for report2
    // on drive-2.
    E2EEJSON file(const std::string& id, const std::string& parent, const std::string& name,
                  const std::string& driveId = "drive-1") {
        FileSpec spec;
        spec.nodeId = id;
        spec.parentId = parent;
        spec.name = name;
        spec.revisionId = "rev-" + id;
        spec.driveId = driveId;
        spec.embeddedGeneration.reset();  // only "old" has a listed node, at a later generation
        return builder_.fileRecord(spec);
    }

    // drive-1 is selected by default because most cases address nodes on it.
    E2EENodeLookup lookup(std::optional<DriveSelection> selected = drive("drive-1")) {
        return over(items_, std::move(selected));
    }
    // A lookup over some items, with an index over them when the case asks for one.
    E2EENodeLookup over(const std::vector<E2EEJSON>& items, std::optional<DriveSelection> selected) {
        // Scanned variant: no index, so every query walks the item list.
        if (!GetParam()) return E2EENodeLookup(account_, items, std::move(selected));
        // The lookup receives only a raw pointer to the Index, so the fixture owns it in indexes_
        // for the rest of the test. unique_ptr keeps each address stable when the vector grows.
        indexes_.push_back(std::make_unique<E2EENodeLookup::Index>(items));
        return E2EENodeLookup(account_, items, std::move(selected), indexes_.back().get());
    }

    E2EERecordBuilder builder_;
    E2EEJSON account_;
    std::vector<E2EEJSON> items_;
    // Owns every Index handed to a lookup in this test, including those built inside the own-items
    // tests; released only with the fixture.
    std::vector<std::unique_ptr<E2EENodeLookup::Index>> indexes_;
};

// Only root and this account's exact prefix followed by 1 to 128 letters, digits, underscores or
// hyphens are accepted. A bad node id after the right prefix is E2EEError invalid, while anything
// without this account's prefix, including the acct_10 case that shares its start, is DesktopError
// encryptionRequired.
TEST_P(encryptionclient_NodeLookup, Identifiers) {
    using DK = DesktopError::Kind;
    // 128 characters is the longest accepted node id; appending one more gives 129, which is
    // refused.
    const std::string max(128, 'a');
    const struct {
        const char* label;
        std::string identifier;
        Outcome expected;
    } cases[] = {
        {"drive root", "root", value("root")},
        {"node of this account", "e2ee:acct_1:docs", value("docs")},
        {"all identifier characters", "e2ee:acct_1:aZ09_-", value("aZ09_-")},
        {"128 characters", "e2ee:acct_1:" + max, value(max)},
        {"129 characters", "e2ee:acct_1:" + max + "a", e2ee(E2EEError::Case::invalid)},
        {"nothing after the prefix", "e2ee:acct_1:", e2ee(E2EEError::Case::invalid)},
        {"a dot", "e2ee:acct_1:a.b", e2ee(E2EEError::Case::invalid)},
        {"a slash", "e2ee:acct_1:a/b", e2ee(E2EEError::Case::invalid)},
        {"a non-ASCII letter", "e2ee:acct_1:\xC3\xA9", e2ee(E2EEError::Case::invalid)},
        {"another account", "e2ee:acct_2:docs", desktop(DK::encryptionRequired)},
        {"an account with a longer id", "e2ee:acct_10:docs", desktop(DK::encryptionRequired)},
        {"a plain file id", "abc123", desktop(DK::encryptionRequired)},
        {"a plain path id", "path:/Docs", desktop(DK::encryptionRequired)},
        {"upper-case prefix", "E2EE:acct_1:docs", desktop(DK::encryptionRequired)},
        {"prefix without account", "e2ee:", desktop(DK::encryptionRequired)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectOutcome(outcome([&] { return lookup().parseEncryptedIdentifier(c.identifier); }), c.expected);
        // The same identifier is also passed as a RemoteItem's id; both parseEncryptedIdentifier
        // overloads must give the same outcome.
        RemoteItem item;
        item.id = c.identifier;
        expectOutcome(outcome([&] { return lookup().parseEncryptedIdentifier(item); }), c.expected);
    }

    // Without a string account id only "root" can be read.
    const E2EENodeLookup noAccount(E2EEJSON::object({{"accountId", 7}}), items_, drive("drive-1"));
    expectOutcome(outcome([&] { return noAccount.parseEncryptedIdentifier("root"); }), value("root"));
    // With a numeric account id no prefix can match, yet the prefixed form is invalid here rather
    // than encryptionRequired as for a foreign account.
    expectOutcome(outcome([&] { return noAccount.parseEncryptedIdentifier("e2ee:7:docs"); }),
                  e2ee(E2EEError::Case::invalid));
}

// verifiedDrive and ownedDriveIDs accept a selected drive only if its id appears, by exact
// case-sensitive comparison, among the string entries of the account's ownedDriveIds array.
// Non-string entries are skipped; a missing, empty or non-array member is invalid, and having no
// selection at all is noNimbuscrateSpace.
TEST_P(encryptionclient_NodeLookup, SelectedDriveMustBeOwned) {
    // Wraps the id in E2EEJSON so it can be compared with value("drive-1").
    const auto driveID = [](const E2EENodeLookup& l) { return E2EEJSON(l.verifiedDrive().id); };
    const struct {
        const char* label;
        E2EEJSON owned;  // "ownedDriveIds" of the account; null leaves it out
        std::optional<DriveSelection> selected;
        Outcome expected;
    } cases[] = {
        {"owned", E2EEJSON::array({"drive-0", "drive-1"}), drive("drive-1"), value("drive-1")},
        {"owned after entries that are not strings", E2EEJSON::array({1, nullptr, "drive-1"}), drive("drive-1"),
         value("drive-1")},
        {"not owned", E2EEJSON::array({"drive-2"}), drive("drive-1"), e2ee(E2EEError::Case::invalid)},
        {"differs in case", E2EEJSON::array({"Drive-1"}), drive("drive-1"), e2ee(E2EEError::Case::invalid)},
        {"no owned drives", E2EEJSON::array(), drive("drive-1"), e2ee(E2EEError::Case::invalid)},
        {"owned drives missing", nullptr, drive("drive-1"), e2ee(E2EEError::Case::invalid)},
        {"owned drives not an array", "drive-1", drive("drive-1"), e2ee(E2EEError::Case::invalid)},
        {"no session or drive", E2EEJSON::array({"drive-1"}), std::nullopt,
         desktop(DesktopError::Kind::noNimbuscrateSpace)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        E2EEJSON account = E2EEJSON::object({{"accountId", "acct_1"}});
        // A null owned leaves ownedDriveIds out entirely; that is the missing-member case.
        if (!c.owned.isNull()) account.setMember(c.owned, "ownedDriveIds");
        const E2EENodeLookup l(account, items_, c.selected);
        expectOutcome(outcome([&] { return driveID(l); }), c.expected);
        // ownedDriveIDs must succeed or fail exactly as verifiedDrive does, and on success carry
        // the same id.
        expectOutcome(outcome([&] { return E2EEJSON(l.ownedDriveIDs().id); }), c.expected);
    }
    // The fixture account owns drive-1, so the lookup returns the very selection it was given.
    EXPECT_EQ(lookup().verifiedDrive(), drive("drive-1"));
    // Every lookup that needs the drive refuses an unowned one.
    const E2EENodeLookup unowned(account_, items_, drive("drive-3"));
    // docs exists, yet the result is invalid rather than missingItem, so the ownership check is
    // made before any search, for nodeRecord and ensureNameAvailable alike.
    expectOutcome(outcome([&] { return unowned.nodeRecord("e2ee:acct_1:docs"); }), e2ee(E2EEError::Case::invalid));
    expectOutcome(outcome([&] {
                      unowned.ensureNameAvailable("new", "root", nullptr);
                      return E2EEJSON(true);
                  }),
                  e2ee(E2EEError::Case::invalid));
}

// nodeRecord returns the snapshot item of a live node on the selected drive. Deleted nodes, nodes
// under a deleted folder, nodes of another drive, unknown ids and root all give missingItem with
// the identifier as given for payload. A foreign account stays encryptionRequired with no payload.
TEST_P(encryptionclient_NodeLookup, NodeRecordFindsLiveNodesOfTheSelectedDrive) {
    using DK = DesktopError::Kind;
    // The record is reduced to its nodeId so that it fits an Outcome value.
    const auto nodeIdOf = [](const E2EEJSON& item) { return item.member("nodeId"); };
    const struct {
        const char* label;
        std::string identifier;
        DriveSelection selected;
        Outcome expected;
    } cases[] = {
        {"folder", "e2ee:acct_1:docs", drive("drive-1"), value("docs")},
        {"file", "e2ee:acct_1:report", drive("drive-1"), value("report")},
        {"file of the second drive", "e2ee:acct_1:report2", drive("drive-2"), value("report2")},
        {"deleted file", "e2ee:acct_1:old", drive("drive-1"), desktop(DK::missingItem, "e2ee:acct_1:old")},
        {"deleted folder", "e2ee:acct_1:trash", drive("drive-1"), desktop(DK::missingItem, "e2ee:acct_1:trash")},
        {"file in a deleted folder", "e2ee:acct_1:inside", drive("drive-1"),
         desktop(DK::missingItem, "e2ee:acct_1:inside")},
        {"node of another drive", "e2ee:acct_1:report2", drive("drive-1"),
         desktop(DK::missingItem, "e2ee:acct_1:report2")},
        {"unknown node", "e2ee:acct_1:nothing", drive("drive-1"), desktop(DK::missingItem, "e2ee:acct_1:nothing")},
        {"the root is no node", "root", drive("drive-1"), desktop(DK::missingItem, "root")},
        {"another account", "e2ee:acct_2:docs", drive("drive-1"), desktop(DK::encryptionRequired)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const E2EENodeLookup l = lookup(c.selected);
        expectOutcome(outcome([&] { return nodeIdOf(l.nodeRecord(c.identifier)); }), c.expected);
        RemoteItem item;
        item.id = c.identifier;
        // The RemoteItem overload must behave like the string one, payload included.
        expectOutcome(outcome([&] { return nodeIdOf(l.nodeRecord(item)); }), c.expected);
    }
    // Besides its id, a found record carries its readable name and its full path from the drive
    // root.
    const E2EEJSON report = lookup().nodeRecord("e2ee:acct_1:report");
    EXPECT_EQ(report.member("path"), E2EEJSON("/Docs/Report.pdf"));
    EXPECT_EQ(report.member("name"), E2EEJSON("Report.pdf"));
}

TEST_P(encryptionclient_NodeLookup, NamesClashAfterCompositionAndLowerCasing) {
    const std::string decomposedResume = "Re\xCC\x81sume\xCC\x81.txt";  // e + U+0301
    const struct {
        const char* label;
        std::string name;
        E2EEJSON parent;
        // The node being renamed, whose own entry is ignored; null when checking a name for a new
        // item.
        E2EEJSON excluding;
        bool clash;
    } cases[] = {
        {"same name", "Report.pdf", "docs", nullptr, true},
        {"other letter case", "REPORT.PDF", "docs", nullptr, true},
        {"decomposed form of a composed name", decomposedResume, "docs", nullptr, true},
        {"decomposed and upper case", "RE\xCC\x81SUME\xCC\x81.TXT", "docs", nullptr, true},
        {"a free name", "Report 2.pdf", "docs", nullptr, false},
        {"dotted i for capital I with dot above", "i\xCC\x87stanbul.txt", "docs", nullptr, true},
        {"plain i for capital I with dot above", "istanbul.txt", "docs", nullptr, false},
        {"final sigma for a capital sigma ending the word", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "docs", nullptr,
         true},
        {"medial sigma for a capital sigma ending the word", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", "docs", nullptr,
         false},
        {"accent dropped", "Resume.txt", "docs", nullptr, false},
        {"name of a deleted sibling", "old.txt", "docs", nullptr, false},
        {"name in another folder", "Docs", "docs", nullptr, false},
        {"name at the top", "docs", "root", nullptr, true},
        {"name of a deleted top folder", "trash", "root", nullptr, false},
        {"name on another drive only", "other", "root", nullptr, false},
        {"renaming a node to its own name", "report.PDF", "docs", "report", false},
        {"renaming another node onto it", "report.pdf", "docs", "resume", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // True runs childNamed and false runs ensureNameAvailable; each case runs both, so the two
        // must agree.
        const auto run = [&](bool contentPathName) {
            return outcome([&] {
                if (contentPathName) {
                    lookup().childNamed(c.name, c.parent, c.excluding);
                } else {
                    lookup().ensureNameAvailable(c.name, c.parent, c.excluding);
                }
                return E2EEJSON(true);
            });
        };
        // Any clash must be conflict; no clash means the call returned normally.
        const Outcome expected = c.clash ? e2ee(E2EEError::Case::conflict) : value(true);
        expectOutcome(run(false), expected);
        expectOutcome(run(true), expected);
    }
}

// ensureParentCanHold(parent, node) lets root hold anything. Any other parent must be a live
// folder on the selected drive, or the call throws missingItem with the bare parent id, not an
// e2ee identifier, as payload. A file parent, or a parent that is the node itself or lies below
// it, is conflict.
TEST_P(encryptionclient_NodeLookup, ParentsMustBeLiveFoldersOutsideTheNodeTheyTake) {
    using DK = DesktopError::Kind;
    using EC = E2EEError::Case;
    const E2EEJSON none = nullptr;
    const struct {
        const char* label;
        E2EEJSON parent;
        E2EEJSON node;
        Outcome expected;
    } cases[] = {
        {"the root takes anything", "root", "docs", value(true)},
        {"a folder takes a new item", "docs", none, value(true)},
        {"a folder takes another node", "docs", "report2", value(true)},
        {"a file takes nothing", "report", none, e2ee(EC::conflict)},
        {"a file takes no node", "resume", "city", e2ee(EC::conflict)},
        {"a folder is not its own parent", "docs", "docs", e2ee(EC::conflict)},
        {"a deleted folder", "trash", none, desktop(DK::missingItem, "trash")},
        {"a folder of another drive", "other", none, desktop(DK::missingItem, "other")},
        {"an unknown folder", "nowhere", none, desktop(DK::missingItem, "nowhere")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectOutcome(outcome([&] {
                          lookup().ensureParentCanHold(c.parent, c.node);
                          return E2EEJSON(true);
                      }),
                      c.expected);
    }

    // Below a node at any depth, and ancestries no checked snapshot has.
    auto folder = [](const char* id, const char* parent) {
        // Bare folder items bypass the snapshot, so the test can shape ancestries a verified
        // library would not produce.
        return E2EEJSON::object({{"nodeId", id},
                                 {"parentId", parent},
                                 {"kind", "folder"},
                                 {"driveId", "drive-1"},
                                 {"effectiveDeleted", false}});
    };
    // The chain is root, then a, b, c and d, each the parent of the next.
    const std::vector<E2EEJSON> chain = {folder("a", "root"), folder("b", "a"), folder("c", "b"), folder("d", "c")};
    const E2EENodeLookup deep(account_, chain, drive("drive-1"));
    // d lies three levels below a, so a may not move into d; d is also below c, directly.
    expectOutcome(outcome([&] { deep.ensureParentCanHold("d", "a"); return E2EEJSON(true); }), e2ee(EC::conflict));
    expectOutcome(outcome([&] { deep.ensureParentCanHold("d", "c"); return E2EEJSON(true); }), e2ee(EC::conflict));
    // b is above c, not below it, so c may move into b.
    expectOutcome(outcome([&] { deep.ensureParentCanHold("b", "c"); return E2EEJSON(true); }), value(true));
    const std::vector<E2EEJSON> loop = {folder("x", "y"), folder("y", "x")};
    const E2EENodeLookup looping(account_, loop, drive("drive-1"));
    // x and y parent each other, so walking up from x never reaches root; that is history, not
    // conflict.
    expectOutcome(outcome([&] { looping.ensureParentCanHold("x", "z"); return E2EEJSON(true); }), e2ee(EC::history));
    const std::vector<E2EEJSON> orphan = {folder("x", "gone")};
    const E2EENodeLookup orphaned(account_, orphan, drive("drive-1"));
    // x's parent gone has no item, so the walk from x cannot reach root and also ends in history.
    expectOutcome(outcome([&] { orphaned.ensureParentCanHold("x", "z"); return E2EEJSON(true); }), e2ee(EC::history));
}

// ensureNameAvailable reads root's siblings in item order. A live sibling whose name is not a
// string makes it throw invalid, but a clash found before it ends the scan first, and the excluded
// node is skipped before its name is read.
TEST_P(encryptionclient_NodeLookup, MalformedSiblingStopsTheScan) {
    // A null argument leaves that member out. No effectiveDeleted member is set, and such items
    // still count as live siblings.
    const auto item = [](E2EEJSON nodeId, E2EEJSON name) {
        E2EEJSON i = E2EEJSON::object({{"parentId", "root"}, {"driveId", "drive-1"}});
        if (!nodeId.isNull()) i.setMember(nodeId, "nodeId");
        if (!name.isNull()) i.setMember(name, "name");
        return i;
    };
    const auto check = [&](const std::vector<E2EEJSON>& items, const E2EEJSON& excluding) {
        return outcome([&] {
            // over() honours the test parameter, so in the Indexed run these items get an index
            // too.
            over(items, drive("drive-1")).ensureNameAvailable("a", "root", excluding);
            return E2EEJSON(true);
        });
    };
    // A live sibling without a string name is refused ...
    expectOutcome(check({item("x", 5)}, nullptr), e2ee(E2EEError::Case::invalid));
    expectOutcome(check({item("x", nullptr)}, nullptr), e2ee(E2EEError::Case::invalid));
    // ... unless the scan stops earlier at a clash, or it is the excluded node
    // (a missing "nodeId" reads as null and matches a null excluding).
    expectOutcome(check({item("y", "A"), item("x", 5)}, nullptr), e2ee(E2EEError::Case::conflict));
    expectOutcome(check({item("x", 5)}, "x"), value(true));
    expectOutcome(check({item(nullptr, 5)}, nullptr), value(true));
    // Entries that are not objects are skipped.
    expectOutcome(check({E2EEJSON("a"), E2EEJSON(nullptr)}, nullptr), value(true));
}

// This device's own items over the snapshot: the children a folder shows
// and whether one of them has a name, scanned and with the indexes alike.
TEST_P(encryptionclient_NodeLookup, OwnItemsPlaceTheirNodesInTheFoldersShown) {
    // Returns a copy of the snapshot item with that node id; an unknown id fails the test and
    // yields an empty E2EEJSON.
    const auto snapshotItem = [&](const std::string& nodeId) {
        for (const E2EEJSON& item : items_) {
            if (item.member("nodeId") == E2EEJSON(nodeId)) return item;
        }
        ADD_FAILURE() << nodeId;
        return E2EEJSON();
    };
    // A node's own item: its snapshot item changed so, or for a node id
    // starting "new" a new file's.
    const auto own = [&](const std::string& nodeId, const std::string& parent, const std::string& name,
                         bool deleted = false, const std::string& driveId = "drive-1") {
        // The four members set below replace parent, name, drive and deleted state, so one own
        // item can move, rename, remove, restore or move a node to another drive.
        E2EEJSON item = nodeId.starts_with("new")
                            ? E2EEJSON::object({{"nodeId", nodeId}, {"kind", "file"}})
                            : snapshotItem(nodeId);
        item.setMember(parent, "parentId");
        item.setMember(name, "name");
        item.setMember(driveId, "driveId");
        item.setMember(deleted, "effectiveDeleted");
        return item;
    };
    using Names = std::vector<std::string>;
    // A name to ask about, the node to exclude (null for none), and whether another child with
    // that name is expected.
    struct Named {
        std::string name;
        E2EEJSON node;
        bool other;
    };
    const struct {
        const char* label;
        std::vector<E2EEJSON> own;
        std::string driveId;
        std::string folder;
        Names children;  // by node id
        std::vector<Named> named;
    } cases[] = {
        {"the snapshot alone", {}, "drive-1", "docs", {"city", "report", "resume", "road"},
         {{"Report.pdf", "report", false}, {"Report.pdf", nullptr, true}, {"report.pdf", nullptr, false}}},
        {"a node moved out of the folder", {own("report", "root", "Report.pdf")}, "drive-1", "docs",
         {"city", "resume", "road"}, {{"Report.pdf", nullptr, false}}},
        {"... shows where it went", {own("report", "root", "Report.pdf")}, "drive-1", "root",
         {"docs", "report"}, {{"Report.pdf", nullptr, true}, {"Docs", "report", true}}},
        {"a node moved in under a sibling's name", {own("inside", "docs", "Report.pdf")}, "drive-1", "docs",
         {"city", "inside", "report", "resume", "road"},
         {{"Report.pdf", "report", true}, {"Report.pdf", "inside", true}}},
        {"... and the sibling moved out", {own("inside", "docs", "Report.pdf"), own("report", "root", "Report.pdf")},
         "drive-1", "docs", {"city", "inside", "resume", "road"}, {{"Report.pdf", "inside", false}}},
        {"a new node under a sibling's name", {own("new1", "docs", "Report.pdf")}, "drive-1", "docs",
         {"city", "new1", "report", "resume", "road"},
         {{"Report.pdf", "report", true}, {"Report.pdf", "new1", true}}},
        {"a new node in another folder", {own("new1", "root", "Report.pdf")}, "drive-1", "docs",
         {"city", "report", "resume", "road"}, {{"Report.pdf", "report", false}}},
        {"a node renamed in place", {own("report", "docs", "Final.pdf")}, "drive-1", "docs",
         {"city", "report", "resume", "road"}, {{"Report.pdf", nullptr, false}, {"Final.pdf", nullptr, true}}},
        {"a node removed", {own("report", "docs", "Report.pdf", true)}, "drive-1", "docs",
         {"city", "resume", "road"}, {{"Report.pdf", nullptr, false}}},
        {"a removed node back", {own("old", "docs", "Report.pdf")}, "drive-1", "docs",
         {"city", "old", "report", "resume", "road"}, {{"Report.pdf", "report", true}}},
        {"a new node removed", {own("new1", "docs", "Report.pdf", true)}, "drive-1", "docs",
         {"city", "report", "resume", "road"}, {{"Report.pdf", "report", false}}},
        {"another drive's folder of the same key", {own("new1", "docs", "Report.pdf", false, "drive-2")},
         "drive-1", "docs", {"city", "report", "resume", "road"}, {{"Report.pdf", "report", false}}},
        {"... lists it there", {own("new1", "docs", "Report.pdf", false, "drive-2")}, "drive-2", "docs",
         {"new1"}, {{"Report.pdf", nullptr, true}}},
        {"a node moved to another drive", {own("report2", "docs", "Report.pdf", false, "drive-1")}, "drive-2",
         "other", {}, {{"Report.pdf", nullptr, false}}},
        {"... shows in this one", {own("report2", "docs", "Report.pdf", false, "drive-1")}, "drive-1", "docs",
         {"city", "report", "report2", "resume", "road"}, {{"Report.pdf", "report", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The own items are never changed in place. Each with() returns a new set, and write
        // numbers count from 1 in the order given.
        auto ownItems = std::make_shared<const E2EEOwnItems>();
        for (std::size_t write = 0; write < c.own.size(); ++write) ownItems = ownItems->with(c.own[write], write + 1);
        // scanned never has an index and gives the reference order of the children.
        const E2EENodeLookup scanned(account_, items_, drive("drive-1"), nullptr, ownItems.get());
        // In the Indexed run the Index is built over the snapshot items only; the own items are
        // passed to the lookup separately.
        const E2EENodeLookup l = GetParam() ? E2EENodeLookup(account_, items_, drive("drive-1"),
                                                             indexes_.emplace_back(
                                                                 std::make_unique<E2EENodeLookup::Index>(items_))
                                                                 .get(),
                                                             ownItems.get())
                                            : scanned;
        // Children are keyed by drive and folder together: an own item on drive-2 with parent docs
        // shows only under drive-2's docs, and a node moved to drive-1 leaves drive-2's other
        // empty.
        const std::vector<const E2EEJSON*> children = l.shownChildren(c.driveId, c.folder);
        Names ids;
        for (const E2EEJSON* child : children) ids.push_back(*child->member("nodeId").stringValue());
        // In the order of the items shown, as the scan finds them.
        Names inOrder;
        for (const E2EEJSON* child : scanned.shownChildren(c.driveId, c.folder)) {
            inOrder.push_back(*child->member("nodeId").stringValue());
        }
        // The indexed lookup must list children in the order the scan finds them; only then are
        // they sorted for comparison with the expected ids.
        EXPECT_EQ(ids, inOrder);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.children);
        for (const E2EEJSON* child : children) {
            // Each shown as its own item has it when there is one.
            const E2EEJSON* mine = ownItems->itemOf(*child);
            if (mine) {
                EXPECT_EQ(mine, child);
            }
        }
        // hasOtherChildNamed compares names exactly: report.pdf is not found beside Report.pdf,
        // unlike the case-insensitive clash check above.
        for (const Named& named : c.named) {
            EXPECT_EQ(l.hasOtherChildNamed(c.driveId, c.folder, named.name, named.node), named.other)
                << named.name << " beside " << named.node.canonicalString();
        }
    }
}

// Items of one node twice (never in a library the client builds): an own
// item of that node is shown at each, as the scan shows it.
TEST_P(encryptionclient_NodeLookup, AnOwnItemIsShownAtEachItemOfItsNode) {
    const auto item = [](const std::string& nodeId, const std::string& parent, const std::string& name) {
        return E2EEJSON::object({{"nodeId", nodeId}, {"parentId", parent}, {"driveId", "drive-1"}, {"name", name}});
    };
    const std::vector<E2EEJSON> items = {item("x", "a", "X"), item("y", "root", "Y"), item("x", "b", "X"),
                                         item("z", "root", "Z")};
    // Own x moves to root with the same name; n has no snapshot item at all.
    const auto ownItems = E2EEOwnItems().with(item("x", "root", "X"), 1)->with(item("n", "root", "N"), 2);
    const E2EENodeLookup l = GetParam() ? E2EENodeLookup(account_, items, drive("drive-1"),
                                                         indexes_.emplace_back(
                                                             std::make_unique<E2EENodeLookup::Index>(items))
                                                             .get(),
                                                         ownItems.get())
                                        : E2EENodeLookup(account_, items, drive("drive-1"), nullptr, ownItems.get());
    std::vector<std::string> ids;
    for (const E2EEJSON* child : l.shownChildren("drive-1", "root")) {
        ids.push_back(*child->member("nodeId").stringValue());
    }
    // Each snapshot item of x is replaced in place by own x, so x appears at both of its items'
    // positions. n, which has no snapshot item, comes after all of them.
    EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "x", "z", "n"}));
    // x was the only item under a, and its own item has moved it to root.
    EXPECT_TRUE(l.shownChildren("drive-1", "a").empty());
    // Only x is named X under root: excluding x leaves no other child with that name, and
    // excluding n finds x.
    EXPECT_FALSE(l.hasOtherChildNamed("drive-1", "root", "X", "x"));
    EXPECT_TRUE(l.hasOtherChildNamed("drive-1", "root", "X", "n"));
    // x was also listed under b, but its own item has moved it to root, so b holds nothing named
    // X.
    EXPECT_FALSE(l.hasOtherChildNamed("drive-1", "b", "X", "n"));
}

// Runs every test twice, named Scanned for false and Indexed for true; the parameter decides
// whether each lookup gets an Index.
INSTANTIATE_TEST_SUITE_P(ScannedAndIndexed, encryptionclient_NodeLookup, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Indexed" : "Scanned"; });

}  // namespace
}  // namespace nimbuscrate
