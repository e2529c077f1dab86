// An encrypted account on a real FUSE mount: the host serving the real
// extension, whose encrypted items go through the encryption client, against
// the local service. Encrypted files are made with the project's own formats.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "platform/core/Random.h"
#include "platform/fileprovider/host/HostDaemon.h"
#include "platform/log/LogCapture.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExtensionServicesFixture.h"
#include "tests/support/MountTestSupport.h"

namespace nimbuscrate::testing {
namespace {

using fp::host::HostDaemon;

class EncryptedMount : public ExtensionServicesFixture {
protected:
    void SetUp() override {
        // The skip comes before anything is made, so TearDown finds an empty root_ and no daemon
        // and removes nothing.
        if (!canMount()) GTEST_SKIP() << "needs root and /dev/fuse to mount";
        // root_ holds the daemon's home, runtime and data folders (see mountDrive), and TearDown
        // removes it whole.
        root_ = freshMountRoot("/tmp", "fpe");
        E2EERecordBuilder::AccountSpec spec;
        spec.ownedDriveIds = {"d1"};
        spec.primaryDriveId = "d1";
        // The account owns drive d1 and has it as primary, and every file seeded below is placed
        // on d1.
        service_.accountApi().setAccount(builder_.accountRecord(spec).canonicalString());
        // This dereferences the stored session, so the fixture's store must already hold one with
        // a session id.
        const std::string sessionID = *store_.loadSession()->sessionID;
        // The keys go under the session id into the same directory-backed keychain that
        // credentials.secret opens, so the client finds them when it asks.
        secret(E2EEClient::kKeysService, sessionID)->save(builder_.keysBytes());

        E2EEClient::Credentials credentials;
        // Each credential is a lambda over this, so the client reads the session, token and
        // secrets as they are at each call, not as they were at SetUp.
        credentials.session = [this] { return store_.loadSession(); };
        credentials.token = [this](std::stop_token stop) { return tokens_.validAccessToken(stop); };
        credentials.secret = [this](const std::string& service, const std::string& account)
            -> std::shared_ptr<E2EESecretStore> { return secret(service, account); };
        E2EEClient::Services services{HttpTransport::shared(), credentials, mapping_, Clock::system(),
                                      accountAPIURL(), data_ / "e2ee", 1};
        // The temporary folder is created before the client exists;
        // CatOfAnEncryptedFileGivesItsPlaintext then checks that a download leaves it empty.
        services.temporaryDirectory = data_ / "tmp";
        std::filesystem::create_directories(services.temporaryDirectory);
        // One client serves both the file client below and the extension in mountDrive, so the
        // mount and the test's own checks share its state under data_/e2ee.
        encrypted_ = std::make_shared<E2EEClient>(std::move(services));
        // OcisClient gets the encryption client together with mapping_ and uploads_, the same
        // objects mountDrive hands to the extension.
        files_ = std::make_unique<OcisClient>(store_, tokens_,
                                              OcisClient::Services{encrypted_, nullptr, &mapping_, uploads_});
    }

    void TearDown() override {
        // The daemon is stopped before the root is removed, because its mount lives under root_;
        // the error_code overload keeps cleanup from throwing.
        if (daemon_) daemon_->stop();
        daemon_.reset();
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    // Every call makes a new KeychainStore over data_/secrets, so the store saved to in SetUp and
    // those the client opens reach the same data.
    std::shared_ptr<KeychainStore> secret(const std::string& service, const std::string& account) {
        return std::make_shared<KeychainStore>(service, account, KeychainBackends::inDirectory(data_ / "secrets"));
    }

    // An encrypted file (at the drive root unless a folder node is given):
    // its record in the listing and its blob (named by two UUIDs, as the
    // service names them) in the drive. Returns the record.
    E2EEJSON seedEncryptedFile(const std::string& name, const std::string& contents,
                               const std::string& parentId = "root", std::int64_t modified = 1500) {
        E2EERecordBuilder::FileSpec spec;
        // Node and revision ids are new random values on each call, so seeding one name twice
        // gives two separate nodes.
        spec.nodeId = Uuid::random().lowerString();
        spec.revisionId = Uuid::random().lowerString();
        spec.parentId = parentId;
        spec.name = name;
        spec.size = static_cast<std::int64_t>(contents.size());
        spec.modified = modified;
        spec.driveId = "d1";
        spec.embeddedGeneration.reset();
        const E2EEJSON record = builder_.fileRecord(spec);
        service_.accountApi().putFile(record.canonicalString());
        // Every call reuses the scratch path data_/plain and removes it after sealing, so calls
        // must not overlap.
        const std::filesystem::path plain = data_ / "plain";
        writeFile(plain, contents);
        const std::filesystem::path blob = drive_ / *record.member("opaqueName").stringValue();
        // The plaintext is sealed straight into the drive under the record's opaque name, using
        // the file key opened from the record's manifest.
        E2EECrypto::transformFile(plain, blob, E2EECrypto::openFile(builder_.keys(), record.member("manifest")), true);
        std::filesystem::remove(plain);
        return record;
    }

    // An encrypted folder; returns its node id.
    std::string seedEncryptedFolder(const std::string& name, const std::string& parentId = "root") {
        E2EERecordBuilder::NodeSpec spec;
        spec.nodeId = Uuid::random().lowerString();
        spec.parentId = parentId;
        spec.name = name;
        // Only a folder at the root names drive d1; a nested one leaves driveId unset.
        if (parentId == "root") spec.driveId = "d1";
        service_.accountApi().putNode(builder_.nodeRecord(spec).canonicalString());
        return spec.nodeId;
    }
    // Gives the path seedEncryptedFile sealed into, so a test can read and overwrite the blob.
    std::filesystem::path blobOf(const E2EEJSON& record) const {
        return drive_ / *record.member("opaqueName").stringValue();
    }

    void mountDrive() {
        HostDaemon::Options options;
        options.home = root_ / "home";
        options.runtimeDirectory = root_ / "run";
        options.dataDirectory = root_ / "data";
        // The factory copies these services by value, so each extension it makes shares one file
        // server, encryption client, mapping and upload queue.
        FileProviderExtension::Services services{std::make_shared<OcisFileServer>(*files_), encrypted_, &mapping_,
                                                 uploads_};
        options.factory = [services](fp::ExtensionEnvironment environment) -> fp::ExtensionPtr {
            return FileProviderExtension::make(std::move(environment), services);
        };
        daemon_ = std::make_unique<HostDaemon>(options);
        daemon_->start();
        // Adding the domain through fpctl mounts it, and the mount then shows as home/Nimbuscrate,
        // the path folder() returns.
        ASSERT_EQ(runFpctl(daemon_->socketPath(), "add nimbuscrate Nimbuscrate").first, 0);
        ASSERT_NE(daemon_->mountFor("nimbuscrate"), nullptr);
    }
    std::filesystem::path folder() const { return root_ / "home" / "Nimbuscrate"; }

    // Runs the command through a shell and returns only its standard output; the exit status is
    // dropped, and a failed popen gives an empty string.
    static std::string run(const std::string& command) {
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return output;
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        ::pclose(pipe);
        return output;
    }

    E2EERecordBuilder builder_;
    std::shared_ptr<E2EEClient> encrypted_;
    std::unique_ptr<OcisClient> files_;
    std::filesystem::path root_;
    std::unique_ptr<HostDaemon> daemon_;
};

TEST_F(EncryptedMount, CatOfAnEncryptedFileGivesItsPlaintext) {
    // The plaintext is 35 + 300,000 = 300,035 bytes, the size the stat below must report rather
    // than the blob's size.
    const std::string secretText = "the plaintext of an encrypted file\n" + std::string(300'000, 'e');
    seedEncryptedFile("Secret notes.txt", secretText);
    writeFile(drive_ / "Legacy.txt", "plain bytes");
    mountDrive();

    // The encrypted file shows beside the plain one, not its blob.
    const std::string listing = run("ls -1 '" + folder().string() + "'");
    // ls sorts the names, so Legacy.txt comes first; the blob's opaque name must not appear.
    EXPECT_EQ(listing, "Legacy.txt\nSecret notes.txt\n");
    EXPECT_EQ(run("cat '" + (folder() / "Secret notes.txt").string() + "'"), secretText);
    EXPECT_EQ(run("cat '" + (folder() / "Legacy.txt").string() + "'"), "plain bytes");
    struct stat shown {};
    ASSERT_EQ(::stat((folder() / "Secret notes.txt").c_str(), &shown), 0);
    EXPECT_EQ(shown.st_size, static_cast<off_t>(secretText.size()));

    // Nothing of the encrypted file travelled in clear, and the download
    // left nothing in the client's temporary folder.
    for (const auto& request : service_.requests().all()) {
        EXPECT_EQ(request.target.find("Secret"), std::string::npos) << request.target;
        EXPECT_EQ(request.body.find("Secret"), std::string::npos) << request.target;
        EXPECT_EQ(request.body.find("the plaintext"), std::string::npos) << request.target;
    }
    EXPECT_TRUE(std::filesystem::is_empty(data_ / "tmp"));
}

// Whatever the service changed in a blob, a program reading the file gets
// EIO and nothing of it, and the daemon's log says once which file failed,
// that it failed authentication and which revision; never the contents, a
// key or a token.
TEST_F(EncryptedMount, AFileWhoseBlobFailsAuthenticationReadsAsEIOAndIsReportedOnce) {
    // tamper receives the sealed blob's bytes and returns the bytes to write back in their place.
    struct Case {
        const char* name;
        std::string contents;
        std::function<std::string(const std::string& blob)> tamper;
    };
    // Three kinds of damage: one bit flipped inside the blob, five bytes cut from its end, and
    // four bytes added after it.
    const Case cases[] = {
        {"Diary.txt", "Monday: nobody but me can read this.\n",
         [](std::string blob) {
             blob[60] = static_cast<char>(blob[60] ^ 1);
             return blob;
         }},
        {"Budget.csv", "month,income,spending\nJanuary,3200,2750\n",
         [](std::string blob) { return blob.substr(0, blob.size() - 5); }},
        {"Itinerary.md", "# Lisbon\n- Flight out on Friday\n", [](std::string blob) { return blob + "more"; }},
    };
    std::vector<E2EEJSON> records;
    for (const Case& c : cases) {
        records.push_back(seedEncryptedFile(c.name, c.contents));
        // The blob is changed after seeding and before mounting, so the daemon's first download
        // already meets the damaged bytes.
        writeFile(blobOf(records.back()), c.tamper(readFile(blobOf(records.back()))));
    }
    const std::string untouched = "this one reads back right\n";
    // An intact file read last shows that the failures of the others leave reads of the rest
    // working.
    seedEncryptedFile("Hint.txt", untouched);
    mountDrive();
    const DesktopSession session = *store_.loadSession();
    const E2EEJSON keys = builder_.keys();
    // No log message may contain these: both tokens, the root key and the private part of the
    // signing key.
    const std::vector<std::string> secrets = {session.tokens.accessToken, session.tokens.refreshToken,
                                              *keys.member("root").stringValue(),
                                              *keys.member("signingKey").member("d").stringValue()};

    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        // A new capture for each case, so each count of errors covers only that case's open.
        LogCapture logs;
        const int descriptor = ::open((folder() / c.name).c_str(), O_RDONLY);
        // errno is saved at once, before any other call can change it.
        const int error = errno;
        EXPECT_EQ(descriptor, -1);
        EXPECT_EQ(error, EIO) << std::strerror(error);
        if (descriptor >= 0) ::close(descriptor);

        std::vector<std::string> reported;
        for (const auto& entry : logs.entries()) {
            // Only error-level entries count, each formatted as "[category] message" for the
            // prefix test below.
            if (entry.level == LogLevel::error) reported.push_back("[" + entry.category + "] " + entry.message);
            for (const std::string& secret : secrets) EXPECT_EQ(entry.message.find(secret), std::string::npos);
            // Checks the first 12 characters of the plaintext, for Diary.txt "Monday: nobo".
            EXPECT_EQ(entry.message.find(c.contents.substr(0, 12)), std::string::npos) << entry.message;
        }
        ASSERT_EQ(reported.size(), 1u) << ::testing::PrintToString(reported);
        const std::string revision = *records[index].member("revisionId").stringValue();
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(reported[0].rfind("[contents] Download failed for /" + std::string(c.name) + ": ", 0), 0u)
            << reported[0];
        EXPECT_NE(reported[0].find("revision " + revision + " failed authentication"), std::string::npos)
            << reported[0];
    }
    EXPECT_EQ(run("cat '" + (folder() / "Hint.txt").string() + "'"), untouched);
}

// Folders carry no time in their records: each shows the newest time of the
// files below it, at any depth, and one without files the newest of the
// drive; never the epoch.
TEST_F(EncryptedMount, EncryptedFoldersShowTheNewestTimeOfTheirFiles) {
    // Times are in milliseconds while stat gives seconds, so each is divided by 1000: deep is
    // 1,765,354,000 s.
    const std::int64_t budget = 1'765'353'000'000;  // milliseconds since 1970
    const std::int64_t deep = 1'765'354'000'000;
    const std::int64_t later = 1'765'355'000'000;
    const std::string finances = seedEncryptedFolder("Finances");
    const std::string old = seedEncryptedFolder("Old", finances);
    seedEncryptedFolder("Empty");
    seedEncryptedFile("Budget 2026.csv", "month,income\n", finances, budget);
    seedEncryptedFile("Deep.txt", "deep\n", old, deep);
    seedEncryptedFile("Later.txt", "later\n", "root", later);
    mountDrive();
    struct Case {
        std::filesystem::path path;
        std::int64_t milliseconds;
    };
    // Finances takes deep, which is newer than its own Budget file, from the file in its
    // subfolder; Empty has no files and takes later, the newest time in the drive.
    for (const Case& c : {Case{"Finances", deep}, Case{"Finances/Old", deep}, Case{"Empty", later},
                          Case{"Finances/Budget 2026.csv", budget}}) {
        SCOPED_TRACE(c.path);
        struct stat shown {};
        ASSERT_EQ(::stat((folder() / c.path).c_str(), &shown), 0) << std::strerror(errno);
        EXPECT_EQ(shown.st_mtim.tv_sec, c.milliseconds / 1000);
    }
    const std::string listing = run("ls -l '" + folder().string() + "'");
    // A zero time would show in ls -l as a date in 1970.
    EXPECT_EQ(listing.find("1970"), std::string::npos) << listing;
}

// A blob that fails its authentication shows nothing: the open fails with
// EIO, whatever part of it was changed, and no byte of it (the segment
// before the damage, which authenticates, included) reaches the cache or
// stays staged.
TEST_F(EncryptedMount, ABlobThatFailsItsAuthenticationIsAnIOErrorAndShowsNothing) {
    // Two segments: the first one authenticates, the damage lies after it
    // (or in the header, which every segment depends on).
    const std::string contents = std::string(E2EECrypto::kFirstSegmentPlaintext, 'a') + std::string(5000, 'b');
    // damage changes the blob's bytes in place.
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    };
    const std::vector<Case> cases = {
        {"a byte of the second segment", [](std::string& blob) { blob[blob.size() - 100] ^= 1; }},
        {"the last tag", [](std::string& blob) { blob.back() ^= 1; }},
        {"the header's salt", [](std::string& blob) { blob[5] ^= 1; }},
        {"the header's nonce prefix", [](std::string& blob) { blob[39] ^= 1; }},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        // Each damaged file has its own name and its own node and revision ids, so no case shares
        // a cached copy with another.
        const std::filesystem::path blob = blobOf(seedEncryptedFile("damaged-" + std::to_string(index), contents));
        std::ifstream in(blob, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        cases[index].damage(bytes);
        writeFile(blob, bytes);
    }
    // A file with the same contents left undamaged, read at the end.
    seedEncryptedFile("sound", contents);
    mountDrive();

    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].what);
        const std::filesystem::path path = folder() / ("damaged-" + std::to_string(index));
        const int descriptor = ::open(path.c_str(), O_RDONLY);
        // EIO may come at the open or at the first read; if both succeed, error stays 0 and the
        // expectation fails.
        int error = descriptor < 0 ? errno : 0;
        if (descriptor >= 0) {
            char byte = 0;
            if (::read(descriptor, &byte, 1) < 0) error = errno;
            ::close(descriptor);
        }
        EXPECT_EQ(error, EIO);
    }
    // The domain's data lives under options.dataDirectory, which mountDrive set to root_/data.
    const std::filesystem::path domain = root_ / "data" / "domains" / "nimbuscrate";
    EXPECT_TRUE(std::filesystem::is_empty(domain / "cache"));
    EXPECT_TRUE(std::filesystem::is_empty(domain / "downloads"));
    // The same file undamaged reads.
    EXPECT_EQ(run("cat '" + (folder() / "sound").string() + "'"), contents);
}

}  // namespace
}  // namespace nimbuscrate::testing
