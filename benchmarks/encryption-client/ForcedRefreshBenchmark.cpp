// A forced refresh of an encrypted library of 20,000 records (10,000 nodes,
// 10,000 files, pages of 100) through the encryption client against the
// local service, and in the same run the same page requests sent by the curl
// command line and the snapshot build of the same records on as many threads
// as the client uses. Prints the refresh time against the sum of the two
// (goal: at most 1.2).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/BenchmarkSupport.h"
#include "platform/http/DevelopmentRoute.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/session/KeychainStore.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tools/localservice/AccountApi.h"
#include "tools/localservice/LocalService.h"

namespace {

using namespace nimbuscrate;
namespace localservice = nimbuscrate::localservice;
using nimbuscrate::benchmarks::secondsSince;
using nimbuscrate::testing::E2EERecordBuilder;

// The folder tree has two levels. Folders 0 to 9 sit under "root", and every later folder i sits
// under folder i % 10, so d437 lands under d7.
constexpr int kFolders = 1'000;
constexpr int kFiles = 10'000;
// Files below this index get both a file record and a listed node. Files from this index up keep
// only their file record, with its embedded generation reset.
constexpr int kFilesWithListedNode = 9'000;  // 1,000 folders + 9,000 file nodes = 10,000 nodes

// mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so the returned path names
// the directory that was created. A failure throws, which stops Setup from building on a missing
// root.
std::filesystem::path temporaryDirectory(const char* stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Both the client's snapshot build and this file's own snapshot calls use this count, so they
// compare on equal threads. It is at least 1 because hardware_concurrency may report 0.
std::size_t snapshotThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Members are initialized in declaration order. That order matters here: root must exist before
// store's initializer uses root / "secrets", and mapping must exist before the constructor hands
// *mapping to the client.
struct Setup {
    std::filesystem::path root = temporaryDirectory("nc-refresh-benchmark");
    std::unique_ptr<localservice::LocalService> service;
    KeychainStore store{KeychainStore::kSessionService, KeychainStore::kSessionAccount,
                        KeychainBackends::inDirectory(root / "secrets")};
    E2EERecordBuilder builder;
    E2EEJSON account;
    std::unique_ptr<MappingStore> mapping = MappingStore::unavailable();
    std::unique_ptr<E2EEClient> client;
    std::string token;
    // The records as the listings serve them, and the page URLs in order.
    std::vector<E2EEJSON> files;
    std::vector<E2EEJSON> nodes;
    std::vector<std::string> pageURLs;

    // The steps run in a required order. The service is routed before any request, and the library
    // is seeded before any listing is walked. The session is saved in store before the client
    // exists, because credentials.session reads it back. File pages are walked before node pages,
    // so pageURLs lists the file pages first.
    Setup() {
        service = std::make_unique<localservice::LocalService>(localservice::LocalService::Options{});
        DevelopmentRoute::set(service->address(), service->caCertificateFile().string());
        E2EERecordBuilder::AccountSpec spec;
        spec.mode = "required";
        account = builder.accountRecord(spec);
        service->accountApi().setAccount(account.canonicalString());
        seedLibrary();

        const auto issued = service->issueTokens();
        token = issued.accessToken;
        const DesktopSession session = DesktopSession::create(
            OAuthTokens{issued.accessToken, issued.refreshToken, Date::now().addingSeconds(3000)});
        store.save(bytesOf(session.toJSON()));
        KeychainStore(E2EEClient::kKeysService, *session.sessionID, KeychainBackends::inDirectory(root / "secrets"))
            .save(builder.keysBytes());

        E2EEClient::Credentials credentials;
        credentials.session = [this] { return store.loadSession(); };
        // The stop token is ignored and the same issued access token is always returned. Nothing
        // refreshes it during the run, and the curl benchmark sends this same token.
        credentials.token = [this](std::stop_token) { return token; };
        const std::filesystem::path secrets = root / "secrets";
        credentials.secret = [secrets](const std::string& service, const std::string& account)
            -> std::shared_ptr<E2EESecretStore> {
            return std::make_shared<KeychainStore>(service, account, KeychainBackends::inDirectory(secrets));
        };
        client = std::make_unique<E2EEClient>(E2EEClient::Services{HttpTransport::shared(), credentials, *mapping,
                                                                   Clock::system(), accountAPIURL(), root / "state",
                                                                   snapshotThreads()});
        collectPages("files", files);
        collectPages("nodes", nodes);
    }
    // Setup lives in a function-local static, so this removal of the temporary tree runs at
    // program exit; errors are ignored.
    ~Setup() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // 1,000 folders in ten top-level trees, 10,000 files below them, 9,000
    // of which carry a node record that the node listing holds too.
    void seedLibrary() {
        localservice::AccountApi& api = service->accountApi();
        api.setPageSize(100);
        for (int i = 0; i < kFolders; ++i) {
            E2EERecordBuilder::NodeSpec folder;
            folder.nodeId = "d" + std::to_string(i);
            folder.parentId = i < 10 ? "root" : "d" + std::to_string(i % 10);
            folder.name = "Folder " + std::to_string(i);
            api.putNode(builder.nodeRecord(folder).canonicalString());
        }
        for (int i = 0; i < kFiles; ++i) {
            E2EERecordBuilder::FileSpec spec;
            spec.nodeId = "f" + std::to_string(i);
            // File i goes into folder i % 1000, so f2345 lands in d345 and each folder ends up
            // with ten files.
            spec.parentId = "d" + std::to_string(i % kFolders);
            spec.revisionId = "r" + std::to_string(i);
            spec.name = "File " + std::to_string(i) + ".txt";
            if (i >= kFilesWithListedNode) spec.embeddedGeneration.reset();
            const E2EEJSON record = builder.fileRecord(spec);
            api.putFile(record.canonicalString());
            if (i < kFilesWithListedNode) {
                // The node put here is the one nested in the file record's manifest, so the node
                // listing holds the same node the file record carries.
                api.putNode(record.member("manifest").member("value").member("node").canonicalString());
            }
        }
    }

    // Walks one listing through the client's request core, keeping its
    // records and the URL of every page.
    void collectPages(const std::string& collection, std::vector<E2EEJSON>& records) {
        // An empty cursor asks for the first page. Each page's "next" becomes the following
        // cursor, and an empty "next" ends the walk. Each URL is recorded before its request, so
        // the last page is replayed by curl too.
        std::string cursor;
        for (;;) {
            const std::string path = "e2ee/" + collection + "?after=" + E2EEClient::encodedCursor(cursor);
            pageURLs.push_back(client->requestURL(path).string());
            const E2EEJSON page = client->requestJSON(path, "GET", std::nullopt);
            for (const E2EEJSON& item : *page.member("items").arrayValue()) records.push_back(item);
            cursor = *page.member("next").stringValue();
            if (cursor.empty()) return;
        }
    }
};

// The instance is built on the first call, which each benchmark makes before its timed loop.
// Seeding and the page walk are therefore never timed, and all four benchmarks share one service,
// client and record set.
Setup& setup() {
    static Setup instance;
    return instance;
}

// These are running totals over the timed iterations; main divides each by its run count to get a
// mean. If a benchmark is filtered out, its count stays 0 and main prints nothing.
double refreshSeconds = 0;
int refreshRuns = 0;
double curlSeconds = 0;
int curlRuns = 0;
double snapshotSeconds = 0;
int snapshotRuns = 0;

void BM_ForcedRefresh(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The refresh is also timed by hand with steady_clock so its mean can enter the ratio main
        // prints.
        s.client->refreshSnapshot(true);
        refreshSeconds += secondsSince(start);
        ++refreshRuns;
    }
    // This counter comes from the records gathered by Setup's walk, not from the refresh itself:
    // 10,000 files plus 10,000 nodes gives 20,000.
    state.counters["records"] = benchmark::Counter(static_cast<double>(s.files.size() + s.nodes.size()));
    state.counters["pages"] = benchmark::Counter(static_cast<double>(s.pageURLs.size()));
}

// The same page requests (with the token, the headers and one connection
// kept open, as the client does) by one curl process.
void BM_CurlCommandLinePages(benchmark::State& state) {
    Setup& s = setup();
    const std::filesystem::path config = s.root / "pages.curl";
    {
        std::ofstream out(config);
        // This writes one url/output pair per page into a config file that -K reads. A single curl
        // process then fetches every page and writes each body to /dev/null.
        for (const std::string& url : s.pageURLs) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
    // --connect-to sends the account API host's port 443 to the local service's address while
    // keeping the host name, and --cacert trusts the service's certificate. --fail turns an HTTP
    // error status into a nonzero exit.
    const std::string host = NIMBUSCRATE_ACCOUNT_API_HOST;
    const std::string command = "curl --silent --show-error --fail --http1.1 --connect-to " + host + ":443:" +
                                s.service->address() + " --cacert '" + s.service->caCertificateFile().string() +
                                "' -H 'Authorization: Bearer " + s.token +
                                "' -H 'Accept: application/json' -H 'User-Agent: Nimbuscrate-macOS/1.1' -K '" +
                                config.string() + "'";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int status = std::system(command.c_str());
        curlSeconds += secondsSince(start);
        ++curlRuns;
        // The time is added before the status check, so a failed run still enters the totals.
        if (status != 0) state.SkipWithError("curl failed");
    }
}

void BM_SnapshotOfTheSameRecords(benchmark::State& state) {
    Setup& s = setup();
    std::size_t items = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The build works on the records Setup already collected, so no fetching is timed. items
        // is kept after the loop for the counter.
        const auto snapshot = E2EELibrary::snapshot(s.builder.keys(), s.files, s.nodes, s.account, snapshotThreads());
        snapshotSeconds += secondsSince(start);
        ++snapshotRuns;
        items = snapshot.items.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["items"] = benchmark::Counter(static_cast<double>(items));
    state.counters["threads"] = benchmark::Counter(static_cast<double>(snapshotThreads()));
}

// The same build when an earlier one verified the same records (the next
// refresh of an unchanged library).
void BM_SnapshotOfKnownRecords(benchmark::State& state) {
    Setup& s = setup();
    // The untimed first build fills the cache, and every timed build reuses it. Compared with
    // BM_SnapshotOfTheSameRecords, the timings show what the cache saves.
    E2EELibrary::RecordCache known;
    (void)E2EELibrary::snapshot(s.builder.keys(), s.files, s.nodes, s.account, snapshotThreads(), &known);
    for (auto _ : state) {
        const auto snapshot =
            E2EELibrary::snapshot(s.builder.keys(), s.files, s.nodes, s.account, snapshotThreads(), &known);
        benchmark::DoNotOptimize(snapshot.items.size());
    }
    state.counters["known"] = benchmark::Counter(static_cast<double>(known.size()));
}

// Real time is used because the work runs on other threads and in a child process. Each benchmark
// keeps its own totals for main as well.
BENCHMARK(BM_ForcedRefresh)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlCommandLinePages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SnapshotOfTheSameRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SnapshotOfKnownRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // This prints the mean refresh against the sum of curl's mean and the snapshot's mean. For
    // example, 2.4 s against 0.8 s + 1.2 s gives 1.2. BM_SnapshotOfKnownRecords does not enter the
    // ratio.
    return nimbuscrate::benchmarks::runBenchmarksThenReport(argc, argv, [] {
        if (refreshRuns == 0 || curlRuns == 0 || snapshotRuns == 0) return;
        const double refresh = refreshSeconds / refreshRuns;
        const double curl = curlSeconds / curlRuns;
        const double snapshot = snapshotSeconds / snapshotRuns;
        std::printf(
            "forced refresh: %.3f s; curl page requests: %.3f s; snapshot: %.3f s on %zu threads\n"
            "refresh / (curl + snapshot): %.3f (goal: at most 1.2)\n",
            refresh, curl, snapshot, snapshotThreads(), refresh / (curl + snapshot));
    });
}
