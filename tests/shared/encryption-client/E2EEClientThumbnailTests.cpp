// Stored thumbnails of encrypted files: the media service first, the blob
// when it has none, shared lookups per revision, and their bounds.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/core/CancellationError.h"
#include "shared/encryption/CryptoError.h"
#include "tests/shared/encryption-client/E2EEDownloadFixture.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate {
namespace {

using Case = E2EEError::Case;
using localservice::ReplyOverride;
using localservice::Route;
using namespace std::chrono_literals;
using testing::desktopErrorOf;
using testing::E2EERecordBuilder;
using testing::e2eeErrorOf;
using testing::kMediaHost;
using testing::kWebAppHost;
using testing::patternBytes;

// Plaintext of the stored thumbnail seeded in SetUp; a fetch that decrypts and returns that
// thumbnail intact yields exactly this text through text().
const std::string kJPEG = "\xff\xd8\xff\xe0 a small JPEG stand-in \xff\xd9";

// Every test starts with one encrypted photo, "photo.jpg", and one stored thumbnail for it,
// "thumb-1". The two routes let a status or reply be forced either on the media service's
// thumbnail endpoint or on that thumbnail's blob.
class E2EEClientThumbnail : public testing::E2EEDownloadFixture {
protected:
    void SetUp() override {
        E2EEDownloadFixture::SetUp();
        // A skipped base setup leaves no service to seed against, so the rest of the setup must
        // not run.
        if (IsSkipped()) return;
        source = seedEncryptedFile("photo-1", patternBytes(3000), "photo.jpg", "image/jpeg");
        thumbnail = seedThumbnail(source, "thumb-1", kJPEG);
        item = itemNamed("photo.jpg");
        media = Route{"GET", kMediaHost, "/v1/encrypted-thumbnail"};
        thumbnailBlob = Route{"GET", kWebAppHost, blobPath(thumbnail)};
        // Seeding itself sends requests; clearing the log here makes every count in a test cover
        // only the fetches that test makes.
        service.requests().clear();
    }

    // Counts every request to the media host, whatever its path.
    std::size_t mediaRequests() { return requestsTo(kMediaHost).size(); }
    // Counts only GETs of this thumbnail's blob path, so other traffic to the web app host does
    // not count as a fallback.
    std::size_t blobRequests() { return service.requests().matching("GET", blobPath(thumbnail)).size(); }
    // Maps "no thumbnail" to "(none)" so a fetch that ends with nothing and one that returns bytes
    // can both be compared as strings in the tables.
    static std::string text(const std::optional<Bytes>& bytes) {
        return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
    }

    E2EEJSON source;
    E2EEJSON thumbnail;
    RemoteItem item;
    Route media;
    Route thumbnailBlob;
};

// A successful media reply is used as is: one request naming the thumbnail node and its revision,
// and the blob is never fetched.
TEST_F(E2EEClientThumbnail, TheMediaServiceAnswersWithOneRequestOfOneHeader) {
    EXPECT_EQ(text(client->fetchEncryptedThumbnail(item, 512, {})), kJPEG);
    const auto requests = requestsTo(kMediaHost);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/encrypted-thumbnail");
    EXPECT_EQ(requests[0].queryValue("nodeId"), "thumb-1");
    EXPECT_EQ(requests[0].queryValue("revisionId"), "rev-thumb-1");
    // Exactly two fields, so any header the client added beyond these would fail the check.
    EXPECT_EQ(requests[0].headers.fields().size(), 2u);  // Host and Authorization
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + session.tokens.accessToken);
    EXPECT_EQ(blobRequests(), 0u);
}

// Trace of one row: {404, 500} means media answers 404, the client fetches the blob once, the blob
// answers 500, and the call throws DesktopError::server(500, message). Media 401 and 403 end the
// call at once, while 404, 410, 500 and 503 fall back to the blob.
TEST_F(E2EEClientThumbnail, FallbackTable) {
    const std::string message = E2EEClient::kThumbnailFailureMessage;
    struct FallbackCase {
        // A status of 0 forces nothing, so that route serves the stored bytes.
        int mediaStatus;  // 0: the stored bytes
        int blobStatus;   // 0: the stored bytes
        // Expected text of the result, "(none)" for a fetch that ends without a thumbnail;
        // std::nullopt means the call must throw.
        std::optional<std::string> bytes;
        long errorStatus = 0;  // DesktopError::server(errorStatus, message) when no bytes
        // How many GETs of the thumbnail's blob the row expects.
        std::size_t blobCalls = 0;
    };
    const FallbackCase cases[] = {
        {0, 0, kJPEG, 0, 0},
        {404, 0, kJPEG, 0, 1},
        {410, 0, kJPEG, 0, 1},
        {500, 0, kJPEG, 0, 1},
        {503, 0, kJPEG, 0, 1},
        {403, 0, std::nullopt, 403, 0},
        {401, 0, std::nullopt, 401, 0},
        {404, 404, "(none)", 0, 1},  // moves on, then generation (none yet)
        {503, 410, "(none)", 0, 1},
        {404, 500, std::nullopt, 500, 1},
        {410, 403, std::nullopt, 403, 1},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE("media " + std::to_string(c.mediaStatus) + ", blob " + std::to_string(c.blobStatus));
        // Forced statuses and the request log are reset for each row, so neither a status left
        // from an earlier row nor earlier requests affect this row's counts.
        service.clearFaults();
        service.requests().clear();
        if (c.mediaStatus) service.overrideStatus(media, c.mediaStatus, 1, "{}");
        if (c.blobStatus) service.overrideStatus(thumbnailBlob, c.blobStatus, 1, "{}");
        if (c.bytes) {
            EXPECT_EQ(text(client->fetchEncryptedThumbnail(item, 512, {})), *c.bytes);
        } else {
            EXPECT_EQ(desktopErrorOf([&] { client->fetchEncryptedThumbnail(item, 512, {}); }),
                      DesktopError::server(c.errorStatus, message));
        }
        // Whatever it answers, the media service is asked once per fetch; the client moves to the
        // blob instead of asking it again.
        EXPECT_EQ(mediaRequests(), 1u);
        EXPECT_EQ(blobRequests(), c.blobCalls);
    }

    // A redirect from the media service is its answer: no blob, nothing at the target.
    service.clearFaults();
    // No blob request comes after this 302: the fetch reports the redirect status as a server
    // error.
    service.accountApi().redirectToSecondHost(media);
    EXPECT_EQ(desktopErrorOf([&] { client->fetchEncryptedThumbnail(item, 512, {}); }), DesktopError::server(302, message));
    service.accountApi().redirectToSecondHost(thumbnailBlob);
    // The same happens when the redirected route is the blob's.
    EXPECT_EQ(desktopErrorOf([&] { client->requestEncryptedThumbnail(thumbnail, false); }),
              DesktopError::server(302, message));
    // Zero connections to the redirect target, so neither redirect was followed.
    EXPECT_EQ(service.accountApi().secondHostConnections(), 0u);
}

// The newer entry gets both lookups, one media request and one blob request, and the "none" it
// ends with does not end the fetch; the older entry is then asked and answers.
TEST_F(E2EEClientThumbnail, AnEntryMissingEverywhereMovesOnToTheNext) {
    // Entries are tried newest revision first: "rev-thumb-2" before "rev-thumb-1".
    const E2EEJSON newer = seedThumbnail(source, "thumb-2", "newer thumbnail", false, false);
    (void)newer;
    // The newly seeded entry has to be in the client's snapshot before the fetch; the log is
    // cleared afterwards so the refresh's requests are not counted.
    client->refreshSnapshot(true);
    service.requests().clear();
    EXPECT_EQ(text(client->fetchEncryptedThumbnail(item, 512, {})), kJPEG);
    const auto asked = requestsTo(kMediaHost);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].queryValue("nodeId"), "thumb-2");
    EXPECT_EQ(asked[1].queryValue("nodeId"), "thumb-1");
    // Exactly one blob GET for thumb-2 shows its fallback ran before the client moved on to
    // thumb-1.
    EXPECT_EQ(service.requests().matching("GET", blobPath(newer)).size(), 1u);
}

// An empty thumbnail and one of 262,145 bytes are both refused as invalid, whichever way the
// thumbnail is requested, before any request reaches either host.
TEST_F(E2EEClientThumbnail, CiphertextLengthsAreBoundedBeforeAnyRequestAndWhileReading) {
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{262'145}}) {
        SCOPED_TRACE(size);
        E2EERecordBuilder::FileSpec spec;
        spec.nodeId = "bounds";
        spec.revisionId = "rev-" + std::to_string(size);
        spec.size = size;
        spec.embeddedGeneration.reset();
        const E2EEJSON entry = builder.fileRecord(spec);
        // The record's ciphertext length is the plaintext size plus 56, for example 0 gives 56 and
        // 262,145 gives 262,201, so the refusal rests on the recorded length.
        EXPECT_EQ(entry.member("ciphertextLength").safeInteger(), size + 56);
        EXPECT_EQ(e2eeErrorOf([&] { client->requestEncryptedThumbnail(entry, true); }), Case::invalid);
        EXPECT_EQ(e2eeErrorOf([&] { client->requestEncryptedThumbnail(entry, false); }), Case::invalid);
    }
    EXPECT_EQ(mediaRequests(), 0u);
    EXPECT_TRUE(requestsTo(kWebAppHost).empty());

    // A body one byte longer than the manifest says fails while it arrives.
    const Bytes sealed = E2EECrypto::sealSmallPayload(bytesOf(kJPEG), open(thumbnail));
    service.overrideReply(media, ReplyOverride{200, {}, std::string(sealed.begin(), sealed.end()) + "x"});
    EXPECT_EQ(e2eeErrorOf([&] { client->requestEncryptedThumbnail(thumbnail, true); }), Case::invalid);
    // One byte short, or tampered: the payload does not open.
    service.overrideReply(media, ReplyOverride{200, {}, std::string(sealed.begin(), sealed.end() - 1)});
    EXPECT_EQ(e2eeErrorOf([&] { client->requestEncryptedThumbnail(thumbnail, true); }), Case::invalid);
}

// Flipping one bit three bytes from the end of a correctly sealed body breaks authentication. The
// CryptoError reaches the caller of fetchEncryptedThumbnail, and its message names revision
// rev-thumb-1.
TEST_F(E2EEClientThumbnail, ATamperedStoredThumbnailFailsAuthenticationNamingItsRevision) {
    Bytes sealed = E2EECrypto::sealSmallPayload(bytesOf(kJPEG), open(thumbnail));
    sealed[sealed.size() - 3] ^= 1;
    service.overrideReply(media, ReplyOverride{200, {}, std::string(sealed.begin(), sealed.end())});
    try {
        client->fetchEncryptedThumbnail(item, 512, {});
        // Reached only if the fetch returned instead of throwing.
        ADD_FAILURE() << "a tampered thumbnail opened";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.kind(), CryptoError::Kind::authenticationFailure);
        EXPECT_EQ(std::string(error.what()),
                  "The encrypted contents of revision rev-thumb-1 failed authentication: "
                  "The data could not be authenticated.");
    }
}

// The media request is held in flight while the app signs in again; once the reply is let through,
// the fetch reports sessionChanged instead of using it.
TEST_F(E2EEClientThumbnail, ASessionChangeDuringTheRequestIsSessionChanged) {
    const auto gate = service.hold(media);
    // The error is caught on the worker thread and returned as a Case, so the future carries a
    // value and not an exception.
    auto fetching = std::async(std::launch::async, [&] { return e2eeErrorOf([&] { client->fetchEncryptedThumbnail(item, 512, {}); }); });
    // Waiting for the request to arrive ensures the sign-in lands during the request and not
    // before it.
    ASSERT_TRUE(gate->waitForArrivals(1, 10s));
    signIn(3600);
    gate->open();
    EXPECT_EQ(fetching.get(), Case::sessionChanged);
}

class E2EEClientSharedThumbnail : public E2EEClientThumbnail {
protected:
    // Starts a fetch on its own thread once the one before it is waiting.
    std::future<std::optional<Bytes>> startFetch(std::stop_token stop) {
        // The stop token is copied into the task, and an exception from the fetch comes back
        // through future::get.
        return std::async(std::launch::async, [this, stop] { return client->fetchEncryptedThumbnail(item, 512, stop); });
    }
    // Waits until a later caller has asked for the account (its last
    // request before it joins the lookup) and has had time to join.
    void waitForJoiner(std::size_t accountRequestsBefore) {
        ASSERT_TRUE(testing::eventually(
            [&] { return countRequests("GET", "/api/v1/e2ee/account") > accountRequestsBefore; }));
        // The account request is the last step that can be observed before joining; the step into
        // the shared lookup sends nothing, so only a fixed pause can cover it.
        std::this_thread::sleep_for(300ms);
    }
};

// While the first caller's media request is held, a second caller for the same revision joins it.
// Both get the same bytes from one request. Sharing lasts only while the lookup runs: the later
// fetch sends a second request.
TEST_F(E2EEClientSharedThumbnail, TwoCallersMakeOneMediaRequestAndGetTheSameBytes) {
    const auto gate = service.hold(media);
    auto first = startFetch({});
    ASSERT_TRUE(gate->waitForArrivals(1, 10s));
    // Taken after the first caller reached the media service, so any rise in this count comes from
    // the second caller.
    const std::size_t accountRequests = countRequests("GET", "/api/v1/e2ee/account");
    auto second = startFetch({});
    waitForJoiner(accountRequests);
    gate->open();
    EXPECT_EQ(text(first.get()), kJPEG);
    EXPECT_EQ(text(second.get()), kJPEG);
    EXPECT_EQ(mediaRequests(), 1u);

    // Once done, the next fetch of the revision looks up afresh.
    EXPECT_EQ(text(client->fetchEncryptedThumbnail(item, 512, {})), kJPEG);
    EXPECT_EQ(mediaRequests(), 2u);
}

// The stop of the caller that started the lookup ends it for the joiner too, even though the
// joiner had no stop token. Both throw CancellationError, and the joiner does not send a request
// of its own.
TEST_F(E2EEClientSharedThumbnail, CancellingTheFirstCallerEndsTheLookupForAll) {
    const auto gate = service.hold(media);
    std::stop_source creator;
    auto first = startFetch(creator.get_token());
    ASSERT_TRUE(gate->waitForArrivals(1, 10s));
    const std::size_t accountRequests = countRequests("GET", "/api/v1/e2ee/account");
    auto second = startFetch({});
    waitForJoiner(accountRequests);
    creator.request_stop();
    EXPECT_THROW(first.get(), CancellationError);
    EXPECT_THROW(second.get(), CancellationError);
    gate->open();
    EXPECT_EQ(mediaRequests(), 1u);
}

// A joiner's own stop does not end the shared lookup: it keeps waiting and then gets the same
// bytes as the first caller, still from one media request.
TEST_F(E2EEClientSharedThumbnail, CancellingALaterCallerLeavesTheLookupAlone) {
    const auto gate = service.hold(media);
    auto first = startFetch({});
    ASSERT_TRUE(gate->waitForArrivals(1, 10s));
    const std::size_t accountRequests = countRequests("GET", "/api/v1/e2ee/account");
    std::stop_source joiner;
    auto second = startFetch(joiner.get_token());
    waitForJoiner(accountRequests);
    joiner.request_stop();
    // The later caller still waits for the shared lookup.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    gate->open();
    EXPECT_EQ(text(first.get()), kJPEG);
    EXPECT_EQ(text(second.get()), kJPEG);
    EXPECT_EQ(mediaRequests(), 1u);
}

}  // namespace
}  // namespace nimbuscrate
