#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/fileprovider/host/Replica.h"

namespace nimbuscrate::fp::host {

// What the write path remembers between visits that the replica does not
// keep (none of it outlives the mount: after a restart the recorded
// removals and moves hold the same names). Thread-safe; its mutex is a
// leaf.
class WriteMarks {
public:
    // The node left that name of the folder (moved away, or removed) while
    // the server may still hold its item there: a create or a move into the
    // name goes after that node's move or removal.
    void noteVacated(Inode parent, const std::string& name, Inode inode) {
        std::lock_guard lock(mutex_);
        vacated_[{parent, name}] = inode;
    }
    std::optional<Inode> vacatedBy(Inode parent, const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto found = vacated_.find({parent, name});
        if (found == vacated_.end()) return std::nullopt;
        return found->second;
    }
    // Forgets the mark of the name, if `inode` left it.
    void forgetVacated(Inode parent, const std::string& name, Inode inode) {
        std::lock_guard lock(mutex_);
        auto found = vacated_.find({parent, name});
        if (found != vacated_.end() && found->second == inode) vacated_.erase(found);
    }

    // The running request a folder's move waits for because it runs inside
    // that folder (until the folder's next visit).
    void noteWaitedAround(Inode folder, Inode request) {
        std::lock_guard lock(mutex_);
        waitedAround_[folder] = request;
    }
    std::optional<Inode> waitedAround(Inode folder) const {
        std::lock_guard lock(mutex_);
        auto found = waitedAround_.find(folder);
        if (found == waitedAround_.end()) return std::nullopt;
        return found->second;
    }
    void forgetWaitedAround(Inode folder) {
        std::lock_guard lock(mutex_);
        waitedAround_.erase(folder);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<Inode, std::string>, Inode> vacated_;
    std::map<Inode, Inode> waitedAround_;
};

}  // namespace nimbuscrate::fp::host
