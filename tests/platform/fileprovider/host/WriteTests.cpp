// Changes made in a mounted folder, against the in-memory extension: the
// queue of each item, what its answers do to the node, and failures that
// keep the data. Real mounts: they need root and /dev/fuse, else skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "platform/log/LogCapture.h"
#include "platform/fileprovider/host/HostDaemon.h"
#include "platform/fileprovider/testing/InMemoryExtension.h"
#include "platform/tasks/Clock.h"
#include "tests/support/MountTestSupport.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate::fp::host {
namespace {

using testing::InMemoryExtension;

using nimbuscrate::testing::canMount;
using nimbuscrate::testing::freshMountRoot;
using nimbuscrate::testing::isMounted;
using nimbuscrate::testing::readAll;

void writeAll(const std::filesystem::path& path, const std::string& contents, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path, std::ios::binary | mode) << contents;
}

using nimbuscrate::testing::eventually;

class FileProviderHostWrites : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canMount()) GTEST_SKIP() << "needs root and /dev/fuse to mount";
        root_ = freshMountRoot("/tmp", "fpw");
        startDaemon();
        std::promise<nlohmann::json> added;
        daemon_->handle({{"id", 1}, {"op", "addDomain"}, {"domain", {{"identifier", "d"}, {"displayName", "Drive"}}}},
                        [&](nlohmann::json reply) { added.set_value(reply); });
        ASSERT_TRUE(added.get_future().get().value("ok", false));
        mount_ = daemon_->mountFor("d");
    }

    // Each start makes a new extension whose tree holds "server.txt" (under
    // the same identifier every time), then lets `prepare_` change it.
    void startDaemon() {
        HostDaemon::Options options;
        options.home = root_ / "home";
        options.runtimeDirectory = root_ / "run";
        options.dataDirectory = root_ / "data";
        options.clock = &clock_;
        options.factory = [this](ExtensionEnvironment environment) -> ExtensionPtr {
            auto scratch = environment.temporaryDirectory;
            auto tree = std::make_shared<InMemoryExtension>(std::move(environment), scratch);
            tree->addFile(kRootContainer, "server.txt", "on the server");
            if (prepare_) prepare_(*tree);
            tree_ = tree;
            return tree;
        };
        daemon_ = std::make_unique<HostDaemon>(options);
        daemon_->start();
    }

    // Stops the daemon and starts a new one on the same data, which mounts the domain again.
    void restart() {
        daemon_->stop();
        daemon_.reset();
        mount_ = nullptr;
        startDaemon();
        mount_ = daemon_->mountFor("d");
        ASSERT_NE(mount_, nullptr);
    }

    void TearDown() override {
        if (daemon_) daemon_->stop();
        daemon_.reset();
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    // What waiting for the changes below the item ends with; none when it
    // does not end in time.
    std::optional<std::optional<Error>> waited(const ItemId& item = kRootContainer) {
        auto done = std::make_shared<std::promise<std::optional<Error>>>();
        mount_->waitForChanges(item, [done](std::optional<Error> error) { done->set_value(error); });
        auto future = done->get_future();
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    bool sent() {
        auto result = waited();
        return result && !*result;
    }
    void signal() {
        std::promise<std::optional<Error>> signalled;
        mount_->signal(kRootContainer, [&](std::optional<Error> error) { signalled.set_value(error); });
        signalled.get_future().wait();
    }

    std::optional<ReplicaNode> shown(const std::string& name) { return mount_->replica().child(kRootInode, name); }
    ItemId treeIdOf(const std::string& name) {
        for (const auto& id : tree_->children(kRootContainer)) {
            if (mount_->replica().inodeOf(id) && mount_->replica().node(*mount_->replica().inodeOf(id))->name == name) return id;
        }
        return {};
    }
    std::filesystem::path folder() const { return root_ / "home" / "Drive"; }

    std::filesystem::path root_;
    ManualClock clock_;
    std::unique_ptr<HostDaemon> daemon_;
    std::shared_ptr<InMemoryExtension> tree_;
    std::function<void(InMemoryExtension&)> prepare_;
    DomainMount* mount_ = nullptr;
};

TEST_F(FileProviderHostWrites, ANewFileIsCreatedOnceAndItsNodeTakesTheExtensionsIdentifier) {
    writeAll(folder() / "new.txt", "new bytes");
    struct stat before{};
    ASSERT_EQ(::stat((folder() / "new.txt").c_str(), &before), 0);
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->calls("create"), 1u);
    EXPECT_EQ(tree_->calls("modify"), 0u);
    auto node = shown("new.txt");
    ASSERT_TRUE(node);
    EXPECT_FALSE(isLocalIdentifier(node->identifier));
    EXPECT_FALSE(node->hasLocalChanges());
    EXPECT_EQ(node->inode, static_cast<Inode>(before.st_ino));
    EXPECT_EQ(tree_->contents(node->identifier), "new bytes");
}

TEST_F(FileProviderHostWrites, AFileEditedWhileItsUploadRunsIsUploadedAgain) {
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("create", gate);
    writeAll(folder() / "edited.txt", "first");
    ASSERT_TRUE(gate->waitForArrivals(1));
    // Written while the first upload is held: its snapshot keeps "first".
    writeAll(folder() / "edited.txt", " and second", std::ios::app);
    EXPECT_EQ(readAll(folder() / "edited.txt"), "first and second");
    EXPECT_TRUE(shown("edited.txt")->dirty);
    gate->open();
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->calls("create"), 1u);
    EXPECT_EQ(tree_->calls("modify"), 1u);
    auto node = shown("edited.txt");
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->hasLocalChanges());
    EXPECT_EQ(tree_->contents(node->identifier), "first and second");
}

TEST_F(FileProviderHostWrites, AFileMovedWhileItsCreateRunsIsMovedAfterwards) {
    ASSERT_EQ(::mkdir((folder() / "Folder").c_str(), 0700), 0);
    ASSERT_TRUE(sent());
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("create", gate);
    writeAll(folder() / "moving.txt", "moving");
    ASSERT_TRUE(gate->waitForArrivals(1));
    ASSERT_EQ(::rename((folder() / "moving.txt").c_str(), (folder() / "Folder" / "moved.txt").c_str()), 0);
    gate->open();
    ASSERT_TRUE(sent());
    auto folderId = shown("Folder")->identifier;
    ASSERT_THAT(tree_->children(folderId), ::testing::SizeIs(1));
    auto movedId = tree_->children(folderId)[0];
    EXPECT_EQ(tree_->contents(movedId), "moving");
    EXPECT_EQ(mount_->replica().node(*mount_->replica().inodeOf(movedId))->name, "moved.txt");
    EXPECT_THAT(tree_->children(kRootContainer), ::testing::SizeIs(2));  // server.txt and Folder
}

TEST_F(FileProviderHostWrites, ANewFolderWhoseNameTheServerHasBecomesTheServersFolder) {
    // On the server, unseen here: a folder of the same name with a file in
    // it (as after a create answered just as the daemon died), and a file.
    ASSERT_TRUE(std::filesystem::exists(folder() / "server.txt"));
    auto made = tree_->addFolder(kRootContainer, "Made");
    tree_->addFile(made, "there.txt", "already there");
    auto taken = tree_->addFile(kRootContainer, "taken.txt", "the server's");
    ASSERT_EQ(::mkdir((folder() / "Made").c_str(), 0700), 0);
    writeAll(folder() / "Made" / "new.txt", "new here");
    ASSERT_TRUE(sent());
    EXPECT_EQ(shown("Made")->identifier, made);
    EXPECT_THAT(tree_->children(kRootContainer), ::testing::SizeIs(3));  // no second "Made"
    std::set<std::string> inside;
    for (const auto& entry : std::filesystem::directory_iterator(folder() / "Made")) inside.insert(entry.path().filename());
    EXPECT_THAT(inside, ::testing::UnorderedElementsAre("there.txt", "new.txt"));
    EXPECT_EQ(readAll(folder() / "Made" / "there.txt"), "already there");
    auto created = mount_->replica().child(shown("Made")->inode, "new.txt");
    ASSERT_TRUE(created);
    EXPECT_EQ(tree_->contents(created->identifier), "new here");

    // A file whose name is taken by another's file never overwrites it,
    // and is not parked for good: it goes up beside it, under a name that
    // says so, and the server's file shows under its name.
    writeAll(folder() / "taken.txt", "mine");
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->contents(taken), "the server's");
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        const auto name = entry.path().filename().string();
        if (name.rfind("taken (conflicted copy ", 0) == 0) beside.push_back(name);
    }
    ASSERT_THAT(beside, ::testing::SizeIs(1));
    EXPECT_THAT(beside[0], ::testing::EndsWith(").txt"));
    EXPECT_EQ(readAll(folder() / beside[0]), "mine");
    EXPECT_EQ(tree_->contents(shown(beside[0])->identifier), "mine");
    EXPECT_EQ(readAll(folder() / "taken.txt"), "the server's");
}

TEST_F(FileProviderHostWrites, ATimeSetWhileTheCreateRunsReachesTheServer) {
    // A program sets the time right after close (cp -p, rsync, tar): the
    // create that went with the old time is still under way.
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("create", gate);
    writeAll(folder() / "timed.txt", "timed");
    ASSERT_TRUE(gate->waitForArrivals(1));
    const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / "timed.txt").c_str(), times, 0), 0);
    gate->open();
    ASSERT_TRUE(sent());
    const auto identifier = shown("timed.txt")->identifier;
    EXPECT_EQ(tree_->modified(identifier).unixSeconds(), 1'600'000'000);
    struct stat attributes{};
    ASSERT_EQ(::stat((folder() / "timed.txt").c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_mtime, 1'600'000'000);
}

// Another device changed the item since the version this host holds: the
// extension refuses the change as a conflict, and the host ends it at once,
// nothing lost and nothing parked.
TEST_F(FileProviderHostWrites, AConflictKeepsBothVersionsOfAFile) {
    const auto identifier = tree_->addFile(kRootContainer, "shared.txt", "base");
    signal();
    ASSERT_EQ(readAll(folder() / "shared.txt"), "base");
    tree_->setContents(identifier, "theirs");
    tree_->failNext("modify", Error::versionConflict("changed on another device"));
    writeAll(folder() / "shared.txt", "mine");
    ASSERT_TRUE(sent()) << "a conflict is ended, not parked";
    EXPECT_EQ(tree_->contents(identifier), "theirs");
    std::string copy;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        const auto name = entry.path().filename().string();
        if (name.rfind("shared (conflicted copy ", 0) == 0) copy = name;
    }
    ASSERT_FALSE(copy.empty()) << "no conflicted copy beside the file";
    EXPECT_EQ(readAll(folder() / copy), "mine");
    EXPECT_EQ(tree_->contents(shown(copy)->identifier), "mine");
    EXPECT_EQ(readAll(folder() / "shared.txt"), "theirs");
    EXPECT_EQ(mount_->pendingOperations(), 0u);
}

TEST_F(FileProviderHostWrites, ARenameAgainstARenameElsewhereFollowsTheServer) {
    const auto identifier = tree_->addFile(kRootContainer, "a.txt", "a");
    signal();
    // The other device's rename lands while this one's is on its way.
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("modify", gate);
    tree_->failNext("modify", Error::versionConflict("changed on another device"));
    ASSERT_EQ(::rename((folder() / "a.txt").c_str(), (folder() / "mine.txt").c_str()), 0);
    ASSERT_TRUE(gate->waitForArrivals(1));
    tree_->rename(identifier, "theirs.txt");
    gate->open();
    ASSERT_TRUE(sent());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(folder() / "theirs.txt"); }));
    // The kernel hears of the old name's end just after the new one shows.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder() / "mine.txt"); }));
    EXPECT_EQ(readAll(folder() / "theirs.txt"), "a");
    EXPECT_EQ(mount_->pendingOperations(), 0u);
}

// A rename over a file whose source's item another device removes while
// the target takes its bytes: the rename is done (the server's target holds
// them), and the name shows the file the program renamed there.
TEST_F(FileProviderHostWrites, ARenameOverWhoseSourceGoesElsewhereMeanwhileLeavesTheFileAtTheName) {
    const auto source = tree_->addFile(kRootContainer, "s.txt", "source");
    tree_->addFile(kRootContainer, "t.txt", "target");
    signal();
    ASSERT_EQ(readAll(folder() / "s.txt"), "source");
    ASSERT_EQ(readAll(folder() / "t.txt"), "target");
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("modify", gate);
    auto renamed = std::async(std::launch::async, [&] {
        return ::rename((folder() / "s.txt").c_str(), (folder() / "t.txt").c_str()) == 0 ? 0 : errno;
    });
    ASSERT_TRUE(gate->waitForArrivals(1));
    // Removed on the other device, and listed so while the target's bytes go.
    tree_->removeItem(source);
    signal();
    gate->open();
    ASSERT_EQ(renamed.get(), 0);
    struct stat status {};
    EXPECT_EQ(::stat((folder() / "t.txt").c_str(), &status), 0) << std::strerror(errno);
    EXPECT_EQ(readAll(folder() / "t.txt"), "source");
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->contents(treeIdOf("t.txt")), "source");
    EXPECT_EQ(mount_->pendingOperations(), 0u);
}

TEST_F(FileProviderHostWrites, ARemovalRefusedAsChangedElsewhereShowsTheItemAgain) {
    LogCapture logs;
    const auto identifier = tree_->addFile(kRootContainer, "kept.txt", "base");
    signal();
    tree_->setContents(identifier, "theirs");
    tree_->failNext("remove", Error::versionConflict("changed on another device"));
    ASSERT_EQ(::unlink((folder() / "kept.txt").c_str()), 0);
    ASSERT_TRUE(sent());
    EXPECT_TRUE(tree_->exists(identifier));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(folder() / "kept.txt"); }));
    EXPECT_EQ(readAll(folder() / "kept.txt"), "theirs");
    EXPECT_TRUE(logs.contains("The removal of an item at the top of the drive was not made"));
}

// rm -r d while another device edits d/kept.txt: the file's removal is
// refused, and the folder's removal then must not take that version along.
TEST_F(FileProviderHostWrites, AFolderRemovedWhileAFileInItChangedElsewhereKeepsThatFile) {
    LogCapture logs;
    const auto folderId = tree_->addFolder(kRootContainer, "d");
    const auto identifier = tree_->addFile(folderId, "kept.txt", "base");
    signal();
    ASSERT_EQ(readAll(folder() / "d" / "kept.txt"), "base");
    tree_->setContents(identifier, "theirs");
    tree_->failNext("remove", Error::versionConflict("changed on another device"));
    ASSERT_EQ(::unlink((folder() / "d" / "kept.txt").c_str()), 0);
    ASSERT_EQ(::rmdir((folder() / "d").c_str()), 0);
    ASSERT_TRUE(waited().has_value());
    EXPECT_TRUE(tree_->exists(identifier));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(folder() / "d" / "kept.txt"); }));
    EXPECT_EQ(readAll(folder() / "d" / "kept.txt"), "theirs");
    EXPECT_TRUE(logs.contains("The removal of an item in a folder removed here was not made"));
}

TEST_F(FileProviderHostWrites, FailuresKeepTheLocalCopyUntilASignal) {
    // Table: the error, and whether it is retried after a pause first.
    struct Case {
        Error error;
        bool pausesFirst;
    };
    int round = 0;
    for (const auto& row : std::vector<Case>{
             {Error::fileProvider(FileProviderErrorCode::notAuthenticated), false},
             {Error::fileProvider(FileProviderErrorCode::cannotSynchronize), false},
             {Error::fileProvider(FileProviderErrorCode::filenameCollision), false},
             {Error::fileProvider(FileProviderErrorCode::serverUnreachable), true},
         }) {
        SCOPED_TRACE(row.error.code);
        const std::string name = "kept-" + std::to_string(++round) + ".txt";
        auto creates = tree_->calls("create");
        tree_->failNext("create", row.error, row.pausesFirst ? 6 : 1);
        writeAll(folder() / name, "kept");
        if (row.pausesFirst) {
            for (int retry = 0; retry < 5; ++retry) {
                ASSERT_TRUE(eventually([&] { return tree_->calls("create") == creates + 1 + retry; }));
                ASSERT_TRUE(clock_.waitForSleepers(1));
                clock_.advance(std::chrono::seconds(1 << retry));
            }
        }
        ASSERT_TRUE(eventually([&] { return tree_->calls("create") == creates + (row.pausesFirst ? 6 : 1); }));
        // Parked: still shown, readable and unsent.
        EXPECT_EQ(readAll(folder() / name), "kept");
        EXPECT_TRUE(isLocalIdentifier(shown(name)->identifier));
        EXPECT_EQ(mount_->pendingOperations(), 1u);
        EXPECT_TRUE(mount_->evict(shown(name)->identifier).has_value());
        std::promise<std::optional<Error>> signalled;
        mount_->signal(kRootContainer, [&](std::optional<Error> error) { signalled.set_value(error); });
        signalled.get_future().wait();
        ASSERT_TRUE(sent());
        EXPECT_FALSE(isLocalIdentifier(shown(name)->identifier));
        EXPECT_EQ(tree_->contents(shown(name)->identifier), "kept");
    }
}

TEST_F(FileProviderHostWrites, ASignalDuringAnAttemptThatThenParksIsNotLost) {
    // The attempt is under way when the signal comes, and parks only after it.
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("create", gate);
    tree_->failNext("create", Error::fileProvider(FileProviderErrorCode::cannotSynchronize));
    writeAll(folder() / "late.txt", "late");
    ASSERT_TRUE(gate->waitForArrivals(1));
    std::promise<std::optional<Error>> signalled;
    mount_->signal(kRootContainer, [&](std::optional<Error> error) { signalled.set_value(error); });
    signalled.get_future().wait();
    gate->open();
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->calls("create"), 2u);
    EXPECT_FALSE(isLocalIdentifier(shown("late.txt")->identifier));
    EXPECT_EQ(tree_->contents(shown("late.txt")->identifier), "late");
}

TEST_F(FileProviderHostWrites, WaitingForChangesEndsWithTheErrorOfWhatIsParked) {
    const auto denied = Error::fileProvider(FileProviderErrorCode::notAuthenticated);
    const auto refused = Error::fileProvider(FileProviderErrorCode::cannotSynchronize);
    ASSERT_EQ(::mkdir((folder() / "Calm").c_str(), 0700), 0);
    ASSERT_TRUE(sent());
    const auto calm = shown("Calm")->identifier;
    // Table: what parks, and the error the wait ends with.
    struct Case {
        std::string what;
        std::function<void()> park;
        Error expected;
    };
    for (const auto& row : std::vector<Case>{
             {"a new file", [&] {
                  tree_->failNext("create", denied);
                  writeAll(folder() / "parked.txt", "parked");
              }, denied},
             {"a new folder and a file waiting for it", [&] {
                  tree_->failNext("create", refused);
                  ASSERT_EQ(::mkdir((folder() / "Parked").c_str(), 0700), 0);
                  writeAll(folder() / "Parked" / "inside.txt", "inside");
              }, refused},
             {"a removal", [&] {
                  tree_->failNext("remove", denied);
                  ASSERT_EQ(::unlink((folder() / "server.txt").c_str()), 0);
              }, denied},
         }) {
        SCOPED_TRACE(row.what);
        row.park();
        auto result = waited();
        ASSERT_TRUE(result.has_value()) << "the wait never ended";
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->domain, row.expected.domain);
        EXPECT_EQ((*result)->code, row.expected.code);
        // A folder with nothing parked below it is done.
        auto elsewhere = waited(calm);
        ASSERT_TRUE(elsewhere.has_value());
        EXPECT_FALSE(elsewhere->has_value());
        // A signal sends it all.
        signal();
        ASSERT_TRUE(sent());
    }
    EXPECT_EQ(tree_->contents(shown("parked.txt")->identifier), "parked");
    EXPECT_FALSE(std::filesystem::exists(folder() / "server.txt"));
    EXPECT_EQ(readAll(folder() / "Parked" / "inside.txt"), "inside");
    EXPECT_EQ(mount_->pendingOperations(), 0u);
}

TEST_F(FileProviderHostWrites, BrowsingAStaleFolderLeavesParkedChangesParked) {
    tree_->failNext("create", Error::fileProvider(FileProviderErrorCode::notAuthenticated));
    writeAll(folder() / "parked.txt", "parked");
    auto parked = waited();
    ASSERT_TRUE(parked && *parked) << "the change never parked";
    // The listing is stale: reading the folder refreshes it in the background.
    clock_.advance(std::chrono::seconds(31));
    std::filesystem::directory_iterator{folder()};
    ASSERT_TRUE(eventually([&] { return mount_->changeEnumerations() >= 1; }));
    auto stillParked = waited();
    ASSERT_TRUE(stillParked.has_value());
    EXPECT_TRUE(stillParked->has_value());
    EXPECT_EQ(tree_->calls("create"), 1u);
    // A signal sends it.
    signal();
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->calls("create"), 2u);
}

TEST_F(FileProviderHostWrites, AFileRemovedWhileItsCreateRunsIsRemovedWhenItIsAnswered) {
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("create", gate);
    writeAll(folder() / "brief.txt", "brief");
    ASSERT_TRUE(gate->waitForArrivals(1));
    ASSERT_EQ(::unlink((folder() / "brief.txt").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(folder() / "brief.txt"));
    gate->open();
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->calls("remove"), 1u);
    EXPECT_THAT(tree_->children(kRootContainer), ::testing::SizeIs(1));  // server.txt only
}

TEST_F(FileProviderHostWrites, AFileNeverSentIsRemovedWithoutARequest) {
    tree_->failNext("create", Error::fileProvider(FileProviderErrorCode::notAuthenticated));
    writeAll(folder() / "unsent.txt", "unsent");
    ASSERT_TRUE(eventually([&] { return tree_->calls("create") == 1; }));
    ASSERT_TRUE(eventually([&] { return mount_->pendingOperations() == 1; }));
    ASSERT_EQ(::unlink((folder() / "unsent.txt").c_str()), 0);
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->calls("remove"), 0u);
}

// A change answered as gone (the extension no longer finds the item where
// it was: another device moved its folder, say) makes the file anew here.
// Removed before that create went, it removes nothing on the server: the
// item there, which another device has written since, stays.
TEST_F(FileProviderHostWrites, AFileToBeMadeAnewRemovedBeforeItsCreateLeavesTheServersItem) {
    ASSERT_EQ(readAll(folder() / "server.txt"), "on the server");
    const auto identifier = shown("server.txt")->identifier;
    tree_->failNext("modify", Error::fileProvider(FileProviderErrorCode::noSuchItem));
    tree_->failNext("create", Error::fileProvider(FileProviderErrorCode::notAuthenticated));
    writeAll(folder() / "server.txt", "written here");
    ASSERT_TRUE(eventually([&] { return tree_->calls("create") == 1; }));
    auto parked = waited();
    ASSERT_TRUE(parked && *parked) << "the create never parked";
    ASSERT_TRUE(shown("server.txt"));
    EXPECT_TRUE(shown("server.txt")->pending & PendingWork::create);

    tree_->setContents(identifier, "written on another device");
    ASSERT_EQ(::unlink((folder() / "server.txt").c_str()), 0);
    signal();
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->calls("remove"), 0u);
    ASSERT_TRUE(tree_->exists(identifier));
    EXPECT_EQ(tree_->contents(identifier), "written on another device");
}

// An editor opens a file, another device removes it, a listing here finds
// it gone, and the editor writes and closes: what it wrote is made anew on
// the server (an edit wins over a removal elsewhere), not written into a
// file that is gone.
TEST_F(FileProviderHostWrites, WhatIsWrittenToAFileRemovedElsewhereWhileOpenIsMadeAnew) {
    const auto path = folder() / "server.txt";
    ASSERT_EQ(readAll(path), "on the server");
    const auto identifier = shown("server.txt")->identifier;
    const int descriptor = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    tree_->removeItem(identifier);
    signal();
    ASSERT_EQ(::ftruncate(descriptor, 0), 0) << std::strerror(errno);
    const std::string bytes = "written here";
    ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(descriptor), 0);

    ASSERT_TRUE(sent());
    ASSERT_TRUE(shown("server.txt"));
    EXPECT_NE(shown("server.txt")->identifier, identifier);
    EXPECT_EQ(tree_->contents(shown("server.txt")->identifier), "written here");
    EXPECT_EQ(readAll(path), "written here");
}

TEST_F(FileProviderHostWrites, ARemovalNotSentBeforeARestartIsSentAfterItAndItsItemStaysHidden) {
    ASSERT_EQ(readAll(folder() / "server.txt"), "on the server");
    const auto identifier = shown("server.txt")->identifier;
    tree_->failNext("remove", Error::fileProvider(FileProviderErrorCode::notAuthenticated));
    ASSERT_EQ(::unlink((folder() / "server.txt").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return tree_->calls("remove") == 1; }));
    EXPECT_EQ(mount_->pendingOperations(), 1u);

    // The next start's extension has the item (under the same identifier),
    // changed since, and holds the removal the start sends.
    auto gate = std::make_shared<testing::Gate>();
    prepare_ = [gate, identifier](InMemoryExtension& tree) {
        tree.setContents(identifier, "changed on the server");
        tree.holdAt("remove", gate);
    };
    restart();
    ASSERT_TRUE(gate->waitForArrivals(1));
    std::promise<std::optional<Error>> signalled;
    mount_->signal(kRootContainer, [&](std::optional<Error> error) { signalled.set_value(error); });
    signalled.get_future().wait();
    EXPECT_FALSE(std::filesystem::exists(folder() / "server.txt"));
    EXPECT_EQ(mount_->pendingOperations(), 1u);
    gate->open();
    ASSERT_TRUE(sent());
    EXPECT_FALSE(tree_->exists(identifier));
    EXPECT_EQ(mount_->pendingOperations(), 0u);
}

// Another device moved f.txt into z, which this device still shows empty,
// and this device writes f.txt (its upload under way) and removes z: z's
// removal gives way instead of taking f.txt along, whose new bytes then go
// up where the other device put it.
TEST_F(FileProviderHostWrites, AFolderRemovedWhileAFileMovedIntoItElsewhereIsWrittenHereKeepsThatFile) {
    const auto folderId = tree_->addFolder(kRootContainer, "z");
    const auto fileId = tree_->addFile(kRootContainer, "f.txt", "base");
    signal();
    ASSERT_EQ(readAll(folder() / "f.txt"), "base");
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "z"));
    tree_->move(fileId, folderId);

    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("modify", gate);
    writeAll(folder() / "f.txt", "written here");
    ASSERT_TRUE(gate->waitForArrivals(1));
    ASSERT_EQ(::rmdir((folder() / "z").c_str()), 0);
    // z's removal looks at what z holds while the upload is held: it is
    // sent, or it gives way and z shows again.
    ASSERT_TRUE(eventually([&] { return tree_->calls("remove") > 0 || std::filesystem::exists(folder() / "z"); }));
    gate->open();
    ASSERT_TRUE(waited().has_value());
    EXPECT_TRUE(tree_->exists(folderId));
    ASSERT_TRUE(tree_->exists(fileId));
    EXPECT_EQ(tree_->contents(fileId), "written here");
}

// mkdir d; touch d/f; rm d/f; rmdir d, and the host ends before f's create
// is answered: the server has f in d after the restart. That item is this
// device's own, so d's removal takes it along rather than giving way to it
// as to a file another device put there.
TEST_F(FileProviderHostWrites, AFolderRemovedWithAFileWhoseCreateWasLostToARestartGoesWithIt) {
    ASSERT_EQ(::mkdir((folder() / "d").c_str(), 0755), 0);
    ASSERT_TRUE(sent());
    const auto folderId = shown("d")->identifier;
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("create", gate);
    writeAll(folder() / "d" / "f", "made here");
    ASSERT_TRUE(gate->waitForArrivals(1));
    ASSERT_EQ(::unlink((folder() / "d" / "f").c_str()), 0);
    ASSERT_EQ(::rmdir((folder() / "d").c_str()), 0);

    // The server made f, but its answer never came: the next start's
    // extension holds d (under the same identifier) with f in it.
    auto before = tree_;
    prepare_ = [folderId](InMemoryExtension& tree) {
        ASSERT_EQ(tree.addFolder(kRootContainer, "d"), folderId);
        tree.addFile(folderId, "f", "made here");
    };
    restart();
    gate->open();
    ASSERT_TRUE(sent());
    EXPECT_FALSE(tree_->exists(folderId));
    EXPECT_FALSE(std::filesystem::exists(folder() / "d"));
    EXPECT_EQ(mount_->pendingOperations(), 0u);
}

// On a server without file ids a rename gives a file a new identifier (its
// path). The host ends while the answer of a rename the server made is on its
// way: after the start, what was done here since goes to the file where the
// rename put it, and the name it left is not made again.
TEST_F(FileProviderHostWrites, WhatFollowsARenameWhoseAnswerARestartLostGoesToTheRenamedFile) {
    struct Case {
        const char* what;
        bool removedWhileItRuns;  // b is removed here before the restart
        std::function<void(const std::filesystem::path&)> after;  // done to b after the restart
        const char* ends;  // the file's name on the server at the end (none: removed)
    };
    const auto nothing = [](const std::filesystem::path&) {};
    const auto renameAgain = [](const std::filesystem::path& b) {
        ASSERT_EQ(::rename(b.c_str(), (b.parent_path() / ("c" + b.filename().string().substr(1))).c_str()), 0);
    };
    const auto remove = [](const std::filesystem::path& b) { ASSERT_EQ(::unlink(b.c_str()), 0); };
    const Case cases[] = {
        {"removed while the rename runs", true, nothing, nullptr},
        {"left as it is", false, nothing, "b"},
        {"renamed again", false, renameAgain, "c"},
        {"removed after the start", false, remove, nullptr},
    };
    const auto onServer = [](const Case& row, std::size_t index) -> std::optional<std::string> {
        if (!row.ends) return std::nullopt;
        return row.ends + std::to_string(index);
    };
    prepare_ = [](InMemoryExtension& tree) { tree.nameFilesByPath(); };
    restart();
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& row = cases[index];
        SCOPED_TRACE(row.what);
        const std::string a = "a" + std::to_string(index);
        const std::string b = "b" + std::to_string(index);
        tree_->addFile(kRootContainer, a, "mine");
        signal();
        ASSERT_EQ(readAll(folder() / a), "mine");

        auto gate = std::make_shared<testing::Gate>();
        tree_->holdAt("modify", gate);
        ASSERT_EQ(::rename((folder() / a).c_str(), (folder() / b).c_str()), 0);
        ASSERT_TRUE(gate->waitForArrivals(1));
        if (row.removedWhileItRuns) {
            ASSERT_EQ(::unlink((folder() / b).c_str()), 0);
        }
        // The server made the rename, and its answer never came: the next
        // start's extension has the file as b (and what the rows before
        // left).
        prepare_ = [&](InMemoryExtension& tree) {
            tree.nameFilesByPath();
            for (std::size_t done = 0; done < index; ++done) {
                if (auto name = onServer(cases[done], done)) tree.addFile(kRootContainer, *name, "mine");
            }
            tree.addFile(kRootContainer, b, "mine");
        };
        restart();
        gate->open();
        row.after(folder() / b);
        ASSERT_TRUE(sent());
        signal();
        ASSERT_TRUE(sent());

        std::set<ItemId> expected{"n1"};  // server.txt
        for (std::size_t done = 0; done <= index; ++done) {
            if (auto name = onServer(cases[done], done)) expected.insert("path:/" + *name);
        }
        const auto children = tree_->children(kRootContainer);
        EXPECT_EQ(std::set<ItemId>(children.begin(), children.end()), expected);
        std::set<std::string> shownNames;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            shownNames.insert(entry.path().filename().string());
        }
        std::set<std::string> expectedNames{"server.txt"};
        for (std::size_t done = 0; done <= index; ++done) {
            if (auto name = onServer(cases[done], done)) expectedNames.insert(*name);
        }
        EXPECT_EQ(shownNames, expectedNames);
        EXPECT_EQ(mount_->pendingOperations(), 0u);
    }
}

// A folder's removal goes after the removals inside it. Two removals whose
// recorded folders name each other (as kills and renames can leave them)
// never wait for each other for ever: both go, and the wait ends.
TEST_F(FileProviderHostWrites, RemovalsWhoseFoldersNameEachOtherBothGo) {
    ItemId outerId;
    ItemId innerId;
    prepare_ = [&](InMemoryExtension& tree) {
        outerId = tree.addFolder(kRootContainer, "outer");
        innerId = tree.addFolder(outerId, "inner");
    };
    restart();
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "outer" / "inner"));
    const Inode outer = shown("outer")->inode;
    const Inode inner = mount_->replica().child(outer, "inner")->inode;
    tree_->failNext("remove", Error::fileProvider(FileProviderErrorCode::notAuthenticated));
    ASSERT_EQ(::rmdir((folder() / "outer" / "inner").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir((folder() / "outer").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return tree_->calls("remove") == 1; }));
    auto recorded = mount_->replica().removal(outer);
    ASSERT_TRUE(recorded);
    recorded->parent = inner;
    mount_->replica().setRemoval(*recorded);

    signal();
    EXPECT_TRUE(sent());
    EXPECT_FALSE(tree_->exists(innerId));
    EXPECT_FALSE(tree_->exists(outerId));
    EXPECT_EQ(mount_->pendingOperations(), 0u);
}

TEST_F(FileProviderHostWrites, ATimeSetOnAFileNeverDownloadedIsSentWithTheServersBytes) {
    auto path = folder() / "server.txt";
    ASSERT_TRUE(std::filesystem::exists(path));
    const auto identifier = shown("server.txt")->identifier;
    timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->calls("fetchContents"), 1u);
    EXPECT_EQ(tree_->calls("modify"), 1u);
    EXPECT_EQ(tree_->contents(identifier), "on the server");
    auto node = shown("server.txt");
    EXPECT_FALSE(node->hasLocalChanges());
    struct stat attributes{};
    ASSERT_EQ(::stat(path.c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_mtim.tv_sec, 1'600'000'000);
    // Sent, it is a clean copy like any other.
    EXPECT_FALSE(mount_->evict(identifier).has_value());
}

TEST_F(FileProviderHostWrites, ServerFilesAreRewrittenTruncatedAndRenamedThroughTheQueue) {
    ASSERT_EQ(readAll(folder() / "server.txt"), "on the server");
    auto identifier = shown("server.txt")->identifier;
    writeAll(folder() / "server.txt", "rewritten");  // truncates, then writes
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->contents(identifier), "rewritten");
    ASSERT_EQ(::truncate((folder() / "server.txt").c_str(), 3), 0);
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->contents(identifier), "rew");
    ASSERT_EQ(::rename((folder() / "server.txt").c_str(), (folder() / "renamed.txt").c_str()), 0);
    ASSERT_TRUE(sent());
    EXPECT_EQ(shown("renamed.txt")->identifier, identifier);
    EXPECT_EQ(tree_->contents(identifier), "rew");
    EXPECT_EQ(tree_->calls("create"), 0u);
    EXPECT_EQ(readAll(folder() / "renamed.txt"), "rew");
}

TEST_F(FileProviderHostWrites, AFileOpenForWritingKeepsItsCopyWhenTheServerChangesIt) {
    ASSERT_EQ(readAll(folder() / "server.txt"), "on the server");
    auto identifier = shown("server.txt")->identifier;
    // Opened for writing, nothing written yet: the copy is still clean.
    int writer = ::open((folder() / "server.txt").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    tree_->setContents(identifier, "changed on the server");
    signal();
    // A reader's open brings no newer version over the copy the writer holds.
    EXPECT_EQ(readAll(folder() / "server.txt"), "on the server");
    ASSERT_EQ(::pwrite(writer, "LOCAL", 5, 0), 5);
    ASSERT_EQ(::close(writer), 0);
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->contents(identifier), "LOCALe server");
    EXPECT_EQ(readAll(folder() / "server.txt"), "LOCALe server");
}

TEST_F(FileProviderHostWrites, FilesEditedHereUnderAFolderRemovedOnTheServerMakeTheFolderAgain) {
    // A folder on the server with a file edited here (its upload held, so
    // it is still dirty), a file never sent, and a clean cached file.
    auto shared = tree_->addFolder(kRootContainer, "Shared");
    auto inner = tree_->addFolder(shared, "Inner");
    tree_->addFile(inner, "notes.txt", "server notes");
    tree_->addFile(shared, "clean.txt", "clean");
    ASSERT_EQ(readAll(folder() / "Shared" / "clean.txt"), "clean");
    ASSERT_EQ(readAll(folder() / "Shared" / "Inner" / "notes.txt"), "server notes");
    const auto cleanCopy = root_ / "data" / "domains" / "d" / "cache" /
                           std::to_string(mount_->replica().child(shown("Shared")->inode, "clean.txt")->inode);
    ASSERT_TRUE(std::filesystem::exists(cleanCopy));
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("modify", gate);
    tree_->holdAt("create", gate);
    writeAll(folder() / "Shared" / "Inner" / "notes.txt", "edited here");
    writeAll(folder() / "Shared" / "new.txt", "never sent");
    ASSERT_TRUE(gate->waitForArrivals(2));

    // Removed on the server; the next change enumeration says so.
    tree_->removeItem(shared);
    std::promise<std::optional<Error>> signalled;
    mount_->signal(kRootContainer, [&](std::optional<Error> error) { signalled.set_value(error); });
    ASSERT_FALSE(signalled.get_future().get().has_value());

    // The changes made here win over the removal: the folders stay where the
    // user sees them with what was written, the clean file goes (with its
    // cached copy), and nothing is kept aside.
    EXPECT_EQ(readAll(folder() / "Shared" / "Inner" / "notes.txt"), "edited here");
    EXPECT_EQ(readAll(folder() / "Shared" / "new.txt"), "never sent");
    EXPECT_FALSE(std::filesystem::exists(folder() / "Shared" / "clean.txt"));
    EXPECT_FALSE(std::filesystem::exists(cleanCopy));
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "home")) {
        EXPECT_EQ(entry.path().filename(), "Drive");
    }
    gate->open();
    ASSERT_TRUE(sent());
    // Made again on the server with them.
    const auto remade = mount_->replica().child(kRootInode, "Shared");
    ASSERT_TRUE(remade);
    const auto remadeInner = mount_->replica().child(remade->inode, "Inner");
    ASSERT_TRUE(remadeInner);
    const auto notes = mount_->replica().child(remadeInner->inode, "notes.txt");
    const auto fresh = mount_->replica().child(remade->inode, "new.txt");
    ASSERT_TRUE(notes && fresh);
    EXPECT_EQ(tree_->contents(notes->identifier), "edited here");
    EXPECT_EQ(tree_->contents(fresh->identifier), "never sent");
}

TEST_F(FileProviderHostWrites, EvictionsNeverEmptyAFileOpenedForWritingOrTruncated) {
    // The automatic cleanup evicts a clean copy right after each upload; here
    // evictors try all the time while the file is rewritten in place and
    // truncated to its own length, each needing the server's bytes first.
    const auto path = folder() / "server.txt";
    ASSERT_EQ(readAll(path), "on the server");
    const auto identifier = shown("server.txt")->identifier;
    std::atomic<bool> stop{false};
    std::vector<std::thread> evictors;
    for (int evictor = 0; evictor < 4; ++evictor) {
        evictors.emplace_back([&] {
            while (!stop) {
                mount_->evict(identifier);
                std::this_thread::yield();
            }
        });
    }
    for (int round = 0; round < 1000 && !::testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE(round);
        if (round % 2 == 0) {
            int descriptor = ::open(path.c_str(), O_WRONLY);
            EXPECT_GE(descriptor, 0) << std::strerror(errno);
            EXPECT_EQ(::pwrite(descriptor, round % 4 == 0 ? "O" : "o", 1, 0), 1);
            ::close(descriptor);
        } else {
            EXPECT_EQ(::truncate(path.c_str(), 13), 0) << std::strerror(errno);
        }
        EXPECT_TRUE(sent());
        EXPECT_EQ(tree_->contents(identifier), round % 4 < 2 ? "On the server" : "on the server");
    }
    stop = true;
    for (auto& evictor : evictors) evictor.join();
}

// A create without O_EXCL of a name that holds a file the kernel has not
// seen (a listing brought it in after the kernel asked) opens that file.
// When another program removes the file while the create opens it (here,
// while its bytes are downloaded), the name is free: the create makes a new
// file there instead of answering ENOENT, and everything is sent.
TEST_F(FileProviderHostWrites, ACreateWhoseFileIsRemovedWhileItOpensMakesANewFileOfTheName) {
    ASSERT_TRUE(std::filesystem::exists(folder() / "server.txt"));
    const auto removed = shown("server.txt");
    ASSERT_TRUE(removed);
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("fetchContents", gate);
    // Called as the kernel's create would be (the kernel itself asks only
    // for names it does not know of).
    ReplicaNode made;
    auto creating = std::async(std::launch::async, [&] {
        return mount_->createLocal(kRootInode, "server.txt", O_CREAT | O_RDWR, made);
    });
    const bool downloading = gate->waitForArrivals(1);
    const int unlinked = downloading ? ::unlink((folder() / "server.txt").c_str()) : -1;
    const int unlinkError = errno;
    gate->open();
    auto opened = creating.get();
    ASSERT_TRUE(downloading);
    ASSERT_EQ(unlinked, 0) << std::strerror(unlinkError);
    ASSERT_TRUE(std::holds_alternative<DomainMount::OpenFile*>(opened)) << std::strerror(std::get<int>(opened));
    auto* file = std::get<DomainMount::OpenFile*>(opened);
    EXPECT_NE(made.inode, removed->inode);
    EXPECT_EQ(made.name, "server.txt");
    EXPECT_EQ(file->inode, made.inode);
    std::size_t written = 0;
    EXPECT_EQ(mount_->writeLocal(file, "made again", 10, 0, written), 0);
    const Inode inode = file->inode;
    mount_->release(file);
    mount_->queueUpload(inode);
    ASSERT_TRUE(sent());
    EXPECT_FALSE(tree_->exists(removed->identifier));
    const auto now = shown("server.txt");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->inode, inode);
    EXPECT_EQ(tree_->contents(now->identifier), "made again");
    EXPECT_EQ(readAll(folder() / "server.txt"), "made again");
}

TEST_F(FileProviderHostWrites, AWriterAndAFolderLeftOpenWhenTheDomainStopsLoseNothing) {
    int writer = ::open((folder() / "left.txt").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "left open", 9), 9);
    DIR* listing = ::opendir(folder().c_str());
    ASSERT_NE(listing, nullptr);
    // Both stay open through the stop: after a short grace the connection
    // is cut off, the stop ends, and the mount frees what the kernel never
    // released.
    auto stopping = std::async(std::launch::async, [this] { daemon_->stop(); });
    const bool stopped = stopping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!stopped) {
        ::close(writer);
        ::closedir(listing);
        stopping.wait();
    }
    ASSERT_TRUE(stopped) << "the stop waited for the files left open";
    EXPECT_LT(::write(writer, "more", 4), 0);
    ::close(writer);
    ::closedir(listing);
    daemon_.reset();
    auto gate = std::make_shared<testing::Gate>();
    prepare_ = [gate](InMemoryExtension& tree) { tree.holdAt("create", gate); };
    startDaemon();
    mount_ = daemon_->mountFor("d");
    ASSERT_NE(mount_, nullptr);
    // The size written shows while the upload the next start sends is held.
    ASSERT_TRUE(gate->waitForArrivals(1));
    struct stat attributes{};
    ASSERT_EQ(::stat((folder() / "left.txt").c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_size, 9);
    gate->open();
    ASSERT_TRUE(sent());
    EXPECT_EQ(tree_->contents(shown("left.txt")->identifier), "left open");
}

}  // namespace
}  // namespace nimbuscrate::fp::host
