// Changes of encrypted nodes: folder creates, renames, moves and deletes as
// signed node records, and the mapping rows that follow them.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <unordered_map>
#include <set>
#include <vector>
#include <string>
#include <system_error>

#include "platform/core/AtomicFile.h"
#include "platform/core/Random.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption-client/FileUtilities.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/session/ClashingNames.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {

namespace {

// Whether a snapshot item is removed by a record of its own (not only by
// lying below a removed folder).
bool removedItself(const E2EEJSON& item) {
    return item.member("deleted") == E2EEJSON(true) || item.member("purged") == E2EEJSON(true) ||
           item.member("erased") == E2EEJSON(true);
}

// How many items lie below a folder node, at any depth, that were not
// removed by records of their own (nor below a folder that was) and that
// this device has not seen as they are: no row in the mapping database
// (never listed, never made here) or a row in another folder, or for a file
// a row of another version.
// The folder's removal takes them along without the user ever having seen
// them. The folder itself may be removed already.
std::size_t unseenBelow(const std::vector<E2EEJSON>& items, const E2EEJSON& folder, const std::string& accountId,
                        MappingStore& mappings) {
    std::map<std::string, std::vector<const E2EEJSON*>> children;
    for (const E2EEJSON& item : items) {
        if (!item.isObject() || removedItself(item)) continue;
        const std::string* parent = item.member("parentId").stringValue();
        if (parent) children[*parent].push_back(&item);
    }
    std::size_t unseen = 0;
    std::vector<std::string> pending;
    if (const std::string* id = folder.stringValue()) pending.push_back(*id);
    std::set<std::string> visited;
    while (!pending.empty()) {
        const std::string parent = std::move(pending.back());
        pending.pop_back();
        if (!visited.insert(parent).second) continue;
        const auto found = children.find(parent);
        if (found == children.end()) continue;
        for (const E2EEJSON* child : found->second) {
            const RemoteItem shown = E2EELibrary::remoteItem(*child, accountId);
            const std::optional<RemoteItem> row = mappings.item(shown.id);
            // Seen where it is now: a row in another folder (an item another
            // device moved in) is no sight of it here.
            if (!row || row->parentID != shown.parentID || (!shown.isDirectory && row->etag != shown.etag)) ++unseen;
            if (shown.isDirectory) pending.push_back(*child->member("nodeId").stringValue());
        }
    }
    return unseen;
}

// Whether a change leaves the node under its parent with its own name.
bool keepsPlace(const E2EEJSON& node, const E2EEJSON& parentId, const std::string& name) {
    return node.member("parentId") == parentId && node.member("name") == E2EEJSON(name);
}

// The node's "generation" as a safe integer (E2EEError::invalid otherwise).
std::int64_t generationOf(const E2EEJSON& node) { return node.member("generation").safeInteger(); }

// The drive a node's next record names: the drive its snapshot item is on.
// Files name it too: one at the top of a drive other than the account's
// primary one has no folder to name it.
E2EEJSON recordDriveId(const E2EEJSON& node) {
    if (node.member("driveId").isString()) return node.member("driveId");
    return nullptr;
}

}  // namespace

std::string E2EEClient::cachedAccountId() const {
    const E2EEJSON account = cachedAccount();
    const std::string* accountId = account.member("accountId").stringValue();
    if (!accountId) throw E2EEError::invalid();
    return *accountId;
}

namespace {

constexpr std::size_t kOwnRecordsKept = 8;

// The notes stored for a node (none when there is no readable file).
E2EEJSON::Array readOwnNotes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        const E2EEJSON stored = E2EEJSON::parse(text);
        if (const E2EEJSON::Array* notes = stored.arrayValue()) return *notes;
    } catch (...) {
        // Unreadable: no notes.
    }
    return {};
}

// What tells one record of a node from another: its generation, parent,
// (plaintext) name and the file revision the node shows with it (none for
// a folder). Two devices' records of one generation may keep the same name
// and parent (one device's new contents, and another's refused ones): only
// the revision tells them apart.
E2EEJSON ownRecordNote(const E2EEJSON& generation, const E2EEJSON& parentId, const std::string& name,
                       const E2EEJSON& revisionId) {
    return E2EEJSON::object(
        {{"generation", generation}, {"parentId", parentId}, {"name", E2EEJSON(name)}, {"revisionId", revisionId}});
}

// The revision a snapshot item shows (null for a folder).
const E2EEJSON& shownRevision(const E2EEJSON& node) { return node.member("entry").member("revisionId"); }

}  // namespace

std::filesystem::path E2EEClient::ownRecordsFile(const E2EEJSON& nodeId) const {
    const std::string* id = nodeId.stringValue();
    if (!id) throw E2EEError::invalid();
    // Node ids come from the service: the file is named by their digest.
    return stateFileURL().parent_path() / "Own" / (E2EECrypto::sha256Base64URL(bytesOf(*id)) + ".json");
}

void E2EEClient::noteOwnNodeRecord(const E2EEJSON& recordValue, const std::string& name, const E2EEJSON& revisionId) {
    const std::filesystem::path file = ownRecordsFile(recordValue.member("nodeId"));
    std::lock_guard lock(ownRecordsMutex_);
    E2EEJSON::Array kept = readOwnNotes(file);
    kept.push_back(ownRecordNote(recordValue.member("generation"), recordValue.member("parentId"), name, revisionId));
    if (kept.size() > kOwnRecordsKept) kept.erase(kept.begin(), kept.end() - kOwnRecordsKept);
    std::filesystem::create_directories(file.parent_path());
    writeFileAtomically(file, bytesOf(E2EEJSON::array(kept).canonicalString()), 0600, FileSync::unsynced);
}

bool E2EEClient::isOwnNodeRecord(const E2EEJSON& node) const {
    std::filesystem::path file;
    try {
        file = ownRecordsFile(node.member("nodeId"));
    } catch (const E2EEError&) {
        return false;
    }
    const std::string* name = node.member("name").stringValue();
    if (!name) return false;
    const E2EEJSON shown = ownRecordNote(node.member("generation"), node.member("parentId"), *name, shownRevision(node));
    std::lock_guard lock(ownRecordsMutex_);
    for (const E2EEJSON& note : readOwnNotes(file)) {
        if (note == shown) return true;
    }
    return false;
}

void E2EEClient::sendNodeRecord(const E2EEJSON& keys, const E2EEJSON& record, const std::string& name,
                                std::stop_token stop, const E2EEJSON* current) {
    // A node record keeps the revision the node showed before it.
    noteOwnNodeRecord(record.member("value"), name, current ? shownRevision(*current) : E2EEJSON(nullptr));
    // The reply says nothing the next refresh does not show.
    try {
        requestJSON("e2ee/nodes", "POST", record, {}, kRequestTimeoutSeconds, stop);
    } catch (const E2EEError& error) {
        // Refused for its generation: another device's record came first.
        if (error.kind() != E2EEError::Case::conflict) throw;
        throw E2EEVersionConflict();
    }
    // A folder that was there before takes its whole subtree along: the
    // next refresh shows where everything below it went.
    const bool movesSubtree = current && !(current->member("kind") == E2EEJSON("file"));
    updateStateFile(record, false, movesSubtree);
    if (!movesSubtree && !showOwnNodeRecord(keys, record, current)) invalidateSnapshot();
}

RemoteItem E2EEClient::createEncryptedItem(const std::string& name, const RemoteItem& parent, bool isDirectory,
                                           const std::optional<std::filesystem::path>& contents,
                                           std::optional<Date> modified, std::stop_token stop,
                                           const std::string& creator) {
    const RemoteItem created = createNode(name, parent, isDirectory, contents, modified, stop, creator);
    if (created.name == name) return created;
    // Another item took the name while this one was made, and this one is
    // shown under a derived name: that becomes its own name.
    try {
        return changeEncryptedItem(created, parent, created.name, std::nullopt, std::nullopt, true, stop,
                                   ShownName::becomesOwn);
    } catch (const E2EEError&) {
        logger().notice("A new item shown under a derived name (another has its name) could not be renamed to it");
    } catch (const DesktopError&) {
        logger().notice("A new item shown under a derived name (another has its name) could not be renamed to it");
    }
    return created;
}

RemoteItem E2EEClient::createNode(const std::string& name, const RemoteItem& parent, bool isDirectory,
                                  const std::optional<std::filesystem::path>& contents, std::optional<Date> modified,
                                  std::stop_token stop, const std::string& creator) {
    // The account is read once, here (a create was asked whether encryption
    // is required just before, so a load under way serves): the refresh and
    // the commit below go on from this load.
    const std::string sessionID = currentSessionID();
    const E2EEJSON keys = ensureWritableForCreate(stop);
    // The snapshot shows this device's own changes as they are accepted:
    // it is read again only after the throttle window (the service refuses
    // a record on top of a generation it no longer holds).
    refreshLoaded(false, stop);

    const LookupView view = lookupView();
    const E2EENodeLookup lookup = view.lookup();
    const E2EEJSON parentId = lookup.parseEncryptedIdentifier(parent);
    if (!(parentId == E2EEJSON("root"))) lookup.nodeRecord(parent);
    lookup.ensureParentCanHold(parentId, nullptr);

    if (!isDirectory) {
        if (contents) {
            return commitWithKeys(sessionID, keys, *contents, name, parentId, std::nullopt, modified, std::nullopt,
                                  true, stop, creator);
        }
        // A file without contents is an empty revision; its temporary file
        // goes whatever the commit does.
        const std::filesystem::path empty = std::filesystem::temp_directory_path() / Uuid::random().upperString();
        struct Remover {
            std::filesystem::path path;
            ~Remover() { removeItemIfPresent(path); }
        } remover{empty};
        {
            std::ofstream file(empty, std::ios::binary | std::ios::trunc);
            if (!file) throw std::filesystem::filesystem_error("cannot create the empty file", empty,
                                                               std::make_error_code(std::errc::io_error));
        }
        return commitWithKeys(sessionID, keys, empty, name, parentId, std::nullopt, modified, std::nullopt, true, stop,
                              creator);
    }

    lookup.ensureNameAvailable(name, parentId, nullptr);
    const DriveSelection drive = lookup.verifiedDrive();
    const E2EEJSON nodeId(Uuid::random().lowerString());
    const E2EEJSON record =
        E2EECrypto::makeNodeRecord(keys, nodeId, "folder", parentId, 1, false, name, E2EEJSON(drive.id));
    sendNodeRecord(keys, record, name, stop, nullptr);
    return recordNodeChange(record.member("value").member("nodeId"), stop);
}

RemoteItem E2EEClient::modifyEncryptedItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                                           const std::optional<std::filesystem::path>& contents,
                                           std::optional<Date> modified, bool baseVersionMatches,
                                           std::stop_token stop) {
    try {
        return changeEncryptedItem(item, parent, name, contents, modified, baseVersionMatches, stop,
                                   ShownName::keepsOwn);
    } catch (const E2EEVersionConflict&) {
        // Judged against the library as last read (a few seconds old at
        // most): read again, an item another device removed answers as
        // missing (the edit comes back as a new item), not as a conflict.
        refreshSnapshot(true, stop);
        lookupView().lookup().nodeRecord(item);
        throw;
    }
}

RemoteItem E2EEClient::changeEncryptedItem(const RemoteItem& item, const RemoteItem& parent, const std::string& asked,
                                           const std::optional<std::filesystem::path>& contents,
                                           std::optional<Date> modified, bool baseVersionMatches,
                                           std::stop_token stop, ShownName derivedName) {
    const std::string sessionID = currentSessionID();
    const E2EEJSON keys = ensureWritable(stop);
    refreshLoaded(false, stop);  // as for a create

    const LookupView view = lookupView();
    const E2EENodeLookup lookup = view.lookup();
    const E2EEJSON node = lookup.nodeRecord(item);
    const std::string accountId = cachedAccountId();
    const RemoteItem current = E2EELibrary::remoteItem(node, accountId);

    // A change made against an older state of the node than this device's
    // own latest record of it (whose answer never came) goes on top of it.
    const bool ownSince = (!baseVersionMatches || item.etag != current.etag) && isOwnNodeRecord(node);
    if (ownSince) baseVersionMatches = true;
    const RemoteItem& base = ownSince ? current : item;
    // A rename or move made against an older state of the node would undo
    // what another device did since; new contents are judged by the commit.
    if (!contents && (!baseVersionMatches || base.etag != current.etag)) throw E2EEVersionConflict();

    const E2EEJSON parentId = lookup.parseEncryptedIdentifier(parent);
    if (!(parentId == E2EEJSON("root"))) lookup.nodeRecord(parent);
    lookup.ensureParentCanHold(parentId, node.member("nodeId"));
    // Beside another item of its name it shows under a derived name, which
    // the system then names in every change of it (a save, say): in its own
    // folder that is its own name, not a new one. So is a derived name it
    // showed under before the clash ended elsewhere.
    const bool askedShownName = derivedName == ShownName::keepsOwn && node.member("parentId") == parentId &&
                                isClashFreeNameOf(current, asked);
    const std::string& name = askedShownName ? current.name : asked;
    // A node that stays where it is under its own name takes no name from
    // anyone, even while a sibling has that name too (see shownItem).
    if (!keepsPlace(node, parentId, name)) lookup.ensureNameAvailable(name, parentId, node.member("nodeId"));

    if (contents) {
        return commitWithKeys(sessionID, keys, *contents, name, parentId, node, modified, base.etag, baseVersionMatches,
                              stop);
    }

    const std::int64_t generation = generationOf(node);
    if (generation >= E2EEJSON::kMaxSafeInteger) throw E2EEError::invalid();
    const E2EEJSON record = E2EECrypto::makeNodeRecord(keys, node.member("nodeId"), node.member("kind"), parentId,
                                                       generation + 1, false, name, recordDriveId(node));
    sendNodeRecord(keys, record, name, stop, &node);
    return recordNodeChange(node.member("nodeId"), stop);
}

void E2EEClient::deleteEncryptedItem(const RemoteItem& item, std::stop_token stop) {
    const E2EEJSON keys = ensureWritable(stop);
    // As for a create; but a folder takes along what is in it: what another
    // device put there just now must show before that is judged.
    refreshLoaded(item.isDirectory, stop);

    const LookupView view = lookupView();
    const E2EEJSON node = view.lookup().nodeRecord(item);
    const RemoteItem current = E2EELibrary::remoteItem(node, cachedAccountId());
    // Removed in a version older than this device's own latest record of
    // the node: that record is this device's, so nothing of another goes.
    if (item.etag != current.etag && !isOwnNodeRecord(node)) throw E2EEVersionConflict();
    // A folder goes with everything in it: never with items another device
    // put there that this device has not listed (nor a version of a file it
    // has not seen). Those are kept; the caller lists the folder again.
    if (node.member("kind") == E2EEJSON("folder")) {
        const std::size_t unseen = unseenBelow(*view.items, node.member("nodeId"), cachedAccountId(), services_.mappings);
        if (unseen > 0) {
            logger().notice("A folder's removal was refused: " + std::to_string(unseen) +
                            " item(s) in it were never listed on this device");
            throw E2EEVersionConflict();
        }
    }

    const E2EEJSON record = sendRemovedFlag(keys, node, true, stop);
    // What this device has seen below the folder is told by its rows: they
    // go only once the removal holds.
    if (node.member("kind") == E2EEJSON("folder")) keepWhatCameMeanwhile(keys, record.member("value"), stop);
    services_.mappings.deleteItem(item.id);
}

E2EEJSON E2EEClient::sendRemovedFlag(const E2EEJSON& keys, const E2EEJSON& node, bool removed,
                                     std::stop_token stop) {
    const std::int64_t generation = generationOf(node);
    if (generation >= E2EEJSON::kMaxSafeInteger) throw E2EEError::invalid();
    const std::string* name = node.member("name").stringValue();
    if (!name) throw E2EEError::invalid();
    // The record keeps everything of the node but its generation and the
    // deleted flag.
    E2EEJSON record = E2EECrypto::makeNodeRecord(keys, node.member("nodeId"), node.member("kind"),
                                                 node.member("parentId"), generation + 1, removed, *name,
                                                 recordDriveId(node));
    sendNodeRecord(keys, record, *name, stop, &node);
    return record;
}

void E2EEClient::keepWhatCameMeanwhile(const E2EEJSON& keys, const E2EEJSON& removal, std::stop_token stop) {
    // Another device may have put an item in the folder after it was
    // judged above and before its removal arrived: the removal would take
    // it along unseen. Read again; if so, the folder comes back.
    refreshSnapshot(true, stop);
    const LookupView view = lookupView();
    const E2EEJSON& nodeId = removal.member("nodeId");
    const std::size_t unseen = unseenBelow(*view.items, nodeId, cachedAccountId(), services_.mappings);
    if (unseen == 0) return;
    for (const E2EEJSON& item : *view.items) {
        if (!item.isObject() || !(item.member("nodeId") == nodeId)) continue;
        // Only the removal sent here: a later record of the folder is
        // another device's, which holds.
        if (!(item.member("generation") == removal.member("generation")) || !removedItself(item)) break;
        logger().notice("A folder's removal was undone: " + std::to_string(unseen) +
                        " item(s) another device put in it meanwhile were never listed on this device");
        try {
            sendRemovedFlag(keys, item, false, stop);
        } catch (const E2EEVersionConflict&) {
            // Another device brought it back first.
        }
        break;
    }
    throw E2EEVersionConflict();
}

bool E2EEClient::keepStrandedOwnItems(const LookupView& view, std::stop_token stop) {
    // Each snapshot is looked through once, not at every listing of it.
    const auto sameSnapshot = [&] {
        return !strandedScanned_.owner_before(view.items) && !view.items.owner_before(strandedScanned_);
    };
    {
        std::lock_guard lock(mutex_);
        if (sameSnapshot()) return false;
    }
    // Stranded: not removed itself, below a removed folder. Rare: a folder
    // is removed after what is in it, which each goes by a record of its own.
    std::unordered_map<std::string, const E2EEJSON*> folders;
    std::vector<const E2EEJSON*> stranded;
    for (const E2EEJSON& item : *view.items) {
        if (!item.isObject()) continue;
        const std::string* nodeId = item.member("nodeId").stringValue();
        if (!nodeId) continue;
        if (item.member("kind") == E2EEJSON("folder")) folders.emplace(*nodeId, &item);
        if (item.member("effectiveDeleted") == E2EEJSON(true) && !removedItself(item)) stranded.push_back(&item);
    }
    if (stranded.empty()) {
        std::lock_guard lock(mutex_);
        strandedScanned_ = view.items;
        return false;
    }

    // The removed folders to bring back, outermost first.
    std::vector<const E2EEJSON*> restore;
    std::set<const E2EEJSON*> chosen;
    std::vector<std::string> lookedAt;
    for (const E2EEJSON* item : stranded) {
        const std::string key = *item->member("nodeId").stringValue() + ":" + item->member("generation").canonicalString();
        {
            std::lock_guard lock(mutex_);
            if (strandedLookedAt_.contains(key)) continue;
        }
        lookedAt.push_back(key);
        // Only the records this device sent: another device's are its own
        // to bring back, and one this device's removal took along was seen.
        if (!isOwnNodeRecord(*item)) continue;
        std::vector<const E2EEJSON*> removed;
        bool removedHere = false;
        bool lost = false;
        const std::string* parent = item->member("parentId").stringValue();
        for (std::size_t depth = 0; parent && *parent != "root" && depth < folders.size(); ++depth) {
            const auto found = folders.find(*parent);
            if (found == folders.end()) break;
            const E2EEJSON& folder = *found->second;
            if (folder.member("purged") == E2EEJSON(true) || folder.member("erased") == E2EEJSON(true)) lost = true;
            if (removedItself(folder)) {
                removed.push_back(&folder);
                removedHere = removedHere || isOwnNodeRecord(folder);
            }
            parent = folder.member("parentId").stringValue();
        }
        if (removedHere || lost) continue;
        for (auto folder = removed.rbegin(); folder != removed.rend(); ++folder) {
            if (chosen.insert(*folder).second) restore.push_back(*folder);
        }
    }
    if (!restore.empty()) {
        const E2EEJSON keys = ensureWritable(stop);
        for (const E2EEJSON* folder : restore) {
            logger().notice("A folder another device removed is kept: it held items this device had just put there");
            try {
                sendRemovedFlag(keys, *folder, false, stop);
            } catch (const E2EEVersionConflict&) {
                // Another record of it came first (brought back elsewhere too).
            }
        }
    }
    std::lock_guard lock(mutex_);
    strandedLookedAt_.insert(lookedAt.begin(), lookedAt.end());
    strandedScanned_ = view.items;
    return !restore.empty();
}

RemoteItem E2EEClient::recordNodeChange(const E2EEJSON& nodeId, std::stop_token stop) {
    if (std::optional<RemoteItem> own = shownOwnItem(nodeId)) {
        services_.mappings.upsert(*own);
        return *own;
    }
    refreshSnapshot(true, stop);
    const LookupView view = lookupView();
    for (const E2EEJSON& node : *view.items) {
        if (!(node.member("nodeId") == nodeId)) continue;
        const E2EEJSON& deleted = node.member("effectiveDeleted");
        if (deleted.isBool() && deleted.boolValue()) continue;
        const std::string* accountId = view.account.member("accountId").stringValue();
        if (!accountId) throw E2EEError::invalid();
        const RemoteItem item = shownItem(view, node, *accountId);
        services_.mappings.upsert(item);
        return item;
    }
    throw E2EEError::history();
}

}  // namespace nimbuscrate
