// The app's encryption state and the passphrase and recovery-key unlock of
// the encryption client, against the local service's account API.
#include <gtest/gtest.h>

#include "tests/shared/encryption-client/UnlockClientFixture.h"

namespace nimbuscrate {
namespace {

using Case = E2EEError::Case;
using testing::e2eeErrorOf;

// The helpers read key set "first" or "second" from the fixture's data: a passphrase, a recovery
// key, the keys and their public key.
class E2EEClientUnlock : public testing::UnlockClientFixture {
protected:
    std::string passphrase(const char* which = "first") const {
        return *keySet(which).member("passphrase").stringValue();
    }
    std::string recoveryKey(const char* which = "first") const {
        return *keySet(which).member("recoveryKey").stringValue();
    }
    // Expected content of the identity item: canonical JSON of the key set's public key and the
    // required flag. It is compared as text, so member order and format must match canonicalString
    // exactly.
    std::string identityText(const char* which, bool required) const {
        return E2EEJSON::object({{"publicKey", keySet(which).member("keys").member("publicKey")}, {"required", required}})
            .canonicalString();
    }
    // The exact writes one unlock makes, in order: the identity item under the account id, then
    // the key item under the session id.
    std::vector<Write> unlockWrites() const {
        return {{E2EEClient::kIdentityService, accountId()}, {E2EEClient::kKeysService, *session.sessionID}};
    }
    // Each row starts with neither item stored and an empty write log, so what a row checks comes
    // only from its own unlock.
    void forgetItems() {
        identityItem()->deleteItem();
        keyItem()->deleteItem();
        clearWrites();
    }
};

TEST_F(E2EEClientUnlock, EncryptionStateReadsTheAccountAndTheKeyItem) {
    using State = E2EEClient::EncryptionState;
    // Builds an account for key set "first" in the given mode, with the given onboardingRequired
    // value, and with keyRecord set to null when keyRecord is false.
    const auto account = [&](const std::string& mode, const E2EEJSON& onboarding, bool keyRecord) {
        E2EEJSON value = accountOf("first", mode);
        value.setMember(onboarding, "onboardingRequired");
        if (!keyRecord) value.setMember(nullptr, "keyRecord");
        return value;
    };
    const struct {
        std::string name;
        E2EEJSON account;
        bool keysStored;
        State expected;
    } rows[] = {
        {"write_paused with keys stored", account("write_paused", false, true), true, {true, true, false, true}},
        {"required, locked", account("required", false, true), false, {true, false, false, false}},
        {"onboarding without a key record", account("legacy", true, false), false, {true, false, true, false}},
        {"key record null, mode required", account("required", false, false), false, {true, false, true, false}},
        {"legacy without a key record", account("legacy", false, false), false, {false, false, true, false}},
        {"prepared without a key record", account("prepared", nullptr, false), false, {false, false, true, false}},
        {"onboarding as the text true", account("legacy", "true", false), false, {false, false, true, false}},
        {"onboarding as the number 1", account("legacy", 1, false), false, {false, false, true, false}},
        {"legacy with a key record", account("legacy", false, true), false, {true, false, false, false}},
        {"keys of the other key set stored", account("required", false, true), false, {true, false, false, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The key item is removed for every row, so keys stored for an earlier row cannot make a
        // later row look unlocked.
        keyItem()->deleteItem();
        if (row.keysStored) storeKeys("first");
        // Keys of the other key set stored against the first set's key record give the same state
        // as no keys at all.
        if (row.name.starts_with("keys of the other")) storeKeys("second");
        serveAccount(row.account);
        EXPECT_EQ(client->encryptionState(), row.expected);
    }
    {
        SCOPED_TRACE("keys stored for another session");
        storeKeys("first");
        session = signIn();
        serveAccount(account("required", false, true));
        EXPECT_FALSE(client->encryptionState().unlocked);
    }
}

TEST_F(E2EEClientUnlock, UnlockWritesTheIdentityAndThenTheKeyItem) {
    const struct {
        std::string name;
        std::string mode;
        std::string secret;
        bool recovery;
        bool required;
    } rows[] = {
        {"passphrase", "required", passphrase(), false, true},
        {"passphrase typed with full-width letters and a ligature", "required",
         *keySet("first").member("passphraseCompatibilityForm").stringValue(), false, true},
        {"recovery key in spaces and a newline", "write_paused", "  " + recoveryKey() + " \n", true, true},
        {"recovery key, encryption not yet required", "prepared", recoveryKey(), true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        forgetItems();
        serveAccount(accountOf("first", row.mode));
        client->unlockEncryption(row.secret, row.recovery);
        EXPECT_EQ(writes(), unlockWrites());
        // The identity's required flag is true for the required and write_paused modes and false
        // for prepared.
        EXPECT_EQ(read(identityItem()), identityText("first", row.required));
        EXPECT_EQ(read(keyItem()), keySet("first").member("keys").canonicalString());
        EXPECT_EQ(client->unlockedKeyRecord(), keySet("first").member("keys"));
        EXPECT_TRUE(client->encryptionState().unlocked);
    }
}

// Every row fails as invalid and leaves both items absent and the write log empty, so nothing is
// written before the secret and the record have both been checked.
TEST_F(E2EEClientUnlock, BadSecretsAndRecordsWriteNothing) {
    const E2EEJSON good = accountOf("first");
    const auto withKeyRecordMember = [&](std::string_view name, const E2EEJSON& value) {
        E2EEJSON record = good.member("keyRecord");
        record.setMember(value, name);
        E2EEJSON account = good;
        account.setMember(record, "keyRecord");
        return account;
    };
    E2EEJSON tampered = good.member("keyRecord").member("passwordEnvelope");
    std::string ciphertext = *tampered.member("ciphertext").stringValue();
    // Swapping between 'A' and 'B' always changes the character, whichever of the two it was.
    ciphertext[ciphertext.size() - 3] = ciphertext[ciphertext.size() - 3] == 'A' ? 'B' : 'A';
    tampered.setMember(ciphertext, "ciphertext");
    E2EEJSON extraKdf = good.member("keyRecord").member("kdf");
    // Any kdf member or parameter other than those in the service's record makes the record
    // invalid, even one whose value could be read.
    extraKdf.setMember("v", "version");
    E2EEJSON otherKdf = good.member("keyRecord").member("kdf");
    otherKdf.setMember(1, "parallelism");

    const struct {
        std::string name;
        E2EEJSON account;
        std::string secret;
        bool recovery;
    } rows[] = {
        {"wrong passphrase", good, passphrase("second"), false},
        {"wrong recovery key", good, recoveryKey("second"), true},
        {"tampered envelope", withKeyRecordMember("passwordEnvelope", tampered), passphrase(), false},
        {"kdf with an extra member", withKeyRecordMember("kdf", extraKdf), passphrase(), false},
        {"kdf with another parallelism", withKeyRecordMember("kdf", otherKdf), passphrase(), false},
        {"passphrase of 7 units", good, "abcdefg", false},
        {"passphrase of 1025 units", good, std::string(1025, 'p'), false},
        {"recovery key with padding", good, recoveryKey() + "=", true},
        {"recovery key with a plus", good, "+" + recoveryKey().substr(1), true},
        {"recovery key with a slash", good, recoveryKey().substr(0, 42) + "/", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        forgetItems();
        serveAccount(row.account);
        EXPECT_EQ(e2eeErrorOf([&] { client->unlockEncryption(row.secret, row.recovery); }), Case::invalid);
        EXPECT_TRUE(writes().empty());
        EXPECT_FALSE(identityItem()->read());
        EXPECT_FALSE(keyItem()->read());
    }
}

TEST_F(E2EEClientUnlock, UnlockNeedsASessionAndAKeyRecord) {
    // Mode legacy with a null key record: unlock has no envelope to open and reports setup.
    E2EEJSON noKeys = accountOf("first", "legacy");
    noKeys.setMember(nullptr, "keyRecord");
    serveAccount(noKeys);
    EXPECT_EQ(e2eeErrorOf([&] { client->unlockEncryption(passphrase(), false); }), Case::setup);

    serveAccount(accountOf("first"));
    // With the stored session removed, unlock fails as not authenticated before asking for the
    // account, so the count of account requests does not change.
    store.deleteItem();
    const std::size_t before = accountRequests().size();
    EXPECT_EQ(testing::desktopErrorOf([&] { client->unlockEncryption(passphrase(), false); }),
              DesktopError::notAuthenticated());
    EXPECT_EQ(accountRequests().size(), before);
    EXPECT_TRUE(writes().empty());
}

TEST_F(E2EEClientUnlock, ASessionChangedDuringTheDerivationWritesNothing) {
    serveAccount(accountOf("first"));
    // The account load reads the identity item last; a new sign-in right
    // after it lands while the key is derived.
    onNextRead(E2EEClient::kIdentityService, [this] { signIn(); });
    // The sign-in that lands while the key is derived is noticed before anything is written, so
    // neither item exists afterwards.
    EXPECT_EQ(e2eeErrorOf([&] { client->unlockEncryption(passphrase(), false); }), Case::sessionChanged);
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(identityItem()->read());
    EXPECT_FALSE(keyItem()->read());
}

TEST_F(E2EEClientUnlock, AnUnlockWithTheNewSecretMovesTheIdentityAfterAKeyReset) {
    // This device pinned the first key set; the service's keys were reset.
    pinIdentity("first", true);
    storeKeys("first");
    serveAccount(accountOf("second"));
    EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::identity);
    clearWrites();

    {
        SCOPED_TRACE("the old passphrase and a wrong one change nothing");
        // The old passphrase cannot open the new envelope, and a wrong one fails too. The pin
        // stays on "first", and loading still fails on the identity.
        EXPECT_EQ(e2eeErrorOf([&] { client->unlockEncryption(passphrase("first"), false); }), Case::invalid);
        EXPECT_EQ(e2eeErrorOf([&] { client->unlockEncryption(passphrase("second") + "x", false); }), Case::invalid);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(read(identityItem()), identityText("first", true));
        EXPECT_EQ(e2eeErrorOf([&] { client->loadAccount(); }), Case::identity);
    }
    {
        SCOPED_TRACE("a mode that no longer requires encryption stays refused");
        serveAccount(accountOf("second", "legacy"));
        // A pin made while encryption was required is not replaced by an account in legacy mode,
        // even with the correct new passphrase.
        EXPECT_EQ(e2eeErrorOf([&] { client->unlockEncryption(passphrase("second"), false); }), Case::identity);
        EXPECT_TRUE(writes().empty());
    }
    {
        SCOPED_TRACE("the new passphrase re-pins, then installs");
        serveAccount(accountOf("second"));
        // With the mode required again, the new passphrase opens the key record; its identity
        // replaces the pin and then its keys are stored, in the same two writes as a first unlock.
        client->unlockEncryption(passphrase("second"), false);
        EXPECT_EQ(writes(), unlockWrites());
        EXPECT_EQ(read(identityItem()), identityText("second", true));
        EXPECT_EQ(client->loadAccount(), accountOf("second"));
        EXPECT_EQ(client->unlockedKeyRecord(), keySet("second").member("keys"));
    }
}

// A key set held unlocked already (the development session's) is installed
// as an unlock installs the one it opens: checked against the service's key
// record, the identity (re-)pinned, then the keys stored.
TEST_F(E2EEClientUnlock, AKeySetHeldUnlockedIsInstalledAsAnUnlockInstallsIt) {
    pinIdentity("first", true);
    serveAccount(accountOf("second"));
    clearWrites();
    {
        SCOPED_TRACE("a key set that does not match the key record, or an account without one, writes nothing");
        // Keys that do not match the service's key record are refused as invalid, and an account
        // with no key record as setup; the pin on "first" stays.
        EXPECT_EQ(e2eeErrorOf([&] { client->installKeySet(keySet("first").member("keys")); }), Case::invalid);
        E2EEJSON withoutKeyRecord = accountOf("second");
        withoutKeyRecord.setMember(nullptr, "keyRecord");
        serveAccount(withoutKeyRecord);
        EXPECT_EQ(e2eeErrorOf([&] { client->installKeySet(keySet("second").member("keys")); }), Case::setup);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(read(identityItem()), identityText("first", true));
    }
    for (const std::string mode : {"prepared", "required"}) {
        SCOPED_TRACE(mode);
        forgetItems();
        // Pinned without required, so the install moves the pin to "second" with a required flag
        // that follows the served mode.
        pinIdentity("first", false);
        clearWrites();
        serveAccount(accountOf("second", mode));
        client->installKeySet(keySet("second").member("keys"));
        EXPECT_EQ(writes(), unlockWrites());
        EXPECT_EQ(read(identityItem()), identityText("second", mode == "required"));
        EXPECT_EQ(client->unlockedKeyRecord(), keySet("second").member("keys"));
    }
}

TEST_F(E2EEClientUnlock, NoSecretBufferReachesTheHeapUnwiped) {
    E2EEJSON tampered = accountOf("first");
    E2EEJSON record = tampered.member("keyRecord");
    // The recovery envelope is replaced by the password envelope, which the recovery key cannot
    // open, so that row fails as invalid after the key has been derived.
    record.setMember(record.member("passwordEnvelope"), "recoveryEnvelope");
    tampered.setMember(record, "keyRecord");
    const struct {
        std::string name;
        E2EEJSON account;
        std::string secret;
        bool recovery;
        std::optional<Case> error;
    } rows[] = {
        {"passphrase", accountOf("first"), passphrase(), false, std::nullopt},
        {"recovery key", accountOf("first"), recoveryKey(), true, std::nullopt},
        {"wrong passphrase", accountOf("first"), passphrase("second"), false, Case::invalid},
        {"tampered envelope", tampered, recoveryKey(), true, Case::invalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        forgetItems();
        serveAccount(row.account);
        // A new watch for each row, so its counts cover only this row's unlock.
        testing::SecretReleaseWatch watch;
        if (row.error) {
            EXPECT_EQ(e2eeErrorOf([&] { client->unlockEncryption(row.secret, row.recovery); }), row.error);
        } else {
            client->unlockEncryption(row.secret, row.recovery);
        }
        // At least two secret buffers are released during each unlock, whether it succeeds or
        // fails, and none of them is released without being wiped.
        EXPECT_GE(watch.released(), 2u);
        EXPECT_EQ(watch.dirty(), 0u);
    }
}

}  // namespace
}  // namespace nimbuscrate
