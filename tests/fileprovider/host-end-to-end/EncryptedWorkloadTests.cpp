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
#include "tests/fileprovider/host-end-to-end/WorkloadSupport.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/EncryptionCredentials.h"

namespace nimbuscrate::testing {
namespace {

// One step of the workload, made the same way in both folders.
struct Step {
    enum class Kind { create, write, truncate, rename, unlink, mkdir, rmdir, read } kind;
    std::string path;
    std::string target;  // rename's new path
    std::int64_t offset = 0;
    std::int64_t size = 0;
    unsigned data = 0;  // seed of the bytes written

    std::string text() const {
        static const char* names[] = {"create", "write", "truncate", "rename", "unlink", "mkdir", "rmdir", "read"};
        std::string line = std::string(names[static_cast<int>(kind)]) + " " + path;
        if (kind == Kind::rename) line += " -> " + target;
        if (kind == Kind::create || kind == Kind::write) line += " " + std::to_string(size) + " bytes";
        if (kind == Kind::write) line += " at " + std::to_string(offset);
        if (kind == Kind::truncate) line += " to " + std::to_string(size);
        return line;
    }
};

// Makes the step below `top`: 0, or the errno of the call that failed.
// A read hands back what it read.
int apply(const Step& step, const std::filesystem::path& top, std::string* read = nullptr) {
    const std::filesystem::path path = top / step.path;
    const auto result = [](int status) { return status == 0 ? 0 : errno; };
    switch (step.kind) {
    case Step::Kind::create:
    case Step::Kind::write: {
        const int flags = step.kind == Step::Kind::create ? O_WRONLY | O_CREAT | O_EXCL : O_WRONLY;
        const int descriptor = ::open(path.c_str(), flags, 0644);
        if (descriptor < 0) return errno;
        const std::string bytes = randomBytes(static_cast<std::size_t>(step.size), step.data);
        std::size_t done = 0;
        int error = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = ::pwrite(descriptor, bytes.data() + done, bytes.size() - done,
                                           static_cast<off_t>(step.offset + static_cast<std::int64_t>(done)));
            if (wrote <= 0) {
                error = errno;
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        if (::close(descriptor) != 0 && !error) error = errno;
        return error;
    }
    case Step::Kind::truncate:
        return result(::truncate(path.c_str(), static_cast<off_t>(step.size)));
    case Step::Kind::rename:
        return result(::rename(path.c_str(), (top / step.target).c_str()));
    case Step::Kind::unlink:
        return result(::unlink(path.c_str()));
    case Step::Kind::mkdir:
        return result(::mkdir(path.c_str(), 0755));
    case Step::Kind::rmdir:
        return result(::rmdir(path.c_str()));
    case Step::Kind::read: {
        int error = 0;
        std::string bytes = fileBytes(path, error);
        if (read) *read = std::move(bytes);
        return error;
    }
    }
    return EINVAL;
}

// Chooses the next step from what the reference folder holds now.
class StepChooser {
public:
    explicit StepChooser(unsigned seed) : random_(seed) {}

    Step next(const std::filesystem::path& reference) {
        std::vector<std::string> files;
        std::vector<std::string> folders{""};
        std::vector<std::string> emptyFolders;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(reference)) {
            const std::string relative = entry.path().lexically_relative(reference).string();
            if (entry.is_directory()) {
                folders.push_back(relative);
                if (std::filesystem::is_empty(entry.path())) emptyFolders.push_back(relative);
            } else {
                files.push_back(relative);
            }
        }
        const auto pick = [&](const std::vector<std::string>& from) {
            return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
        };
        const auto newName = [&](const std::string& folder, const char* prefix) {
            const std::string name = prefix + std::to_string(counter_++);
            return folder.empty() ? name : folder + "/" + name;
        };
        Step step{};
        step.data = static_cast<unsigned>(random_());
        const int roll = std::uniform_int_distribution<int>(0, 99)(random_);
        if (files.empty() || roll < 22) {
            if (folders.size() < 6 && roll % 3 == 0) {
                step.kind = Step::Kind::mkdir;
                step.path = newName(pick(folders), "d");
                return step;
            }
            step.kind = Step::Kind::create;
            step.path = newName(pick(folders), "f");
            step.size = pickSize();
            return step;
        }
        const std::string file = pick(files);
        const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(reference / file));
        if (roll < 42) {
            step.kind = Step::Kind::write;
            step.path = file;
            step.offset = std::uniform_int_distribution<std::int64_t>(0, size + 2048)(random_);
            step.size = std::uniform_int_distribution<std::int64_t>(1, 20'000)(random_);
            return step;
        }
        if (roll < 52) {
            step.kind = Step::Kind::truncate;
            step.path = file;
            step.size = std::uniform_int_distribution<std::int64_t>(0, size * 2 + 100)(random_);
            return step;
        }
        if (roll < 66) {
            step.kind = Step::Kind::rename;
            // A file, or now and then a folder (never into itself).
            const bool folder = folders.size() > 1 && roll % 3 == 0;
            step.path = folder ? pick(std::vector<std::string>(folders.begin() + 1, folders.end())) : file;
            std::vector<std::string> targets;
            for (const std::string& candidate : folders) {
                if (!folder || (candidate != step.path && !candidate.starts_with(step.path + "/"))) {
                    targets.push_back(candidate);
                }
            }
            // A file sometimes replaces another one.
            if (!folder && files.size() > 1 && roll % 4 == 0) {
                step.target = pick(files);
                if (step.target != step.path) return step;
            }
            step.target = newName(pick(targets), folder ? "d" : "f");
            return step;
        }
        if (roll < 76) {
            step.kind = Step::Kind::unlink;
            step.path = file;
            return step;
        }
        if (roll < 84) {
            if (emptyFolders.empty()) {
                step.kind = Step::Kind::mkdir;
                step.path = newName(pick(folders), "d");
            } else {
                step.kind = Step::Kind::rmdir;
                step.path = pick(emptyFolders);
            }
            return step;
        }
        step.kind = Step::Kind::read;
        step.path = file;
        return step;
    }

    // Whether the daemon is killed after this step.
    bool killNow(int every) { return every > 0 && std::uniform_int_distribution<int>(1, every)(random_) == 1; }

private:
    std::int64_t pickSize() {
        static const std::int64_t sizes[] = {0, 1, 4096, 65536, 65537};
        const int roll = std::uniform_int_distribution<int>(0, 9)(random_);
        if (roll < 5) return sizes[roll];
        return std::uniform_int_distribution<std::int64_t>(2, 80'000)(random_);
    }

    std::mt19937 random_;
    int counter_ = 0;
};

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
    std::string history;
    int kills = 0;
    for (int index = 0; index < steps; ++index) {
        const Step step = chooser.next(reference);
        history += std::to_string(index) + ": " + step.text() + "\n";
        std::string expectedRead;
        std::string mountedRead;
        const int expected = apply(step, reference, &expectedRead);
        const int got = apply(step, mounted, &mountedRead);
        ASSERT_EQ(got, expected) << step.text() << ": " << std::strerror(got) << "\n" << history << programLog();
        ASSERT_EQ(mountedRead, expectedRead) << step.text() << "\n" << history;
        if (chooser.killNow(killEvery)) {
            history += "  (daemon killed and started again)\n";
            ++kills;
            killAndRestart();
            if (HasFatalFailure()) return;
        }
        const std::string differ = differences(treeOf(reference), treeOf(mounted));
        ASSERT_EQ(differ, "") << "after " << step.text() << "\n" << history << programLog() << encryptedRequests();
    }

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
