// The single-device workload on a plain drive, served by the local service
// and by stock WebDAV servers (Apache mod_dav, rclone serve webdav) on
// 127.0.0.1: servers without file ids, where every move changes an item's
// identifier, that keep their own times. The daemon program
// runs the drive; with kills it is killed (SIGKILL) at seeded points and
// started again. After every step the mount shows what a plain folder given
// the same calls shows, and no call fails that the plain folder takes; once
// everything is sent, the server's own folder holds exactly that.
//
// Every run of the suite takes seed 1 on each server, with and without
// kills; NIMBUSCRATE_WORKLOAD_SEEDS, NIMBUSCRATE_WORKLOAD_STEPS (40 by
// default) and NIMBUSCRATE_WORKLOAD_KILL_EVERY (20 by default) choose a
// larger run.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <memory>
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

class StockServerWorkload : public ProgramEndToEnd, public ::testing::WithParamInterface<WorkloadCase> {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists(program("tools/devsession/nimbuscrate-dev-session"))) {
            GTEST_SKIP() << "needs the development session tool";
        }
        const Server server = std::get<0>(GetParam());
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
        if (!dav_) return {};
        const std::string log = dav_->log();
        return "server log (end):\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }

    // What the server holds, as its own folder shows it.
    std::filesystem::path serverFolder() const { return dav_ ? dav_->root() : drive_; }

    std::unique_ptr<DavServer> dav_;
};

TEST_P(StockServerWorkload, EveryChangeReachesTheServer) {
    const auto [server, kills, seed] = GetParam();
    const int steps = environmentNumber("NIMBUSCRATE_WORKLOAD_STEPS", 40);
    const int killEvery = kills == Kills::seeded ? environmentNumber("NIMBUSCRATE_WORKLOAD_KILL_EVERY", 20) : 0;
    const std::filesystem::path reference = root_ / "reference";
    std::filesystem::create_directories(reference);
    StepChooser chooser(seed);
    std::string history;
    int killed = 0;
    for (int index = 0; index < steps; ++index) {
        const Step step = chooser.next(reference);
        history += std::to_string(index) + ": " + step.text() + "\n";
        std::string expectedRead;
        std::string mountedRead;
        const int expected = apply(step, reference, &expectedRead);
        const int got = apply(step, folder(), &mountedRead);
        ASSERT_EQ(got, expected) << step.text() << ": " << std::strerror(got) << "\n" << history << programLog();
        ASSERT_EQ(mountedRead, expectedRead) << step.text() << "\n" << history;
        if (chooser.killNow(killEvery)) {
            history += "  (daemon killed and started again)\n";
            ++killed;
            killAndRestart();
            if (HasFatalFailure()) return;
        }
        const std::string differ = differences(treeOf(reference), treeOf(folder()));
        ASSERT_EQ(differ, "") << "after " << step.text() << "\n" << history << programLog();
    }

    const std::string fpctlCommand = "timeout 150 " + program("platform/fileprovider/host/nimbuscrate-fpctl") +
                                     " --socket '" + socket() + "' ";
    const std::filesystem::path said = root_ / "fpctl.txt";
    const bool sent = run(fpctlCommand + "wait nimbuscrate > '" + said.string() + "' 2>&1") == 0;
    if (!sent) run(fpctlCommand + "unsent nimbuscrate >> '" + said.string() + "' 2>&1");
    ASSERT_TRUE(sent) << "changes wait to be sent after " << killed << " kills:\n"
                      << readFile(said) << history << programLog(200);
    const std::string differ = differences(treeOf(reference), treeOf(serverFolder()));
    EXPECT_EQ(differ, "") << "the server differs after " << steps << " steps and " << killed << " kills\n"
                          << history << programLog(200) << serverLog();
    std::cout << nameOf(server) << " seed " << seed << ": " << steps << " steps, " << killed << " kills\n";
}

std::vector<WorkloadCase> workloadCases() {
    std::vector<WorkloadCase> cases;
    for (const auto server : {Server::localService, Server::apache, Server::rclone}) {
        for (const auto kills : {Kills::none, Kills::seeded}) {
            for (const unsigned seed : workloadSeeds("1")) cases.emplace_back(server, kills, seed);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Servers, StockServerWorkload, ::testing::ValuesIn(workloadCases()),
                         [](const ::testing::TestParamInfo<WorkloadCase>& info) {
                             return std::string(nameOf(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == Kills::seeded ? "Kills" : "") +
                                    std::to_string(std::get<2>(info.param));
                         });

}  // namespace
}  // namespace nimbuscrate::testing
