/*
 * Holds the process-wide encryption service and supplies the fallback used when none was
 * installed. shared() creates a PlainOnlyDriveService on its first call that finds no service, and
 * install() replaces the held one under the same mutex, so later shared() calls return whatever
 * was installed last. Installing an empty pointer makes the next shared() create a fresh fallback.
 * The fallback's two queries return "nothing encrypted" after a cancellation check, and each other
 * operation throws.
 */
#include "shared/session/PlainOnlyDriveService.h"

#include <mutex>

#include "platform/core/CancellationError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {

namespace {

// Function-local statics are built on first use, and C++ makes that first use thread-safe, so no
// static-initialisation order applies.
std::mutex& serviceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<EncryptedDriveService>& installed() {
    static std::shared_ptr<EncryptedDriveService> service;
    return service;
}

}  // namespace

// Each caller gets its own shared_ptr, so a service that install() replaces stays alive while
// earlier callers still hold it.
std::shared_ptr<EncryptedDriveService> EncryptedDriveService::shared() {
    std::lock_guard lock(serviceMutex());
    if (!installed()) installed() = std::make_shared<PlainOnlyDriveService>();
    return installed();
}

void EncryptedDriveService::install(std::shared_ptr<EncryptedDriveService> service) {
    std::lock_guard lock(serviceMutex());
    installed() = std::move(service);
}

// Only this method and listEncryptedChildren honour `stop`; the rest throw at once whatever `stop`
// says.
bool PlainOnlyDriveService::isEncryptionRequired(std::stop_token stop) {
    throwIfCancelled(stop);
    return false;
}

std::vector<RemoteItem> PlainOnlyDriveService::listEncryptedChildren(const RemoteItem&, std::stop_token stop) {
    throwIfCancelled(stop);
    return {};
}

std::filesystem::path PlainOnlyDriveService::downloadEncryptedFile(const RemoteItem& item, const std::filesystem::path&,
                                                                  std::stop_token) {
    throw DesktopError::missingItem(item.id);
}

std::optional<Bytes> PlainOnlyDriveService::fetchEncryptedThumbnail(const RemoteItem& item, int, std::stop_token) {
    throw DesktopError::missingItem(item.id);
}

RemoteItem PlainOnlyDriveService::createEncryptedItem(const std::string&, const RemoteItem&, bool,
                                                      const std::optional<std::filesystem::path>&,
                                                      std::optional<Date>, std::stop_token, const std::string&) {
    throw E2EEError::setup();
}

RemoteItem PlainOnlyDriveService::modifyEncryptedItem(const RemoteItem& item, const RemoteItem&, const std::string&,
                                                      const std::optional<std::filesystem::path>&,
                                                      std::optional<Date>, bool, std::stop_token) {
    throw DesktopError::missingItem(item.id);
}

void PlainOnlyDriveService::deleteEncryptedItem(const RemoteItem& item, std::stop_token) {
    throw DesktopError::missingItem(item.id);
}

}  // namespace nimbuscrate
