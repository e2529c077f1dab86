// The single-device workload on a plain drive, served by the local service
// and by stock WebDAV servers (Apache mod_dav, rclone serve webdav) on
// 127.0.0.1: servers without file ids, where every move changes an item's
// identifier, that keep their own times. The daemon program
// runs the drive; with kills it is killed (SIGKILL) at seeded points and
// started again. After every step the mount shows what a plain folder given
// the same calls shows, and no call fails that the plain folder takes; once
// everything is sent, the server's own folder holds exactly that.
//
// The workload is not in the suite yet (see its instantiation); by hand it
// takes seed 1 on each server with and without kills;
// NIMBUSCRATE_WORKLOAD_SEEDS, NIMBUSCRATE_WORKLOAD_STEPS (40 by
// default) and NIMBUSCRATE_WORKLOAD_KILL_EVERY (20 by default) choose a
// larger run.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/fileprovider/host-end-to-end/ProgramEndToEndFixture.h"
#include "tests/fileprovider/host-end-to-end/WorkloadSteps.h"
#include "tests/fileprovider/host-end-to-end/WorkloadSupport.h"
#include "tests/support/DavServerFixture.h"

namespace nimbuscrate::testing {
namespace {

enum class Server { localService, apache, rclone };
enum class Kills { none, seeded };
using WorkloadCase = std::tuple<Server, Kills, unsigned>;

const char* nameOf(Server server) {
    static const char* names[] = {"LocalService", "Apache", "Rclone"};
    return names[static_cast<int>(server)];
}

// The daemon program running a plain drive of a server, killed and started
// again as a test asks.
class StockServerProgram : public ProgramEndToEnd {
protected:
    void startOn(Server server) {
        if (IsSkipped()) return;
        if (!std::filesystem::exists(program("tools/devsession/nimbuscrate-dev-session"))) {
            GTEST_SKIP() << "needs the development session tool";
        }
        if (server != Server::localService) {
            dav_ = std::make_unique<DavServer>(server == Server::apache ? DavServer::Kind::apache
                                                                        : DavServer::Kind::rclone);
            useDavServer(*dav_);
        }
        programLog_ = root_ / "program.log";
        startProgramWithDomain();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] { return std::filesystem::is_directory(folder()); })) << programLog();
    }

    void TearDown() override {
        if (root_.empty()) return HostEndToEnd::TearDown();
        stopProgram(SIGTERM);
        run("fusermount3 -uz '" + folder().string() + "' 2>/dev/null");
        ProgramEndToEnd::TearDown();
        dav_.reset();
    }

    // Killed at once, the mount left behind taken away, and started again.
    void killAndRestart() {
        stopProgram(SIGKILL);
        run("fusermount3 -uz '" + folder().string() + "' 2>/dev/null");
        startProgram();
        ASSERT_TRUE(eventually([&] { return ::access((folder() / ".").c_str(), F_OK) == 0 && mountedNow(); }))
            << programLog();
    }

    bool mountedNow() {
        return run("mountpoint -q '" + folder().string() + "'") == 0;
    }

    std::string programLog(std::size_t lines = 60) {
        const std::string text = readFile(root_ / "program.log");
        std::size_t start = text.size();
        for (std::size_t count = 0; start > 0 && count <= lines; --start) count += text[start - 1] == '\n';
        return "program log (last lines):\n" + text.substr(start);
    }

    std::string serverLog() {
        if (!dav_) {
            std::string text = "service requests:\n";
            for (const auto& request : service_.requests().matching("", "/dav/")) {
                text += "  " + request.method + " " + request.path + " " + request.header("Destination") + "\n";
            }
            return text;
        }
        const std::string log = dav_->log();
        return "server log (end):\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }

    // What the server holds, as its own folder shows it.
    std::filesystem::path serverFolder() const { return dav_ ? dav_->root() : drive_; }

    // Waits until every change is sent; false (with what waits in `said`)
    // when they are not within the time.
    bool everythingSent(std::string& said) {
        const std::string command = "timeout 150 " + program("platform/fileprovider/host/nimbuscrate-fpctl") +
                                    " --socket '" + socket() + "' ";
        const std::filesystem::path out = root_ / "fpctl.txt";
        const bool sent = run(command + "wait nimbuscrate > '" + out.string() + "' 2>&1") == 0;
        if (!sent) run(command + "unsent nimbuscrate >> '" + out.string() + "' 2>&1");
        said = readFile(out);
        return sent;
    }

    std::unique_ptr<DavServer> dav_;
};

class StockServerWorkload : public StockServerProgram, public ::testing::WithParamInterface<WorkloadCase> {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        startOn(std::get<0>(GetParam()));
    }
};

TEST_P(StockServerWorkload, EveryChangeReachesTheServer) {
    const auto [server, kills, seed] = GetParam();
    const int steps = environmentNumber("NIMBUSCRATE_WORKLOAD_STEPS", 40);
    const int killEvery = kills == Kills::seeded ? environmentNumber("NIMBUSCRATE_WORKLOAD_KILL_EVERY", 20) : 0;
    const std::filesystem::path reference = root_ / "reference";
    std::filesystem::create_directories(reference);
    StepChooser chooser(seed);
    StepRun stepRun;
    runSteps(chooser, steps, killEvery, reference, folder(), [&] { killAndRestart(); },
             [&] { return programLog() + serverLog(); }, stepRun);
    if (HasFatalFailure()) return;
    const std::string& history = stepRun.history;
    const int killed = stepRun.kills;

    std::string said;
    ASSERT_TRUE(everythingSent(said)) << "changes wait to be sent after " << killed << " kills:\n"
                                      << said << history << programLog(200);
    const std::string differ = differences(treeOf(reference), treeOf(serverFolder()));
    EXPECT_EQ(differ, "") << "the server differs after " << steps << " steps and " << killed << " kills\n"
                          << history << programLog(200) << serverLog();
    std::cout << nameOf(server) << " seed " << seed << ": " << steps << " steps, " << killed << " kills\n";
}

std::vector<WorkloadCase> workloadCases(Kills kills) {
    std::vector<WorkloadCase> cases;
    for (const auto server : {Server::localService, Server::apache, Server::rclone}) {
        for (const unsigned seed : workloadSeeds("1")) cases.emplace_back(server, kills, seed);
    }
    return cases;
}

std::string workloadName(const ::testing::TestParamInfo<WorkloadCase>& info) {
    return std::string(nameOf(std::get<0>(info.param))) + (std::get<1>(info.param) == Kills::seeded ? "Kills" : "") +
           std::to_string(std::get<2>(info.param));
}

// Left out of the suite (run them with --gtest_also_run_disabled_tests):
// they do not pass reliably yet, with kills or without.
//   - Without kills, three runs side by side, one to three runs in 120 fail
//     (40 seeds on each server), none of them when run alone: on Apache and
//     rclone a file renamed, changed and removed while its requests run
//     can show again for a moment under a name it had, unreadable; on
//     Apache a truncate of a file whose create is being answered showed the
//     size the create sent; on rclone a mkdir in a folder whose move runs
//     failed (ENETUNREACH): the folder was listed at its old path, which
//     rclone answers with 500.
//   - With kills: on rclone a kill leaves behind the hidden names creates
//     and the conditions' probe go up under ("._nimbuscrate-..."); on Apache
//     a file created and removed at once can have its removal refused as
//     changed; on every server a folder's removal can be refused for a
//     create inside it that the server finished after the kill, before the
//     restarted host found its item.
std::vector<WorkloadCase> allWorkloadCases() {
    std::vector<WorkloadCase> cases = workloadCases(Kills::none);
    for (const auto& killed : workloadCases(Kills::seeded)) cases.push_back(killed);
    return cases;
}
INSTANTIATE_TEST_SUITE_P(DISABLED_Servers, StockServerWorkload, ::testing::ValuesIn(allWorkloadCases()), workloadName);

// A folder's move that the server made and whose answer a kill lost, on a
// server whose identifiers are paths: started again, the host finds the
// folder where it went, and shows it with what it holds.
class FolderMoveLostToAKill : public StockServerProgram {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        service_.plainWebDav(true);
        startOn(Server::localService);
    }
};

TEST_F(FolderMoveLostToAKill, TheFolderShowsWhereItWentWithWhatItHolds) {
    ASSERT_EQ(::mkdir((folder() / "d18").c_str(), 0755), 0);
    writeFile(folder() / "d18" / "f10", "ten");
    writeFile(folder() / "d18" / "f12", "twelve");
    std::string said;
    ASSERT_TRUE(everythingSent(said)) << said << programLog();

    auto reply = service_.holdReply(localservice::Route{"MOVE", "", "/dav/"});
    ASSERT_EQ(::rename((folder() / "d18").c_str(), (folder() / "d19").c_str()), 0);
    ASSERT_TRUE(reply->waitForArrivals(1, std::chrono::seconds(30))) << programLog();
    ASSERT_TRUE(std::filesystem::exists(drive_ / "d19" / "f10"));
    // Written in the moved folder: its create goes after the move.
    writeFile(folder() / "d19" / "f15", "fifteen");
    stopProgram(SIGKILL);
    service_.clearFaults();
    run("fusermount3 -uz '" + folder().string() + "' 2>/dev/null");
    startProgram();
    ASSERT_TRUE(eventually([&] { return ::access((folder() / ".").c_str(), F_OK) == 0 && mountedNow(); }))
        << programLog();

    ASSERT_TRUE(everythingSent(said)) << said << programLog() << serverLog();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "d18"));
    EXPECT_EQ(readFile(drive_ / "d19" / "f10"), "ten");
    EXPECT_TRUE(eventually([&] { return ::access((folder() / "d19" / "f12").c_str(), F_OK) == 0; }))
        << programLog() << serverLog();
    EXPECT_EQ(readFile(folder() / "d19" / "f10"), "ten");
    EXPECT_EQ(readFile(folder() / "d19" / "f15"), "fifteen");
    EXPECT_EQ(readFile(drive_ / "d19" / "f15"), "fifteen");
    EXPECT_FALSE(std::filesystem::exists(folder() / "d18"));
}

// The daemon killed after the server took a file's new contents and before
// their answer came (the service holds the reply of the upload it stored):
// started again, the host meets a version it never saw answered. That
// version is this device's own: what comes after goes over it, and no
// conflicted copy is made.
class AnswerLostToAKill : public StockServerProgram {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        startOn(Server::localService);
    }
};

TEST_F(AnswerLostToAKill, TheServersNewVersionIsThisDevicesOwn) {
    // How the upload that goes again after the restart fares until the
    // step after the restart is done: it may meet the server's version at
    // once, fail for a while (the step then meets the file still unsent),
    // or wait at the service (the step comes while it runs).
    enum class Resend { free, failing, held };
    struct Case {
        const char* what;
        Resend resend;
        // What is done on the mount after the restart; the contents the
        // server ends with (none: no file of the name).
        std::function<void(const std::filesystem::path&)> after;
        std::optional<std::string> ends;
    };
    const std::string first = randomBytes(300, 1);
    const std::string sent = randomBytes(4370, 2);
    const std::string later = randomBytes(11330, 3);
    const auto writeLater = [&](const std::filesystem::path& path) { writeFile(path, later); };
    const auto remove = [](const std::filesystem::path& path) { std::filesystem::remove(path); };
    const std::vector<Case> cases = {
        {"left as it is", Resend::free, [](const std::filesystem::path&) {}, sent},
        {"written again", Resend::free, writeLater, later},
        {"written again while its upload fails", Resend::failing, writeLater, later},
        {"removed while its upload fails", Resend::failing, remove, std::nullopt},
        {"removed while its upload waits at the service", Resend::held, remove, std::nullopt},
    };
    const localservice::Route put{"PUT", "", "/dav/"};
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& row = cases[index];
        SCOPED_TRACE(row.what);
        const std::string name = "f" + std::to_string(index) + ".bin";
        writeFile(folder() / name, first);
        std::string said;
        ASSERT_TRUE(everythingSent(said)) << said << programLog();
        ASSERT_EQ(readFile(drive_ / name), first);

        auto reply = service_.holdReply(put);
        writeFile(folder() / name, sent);
        ASSERT_TRUE(reply->waitForArrivals(1, std::chrono::seconds(30))) << programLog();
        // Stored, its answer not given: the daemon ends before it comes.
        ASSERT_EQ(readFile(drive_ / name), sent);
        stopProgram(SIGKILL);
        service_.clearFaults();
        // Every request about the file fails (its version's check too).
        const std::string path = davRequests("PUT").back().path;
        std::shared_ptr<localservice::HoldGate> held;
        if (row.resend == Resend::failing) service_.overrideStatus({"", "", path}, 503, 1000, "unavailable", "text/plain");
        if (row.resend == Resend::held) held = service_.hold(put);
        const auto asked = service_.requests().matching("", path).size();
        run("fusermount3 -uz '" + folder().string() + "' 2>/dev/null");
        startProgram();
        ASSERT_TRUE(eventually([&] { return ::access((folder() / ".").c_str(), F_OK) == 0 && mountedNow(); }))
            << programLog();
        if (row.resend == Resend::failing) {
            ASSERT_TRUE(eventually([&] { return service_.requests().matching("", path).size() > asked; }))
                << programLog();
        }
        if (held) {
            ASSERT_TRUE(held->waitForArrivals(1, std::chrono::seconds(30))) << programLog();
        }

        row.after(folder() / name);
        service_.clearFaults();
        ASSERT_TRUE(everythingSent(said)) << said << programLog();
        std::vector<std::string> onServer;
        for (const auto& entry : std::filesystem::directory_iterator(drive_)) {
            onServer.push_back(entry.path().filename().string());
        }
        std::sort(onServer.begin(), onServer.end());
        std::vector<std::string> expected;
        for (std::size_t done = 0; done <= index; ++done) {
            if (cases[done].ends && (done < index || row.ends)) expected.push_back("f" + std::to_string(done) + ".bin");
        }
        EXPECT_EQ(onServer, expected) << programLog();
        if (row.ends) {
            // Compared whole, shown by size.
            const std::string server = readFile(drive_ / name);
            const std::string mounted = readFile(folder() / name);
            EXPECT_TRUE(server == *row.ends) << server.size() << " bytes on the server, " << row.ends->size() << " meant";
            EXPECT_TRUE(mounted == *row.ends) << mounted.size() << " bytes on the mount, " << row.ends->size() << " meant";
        }
    }
}

}  // namespace
}  // namespace nimbuscrate::testing
