// The host on a real FUSE mount against stock WebDAV servers (Apache mod_dav,
// rclone serve webdav) started on 127.0.0.1 for each test: servers without
// file ids, that keep their own times and honour different conditions.
// Long workloads: disabled in the suite, run with
//   --gtest_also_run_disabled_tests --gtest_filter='*HostStockServer*'
// NIMBUSCRATE_SAVE_LOOP_COUNT sets the number of saves (200 by default).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "tests/fileprovider/host-end-to-end/HostEndToEndFixture.h"
#include "tests/support/DavServerFixture.h"

namespace nimbuscrate::testing {
namespace {

int envCount(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// How a program saves: its new contents into a temporary file, then the
// temporary file renamed over the document.
enum class Save { writeThenRename, writeSyncThenRename };

struct Case {
    DavServer::Kind server;
    Save save;
};

class HostStockServerEndToEnd : public HostEndToEnd, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        dav_ = std::make_unique<DavServer>(GetParam().server);
        useDavServer(*dav_);
    }
    void TearDown() override {
        HostEndToEnd::TearDown();
        dav_.reset();
    }

    // What the host still waits on, and the end of the server's log.
    std::string report() {
        const std::string log = dav_->log();
        return describe() + "\n--- server log (end) ---\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }

    void save(const std::filesystem::path& temporary, const std::filesystem::path& document, const std::string& bytes) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
        if (GetParam().save == Save::writeSyncThenRename) {
            ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
        }
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        ASSERT_EQ(::rename(temporary.c_str(), document.c_str()), 0) << std::strerror(errno);
    }

    std::unique_ptr<DavServer> dav_;
};

// `for i in $(seq 200); do echo "v$i" > .t; mv -f .t doc.txt; done`: the
// server holds the last save under the document's name, and nothing else
// (no conflict copy, no temporary file left); the mount shows the same.
TEST_P(HostStockServerEndToEnd, DISABLED_SavesByRenameOverEndWithTheLastSaveUnderTheName) {
    const int saves = envCount("NIMBUSCRATE_SAVE_LOOP_COUNT", 200);
    mountDrive();
    const auto document = folder() / "doc.txt";
    for (int i = 1; i <= saves; ++i) {
        save(folder() / ".t", document, "v" + std::to_string(i) + "\n");
        if (HasFatalFailure()) {
            ADD_FAILURE() << "at save " << i << "\n" << report();
            return;
        }
    }
    const std::string last = "v" + std::to_string(saves) + "\n";
    ASSERT_TRUE(uploaded()) << report();
    EXPECT_EQ(readFile(dav_->root() / "doc.txt"), last) << report();
    std::set<std::string> onServer;
    for (const auto& entry : std::filesystem::directory_iterator(dav_->root())) {
        onServer.insert(entry.path().filename().string());
    }
    EXPECT_EQ(onServer, std::set<std::string>{"doc.txt"}) << report();
    EXPECT_EQ(readFile(document), last);
    std::set<std::string> shown;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) shown.insert(entry.path().filename().string());
    EXPECT_EQ(shown, std::set<std::string>{"doc.txt"});
}

INSTANTIATE_TEST_SUITE_P(Servers, HostStockServerEndToEnd,
                         ::testing::Values(Case{DavServer::Kind::apache, Save::writeThenRename},
                                           Case{DavServer::Kind::apache, Save::writeSyncThenRename},
                                           Case{DavServer::Kind::rclone, Save::writeThenRename},
                                           Case{DavServer::Kind::rclone, Save::writeSyncThenRename}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(DavServer::name(info.param.server)) +
                                    (info.param.save == Save::writeThenRename ? "Write" : "WriteSync");
                         });

}  // namespace
}  // namespace nimbuscrate::testing
