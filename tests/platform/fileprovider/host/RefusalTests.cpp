// A refusal is never a silent success: a change the extension is certain to
// refuse fails at the call with a clear errno before anything changes, every
// extension error reaches programs as the errno that describes it, and a
// change refused later is listed with its reason. Real mounts over the
// in-memory extension (root and /dev/fuse, else skipped).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>

#include "platform/fileprovider/host/HostDaemon.h"
#include "platform/fileprovider/testing/InMemoryExtension.h"
#include "platform/tasks/Clock.h"
#include "tests/support/Eventually.h"
#include "tests/support/MountTestSupport.h"

namespace nimbuscrate::fp::host {
namespace {

using testing::InMemoryExtension;
using nimbuscrate::testing::canMount;
using nimbuscrate::testing::eventually;
using nimbuscrate::testing::freshMountRoot;
using nimbuscrate::testing::readAll;
using nimbuscrate::testing::runFpctl;

const char* kRefusal = "This account uses encrypted files. Your local changes have not been uploaded.";

Error refused() { return Error::fileProvider(FileProviderErrorCode::cannotSynchronize, kRefusal); }

// What the extension answers for a name the service never takes.
Error badName() {
    return Error{kCocoaErrorDomain, CocoaErrorCode::fileWriteInvalidFileName,
                 ErrorUserInfo{"A name cannot contain control characters (tab, line break).", nullptr}};
}

// What a call failed with: its errno, 0 when it succeeded.
int errnoOf(int result) { return result < 0 ? errno : 0; }

class FileProviderHostRefusals : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canMount()) GTEST_SKIP() << "needs root and /dev/fuse to mount";
        root_ = freshMountRoot("/tmp", "fpr");
        HostDaemon::Options options;
        options.home = root_ / "home";
        options.runtimeDirectory = root_ / "run";
        options.dataDirectory = root_ / "data";
        options.clock = &clock_;
        options.factory = [this](ExtensionEnvironment environment) -> ExtensionPtr {
            auto scratch = environment.temporaryDirectory;
            auto tree = std::make_shared<InMemoryExtension>(std::move(environment), scratch);
            tree->addFile(kRootContainer, "server.txt", "on the server");
            plain_ = tree->addFolder(kRootContainer, "Plain");
            old_ = tree->addFile(plain_, "old.txt", "kept as it is");
            tree_ = tree;
            return tree;
        };
        daemon_ = std::make_unique<HostDaemon>(options);
        daemon_->start();
        ASSERT_EQ(fpctl("add d Drive").first, 0);
        mount_ = daemon_->mountFor("d");
        ASSERT_NE(mount_, nullptr);
    }

    void TearDown() override {
        if (daemon_) daemon_->stop();
        daemon_.reset();
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    std::pair<int, std::string> fpctl(const std::string& arguments) { return runFpctl(daemon_->socketPath(), arguments); }
    std::filesystem::path folder() const { return root_ / "home" / "Drive"; }

    // The account refuses what would be made in, changed in or moved into
    // "Plain", as one that requires encryption refuses a plain folder.
    void refusePlainFolder() {
        const ItemId plain = plain_;
        const ItemId old = old_;
        tree_->setRefusalRule([plain, old](const ProposedChange& change) -> std::optional<Error> {
            switch (change.kind) {
                case ProposedChange::Kind::create:
                    if (change.item->parentItemIdentifier() == plain) return refused();
                    break;
                case ProposedChange::Kind::modify:
                    if (change.item->itemIdentifier() == old || change.item->parentItemIdentifier() == plain) {
                        return refused();
                    }
                    break;
                case ProposedChange::Kind::remove:
                    if (change.identifier == old) return refused();
                    break;
            }
            return std::nullopt;
        });
    }

    // Waits until nothing below the root moves; the error of what is parked, if any.
    std::optional<Error> settled() {
        auto done = std::make_shared<std::promise<std::optional<Error>>>();
        mount_->waitForChanges(kRootContainer, [done](std::optional<Error> error) { done->set_value(error); });
        auto future = done->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    std::filesystem::path root_;
    ManualClock clock_;
    std::unique_ptr<HostDaemon> daemon_;
    DomainMount* mount_ = nullptr;
    std::shared_ptr<InMemoryExtension> tree_;
    ItemId plain_;
    ItemId old_;
};

TEST_F(FileProviderHostRefusals, AChangeTheAccountRefusesFailsAtTheCallWithEACCESAndTouchesNothing) {
    const auto plain = folder() / "Plain";
    ASSERT_EQ(readAll(plain / "old.txt"), "kept as it is");
    refusePlainFolder();
    // A new file made at the top first (accepted), to rename over the plain one as `sed -i` does.
    {
        std::ofstream(folder() / "sedAbc123") << "edited";
    }
    const std::size_t asked = tree_->calls("refusalOf");

    EXPECT_EQ(errnoOf(::open((plain / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644)), EACCES) << "creat";
    EXPECT_EQ(errnoOf(::mkdir((plain / "sub").c_str(), 0755)), EACCES) << "mkdir";
    EXPECT_EQ(errnoOf(::open((plain / "old.txt").c_str(), O_WRONLY)), EACCES) << "open for writing";
    EXPECT_EQ(errnoOf(::open((plain / "old.txt").c_str(), O_WRONLY | O_TRUNC)), EACCES) << "open truncating";
    EXPECT_EQ(errnoOf(::truncate((plain / "old.txt").c_str(), 0)), EACCES) << "truncate";
    EXPECT_EQ(errnoOf(::utimensat(AT_FDCWD, (plain / "old.txt").c_str(), nullptr, 0)), EACCES) << "touch";
    EXPECT_EQ(errnoOf(::rename((plain / "old.txt").c_str(), (plain / "renamed.txt").c_str())), EACCES) << "rename";
    EXPECT_EQ(errnoOf(::rename((folder() / "server.txt").c_str(), (plain / "server.txt").c_str())), EACCES)
        << "move into the folder";
    EXPECT_EQ(errnoOf(::rename((folder() / "sedAbc123").c_str(), (plain / "old.txt").c_str())), EACCES)
        << "rename over the plain file";
    EXPECT_EQ(errnoOf(::unlink((plain / "old.txt").c_str())), EACCES) << "unlink";
    EXPECT_GT(tree_->calls("refusalOf"), asked);

    // Nothing was changed here, and nothing was sent of those changes.
    EXPECT_EQ(readAll(plain / "old.txt"), "kept as it is");
    EXPECT_EQ(tree_->contents(old_), "kept as it is");
    EXPECT_FALSE(std::filesystem::exists(plain / "new.txt"));
    EXPECT_FALSE(std::filesystem::exists(plain / "sub"));
    EXPECT_FALSE(std::filesystem::exists(plain / "server.txt"));
    EXPECT_EQ(readAll(folder() / "server.txt"), "on the server");
    EXPECT_EQ(readAll(folder() / "sedAbc123"), "edited");
    EXPECT_FALSE(settled().has_value());
    EXPECT_EQ(tree_->calls("modify"), 0u);
    EXPECT_EQ(tree_->calls("remove"), 0u);
    EXPECT_THAT(tree_->children(plain_), ::testing::ElementsAre(old_));
    EXPECT_TRUE(mount_->unsentChanges().empty());

    // What the account takes still goes: a file at the top, its removal.
    ASSERT_EQ(errnoOf(::unlink((folder() / "sedAbc123").c_str())), 0);
    {
        std::ofstream(folder() / "new at the top.txt") << "fine";
    }
    EXPECT_FALSE(settled().has_value());
    EXPECT_EQ(tree_->children(kRootContainer).size(), 3u);
    ASSERT_EQ(errnoOf(::unlink((folder() / "server.txt").c_str())), 0);
    EXPECT_FALSE(settled().has_value());
    EXPECT_EQ(tree_->children(kRootContainer).size(), 2u);
}

// Every extension error, where a call waits for the extension, reaches the
// program as the errno that describes it.
TEST_F(FileProviderHostRefusals, ExtensionErrorsReachProgramsAsTheErrnoThatDescribesThem) {
    struct Row {
        const char* what;
        Error error;
        int expected;
    };
    const auto general = [](std::exception_ptr underlying) {
        return Error{kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid, ErrorUserInfo{std::nullopt, underlying}};
    };
    const std::vector<Row> rows = {
        {"refused by the account", refused(), EACCES},
        {"needs a sign-in", Error::fileProvider(FileProviderErrorCode::notAuthenticated), EACCES},
        {"service out of reach", Error::fileProvider(FileProviderErrorCode::serverUnreachable, "offline"), ENETUNREACH},
        {"name taken", Error::fileProvider(FileProviderErrorCode::filenameCollision, "taken"), EEXIST},
        {"cancelled", Error::userCancelled(), EINTR},
        {"connection to the system lost", Error::connectionInterrupted(), ENOTCONN},
        {"a name no folder takes", badName(), EINVAL},
        {"disk full", general(std::make_exception_ptr(std::filesystem::filesystem_error(
                          "write", std::make_error_code(std::errc::no_space_on_device)))),
         ENOSPC},
        {"unknown failure", general(std::make_exception_ptr(std::runtime_error("garbled reply"))), EIO},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The question before a change (here, a new file).
        tree_->failNext("refusalOf", row.error);
        const auto made = folder() / ("made " + std::string(row.what));
        EXPECT_EQ(errnoOf(::open(made.c_str(), O_CREAT | O_WRONLY, 0644)), row.expected) << "create";
        EXPECT_FALSE(std::filesystem::exists(made));

    }

    // The root learns of new items (its own listing goes fine).
    const auto known = [&](const std::string& name) {
        struct stat ignored{};
        return eventually([&] {
            std::promise<std::optional<Error>> signalled;
            mount_->signal(kRootContainer, [&](std::optional<Error> error) { signalled.set_value(error); });
            signalled.get_future().wait();
            return ::stat((folder() / name).c_str(), &ignored) == 0;
        });
    };

    // A listing: a folder not listed yet.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " (listing)");
        const std::string name = std::string("folder ") + row.what;
        tree_->addFolder(kRootContainer, name);
        ASSERT_TRUE(known(name));
        // A general failure is tried once more (after the folders above are listed again).
        const bool again = row.error.is(kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid);
        tree_->failNext("enumerateItems", row.error, again ? 2 : 1);
        DIR* listing = ::opendir((folder() / name).c_str());
        EXPECT_EQ(listing ? 0 : errno, row.expected) << "opendir";
        if (listing) ::closedir(listing);
    }

    // A download: an open of a file not cached yet.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " (download)");
        const std::string name = std::string("file ") + row.what;
        tree_->addFile(kRootContainer, name, "bytes");
        ASSERT_TRUE(known(name));
        const bool again = row.error.is(kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid);
        tree_->failNext("fetchContents", row.error, again ? 2 : 1);
        const int descriptor = ::open((folder() / name).c_str(), O_RDONLY);
        EXPECT_EQ(descriptor < 0 ? errno : 0, row.expected) << "open";
        if (descriptor >= 0) ::close(descriptor);
    }
}

// A name is asked about wherever it is proposed, in a folder whose own
// create is not sent yet too: refused at the call with EINVAL, nothing
// recorded, and what the folder holds still goes.
TEST_F(FileProviderHostRefusals, ANameIsRefusedAtTheCallAlsoInAFolderWhoseCreateIsNotSentYet) {
    tree_->setRefusalRule([](const ProposedChange& change) -> std::optional<Error> {
        if (change.item && change.item->filename().find('\t') != std::string::npos) return badName();
        return std::nullopt;
    });
    auto gate = std::make_shared<testing::Gate>();
    tree_->holdAt("create", gate);
    const auto fresh = folder() / "Fresh";
    ASSERT_EQ(errnoOf(::mkdir(fresh.c_str(), 0755)), 0);
    ASSERT_TRUE(gate->waitForArrivals(1));  // the folder's create is held: its node is not on the server
    {
        std::ofstream(fresh / "kept.txt") << "kept";
    }

    const auto bad = fresh / "a\tb";
    EXPECT_EQ(errnoOf(::open(bad.c_str(), O_CREAT | O_WRONLY, 0644)), EINVAL) << "creat";
    EXPECT_EQ(errnoOf(::mkdir(bad.c_str(), 0755)), EINVAL) << "mkdir";
    EXPECT_EQ(errnoOf(::rename((fresh / "kept.txt").c_str(), bad.c_str())), EINVAL) << "rename in the folder";
    EXPECT_EQ(errnoOf(::rename((folder() / "server.txt").c_str(), bad.c_str())), EINVAL) << "move into the folder";
    EXPECT_FALSE(std::filesystem::exists(bad));
    EXPECT_EQ(readAll(fresh / "kept.txt"), "kept");
    EXPECT_EQ(readAll(folder() / "server.txt"), "on the server");

    gate->open();
    EXPECT_FALSE(settled().has_value());
    EXPECT_TRUE(mount_->unsentChanges().empty());
    EXPECT_EQ(tree_->children(kRootContainer).size(), 3u);  // server.txt, Plain, Fresh
    const auto sent = mount_->replica().child(kRootInode, "Fresh");
    ASSERT_TRUE(sent);
    const auto inside = tree_->children(sent->identifier);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(tree_->contents(inside[0]), "kept");
}

// A rename over a file waits for the target's new version: the server's
// answer is the rename's errno. A name taken in a race is EEXIST, as POSIX
// gives for a name it may not replace; the file renamed stays where it was.
TEST_F(FileProviderHostRefusals, ARenameOverAFileAnsweredWithAnErrorGivesItsErrnoAndKeepsBothFiles) {
    for (const auto& [error, expected] : std::vector<std::pair<Error, int>>{
             {Error::fileProvider(FileProviderErrorCode::filenameCollision, "taken in a race"), EEXIST},
             {refused(), EACCES},
             {Error::fileProvider(FileProviderErrorCode::notAuthenticated), EACCES},
         }) {
        SCOPED_TRACE(error.localizedDescription());
        {
            std::ofstream(folder() / "draft.tmp") << "new bytes";
        }
        ASSERT_FALSE(settled().has_value());
        tree_->failNext("modify", error);
        EXPECT_EQ(errnoOf(::rename((folder() / "draft.tmp").c_str(), (folder() / "server.txt").c_str())), expected);
        EXPECT_EQ(readAll(folder() / "server.txt"), "on the server");
        EXPECT_EQ(readAll(folder() / "draft.tmp"), "new bytes");
        ASSERT_EQ(::unlink((folder() / "draft.tmp").c_str()), 0);
        ASSERT_FALSE(settled().has_value());
    }
}

// A rename over a file whose new version fails for a cause not the
// program's (the server's version is newer, a reply no one understands)
// completes: the new version goes from the queue, and never EIO.
TEST_F(FileProviderHostRefusals, ARenameOverAFileWhoseNewVersionFailsOtherwiseCompletesAndSendsItLater) {
    const auto general = Error{kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid,
                               ErrorUserInfo{std::nullopt, std::make_exception_ptr(std::runtime_error("garbled reply"))}};
    for (const auto& error : {general, Error::versionConflict("changed elsewhere")}) {
        SCOPED_TRACE(error.localizedDescription());
        {
            std::ofstream(folder() / "draft.tmp") << "new bytes";
        }
        ASSERT_FALSE(settled().has_value());
        tree_->failNext("modify", error);
        EXPECT_EQ(errnoOf(::rename((folder() / "draft.tmp").c_str(), (folder() / "server.txt").c_str())), 0);
        EXPECT_EQ(readAll(folder() / "server.txt"), "new bytes");
        EXPECT_FALSE(std::filesystem::exists(folder() / "draft.tmp"));
        ASSERT_FALSE(settled().has_value());
        const auto node = mount_->replica().child(kRootInode, "server.txt");
        ASSERT_TRUE(node);
        EXPECT_EQ(tree_->contents(node->identifier), "new bytes");
        EXPECT_EQ(tree_->children(kRootContainer).size(), 2u);  // server.txt, Plain
    }
}

// A change the extension refuses only when it is sent is listed, with its
// reason, until it goes.
TEST_F(FileProviderHostRefusals, FpctlListsTheChangesRefusedLaterWithTheirReason) {
    auto [status, output] = fpctl("unsent d");
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, ::testing::HasSubstr("Nothing waits"));

    tree_->failNext("create", refused());
    {
        std::ofstream(folder() / "report.txt") << "only here";
    }
    const auto parked = settled();
    ASSERT_TRUE(parked.has_value());
    EXPECT_TRUE(parked->is(kFileProviderErrorDomain, FileProviderErrorCode::cannotSynchronize));

    const auto unsent = mount_->unsentChanges();
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0].path, "report.txt");
    EXPECT_FALSE(unsent[0].folder);
    EXPECT_FALSE(unsent[0].removal);
    std::tie(status, output) = fpctl("unsent d");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, (folder() / "report.txt").string() + "\tfile\t" + kRefusal + "\n");
    // The copy is still here, as it was.
    EXPECT_EQ(readAll(folder() / "report.txt"), "only here");

    // Tried again (a signal): sent, and no longer listed.
    std::promise<std::optional<Error>> signalled;
    mount_->signal(kRootContainer, [&](std::optional<Error> error) { signalled.set_value(error); });
    signalled.get_future().wait();
    EXPECT_FALSE(settled().has_value());
    EXPECT_TRUE(mount_->unsentChanges().empty());
    std::tie(status, output) = fpctl("unsent d");
    EXPECT_THAT(output, ::testing::HasSubstr("Nothing waits"));

    // An unknown domain is an error of the command.
    std::tie(status, output) = fpctl("unsent nope");
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace nimbuscrate::fp::host
