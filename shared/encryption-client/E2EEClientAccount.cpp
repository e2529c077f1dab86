// The account record, the identity pin and the unlocked keys.
#include <string>

#include "platform/log/Logger.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/JSONReadError.h"

namespace nimbuscrate {

namespace {

std::string_view textOf(const Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool isKnownMode(const E2EEJSON& mode) {
    const std::string* text = mode.stringValue();
    return text && (*text == "legacy" || *text == "prepared" || *text == "required" || *text == "write_paused");
}

bool modeIs(const E2EEJSON& account, std::string_view mode) {
    const std::string* text = account.member("mode").stringValue();
    return text && *text == mode;
}

// The mode of an account reply as the log shows it.
std::string modeText(const E2EEJSON& account) {
    const std::string* mode = account.member("mode").stringValue();
    return mode ? "\"" + *mode + "\"" : "(none)";
}

// Refuses an account reply as another identity than the one this device
// knows, with the reason in the log.
[[noreturn]] void refuseIdentity(const E2EEJSON& account, const std::string& reason) {
    E2EEClient::logger().error("Account " + *account.member("accountId").stringValue() + " refused (mode " +
                               modeText(account) + "): " + reason);
    throw E2EEError::identity();
}

}  // namespace

const Logger& E2EEClient::logger() {
    static const Logger instance("app.nimbuscrate.fileprovider", "encryption");
    return instance;
}

bool E2EEClient::holdsUnlockedKeys(const std::string& sessionID, const E2EEJSON& accountId) const {
    const std::optional<Bytes> bytes = services_.credentials.secret(kKeysService, sessionID)->read();
    if (!bytes) return false;
    try {
        // Bytes that are no key set unlock nothing (reading them for use fails anyway).
        return E2EEJSON::parse(textOf(*bytes)).member("accountId") == accountId;
    } catch (const JSONReadError&) {
        return false;
    }
}

E2EEJSON E2EEClient::loadAccount(std::stop_token stop) { return loadAccount(stop, false); }

E2EEJSON E2EEClient::loadAccount(std::stop_token stop, bool acceptNewKey) {
    const std::string sessionID = currentSessionID();
    // The unlock that may prove a new key loads on its own: its answer is not everybody's.
    if (acceptNewKey) return fetchAccount(sessionID, stop, true);
    return accountLoads_.run(sessionID, false, stop,
                             [&](std::stop_token runStop) { return fetchAccount(sessionID, runStop, false); });
}

E2EEJSON E2EEClient::fetchAccount(const std::string& sessionID, std::stop_token stop, bool acceptNewKey) {
    {
        // A new session starts from nothing: nothing of another session's
        // account or library may serve it.
        std::lock_guard lock(mutex_);
        if (ownerSession_ != sessionID) {
            account_ = E2EEJSON::object();
            items_ = std::make_shared<const std::vector<E2EEJSON>>();
            itemsIndex_ = std::make_shared<const E2EENodeLookup::Index>(*items_);
            ownItems_ = std::make_shared<const E2EEOwnItems>();
            loadedAt_ = -std::numeric_limits<double>::infinity();
            firstReadAt_ = 0;
            ownerSession_ = sessionID;
            ++invalidations_;
        }
    }

    const E2EEJSON reply = requestJSON("e2ee/account", "GET", std::nullopt, {}, kRequestTimeoutSeconds, stop);
    E2EECrypto::validatedIdentifier(reply.member("accountId"));
    const std::string* format = reply.member("format").stringValue();
    if (!reply.isObject() || !format || *format != kAccountFormat || !isKnownMode(reply.member("mode"))) {
        throw E2EEError::invalid();
    }

    // The first load of a session, and every load after one that failed,
    // announces the device to the service.
    E2EEJSON cachedAccountId;
    {
        std::lock_guard lock(mutex_);
        cachedAccountId = account_.member("accountId");
    }
    if (!(cachedAccountId == reply.member("accountId"))) {
        const E2EEJSON boot =
            requestJSON("mobile/account/bootstrap", "POST", std::nullopt, {}, kRequestTimeoutSeconds, stop);
        if (!(boot.member("userId") == reply.member("accountId"))) throw E2EEError::invalid();
    }
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();

    const E2EEJSON& keyRecord = reply.member("keyRecord");
    if (!keyRecord.isNull() && !(keyRecord.member("accountId") == reply.member("accountId"))) {
        throw E2EEError::invalid();
    }

    // The identity pin: only an item the app wrote is compared, and only
    // its "required" mark is ever added here.
    const bool encrypting = modeIs(reply, "required") || modeIs(reply, "write_paused");
    const std::shared_ptr<E2EESecretStore> identityStore = readIdentity(reply);
    if (const std::optional<Bytes> bytes = identityStore->read()) {
        E2EEJSON stored = E2EEJSON::parse(textOf(*bytes));
        const bool sameKey = stored.member("publicKey") == keyRecord.member("publicKey");
        if (!sameKey && !acceptNewKey) {
            refuseIdentity(reply, keyRecord.isNull() ? "no key record, but this device pinned the account's key"
                                                     : "its public key is not the one this device pinned");
        }
        const bool required = stored.member("required").boolValue();
        // A pinned account that required encryption never goes back to plain
        // writes, whoever holds its keys.
        if (required && !encrypting) {
            refuseIdentity(reply, "encryption is off, but this device pinned the account as requiring it");
        }
        if (sameKey && modeIs(reply, "required") && !required) {
            stored.setMember(true, "required");
            identityStore->save(bytesOf(stored.canonicalString()));
        }
    } else if (holdsUnlockedKeys(sessionID, reply.member("accountId"))) {
        // No pin yet, but this session holds the account's unlocked keys: the
        // device knows the account as an encrypted one. A reply that turns
        // encryption off, or that drops the key record those keys belong
        // to, is a service that lies about the account, never a plain
        // account: nothing may go out unencrypted and nothing encrypted may
        // drop out of sight because of it.
        if (!encrypting) refuseIdentity(reply, "encryption is off, but this session holds the account's unlocked keys");
        if (keyRecord.isNull()) refuseIdentity(reply, "no key record, but this session holds the account's unlocked keys");
    }

    std::lock_guard lock(mutex_);
    // A sign-in that came in meanwhile owns the cache now.
    if (ownerSession_ != sessionID) throw E2EEError::sessionChanged();
    account_ = reply;
    return reply;
}

std::shared_ptr<E2EESecretStore> E2EEClient::readIdentity(const E2EEJSON& account) const {
    const std::string accountId = E2EECrypto::validatedIdentifier(account.member("accountId"));
    return services_.credentials.secret(kIdentityService, accountId);
}

E2EEJSON E2EEClient::unlockedKeyRecord() const {
    const std::string sessionID = currentSessionID();
    std::string owner;
    E2EEJSON keyRecord;
    {
        std::lock_guard lock(mutex_);
        owner = ownerSession_;
        keyRecord = account_.member("keyRecord");
    }
    if (owner.empty() || owner != sessionID) throw E2EEError::locked();
    const std::optional<Bytes> bytes = services_.credentials.secret(kKeysService, owner)->read();
    if (!bytes) throw E2EEError::locked();
    E2EEJSON keys = E2EEJSON::parse(textOf(*bytes));
    // The check is the same for the same key set and record: the last pair
    // that passed it (by their digests) is not checked again.
    const std::string checked = E2EECrypto::sha256Base64URL(*bytes) + ":" +
                                E2EECrypto::sha256Base64URL(bytesOf(keyRecord.canonicalString()));
    {
        std::lock_guard lock(mutex_);
        if (checkedKeys_ == checked) return keys;
    }
    E2EECrypto::verifyKeyRecord(keys, keyRecord);
    std::lock_guard lock(mutex_);
    checkedKeys_ = checked;
    return keys;
}

E2EEJSON E2EEClient::ensureWritable(std::stop_token stop) {
    const E2EEJSON account = loadAccount(stop);
    if (!modeIs(account, "required")) throw E2EEError::paused();
    return unlockedKeyRecord();
}

E2EEJSON E2EEClient::ensureWritableForCreate(std::stop_token stop) {
    const std::string sessionID = currentSessionID();
    const E2EEJSON account = accountLoads_.run(
        sessionID, true, stop, [&](std::stop_token runStop) { return fetchAccount(sessionID, runStop, false); });
    if (!modeIs(account, "required")) throw E2EEError::paused();
    return unlockedKeyRecord();
}

bool E2EEClient::isEncryptionRequired(std::stop_token stop) {
    const E2EEJSON account = loadAccount(stop);
    if (account.member("onboardingRequired").boolValue() && account.member("keyRecord").isNull()) {
        throw E2EEError::setup();
    }
    if (modeIs(account, "write_paused")) throw E2EEError::paused();
    return modeIs(account, "required");
}

E2EEJSON E2EEClient::cachedAccount() const {
    std::lock_guard lock(mutex_);
    return account_;
}

}  // namespace nimbuscrate
