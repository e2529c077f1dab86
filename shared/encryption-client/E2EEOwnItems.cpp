/*
 * Keeps this device's own items as immutable sets. with() copies the set and adds or replaces one
 * node's item, and after() copies only the items of later writes. Each result is a new shared
 * value with its own index. find and itemOf look up by node id through positions_.
 */
#include "shared/encryption-client/E2EEOwnItems.h"

#include "shared/encryption/E2EEError.h"

namespace nimbuscrate {

std::shared_ptr<const E2EEOwnItems> E2EEOwnItems::with(const E2EEJSON& item, std::uint64_t write) const {
    const std::string* nodeId = item.member("nodeId").stringValue();
    if (!item.isObject() || !nodeId) throw E2EEError::invalid();
    auto next = std::make_shared<E2EEOwnItems>(*this);
    const auto known = next->positions_.find(*nodeId);
    // A new node is appended, so the index needs only one add at the last position.
    if (known == next->positions_.end()) {
        next->positions_.emplace(*nodeId, next->items_.size());
        next->items_.push_back(item);
        next->writes_.push_back(write);
        next->index_.add(next->items_.size() - 1, item);
        return next;
    }
    // A node changed again: its entries in the index go with its old item.
    next->items_[known->second] = item;
    next->writes_[known->second] = write;
    next->index_ = E2EENodeLookup::Index(next->items_);
    return next;
}

// With writes {3, 5, 8}, after(5) keeps only the item of write 8, and positions are renumbered
// from 0.
std::shared_ptr<const E2EEOwnItems> E2EEOwnItems::after(std::uint64_t write) const {
    auto next = std::make_shared<E2EEOwnItems>();
    for (std::size_t position = 0; position < items_.size(); ++position) {
        if (writes_[position] <= write) continue;
        next->positions_.emplace(*items_[position].member("nodeId").stringValue(), next->items_.size());
        next->items_.push_back(items_[position]);
        next->writes_.push_back(writes_[position]);
    }
    next->index_ = E2EENodeLookup::Index(next->items_);
    return next;
}

const E2EEJSON* E2EEOwnItems::find(std::string_view nodeId) const {
    // An empty set returns before a key string is built.
    if (positions_.empty()) return nullptr;
    const auto found = positions_.find(std::string(nodeId));
    return found == positions_.end() ? nullptr : &items_[found->second];
}

const E2EEJSON* E2EEOwnItems::itemOf(const E2EEJSON& snapshotItem) const {
    if (positions_.empty()) return nullptr;
    const std::string* nodeId = snapshotItem.member("nodeId").stringValue();
    return nodeId ? find(*nodeId) : nullptr;
}

}  // namespace nimbuscrate
