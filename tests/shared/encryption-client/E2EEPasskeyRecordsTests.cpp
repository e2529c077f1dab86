// Passkey records, their wrap context and envelopes (against envelopes made
// by an independent writer), the signed intents and the list check.
#include <gtest/gtest.h>

#include <string>

#include "shared/encryption-client/E2EEPasskeyRecords.h"
#include "shared/encryption-client/PasskeyError.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/shared/encryption-client/UnlockFixtures.h"

namespace nimbuscrate {
namespace {

using testing::fixtureBytes;
using testing::unlockFixtures;

// Each helper reads the shared unlock fixtures: keys() is the first account's unwrapped key set,
// and keyRecord() is the stored record that signs and verifies with it.
const E2EEJSON& keys() { return unlockFixtures().member("first").member("keys"); }
const E2EEJSON& keyRecord() { return unlockFixtures().member("first").member("keyRecord"); }
// Indexes the fixture "passkeys" array. The tests below use indices 0 to 2.
const E2EEJSON& passkey(std::size_t index) { return (*unlockFixtures().member("passkeys").arrayValue())[index]; }

// Takes value by copy and returns the modified copy, so the fixture it was read from stays
// untouched. Note that setMember takes the member before the name.
E2EEJSON with(E2EEJSON value, std::string_view name, const E2EEJSON& member) {
    value.setMember(member, name);
    return value;
}

// Returns true only when the call throws an E2EEError of kind invalid. It returns false when the
// call finishes normally. Any other exception type is not caught and escapes to gtest, which fails
// the test.
bool refusedAsInvalid(const std::function<void()>& call) {
    try {
        call();
    } catch (const E2EEError& error) {
        return error.kind() == E2EEError::Case::invalid;
    }
    return false;
}

// Builds the account that snapshot replies are checked against: its id, plus the key record whose
// public key must verify every item's intent.
E2EEJSON account() {
    return E2EEJSON::object({{"accountId", unlockFixtures().member("accountId")}, {"keyRecord", keyRecord()}});
}

TEST(PasskeyError, EachCaseHasItsMessageAndPosition) {
    using Case = PasskeyError::Case;
    const std::pair<PasskeyError, std::string> rows[] = {
        {PasskeyError::unavailable(),
         "Passkey unlock requires a security key with hmac-secret support. Use your encryption passphrase or "
         "recovery key."},
        {PasskeyError::unsupported(),
         "This security key cannot unlock encrypted files. Try another security key, or use your passphrase or "
         "recovery key."},
        {PasskeyError::cancelled(),
         "Passkey request cancelled or timed out. You can try again, or use your passphrase or recovery key."},
        {PasskeyError::missing(), "No passkey is available for " + webAppURL().host() +
                                      ". Unlock with your passphrase or recovery key to add one."},
        {PasskeyError::changed(), "Your passkeys changed on another device. Refresh and try again."},
        {PasskeyError::limit(), "Remove an existing passkey before adding another (maximum 10)."},
        {PasskeyError::busy(), "A passkey request is already in progress."},
        {PasskeyError::noSecurityKey(),
         "No security key was found. Plug in your security key and try again, or use your encryption passphrase or "
         "recovery key."},
    };
    // The code must equal the row's position, so the rows above must stay in the same order as the
    // cases, with code 0 first.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].first.code(), static_cast<int>(i));
        EXPECT_EQ(rows[i].first.what(), rows[i].second);
        EXPECT_EQ(rows[i].first.errorDescription(), rows[i].second);
    }
    EXPECT_EQ(PasskeyError::missing().kind(), Case::missing);
    // Checks that Case keeps a one-byte underlying type.
    EXPECT_EQ(sizeof(Case), 1u);
}

TEST(PasskeyRecord, ChecksEveryMember) {
    const E2EEJSON record = passkey(0).member("record");
    // The extra member and the envelope are both dropped, so the validated result equals the bare
    // fixture record.
    EXPECT_EQ(validatePasskeyRecord(with(with(record, "extra", 1), "envelope", E2EEJSON::object())), record);
    // 80 bytes is the largest label accepted; the 81-byte row below is refused.
    EXPECT_EQ(validatePasskeyRecord(with(record, "label", std::string(80, 'L'))).member("label"),
              E2EEJSON(std::string(80, 'L')));
    EXPECT_NO_THROW(validatePasskeyRecord(with(record, "label", std::string(76, 'L') + "\u00e9\u00e9")));  // 80 bytes
    // 253 bytes is the longest rpId accepted; 254 is refused below.
    EXPECT_NO_THROW(validatePasskeyRecord(with(record, "rpId", std::string(253, 'a'))));

    // Each row changes one member of the valid fixture record, so a refusal can only come from
    // that member. The padded-salt row shows the salt must be unpadded base64url. The 31-byte salt
    // row shows 31 bytes is too short.
    const struct {
        std::string name;
        E2EEJSON record;
    } refused[] = {
        {"upper-case UUID", with(record, "id", "0B8F0001-5C1E-4D2A-9F3B-7A6C5D4E3F01")},
        {"version 2", with(record, "version", 2)},
        {"version as text", with(record, "version", "1")},
        {"no label", with(record, "label", nullptr)},
        {"label of 81 bytes", with(record, "label", std::string(81, 'L'))},
        {"label of 81 bytes with multi-byte characters", with(record, "label", std::string(77, 'L') + "\u00e9\u00e9")},
        {"empty label", with(record, "label", "")},
        {"label with a leading space", with(record, "label", " Laptop")},
        {"label with a trailing newline", with(record, "label", "Laptop\n")},
        {"label with a tab inside", with(record, "label", "Lap\ttop")},
        {"label with DEL", with(record, "label", "Lap\x7ftop")},
        {"rpId with an upper-case letter", with(record, "rpId", "Drive.nimbuscrate.com")},
        {"rpId with a trailing dot", with(record, "rpId", "drive.nimbuscrate.com.")},
        {"rpId of 254 bytes", with(record, "rpId", std::string(254, 'a'))},
        {"rpId with two dots", with(record, "rpId", "drive..com")},
        {"empty credential", with(record, "credentialId", "")},
        {"credential of 1024 bytes", with(record, "credentialId", E2EECrypto::base64URLEncode(Bytes(1024, 1)))},
        {"salt of 31 bytes", with(record, "salt", E2EECrypto::base64URLEncode(Bytes(31, 1)))},
        {"padded salt", with(record, "salt", *record.member("salt").stringValue() + "=")},
        {"not an object", E2EEJSON::array()},
    };
    // Every row must be refused as invalid, not with some other error kind.
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(refusedAsInvalid([&] { validatePasskeyRecord(row.record); }));
    }
}

TEST(PasskeyRecord, NewRecordsAreValidAndFresh) {
    // The label's leading spaces and trailing space and newline are trimmed before it is stored,
    // as the next check on "Work laptop" shows.
    const E2EEJSON a = makePasskeyRecord("  Work laptop \n", "drive.example.org");
    const E2EEJSON b = makePasskeyRecord("Work laptop", "drive.example.org");
    EXPECT_EQ(a.member("label"), E2EEJSON("Work laptop"));
    EXPECT_EQ(a.member("rpId"), E2EEJSON("drive.example.org"));
    // Salt and credentialId both decode to 32 bytes.
    EXPECT_EQ(fixtureBytes(a.member("salt")).size(), 32u);
    EXPECT_EQ(fixtureBytes(a.member("credentialId")).size(), 32u);
    // Two records made with the same inputs still get different ids and salts.
    EXPECT_FALSE(a.member("id") == b.member("id"));
    EXPECT_FALSE(a.member("salt") == b.member("salt"));
    // A label of only whitespace trims to empty and is refused. Both calls here rely on the
    // default rpId.
    EXPECT_TRUE(refusedAsInvalid([] { makePasskeyRecord(" \n "); }));
    EXPECT_TRUE(refusedAsInvalid([] { makePasskeyRecord(std::string(81, 'x')); }));
}

TEST(PasskeyEnvelope, OpensTheIndependentWritersEnvelopes) {
    // There are three fixtures, each written by the independent writer with its own PRF output.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const E2EEJSON& fixture = passkey(i);
        // The context is built from the stored entry, envelope included.
        const Bytes context = passkeyWrapContext(unlockFixtures().member("accountId"), fixture.member("stored"));
        EXPECT_EQ(stringOf(context), *fixture.member("wrapContext").stringValue());
        // The bare record yields the same context, so the envelope does not feed into the context.
        EXPECT_EQ(context, passkeyWrapContext(unlockFixtures().member("accountId"), fixture.member("record")));
        EXPECT_EQ(unwrapPasskeyEnvelope(keyRecord(), fixture.member("stored"), fixtureBytes(fixture.member("prf"))),
                  keys());
    }
}

TEST(PasskeyEnvelope, WrapsSoThatOnlyTheSamePrfOutputAndRecordOpen) {
    const E2EEJSON record = passkey(0).member("record");
    const SecretBytes prf = fixtureBytes(passkey(0).member("prf"));
    // The extra member is passed in but does not survive. Validating the wrapped output gives back
    // exactly the fixture record.
    const E2EEJSON stored = wrapForPasskey(keys(), with(record, "extra", true), prf);
    EXPECT_EQ(validatePasskeyRecord(stored), record);
    EXPECT_EQ(unwrapPasskeyEnvelope(keyRecord(), stored, prf), keys());

    SecretBytes otherPrf = prf;
    // Flipping the lowest bit of the first PRF byte is enough to make opening fail.
    otherPrf[0] ^= 1;
    EXPECT_TRUE(refusedAsInvalid([&] { unwrapPasskeyEnvelope(keyRecord(), stored, otherPrf); }));
    // Changing only the label makes opening fail, so the label is bound into the envelope.
    EXPECT_TRUE(refusedAsInvalid([&] { unwrapPasskeyEnvelope(keyRecord(), with(stored, "label", "Other"), prf); }));
    // A 31-byte PRF output is refused when wrapping.
    EXPECT_TRUE(refusedAsInvalid([&] { wrapForPasskey(keys(), record, SecretBytes(31, 1)); }));
    const E2EEJSON secondRecord = unlockFixtures().member("second").member("keyRecord");
    // The second account's key record cannot open an envelope made for the first account.
    EXPECT_TRUE(refusedAsInvalid([&] { unwrapPasskeyEnvelope(secondRecord, stored, prf); }));
}

TEST(PasskeyIntent, SignsTheValueWithTheKeySet) {
    const E2EEJSON stored = passkey(0).member("stored");
    // verifyRecord returns the signed payload. The add intent carries the whole stored entry,
    // while the remove intent below carries only its id.
    const E2EEJSON add = signedPasskeyAddIntent(keys(), 7, stored);
    EXPECT_EQ(E2EECrypto::verifyRecord(keyRecord().member("publicKey"), add),
              E2EEJSON::object({{"purpose", "passkey-add"},
                                {"accountId", unlockFixtures().member("accountId")},
                                {"generation", 7},
                                {"passkey", stored}}));
    const E2EEJSON remove = signedPasskeyRemoveIntent(keys(), 8, stored);
    EXPECT_EQ(E2EECrypto::verifyRecord(keyRecord().member("publicKey"), remove),
              E2EEJSON::object({{"purpose", "passkey-remove"},
                                {"accountId", unlockFixtures().member("accountId")},
                                {"generation", 8},
                                {"passkeyId", stored.member("id")}}));
}

TEST(PasskeyList, AcceptsOnlyAWellFormedListOfTheAccount) {
    const E2EEJSON stored = passkey(0).member("stored");
    const E2EEJSON other = passkey(1).member("stored");
    // A snapshot reply as it arrives: the account id, the list generation and the signed items.
    const auto reply = [](std::int64_t generation, std::vector<E2EEJSON> items) {
        return E2EEJSON::object({{"accountId", unlockFixtures().member("accountId")},
                                 {"generation", generation},
                                 {"items", E2EEJSON::array(std::move(items))}});
    };
    // Every item is an add intent signed with the first account's keys at the given generation.
    const auto intent = [](std::int64_t generation, const E2EEJSON& passkey) {
        return signedPasskeyAddIntent(keys(), generation, passkey);
    };
    // Item generations 4 and 1 both lie below the list's generation 5 and are accepted. The
    // passkeys come back in list order, without their intents.
    EXPECT_EQ(verifyPasskeySnapshot(account(), reply(5, {intent(4, stored), intent(1, other)})),
              (std::vector<E2EEJSON>{stored, other}));
    // An empty list at generation 1 is valid and yields no passkeys.
    EXPECT_TRUE(verifyPasskeySnapshot(account(), reply(1, {})).empty());

    E2EEJSON shortEnvelope = stored;
    // Swaps in a 47-byte ciphertext, which the table below refuses.
    shortEnvelope.setMember(with(stored.member("envelope"), "ciphertext", E2EECrypto::base64URLEncode(Bytes(47, 3))),
                            "envelope");
    // This differs from stored in id but repeats its credentialId, so only the credential is a
    // duplicate.
    E2EEJSON sameCredential = other;
    sameCredential.setMember(stored.member("credentialId"), "credentialId");
    // This repeats stored's id but keeps its own credential.
    E2EEJSON sameId = other;
    sameId.setMember(stored.member("id"), "id");
    std::vector<E2EEJSON> eleven;
    // Each item gets its own credential (8 bytes of i) and its own id ending 10 to 20, so only the
    // count of 11 can trip the limit. PasskeyError's message names the limit as 10.
    for (int i = 0; i < 11; ++i) {
        E2EEJSON item = stored;
        item.setMember(E2EECrypto::base64URLEncode(Bytes(8, static_cast<std::uint8_t>(i))), "credentialId");
        item.setMember("0b8f0001-5c1e-4d2a-9f3b-7a6c5d4e3f" + std::to_string(10 + i), "id");
        eleven.push_back(intent(1, item));
    }
    // The signature over this payload is valid, but the purpose is wrong for a list item.
    E2EEJSON wrongPurpose = E2EECrypto::signRecord(
        keys(), E2EEJSON::object({{"purpose", "passkey-remove"},
                                  {"accountId", unlockFixtures().member("accountId")},
                                  {"generation", 1},
                                  {"passkey", stored}}));
    E2EEJSON badSignature = intent(1, stored);
    // The signature comes from the generation-2 intent but is placed on the generation-1 payload,
    // so it no longer matches.
    badSignature.setMember(signedPasskeyAddIntent(keys(), 2, stored).member("signature"), "signature");

    // Taken together, these rows require: a list generation from 1 to 2^53 - 1, item generations
    // from 1 up to but not including the list's generation, at most 10 items, unique ids and
    // credentials, only add intents, the same account, and an items array.
    const struct {
        std::string name;
        E2EEJSON reply;
    } refused[] = {
        {"an item at the list's own generation", reply(5, {intent(5, stored)})},
        {"generation 0", reply(0, {})},
        {"an item of generation 0", reply(5, {intent(0, stored)})},
        {"a negative generation", reply(-1, {})},
        {"a generation above 2^53 - 1", reply(E2EEJSON::kMaxSafeInteger + 1, {})},
        {"11 items", reply(20, eleven)},
        {"the same credential twice", reply(5, {intent(1, stored), intent(2, sameCredential)})},
        {"the same id twice", reply(5, {intent(1, stored), intent(2, sameId)})},
        {"a 47-byte envelope", reply(5, {intent(1, shortEnvelope)})},
        {"a remove intent", reply(5, {wrongPurpose})},
        {"another account", with(reply(5, {}), "accountId", "acct_other")},
        {"no items", with(reply(5, {}), "items", nullptr)},
    };
    // Each row must throw a std::exception, and that exception must be an E2EEError of kind
    // invalid.
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(verifyPasskeySnapshot(account(), row.reply), std::exception);
        EXPECT_TRUE(refusedAsInvalid([&] { verifyPasskeySnapshot(account(), row.reply); }));
    }
    // For a signature that does not match, this test only requires that some exception is thrown;
    // its kind is not checked.
    EXPECT_ANY_THROW(verifyPasskeySnapshot(account(), reply(5, {badSignature})));
}

}  // namespace
}  // namespace nimbuscrate
