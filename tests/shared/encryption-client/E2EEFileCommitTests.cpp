// The commit of new encrypted file contents against the local service: what
// reaches the service, what the journal keeps, how an interrupted commit
// goes on, and the journals that would otherwise stay stuck.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/core/CancellationError.h"
#include "tests/shared/encryption-client/E2EECommitFixture.h"
#include "tests/support/Eventually.h"
#include "tools/localservice/EncryptedThumbnailStore.h"

namespace nimbuscrate {
namespace {

using Case = E2EEError::Case;
using namespace std::chrono_literals;
using testing::desktopErrorOf;
using testing::E2EERecordBuilder;
using testing::e2eeErrorOf;
using testing::kPreviewJPEG;
using testing::patternBytes;
using testing::readFile;
using testing::writeFile;

class E2EEFileCommit : public testing::E2EECommitFixture {};

TEST_F(E2EEFileCommit, ANewFileReachesTheServiceAsCiphertextAndReadsBack) {
    const std::string contents = patternBytes(2'500'000, 3);
    const RemoteItem item = create("Quarterly report.txt", source(contents));
    EXPECT_EQ(item.name, "Quarterly report.txt");
    EXPECT_EQ(item.size, static_cast<std::int64_t>(contents.size()));
    EXPECT_EQ(downloaded(item), contents);

    // The service holds one record and one blob of ciphertext under an opaque name.
    const E2EEJSON record = storedFile(nodeIdOf(item));
    ASSERT_TRUE(record.isObject());
    const std::string opaqueName = *record.member("opaqueName").stringValue();
    EXPECT_EQ(opaqueName, nodeIdOf(item) + "-" + *record.member("revisionId").stringValue() + ".nbenc");
    const std::string blob = readFile(service.driveDirectory("drive-1") / opaqueName);
    EXPECT_EQ(static_cast<std::int64_t>(blob.size()), E2EECrypto::ciphertextLength(contents.size()));
    EXPECT_EQ(blob.find(contents.substr(5000, 64)), std::string::npos);
    for (const auto& request : service.requests().all()) {
        EXPECT_EQ((request.target + request.body).find("Quarterly"), std::string::npos) << request.target;
    }
    const E2EECrypto::File opened = E2EECrypto::openFile(builder.keys(), record.member("manifest"));
    EXPECT_EQ(opened.metadata.member("name"), E2EEJSON("Quarterly report.txt"));
    EXPECT_EQ(opened.metadata.member("mime"), E2EEJSON("text/plain"));
    EXPECT_EQ(opened.metadata.member("modified"), E2EEJSON(std::int64_t{1'700'000'000'000}));
    EXPECT_EQ(reservations(), 1u);
    EXPECT_EQ(thumbnailStores(), 0u);  // a text file has no preview

    // The finished journal keeps its state file alone.
    const E2EEJSON state = onlyJournalState();
    EXPECT_EQ(state.member("done"), E2EEJSON(true));
    EXPECT_EQ(filesIn(journals()[0]), std::vector<std::string>{"operation.json"});
}

TEST_F(E2EEFileCommit, TheSameFileCommittedAgainSendsNothingButTheConfirmation) {
    const auto file = source("same bytes");
    const RemoteItem first = create("same.txt", file);
    service.requests().clear();
    const RemoteItem again = create("same.txt", file);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.etag, first.etag);
    EXPECT_EQ(reservations(), 0u);
    EXPECT_EQ(partPuts(), 0u);
    EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(first)), 1u);
}

TEST_F(E2EEFileCommit, EachSavedEditCommitsANewRevisionOfTheNode) {
    RemoteItem item = create("notes.md", source("first"));
    for (const std::string contents : {"second, longer", "third", "first"}) {
        SCOPED_TRACE(contents);
        item = modify(item, source(contents));
        EXPECT_EQ(downloaded(item), contents);
    }
    EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(item)), 4u);
    EXPECT_EQ(storedFile(nodeIdOf(item)).member("generation"), E2EEJSON(4));
    EXPECT_EQ(reservations(), 4u);
}

TEST_F(E2EEFileCommit, AStaleBaseVersionOrNoNewRevisionAllowedConflictsBeforeAnythingIsEncrypted) {
    const RemoteItem first = create("doc.txt", source("one"));
    const RemoteItem second = modify(first, source("two"));
    // Another device (its own journals) commits other contents.
    auto other = makeCommitClient(stateDirectory / "other-device");
    const RemoteItem theirs = other->modifyEncryptedItem(current(second), RemoteItem::root(), "doc.txt",
                                                         source("theirs", "theirs.txt"), std::nullopt, true, {});
    // This device reads the library again once its snapshot is older than
    // the refresh interval (its own changes show in it meanwhile).
    clock.advance(std::chrono::seconds(3));
    service.requests().clear();
    // Based on the first version: the node moved on meanwhile.
    EXPECT_EQ(e2eeErrorOf([&] { modify(first, source("three")); }), Case::conflict);
    // Based on this device's own last revision, which another one replaced.
    EXPECT_EQ(e2eeErrorOf([&] { modify(second, source("four")); }), Case::conflict);
    // The system's base is not the current version.
    EXPECT_EQ(e2eeErrorOf([&] { modify(theirs, source("five"), /*baseVersionMatches=*/false); }), Case::conflict);
    EXPECT_EQ(reservations(), 0u);
    for (const auto& folder : journals()) {
        EXPECT_FALSE(std::filesystem::exists(folder / "main.nbenc")) << folder;
    }
    EXPECT_EQ(downloaded(theirs), "theirs");
}

TEST_F(E2EEFileCommit, ANameInUseConflicts) {
    create("taken.txt", source("one"));
    EXPECT_EQ(e2eeErrorOf([&] { create("TAKEN.txt", source("two")); }), Case::conflict);
}

TEST_F(E2EEFileCommit, TypesAndTimesOfTheManifest) {
    struct TypeCase {
        std::string name;
        std::optional<Date> modified;
        std::string mime;
        std::int64_t milliseconds;
    };
    const TypeCase cases[] = {
        {"photo.JPG", Date::fromUnixSeconds(1.5), "image/jpeg", 1500},
        {"clip.mp4", Date::fromUnixSeconds(1'000'000'000.25), "video/mp4", 1'000'000'000'250},
        {"README", Date::fromUnixSeconds(2), "application/octet-stream", 2000},
        {"archive.unknownext", Date::fromUnixSeconds(3), "application/octet-stream", 3000},
        {"old.txt", Date::fromUnixSeconds(-86400), "text/plain", 0},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteItem item = create(c.name, source("bytes of " + c.name, c.name), c.modified);
        const E2EECrypto::File opened =
            E2EECrypto::openFile(builder.keys(), storedFile(nodeIdOf(item)).member("manifest"));
        EXPECT_EQ(opened.metadata.member("mime"), E2EEJSON(c.mime));
        EXPECT_EQ(opened.metadata.member("modified"), E2EEJSON(c.milliseconds));
    }
    // Without a date from the caller, the file's own.
    const auto file = source("dated", "dated.txt");
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(24 * 365));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    const RemoteItem item = create("dated.txt", file, std::nullopt);
    const E2EECrypto::File opened = E2EECrypto::openFile(builder.keys(), storedFile(nodeIdOf(item)).member("manifest"));
    const std::int64_t expected = std::int64_t{status.st_mtim.tv_sec} * 1000 + status.st_mtim.tv_nsec / 1'000'000;
    const std::optional<std::int64_t> recorded = opened.metadata.member("modified").integerValue();
    ASSERT_TRUE(recorded);
    EXPECT_LE(std::abs(*recorded - expected), 1);
}

TEST_F(E2EEFileCommit, AnImageCarriesItsPreviewAsTheNodesThumbnail) {
    const RemoteItem item = create("holiday.png", source(patternBytes(70'000, 9)));
    EXPECT_EQ(reservations(), 2u);
    EXPECT_EQ(thumbnailStores(), 1u);
    const std::optional<Bytes> thumbnail = client->fetchEncryptedThumbnail(item, 512, {});
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(std::string(thumbnail->begin(), thumbnail->end()), kPreviewJPEG);
    // The preview names its source revision.
    client->refreshSnapshot(true);
    const E2EEJSON node = client->nodeRecord(item);
    const E2EEJSON entry = node.member("thumbnailEntry");
    const E2EECrypto::File preview = E2EECrypto::openFile(builder.keys(), entry.member("manifest"));
    EXPECT_EQ(preview.metadata.member("name"), E2EEJSON("thumbnail.jpg"));
    EXPECT_EQ(preview.metadata.member("thumbnail").member("sourceNodeId"), E2EEJSON(nodeIdOf(item)));
    EXPECT_EQ(preview.metadata.member("thumbnail").member("sourceRevisionId"), node.member("entry").member("revisionId"));
    EXPECT_EQ(preview.metadata.member("thumbnail").member("width"), E2EEJSON(4));
    EXPECT_EQ(filesIn(journals()[0]), std::vector<std::string>{"operation.json"});
}

// A change reads the account once, at its start: its refresh of a fresh
// snapshot, its commit and the uploads of its revision and preview go on
// from that load. (A new image's item shows with its preview only after a
// read of the library, which reads the account with the listings.) In any
// mode but "required" nothing is reserved.
TEST_F(E2EEFileCommit, EachChangeReadsTheAccountOnceAtItsStart) {
    const RemoteItem existing = create("edited.txt", source("first"));
    const struct {
        const char* what;
        std::function<void()> change;
        std::size_t accountReads;
        std::size_t libraryReads;
        std::size_t reservations;
    } cases[] = {
        {"a new text file", [&] { create("new.txt", source("new")); }, 1, 0, 1},
        {"a new image (with its preview)", [&] { create("new.png", source(patternBytes(70'000, 5))); }, 2, 1, 2},
        {"an edit", [&] { modify(existing, source("second")); }, 1, 0, 1},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        service.requests().clear();
        each.change();
        EXPECT_EQ(countRequests("GET", "/api/v1/e2ee/account"), each.accountReads);
        EXPECT_EQ(countRequests("GET", "/api/v1/e2ee/files"), each.libraryReads);
        EXPECT_EQ(reservations(), each.reservations);
    }

    E2EERecordBuilder::AccountSpec paused;
    paused.mode = "write_paused";
    serveAccount(builder.accountRecord(paused));
    service.requests().clear();
    EXPECT_EQ(e2eeErrorOf([&] { create("paused.txt", source("paused")); }), Case::paused);
    EXPECT_EQ(reservations(), 0u);
}

TEST_F(E2EEFileCommit, TwoCommitsOfOneOperationAtOnce) {
    const auto file = source(patternBytes(10'000, 4));
    const auto gate = uploads().hold(Step::reserve);
    auto first = std::async(std::launch::async, [&] { return create("once.bin", file); });
    ASSERT_TRUE(gate->waitForArrivals(1, 20s));
    EXPECT_EQ(e2eeErrorOf([&] { create("once.bin", file); }), Case::conflict);
    gate->open();
    const RemoteItem item = first.get();
    EXPECT_EQ(downloaded(item), readFile(file));
    EXPECT_EQ(reservations(), 1u);
}

TEST_F(E2EEFileCommit, AFileChangedWhileItIsEncryptedConflictsAndSavesNoRevision) {
    const auto file = source(patternBytes(3'000'000, 5));
    std::atomic<bool> changed{false};
    // The first session check after the staged file appears is the one after
    // the encryption, before the second hash.
    setSessionHook([&] {
        for (const auto& folder : journals()) {
            if (!changed && std::filesystem::exists(folder / "main.nbenc")) {
                changed = true;
                writeFile(file, patternBytes(3'000'000, 6));
            }
        }
    });
    EXPECT_EQ(e2eeErrorOf([&] { create("moving.bin", file); }), Case::conflict);
    setSessionHook(nullptr);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(onlyJournalState().member("main").isNull());
    EXPECT_EQ(reservations(), 0u);
    // The next try commits the file as it is now.
    const RemoteItem item = create("moving.bin", file);
    EXPECT_EQ(downloaded(item), patternBytes(3'000'000, 6));
}

// A name of the file added or taken away while it is encrypted (the host's
// snapshots are second names of its cached copies, which a new write takes
// away) stamps its change time but leaves its bytes: the commit goes on.
TEST_F(E2EEFileCommit, ANameOfTheFileAddedOrTakenAwayWhileItIsEncryptedIsNoChange) {
    const struct {
        const char* what;
        bool linkedBefore;
    } cases[] = {{"a second name added", false}, {"a second name taken away", true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const std::string name = std::string(each.linkedBefore ? "unlinked" : "linked") + ".bin";
        const auto file = source(patternBytes(3'000'000, 7), name);
        const auto second = file.parent_path() / (name + ".second");
        if (each.linkedBefore) std::filesystem::create_hard_link(file, second);
        std::atomic<bool> changed{false};
        setSessionHook([&] {
            for (const auto& folder : journals()) {
                if (!changed && std::filesystem::exists(folder / "main.nbenc")) {
                    changed = true;
                    if (each.linkedBefore) {
                        std::filesystem::remove(second);
                    } else {
                        std::filesystem::create_hard_link(file, second);
                    }
                }
            }
        });
        const RemoteItem item = create(name, file);
        setSessionHook(nullptr);
        EXPECT_TRUE(changed);
        EXPECT_EQ(downloaded(item), patternBytes(3'000'000, 7));
        std::filesystem::remove(second);
    }
}

TEST_F(E2EEFileCommit, ACancelledCommitGoesOnFromItsJournal) {
    const auto file = source(patternBytes(200'000, 7));
    std::stop_source stop;
    // Stopped at the first session check after the main revision was
    // committed: the preview's upload is next.
    setSessionHook([&] {
        if (!journals().empty() && !onlyJournalState().member("main").member("entry").isNull()) stop.request_stop();
    });
    EXPECT_THROW(client->createEncryptedItem("picture.jpg", RemoteItem::root(), false, file, std::nullopt,
                                             stop.get_token()),
                 CancellationError);
    setSessionHook(nullptr);
    EXPECT_EQ(reservations(), 1u);
    EXPECT_TRUE(onlyJournalState().member("preview").member("entry").isNull());

    service.requests().clear();
    const RemoteItem item = client->createEncryptedItem("picture.jpg", RemoteItem::root(), false, file, std::nullopt, {});
    EXPECT_EQ(reservations(), 1u);  // the preview's alone
    EXPECT_EQ(thumbnailStores(), 1u);
    EXPECT_EQ(downloaded(item), readFile(file));
}

// A new file whose commit was cut after the service took its revision:
// another new file that came to have its name meets that file as a name in
// use, and is never published on top of it; the same file's own retry
// takes its commit up.
TEST_F(E2EEFileCommit, ACutCreateIsTakenUpOnlyByItsOwnCreator) {
    const auto first = source("the first file's bytes", "first.txt");
    const auto second = source("another file under the same name", "second.txt");
    auto createAs = [&](const std::string& creator, const std::filesystem::path& contents,
                        std::stop_token stop = {}) {
        return client->createEncryptedItem("report.txt", RemoteItem::root(), false, contents,
                                           Date::fromUnixSeconds(1'700'000'000), stop, creator);
    };
    std::stop_source stop;
    setSessionHook([&] {
        if (!journals().empty() && !onlyJournalState().member("main").member("entry").isNull()) stop.request_stop();
    });
    EXPECT_THROW(createAs("local:first", first, stop.get_token()), CancellationError);
    setSessionHook(nullptr);

    EXPECT_EQ(e2eeErrorOf([&] { createAs("local:second", second); }), Case::conflict);
    const RemoteItem item = createAs("local:first", first);
    EXPECT_EQ(downloaded(item), "the first file's bytes");
    EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(item)), 1u);
    EXPECT_TRUE(eachRevisionUploadedOnce());
}

// A new file whose commit was cut after the service took its revision, and
// whose node was then deleted (taken for the leftover of another create):
// its own retry makes it anew, rather than failing to confirm it for ever.
TEST_F(E2EEFileCommit, ACutCreateWhoseNodeWasDeletedIsMadeAnew) {
    const auto file = source("bytes that must reach the service", "kept.txt");
    auto createIt = [&](std::stop_token stop = {}) {
        return client->createEncryptedItem("report.txt", RemoteItem::root(), false, file,
                                           Date::fromUnixSeconds(1'700'000'000), stop, "local:kept");
    };
    std::stop_source stop;
    setSessionHook([&] {
        if (!journals().empty() && !onlyJournalState().member("main").member("entry").isNull()) stop.request_stop();
    });
    EXPECT_THROW(createIt(stop.get_token()), CancellationError);
    setSessionHook(nullptr);
    client->refreshSnapshot(true);
    std::optional<RemoteItem> published;
    for (const RemoteItem& item : client->listEncryptedChildren(RemoteItem::root(), {})) {
        if (item.name == "report.txt") published = item;
    }
    ASSERT_TRUE(published);
    client->deleteEncryptedItem(*published, {});

    const RemoteItem item = createIt();
    EXPECT_NE(item.id, published->id);
    EXPECT_EQ(downloaded(item), "bytes that must reach the service");
    // Once made anew, the file is committed: a retry sends nothing more.
    service.requests().clear();
    EXPECT_EQ(createIt().id, item.id);
    EXPECT_EQ(reservations(), 0u);
}

TEST_F(E2EEFileCommit, ARefusedThumbnailStoreIsAllThatIsSentAgain) {
    const auto file = source(patternBytes(5000, 8));
    service.encryptedThumbnails().refuseStores(1);
    EXPECT_EQ(e2eeErrorOf([&] { create("scan.png", file); }), Case::invalid);
    EXPECT_EQ(onlyJournalState().member("r2Stored"), E2EEJSON());
    service.requests().clear();
    const RemoteItem item = create("scan.png", file);
    EXPECT_EQ(reservations(), 0u);
    EXPECT_EQ(thumbnailStores(), 1u);
    EXPECT_TRUE(client->fetchEncryptedThumbnail(item, 512, {}));
}

// A revision the service took shows at once, from the record this device
// made (checked when made); the listings are held to it from then on: a
// listing that leaves it out is refused as a rollback, and the library
// that shows it is read again.
TEST_F(E2EEFileCommit, ARevisionTheServiceTookShowsAtOnceAndTheListingsAreHeldToIt) {
    const RemoteItem first = create("listed.txt", source("one"));
    const std::string nodeId = nodeIdOf(first);
    // Once the new revision is committed, the listings leave the node out.
    std::atomic<bool> hidden{false};
    setSessionHook([&] {
        if (hidden || journals().size() < 2) return;
        for (const auto& folder : journals()) {
            const auto file = folder / "operation.json";
            if (!std::filesystem::exists(file)) continue;
            const E2EEJSON state = E2EEJSON::parse(readFile(file));
            if (!(state.member("identity").member("node") == E2EEJSON(nodeId))) continue;
            if (state.member("main").member("entry").isNull()) continue;
            hidden = true;
            service.accountApi().omitRecord(Collection::files, nodeId, localservice::FaultKnobs::kEveryCall);
            service.accountApi().omitRecord(Collection::nodes, nodeId, localservice::FaultKnobs::kEveryCall);
        }
    });
    const auto second = source("two");
    service.requests().clear();
    const RemoteItem item = modify(first, second);
    setSessionHook(nullptr);
    EXPECT_TRUE(hidden);
    EXPECT_EQ(item.id, first.id);
    EXPECT_NE(item.etag, first.etag);
    // Shown without reading the library again.
    for (const auto& request : service.requests().all()) {
        EXPECT_EQ(request.path.find("/e2ee/files"), std::string::npos) << request.path;
        EXPECT_EQ(request.path.find("/e2ee/nodes"), std::string::npos) << request.path;
    }
    EXPECT_EQ(e2eeErrorOf([&] { client->refreshSnapshot(true); }), Case::history);
    service.accountApi().clearKnobs();
    client->refreshSnapshot(true);
    EXPECT_EQ(client->nodeRecord(item).member("entry").member("revisionId"),
              storedFile(nodeId).member("revisionId"));
    EXPECT_EQ(reservations(), 1u);
    EXPECT_EQ(downloaded(item), "two");
}

// Journals that a failed step would leave stuck for ever commit the newest
// contents on the next try. A revision that may already be current is
// settled first and the newest contents go up on top of it: both stay in the
// node's history, and no revision is uploaded twice.
TEST_F(E2EEFileCommit, StuckJournalTable) {
    struct StuckCase {
        std::string name;
        std::function<void()> fault;  // set before the first commit, which fails
        bool changeFile;              // the next try commits other contents
        std::size_t revisions;        // file revisions the service holds in the end
    };
    const StuckCase cases[] = {
        {"a reservation saved, the file changed", [&] { uploads().fail(Step::partLocation, 500, 3); }, true, 1},
        {"refused at the reservation", [&] { uploads().fail(Step::reserve, 409); }, false, 1},
        {"refused at the completion", [&] { uploads().fail(Step::complete, 409); }, false, 1},
        {"an invalid reservation reply", [&] { uploads().overrideReservationReply(R"({"id":"x"})"); }, false, 1},
        {"completing saved, the file changed", [&] { uploads().fail(Step::complete, 500); }, true, 2},
        {"committed, the file changed", [&] { service.encryptedThumbnails().refuseStores(1); }, true, 2},
    };
    int index = 0;
    for (const StuckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "stuck-" + std::to_string(++index) + ".png";
        const auto file = source(patternBytes(40'000, index), name);
        c.fault();
        EXPECT_THROW(create(name, file), std::exception);
        uploads().clearKnobs();
        service.clearFaults();
        if (c.changeFile) writeFile(file, patternBytes(40'001, 100 + index));
        const RemoteItem item = create(name, file);
        EXPECT_EQ(downloaded(item), readFile(file));
        EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(item)), c.revisions);
        EXPECT_TRUE(eachRevisionUploadedOnce());
        EXPECT_TRUE(client->fetchEncryptedThumbnail(item, 512, {}));
        // Finished: the same contents again send nothing but the confirmation.
        const std::size_t before = reservations();
        EXPECT_EQ(create(name, file).etag, item.etag);
        EXPECT_EQ(reservations(), before);
    }
}

// An edit saved while the commit of the one before it was interrupted after
// its revision was stored: that revision is finished first, then the newest
// contents go up as the next revision, whatever version the caller had
// seen of this device's own revision.
TEST_F(E2EEFileCommit, ANewerEditAfterItsRevisionWasStoredGoesUpOnTopOfIt) {
    enum class Retry { onTheVersionBefore, onTheCurrentVersion };
    struct EditCase {
        std::string name;
        std::function<void()> fault;  // none: the first commit finishes
        Retry retry;
        bool baseVersionMatches;
    };
    const EditCase cases[] = {
        {"completing saved, on the version it replaced", [&] { uploads().fail(Step::complete, 500); },
         Retry::onTheVersionBefore, true},
        {"completing saved, on the version it replaced, the system's base older still",
         [&] { uploads().fail(Step::complete, 500); }, Retry::onTheVersionBefore, false},
        {"committed, on the current version, the system's base older",
         [&] { service.encryptedThumbnails().refuseStores(1); }, Retry::onTheCurrentVersion, false},
        {"finished, on the current version, the system's base older", nullptr, Retry::onTheCurrentVersion, false},
    };
    int index = 0;
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "edit-" + std::to_string(++index) + ".png";
        const RemoteItem first = create(name, source(patternBytes(30'000, index), name));
        const auto file = source(patternBytes(30'001, 50 + index), "edited-" + name);
        if (c.fault) {
            c.fault();
            EXPECT_THROW(modify(first, file), std::exception);
            uploads().clearKnobs();
            service.clearFaults();
        } else {
            modify(first, file);
        }
        writeFile(file, patternBytes(30'002, 80 + index));
        const RemoteItem base = c.retry == Retry::onTheVersionBefore ? first : current(first);
        const RemoteItem item = modify(base, file, c.baseVersionMatches);
        EXPECT_EQ(downloaded(item), readFile(file));
        EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(item)), 3u);
        EXPECT_EQ(storedFile(nodeIdOf(item)).member("generation"), E2EEJSON(3));
        EXPECT_TRUE(eachRevisionUploadedOnce());
    }
}

// Another device's revision after the one this device stored is a real
// conflict for the newest contents; based on that revision, they go up.
TEST_F(E2EEFileCommit, AnotherDevicesRevisionAfterTheStoredOneStaysAConflict) {
    const RemoteItem first = create("shared.png", source(patternBytes(20'000, 1), "shared.png"));
    const auto file = source(patternBytes(20'001, 2), "mine.png");
    service.encryptedThumbnails().refuseStores(1);
    EXPECT_THROW(modify(first, file), std::exception);
    service.clearFaults();
    auto other = makeCommitClient(stateDirectory / "other-device");
    const RemoteItem theirs = other->modifyEncryptedItem(current(first), RemoteItem::root(), "shared.png",
                                                         source("theirs", "theirs.txt"), std::nullopt, true, {});
    writeFile(file, patternBytes(20'002, 3));
    EXPECT_EQ(e2eeErrorOf([&] { modify(first, file); }), Case::conflict);
    EXPECT_EQ(e2eeErrorOf([&] { modify(current(first), file, /*baseVersionMatches=*/false); }), Case::conflict);
    EXPECT_EQ(downloaded(theirs), "theirs");
    // This device's stored revision was finished all the same.
    EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(first)), 3u);

    const RemoteItem item = modify(current(first), file);
    EXPECT_EQ(downloaded(item), readFile(file));
    EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(first)), 4u);
}

// A completion answered 404 or 410: the service no longer knows the
// reservation. A revision it published before its answer was lost counts
// as completed; one it never published is dropped, and the newest contents
// go up in a new revision. Nothing is uploaded twice.
TEST_F(E2EEFileCommit, ACompletionTheServiceNoLongerKnowsIsSettled) {
    struct GoneCase {
        std::string name;
        int status;
        bool published;
        bool changeFile;
        std::size_t revisions;  // file revisions the service holds in the end
        std::size_t newReservations;
    };
    const GoneCase cases[] = {
        {"404, published, the same file", 404, true, false, 1, 0},
        {"410, published, the file changed", 410, true, true, 2, 1},
        {"404, never published, the file changed", 404, false, true, 1, 1},
        {"410, never published, the same file", 410, false, false, 1, 1},
    };
    int index = 0;
    for (const GoneCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "gone-" + std::to_string(++index) + ".bin";
        const auto file = source(patternBytes(50'000, index), name);
        uploads().fail(Step::complete, 500);
        EXPECT_THROW(create(name, file), DesktopError);
        ASSERT_EQ(journalOf(name).member("main").member("completing"), E2EEJSON(true));
        if (c.published) {
            uploads().forgetOnCompletion(c.status);
        } else {
            uploads().forget(uploads().uploadIds().back(), c.status);
        }
        if (c.changeFile) writeFile(file, patternBytes(50'001, 100 + index));
        const std::size_t before = reservations();

        const RemoteItem item = create(name, file);
        EXPECT_EQ(downloaded(item), readFile(file));
        EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(item)), c.revisions);
        EXPECT_EQ(reservations() - before, c.newReservations);
        EXPECT_TRUE(eachRevisionUploadedOnce());
        EXPECT_EQ(journalOf(name).member("done"), E2EEJSON(true));
        uploads().clearKnobs();
    }
}

// A reservation the service forgets while the parts are sent never held a
// published revision: the commit goes on at once with a new one.
TEST_F(E2EEFileCommit, AReservationForgottenWhileThePartsAreSentIsReplacedAtOnce) {
    const auto file = source(patternBytes(30'000, 4));
    uploads().fail(Step::partLocation, 410, 3);
    const RemoteItem item = create("replaced.bin", file);
    EXPECT_EQ(downloaded(item), readFile(file));
    EXPECT_EQ(reservations(), 2u);
    EXPECT_TRUE(eachRevisionUploadedOnce());
    // Replaced once per call: a service that forgets every reservation ends it.
    uploads().fail(Step::partLocation, 404, localservice::FaultKnobs::kEveryCall);
    const auto next = source(patternBytes(30'001, 5), "next.bin");
    EXPECT_TRUE(desktopErrorOf([&] { create("next.bin", next); }));
    EXPECT_EQ(reservations(), 4u);
}

// A new revision of a file in a changed session at each check of the
// session: nothing after the check is saved, sent or stored.
TEST_F(E2EEFileCommit, ASessionChangeAtEachCheckpointStoresNothingAfterIt) {
    struct CheckpointCase {
        std::string name;
        std::string fileName;
        // True at the checkpoint's session read, and at no read before it.
        std::function<bool(const std::filesystem::path& journal)> reached;
    };
    const auto exists = [](const std::filesystem::path& path) {
        std::error_code ignored;
        return std::filesystem::exists(path, ignored);
    };
    const CheckpointCase cases[] = {
        {"after the source hash", "hashed.txt", [&](const std::filesystem::path& journal) { return exists(journal); }},
        {"after the encryption", "encrypted.png",
         [&](const std::filesystem::path& journal) { return exists(journal / "main.nbenc"); }},
        {"before the first save", "staged.png",
         [&](const std::filesystem::path& journal) { return exists(journal / "preview.nbenc"); }},
        {"before the node confirmation", "uploaded.txt",
         [&](const std::filesystem::path& journal) {
             const auto file = journal / "operation.json";
             return exists(file) && !E2EEJSON::parse(readFile(file)).member("main").member("entry").isNull();
         }},
    };
    const std::filesystem::path stateFile = stateDirectory / "acct_1.json";
    const std::filesystem::path stateLog = stateDirectory / "acct_1.log";
    const auto stateFileBytes = [&] {
        return (exists(stateFile) ? readFile(stateFile) : std::string()) + "\n" +
               (exists(stateLog) ? readFile(stateLog) : std::string());
    };
    const auto rows = [&] {
        std::vector<std::string> found;
        for (const RemoteItem& row : mapping->rows("SELECT * FROM items", {})) found.push_back(row.id + row.etag);
        return found;
    };
    for (const CheckpointCase& c : cases) {
        SCOPED_TRACE(c.name);
        create("before-" + c.fileName, source("an earlier file", "before-" + c.fileName));
        const auto file = source(patternBytes(20'000, 7), c.fileName);
        const std::filesystem::path journal = journalFolder(c.fileName);
        struct AtChange {
            std::size_t requests = 0;
            std::vector<std::string> journalFiles;
            std::string journalState;
            std::string stateFile;
            std::vector<std::string> rows;
        };
        std::optional<AtChange> atChange;
        std::optional<DesktopSession> changed;
        setSessionHook([&] {
            if (changed || !c.reached(journal)) return;
            AtChange seen;
            seen.requests = service.requests().all().size();
            for (const auto& name : filesIn(journal)) {
                // What the revision staged before the check is of no saved state.
                if (name != "main.nbenc" && name != "preview.nbenc") seen.journalFiles.push_back(name);
            }
            if (exists(journal / "operation.json")) seen.journalState = readFile(journal / "operation.json");
            seen.stateFile = stateFileBytes();
            seen.rows = rows();
            atChange = std::move(seen);
            changed = signIn(3600, session.drive);
        });
        EXPECT_EQ(e2eeErrorOf([&] { create(c.fileName, file); }), Case::sessionChanged);
        setSessionHook(nullptr);
        ASSERT_TRUE(atChange);
        EXPECT_EQ(service.requests().all().size(), atChange->requests);
        std::vector<std::string> journalFiles = filesIn(journal);
        if (c.name == "before the node confirmation") {
            // The saved revision keeps its staged file for the next commit.
            std::erase(journalFiles, "main.nbenc");
        }
        EXPECT_EQ(journalFiles, atChange->journalFiles);
        if (!atChange->journalState.empty()) {
            EXPECT_EQ(readFile(journal / "operation.json"), atChange->journalState);
        }
        EXPECT_EQ(stateFileBytes(), atChange->stateFile);
        EXPECT_EQ(rows(), atChange->rows);

        // Back in the first session, the commit goes on from what was saved.
        storeSession(session);
        const RemoteItem item = create(c.fileName, file);
        EXPECT_EQ(downloaded(item), readFile(file));
    }
}

// The journal holds a revision the caller's flags would not let start: it is
// the change that was allowed when it began, so it resumes and completes
// without a new revision.
TEST_F(E2EEFileCommit, AResumeWithoutANewRevisionAllowedCompletesTheRevisionItHolds) {
    struct ResumeCase {
        std::string name;
        std::function<void()> fault;
        std::size_t newReservations;
    };
    const ResumeCase cases[] = {
        {"a reservation saved", [&] { uploads().fail(Step::partLocation, 500, 3); }, 0},
        {"completing saved", [&] { uploads().fail(Step::complete, 500); }, 0},
    };
    int index = 0;
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "resume-" + std::to_string(++index) + ".txt";
        const RemoteItem first = create(name, source("first", name));
        const auto file = source(patternBytes(20'000, 30 + index), "edited-" + name);
        c.fault();
        EXPECT_THROW(modify(first, file), DesktopError);
        uploads().clearKnobs();
        const E2EEJSON revision = journalOf(name, E2EEJSON(nodeIdOf(first))).member("main").member("manifest")
                                      .member("value").member("revisionId");
        ASSERT_TRUE(revision.isString());
        const std::size_t before = reservations();

        const RemoteItem item = modify(first, file, /*baseVersionMatches=*/false);
        EXPECT_EQ(downloaded(item), readFile(file));
        EXPECT_EQ(storedFile(nodeIdOf(item)).member("revisionId"), revision);
        EXPECT_EQ(reservations() - before, c.newReservations);
        EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(item)), 2u);
    }
}

// The upload resets the journal when the service refuses a revision for
// good; for the preview that must not undo the main revision already
// committed: the commit goes on without a preview.
TEST_F(E2EEFileCommit, APreviewTheServiceRefusesLeavesTheCommittedRevisionStanding) {
    std::atomic<bool> armed{false};
    setSessionHook([&] {
        if (armed || journals().empty() || onlyJournalState().member("main").member("entry").isNull()) return;
        armed = true;
        uploads().fail(Step::reserve, 409);
    });
    const auto file = source(patternBytes(20'000, 12), "refused-preview.png");
    const RemoteItem item = create("refused-preview.png", file);
    setSessionHook(nullptr);
    EXPECT_TRUE(armed);
    EXPECT_EQ(downloaded(item), readFile(file));
    EXPECT_EQ(thumbnailStores(), 0u);
    EXPECT_EQ(service.accountApi().versionCount(Collection::files, nodeIdOf(item)), 1u);
    const E2EEJSON state = onlyJournalState();
    EXPECT_EQ(state.member("done"), E2EEJSON(true));
    EXPECT_TRUE(state.member("preview").isNull());
    // Committed again unchanged: confirmed, nothing sent.
    service.requests().clear();
    EXPECT_EQ(create("refused-preview.png", file).id, item.id);
    EXPECT_EQ(reservations(), 0u);
}

TEST_F(E2EEFileCommit, AFinishedCommitWhoseNodeWasDeletedCommitsTheSameContentsAnew) {
    const auto file = source("kept bytes");
    const RemoteItem first = create("again.txt", file);
    client->deleteEncryptedItem(first, {});
    const RemoteItem second = create("again.txt", file);
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(downloaded(second), "kept bytes");
}

TEST_F(E2EEFileCommit, AFinishedCommitOvertakenByAnotherDeviceCommitsTheRevertedContentsAnew) {
    const auto mine = source("mine", "mine.txt");
    RemoteItem item = create("shared.txt", source("start"));
    item = modify(item, mine);
    // Another device (its own journals) commits other contents.
    auto other = makeCommitClient(stateDirectory / "other-device");
    client->refreshSnapshot(true);
    item = other->modifyEncryptedItem(item, RemoteItem::root(), "shared.txt", source("theirs", "theirs.txt"),
                                      std::nullopt, true, {});
    clock.advance(std::chrono::seconds(3));  // this device reads the library again
    // Back to "mine" here, on the current version: this operation's
    // finished journal shows "mine" already, but the node no longer does.
    item = modify(item, mine);
    EXPECT_EQ(downloaded(item), "mine");
    EXPECT_EQ(storedFile(nodeIdOf(item)).member("generation"), E2EEJSON(4));
}

}  // namespace
}  // namespace nimbuscrate
