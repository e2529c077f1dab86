// An encrypted account ("required") on a real FUSE mount: its encrypted
// folders and files are listed by name, and mkdir, mv and rm of encrypted
// items reach the account API as signed node records; no request of the
// encrypted path carries a name in clear.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fileprovider/host/WriteQueue.h"
#include "platform/log/LogCapture.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/fileprovider/host-end-to-end/HostEndToEndFixture.h"
#include "tests/fileprovider/host-end-to-end/ListingChurn.h"
#include "tests/support/CreationWatch.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/EncryptionCredentials.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryDirectoryOverride.h"
#include "tools/localservice/UploadApi.h"

namespace nimbuscrate::testing {
namespace {

using Collection = localservice::AccountApi::Collection;

// Forwards to a service set once the fixture's stores exist.
class DeferredDriveService final : public EncryptedDriveService {
public:
    std::shared_ptr<EncryptedDriveService> target;

    bool isEncryptionRequired(std::stop_token s) override { return target->isEncryptionRequired(s); }
    std::vector<RemoteItem> listEncryptedChildren(const RemoteItem& p, std::stop_token s) override {
        return target->listEncryptedChildren(p, s);
    }
    std::optional<RemoteItem> encryptedItem(const std::string& i, std::stop_token s) override {
        return target->encryptedItem(i, s);
    }
    std::filesystem::path downloadEncryptedFile(const RemoteItem& i, const std::filesystem::path& f,
                                                std::stop_token s) override {
        return target->downloadEncryptedFile(i, f, s);
    }
    std::optional<Bytes> fetchEncryptedThumbnail(const RemoteItem& i, int m, std::stop_token s) override {
        return target->fetchEncryptedThumbnail(i, m, s);
    }
    RemoteItem createEncryptedItem(const std::string& n, const RemoteItem& p, bool d,
                                   const std::optional<std::filesystem::path>& c, std::optional<Date> m,
                                   std::stop_token s, const std::string& creator) override {
        return target->createEncryptedItem(n, p, d, c, m, s, creator);
    }
    RemoteItem modifyEncryptedItem(const RemoteItem& i, const RemoteItem& p, const std::string& n,
                                   const std::optional<std::filesystem::path>& c, std::optional<Date> m, bool b,
                                   std::stop_token s) override {
        return target->modifyEncryptedItem(i, p, n, c, m, b, s);
    }
    void deleteEncryptedItem(const RemoteItem& i, std::stop_token s) override { target->deleteEncryptedItem(i, s); }
};

// Names of the encrypted items; none may reach the service in clear.
const std::vector<std::string> kSecretNames = {
    "Tax Returns", "budget-plan.ods", "Love Letters", "medical-history.pdf",
    "Receipts Box", "Quarter One", "Old Love Letters", "budget-final.ods",
};

class HostEncryptedEndToEnd : public HostEndToEnd {
protected:
    HostEncryptedEndToEnd() : HostEndToEnd(std::make_shared<DeferredDriveService>()) {
        credentials_ = encryptionCredentials(store_, tokens_, data_ / "secrets");
        startClient();

        E2EERecordBuilder::AccountSpec account;
        account.ownedDriveIds = {"d1"};
        account.primaryDriveId = "d1";
        service_.accountApi().setAccount(builder.accountRecord(account).canonicalString());
        KeychainStore(E2EEClient::kKeysService, *store_.loadSession()->sessionID,
                      KeychainBackends::inDirectory(data_ / "secrets"))
            .save(builder.keysBytes());

        // Tax Returns/budget-plan.ods, Love Letters/medical-history.pdf, and
        // a plain file from before encryption.
        seedFolder("taxes", "root", "Tax Returns");
        seedFolder("letters", "root", "Love Letters");
        seedFile("budget", "taxes", "budget-plan.ods", 1234);
        seedFile("medical", "letters", "medical-history.pdf", 99);
        writeFile(drive_ / "plain.txt", "plain bytes");
    }

    // A new encryption client over the same state folder, as a new process
    // of the extension would make.
    void startClient() {
        client = std::make_shared<E2EEClient>(E2EEClient::Services{HttpTransport::shared(), credentials_, mapping_,
                                                                   Clock::system(), accountAPIURL(),
                                                                   data_ / "e2ee-state", 1});
        std::static_pointer_cast<DeferredDriveService>(encryption_)->target = client;
    }

    // The live encrypted item of that name under an encrypted folder ("root" for the top).
    std::optional<RemoteItem> encryptedItem(const std::string& parentNode, const std::string& name) {
        RemoteItem parent = RemoteItem::root();
        if (parentNode != "root") parent.id = "e2ee:" + builder.accountId() + ":" + parentNode;
        client->refreshSnapshot(true);
        for (const RemoteItem& item : client->listEncryptedChildren(parent, {})) {
            if (item.name == name) return item;
        }
        return std::nullopt;
    }
    // The plaintext of the item's current revision, downloaded from the service.
    std::string downloadedFromService(const RemoteItem& item) {
        const std::filesystem::path file = client->downloadEncryptedFile(item, {}, {});
        const std::string bytes = readFile(file);
        std::filesystem::remove_all(file.parent_path());
        return bytes;
    }
    static std::string nodeIdOf(const RemoteItem& item) { return item.id.substr(item.id.rfind(':') + 1); }
    // Drops the mount's copy of a file, so that the next read downloads it.
    void evict(const std::filesystem::path& path) {
        struct stat shown{};
        ASSERT_EQ(::stat(path.c_str(), &shown), 0) << path;
        ASSERT_FALSE(mount()->evict(mount()->replica().node(shown.st_ino)->identifier).has_value()) << path;
    }

    void seedFolder(const std::string& id, const std::string& parent, const std::string& name) {
        E2EERecordBuilder::NodeSpec spec;
        spec.nodeId = id;
        spec.parentId = parent;
        spec.name = name;
        if (parent == "root") spec.driveId = "d1";
        service_.accountApi().putNode(builder.nodeRecord(spec).canonicalString());
    }

    void seedFile(const std::string& id, const std::string& parent, const std::string& name, std::int64_t size) {
        E2EERecordBuilder::FileSpec spec;
        spec.nodeId = id;
        spec.parentId = parent;
        spec.name = name;
        spec.size = size;
        spec.revisionId = "rev-" + id;
        spec.driveId = "d1";
        const E2EEJSON record = builder.fileRecord(spec);
        service_.accountApi().putNode(record.member("manifest").member("value").member("node").canonicalString());
        service_.accountApi().putFile(record.canonicalString());
    }

    // A file at the top of the drive with its contents: its node and file
    // records, and its blob sealed with the project's own format.
    void seedFileWithContents(const std::string& id, const std::string& name, const Bytes& contents,
                              const std::string& mime) {
        E2EERecordBuilder::FileSpec spec;
        spec.nodeId = id;
        spec.name = name;
        spec.revisionId = "rev-" + id;
        spec.size = static_cast<std::int64_t>(contents.size());
        spec.mime = mime;
        spec.driveId = "d1";
        const E2EEJSON record = builder.fileRecord(spec);
        service_.accountApi().putNode(record.member("manifest").member("value").member("node").canonicalString());
        service_.accountApi().putFile(record.canonicalString());
        const std::filesystem::path plain = root_ / "seeded-plaintext";
        writeBytes(plain, contents);
        E2EECrypto::transformFile(plain, drive_ / *record.member("opaqueName").stringValue(),
                                  E2EECrypto::openFile(builder.keys(), record.member("manifest")), true);
        std::filesystem::remove(plain);
    }

    // The newest record the service holds for a node, opened.
    E2EEJSON storedNode(const std::string& nodeId) {
        const auto text = service_.accountApi().storedRecord(Collection::nodes, nodeId);
        if (!text) return nullptr;
        return E2EECrypto::openNode(builder.keys(), E2EEJSON::parse(*text));
    }

    // The id of the node the service holds under a name and parent.
    std::optional<std::string> nodeNamed(const std::string& name, const std::string& parent) {
        for (const auto& request : service_.requests().matching("POST", "/api/v1/e2ee/nodes")) {
            const E2EEJSON value = E2EEJSON::parse(request.body).member("value");
            const std::string nodeId = *value.member("nodeId").stringValue();
            const E2EEJSON stored = storedNode(nodeId);
            if (stored.member("name") == E2EEJSON(name) && stored.member("parentId") == E2EEJSON(parent)) {
                return nodeId;
            }
        }
        return std::nullopt;
    }

    std::string listing(const std::filesystem::path& path) {
        const auto out = root_ / "ls.txt";
        EXPECT_EQ(run("ls -l '" + path.string() + "' > '" + out.string() + "' 2>&1"), 0);
        return readFile(out);
    }

    E2EERecordBuilder builder;
    E2EEClient::Credentials credentials_;
    std::shared_ptr<E2EEClient> client;
};

TEST_F(HostEncryptedEndToEnd, EncryptedItemsAreListedAndChangedAsSignedNodeRecordsWithoutANameInClear) {
    mountDrive();
    const std::string top = listing(folder());
    EXPECT_NE(top.find("Tax Returns"), std::string::npos) << top;
    EXPECT_NE(top.find("Love Letters"), std::string::npos) << top;
    EXPECT_NE(top.find("plain.txt"), std::string::npos) << top;
    const std::string taxes = listing(folder() / "Tax Returns");
    EXPECT_NE(taxes.find("budget-plan.ods"), std::string::npos) << taxes;
    EXPECT_NE(taxes.find(" 1234 "), std::string::npos) << taxes;
    struct stat shown{};
    ASSERT_EQ(::stat((folder() / "Tax Returns").c_str(), &shown), 0);
    EXPECT_TRUE(S_ISDIR(shown.st_mode));
    ASSERT_EQ(::stat((folder() / "Love Letters" / "medical-history.pdf").c_str(), &shown), 0);
    EXPECT_TRUE(S_ISREG(shown.st_mode));
    EXPECT_EQ(shown.st_size, 99);

    // mkdir at the root and inside an encrypted folder.
    ASSERT_EQ(::mkdir((folder() / "Receipts Box").c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir((folder() / "Tax Returns" / "Quarter One").c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_TRUE(uploaded()) << describe();
    const std::optional<std::string> receipts = nodeNamed("Receipts Box", "root");
    ASSERT_TRUE(receipts) << describe();
    EXPECT_EQ(storedNode(*receipts).member("generation"), E2EEJSON(1));
    EXPECT_EQ(storedNode(*receipts).member("kind"), E2EEJSON("folder"));
    ASSERT_TRUE(nodeNamed("Quarter One", "taxes")) << describe();

    // mv: a file into the new folder under a new name, a folder renamed.
    ASSERT_EQ(::rename((folder() / "Tax Returns" / "budget-plan.ods").c_str(),
                       (folder() / "Receipts Box" / "budget-final.ods").c_str()),
              0)
        << std::strerror(errno);
    ASSERT_EQ(run("mv '" + (folder() / "Love Letters").string() + "' '" + (folder() / "Old Love Letters").string() +
                  "'"),
              0);
    ASSERT_TRUE(uploaded()) << describe();
    E2EEJSON budget = storedNode("budget");
    EXPECT_EQ(budget.member("name"), E2EEJSON("budget-final.ods"));
    EXPECT_EQ(budget.member("parentId"), E2EEJSON(*receipts));
    EXPECT_EQ(budget.member("generation"), E2EEJSON(2));
    const E2EEJSON letters = storedNode("letters");
    EXPECT_EQ(letters.member("name"), E2EEJSON("Old Love Letters"));
    EXPECT_EQ(letters.member("generation"), E2EEJSON(2));
    EXPECT_EQ(letters.member("deleted"), E2EEJSON(false));

    // rm of a file, and rm -r of a folder with a file in it.
    ASSERT_EQ(::unlink((folder() / "Receipts Box" / "budget-final.ods").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(run("rm -r '" + (folder() / "Old Love Letters").string() + "'"), 0);
    ASSERT_TRUE(uploaded()) << describe();
    budget = storedNode("budget");
    EXPECT_EQ(budget.member("deleted"), E2EEJSON(true));
    EXPECT_EQ(budget.member("generation"), E2EEJSON(3));
    EXPECT_EQ(storedNode("medical").member("deleted"), E2EEJSON(true));
    EXPECT_EQ(storedNode("letters").member("deleted"), E2EEJSON(true));
    EXPECT_EQ(storedNode("letters").member("generation"), E2EEJSON(3));

    const std::string after = listing(folder());
    EXPECT_EQ(after.find("Love Letters"), std::string::npos) << after;
    EXPECT_NE(after.find("Receipts Box"), std::string::npos) << after;
    EXPECT_TRUE(listing(folder() / "Receipts Box").starts_with("total 0")) << listing(folder() / "Receipts Box");

    // Nothing of it went by WebDAV, and no request carried a name in clear.
    EXPECT_TRUE(davRequests("MKCOL").empty());
    EXPECT_TRUE(davRequests("MOVE").empty());
    EXPECT_TRUE(davRequests("DELETE").empty());
    EXPECT_GE(service_.requests().matching("POST", "/api/v1/e2ee/nodes").size(), 7u);
    for (const auto& request : service_.requests().all()) {
        std::string seen = request.method + " " + request.target + "\n" + request.body;
        for (const auto& [name, value] : request.headers.fields()) seen += "\n" + name + ": " + value;
        for (const std::string& name : kSecretNames) {
            EXPECT_EQ(seen.find(name), std::string::npos) << name << " in " << request.method << " " << request.target;
        }
    }
}

// cp into an encrypted folder and at the top of a "required" account, then
// cat: the same bytes, while the service holds only ciphertext under an
// opaque name; a file saved again commits a new revision.
TEST_F(HostEncryptedEndToEnd, CopiedFilesAreCommittedEncryptedAndSavedEditsAsNewRevisions) {
    mountDrive();
    const std::string contents = randomBytes(3 * 1024 * 1024 + 17, 5);
    writeFile(root_ / "Budget 2027.ods", contents);
    writeFile(root_ / "Scan of passport.pdf", "a short private document\n");
    ASSERT_EQ(run("cp '" + (root_ / "Budget 2027.ods").string() + "' '" + (folder() / "Tax Returns").string() + "/'"),
              0);
    ASSERT_EQ(run("cp '" + (root_ / "Scan of passport.pdf").string() + "' '" + folder().string() + "/'"), 0);
    ASSERT_TRUE(uploaded()) << describe();

    const std::optional<RemoteItem> budget = encryptedItem("taxes", "Budget 2027.ods");
    const std::optional<RemoteItem> passport = encryptedItem("root", "Scan of passport.pdf");
    ASSERT_TRUE(budget && passport) << describe();
    EXPECT_EQ(downloadedFromService(*budget), contents);
    EXPECT_EQ(downloadedFromService(*passport), "a short private document\n");
    evict(folder() / "Tax Returns" / "Budget 2027.ods");
    EXPECT_EQ(readFile(folder() / "Tax Returns" / "Budget 2027.ods"), contents);
    EXPECT_EQ(readFile(folder() / "Scan of passport.pdf"), "a short private document\n");

    // The drive holds blobs named by node and revision ids; none holds the plaintext.
    const std::string sample = contents.substr(1'000'000, 64);
    std::size_t blobs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(drive_)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".nbenc")) continue;
        ++blobs;
        EXPECT_TRUE(name.starts_with(nodeIdOf(*budget)) || name.starts_with(nodeIdOf(*passport))) << name;
        EXPECT_EQ(readFile(entry.path()).find(sample), std::string::npos) << name;
    }
    EXPECT_EQ(blobs, 2u);
    EXPECT_TRUE(davRequests("PUT").empty());
    for (const auto& request : service_.requests().all()) {
        const std::string seen = request.target + "\n" + request.body;
        for (const char* secret : {"Budget 2027", "Scan of passport", "private document"}) {
            EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in " << request.method << " " << request.target;
        }
    }

    // Saved again: a new revision of the same node.
    const std::string edited = "edited: " + contents.substr(0, 100'000);
    writeFile(folder() / "Tax Returns" / "Budget 2027.ods", edited);
    ASSERT_TRUE(uploaded()) << describe();
    const std::optional<RemoteItem> after = encryptedItem("taxes", "Budget 2027.ods");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->id, budget->id);
    EXPECT_EQ(downloadedFromService(*after), edited);
    EXPECT_EQ(service_.accountApi().versionCount(Collection::files, nodeIdOf(*after)), 2u);
}

// What a "required" account refuses fails at the call, as every program
// sees it: cp and mkdir into a plain folder, sed -i and rm of a plain file,
// a plain file moved into an encrypted folder. Nothing reaches the service
// and nothing stays unsent; what the account takes still goes.
TEST_F(HostEncryptedEndToEnd, WhatARequiredAccountRefusesFailsAtTheCallAndNothingIsLeftUnsent) {
    std::filesystem::create_directories(drive_ / "Documents");
    writeFile(drive_ / "Documents" / "notes.txt", "plain notes");
    mountDrive();
    const auto source = root_ / "to copy";
    std::filesystem::create_directories(source / "inner");
    for (int i = 0; i < 20; ++i) writeFile(source / ("file " + std::to_string(i) + ".txt"), "bytes " + std::to_string(i));
    writeFile(source / "inner" / "deep.txt", "deep");
    const auto errors = root_ / "errors.txt";
    const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };

    // cp -r into the plain folder: every file refused at once, with "Permission denied".
    EXPECT_NE(run("cp -r " + quoted(source / ".") + " " + quoted(folder() / "Documents") + " 2> " + quoted(errors)), 0);
    const std::string said = readFile(errors);
    EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
    EXPECT_EQ(said.find("Input/output error"), std::string::npos) << said;
    EXPECT_EQ(listing(folder() / "Documents").find("file 1"), std::string::npos);
    // mkdir and touch there too.
    EXPECT_EQ(::mkdir((folder() / "Documents" / "Sub").c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);
    // sed -i on the plain file at the top: its temporary file is made, the rename over the plain file refused.
    EXPECT_NE(run("sed -i s/plain/changed/ " + quoted(folder() / "plain.txt") + " 2> " + quoted(errors)), 0);
    EXPECT_NE(readFile(errors).find("Permission denied"), std::string::npos) << readFile(errors);
    EXPECT_EQ(readFile(folder() / "plain.txt"), "plain bytes");
    // rm of a plain file, and mv of one into an encrypted folder.
    EXPECT_EQ(::unlink((folder() / "plain.txt").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::rename((folder() / "plain.txt").c_str(), (folder() / "Tax Returns" / "plain.txt").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_TRUE(mount()->unsentChanges().empty()) << describe();

    // Nothing of it was written on the service (sed's own temporary file at
    // the top was taken, encrypted, and removed again); the plain files are
    // as they were.
    for (const char* method : {"PUT", "MKCOL", "MOVE", "DELETE"}) EXPECT_TRUE(davRequests(method).empty()) << method;
    EXPECT_EQ(readFile(drive_ / "plain.txt"), "plain bytes");
    EXPECT_EQ(readFile(drive_ / "Documents" / "notes.txt"), "plain notes");
    EXPECT_FALSE(std::filesystem::exists(drive_ / "Documents" / "file 1.txt"));

    // What the account takes goes: a copy at the top (encrypted), its removal.
    EXPECT_EQ(run("cp " + quoted(source / "file 1.txt") + " " + quoted(folder()) + "/"), 0);
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_TRUE(encryptedItem("root", "file 1.txt")) << describe();
    EXPECT_EQ(::unlink((folder() / "file 1.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_FALSE(encryptedItem("root", "file 1.txt")) << describe();
}

// An encrypted folder: names the encryption never takes fail at the call,
// in the root and in an encrypted folder, instead of being taken here and
// parked for good when their records are made; nothing is left unsent.
TEST_F(HostEncryptedEndToEnd, NamesTheEncryptionNeverTakesAreRefusedAtTheCallWithEINVAL) {
    mountDrive();
    writeFile(folder() / "made here.txt", "made");
    ASSERT_TRUE(uploaded()) << describe();
    const std::string before = listing(folder()) + listing(folder() / "Tax Returns");
    expectNamesRefusedIn(folder(), folder() / "made here.txt");
    expectNamesRefusedIn(folder() / "Tax Returns", folder() / "made here.txt");
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_TRUE(mount()->unsentChanges().empty()) << describe();
    EXPECT_EQ(listing(folder()) + listing(folder() / "Tax Returns"), before);
    EXPECT_TRUE(encryptedItem("root", "made here.txt")) << describe();
    EXPECT_FALSE(encryptedItem("root", "tab\there").has_value());
}

// The encrypted folder listed again and again while a program makes and
// removes files in it and a database commits with its journal: every
// create succeeds, no removed name shows again, every commit is made. (What
// the service is sent of it is the write path's: not asserted here.)
TEST_F(HostEncryptedEndToEnd, FilesMadeAndRemovedBesideAListerAreMadeEveryTimeAndNeverComeBack) {
    mountDrive();
    const auto work = folder() / "Tax Returns";
    ListingChurn files;
    files.filesBesideALister(work, 300, std::chrono::seconds(2));
    EXPECT_TRUE(files.faults.empty()) << files.report();
    EXPECT_GE(files.rounds, 50) << files.report();
    ListingChurn commits;
    commits.commitsBesideALister(work, 200, std::chrono::seconds(2));
    EXPECT_TRUE(commits.faults.empty()) << commits.report();
    EXPECT_GE(commits.rounds, 50) << commits.report();
}

// Many files copied into an encrypted folder at once, as cp -r does, and a
// file saved again while its commit waits for the service: the commits run
// side by side and never make each other's history look wrong, so every file
// goes up in one try as one revision (the edit as a second one), nothing is
// retried, parked or reported, and nothing is reserved twice. Two rounds:
// one whose completions the service holds until all of them are waiting
// (every confirmation then reads the library at once), and one it answers
// as they come.
TEST_F(HostEncryptedEndToEnd, ABurstOfCopiedFilesAndAnEditDuringItsCommitGoUpInOneTryEach) {
    mountDrive();
    constexpr int kFiles = 40;
    const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
    const auto writeTree = [&](const std::filesystem::path& tree, int seed) {
        std::filesystem::create_directories(tree);
        for (int i = 0; i < kFiles; ++i) {
            writeFile(tree / ("note " + std::to_string(i) + ".txt"), randomBytes(4096, seed + i));
        }
    };
    writeTree(root_ / "held", 100);
    writeTree(root_ / "answered", 500);
    LogCapture log;

    // Round one: a file and its edit, then the copy, all held at the completion.
    auto complete = service_.uploads().hold(localservice::UploadApi::Step::complete);
    const std::filesystem::path draft = folder() / "Tax Returns" / "draft.txt";
    writeFile(draft, "the first version of the draft\n");
    ASSERT_TRUE(complete->waitForArrivals(1, std::chrono::seconds(60))) << describe();
    writeFile(draft, "the second, edited version of the draft\n");
    ASSERT_EQ(run("cp -r " + quoted(root_ / "held" / ".") + " " + quoted(folder() / "Tax Returns")), 0);
    // As many commits as the write queue runs at once wait there; the
    // others wait for a worker.
    const std::size_t heldAtOnce = std::min<std::size_t>(1 + kFiles, fp::host::WriteQueue::kItemsAtOnce);
    ASSERT_TRUE(complete->waitForArrivals(heldAtOnce, std::chrono::seconds(60))) << describe();
    complete->open();
    ASSERT_TRUE(uploaded()) << describe();

    // Round two: a copy into a new encrypted folder, answered as it comes.
    ASSERT_EQ(run("cp -r " + quoted(root_ / "answered") + " " + quoted(folder() / "Love Letters")), 0);
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_TRUE(mount()->unsentChanges().empty()) << describe();

    // Every file is on the service with its bytes, one revision each; the
    // draft has the edit as its second revision.
    client->refreshSnapshot(true);
    const std::optional<std::string> answeredFolder = nodeNamed("answered", "letters");
    ASSERT_TRUE(answeredFolder) << describe();
    const auto listed = [&](const std::string& node) {
        RemoteItem parent;
        parent.id = "e2ee:" + builder.accountId() + ":" + node;
        std::map<std::string, RemoteItem> byName;
        for (const RemoteItem& item : client->listEncryptedChildren(parent, {})) byName.emplace(item.name, item);
        return byName;
    };
    const std::map<std::string, RemoteItem> taxes = listed("taxes");
    const std::map<std::string, RemoteItem> answered = listed(*answeredFolder);
    for (const auto& [tree, items] : {std::pair{root_ / "held", &taxes}, std::pair{root_ / "answered", &answered}}) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "note " + std::to_string(i) + ".txt";
            SCOPED_TRACE(tree.filename().string() + "/" + name);
            const auto found = items->find(name);
            ASSERT_NE(found, items->end()) << describe();
            EXPECT_EQ(downloadedFromService(found->second), readFile(tree / name));
            EXPECT_EQ(service_.accountApi().versionCount(Collection::files, nodeIdOf(found->second)), 1u);
        }
    }
    ASSERT_TRUE(taxes.count("draft.txt"));
    EXPECT_EQ(downloadedFromService(taxes.at("draft.txt")), "the second, edited version of the draft\n");
    EXPECT_EQ(service_.accountApi().versionCount(Collection::files, nodeIdOf(taxes.at("draft.txt"))), 2u);

    // One reservation per revision, each for a blob of its own: no commit was
    // tried again.
    const std::vector<std::string> reserved = service_.uploads().uploadIds();
    EXPECT_EQ(reserved.size(), static_cast<std::size_t>(2 * kFiles + 2));
    std::set<std::string> blobs;
    for (const std::string& id : reserved) blobs.insert(service_.uploads().uploadName(id).value_or(""));
    EXPECT_EQ(blobs.size(), reserved.size());

    // Nothing failed on the way: no history error, no conflict, no retry,
    // nothing parked, no failed change reported.
    for (const LogEntry& entry : log.entries()) {
        EXPECT_TRUE(entry.level < LogLevel::error) << entry.category << ": " << entry.message;
    }
    for (const char* text : {"Encrypted file history is older", "waits to be tried again", "failed (",
                             "could not be sent", "conflict"}) {
        EXPECT_FALSE(log.contains(text)) << text;
    }
}

// The daemon stopped while the service holds a commit's completion: started
// again (with a new encryption client over the same state), it goes on from
// the commit's journal instead of uploading again.
TEST_F(HostEncryptedEndToEnd, ACommitInterruptedByAStopResumesFromItsJournalAtTheNextStart) {
    mountDrive();
    const std::string contents = randomBytes(1024 * 1024, 8);
    auto complete = service_.uploads().hold(localservice::UploadApi::Step::complete);
    writeFile(folder() / "Love Letters" / "medical-history-2.pdf", contents);
    ASSERT_TRUE(complete->waitForArrivals(1, std::chrono::seconds(60))) << describe();
    daemon_->stop();
    daemon_.reset();
    service_.uploads().clearKnobs();
    const std::size_t puts = service_.requests().matching("PUT", "").size();

    startClient();
    startDaemon();
    ASSERT_NE(mount(), nullptr);
    ASSERT_TRUE(uploaded()) << describe();
    const std::optional<RemoteItem> item = encryptedItem("letters", "medical-history-2.pdf");
    ASSERT_TRUE(item) << describe();
    EXPECT_EQ(downloadedFromService(*item), contents);
    std::size_t reservations = 0;
    for (const auto& request : service_.requests().matching("POST", "/api/v1/uploads")) {
        reservations += request.path == "/api/v1/uploads";
    }
    EXPECT_EQ(reservations, 1u);
    EXPECT_EQ(service_.requests().matching("PUT", "").size(), puts);
    EXPECT_EQ(service_.accountApi().versionCount(Collection::files, nodeIdOf(*item)), 1u);
}

// The command-line client's thumbnail request: an encrypted photo without a
// stored thumbnail gets one made on the device (its JPEG is written), a
// plain photo gets the media service's, each of the size asked for, and a
// file without one fails.
TEST_F(HostEncryptedEndToEnd, TheCommandLineWritesTheThumbnailsOfEncryptedAndPlainPhotos) {
    const std::filesystem::path ppm = root_ / "photo.ppm";
    writePPM(ppm, 1600, 800, [](int x, int) { return redLeftBlueRight(x, 1600); });
    const std::filesystem::path jpeg = root_ / "photo.jpg";
    ASSERT_TRUE(runCommand("vips copy " + shellQuoted(ppm.string()) + " " + shellQuoted(jpeg.string() + "[Q=90]")));
    const Bytes photo = readBytes(jpeg);

    E2EERecordBuilder::FileSpec spec;
    spec.nodeId = "photo";
    spec.name = "Secret Photo.jpg";
    spec.revisionId = "rev-photo";
    spec.size = static_cast<std::int64_t>(photo.size());
    spec.mime = "image/jpeg";
    spec.driveId = "d1";
    const E2EEJSON record = builder.fileRecord(spec);
    service_.accountApi().putNode(record.member("manifest").member("value").member("node").canonicalString());
    service_.accountApi().putFile(record.canonicalString());
    const std::filesystem::path sealed = root_ / "sealed.nbenc";
    E2EECrypto::transformFile(jpeg, sealed, E2EECrypto::openFile(builder.keys(), record.member("manifest")), true);
    std::filesystem::rename(sealed, drive_ / *record.member("opaqueName").stringValue());
    writeBytes(drive_ / "Plain Photo.jpg", photo);
    mountDrive();

    const auto identifierOf = [&](const std::string& name) {
        struct stat shown{};
        EXPECT_EQ(::stat((folder() / name).c_str(), &shown), 0) << name;
        return mount()->replica().node(shown.st_ino)->identifier;
    };
    // The thumbnail written for an item at a size (none: the default), of
    // the size expected and the photo's colours.
    const auto expectThumbnail = [&](const std::string& name, const std::string& size, int width, int height) {
        SCOPED_TRACE(name + " at " + (size.empty() ? "the default size" : size));
        const std::filesystem::path out = root_ / "thumbnail";
        std::filesystem::remove(out);
        const auto [status, output] =
            fpctl("thumbnail nimbuscrate '" + identifierOf(name) + "' '" + out.string() + "' " + size);
        ASSERT_EQ(status, 0) << output;
        // A decrypted preview: readable by its owner only.
        struct stat written{};
        ASSERT_EQ(::stat(out.c_str(), &written), 0);
        EXPECT_EQ(written.st_mode & 0777, 0600u);
        const std::optional<Pixels> pixels = decodeWithVips(readBytes(out), root_);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, width);
        EXPECT_EQ(pixels->height, height);
        EXPECT_TRUE(near(pixels->at(width / 8, height / 2), kRed));
        EXPECT_TRUE(near(pixels->at(width - width / 8, height / 2), kBlue));
    };
    // Made and stored at its largest (512) on the first request, whatever
    // its size; smaller ones scaled from it, larger ones rendered from the
    // encrypted photo on the device.
    expectThumbnail("Secret Photo.jpg", "512", 512, 256);
    EXPECT_EQ(service_.requests().matching("POST", "/v1/encrypted-thumbnail").size(), 1u);
    expectThumbnail("Secret Photo.jpg", "256", 256, 128);
    expectThumbnail("Secret Photo.jpg", "", 256, 128);
    expectThumbnail("Secret Photo.jpg", "1024", 1024, 512);
    EXPECT_EQ(service_.requests().matching("POST", "/v1/encrypted-thumbnail").size(), 1u);

    expectThumbnail("Plain Photo.jpg", "", 256, 128);
    expectThumbnail("Plain Photo.jpg", "1024", 1024, 512);
    const auto plainRequests = service_.requests().matching("GET", "/v1/thumbnail");
    ASSERT_EQ(plainRequests.size(), 2u);
    EXPECT_EQ(plainRequests[1].queryValue("size"), "1024");

    const std::filesystem::path noneOut = root_ / "none";
    EXPECT_NE(fpctl("thumbnail nimbuscrate '" + identifierOf("plain.txt") + "' '" + noneOut.string() + "'").first, 0);
    EXPECT_FALSE(std::filesystem::exists(noneOut));
}

// Whether any file the service keeps (its drives, uploads and records)
// holds the text.
bool serviceStores(const std::filesystem::path& data, const std::string& text) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
}

// A service that lies about an unlocked account: answered as "legacy" (with
// its key record, then without), the account takes no change at all and
// nothing reaches the service in clear, while the encrypted items stay
// listed or the listing fails, never vanishing quietly; a file listed on
// another drive of the account than its signed records say fails the library
// with the history error. Each refusal is logged, and the honest answer
// brings everything back.
TEST_F(HostEncryptedEndToEnd, AServiceThatDowngradesOrMovesTheLibraryHidesNothingAndGetsNothingInClear) {
    std::filesystem::create_directories(drive_ / "Documents");
    writeFile(drive_ / "Documents" / "notes.txt", "plain notes");
    seedFile("hint", "root", "Passwords hint.txt", 12);
    mountDrive();
    const std::vector<std::string> encryptedNames = {"Tax Returns", "Love Letters", "Passwords hint.txt"};
    const auto listsEncrypted = [&] {
        const std::string top = listing(folder());
        for (const std::string& name : encryptedNames) {
            if (top.find(name) == std::string::npos) return false;
        }
        return true;
    };
    ASSERT_TRUE(listsEncrypted()) << listing(folder());
    const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
    const std::string secret = "the secret words nobody may read";
    writeFile(root_ / "secret.txt", secret);
    const auto askAgain = [&] {
        // The policy the extension last heard is kept for a while: ask afresh.
        clock_.advance(std::chrono::seconds(static_cast<int>(FileProviderExtension::kPolicySeconds) + 1));
        fpctl("signal nimbuscrate root");
    };
    // The encrypted items at the top as the extension lists them, or none when the listing fails.
    const auto extensionListing = [&]() -> std::optional<std::vector<std::string>> {
        try {
            std::vector<std::string> names;
            for (const RemoteItem& item : client_.listItems(RemoteItem::root(), {})) names.push_back(item.name);
            return names;
        } catch (const E2EEError&) {
            return std::nullopt;
        }
    };

    E2EERecordBuilder::AccountSpec honest;
    honest.ownedDriveIds = {"d1", "d2"};
    honest.primaryDriveId = "d1";
    E2EERecordBuilder::AccountSpec keptKeyRecord = honest;
    keptKeyRecord.mode = "legacy";
    E2EERecordBuilder::AccountSpec noKeyRecord = keptKeyRecord;
    noKeyRecord.withKeyRecord = false;
    const std::pair<std::string, E2EERecordBuilder::AccountSpec> downgrades[] = {
        {"legacy with the key record", keptKeyRecord}, {"legacy with keyRecord null", noKeyRecord}};
    for (const auto& [label, spec] : downgrades) {
        SCOPED_TRACE(label);
        service_.accountApi().setAccount(builder.accountRecord(spec).canonicalString());
        LogCapture log;
        askAgain();

        // Every change is refused at the call, plain or encrypted.
        EXPECT_NE(run("cp " + quoted(root_ / "secret.txt") + " " + quoted(folder()) + "/ 2>/dev/null"), 0);
        EXPECT_NE(run("cp " + quoted(root_ / "secret.txt") + " " + quoted(folder() / "Documents") + "/ 2>/dev/null"), 0);
        EXPECT_NE(run("cp " + quoted(root_ / "secret.txt") + " " + quoted(folder() / "Tax Returns") + "/ 2>/dev/null"),
                  0);
        EXPECT_EQ(::mkdir((folder() / "New Folder").c_str(), 0755), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(::unlink((folder() / "plain.txt").c_str()), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(::rename((folder() / "Tax Returns").c_str(), (folder() / "Taxes").c_str()), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_TRUE(uploaded()) << describe();
        EXPECT_TRUE(mount()->unsentChanges().empty()) << describe();

        // The encrypted items are still shown; the extension's own listing
        // fails rather than show the plain items alone.
        EXPECT_TRUE(listsEncrypted()) << listing(folder());
        EXPECT_FALSE(extensionListing()) << "a listing without the encrypted items";
        EXPECT_FALSE(log.matching("encryption", "Account acct_1 refused (mode \"legacy\")").empty());
        for (const LogEntry& entry : log.matching("encryption", "refused")) EXPECT_EQ(entry.level, LogLevel::error);
    }
    // Nothing was sent by WebDAV, and nothing the service keeps holds the bytes.
    for (const char* method : {"PUT", "MKCOL", "MOVE", "DELETE"}) EXPECT_TRUE(davRequests(method).empty()) << method;
    EXPECT_FALSE(serviceStores(service_.dataDirectory(), secret));
    EXPECT_EQ(readFile(drive_ / "plain.txt"), "plain bytes");

    // A file listed on another drive of the account than its signed records say.
    service_.addDrive({"d2", "Other", "project", ""});
    service_.accountApi().setAccount(builder.accountRecord(honest).canonicalString());
    E2EEJSON moved = E2EEJSON::parse(*service_.accountApi().storedRecord(Collection::files, "hint"));
    moved.setMember("d2", "driveId");
    moved.setMember("d2", "parentItemId");
    service_.accountApi().replaceRecordBody(Collection::files, moved.canonicalString());
    {
        SCOPED_TRACE("moved placement");
        LogCapture log;
        try {
            client->refreshSnapshot(true);
            ADD_FAILURE() << "the moved file was taken";
        } catch (const E2EEError& error) {
            EXPECT_EQ(error.kind(), E2EEError::Case::history);
        }
        const auto refusals = log.matching("encryption", "file record of node hint lists drive \"d2\"");
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].level, LogLevel::error);
        askAgain();
        EXPECT_TRUE(listsEncrypted()) << listing(folder());
        const auto listed = extensionListing();
        if (listed) {
            EXPECT_NE(std::find(listed->begin(), listed->end(), "Passwords hint.txt"), listed->end());
        }
    }

    // The honest answer: everything is back, and a new file goes encrypted.
    service_.clearFaults();
    client->refreshSnapshot(true);
    askAgain();
    const auto listed = extensionListing();
    ASSERT_TRUE(listed);
    for (const std::string& name : encryptedNames) {
        EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end()) << name;
    }
    EXPECT_TRUE(listsEncrypted()) << listing(folder());
    ASSERT_EQ(run("cp " + quoted(root_ / "secret.txt") + " " + quoted(folder()) + "/"), 0);
    ASSERT_TRUE(uploaded()) << describe();
    const std::optional<RemoteItem> copied = encryptedItem("root", "secret.txt");
    ASSERT_TRUE(copied) << describe();
    EXPECT_EQ(downloadedFromService(*copied), secret);
    EXPECT_TRUE(davRequests("PUT").empty());
    EXPECT_FALSE(serviceStores(service_.dataDirectory(), secret));
}

// Nothing a read decrypts or stages leaves the daemon's own private data
// folder: while encrypted and plain files are read and thumbnails made (one
// made on the device and stored, one scaled from it, one rendered from the
// original, a plain one), nothing at all is created in the temporary
// directory (watched, so that a file that stays there a millisecond shows),
// and the downloads are staged in the private folder beside the cache, on
// its file system, from which they are renamed into it.
TEST_F(HostEncryptedEndToEnd, ReadsAndThumbnailsStageNothingOutsideThePrivateDataFolder) {
    const std::string notes = "the plaintext of an encrypted file\n" + std::string(100'000, 'n');
    seedFileWithContents("notes", "Secret notes.txt", bytesOf(notes), "text/plain");
    const std::filesystem::path ppm = root_ / "photo.ppm";
    writePPM(ppm, 1600, 800, [](int x, int) { return redLeftBlueRight(x, 1600); });
    const std::filesystem::path jpeg = root_ / "photo.jpg";
    ASSERT_TRUE(runCommand("vips copy " + shellQuoted(ppm.string()) + " " + shellQuoted(jpeg.string() + "[Q=90]")));
    const Bytes photo = readBytes(jpeg);
    seedFileWithContents("photo", "Secret Photo.jpg", photo, "image/jpeg");
    writeBytes(drive_ / "Plain Photo.jpg", photo);
    mountDrive();

    const std::filesystem::path domainData = root_ / "data" / "domains" / "nimbuscrate";
    const std::filesystem::path staging = domainData / "downloads";
    const std::filesystem::path temporary = root_ / "tmp";
    std::filesystem::create_directories(temporary);
    const TemporaryDirectoryOverride watchedTemporary(temporary);
    ASSERT_EQ(std::filesystem::temp_directory_path(), temporary);
    CreationWatch inTemporary(temporary);
    CreationWatch inStaging(staging);

    EXPECT_EQ(readFile(folder() / "Secret notes.txt"), notes);
    EXPECT_EQ(readFile(folder() / "plain.txt"), "plain bytes");
    EXPECT_EQ(readBytes(folder() / "Secret Photo.jpg"), photo);
    const auto identifierOf = [&](const std::string& name) {
        struct stat shown{};
        EXPECT_EQ(::stat((folder() / name).c_str(), &shown), 0) << name;
        return mount()->replica().node(shown.st_ino)->identifier;
    };
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::string>>{
             {"Secret Photo.jpg", "512"}, {"Secret Photo.jpg", "128"}, {"Secret Photo.jpg", "1024"},
             {"Plain Photo.jpg", "256"}}) {
        const std::filesystem::path out = root_ / "thumbnail";
        const auto [status, output] =
            fpctl("thumbnail nimbuscrate '" + identifierOf(name) + "' '" + out.string() + "' " + size);
        EXPECT_EQ(status, 0) << name << " " << size << ": " << output;
        EXPECT_GT(std::filesystem::file_size(out), 0u);
    }

    EXPECT_EQ(inTemporary.names(), std::vector<std::string>{}) << "made in the temporary directory";
    // The three downloads went through the staging folder, which they left.
    EXPECT_GE(inStaging.names().size(), 3u);
    EXPECT_TRUE(std::filesystem::is_empty(staging));
    struct stat stagingStatus{};
    struct stat cacheStatus{};
    ASSERT_EQ(::stat(staging.c_str(), &stagingStatus), 0);
    ASSERT_EQ(::stat((domainData / "cache").c_str(), &cacheStatus), 0);
    EXPECT_EQ(stagingStatus.st_mode & 07777, 0700u);
    EXPECT_EQ(stagingStatus.st_dev, cacheStatus.st_dev);
    struct stat dataStatus{};
    ASSERT_EQ(::stat(domainData.c_str(), &dataStatus), 0);
    EXPECT_EQ(dataStatus.st_mode & 07777, 0700u);
}

// The daemon stopped after the service took a create (a folder's record, a
// file's completed upload) and before its answer arrived: started again, the
// create sent again meets the item the first one made and takes it, whatever
// happened to the node meanwhile (kept and filled, renamed, removed). The
// service ends with one item per node, nothing waits, and nothing is a
// conflict.
TEST_F(HostEncryptedEndToEnd, ACreateTheServiceTookBeforeAStopIsSettledAtTheNextStart) {
    struct Case {
        std::string label;
        bool folder;
        std::string name;
        // What is done once the daemon is back; the names the top then lists.
        std::function<void()> after;
        std::vector<std::string> expected;
    };
    const std::string contents = randomBytes(40'000, 12);
    const std::vector<Case> cases = {
        {"folder kept and filled", true, "Kept Folder",
         [&] { writeFile(folder() / "Kept Folder" / "inside.txt", "inside"); }, {"Kept Folder"}},
        {"folder renamed", true, "Renamed Folder",
         [&] { ASSERT_EQ(::rename((folder() / "Renamed Folder").c_str(), (folder() / "Renamed Folder 2").c_str()), 0); },
         {"Renamed Folder 2"}},
        {"folder removed", true, "Removed Folder",
         [&] { ASSERT_EQ(::rmdir((folder() / "Removed Folder").c_str()), 0); }, {}},
        {"file renamed", false, "note.txt",
         [&] { ASSERT_EQ(::rename((folder() / "note.txt").c_str(), (folder() / "note renamed.txt").c_str()), 0); },
         {"note renamed.txt"}},
    };
    mountDrive();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The create is taken by the service; its answer (from which the
        // client would confirm it, asking nothing more) is held until the
        // daemon has stopped. Below "uploads/" only the complete is a POST here.
        const localservice::Route takenRoute =
            c.folder ? localservice::Route{"POST", "", "/api/v1/e2ee/nodes"}
                     : localservice::Route{"POST", "", "/api/v1/uploads/"};
        std::shared_ptr<localservice::HoldGate> taken = service_.holdReply(takenRoute);
        if (c.folder) {
            ASSERT_EQ(::mkdir((folder() / c.name).c_str(), 0755), 0) << std::strerror(errno);
        } else {
            writeFile(folder() / c.name, contents);
        }
        ASSERT_TRUE(taken->waitForArrivals(1, std::chrono::seconds(30))) << describe();
        daemon_->stop();
        daemon_.reset();
        taken->open();
        service_.clearFaults();
        service_.uploads().clearKnobs();

        startClient();
        startDaemon();
        ASSERT_NE(mount(), nullptr);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder() / c.name); })) << describe();
        c.after();
        ASSERT_TRUE(uploaded()) << describe();
        EXPECT_TRUE(mount()->unsentChanges().empty()) << describe();

        client->refreshSnapshot(true);
        std::vector<std::string> listed;
        for (const RemoteItem& item : client->listEncryptedChildren(RemoteItem::root(), {})) {
            if (item.name.starts_with(c.name.substr(0, 4))) listed.push_back(item.name);
        }
        EXPECT_EQ(listed, c.expected);
        if (c.label == "folder kept and filled") {
            const std::optional<RemoteItem> kept = encryptedItem("root", "Kept Folder");
            ASSERT_TRUE(kept);
            const std::optional<RemoteItem> inside = encryptedItem(nodeIdOf(*kept), "inside.txt");
            ASSERT_TRUE(inside) << describe();
            EXPECT_EQ(downloadedFromService(*inside), "inside");
        }
        if (!c.folder) {
            const std::optional<RemoteItem> renamed = encryptedItem("root", "note renamed.txt");
            ASSERT_TRUE(renamed);
            EXPECT_EQ(downloadedFromService(*renamed), contents);
        }
    }
}

// The extension's database lost the rows of an encrypted folder and file
// (a listing or a move took them): a file created in the folder, the file
// changed and the folder renamed all reach the service, the items taken from
// the library, never refused as gone.
TEST_F(HostEncryptedEndToEnd, ChangesOfEncryptedItemsWhoseRowsWentAreResolvedFromTheLibrary) {
    mountDrive();
    ASSERT_EQ(::mkdir((folder() / "Receipts Box").c_str(), 0755), 0) << std::strerror(errno);
    writeFile(folder() / "Receipts Box" / "first.txt", "first");
    ASSERT_TRUE(uploaded()) << describe();
    const std::optional<RemoteItem> box = encryptedItem("root", "Receipts Box");
    ASSERT_TRUE(box);
    const std::optional<RemoteItem> first = encryptedItem(nodeIdOf(*box), "first.txt");
    ASSERT_TRUE(first);
    mapping_.deleteItem(box->id);
    ASSERT_FALSE(mapping_.item(first->id));

    writeFile(folder() / "Receipts Box" / "second.txt", "second");
    writeFile(folder() / "Receipts Box" / "first.txt", "first, edited");
    ASSERT_TRUE(uploaded()) << describe();
    mapping_.deleteItem(box->id);
    ASSERT_EQ(::rename((folder() / "Receipts Box").c_str(), (folder() / "Receipts Box 2").c_str()), 0);
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_TRUE(mount()->unsentChanges().empty()) << describe();

    const std::optional<RemoteItem> renamed = encryptedItem("root", "Receipts Box 2");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->id, box->id);
    const std::optional<RemoteItem> second = encryptedItem(nodeIdOf(*box), "second.txt");
    const std::optional<RemoteItem> edited = encryptedItem(nodeIdOf(*box), "first.txt");
    ASSERT_TRUE(second && edited) << describe();
    EXPECT_EQ(downloadedFromService(*second), "second");
    EXPECT_EQ(downloadedFromService(*edited), "first, edited");
}

}  // namespace
}  // namespace nimbuscrate::testing
