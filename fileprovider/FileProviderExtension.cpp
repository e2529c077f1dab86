#include "fileprovider/FileProviderExtension.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "fileprovider/EmptyFileProviderEnumerator.h"
#include "fileprovider/ExtensionErrors.h"
#include "fileprovider/ExtensionLoggers.h"
#include "fileprovider/FileProviderEnumerator.h"
#include "fileprovider/FileProviderErrorMapping.h"
#include "fileprovider/FileProviderItem.h"
#include "fileprovider/ItemNameRules.h"
#include "fileprovider/SpecialContainerItem.h"
#include "platform/core/CancellationError.h"
#include "platform/core/DataPaths.h"
#include "platform/core/UnicodeText.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/TaskPool.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"
#include "shared/session/OcisClient.h"
#include "shared/session/RemotePath.h"

namespace nimbuscrate {
namespace {

constexpr std::int64_t kWriteProgressUnits = 100;
constexpr std::int64_t kContentsProgressUnits = 100;
constexpr std::size_t kThumbnailChunk = 2;

bool isEncrypted(const RemoteItem& item) { return item.id.rfind("e2ee:", 0) == 0; }

// The path of a child of a folder.
std::string childPath(const RemoteItem& parent, const std::string& name) {
    return normalizeRemotePath((parent.path == "/" ? std::string() : parent.path) + "/" + name);
}

// Runs a create's write, turning the server's refusal to replace an existing
// item into a name collision: 412 when "If-None-Match: *" finds a file there,
// 405 when MKCOL finds anything there or a PUT finds a folder; and its
// refusal for a folder that is gone (409) into the parent's missing item.
template <class Write>
void refuseOverwrite(const std::string& name, const RemoteItem& parent, Write write) {
    try {
        write();
    } catch (const DesktopError& error) {
        if (error.kind() != DesktopError::Kind::server) throw;
        if (error.status() == 405 || error.status() == 412) throw NameCollisionError(name);
        if (error.status() == 409) throw DesktopError::missingItem(parent.id);
        throw;
    }
}

// Runs a move, turning the server's refusal to replace an item already at
// the new name ("Overwrite: F" finds one there: 412) into a name collision.
template <class Move>
RemoteItem refuseMoveOver(const std::string& name, Move move) {
    try {
        return move();
    } catch (const DesktopError& error) {
        if (error.kind() == DesktopError::Kind::server && error.status() == 412) throw NameCollisionError(name);
        throw;
    }
}

// An encrypted change refused as a conflict while its name is in use in the
// folder it goes to is a name collision, as the file server's refusal of a
// taken name is: what asked for it can then tell its own earlier create (a
// folder, or a file it sent before an interruption) from another item,
// instead of waiting on a refusal that never ends.
void throwIfEncryptedNameInUse(EncryptedDriveService& service, const RemoteItem& parent, const std::string& name,
                               const std::string& excluding, std::stop_token stop) {
    const std::string wanted = nameClashKey(name);
    std::vector<RemoteItem> children;
    try {
        children = service.listEncryptedChildren(parent, stop);
    } catch (const E2EEError&) {
        return;  // the conflict stands
    } catch (const DesktopError&) {
        return;
    }
    for (const RemoteItem& child : children) {
        if (child.id != excluding && nameClashKey(child.name) == wanted) throw NameCollisionError(name);
    }
}

// Whether the folder `folderID` is `nodeID` or below it, as the library
// shows it now.
bool isAtOrBelow(EncryptedDriveService& service, std::string folderID, const std::string& nodeID,
                 std::stop_token stop) {
    constexpr int kMaxDepth = 256;
    for (int depth = 0; depth < kMaxDepth && !folderID.empty() && folderID != "root"; ++depth) {
        if (folderID == nodeID) return true;
        const std::optional<RemoteItem> folder = service.encryptedItem(folderID, stop);
        if (!folder) return false;
        folderID = folder->parentID;
    }
    return false;
}

// What an encrypted change of `stored` refused as a conflict (not as a
// version conflict) meets, judged against the library read again, thrown as
// what the caller settles: a name in use where it goes is a name collision;
// the item gone is the item missing; the item changed or moved elsewhere, or
// a move into a folder that was moved below the item elsewhere, is a version
// conflict (a move follows the server, new contents are kept beside).
// Returns when none holds: the refusal is this device's own (the file
// changed while it was sealed, say).
void settleEncryptedConflict(EncryptedDriveService& service, const RemoteItem& stored, const RemoteItem& newParent,
                             const std::string& newName, bool moving, std::stop_token stop) {
    if (moving) throwIfEncryptedNameInUse(service, newParent, newName, stored.id, stop);
    service.refreshRequested();
    try {
        const std::optional<RemoteItem> current = service.encryptedItem(stored.id, stop);
        if (!current) throw DesktopError::missingItem(stored.id);
        const bool changedElsewhere =
            current->etag != stored.etag || current->parentID != stored.parentID || current->name != stored.name;
        if (changedElsewhere || (moving && isAtOrBelow(service, newParent.id, stored.id, stop))) {
            throw E2EEVersionConflict();
        }
    } catch (const E2EEVersionConflict&) {
        throw;
    } catch (const E2EEError&) {
        // The library cannot be read: the conflict stands.
    } catch (const DesktopError& error) {
        if (error.kind() == DesktopError::Kind::missingItem) throw;
    }
}

// The version tag a change of a plain item is conditional on: the etag of
// the version the system last saw, when it names one the server gave.
std::string expectedEtag(const fp::ItemVersion& baseVersion) {
    return OcisClient::conditionalEtag(etagOfItemVersion(baseVersion));
}

// Runs a conditional write of a plain item, turning the server's refusal of
// a version it no longer has (412) into a version conflict.
template <class Write>
auto refuseStaleVersion(const std::string& path, Write write) {
    try {
        return write();
    } catch (const DesktopError& error) {
        if (error.kind() == DesktopError::Kind::server && error.status() == 412) throw VersionConflictError(path);
        throw;
    }
}

// Whether the server has an item at a path (a failure to tell is thrown).
bool serverHolds(FileServer& server, const std::string& path, const std::string& parentID, std::stop_token stop) {
    try {
        server.fetchItem(path, parentID, stop);
        return true;
    } catch (const DesktopError& error) {
        if (error.kind() == DesktopError::Kind::server && error.status() == 404) return false;
        throw;
    }
}

std::optional<Date> fileModificationDate(const std::filesystem::path& file) {
    std::error_code failure;
    auto written = std::filesystem::last_write_time(file, failure);
    if (failure) return std::nullopt;
    auto system = std::chrono::file_clock::to_sys(written);
    double seconds = std::chrono::duration<double>(system.time_since_epoch()).count();
    return Date::fromUnixSeconds(seconds);
}

// The stop of one request: it fires when the pool stops and when the
// system cancels the request's progress, whichever comes first. Lives on the
// task's stack for as long as the request runs.
class RequestStop {
public:
    RequestStop(std::stop_token pool, const fp::Progress& progress)
        : onPool_(std::move(pool), Stopper{&source_}), onProgress_(progress.stopToken(), Stopper{&source_}) {}
    RequestStop(const RequestStop&) = delete;
    RequestStop& operator=(const RequestStop&) = delete;
    std::stop_token token() const { return source_.get_token(); }

private:
    struct Stopper {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    std::stop_source source_;
    std::stop_callback<Stopper> onPool_;
    std::stop_callback<Stopper> onProgress_;
};

}  // namespace

FileProviderExtension::FileProviderExtension(fp::ExtensionEnvironment environment, Services services)
    : environment_(std::move(environment)),
      services_(std::move(services)),
      cleanup_(environment_.manager, environment_.clock ? *environment_.clock : Clock::system()) {
    if (!environment_.tasks) environment_.tasks = &TaskPool::shared();
    if (!environment_.clock) environment_.clock = &Clock::system();
    if (!services_.mapping) services_.mapping = &MappingStore::shared();
    if (!services_.uploads) services_.uploads = UploadActivityStore::shared();
    // The upload count belongs to the process, which resets it once when it
    // starts: one domain's extension is made and invalidated while another
    // domain's uploads run, so neither may touch the count.

    // After a schema migration the stored children may be incomplete: have
    // the root and every recorded folder listed again.
    const std::vector<std::string> folders = services_.mapping->directoriesToRefreshAfterMigration();
    if (folders.empty()) return;
    fp::ManagerPtr manager = environment_.manager ? environment_.manager() : nullptr;
    if (!manager) return;
    manager->signalEnumerator(fp::kRootContainer, [](std::optional<fp::Error>) {});
    for (const auto& folder : folders) {
        manager->signalEnumerator(systemIdentifier(folder), [](std::optional<fp::Error>) {});
    }
}

FileProviderExtension::~FileProviderExtension() { cleanup_.stop(); }

std::shared_ptr<FileProviderExtension> FileProviderExtension::make(fp::ExtensionEnvironment environment,
                                                                   Services services) {
    return std::make_shared<FileProviderExtension>(std::move(environment), std::move(services));
}

void FileProviderExtension::invalidate() {
    cleanup_.stop();
}

bool FileProviderExtension::submit(std::function<void(std::stop_token)> body) {
    return environment_.tasks->submit(std::move(body));
}

// ---- Item and enumerator lookup

fp::ProgressPtr FileProviderExtension::item(const fp::ItemId& identifier, ItemCompletion done) {
    auto progress = fp::Progress::make(1);
    fp::ItemPtr found;
    if (identifier == fp::kRootContainer) {
        found = FileProviderItem::make(RemoteItem::root());
    } else if (identifier == fp::kTrashContainer) {
        found = std::make_shared<SpecialContainerItem>();
    } else if (auto stored = services_.mapping->item(identifier)) {
        found = FileProviderItem::make(*stored);
    }
    if (!found) {
        done(nullptr, fp::Error::fileProvider(fp::FileProviderErrorCode::noSuchItem));
        return progress;
    }
    done(found, std::nullopt);
    progress->setCompletedUnitCount(1);
    return progress;
}

fp::EnumeratorPtr FileProviderExtension::enumerator(const fp::ItemId& container, std::optional<fp::Error>& error) {
    error.reset();
    auto folderEnumerator = [this](const RemoteItem& folder) {
        return std::make_shared<FileProviderEnumerator>(folder, services_.server, *services_.mapping,
                                                        *environment_.tasks, *environment_.clock);
    };
    // The working set is answered with the root folder's children.
    if (container == fp::kRootContainer || container == fp::kWorkingSet) return folderEnumerator(RemoteItem::root());
    if (container == fp::kTrashContainer) return std::make_shared<EmptyFileProviderEnumerator>();
    // An encrypted folder the database holds no row for (rows below a moved
    // folder can go before a listing brings them back) is looked up in the
    // library, as changes look up their items: a folder that is there is
    // listed, not refused as gone.
    std::optional<RemoteItem> stored;
    try {
        stored = storedItem(container, {});
    } catch (...) {
        error = fileProviderError(std::current_exception());
        return nullptr;
    }
    if (stored && stored->isDirectory) return folderEnumerator(*stored);
    error = fp::Error::fileProvider(fp::FileProviderErrorCode::noSuchItem);
    return nullptr;
}

// ---- Contents and thumbnails

fp::ProgressPtr FileProviderExtension::fetchContents(const fp::ItemId& identifier, std::optional<fp::ItemVersion>,
                                                     ContentsCompletion done) {
    auto progress = fp::Progress::make(kContentsProgressUnits);
    auto self = shared_from_this();
    bool queued = submit([self, identifier, progress, done](std::stop_token poolStop) {
        const RequestStop request(poolStop, *progress);
        const std::stop_token stop = request.token();
        std::optional<std::filesystem::path> file;
        fp::ItemPtr result;
        std::string where = identifier;
        std::exception_ptr failure;
        try {
            auto stored = self->services_.mapping->item(identifier);
            if (!stored) throw DesktopError::missingItem(identifier);
            where = stored->path;
            try {
                file = self->services_.server->downloadFile(*stored, self->downloadsFolder(), *progress, stop);
            } catch (const E2EEError& error) {
                // An encrypted file whose row is older than the library (a
                // change of it was committed, and the row not written yet):
                // the version the library shows now is read, once.
                if (error.kind() != E2EEError::Case::conflict) throw;
                const auto encryption = self->encryption();
                auto current = encryption ? encryption->encryptedItem(identifier, stop) : std::nullopt;
                if (!current || current->etag == stored->etag) throw;
                stored = std::move(current);
                where = stored->path;
                file = self->services_.server->downloadFile(*stored, self->downloadsFolder(), *progress, stop);
            }
            // The item as stored: its version is the one the system knows.
            result = FileProviderItem::make(*stored);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            done(std::nullopt, nullptr, reportFailure(contentsLogger(), "Download", where, failure));
        } else {
            done(file, result, std::nullopt);
        }
    });
    if (!queued) done(std::nullopt, nullptr, fp::Error::userCancelled());
    return progress;
}

int FileProviderExtension::thumbnailSide(const fp::ThumbnailSize& size) {
    const int side = std::min(size.width, size.height);
    if (side < 1) return kDefaultThumbnailSide;
    return std::min(side, kMaxThumbnailSide);
}

void FileProviderExtension::thumbnailFor(const fp::ItemId& identifier, int maxSide, const PerThumbnail& perItem,
                                         fp::Progress& progress, std::stop_token stop) {
    auto stored = services_.mapping->item(identifier);
    const bool eligible = [&] {
        if (!stored || stored->isDirectory) return false;
        const fp::ContentType type = fileProviderContentType(*stored);
        return type.conformsTo(fp::ContentType::image()) || type.conformsTo(fp::ContentType::movie());
    }();
    if (!eligible) {
        perItem(identifier, std::nullopt, std::nullopt);
        progress.addCompletedUnits(1);
        return;
    }
    std::optional<Bytes> data;
    std::exception_ptr failure;
    try {
        data = services_.server->fetchThumbnail(*stored, maxSide, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        perItem(identifier, std::nullopt, reportFailure(thumbnailsLogger(), "Thumbnail", stored->path, failure));
    } else {
        thumbnailsLogger().info("Thumbnail returned: bytes=" + std::to_string(data ? data->size() : 0) +
                                ", encrypted=" + (isEncrypted(*stored) ? "true" : "false"));
        perItem(identifier, std::move(data), std::nullopt);
    }
    progress.addCompletedUnits(1);
}

fp::ProgressPtr FileProviderExtension::fetchThumbnails(std::vector<fp::ItemId> identifiers, fp::ThumbnailSize size,
                                                       PerThumbnail perItem, Completion done) {
    auto progress = fp::Progress::make(static_cast<std::int64_t>(identifiers.size()));
    auto self = shared_from_this();
    const int maxSide = thumbnailSide(size);
    bool queued = submit([self, identifiers, maxSide, progress, perItem, done](std::stop_token poolStop) {
        const RequestStop request(poolStop, *progress);
        const std::stop_token stop = request.token();

        // Two at a time: a chunk's items run side by side, and the next
        // chunk starts only when both have answered.
        for (std::size_t start = 0; start < identifiers.size(); start += kThumbnailChunk) {
            if (stop.stop_requested()) break;
            if (start + 1 < identifiers.size()) {
                std::jthread second([&, start] { self->thumbnailFor(identifiers[start + 1], maxSide, perItem, *progress, stop); });
                self->thumbnailFor(identifiers[start], maxSide, perItem, *progress, stop);
                second.join();
            } else {
                self->thumbnailFor(identifiers[start], maxSide, perItem, *progress, stop);
            }
        }
        if (stop.stop_requested()) {
            done(fp::Error::userCancelled());
        } else {
            done(std::nullopt);
        }
    });
    if (!queued) done(fp::Error::userCancelled());
    return progress;
}

// ---- Create, modify and delete

RemoteItem FileProviderExtension::resolveParent(const fp::ItemId& identifier, std::stop_token stop) {
    if (identifier == fp::kRootContainer || identifier == fp::kWorkingSet) return RemoteItem::root();
    auto stored = storedItem(identifier, stop);
    if (stored && stored->isDirectory) return *stored;
    throw DesktopError::missingItem(identifier);
}

std::optional<RemoteItem> FileProviderExtension::storedItem(const fp::ItemId& identifier, std::stop_token stop) {
    if (auto stored = services_.mapping->item(identifier)) return stored;
    if (!identifier.starts_with("e2ee:")) return std::nullopt;
    const std::shared_ptr<EncryptedDriveService> service = encryption();
    if (!service) return std::nullopt;
    return service->encryptedItem(identifier, stop);
}

std::string FileProviderExtension::pathOf(const fp::ItemId& identifier) {
    if (identifier == fp::kRootContainer || identifier == fp::kWorkingSet) return RemoteItem::root().path;
    try {
        // The database, or for an encrypted item whose row it lost, the library.
        if (auto stored = storedItem(identifier, {})) return stored->path;
    } catch (...) {
        // An unreadable database or library: the identifier is all there is to say.
    }
    return identifier;
}

std::string FileProviderExtension::pathInFolder(const fp::ItemId& folder, const std::string& name) {
    const std::string parent = pathOf(folder);
    if (!parent.starts_with("/")) return parent + "/" + name;
    return normalizeRemotePath((parent == "/" ? std::string() : parent) + "/" + name);
}

std::optional<Date> FileProviderExtension::templateAttributes(const fp::Item& itemTemplate,
                                                              const std::optional<std::filesystem::path>& contents) {
    if (auto modified = itemTemplate.contentModificationDate()) return *modified;
    if (contents) {
        if (auto fromFile = fileModificationDate(*contents)) return fromFile;
    }
    if (auto created = itemTemplate.creationDate()) return *created;
    return std::nullopt;
}

std::filesystem::path FileProviderExtension::downloadsFolder() const {
    if (!environment_.temporaryDirectory.empty()) return environment_.temporaryDirectory;
    return containerDirectory() / "Downloads" / environment_.domain.identifier;
}

void FileProviderExtension::signalParent(const std::string& parentID) {
    fp::ManagerPtr manager = environment_.manager ? environment_.manager() : nullptr;
    if (!manager) return;
    manager->signalEnumerator(systemIdentifier(parentID), [](std::optional<fp::Error>) {});
}

void FileProviderExtension::scheduleAutomaticLocalCleanup(const RemoteItem& item) {
    if (item.isDirectory) return;
    cleanup_.schedule(item.id);
}

std::shared_ptr<EncryptedDriveService> FileProviderExtension::encryption() const {
    // Without one of its own the extension uses the process's service, as installed now.
    return services_.encryption ? services_.encryption : EncryptedDriveService::shared();
}

bool FileProviderExtension::isEncryptionRequired(std::stop_token stop) {
    const std::shared_ptr<EncryptedDriveService> service = encryption();
    bool required = false;
    try {
        required = service->isEncryptionRequired(stop);
    } catch (...) {
        std::lock_guard lock(policyMutex_);
        policy_.reset();
        throw;
    }
    std::lock_guard lock(policyMutex_);
    policy_ = required;
    policyAt_ = environment_.clock->now().unixSeconds();
    policyService_ = service.get();
    return required;
}

std::optional<bool> FileProviderExtension::knownEncryptionPolicy(std::stop_token stop) {
    {
        const double now = environment_.clock->now().unixSeconds();
        std::lock_guard lock(policyMutex_);
        const bool fresh = now >= policyAt_ && now - policyAt_ < kPolicySeconds;
        if (policy_ && fresh && policyService_ == encryption().get()) return policy_;
    }
    try {
        return isEncryptionRequired(stop);
    } catch (const E2EEError& error) {
        // An account that is not the one this device knows takes nothing.
        if (error.kind() == E2EEError::Case::identity) throw;
        // In setup or paused: nothing is certain.
        return std::nullopt;
    } catch (...) {
        // Out of reach: nothing is certain.
        return std::nullopt;
    }
}

std::optional<RemoteItem> FileProviderExtension::storedFolder(const fp::ItemId& identifier) {
    if (identifier == fp::kRootContainer || identifier == fp::kWorkingSet) return RemoteItem::root();
    auto stored = services_.mapping->item(identifier);
    if (stored && stored->isDirectory) return stored;
    return std::nullopt;
}

void FileProviderExtension::refuseChange(const fp::ProposedChange& change, std::stop_token stop) {
    using Kind = fp::ProposedChange::Kind;
    const auto isPlainFolder = [](const RemoteItem& folder) { return folder.id != "root" && !isEncrypted(folder); };
    if (change.kind == Kind::create) {
        if (!change.item) return;
        checkItemName(change.item->filename());
        const std::optional<RemoteItem> parent = storedFolder(change.item->parentItemIdentifier());
        if (!parent) return;
        const std::optional<bool> required = knownEncryptionPolicy(stop);
        if (!required) return;
        // New items go through the encryption client, which takes only the
        // root and encrypted folders as parents.
        if (*required && isPlainFolder(*parent)) throw DesktopError::encryptionRequired();
        // A plain item is never created inside an encrypted folder.
        if (!*required && isEncrypted(*parent)) throw E2EEError::paused();
        return;
    }
    if (change.kind == Kind::modify) {
        if (!change.item) return;
        const std::optional<RemoteItem> stored = services_.mapping->item(change.item->itemIdentifier());
        if (!stored) return;
        const bool renamed = change.item->filename() != stored->name;
        // Asked also when the new parent is not made yet.
        if (renamed) checkItemName(change.item->filename());
        const std::optional<RemoteItem> newParent = storedFolder(change.item->parentItemIdentifier());
        if (!newParent) return;
        const bool moved = newParent->id != stored->parentID;
        const bool contents = (change.fields & fp::ItemField::contents) != 0;
        if (!renamed && !moved && !contents) return;
        // The file server never moves a plain item into an encrypted folder.
        if (!isEncrypted(*stored) && moved && isEncrypted(*newParent)) throw DesktopError::encryptionRequired();
        const std::optional<bool> required = knownEncryptionPolicy(stop);
        if (!required) return;
        if (isEncrypted(*stored)) {
            // Encrypted items change only while the account requires encryption.
            if (!*required) throw E2EEError::paused();
            if (moved && isPlainFolder(*newParent)) throw DesktopError::encryptionRequired();
            return;
        }
        // Plain writes (PUT, MOVE) meet the file server's encryption-policy gate.
        if (*required) throw DesktopError::encryptionRequired();
        return;
    }
    const std::optional<RemoteItem> stored = services_.mapping->item(change.identifier);
    if (!stored) return;
    const std::optional<bool> required = knownEncryptionPolicy(stop);
    if (!required) return;
    if (isEncrypted(*stored) && !*required) throw E2EEError::paused();
    // A plain DELETE meets the policy gate too.
    if (!isEncrypted(*stored) && *required) throw DesktopError::encryptionRequired();
}

std::optional<fp::Error> FileProviderExtension::refusalOf(const fp::ProposedChange& change, std::stop_token stop) {
    try {
        refuseChange(change, stop);
    } catch (const InvalidItemNameError& refused) {
        // A name no folder of the service takes: an invalid argument to the
        // call that proposed it, not a refusal of the account.
        return fp::Error{fp::kCocoaErrorDomain, fp::CocoaErrorCode::fileWriteInvalidFileName,
                         fp::ErrorUserInfo{refused.what(), nullptr}};
    } catch (...) {
        return extensionError(std::current_exception());
    }
    return std::nullopt;
}

void FileProviderExtension::refreshRequested(const fp::ItemId&) {
    // Every container: an encrypted item anywhere may be shown at the root.
    if (const std::shared_ptr<EncryptedDriveService> service = encryption()) service->refreshRequested();
}

RemoteItem FileProviderExtension::createItem(const fp::Item& itemTemplate,
                                             const std::optional<std::filesystem::path>& contents,
                                             RemoteItem& parent, std::stop_token stop) {
    const std::string name = itemTemplate.filename();
    checkItemName(name);
    parent = resolveParent(itemTemplate.parentItemIdentifier(), stop);
    const bool isFolder = itemTemplate.isFolder();
    const std::optional<Date> modified = templateAttributes(itemTemplate, contents);

    if (isEncryptionRequired(stop)) {
        auto token = services_.uploads->beginUpload();
        try {
            RemoteItem created =
                encryption()->createEncryptedItem(name, parent, isFolder, contents, modified, stop,
                                                  itemTemplate.itemIdentifier());
            token->finish();
            return created;
        } catch (const E2EEError& error) {
            token->finish();
            if (error.kind() == E2EEError::Case::conflict) {
                throwIfEncryptedNameInUse(*encryption(), parent, name, {}, stop);
            }
            throw;
        } catch (...) {
            token->finish();
            throw;
        }
    }
    // A plain item is never created inside an encrypted folder.
    if (isEncrypted(parent)) throw E2EEError::paused();

    const std::string path = childPath(parent, name);
    FileServer& server = *services_.server;
    // An upload answers with the item as the server describes it now; a
    // folder or an empty file is asked for.
    std::optional<RemoteItem> uploaded;
    if (isFolder) {
        refuseOverwrite(name, parent, [&] { server.createFolder(path, stop); });
    } else if (contents) {
        refuseOverwrite(name, parent, [&] {
            uploaded = server.uploadFile(*contents, path, modified, FileServer::UploadMode::createOnly, {}, stop);
        });
    } else {
        refuseOverwrite(name, parent, [&] { server.createEmptyFile(path, stop); });
    }
    RemoteItem created = uploaded ? *uploaded : server.fetchItem(path, parent.id, stop);
    created.parentID = parent.id;
    services_.mapping->upsert(created);
    return created;
}

fp::ProgressPtr FileProviderExtension::create(fp::ItemPtr itemTemplate, fp::ItemFields fields,
                                              std::optional<std::filesystem::path> contents, WriteCompletion done) {
    auto progress = fp::Progress::make(kWriteProgressUnits);
    auto self = shared_from_this();
    bool queued = submit([self, itemTemplate, fields, contents, progress, done](std::stop_token poolStop) {
        const RequestStop request(poolStop, *progress);
        const std::stop_token stop = request.token();
        RemoteItem parent;
        std::optional<RemoteItem> created;
        std::exception_ptr failure;
        try {
            created = self->createItem(*itemTemplate, contents, parent, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const std::string where =
                self->pathInFolder(itemTemplate->parentItemIdentifier(), itemTemplate->filename());
            done(nullptr, fields, false, reportFailure(changesLogger(), "Create", where, failure));
            return;
        }
        progress->setCompletedUnitCount(kWriteProgressUnits);
        done(FileProviderItem::make(*created), 0, false, std::nullopt);
        self->signalParent(parent.id);
        self->scheduleAutomaticLocalCleanup(*created);
    });
    if (!queued) done(nullptr, fields, false, fp::Error::userCancelled());
    return progress;
}

RemoteItem FileProviderExtension::modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                             const std::optional<std::filesystem::path>& contents,
                                             std::string& oldParentID, RemoteItem& newParent, std::stop_token stop) {
    const fp::ItemId identifier = item.itemIdentifier();
    auto stored = storedItem(identifier, stop);
    if (!stored) throw DesktopError::missingItem(identifier);
    oldParentID = stored->parentID;
    newParent = resolveParent(item.parentItemIdentifier(), stop);
    const std::string newName = item.filename();
    // A change of letter case is a rename too.
    const bool renamed = newName != stored->name;
    if (renamed) checkItemName(newName);

    if (isEncrypted(*stored)) {
        const std::optional<Date> modified = templateAttributes(item, contents);
        const bool baseVersionMatches = fileProviderItemVersion(*stored) == baseVersion;
        auto token = services_.uploads->beginUpload();
        try {
            RemoteItem result = encryption()->modifyEncryptedItem(*stored, newParent, newName, contents,
                                                                          modified, baseVersionMatches, stop);
            token->finish();
            return result;
        } catch (const E2EEVersionConflict&) {
            token->finish();
            throw;
        } catch (const E2EEError& error) {
            token->finish();
            if (error.kind() != E2EEError::Case::conflict) throw;
            settleEncryptedConflict(*encryption(), *stored, newParent, newName, renamed || newParent.id != stored->parentID,
                                    stop);
            // This device's own refusal (another commit of the change still
            // runs, the file changed while it was sealed): a failure of the
            // moment, tried again later, never a refusal of the account.
            throw std::runtime_error(error.errorDescription());
        } catch (...) {
            token->finish();
            throw;
        }
    }

    FileServer& server = *services_.server;
    const bool moved = newParent.id != oldParentID;
    // New contents replace only the version the system saw: another
    // device's save since is a version conflict, never overwritten.
    const std::string expected = expectedEtag(baseVersion);
    if (!renamed && !moved) {
        if (!contents) return *stored;
        try {
            return refuseStaleVersion(stored->path, [&] {
                return server.uploadFile(*contents, stored->path, templateAttributes(item, contents),
                                         FileServer::UploadMode::replace, expected, stop);
            });
        } catch (const VersionConflictError&) {
            // No version at all: the file was removed on the server (an edit
            // against a removal), which is the item missing, as for an
            // encrypted one.
            if (!serverHolds(server, stored->path, stored->parentID, stop)) throw DesktopError::missingItem(identifier);
            throw;
        }
    }
    // A name taken on the server (by an item not listed yet) is a name
    // collision. A move alone loses nothing whatever the contents are now;
    // one with new contents is made only at the version they replace (a
    // 412 then is a taken name when the new place is taken, else the version).
    RemoteItem result;
    try {
        if (!contents || expected.empty()) {
            result = refuseMoveOver(newName, [&] { return server.moveItem(*stored, newParent, newName, {}, stop); });
        } else {
            try {
                result = server.moveItem(*stored, newParent, newName, expected, stop);
            } catch (const DesktopError& error) {
                if (error.kind() != DesktopError::Kind::server || error.status() != 412) throw;
                if (serverHolds(server, childPath(newParent, newName), newParent.id, stop)) {
                    throw NameCollisionError(newName);
                }
                throw VersionConflictError(stored->path);
            }
        }
    } catch (const DesktopError& error) {
        // Nothing at the path this device knows it by: removed on another
        // device, which is the item missing. No folder at the new place
        // (409): removed on another device, which is the new parent missing.
        if (error.kind() == DesktopError::Kind::server && error.status() == 404) throw DesktopError::missingItem(identifier);
        if (error.kind() == DesktopError::Kind::server && error.status() == 409) {
            throw DesktopError::missingItem(newParent.id);
        }
        throw;
    }
    if (contents) {
        // The new contents go to the new place, after the move, over the
        // version the move found there.
        result = refuseStaleVersion(result.path, [&] {
            return server.uploadFile(*contents, result.path, templateAttributes(item, contents),
                                     FileServer::UploadMode::replace, OcisClient::conditionalEtag(result.etag),
                                     stop);
        });
    }
    return result;
}

fp::ProgressPtr FileProviderExtension::modify(fp::ItemPtr item, fp::ItemVersion baseVersion,
                                              fp::ItemFields changedFields,
                                              std::optional<std::filesystem::path> contents, WriteCompletion done) {
    auto progress = fp::Progress::make(kWriteProgressUnits);
    auto self = shared_from_this();
    bool queued = submit([self, item, baseVersion, changedFields, contents, progress, done](std::stop_token poolStop) {
        const RequestStop request(poolStop, *progress);
        const std::stop_token stop = request.token();
        std::string oldParentID;
        RemoteItem newParent;
        std::optional<RemoteItem> result;
        std::exception_ptr failure;
        try {
            result = self->modifyItem(*item, baseVersion, contents, oldParentID, newParent, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            done(nullptr, changedFields, false,
                 reportFailure(changesLogger(), "Modify", self->pathOf(item->itemIdentifier()), failure));
            return;
        }
        progress->setCompletedUnitCount(kWriteProgressUnits);
        done(FileProviderItem::make(*result), 0, false, std::nullopt);
        // Both folders are signalled, the same one twice when nothing moved.
        self->signalParent(oldParentID);
        self->signalParent(newParent.id);
        if (contents) self->scheduleAutomaticLocalCleanup(*result);
    });
    if (!queued) done(nullptr, changedFields, false, fp::Error::userCancelled());
    return progress;
}

fp::ProgressPtr FileProviderExtension::remove(const fp::ItemId& identifier, fp::ItemVersion baseVersion,
                                              Completion done) {
    auto progress = fp::Progress::make(1);
    auto self = shared_from_this();
    bool queued = submit([self, identifier, baseVersion, progress, done](std::stop_token poolStop) {
        const RequestStop request(poolStop, *progress);
        const std::stop_token stop = request.token();
        std::optional<RemoteItem> stored;
        std::exception_ptr failure;
        try {
            stored = self->storedItem(identifier, stop);
            if (!stored) throw DesktopError::missingItem(identifier);
            // An item is deleted only in the version the system saw (an
            // encrypted one also in one this device made since): the
            // encryption client holds the version it names against the
            // node's current one, a plain file's DELETE carries it in
            // "If-Match". A folder goes only with what this device listed.
            RemoteItem seen = *stored;
            if (fileProviderItemVersion(*stored) != baseVersion) {
                seen.etag = etagOfItemVersion(baseVersion);
                // No version of an encrypted item at all.
                if (isEncrypted(*stored) && seen.etag.empty()) throw E2EEVersionConflict();
            }
            refuseStaleVersion(stored->path, [&] {
                self->services_.server->deleteItem(seen, stop);
                return 0;
            });
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            done(reportFailure(changesLogger(), "Delete", stored ? stored->path : identifier, failure));
            return;
        }
        progress->setCompletedUnitCount(1);
        done(std::nullopt);
        self->signalParent(stored->parentID);
    });
    if (!queued) done(fp::Error::userCancelled());
    return progress;
}

}  // namespace nimbuscrate
