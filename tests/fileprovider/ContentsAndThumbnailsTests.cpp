/*
 * Checks how the extension hands out file contents and thumbnails. A contents fetch returns the
 * downloaded file together with the item as stored locally. Download failures map to the error
 * codes the tables list. An encrypted file whose stored row is older than the encryption library's
 * view is downloaded again once. Thumbnail batches run two requests at a time in chunks, answer
 * each identifier through the per-item callback, count each answer in the progress, and start no
 * further chunk once the progress is cancelled. Every test waits for all callbacks with
 * expectDrained before reading results.
 */
#include <fstream>
#include <mutex>
#include <sstream>

#include "fileprovider/FileProviderItem.h"
#include "platform/log/LogCapture.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"
#include "tests/fileprovider/ExtensionTestSupport.h"

namespace nimbuscrate::testing {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using ContentsTest = ExtensionTest;
using ThumbnailsTest = ExtensionTest;

// Reads the whole downloaded file, so its text can be compared with what the server served.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ContentsTest, DeliversTheDownloadWithTheItemAsStored) {
    RemoteItem stored = fileItem("f1", "root", "/report.pdf");
    store(stored);
    // The server meanwhile holds a newer version; the stored one is handed back.
    RemoteItem newer = stored;
    newer.etag = "newer";
    server_->putItem(newer);
    // The requested version matches neither the stored item nor the server's newer one, yet the
    // download goes ahead.
    auto call = harness().fetchContents("f1", fp::ItemVersion{bytesOf("old"), bytesOf("old")});
    expectDrained();
    auto [file, item, error] = call->first();
    ASSERT_FALSE(error) << error->localizedDescription();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename(), "report.pdf");
    EXPECT_EQ(readFile(*file), "contents of f1");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemIdentifier(), "f1");
    EXPECT_EQ(item->itemVersion(), fileProviderItemVersion(stored));
    // The request's own progress goes to the download, which reports into it
    // (the end-to-end run shows the real download completing it); the
    // extension sets nothing itself.
    EXPECT_EQ(call->progress->totalUnitCount(), 100);
    EXPECT_THAT(server_->downloadProgress(), ElementsAre(call->progress.get()));
    EXPECT_EQ(call->progress->completedUnitCount(), 0);
    // The download goes to the private folder the system gave the extension.
    EXPECT_THAT(server_->downloadFolders(), ElementsAre(directory_ / "downloads"));
}

// An encrypted file whose stored row is older than the library (its own
// change was committed, and the row is not written yet) is read at the
// version the library shows, once; a conflict the library cannot settle
// stays one.
TEST_F(ContentsTest, AnEncryptedFileWhoseRowIsOlderThanTheLibraryIsReadAtTheLibrarysVersion) {
    struct Case {
        const char* name;
        std::optional<std::string> libraryEtag;  // none: the library lacks the file
        std::size_t conflicts;                   // downloads refused as out of date
        bool read;
    };
    // With one conflict and a library etag of g2, which differs from the stored g1, the file is
    // downloaded again and read, for two downloads in all. With g1, or with no library entry,
    // nothing is newer and the conflict stands. With g3 and two conflicts the retry is refused
    // too, so the error stands.
    const Case cases[] = {
        {"newer in the library", "g2", 1, true},
        {"the same in the library", "g1", 1, false},
        {"not in the library", std::nullopt, 1, false},
        {"newer, and refused again", "g3", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp gives each row a fresh fixture, so queued failures, stored rows and
        // the download count start anew.
        TearDown();
        SetUp();
        RemoteItem stored = fileItem("e2ee:acct:f1", "root", "/Private/old.txt");
        stored.etag = "g1";
        store(stored);
        RemoteItem current = stored;
        current.path = "/Private/new.txt";
        current.name = "new.txt";
        if (c.libraryEtag) {
            current.etag = *c.libraryEtag;
            encryption_->showInLibrary(current);
        }
        for (std::size_t n = 1; n <= c.conflicts; ++n) {
            // failAt numbers downloadFile calls from one, so a row with two conflicts refuses both
            // the first download and the retry.
            server_->failAt("downloadFile", n, std::make_exception_ptr(E2EEError::conflict()));
        }
        auto call = harness().fetchContents("e2ee:acct:f1");
        expectDrained();
        auto [file, item, error] = call->first();
        if (!c.read) {
            ASSERT_TRUE(error);
            // Each row that is not read ends in cannotSynchronize, whether it stopped after one
            // refusal or after two.
            EXPECT_TRUE(error->is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::cannotSynchronize))
                << error->domain << " " << error->code;
            continue;
        }
        ASSERT_FALSE(error) << error->localizedDescription();
        ASSERT_TRUE(item);
        // The item handed back carries the library's version and name, not the stored ones. The
        // count of two shows the retry was made exactly once.
        EXPECT_EQ(item->itemVersion(), fileProviderItemVersion(current));
        EXPECT_EQ(item->filename(), "new.txt");
        EXPECT_EQ(server_->log().count("downloadFile"), 2u);
    }
}

TEST_F(ContentsTest, FailuresCarryTheMappedErrorAndNothingElse) {
    store(fileItem("f1", "root", "/a.txt"));
    struct Case {
        const char* name;
        fp::ItemId identifier;
        std::exception_ptr downloadError;
        std::string domain;
        long code;
        std::size_t downloads;
    };
    const Case cases[] = {
        {"not stored", "missing", nullptr, fp::kFileProviderErrorDomain, -1005, 0},
        {"server outage", "f1", std::make_exception_ptr(DesktopError::server(502, "")), fp::kFileProviderErrorDomain,
         -1004, 1},
        {"gone on the server", "f1", std::make_exception_ptr(DesktopError::server(404, "")), fp::kCocoaErrorDomain,
         4101, 1},
        {"signed out", "f1", std::make_exception_ptr(DesktopError::notAuthenticated()), fp::kFileProviderErrorDomain,
         -1000, 1},
    };
    // The fixture is not reset between rows, so downloadFile calls are numbered across the whole
    // table. For example, the 404 row fails call number 2, after the outage row used call 1. The
    // "not stored" row adds no call because it never reaches the download.
    std::size_t downloadCalls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.downloadError) server_->failAt("downloadFile", downloadCalls + 1, c.downloadError);
        auto call = harness().fetchContents(c.identifier);
        expectDrained();
        downloadCalls += c.downloads;
        EXPECT_EQ(server_->log().count("downloadFile"), downloadCalls);
        auto [file, item, error] = call->first();
        // On failure neither a file nor an item is returned, only the error.
        EXPECT_FALSE(file);
        EXPECT_FALSE(item);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(c.domain, c.code)) << error->domain << " " << error->code;
    }
}

TEST_F(ThumbnailsTest, RunsTwoAtATimeInChunksAndCountsEveryAnswer) {
    LogCapture log;
    for (int i = 1; i <= 5; ++i) {
        store(fileItem("img" + std::to_string(i), "root", "/p" + std::to_string(i) + ".jpg"));
    }
    auto gate = std::make_shared<fp::testing::Gate>();
    server_->holdAt("fetchThumbnail", gate);
    auto call = harness().fetchThumbnails({"img1", "img2", "img3", "img4", "img5"});
    ASSERT_TRUE(gate->waitForArrivals(2));
    // The first chunk is held open: nothing of the second chunk has started.
    EXPECT_THAT(server_->log().count("fetchThumbnail"), 2u);
    gate->open();
    expectDrained();
    // The server's highest count of simultaneous thumbnail calls is two over all three chunks, so
    // no chunk overlapped the next.
    EXPECT_EQ(server_->maxConcurrentThumbnails(), 2);
    EXPECT_EQ(call.perItem->count(), 5u);
    // Total units equal the five identifiers, each answer completes one, and the final completion
    // carries no error.
    EXPECT_EQ(call.done->progress->totalUnitCount(), 5);
    EXPECT_EQ(call.done->progress->completedUnitCount(), 5);
    EXPECT_FALSE(std::get<0>(call.done->first()));
    auto entries = server_->log().entries();
    ASSERT_EQ(entries.size(), 5u);
    // Chunk order: {1,2} before {3,4} before {5}.
    EXPECT_THAT((std::vector<std::string>{entries[0].detail, entries[1].detail}), UnorderedElementsAre("img1", "img2"));
    EXPECT_THAT((std::vector<std::string>{entries[2].detail, entries[3].detail}), UnorderedElementsAre("img3", "img4"));
    EXPECT_EQ(entries[4].detail, "img5");
    EXPECT_EQ(log.matching("thumbnails", "Thumbnail returned: bytes=4, encrypted=false").size(), 5u);
}

// Every per-thumbnail answer of one request (the harness's record keeps only the first).
struct ThumbnailAnswers {
    struct Answer {
        fp::ItemId identifier;
        std::optional<Bytes> data;
        std::optional<fp::Error> error;
    };
    // The mutex guards answers because the callback may be called by two thumbnail requests
    // running at once. of() reads under the same lock.
    std::mutex mutex;
    std::vector<Answer> answers;

    // Returns a copy of the first answer for the identifier, or nothing if none arrived.
    std::optional<Answer> of(const fp::ItemId& identifier) {
        std::lock_guard lock(mutex);
        for (const auto& answer : answers) {
            if (answer.identifier == identifier) return answer;
        }
        return std::nullopt;
    }
};

TEST_F(ThumbnailsTest, ItemsThatCannotHaveAThumbnailGetAnEmptyAnswerWithoutARequest) {
    store(folderItem("d1", "root", "/Pictures.jpg"));
    store(fileItem("txt", "root", "/notes.txt"));
    store(fileItem("pdf", "root", "/paper.pdf"));
    store(fileItem("mov", "root", "/clip.mov"));
    auto answers = std::make_shared<ThumbnailAnswers>();
    // This batch is started on the extension directly to gather every per-item answer. Its final
    // completion is wrapped by the tracker so that expectDrained still waits for it.
    auto done = harness().tracker().wrap<std::optional<fp::Error>>("thumbnails", [](std::optional<fp::Error>) {});
    auto progress = harness().extension().fetchThumbnails(
        {"d1", "txt", "missing", "pdf", "mov"}, {256, 256},
        [answers](const fp::ItemId& id, std::optional<Bytes> data, std::optional<fp::Error> error) {
            std::lock_guard lock(answers->mutex);
            answers->answers.push_back({id, std::move(data), std::move(error)});
        },
        done);
    expectDrained();
    // Only mov reaches the server. The folder is skipped despite its .jpg name, the txt and pdf
    // files are not asked for, and "missing" is not stored. All five still answer, four with
    // neither data nor error, and all five count as completed units.
    EXPECT_THAT(server_->calls(), ElementsAre("fetchThumbnail mov"));
    EXPECT_EQ(answers->answers.size(), 5u);
    EXPECT_EQ(progress->completedUnitCount(), 5);
    for (const char* empty : {"d1", "txt", "missing", "pdf"}) {
        SCOPED_TRACE(empty);
        auto answer = answers->of(empty);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->data);
        EXPECT_FALSE(answer->error);
    }
    auto movie = answers->of("mov");
    ASSERT_TRUE(movie);
    EXPECT_TRUE(movie->data);
}

TEST_F(ThumbnailsTest, AFailedThumbnailIsAnsweredWithItsErrorAndTheBatchGoesOn) {
    LogCapture log;
    store(fileItem("a", "root", "/a.png"));
    store(fileItem("b", "root", "/b.png"));
    store(fileItem("c", "root", "/c.png"));
    // The first request fails; the first chunk's two run side by side, so
    // it is a's or b's, and the next chunk still runs.
    server_->failAt("fetchThumbnail", 1, std::make_exception_ptr(DesktopError::server(500, "")));
    auto call = harness().fetchThumbnails({"a", "b", "c"});
    expectDrained();
    // All three items answer and count in the progress, and the final completion has no error
    // despite the one failure.
    EXPECT_EQ(call.perItem->count(), 3u);
    EXPECT_EQ(call.done->progress->completedUnitCount(), 3);
    EXPECT_FALSE(std::get<0>(call.done->first()));
    // There is one failure line, for whichever of a.png or b.png drew the scripted 500. The other
    // two thumbnails succeed and give the two "returned" lines.
    const auto failed = log.matching("thumbnails", "Thumbnail failed for /");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0].message, AnyOf(StartsWith("Thumbnail failed for /a.png: "),
                                         StartsWith("Thumbnail failed for /b.png: ")));
    EXPECT_EQ(log.matching("thumbnails", "Thumbnail returned: ").size(), 2u);
}

// The thumbnail fits the requested size: its shorter side is the most
// pixels a side the server is asked for, within bounds.
TEST_F(ThumbnailsTest, TheRequestedSizeIsAskedOfTheServer) {
    store(fileItem("a", "root", "/a.png"));
    struct Case {
        fp::ThumbnailSize requested;
        int asked;
    };
    // A 512 by 256 request asks for 256, the shorter side. A 0 by 0 request falls back to the
    // default side, and 4096 by 4096 is cut down to the maximum side.
    const std::vector<Case> cases = {
        {{64, 64}, 64},
        {{1024, 1024}, 1024},
        {{512, 256}, 256},
        {{1, 1}, 1},
        {{0, 0}, FileProviderExtension::kDefaultThumbnailSide},
        {{4096, 4096}, FileProviderExtension::kMaxThumbnailSide},
    };
    // The server keeps every asked size across the loop, since the fixture is not reset. expected
    // grows in step and is compared once at the end.
    std::vector<int> expected;
    for (const Case& test : cases) {
        harness().fetchThumbnails({"a"}, test.requested);
        expectDrained();
        expected.push_back(test.asked);
    }
    EXPECT_EQ(server_->thumbnailSizes(), expected);
}

TEST_F(ThumbnailsTest, AnEmptyBatchCompletesWithoutErrorAndNoUnits) {
    auto call = harness().fetchThumbnails({});
    expectDrained();
    // With no identifiers the batch still completes, without error, and its progress has neither
    // total nor completed units.
    EXPECT_FALSE(std::get<0>(call.done->first()));
    EXPECT_EQ(call.done->progress->totalUnitCount(), 0);
    EXPECT_EQ(call.done->progress->completedUnitCount(), 0);
}

TEST_F(ThumbnailsTest, CancellingDuringTheFirstChunkStartsNoOtherChunkAndCompletesAsCancelled) {
    for (const char* id : {"a", "b", "c", "d"}) store(fileItem(id, "root", std::string("/") + id + ".jpg"));
    auto gate = std::make_shared<fp::testing::Gate>();
    server_->holdAt("fetchThumbnail", gate);
    auto call = harness().fetchThumbnails({"a", "b", "c", "d"});
    ASSERT_TRUE(gate->waitForArrivals(2));
    // Cancelling after two arrivals catches a and b in flight while c and d wait in the second
    // chunk.
    call.done->progress->cancel();
    expectDrained();
    // Only two thumbnail calls were made: the second chunk never started.
    EXPECT_EQ(server_->log().count("fetchThumbnail"), 2u);
    // The two started transfers answer with their (cancelled) error; c and d get no answer.
    EXPECT_EQ(call.perItem->count(), 2u);
    auto [id, data, error] = call.perItem->first();
    // Either started transfer can be first; each answers with no data and the cancelled error.
    EXPECT_FALSE(data);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(fp::kCocoaErrorDomain, 3072));
    auto finalError = std::get<0>(call.done->first());
    ASSERT_TRUE(finalError);
    // The final completion carries the same Cocoa code 3072 as the per-item answers, with a
    // userInfo that is present but empty. Completed units stay at two, one for each answered item.
    EXPECT_TRUE(finalError->is(fp::kCocoaErrorDomain, 3072));
    ASSERT_TRUE(finalError->userInfo.has_value());
    EXPECT_TRUE(finalError->userInfo->empty());
    EXPECT_EQ(call.done->progress->completedUnitCount(), 2);
}

}  // namespace
}  // namespace nimbuscrate::testing
