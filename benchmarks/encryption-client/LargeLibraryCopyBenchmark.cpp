// Cost per file as the encrypted library grows: `cp -r` of 300 and of
// 3,000 files of 4 KiB into an encrypted folder of a mounted drive (the real
// extension and encryption client) whose library already holds 30,000
// encrypted files made on the service's side, against the same copy into an
// empty library and against as many curl PUTs on one connection; and one
// `mv` and one `rm` of a file there against the same in an empty library.
// Each is timed until the mount has nothing left to send.
// Goals: the copy at most 10x curl at both sizes, its time per file within
// 1.5x of the empty library's; mv and rm within 3x of the empty library's.
// Needs root and /dev/fuse (the mount); skipped otherwise.
#include <benchmark/benchmark.h>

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

constexpr const char* kDrive = "bench";
constexpr const char* kFolderNode = "private";
constexpr std::uintmax_t kFileBytes = 4096;
// Seeded as 300 archive folders of 100 files each.
constexpr int kLargeLibrary = 30'000;

// The drive of an encrypted account in mode "required", mounted through the
// real extension with the real encryption client (the process's own
// settings: a snapshot build on every core), with one encrypted folder
// "Private" at the top.
struct EncryptedDrive {
    // The library is seeded before SignedInExtension and the client are made, so the client's
    // first view is of a full library. The keys are saved under the extension's session ID before
    // the client exists.
    EncryptedDrive(const std::filesystem::path& root, int libraryFiles)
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
        seedLibrary(libraryFiles);

        extension = std::make_unique<SignedInExtension>(service, kDrive, root);
        const std::filesystem::path secrets = root / "secrets";
        // The keys go into the same "secrets" directory that credentials.secret opens, under the
        // session the client loads.
        KeychainStore(E2EEClient::kKeysService, *extension->store.loadSession()->sessionID,
                      KeychainBackends::inDirectory(secrets))
            .save(builder.keysBytes());
        E2EEClient::Credentials credentials;
        credentials.session = [this] { return extension->store.loadSession(); };
        // Unlike a fixed token, this asks the extension's token source each time and passes along
        // the client's stop token.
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
        // The client is shared because both the OcisClient and the extension services returned by
        // factory() hold it.
        client = std::make_shared<E2EEClient>(std::move(services));
        files = std::make_unique<OcisClient>(extension->store, extension->tokens,
                                             OcisClient::Services{client, nullptr, &extension->mapping,
                                                                  extension->uploads});
    }

    // libraryFiles encrypted files made on the service's side, 100 to a
    // folder, beside "Private", each with its node listed too.
    void seedLibrary(int libraryFiles) {
        localservice::AccountApi& api = service.accountApi();
        api.setPageSize(100);
        // This makes one folder for each started hundred. 30,000 files give folders a0 to a299,
        // 250 would give three, and 0 gives none, which is the empty library.
        for (int folderIndex = 0; folderIndex * 100 < libraryFiles; ++folderIndex) {
            E2EERecordBuilder::NodeSpec folder;
            folder.nodeId = "a" + std::to_string(folderIndex);
            folder.name = "Archive " + std::to_string(folderIndex);
            folder.driveId = kDrive;
            api.putNode(builder.nodeRecord(folder).canonicalString());
        }
        for (int i = 0; i < libraryFiles; ++i) {
            E2EERecordBuilder::FileSpec spec;
            spec.nodeId = "f" + std::to_string(i);
            // File i goes into folder i / 100, so f12345 lands in a123.
            spec.parentId = "a" + std::to_string(i / 100);
            spec.revisionId = "r" + std::to_string(i);
            spec.name = "File " + std::to_string(i) + ".txt";
            spec.driveId = kDrive;
            const E2EEJSON record = builder.fileRecord(spec);
            api.putFile(record.canonicalString());
            api.putNode(record.member("manifest").member("value").member("node").canonicalString());
        }
    }

    fp::ExtensionFactory factory() {
        FileProviderExtension::Services services{std::make_shared<OcisFileServer>(*files), client,
                                                 &extension->mapping, extension->uploads};
        // The lambda captures services by value, so every extension made from this factory shares
        // one file server, client, mapping and upload state.
        return [services](fp::ExtensionEnvironment environment) -> fp::ExtensionPtr {
            return FileProviderExtension::make(std::move(environment), services);
        };
    }

    // The encrypted file revisions the service holds.
    std::size_t revisionsOnService() const {
        std::size_t count = 0;
        std::error_code error;
        // The scan covers the drive directory's top level only, with no recursion. If the
        // directory cannot be opened, the error_code form yields an end iterator and the count is
        // 0. Callers use the difference from a count taken before.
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
    // Each request takes the first fragment that matches, in the order below, so a path holding
    // both "/uploads" and "/parts" counts as uploads/parts. Any other path is keyed by its first
    // segment, so "/dav/x" becomes "/dav"; a path with no second slash is kept whole.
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
            // A PUT whose path matched none of the fragments above but does hold "/uploads" counts
            // as an upload part.
            kind += request.method == "PUT" ? "part" : "uploads";
        } else {
            kind += path.substr(0, path.find('/', 1));
        }
        ++kinds[kind];
    }
    return kinds;
}

// A mounted encrypted drive with a library of `libraryFiles`, its snapshot
// read once before anything is timed (as a running daemon has it).
struct MountedLibrary {
    // Members are set in declaration order. The comma expression in removed's initializer empties
    // root and recreates "home" before yielding root. Only then do drive and daemon write into it.
    MountedLibrary(const std::string& name, int libraryFiles)
        : root(std::filesystem::path("/tmp") / ("fplib-" + std::to_string(::getpid()) + "-" + name)),
          removed{(std::filesystem::remove_all(root), std::filesystem::create_directories(root / "home"), root)},
          drive(root, libraryFiles),
          daemon(mountedDaemon(root, drive.factory())) {
        // On a failed mount, mount stays null and folder stays empty. Callers check daemon before
        // using either.
        if (!daemon) return;
        mount = daemon->mountFor(kDrive);
        folder = root / "home" / "Bench" / "Private";
        std::error_code ignored;
        (void)std::filesystem::directory_iterator(folder, ignored);  // the first listing reads the library
    }
    // The daemon stops in the destructor body, which runs before drive and removed are destroyed.
    ~MountedLibrary() {
        if (daemon) daemon->stop();
    }

    // Seconds until the mount has nothing left to send; false on an error.
    bool drained() {
        // This blocks until waitForChanges on the root container calls back, and returns true when
        // no error arrives. The callback captures sent by reference, and the blocking get keeps
        // sent alive until the callback has set it.
        std::promise<std::optional<fp::Error>> sent;
        mount->waitForChanges(fp::kRootContainer, [&](std::optional<fp::Error> error) { sent.set_value(error); });
        return !sent.get_future().get();
    }

    std::filesystem::path root;
    RemovedAtEnd removed;
    EncryptedDrive drive;
    std::unique_ptr<fp::host::HostDaemon> daemon;
    fp::host::DomainMount* mount = nullptr;
    std::filesystem::path folder;
};

// The median works on a sorted copy. An odd count takes the middle value, so {3,1,2} gives 2; an
// even count averages the two middle values, so {4,1,3,2} gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Results by (what, files, library) for the report.
std::map<std::tuple<std::string, int, int>, double>& results() {
    // Results are keyed by kind ("copy", "curl", "mv" or "rm"), number of files and library size.
    // mv and rm always use 1 as the number of files.
    static std::map<std::tuple<std::string, int, int>, double> values;
    return values;
}

void BM_CopyIntoLibrary(benchmark::State& state) {
    if (!canMount()) {
        state.SkipWithError("needs root and /dev/fuse to mount");
        return;
    }
    const int files = static_cast<int>(state.range(0));
    const int library = static_cast<int>(state.range(1));
    // Each argument pair gets its own directory, service, library and mount, all set up before the
    // timed loop.
    MountedLibrary mounted("copy-" + std::to_string(files) + "-" + std::to_string(library), library);
    if (!mounted.daemon) {
        state.SkipWithError("could not mount the domain");
        return;
    }
    const auto source = mounted.root / "tree";
    writeSmallFiles(source, files, kFileBytes);
    localservice::LocalService& service = mounted.drive.service;
    // Three rounds run at 300 files and one at 3,000. Every round copies into a new folder, so
    // later rounds copy into a library that earlier rounds, and curl, have grown.
    const int rounds = files <= 300 ? 3 : 1;
    for (auto _ : state) {
        std::vector<double> mountTimes, curlTimes;
        for (int round = 0; round < rounds; ++round) {
            const std::string tree = "tree-" + std::to_string(round);
            const std::size_t before = mounted.drive.revisionsOnService();
            // Clearing the log here means the request counts printed per file cover only this copy
            // and its drain.
            service.requests().clear();
            auto start = Steady::now();
            // The timer spans the cp and the drain, so the mount's time includes sending every
            // file to the service.
            if (std::system(("cp -r '" + source.string() + "' '" + (mounted.folder / tree).string() + "'").c_str()) !=
                    0 ||
                !mounted.drained()) {
                state.SkipWithError("the copy failed");
                return;
            }
            mountTimes.push_back(secondsSince(start));
            // Exactly files new revisions must arrive; any other count skips the benchmark.
            if (mounted.drive.revisionsOnService() - before != static_cast<std::size_t>(files)) {
                state.SkipWithError("the files did not all arrive");
                return;
            }
            // Requests are tallied before curl runs, so curl's PUTs never enter the per-file
            // counts.
            const auto kinds = requestsByKind(service);
            // curl writes into its own "curl-" folder with the extension's access token, so it
            // does not collide with the mount's tree.
            const std::string curl = curlPutsCommand(service, kDrive, mounted.root, source, files, "curl-" + tree,
                                                     mounted.drive.extension->issued.accessToken);
            start = Steady::now();
            if (std::system(curl.c_str()) != 0) {
                state.SkipWithError("curl's uploads failed");
                return;
            }
            curlTimes.push_back(secondsSince(start));
            std::cout << files << " files into a library of " << library << ", round " << round + 1 << ": "
                      << mountTimes.back() << " s (" << 1000 * mountTimes.back() / files << " ms a file), curl "
                      << curlTimes.back() << " s\n  requests per file:";
            for (const auto& [kind, count] : kinds) std::cout << " " << kind << " " << double(count) / files << ";";
            std::cout << std::endl;
        }
        // With three rounds this takes the middle time; with one round it takes that round's time.
        const double throughMount = median(mountTimes);
        const double plain = median(curlTimes);
        results()[{"copy", files, library}] = throughMount;
        results()[{"curl", files, library}] = plain;
        state.counters["mount_seconds"] = throughMount;
        state.counters["curl_seconds"] = plain;
        state.counters["mount_vs_curl"] = throughMount / plain;
    }
}

// One mv (a rename in the encrypted folder), then one rm of the same file,
// each timed until sent; the median of five.
void BM_MoveAndRemoveInLibrary(benchmark::State& state) {
    if (!canMount()) {
        state.SkipWithError("needs root and /dev/fuse to mount");
        return;
    }
    const int library = static_cast<int>(state.range(0));
    MountedLibrary mounted("mvrm-" + std::to_string(library), library);
    if (!mounted.daemon) {
        state.SkipWithError("could not mount the domain");
        return;
    }
    // Five files are each renamed and then removed once, which gives five times for each median.
    constexpr int kTimes = 5;
    const auto source = mounted.root / "tree";
    writeSmallFiles(source, kTimes, kFileBytes);
    const auto folder = mounted.folder / "moved";
    // The files are copied in and drained before timing, so the timed mv and rm act on files
    // already on the service.
    if (std::system(("cp -r '" + source.string() + "' '" + folder.string() + "'").c_str()) != 0 ||
        !mounted.drained()) {
        state.SkipWithError("the copy failed");
        return;
    }
    std::vector<std::filesystem::path> names;
    // The names come from the mounted folder, in whatever order directory_iterator gives.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path());
    for (auto _ : state) {
        std::vector<double> moves, removals;
        for (const auto& name : names) {
            // The rename stays in the same folder and only appends ".moved" to the name.
            const auto renamed = name.parent_path() / (name.filename().string() + ".moved");
            auto start = Steady::now();
            std::error_code error;
            std::filesystem::rename(name, renamed, error);
            if (error || !mounted.drained()) {
                state.SkipWithError("mv failed");
                return;
            }
            moves.push_back(secondsSince(start));
            start = Steady::now();
            // remove returns false when nothing was removed, and that also counts as a failure.
            if (!std::filesystem::remove(renamed, error) || error || !mounted.drained()) {
                state.SkipWithError("rm failed");
                return;
            }
            removals.push_back(secondsSince(start));
        }
        results()[{"mv", 1, library}] = median(moves);
        results()[{"rm", 1, library}] = median(removals);
        state.counters["mv_seconds"] = median(moves);
        state.counters["rm_seconds"] = median(removals);
    }
}

// Each copy size is run into an empty library and into the 30,000-file one. Iterations(1) means
// the rounds inside give the medians.
BENCHMARK(BM_CopyIntoLibrary)
    ->Args({300, 0})
    ->Args({300, kLargeLibrary})
    ->Args({3000, 0})
    ->Args({3000, kLargeLibrary})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_MoveAndRemoveInLibrary)->Arg(0)->Arg(kLargeLibrary)->Unit(benchmark::kMillisecond)->Iterations(1);

void report() {
    auto& r = results();
    // A size is skipped unless all three results exist. curl's time is taken from the
    // large-library run. Both copies move the same number of files, so their time ratio is the
    // per-file ratio: 4.5 s against 3.6 s gives 1.25x.
    for (const int files : {300, 3000}) {
        const auto empty = r.find({"copy", files, 0});
        const auto large = r.find({"copy", files, kLargeLibrary});
        const auto curl = r.find({"curl", files, kLargeLibrary});
        if (empty == r.end() || large == r.end() || curl == r.end()) continue;
        std::cout << files << " files: " << large->second << " s into " << kLargeLibrary << " files, "
                  << empty->second << " s into an empty library: per file " << large->second / empty->second
                  << "x (goal <= 1.5); " << large->second / curl->second << "x curl (goal <= 10)\n";
    }
    // Times are printed in milliseconds, so 0.12 s shows as 120 ms. The ratio compares the same
    // single-file operation in both libraries.
    for (const char* what : {"mv", "rm"}) {
        const auto empty = r.find({what, 1, 0});
        const auto large = r.find({what, 1, kLargeLibrary});
        if (empty == r.end() || large == r.end()) continue;
        std::cout << what << " of one file: " << 1000 * large->second << " ms in " << kLargeLibrary << " files, "
                  << 1000 * empty->second << " ms in an empty library: " << large->second / empty->second
                  << "x (goal <= 3)\n";
    }
}

}  // namespace
}  // namespace nimbuscrate::benchmarks

// The benchmarks run first and the report follows, so report() sees every result they stored.
int main(int argc, char** argv) {
    return nimbuscrate::benchmarks::runBenchmarksThenReport(argc, argv, nimbuscrate::benchmarks::report);
}
