// The daemon as the drive grows, with the daemon (and the extension it
// serves) in a process of its own, so that its resident memory is its own and
// not the local service's:
// - cold `ls -l` of a folder of 50,000 plain entries (never listed before),
//   against curl's bare PROPFIND of it;
// - the daemon's resident memory after listing folders of 1,000, 10,000 and
//   100,000 plain items: goal at most 64 MB plus 2 KB an item listed;
// - its resident memory around three `cp -r` of 3,000 files of 4 KiB in a
//   row, each until every file is on the service: goal back within 10% of its
//   level before the copy once it has drained (its pools' idle workers end
//   within TaskPool::kIdleExit of the drain, and give their memory back);
//   the same three copies into an encrypted folder of an encrypted account.
// Needs root and /dev/fuse (the mount); skipped otherwise.
// After each copy the daemon's heap is shown too: what it holds in use, and
// what it freed but its allocator keeps (pages handed back by a trim count
// there too: the resident memory tells what is really held).
// NIMBUSCRATE_BENCH_COPY_FILES=<n> copies n files each time instead of 3,000;
// NIMBUSCRATE_BENCH_DAEMON_LOG=<file> keeps the daemon's log in <file>;
// NIMBUSCRATE_BENCH_DAEMON_UNDER=<program> runs the daemon under <program>
// (heaptrack, say; its resident memory is then not the daemon's alone, and
// the daemon ends without freeing anything, so that what it held at the end
// shows as not freed).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmarks/BenchmarkSupport.h"
#include "benchmarks/fileprovider-host/MountBenchmarkSupport.h"
#include "platform/fileprovider/host/AllocatorTrim.h"
#include "platform/tasks/TaskPool.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tools/localservice/AccountApi.h"

namespace nimbuscrate::benchmarks {
namespace {

using Steady = std::chrono::steady_clock;
constexpr const char* kDrive = "bench";
constexpr const char* kChildFlag = "--daemon-process";

double timeCommand(const std::string& command) {
    auto start = Steady::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return secondsSince(start);
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when gone.
double statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr);
    }
    return 0;
}

double residentMB(pid_t pid) { return statusKiB(pid, "VmRSS") / 1024; }
double peakMB(pid_t pid) { return statusKiB(pid, "VmHWM") / 1024; }
std::size_t threadsOf(pid_t pid) { return static_cast<std::size_t>(statusKiB(pid, "Threads")); }

// Starts counting the process's peak resident memory again.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void makePlainFolder(const std::filesystem::path& folder, int entries) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < entries; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << i;
}

// This program run again as the daemon's process: it mounts the drive at
// root/home/Bench and answers its parent over its standard input and output,
// one line each: "drain" -> "drained" once the mount has nothing left to
// send; "end-now" ends it at once; the end of its input stops it.
// The encryption client of the daemon's process, with the account's keys
// its parent left in root/keys.json.
struct EncryptionClient {
    EncryptionClient(SignedInExtension& extension, const std::filesystem::path& root) {
        const std::filesystem::path secrets = root / "secrets";
        std::ifstream keysFile(root / "keys.json", std::ios::binary);
        const std::string keys((std::istreambuf_iterator<char>(keysFile)), std::istreambuf_iterator<char>());
        KeychainStore(E2EEClient::kKeysService, *extension.store.loadSession()->sessionID,
                      KeychainBackends::inDirectory(secrets))
            .save(bytesOf(keys));
        E2EEClient::Credentials credentials;
        credentials.session = [&extension] { return extension.store.loadSession(); };
        credentials.token = [&extension](std::stop_token stop) { return extension.tokens.validAccessToken(stop); };
        credentials.secret = [secrets](const std::string& service,
                                       const std::string& account) -> std::shared_ptr<E2EESecretStore> {
            return std::make_shared<KeychainStore>(service, account, KeychainBackends::inDirectory(secrets));
        };
        E2EEClient::Services services{HttpTransport::shared(),
                                      credentials,
                                      extension.mapping,
                                      Clock::system(),
                                      accountAPIURL(),
                                      root / "e2ee",
                                      std::max(1u, std::thread::hardware_concurrency())};
        services.temporaryDirectory = root / "tmp";
        std::filesystem::create_directories(services.temporaryDirectory);
        client = std::make_shared<E2EEClient>(std::move(services));
        files = std::make_unique<OcisClient>(extension.store, extension.tokens,
                                             OcisClient::Services{client, nullptr, &extension.mapping,
                                                                  extension.uploads});
        FileProviderExtension::Services served{std::make_shared<OcisFileServer>(*files), client, &extension.mapping,
                                               extension.uploads};
        factory = [served](fp::ExtensionEnvironment environment) -> fp::ExtensionPtr {
            return FileProviderExtension::make(std::move(environment), served);
        };
    }

    std::shared_ptr<E2EEClient> client;
    std::unique_ptr<OcisClient> files;
    fp::ExtensionFactory factory;
};

int runDaemonProcess(int argc, char** argv) {
    if (argc != 8) return 2;
    // As the daemon's program starts: its allocator's arenas bounded before
    // its threads start.
    fp::host::AllocatorTrim::boundArenas();
    const std::filesystem::path root = argv[2];
    localservice::IssuedTokens issued{argv[4], argv[5], 3600};
    SignedInExtension extension(issued, argv[3], argv[6], root);
    std::unique_ptr<EncryptionClient> encryption;
    if (std::string(argv[7]) == "encrypted") encryption = std::make_unique<EncryptionClient>(extension, root);
    auto daemon = mountedDaemon(root, encryption ? encryption->factory : extension.factory());
    if (!daemon) return 3;
    std::cout << "ready" << std::endl;
    std::string command;
    while (std::getline(std::cin, command)) {
        // Ends at once, holding what it holds: a program it runs under
        // (heaptrack) reports that as not freed.
        if (command == "end-now") std::_Exit(0);
        if (command == "heap") {
            // What the allocator holds, in all its arenas: in use, and freed
            // but kept (not handed back to the system).
            const struct mallinfo2 heap = ::mallinfo2();
            std::cout << "heap " << double(heap.uordblks + heap.hblkhd) / (1 << 20) << " "
                      << double(heap.fordblks) / (1 << 20) << std::endl;
            continue;
        }
        if (command != "drain") continue;
        std::promise<bool> sent;
        daemon->mountFor(kDrive)->waitForChanges(fp::kRootContainer,
                                                 [&](std::optional<fp::Error> error) { sent.set_value(!error); });
        std::cout << (sent.get_future().get() ? "drained" : "failed") << std::endl;
    }
    daemon->stop();
    return 0;
}

// The daemon's process, started from this program, in a process group of its
// own, its log in a file; killed with its group if it has not ended within
// a few seconds of its input closing.
class DaemonProcess {
public:
    // `encrypted`: the daemon's extension has the encryption client, with the
    // keys in root/keys.json.
    DaemonProcess(localservice::LocalService& service, const std::filesystem::path& root, bool encrypted = false)
        : mountpoint_(root / "home" / "Bench") {
        service.useForThisProcess();  // handed down in the environment
        const auto issued = service.issueTokens();
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // NIMBUSCRATE_BENCH_DAEMON_LOG keeps the daemon's log where it says.
        const char* keptLog = std::getenv("NIMBUSCRATE_BENCH_DAEMON_LOG");
        const std::string log = keptLog ? std::string(keptLog) : (root / "daemon.log").string();
        // NIMBUSCRATE_BENCH_DAEMON_UNDER runs it under another program (heaptrack).
        std::vector<std::string> arguments;
        if (const char* under = std::getenv("NIMBUSCRATE_BENCH_DAEMON_UNDER")) arguments.push_back(under);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        arguments.insert(arguments.end(), {self, kChildFlag, root.string(), kDrive, issued.accessToken,
                                           issued.refreshToken, service.webDavUrl(kDrive),
                                           encrypted ? "encrypted" : "plain"});
        // Made before the fork: the child of a process with threads only execs.
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            const int logFile = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (logFile >= 0) ::dup2(logFile, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input_ = ::fdopen(toChild[1], "w");
        output_ = ::fdopen(fromChild[0], "r");
        ready_ = answer() == "ready";
    }

    ~DaemonProcess() {
        if (input_ && std::getenv("NIMBUSCRATE_BENCH_DAEMON_UNDER")) std::fputs("end-now\n", input_);
        if (input_) std::fclose(input_);
        bool ended = false;
        for (int tries = 0; tries < 200 && !ended; ++tries) {
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_) std::fclose(output_);
        // A daemon that ended without unmounting leaves no mount behind.
        ::umount2(mountpoint_.c_str(), MNT_DETACH);
    }

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    bool drain() {
        std::fputs("drain\n", input_);
        std::fflush(input_);
        return answer() == "drained";
    }

    // The daemon's heap in use and the freed memory its allocator keeps
    // (MB), so that what the daemon holds is told from what it freed.
    std::pair<double, double> heapMB() {
        std::fputs("heap\n", input_);
        std::fflush(input_);
        const std::string line = answer();
        double inUse = 0, kept = 0;
        if (line.rfind("heap ", 0) == 0) std::sscanf(line.c_str() + 5, "%lf %lf", &inUse, &kept);
        return {inUse, kept};
    }

    // The resident memory once the daemon's pools have been idle long
    // enough for their workers to end (and hand back what they freed).
    double settledMB() {
        std::this_thread::sleep_for(TaskPool::kIdleExit + std::chrono::seconds(3));
        return residentMB(pid_);
    }

private:
    // The daemon's next answer; lines of a program it runs under are skipped.
    std::string answer() {
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, output_)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line == "ready" || line == "drained" || line == "failed" || line.rfind("heap ", 0) == 0) return line;
        }
        return {};
    }

    std::filesystem::path mountpoint_;
    pid_t pid_ = -1;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
    bool ready_ = false;
};

// NIMBUSCRATE_BENCH_COPY_FILES sets the files of each copy (default 3,000).
int copyFiles() {
    const char* files = std::getenv("NIMBUSCRATE_BENCH_COPY_FILES");
    return files ? std::max(1, std::atoi(files)) : 3'000;
}

std::filesystem::path freshRoot(const std::string& name) {
    auto root = std::filesystem::path("/tmp") / ("fpscale-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "home");
    return root;
}

void BM_ColdListing(benchmark::State& state) {
    if (!canMount()) {
        state.SkipWithError("needs root and /dev/fuse to mount");
        return;
    }
    const int entries = static_cast<int>(state.range(0));
    const auto root = freshRoot("list");
    const RemovedAtEnd removed{root};
    localservice::LocalService service(localservice::LocalService::Options{root / "service", 0, std::nullopt});
    service.addDrive({kDrive, "Bench", std::string("project"), ""});
    makePlainFolder(service.driveDirectory(kDrive) / "many", entries);
    const auto propfindBody = root / "propfind.xml";
    std::ofstream(propfindBody, std::ios::binary) << stringOf(OcisClient::propfindBody());
    const std::string connectTo = localservice::webAppHost() + ":443:" + service.address();
    const auto token = service.issueTokens().accessToken;

    DaemonProcess daemon(service, root);
    if (!daemon.ready()) {
        state.SkipWithError("could not mount the domain");
        return;
    }
    const auto folder = root / "home" / "Bench" / "many";
    for (auto _ : state) {
        const double propfind =
            timeCommand("curl -sS --fail --http1.1 --cacert '" + service.caCertificateFile().string() +
                        "' --connect-to '" + connectTo + "' -H 'Authorization: Bearer " + token +
                        "' -o /dev/null -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml; "
                        "charset=utf-8' --data-binary @'" +
                        propfindBody.string() + "' '" + service.webDavUrl(kDrive) + "/many'");
        const double cold = timeCommand("ls -l '" + folder.string() + "' > /dev/null");
        const double listed = timeCommand("ls -l '" + folder.string() + "' > /dev/null");
        state.counters["cold_ls_seconds"] = cold;
        state.counters["ls_vs_propfind"] = cold / propfind;
        std::cout << "cold ls -l of " << entries << " plain entries " << cold << " s, bare PROPFIND " << propfind
                  << " s, ratio " << cold / propfind << "; listed before " << listed << " s; daemon "
                  << residentMB(daemon.pid()) << " MB resident, " << threadsOf(daemon.pid()) << " threads\n";
    }
}

BENCHMARK(BM_ColdListing)->Arg(50'000)->Iterations(1)->Unit(benchmark::kSecond);

// Three `cp -r` of `files` files from `source` into `folder`, one after the
// other, each until it has drained: the daemon's resident memory before,
// at its peak, once drained and once its pools are idle again.
bool copiesGiveTheirMemoryBack(benchmark::State& state, DaemonProcess& daemon, const std::filesystem::path& source,
                               const std::filesystem::path& folder, int files, double before) {
    const pid_t pid = daemon.pid();
    for (int copy = 1; copy <= 3; ++copy) {
        resetPeak(pid);
        const auto start = Steady::now();
        timeCommand("cp -r '" + source.string() + "' '" + (folder / ("copy-" + std::to_string(copy))).string() + "'");
        if (!daemon.drain()) {
            state.SkipWithError("the copy did not drain");
            return false;
        }
        const double seconds = secondsSince(start);
        const double drained = residentMB(pid);
        const double peak = peakMB(pid);
        const std::size_t busyThreads = threadsOf(pid);
        const double settled = daemon.settledMB();
        const auto [heapInUse, heapKept] = daemon.heapMB();
        std::cout << "copy " << copy << " of " << files << " files of 4 KiB: " << seconds << " s; resident " << before
                  << " MB before, peak " << peak << " MB, " << drained << " MB once drained (" << busyThreads
                  << " threads), " << settled << " MB settled (" << threadsOf(pid) << " threads; heap " << heapInUse
                  << " MB in use, " << heapKept << " MB freed but kept): " << 100 * (settled - before) / before
                  << "% over before (goal <= 10%)\n";
        state.counters["copy_" + std::to_string(copy) + "_settled_MB"] = settled;
        before = settled;
    }
    return true;
}

void BM_DaemonMemory(benchmark::State& state) {
    if (!canMount()) {
        state.SkipWithError("needs root and /dev/fuse to mount");
        return;
    }
    const auto root = freshRoot("memory");
    const RemovedAtEnd removed{root};
    localservice::LocalService service(localservice::LocalService::Options{root / "service", 0, std::nullopt});
    service.addDrive({kDrive, "Bench", std::string("project"), ""});
    const std::vector<int> sizes{1'000, 10'000, 100'000};
    for (const int size : sizes) makePlainFolder(service.driveDirectory(kDrive) / ("list-" + std::to_string(size)), size);
    const int files = copyFiles();
    const auto source = root / "tree";
    writeSmallFiles(source, files, 4096);

    DaemonProcess daemon(service, root);
    if (!daemon.ready()) {
        state.SkipWithError("could not mount the domain");
        return;
    }
    const auto mount = root / "home" / "Bench";
    const pid_t pid = daemon.pid();
    for (auto _ : state) {
        std::cout << "daemon mounted: " << residentMB(pid) << " MB resident, " << threadsOf(pid) << " threads\n";
        int listed = 0;
        for (const int size : sizes) {
            timeCommand("ls -l '" + (mount / ("list-" + std::to_string(size))).string() + "' > /dev/null");
            listed += size;
            const double resident = residentMB(pid);
            const double goal = 64 + 2.0 * listed / 1024;
            std::cout << "after listing " << size << " items (" << listed << " in all): " << resident
                      << " MB resident, goal <= " << goal << " MB" << (resident <= goal ? "" : " (over)") << "\n";
            state.counters["listed_" + std::to_string(size) + "_MB"] = resident;
        }
        const double listedSettled = daemon.settledMB();
        std::cout << "after the listings, settled: " << listedSettled << " MB resident, " << threadsOf(pid)
                  << " threads\n";
        if (!copiesGiveTheirMemoryBack(state, daemon, source, mount, files, listedSettled)) return;
    }
}

BENCHMARK(BM_DaemonMemory)->Iterations(1)->Unit(benchmark::kSecond);

// The same three copies into the encrypted folder "Private" of an encrypted
// account, the daemon's extension with the real encryption client.
void BM_DaemonMemoryEncryptedCopies(benchmark::State& state) {
    if (!canMount()) {
        state.SkipWithError("needs root and /dev/fuse to mount");
        return;
    }
    const auto root = freshRoot("memory-encrypted");
    const RemovedAtEnd removed{root};
    localservice::LocalService service(localservice::LocalService::Options{root / "service", 0, std::nullopt});
    service.addDrive({kDrive, "Bench", std::string("project"), ""});
    testing::E2EERecordBuilder builder;
    testing::E2EERecordBuilder::AccountSpec account;
    account.ownedDriveIds = {kDrive};
    account.primaryDriveId = kDrive;
    service.accountApi().setAccount(builder.accountRecord(account).canonicalString());
    testing::E2EERecordBuilder::NodeSpec folder;
    folder.nodeId = "private";
    folder.name = "Private";
    folder.driveId = kDrive;
    service.accountApi().putNode(builder.nodeRecord(folder).canonicalString());
    std::ofstream(root / "keys.json", std::ios::binary) << stringOf(builder.keysBytes());
    const int files = copyFiles();
    const auto source = root / "tree";
    writeSmallFiles(source, files, 4096);

    DaemonProcess daemon(service, root, true);
    if (!daemon.ready()) {
        state.SkipWithError("could not mount the domain");
        return;
    }
    const auto privateFolder = root / "home" / "Bench" / "Private";
    for (auto _ : state) {
        timeCommand("ls -l '" + privateFolder.string() + "' > /dev/null");
        const double before = daemon.settledMB();
        std::cout << "encrypted drive mounted, Private listed: " << before << " MB resident, "
                  << threadsOf(daemon.pid()) << " threads\n";
        if (!copiesGiveTheirMemoryBack(state, daemon, source, privateFolder, files, before)) return;
    }
}

BENCHMARK(BM_DaemonMemoryEncryptedCopies)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace nimbuscrate::benchmarks

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == nimbuscrate::benchmarks::kChildFlag) {
        return nimbuscrate::benchmarks::runDaemonProcess(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
