// Listing, unlocking with, adding and removing passkeys through the
// encryption client against the local service's passkey list. PRF outputs
// and stored passkeys come from the committed fixtures.
#include <gtest/gtest.h>

#include <chrono>

#include "shared/encryption-client/E2EEPasskeyRecords.h"
#include "shared/encryption-client/PasskeyError.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/shared/encryption-client/UnlockClientFixture.h"

namespace nimbuscrate {
namespace {

using Case = E2EEError::Case;
using testing::e2eeErrorOf;
using testing::fixtureBytes;
using testing::unlockFixtures;

// Runs the call and returns the PasskeyError kind it throws. If the call throws any other
// std::exception, or throws nothing, it records a non-fatal failure and returns nullopt, so an
// EXPECT_EQ against a case fails as well. The handlers are tried in order, so a PasskeyError is
// matched before the general handler.
std::optional<PasskeyError::Case> passkeyErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const PasskeyError& error) {
        return error.kind();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "another error: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error";
    return std::nullopt;
}

// The tests use this to check that the client wiped a PRF output buffer it was given. An empty
// buffer also counts as all zero, because std::all_of is true on an empty range.
bool allZero(const SecretBytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Fixture for the passkey tests. Each test starts with the "first" account served and its passkey
// list empty until the test seeds it.
class E2EEClientPasskeys : public testing::UnlockClientFixture {
protected:
    // The base SetUp runs first. If it skipped the test, the early return keeps the host check and
    // serveAccount from running on a half-prepared fixture.
    void SetUp() override {
        UnlockClientFixture::SetUp();
        if (IsSkipped()) return;
        // The stored passkeys and PRF outputs are bound to the fixtures' rpId. With any other web
        // app host they could not match, so the whole suite is skipped instead of failing.
        if (webAppURL().host() != *unlockFixtures().member("rpId").stringValue()) {
            GTEST_SKIP() << "the fixtures' passkeys are for the default web app host";
        }
        serveAccount(accountOf("first"));
    }

    localservice::PasskeyApi& passkeys() { return service.accountApi().passkeys(); }
    const E2EEJSON& keys() const { return keySet("first").member("keys"); }
    // Index into the fixtures' "passkeys" array. Each entry has "stored", "record" and "prf"
    // members, and this file uses entries 0 to 2.
    const E2EEJSON& fixture(std::size_t index) const { return (*unlockFixtures().member("passkeys").arrayValue())[index]; }
    const E2EEJSON& stored(std::size_t index) const { return fixture(index).member("stored"); }
    // Returns a fresh copy on each call. A test can hand one buffer to the client, which wipes it,
    // and still call prf again later, as the envelope check after the add does.
    SecretBytes prf(std::size_t index) const { return fixtureBytes(fixture(index).member("prf")); }

    // A passkey registered on another device at a generation of the list.
    void seed(const E2EEJSON& passkey, std::int64_t generation) {
        // Signs a passkey-add intent with the first account's keys at the given generation and
        // hands its canonical form to the service, as if another device had registered it.
        passkeys().seed(signedPasskeyAddIntent(keys(), generation, passkey).canonicalString());
    }
    // n more valid passkeys of the account (random PRF outputs).
    void seedOthers(std::size_t n) {
        // Each passkey is seeded at the service's current generation, so the generations follow
        // one another. Their PRF outputs are random and never kept, so no test can unlock with
        // them.
        for (std::size_t i = 0; i < n; ++i) {
            const E2EEJSON record = makePasskeyRecord("Other " + std::to_string(i));
            seed(wrapForPasskey(keys(), record, E2EECrypto::randomBytes(32)), passkeys().generation());
        }
    }

    // Builds a route on the account host's passkeys path, which the service uses to match
    // overridden statuses and delays. The tail defaults to empty, which targets the list endpoint
    // itself.
    localservice::Route passkeyRoute(const std::string& method, const std::string& tail = "") const {
        return localservice::Route{method, testing::kAccountHost, "/api/v1/e2ee/account/passkeys" + tail};
    }
    // The value of the last intent the service accepted.
    E2EEJSON lastIntentValue() {
        // Returns JSON null when no intent has been accepted yet. Otherwise it parses the newest
        // accepted intent and returns only its "value" member.
        const auto intents = passkeys().acceptedIntents();
        if (intents.empty()) return nullptr;
        return E2EEJSON::parse(intents.back()).member("value");
    }
    // Counts list fetches, so a test can prove that a call failed before it read the list.
    std::size_t passkeyRequests() { return countRequests("GET", "/api/v1/e2ee/account/passkeys"); }
};

TEST_F(E2EEClientPasskeys, ListsTheVerifiedPasskeysOfTheAccount) {
    seed(stored(0), 1);
    seed(stored(1), 2);
    const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(false);
    EXPECT_EQ(snapshot.login, *session.sessionID);
    EXPECT_EQ(snapshot.account, accountOf("first"));
    // Seeding at generations 1 and 2 leaves the list at generation 3, and the items come back in
    // the order they were seeded.
    EXPECT_EQ(snapshot.generation, 3);
    EXPECT_EQ(snapshot.items, (std::vector<E2EEJSON>{stored(0), stored(1)}));

    {
        SCOPED_TRACE("a locked account lists only when the keys are not needed");
        const std::size_t before = passkeyRequests();
        // With keys required and no keys stored, the call fails as locked without fetching, which
        // the unchanged request count confirms.
        EXPECT_EQ(e2eeErrorOf([&] { client->loadPasskeys(true); }), Case::locked);
        EXPECT_EQ(passkeyRequests(), before);
        storeKeys("first");
        EXPECT_EQ(client->loadPasskeys(true).items.size(), 2u);
    }
    {
        SCOPED_TRACE("an account without a key record (on a device that holds no keys of it)");
        // Removing the stored keys and serving the account with a null keyRecord leaves the client
        // nothing to check passkeys against, so even a listing that needs no keys fails with
        // setup.
        keyItem()->deleteItem();
        E2EEJSON account = accountOf("first", "legacy");
        account.setMember(nullptr, "keyRecord");
        serveAccount(account);
        EXPECT_EQ(e2eeErrorOf([&] { client->loadPasskeys(false); }), Case::setup);
    }
}

TEST_F(E2EEClientPasskeys, MalformedListsFailWhole) {
    using Kind = localservice::PasskeyApi::MalformedList;
    seed(stored(0), 1);
    seed(stored(1), 2);
    seedOthers(5);
    const std::pair<std::string, Kind> rows[] = {
        {"an item at the list's own generation", Kind::itemAtListGeneration},
        {"11 items", Kind::elevenItems},
        {"generation 0", Kind::generationZero},
        {"an item twice", Kind::duplicate},
    };
    // Each malformed shape must reject the whole list as invalid rather than keep its good items.
    // The final load expects all 7 seeded items (2 fixture passkeys plus 5 others), showing the
    // valid list still reads afterwards.
    for (const auto& [name, kind] : rows) {
        SCOPED_TRACE(name);
        passkeys().serveMalformedList(kind);
        EXPECT_EQ(e2eeErrorOf([&] { client->loadPasskeys(false); }), Case::invalid);
    }
    EXPECT_EQ(client->loadPasskeys(false).items.size(), 7u);
}

TEST_F(E2EEClientPasskeys, UnlocksWithAListedPasskeyWithoutMovingTheIdentity) {
    seed(stored(0), 1);
    seed(stored(1), 2);
    const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(false);
    {
        SCOPED_TRACE("a wrong PRF output stores nothing");
        SecretBytes wrong = prf(0);
        // Flipping one bit of byte 5 is enough to make the envelope fail to open. The client must
        // still wipe the buffer and write nothing.
        wrong[5] ^= 0x40;
        EXPECT_EQ(e2eeErrorOf([&] { client->unlockWithPasskey(stored(0), wrong, snapshot); }), Case::invalid);
        EXPECT_TRUE(allZero(wrong));
        EXPECT_TRUE(writes().empty());
    }
    {
        SCOPED_TRACE("a passkey that is not in the snapshot");
        // Fixture passkey 2 was never seeded, so it is absent from the snapshot and the client
        // reports missing instead of trying it.
        SecretBytes output = prf(2);
        EXPECT_EQ(passkeyErrorOf([&] { client->unlockWithPasskey(stored(2), output, snapshot); }),
                  PasskeyError::Case::missing);
        EXPECT_TRUE(allZero(output));
    }
    SecretBytes output = prf(1);
    client->unlockWithPasskey(stored(1), output, snapshot);
    EXPECT_TRUE(allZero(output));
    // A successful unlock writes exactly two entries in this order: the identity under the account
    // id, then the keys under the session id.
    EXPECT_EQ(writes(), (std::vector<Write>{{E2EEClient::kIdentityService, accountId()},
                                            {E2EEClient::kKeysService, *session.sessionID}}));
    EXPECT_EQ(client->unlockedKeyRecord(), keys());
    EXPECT_TRUE(client->encryptionState().unlocked);
}

TEST_F(E2EEClientPasskeys, APasskeyUnlockNeverAcceptsAnotherIdentity) {
    seed(stored(0), 1);
    {
        SCOPED_TRACE("the account's key changed since the listing");
        const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(false);
        // Serving the second key set's public key after the listing makes the unwrapped keys
        // disagree with the account. The unlock then fails with identity, and clearKnobs restores
        // the real key for the next scope.
        service.accountApi().swapAccountPublicKey(keySet("second").member("keys").member("publicKey").canonicalString());
        SecretBytes output = prf(0);
        EXPECT_EQ(e2eeErrorOf([&] { client->unlockWithPasskey(stored(0), output, snapshot); }), Case::identity);
        EXPECT_TRUE(allZero(output));
        service.accountApi().clearKnobs();
    }
    {
        SCOPED_TRACE("the device pinned another key: the pin is not moved");
        const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(false);
        // With another identity already pinned, the unlock must neither overwrite that pin nor
        // store keys. clearWrites makes sure only this unlock's writes are checked.
        pinIdentity("second", true);
        clearWrites();
        SecretBytes output = prf(0);
        EXPECT_EQ(e2eeErrorOf([&] { client->unlockWithPasskey(stored(0), output, snapshot); }), Case::identity);
        EXPECT_TRUE(writes().empty());
        EXPECT_FALSE(keyItem()->read());
    }
}

TEST_F(E2EEClientPasskeys, UnlockChecksTheSessionAndTheFreshList) {
    seed(stored(0), 1);
    seed(stored(1), 2);
    const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(false);
    {
        SCOPED_TRACE("removed on another device since the listing");
        // Removal needs unlocked keys, so keys are stored for removePasskey and then deleted,
        // putting the client back in the locked state the stale snapshot describes.
        storeKeys("first");
        client->removePasskey(stored(0), snapshot.login, snapshot.account);
        keyItem()->deleteItem();
        clearWrites();
        SecretBytes output = prf(0);
        // The unlock checks a fresh list instead of trusting the snapshot. Passkey 0 is gone from
        // that list, so it fails with changed and writes nothing.
        EXPECT_EQ(passkeyErrorOf([&] { client->unlockWithPasskey(stored(0), output, snapshot); }),
                  PasskeyError::Case::changed);
        EXPECT_TRUE(writes().empty());
    }
    {
        SCOPED_TRACE("signed out and in since the listing: nothing is asked");
        // After a new sign-in the snapshot's login no longer matches. The unlock must fail with
        // sessionChanged before any account request, and still wipe the output.
        session = signIn();
        const std::size_t before = accountRequests().size();
        SecretBytes output = prf(1);
        EXPECT_EQ(e2eeErrorOf([&] { client->unlockWithPasskey(stored(1), output, snapshot); }), Case::sessionChanged);
        EXPECT_TRUE(allZero(output));
        EXPECT_EQ(accountRequests().size(), before);
    }
}

TEST_F(E2EEClientPasskeys, AddsAPasskeyAtTheListsGeneration) {
    storeKeys("first");
    seed(stored(0), 1);
    const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(true);
    SecretBytes output = prf(2);
    client->addPasskey(fixture(2).member("record"), output, snapshot.login, snapshot.account);
    EXPECT_TRUE(allZero(output));

    const E2EEJSON intent = lastIntentValue();
    EXPECT_EQ(intent.member("purpose"), E2EEJSON("passkey-add"));
    // The add intent carries the snapshot's generation, which is 2 here after a single seed at
    // generation 1.
    EXPECT_EQ(intent.member("generation"), E2EEJSON(snapshot.generation));
    const E2EEClient::PasskeySnapshot after = client->loadPasskeys(false);
    ASSERT_EQ(after.items.size(), 2u);
    EXPECT_EQ(validatePasskeyRecord(after.items[1]), fixture(2).member("record"));
    // The new envelope opens with the passkey's PRF output.
    EXPECT_EQ(unwrapPasskeyEnvelope(keySet("first").member("keyRecord"), after.items[1], prf(2)), keys());

    {
        SCOPED_TRACE("its credential or its id once more");
        SecretBytes again = prf(2);
        // Adding the same credential again, or another record that reuses passkey 0's id, is
        // refused as changed. The service count stays at 2.
        EXPECT_EQ(passkeyErrorOf([&] { client->addPasskey(fixture(2).member("record"), again, after.login, after.account); }),
                  PasskeyError::Case::changed);
        EXPECT_TRUE(allZero(again));
        E2EEJSON sameId = makePasskeyRecord("Same id");
        sameId.setMember(fixture(0).member("record").member("id"), "id");
        SecretBytes another = prf(0);
        EXPECT_EQ(passkeyErrorOf([&] { client->addPasskey(sameId, another, after.login, after.account); }),
                  PasskeyError::Case::changed);
    }
    {
        SCOPED_TRACE("a record for another relying party");
        SecretBytes another = prf(0);
        EXPECT_EQ(e2eeErrorOf([&] {
                      // A record whose relying party differs from the fixtures' rpId is rejected
                      // as invalid by the client.
                      client->addPasskey(makePasskeyRecord("Elsewhere", "drive.example.org"), another, after.login,
                                         after.account);
                  }),
                  Case::invalid);
    }
    EXPECT_EQ(passkeys().count(), 2u);
}

TEST_F(E2EEClientPasskeys, TenPasskeysAreTheLimit) {
    storeKeys("first");
    // Nine seeded passkeys plus one added make ten. An eleventh add is refused with limit, its
    // buffer is still wiped, and the count stays at ten.
    seedOthers(9);
    const E2EEClient::PasskeySnapshot nine = client->loadPasskeys(true);
    SecretBytes output = prf(0);
    client->addPasskey(fixture(0).member("record"), output, nine.login, nine.account);
    EXPECT_EQ(passkeys().count(), 10u);

    SecretBytes more = prf(1);
    EXPECT_EQ(passkeyErrorOf([&] { client->addPasskey(fixture(1).member("record"), more, nine.login, nine.account); }),
              PasskeyError::Case::limit);
    EXPECT_TRUE(allZero(more));
    EXPECT_EQ(passkeys().count(), 10u);
}

TEST_F(E2EEClientPasskeys, AnAddTheServiceStoredCountsAsDoneWhenItsReplyIsLost) {
    storeKeys("first");
    const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(true);
    {
        SCOPED_TRACE("stored, then 500");
        // The service stores the passkey and then answers 500. Because the stored state matches
        // the request, the add counts as done and does not throw.
        passkeys().failAfterStore(500);
        SecretBytes output = prf(0);
        client->addPasskey(fixture(0).member("record"), output, snapshot.login, snapshot.account);
        EXPECT_EQ(passkeys().count(), 1u);
    }
    {
        SCOPED_TRACE("stored, then the connection dropped");
        // Status 0 stands for a dropped connection after the store. It is handled like the 500
        // case, and the count rises to 2.
        passkeys().failAfterStore(0);
        SecretBytes output = prf(1);
        client->addPasskey(fixture(1).member("record"), output, snapshot.login, snapshot.account);
        EXPECT_EQ(passkeys().count(), 2u);
    }
    {
        SCOPED_TRACE("refused with 409");
        service.overrideStatus(passkeyRoute("POST"), 409);
        SecretBytes output = prf(2);
        EXPECT_EQ(e2eeErrorOf([&] {
                      client->addPasskey(makePasskeyRecord("Refused"), output, snapshot.login, snapshot.account);
                  }),
                  Case::conflict);
        // Clearing faults is followed by serving the account again, the same order the timeout
        // test uses.
        service.clearFaults();
        serveAccount(accountOf("first"));
    }
    {
        SCOPED_TRACE("stored with another envelope, then 500: the request's error");
        passkeys().failAfterStore(500);
        // The service now stores an envelope different from the one sent, so the stored state does
        // not confirm the add. The request's own 500 error surfaces instead.
        passkeys().storeChangedEnvelope();
        SecretBytes output = prf(2);
        const auto error = testing::desktopErrorOf(
            [&] { client->addPasskey(fixture(2).member("record"), output, snapshot.login, snapshot.account); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status(), 500);
        EXPECT_TRUE(allZero(output));
    }
}

TEST_F(E2EEClientPasskeys, RemovesAListedPasskey) {
    storeKeys("first");
    seed(stored(0), 1);
    seed(stored(1), 2);
    const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(true);
    client->removePasskey(stored(0), snapshot.login, snapshot.account);
    // The remove intent carries exactly these four fields, with the generation taken from the
    // snapshot it was based on.
    EXPECT_EQ(lastIntentValue(), E2EEJSON::object({{"purpose", "passkey-remove"},
                                                   {"accountId", accountId()},
                                                   {"generation", snapshot.generation},
                                                   {"passkeyId", stored(0).member("id")}}));
    EXPECT_EQ(client->loadPasskeys(false).items, std::vector<E2EEJSON>{stored(1)});

    // Removing an id that is no longer listed, with the old snapshot, is refused as changed.
    EXPECT_EQ(passkeyErrorOf([&] { client->removePasskey(stored(0), snapshot.login, snapshot.account); }),
              PasskeyError::Case::changed);
    {
        SCOPED_TRACE("locked: refused before the list is read");
        // Deleting the keys locks the client. Removal is then refused before any list fetch.
        keyItem()->deleteItem();
        const std::size_t before = passkeyRequests();
        EXPECT_EQ(e2eeErrorOf([&] { client->removePasskey(stored(1), snapshot.login, snapshot.account); }),
                  Case::locked);
        EXPECT_EQ(passkeyRequests(), before);
    }
}

TEST_F(E2EEClientPasskeys, ChangesNeedTheSameAccountIdentity) {
    storeKeys("first");
    seed(stored(0), 1);
    const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(true);
    service.accountApi().swapAccountPublicKey(keySet("second").member("keys").member("publicKey").canonicalString());
    SecretBytes output = prf(1);
    EXPECT_EQ(e2eeErrorOf([&] { client->addPasskey(fixture(1).member("record"), output, snapshot.login, snapshot.account); }),
              Case::identity);
    EXPECT_EQ(e2eeErrorOf([&] { client->removePasskey(stored(0), snapshot.login, snapshot.account); }),
              Case::identity);
    // Neither change may reach the service once the account key no longer matches, so no intent is
    // accepted.
    EXPECT_TRUE(passkeys().acceptedIntents().empty());
}

TEST_F(E2EEClientPasskeys, TheListWaitsEightSecondsAndChangesLonger) {
    storeKeys("first");
    // A 9-second delay on the list is past the 8-second wait the test name gives, so the load
    // throws. A change delayed just as long still completes.
    service.delay(passkeyRoute("GET"), std::chrono::milliseconds(9000));
    EXPECT_ANY_THROW(client->loadPasskeys(false));
    service.clearFaults();
    serveAccount(accountOf("first"));

    const E2EEClient::PasskeySnapshot snapshot = client->loadPasskeys(true);
    service.delay(passkeyRoute("POST"), std::chrono::milliseconds(9000));
    SecretBytes output = prf(0);
    client->addPasskey(fixture(0).member("record"), output, snapshot.login, snapshot.account);
    EXPECT_EQ(passkeys().count(), 1u);
}

}  // namespace
}  // namespace nimbuscrate
