// The app's manager of a domain over the control channel, against a running
// host with the in-memory extension: eviction, waiting for changes, where an
// item is shown, and the materialized items page by page. Each completion
// must come exactly once. Real mounts: they need root and /dev/fuse, else skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "platform/core/PlatformError.h"
#include "platform/fileprovider/host/ControlClient.h"
#include "platform/fileprovider/host/ControlProtocol.h"
#include "platform/fileprovider/host/HostDaemon.h"
#include "platform/fileprovider/testing/CompletionTracker.h"
#include "platform/fileprovider/testing/Gate.h"
#include "platform/fileprovider/testing/InMemoryExtension.h"
#include "platform/tasks/TaskPool.h"
#include "tests/support/Eventually.h"
#include "tests/support/MountTestSupport.h"

namespace nimbuscrate::fp::host {
namespace {

using ::testing::IsEmpty;
using testing::CompletionTracker;
using testing::InMemoryExtension;

using nimbuscrate::testing::canMount;
using nimbuscrate::testing::eventually;
using nimbuscrate::testing::freshMountRoot;
using nimbuscrate::testing::readAll;

// Bound on every wait for a completion or a page's finish, so a hang shows up as a failed test
// instead of a stalled run.
constexpr auto kPatience = std::chrono::seconds(30);
// The one domain every test adds in SetUp: its identifier is what mountFor looks up, and its
// display name is the folder under the home directory where the mount is shown.
const Domain kDomain{"d", "Drive"};
// More than one page of materialized items (the host sends 200 a page).
constexpr int kManyFiles = 250;

// Offsets the index by 1000, so i = 0 gives "file-1000.txt" and i = 249 gives "file-1249.txt"; the
// same function builds the tree and the paths read back.
std::string manyName(int i) { return "file-" + std::to_string(1000 + i) + ".txt"; }

// One page of an enumeration: what it delivered and its one finishing call.
class PageObserver final : public EnumerationObserver {
public:
    // Set by exactly one of the two finishing calls: a next page to ask for, an error, or neither
    // when the page was the last.
    struct Finish {
        std::optional<Page> next;
        std::optional<Error> error;
    };

    // The slot comes from the fixture's tracker; the promise is set only when hit() is true, so a
    // repeated finish never reaches set_value twice, and TearDown's tracker check reports it.
    explicit PageObserver(CompletionTracker::SlotPtr slot) : slot_(std::move(slot)) {}

    // One page can deliver items in several calls, so they are appended; the lock keeps this apart
    // from items() copying on the test's thread.
    void didEnumerate(std::vector<ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) items_.push_back(std::move(item));
    }
    void finishUpTo(std::optional<Page> next) override {
        if (slot_->hit()) finished_.set_value(Finish{std::move(next), std::nullopt});
    }
    void finishWithError(Error error) override {
        if (slot_->hit()) finished_.set_value(Finish{std::nullopt, std::move(error)});
    }

    // The finish, or none when it did not come in time.
    std::optional<Finish> wait() {
        // A promise gives out its future only once, so wait is called at most once per observer.
        auto future = finished_.get_future();
        if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    std::vector<ItemPtr> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    CompletionTracker::SlotPtr slot_;
    std::promise<Finish> finished_;
    mutable std::mutex mutex_;
    std::vector<ItemPtr> items_;
};

// Each test gets a running host in a fresh root with the in-memory tree, a channel service on its
// socket, kDomain already added, and manager_ for it.
class FileProviderHostChannelManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canMount()) GTEST_SKIP() << "needs root and /dev/fuse to mount";
        root_ = freshMountRoot("/tmp", "fpcm");
        HostDaemon::Options options;
        options.home = root_ / "home";
        options.runtimeDirectory = root_ / "run";
        options.dataDirectory = root_ / "data";
        // The daemon calls this factory when it needs the extension. It builds Docs/inner.txt,
        // hello.txt and Many with kManyFiles files, and keeps the tree and the Many folder's id
        // under treeMutex_, read only through tree() and manyFolder().
        options.factory = [this](ExtensionEnvironment environment) -> ExtensionPtr {
            auto scratch = environment.temporaryDirectory;
            auto tree = std::make_shared<InMemoryExtension>(std::move(environment), scratch);
            auto docs = tree->addFolder(kRootContainer, "Docs");
            tree->addFile(docs, "inner.txt", "inner");
            tree->addFile(kRootContainer, "hello.txt", "Hello");
            auto many = tree->addFolder(kRootContainer, "Many");
            for (int i = 0; i < kManyFiles; ++i) tree->addFile(many, manyName(i), "file " + std::to_string(i));
            std::lock_guard lock(treeMutex_);
            tree_ = tree;
            many_ = many;
            return tree;
        };
        daemon_ = std::make_unique<HostDaemon>(options);
        daemon_->start();
        // answers_ and tasks_ are separate pools handed to the service.
        service_ = std::make_shared<ChannelDomainService>(daemon_->socketPath(), tasks_, answers_);
        // managerFor is only asked after the host has accepted the domain without error.
        ASSERT_EQ(await("addDomain", [&](auto done) { service_->addDomain(kDomain, done); }), std::nullopt);
        manager_ = service_->managerFor(kDomain);
    }

    // The manager and service go first, then queued tasks drain and the host stops; only after
    // that can the tracker tell whether any completion came zero times or more than once.
    void TearDown() override {
        manager_.reset();
        service_.reset();
        tasks_.waitIdle();
        if (daemon_) daemon_->stop();
        daemon_.reset();
        EXPECT_THAT(tracker_.check(), IsEmpty());
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    // Starts a call whose completion must run exactly once; its result comes through the future.
    std::future<std::optional<Error>> start(const std::string& entry, const std::function<void(Manager::Completion)>& call) {
        // Shared so the completion can keep the promise alive after start returns.
        auto answer = std::make_shared<std::promise<std::optional<Error>>>();
        auto slot = tracker_.open(entry);
        call([slot, answer](std::optional<Error> error) {
            // Only the first hit sets the value; a second set_value on the same promise would
            // throw.
            if (slot->hit()) answer->set_value(std::move(error));
        });
        return answer->get_future();
    }

    // Makes the call and waits for its completion.
    std::optional<Error> await(const std::string& entry, const std::function<void(Manager::Completion)>& call) {
        // On timeout the failure is recorded and an error is returned, so the caller's own checks
        // fail too and the test goes on.
        auto answer = start(entry, call);
        if (answer.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << entry << " never completed";
            return channelError("never completed");
        }
        return answer.get();
    }

    std::shared_ptr<InMemoryExtension> tree() {
        std::lock_guard lock(treeMutex_);
        return tree_;
    }
    ItemId manyFolder() {
        std::lock_guard lock(treeMutex_);
        return many_;
    }
    // Dereferenced without a check; the mount exists because SetUp added kDomain.
    DomainMount& mount() { return *daemon_->mountFor(kDomain.identifier); }
    // A shown item's node (its folder must have been listed).
    std::optional<ReplicaNode> shown(const std::filesystem::path& relative) {
        // Walks the path one name at a time from kRootInode: "Docs/inner.txt" finds "Docs" under
        // the root, then "inner.txt" under Docs' inode. A missing name gives none, and so does an
        // empty path, since no node is ever set.
        Inode inode = kRootInode;
        std::optional<ReplicaNode> node;
        for (const auto& name : relative) {
            node = mount().replica().child(inode, name.string());
            if (!node) return std::nullopt;
            inode = node->inode;
        }
        return node;
    }
    ItemId idOf(const std::filesystem::path& relative) {
        auto node = shown(relative);
        // An empty id stands for "not shown", which the tests check with empty().
        return node ? node->identifier : ItemId();
    }
    std::filesystem::path folder() const { return root_ / "home" / kDomain.displayName; }

    std::filesystem::path root_;
    TaskPool answers_{1};
    TaskPool tasks_{4};
    std::unique_ptr<HostDaemon> daemon_;
    std::shared_ptr<ChannelDomainService> service_;
    ManagerPtr manager_;
    CompletionTracker tracker_;
    std::mutex treeMutex_;
    std::shared_ptr<InMemoryExtension> tree_;
    ItemId many_;
};

// Hello is read and closed; inner stays open on a descriptor. Four evictions follow: only the
// closed copy goes, and the others are refused with the table's domain and code.
TEST_F(FileProviderHostChannelManager, EvictionDropsAClosedCleanCopyAndRefusesOneInUse) {
    ASSERT_EQ(readAll(folder() / "hello.txt"), "Hello");
    // Closed here, it is open in the host until the kernel's release comes.
    const auto read = shown("hello.txt");
    ASSERT_TRUE(read.has_value());
    // Polled because the host still counts hello.txt open until the kernel's release reaches it;
    // evicting before then would be refused as busy.
    ASSERT_TRUE(eventually([&] { return !mount().isOpen(read->inode); }));
    // Held open: its copy cannot go.
    int held = ::open((folder() / "Docs" / "inner.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    auto hello = idOf("hello.txt");
    auto inner = idOf("Docs/inner.txt");
    ASSERT_FALSE(hello.empty());
    ASSERT_FALSE(inner.empty());

    struct Case {
        std::string what;
        ItemId item;
        std::optional<std::pair<std::string, long>> refusal;  // error domain and code; none: evicted
    };
    for (const auto& row : std::vector<Case>{
             {"a closed, clean copy", hello, std::nullopt},
             {"an open file", inner, std::pair<std::string, long>{kPOSIXErrorDomain, EBUSY}},
             {"a folder", idOf("Docs"), std::pair<std::string, long>{kPOSIXErrorDomain, EISDIR}},
             {"an unknown item", "no-such-item",
              std::pair<std::string, long>{kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem}},
         }) {
        SCOPED_TRACE(row.what);
        auto error = await("evict " + row.what, [&](auto done) { manager_->evictItem(row.item, done); });
        if (!row.refusal) {
            EXPECT_EQ(error, std::nullopt);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->domain, row.refusal->first);
            EXPECT_EQ(error->code, row.refusal->second);
        }
    }
    // The evicted copy is gone and is downloaded again; the refused one stays.
    EXPECT_FALSE(shown("hello.txt")->materializedVersion.has_value());
    EXPECT_TRUE(shown("Docs/inner.txt")->materializedVersion.has_value());
    char first[5];
    // The descriptor held through the refused eviction still reads the five bytes of "inner".
    EXPECT_EQ(::read(held, first, sizeof first), 5);
    EXPECT_EQ(std::string(first, 5), "inner");
    ::close(held);
    EXPECT_EQ(readAll(folder() / "hello.txt"), "Hello");
    // Two fetches: the first read, then the read after eviction. The refused file was fetched
    // once.
    EXPECT_EQ(tree()->fetches(hello), 2u);
    EXPECT_EQ(tree()->fetches(inner), 1u);
}

TEST_F(FileProviderHostChannelManager, WaitingForChangesEndsOnceTheyAreSent) {
    EXPECT_EQ(await("wait with nothing pending", [&](auto done) { manager_->waitForChangesBelow(kRootContainer, done); }),
              std::nullopt);

    // Holding the extension at "create" keeps the new file's upload pending until the gate opens.
    auto gate = std::make_shared<testing::Gate>();
    tree()->holdAt("create", gate);
    std::ofstream(folder() / "new.txt") << "new";  // closed: its upload is queued
    ASSERT_TRUE(gate->waitForArrivals(1));
    // Started, not awaited, because its completion must not come while the upload is held.
    auto waiting = start("wait for the new file", [&](auto done) { manager_->waitForChangesBelow(kRootContainer, done); });

    // A folder with nothing pending below it does not wait for the root's change.
    ASSERT_TRUE(std::filesystem::is_directory(folder() / "Docs"));
    // Docs has nothing pending below it, so this wait completes even though the root's change is
    // held.
    EXPECT_EQ(await("wait below Docs", [&](auto done) { manager_->waitForChangesBelow(idOf("Docs"), done); }),
              std::nullopt);
    // Not sent yet: its copy is the only one and is not evicted.
    auto refused = await("evict the unsent file", [&](auto done) { manager_->evictItem(idOf("new.txt"), done); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, EBUSY);
    // Checked after the eviction too: the root's wait still has not completed.
    EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // The create goes on, the change is sent, and the pending wait completes.
    gate->open();
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
    auto created = shown("new.txt");
    ASSERT_TRUE(created.has_value());
    // Once sent, the local identifier has been replaced by one the extension gave, which holds the
    // contents written.
    EXPECT_FALSE(isLocalIdentifier(created->identifier));
    EXPECT_EQ(tree()->contents(created->identifier), "new");
}

TEST_F(FileProviderHostChannelManager, UserVisiblePathsAreUnderTheMountFolder) {
    // Touching the file lists Docs, so idOf can find Docs/inner.txt in the replica.
    ASSERT_TRUE(std::filesystem::exists(folder() / "Docs" / "inner.txt"));  // listed
    struct Case {
        std::string what;
        ItemId item;
        std::optional<std::filesystem::path> path;  // none: no such item
    };
    for (const auto& row : std::vector<Case>{
             {"the root", kRootContainer, folder()},
             {"a folder", idOf("Docs"), folder() / "Docs"},
             {"a file in a folder", idOf("Docs/inner.txt"), folder() / "Docs" / "inner.txt"},
             {"an unknown item", "no-such-item", std::nullopt},
         }) {
        SCOPED_TRACE(row.what);
        std::optional<std::filesystem::path> path;
        auto error = await("path of " + row.what, [&](auto done) {
            // Adapts the two-value path completion to the one-value done. path is captured by
            // reference, which holds because await waits for done.
            manager_->userVisiblePath(row.item, [&path, done](std::optional<std::filesystem::path> shownAt,
                                                              std::optional<Error> failure) {
                path = std::move(shownAt);
                done(std::move(failure));
            });
        });
        EXPECT_EQ(path, row.path);
        if (row.path) {
            EXPECT_EQ(error, std::nullopt);
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->code, FileProviderErrorCode::noSuchItem);
        }
    }
}

TEST_F(FileProviderHostChannelManager, MaterializedItemsComeInPagesToTheLast) {
    // Every file of the big folder is read, so cached; the folders are not listed.
    std::set<ItemId> expected;
    // The expected set comes from the extension's own tree, not from the mount.
    for (const auto& id : tree()->children(manyFolder())) expected.insert(id);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kManyFiles));
    // Reading each file caches its copy, so all 250 count as materialized.
    for (int i = 0; i < kManyFiles; ++i) {
        ASSERT_EQ(readAll(folder() / "Many" / manyName(i)), "file " + std::to_string(i));
    }

    auto enumerator = manager_->materializedItems();
    std::set<ItemId> found;
    int pages = 0;
    // A default Page asks for the first page; each later loop passes the page the previous finish
    // named.
    Page page;
    for (;;) {
        ++pages;
        // Bounds the loop, so a finish that always names a next page fails instead of running
        // forever.
        ASSERT_LE(pages, 10) << "the pages never end";
        // Each page gets a fresh observer and its own tracker slot, so every page's finish is
        // checked to come exactly once.
        auto observer = std::make_shared<PageObserver>(tracker_.open("page " + std::to_string(pages)));
        enumerator->enumerateItems(observer, page);
        auto finish = observer->wait();
        ASSERT_TRUE(finish.has_value()) << "page " << pages << " never finished";
        ASSERT_EQ(finish->error, std::nullopt);
        for (const auto& item : observer->items()) {
            // insert returns false for an id already seen, which catches an item sent on two
            // pages.
            EXPECT_TRUE(found.insert(item->itemIdentifier()).second) << item->filename() << " came twice";
        }
        if (!finish->next) break;
        page = *finish->next;
    }
    // 250 files at 200 a page make one full page and one of 50, the last naming no next page.
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace nimbuscrate::fp::host
