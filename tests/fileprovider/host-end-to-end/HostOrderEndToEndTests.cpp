// The host serving the real extension on a real FUSE mount, against the
// local service acting as the file server of an account (with file ids) and
// as a plain WebDAV server (items known by their paths, the server's own
// modification times): changes to one name reach the server in the order
// they were made, a refused create never passes as done, and a create cut
// by a stop never loses the bytes written here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log/LogCapture.h"
#include "tests/fileprovider/host-end-to-end/HostEndToEndFixture.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate::testing {
namespace {

// The index in the request log of the first request of the method and path
// (the log's size when there is none).
std::size_t indexOf(const std::vector<localservice::RecordedRequest>& log, const std::string& method,
                    const std::string& path) {
    for (std::size_t index = 0; index < log.size(); ++index) {
        if (log[index].method == method && log[index].path == path) return index;
    }
    return log.size();
}

class HostOrderEndToEnd : public HostEndToEnd, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        service_.plainWebDav(GetParam());
    }
    void TearDown() override {
        HostEndToEnd::TearDown();
        service_.plainWebDav(false);
    }
    std::string dav(const std::string& path) const { return "/dav/spaces/d1" + path; }
};

// mkdir d3 d2; mv d2 d3/d3; mkdir d2: the new d2 is made after the move
// freed its name (the first MKCOL's answer is held, so the move and the new
// folder come while it is on its way), and both folders stay.
TEST_P(HostOrderEndToEnd, AFolderMadeWhereOneWasMovedAwayIsMadeAfterTheMove) {
    mountDrive();
    auto gate = service_.holdReply({"MKCOL", "", dav("/d2")});
    ASSERT_EQ(::mkdir((folder() / "d3").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder() / "d2").c_str(), 0700), 0);
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
    ASSERT_EQ(::rename((folder() / "d2").c_str(), (folder() / "d3" / "d3").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir((folder() / "d2").c_str(), 0700), 0);
    writeFile(folder() / "d2" / "inside.txt", "inside");
    gate->open();
    ASSERT_TRUE(uploaded()) << describe();

    EXPECT_TRUE(std::filesystem::is_directory(drive_ / "d3" / "d3")) << describe();
    EXPECT_TRUE(std::filesystem::is_directory(drive_ / "d2")) << describe();
    EXPECT_EQ(readFile(drive_ / "d2" / "inside.txt"), "inside") << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "d3" / "d3" / "inside.txt"));
    const auto log = service_.requests().all();
    const auto move = indexOf(log, "MOVE", dav("/d2"));
    ASSERT_LT(move, log.size()) << describe();
    std::size_t madeBefore = 0;
    std::size_t madeAfter = 0;
    for (std::size_t index = 0; index < log.size(); ++index) {
        if (log[index].method == "MKCOL" && log[index].path == dav("/d2")) ++(index < move ? madeBefore : madeAfter);
    }
    EXPECT_EQ(madeBefore, 1u) << describe();
    EXPECT_EQ(madeAfter, 1u) << describe();

    // What the folder shows is what the server holds, also after a fresh listing.
    EXPECT_TRUE(std::filesystem::is_directory(folder() / "d3" / "d3"));
    EXPECT_EQ(readFile(folder() / "d2" / "inside.txt"), "inside");
    EXPECT_EQ(fpctl("signal nimbuscrate root").first, 0);
    EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
    EXPECT_TRUE(std::filesystem::is_directory(folder() / "d2"));
    EXPECT_TRUE(std::filesystem::is_directory(drive_ / "d2"));
}

// A name freed by a removal still on its way (the DELETE is held before the
// server acts on it) is made again only after the removal: the new folder
// and the new file are never the items the removal takes.
TEST_P(HostOrderEndToEnd, AnItemMadeWhereOneWasRemovedIsMadeAfterTheRemoval) {
    std::filesystem::create_directories(drive_ / "Old");
    writeFile(drive_ / "old.txt", "old bytes");
    mountDrive();
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "Old"));
    auto gate = service_.hold({"DELETE", "", "/dav/"});
    ASSERT_EQ(::rmdir((folder() / "Old").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::unlink((folder() / "old.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(gate->waitForArrivals(2, std::chrono::seconds(20))) << describe();
    ASSERT_EQ(::mkdir((folder() / "Old").c_str(), 0700), 0);
    writeFile(folder() / "old.txt", "new bytes");
    gate->open();
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_TRUE(std::filesystem::is_directory(drive_ / "Old")) << describe();
    EXPECT_EQ(readFile(drive_ / "old.txt"), "new bytes") << describe();
    EXPECT_EQ(fpctl("signal nimbuscrate root").first, 0);
    EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
    EXPECT_TRUE(std::filesystem::is_directory(folder() / "Old"));
    EXPECT_EQ(readFile(folder() / "old.txt"), "new bytes");
}

// mv a.txt b.txt; rm b.txt, while the move's answer is on its way (the
// server has moved the file): the removal goes to the item where the move
// took it, also where identifiers are paths (the item is "b.txt" now, and
// nothing is at "a.txt"); nothing of it is left on the server.
TEST_P(HostOrderEndToEnd, AFileRemovedWhileItsMoveIsAnsweredGoesFromWhereTheMoveTookIt) {
    writeFile(drive_ / "a.txt", "bytes");
    mountDrive();
    ASSERT_EQ(readFile(folder() / "a.txt"), "bytes");
    auto gate = service_.holdReply({"MOVE", "", dav("/a.txt")});
    ASSERT_EQ(::rename((folder() / "a.txt").c_str(), (folder() / "b.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
    ASSERT_EQ(::unlink((folder() / "b.txt").c_str()), 0) << std::strerror(errno);
    gate->open();
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "b.txt")) << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "a.txt")) << describe();
    EXPECT_EQ(fpctl("signal nimbuscrate root").first, 0);
    EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
    EXPECT_FALSE(std::filesystem::exists(folder() / "b.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder() / "a.txt"));
}

// mkdir new; mv a/b new/b; rmdir a, while the server has not made "new"
// yet (its MKCOL's answer is held): the removal of "a" goes after the move
// of "b", so the server never removes "b" (and the file inside it, never
// read here) along with "a".
TEST_P(HostOrderEndToEnd, AFolderRemovedAfterAMoveOutOfItKeepsWhatWasMovedOut) {
    std::filesystem::create_directories(drive_ / "a" / "b");
    writeFile(drive_ / "a" / "b" / "kept.txt", "kept bytes");
    mountDrive();
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "a" / "b"));
    auto gate = service_.holdReply({"MKCOL", "", dav("/new")});
    ASSERT_EQ(::mkdir((folder() / "new").c_str(), 0700), 0);
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
    ASSERT_EQ(::rename((folder() / "a" / "b").c_str(), (folder() / "new" / "b").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir((folder() / "a").c_str()), 0) << std::strerror(errno);
    gate->open();
    ASSERT_TRUE(uploaded()) << describe();

    EXPECT_EQ(readFile(drive_ / "new" / "b" / "kept.txt"), "kept bytes") << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "a")) << describe();
    EXPECT_EQ(readFile(folder() / "new" / "b" / "kept.txt"), "kept bytes");
    EXPECT_FALSE(std::filesystem::exists(folder() / "a"));
}

// The same one folder further down: mkdir new; mv a/m/b new/b; mv x new/x;
// mv a/m new/x/m; rmdir new/x/m a, while the server has not made "new" yet.
// The moves of "b" and "x" wait for "new", and that of "m" for the move of
// "x", so "m" is removed here while the server still has it inside "a" with
// "b" in it: the removal of "a" goes after the move of "b" all the same.
TEST_P(HostOrderEndToEnd, AFolderRemovedKeepsWhatWasMovedOutOfAFolderInsideItRemovedElsewhere) {
    std::filesystem::create_directories(drive_ / "a" / "m" / "b");
    std::filesystem::create_directories(drive_ / "x");
    writeFile(drive_ / "a" / "m" / "b" / "kept.txt", "kept bytes");
    mountDrive();
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "a" / "m" / "b"));
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "x"));
    auto gate = service_.holdReply({"MKCOL", "", dav("/new")});
    ASSERT_EQ(::mkdir((folder() / "new").c_str(), 0700), 0);
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"a/m/b", "new/b"}, {"x", "new/x"}, {"a/m", "new/x/m"}}) {
        ASSERT_EQ(::rename((folder() / from).c_str(), (folder() / to).c_str()), 0) << from << ": " << std::strerror(errno);
    }
    ASSERT_EQ(::rmdir((folder() / "new" / "x" / "m").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir((folder() / "a").c_str()), 0) << std::strerror(errno);
    gate->open();
    ASSERT_TRUE(uploaded()) << describe();

    EXPECT_EQ(readFile(drive_ / "new" / "b" / "kept.txt"), "kept bytes") << describe();
    EXPECT_TRUE(std::filesystem::is_directory(drive_ / "new" / "x")) << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "new" / "x" / "m")) << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "a")) << describe();
    EXPECT_EQ(readFile(folder() / "new" / "b" / "kept.txt"), "kept bytes");
    EXPECT_FALSE(std::filesystem::exists(folder() / "a"));
}

// rm x; mv a/b x; mv a x/a, while the server's removal of the file "x" is
// held: the move of "b" waits for it, and the move of "a" into "b" waits for
// the move of "b" (until then the server has "b" inside "a", and a folder
// is never moved into itself). "a" is moved once, and nothing is lost.
TEST_P(HostOrderEndToEnd, AFolderMovedIntoAFolderThatLeavesItOnlyLaterGoesAfterThatMove) {
    std::filesystem::create_directories(drive_ / "a" / "b");
    writeFile(drive_ / "a" / "kept.txt", "kept bytes");
    writeFile(drive_ / "x", "x bytes");
    mountDrive();
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "a" / "b"));
    ASSERT_TRUE(std::filesystem::exists(folder() / "x"));
    auto gate = service_.hold({"DELETE", "", dav("/x")});
    ASSERT_EQ(::unlink((folder() / "x").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
    ASSERT_EQ(::rename((folder() / "a" / "b").c_str(), (folder() / "x").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rename((folder() / "a").c_str(), (folder() / "x" / "a").c_str()), 0) << std::strerror(errno);
    gate->open();
    ASSERT_TRUE(uploaded()) << describe();

    EXPECT_EQ(readFile(drive_ / "x" / "a" / "kept.txt"), "kept bytes") << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "a")) << describe();
    std::size_t movesOfA = 0;
    for (const auto& request : service_.requests().all()) {
        if (request.method == "MOVE" && request.path == dav("/a")) ++movesOfA;
    }
    EXPECT_EQ(movesOfA, 1u) << describe();
    EXPECT_EQ(readFile(folder() / "x" / "a" / "kept.txt"), "kept bytes");
}

// mkdir a/new; mv kept.txt a/new/; mv a/new x; rmdir a, while the server's
// answer to the MKCOL of "a/new" is held: the removal of "a" goes after that
// answer and after the move of "new" out of it, so the server never removes
// "new" (and the file moved into it, never read here) along with "a". (How
// the removal's first look falls against the answer depends on timing; the
// randomized workload meets the case where it comes first.)
TEST_P(HostOrderEndToEnd, AFolderRemovedWhileAFolderMadeInItIsOnItsWayKeepsWhatWasMovedIntoThat) {
    std::filesystem::create_directories(drive_ / "a");
    writeFile(drive_ / "kept.txt", "kept bytes");
    mountDrive();
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "a"));
    ASSERT_TRUE(std::filesystem::exists(folder() / "kept.txt"));
    auto gate = service_.holdReply({"MKCOL", "", dav("/a/new")});
    ASSERT_EQ(::mkdir((folder() / "a" / "new").c_str(), 0700), 0);
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
    ASSERT_EQ(::rename((folder() / "kept.txt").c_str(), (folder() / "a" / "new" / "kept.txt").c_str()), 0)
        << std::strerror(errno);
    ASSERT_EQ(::rename((folder() / "a" / "new").c_str(), (folder() / "x").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir((folder() / "a").c_str()), 0) << std::strerror(errno);
    gate->open();
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_EQ(readFile(drive_ / "x" / "kept.txt"), "kept bytes") << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "a")) << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "kept.txt")) << describe();
}

// mv a/b x; rmdir a; mkdir a; mv x a/b, all before the first move reaches
// the server (it fails once): the move of "b" waits for the new "a", which
// waits for the old one's removal, so that removal cannot wait for "b" in
// turn. "b" goes aside on the server first, then the old "a" is removed, the
// new one made and "b" moved into it, with the file inside it (never read
// here) kept.
TEST_P(HostOrderEndToEnd, AFolderReplacedByANewOneHoldingWhatWasMovedOutOfItKeepsItAndWaitsForNothingForever) {
    std::filesystem::create_directories(drive_ / "a" / "b");
    writeFile(drive_ / "a" / "b" / "kept.txt", "kept bytes");
    mountDrive();
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "a" / "b"));
    service_.overrideStatus({"MOVE", "", dav("/a/b")}, 503, 1);
    ASSERT_EQ(::rename((folder() / "a" / "b").c_str(), (folder() / "x").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return service_.requests().matching("MOVE", dav("/a/b")).size() == 1; }));
    ASSERT_EQ(::rmdir((folder() / "a").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir((folder() / "a").c_str(), 0700), 0);
    ASSERT_EQ(::rename((folder() / "x").c_str(), (folder() / "a" / "b").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_EQ(readFile(drive_ / "a" / "b" / "kept.txt"), "kept bytes") << describe();
    std::vector<std::string> top;
    for (const auto& entry : std::filesystem::directory_iterator(drive_)) top.push_back(entry.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"a"}) << describe();
    EXPECT_EQ(readFile(folder() / "a" / "b" / "kept.txt"), "kept bytes");
}

// mkdir d; echo data > d/b; mv d e; cat e/b: what is inside opens under the
// new name at once, and reaches the server there as one file (never a
// conflict copy: the create inside and the move go in the order they were
// made). Then, with everything on the server and the move's answer held, the
// same again while the move is on its way.
TEST_P(HostOrderEndToEnd, AMovedFoldersChildrenOpenRightAfterTheMove) {
    mountDrive();
    ASSERT_EQ(::mkdir((folder() / "d").c_str(), 0700), 0);
    writeFile(folder() / "d" / "b", "data\n");
    ASSERT_EQ(::rename((folder() / "d").c_str(), (folder() / "e").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(readFile(folder() / "e" / "b"), "data\n");
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_EQ(readFile(folder() / "e" / "b"), "data\n");
    EXPECT_EQ(readFile(drive_ / "e" / "b"), "data\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(drive_ / "e")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"b"}) << describe();

    auto gate = service_.holdReply({"MOVE", "", "/dav/"});
    ASSERT_EQ(::rename((folder() / "e").c_str(), (folder() / "f").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(readFile(folder() / "f" / "b"), "data\n");
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
    EXPECT_EQ(readFile(folder() / "f" / "b"), "data\n");
    gate->open();
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_EQ(readFile(folder() / "f" / "b"), "data\n");
    EXPECT_EQ(readFile(drive_ / "f" / "b"), "data\n");
}

// A new file's create reaches the server (its answer is held), the file is
// written again with other bytes of the same size and time, and the daemon
// stops before the answer: at the next start the create meets the server's
// item, and the bytes written last are what the server holds in the end.
TEST_P(HostOrderEndToEnd, ACreateCutByAStopNeverKeepsAnOlderVersionOfTheSameSize) {
    mountDrive();
    const std::string first = randomBytes(190'000, 3);
    const std::string second = randomBytes(190'000, 4);
    auto gate = service_.holdReply({"PUT", "", "/dav/"});
    writeFile(folder() / "f3", first);
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
    writeFile(folder() / "f3", second);
    ASSERT_TRUE(closedInHost("f3"));
    daemon_->stop();
    daemon_.reset();
    gate->open();
    service_.clearFaults();
    ASSERT_TRUE(readFile(drive_ / "f3") == first);

    startDaemon();
    ASSERT_NE(mount(), nullptr);
    ASSERT_TRUE(uploaded()) << describe();
    // The bytes written last are on the server and in the folder: as the file
    // itself, or beside it under a conflict name.
    auto holds = [&](const std::filesystem::path& where) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(where)) {
            if (readFile(entry.path()) == second) names.push_back(entry.path().filename());
        }
        return names;
    };
    EXPECT_EQ(holds(drive_).size(), 1u) << describe();
    EXPECT_EQ(holds(folder()), holds(drive_));
    EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
}

// A new file whose create's answer is held is renamed over a file the server
// has, and the file is then removed: the server keeps neither the item the
// create made nor the replaced file.
TEST_P(HostOrderEndToEnd, AFileRenamedOverAnotherWhileItsCreateRunsAndThenRemovedLeavesNothing) {
    mountDrive();
    writeFile(folder() / "target", "target bytes");
    ASSERT_TRUE(uploaded()) << describe();
    auto gate = service_.holdReply({"PUT", "", dav("/source")});
    writeFile(folder() / "source", "source bytes");
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
    ASSERT_EQ(::rename((folder() / "source").c_str(), (folder() / "target").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::unlink((folder() / "target").c_str()), 0) << std::strerror(errno);
    gate->open();
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "source")) << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "target")) << describe();
    EXPECT_EQ(fpctl("signal nimbuscrate root").first, 0);
    EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
    EXPECT_FALSE(std::filesystem::exists(folder() / "source"));
    EXPECT_FALSE(std::filesystem::exists(folder() / "target"));
}

// A folder renamed over an empty one while the server refuses the removal
// of the one replaced; the daemon stops and starts again, and the move may
// now reach the server before that removal: refused for the name, it goes
// again once the old folder has left it, instead of waiting to be tried
// again later.
TEST_P(HostOrderEndToEnd, AMoveOntoANameWhoseRemovalARestartLeftUnsentGoesAfterIt) {
    std::filesystem::create_directories(drive_ / "s");
    writeFile(drive_ / "s" / "inner.txt", "inner bytes");
    std::filesystem::create_directories(drive_ / "t");
    mountDrive();
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "t"));
    service_.overrideStatus({"DELETE", "", dav("/t")}, 503, 1000);
    ASSERT_EQ(::rename((folder() / "s").c_str(), (folder() / "t").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return !service_.requests().matching("DELETE", dav("/t")).empty(); }));
    daemon_->stop();
    daemon_.reset();
    startDaemon();
    ASSERT_NE(mount(), nullptr);
    ASSERT_TRUE(eventually([&] { return service_.requests().matching("DELETE", dav("/t")).size() >= 2; }));
    service_.clearFaults();
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_EQ(readFile(drive_ / "t" / "inner.txt"), "inner bytes") << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "s")) << describe();
    EXPECT_EQ(readFile(folder() / "t" / "inner.txt"), "inner bytes");
}

// A new file's create reaches the server (its answer is held) and the daemon
// stops before the answer. At the next start the server refuses the create
// for a while, and meanwhile the file is removed, or renamed over another
// file: the item the first create made goes from the server too, and the
// other file ends with the renamed file's bytes. (A server that keeps its
// own times tells that item from another only by its name and size: there
// the file made here goes up beside it, as the test above shows.)
class HostCrashEndToEnd : public HostEndToEnd {
protected:
    // "made" is written with `bytes` while the server holds its create, and
    // renamed over "other" (on the server already): the gate of that create,
    // or none when a step failed.
    std::shared_ptr<localservice::HoldGate> renameOverWhileItsCreateIsHeld(const std::string& bytes) {
        mountDrive();
        writeFile(folder() / "other", "other bytes");
        if (!uploaded()) return nullptr;
        auto gate = service_.hold({"PUT", "", "/dav/spaces/d1/made"});
        writeFile(folder() / "made", bytes);
        if (!gate->waitForArrivals(1, std::chrono::seconds(20)) || !closedInHost("made")) return nullptr;
        if (::rename((folder() / "made").c_str(), (folder() / "other").c_str()) != 0) return nullptr;
        return gate;
    }
};

TEST_F(HostCrashEndToEnd, AFileWhoseCreateACrashCutLeavesNoItemWhenRemovedOrRenamedOverAnother) {
    const auto dav = [](const std::string& path) { return "/dav/spaces/d1" + path; };
    const std::string bytes = randomBytes(50'000, 7);
    mountDrive();
    for (const bool renamedOver : {false, true}) {
        SCOPED_TRACE(renamedOver ? "renamed over another file" : "removed");
        const std::string name = renamedOver ? "made-then-renamed" : "made-then-removed";
        const std::string other = "other-" + name;
        writeFile(folder() / other, "other bytes");
        ASSERT_TRUE(uploaded()) << describe();
        auto gate = service_.holdReply({"PUT", "", dav("/" + name)});
        writeFile(folder() / name, bytes);
        ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
        ASSERT_TRUE(closedInHost(name));
        daemon_->stop();
        daemon_.reset();
        gate->open();
        service_.clearFaults();
        ASSERT_EQ(readFile(drive_ / name), bytes);

        service_.overrideStatus({"PUT", "", dav("/" + name)}, 503, 1000);
        startDaemon();
        ASSERT_NE(mount(), nullptr);
        if (renamedOver) {
            ASSERT_EQ(::rename((folder() / name).c_str(), (folder() / other).c_str()), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(::unlink((folder() / name).c_str()), 0) << std::strerror(errno);
        }
        service_.clearFaults();
        ASSERT_TRUE(uploaded()) << describe();
        EXPECT_FALSE(std::filesystem::exists(drive_ / name)) << describe();
        EXPECT_EQ(readFile(drive_ / other), renamedOver ? bytes : "other bytes") << describe();
        EXPECT_EQ(fpctl("signal nimbuscrate root").first, 0);
        EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
        EXPECT_FALSE(std::filesystem::exists(folder() / name));
        EXPECT_EQ(readFile(folder() / other), renamedOver ? bytes : "other bytes");
    }
}

// A new file is renamed over another while its create is on its way (the
// server has not handled it yet), and the daemon stops before the answer;
// the server handles the create after all. The item it made is looked for
// at the next start and removed: the other file ends with the renamed
// file's bytes, and the new name is left nowhere.
TEST_F(HostCrashEndToEnd, AFileRenamedOverAnotherWhileItsCreateRunsLeavesNoItemWhenTheAnswerIsLost) {
    const std::string bytes = randomBytes(50'000, 8);
    auto gate = renameOverWhileItsCreateIsHeld(bytes);
    ASSERT_TRUE(gate) << describe();
    // What the create sent is kept until its item is settled (it waits for
    // the create's answer), not given up while the server has no item yet.
    const auto settledOrWaiting = [&] {
        const auto sent = mount()->replica().sentCreates();
        return sent.empty() || (sent.size() == 1 && mount()->waitsForARunningRequest(sent[0].inode));
    };
    ASSERT_TRUE(eventually(settledOrWaiting)) << describe();
    daemon_->stop();
    daemon_.reset();
    gate->open();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(drive_ / "made"); }));
    service_.clearFaults();

    startDaemon();
    ASSERT_NE(mount(), nullptr);
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_FALSE(std::filesystem::exists(drive_ / "made")) << describe();
    EXPECT_EQ(readFile(drive_ / "other"), bytes) << describe();
    EXPECT_EQ(fpctl("signal nimbuscrate root").first, 0);
    EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
    EXPECT_FALSE(std::filesystem::exists(folder() / "made"));
    EXPECT_EQ(readFile(folder() / "other"), bytes);
}

// As above, but the server handles the create only after the next start
// has looked for its item and found nothing: the record stays (it holds no
// wait up), and the listing that meets the item has it removed, so the new
// name never shows.
TEST_F(HostCrashEndToEnd, ACreateTheServerFinishesAfterTheRestartLookedForItLeavesNoItem) {
    const std::string bytes = randomBytes(50'000, 9);
    auto gate = renameOverWhileItsCreateIsHeld(bytes);
    ASSERT_TRUE(gate) << describe();
    daemon_->stop();
    daemon_.reset();

    startDaemon();
    ASSERT_NE(mount(), nullptr);
    ASSERT_TRUE(uploaded()) << describe();
    EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
    EXPECT_EQ(mount()->replica().sentCreates().size(), 1u);
    gate->open();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(drive_ / "made"); }));
    service_.clearFaults();

    EXPECT_EQ(fpctl("signal nimbuscrate root").first, 0);
    EXPECT_FALSE(std::filesystem::exists(folder() / "made"));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(drive_ / "made"); })) << describe();
    EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
    EXPECT_TRUE(mount()->replica().sentCreates().empty());
    EXPECT_FALSE(std::filesystem::exists(folder() / "made"));
    EXPECT_EQ(readFile(folder() / "other"), bytes);
    EXPECT_EQ(readFile(drive_ / "other"), bytes) << describe();
}

// Saves by rename, as git writes .git/index and editors save: a new file
// written under a temporary name and renamed over the name while the file
// before it is still on its way to the server. The first file's create has
// reached the server but its answer is held, and two saves follow. Each is
// renamed while still open (its create never went out under the temporary
// name), or closed first: the first of them is created under the temporary
// name (its rename goes as a move), and the next one takes the place of
// that item, whose move is still to be sent. The older
// items leave the name before the last save reaches it: the server and the
// folder end with its bytes under the name, and no conflict copy is made,
// nothing is lost, no temporary name stays behind.
TEST_P(HostOrderEndToEnd, SavesRenamedOverAFileWhoseCreateIsOnItsWayKeepTheLastBytes) {
    struct Case {
        std::string name;
        std::string temporary;  // never begins with the name: the gate below holds only the name's requests
        bool renamedWhileOpen;
    };
    const std::vector<Case> cases{{"index", "tmp_index", true}, {"config", "new_config", false}};
    // A create that meets a taken name is tried again soon.
    parkedRetry_ = std::make_pair(0.1, 0.1);
    mountDrive();
    for (const auto& save : cases) {
        SCOPED_TRACE(save.name);
        LogCapture log;
        // The PUT is handled; the look-up of the item it made, which ends the create, is held.
        auto gate = service_.holdReply({"PROPFIND", "", dav("/" + save.name)});
        writeFile(folder() / save.name, "first");
        ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20))) << describe();
        const auto temporary = folder() / save.temporary;
        for (const std::string bytes : {"second", "third"}) {
            const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(descriptor, 0) << std::strerror(errno);
            ASSERT_EQ(::write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            if (!save.renamedWhileOpen) {
                ASSERT_EQ(::close(descriptor), 0);
            }
            // The first of the closed saves is created under the temporary
            // name before its rename; the next one's create waits for that
            // item to leave the temporary name (which waits for the first
            // file's item in turn), so it is renamed over the item made.
            if (!save.renamedWhileOpen && bytes == "second") {
                const auto created = [&] {
                    auto node = mount()->replica().child(fp::host::kRootInode, save.temporary);
                    return node && !(node->pending & fp::host::PendingWork::create);
                };
                ASSERT_TRUE(eventually(created)) << describe();
            }
            ASSERT_EQ(::rename(temporary.c_str(), (folder() / save.name).c_str()), 0) << std::strerror(errno);
            if (save.renamedWhileOpen) {
                ASSERT_EQ(::close(descriptor), 0);
            }
        }
        EXPECT_EQ(readFile(folder() / save.name), "third");
        if (save.renamedWhileOpen) {
            // The last save waits for the first file's item to leave the
            // name (before its create, or when the server refused it; or
            // it was handed on to the first file's create, which runs), or
            // (the fault) meets that item and takes it for one it made
            // itself, or goes aside as a conflict copy.
            const auto settled = [&] {
                if (auto node = mount()->replica().child(fp::host::kRootInode, save.name);
                    node && mount()->waitsForARunningRequest(node->inode)) {
                    return true;
                }
                for (const std::string outcome : {" waits until the items that had its name have left it",
                                                  " on the server is another item on its way out",
                                                  " was created on the server before",
                                                  " on the server is another file"}) {
                    if (log.contains("\"" + save.name + "\"" + outcome)) return true;
                }
                return false;
            };
            ASSERT_TRUE(eventually(settled)) << describe();
        }
        gate->open();
        ASSERT_TRUE(uploaded()) << describe();
        service_.clearFaults();
    }

    auto names = [](const std::filesystem::path& where) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(where)) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> expected{"config", "index"};
    EXPECT_EQ(names(drive_), expected) << describe();
    EXPECT_EQ(names(folder()), expected);
    for (const auto& name : expected) {
        EXPECT_EQ(readFile(drive_ / name), "third") << name << "\n" << describe();
        EXPECT_EQ(readFile(folder() / name), "third") << name;
    }
    // Also after a fresh listing.
    EXPECT_EQ(fpctl("signal nimbuscrate root").first, 0);
    EXPECT_EQ(fpctl("wait nimbuscrate").first, 0);
    EXPECT_EQ(names(folder()), expected);
    for (const auto& name : expected) EXPECT_EQ(readFile(folder() / name), "third") << name;
}

INSTANTIATE_TEST_SUITE_P(Servers, HostOrderEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "PlainWebDav" : "WithFileIds";
                         });

}  // namespace
}  // namespace nimbuscrate::testing
