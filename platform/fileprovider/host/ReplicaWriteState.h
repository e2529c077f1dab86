#pragma once

#include "platform/fileprovider/host/WriteMarks.h"
#include "platform/fileprovider/host/WritePlan.h"

namespace nimbuscrate::fp::host {

class WriteQueue;

// The state the write plan reads, as a mount holds it: its replica, its
// write queue and its marks. Each question is answered from the state at
// that moment (the plan asks again after registering a wait).
class ReplicaWriteState final : public WriteState {
public:
    ReplicaWriteState(const Replica& replica, const WriteQueue& queue, const WriteMarks& marks)
        : replica_(replica), queue_(queue), marks_(marks) {}

    std::optional<PlanNode> node(Inode inode) const override;
    std::optional<PendingRemoval> removal(Inode inode) const override;
    std::vector<PendingRemoval> removalsIn(Inode folder) const override;
    std::optional<SentCreate> sentCreate(Inode inode) const override;
    bool running(Inode inode) const override;
    std::vector<Inode> runningNodes() const override;
    std::optional<Inode> blockerOf(Inode inode) const override;
    std::optional<Inode> vacatedBy(Inode parent, const std::string& name) const override;
    std::optional<Inode> waitedAround(Inode folder) const override;

private:
    const Replica& replica_;
    const WriteQueue& queue_;
    const WriteMarks& marks_;
};

}  // namespace nimbuscrate::fp::host
