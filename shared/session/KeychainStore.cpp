/*
 * Stores one secret item through two backends, tried in a fixed order, and maps their statuses to
 * a PlatformError. read returns the first copy found. save updates the item in place wherever it
 * exists and adds it only to backends that reported it missing. deleteItem removes it from both
 * backends; for the session item, it first removes the key item named by the stored session's
 * identifier. loadSession keeps the last decoded session process-wide, and lock takes the file
 * store's per-item lock.
 */
#include "shared/session/KeychainStore.h"

#include <mutex>
#include <vector>

namespace nimbuscrate {

KeychainBackends KeychainBackends::system() {
    auto store = FileSecretStore::shared();
    // The same file store serves as the first backend and as the lock provider; the second backend
    // always reports itself unavailable.
    return {store, std::make_shared<UnavailableSecretBackend>(), store};
}

KeychainBackends KeychainBackends::inDirectory(const std::filesystem::path& directory) {
    auto store = std::make_shared<FileSecretStore>(directory);
    return {store, std::make_shared<UnavailableSecretBackend>(), store};
}

KeychainStore::KeychainStore(std::string service, std::string account, KeychainBackends backends)
    : service_(std::move(service)), account_(std::move(account)), backends_(std::move(backends)) {}

const KeychainStore& KeychainStore::session() {
    // A function-local static: built once, on first use, with the system backends.
    static const KeychainStore store(kSessionService, kSessionAccount);
    return store;
}

SecretItemKey KeychainStore::baseQuery(Backend) const {
    // The backend itself stands for the data-protection flag of the query.
    return SecretItemKey{kAccessGroup, service_, account_};
}

SecretBackend& KeychainStore::backend(Backend which) const {
    return which == Backend::dataProtection ? *backends_.dataProtection : *backends_.legacy;
}

PlatformError KeychainStore::keychainError(SecretStatus status) {
    std::string message = secretStatusMessage(status);
    // Some statuses have no message, so the numeric code is always shown instead.
    if (message.empty()) message = "Secret store error " + std::to_string(status);
    return PlatformError(kOSStatusErrorDomain, status, message);
}

std::optional<Bytes> KeychainStore::read() const {
    for (Backend which : kAllBackends) {
        SecretCopyResult result = backend(which).copy(baseQuery(which));
        // A backend without the entitlement or without the item is skipped; when both are skipped
        // the result is "none", not an error.
        if (result.status == kSecretMissingEntitlement || result.status == kSecretItemNotFound) continue;
        if (result.status != kSecretSuccess) throw keychainError(result.status);
        // Success without data is reported as a decode failure rather than as an absent item.
        if (!result.data) throw keychainError(kSecretDecode);
        return std::move(result.data);
    }
    return std::nullopt;
}

void KeychainStore::save(const Bytes& bytes) const {
    std::vector<Backend> missing;
    for (Backend which : kAllBackends) {
        const SecretStatus status = backend(which).update(baseQuery(which), bytes);
        if (status == kSecretMissingEntitlement) continue;
        if (status == kSecretItemNotFound) {
            missing.push_back(which);
            continue;
        }
        // The first backend that updates successfully ends the save; the item is not copied into
        // the other backend.
        if (status == kSecretSuccess) return;
        throw keychainError(status);
    }
    // No backend had the item and none could be reached: nothing can be added.
    if (missing.empty()) throw keychainError(kSecretMissingEntitlement);

    for (Backend which : missing) {
        const SecretStatus added = backend(which).add(baseQuery(which), bytes);
        if (added == kSecretSuccess) return;
        if (added == kSecretMissingEntitlement) continue;
        // Another writer added the item between the failed update and this add.
        if (added != kSecretDuplicateItem) throw keychainError(added);
        // The item appeared meanwhile: update it in this backend.
        const SecretStatus updated = backend(which).update(baseQuery(which), bytes);
        if (updated == kSecretSuccess) return;
        if (updated == kSecretMissingEntitlement) continue;
        throw keychainError(updated);
    }
    // Every backend that lacked the item also lacked the entitlement when adding.
    throw keychainError(kSecretMissingEntitlement);
}

void KeychainStore::deleteItem() const {
    // The key item is found through the stored session, so it has to go before the session item
    // does. A session that fails to decode throws from loadSession before anything is deleted.
    if (service_ == kSessionService) {
        const std::optional<DesktopSession> stored = loadSession();
        if (stored && stored->sessionID) {
            KeychainStore(kKeysService, *stored->sessionID, backends_).deleteItem();
        }
    }
    for (Backend which : kAllBackends) {
        const SecretStatus status = backend(which).remove(baseQuery(which));
        // Missing item, missing entitlement and success all count as done for that backend.
        if (status == kSecretSuccess || status == kSecretItemNotFound || status == kSecretMissingEntitlement) continue;
        throw keychainError(status);
    }
}

std::optional<DesktopSession> KeychainStore::loadSession() const {
    const std::optional<Bytes> bytes = read();
    if (!bytes) return std::nullopt;
    // Both programs read the session for every request: the last one this
    // process decoded is not decoded again while its bytes stay the same.
    static std::mutex mutex;  // guards the two below; nothing else is taken under it
    static Bytes lastBytes;
    static std::optional<DesktopSession> lastSession;
    {
        std::lock_guard lock(mutex);
        // A full byte comparison decides the hit, so any change to the stored bytes forces a new
        // decode.
        if (lastSession && lastBytes == *bytes) return lastSession;
    }
    // Decoding runs outside the lock; two threads may both decode the same bytes, and the last to
    // store its result wins.
    DesktopSession session =
        DesktopSession::fromJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    std::lock_guard lock(mutex);
    lastBytes = *bytes;
    lastSession = session;
    return session;
}

std::unique_ptr<SecretItemLock> KeychainStore::lock() const {
    // The lock is keyed by the first backend's query, which names the same item in either backend.
    return backends_.lockStore->lockItem(baseQuery(Backend::dataProtection));
}

}  // namespace nimbuscrate
