/*
 * Resolves encrypted item identifiers to snapshot items, and checks a new name or parent before a
 * change, over a span of snapshot items that may have an index built over them and may have this
 * device's own items laid over them. Index is filled in one pass over the items, and lookups use
 * it when it is given; otherwise they scan the items. An own item decides for its node: liveNode
 * asks the own items first, and name checks and listings skip a snapshot item whose node has an
 * own item. nodeRecord and the two ensure checks verify the selected drive, while the listings
 * take a drive id as given.
 */
#include "shared/encryption-client/E2EENodeLookup.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/core/UnicodeText.h"
#include "shared/encryption-client/E2EEOwnItems.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {

// Keys nest by calling this again: key("d1", "p") is "d1\np", and the named_ key of "a.txt" in
// that folder is key("d1\np", "a.txt"), which is "d1\np\na.txt".
std::string E2EENodeLookup::Index::key(const std::string& driveId, std::string_view part) {
    std::string joined = driveId;
    joined += '\n';  // neither a drive id nor a node key holds one
    joined += part;
    return joined;
}

E2EENodeLookup::Index::Index(std::span<const E2EEJSON> items) {
    for (std::size_t position = 0; position < items.size(); ++position) add(position, items[position]);
}

// Every object with a string "nodeId" is recorded by node, even when deleted or without a drive.
// Only live items with a string "driveId" and "parentId" become children.
void E2EENodeLookup::Index::add(std::size_t position, const E2EEJSON& item) {
    if (!item.isObject()) return;
    if (const std::string* nodeId = item.member("nodeId").stringValue()) {
        // For node "n" at positions 3 and 7, nodes_["n"] is 3 and repeatedNodes_["n"] becomes {3,
        // 7}. The first position is copied in when the second appears, so the list always holds
        // every position in item order.
        if (const auto [first, added] = nodes_.try_emplace(*nodeId, position); !added) {
            std::vector<std::size_t>& all = repeatedNodes_[*nodeId];
            if (all.empty()) all.push_back(first->second);
            all.push_back(position);
        }
    }
    if (item.member("effectiveDeleted").boolValue()) return;
    const std::string* driveId = item.member("driveId").stringValue();
    if (!driveId) return;
    if (const std::string* parentId = item.member("parentId").stringValue()) {
        const std::string* name = item.member("name").stringValue();
        std::string folder = key(*driveId, *parentId);
        // A child without a string name is still listed with no clash key, so ensureNameAvailable
        // can refuse its folder as invalid.
        if (name) named_.emplace(key(folder, *name), position);
        children_[std::move(folder)].push_back(
            Child{position, name ? std::optional(nameClashKey(*name)) : std::nullopt});
    }
}

// The span points into the index's own storage, so it must be used before the index is changed
// again.
std::span<const std::size_t> E2EENodeLookup::Index::positionsOf(const std::string& nodeId) const {
    const auto first = nodes_.find(nodeId);
    if (first == nodes_.end()) return {};
    if (const auto all = repeatedNodes_.find(nodeId); all != repeatedNodes_.end()) return all->second;
    return {&first->second, 1};
}

// An empty own set is kept as none, so lookups take the plain index or scan paths.
E2EENodeLookup::E2EENodeLookup(E2EEJSON account, std::span<const E2EEJSON> items,
                               std::optional<DriveSelection> selectedDrive, const Index* index,
                               const E2EEOwnItems* own)
    : account_(std::move(account)),
      items_(items),
      selectedDrive_(std::move(selectedDrive)),
      index_(index),
      own_(own && !own->empty() ? own : nullptr) {}

// A missing "ownedDriveIds" array is treated the same as a drive that is not in it.
DriveSelection E2EENodeLookup::verifiedDrive() const {
    if (!selectedDrive_) throw DesktopError::noNimbuscrateSpace();
    const E2EEJSON::Array* owned = account_.member("ownedDriveIds").arrayValue();
    if (owned) {
        const E2EEJSON wanted(selectedDrive_->id);
        for (const E2EEJSON& id : *owned) {
            if (id.isString() && id == wanted) return *selectedDrive_;
        }
    }
    throw E2EEError::invalid();
}

// With accountId "a1", the identifier "e2ee:a1:n7" gives the node key "n7", and "e2ee:a2:n7" fails
// as encryptionRequired.
E2EEJSON E2EENodeLookup::parseEncryptedIdentifier(std::string_view identifier) const {
    if (identifier == "root") return "root";
    const std::string* accountId = account_.member("accountId").stringValue();
    if (!accountId) throw E2EEError::invalid();
    const std::string prefix = "e2ee:" + *accountId + ":";
    if (!identifier.starts_with(prefix)) throw DesktopError::encryptionRequired();
    const std::string_view nodeId = identifier.substr(prefix.size());
    if (!E2EECrypto::isIdentifier(nodeId)) throw E2EEError::invalid();
    return nodeId;
}

bool E2EENodeLookup::inDrive(const E2EEJSON& item, const DriveSelection& drive) const {
    const E2EEJSON& driveId = item.member("driveId");
    return driveId.isString() && driveId == E2EEJSON(drive.id);
}

// When an own item exists it answers outright: if it is deleted or lies in another drive, the
// result is nullptr, even when a snapshot item is live.
const E2EEJSON* E2EENodeLookup::liveNode(const E2EEJSON& key, const DriveSelection& drive) const {
    if (own_) {
        // The device's own item of the node stands for it, live or not.
        if (const std::string* nodeId = key.stringValue()) {
            if (const E2EEJSON* item = own_->find(*nodeId)) {
                return inDrive(*item, drive) && !item->member("effectiveDeleted").boolValue() ? item : nullptr;
            }
        }
    }
    if (index_) {
        const std::string* nodeId = key.stringValue();
        // A non-string key such as null names no node.
        if (!nodeId) return nullptr;
        // A node with several items is tried in item order, so the first live item in the drive
        // wins, the same result the scan below gives.
        for (const std::size_t position : index_->positionsOf(*nodeId)) {
            const E2EEJSON& item = items_[position];
            if (inDrive(item, drive) && !item.member("effectiveDeleted").boolValue()) return &item;
        }
        return nullptr;
    }
    for (const E2EEJSON& item : items_) {
        if (item.isObject() && item.member("nodeId") == key && inDrive(item, drive) &&
            !item.member("effectiveDeleted").boolValue()) {
            return &item;
        }
    }
    return nullptr;
}

E2EEJSON E2EENodeLookup::nodeRecord(std::string_view identifier) const {
    // The identifier is parsed before the drive is checked, so a malformed identifier reports its
    // own error even when there is no session drive.
    const E2EEJSON key = parseEncryptedIdentifier(identifier);
    const DriveSelection drive = verifiedDrive();
    if (const E2EEJSON* item = liveNode(key, drive)) return *item;
    throw DesktopError::missingItem(std::string(identifier));
}

void E2EENodeLookup::ensureParentCanHold(const E2EEJSON& parent, const E2EEJSON& node) const {
    static const E2EEJSON kRoot("root");
    // The root needs neither a drive check nor a lookup.
    if (parent == kRoot) return;
    const DriveSelection drive = verifiedDrive();
    const E2EEJSON* folder = liveNode(parent, drive);
    if (!folder) {
        const std::string* id = parent.stringValue();
        throw DesktopError::missingItem(id ? *id : parent.canonicalString());
    }
    // Every device builds its library from these records: a parent that is
    // a file, or a folder moved below itself, would make every later
    // snapshot fail, so neither is ever sent.
    if (!(folder->member("kind") == E2EEJSON("folder"))) throw E2EEError::conflict();
    // Creation passes a null node, and a new node cannot already be an ancestor.
    if (node.isNull()) return;
    // Up from the new parent to the root; each step is a live folder, so a
    // walk longer than the library has items can only be a cycle.
    E2EEJSON current = parent;
    // When B is moved below A and A's parent is B, the walk goes A (not B, parent B), then B,
    // which equals the node, so the move is refused. The bound is one step more than the item
    // count, so a cycle among live items always ends in history.
    for (std::size_t steps = 0; steps <= items_.size() + (own_ ? own_->size() : 0); ++steps) {
        if (current == kRoot) return;
        if (current == node) throw E2EEError::conflict();
        const E2EEJSON* item = liveNode(current, drive);
        if (!item) throw E2EEError::history();
        current = item->member("parentId");
        if (!current.isString()) throw E2EEError::history();
    }
    throw E2EEError::history();
}

void E2EENodeLookup::ensureNameAvailable(std::string_view name, const E2EEJSON& parent,
                                         const E2EEJSON& excluding) const {
    const DriveSelection drive = verifiedDrive();
    const std::string wanted = nameClashKey(name);
    // The live children of one set of items with their index; those of the
    // snapshot whose node has an own item are that item's.
    const auto checkIndexed = [&](const Index& index, std::span<const E2EEJSON> items, bool snapshot) {
        const std::string* parentKey = parent.stringValue();
        if (!parentKey) return;
        const auto found = index.children_.find(Index::key(drive.id, *parentKey));
        if (found == index.children_.end()) return;
        for (const Index::Child& child : found->second) {
            const E2EEJSON& item = items[child.position];
            if (item.member("nodeId") == excluding) continue;
            if (snapshot && own_ && own_->overrides(item)) continue;
            // A nameless sibling stops the scan as invalid even if a later sibling would clash.
            if (!child.clashKey) throw E2EEError::invalid();
            if (*child.clashKey == wanted) throw E2EEError::conflict();
        }
    };
    // Own items are checked first, then either the indexed snapshot or the full scan, never both.
    if (own_) checkIndexed(own_->index(), own_->items(), false);
    if (index_) {
        checkIndexed(*index_, items_, true);
        return;
    }
    for (const E2EEJSON& item : items_) {
        if (!item.isObject() || !inDrive(item, drive) || !(item.member("parentId") == parent)) continue;
        // A missing "nodeId" reads as null, so it matches a null excluding.
        if (item.member("nodeId") == excluding || item.member("effectiveDeleted").boolValue()) continue;
        if (own_ && own_->overrides(item)) continue;
        const std::string* sibling = item.member("name").stringValue();
        if (!sibling) throw E2EEError::invalid();
        if (nameClashKey(*sibling) == wanted) throw E2EEError::conflict();
    }
}

// The set records own items already visited, so the second loop visits only own items of nodes
// that no snapshot item has. An own item is visited once for each snapshot item of its node.
void E2EENodeLookup::forEachShownItem(const std::function<void(const E2EEJSON&)>& visit) const {
    std::unordered_set<const E2EEJSON*> shown;
    for (const E2EEJSON& item : items_) {
        const E2EEJSON* mine = own_ ? own_->itemOf(item) : nullptr;
        if (mine) shown.insert(mine);
        visit(mine ? *mine : item);
    }
    if (!own_) return;
    for (const E2EEJSON& item : own_->items()) {
        if (!shown.contains(&item)) visit(item);
    }
}

std::vector<const E2EEJSON*> E2EENodeLookup::shownChildren(const std::string& driveId,
                                                           const std::string& parent) const {
    std::vector<const E2EEJSON*> children;
    // Without an index, the order is simply the order in which forEachShownItem visits the items.
    if (!index_) {
        const E2EEJSON wantedDrive(driveId);
        const E2EEJSON wantedParent(parent);
        forEachShownItem([&](const E2EEJSON& item) {
            if (!item.isObject() || !(item.member("parentId") == wantedParent) ||
                !(item.member("driveId") == wantedDrive) || item.member("effectiveDeleted").boolValue()) {
                return;
            }
            children.push_back(&item);
        });
        return children;
    }
    // Each child with the place the full walk over the items shows it at:
    // its snapshot item's position, an own item's of a new node after them.
    std::vector<std::pair<std::size_t, const E2EEJSON*>> placed;
    const std::string folder = Index::key(driveId, parent);
    if (const auto found = index_->children_.find(folder); found != index_->children_.end()) {
        for (const Index::Child& child : found->second) {
            const E2EEJSON& item = items_[child.position];
            if (own_ && own_->overrides(item)) continue;  // its own item says where it is
            placed.emplace_back(child.position, &item);
        }
    }
    if (own_) {
        const Index& ownIndex = own_->index();
        if (const auto found = ownIndex.children_.find(folder); found != ownIndex.children_.end()) {
            for (const Index::Child& child : found->second) {
                const E2EEJSON& item = own_->items()[child.position];
                // The own item is placed at every snapshot position of its node, matching
                // forEachShownItem. "nodeId" is always a string here because with() refuses any
                // item without one.
                const std::span<const std::size_t> positions =
                    index_->positionsOf(*item.member("nodeId").stringValue());
                for (const std::size_t position : positions) placed.emplace_back(position, &item);
                // A new node sorts after all snapshot items: with 10 snapshot items, the own item
                // at position 2 sorts at 12.
                if (positions.empty()) placed.emplace_back(items_.size() + child.position, &item);
            }
        }
    }
    // The sort keys never repeat: kept snapshot children have no own item, each position belongs
    // to one node, and new-node keys start at items_.size(). So an unstable sort still gives one
    // order.
    std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    children.reserve(placed.size());
    for (const auto& [position, item] : placed) children.push_back(item);
    return children;
}

bool E2EENodeLookup::hasOtherChildNamed(const std::string& driveId, const std::string& parent,
                                        const std::string& name, const E2EEJSON& node) const {
    // The comparison is by exact string, unlike the clash key used by ensureNameAvailable.
    const E2EEJSON sameName(name);
    const auto other = [&](const E2EEJSON& item) {
        return item.member("name") == sameName && !(item.member("nodeId") == node);
    };
    if (!index_) {
        for (const E2EEJSON* child : shownChildren(driveId, parent)) {
            if (other(*child)) return true;
        }
        return false;
    }
    const std::string named = Index::key(Index::key(driveId, parent), name);
    for (auto [at, end] = index_->named_.equal_range(named); at != end; ++at) {
        const E2EEJSON& item = items_[at->second];
        // An item covered by an own item counts only through that own item, which is checked
        // below.
        if (!(own_ && own_->overrides(item)) && other(item)) return true;
    }
    if (!own_) return false;
    // An own item is shown once at least, wherever its snapshot items are.
    const Index& ownIndex = own_->index();
    // Checking an own item once is enough: it is shown in at least one place, and a match anywhere
    // means true.
    for (auto [at, end] = ownIndex.named_.equal_range(named); at != end; ++at) {
        if (other(own_->items()[at->second])) return true;
    }
    return false;
}

}  // namespace nimbuscrate
