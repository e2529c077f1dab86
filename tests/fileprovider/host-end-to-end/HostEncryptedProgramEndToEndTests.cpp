// The program itself on an encrypted account, ended while a copy of many
// small files into an encrypted folder is being committed: killed (SIGKILL)
// or stopped (SIGTERM). Every file the copy wrote is then on the service or
// still kept by the daemon, and the next start sends what was left, each
// file as one revision of one node with its bytes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "shared/encryption-client/E2EEClient.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/fileprovider/host-end-to-end/ProgramEndToEndFixture.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tools/localservice/UploadApi.h"

namespace nimbuscrate::testing {
namespace {

using Collection = localservice::AccountApi::Collection;
using Step = localservice::UploadApi::Step;

class EncryptedProgramEndToEnd : public ProgramEndToEnd {
protected:
    void SetUp() override {
        ProgramEndToEnd::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists(program("tools/devsession/nimbuscrate-dev-session"))) {
            GTEST_SKIP() << "needs the development session tool";
        }
        seedRequiredAccountWithPrivateFolder(builder);

        // The test reads the service through an encryption client of its own.
        const std::filesystem::path secrets = data_ / "secrets";
        KeychainStore(E2EEClient::kKeysService, *store_.loadSession()->sessionID, KeychainBackends::inDirectory(secrets))
            .save(builder.keysBytes());
        E2EEClient::Credentials credentials;
        credentials.session = [this] { return store_.loadSession(); };
        credentials.token = [this](std::stop_token stop) { return tokens_.validAccessToken(stop); };
        credentials.secret = [secrets](const std::string& service, const std::string& account)
            -> std::shared_ptr<E2EESecretStore> {
            return std::make_shared<KeychainStore>(service, account, KeychainBackends::inDirectory(secrets));
        };
        reader = std::make_shared<E2EEClient>(E2EEClient::Services{HttpTransport::shared(), credentials, mapping_,
                                                                   Clock::system(), accountAPIURL(),
                                                                   data_ / "e2ee-state", 1});
        programLog_ = root_ / "program.log";
        keysFile_ = root_ / "keys.json";
        const Bytes keys = builder.keysBytes();
        writeFile(keysFile_, std::string(keys.begin(), keys.end()));
    }

    // The live items of an encrypted folder by name, as the service lists them now.
    std::map<std::string, RemoteItem> listed(const std::string& node) {
        RemoteItem parent;
        parent.id = "e2ee:" + builder.accountId() + ":" + node;
        std::map<std::string, RemoteItem> byName;
        reader->refreshSnapshot(true);
        for (const RemoteItem& item : reader->listEncryptedChildren(parent, {})) {
            // Two live items of one name would be one file sent twice.
            EXPECT_TRUE(byName.emplace(item.name, item).second) << item.name;
        }
        return byName;
    }
    std::optional<std::string> folderNode(const std::string& name) {
        for (const auto& [itemName, item] : listed("private")) {
            if (itemName == name) return item.id.substr(item.id.rfind(':') + 1);
        }
        return std::nullopt;
    }
    std::string downloaded(const RemoteItem& item) {
        const std::filesystem::path file = reader->downloadEncryptedFile(item, {}, {});
        const std::string bytes = readFile(file);
        std::filesystem::remove_all(file.parent_path());
        return bytes;
    }
    // The encrypted revisions the drive holds.
    std::size_t blobsOnService() {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(drive_)) {
            count += entry.path().extension() == ".nbenc";
        }
        return count;
    }
    std::string programLog() { return std::filesystem::exists(programLog_) ? readFile(programLog_) : ""; }

    E2EERecordBuilder builder;
    std::shared_ptr<E2EEClient> reader;
    std::filesystem::path keysFile_;
};

TEST_F(EncryptedProgramEndToEnd, EndedMidBurstEveryCopiedFileIsOnTheServiceOrSentAtTheNextStart) {
    constexpr int kFiles = 48;
    struct Case {
        std::string name;
        int signal;
    };
    const Case cases[] = {{"killed", SIGKILL}, {"stopped", SIGTERM}};
    startProgramWithDomain(keysFile_);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder() / "Private"); }, std::chrono::seconds(30)))
        << programLog();
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tree = c.name + " copy";
        const std::filesystem::path source = root_ / tree;
        std::filesystem::create_directories(source);
        ++round;
        for (int i = 0; i < kFiles; ++i) {
            writeFile(source / ("file " + std::to_string(i) + ".bin"), randomBytes(4096, 1000 * round + i));
        }
        if (program_ == 0) {
            startProgram();
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder() / "Private"); },
                                   std::chrono::seconds(30)))
                << programLog();
        }
        const std::size_t blobsBefore = blobsOnService();

        // The service holds the completions: once half the files wait there
        // (the others reserve, upload or have not begun), the program ends.
        auto complete = service_.uploads().hold(Step::complete);
        ASSERT_EQ(run("cp -r '" + source.string() + "' '" + (folder() / "Private").string() + "/'"), 0);
        ASSERT_TRUE(complete->waitForArrivals(kFiles / 2, std::chrono::seconds(60))) << describe();
        const auto stopping = std::chrono::steady_clock::now();
        stopProgram(c.signal);
        const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
        run("fusermount3 -uz '" + folder().string() + "' 2>/dev/null");
        EXPECT_LT(stopSeconds, 20.0);
        // The completions that waited go through now, their answers lost.
        const std::size_t heldCompletions = complete->arrivals();
        service_.uploads().clearKnobs();
        service_.clearFaults();

        // Started again, the program sends what is left.
        const auto starting = std::chrono::steady_clock::now();
        startProgram();
        // Done once the program has nothing left to send (its own wait).
        const bool allSent = eventually([&] {
            return run("timeout 120 " + program("platform/fileprovider/host/nimbuscrate-fpctl") + " --socket '" +
                       socket() + "' wait nimbuscrate") == 0;
        });
        const double resendSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - starting).count();
        ASSERT_TRUE(allSent) << describe() << programLog();
        std::cout << c.name << " with " << heldCompletions << " of " << kFiles << " completions held: stopped in "
                  << stopSeconds << " s; all sent " << resendSeconds << " s after the restart\n";

        // Each file once, with its bytes: one revision of one node, one blob.
        const std::optional<std::string> node = folderNode(tree);
        ASSERT_TRUE(node) << describe();
        const std::map<std::string, RemoteItem> items = listed(*node);
        EXPECT_EQ(items.size(), static_cast<std::size_t>(kFiles));
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "file " + std::to_string(i) + ".bin";
            SCOPED_TRACE(name);
            const auto found = items.find(name);
            ASSERT_NE(found, items.end());
            EXPECT_EQ(downloaded(found->second), readFile(source / name));
            const std::string nodeId = found->second.id.substr(found->second.id.rfind(':') + 1);
            EXPECT_EQ(service_.accountApi().versionCount(Collection::files, nodeId), 1u);
        }
        EXPECT_EQ(blobsOnService() - blobsBefore, static_cast<std::size_t>(kFiles));
        // Nothing waits, and the mount shows every file.
        EXPECT_TRUE(eventually([&] {
            return runFpctl(socket(), "unsent nimbuscrate").second.find("Nothing waits") != std::string::npos;
        })) << runFpctl(socket(), "unsent nimbuscrate").second;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "file " + std::to_string(i) + ".bin";
            EXPECT_EQ(readFile(folder() / "Private" / tree / name), readFile(source / name)) << name;
        }
    }
    // No change of either start was refused as history the client could not
    // follow, parked or reported as failed.
    const std::string log = programLog();
    for (const char* text : {"Encrypted file history is older", "waits to be tried again", "could not be sent"}) {
        EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    }
}

}  // namespace
}  // namespace nimbuscrate::testing
