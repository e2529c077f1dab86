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

namespace nimbuscrate::testing {

class ProgramEndToEnd : public HostEndToEnd {
protected:
    void TearDown() override {
        stopProgram(SIGTERM);
        HostEndToEnd::TearDown();
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string variable = *entry;
            // Replaced below: the first of two equal names would win.
            if (variable.rfind("HOME=", 0) == 0 || variable.rfind("XDG_DATA_HOME=", 0) == 0 ||
                variable.rfind("XDG_RUNTIME_DIR=", 0) == 0) {
                continue;
            }
            variables.push_back(variable);
        }
        variables.push_back("HOME=" + (root_ / "home").string());
        variables.push_back("XDG_DATA_HOME=" + (root_ / "xdg").string());
        variables.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
        return variables;
    }

    int runWithEnvironment(const std::vector<std::string>& arguments, bool wait = true) {
        // Everything the child needs is made before the fork: between fork
        // and exec it may only make system calls (another thread of this
        // process may hold the allocator's lock at the fork).
        const auto variables = environment();
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        const std::string log = programLog_.string();
        pid_t child = ::fork();
        if (child == 0) {
            if (!log.empty()) {
                const int descriptor = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (descriptor >= 0) ::dup2(descriptor, STDERR_FILENO);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (!wait) return child;
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
