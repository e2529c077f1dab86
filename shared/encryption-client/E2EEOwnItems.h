#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/encryption-client/E2EENodeLookup.h"
#include "shared/encryption/E2EEJSON.h"

namespace nimbuscrate {

// The snapshot items of this device's own changes that the service accepted
// after the listings of the client's snapshot were read: what the client
// shows over that snapshot until a snapshot read after them replaces it.
// Each item is placed as the snapshot places its items ("path",
// "effectiveDeleted", "driveId"); it stands for its node whether it is live
// or not. Values are immutable: a change makes a new set (its cost grows
// with the set, never with the library), and any thread may read one.
class E2EEOwnItems {
public:
    E2EEOwnItems() : index_(std::span<const E2EEJSON>()) {}

    // This set with the node's item replaced by `item` (an object with a
    // string "nodeId"), noted as shown after own write `write`.
    std::shared_ptr<const E2EEOwnItems> with(const E2EEJSON& item, std::uint64_t write) const;
    // This set without the items of own writes up to `write`: a snapshot
    // whose listings were read after them shows them (or what came since).
    std::shared_ptr<const E2EEOwnItems> after(std::uint64_t write) const;

    // The item of the node (live or not); nullptr when the set has none.
    const E2EEJSON* find(std::string_view nodeId) const;
    // The item of the node a snapshot item stands for; nullptr when none.
    const E2EEJSON* itemOf(const E2EEJSON& snapshotItem) const;
    bool overrides(const E2EEJSON& snapshotItem) const { return itemOf(snapshotItem) != nullptr; }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const std::vector<E2EEJSON>& items() const { return items_; }
    const E2EENodeLookup::Index& index() const { return index_; }

private:
    std::vector<E2EEJSON> items_;
    std::vector<std::uint64_t> writes_;  // by position
    std::unordered_map<std::string, std::size_t> positions_;  // by node id
    E2EENodeLookup::Index index_;  // over items_
};

}  // namespace nimbuscrate
