// Resumable encrypted uploads against the local service: reservation, parts
// and their retries, completion, heartbeats, the journal's record of each
// step, and the refusals that keep a part's bytes and headers safe.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "platform/core/CancellationError.h"
#include "platform/log/LogCapture.h"
#include "shared/encryption-client/E2EEUploadJournal.h"
#include "tests/shared/encryption-client/E2EEDownloadFixture.h"
#include "tools/localservice/UploadApi.h"

namespace nimbuscrate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Case = E2EEError::Case;
using Step = localservice::UploadApi::Step;

// One staged revision: its prepared manifest in a journal of its own and its
// encrypted file "main.nbenc" in the journal's folder.
struct Staged {
    // Output of prepareFile: the manifest saved in the journal, the file key material used to
    // encrypt, and the opaque name and revision values that later checks compare against.
    E2EECrypto::Prepared prepared;
    std::unique_ptr<E2EEUploadJournal> journal;
    fs::path file;
    // Ciphertext length of the staged file, in bytes, as computed by ciphertextLength.
    std::int64_t length = 0;
};

class encryptionclient_Upload : public E2EEDownloadFixture {
protected:
    void SetUp() override {
        E2EEDownloadFixture::SetUp();
        if (IsSkipped()) return;
        // A part size of 4096 splits the default 10,000-byte plaintext into three parts: 4096,
        // 4096 and the rest.
        uploads().setPartSize(4096);
        // An upload belongs to a change, which loaded the account at its start.
        client->loadAccount();
    }

    localservice::UploadApi& uploads() { return service.uploads(); }

    // Stages one revision: a journal that already holds the manifest under "main", and the
    // plaintext encrypted into main.nbenc in the journal's folder, so an upload can start from a
    // saved state.
    Staged stage(std::int64_t size = 10'000) {
        Staged staged;
        staged.prepared = E2EECrypto::prepareFile(builder.keys(), "report.bin", size, "application/octet-stream", 1000,
                                                  E2EEJSON("root"), std::nullopt, nullptr);
        const E2EEJSON identity = E2EEJSON::object({{"session", *session.sessionID},
                                                    {"account", "acct_1"},
                                                    {"drive", "drive-1"},
                                                    {"parent", "root"},
                                                    {"name", "report-" + std::to_string(++staging) + ".bin"},
                                                    {"node", nullptr}});
        staged.journal = std::make_unique<E2EEUploadJournal>(E2EEUploadJournal::pendingRoot(stateDirectory), identity);
        staged.journal->state.setMember(E2EEJSON::object({{"manifest", staged.prepared.manifest}}), "main");
        staged.journal->save();
        staged.file = staged.journal->directory / "main.nbenc";
        const fs::path plain = temporary / ("plain-" + std::to_string(staging));
        writeFile(plain, patternBytes(static_cast<std::size_t>(size), staging));
        E2EECrypto::transformFile(plain, staged.file, staged.prepared.file, true);
        staged.length = E2EECrypto::ciphertextLength(size);
        return staged;
    }

    E2EEJSON upload(Staged& staged, std::stop_token stop = {}) {
        // "main" is the journal member stage() saved the manifest under, and the upload records
        // its steps in that member.
        return client->uploadEncryptedFile(staged.prepared, staged.file, *session.drive, *staged.journal, "main", stop);
    }
    // The journal's step as saved on disk.
    E2EEJSON savedStep(const Staged& staged) {
        // Parsed from the state file and not taken from journal->state, so only what was saved to
        // disk counts.
        return E2EEJSON::parse(readFile(staged.journal->stateURL)).member("main");
    }
    std::vector<localservice::RecordedRequest> matching(const std::string& method, const std::string& prefix) {
        return service.requests().matching(method, prefix);
    }
    // One per request for a part's location: a GET under /api/v1/uploads/ ending in /parts.
    std::size_t partLocationCalls() {
        std::size_t count = 0;
        for (const auto& request : matching("GET", "/api/v1/uploads/")) count += request.path.ends_with("/parts");
        return count;
    }
    std::size_t puts() { return matching("PUT", "/upload-parts/").size(); }
    // Completions and heartbeats share the POST prefix and differ only in their last path segment.
    // A reservation POST to /api/v1/uploads has no trailing slash, so it is not counted.
    std::size_t completions() {
        std::size_t count = 0;
        for (const auto& request : matching("POST", "/api/v1/uploads/")) count += request.path.ends_with("/complete");
        return count;
    }
    std::size_t heartbeats() {
        std::size_t count = 0;
        for (const auto& request : matching("POST", "/api/v1/uploads/")) count += request.path.ends_with("/heartbeat");
        return count;
    }
    // Only ".part" files, which the upload must leave behind at no point after a call returns.
    static std::vector<std::string> partFiles(const fs::path& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".part") found.push_back(entry.path().filename().string());
        }
        return found;
    }
    // Runs the upload on another thread.
    std::future<E2EEJSON> uploadAsync(Staged& staged, std::stop_token stop = {}) {
        return std::async(std::launch::async, [this, &staged, stop] { return upload(staged, stop); });
    }
    // Waits (real time) until the condition holds.
    static bool eventually(const std::function<bool()>& condition) {
        // Polls every 5 ms, up to 2000 times (about ten seconds), then checks once more.
        for (int i = 0; i < 2000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return condition();
    }

    unsigned staging = 0;
};

TEST_F(encryptionclient_Upload, SendsThePartsCompletesAndRecordsEachStep) {
    Staged staged = stage();
    const E2EEJSON record = upload(staged);

    const E2EEJSON& value = staged.prepared.file.value;
    // The generation is one more than the manifest's previousGeneration, and current is true.
    EXPECT_EQ(record, E2EEJSON::object({{"manifest", staged.prepared.manifest},
                                        {"driveId", "drive-1"},
                                        {"parentItemId", "drive-1"},
                                        {"opaqueName", staged.prepared.opaqueName},
                                        {"ciphertextLength", staged.length},
                                        {"revisionId", value.member("revisionId")},
                                        {"generation", value.member("previousGeneration").safeInteger() + 1},
                                        {"current", true}}));
    // The service holds exactly the staged bytes under the opaque name.
    EXPECT_EQ(readFile(service.driveDirectory("drive-1") / staged.prepared.opaqueName), readFile(staged.file));

    // Each step is on disk: the reservation as received, "completing", the record.
    const E2EEJSON step = savedStep(staged);
    EXPECT_EQ(step.member("manifest"), staged.prepared.manifest);
    EXPECT_EQ(step.member("completing"), E2EEJSON(true));
    EXPECT_EQ(step.member("entry"), record);
    const std::string id = *step.member("reservation").member("id").stringValue();
    // The reservation is saved as the service sent it; 3 parts is ceil(length / 4096) for a
    // 10,000-byte plaintext.
    EXPECT_EQ(step.member("reservation"), E2EEJSON::object({{"id", id},
                                                           {"partSize", 4096},
                                                           {"partCount", 3},
                                                           {"heartbeatSeconds", 30}}));

    // Three parts, each PUT with exactly the listed header: no token and
    // nothing of the transport's own.
    const auto parts = matching("PUT", "/upload-parts/");
    ASSERT_EQ(parts.size(), 3u);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts[i].path, "/upload-parts/" + id + "/" + std::to_string(i + 1));
        // Parts one and two are full; the last is length - 8192, that is length minus two part
        // sizes.
        EXPECT_EQ(parts[i].bodyLength, i < 2 ? 4096u : static_cast<std::uint64_t>(staged.length - 8192));
        std::vector<std::string> names;
        for (const auto& field : parts[i].headers.fields()) names.push_back(field.first);
        // Sorted because only the set of names is checked, not their order; the PUT carries no
        // Authorization.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));
        EXPECT_EQ(parts[i].header("Content-Type"), "application/octet-stream");
    }
    const auto reservations = matching("POST", "/api/v1/uploads");
    ASSERT_GE(reservations.size(), 1u);
    // The reservation announces the full ciphertext length of the staged file.
    EXPECT_EQ(reservations.front().header("Upload-Length"), std::to_string(staged.length));
    EXPECT_EQ(partFiles(staged.journal->directory), std::vector<std::string>{});
    // The committed manifest's receipt is in the account's state file.
    const E2EEJSON receipts = E2EEStateFile(stateDirectory).read(E2EEJSON("acct_1"));
    // The receipt is read for account "acct_1" under the key "file:" plus the node id; a first
    // upload commits generation 1.
    EXPECT_EQ(receipts.member("file:" + *value.member("nodeId").stringValue()).member("generation"), E2EEJSON(1));
}

TEST_F(encryptionclient_Upload, APartOfExactlyThePartSizeIsFullAndOneByteMoreMakesAnotherPart) {
    for (const std::int64_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        service.requests().clear();
        Staged staged = stage(20'000);
        // The part count is ceil(length / partSize): with no extra byte the file fills one part,
        // and with one extra byte it needs a second part holding a single byte.
        uploads().setPartSize(static_cast<std::uint64_t>(staged.length - extra));
        upload(staged);
        const auto parts = matching("PUT", "/upload-parts/");
        ASSERT_EQ(parts.size(), extra == 0 ? 1u : 2u);
        EXPECT_EQ(parts.front().bodyLength, static_cast<std::uint64_t>(staged.length - extra));
        if (extra == 1) {
            EXPECT_EQ(parts.back().bodyLength, 1u);
        }
    }
}

TEST_F(encryptionclient_Upload, APartThatFailsTwiceIsSentAgainWithAFreshLocation) {
    Staged staged = stage(2000);
    // The first two PUTs are answered 500; each retry asks for a fresh location before sending, so
    // three attempts make three location requests and three PUTs.
    uploads().fail(Step::partUpload, 500, 2);
    upload(staged);
    EXPECT_EQ(partLocationCalls(), 3u);
    EXPECT_EQ(puts(), 3u);
    // Three different URLs.
    const auto parts = matching("PUT", "/upload-parts/");
    EXPECT_NE(parts[0].target, parts[1].target);
    EXPECT_NE(parts[1].target, parts[2].target);
}

TEST_F(encryptionclient_Upload, ThreeFailuresEndTheCallAndTheNextCallRestartsAtPartOneUnderTheSameReservation) {
    Staged staged = stage();
    // Part 2 is refused three times, so the call ends after part 1 and three tries of part 2.
    uploads().fail(Step::partUpload, 500, 3, 2);
    const std::optional<DesktopError> error = desktopErrorOf([&] { upload(staged); });
    ASSERT_TRUE(error);
    // The part's own status, not an "invalid response".
    EXPECT_EQ(error->kind(), DesktopError::Kind::server);
    EXPECT_EQ(error->status(), 500);
    EXPECT_EQ(partFiles(staged.journal->directory), std::vector<std::string>{});
    const E2EEJSON saved = savedStep(staged);
    // The reservation stays saved while completing is not set, so the next call reuses the
    // reservation and sends the parts again.
    EXPECT_FALSE(saved.member("reservation").isNull());
    EXPECT_TRUE(saved.member("completing").isNull());
    EXPECT_EQ(puts(), 4u);  // part 1, then part 2 three times

    service.requests().clear();
    upload(staged);
    // The "/api/v1/uploads" prefix also matches paths under "/api/v1/uploads/"; subtracting those
    // leaves only reservation POSTs, and there are none.
    EXPECT_EQ(matching("POST", "/api/v1/uploads").size() - matching("POST", "/api/v1/uploads/").size(), 0u);
    const auto parts = matching("PUT", "/upload-parts/");
    ASSERT_EQ(parts.size(), 3u);
    const std::string id = *saved.member("reservation").member("id").stringValue();
    EXPECT_EQ(parts.front().path, "/upload-parts/" + id + "/1");
    EXPECT_TRUE(uploads().isComplete(id));
}

TEST_F(encryptionclient_Upload, APartLocationThatBreaksItsRulesIsAFailedAttemptAndNothingIsSent) {
    struct Bad {
        const char* label;
        const char* member;
        std::string json;
    };
    const std::string host = kAccountHost;
    // Each row breaks one member of one location reply: a number or length other than the part's,
    // a URL that is not plain https without user info, a header the client must set itself, a
    // control character or NUL in a value, a name that is not a token, or headers that are not an
    // object of strings.
    const std::vector<Bad> cases = {
        {"another number", "number", "2"},
        {"another length", "length", "1"},
        {"a length that is not an integer", "length", "\"4096\""},
        {"plain http", "url", "\"http://" + host + "/upload-parts/x/1\""},
        {"upper-case HTTPS", "url", "\"HTTPS://" + host + "/upload-parts/x/1\""},
        {"a user name", "url", "\"https://user@" + host + "/upload-parts/x/1\""},
        {"a user and password", "url", "\"https://user:secret@" + host + "/upload-parts/x/1\""},
        {"not a URL", "url", "\"https://\""},
        {"Authorization", "headers", R"({"authorization":"Bearer x"})"},
        {"AUTHORIZATION", "headers", R"({"AUTHORIZATION":"Bearer x"})"},
        {"Cookie", "headers", R"({"Cookie":"a=b"})"},
        {"Host", "headers", R"({"Host":"elsewhere.example"})"},
        {"a CR LF in a value", "headers", R"({"X-Note":"a\r\nAuthorization: Bearer stolen"})"},
        {"a lone LF in a value", "headers", R"({"X-Note":"a\nb"})"},
        {"a lone CR in a value", "headers", R"({"X-Note":"a\rb"})"},
        {"a NUL in a value", "headers", R"({"X-Note":"a\u0000b"})"},
        {"a name that is no token", "headers", R"({"X Note":"a"})"},
        {"a name with a colon", "headers", R"({"X-Note:":"a"})"},
        {"a value that is no string", "headers", R"({"X-Note":1})"},
        {"headers that are no object", "headers", R"(["Content-Type"])"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.label);
        service.requests().clear();
        Staged staged = stage(100);
        // Only one location reply is spoiled, so the second location is used: two location
        // requests and a single PUT.
        uploads().overridePartMember(bad.member, bad.json, 1);
        upload(staged);
        EXPECT_EQ(partLocationCalls(), 2u);
        EXPECT_EQ(puts(), 1u);
        // The empty prefix matches every PUT, so no spoiled header reached any request.
        for (const auto& put : matching("PUT", "")) {
            EXPECT_FALSE(put.headers.has("Authorization"));
            EXPECT_FALSE(put.headers.has("X-Note"));
        }
    }

    // Three bad locations for one part end the upload without a PUT.
    service.requests().clear();
    Staged staged = stage(100);
    // Three bad locations in a row use up the part's attempts, and the call ends as invalid
    // without any PUT.
    uploads().overridePartMember("headers", R"({"X-Note":"a\r\nAuthorization: Bearer stolen"})", 3);
    EXPECT_EQ(e2eeErrorOf([&] { upload(staged); }), Case::invalid);
    EXPECT_EQ(partLocationCalls(), 3u);
    EXPECT_EQ(puts(), 0u);
    EXPECT_EQ(partFiles(staged.journal->directory), std::vector<std::string>{});
}

TEST_F(encryptionclient_Upload, HeadersTheServiceListsGoOutExactly) {
    // Headers listed by the service replace the default Content-Type; a header with an empty value
    // is still sent.
    uploads().setPartHeaders({{"Content-Type", "application/x-nbenc"}, {"X-Part-Token", "t-1"}, {"x-lower", ""}});
    Staged staged = stage(100);
    upload(staged);
    const auto parts = matching("PUT", "/upload-parts/");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].header("Content-Type"), "application/x-nbenc");
    EXPECT_EQ(parts[0].header("X-Part-Token"), "t-1");
    EXPECT_TRUE(parts[0].headers.has("x-lower"));
    // Three listed headers plus Host and Content-Length make five, and nothing else is added.
    EXPECT_EQ(parts[0].headers.fields().size(), 5u);  // with Host and Content-Length
}

TEST_F(encryptionclient_Upload, AReservationReplyThatBreaksItsRulesIsInvalidAndNeverStored) {
    const std::int64_t length = E2EECrypto::ciphertextLength(10'000);
    // Expected part count, ceil(length / 4096) computed with integer division; the "does not fit"
    // row adds one to it.
    const std::string count = std::to_string((4095 + length) / 4096);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not an object", R"([1])"},
        {"no id", R"({"partSize":4096,"partCount":)" + count + "}"},
        {"an id that is no identifier", R"({"id":"a b","partSize":4096,"partCount":)" + count + "}"},
        {"a part size of 0", R"({"id":"u","partSize":0,"partCount":)" + count + "}"},
        {"a part size above 5 GiB", R"({"id":"u","partSize":5368709121,"partCount":1})"},
        {"a part count of 0", R"({"id":"u","partSize":4096,"partCount":0})"},
        {"a part count above 10,000", R"({"id":"u","partSize":1,"partCount":10001})"},
        {"a part count that does not fit", R"({"id":"u","partSize":4096,"partCount":)" +
                                               std::to_string((4095 + length) / 4096 + 1) + "}"},
        {"a part size that is text", R"({"id":"u","partSize":"4096","partCount":)" + count + "}"},
    };
    for (const auto& [label, reply] : cases) {
        SCOPED_TRACE(label);
        service.requests().clear();
        Staged staged = stage();
        uploads().overrideReservationReply(reply);
        EXPECT_EQ(e2eeErrorOf([&] { upload(staged); }), Case::invalid);
        // An invalid reply is never stored as the reservation, and nothing is sent before it has
        // been checked.
        EXPECT_TRUE(savedStep(staged).member("reservation").isNull());
        EXPECT_EQ(puts(), 0u);
        // The next call reserves anew and goes through.
        upload(staged);
    }
}

TEST_F(encryptionclient_Upload, AStoredReservationThatIsNotValidResetsTheJournal) {
    Staged staged = stage();
    E2EEJSON step = staged.journal->state.member("main");
    // A part size of 0 in the saved reservation is checked on resume just as a reply would be.
    step.setMember(E2EEJSON::object({{"id", "u"}, {"partSize", 0}, {"partCount", 1}}), "reservation");
    staged.journal->state.setMember(step, "main");
    staged.journal->save();
    EXPECT_EQ(e2eeErrorOf([&] { upload(staged); }), Case::invalid);
    // The journal keeps only its identity and the staged file is deleted, so the revision has to
    // be staged again, and no request is made under /api/v1/uploads by any method.
    EXPECT_EQ(E2EEJSON::parse(readFile(staged.journal->stateURL)),
              E2EEJSON::object({{"identity", staged.journal->state.member("identity")}}));
    EXPECT_FALSE(fs::exists(staged.file));
    EXPECT_TRUE(matching("", "/api/v1/uploads").empty());
}

// A part goes only to the service the reservation came from: a location on
// another host (one the client trusts as well), another port or plain http
// is refused before a byte goes anywhere, and the log says why.
TEST_F(encryptionclient_Upload, PartURLsOffTheServicesOwnOriginAreRefusedBeforeAnyByteAndLogged) {
    const std::string host = kAccountHost;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"another trusted https host", "https://" + kMediaHost + "/upload-parts/x/1"},
        {"another port of the service's host", "https://" + host + ":8443/upload-parts/x/1"},
        {"plain http on the service's host", "http://" + host + "/upload-parts/x/1"},
    };
    for (const auto& [label, url] : cases) {
        SCOPED_TRACE(label);
        service.requests().clear();
        LogCapture log;
        Staged staged = stage(100);
        // All three attempts get an off-origin URL, so each attempt is refused and logged, and the
        // upload ends.
        uploads().overridePartMember("url", "\"" + url + "\"", 3);
        try {
            upload(staged);
            ADD_FAILURE() << "a part URL elsewhere must be refused";
        } catch (const E2EEError& error) {
            EXPECT_EQ(error.kind(), Case::invalid);
            EXPECT_NE(error.detail().find("part 1 URL on "), std::string::npos) << error.detail();
        }
        EXPECT_EQ(service.requests().matching("PUT", "").size(), 0u);
        const auto lines = log.matching("encryption", "refused the part 1 URL on ");
        // One log line per refused attempt, and each says the URL was not on the service's own
        // https origin and that nothing was sent.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].message.find("not on the service's own https://" + host), std::string::npos)
            << lines[0].message;
        EXPECT_NE(lines[0].message.find("nothing was sent"), std::string::npos) << lines[0].message;
    }
}

// A part the service answers with a failure status keeps that status (no
// room, the reservation gone, a conflict), instead of an "invalid response".
TEST_F(encryptionclient_Upload, APartRefusalKeepsItsStatus) {
    // 507, 409 and 500 from every part attempt end the upload as a server error carrying that
    // status, with the status in parentheses in the message.
    for (const int status : {507, 409, 500}) {
        SCOPED_TRACE(status);
        Staged staged = stage(100);
        uploads().fail(Step::partUpload, status, 3);
        try {
            upload(staged);
            ADD_FAILURE() << "three refusals end the upload";
        } catch (const DesktopError& error) {
            EXPECT_EQ(error.kind(), DesktopError::Kind::server);
            EXPECT_EQ(error.status(), status);
            EXPECT_NE(std::string(error.what()).find("(" + std::to_string(status) + ")"), std::string::npos);
        }
        // Forced failures are cleared so the next status starts from a service that answers
        // normally.
        uploads().clearKnobs();
    }
    // 410 on every attempt: the reservation is gone, the revision starts over.
    Staged staged = stage(100);
    uploads().fail(Step::partUpload, 410, 3);
    try {
        upload(staged);
        ADD_FAILURE() << "a gone reservation ends the upload";
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.status(), 410);
    }
    // After a 410 the staged ciphertext is deleted, so the revision has to be staged again.
    EXPECT_FALSE(fs::exists(staged.file));
}

// The service says a part it acknowledged is missing (it answered the PUT
// but kept nothing): the parts go once more, and if the completion still
// misses them the upload starts over; the completion is never asked for in
// a loop.
TEST_F(encryptionclient_Upload, MissingPartsAreSentAgainOnceThenTheUploadStartsOver) {
    {
        SCOPED_TRACE("lost once: sent again, completed");
        service.requests().clear();
        LogCapture log;
        Staged staged = stage(10'000);
        // Part 2 is answered 200 once but not kept. Completion reports it missing, all three parts
        // are sent again, and the second completion succeeds: 6 PUTs and 2 completions.
        uploads().fail(Step::partUpload, 200, 1, 2);  // part 2 answered but not kept
        const E2EEJSON record = upload(staged);
        EXPECT_EQ(record.member("current"), E2EEJSON(true));
        EXPECT_EQ(puts(), 6u);
        EXPECT_EQ(completions(), 2u);
        EXPECT_EQ(log.matching("encryption", "parts are missing; they are sent again").size(), 1u);
    }
    {
        SCOPED_TRACE("lost twice: given up, the next call starts over");
        service.requests().clear();
        LogCapture log;
        Staged staged = stage(10'000);
        // Part 2 is lost on both rounds. The second completion's 400 ends the call, and the
        // journal is reset to its identity.
        uploads().fail(Step::partUpload, 200, 2, 2);
        try {
            upload(staged);
            ADD_FAILURE() << "parts still missing end the call";
        } catch (const DesktopError& error) {
            EXPECT_EQ(error.status(), 400);
        }
        EXPECT_EQ(puts(), 6u);
        EXPECT_EQ(completions(), 2u);
        EXPECT_EQ(log.matching("encryption", "the upload starts over").size(), 1u);
        const E2EEJSON saved = E2EEJSON::parse(readFile(staged.journal->stateURL));
        EXPECT_EQ(saved, E2EEJSON::object({{"identity", staged.journal->state.member("identity")}}));
    }
    {
        SCOPED_TRACE("a saved completing mark: the parts are sent once, then the completion once more");
        service.requests().clear();
        Staged staged = stage(10'000);
        // Part 3 is lost once, and the first completion answers 500, so the first call ends after
        // 3 PUTs and 1 completion with completing saved. The next call sends a completion that
        // reports part 3 missing, sends the three parts once more, then completes: 6 PUTs, 3
        // completions.
        uploads().fail(Step::partUpload, 200, 1, 3);
        uploads().fail(Step::complete, 500, 1);
        EXPECT_THROW(upload(staged), DesktopError);
        EXPECT_EQ(savedStep(staged).member("completing"), E2EEJSON(true));
        const E2EEJSON record = upload(staged);
        EXPECT_EQ(record.member("current"), E2EEJSON(true));
        EXPECT_EQ(puts(), 6u);
        EXPECT_EQ(completions(), 3u);
    }
}

TEST_F(encryptionclient_Upload, ARefusedRevisionOrAGoneReservationResetsTheJournal) {
    struct Refusal {
        const char* label;
        Step step;
        int status;
        int times;
        bool reset;
    };
    // Reset means the journal keeps only its identity and the staged file is deleted. A 409, a 404
    // or 410 on every location request, and a 410 at completion reset; a 500 at completion and a
    // 503 at reservation keep the manifest and the file for a retry.
    const std::vector<Refusal> cases = {
        {"409 at the reservation", Step::reserve, 409, 1, true},
        {"409 at the completion", Step::complete, 409, 1, true},
        {"410 for every part location", Step::partLocation, 410, 3, true},
        {"404 for every part location", Step::partLocation, 404, 3, true},
        {"410 at the completion, nothing published", Step::complete, 410, 1, true},
        {"500 at the completion", Step::complete, 500, 1, false},
        {"503 at the reservation", Step::reserve, 503, 1, false},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.label);
        Staged staged = stage(100);
        uploads().fail(refusal.step, refusal.status, refusal.times);
        EXPECT_THROW(upload(staged), std::exception);
        const E2EEJSON saved = E2EEJSON::parse(readFile(staged.journal->stateURL));
        if (refusal.reset) {
            EXPECT_EQ(saved, E2EEJSON::object({{"identity", staged.journal->state.member("identity")}}));
            EXPECT_FALSE(fs::exists(staged.file));
        } else {
            EXPECT_EQ(saved.member("main").member("manifest"), staged.prepared.manifest);
            EXPECT_TRUE(fs::exists(staged.file));
        }
        uploads().clearKnobs();
    }
}

// A completion answered 404 or 410 once "completing" was saved: the service
// no longer knows the reservation, but may have published the revision
// before its answer was lost. The library tells which.
TEST_F(encryptionclient_Upload, ACompletionTheServiceNoLongerKnowsIsSettledByTheLibrary) {
    struct Gone {
        const char* label;
        int status;
        bool published;
    };
    const Gone cases[] = {
        {"404, published", 404, true},
        {"410, published", 410, true},
        {"404, never published", 404, false},
        {"410, never published", 410, false},
    };
    for (const Gone& gone : cases) {
        SCOPED_TRACE(gone.label);
        Staged staged = stage(100);
        // A first completion answered 500 leaves completing saved, so the next call goes straight
        // to completion.
        uploads().fail(Step::complete, 500);
        EXPECT_TRUE(desktopErrorOf([&] { upload(staged); }));
        ASSERT_EQ(savedStep(staged).member("completing"), E2EEJSON(true));
        if (gone.published) {
            // In the published rows, the next completion publishes the revision and then answers
            // with the status; in the others the reservation is dropped without publishing.
            uploads().forgetOnCompletion(gone.status);
        } else {
            uploads().forget(uploads().uploadIds().back(), gone.status);
        }
        service.requests().clear();
        if (gone.published) {
            // A published revision is accepted as the result: its record is saved as the entry,
            // and its receipt has generation 1.
            const E2EEJSON record = upload(staged);
            EXPECT_EQ(record.member("revisionId"), staged.prepared.file.value.member("revisionId"));
            EXPECT_EQ(savedStep(staged).member("entry"), record);
            const E2EEJSON receipts = E2EEStateFile(stateDirectory).read(E2EEJSON("acct_1"));
            EXPECT_EQ(receipts.member("file:" + *staged.prepared.file.value.member("nodeId").stringValue())
                          .member("generation"),
                      E2EEJSON(1));
        } else {
            // If nothing was published, the call fails with the status, the journal keeps only its
            // identity, and the staged file is deleted.
            const std::optional<DesktopError> error = desktopErrorOf([&] { upload(staged); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->status(), gone.status);
            EXPECT_EQ(E2EEJSON::parse(readFile(staged.journal->stateURL)),
                      E2EEJSON::object({{"identity", staged.journal->state.member("identity")}}));
            EXPECT_FALSE(fs::exists(staged.file));
        }
        // One completion asked, no part sent again.
        EXPECT_EQ(completions(), 1u);
        EXPECT_EQ(puts(), 0u);
        uploads().clearKnobs();
    }
}

TEST_F(encryptionclient_Upload, ASavedCompletingMarkSendsOnlyTheCompletion) {
    Staged staged = stage();
    uploads().fail(Step::complete, 500);
    EXPECT_TRUE(desktopErrorOf([&] { upload(staged); }));
    EXPECT_EQ(savedStep(staged).member("completing"), E2EEJSON(true));

    service.requests().clear();
    const E2EEJSON record = upload(staged);
    EXPECT_EQ(partLocationCalls(), 0u);
    EXPECT_EQ(puts(), 0u);
    EXPECT_EQ(completions(), 1u);
    EXPECT_EQ(savedStep(staged).member("entry"), record);
}

TEST_F(encryptionclient_Upload, ACompletionStillPendingIsPolledUntilTheDeadline) {
    uploads().setHeartbeatSeconds(0);  // no heartbeat
    // Moves the manual clock once after each completion request, when the
    // upload waits on it.
    const auto tick = [this](std::future<E2EEJSON>& running, Clock::Duration step) {
        // The clock is advanced only once per new completion request, and only while the upload
        // sleeps on it, so each advance wakes exactly one wait between polls.
        std::size_t advancedAt = 0;
        while (running.wait_for(1ms) != std::future_status::ready) {
            const std::size_t polls = completions();
            if (clock.sleepers() > 0 && polls > advancedAt) {
                advancedAt = polls;
                clock.advance(step);
            }
        }
    };
    {
        // The first two completions answer that the upload is still completing; the third finishes
        // it.
        uploads().setCompletingReplies(2);
        Staged staged = stage();
        auto running = uploadAsync(staged);
        tick(running, Clock::Duration(2));
        EXPECT_NO_THROW(running.get());
        EXPECT_EQ(completions(), 3u);
    }
    {
        // The upload never finishes within the test. Steps of 100 s reach the 1800 s deadline
        // after polls at 0, 100, …, 1800 (1800 / 100 + 1 = 19), and the call ends as invalid with
        // completing still saved.
        uploads().setCompletingReplies(1'000'000);
        service.requests().clear();
        Staged staged = stage();
        auto running = uploadAsync(staged);
        tick(running, Clock::Duration(100));
        EXPECT_EQ(e2eeErrorOf([&] { running.get(); }), Case::invalid);
        // Polls at 0, 100, ..., 1800 s: the one at the deadline is the last.
        EXPECT_EQ(completions(), 19u);
        EXPECT_EQ(savedStep(staged).member("completing"), E2EEJSON(true));
    }
}

TEST_F(encryptionclient_Upload, ACompletionOfAnotherUploadIsInvalid) {
    Staged staged = stage(100);
    // A completion reply naming another upload is refused as invalid, and no entry is saved.
    service.overrideReply(localservice::Route{"POST", kAccountHost, "/api/v1/uploads/"},
                          localservice::ReplyOverride{200, {{"Content-Type", "application/json"}},
                                                      R"({"id":"upl_other","state":"complete"})"});
    EXPECT_EQ(e2eeErrorOf([&] { upload(staged); }), Case::invalid);
    EXPECT_TRUE(savedStep(staged).member("entry").isNull());
}

// Intervals of 9 and 301 seconds are outside 10 to 300. No heartbeat timer sleeps on the clock, so
// even 20 intervals of time pass without any heartbeat.
TEST_F(encryptionclient_Upload, HeartbeatsOnlyForIntervalsFromTenTo300Seconds) {
    for (const std::int64_t seconds : {9, 301}) {
        SCOPED_TRACE(seconds);
        service.requests().clear();
        uploads().setHeartbeatSeconds(seconds);
        const auto gate = uploads().hold(Step::partUpload);
        Staged staged = stage(100);
        auto running = uploadAsync(staged);
        ASSERT_TRUE(gate->waitForArrivals(1, 10s));
        for (int i = 0; i < 20; ++i) clock.advance(Clock::Duration(seconds));
        EXPECT_EQ(clock.sleepers(), 0u);
        gate->open();
        running.get();
        EXPECT_EQ(heartbeats(), 0u);
        uploads().clearKnobs();
    }
}

TEST_F(encryptionclient_Upload, HeartbeatsEveryIntervalWhileAPartIsSlowAndNoneAfter) {
    struct Interval {
        std::optional<std::int64_t> listed;
        double every;
    };
    // A listed 10 s makes the heartbeat run every 10 s; with no interval listed it runs every 30
    // s.
    for (const Interval interval : {Interval{10, 10}, Interval{std::nullopt, 30}}) {
        SCOPED_TRACE(interval.every);
        service.requests().clear();
        uploads().setHeartbeatSeconds(interval.listed);
        // Every heartbeat fails: the upload goes on regardless.
        if (!interval.listed) uploads().fail(Step::heartbeat, 500, localservice::UploadApi::kEveryCall);
        const auto gate = uploads().hold(Step::partUpload);
        Staged staged = stage(100);
        auto running = uploadAsync(staged);
        ASSERT_TRUE(gate->waitForArrivals(1, 10s));
        for (std::size_t beat = 1; beat <= 10; ++beat) {
            ASSERT_TRUE(clock.waitForSleepers(1));
            // One second before the interval ends the count has not moved, and the last second
            // brings exactly one more heartbeat.
            clock.advance(Clock::Duration(interval.every - 1));
            EXPECT_EQ(heartbeats(), beat - 1);
            clock.advance(Clock::Duration(1));
            ASSERT_TRUE(eventually([&] { return heartbeats() == beat; }));
        }
        gate->open();
        running.get();
        // The heartbeat ended with the upload.
        EXPECT_EQ(clock.sleepers(), 0u);
        clock.advance(Clock::Duration(1000));
        EXPECT_EQ(heartbeats(), 10u);
        const auto beats = matching("POST", "/api/v1/uploads/");
        // The first POST under the upload is a heartbeat, and unlike a part PUT it carries
        // Authorization.
        EXPECT_TRUE(beats.front().headers.has("Authorization"));
        uploads().clearKnobs();
    }
}

TEST_F(encryptionclient_Upload, AChangedSessionEndsTheUploadAtOnce) {
    Staged staged = stage();
    const auto gate = uploads().hold(Step::partUpload, 1);
    auto running = uploadAsync(staged);
    ASSERT_TRUE(gate->waitForArrivals(1, 10s));
    // The app signs in again while part 1 is on its way.
    signIn(3600, session.drive);
    gate->open();
    // The call fails with sessionChanged after part 1 and before any further part, and leaves no
    // part file.
    EXPECT_EQ(e2eeErrorOf([&] { running.get(); }), Case::sessionChanged);
    EXPECT_EQ(partLocationCalls(), 1u);
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(partFiles(staged.journal->directory), std::vector<std::string>{});
    // Nothing is forgotten: the reservation stays for the same operation.
    EXPECT_FALSE(savedStep(staged).member("reservation").isNull());
}

TEST_F(encryptionclient_Upload, CancellationEndsTheUploadAtOnce) {
    Staged staged = stage();
    const auto gate = uploads().hold(Step::partUpload, 1);
    std::stop_source stop;
    auto running = uploadAsync(staged, stop.get_token());
    ASSERT_TRUE(gate->waitForArrivals(1, 10s));
    // The stop is requested while part 1 is held; the call throws at once, without waiting for the
    // reply.
    stop.request_stop();
    EXPECT_THROW(running.get(), CancellationError);
    gate->open();
    EXPECT_EQ(partLocationCalls(), 1u);
    EXPECT_EQ(partFiles(staged.journal->directory), std::vector<std::string>{});

    // A stop before the first part sends no part at all.
    service.requests().clear();
    std::stop_source early;
    // A token stopped before the call ends it before any location request.
    early.request_stop();
    EXPECT_THROW(upload(staged, early.get_token()), CancellationError);
    EXPECT_EQ(partLocationCalls(), 0u);
}

TEST_F(encryptionclient_Upload, PartFilesLeftByAnInterruptedRunAreRemovedAndAShortFileIsInvalid) {
    Staged staged = stage();
    // A file named like the client's own part files, an upper-case UUID plus ".part", is removed
    // by the next upload; "notes.part" does not match that form and stays.
    const std::string stale = Uuid::random().upperString() + ".part";
    writeFile(staged.journal->directory / stale, "left over");
    writeFile(staged.journal->directory / "notes.part", "not ours");
    upload(staged);
    EXPECT_EQ(partFiles(staged.journal->directory), std::vector<std::string>{"notes.part"});

    Staged shortened = stage();
    // A staged file one byte shorter than its ciphertext length is refused as invalid, and no part
    // file is left.
    fs::resize_file(shortened.file, static_cast<std::uintmax_t>(shortened.length - 1));
    EXPECT_EQ(e2eeErrorOf([&] { upload(shortened); }), Case::invalid);
    EXPECT_EQ(partFiles(shortened.journal->directory), std::vector<std::string>{});
}

// A part goes from its range of the staged file: no copy of it is written
// beside the staged file, not even while it is sent.
TEST_F(encryptionclient_Upload, APartIsSentFromTheStagedFileWithoutACopy) {
    Staged staged = stage();
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(staged.journal->directory)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    };
    // Taken before the upload, so any file created while part 1 is in flight would show up in the
    // comparison.
    const std::set<std::string> before = names();
    const auto gate = uploads().hold(Step::partUpload, 1);
    auto running = uploadAsync(staged);
    ASSERT_TRUE(gate->waitForArrivals(1, 10s));
    EXPECT_EQ(names(), before);
    gate->open();
    running.get();
    EXPECT_EQ(readFile(service.driveDirectory("drive-1") / staged.prepared.opaqueName), readFile(staged.file));
}

}  // namespace
}  // namespace nimbuscrate::testing
