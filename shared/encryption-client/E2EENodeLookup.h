#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/encryption/E2EEJSON.h"
#include "shared/session/DriveSelection.h"
#include "shared/session/RemoteItem.h"

namespace nimbuscrate {

class E2EEOwnItems;

// Where an encrypted item is: the lookups every listing, download and change
// of an encrypted item goes through, over one consistent view of the
// client's cached account record, its snapshot items and the session's
// selected drive. They send nothing, change nothing and never block; the
// caller refreshes the snapshot first when it needs it current, and keeps the
// items alive while the lookup is used.
//
// Item identifiers: "root" for the drive root, or "e2ee:" + account id + ":"
// + node id, the node id being 1 to 128 ASCII letters, digits, "_" or "-".
// A node key is the E2EEJSON string that stands for a container or node in
// the snapshot items: "root" or the node id.
class E2EENodeLookup {
public:
    // Where the items of a set of snapshot items are, by node, by folder and
    // by name within a folder, built once for the set (a linear pass) so
    // that each lookup over it costs what it finds (a node, a folder's
    // children, the children of one name), however large the library is. It
    // holds positions in the items it was built from, which must outlive it.
    class Index {
    public:
        explicit Index(std::span<const E2EEJSON> items);

        // Adds the item at `position` of the items (after every item before it).
        void add(std::size_t position, const E2EEJSON& item);

    private:
        friend class E2EENodeLookup;
        static std::string key(const std::string& driveId, std::string_view part);
        // The positions of the items of a node id, live or not, of any drive,
        // in item order; empty when none.
        std::span<const std::size_t> positionsOf(const std::string& nodeId) const;
        // By node id: the position of its first item (live or not, of any
        // drive); and all positions of a node id that has several items (the
        // library's snapshot holds one item a node: none there).
        std::unordered_map<std::string, std::size_t> nodes_;
        std::unordered_map<std::string, std::vector<std::size_t>> repeatedNodes_;
        // By drive and folder key: the positions of its live children, in
        // item order, with the name clash key of each (none for a child
        // without a string name).
        struct Child {
            std::size_t position = 0;
            std::optional<std::string> clashKey;
        };
        std::unordered_map<std::string, std::vector<Child>> children_;
        // By drive, folder key and string name: the positions of its live
        // children of that very name.
        std::unordered_multimap<std::string, std::size_t> named_;
    };

    // account: the cached account record ("accountId", "ownedDriveIds").
    // items: the snapshot items. selectedDrive: the stored session's drive,
    // nothing when there is no session or it has no drive. index: one built
    // over exactly these items, for lookups in constant time (none: each
    // lookup scans the items). own: this device's own items shown over the
    // snapshot items (each stands for its node, live or not).
    E2EENodeLookup(E2EEJSON account, std::span<const E2EEJSON> items, std::optional<DriveSelection> selectedDrive,
                   const Index* index = nullptr, const E2EEOwnItems* own = nullptr);

    // The selected drive, once it is found among the account's
    // "ownedDriveIds" (entries that are not strings are skipped).
    // DesktopError::noNimbuscrateSpace without a drive; E2EEError::invalid
    // when the account does not own it.
    DriveSelection verifiedDrive() const;

    // The node key an item identifier names. "root" gives "root" without
    // looking at the account. DesktopError::encryptionRequired for an
    // identifier of another account or a plain one; E2EEError::invalid when the
    // account has no string "accountId" or the node id is malformed.
    E2EEJSON parseEncryptedIdentifier(std::string_view identifier) const;
    E2EEJSON parseEncryptedIdentifier(const RemoteItem& item) const { return parseEncryptedIdentifier(item.id); }

    // The first live snapshot item (not "effectiveDeleted") of the node the
    // identifier names, in the selected drive. DesktopError::missingItem with
    // the identifier when there is none; the errors of the two above.
    E2EEJSON nodeRecord(std::string_view identifier) const;
    E2EEJSON nodeRecord(const RemoteItem& item) const { return nodeRecord(item.id); }

    // Returns when no live child of parent (a node key) in the selected
    // drive, other than the node excluding (null when creating), has the
    // name after canonical composition and full lower-casing. The scan stops
    // at the first such sibling with E2EEError::conflict, or at the first one
    // without a string "name" with E2EEError::invalid.
    void ensureNameAvailable(std::string_view name, const E2EEJSON& parent, const E2EEJSON& excluding) const;

    // Returns when parent (a node key) may hold node (the node key of the
    // item being created or moved; null for a new one): "root", or a live
    // folder of the selected drive that is neither node itself nor below it,
    // found by walking parent's ancestors up to the root.
    // DesktopError::missingItem when parent is no live node of the drive;
    // E2EEError::conflict when it is not a folder, or is node or lies below
    // it; E2EEError::history when an ancestor is missing or the walk does not
    // end (which a checked snapshot never shows).
    void ensureParentCanHold(const E2EEJSON& parent, const E2EEJSON& node) const;

    // The live items shown in folder `parent` (a node key) of drive
    // `driveId`, whichever drive is selected, in the order the items are
    // shown: the snapshot's, each in place of its node's own item when there
    // is one, then the own items of new nodes. An own item stands for its
    // node wherever the snapshot has it, so it is here when it places the
    // node in the folder and its snapshot items are not.
    std::vector<const E2EEJSON*> shownChildren(const std::string& driveId, const std::string& parent) const;

    // Whether one of those has the very name `name` (byte for byte) and a
    // "nodeId" other than `node`. With the index, it touches only the items
    // of that name.
    bool hasOtherChildNamed(const std::string& driveId, const std::string& parent, const std::string& name,
                            const E2EEJSON& node) const;

    // The names the content path uses for the same two lookups.
    DriveSelection ownedDriveIDs() const { return verifiedDrive(); }
    void childNamed(std::string_view name, const E2EEJSON& parent, const E2EEJSON& excluding) const {
        ensureNameAvailable(name, parent, excluding);
    }

    // Every item shown: the snapshot's, each in place of its node's own item
    // when there is one, then the own items of new nodes (the order
    // shownChildren gives too).
    void forEachShownItem(const std::function<void(const E2EEJSON&)>& visit) const;

private:
    bool inDrive(const E2EEJSON& item, const DriveSelection& drive) const;
    // The first live item of the node key in the drive; nullptr when none.
    const E2EEJSON* liveNode(const E2EEJSON& key, const DriveSelection& drive) const;

    E2EEJSON account_;
    std::span<const E2EEJSON> items_;
    std::optional<DriveSelection> selectedDrive_;
    const Index* index_;
    const E2EEOwnItems* own_;
};

}  // namespace nimbuscrate
