// Cold reads of small files through a mounted drive, as a file manager, an
// editor or a search tool opens files it has not opened before: each of 300
// (and, in a second run, 3,000) encrypted files of 4 KiB in the encrypted
// folder "Private" and each of as many plain files of 4 KiB in the plain
// folder "Plain" of the same drive is opened and read once, one after the
// other, the two kinds in turn, through a mount served by the real
// extension and the real encryption client against the local service. Both
// folders are listed first, so the reads time the download and not the
// listing. Goal: the median cold read of an encrypted file at most 3 times
// that of a plain file, at both library sizes.
//
// The time of every read of both kinds and the requests the encrypted
// reads asked of the service per file are printed after the run.
// Needs root and /dev/fuse (the mount); skipped otherwise.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "benchmarks/BenchmarkSupport.h"
#include "benchmarks/fileprovider-host/MountBenchmarkSupport.h"
#include "platform/core/Random.h"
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
constexpr std::size_t kFileBytes = 4096;

// The contents of file `index` (no two alike).
std::string contentsOf(int index) {
    std::string contents(kFileBytes, '\0');
    for (std::size_t at = 0; at < contents.size(); ++at) {
        contents[at] = static_cast<char>((at * 131 + static_cast<std::size_t>(index) * 7) >> 3);
    }
    return contents;
}

// An encrypted account in mode "required" whose drive holds the encrypted
// folder "Private" with `files` encrypted files "f-<n>.bin" and the plain
// folder "Plain" with as many plain files of the same names and contents,
// mounted through the real extension with the real encryption client (the
// process's own settings: a snapshot build on every core).
struct ColdReadDrive {
    ColdReadDrive(const std::filesystem::path& root, int files)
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

        const std::filesystem::path davDrive = service.driveDirectory(kDrive);
        std::filesystem::create_directories(davDrive / "Plain");
        const std::filesystem::path plaintext = root / "plaintext";
        for (int index = 0; index < files; ++index) {
            const std::string name = "f-" + std::to_string(index) + ".bin";
            const std::string contents = contentsOf(index);
            std::ofstream(davDrive / "Plain" / name, std::ios::binary) << contents;

            E2EERecordBuilder::FileSpec spec;
            spec.nodeId = Uuid::random().lowerString();
            spec.revisionId = Uuid::random().lowerString();
            spec.parentId = kFolderNode;
            spec.name = name;
            spec.size = static_cast<std::int64_t>(contents.size());
            spec.mime = "application/octet-stream";
            spec.driveId = kDrive;
            spec.embeddedGeneration.reset();
            const E2EEJSON record = builder.fileRecord(spec);
            service.accountApi().putFile(record.canonicalString());
            std::ofstream(plaintext, std::ios::binary | std::ios::trunc) << contents;
            E2EECrypto::transformFile(plaintext, davDrive / *record.member("opaqueName").stringValue(),
                                      E2EECrypto::openFile(builder.keys(), record.member("manifest")), true);
        }
        std::filesystem::remove(plaintext);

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
        client = std::make_shared<E2EEClient>(std::move(services));
        fileServer = std::make_unique<OcisClient>(extension->store, extension->tokens,
                                                  OcisClient::Services{client, nullptr, &extension->mapping,
                                                                       extension->uploads});
    }

    fp::ExtensionFactory factory() {
        FileProviderExtension::Services services{std::make_shared<OcisFileServer>(*fileServer), client,
                                                 &extension->mapping, extension->uploads};
        return [services](fp::ExtensionEnvironment environment) -> fp::ExtensionPtr {
            return FileProviderExtension::make(std::move(environment), services);
        };
    }

    localservice::LocalService service;
    E2EERecordBuilder builder;
    std::unique_ptr<SignedInExtension> extension;
    std::shared_ptr<E2EEClient> client;
    std::unique_ptr<OcisClient> fileServer;
};

// Opens, reads and closes a file; the seconds it took. Throws unless the
// bytes are `expected`.
double timeRead(const std::filesystem::path& path, const std::string& expected) {
    const auto start = Steady::now();
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw std::runtime_error("cannot open " + path.string());
    std::string got;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            ::close(descriptor);
            throw std::runtime_error("read failed on " + path.string());
        }
        if (count == 0) break;
        got.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    const double elapsed = secondsSince(start);
    if (got != expected) throw std::runtime_error("wrong bytes read from " + path.string());
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double sum(const std::vector<double>& values) {
    double total = 0;
    for (const double value : values) total += value;
    return total;
}

// What the encrypted reads asked of the service, by method and first path segments.
std::map<std::string, std::size_t> requestsByKind(localservice::LocalService& service) {
    std::map<std::string, std::size_t> kinds;
    for (const auto& request : service.requests().all()) {
        const std::string& path = request.path;
        std::string kind = request.method + " ";
        if (const std::size_t e2ee = path.find("/e2ee/"); e2ee != std::string::npos) {
            kind += path.substr(e2ee, path.find('?') == std::string::npos ? std::string::npos : path.find('?') - e2ee);
        } else if (path.ends_with(".nbenc")) {
            kind += "encrypted blob";
        } else {
            kind += path.substr(0, path.find('/', 1));
        }
        ++kinds[kind];
    }
    return kinds;
}

void BM_ColdReadOfSmallFiles(benchmark::State& state) {
    if (!canMount()) {
        state.SkipWithError("needs root and /dev/fuse to mount");
        return;
    }
    const int files = static_cast<int>(state.range(0));
    const auto root =
        std::filesystem::path("/tmp") / ("fpcold-" + std::to_string(::getpid()) + "-" + std::to_string(files));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "home");
    const RemovedAtEnd removed{root};

    ColdReadDrive drive(root, files);
    const auto daemon = mountedDaemon(root, drive.factory());
    if (!daemon) {
        state.SkipWithError("could not mount the domain");
        return;
    }
    const auto mountpoint = root / "home" / "Bench";

    for (auto _ : state) {
        // The folders are listed before the reads (as a file manager shows
        // them before anything is opened).
        if (std::system(("ls -l '" + (mountpoint / "Private").string() + "' '" + (mountpoint / "Plain").string() +
                         "' > /dev/null")
                            .c_str()) != 0) {
            state.SkipWithError("could not list the folders");
            break;
        }
        std::vector<double> encrypted, plain;
        std::size_t encryptedRequests = 0;
        std::map<std::string, std::size_t> kinds;
        try {
            for (int index = 0; index < files; ++index) {
                const std::string name = "f-" + std::to_string(index) + ".bin";
                const std::string expected = contentsOf(index);
                plain.push_back(timeRead(mountpoint / "Plain" / name, expected));
                drive.service.requests().clear();
                encrypted.push_back(timeRead(mountpoint / "Private" / name, expected));
                for (const auto& [kind, count] : requestsByKind(drive.service)) {
                    kinds[kind] += count;
                    encryptedRequests += count;
                }
            }
        } catch (const std::exception& error) {
            std::cout << error.what() << "\n";
            state.SkipWithError("a read failed");
            break;
        }
        const double encryptedMedian = median(encrypted);
        const double plainMedian = median(plain);
        state.counters["encrypted_median_ms"] = 1000 * encryptedMedian;
        state.counters["plain_median_ms"] = 1000 * plainMedian;
        state.counters["encrypted_vs_plain"] = encryptedMedian / plainMedian;
        std::cout << files << " cold reads of 4 KiB files: encrypted median " << 1000 * encryptedMedian
                  << " ms (first " << 1000 * encrypted.front() << " ms, slowest "
                  << 1000 * *std::max_element(encrypted.begin(), encrypted.end()) << " ms, all " << sum(encrypted)
                  << " s); plain median " << 1000 * plainMedian << " ms (first " << 1000 * plain.front()
                  << " ms, slowest " << 1000 * *std::max_element(plain.begin(), plain.end()) << " ms, all "
                  << sum(plain) << " s); encrypted over plain " << encryptedMedian / plainMedian << "x (goal <= 3)\n"
                  << "  requests per encrypted read (" << static_cast<double>(encryptedRequests) / files << "):";
        for (const auto& [kind, count] : kinds) std::cout << " " << kind << " " << static_cast<double>(count) / files << ";";
        std::cout << "\n";
    }
    daemon->stop();
}

BENCHMARK(BM_ColdReadOfSmallFiles)->Arg(300)->Arg(3000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace nimbuscrate::benchmarks

BENCHMARK_MAIN();
