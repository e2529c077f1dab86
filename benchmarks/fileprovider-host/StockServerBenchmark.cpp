// Programs' bulk writes into a plain drive served by a stock WebDAV server
// (Apache mod_dav by default; NIMBUSCRATE_BENCH_DAV=rclone for rclone serve
// webdav), through a mount of the real extension, until everything is on the
// server; against the same requests made by curl on one connection (a MKCOL
// of each folder, a PUT of each file):
//   - `tar x` of NIMBUSCRATE_BENCH_TAR_FILES files (5,000 by default) of
//     1 to 8 KiB in 50 folders;
//   - `git clone` of a repository of NIMBUSCRATE_BENCH_GIT_FILES files (500
//     by default) and 30 commits, packed with `git gc`; curl sends what the
//     same clone leaves on the local disk.
// Goal: the mount within 3x of curl. Each run prints both times and the
// server's requests by method.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "benchmarks/BenchmarkSupport.h"
#include "benchmarks/fileprovider-host/MountBenchmarkSupport.h"
#include "tests/support/DavServerFixture.h"

namespace nimbuscrate::benchmarks {
namespace {

using Steady = std::chrono::steady_clock;
using testing::DavServer;

int environmentCount(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

void runOrThrow(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

double timeCommand(const std::string& command) {
    const auto start = Steady::now();
    runOrThrow(command);
    return secondsSince(start);
}

DavServer::Kind serverKind() {
    const char* name = std::getenv("NIMBUSCRATE_BENCH_DAV");
    return name && std::string(name) == "rclone" ? DavServer::Kind::rclone : DavServer::Kind::apache;
}

// Requests in the server's log by method ("PUT 5000 MKCOL 50 ...").
std::string requestsByMethod(const std::string& log) {
    std::map<std::string, int> counts;
    for (const char* method : {"PROPFIND", "PUT", "MKCOL", "MOVE", "DELETE", "GET"}) {
        const std::string apacheForm = std::string("\"") + method + " ";
        const std::string rcloneForm = std::string(" ") + method + " ";
        std::size_t at = 0;
        while ((at = log.find(apacheForm, at)) != std::string::npos) ++counts[method], at += apacheForm.size();
        if (counts[method] == 0) {
            at = 0;
            while ((at = log.find(rcloneForm, at)) != std::string::npos) ++counts[method], at += rcloneForm.size();
        }
    }
    std::string text;
    for (const auto& [method, count] : counts) text += method + " " + std::to_string(count) + " ";
    return text;
}

// A stock server, the local service as identity provider, and the daemon
// with the drive mounted at root/home/Bench.
struct MountedStockDrive {
    explicit MountedStockDrive(const std::filesystem::path& benchRoot)
        : root(benchRoot),
          dav(serverKind()),
          service(localservice::LocalService::Options{root / "service", 0, std::nullopt}) {
        service.useForThisProcess();
        service.addDrive({"d1", "Bench", std::string("project"), dav.url()});
        trusted = dav.trustedWith(service.caCertificateFile());
        ::setenv("NIMBUSCRATE_DEV_CA_FILE", trusted.c_str(), 1);
        extension = std::make_unique<SignedInExtension>(service.issueTokens(), "d1", dav.url(), root / "client");
        daemon = mountedDaemon(root, *extension);
    }
    ~MountedStockDrive() {
        if (daemon) daemon->stop();
    }

    std::filesystem::path folder() const { return root / "home" / "Bench"; }

    bool drained() {
        std::promise<bool> sent;
        daemon->mountFor("bench")->waitForChanges(fp::kRootContainer,
                                                  [&](std::optional<fp::Error> error) { sent.set_value(!error); });
        return sent.get_future().get();
    }

    // One curl run on one connection: a MKCOL of each folder below `tree`
    // (parents first), then a PUT of each file, into the server's `target`.
    std::string curlCommand(const std::filesystem::path& tree, const std::string& target) {
        const auto config = root / (target + ".curl");
        std::ofstream out(config);
        bool first = true;
        const auto transfer = [&](const std::string& lines) {
            if (!first) out << "next\n";
            first = false;
            out << "cacert = \"" << trusted.string() << "\"\nhttp1.1\noutput = \"/dev/null\"\n" << lines;
        };
        transfer("request = \"MKCOL\"\nurl = \"" + dav.url() + "/" + target + "\"\n");
        std::vector<std::filesystem::path> folders;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
            (entry.is_directory() ? folders : files).push_back(entry.path().lexically_relative(tree));
        }
        std::sort(folders.begin(), folders.end());
        for (const auto& path : folders) {
            transfer("request = \"MKCOL\"\nurl = \"" + dav.url() + "/" + target + "/" + path.string() + "\"\n");
        }
        for (const auto& path : files) {
            transfer("upload-file = \"" + (tree / path).string() + "\"\nurl = \"" + dav.url() + "/" + target + "/" +
                     path.string() + "\"\n");
        }
        return "curl -sS --fail -K '" + config.string() + "'";
    }

    std::filesystem::path root;
    DavServer dav;
    localservice::LocalService service;
    std::filesystem::path trusted;
    std::unique_ptr<SignedInExtension> extension;
    std::unique_ptr<fp::host::HostDaemon> daemon;
};

std::filesystem::path freshRoot(const std::string& name) {
    const auto root = std::filesystem::temp_directory_path() / ("nc-stock-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

// `count` files of 1 to 8 KiB in 50 folders below `tree`.
void writeTree(const std::filesystem::path& tree, int count) {
    for (int index = 0; index < count; ++index) {
        const auto folder = tree / ("d" + std::to_string(index % 50));
        std::filesystem::create_directories(folder);
        std::string bytes(1024 + (index * 2654435761u) % 7168, '\0');
        for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 131 + index * 7) >> 3);
        std::ofstream(folder / ("f" + std::to_string(index) + ".dat"), std::ios::binary) << bytes;
    }
}

void report(benchmark::State& state, const std::string& what, double mount, double curl, MountedStockDrive& drive) {
    state.counters["mount_seconds"] = mount;
    state.counters["curl_seconds"] = curl;
    state.counters["mount_vs_curl"] = mount / curl;
    std::cout << what << " on " << DavServer::name(serverKind()) << ": mount " << mount << " s, curl " << curl
              << " s, ratio " << mount / curl << " (goal <= 3); server requests " << requestsByMethod(drive.dav.log())
              << "\n";
    // NIMBUSCRATE_BENCH_SERVER_LOG=1: the server's log, to see each file's requests in order.
    if (std::getenv("NIMBUSCRATE_BENCH_SERVER_LOG")) std::cout << drive.dav.log() << "\n";
}

void BM_TarExtract(benchmark::State& state) {
    if (!canMount()) return state.SkipWithError("needs root and /dev/fuse to mount");
    const int files = environmentCount("NIMBUSCRATE_BENCH_TAR_FILES", 5000);
    const auto root = freshRoot("tar");
    const RemovedAtEnd removed{root};
    writeTree(root / "source", files);
    runOrThrow("tar cf '" + (root / "tree.tar").string() + "' -C '" + (root / "source").string() + "' .");
    MountedStockDrive drive(root);
    if (!drive.daemon) return state.SkipWithError("could not mount the domain");
    for (auto _ : state) {
        const auto into = drive.folder() / "tar";
        std::filesystem::create_directories(into);
        const auto start = Steady::now();
        runOrThrow("tar xf '" + (root / "tree.tar").string() + "' -C '" + into.string() + "'");
        if (!drive.drained()) return state.SkipWithError("changes wait to be sent");
        const double mount = secondsSince(start);
        const double curl = timeCommand(drive.curlCommand(root / "source", "curl-tar"));
        report(state, "tar x of " + std::to_string(files) + " files", mount, curl, drive);
    }
}

void BM_GitClone(benchmark::State& state) {
    if (!canMount()) return state.SkipWithError("needs root and /dev/fuse to mount");
    const int files = environmentCount("NIMBUSCRATE_BENCH_GIT_FILES", 500);
    const auto root = freshRoot("git");
    const RemovedAtEnd removed{root};
    const auto repository = root / "repository";
    writeTree(repository, files);
    const std::string git = "git -c user.name=bench -c user.email=bench@localhost -C '" + repository.string() + "' ";
    runOrThrow(git + "init -q && " + git + "add -A && " + git + "commit -qm start");
    for (int commit = 1; commit < 30; ++commit) {
        std::ofstream(repository / "d0" / "f0.dat", std::ios::app) << "change " << commit << "\n";
        runOrThrow(git + "commit -qam 'change " + std::to_string(commit) + "'");
    }
    runOrThrow(git + "gc -q");
    runOrThrow("git clone -q '" + repository.string() + "' '" + (root / "local-clone").string() + "'");
    MountedStockDrive drive(root);
    if (!drive.daemon) return state.SkipWithError("could not mount the domain");
    for (auto _ : state) {
        const auto start = Steady::now();
        runOrThrow("git clone -q '" + repository.string() + "' '" + (drive.folder() / "clone").string() + "'");
        if (!drive.drained()) return state.SkipWithError("changes wait to be sent");
        const double mount = secondsSince(start);
        const double curl = timeCommand(drive.curlCommand(root / "local-clone", "curl-clone"));
        report(state, "git clone of " + std::to_string(files) + " files", mount, curl, drive);
    }
}

BENCHMARK(BM_TarExtract)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_GitClone)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace nimbuscrate::benchmarks

BENCHMARK_MAIN();
