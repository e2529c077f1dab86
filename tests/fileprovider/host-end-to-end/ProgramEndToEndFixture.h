#pragma once

// The program itself (the daemon with the real extension, as a process of
// its own), started like the run command does, with its own data folder and
// the session imported into it, against the local service of the host
// fixture; for the tests that kill it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fileprovider/host-end-to-end/HostEndToEndFixture.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProgramRun.h"

namespace nimbuscrate::testing {

class ProgramEndToEnd : public HostEndToEnd {
protected:
    void TearDown() override {
        stopProgram(SIGTERM);
        HostEndToEnd::TearDown();
    }

    std::vector<std::string> environment() const { return environmentUnder(root_); }

    int runWithEnvironment(const std::vector<std::string>& arguments, bool wait = true) {
        return runProgram(arguments, environment(), programLog_.string(), wait);
    }

    std::string program(const std::string& path) const { return std::string(NIMBUSCRATE_BINARY_DIR) + "/" + path; }
    std::string socket() const { return (root_ / "run" / "nimbuscrate" / "fileprovider.sock").string(); }

    void startProgram() {
        program_ = runWithEnvironment({program("fileprovider/NimbuscrateFileProvider")}, false);
        ASSERT_TRUE(eventually([&] {
            return runWithEnvironment({program("platform/fileprovider/host/nimbuscrate-fpctl"), "--socket", socket(),
                                       "domains"}) == 0;
        }));
    }

    // Imports the session (and installs the unlocked key set in `keys`, when
    // given), starts the program and adds the domain.
    void startProgramWithDomain(const std::filesystem::path& keys = {}) {
        std::filesystem::create_directories(root_ / "xdg");
        auto session = store_.read();
        ASSERT_TRUE(session);
        writeFile(root_ / "session.json", std::string(session->begin(), session->end()));
        ASSERT_EQ(runWithEnvironment({program("tools/devsession/nimbuscrate-dev-session"), "import",
                                      (root_ / "session.json").string()}),
                  0);
        if (!keys.empty()) {
            ASSERT_EQ(runWithEnvironment({program("tools/devsession/nimbuscrate-dev-session"), "install-keys",
                                          keys.string()}),
                      0);
        }
        startProgram();
        ASSERT_EQ(runWithEnvironment({program("platform/fileprovider/host/nimbuscrate-fpctl"), "--socket", socket(),
                                      "add", "nimbuscrate", "Nimbuscrate"}),
                  0);
    }

    // A "required" account on drive "d1" whose records `builder` signs, with
    // the encrypted folder "Private" at the top.
    void seedRequiredAccountWithPrivateFolder(E2EERecordBuilder& builder) {
        E2EERecordBuilder::AccountSpec account;
        account.ownedDriveIds = {"d1"};
        account.primaryDriveId = "d1";
        service_.accountApi().setAccount(builder.accountRecord(account).canonicalString());
        E2EERecordBuilder::NodeSpec folder;
        folder.nodeId = "private";
        folder.parentId = "root";
        folder.name = "Private";
        folder.driveId = "d1";
        service_.accountApi().putNode(builder.nodeRecord(folder).canonicalString());
    }

    void stopProgram(int signal) {
        if (program_ <= 0) return;
        ::kill(program_, signal);
        ::waitpid(program_, nullptr, 0);
        program_ = 0;
    }

    pid_t program_ = 0;
    // When set, what the programs write to standard error (their log) is
    // added to this file.
    std::filesystem::path programLog_;
};

}  // namespace nimbuscrate::testing
