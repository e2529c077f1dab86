/*
 * Tests E2EEStateFile, which keeps one receipt per record for each account: the record's
 * generation and the base64url SHA-256 of its value's canonical text. update adds the client's own
 * records as appended lines in <account>.log. read returns the whole <account>.json merged with
 * that log. accept replaces the whole file with a listing's receipts after checking them against
 * what is stored, and refuses a rollback with Case::history. The listing start passed to accept,
 * taken from ownWrites(), decides which of the client's own records a listing must already show.
 * The tests also cover refused ids, unreadable or linked state, crash leftovers and several
 * writers sharing one folder.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/AtomicFile.h"
#include "platform/core/DataPaths.h"
#include "platform/core/PlatformError.h"
#include "shared/encryption-client/E2EEStateFile.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/encryption/JSONReadError.h"
#include "tests/shared/encryption/Fixtures.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/TemporaryDirectory.h"

namespace nimbuscrate {
namespace {

namespace fs = std::filesystem;
using testing::E2EERecordBuilder;
using testing::expectE2EEError;
using Case = E2EEError::Case;
using Node = E2EERecordBuilder::NodeSpec;
using FileSpec = E2EERecordBuilder::FileSpec;

// Uses lstat, so it reports a link's own bits rather than its target's, including the setuid,
// setgid and sticky bits. A missing path gives 0, so an expected 0700 fails the comparison instead
// of throwing.
mode_t permissions(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::string fileText(const fs::path& path) {
    const auto bytes = readFileNoFollow(path);
    return bytes ? stringOf(*bytes) : std::string("<none>");
}

// Returns only the direct entries of the directory. The tests compare these names against
// one-element vectors, so iteration order never matters.
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

// Each test gets a fresh temporary tree. directory_ lies two levels below anything that exists, so
// the state file must create the whole chain itself. file_ is where acct_1's whole receipts file
// is expected.
class encryptionclient_StateFile : public ::testing::Test {
protected:
    // Returns a signed node record named "name-<id>". Changing only the generation gives receipts
    // that differ in both generation and hash.
    E2EEJSON node(const std::string& id, std::int64_t generation, const std::string& kind = "folder",
                  const std::string& parent = "root") const {
        Node spec;
        spec.nodeId = id;
        spec.kind = kind;
        spec.parentId = parent;
        spec.generation = generation;
        spec.name = "name-" + id;
        return builder_.nodeRecord(spec);
    }

    // A file record of node id at file generation previousGeneration + 1,
    // embedding its node record at nodeGeneration.
    E2EEJSON fileRecord(const std::string& id, std::int64_t previousGeneration, std::int64_t nodeGeneration,
                        const std::string& parent = "root") const {
        FileSpec spec;
        spec.nodeId = id;
        spec.parentId = parent;
        spec.name = "name-" + id;
        spec.revisionId = "rev" + std::to_string(previousGeneration + 1);
        spec.previousGeneration = previousGeneration;
        // The first revision (previousGeneration 0) has no previous revision id. For example,
        // previousGeneration 2 gives revisionId rev3 with previousRevisionId rev2.
        spec.previousRevisionId = previousGeneration == 0 ? "" : "rev" + std::to_string(previousGeneration);
        spec.embeddedGeneration = nodeGeneration;
        return builder_.fileRecord(spec);
    }

    // Builds the receipt the state file is expected to store for a record. It pairs the given
    // generation with the hash of the canonical text of the record's value member, so two bodies
    // at one generation still differ in hash.
    static E2EEJSON receipt(const E2EEJSON& record, std::int64_t generation) {
        return E2EEJSON::object(
            {{"generation", generation},
             {"hash", E2EECrypto::sha256Base64URL(bytesOf(record.member("value").canonicalString()))}});
    }

    // Builds a signed listing from builder_'s keys and account record. Its receipts member is what
    // accept is given.
    E2EELibrary::Snapshot snapshot(const std::vector<E2EEJSON>& files, const std::vector<E2EEJSON>& nodes) const {
        return E2EELibrary::snapshot(builder_.keys(), files, nodes, builder_.accountRecord());
    }

    testing::TemporaryDirectory temp_;
    const fs::path directory_ = temp_.path() / "container" / "Nimbuscrate" / "E2EE";
    const E2EERecordBuilder builder_;
    // A JSON string rather than std::string, so valid ids go through the same E2EEJSON parameter
    // as the refused integer and null ids.
    const E2EEJSON account_ = "acct_1";
    const fs::path file_ = directory_ / "acct_1.json";
};

TEST_F(encryptionclient_StateFile, AccountFileLivesInAPrivateFolder) {
    E2EEStateFile state(directory_);
    EXPECT_EQ(state.url(account_), file_);
    EXPECT_EQ(permissions(directory_), 0700u);
    EXPECT_EQ(permissions(directory_.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(file_));  // locating the file does not create it
    // An account with no file reads as an empty object, not as an error.
    EXPECT_EQ(state.read(account_), E2EEJSON::object());
    EXPECT_EQ(E2EEStateFile::defaultDirectory(), containerDirectory() / "Nimbuscrate" / "E2EE");

    // Each of these ids must be refused before any path is formed: empty, parent traversal, a dot,
    // a separator, more than 128 characters, and values that are not strings.
    const struct {
        const char* label;
        E2EEJSON accountId;
    } bad[] = {
        {"empty", ""},
        {"parent folder", "../acct_1"},
        {"dot", "acct.1"},
        {"slash", "a/b"},
        {"129 characters", std::string(129, 'a')},
        {"integer", 5},
        {"null", nullptr},
    };
    const fs::path fresh = temp_.path() / "fresh";
    for (const auto& c : bad) {
        SCOPED_TRACE(c.label);
        // Constructing the object creates nothing, since fresh must still be absent afterwards.
        // That shows validation runs before url or update makes any folder.
        E2EEStateFile other(fresh);
        expectE2EEError(Case::invalid, [&] { other.url(c.accountId); });
        expectE2EEError(Case::invalid, [&] { other.update(c.accountId, node("n1", 1), false); });
        EXPECT_FALSE(fs::exists(fresh));  // nothing is created for a refused id
    }
}

TEST_F(encryptionclient_StateFile, OwnRecordsAreLoggedAndWrittenWholeWithTheNextSnapshot) {
    E2EEStateFile state(directory_);
    const E2EEJSON n1 = node("n1", 1);
    state.update(account_, n1, false);
    // The receipt takes the node record's own generation, here 1.
    EXPECT_EQ(state.read(account_), E2EEJSON::object({{"node:n1", receipt(n1, 1)}}));

    // A committed manifest brings its own receipt and its embedded node's.
    const E2EEJSON f1 = fileRecord("f1", 2, 4);
    // With file set to true, the manifest is stored as file:f1 at generation 3 (previousGeneration
    // 2 plus one), and its embedded node is stored as node:f1 at generation 4.
    state.update(account_, f1.member("manifest"), true);
    const E2EEJSON embedded = f1.member("manifest").member("value").member("node");
    // A newer node record replaces the receipt; an older one leaves it.
    const E2EEJSON n1second = node("n1", 2);
    state.update(account_, n1second, false);
    // Generation 1 is below the stored 2, so this call is ignored rather than refused.
    state.update(account_, node("n1", 1), false);

    const E2EEJSON expected = E2EEJSON::object({
        {"node:n1", receipt(n1second, 2)},
        {"file:f1", receipt(f1.member("manifest"), 3)},
        {"node:f1", receipt(embedded, 4)},
    });
    EXPECT_EQ(state.read(account_), expected);
    // Own records are appended to the log, one line each, private to the
    // user; the whole file is not written for them.
    const fs::path log = directory_ / "acct_1.log";
    const std::string logged = fileText(log);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 4);
    // Log lines are canonical JSON objects of receipts, so the first line is n1's generation-1
    // receipt as the first update wrote it, even though read now shows generation 2.
    EXPECT_EQ(logged.substr(0, logged.find('\n')), E2EEJSON::object({{"node:n1", receipt(n1, 1)}}).canonicalString());
    EXPECT_EQ(permissions(log), 0600u);
    // Only the log exists: update neither wrote acct_1.json nor left a temporary file behind.
    EXPECT_EQ(entries(directory_), std::vector<std::string>{"acct_1.log"});

    // The next snapshot's receipts are written whole (the canonical text,
    // with no temporary beside it) and the log goes.
    state.accept(account_, expected, state.ownWrites());
    EXPECT_EQ(state.read(account_), expected);
    EXPECT_EQ(fileText(file_), expected.canonicalString());
    EXPECT_EQ(permissions(file_), 0600u);
    // Once its receipts are in the whole file, the log is removed.
    EXPECT_EQ(entries(directory_), std::vector<std::string>{"acct_1.json"});
    // Another account has its own file.
    EXPECT_EQ(state.read("acct_2"), E2EEJSON::object());
}

// What a crash can leave: a log beside a file written after some of its
// lines, and a last line cut short.
TEST_F(encryptionclient_StateFile, ALeftOverLogNeverTakesAReceiptBack) {
    // n3 is stored at generation 5 with a folder body, while the log holds n3 at 5 with a file
    // body. That is a same-generation clash, which read must not adopt.
    const E2EEJSON n1 = node("n1", 1), n1second = node("n1", 2), n2 = node("n2", 1), n3 = node("n3", 5);
    fs::create_directories(directory_);
    // The whole file already holds n1 at generation 2, which is newer than the log's n1 at 1.
    writeFileAtomically(directory_ / "acct_3.json", bytesOf(
              E2EEJSON::object({{"node:n1", receipt(n1second, 2)}, {"node:n3", receipt(n3, 5)}}).canonicalString()));
    writeFileAtomically(directory_ / "acct_3.log", bytesOf(
              E2EEJSON::object({{"node:n1", receipt(n1, 1)}}).canonicalString() + "\n" +
                  E2EEJSON::object({{"node:n2", receipt(n2, 1)}}).canonicalString() + "\n" +
                  E2EEJSON::object({{"node:n3", receipt(node("n3", 5, "file"), 5)}}).canonicalString() + "\n" +
                  "{\"node:n9\":{\"generation\":1,"));
    E2EEStateFile state(directory_);
    // The merge keeps n1 at 2 and n3's stored receipt, adds n2 from the log, and skips the cut-off
    // n9 line without failing.
    EXPECT_EQ(state.read("acct_3"), E2EEJSON::object({{"node:n1", receipt(n1second, 2)},
                                                      {"node:n2", receipt(n2, 1)},
                                                      {"node:n3", receipt(n3, 5)}}));
}

TEST_F(encryptionclient_StateFile, RefusedRecordsLeaveTheFileAsItWas) {
    E2EEStateFile state(directory_);
    const E2EEJSON f1 = fileRecord("f1", 0, 1);
    state.update(account_, node("n1", 3), false);
    state.update(account_, f1.member("manifest"), true);
    const std::string before = fileText(file_);

    E2EEJSON noNodeId = node("n2", 1);
    // Replacing value with an object that holds only a generation leaves a record with no nodeId.
    noNodeId.setMember(E2EEJSON::object({{"generation", 1}}), "value");
    const struct {
        const char* label;
        Case expected;
        E2EEJSON record;
        bool file;
    } cases[] = {
        {"same generation, another body", Case::history, node("n1", 3), false},
        // Its own receipt is new, but its embedded node clashes: neither is kept.
        {"manifest whose embedded node clashes", Case::history, fileRecord("f1", 1, 1).member("manifest"), true},
        {"record without a node id", Case::invalid, noNodeId, false},
        {"not a record", Case::invalid, E2EEJSON("text"), false},
    };
    // A refusal of either kind must leave what was stored untouched, including a manifest's own
    // receipt that was new on its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectE2EEError(c.expected, [&] { state.update(account_, c.record, c.file); });
        EXPECT_EQ(fileText(file_), before);
    }
}

// A fresh client over the same state directory (a new E2EEStateFile, as after
// a restart) catches a server that serves an older library.
TEST_F(encryptionclient_StateFile, FreshClientDetectsARollback) {
    const E2EEJSON docs = builder_.nodeListing(Node{"docs", "folder", "root", 2, "Docs", false, false, nullptr, "o1"});
    const E2EEJSON extra = builder_.nodeListing(Node{"extra", "folder", "root", 1, "Extra", false, false, nullptr, "o2"});
    const E2EEJSON report = fileRecord("report", 1, 2, "docs");
    const E2EEJSON reportNode = E2EERecordBuilder::listing(report.member("manifest").member("value").member("node"));
    // The accepted state is docs at 2, extra at 1, report's file at generation 2, and its embedded
    // node at 2.
    const auto accepted = snapshot({report}, {docs, extra, reportNode});
    // A temporary object writes the file, so every later check reads only what is on disk.
    E2EEStateFile(directory_).accept(account_, accepted.receipts, 0);
    const std::string before = fileText(file_);
    EXPECT_EQ(before, accepted.receipts.canonicalString());

    const E2EEJSON docsOlder = builder_.nodeListing(Node{"docs", "folder", "root", 1, "Docs", false, false, nullptr, "o1"});
    const E2EEJSON docsResigned =
        builder_.nodeListing(Node{"docs", "folder", "root", 2, "Docs", false, false, nullptr, "o1"});
    const E2EEJSON reportOlder = fileRecord("report", 0, 1, "docs");
    const struct {
        const char* label;
        std::vector<E2EEJSON> files;
        std::vector<E2EEJSON> nodes;
    } rollbacks[] = {
        {"folder at an older generation", {report}, {docsOlder, extra, reportNode}},
        {"folder dropped from the listing", {report}, {docs, reportNode}},
        {"folder re-signed with another body", {report}, {docsResigned, extra, reportNode}},
        {"file at an older revision",
         {reportOlder},
         {docs, extra, E2EERecordBuilder::listing(reportOlder.member("manifest").member("value").member("node"))}},
        {"file dropped from the listing", {}, {docs, extra, reportNode}},
    };
    for (const auto& c : rollbacks) {
        SCOPED_TRACE(c.label);
        const auto served = snapshot(c.files, c.nodes);  // each listing is sound on its own
        // A new object per case, as after a restart, so the check rests on disk state alone.
        E2EEStateFile fresh(directory_);
        expectE2EEError(Case::history, [&] { fresh.accept(account_, served.receipts, fresh.ownWrites()); });
        EXPECT_EQ(fileText(file_), before);
    }

    // A listing that moves forward (a newer folder, a new one) is accepted and
    // the file then holds exactly its receipts.
    const E2EEJSON docsNewer = builder_.nodeListing(Node{"docs", "folder", "root", 3, "Docs", false, false, nullptr, "o9"});
    const E2EEJSON added = builder_.nodeListing(Node{"added", "folder", "root", 1, "Added", false, false, nullptr, "o3"});
    const auto forward = snapshot({report}, {docsNewer, extra, reportNode, added});
    E2EEStateFile(directory_).accept(account_, forward.receipts, 0);
    // The file is replaced by exactly the new receipts, not merged with the old text.
    EXPECT_EQ(fileText(file_), forward.receipts.canonicalString());
    // A listing whose receipts are not an object is refused as invalid, and the accepted file is
    // kept.
    expectE2EEError(Case::invalid, [&] { E2EEStateFile(directory_).accept(account_, E2EEJSON::array(), 0); });
    EXPECT_EQ(fileText(file_), forward.receipts.canonicalString());
}

// The client's own records accepted after a listing began may be missing
// from it or older there: that listing is no rollback, and the file keeps
// them. A listing read after them answers for them in full.
TEST_F(encryptionclient_StateFile, OwnRecordsAcceptedWhileAListingIsReadAreNoRollback) {
    const E2EEJSON docs1 = node("docs", 1);
    const E2EEJSON docs2 = node("docs", 2);
    const E2EEJSON report = fileRecord("report", 0, 1);
    const E2EEJSON reportNode = report.member("manifest").member("value").member("node");
    // Wraps each node record as a listing entry and returns only the snapshot's receipts.
    const auto listed = [&](const std::vector<E2EEJSON>& files, const std::vector<E2EEJSON>& nodes) {
        std::vector<E2EEJSON> listings;
        for (const E2EEJSON& record : nodes) listings.push_back(E2EERecordBuilder::listing(record));
        return snapshot(files, listings).receipts;
    };
    // The baseline listing holds docs at generation 1 and nothing else.
    const E2EEJSON before = listed({}, {docs1});

    // The own writes are docs at 2 and report's manifest. A listing that began before them may
    // omit them or show them older. The same listing is a rollback once it began after them. A
    // docs record at generation 2 with a different body clashes whenever the listing began.
    const struct {
        const char* label;
        bool ownWriteBeforeListing;  // the own records were accepted before the listing began
        std::vector<E2EEJSON> files;
        std::vector<E2EEJSON> nodes;
        std::optional<Case> error;
    } cases[] = {
        {"both missing or older, written while it was read", false, {}, {docs1}, std::nullopt},
        {"both listed already", false, {report}, {docs2, reportNode}, std::nullopt},
        {"both missing or older, written before it began", true, {}, {docs1}, Case::history},
        {"the folder re-signed at the own generation", false, {}, {node("docs", 2)}, Case::history},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case has its own folder, so receipts from one case never reach the next.
        const fs::path directory = temp_.path() / ("case-" + std::to_string(++index));
        E2EEStateFile state(directory);
        state.accept(account_, before, state.ownWrites());
        // early is taken before the own writes, so a listing that began at this point need not
        // show them.
        const std::uint64_t early = state.ownWrites();
        state.update(account_, docs2, false);
        state.update(account_, report.member("manifest"), true);
        const std::string written = fileText(directory / "acct_1.json");
        const std::uint64_t listingBegan = c.ownWriteBeforeListing ? state.ownWrites() : early;

        const E2EEJSON receipts = listed(c.files, c.nodes);
        if (c.error) {
            expectE2EEError(*c.error, [&] { state.accept(account_, receipts, listingBegan); });
            // On refusal, the whole file keeps the text it had right after the own writes.
            EXPECT_EQ(fileText(directory / "acct_1.json"), written);
            continue;
        }
        state.accept(account_, receipts, listingBegan);
        const E2EEJSON stored = state.read(account_);
        // The own receipts survive even when the listing showed docs at 1 or left report out.
        EXPECT_EQ(stored.member("node:docs"), receipt(docs2, 2));
        EXPECT_EQ(stored.member("file:report"), receipt(report.member("manifest"), 1));
        EXPECT_EQ(stored.member("node:report"), receipt(reportNode, 1));

        // The next listing began after the own records: it must show them.
        if (c.files.empty()) {
            // With the listing start now after the own writes, showing docs at 1 and no report is
            // a rollback.
            expectE2EEError(Case::history,
                            [&] { state.accept(account_, listed({}, {docs1}), state.ownWrites()); });
        }
        // A later listing that shows both records at their own generations is accepted.
        state.accept(account_, listed({report}, {docs2, reportNode}), state.ownWrites());
    }
}

TEST_F(encryptionclient_StateFile, UnreadableStateFailsAndIsKept) {
    E2EEStateFile state(directory_);
    // Construction alone makes no folder. url with a valid id does, so file_ can be written into
    // next.
    state.url(account_);
    const struct {
        const char* label;
        std::string content;
        bool invalid;  // E2EEError::invalid, else the reader's own error
    } stored[] = {
        {"not JSON", "{\"node:n1\":", false},
        {"a fractional number", "{\"node:n1\":{\"generation\":1.5,\"hash\":\"x\"}}", false},
        {"an array", "[]", true},
        {"a receipt without a generation", "{\"node:n1\":{\"hash\":\"x\"}}", true},
    };
    // Receipts that would be accepted over any sound stored receipt of n1.
    const E2EEJSON newer = E2EEJSON::object({{"node:n1", receipt(node("n1", 2), 2)}});
    for (const auto& c : stored) {
        SCOPED_TRACE(c.label);
        writeFileAtomically(file_, bytesOf(c.content));
        if (c.invalid) {
            expectE2EEError(Case::invalid, [&] { state.update(account_, node("n1", 2), false); });
            expectE2EEError(Case::invalid, [&] { state.accept(account_, newer, state.ownWrites()); });
        } else {
            EXPECT_THROW(state.update(account_, node("n1", 2), false), JSONReadError);
            EXPECT_THROW(state.accept(account_, newer, state.ownWrites()), JSONReadError);
        }
        // Neither failed call rewrote or removed the unreadable content.
        EXPECT_EQ(fileText(file_), c.content);
    }

    // A link planted in the file's place is not followed, read or replaced.
    const fs::path target = temp_.path() / "elsewhere.json";
    writeFileAtomically(target, bytesOf("{}"));
    fs::remove(file_);
    // A symbolic link now stands where the account file belongs.
    fs::create_symlink(target, file_);
    // All three calls throw PlatformError instead of reading "{}" through the link or replacing
    // it.
    EXPECT_THROW(state.read(account_), PlatformError);
    EXPECT_THROW(state.update(account_, node("n1", 1), false), PlatformError);
    EXPECT_THROW(state.accept(account_, E2EEJSON::object(), state.ownWrites()), PlatformError);
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_EQ(fileText(target), "{}");
}

// Eight threads each add six distinct nodes through their own object. All 48 receipts must
// survive, so writers sharing the folder must not lose one another's lines.
TEST_F(encryptionclient_StateFile, ConcurrentUpdatesKeepEveryReceipt) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 6;
    std::vector<std::vector<E2EEJSON>> records(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kRecords; ++r) records[t].push_back(node("n" + std::to_string(t) + "x" + std::to_string(r), 1));
    }
    {
        // The jthreads join when this block ends, before the file is read back.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                E2EEStateFile state(directory_);  // one object per thread, one folder
                for (const auto& record : records[t]) state.update(account_, record, false);
            });
        }
    }
    const E2EEJSON stored = E2EEStateFile(directory_).read(account_);
    ASSERT_TRUE(stored.isObject());
    EXPECT_EQ(stored.objectValue()->size(), static_cast<std::size_t>(kThreads * kRecords));
    for (int t = 0; t < kThreads; ++t) {
        for (const auto& record : records[t]) {
            // Each receipt's key is "node:" plus the record's nodeId.
            EXPECT_EQ(stored.member("node:" + *record.member("value").member("nodeId").stringValue()), receipt(record, 1));
        }
    }
}

}  // namespace
}  // namespace nimbuscrate
