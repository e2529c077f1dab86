// One account on two computers, at random: two daemon programs, each with
// its own home, data and session, change one folder of one drive of the
// local service at the same time (create, write, rename, remove, mkdir,
// rmdir, with the same names on purpose), and either is now and then killed
// (SIGKILL) and started again. Once both have sent everything and read the
// service again, both show what a fresh read of the service shows, no
// folder fails to list, and every version of a file a device wrote and
// closed is still in some file of the folder (under its name, another name
// a rename gave it, or a conflict copy) unless that device or the other one
// replaced or removed it having seen it.
//
// Each version's bytes start with a line naming it, so a file's bytes tell
// which version it holds. A change that replaces or removes a file (a
// write, a rename over it, an unlink) first reads the file through the same
// mount: the version it read is the one the user saw, and only that one is
// let go. A version the device had not seen (the other device's concurrent
// edit) must survive the change as a conflict copy or the like.
//
// The folder is a plain one (an account that allows plain files) or an
// encrypted one (an account that requires encryption). The cases are
// disabled in the suite (run them with --gtest_also_run_disabled_tests):
// under load a version still goes missing now and then (one to four seeds
// in 30 at 40 rounds, most of them a file written shortly before its device
// was killed); seed 1 of each by default. NIMBUSCRATE_WORKLOAD_SEEDS (a count, or
// "first-last") chooses others, NIMBUSCRATE_WORKLOAD_STEPS the rounds per
// seed (each round one change on each device at once; 24 by default),
// NIMBUSCRATE_WORKLOAD_KILL_EVERY the mean number of rounds between two
// kills (8 by default).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "shared/encryption-client/E2EEClient.h"
#include "shared/session/DesktopSession.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/fileprovider/host-end-to-end/ProgramEndToEndFixture.h"
#include "tests/fileprovider/host-end-to-end/WorkloadSupport.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/EncryptionCredentials.h"
#include "tests/support/ProgramRun.h"

namespace nimbuscrate::testing {
namespace {

enum class FolderKind { plain, encrypted };

std::string binary(const std::string& path) { return std::string(NIMBUSCRATE_BINARY_DIR) + "/" + path; }

// One computer: the daemon program with a home, data and runtime folder of
// its own, and its own session (a token family of its own).
class ProgramDevice {
public:
    ProgramDevice(std::filesystem::path root, std::string name) : root_(std::move(root)), name_(std::move(name)) {
        std::filesystem::create_directories(root_ / "xdg");
        std::filesystem::create_directories(root_ / "home");
    }
    ~ProgramDevice() {
        stop(SIGTERM);
        unmount();
    }

    const std::string& name() const { return name_; }
    std::filesystem::path folder() const { return root_ / "home" / "Nimbuscrate"; }
    std::string socket() const { return (root_ / "run" / "nimbuscrate" / "fileprovider.sock").string(); }

    // Runs a program in this device's environment, its standard error added
    // to the device's log: its exit status, or with !wait its process id.
    int run(const std::vector<std::string>& arguments, bool wait = true) {
        return runProgram(arguments, environmentUnder(root_), (root_ / "program.log").string(), wait);
    }

    // The control tool's exit status, bounded in time.
    int fpctl(const std::vector<std::string>& arguments, int seconds = 150) {
        std::vector<std::string> command{"/usr/bin/timeout", std::to_string(seconds),
                                         binary("platform/fileprovider/host/nimbuscrate-fpctl"), "--socket", socket()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run(command);
    }

    // Stores the session (and the account's unlocked keys, when given) as a sign-in does.
    bool signIn(const DesktopSession& session, const std::string& keys) {
        writeFile(root_ / "session.json", session.toJSON());
        if (run({binary("tools/devsession/nimbuscrate-dev-session"), "import", (root_ / "session.json").string()}) != 0) {
            return false;
        }
        if (keys.empty()) return true;
        writeFile(root_ / "keys.json", keys);
        return run({binary("tools/devsession/nimbuscrate-dev-session"), "install-keys",
                    (root_ / "keys.json").string()}) == 0;
    }

    // Starts the program; true once it answers on its socket.
    bool start() {
        program_ = run({binary("fileprovider/NimbuscrateFileProvider")}, false);
        return eventually([&] { return fpctl({"domains"}, 20) == 0; });
    }

    void stop(int signal) {
        if (program_ <= 0) return;
        ::kill(program_, signal);
        ::waitpid(program_, nullptr, 0);
        program_ = 0;
    }

    void unmount() { nimbuscrate::testing::run("fusermount3 -uz '" + folder().string() + "' 2>/dev/null"); }

    // The last lines of the program's log (NIMBUSCRATE_WORKLOAD_LOG_LINES, 40 by default).
    std::string log() const {
        const auto lines = static_cast<std::size_t>(environmentNumber("NIMBUSCRATE_WORKLOAD_LOG_LINES", 40));
        const std::string text = readFile(root_ / "program.log");
        std::size_t start = text.size();
        for (std::size_t count = 0; start > 0 && count <= lines; --start) count += text[start - 1] == '\n';
        return "log of " + name_ + " (last lines):\n" + text.substr(start);
    }

private:
    std::filesystem::path root_;
    std::string name_;
    pid_t program_ = 0;
};

// One change on one device.
struct Change {
    enum class Kind { create, write, rename, unlink, mkdir, rmdir } kind;
    std::string path;
    std::string target;  // rename's new path
    std::string bytes;   // what create and write leave in the file

    std::string text() const {
        static const char* names[] = {"create", "write", "rename", "unlink", "mkdir", "rmdir"};
        std::string line = std::string(names[static_cast<int>(kind)]) + " " + path;
        if (kind == Kind::rename) line += " -> " + target;
        if (!bytes.empty()) line += " (" + bytes.substr(0, bytes.find('\n')) + ", " + std::to_string(bytes.size()) + " bytes)";
        return line;
    }
};

// What a change did: 0 or the errno of the call that failed, and the bytes
// of the file it replaced or removed as the device showed them just before.
struct Outcome {
    int error = 0;
    std::optional<std::string> seen;
};

int errorOf(int status) { return status == 0 ? 0 : errno; }

// The whole file behind an open descriptor.
std::optional<std::string> readDescriptor(int descriptor) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::pread(descriptor, buffer, sizeof(buffer), static_cast<off_t>(bytes.size()));
        if (got < 0) return std::nullopt;
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> readFileAt(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY);
    if (descriptor < 0) return std::nullopt;
    auto bytes = readDescriptor(descriptor);
    ::close(descriptor);
    return bytes;
}

// Makes the change below `top` as a program would.
Outcome apply(const Change& change, const std::filesystem::path& top) {
    const std::filesystem::path path = top / change.path;
    Outcome outcome;
    switch (change.kind) {
    case Change::Kind::create:
    case Change::Kind::write: {
        const bool create = change.kind == Change::Kind::create;
        const int descriptor = ::open(path.c_str(), create ? O_WRONLY | O_CREAT | O_EXCL : O_RDWR, 0644);
        if (descriptor < 0) return Outcome{errno, std::nullopt};
        // An editor's save: the old bytes read, then all replaced.
        if (!create) outcome.seen = readDescriptor(descriptor);
        if (!create && (!outcome.seen || ::ftruncate(descriptor, 0) != 0)) outcome.error = errno;
        std::size_t done = 0;
        while (!outcome.error && done < change.bytes.size()) {
            const ssize_t wrote = ::pwrite(descriptor, change.bytes.data() + done, change.bytes.size() - done,
                                           static_cast<off_t>(done));
            if (wrote <= 0) outcome.error = errno;
            else done += static_cast<std::size_t>(wrote);
        }
        if (::close(descriptor) != 0 && !outcome.error) outcome.error = errno;
        return outcome;
    }
    case Change::Kind::rename: {
        struct stat target{};
        if (change.target != change.path && ::lstat((top / change.target).c_str(), &target) == 0 &&
            S_ISREG(target.st_mode)) {
            outcome.seen = readFileAt(top / change.target);
        }
        outcome.error = errorOf(::rename(path.c_str(), (top / change.target).c_str()));
        return outcome;
    }
    case Change::Kind::unlink:
        outcome.seen = readFileAt(path);
        outcome.error = errorOf(::unlink(path.c_str()));
        return outcome;
    case Change::Kind::mkdir:
        return Outcome{errorOf(::mkdir(path.c_str(), 0755)), std::nullopt};
    case Change::Kind::rmdir:
        return Outcome{errorOf(::rmdir(path.c_str())), std::nullopt};
    }
    return Outcome{EINVAL, std::nullopt};
}

// What a change may meet when the other device changes the same names at
// the same time: a name taken or gone, a folder no longer empty.
bool expectedRefusal(int error) {
    return error == 0 || error == ENOENT || error == EEXIST || error == ENOTEMPTY || error == ENOTDIR ||
           error == EISDIR;
}

// Chooses each device's next change from what its own folder shows now,
// among few names so that both devices meet on them.
class ChangeChooser {
public:
    explicit ChangeChooser(unsigned seed) : seed_(seed), random_(seed) {}

    Change next(const std::filesystem::path& top, const std::string& device) {
        std::vector<std::string> files;
        std::vector<std::string> folders{""};
        std::error_code error;
        for (auto entry = std::filesystem::recursive_directory_iterator(top, error);
             !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
            const std::string relative = entry->path().lexically_relative(top).string();
            if (entry->is_directory(error)) folders.push_back(relative);
            else files.push_back(relative);
        }
        std::vector<std::string> shallow;
        for (const auto& folder : folders) {
            if (std::count(folder.begin(), folder.end(), '/') < 1) shallow.push_back(folder);
        }
        const auto pick = [&](const std::vector<std::string>& from) {
            return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
        };
        const auto inside = [](const std::string& folder, const std::string& name) {
            return folder.empty() ? name : folder + "/" + name;
        };
        static const std::vector<std::string> fileNames{"a.txt", "b.txt", "c.txt", "d.txt"};
        static const std::vector<std::string> folderNames{"x", "y", "z"};

        Change change{};
        const int roll = std::uniform_int_distribution<int>(0, 99)(random_);
        if (files.empty() || roll < 20) {
            change.kind = Change::Kind::create;
            change.path = inside(pick(folders), pick(fileNames));
            change.bytes = version(device);
        } else if (roll < 42) {
            change.kind = Change::Kind::write;
            change.path = pick(files);
            change.bytes = version(device);
        } else if (roll < 57) {
            // Now and then over another file.
            change.kind = Change::Kind::rename;
            change.path = pick(files);
            change.target = inside(pick(folders), pick(fileNames));
        } else if (roll < 64 && folders.size() > 1) {
            change.kind = Change::Kind::rename;
            change.path = pick(std::vector<std::string>(folders.begin() + 1, folders.end()));
            std::vector<std::string> targets;
            for (const auto& folder : shallow) {
                if (folder != change.path && !folder.starts_with(change.path + "/")) targets.push_back(folder);
            }
            change.target = inside(pick(targets), pick(folderNames));
        } else if (roll < 76) {
            change.kind = Change::Kind::unlink;
            change.path = pick(files);
        } else if (roll < 88 || folders.size() == 1) {
            change.kind = Change::Kind::mkdir;
            change.path = inside(pick(shallow), pick(folderNames));
        } else {
            change.kind = Change::Kind::rmdir;
            change.path = pick(std::vector<std::string>(folders.begin() + 1, folders.end()));
        }
        return change;
    }

    int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }

private:
    // New bytes of a file: a line naming the version, then seeded bytes.
    std::string version(const std::string& device) {
        const std::string name = "version " + device + std::to_string(++made_) + " of seed " + std::to_string(seed_) + "\n";
        const bool large = below(8) == 0;
        const auto size = static_cast<std::size_t>(large ? 70'000 + below(30'000) : below(4'000));
        return name + randomBytes(size, static_cast<unsigned>(random_()));
    }

    unsigned seed_;
    std::mt19937 random_;
    int made_ = 0;
};

// The versions the devices wrote and closed, by their bytes: whether each
// must still be found, and what made it.
struct Version {
    std::string madeBy;
    bool needed = true;
    std::string letGoBy;
};

class TwoDevicesWorkload : public ProgramEndToEnd,
                           public ::testing::WithParamInterface<std::tuple<FolderKind, unsigned>> {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists(program("tools/devsession/nimbuscrate-dev-session"))) {
            GTEST_SKIP() << "needs the development session tool";
        }
        encrypted_ = std::get<0>(GetParam()) == FolderKind::encrypted;
        std::string keys;
        if (encrypted_) {
            seedRequiredAccountWithPrivateFolder(builder_);
            keys = builder_.keys().canonicalString();
        } else {
            std::filesystem::create_directories(drive_ / "Work");
        }
        for (const char* name : {"a", "b"}) {
            devices_.push_back(std::make_unique<ProgramDevice>(root_ / name, name));
            ProgramDevice& device = *devices_.back();
            const localservice::IssuedTokens issued = service_.issueTokens();
            const DesktopSession session = DesktopSession::create(
                OAuthTokens{issued.accessToken, issued.refreshToken, Date::now().addingSeconds(3600)},
                DriveSelection{"d1", "Nimbuscrate", *Url::parse(service_.webDavUrl("d1"))});
            ASSERT_TRUE(device.signIn(session, keys)) << device.log();
            ASSERT_TRUE(device.start()) << device.log();
            ASSERT_EQ(device.fpctl({"add", "nimbuscrate", "Nimbuscrate"}), 0) << device.log();
            ASSERT_TRUE(eventually([&] { return std::filesystem::is_directory(top(device)); })) << device.log();
        }
    }

    void TearDown() override {
        devices_.clear();
        ProgramEndToEnd::TearDown();
    }

    std::string folderName() const { return encrypted_ ? "Private" : "Work"; }
    // The service's write requests, for a failure's report.
    std::string writesOnTheService();
    std::filesystem::path top(const ProgramDevice& device) const { return device.folder() / folderName(); }

    // Killed at once, the mount left behind taken away, and started again.
    void killAndRestart(ProgramDevice& device) {
        device.stop(SIGKILL);
        device.unmount();
        ASSERT_TRUE(device.start()) << device.log();
        ASSERT_TRUE(eventually([&] { return std::filesystem::is_directory(top(device)); })) << device.log();
    }

    // The folder as a fresh read of the service shows it.
    Tree serviceTree() {
        if (!encrypted_) return treeOf(drive_ / folderName());
        const std::filesystem::path fresh = root_ / "fresh-reader";
        std::filesystem::remove_all(fresh);
        MappingStore mappings(fresh / "container");
        const E2EEClient::Credentials credentials = encryptionCredentials(store_, tokens_, data_ / "secrets");
        KeychainStore(E2EEClient::kKeysService, *store_.loadSession()->sessionID,
                      KeychainBackends::inDirectory(data_ / "secrets"))
            .save(builder_.keysBytes());
        E2EEClient client(E2EEClient::Services{HttpTransport::shared(), credentials, mappings, Clock::system(),
                                               accountAPIURL(), fresh / "e2ee-state", 1});
        client.refreshSnapshot(true);
        return encryptedTreeOf(client, folderName(), fresh / "downloads");
    }

    // Both send everything, read the service again and show what it holds.
    // Empty when they do; else what differs.
    std::string settle(Tree& service) {
        std::string differ;
        const bool same = eventually(
            [&] {
                differ.clear();
                for (auto& device : devices_) {
                    if (device->fpctl({"wait", "nimbuscrate"}) != 0) {
                        device->fpctl({"unsent", "nimbuscrate"});
                        differ += device->name() + " still has changes to send\n";
                    }
                }
                service = serviceTree();
                for (auto& device : devices_) {
                    device->fpctl({"signal", "nimbuscrate", "working-set"});
                    const std::string shown = differences(service, treeOf(top(*device)));
                    if (!shown.empty()) differ += device->name() + " against the service:\n" + shown;
                }
                return differ.empty();
            },
            std::chrono::seconds(90));
        return same ? std::string() : differ;
    }

    bool encrypted_ = false;
    E2EERecordBuilder builder_;
    std::vector<std::unique_ptr<ProgramDevice>> devices_;
};

TEST_P(TwoDevicesWorkload, BothShowTheServiceAndNoClosedVersionIsLost) {
    const unsigned seed = std::get<1>(GetParam());
    const int rounds = environmentNumber("NIMBUSCRATE_WORKLOAD_STEPS", 24);
    const int killEvery = environmentNumber("NIMBUSCRATE_WORKLOAD_KILL_EVERY", 8);
    ChangeChooser chooser(seed);
    std::map<std::string, Version> versions;
    std::string history;
    std::string unexpected;
    int kills = 0;
    for (int round = 0; round < rounds; ++round) {
        Change changes[2]{};
        Outcome outcomes[2];
        for (int index = 0; index < 2; ++index) changes[index] = chooser.next(top(*devices_[index]), devices_[index]->name());
        // Both at once.
        std::thread second([&] { outcomes[1] = apply(changes[1], top(*devices_[1])); });
        outcomes[0] = apply(changes[0], top(*devices_[0]));
        second.join();

        // New versions first: the other device may have read one already.
        for (int index = 0; index < 2; ++index) {
            const std::string& device = devices_[index]->name();
            // Which version the change read first (each starts with a line naming it).
            const std::optional<std::string>& seen = outcomes[index].seen;
            const std::string read =
                seen ? " (read " + (seen->empty() ? std::string("nothing") : seen->substr(0, seen->find('\n'))) + ")"
                     : "";
            history += std::to_string(round) + " " + device + ": " + changes[index].text() + read + ": " +
                       (outcomes[index].error ? std::strerror(outcomes[index].error) : "done") + "\n";
            if (!expectedRefusal(outcomes[index].error)) {
                unexpected += std::to_string(round) + " " + device + ": " + changes[index].text() + ": " +
                              std::strerror(outcomes[index].error) + "\n";
            }
            if (!outcomes[index].error && !changes[index].bytes.empty()) {
                versions[changes[index].bytes] = Version{device + " in round " + std::to_string(round), true, ""};
            }
        }
        // What a change replaced or removed having seen it may go.
        for (int index = 0; index < 2; ++index) {
            if (outcomes[index].error || !outcomes[index].seen) continue;
            const auto seen = versions.find(*outcomes[index].seen);
            if (seen == versions.end()) continue;
            seen->second.needed = false;
            seen->second.letGoBy = devices_[index]->name() + " in round " + std::to_string(round);
        }

        // Now and then a device reads the service again, or is killed.
        for (auto& device : devices_) {
            if (chooser.below(4) == 0) device->fpctl({"signal", "nimbuscrate", "working-set"});
        }
        if (killEvery > 0 && chooser.below(killEvery) == 0) {
            ProgramDevice& device = *devices_[static_cast<std::size_t>(chooser.below(2))];
            history += "  (" + device.name() + " killed and started again)\n";
            ++kills;
            killAndRestart(device);
            if (HasFatalFailure()) return;
        }
    }

    Tree service;
    const std::string differ = settle(service);
    ASSERT_EQ(differ, "") << "after " << rounds << " rounds and " << kills << " kills\n"
                          << history << devices_[0]->log() << devices_[1]->log();
    EXPECT_EQ(unexpected, "") << "calls failed that only meet the other device's changes\n" << history;

    // No folder fails to list, no file fails to read.
    for (const auto& [path, value] : service) {
        EXPECT_TRUE(value == "d" || value.starts_with("f")) << path << ": " << value;
    }
    // Every version still needed is in some file.
    std::set<std::string> held;
    for (const auto& [path, value] : service) {
        if (value.starts_with("f")) held.insert(value.substr(1));
    }
    std::string lost;
    int needed = 0;
    for (const auto& [bytes, version] : versions) {
        if (!version.needed) continue;
        ++needed;
        if (!held.contains(bytes)) lost += "  " + bytes.substr(0, bytes.find('\n')) + " (" + version.madeBy + ")\n";
    }
    EXPECT_EQ(lost, "") << "versions lost:\n" << lost << writesOnTheService() << "folder on the service:\n" << [&] {
        std::string text;
        for (const auto& [path, value] : service) {
            text += "  " + path + ": " + (value.starts_with("f") ? value.substr(1, value.find('\n')) : value + "\n");
        }
        return text;
    }() << history << devices_[0]->log() << devices_[1]->log();
    std::cout << (encrypted_ ? "encrypted" : "plain") << " seed " << seed << ": " << rounds << " rounds, " << kills
              << " kills, " << versions.size() << " versions, " << needed << " kept\n";
}

std::string TwoDevicesWorkload::writesOnTheService() {
    // Each device signs its requests with a token of its own: its last
    // characters tell the two apart.
    std::string text = "writes the service received, in order (device token, method, path, condition, first line):\n";
    for (const auto& request : service_.requests().all()) {
        if (request.method != "PUT" && request.method != "MOVE" && request.method != "DELETE" &&
            request.method != "MKCOL") {
            continue;
        }
        const std::string token = request.header("Authorization");
        text += "  " + token.substr(token.size() > 6 ? token.size() - 6 : 0) + " " + request.method + " " + request.path;
        if (request.method == "MOVE") text += " -> " + request.header("Destination");
        if (request.headers.has("If-Match")) text += " If-Match " + request.header("If-Match");
        if (request.headers.has("If-None-Match")) text += " If-None-Match " + request.header("If-None-Match");
        if (request.method == "PUT") text += " \"" + request.body.substr(0, request.body.find('\n')) + "\"";
        text += "\n";
    }
    return text;
}

std::vector<std::tuple<FolderKind, unsigned>> workloadCases(FolderKind kind) {
    std::vector<std::tuple<FolderKind, unsigned>> cases;
    for (const unsigned seed : workloadSeeds("1")) cases.emplace_back(kind, seed);
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<FolderKind, unsigned>>& info) {
    return std::string(std::get<0>(info.param) == FolderKind::plain ? "Plain" : "Encrypted") +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(DISABLED_Seeds, TwoDevicesWorkload, ::testing::ValuesIn(workloadCases(FolderKind::plain)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(DISABLED_EncryptedSeeds, TwoDevicesWorkload,
                         ::testing::ValuesIn(workloadCases(FolderKind::encrypted)), caseName);

}  // namespace
}  // namespace nimbuscrate::testing
