// A seeded random mix of changes in an encrypted folder of a "required"
// account, made through the mount of the real daemon program, with the
// daemon killed (SIGKILL) at seeded points and started again: after every
// step the mount shows what a plain folder given the same calls shows, no
// call fails that the plain folder takes, and once everything is sent a
// fresh encryption client reads from the service exactly that folder, empty
// folders included.
//
// Each seed is a test of its own. Every run of the suite takes seeds 1 to 6;
// NIMBUSCRATE_WORKLOAD_SEEDS (a count, or "first-last") chooses others for a
// larger run, NIMBUSCRATE_WORKLOAD_STEPS the steps per seed (60 by default),
// NIMBUSCRATE_WORKLOAD_KILL_EVERY the mean number of steps between two kills.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/fileprovider/host-end-to-end/ProgramEndToEndFixture.h"
#include "tests/fileprovider/host-end-to-end/WorkloadSteps.h"
#include "tests/fileprovider/host-end-to-end/WorkloadSupport.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/EncryptionCredentials.h"

namespace nimbuscrate::testing {
namespace {

class EncryptedWorkload : public ProgramEndToEnd, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists(program("tools/devsession/nimbuscrate-dev-session"))) {
            GTEST_SKIP() << "needs the development session tool";
        }
        // A "required" account with its keys installed as the app's unlock
        // does, and the encrypted folder "Private" at the top.
        seedRequiredAccountWithPrivateFolder(builder_);

        programLog_ = root_ / "program.log";
        writeFile(root_ / "keys.json", builder_.keys().canonicalString());
        startProgramWithDomain(root_ / "keys.json");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] { return std::filesystem::is_directory(folder() / "Private"); }))
            << programLog();
    }

    void TearDown() override {
        if (root_.empty()) return HostEndToEnd::TearDown();
        stopProgram(SIGTERM);
        run("fusermount3 -uz '" + folder().string() + "' 2>/dev/null");
        ProgramEndToEnd::TearDown();
    }

    int fpctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {program("platform/fileprovider/host/nimbuscrate-fpctl"), "--socket", socket()});
        return runWithEnvironment(arguments);
    }

    // Killed at once, the mount left behind taken away, and started again.
    void killAndRestart() {
        stopProgram(SIGKILL);
        run("fusermount3 -uz '" + folder().string() + "' 2>/dev/null");
        startProgram();
        ASSERT_TRUE(eventually([&] { return std::filesystem::is_directory(folder() / "Private"); }))
            << programLog();
    }

    // The service's requests of the encrypted path, in order.
    std::string encryptedRequests() {
        std::string text = "requests:\n";
        for (const auto& request : service_.requests().all()) {
            if (request.path.find("/e2ee/") == std::string::npos && request.path.find("/uploads") == std::string::npos) {
                continue;
            }
            text += "  " + request.method + " " + request.path + "\n";
        }
        return text;
    }

    std::string programLog(std::size_t lines = 60) {
        const std::string text = readFile(root_ / "program.log");
        std::size_t start = text.size();
        for (std::size_t count = 0; start > 0 && count <= lines; --start) count += text[start - 1] == '\n';
        return "program log (last lines):\n" + text.substr(start);
    }

    // "Private" as a fresh encryption client (no state, no mappings) reads
    // it from the service.
    Tree serviceTree() {
        const std::filesystem::path fresh = root_ / "fresh-reader";
        MappingStore mappings(fresh / "container");
        const E2EEClient::Credentials credentials = encryptionCredentials(store_, tokens_, data_ / "secrets");
        KeychainStore(E2EEClient::kKeysService, *store_.loadSession()->sessionID,
                      KeychainBackends::inDirectory(data_ / "secrets"))
            .save(builder_.keysBytes());
        E2EEClient client(E2EEClient::Services{HttpTransport::shared(), credentials, mappings, Clock::system(),
                                               accountAPIURL(), fresh / "e2ee-state", 1});
        client.refreshSnapshot(true);
        return encryptedTreeOf(client, "Private", fresh / "downloads");
    }

    E2EERecordBuilder builder_;
};

TEST_P(EncryptedWorkload, EveryChangeReachesTheServiceThroughKills) {
    const unsigned seed = GetParam();
    const int steps = environmentNumber("NIMBUSCRATE_WORKLOAD_STEPS", 60);
    const int killEvery = environmentNumber("NIMBUSCRATE_WORKLOAD_KILL_EVERY", 25);
    const std::filesystem::path mounted = folder() / "Private";
    const std::filesystem::path reference = root_ / "reference";
    std::filesystem::create_directories(reference);
    StepChooser chooser(seed);
    StepRun stepRun;
    runSteps(chooser, steps, killEvery, reference, mounted, [&] { killAndRestart(); },
             [&] { return programLog() + encryptedRequests(); }, stepRun);
    if (HasFatalFailure()) return;
    const std::string& history = stepRun.history;
    const int kills = stepRun.kills;

    // Everything goes out while the service answers, and a fresh client
    // reads back what the plain folder holds.
    const std::string fpctlCommand = "timeout 150 " + program("platform/fileprovider/host/nimbuscrate-fpctl") +
                                     " --socket '" + socket() + "' ";
    const std::filesystem::path said = root_ / "fpctl.txt";
    const bool sent = run(fpctlCommand + "wait nimbuscrate > '" + said.string() + "' 2>&1") == 0;
    if (!sent) run(fpctlCommand + "unsent nimbuscrate >> '" + said.string() + "' 2>&1");
    ASSERT_TRUE(sent) << "changes wait to be sent after " << kills << " kills:\n"
                      << readFile(said) << history << programLog(200);
    const std::string differ = differences(treeOf(reference), serviceTree());
    EXPECT_EQ(differ, "") << "the service differs after " << steps << " steps and " << kills << " kills\n"
                          << history << programLog(200);
    std::cout << "seed " << seed << ": " << steps << " steps, " << kills << " kills\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, EncryptedWorkload, ::testing::ValuesIn(workloadSeeds("1-6")));

}  // namespace
}  // namespace nimbuscrate::testing
