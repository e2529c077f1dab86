/*
 * Checks how KeychainStore reads, saves and deletes one secret over two keychain backends tried in
 * a fixed order, data protection first and legacy second, with a file store kept in a temporary
 * folder. Two scripted backends share one call log, so each table asserts both the outcome and the
 * exact sequence of backend calls that produced it. The cases fix which statuses pass the work on
 * to the next backend (item not found, missing entitlement) and which stop at once and are thrown
 * as keychain errors. The deletion tests run over the real file store and check that removing a
 * session also removes its key item, and nothing else.
 */
#include "shared/session/KeychainStore.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "tests/support/TemporaryDirectory.h"

namespace nimbuscrate {
namespace {

using testing::TemporaryDirectory;

// A backend that answers scripted statuses first, then behaves like a real
// store over one in-memory item. It logs every call as "<name>.<operation>".
class ScriptedBackend final : public SecretBackend {
public:
    // The log is held by reference and shared by both backends of a fixture, so it records their
    // calls interleaved in true order; it must outlive the backend.
    ScriptedBackend(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

    // The one stored item; every key passed in is ignored, so all services and accounts reach this
    // same item.
    std::optional<Bytes> item;
    // Queued statuses are used one per call, front first; once an operation's queue is empty the
    // backend answers from the item.
    std::map<std::string, std::deque<SecretStatus>> script;  // operation -> statuses to answer first
    bool copyWithoutData = false;                           // status 0 but no byte blob

    SecretCopyResult copy(const SecretItemKey&) override {
        // A scripted status wins even when the item is present, which lets a case fake a failure
        // on top of real contents.
        if (auto status = scripted("copy")) return {*status, std::nullopt};
        if (!item) return {kSecretItemNotFound, std::nullopt};
        // Reports success yet returns no bytes; the read table expects the store to throw
        // kSecretDecode for this.
        if (copyWithoutData) return {kSecretSuccess, std::nullopt};
        return {kSecretSuccess, item};
    }
    SecretStatus update(const SecretItemKey&, const Bytes& data) override {
        if (auto status = scripted("update")) return *status;
        if (!item) return kSecretItemNotFound;
        item = data;
        return kSecretSuccess;
    }
    SecretStatus add(const SecretItemKey&, const Bytes& data) override {
        if (auto status = scripted("add")) return *status;
        // Refuses to add over an existing item, as a keychain does with a duplicate.
        if (item) return kSecretDuplicateItem;
        item = data;
        return kSecretSuccess;
    }
    SecretStatus remove(const SecretItemKey&) override {
        if (auto status = scripted("remove")) return *status;
        if (!item) return kSecretItemNotFound;
        item.reset();
        return kSecretSuccess;
    }

private:
    // Logs before consulting the script, so scripted and real answers show alike in the call list;
    // operator[] creates an empty queue for an operation no case scripted.
    std::optional<SecretStatus> scripted(const std::string& operation) {
        log_.push_back(name_ + "." + operation);
        auto& queue = script[operation];
        if (queue.empty()) return std::nullopt;
        const SecretStatus status = queue.front();
        queue.pop_front();
        return status;
    }

    std::string name_;
    std::vector<std::string>& log_;
};

struct Fixture {
    TemporaryDirectory locks;
    std::vector<std::string> log;
    // Both backends write into the fixture's log, so the fixture must stay alive as long as any
    // store built from it.
    std::shared_ptr<ScriptedBackend> dataProtection = std::make_shared<ScriptedBackend>("dp", log);
    std::shared_ptr<ScriptedBackend> legacy = std::make_shared<ScriptedBackend>("legacy", log);

    // Builds a new store on each call over the same backends, so all state lives in the backends
    // and a test can call store() repeatedly.
    KeychainStore store(std::string service = KeychainStore::kSessionService, std::string account = "default") {
        return KeychainStore(std::move(service), std::move(account),
                             KeychainBackends{dataProtection, legacy, std::make_shared<FileSecretStore>(locks.path())});
    }
};

// The status a call threw as a keychain error, 0 when it returned normally.
template <class Call>
SecretStatus statusOf(Call&& call) {
    // Turns a thrown PlatformError into its status, also checking it came from the OSStatus
    // domain; any other exception escapes and fails the test.
    try {
        call();
        return kSecretSuccess;
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), kOSStatusErrorDomain);
        return static_cast<SecretStatus>(error.code());
    }
}

TEST(KeychainStore, ReadStatusPaths) {
    struct Case {
        const char* name;
        std::optional<std::string> dpItem, legacyItem;
        std::deque<SecretStatus> dpCopy, legacyCopy;
        bool dpWithoutData;
        SecretStatus thrown;
        std::optional<std::string> result;
        std::vector<std::string> calls;
    };
    // Reading stops at the first backend that yields the item. Item not found and missing
    // entitlement pass on to legacy; any other status stops at once and is thrown. When no backend
    // is usable, read returns nothing rather than throwing.
    const Case cases[] = {
        {"found in data protection", "dp", "legacy", {}, {}, false, 0, "dp", {"dp.copy"}},
        {"only in legacy", std::nullopt, "legacy", {}, {}, false, 0, "legacy", {"dp.copy", "legacy.copy"}},
        {"in neither", std::nullopt, std::nullopt, {}, {}, false, 0, std::nullopt, {"dp.copy", "legacy.copy"}},
        {"no backend usable", std::nullopt, std::nullopt, {kSecretMissingEntitlement}, {kSecretMissingEntitlement},
         false, 0, std::nullopt, {"dp.copy", "legacy.copy"}},
        {"entitlement missing then legacy item", std::nullopt, "legacy", {kSecretMissingEntitlement}, {}, false, 0,
         "legacy", {"dp.copy", "legacy.copy"}},
        {"other failure stops", std::nullopt, "legacy", {kSecretIOError}, {}, false, kSecretIOError, std::nullopt,
         {"dp.copy"}},
        {"status 0 without blob", "dp", std::nullopt, {}, {}, true, kSecretDecode, std::nullopt, {"dp.copy"}},
        {"legacy failure", std::nullopt, std::nullopt, {}, {-25308}, false, -25308, std::nullopt,
         {"dp.copy", "legacy.copy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.dpItem) f.dataProtection->item = bytesOf(*c.dpItem);
        if (c.legacyItem) f.legacy->item = bytesOf(*c.legacyItem);
        // Assigning replaces the whole queue, so an empty list in a case means the backend answers
        // for real.
        f.dataProtection->script["copy"] = c.dpCopy;
        f.legacy->script["copy"] = c.legacyCopy;
        f.dataProtection->copyWithoutData = c.dpWithoutData;
        std::optional<Bytes> result;
        // result is assigned only when read returns, so a throw leaves it empty and the next check
        // confirms no partial value.
        EXPECT_EQ(statusOf([&] { result = f.store().read(); }), c.thrown);
        EXPECT_EQ(result, c.result ? std::optional<Bytes>(bytesOf(*c.result)) : std::nullopt);
        EXPECT_EQ(f.log, c.calls);
    }
}

TEST(KeychainStore, SaveStatusPaths) {
    struct Case {
        const char* name;
        std::optional<std::string> dpItem, legacyItem;
        std::map<std::string, std::deque<SecretStatus>> dpScript, legacyScript;
        SecretStatus thrown;
        bool inDataProtection, inLegacy;
        std::vector<std::string> calls;
    };
    const SecretStatus noEntitlement = kSecretMissingEntitlement;
    // Save first tries update on each backend in order, so an existing item is overwritten where
    // it lies and never copied. Only when no update finds the item does it add, and only to
    // backends whose update said not found, in order: that is why "data protection unusable" never
    // calls dp.add. A duplicate on add means the item appeared meanwhile, so that backend is
    // updated instead; a missing entitlement on add moves to the next such backend.
    const Case cases[] = {
        {"updates data protection in place", "old", std::nullopt, {}, {}, 0, true, false, {"dp.update"}},
        {"updates legacy in place, no copy", std::nullopt, "old", {}, {}, 0, false, true,
         {"dp.update", "legacy.update"}},
        {"adds to data protection only", std::nullopt, std::nullopt, {}, {}, 0, true, false,
         {"dp.update", "legacy.update", "dp.add"}},
        {"data protection unusable: adds to legacy", std::nullopt, std::nullopt,
         {{"update", {noEntitlement}}, {"add", {noEntitlement}}}, {}, 0, false, true,
         {"dp.update", "legacy.update", "legacy.add"}},
        {"neither usable", std::nullopt, std::nullopt, {{"update", {noEntitlement}}}, {{"update", {noEntitlement}}},
         noEntitlement, false, false, {"dp.update", "legacy.update"}},
        {"legacy unusable: adds to data protection", std::nullopt, std::nullopt, {}, {{"update", {noEntitlement}}}, 0,
         true, false, {"dp.update", "legacy.update", "dp.add"}},
        {"item appeared meanwhile: add becomes update", "old", std::nullopt,
         {{"update", {kSecretItemNotFound}}, {"add", {kSecretDuplicateItem}}}, {}, 0, true, false,
         {"dp.update", "legacy.update", "dp.add", "dp.update"}},
        {"duplicate then unusable: next missing backend", std::nullopt, std::nullopt,
         {{"add", {kSecretDuplicateItem}}, {"update", {kSecretItemNotFound, noEntitlement}}}, {}, 0, false, true,
         {"dp.update", "legacy.update", "dp.add", "dp.update", "legacy.add"}},
        {"duplicate then failure", std::nullopt, std::nullopt,
         {{"add", {kSecretDuplicateItem}}, {"update", {kSecretItemNotFound, kSecretIOError}}}, {}, kSecretIOError,
         false, false, {"dp.update", "legacy.update", "dp.add", "dp.update"}},
        {"update failure stops at once", std::nullopt, "old", {{"update", {kSecretIOError}}}, {}, kSecretIOError, false,
         false, {"dp.update"}},
        {"add failure", std::nullopt, std::nullopt, {{"add", {kSecretIOError}}}, {}, kSecretIOError, false, false,
         {"dp.update", "legacy.update", "dp.add"}},
        {"every missing backend refuses the add", std::nullopt, std::nullopt, {{"add", {noEntitlement}}},
         {{"add", {noEntitlement}}}, noEntitlement, false, false,
         {"dp.update", "legacy.update", "dp.add", "legacy.add"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.dpItem) f.dataProtection->item = bytesOf(*c.dpItem);
        if (c.legacyItem) f.legacy->item = bytesOf(*c.legacyItem);
        f.dataProtection->script = c.dpScript;
        f.legacy->script = c.legacyScript;
        // Every case writes "new", so the two checks below show which backend, if any, ended up
        // holding it.
        EXPECT_EQ(statusOf([&] { f.store().save(bytesOf("new")); }), c.thrown);
        EXPECT_EQ(f.dataProtection->item == bytesOf("new"), c.inDataProtection);
        EXPECT_EQ(f.legacy->item == bytesOf("new"), c.inLegacy);
        EXPECT_EQ(f.log, c.calls);
    }
}

TEST(KeychainStore, KeychainErrorMessages) {
    // keychainError wraps a status in a PlatformError whose description is the message
    // secretStatusMessage gives for that status.
    const PlatformError known = KeychainStore::keychainError(kSecretItemNotFound);
    EXPECT_EQ(known.code(), kSecretItemNotFound);
    EXPECT_EQ(known.description(), secretStatusMessage(kSecretItemNotFound));
    EXPECT_FALSE(known.description().empty());
    for (SecretStatus status : {kSecretSuccess, kSecretMissingEntitlement, kSecretDuplicateItem, kSecretDecode}) {
        EXPECT_FALSE(KeychainStore::keychainError(status).description().empty());
    }
    // A status without a known message falls back to a generic text carrying the number.
    EXPECT_EQ(KeychainStore::keychainError(-12345).description(), "Secret store error -12345");
}

TEST(KeychainStore, LoadSession) {
    Fixture f;
    // With nothing stored, loading gives no session rather than an error.
    EXPECT_EQ(f.store().loadSession(), std::nullopt);
    const auto session = DesktopSession::create({"at", "rt", Date::fromReferenceSeconds(5)});
    f.store().save(bytesOf(session.toJSON()));
    EXPECT_EQ(f.store().loadSession(), session);
    // Valid JSON without the token fields is a decoding error, not an absent session.
    f.store().save(bytesOf("{\"tokens\":{}}"));
    EXPECT_THROW(f.store().loadSession(), SessionDecodingError);
}

// Deletion, over the real file store.
struct DeletionFixture {
    TemporaryDirectory dir;
    // All three stores share one backend set in the "secrets" folder, so a deletion through one is
    // visible through the others.
    KeychainBackends backends = KeychainBackends::inDirectory(dir / "secrets");
    KeychainStore session{KeychainStore::kSessionService, "default", backends};
    // A session's key item lives under the keys service, with the session identifier as its
    // account.
    KeychainStore keysOf(const std::string& sessionID) const {
        return KeychainStore(KeychainStore::kKeysService, sessionID, backends);
    }
    KeychainStore identity{KeychainStore::kIdentityService, "account-1", backends};
};

TEST(KeychainStoreDeletion, SessionWithIdentifierTakesItsKeysFirst) {
    DeletionFixture f;
    const auto stored = DesktopSession::create({"at", "rt", Date()});
    f.session.save(bytesOf(stored.toJSON()));
    f.keysOf(*stored.sessionID).save(bytesOf("keys"));
    f.keysOf("OTHER-SESSION").save(bytesOf("other keys"));
    f.identity.save(bytesOf("identity"));

    // Deleting the session reads its stored JSON to learn its identifier and removes that key item
    // as well.
    f.session.deleteItem();
    EXPECT_FALSE(f.session.read());
    EXPECT_FALSE(f.keysOf(*stored.sessionID).read());
    EXPECT_EQ(f.keysOf("OTHER-SESSION").read(), bytesOf("other keys"));
    EXPECT_EQ(f.identity.read(), bytesOf("identity"));  // the identity survives sign-out
    f.session.deleteItem();                              // deleting twice succeeds
}

TEST(KeychainStoreDeletion, WithoutSessionOrIdentifier) {
    DeletionFixture f;
    f.session.deleteItem();  // nothing stored: succeeds
    // A session built with no identifier: its deletion must leave alone a key item whose account
    // happens to be "default", the same as the session's account.
    DesktopSession noIdentifier{{"at", "rt", Date()}, std::nullopt, std::nullopt};
    f.session.save(bytesOf(noIdentifier.toJSON()));
    f.keysOf("default").save(bytesOf("unrelated"));
    f.session.deleteItem();
    EXPECT_FALSE(f.session.read());
    EXPECT_EQ(f.keysOf("default").read(), bytesOf("unrelated"));
}

TEST(KeychainStoreDeletion, KeyItemDirectlyDeletesOnlyItself) {
    DeletionFixture f;
    const auto stored = DesktopSession::create({"at", "rt", Date()});
    f.session.save(bytesOf(stored.toJSON()));
    f.keysOf(*stored.sessionID).save(bytesOf("keys"));
    // Deleting a key item directly does not treat it as a session, so the session it belongs to
    // stays.
    f.keysOf(*stored.sessionID).deleteItem();
    EXPECT_FALSE(f.keysOf(*stored.sessionID).read());
    EXPECT_TRUE(f.session.read());
}

TEST(KeychainStoreDeletion, UnreadableSessionBlocksDeletion) {
    DeletionFixture f;
    f.session.save(bytesOf("not a session"));
    // Deletion has to decode the session to find its keys; when it cannot, it throws and the item
    // stays as it was.
    EXPECT_THROW(f.session.deleteItem(), SessionDecodingError);
    EXPECT_EQ(f.session.read(), bytesOf("not a session"));
}

TEST(KeychainStoreDeletion, StatusPaths) {
    struct Case {
        const char* name;
        std::deque<SecretStatus> dpRemove, legacyRemove;
        SecretStatus thrown;
        std::vector<std::string> calls;
    };
    // Removal goes on to legacy even when data protection lacks the entitlement or holds nothing;
    // any other failure stops at once and is thrown.
    const Case cases[] = {
        {"unusable data protection does not stop legacy", {kSecretMissingEntitlement}, {}, 0,
         {"dp.remove", "legacy.remove"}},
        {"missing in both", {}, {}, 0, {"dp.remove", "legacy.remove"}},
        {"failure stops at once", {kSecretIOError}, {}, kSecretIOError, {"dp.remove"}},
        {"legacy failure", {}, {kSecretIOError}, kSecretIOError, {"dp.remove", "legacy.remove"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.dataProtection->script["remove"] = c.dpRemove;
        f.legacy->script["remove"] = c.legacyRemove;
        // Under the keys service the expected calls hold only removals.
        EXPECT_EQ(statusOf([&] { f.store(KeychainStore::kKeysService, "S").deleteItem(); }), c.thrown);
        EXPECT_EQ(f.log, c.calls);
    }
    // A session whose key item cannot be deleted stays stored.
    Fixture f;
    const auto stored = DesktopSession::create({"at", "rt", Date()});
    // The backend ignores keys, so this one item answers the read that finds the session's
    // identifier and is also the first thing removed.
    f.dataProtection->item = bytesOf(stored.toJSON());
    f.dataProtection->script["remove"] = {kSecretIOError};
    // The key item's removal fails first, so the session itself must never be removed.
    EXPECT_EQ(statusOf([&] { f.store().deleteItem(); }), kSecretIOError);
    EXPECT_TRUE(f.dataProtection->item);
}

}  // namespace
}  // namespace nimbuscrate
