// The account load, the identity pin, the unlocked keys and the mode answers.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "platform/log/LogCapture.h"
#include "shared/encryption/JSONReadError.h"
#include "tests/shared/encryption-client/E2EEClientFixture.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate {
namespace {

using Case = E2EEError::Case;
using testing::E2EERecordBuilder;
using testing::e2eeErrorOf;

// Each test starts signed in with a fresh client. builder makes the account, identity and key
// records the local service is given.
class E2EEClientAccount : public testing::E2EEClientFixture {
protected:
    void SetUp() override {
        LocalServiceFixture::SetUp();
        // If the base setup skipped the test, no sign-in or client is made.
        if (IsSkipped()) return;
        session = signIn();
        client = makeClient();
    }

    // The identity item is keyed by the account id, so it outlives sign-ins. The keys item in
    // storeKeys is keyed by the session id, so each sign-in has its own.
    std::shared_ptr<KeychainStore> identityItem() {
        return secretItem(E2EEClient::kIdentityService, builder.accountId());
    }
    void storeIdentity(const E2EEJSON& identity) { identityItem()->save(bytesOf(identity.canonicalString())); }
    // nullopt means no identity item exists. Otherwise the stored bytes are parsed as JSON.
    std::optional<E2EEJSON> storedIdentity() {
        const auto bytes = identityItem()->read();
        if (!bytes) return std::nullopt;
        return E2EEJSON::parse(stringOf(*bytes));
    }
    void storeKeys(const Bytes& bytes) { secretItem(E2EEClient::kKeysService, *session.sessionID)->save(bytes); }

    // By default the account is not onboarding and has a key record. Tests vary all three to walk
    // the mode rules.
    E2EEJSON account(const std::string& mode, bool onboarding = false, bool withKeyRecord = true) {
        E2EERecordBuilder::AccountSpec spec;
        spec.mode = mode;
        spec.onboardingRequired = onboarding;
        spec.withKeyRecord = withKeyRecord;
        return builder.accountRecord(spec);
    }

    E2EERecordBuilder builder;
    DesktopSession session;
    std::unique_ptr<E2EEClient> client;
};

TEST_F(E2EEClientAccount, BootstrapsOncePerSessionAndAgainAfterAFailedLoad) {
    serveAccount(account("required"));
    EXPECT_EQ(client->loadAccount(), account("required"));
    client->loadAccount();
    client->loadAccount();
    // Three account requests but one bootstrap: within one session only the first load bootstraps.
    EXPECT_EQ(countRequests("GET", "/api/v1/e2ee/account"), 3u);
    EXPECT_EQ(countRequests("POST", "/api/v1/mobile/account/bootstrap"), 1u);
    {
        SCOPED_TRACE("the bootstrap follows the first account request");
        const auto requests = accountRequests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].path, "/api/v1/e2ee/account");
        EXPECT_EQ(requests[1].path, "/api/v1/mobile/account/bootstrap");
        // The bootstrap is sent right after the first account request, with an empty body.
        EXPECT_EQ(requests[1].bodyLength, 0u);
    }

    // A new sign-in, even of the same user, starts over.
    session = signIn();
    client->loadAccount();
    client->loadAccount();
    EXPECT_EQ(countRequests("POST", "/api/v1/mobile/account/bootstrap"), 2u);

    // The first load of the next session fails after its bootstrap (the
    // identity does not match); the cache stays empty, so the next load
    // bootstraps again.
    session = signIn();
    E2EERecordBuilder other("acct_1");
    // Same account id, another key: the pin no longer matches, so the load fails as identity after
    // its bootstrap and the cache stays empty.
    storeIdentity(other.identityRecord(false));
    EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::identity);
    EXPECT_EQ(client->cachedAccount(), E2EEJSON::object());
    EXPECT_EQ(countRequests("POST", "/api/v1/mobile/account/bootstrap"), 3u);
    storeIdentity(builder.identityRecord(false));
    client->loadAccount();
    // With the matching identity back, this load bootstraps again, because the failed one cached
    // nothing. The one after does not.
    EXPECT_EQ(countRequests("POST", "/api/v1/mobile/account/bootstrap"), 4u);
    client->loadAccount();
    EXPECT_EQ(countRequests("POST", "/api/v1/mobile/account/bootstrap"), 4u);
}

// Loads asked for while one waits for the service share the next one,
// which begins after them: each sees the account as it is after its call.
TEST_F(E2EEClientAccount, LoadsAskedForMeanwhileShareTheNextOne) {
    serveAccount(account("required"));
    client->loadAccount();
    const std::size_t before = countRequests("GET", "/api/v1/e2ee/account");
    // Holds the reply to the account request so the first load stays in flight while the others
    // queue behind it.
    const auto reply = service.holdReply(localservice::Route{"GET", testing::kAccountHost, "/api/v1/e2ee/account"});
    auto first = std::async(std::launch::async, [&] { return client->loadAccount(); });
    ASSERT_TRUE(reply->waitForArrivals(1, std::chrono::seconds(30)));
    // The served account changes after the first request has arrived, so only a later request can
    // see write_paused.
    setAccount(account("write_paused").canonicalString());  // the fault knobs stay
    std::vector<std::future<E2EEJSON>> later;
    for (int i = 0; i < 4; ++i) later.push_back(std::async(std::launch::async, [&] { return client->loadAccount(); }));
    // All four wait behind the held request. Once it opens, the first load returns required and
    // one more request serves all four, so the count rises by two.
    ASSERT_TRUE(testing::eventually([&] { return client->waitingCalls() == 4; }));
    reply->open();
    EXPECT_EQ(first.get().member("mode"), E2EEJSON("required"));
    for (auto& load : later) EXPECT_EQ(load.get().member("mode"), E2EEJSON("write_paused"));
    EXPECT_EQ(countRequests("GET", "/api/v1/e2ee/account") - before, 2u);
}

TEST_F(E2EEClientAccount, MalformedAccountRepliesFailWholeAndKeepTheCache) {
    serveAccount(account("required"));
    // good is the cache that each malformed reply must leave as it is.
    const E2EEJSON good = client->loadAccount();

    auto with = [&](const std::string& name, const E2EEJSON& value) {
        E2EEJSON changed = good;
        changed.setMember(value, name);
        return changed;
    };
    auto without = [&](const std::string& name) {
        E2EEJSON changed = good;
        changed.removeMember(name);
        return changed;
    };
    // Each case changes one member of a valid reply: gone, of the wrong type, an identifier with a
    // space or of 129 characters, another format, a mode differing only in letter case, or a key
    // record for acct_2, without an account, or not an object.
    const std::pair<std::string, E2EEJSON> cases[] = {
        {"not an object", E2EEJSON::array({good})},
        {"no accountId", without("accountId")},
        {"accountId not an identifier", with("accountId", "acct 1")},
        {"accountId too long", with("accountId", std::string(129, 'a'))},
        {"no format", without("format")},
        {"another format", with("format", "nimbuscrate-tink-aes128-v1")},
        {"no mode", without("mode")},
        {"unknown mode", with("mode", "Required")},
        {"mode not a string", with("mode", 1)},
        {"key record of another account",
         with("keyRecord", E2EEJSON::object({{"version", 1}, {"accountId", "acct_2"}, {"publicKey", builder.publicKey()}}))},
        {"key record without account", with("keyRecord", E2EEJSON::object({{"publicKey", builder.publicKey()}}))},
        {"key record not an object", with("keyRecord", "key")},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        serveAccount(reply);
        EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::invalid);
        EXPECT_EQ(client->cachedAccount(), good);
    }
}

TEST_F(E2EEClientAccount, ABootstrapForAnotherUserFailsTheLoad) {
    // The bootstrap answers for acct_2. The load fails as invalid and caches nothing.
    serveAccount(account("legacy"), /*bootstrapUser=*/"acct_2");
    EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::invalid);
    EXPECT_EQ(client->cachedAccount(), E2EEJSON::object());
}

TEST_F(E2EEClientAccount, TheIdentityIsPinnedButNeverCreated) {
    {
        SCOPED_TRACE("without an identity item any key is accepted and nothing is written");
        serveAccount(account("required"));
        client->loadAccount();
        // Same account id, different key. It is accepted because no identity item pins the first
        // key, and loading writes none.
        E2EERecordBuilder other("acct_1");
        serveAccount(other.accountRecord(E2EERecordBuilder::AccountSpec()));
        client->loadAccount();
        EXPECT_FALSE(storedIdentity());
    }
    {
        SCOPED_TRACE("a stored key that differs is refused, also when the reply has no key record");
        // A pin to a different key refuses the served account, whether its reply has a key record
        // or not.
        storeIdentity(E2EERecordBuilder("acct_1").identityRecord(false));
        serveAccount(account("legacy"));
        EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::identity);
        serveAccount(account("legacy", false, /*withKeyRecord=*/false));
        EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::identity);
    }
    {
        SCOPED_TRACE("an item without a key matches only an account without a key record");
        // An empty object as the item pins an account that has no key record.
        storeIdentity(E2EEJSON::object());
        serveAccount(account("legacy", false, false));
        client->loadAccount();
        serveAccount(account("legacy"));
        EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::identity);
    }
    {
        SCOPED_TRACE("an item that is not JSON fails with the reader's error");
        // The item cannot be read as JSON, so the reader's own error leaves loadAccount instead of
        // an E2EEError.
        identityItem()->save(bytesOf("{not json"));
        serveAccount(account("legacy"));
        EXPECT_THROW(client->loadAccount(), JSONReadError);
    }
}

TEST_F(E2EEClientAccount, ARequiredAccountMarksItsIdentityAndIsNeverAcceptedAsOptionalAgain) {
    storeIdentity(builder.identityRecord(false));
    serveAccount(account("prepared"));
    // Mode prepared keeps the stored identity unmarked. Mode required rewrites it as marked,
    // stored in canonical form.
    client->loadAccount();
    EXPECT_EQ(storedIdentity(), builder.identityRecord(false));

    serveAccount(account("required"));
    client->loadAccount();
    EXPECT_EQ(storedIdentity(), builder.identityRecord(true));
    EXPECT_EQ(stringOf(*identityItem()->read()), builder.identityRecord(true).canonicalString());

    serveAccount(account("write_paused"));
    // write_paused is still accepted after the mark. legacy and prepared are refused, with one
    // error-level line each, and the cache keeps write_paused.
    EXPECT_EQ(client->loadAccount().member("mode"), E2EEJSON("write_paused"));
    for (const std::string mode : {"legacy", "prepared"}) {
        SCOPED_TRACE(mode);
        serveAccount(account(mode));
        LogCapture log;
        EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::identity);
        EXPECT_EQ(client->cachedAccount().member("mode"), E2EEJSON("write_paused"));
        const auto refusals = log.matching("encryption", "pinned the account as requiring it");
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].level, LogLevel::error);
    }
    EXPECT_EQ(storedIdentity(), builder.identityRecord(true));
}

// Before any identity item exists, a session that holds the account's
// unlocked keys knows it as encrypted: an answer that turns encryption off or
// drops the key record is another identity, refused (and logged once each
// time) without touching what the device holds; the honest answer goes on.
TEST_F(E2EEClientAccount, ASessionHoldingTheKeysNeverTakesTheAccountAsPlain) {
    // Keys are stored for this session, and there is no identity item at all.
    storeKeys(builder.keysBytes());
    serveAccount(account("required"));
    client->loadAccount();

    struct Row {
        std::string mode;
        bool keyRecord;
        bool accepted;
    };
    // Only required and write_paused with a key record are accepted. Every other row is refused by
    // loadAccount, isEncryptionRequired and ensureWritable alike, which gives three log lines per
    // row.
    const Row rows[] = {
        {"required", true, true},     {"write_paused", true, true}, {"legacy", true, false},
        {"prepared", true, false},    {"legacy", false, false},     {"prepared", false, false},
        {"required", false, false},   {"write_paused", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode + (row.keyRecord ? " with key record" : " without key record"));
        serveAccount(account(row.mode, false, row.keyRecord));
        if (row.accepted) {
            EXPECT_EQ(client->loadAccount().member("mode"), E2EEJSON(row.mode));
            continue;
        }
        // The cache as the last accepted answer left it. A refusal must not change it.
        const E2EEJSON before = client->cachedAccount();
        LogCapture log;
        EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::identity);
        EXPECT_EQ(e2eeErrorOf([&] { client->isEncryptionRequired({}); }), Case::identity);
        EXPECT_EQ(e2eeErrorOf([&] { client->ensureWritable(); }), Case::identity);
        EXPECT_EQ(client->cachedAccount(), before);
        const auto refusals = log.matching("encryption", "Account acct_1 refused (mode \"" + row.mode + "\")");
        EXPECT_EQ(refusals.size(), 3u) << "one line per refused answer";
        for (const LogEntry& entry : refusals) {
            EXPECT_EQ(entry.level, LogLevel::error);
            EXPECT_NE(entry.message.find("holds the account's unlocked keys"), std::string::npos) << entry.message;
        }
    }
    // Nothing the device holds changed, and no identity item was made.
    EXPECT_EQ(client->unlockedKeyRecord(), builder.keys());
    EXPECT_FALSE(storedIdentity());

    {
        SCOPED_TRACE("keys that are no key set of this account do not count");
        // Keys of acct_2, or bytes that are not JSON, are not this account's key set, so a plain
        // legacy account is accepted as not requiring encryption.
        for (const Bytes& keys : {E2EERecordBuilder("acct_2").keysBytes(), bytesOf("{not json")}) {
            storeKeys(keys);
            serveAccount(account("legacy", false, false));
            EXPECT_FALSE(client->isEncryptionRequired({}));
        }
    }
    storeKeys(builder.keysBytes());
    serveAccount(account("required"));
    EXPECT_TRUE(client->isEncryptionRequired({}));
    EXPECT_EQ(client->ensureWritable(), builder.keys());
}

TEST_F(E2EEClientAccount, EncryptionRequirementFollowsTheModeTable) {
    struct Row {
        std::string mode;
        bool onboarding;
        bool keyRecord;
        std::optional<bool> required;  // nothing: the error below
        Case error = Case::invalid;
    };
    // required gives true, and legacy and prepared give false. write_paused with a key fails as
    // paused. Onboarding without a key record fails as setup in every mode listed.
    const Row rows[] = {
        {"required", false, true, true},
        {"legacy", false, true, false},
        {"legacy", false, false, false},
        {"prepared", false, true, false},
        {"prepared", true, true, false},
        {"prepared", true, false, std::nullopt, Case::setup},
        {"required", true, false, std::nullopt, Case::setup},
        {"legacy", true, false, std::nullopt, Case::setup},
        {"write_paused", false, true, std::nullopt, Case::paused},
        {"write_paused", true, false, std::nullopt, Case::setup},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode + (row.onboarding ? " onboarding" : "") + (row.keyRecord ? " with key" : " no key"));
        serveAccount(account(row.mode, row.onboarding, row.keyRecord));
        if (row.required) {
            EXPECT_EQ(client->isEncryptionRequired({}), *row.required);
        } else {
            EXPECT_EQ(e2eeErrorOf([&] { client->isEncryptionRequired({}); }), row.error);
        }
    }
}

TEST_F(E2EEClientAccount, WritesNeedTheRequiredModeAndTheUnlockedKeys) {
    EXPECT_EQ(e2eeErrorOf([&] { client->unlockedKeyRecord(); }), Case::locked);  // nothing loaded yet

    serveAccount(account("required"));
    // Mode required, but nothing is stored under this session's keys item, so the keys are locked.
    EXPECT_EQ(e2eeErrorOf([&] { client->ensureWritable(); }), Case::locked);

    storeKeys(builder.keysBytes());
    EXPECT_EQ(client->ensureWritable(), builder.keys());
    EXPECT_EQ(client->unlockedKeyRecord(), builder.keys());

    // Keys that do not belong to the account's key record are refused.
    storeKeys(E2EERecordBuilder("acct_1").keysBytes());
    EXPECT_EQ(e2eeErrorOf([&] { client->ensureWritable(); }), Case::invalid);

    // Other modes are paused before the keys are read (unreadable keys would fail otherwise).
    storeKeys(bytesOf("{not json"));
    for (const std::string mode : {"write_paused", "legacy", "prepared"}) {
        SCOPED_TRACE(mode);
        serveAccount(account(mode));
        EXPECT_EQ(e2eeErrorOf([&] { client->ensureWritable(); }), Case::paused);
    }
}

TEST_F(E2EEClientAccount, TheKeysOfAnotherSessionAreNeverUsed) {
    serveAccount(account("required"));
    storeKeys(builder.keysBytes());
    client->loadAccount();
    EXPECT_EQ(client->unlockedKeyRecord(), builder.keys());

    // A new sign-in: until the account is loaded for it, the keys are locked.
    session = signIn();
    EXPECT_EQ(e2eeErrorOf([&] { client->unlockedKeyRecord(); }), Case::locked);
    client->loadAccount();
    EXPECT_EQ(e2eeErrorOf([&] { client->unlockedKeyRecord(); }), Case::locked);  // none stored for it
    // Stored under the new session's id, the keys unlock without another load.
    storeKeys(builder.keysBytes());
    EXPECT_EQ(client->unlockedKeyRecord(), builder.keys());
}

TEST_F(E2EEClientAccount, ASessionReplacedDuringTheLoadKeepsNothing) {
    serveAccount(account("required"));
    int calls = 0;
    // The hook runs on each token fetch. Signing in again mid-load makes the load fail as
    // sessionChanged and leaves the cache empty.
    setTokenHook([&] {
        // The second token fetch (the bootstrap's) finds a new sign-in.
        if (++calls == 2) signIn();
    });
    EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::sessionChanged);
    EXPECT_EQ(client->cachedAccount(), E2EEJSON::object());
}

}  // namespace
}  // namespace nimbuscrate
