// Many small files copied into an encrypted folder of a mounted drive, as
// people copy a photo library or a project tree: `cp -r` of a folder of 300
// and of 3,000 files of 4 KiB into an encrypted folder of a mount served by
// the real extension and the real encryption client, timed until every file
// is an encrypted revision on the local service and the mount has nothing
// left to send, against as many curl PUTs on one connection (one curl run
// with every URL) to the WebDAV server of the same service, in the same run.
// Goals: the mount's time over curl's at most 10 at both sizes, and the
// mount's growth from 300 to 3,000 files at most 11.
//
// After each copy it prints what the copy asked of the service per file
// (requests by kind), so that the time per file can be set against them.
// Needs root and /dev/fuse (the mount); skipped otherwise.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "benchmarks/BenchmarkSupport.h"
#include "benchmarks/fileprovider-host/MountBenchmarkSupport.h"
#include "platform/fileprovider/host/HostDaemon.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tools/localservice/AccountApi.h"

namespace nimbuscrate::benchmarks {
namespace {

using Steady = std::chrono::steady_clock;
using testing::E2EERecordBuilder;
using Collection = localservice::AccountApi::Collection;

constexpr const char* kDrive = "bench";
constexpr const char* kFolderNode = "private";
constexpr std::uintmax_t kFileBytes = 4096;

// The drive of an encrypted account in mode "required", mounted through the
// real extension with the real encryption client (the process's own
// settings: a snapshot build on every core), with one encrypted folder
// "Private" at the top.
struct EncryptedDrive {
    explicit EncryptedDrive(const std::filesystem::path& root)
        : service(localservice::LocalService::Options{root / "service", 0, std::nullopt}) {
        service.addDrive({kDrive, "Bench", "project", ""});
        E2EERecordBuilder::AccountSpec account;
        account.ownedDriveIds = {kDrive};
        account.primaryDriveId = kDrive;
        service.accountApi().setAccount(builder.accountRecord(account).canonicalString());
        E2EERecordBuilder::NodeSpec folder;
        folder.nodeId = kFolderNode;
        folder.name = "Private";
        folder.driveId = kDrive;
        service.accountApi().putNode(builder.nodeRecord(folder).canonicalString());

        extension = std::make_unique<SignedInExtension>(service, kDrive, root);
        const std::filesystem::path secrets = root / "secrets";
        KeychainStore(E2EEClient::kKeysService, *extension->store.loadSession()->sessionID,
                      KeychainBackends::inDirectory(secrets))
            .save(builder.keysBytes());
        E2EEClient::Credentials credentials;
        credentials.session = [this] { return extension->store.loadSession(); };
        credentials.token = [this](std::stop_token stop) { return extension->tokens.validAccessToken(stop); };
        credentials.secret = [secrets](const std::string& service, const std::string& account)
            -> std::shared_ptr<E2EESecretStore> {
            return std::make_shared<KeychainStore>(service, account, KeychainBackends::inDirectory(secrets));
        };
        E2EEClient::Services services{HttpTransport::shared(),
                                      credentials,
                                      extension->mapping,
                                      Clock::system(),
                                      accountAPIURL(),
                                      root / "e2ee",
                                      std::max(1u, std::thread::hardware_concurrency())};
        services.temporaryDirectory = root / "tmp";
        std::filesystem::create_directories(services.temporaryDirectory);
        client = std::make_shared<E2EEClient>(std::move(services));
        files = std::make_unique<OcisClient>(extension->store, extension->tokens,
                                             OcisClient::Services{client, nullptr, &extension->mapping,
                                                                  extension->uploads});
    }

    fp::ExtensionFactory factory() {
        FileProviderExtension::Services services{std::make_shared<OcisFileServer>(*files), client,
                                                 &extension->mapping, extension->uploads};
        return [services](fp::ExtensionEnvironment environment) -> fp::ExtensionPtr {
            return FileProviderExtension::make(std::move(environment), services);
        };
    }

    // The encrypted file revisions the service holds.
    std::size_t revisionsOnService() const {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(service.driveDirectory(kDrive), error)) {
            if (entry.path().extension() == ".nbenc") ++count;
        }
        return count;
    }

    localservice::LocalService service;
    E2EERecordBuilder builder;
    std::unique_ptr<SignedInExtension> extension;
    std::shared_ptr<E2EEClient> client;
    std::unique_ptr<OcisClient> files;
};

// What one copy asked of the service, by kind of request.
std::map<std::string, std::size_t> requestsByKind(localservice::LocalService& service) {
    std::map<std::string, std::size_t> kinds;
    for (const auto& request : service.requests().all()) {
        std::string kind = request.method + " ";
        const std::string& path = request.path;
        if (path.find("/e2ee/files") != std::string::npos) {
            kind += "e2ee/files (page)";
        } else if (path.find("/e2ee/nodes") != std::string::npos) {
            kind += request.method == "GET" ? "e2ee/nodes (page)" : "e2ee/nodes (record)";
        } else if (path.find("/e2ee/account") != std::string::npos) {
            kind += "e2ee/account";
        } else if (path.find("/heartbeat") != std::string::npos) {
            kind += "uploads/heartbeat";
        } else if (path.find("/complete") != std::string::npos) {
            kind += "uploads/complete";
        } else if (path.find("/parts") != std::string::npos) {
            kind += "uploads/parts";
        } else if (path.find("/uploads") != std::string::npos) {
            kind += request.method == "PUT" ? "part" : "uploads";
        } else {
            kind += path.substr(0, path.find('/', 1));
        }
        ++kinds[kind];
    }
    return kinds;
}

struct CopyTimes {
    double mount = 0;
    double curl = 0;
};
// Seconds by number of files, for the report after the runs.
std::map<int, CopyTimes>& copyTimes() {
    static std::map<int, CopyTimes> times;
    return times;
}

// CPU seconds this process (the service, the daemon and the client) has used.
double processCPUSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_CopyIntoEncryptedFolder(benchmark::State& state) {
    if (!canMount()) {
        state.SkipWithError("needs root and /dev/fuse to mount");
        return;
    }
    const int files = static_cast<int>(state.range(0));
    const auto root =
        std::filesystem::path("/tmp") / ("fpenc-" + std::to_string(::getpid()) + "-" + std::to_string(files));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "home");
    const RemovedAtEnd removed{root};
    const auto source = root / "tree";
    writeSmallFiles(source, files, kFileBytes);

    EncryptedDrive drive(root);
    const auto daemon = mountedDaemon(root, drive.factory());
    if (!daemon) {
        state.SkipWithError("could not mount the domain");
        return;
    }
    auto* mount = daemon->mountFor(kDrive);
    const auto folder = root / "home" / "Bench" / "Private";
    localservice::LocalService& service = drive.service;
    const auto davDrive = service.driveDirectory(kDrive);

    auto curlCommand = [&](const std::string& curlFolder) {
        return curlPutsCommand(service, kDrive, root, source, files, curlFolder, drive.extension->issued.accessToken);
    };

    // Each round copies into a new folder, so the library grows from round
    // to round as it would for a user.
    const int rounds = files <= 300 ? 3 : 1;
    for (auto _ : state) {
        std::vector<double> mountTimes, curlTimes;
        for (int round = 0; round < rounds; ++round) {
            const std::string tree = "tree-" + std::to_string(round);
            const std::size_t before = drive.revisionsOnService();
            service.requests().clear();
            const double cpuBefore = processCPUSeconds();
            auto start = Steady::now();
            if (std::system(("cp -r '" + source.string() + "' '" + (folder / tree).string() + "'").c_str()) != 0) {
                state.SkipWithError("cp -r into the mount failed");
                break;
            }
            const double copied = secondsSince(start);
            std::promise<std::optional<fp::Error>> sent;
            mount->waitForChanges(fp::kRootContainer, [&](std::optional<fp::Error> error) { sent.set_value(error); });
            const auto error = sent.get_future().get();
            mountTimes.push_back(secondsSince(start));
            const double cpu = processCPUSeconds() - cpuBefore;
            const std::size_t arrived = drive.revisionsOnService() - before;
            if (error || arrived != static_cast<std::size_t>(files)) {
                std::cout << "the mount's wait ended " << (error ? "with an error" : "") << " after " << arrived
                          << " of " << files << " revisions\n";
                state.SkipWithError("the files did not all arrive");
                break;
            }
            const auto kinds = requestsByKind(service);

            const std::string curlFolder = "curl-" + tree;
            const std::string curl = curlCommand(curlFolder);
            start = Steady::now();
            if (std::system(curl.c_str()) != 0) {
                state.SkipWithError("curl's uploads failed");
                break;
            }
            curlTimes.push_back(secondsSince(start));
            std::cout << files << " files of 4 KiB, round " << round + 1 << ": cp -r into the encrypted folder "
                      << copied << " s, until every file is on the service " << mountTimes.back()
                      << " s (CPU of the service, daemon and client " << 1000 * cpu / files
                      << " ms a file); curl PUTs on one connection " << curlTimes.back() << " s\n  requests per file:";
            for (const auto& [kind, count] : kinds) {
                std::cout << " " << kind << " " << static_cast<double>(count) / files << ";";
            }
            std::cout << "\n";
        }
        if (static_cast<int>(curlTimes.size()) != rounds) break;
        const double throughMount = median(mountTimes);
        const double plain = median(curlTimes);
        copyTimes()[files] = CopyTimes{throughMount, plain};
        state.counters["mount_seconds"] = throughMount;
        state.counters["curl_seconds"] = plain;
        state.counters["mount_vs_curl"] = throughMount / plain;
        std::cout << files << " files of 4 KiB (median of " << rounds << "): the encrypted folder " << throughMount
                  << " s, curl " << plain << " s, " << throughMount / plain << "x (goal <= 10)\n";
    }
    daemon->stop();
}

BENCHMARK(BM_CopyIntoEncryptedFolder)->Arg(300)->Arg(3000)->Unit(benchmark::kSecond)->Iterations(1);

void reportGrowth() {
    const auto& times = copyTimes();
    const auto small = times.find(300);
    const auto large = times.find(3000);
    if (small == times.end() || large == times.end()) return;
    std::cout << "cp -r into an encrypted folder, 300 -> 3,000 files: the mount grows "
              << large->second.mount / small->second.mount << "x (goal <= 11), curl "
              << large->second.curl / small->second.curl << "x; mount over curl "
              << small->second.mount / small->second.curl << "x at 300, "
              << large->second.mount / large->second.curl << "x at 3,000 (goal <= 10)\n";
}

}  // namespace
}  // namespace nimbuscrate::benchmarks

int main(int argc, char** argv) {
    return nimbuscrate::benchmarks::runBenchmarksThenReport(argc, argv, nimbuscrate::benchmarks::reportGrowth);
}
