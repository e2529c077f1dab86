// Folder listings, item fetches, transfers, moves and deletes of the
// file-server client against the local service's WebDAV server.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/core/PlatformError.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/LogCapture.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"
#include "shared/session/ClashingNames.h"
#include "shared/session/OcisClient.h"
#include "shared/session/PlainOnlyDriveService.h"
#include "tests/support/LocalServiceFixture.h"
#include "tests/support/TemporaryDirectoryOverride.h"

namespace nimbuscrate {
namespace {

using localservice::Route;
using testing::kTinyPNG;
using testing::readFile;
using testing::TemporaryDirectoryOverride;
using testing::writeFile;
using namespace std::chrono_literals;

// Host of the web app, used to build absolute hrefs and a saved drive URL that the local service
// does not serve as a space.
const std::string kWeb = NIMBUSCRATE_WEBAPP_HOST;
// A name in the form the client treats as an encrypted blob: listings hide it, moves refuse it as
// a target, and a thumbnail of it is refused before any request.
const std::string kBlob = "0a1b2c3d-0000-4000-8000-00000000000a-1b2c3d4e-1111-4111-8111-11111111111b.nbenc";
// A PNG whose header claims 100000 × 100000 pixels.
const std::string kHugePNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x01\x86\xa0\x00\x01\x86\xa0\x08\x00"
    "\x00\x00\x00\x8d\x39\x54\x14\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\xa0\x0c\x00\x00\x00\x40\x00"
    "\x01\xb7\x34\x7c\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

// Keeps the listing's order, so comparisons against a vector also check the order in which items
// come back.
std::vector<std::string> names(const std::vector<RemoteItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.name);
    return out;
}

// Encrypted children a test hands the listing, and a policy answer.
class ScriptedEncryption final : public testing::ForwardingDriveService {
public:
    // Returned unchanged by every listEncryptedChildren call, whatever folder is asked for, so the
    // root and an encrypted folder get the same children.
    std::vector<RemoteItem> encryptedChildren;
    // Answer to isEncryptionRequired; when true, uploads, moves and deletes are expected to fail
    // before any WebDAV write is sent.
    bool required = false;
    // Counts listEncryptedChildren calls, so a test can prove that a plain subfolder listing never
    // asks the encryption side.
    int listings = 0;

    // Ignores the stop token and answers from the field, so a test can flip the policy between
    // calls.
    bool isEncryptionRequired(std::stop_token) override { return required; }
    // Bumps the counter before returning, so every call is counted, even one whose result is
    // discarded.
    std::vector<RemoteItem> listEncryptedChildren(const RemoteItem&, std::stop_token) override {
        ++listings;
        return encryptedChildren;
    }
};

// Each test gets its own temporary data folder, mapping database, defaults file and upload store,
// and is signed in to drive d1, whose files live in a real directory that tests write into
// directly.
class OcisClientFilesTest : public testing::LocalServiceFixture {
protected:
    // The initializer list follows the declaration order of data, mappingStore, defaults and
    // uploads. Each store is placed inside data, so data must be built first.
    OcisClientFilesTest()
        : data(testing::makeTemporaryDirectory("nc-ocis-files")),
          mappingStore(data / "container"),
          defaults(data / "group.json"),
          uploads(std::make_shared<UploadActivityStore>(defaults)) {
        // Registers drive d1 before sign-in, so the selection below names a space the service can
        // answer for.
        service.addDrive({"d1", "Nimbuscrate", "project", ""});
        // The session's drive points at d1's WebDAV root. Tests that need a stale root replace it
        // with storeSession.
        session = signIn(3600, DriveSelection{"d1", "Nimbuscrate", *Url::parse(service.webDavUrl("d1"))});
        // Real folder behind d1: files written here show up in PROPFIND replies, and moves and
        // deletes can be checked on disk.
        drive = service.driveDirectory("d1");
    }
    // Cleanup ignores errors, so a folder that is already gone or only partly removable never
    // throws from the destructor.
    ~OcisClientFilesTest() override {
        // The error code is filled and then dropped. The non-throwing overload of remove_all is
        // chosen on purpose.
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
    }

    // A PROPFIND reply made by hand, for the odd cases a server may send.
    void replyWithMultistatus(const std::string& responses) {
        // Routes every PROPFIND under d1's root to this body with status 207, for one request, so
        // a folder listing of /Docs gets the hand-made reply and not the real directory.
        service.overrideStatus(Route{"PROPFIND", "", "/dav/spaces/d1"}, 207, 1,
                               "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
                               "xmlns:oc=\"http://owncloud.org/ns\">" + responses + "</d:multistatus>",
                               "application/xml; charset=utf-8");
    }
    // Wraps props in one multistatus response with a single 200 propstat. The href is taken
    // verbatim, so tests can pass encoded, absolute or hostile paths.
    static std::string entry(const std::string& href, const std::string& props) {
        return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    }
    // A three-byte plain file whose etag is "e-" plus the id. An empty id omits oc:fileid, and an
    // empty name omits displayname, so the client must fall back to the href for both.
    static std::string file(const std::string& id, const std::string& name = "") {
        return (id.empty() ? "" : "<oc:fileid>" + id + "</oc:fileid>") +
               (name.empty() ? "" : "<d:displayname>" + name + "</d:displayname>") +
               "<d:getetag>\"e-" + id + "\"</d:getetag><d:getcontentlength>3</d:getcontentlength>"
               "<d:getlastmodified>Tue, 15 Nov 1994 08:12:31 GMT</d:getlastmodified><d:resourcetype/>";
    }
    // A collection with only an id: it has no etag, length, date or display name.
    static std::string folder(const std::string& id) {
        return "<oc:fileid>" + id + "</oc:fileid><d:resourcetype><d:collection/></d:resourcetype>";
    }
    // Builds the item a listing call is made for. The name is the text after the last slash:
    // "/Docs" gives "Docs". A path without a slash gives the whole path, because npos + 1 wraps to
    // zero.
    RemoteItem folderItem(const std::string& id, const std::string& path) {
        RemoteItem item;
        item.id = id;
        item.parentID = "root";
        item.path = path;
        item.name = path.substr(path.rfind('/') + 1);
        item.isDirectory = true;
        // Uses the id as the etag, which is enough for the listing calls here, since none of them
        // compare the folder's own etag.
        item.etag = id;
        return item;
    }
    // Counts only requests under /dav/ for the method, so graph and thumbnail traffic do not
    // disturb comparisons made before and after a call.
    std::size_t davRequests(const char* method) { return service.requests().matching(method, "/dav/").size(); }

    std::filesystem::path data;
    MappingStore mappingStore;
    Defaults defaults;
    std::shared_ptr<UploadActivityStore> uploads;
    // Shared with the client below. Tests change its fields after construction, and the client
    // sees the change because it holds the same object.
    std::shared_ptr<ScriptedEncryption> encryption = std::make_shared<ScriptedEncryption>();
    OAuthClient oauth{HttpTransport::shared(), store, clock};
    TokenProvider tokens{store, oauth, clock};
    // Built from members declared above it (encryption, mappingStore, uploads, tokens); it must
    // stay declared after them, since members are initialized in declaration order. The second
    // service slot is null.
    OcisClient client{store, tokens, OcisClient::Services{encryption, nullptr, &mappingStore, uploads}};
    DesktopSession session;
    std::filesystem::path drive;
};

// ---- Listing ----

TEST_F(OcisClientFilesTest, ListsTheDirectChildrenAndHidesWhatIsNotAnItem) {
    // Href prefix of the space. The first entry is the listed folder itself, which the listing
    // must drop.
    const std::string root = "/dav/spaces/d1";
    replyWithMultistatus(entry(root + "/Docs/", folder("docs")) + entry(root + "/Docs/a.txt", file("a")) +
                         entry(root + "/Docs/sub/", folder("sub")) + entry(root + "/Docs/sub/deep.txt", file("deep")) +
                         entry(root + "/Docs/._a.txt", file("fork")) + entry(root + "/Docs/" + kBlob, file("blob")));
    // The reply holds six entries. Only a.txt and sub survive: the folder's own entry, the
    // grandchild deep.txt, the "._" fork and the blob are all left out.
    const auto items = client.listItems(folderItem("docs", "/Docs"));
    ASSERT_EQ(names(items), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(items[0].id, "a");
    EXPECT_EQ(items[0].parentID, "docs");
    EXPECT_EQ(items[0].path, "/Docs/a.txt");
    EXPECT_EQ(items[0].etag, "e-a");
    EXPECT_EQ(items[0].size, 3);
    // The seconds value matches the getlastmodified stamp that file() writes, so the HTTP date is
    // parsed as UTC.
    EXPECT_EQ(items[0].modifiedAt, Date::fromUnixSeconds(784887151));
    EXPECT_TRUE(items[1].isDirectory);
    // /Docs is neither the root nor an encrypted folder, so the scripted service must not have
    // been called at all.
    EXPECT_EQ(encryption->listings, 0) << "only the root and encrypted folders ask for encrypted children";
}

// A server without file ids that lists a file created by a move from a
// hidden name under that hidden name for a moment, with its own name as the
// display name (rclone): it is the file of that name, at its path.
TEST_F(OcisClientFilesTest, AFileListedUnderItsHiddenUploadNameIsTheFileOfItsName) {
    const std::string root = "/dav/spaces/d1";
    // The hidden name is the client's own prefix plus a UUID. Its display name, b.txt, is what the
    // listing must use.
    const std::string hidden = std::string(OcisClient::kHiddenNamePrefix) + "0b0d5a4e-1c55-4f6e-9d47-5a0e3f1b2c3d";
    // The second entry has neither id nor name and is a fork-style name, so it is expected to be
    // dropped.
    replyWithMultistatus(entry(root + "/Docs/", folder("docs")) + entry(root + "/Docs/" + hidden, file("", "b.txt")) +
                         entry(root + "/Docs/._" + hidden.substr(2) + "x", file("", "")));
    const auto items = client.listItems(folderItem("docs", "/Docs"));
    ASSERT_EQ(names(items), (std::vector<std::string>{"b.txt"}));
    // With no file id, the identifier is derived from the resolved path "/Docs/b.txt", not from
    // the hidden href.
    EXPECT_EQ(items[0].id, "path:/Docs/b.txt");
    EXPECT_EQ(items[0].path, "/Docs/b.txt");
}

TEST_F(OcisClientFilesTest, EntriesWithoutIdentifierOrDateGetTheirPathAndTheDistantPast) {
    // An absolute href with the web host is accepted and reduced to its path within the space. The
    // entry has only a type and a length.
    replyWithMultistatus(entry("https://" + kWeb + "/dav/spaces/d1/Docs/a.txt",
                               "<d:resourcetype/><d:getcontentlength>1</d:getcontentlength>"));
    const auto items = client.listItems(folderItem("docs", "/Docs"));
    ASSERT_EQ(items.size(), 1u);
    // With no fileid and no getetag, both id and etag fall back to "path:" plus the item's path.
    EXPECT_EQ(items[0].id, "path:/Docs/a.txt");
    EXPECT_EQ(items[0].etag, "path:/Docs/a.txt");
    EXPECT_EQ(items[0].modifiedAt, Date::distantPast());
    // No getcontenttype prop gives an empty optional, not an empty string.
    EXPECT_FALSE(items[0].contentType.has_value());
}

TEST_F(OcisClientFilesTest, DuplicatesAndUnsafeEntriesAreDropped) {
    const std::string root = "/dav/spaces/d1";
    // Entries and their fate: two.txt repeats the id "same"; one of the two "a b" hrefs decodes to
    // the other's path; the %2e%2e and %00 hrefs are unsafe; ids "root", ".trash-container" and
    // the folder's own "docs" are refused. Slash and ".." display names are ignored in favour of
    // the href name.
    replyWithMultistatus(
        entry(root + "/Docs/one.txt", file("same")) + entry(root + "/Docs/two.txt", file("same")) +
        entry(root + "/Docs/a%20b.txt", file("x")) + entry(root + "/Docs/a b.txt", file("y")) +
        entry(root + "/Docs/%2e%2e/escape.txt", file("up")) + entry(root + "/Docs/nul%00.txt", file("nul")) +
        entry(root + "/Docs/renamed.txt", file("slash", "evil/name")) +
        entry(root + "/Docs/dots.txt", file("dots", "..")) + entry(root + "/Docs/root-id", file("root")) +
        entry(root + "/Docs/container", file(".trash-container")) +
        // A child claiming the listed folder's own identifier would rewrite the folder's row.
        entry(root + "/Docs/impostor.txt", file("docs")));
    const auto items = client.listItems(folderItem("docs", "/Docs"));
    // The four survivors keep reply order. renamed.txt and dots.txt show that a bad display name
    // falls back to the href name and does not drop the entry.
    EXPECT_EQ(names(items), (std::vector<std::string>{"one.txt", "a b.txt", "renamed.txt", "dots.txt"}));
}

TEST_F(OcisClientFilesTest, BlobsAndForksInARealFolderAreHidden) {
    writeFile(drive / "Docs" / "a.txt", "a");
    writeFile(drive / "Docs" / kBlob, "sealed");
    writeFile(drive / "Docs" / "._a.txt", "fork");
    // Fetched from the real directory, so the item carries the server's own id for /Docs.
    const RemoteItem docs = client.fetchItem("/Docs", "root");
    // The server does list both...
    const std::string reply = stringOf(client.send("PROPFIND", "/Docs", HttpHeaders{{"Depth", "1"}},
                                                   OcisClient::propfindBody()));
    EXPECT_NE(reply.find(kBlob), std::string::npos) << reply;
    EXPECT_NE(reply.find("._a.txt"), std::string::npos) << reply;
    // ...and the listing shows neither.
    EXPECT_EQ(names(client.listItems(docs)), std::vector<std::string>{"a.txt"});
}

TEST_F(OcisClientFilesTest, NamesThatDifferOnlyByCaseOrUnicodeFormAreAllListedAndTheClashIsLogged) {
    const std::string root = "/dav/spaces/d1";
    // Each pair differs only by case or Unicode form. Both names must be listed, and one log line
    // must quote both.
    const std::pair<std::string, std::string> clashes[] = {
        {"Report.txt", "report.TXT"},
        {"caf\xC3\xA9", "cafe\xCC\x81"},
        // Full lower-casing: capital I with dot above is "i" and a combining dot,
        // and a capital sigma ending a word is final sigma.
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
    };
    // A fresh LogCapture per pair, so the count of one checks that each clash is logged exactly
    // once.
    for (const auto& [first, second] : clashes) {
        SCOPED_TRACE(first + " and " + second);
        LogCapture logs;
        // Ids "1" and "2" differ, so neither entry is dropped as a duplicate. Only the names
        // collide.
        replyWithMultistatus(entry(root + "/Docs/1", file("1", first)) + entry(root + "/Docs/2", file("2", second)));
        EXPECT_EQ(names(client.listItems(folderItem("docs", "/Docs"))), (std::vector<std::string>{first, second}));
        EXPECT_EQ(logs.matching("network", "\"" + first + "\" and \"" + second + "\"").size(), 1u);
    }
    // Names that only a one-character-at-a-time mapping would confuse are listed with no clash logged.
    {
        LogCapture logs;
        // Four names that do not clash under full case folding: none may be dropped and no clash
        // line may appear.
        replyWithMultistatus(entry(root + "/Docs/1", file("1", "\xC4\xB0stanbul")) +
                             entry(root + "/Docs/2", file("2", "istanbul")) +
                             entry(root + "/Docs/3", file("3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3")) +
                             entry(root + "/Docs/4", file("4", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83")));
        EXPECT_EQ(client.listItems(folderItem("docs", "/Docs")).size(), 4u);
        EXPECT_TRUE(logs.matching("network", "differ only by case").empty());
    }

    // The same on a real folder of the server.
    writeFile(drive / "Twins" / "Report.txt", "upper");
    writeFile(drive / "Twins" / "report.txt", "lower");
    // The composed and decomposed names are stored as different files on disk, and the server
    // lists both.
    writeFile(drive / "Twins" / "\xC3\xA9.txt", "composed");
    writeFile(drive / "Twins" / "e\xCC\x81.txt", "decomposed");
    auto listed = names(client.listItems(client.fetchItem("/Twins", "root")));
    // std::string compares bytes as unsigned char, so 'R' (0x52) < 'e' (0x65) < 'r' (0x72) < 0xC3
    // gives the order below.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Report.txt", "e\xCC\x81.txt", "report.txt", "\xC3\xA9.txt"}));

    // An encrypted child and a plain one at the root that differ only by case are both listed.
    writeFile(drive / "Notes.txt", "n");
    RemoteItem encrypted;
    encrypted.id = "e2ee:acct:node";
    encrypted.name = "notes.txt";
    encryption->encryptedChildren = {encrypted};
    // The root then holds the Twins folder, the plain Notes.txt and the encrypted notes.txt: three
    // items, none dropped for the case clash.
    EXPECT_EQ(client.listItems(RemoteItem::root()).size(), 3u);
}

// An encrypted and a plain child of one name at the root: both are listed,
// the one with the greater identifier under its derived name.
TEST_F(OcisClientFilesTest, TheSameNameTwiceAtTheRootListsBothUnderNamesOfTheirOwn) {
    writeFile(drive / "Notes.txt", "n");
    RemoteItem encrypted;
    encrypted.id = "e2ee:acct:node";
    encrypted.name = "Notes.txt";
    encryption->encryptedChildren = {encrypted};
    const std::vector<RemoteItem> items = client.listItems(RemoteItem::root());
    ASSERT_EQ(items.size(), 2u);
    // The encrypted id is known, so the plain item is whichever entry does not carry it, whatever
    // order the listing uses.
    const RemoteItem& plain = items[0].id == encrypted.id ? items[1] : items[0];
    const RemoteItem& shown = items[0].id == encrypted.id ? items[0] : items[1];
    // The item with the smaller identifier keeps "Notes.txt". The other is shown under
    // clashFreeName.
    const bool plainKeeps = plain.id < encrypted.id;
    // The expected name depends on the server's file id, which is not fixed in advance, so both
    // outcomes are checked through plainKeeps.
    EXPECT_EQ(plain.name, plainKeeps ? "Notes.txt" : clashFreeName(plain));
    EXPECT_EQ(shown.name, plainKeeps ? clashFreeName(encrypted) : "Notes.txt");
    EXPECT_NE(plain.name, shown.name);
    // The path still names the plain item's place on the server.
    EXPECT_EQ(plain.path, "/Notes.txt");
}

// Covers both the root listing order and the short path for encrypted folders.
TEST_F(OcisClientFilesTest, TheRootListsEncryptedChildrenFirstAndEncryptedFoldersSendNoRequest) {
    writeFile(drive / "Readme.txt", "hello");
    std::filesystem::create_directories(drive / "Photos");
    RemoteItem encrypted;
    encrypted.id = "e2ee:acct:node";
    encrypted.parentID = "root";
    encrypted.path = "/Secret";
    encrypted.name = "Secret";
    encryption->encryptedChildren = {encrypted};

    const auto items = client.listItems(RemoteItem::root());
    ASSERT_EQ(items.size(), 3u);
    // The encrypted child comes first. The plain children's order is not fixed, so they are sorted
    // before comparing.
    EXPECT_EQ(items[0].id, "e2ee:acct:node");
    std::vector<std::string> plain{items[1].name, items[2].name};
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(plain, (std::vector<std::string>{"Photos", "Readme.txt"}));
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(items[i].parentID, "root");
        // Plain ids are the server's oc:fileid for each path, not "path:" fallbacks.
        EXPECT_EQ(items[i].id, *service.fileId("d1", items[i].path)) << "the server's file id";
    }

    // Counts PROPFINDs before listing an encrypted folder: it must be answered by
    // listEncryptedChildren alone.
    const std::size_t before = davRequests("PROPFIND");
    const auto inside = client.listItems(encrypted);
    // The scripted service returns its single child for any folder, so one item comes back.
    EXPECT_EQ(inside.size(), 1u);
    EXPECT_EQ(davRequests("PROPFIND"), before);
}

TEST_F(OcisClientFilesTest, ARootThatVanishedIsRediscoveredOnceAndListedAgain) {
    writeFile(drive / "Readme.txt", "hello");
    // Saves a session whose drive URL names the space "gone", which answers 404, while keeping the
    // same tokens and session id.
    storeSession(DesktopSession{session.tokens,
                                DriveSelection{"gone", "Old", *Url::parse("https://" + kWeb + "/dav/spaces/gone")},
                                session.sessionID});
    LogCapture logs;
    // The first PROPFIND of the saved root gets 404. The client rediscovers the active space,
    // stores it and repeats the listing once against d1.
    const auto items = client.listItems(RemoteItem::root());
    EXPECT_EQ(names(items), std::vector<std::string>{"Readme.txt"});
    EXPECT_EQ(logs.matching("network", "Saved WebDAV root returned 404; rediscovering the active space").size(), 1u);
    // The rediscovered drive is persisted. Only the drive changes: the session id is carried over.
    const auto stored = storedSession();
    ASSERT_TRUE(stored && stored->drive);
    EXPECT_EQ(stored->drive->id, "d1");
    EXPECT_EQ(stored->sessionID, session.sessionID);

    // A 404 below the root is never retried.
    service.overrideStatus(Route{"PROPFIND", "", "/dav/spaces/"}, 404, 1);
    EXPECT_THROW(client.listItems(folderItem("docs", "/Docs")), DesktopError);
    EXPECT_EQ(logs.matching("network", "rediscovering").size(), 1u);
}

TEST_F(OcisClientFilesTest, ASecond404OnTheRootReachesTheCaller) {
    storeSession(DesktopSession{session.tokens,
                                DriveSelection{"gone", "Old", *Url::parse("https://" + kWeb + "/dav/spaces/gone")},
                                session.sessionID});
    // The probe of the rediscovery waits at the gate; the root it finds
    // answers 404 from then on.
    auto probe = service.hold(Route{"PROPFIND", "", "/dav/spaces/d1"});
    std::exception_ptr outcome;
    // The listing runs on its own thread because it blocks at the gate. Any exception is kept for
    // the main thread.
    std::thread listing([&] {
        try {
            client.listItems(RemoteItem::root());
        } catch (...) {
            outcome = std::current_exception();
        }
    });
    // Waits up to ten seconds for the held request to arrive, so the override is only installed
    // once rediscovery has finished.
    ASSERT_TRUE(probe->waitForArrivals(1, 10s));
    // Five 404 replies cover the held request and any others, so the repeated root request fails
    // too.
    service.overrideStatus(Route{"PROPFIND", "", "/dav/spaces/d1"}, 404, 5);
    probe->open();
    listing.join();
    // The listing must have failed. A second 404 on the root is not followed by another
    // rediscovery.
    ASSERT_TRUE(outcome);
    try {
        std::rethrow_exception(outcome);
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.status(), 404);
    }
    // Rediscovery queries the graph API, and a single GET there shows it ran only once.
    EXPECT_EQ(service.requests().matching("GET", "/graph/").size(), 1u) << "one rediscovery only";
}

TEST_F(OcisClientFilesTest, MalformedRepliesFailWithoutAPartialListing) {
    // A truncated reply, a non-XML body and one with a DOCTYPE entity. Each must fail the whole
    // listing.
    const char* bodies[] = {
        "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/spaces/d1/Docs/a</d:href>",
        "not xml at all",
        "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><d:multistatus xmlns:d=\"DAV:\">&a;</d:multistatus>",
    };
    // Either the XML parser's error or an invalid-response DesktopError is accepted. Returning any
    // listing, even an empty one, is a failure.
    for (const char* body : bodies) {
        service.overrideStatus(Route{"PROPFIND", "", "/dav/spaces/d1"}, 207, 1, body, "application/xml");
        try {
            client.listItems(folderItem("docs", "/Docs"));
            ADD_FAILURE() << body;
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), kXMLParserErrorDomain) << body;
        } catch (const DesktopError& error) {
            EXPECT_EQ(error.kind(), DesktopError::Kind::invalidResponse) << body;
        }
    }
}

TEST_F(OcisClientFilesTest, FetchItemNamesTheItemAfterTheRequestedPath) {
    // The href points elsewhere. fetchItem keeps only the id and type from the reply and builds
    // the path from its argument.
    replyWithMultistatus(entry("/somewhere/else", "<oc:fileid>f1</oc:fileid><d:resourcetype/>"));
    // The doubled slash is collapsed: "/Docs//report.pdf" becomes "/Docs/report.pdf", named
    // "report.pdf".
    const RemoteItem item = client.fetchItem("/Docs//report.pdf", "docs");
    EXPECT_EQ(item.id, "f1");
    EXPECT_EQ(item.name, "report.pdf");
    EXPECT_EQ(item.path, "/Docs/report.pdf");
    EXPECT_EQ(item.parentID, "docs");

    // A multistatus with no response at all is an invalid response, not a missing item.
    replyWithMultistatus("");
    try {
        client.fetchItem("/Docs/report.pdf", "docs");
        FAIL();
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.kind(), DesktopError::Kind::invalidResponse);
    }
}

// ---- Transfers ----

TEST_F(OcisClientFilesTest, DownloadsIntoANewPrivateFolderOfTheCallersFolderEachTime) {
    // A large body with a distinct tail, so reading the file back shows that the last bytes
    // arrived.
    std::string contents(300000, 'd');
    contents += "end";
    writeFile(drive / "Docs" / "report.pdf", contents);
    RemoteItem item = client.fetchItem("/Docs/report.pdf", "docs");
    // The caller's folder is made when missing; nothing goes to the
    // temporary directory (a private one meanwhile, so nothing else writes there).
    const std::filesystem::path downloads = data / "staging" / "downloads";
    // A private temporary directory stands in for the system one, so the later emptiness check
    // sees only what the download left.
    const std::filesystem::path scratch = data / "tmp";
    std::filesystem::create_directories(scratch);
    const TemporaryDirectoryOverride privateTemporary(scratch);
    ASSERT_EQ(std::filesystem::temp_directory_path(), scratch);
    bool completed = false;
    // The completion callback is optional. The second call omits it, and each call must create a
    // new folder under downloads.
    const auto first = client.downloadFile(item, downloads, [&] { completed = true; });
    const auto second = client.downloadFile(item, downloads);
    EXPECT_TRUE(completed);
    EXPECT_EQ(first.filename(), "report.pdf");
    EXPECT_EQ(readFile(first), contents);
    EXPECT_NE(first.parent_path(), second.parent_path());
    EXPECT_EQ(first.parent_path().parent_path(), downloads);
    // Both the downloads folder, which the client creates, and each per-download folder must be
    // owner-only (0700).
    for (const std::filesystem::path& folder : {downloads, first.parent_path()}) {
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << folder;
    }
    // Two GETs, one per download. The header checks use the first.
    const auto gets = service.requests().matching("GET", "/dav/");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].header("Accept"), "application/octet-stream");
    EXPECT_EQ(gets[0].header("User-Agent"), "Nimbuscrate-macOS/1.1");

    // A hostile name never leaves the download's own folder.
    item.name = "../../escape";
    // The file still ends up as report.pdf inside its own folder, not at a path built from the
    // hostile name.
    const auto safe = client.downloadFile(item, downloads);
    EXPECT_EQ(safe.filename(), "report.pdf");
    // Removes all three download folders, so the emptiness check below sees only what the failing
    // download leaves.
    for (const auto& path : {first, second, safe}) std::filesystem::remove_all(path.parent_path());

    // An error leaves nothing behind: neither the download's folder nor the
    // partial file that held the error reply.
    item.path = "/Docs/missing.pdf";
    try {
        client.downloadFile(item, downloads);
        FAIL();
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.status(), 404);
    }
    // downloads itself survives and must be empty. The scratch directory must be empty too.
    EXPECT_TRUE(std::filesystem::is_empty(downloads));
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

TEST_F(OcisClientFilesTest, ThumbnailsAreRequestedForTheItemAndReturnedAsPNG) {
    // A '+' in the name checks the encoding of the thumbnail's source query value.
    writeFile(drive / "Photos" / "a+b.png", kTinyPNG);
    RemoteItem item = client.fetchItem("/Photos/a+b.png", "photos");
    // A quoted etag: the v parameter must carry it without the quotes.
    item.etag = "\"abc\"";
    LogCapture logs;
    const auto png = client.fetchThumbnail(item, 256);
    ASSERT_TRUE(png);
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(std::string(png->begin(), png->begin() + 4), "\x89PNG");
    EXPECT_EQ(logs.matching("thumbnails", "Thumbnail ready for a+b.png, pngBytes=").size(), 1u);

    // The thumbnail request goes to the media host, not to the WebDAV host.
    const auto seen = service.requests().matching("GET", "/v1/thumbnail");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].host, NIMBUSCRATE_MEDIA_HOST);
    EXPECT_EQ(seen[0].queryValue("source"), "/spaces/d1/Photos/a+b.png") << seen[0].target;
    std::string target = seen[0].target;
    // Lower-cases the target, so either %2B or %2b passes. The byte is cast to unsigned char
    // first, because std::tolower on a negative char is undefined.
    for (char& c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(target.find("%2b"), std::string::npos) << "a plus sign must not reach the server as a space: "
                                                     << seen[0].target;
    EXPECT_EQ(seen[0].queryValue("size"), "256");
    EXPECT_EQ(seen[0].queryValue("crop"), "0");
    EXPECT_EQ(seen[0].queryValue("v"), "abc");
    EXPECT_EQ(seen[0].header("Accept"), "image/webp,image/*");
    EXPECT_EQ(seen[0].header("User-Agent"), "Nimbuscrate-macOS/1.1");
    // Builds the request without sending it, to check its timeout of 30 seconds.
    EXPECT_EQ(OcisClient::makeThumbnailRequest(item, "d1", "t", 256).timeoutSeconds, 30);

    // The size asked for is the size the media service is asked for.
    service.requests().clear();
    ASSERT_TRUE(client.fetchThumbnail(item, 1000));
    const auto larger = service.requests().matching("GET", "/v1/thumbnail");
    ASSERT_EQ(larger.size(), 1u);
    EXPECT_EQ(larger[0].queryValue("size"), "1000");
    // No pixel is no thumbnail, and nothing is asked.
    EXPECT_THROW(client.fetchThumbnail(item, 0), DesktopError);
    EXPECT_EQ(service.requests().matching("GET", "/v1/thumbnail").size(), 1u);
}

TEST_F(OcisClientFilesTest, ThumbnailsThatAreNotImagesFail) {
    // Starts from a real fetched item and turns it into a file at /Photos/a.png. No such file
    // exists, but every reply here comes from the override.
    RemoteItem item = client.fetchItem("/", "root");
    item.isDirectory = false;
    item.path = "/Photos/a.png";
    item.name = "a.png";
    const Route thumbnail{"GET", "", "/v1/thumbnail"};
    struct Case {
        const char* name;
        std::string body;
        const char* logged;
    };
    // Each body arrives with status 200 and an image/png type, so failure can only come from
    // checking the bytes. The empty case logs nothing worth matching.
    const Case cases[] = {
        {"not an image", "<html>nope</html>", "Thumbnail decode failed for a.png, bytes=17"},
        {"empty", "", nullptr},
        // A header that claims 100000 × 100000 pixels is refused before decoding.
        {"too many pixels", kHugePNG, "Thumbnail too large for a.png"},
    };
    for (const Case& c : cases) {
        // Set again each iteration, because the override covers one request.
        service.overrideStatus(thumbnail, 200, 1, c.body, "image/png");
        LogCapture logs;
        try {
            client.fetchThumbnail(item, 256);
            ADD_FAILURE() << c.name;
        } catch (const DesktopError& error) {
            EXPECT_EQ(error.kind(), DesktopError::Kind::invalidResponse) << c.name;
        }
        // Log lines are checked only where the case names one. The bytes count of 17 is the length
        // of the HTML body.
        if (c.logged) {
            EXPECT_EQ(logs.matching("thumbnails", c.logged).size(), 1u) << c.name;
        }
    }

    // A folder and a blob are refused locally, without a request.
    RemoteItem folder = item;
    folder.isDirectory = true;
    try {
        client.fetchThumbnail(folder, 256);
        ADD_FAILURE() << "a folder has no thumbnail";
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.kind(), DesktopError::Kind::invalidResponse);
    }
    RemoteItem blob = item;
    blob.path = "/Photos/" + kBlob;
    try {
        client.fetchThumbnail(blob, 256);
        FAIL();
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.kind(), DesktopError::Kind::encryptionRequired);
    }
    // Three requests, one per body case. The folder and the blob sent none.
    EXPECT_EQ(service.requests().matching("GET", "/v1/thumbnail").size(), 3u);
}

TEST_F(OcisClientFilesTest, UploadsWithTheModificationTimeAndRecordsTheItem) {
    const auto local = data / "local.txt";
    writeFile(local, "uploaded contents");
    std::filesystem::create_directories(drive / "a");
    // A fractional time. The header and the file's mtime both keep whole seconds: 1700000000.75
    // becomes 1700000000.
    const Date modified = Date::fromUnixSeconds(1700000000.75);
    LogCapture logs;
    const RemoteItem item = client.uploadFile(local, "/a/b.txt", modified);
    EXPECT_EQ(item.path, "/a/b.txt");
    // /a exists on disk but has no mapping row, so the parent falls back to "root".
    EXPECT_EQ(item.parentID, "root") << "no row for /a in the mapping database";
    EXPECT_EQ(item.id, *service.fileId("d1", "/a/b.txt"));
    EXPECT_EQ(readFile(drive / "a" / "b.txt"), "uploaded contents");
    struct stat info {};
    ASSERT_EQ(::stat((drive / "a" / "b.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1700000000);
    // The server applied X-OC-MTIME, so no warning about an unconfirmed time is logged.
    EXPECT_TRUE(logs.matching("network", "did not confirm").empty());
    EXPECT_EQ(mappingStore.item(item.id), item);
    // Every upload registers with the activity store and must be finished by the time uploadFile
    // returns.
    EXPECT_EQ(uploads->activeOperations(), 0u);

    const auto puts = service.requests().matching("PUT", "/dav/");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("X-OC-MTIME"), "1700000000");
    EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
    // A normal upload may replace. Only create-only uploads are expected to condition the PUT.
    EXPECT_FALSE(puts[0].headers.has("If-None-Match"));

    // Without a date: no header and no confirmation line.
    client.uploadFile(local, "/a/c.txt", std::nullopt);
    EXPECT_FALSE(service.requests().matching("PUT", "/dav/").back().headers.has("X-OC-MTIME"));
    EXPECT_TRUE(logs.matching("network", "did not confirm").empty());

    // A parent the mapping database knows gives its identifier.
    mappingStore.upsert(folderItem("folder-a", "/a"));
    EXPECT_EQ(client.uploadFile(local, "/a/d.txt", std::nullopt).parentID, "folder-a");

    // Create-only never replaces.
    try {
        // The fourth argument asks for create-only. b.txt exists, so the server answers 412 and
        // the activity count must return to zero.
        client.uploadFile(local, "/a/b.txt", std::nullopt, true);
        FAIL();
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.status(), 412);
    }
    EXPECT_EQ(uploads->activeOperations(), 0u);
}

TEST_F(OcisClientFilesTest, AnUploadTheServerDoesNotConfirmIsLogged) {
    const auto local = data / "local.txt";
    writeFile(local, "x");
    writeFile(drive / "n.txt", "x");
    // An empty 201 reply to one PUT, so the server gives no sign that it applied the requested
    // time.
    service.overrideStatus(Route{"PUT", "", "/dav/"}, 201, 1, "");
    LogCapture logs;
    client.uploadFile(local, "/n.txt", Date::fromUnixSeconds(5));
    const auto told = logs.matching("network", "Server did not confirm the requested modification time for /n.txt");
    ASSERT_EQ(told.size(), 1u);
    // A server that keeps its own times does so for every upload: a normal
    // event, told once at info level.
    EXPECT_EQ(told[0].level, LogLevel::info);
    // The plain WebDAV mode keeps the server's own times. The header is still sent, but the
    // unconfirmed time is not logged again.
    service.plainWebDav(true);
    client.uploadFile(local, "/m.txt", Date::fromUnixSeconds(5));
    service.plainWebDav(false);
    EXPECT_TRUE(service.requests().matching("PUT", "/dav/").back().headers.has("X-OC-MTIME"));
    // Still one line after two unconfirmed uploads: the event is logged once per client, not once
    // per upload.
    EXPECT_EQ(logs.matching("network", "did not confirm").size(), 1u);
}

TEST_F(OcisClientFilesTest, WritesToAnAccountThatRequiresEncryptionSendNothing) {
    const auto local = data / "local.txt";
    writeFile(local, "x");
    writeFile(drive / "x.txt", "x");
    // Turned on before fetchItem, which shows that reads still reach the server while writes do
    // not.
    encryption->required = true;
    const RemoteItem item = client.fetchItem("/x.txt", "root");
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { client.uploadFile(local, "/y.txt", std::nullopt); },
             [&] { client.moveItem(item, RemoteItem::root(), "z.txt"); },
             [&] { client.deleteItem(item); },
         }) {
        try {
            attempt();
            ADD_FAILURE();
        } catch (const DesktopError& error) {
            EXPECT_EQ(error.kind(), DesktopError::Kind::encryptionRequired);
        }
    }
    // No write method reached /dav/ for any of the three attempts.
    EXPECT_EQ(davRequests("PUT") + davRequests("MOVE") + davRequests("DELETE"), 0u);
    EXPECT_EQ(uploads->activeOperations(), 0u) << "the upload token is finished on failure";
}

TEST_F(OcisClientFilesTest, MovesKeepTheServerIdentityAndUpdateTheMapping) {
    writeFile(drive / "x.txt", "x");
    const RemoteItem item = client.fetchItem("/x.txt", "root");
    // The row must exist before the move, so the test can check that it is updated and not newly
    // inserted.
    mappingStore.upsert(item);
    const RemoteItem moved = client.moveItem(item, RemoteItem::root(), "y.txt");
    EXPECT_EQ(moved.path, "/y.txt");
    EXPECT_EQ(moved.name, "y.txt");
    EXPECT_EQ(moved.id, item.id) << "oc:fileid stays with the file";
    EXPECT_TRUE(std::filesystem::exists(drive / "y.txt"));
    EXPECT_FALSE(std::filesystem::exists(drive / "x.txt"));
    EXPECT_EQ(mappingStore.item(moved.id), moved);

    const auto moves = service.requests().matching("MOVE", "/dav/");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].path, "/dav/spaces/d1/x.txt");
    EXPECT_EQ(moves[0].header("Destination"), service.webDavUrl("d1") + "/y.txt");
    // "F" asks the server to refuse rather than replace an existing target.
    EXPECT_EQ(moves[0].header("Overwrite"), "F");

    // Into a folder: the row follows, under the folder.
    std::filesystem::create_directories(drive / "Docs");
    const RemoteItem docs = client.fetchItem("/Docs", "root");
    // Moving into Docs gives the row the folder's id as parent and drops the /y.txt path.
    const RemoteItem intoDocs = client.moveItem(moved, docs, "z.txt");
    EXPECT_EQ(intoDocs.path, "/Docs/z.txt");
    EXPECT_EQ(intoDocs.id, item.id);
    EXPECT_EQ(intoDocs.parentID, docs.id);
    EXPECT_EQ(mappingStore.item(item.id), intoDocs);
    EXPECT_FALSE(mappingStore.itemAtPath("/y.txt"));

    // Never over an existing target, never into an encrypted folder.
    writeFile(drive / "w.txt", "w");
    const RemoteItem w = client.fetchItem("/w.txt", "root");
    try {
        // z.txt already exists in Docs, and with Overwrite F the server answers 412.
        client.moveItem(w, docs, "z.txt");
        FAIL();
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.status(), 412);
    }
    RemoteItem encryptedFolder = docs;
    // An "e2ee:" id marks the folder as encrypted, and the move is refused before any request.
    encryptedFolder.id = "e2ee:acct:folder";
    try {
        client.moveItem(w, encryptedFolder, "w.txt");
        FAIL();
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.kind(), DesktopError::Kind::encryptionRequired);
    }
    // Nor to a name that is no single component, or one the listings would hide.
    for (const std::string& name : {std::string("sub/z.txt"), std::string(".."), std::string("._w.txt"), kBlob}) {
        try {
            client.moveItem(w, docs, name);
            ADD_FAILURE() << name;
        } catch (const DesktopError& error) {
            EXPECT_EQ(error.kind(), DesktopError::Kind::invalidResponse) << name;
        }
    }
    // Three MOVEs: x to y, y into Docs, and the one refused with 412. The encrypted target and the
    // bad names sent nothing.
    EXPECT_EQ(service.requests().matching("MOVE", "/dav/").size(), 3u) << "refused names send nothing";
    EXPECT_TRUE(std::filesystem::exists(drive / "w.txt"));
}

// A change of a child made right after its folder's move finds it at its
// new path, without waiting for a listing.
TEST_F(OcisClientFilesTest, AMovedFolderKeepsItsIdentityAndItsChildRowsTakeTheNewPath) {
    writeFile(drive / "Src" / "c.txt", "c");
    std::filesystem::create_directories(drive / "Docs");
    const RemoteItem src = client.fetchItem("/Src", "root");
    const RemoteItem docs = client.fetchItem("/Docs", "root");
    // The listing gives the child its server id, so its row can be followed after the folder
    // moves.
    const auto children = client.listItems(src);
    ASSERT_EQ(children.size(), 1u);
    // Folder, target and child rows are all present, so the move must rewrite the child's path in
    // place.
    mappingStore.upsert(src);
    mappingStore.upsert(docs);
    mappingStore.upsert(children[0]);

    const RemoteItem moved = client.moveItem(src, docs, "Dest");
    EXPECT_EQ(moved.id, src.id) << "oc:fileid stays with the folder";
    EXPECT_EQ(moved.path, "/Docs/Dest");
    EXPECT_EQ(moved.parentID, docs.id);
    EXPECT_TRUE(moved.isDirectory);
    EXPECT_EQ(readFile(drive / "Docs" / "Dest" / "c.txt"), "c");
    EXPECT_FALSE(std::filesystem::exists(drive / "Src"));

    EXPECT_EQ(mappingStore.item(src.id), moved);
    const auto child = mappingStore.item(children[0].id);
    ASSERT_TRUE(child) << "the child's row stays, at its new path";
    EXPECT_EQ(child->path, "/Docs/Dest/c.txt");
    // The parent id stays the same, because the moved folder keeps its oc:fileid.
    EXPECT_EQ(child->parentID, src.id);
    EXPECT_FALSE(mappingStore.itemAtPath("/Src/c.txt"));
    // Listed again, the child is the same server item at its new path.
    const auto relisted = client.listItems(moved);
    ASSERT_EQ(relisted.size(), 1u);
    EXPECT_EQ(relisted[0].id, children[0].id);
    EXPECT_EQ(relisted[0].path, "/Docs/Dest/c.txt");
}

TEST_F(OcisClientFilesTest, FoldersAreCreatedWithMkcolThroughTheRequestCore) {
    // Sent raw through the request core with no headers or body, and the folder appears on disk.
    client.send("MKCOL", "/New folder", {}, std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(drive / "New folder"));
    const RemoteItem created = client.fetchItem("/New folder", "root");
    EXPECT_TRUE(created.isDirectory);
    EXPECT_EQ(created.id, *service.fileId("d1", "/New folder"));
    // A second MKCOL of the same path is the server's refusal.
    try {
        // The path exists, so the server refuses with 405, reported as a server error carrying the
        // status.
        client.send("MKCOL", "/New folder", {}, std::nullopt);
        FAIL();
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.kind(), DesktopError::Kind::server);
        EXPECT_EQ(error.status(), 405);
    }
}

TEST_F(OcisClientFilesTest, DeletesRemoveTheItemAndItsChildRows) {
    // Writing a.txt creates Docs too, so the folder has one child to check.
    writeFile(drive / "Docs" / "a.txt", "a");
    const RemoteItem docs = client.fetchItem("/Docs", "root");
    const auto children = client.listItems(docs);
    ASSERT_EQ(children.size(), 1u);
    mappingStore.upsert(docs);
    mappingStore.upsert(children[0]);
    // Deleting the folder also drops its child's row, not only its own.
    client.deleteItem(docs);
    EXPECT_FALSE(std::filesystem::exists(drive / "Docs"));
    EXPECT_FALSE(mappingStore.item(docs.id));
    EXPECT_FALSE(mappingStore.item(children[0].id));
}

TEST_F(OcisClientFilesTest, DeletingWhatIsNoLongerThereIsAMissingItemAndForgetsIt) {
    writeFile(drive / "gone.txt", "g");
    const RemoteItem gone = client.fetchItem("/gone.txt", "root");
    mappingStore.upsert(gone);
    // Removed behind the client's back, so the DELETE gets 404.
    std::filesystem::remove(drive / "gone.txt");
    try {
        client.deleteItem(gone);
        ADD_FAILURE();
    } catch (const DesktopError& error) {
        // A 404 becomes missingItem, and the stale row is removed as well.
        EXPECT_EQ(error.kind(), DesktopError::Kind::missingItem);
    }
    EXPECT_FALSE(mappingStore.item(gone.id));
    // Any other refusal stays what it is.
    writeFile(drive / "kept.txt", "k");
    const RemoteItem kept = client.fetchItem("/kept.txt", "root");
    mappingStore.upsert(kept);
    // A 403 on one DELETE: the error keeps the server kind and status, and the row stays.
    service.overrideStatus(Route{"DELETE", "", "/dav/"}, 403, 1, "");
    try {
        client.deleteItem(kept);
        ADD_FAILURE();
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.kind(), DesktopError::Kind::server);
        EXPECT_EQ(error.status(), 403);
    }
    EXPECT_TRUE(mappingStore.item(kept.id));
}

TEST_F(OcisClientFilesTest, EncryptedItemsGoToTheEncryptionService) {
    RemoteItem encrypted;
    // An "e2ee:" id sends each operation to the encryption service in place of WebDAV.
    encrypted.id = "e2ee:acct:node";
    encrypted.path = "/Secret.txt";
    encrypted.name = "Secret.txt";
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { client.downloadFile(encrypted, data / "downloads"); },
             [&] { client.fetchThumbnail(encrypted, 256); },
             [&] { client.moveItem(encrypted, RemoteItem::root(), "x"); },
             [&] { client.deleteItem(encrypted); },
         }) {
        try {
            attempt();
            ADD_FAILURE();
        } catch (const DesktopError& error) {
            // The fixture's service forwards, and the service behind it answers missingItem with
            // the item's id for every operation.
            EXPECT_EQ(error, DesktopError::missingItem("e2ee:acct:node")) << "the plain-only service knows no such item";
        }
    }
    // An empty method filter: no request of any kind reached /dav/.
    EXPECT_TRUE(service.requests().matching("", "/dav/").empty());
}

}  // namespace
}  // namespace nimbuscrate
