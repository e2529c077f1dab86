/*
 * Answers the write plan's questions for one mount by forwarding each to its replica, write queue
 * or write marks, read at the moment of the call. It holds only references, so those three must
 * outlive it.
 */
#include "platform/fileprovider/host/ReplicaWriteState.h"

#include "platform/fileprovider/host/WriteQueue.h"

namespace nimbuscrate::fp::host {

std::optional<PlanNode> ReplicaWriteState::node(Inode inode) const {
    auto node = replica_.node(inode);
    if (!node) return std::nullopt;
    // PlanNode::of marks the node as on the server unless its identifier is local, and keeps a
    // server path only for "path:" identifiers.
    return PlanNode::of(*node);
}

std::optional<PendingRemoval> ReplicaWriteState::removal(Inode inode) const { return replica_.removal(inode); }

std::vector<PendingRemoval> ReplicaWriteState::removalsIn(Inode folder) const { return replica_.removalsIn(folder); }

std::optional<SentCreate> ReplicaWriteState::sentCreate(Inode inode) const { return replica_.sentCreate(inode); }

bool ReplicaWriteState::running(Inode inode) const { return queue_.isRunning(inode); }

std::vector<Inode> ReplicaWriteState::runningNodes() const {
    const auto running = queue_.runningNodes();
    // Copied into a vector in the queue's own iteration order.
    return {running.begin(), running.end()};
}

std::optional<Inode> ReplicaWriteState::blockerOf(Inode inode) const { return queue_.blockerOf(inode); }

std::optional<Inode> ReplicaWriteState::vacatedBy(Inode parent, const std::string& name) const {
    // Only an exact mark for this parent and name answers; no mark gives none.
    return marks_.vacatedBy(parent, name);
}

std::optional<Inode> ReplicaWriteState::waitedAround(Inode folder) const { return marks_.waitedAround(folder); }

}  // namespace nimbuscrate::fp::host
