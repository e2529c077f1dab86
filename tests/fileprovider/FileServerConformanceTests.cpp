// What every file server the extension runs on must do alike: the fake the
// extension's tests stand on, and the real client against the local
// service's WebDAV server and against two stock WebDAV servers (Apache
// mod_dav, rclone serve webdav), all on 127.0.0.1. The stock servers give no
// file ids: an item is known by "path:" and its path, which a move changes.
// Listings of the fake are left out: they are set by each test, not made
// from what it holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "fileprovider/FileServer.h"
#include "fileprovider/OcisFileServer.h"
#include "shared/session/DesktopError.h"
#include "tests/fileprovider/FakeFileServer.h"
#include "tests/support/ExtensionServicesFixture.h"
#include "tests/support/LocalServiceFixture.h"

namespace nimbuscrate::testing {
namespace {

class FakeImplementation : public ::testing::Test {
protected:
    static constexpr bool kFileIds = true;
    static constexpr bool kListsWhatItHolds = false;
    FakeImplementation() : scratch_(makeTemporaryDirectory("nc-conformance-fake")) {}
    ~FakeImplementation() override {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }
    FileServer& server() { return server_; }

private:
    std::filesystem::path scratch_;
    FakeFileServer server_{scratch_ / "server"};
};

class RealImplementation : public ExtensionServicesFixture {
protected:
    static constexpr bool kFileIds = true;
    static constexpr bool kListsWhatItHolds = true;
    FileServer& server() { return server_; }

private:
    OcisFileServer server_{client_};
};

// The real client on a stock WebDAV server started for the test.
template <DavServer::Kind kind>
class StockServerImplementation : public ExtensionServicesFixture {
protected:
    static constexpr bool kFileIds = false;
    static constexpr bool kListsWhatItHolds = true;
    StockServerImplementation() { useDavServer(dav_); }
    FileServer& server() { return server_; }
    const DavServer& dav() const { return dav_; }

private:
    DavServer dav_{kind};
    OcisFileServer server_{client_};
};
using ApacheImplementation = StockServerImplementation<DavServer::Kind::apache>;
using RcloneImplementation = StockServerImplementation<DavServer::Kind::rclone>;

template <class Implementation>
class FileServerConformance : public Implementation {
protected:
    ~FileServerConformance() override {
        std::error_code ignored;
        std::filesystem::remove_all(local_, ignored);
    }

    FileServer& s() { return this->server(); }
    RemoteItem fetch(const std::string& path) { return s().fetchItem(path, "the-parent", {}); }

    std::filesystem::path localFile(const std::string& name, const std::string& contents) {
        auto path = local_ / name;
        writeFile(path, contents);
        return path;
    }
    RemoteItem upload(const std::string& path, const std::string& contents, FileServer::UploadMode mode) {
        return s().uploadFile(localFile("upload", contents), path, Date::fromUnixSeconds(1'600'000'000), mode, {}, {});
    }

    // The HTTP status the call was refused with (0: not refused that way).
    static long refusal(const std::function<void()>& call) {
        try {
            call();
        } catch (const DesktopError& error) {
            if (error.kind() == DesktopError::Kind::server) return error.status();
            ADD_FAILURE() << "refused with " << error.what();
            return 0;
        }
        ADD_FAILURE() << "not refused";
        return 0;
    }
    // The identifier of an item after it moved to `path`: a server with
    // file ids keeps it, a server without gives the path.
    static std::string idAfterMove(const RemoteItem& item, const std::string& path) {
        return Implementation::kFileIds ? item.id : "path:" + path;
    }
    // Whether the server holds nothing at the path.
    bool gone(const std::string& path) {
        try {
            fetch(path);
            return false;
        } catch (const DesktopError&) {
            return true;
        }
    }

    std::filesystem::path local_ = makeTemporaryDirectory("nc-conformance-local");
};

using Implementations =
    ::testing::Types<FakeImplementation, RealImplementation, ApacheImplementation, RcloneImplementation>;

class ImplementationNames {
public:
    template <class T>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<T, FakeImplementation>) return "Fake";
        if constexpr (std::is_same_v<T, RealImplementation>) return "Real";
        if constexpr (std::is_same_v<T, ApacheImplementation>) return "Apache";
        return "Rclone";
    }
};

TYPED_TEST_SUITE(FileServerConformance, Implementations, ImplementationNames);

TYPED_TEST(FileServerConformance, CreatesFoldersAndFilesAndDescribesThem) {
    this->s().createFolder("/Docs", {});
    this->s().createEmptyFile("/Docs/empty.txt", {});
    auto uploaded = this->upload("/Docs/a b.txt", "written", FileServer::UploadMode::createOnly);

    auto folder = this->fetch("/Docs");
    EXPECT_TRUE(folder.isDirectory);
    EXPECT_EQ(folder.name, "Docs");
    EXPECT_EQ(folder.path, "/Docs");
    EXPECT_EQ(folder.parentID, "the-parent");
    EXPECT_FALSE(folder.id.empty());

    auto empty = this->fetch("/Docs/empty.txt");
    EXPECT_FALSE(empty.isDirectory);
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.name, "empty.txt");

    EXPECT_FALSE(uploaded.isDirectory);
    EXPECT_EQ(uploaded.path, "/Docs/a b.txt");
    EXPECT_EQ(uploaded.name, "a b.txt");
    EXPECT_EQ(uploaded.size, 7);
    auto fetched = this->fetch("/Docs/a b.txt");
    EXPECT_EQ(fetched.id, uploaded.id);
    EXPECT_EQ(fetched.etag, uploaded.etag);
    EXPECT_EQ(fetched.size, 7);
    EXPECT_NE(fetched.id, folder.id);
    EXPECT_NE(fetched.id, empty.id);
}

TYPED_TEST(FileServerConformance, ReplacingContentsKeepsTheItemAndChangesItsTag) {
    auto first = this->upload("/f.txt", "old", FileServer::UploadMode::createOnly);
    auto second = this->upload("/f.txt", "new contents", FileServer::UploadMode::replace);
    EXPECT_EQ(second.id, first.id);
    EXPECT_NE(second.etag, first.etag);
    EXPECT_EQ(second.size, 12);
    EXPECT_EQ(this->fetch("/f.txt").size, 12);
}

// What the program set is what it reads back, whether or not the server
// keeps the time it is sent; a tag that changes means the contents changed
// (a server may call a tag weak while the file is new, then strong).
TYPED_TEST(FileServerConformance, AnUnchangedFileKeepsItsTimeAndItsTag) {
    const Date set = Date::fromUnixSeconds(1'600'000'000);
    auto uploaded = this->upload("/kept.txt", "unchanged", FileServer::UploadMode::createOnly);
    EXPECT_EQ(uploaded.modifiedAt, set);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto fetched = this->fetch("/kept.txt");
    EXPECT_EQ(fetched.modifiedAt, set);
    EXPECT_EQ(fetched.etag, uploaded.etag);
    if constexpr (TypeParam::kListsWhatItHolds) {
        auto listed = this->s().listItems(RemoteItem::root(), {});
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].modifiedAt, set);
        EXPECT_EQ(listed[0].etag, uploaded.etag);
    }

    // New contents: a new tag, and the new time.
    auto replaced = this->s().uploadFile(this->localFile("upload", "changed"), "/kept.txt",
                                         Date::fromUnixSeconds(1'600'000'100), FileServer::UploadMode::replace, {}, {});
    EXPECT_NE(replaced.etag, uploaded.etag);
    EXPECT_EQ(replaced.modifiedAt, Date::fromUnixSeconds(1'600'000'100));
    EXPECT_EQ(this->fetch("/kept.txt").modifiedAt, Date::fromUnixSeconds(1'600'000'100));

    // A rename keeps the time, also where it gives the item a new identifier.
    auto renamed = this->s().moveItem(replaced, RemoteItem::root(), "renamed.txt", {}, {});
    EXPECT_EQ(renamed.modifiedAt, Date::fromUnixSeconds(1'600'000'100));
    EXPECT_EQ(this->fetch("/renamed.txt").modifiedAt, Date::fromUnixSeconds(1'600'000'100));
}

// A change held to a version goes when that version is there, also right
// after the write that made it (Apache meets "If-Match" with a weak tag for
// a second after each write), and is refused once another one is.
TYPED_TEST(FileServerConformance, ChangesRightAfterAWriteAreHeldToTheVersionTheyName) {
    const Date set = Date::fromUnixSeconds(1'600'000'000);
    const auto replace = FileServer::UploadMode::replace;
    auto first = this->upload("/v.txt", "one", FileServer::UploadMode::createOnly);
    auto second = this->s().uploadFile(this->localFile("upload", "second"), "/v.txt", set, replace, first.etag, {});
    EXPECT_EQ(this->fetch("/v.txt").size, 6);
    EXPECT_EQ(this->refusal([&] {
        this->s().uploadFile(this->localFile("upload", "stale bytes"), "/v.txt", set, replace, first.etag, {});
    }), 412);
    EXPECT_EQ(this->refusal([&] { this->s().deleteItem(first, {}); }), 412);
    auto moved = this->s().moveItem(second, RemoteItem::root(), "w.txt", second.etag, {});
    EXPECT_EQ(this->fetch("/w.txt").size, 6);
    this->s().deleteItem(moved, {});
    EXPECT_TRUE(this->gone("/w.txt"));
    EXPECT_TRUE(this->gone("/v.txt"));
}

// A program started again changes, before it lists anything, a file written
// just before (its version as the run before saw it): the change goes, as it
// would in the run that saw the write.
TYPED_TEST(FileServerConformance, ChangesByAClientStartedAgainRightAfterAWriteGo) {
    if constexpr (!requires { this->client_; }) {
        GTEST_SKIP() << "no client to start again";
    } else {
        struct Case {
            const char* name;
            std::function<void(FileServer&, const RemoteItem&)> change;
            const char* endsAt;  // where the file is at the end (none: removed)
            std::int64_t size;   // and its size there
        };
        auto* self = this;
        const Case cases[] = {
            {"removal", [](FileServer& server, const RemoteItem& seen) { server.deleteItem(seen, {}); }, nullptr, 0},
            {"move",
             [](FileServer& server, const RemoteItem& seen) {
                 server.moveItem(seen, RemoteItem::root(), "moved.txt", seen.etag, {});
             },
             "/moved.txt", 6},
            {"new contents",
             [self](FileServer& server, const RemoteItem& seen) {
                 server.uploadFile(self->localFile("upload", "mine"), seen.path, Date::fromUnixSeconds(1'600'000'000),
                                   FileServer::UploadMode::replace, seen.etag, {});
             },
             "/written.txt", 4},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            const RemoteItem seen = this->upload("/written.txt", "theirs", FileServer::UploadMode::createOnly);
            OcisClient again{this->store_, this->tokens_,
                             OcisClient::Services{this->encryption_, nullptr, &this->mapping_, this->uploads_}};
            OcisFileServer server{again};
            row.change(server, seen);
            if (!row.endsAt || std::string(row.endsAt) != "/written.txt") {
                EXPECT_TRUE(this->gone("/written.txt"));
            }
            if (row.endsAt) {
                EXPECT_EQ(this->fetch(row.endsAt).size, row.size);
                this->s().deleteItem(this->fetch(row.endsAt), {});
            }
        }
    }
}

// A change held to the version of an item removed meanwhile finds the item
// missing, not changed: the caller brings an edit back rather than keeping
// it beside a version that is not there.
TYPED_TEST(FileServerConformance, ChangesHeldToTheVersionOfAnItemRemovedMeanwhileFindItMissing) {
    const auto missing = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const DesktopError& error) {
            return error.kind() == DesktopError::Kind::missingItem ||
                   (error.kind() == DesktopError::Kind::server && error.status() == 404);
        }
        return false;
    };
    struct Case {
        const char* name;
        std::function<void(const RemoteItem&)> change;
    };
    auto* self = this;
    const Case cases[] = {
        {"new contents",
         [self](const RemoteItem& seen) {
             self->s().uploadFile(self->localFile("upload", "mine"), seen.path, Date::fromUnixSeconds(1'600'000'000),
                                  FileServer::UploadMode::replace, seen.etag, {});
         }},
        {"removal", [self](const RemoteItem& seen) { self->s().deleteItem(seen, {}); }},
        {"move", [self](const RemoteItem& seen) { self->s().moveItem(seen, RemoteItem::root(), "moved.txt", seen.etag, {}); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const RemoteItem seen = this->upload("/removed.txt", "theirs", FileServer::UploadMode::createOnly);
        RemoteItem removedElsewhere = this->fetch("/removed.txt");
        removedElsewhere.parentID = "root";
        this->s().deleteItem(removedElsewhere, {});
        EXPECT_TRUE(missing([&] { row.change(seen); }));
        EXPECT_TRUE(this->gone("/removed.txt"));
        EXPECT_TRUE(this->gone("/moved.txt"));
    }
    // Where the server keeps the condition, it travels with the change and
    // nothing is asked before it.
    if constexpr (TypeParam::kFileIds && requires { this->service_.requests(); }) {
        const RemoteItem item = this->upload("/held.txt", "one", FileServer::UploadMode::createOnly);
        this->service_.requests().clear();
        this->s().moveItem(item, RemoteItem::root(), "held2.txt", item.etag, {});
        const auto requests = this->service_.requests().matching("", "/dav/");
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().method, "MOVE");
        EXPECT_EQ(requests.front().header("If-Match"), "\"" + item.etag + "\"");
    }
}

TYPED_TEST(FileServerConformance, CreatesNeverReplaceWhatIsThere) {
    this->upload("/taken.txt", "theirs", FileServer::UploadMode::createOnly);
    this->s().createFolder("/Taken", {});
    struct Case {
        const char* name;
        std::function<void()> call;
        long status;
    };
    auto* self = this;
    const Case cases[] = {
        {"upload over a file", [self] { self->upload("/taken.txt", "mine", FileServer::UploadMode::createOnly); }, 412},
        {"empty file over a file", [self] { self->s().createEmptyFile("/taken.txt", {}); }, 412},
        {"upload over a folder", [self] { self->upload("/Taken", "mine", FileServer::UploadMode::createOnly); }, 405},
        {"empty file over a folder", [self] { self->s().createEmptyFile("/Taken", {}); }, 405},
        {"folder over a folder", [self] { self->s().createFolder("/Taken", {}); }, 405},
        {"folder over a file", [self] { self->s().createFolder("/taken.txt", {}); }, 405},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(this->refusal(row.call), row.status);
    }
    EXPECT_EQ(this->fetch("/taken.txt").size, 6);
    EXPECT_TRUE(this->fetch("/Taken").isDirectory);
    // Nothing of a refused create is left on the server, under any name.
    if constexpr (requires { this->dav(); }) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(this->dav().root())) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string>{"Taken", "taken.txt"}));
    }
}

TYPED_TEST(FileServerConformance, MovesAndRenamesWithoutReplacing) {
    this->s().createFolder("/Dest", {});
    auto item = this->upload("/old.txt", "kept", FileServer::UploadMode::createOnly);
    this->upload("/Dest/taken.txt", "theirs", FileServer::UploadMode::createOnly);
    auto dest = this->fetch("/Dest");
    dest.parentID = "root";

    auto renamed = this->s().moveItem(item, RemoteItem::root(), "new.txt", {}, {});
    EXPECT_EQ(renamed.path, "/new.txt");
    EXPECT_EQ(renamed.name, "new.txt");
    EXPECT_EQ(renamed.id, this->idAfterMove(item, "/new.txt"));
    EXPECT_TRUE(this->gone("/old.txt"));

    auto moved = this->s().moveItem(renamed, dest, "new.txt", {}, {});
    EXPECT_EQ(moved.path, "/Dest/new.txt");
    EXPECT_EQ(moved.parentID, dest.id);
    EXPECT_EQ(moved.id, this->idAfterMove(item, "/Dest/new.txt"));
    EXPECT_EQ(this->fetch("/Dest/new.txt").size, 4);
    EXPECT_TRUE(this->gone("/new.txt"));

    EXPECT_EQ(this->refusal([&] { this->s().moveItem(moved, dest, "taken.txt", {}, {}); }), 412);
    EXPECT_EQ(this->fetch("/Dest/taken.txt").size, 6);
    EXPECT_EQ(this->fetch("/Dest/new.txt").size, 4);

    // A folder takes what is inside it along.
    auto renamedFolder = this->s().moveItem(dest, RemoteItem::root(), "Renamed", {}, {});
    EXPECT_EQ(renamedFolder.path, "/Renamed");
    EXPECT_EQ(renamedFolder.id, this->idAfterMove(dest, "/Renamed"));
    EXPECT_TRUE(this->gone("/Dest"));
    EXPECT_EQ(this->fetch("/Renamed/new.txt").id, this->idAfterMove(item, "/Renamed/new.txt"));
    EXPECT_EQ(this->fetch("/Renamed/taken.txt").size, 6);
}

TYPED_TEST(FileServerConformance, DeletesAFolderWithWhatIsInIt) {
    this->s().createFolder("/Folder", {});
    this->upload("/Folder/inside.txt", "x", FileServer::UploadMode::createOnly);
    this->upload("/stays.txt", "y", FileServer::UploadMode::createOnly);
    this->s().deleteItem(this->fetch("/Folder"), {});
    EXPECT_TRUE(this->gone("/Folder"));
    EXPECT_TRUE(this->gone("/Folder/inside.txt"));
    EXPECT_FALSE(this->gone("/stays.txt"));
}

// Every time: an HTTP/2 server that answers before it has read the request
// body resets the stream, and the answer must not be lost to that.
TYPED_TEST(FileServerConformance, AMissingPathIsRefused) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(this->refusal([&] { this->fetch("/no-such-file"); }), 404);
    }
}

}  // namespace
}  // namespace nimbuscrate::testing
