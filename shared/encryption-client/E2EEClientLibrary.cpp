// The encrypted library: paged listings, the snapshot and its state file,
// and the listing of encrypted children.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <map>
#include <mutex>
#include <utility>
#include <string>

#include "shared/encryption-client/E2EEClient.h"
#include "platform/core/CancellationError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/session/ClashingNames.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {

namespace {

// A path with its last part `own` replaced by `shown` (unchanged when it
// does not end so).
std::string replacedPathEnd(const std::string& path, const std::string& own, const std::string& shown) {
    const std::string end = "/" + own;
    if (!path.ends_with(end)) return path;
    return path.substr(0, path.size() - end.size()) + "/" + shown;
}

// A path below `own` moved below `shown` (unchanged when it is not below it).
std::string replacedPathStart(const std::string& path, const std::string& own, const std::string& shown) {
    if (!path.starts_with(own + "/")) return path;
    return shown + path.substr(own.size());
}

}  // namespace

std::string E2EEClient::encodedCursor(std::string_view cursor) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(cursor.size() * 3);
    for (const char c : cursor) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0f];
        }
    }
    return encoded;
}

std::vector<E2EEJSON> E2EEClient::fetchAllPages(std::string_view collection, std::stop_token stop) const {
    std::vector<E2EEJSON> records;
    std::set<std::string> seen;
    std::string cursor;
    std::map<std::string, ListedPage> pages;
    // The pages read this time replace those of the collection kept before.
    const std::string prefix = "e2ee/" + std::string(collection) + "?";
    struct Keep {
        const E2EEClient& client;
        const std::string& prefix;
        std::map<std::string, ListedPage>& pages;
        bool complete = false;
        ~Keep() {
            if (!complete) return;
            std::lock_guard lock(client.pagesMutex_);
            std::erase_if(client.listedPages_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
            client.listedPages_.merge(pages);
        }
    } keep{*this, prefix, pages};
    for (;;) {
        const std::string path = prefix + "after=" + encodedCursor(cursor);
        const Bytes body = requestBytes(path, "GET", std::nullopt, {}, kRequestTimeoutSeconds, stop);
        const std::string digest = E2EECrypto::sha256Base64URL(body);
        E2EEJSON reply;
        {
            std::lock_guard lock(pagesMutex_);
            const auto known = listedPages_.find(path);
            if (known != listedPages_.end() && known->second.digest == digest) reply = known->second.reply;
        }
        if (reply.isNull()) {
            reply = body.empty() ? E2EEJSON::object()
                                 : E2EEJSON::parse(std::string_view(reinterpret_cast<const char*>(body.data()),
                                                                    body.size()));
        }
        pages.insert_or_assign(path, ListedPage{digest, reply});
        const std::string page =
            "page " + std::to_string(pages.size()) + " of the " + std::string(collection) + " listing";
        const E2EEJSON::Array* items = reply.member("items").arrayValue();
        if (!items) throw E2EEError::invalid().withDetail(page + " has no items");
        if (items->size() > kMaxPageRecords) {
            throw E2EEError::invalid().withDetail(page + " holds " + std::to_string(items->size()) + " records, over " +
                                                  std::to_string(kMaxPageRecords));
        }
        records.insert(records.end(), items->begin(), items->end());
        const std::string* next = reply.member("next").stringValue();
        if (!next) throw E2EEError::invalid().withDetail(page + " has no next cursor");
        // A server that repeats a cursor would keep the listing going forever.
        if (!next->empty() && !seen.insert(*next).second) {
            throw E2EEError::invalid().withDetail(page + " names a cursor it named before");
        }
        if (records.size() > kMaxListingRecords) {
            throw E2EEError::invalid().withDetail("the " + std::string(collection) + " listing holds over " +
                                                  std::to_string(kMaxListingRecords) + " records");
        }
        if (next->empty()) {
            keep.complete = true;
            return records;
        }
        cursor = *next;
    }
}

std::filesystem::path E2EEClient::stateFileURL() const {
    return stateFile_.url(cachedAccount().member("accountId"));
}

void E2EEClient::updateStateFile(const E2EEJSON& record, bool file, bool reload) {
    stateFile_.update(cachedAccount().member("accountId"), record, file);
    if (reload) invalidateSnapshot();
}

void E2EEClient::invalidateSnapshot() {
    std::lock_guard lock(mutex_);
    loadedAt_ = -std::numeric_limits<double>::infinity();
    ++invalidations_;
}

void E2EEClient::refreshSnapshot(bool force, std::stop_token stop) {
    loadAccount(stop);
    refreshLoaded(force, stop);
}

void E2EEClient::refreshLoaded(bool force, std::stop_token stop) {
    const std::string sessionID = currentSessionID();
    bool mayShare = !force;
    {
        std::lock_guard lock(mutex_);
        if (ownerSession_ != sessionID) throw E2EEError::sessionChanged();
        if (!force && services_.clock.monotonicSeconds() - loadedAt_ < kRefreshIntervalSeconds) return;
        // After a change of this client's own (or before the first read), a
        // refresh under way may have read the pages before it: only one that
        // begins later shows it.
        if (loadedAt_ == -std::numeric_limits<double>::infinity()) mayShare = false;
    }
    refreshes_.run(sessionID, mayShare, stop, [&](std::stop_token runStop) { readSnapshot(sessionID, runStop); });
}

void E2EEClient::refreshRequested() {
    std::lock_guard lock(mutex_);
    loadedAt_ = -std::numeric_limits<double>::infinity();
    ++invalidations_;
}

std::size_t E2EEClient::waitingCalls() const { return refreshes_.waiters() + accountLoads_.waiters(); }

void E2EEClient::readSnapshot(const std::string& sessionID, std::stop_token stop) {
    E2EEJSON account;
    std::uint64_t invalidations = 0;
    std::int64_t firstRead = 0;
    {
        std::lock_guard lock(mutex_);
        if (ownerSession_ != sessionID) throw E2EEError::sessionChanged();
        account = account_;
        invalidations = invalidations_;
        if (firstReadAt_ == 0) firstReadAt_ = static_cast<std::int64_t>(services_.clock.now().unixSeconds() * 1000);
        firstRead = firstReadAt_;
    }
    const E2EEJSON keys = unlockedKeyRecord();
    // Own records accepted from here on may be missing from the listings.
    const std::uint64_t ownWrites = stateFile_.ownWrites();
    const std::vector<E2EEJSON> files = fetchAllPages("files", stop);
    const std::vector<E2EEJSON> nodes = fetchAllPages("nodes", stop);
    throwIfCancelled(stop);

    // The build opens and verifies every record; it runs on this thread
    // (and its helpers) with the mutex free, so other calls go on meanwhile.
    std::string refusal;
    E2EELibrary::Snapshot snapshot = [&] {
        try {
            return E2EELibrary::snapshot(keys, files, nodes, account, services_.snapshotThreads, &openedRecords_,
                                         &refusal);
        } catch (const E2EEError& error) {
            if (refusal.empty()) throw;
            logRefusal(refusal, files, nodes);
            throw error.withDetail(refusal);
        } catch (...) {
            if (!refusal.empty()) logRefusal(refusal, files, nodes);
            throw;
        }
    }();
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();

    // Rollback check against every receipt accepted before, then the file
    // holds this snapshot's receipts.
    stateFile_.accept(account.member("accountId"), snapshot.receipts, ownWrites);
    // Folders carry no time of their own: they show the newest of what lies
    // in them (see assignFolderTimes); a library without any file time
    // shows when this session first read it, never the epoch.
    E2EELibrary::assignFolderTimes(snapshot.items, firstRead);

    auto items = std::make_shared<const std::vector<E2EEJSON>>(std::move(snapshot.items));
    auto index = std::make_shared<const E2EENodeLookup::Index>(*items);
    std::lock_guard lock(mutex_);
    if (ownerSession_ != sessionID) throw E2EEError::sessionChanged();
    items_ = std::move(items);
    itemsIndex_ = std::move(index);
    // The listings show every own change accepted before they were read.
    ownItems_ = ownItems_->after(ownWrites);
    // A change recorded while this refresh ran may be missing from it: the
    // next refresh reloads then.
    if (invalidations_ == invalidations) loadedAt_ = services_.clock.monotonicSeconds();
}

void E2EEClient::logRefusal(const std::string& refusal, const std::vector<E2EEJSON>& files,
                            const std::vector<E2EEJSON>& nodes) const {
    // The library as listed, in one digest: the same refusal of the same
    // listings is logged once, until either changes.
    std::string listed;
    for (const auto* records : {&files, &nodes}) {
        for (const E2EEJSON& record : *records) {
            listed += E2EECrypto::sha256Base64URL(bytesOf(record.canonicalString()));
        }
        listed += '|';
    }
    const std::string seen = refusal + "\n" + E2EECrypto::sha256Base64URL(bytesOf(listed));
    bool repeated = false;
    {
        std::lock_guard lock(mutex_);
        repeated = lastRefusal_ == seen;
        lastRefusal_ = seen;
    }
    if (repeated) {
        logger().debug("The encrypted library was refused again, unchanged: " + refusal);
    } else {
        logger().error("The encrypted library was refused: " + refusal);
    }
}

E2EEClient::LookupView E2EEClient::lookupView() const {
    const std::optional<DesktopSession> session = services_.credentials.session();
    LookupView view;
    if (session) view.drive = session->drive;
    std::lock_guard lock(mutex_);
    view.account = account_;
    view.items = items_;
    view.index = itemsIndex_;
    view.own = ownItems_;
    return view;
}

DriveSelection E2EEClient::verifiedDrive() const { return lookupView().lookup().verifiedDrive(); }

E2EEJSON E2EEClient::parseEncryptedIdentifier(const RemoteItem& item) const {
    return lookupView().lookup().parseEncryptedIdentifier(item);
}

E2EEJSON E2EEClient::nodeRecord(const RemoteItem& item) const { return lookupView().lookup().nodeRecord(item); }

void E2EEClient::ensureNameAvailable(std::string_view name, const E2EEJSON& parent, const E2EEJSON& excluding) const {
    lookupView().lookup().ensureNameAvailable(name, parent, excluding);
}

std::vector<RemoteItem> E2EEClient::listEncryptedChildren(const RemoteItem& parent, std::stop_token stop) {
    const E2EEJSON account = loadAccount(stop);
    if (account.member("keyRecord").isNull()) {
        // Encryption is not set up: nothing is encrypted yet, unless the
        // account cannot be used before it is.
        const std::string* mode = account.member("mode").stringValue();
        if (account.member("onboardingRequired").boolValue() ||
            (mode && (*mode == "required" || *mode == "write_paused"))) {
            throw E2EEError::setup();
        }
        return {};
    }
    refreshSnapshot(false, stop);
    // What this device put in a folder another device removed at that
    // moment comes back before anything is listed.
    if (keepStrandedOwnItems(lookupView(), stop)) refreshSnapshot(true, stop);

    const LookupView view = lookupView();
    const std::string* accountId = view.account.member("accountId").stringValue();
    if (!accountId) throw E2EEError::invalid();
    const E2EENodeLookup lookup = view.lookup();
    const DriveSelection drive = lookup.verifiedDrive();
    const E2EEJSON key = lookup.parseEncryptedIdentifier(parent);

    std::vector<RemoteItem> children;
    for (const E2EEJSON* item : lookup.shownChildren(drive.id, *key.stringValue())) {
        children.push_back(E2EELibrary::remoteItem(*item, *accountId));
    }
    std::vector<std::string> ownNames;
    for (const RemoteItem& child : children) ownNames.push_back(child.name);
    separateClashingNames(children);
    // Below a folder shown under a derived name, the paths go through that name.
    std::optional<std::pair<std::string, std::string>> folderPath;
    if (!children.empty() && !(key == E2EEJSON("root"))) {
        try {
            const E2EEJSON folder = lookup.nodeRecord(parent);
            const std::string own = E2EELibrary::remoteItem(folder, *accountId).path;
            std::string shown = shownItem(view, folder, *accountId).path;
            if (shown != own) folderPath.emplace(own, std::move(shown));
        } catch (const DesktopError& error) {
            if (error.kind() != DesktopError::Kind::missingItem) throw;
        }
    }
    for (std::size_t index = 0; index < children.size(); ++index) {
        RemoteItem& child = children[index];
        if (folderPath) child.path = replacedPathStart(child.path, folderPath->first, folderPath->second);
        if (child.name != ownNames[index]) child.path = replacedPathEnd(child.path, ownNames[index], child.name);
    }
    return children;
}

std::string E2EEClient::shownName(const LookupView& view, const E2EEJSON& node, const std::string& accountId) {
    const std::string* name = node.member("name").stringValue();
    if (!name) throw E2EEError::invalid();
    const E2EEJSON& parentId = node.member("parentId");
    const E2EEJSON& driveId = node.member("driveId");
    const E2EEJSON& nodeId = node.member("nodeId");
    // The items listed beside it, as a listing of its folder finds them.
    std::vector<const E2EEJSON*> siblings;
    const std::string* folder = parentId.stringValue();
    const std::string* drive = driveId.stringValue();
    if (folder && drive) {
        // Only a sibling of the very same name makes it show another: the
        // folder's children are read only then.
        const E2EENodeLookup lookup = view.lookup();
        if (!lookup.hasOtherChildNamed(*drive, *folder, *name, nodeId)) return *name;
        siblings = lookup.shownChildren(*drive, *folder);
    } else {
        // A folder or drive that is not a string (never so in the library
        // the client builds): every item shown, compared as they are.
        const E2EEJSON sameName(*name);
        bool clash = false;
        view.forEachItem([&](const E2EEJSON& item) {
            if (!item.isObject() || !(item.member("parentId") == parentId) || !(item.member("driveId") == driveId)) {
                return;
            }
            if (item.member("effectiveDeleted").boolValue()) return;
            siblings.push_back(&item);
            clash = clash || (item.member("name") == sameName && !(item.member("nodeId") == nodeId));
        });
        if (!clash) return *name;
    }
    std::vector<RemoteItem> shown;
    for (const E2EEJSON* sibling : siblings) shown.push_back(E2EELibrary::remoteItem(*sibling, accountId));
    separateClashingNames(shown);
    const std::string id = E2EELibrary::remoteItem(node, accountId).id;
    for (const RemoteItem& sibling : shown) {
        if (sibling.id == id) return sibling.name;
    }
    return *name;
}

RemoteItem E2EEClient::shownItem(const LookupView& view, const E2EEJSON& node, const std::string& accountId) {
    RemoteItem shown = E2EELibrary::remoteItem(node, accountId);
    if (!view.items) return shown;
    // Up from the node to the top: the end of its path as its own names
    // make it and as the names shown make it.
    const E2EENodeLookup lookup = view.lookup();
    std::string ownEnd;
    std::string shownEnd;
    E2EEJSON current = node;
    const std::size_t bound = view.items->size() + (view.own ? view.own->size() : 0);
    for (std::size_t depth = 0; depth <= bound; ++depth) {
        const std::string name = shownName(view, current, accountId);
        if (depth == 0) shown.name = name;
        ownEnd = "/" + *current.member("name").stringValue() + ownEnd;
        shownEnd = "/" + name + shownEnd;
        const std::string* parentId = current.member("parentId").stringValue();
        if (!parentId || *parentId == "root") break;
        try {
            current = lookup.nodeRecord("e2ee:" + accountId + ":" + *parentId);
        } catch (const DesktopError&) {
            break;  // not in the selected drive: its path stays the library's
        } catch (const E2EEError&) {
            break;
        }
    }
    if (shownEnd != ownEnd && shown.path.ends_with(ownEnd)) {
        shown.path = shown.path.substr(0, shown.path.size() - ownEnd.size()) + shownEnd;
    }
    return shown;
}

std::optional<RemoteItem> E2EEClient::encryptedItem(const std::string& identifier, std::stop_token stop) {
    if (loadAccount(stop).member("keyRecord").isNull()) return std::nullopt;
    // The snapshot at hand first; an item it lacks may be newer than it.
    for (const bool force : {false, true}) {
        refreshSnapshot(force, stop);
        const LookupView view = lookupView();
        const std::string* accountId = view.account.member("accountId").stringValue();
        if (!accountId) throw E2EEError::invalid();
        try {
            const RemoteItem item = shownItem(view, view.lookup().nodeRecord(identifier), *accountId);
            services_.mappings.upsert(item);
            return item;
        } catch (const DesktopError& error) {
            if (error.kind() != DesktopError::Kind::missingItem) throw;
        }
    }
    return std::nullopt;
}

}  // namespace nimbuscrate
