// The write side of a mounted domain: changes made in the folder are applied
// to the replica and the content cache at once, and sent to the extension
// through a queue per item (one operation in flight per item). Pending work
// is kept in the replica, so that what was not sent goes out after a restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "platform/core/PlatformError.h"
#include "platform/fileprovider/host/AllocatorTrim.h"
#include "platform/fileprovider/host/DomainMount.h"
#include "platform/fileprovider/host/DomainMountWrites.h"
#include "platform/fileprovider/host/WriteQueue.h"
#include "platform/log/Logger.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/OneAnswer.h"
#include "platform/tasks/TaskPool.h"

namespace nimbuscrate::fp::host {
namespace {

const Logger& logger() {
    static const Logger instance("app.nimbuscrate.fileprovider", "host");
    return instance;
}

Error busy(const std::string& why) { return Error{kPOSIXErrorDomain, EBUSY, ErrorUserInfo{why, nullptr}}; }

bool writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

}  // namespace

void DomainMount::WritesDeleter::operator()(Writes* writes) const { delete writes; }

void DomainMount::startWrites() {
    writes_.reset(new Writes);
    WriteQueue::Options queue;
    queue.step = [this](Inode inode, std::stop_token stop) { return syncOnce(inode, stop); };
    queue.afterRun = [this] { notifyWaiters(); };
    // The memory a burst of writes freed goes back to the system once the
    // writes of every mount have drained.
    queue.activity = [](bool running) {
        if (running) {
            AllocatorTrim::shared().workBegan();
        } else {
            AllocatorTrim::shared().workEnded();
        }
    };
    queue.describe = [this](Inode inode) { return describeChange(inode); };
    queue.clock = options_.clock;
    queue.parkedRetrySeconds = options_.parkedRetrySeconds;
    queue.parkedRetryCapSeconds = options_.parkedRetryCapSeconds;
    writes_->queue = std::make_unique<WriteQueue>(std::move(queue));
    std::filesystem::remove_all(options_.stateDirectory / "staging");
    std::filesystem::create_directories(options_.stateDirectory / "staging");
    // What a previous run did not send goes out now, with the size of the
    // cached copy (a writer open when that run ended never recorded its own).
    for (const auto& node : replica_->nodesWithLocalChanges()) {
        if (node.dirty && !node.folder) {
            struct stat attributes{};
            const bool sized = ::stat(cachePath(node.inode).c_str(), &attributes) == 0;
            std::vector<Invalidation> ignored;
            replica_->update(node.inode, [&](ReplicaNode& changed) {
                changed.pending |= PendingWork::contents;
                if (sized) changed.size = attributes.st_size;
            }, ignored);
        }
        schedule(node.inode);
    }
    for (const auto& removal : replica_->removals()) schedule(removal.inode);
    // Creates a previous run sent without applying their answer: a node
    // still there sends its create again (which finds what the first one
    // made); the item of a node removed meanwhile is found and removed.
    for (const auto& sent : replica_->sentCreates()) {
        auto node = replica_->node(sent.inode);
        if (!node) {
            schedule(sent.inode);
        } else if (!(node->pending & PendingWork::create)) {
            replica_->finishSentCreate(sent.inode);
        }
    }
}

void DomainMount::stopWrites() {
    if (!writes_) return;
    // Running operations are cancelled; their work stays recorded.
    writes_->queue->stop();
    std::vector<Writes::Waiter> waiters;
    {
        std::lock_guard lock(writes_->mutex);
        writes_->stopped = true;
        waiters.swap(writes_->waiters);
    }
    for (auto& waiter : waiters) answerLater(std::move(waiter.done), Error::connectionInterrupted());
}

void DomainMount::schedule(Inode inode) {
    if (writes_) writes_->queue->schedule(inode);
}

std::variant<std::filesystem::path, Error> DomainMount::snapshotCopy(const ReplicaNode& node,
                                                                    std::uint64_t& writesAtSnapshot) {
    const Inode inode = node.inode;
    // The upload reads a snapshot, so that writes go on meanwhile; the
    // node stays dirty when it was written after the snapshot.
    std::uint64_t number = 0;
    {
        std::lock_guard lock(writes_->mutex);
        writesAtSnapshot = writes_->writeCounts[inode];
        number = ++writes_->snapshots;
    }
    auto target = options_.stateDirectory / "staging" / (std::to_string(inode) + "-" + std::to_string(number));
    std::error_code error;
    // With no writer open, the snapshot is a second name of the cached
    // copy (the next writer separates the two first); else a copy.
    if (!cache_.linkSnapshot(inode, target)) {
        std::filesystem::copy_file(cachePath(inode), target, std::filesystem::copy_options::overwrite_existing, error);
    }
    if (error) {
        logger().error("No snapshot of " + node.name + ": " + error.message());
        return Error{kPOSIXErrorDomain, EIO, ErrorUserInfo{"No snapshot of \"" + node.name + "\": " + error.message(), nullptr}};
    }
    // The file's own modification time is the one the folder shows.
    auto unix = node.modified.unixSeconds();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((unix - static_cast<double>(static_cast<time_t>(unix))) * 1e9);
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    return target;
}


void DomainMount::resumeParked() {
    if (writes_) writes_->queue->resumeParked();
}

void DomainMount::noteSuccess() {
    if (writes_) writes_->queue->noteSuccess();
}

std::string DomainMount::describeChange(Inode inode) const {
    if (auto path = replica_->relativePath(inode)) return "the change of \"" + path->string() + "\"";
    if (auto removal = replica_->removal(inode)) {
        const auto folder = replica_->relativePath(removal->parent);
        if (!folder || folder->empty()) return "the removal of an item in the top folder";
        return "the removal of an item in \"" + folder->string() + "\"";
    }
    if (auto sent = replica_->sentCreate(inode)) return "the create of \"" + sent->name + "\", whose file is gone";
    return "a change";
}

std::vector<DomainMount::UnsentChange> DomainMount::unsentChanges() const {
    std::vector<UnsentChange> unsent;
    if (!writes_) return unsent;
    // A change that failed (parked, or waiting to go again) is still unsent
    // while it is tried again.
    std::map<Inode, Error> retrying;
    const auto [running, parked] = writes_->queue->snapshot(retrying);
    // What stops a node: its own parked error, or that of the folder not
    // created yet that it waits in (none while it can still move).
    auto stoppedBy = [&](Inode inode) -> std::optional<Error> {
        for (int depth = 0; depth < 4096; ++depth) {
            if (auto again = retrying.find(inode); again != retrying.end()) return again->second;
            if (running.count(inode)) return std::nullopt;
            if (auto found = parked.find(inode); found != parked.end()) return found->second;
            if (auto blocker = writes_->queue->blockerOf(inode); blocker && *blocker != inode) {
                if (auto removal = replica_->removal(*blocker); removal && parked.count(*blocker)) {
                    return parked.at(*blocker);
                }
                if (replica_->node(*blocker)) {
                    inode = *blocker;
                    continue;
                }
            }
            auto node = replica_->node(inode);
            if (!node) return std::nullopt;
            auto parent = replica_->node(node->parent);
            if (!parent || !isLocalIdentifier(parent->identifier) || !parent->hasLocalChanges()) return std::nullopt;
            inode = parent->inode;
        }
        return std::nullopt;
    };
    for (const auto& node : replica_->nodesWithLocalChanges()) {
        auto error = stoppedBy(node.inode);
        if (!error) continue;
        UnsentChange change;
        change.identifier = node.identifier;
        change.path = replica_->relativePath(node.inode).value_or(std::filesystem::path(node.name));
        change.folder = node.folder;
        change.error = *error;
        unsent.push_back(std::move(change));
    }
    for (const auto& removal : replica_->removals()) {
        std::map<Inode, Error>::const_iterator found = retrying.find(removal.inode);
        if (found == retrying.end()) {
            found = parked.find(removal.inode);
            if (found == parked.end() || running.count(removal.inode)) continue;
        }
        UnsentChange change;
        change.identifier = removal.identifier;
        change.path = replica_->relativePath(removal.parent).value_or(std::filesystem::path());
        change.removal = true;
        change.error = found->second;
        unsent.push_back(std::move(change));
    }
    std::sort(unsent.begin(), unsent.end(),
              [](const UnsentChange& a, const UnsentChange& b) { return std::tie(a.path, a.identifier) < std::tie(b.path, b.identifier); });
    return unsent;
}

bool DomainMount::waitsForARunningRequest(Inode inode) const {
    if (!writes_) return false;
    const auto blocker = writes_->queue->blockerOf(inode);
    return blocker && writes_->queue->isRunning(*blocker);
}

std::size_t DomainMount::pendingOperations() const {
    if (!writes_) return 0;
    std::size_t count = 0;
    for (const auto& node : replica_->nodesWithLocalChanges()) {
        if (node.pending != 0) ++count;
    }
    return count + replica_->removals().size();
}

// ---- the file-system side

int DomainMount::refusal(const ProposedChange& change) {
    std::optional<Error> refused;
    try {
        refused = extension_->refusalOf(change, stop_.get_token());
    } catch (const std::exception& error) {
        // No answer: the change is accepted, and its own request tells.
        logger().error(std::string("The extension could not tell whether it takes a change: ") + error.what());
        return 0;
    }
    if (!refused) return 0;
    const int error = errnoFor(*refused);
    logger().info("A change was refused before it was made (" + std::string(std::strerror(error)) +
                  "): " + refused->localizedDescription());
    return error;
}

int DomainMount::refusedCreate(Inode parent, const std::string& name, bool folder) {
    // Asked also in a folder whose own create is not sent yet (the extension
    // knows no such parent, but it knows the names no folder takes).
    auto parentNode = replica_->node(parent);
    if (!parentNode) return 0;
    ItemProperties properties;
    properties.parent = parentNode->identifier;
    properties.filename = name;
    properties.contentType = folder ? ContentType::folder() : ContentType::data();
    ProposedChange change;
    change.kind = ProposedChange::Kind::create;
    change.item = ItemSnapshot::make(std::move(properties));
    return refusal(change);
}

int DomainMount::refusedModify(const ReplicaNode& node, Inode newParent, const std::string& newName,
                               ItemFields fields) {
    // Not created yet: its create goes to the new place.
    if (isLocalIdentifier(node.identifier)) {
        if (newParent == node.parent && newName == node.name) return 0;
        return refusedCreate(newParent, newName, node.folder);
    }
    auto parentNode = replica_->node(newParent);
    if (!parentNode) return 0;
    ItemProperties properties;
    properties.identifier = node.identifier;
    properties.parent = parentNode->identifier;
    properties.filename = newName;
    properties.contentType = node.contentType ? node.contentType : (node.folder ? ContentType::folder() : ContentType::data());
    properties.capabilities = node.capabilities;
    properties.version = node.version;
    ProposedChange change;
    change.kind = ProposedChange::Kind::modify;
    change.item = ItemSnapshot::make(std::move(properties));
    change.fields = fields;
    return refusal(change);
}

int DomainMount::refusedRemove(const ReplicaNode& node) {
    if (isLocalIdentifier(node.identifier)) return 0;
    ProposedChange change;
    change.kind = ProposedChange::Kind::remove;
    change.identifier = node.identifier;
    return refusal(change);
}

std::variant<ReplicaNode, int> DomainMount::makeNode(Inode parent, const std::string& name, bool folder) {
    if (auto error = ensureListed(parent)) return errnoFor(*error);
    auto parentNode = replica_->node(parent);
    if (!parentNode) return ENOENT;
    if (!parentNode->folder) return ENOTDIR;
    if (replica_->child(parent, name)) return EEXIST;
    if (int refused = refusedCreate(parent, name, folder)) return refused;
    std::vector<Invalidation> ignored;
    if (!folder) {
        // The node is recorded outside the files lock; until its empty
        // cached copy is there, what uses copies (an open of the new name, an
        // upload the folder's create starts at once) waits for the make to end.
        cache_.beginMake();
        struct MakeDone {
            ContentCache& cache;
            ~MakeDone() { cache.endMake(); }
        } done{cache_};
        auto made = replica_->addLocal(parent, name, folder, options_.clock->now(), ignored);
        if (!made) return EEXIST;
        recordingStep("make", made->inode);
        int descriptor = ::open(cachePath(made->inode).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            int error = errno;
            replica_->erase(made->inode, ignored);
            return error;
        }
        ::close(descriptor);
        return *made;
    }
    auto made = replica_->addLocal(parent, name, folder, options_.clock->now(), ignored);
    if (!made) return EEXIST;
    schedule(made->inode);
    return *made;
}

std::variant<DomainMount::OpenFile*, int> DomainMount::createLocal(Inode parent, const std::string& name, int flags,
                                                                  ReplicaNode& made) {
    const std::pair<Inode, std::string> key{parent, name};
    if (writes_) {
        std::lock_guard lock(writes_->mutex);
        ++writes_->creating[key];
    }
    struct Unmark {
        Writes* writes;
        const std::pair<Inode, std::string>& key;
        ~Unmark() {
            if (!writes) return;
            std::lock_guard lock(writes->mutex);
            if (--writes->creating[key] == 0) writes->creating.erase(key);
        }
    };
    std::variant<OpenFile*, int> opened = EIO;
    {
        const Unmark unmark{writes_.get(), key};
        // The name may hold a file already (see openNamed). When that file
        // leaves the name before it is opened, the name is free again and is
        // tried again, a few times: a create without O_EXCL does not answer
        // that the file of its name is not there. A try that found the file
        // gone left nothing behind (no node made, nothing opened).
        constexpr int kTries = 8;
        for (int tried = 1;; ++tried) {
            auto node = makeNode(parent, name, false);
            if (auto* fresh = std::get_if<ReplicaNode>(&node)) {
                made = *fresh;
                break;
            }
            const int error = std::get<int>(node);
            if (error != EEXIST || (flags & O_EXCL)) return error;
            if (auto named = openNamed(parent, name, flags, made)) return *named;
            if (tried == kTries) return EEXIST;
        }
        opened = openLocal(made.inode, flags & ~O_TRUNC);
    }
    // Not opened: nothing holds the new file, and it goes as it is.
    if (std::holds_alternative<int>(opened)) schedule(made.inode);
    return opened;
}

std::optional<std::variant<DomainMount::OpenFile*, int>> DomainMount::openNamed(Inode parent, const std::string& name,
                                                                               int flags, ReplicaNode& named) {
    // The name holds a file the kernel did not know of when it asked (a
    // listing brought it in since): without O_EXCL a create opens it,
    // truncated when asked, as it would any file of that name.
    auto existing = replica_->child(parent, name);
    // No file of the name here: the name is taken on the server.
    if (!existing) return EEXIST;
    if (existing->folder) return EISDIR;
    auto opened = openLocal(existing->inode, flags);
    if (std::holds_alternative<int>(opened)) {
        // Removed or renamed away meanwhile (by another program, an answer
        // or a listing applied): the failure was that file's, not the name's.
        auto now = replica_->child(parent, name);
        if (!now || now->inode != existing->inode) return std::nullopt;
    }
    named = *existing;
    return opened;
}

std::variant<DomainMount::OpenFile*, int> DomainMount::openLocal(Inode inode, int flags) {
    const bool forWriting = writable(flags);
    const bool truncate = (flags & O_TRUNC) != 0;
    if (forWriting) {
        // New contents of an item the account will not take fail here,
        // before the program writes anything.
        if (auto node = replica_->node(inode); node && !node->folder) {
            if (int refused = refusedModify(*node, node->parent, node->name, ItemField::contents)) return refused;
        }
    }
    // The copy is checked (and downloaded first, unless it was changed here
    // or is emptied) and opened in one step under the lock evictions take,
    // so an eviction can never leave a writer an empty file to fill.
    auto opened = cache_.open(inode, true, forWriting, truncate, bringCurrent());
    if (auto* error = std::get_if<int>(&opened)) return *error;
    auto* file = std::get<OpenFile*>(opened);
    // An open of a file a rename replaced opens the file in its place.
    inode = file->inode;
    if (forWriting) {
        // While a writer is open, a listing that finds the item removed on
        // another device leaves the node: what is written goes up as the
        // file made anew (an edit wins over a removal elsewhere), rather than
        // into a node that is gone. Released when the file is (release).
        replica_->holdInPlace(inode);
        if (!replica_->node(inode)) {
            // Gone before the hold: nothing is open to write to.
            release(file);
            return ENOENT;
        }
    }
    if (truncate) {
        {
            std::lock_guard writesLock(writes_->mutex);
            ++writes_->writeCounts[inode];
            writes_->liveSizes[inode] = 0;
        }
        std::vector<Invalidation> ignored;
        replica_->update(inode, [](ReplicaNode& changed) {
            changed.dirty = true;
            changed.size = 0;
            if (!changed.materializedVersion) changed.materializedVersion = ItemVersion{};
        }, ignored);
    }
    return file;
}

int DomainMount::writeLocal(OpenFile* file, const char* data, std::size_t size, off_t offset, std::size_t& count) {
    ssize_t written = ::pwrite(file->descriptor, data, size, offset);
    if (written < 0) return errno;
    count = static_cast<std::size_t>(written);
    bool markDirty = false;
    {
        std::lock_guard lock(writes_->mutex);
        ++writes_->writeCounts[file->inode];
        writes_->timeSet.erase(file->inode);
        auto& live = writes_->liveSizes[file->inode];
        if (live == 0) {
            struct stat attributes{};
            if (::fstat(file->descriptor, &attributes) == 0) live = attributes.st_size;
        }
        live = std::max<std::int64_t>(live, offset + written);
    }
    auto node = replica_->node(file->inode);
    markDirty = node && !node->dirty;
    if (markDirty) {
        std::vector<Invalidation> ignored;
        replica_->update(file->inode, [](ReplicaNode& changed) {
            changed.dirty = true;
            if (!changed.materializedVersion) changed.materializedVersion = ItemVersion{};
        }, ignored);
    }
    return 0;
}

int DomainMount::truncateLocal(Inode inode, off_t size) {
    if (auto node = replica_->node(inode); node && !node->folder) {
        if (int refused = refusedModify(*node, node->parent, node->name, ItemField::contents)) return refused;
    }
    // As for an open, and the file counts as changed before the lock goes:
    // an eviction never drops the copy between the check and the change.
    if (int error = cache_.truncate(inode, size, bringCurrent())) return error;
    {
        ChangeDone changed{cache_, inode};
        {
            std::lock_guard writesLock(writes_->mutex);
            ++writes_->writeCounts[inode];
            writes_->liveSizes[inode] = size;
        }
        std::vector<Invalidation> ignored;
        replica_->update(inode, [&](ReplicaNode& changed) {
            changed.dirty = true;
            changed.size = size;
            changed.modified = options_.clock->now();
            if (!changed.materializedVersion) changed.materializedVersion = ItemVersion{};
        }, ignored);
    }
    const bool open = cache_.isOpen(inode);
    // Without an open file nothing else queues it.
    if (!open) queueUpload(inode);
    return 0;
}

int DomainMount::setModificationDate(Inode inode, Date modified) {
    if (auto node = replica_->node(inode); node && !node->folder) {
        // A new time goes up with the contents.
        const ItemFields fields = ItemField::contents | ItemField::contentModificationDate;
        if (int refused = refusedModify(*node, node->parent, node->name, fields)) return refused;
    }
    std::vector<Invalidation> ignored;
    bool owesUpload = false;
    bool known = replica_->update(inode, [&](ReplicaNode& changed) {
        changed.modified = modified;
        // A server item's new time is sent as a change of its contents' date.
        if (!changed.folder && !isLocalIdentifier(changed.identifier)) {
            changed.pending |= PendingWork::contents;
            owesUpload = true;
        }
    }, ignored);
    if (!known) return ENOENT;
    if (!writes_) return 0;
    {
        std::lock_guard lock(writes_->mutex);
        writes_->timeSet.insert(inode);
        ++writes_->timeCounts[inode];
    }
    // Sent now, unless a writer is open: closing it sends the file, time and all.
    if (owesUpload && !cache_.hasWriter(inode)) schedule(inode);
    return 0;
}

std::optional<std::int64_t> DomainMount::liveSize(Inode inode) const {
    if (!writes_) return std::nullopt;
    std::lock_guard lock(writes_->mutex);
    auto found = writes_->liveSizes.find(inode);
    if (found == writes_->liveSizes.end()) return std::nullopt;
    return found->second;
}

void DomainMount::queueUpload(Inode inode) {
    const bool owed = recordClosedWriter(inode);
    // The write ended: what the kernel keeps of the file's attributes (a
    // listing read meanwhile may have given it older ones) is asked again.
    dispatch({Invalidation{Invalidation::Kind::attributes, 0, {}, inode}});
    if (owed) schedule(inode);
}

bool DomainMount::recordClosedWriter(Inode inode) {
    auto node = replica_->node(inode);
    if (!node || node->folder || !node->hasLocalChanges()) {
        // Nothing owed (a rename over a file sent what it wrote already):
        // the replica has its size.
        std::lock_guard lock(writes_->mutex);
        writes_->liveSizes.erase(inode);
        writes_->timeSet.erase(inode);
        return false;
    }
    bool written = false;
    {
        std::lock_guard lock(writes_->mutex);
        written = writes_->liveSizes.count(inode) > 0;
        // Written now, unless the writer set a time of its own afterwards.
        if (writes_->timeSet.erase(inode)) written = false;
    }
    std::optional<std::int64_t> size;
    struct stat attributes{};
    if (!node->folder && ::stat(cachePath(inode).c_str(), &attributes) == 0) size = attributes.st_size;
    const Date now = options_.clock->now();
    std::vector<Invalidation> ignored;
    replica_->update(inode, [&](ReplicaNode& changed) {
        if (changed.dirty) changed.pending |= PendingWork::contents;
        if (size) changed.size = *size;
        if (written) changed.modified = now;
    }, ignored);
    {
        // Only now: until the replica has the size, attributes show the live one.
        std::lock_guard lock(writes_->mutex);
        writes_->liveSizes.erase(inode);
    }
    return true;
}

int DomainMount::renameLocal(Inode parent, const std::string& name, Inode newParent, const std::string& newName,
                             unsigned flags) {
#ifndef RENAME_NOREPLACE
    constexpr unsigned RENAME_NOREPLACE = 1;
#endif
    // Exchanging two names (and whiteouts) the server cannot carry.
    if (flags & ~RENAME_NOREPLACE) return EINVAL;
    if (auto error = ensureListed(newParent)) return errnoFor(*error);
    auto node = replica_->child(parent, name);
    if (!node) return ENOENT;
    auto target = replica_->node(newParent);
    if (!target) return ENOENT;
    if (!target->folder) return ENOTDIR;
    auto existing = replica_->child(newParent, newName);
    if (existing && existing->inode == node->inode) return 0;
    if (existing) {
        if (flags & RENAME_NOREPLACE) return EEXIST;
        return replaceLocal(*node, *existing);
    }
    if (int refused = refusedModify(*node, newParent, newName, ItemField::filename | ItemField::parentItemIdentifier)) {
        return refused;
    }
    noteVacated(parent, name, node->inode);
    std::vector<Invalidation> ignored;
    bool moved = replica_->update(node->inode, [&](ReplicaNode& changed) {
        changed.parent = newParent;
        changed.name = newName;
        // Also during a create: its answer keeps the move when the name or
        // folder it was sent with is no longer the node's.
        changed.pending |= PendingWork::move;
    }, ignored);
    if (!moved) return EEXIST;
    schedule(node->inode);
    return 0;
}

int DomainMount::replaceLocal(const ReplicaNode& source, const ReplicaNode& target) {
    if (source.folder && !target.folder) return ENOTDIR;
    if (!source.folder && target.folder) return EISDIR;
    if (target.folder) {
        // Emptiness is known only from a listing.
        if (auto error = ensureListed(target.inode)) return errnoFor(*error);
        if (replica_->hasChildren(target.inode)) return ENOTEMPTY;
    }
    // A target moved here whose move is not sent yet is still under its old
    // name on the server (and its move may wait for the item that had this
    // name): it goes like one never sent, and the source takes its place.
    if (!target.folder && !isLocalIdentifier(target.identifier) && !(target.pending & PendingWork::move)) {
        // The target's item takes the source's bytes, and the source's own item goes.
        if (int refused = refusedModify(target, target.parent, target.name, ItemField::contents)) return refused;
        if (int refused = refusedRemove(source)) return refused;
        return replaceFile(source, target);
    }
    // The target goes, and the source moves into its place.
    if (int refused = refusedRemove(target)) return refused;
    if (int refused = refusedModify(source, target.parent, target.name,
                                    ItemField::filename | ItemField::parentItemIdentifier)) {
        return refused;
    }
    return moveInPlace(source, target);
}

int DomainMount::moveInPlace(const ReplicaNode& source, const ReplicaNode& target) {
    // The target is removed (on the server too, once it is there) and the
    // source moves into its place. Should the server still hold the old
    // item when the move arrives, the move waits for the removal.
    {
        std::lock_guard lock(writes_->mutex);
        writes_->liveSizes.erase(target.inode);
    }
    writes_->queue->waitFor(source.inode, target.inode);
    cache_.noteReplacement(target.inode, source.inode);
    std::vector<Invalidation> ignored;
    std::optional<Inode> noRemoval;
    const bool replaced = replica_->replace(
        source.inode, target.inode, [](ReplicaNode& changed) { changed.pending |= PendingWork::move; }, true, false,
        noRemoval, ignored);
    if (!replaced) return ENOENT;
    // The source left its name (see renameLocal).
    noteVacated(source.parent, source.name, source.inode);
    dropCaches();
    if (replica_->removal(target.inode) || replica_->sentCreate(target.inode)) schedule(target.inode);
    schedule(source.inode);
    return 0;
}

bool DomainMount::claimQueue(Inode inode) { return writes_->queue->claim(inode, stop_.get_token(), kReplaceWait); }

void DomainMount::releaseQueue(Inode inode) { writes_->queue->release(inode); }

int DomainMount::tookPlaceOnTheServer(const ReplicaNode& target, const ItemProperties& item, const ReplicaNode& source,
                                      std::uint64_t writesAtSnapshot) {
    std::vector<Invalidation> ignored;
    const bool updated = replica_->update(target.inode, [&](ReplicaNode& changed) {
        changed.identifier = item.identifier;
        changed.version = item.version;
        if (item.documentSize && *item.documentSize) changed.size = **item.documentSize;
        // The cached copy holds the bytes it replaced: the next read brings
        // the new version.
        changed.dirty = false;
        changed.pending = 0;
    }, ignored);
    if (updated) {
        dropCaches();
        return 0;
    }
    // The target left here meanwhile (a listing found its folder moved or
    // gone) after its item took the source's bytes: the rename took place
    // on the server, and the source goes as a rename's source does. Unless
    // it was written since its bytes were taken: then it stays, with what
    // is newer than the target's version.
    auto now = replica_->node(source.inode);
    if (!now || now->identifier != source.identifier) return 0;
    if (writesCounted(source.inode) != writesAtSnapshot || now->hasLocalChanges() || cache_.hasWriter(source.inode)) {
        return ENOENT;
    }
    logger().info("\"" + target.name + "\" took the place of \"" + source.name +
                  "\" on the server, and its folder left here meanwhile");
    std::vector<Invalidation> changes;
    removeHere(*now, changes);
    dispatch(std::move(changes));
    return 0;
}

std::uint64_t DomainMount::writesCounted(Inode inode) const {
    std::lock_guard lock(writes_->mutex);
    auto counted = writes_->writeCounts.find(inode);
    return counted == writes_->writeCounts.end() ? 0 : counted->second;
}

void DomainMount::removeHere(const ReplicaNode& node, std::vector<Invalidation>& changes) {
    {
        std::lock_guard lock(writes_->mutex);
        writes_->liveSizes.erase(node.inode);
    }
    noteVacated(node.parent, node.name, node.inode);
    // An item on the server is removed there: the removal is recorded with
    // the node's, so that it survives a restart. (A create in flight has
    // its item removed once it is answered.)
    replica_->erase(node.inode, changes, true);
    dropCaches();
    // And what a create sent before (by a run that ended, say) may have
    // made: it is looked for and removed.
    if (replica_->removal(node.inode) || replica_->sentCreate(node.inode)) schedule(node.inode);
}

int DomainMount::downloadSource(const ReplicaNode& source) {
    // The server may have the item elsewhere than where this host last
    // listed it (another device moved it, or a folder above it), or no
    // more (removed there): the download finds nothing, and the source's
    // folder is listed again. A source gone from it, or no longer under the
    // name the program renamed (moved on meanwhile), is no file to rename;
    // one still there (its folder moved) is read again from where the
    // listing found it.
    constexpr int kTries = 3;
    for (int attempt = 1;; ++attempt) {
        auto node = replica_->node(source.inode);
        if (!node || node->parent != source.parent || node->name != source.name) return ENOENT;
        auto error = downloads_.run(source.inode, [&]() -> std::optional<Error> {
            if (auto now = replica_->node(source.inode); now && cache_.isCurrent(*now)) return std::nullopt;
            return download(source.inode, node->identifier);
        });
        if (!error) return 0;
        if (!cannotBeFound(*error) || attempt == kTries) return errnoFor(*error);
        // A move of it or of a folder above it that is on its way changes
        // where the server has it: the listing waits for its answer.
        waitForMovesAbove(source.inode);
        if (auto listing = listAgain(source.parent)) return errnoFor(*listing);
        auto now = replica_->node(source.inode);
        if (!now || now->identifier != node->identifier) return ENOENT;
    }
}

int DomainMount::replaceFile(const ReplicaNode& source, const ReplicaNode& targetBefore) {
    // One operation in flight per item: the target's queue is held while
    // its new version goes out.
    if (!claimQueue(targetBefore.inode)) return EBUSY;
    struct Release {
        DomainMount& mount;
        Inode inode;
        ~Release() { mount.releaseQueue(inode); }
    } release{*this, targetBefore.inode};
    // The target as it is now that the queue is held: a version of it sent
    // meanwhile (after a restart, say) is the one replaced, not a conflict.
    // Its move was refused meanwhile, say: it still is under its old name on
    // the server (see replaceLocal).
    auto targetNow = replica_->node(targetBefore.inode);
    if (!targetNow) return ENOENT;
    if (targetNow->pending & PendingWork::move) return moveInPlace(source, *targetNow);
    const ReplicaNode target = *targetNow;

    // The source's bytes: its cached copy (downloaded first when it is not current).
    auto node = replica_->node(source.inode);
    if (!node) return ENOENT;
    const bool beingWritten = cache_.hasWriter(source.inode);
    if (!node->dirty && !beingWritten && !cache_.isCurrent(*node)) {
        if (int error = downloadSource(source)) return error;
        node = replica_->node(source.inode);
        if (!node) return ENOENT;
    }
    // Its bytes in hand, the source stays until it takes the target's
    // place, whatever a listing meanwhile says of its item.
    replica_->holdInPlace(source.inode);
    struct Unhold {
        Replica& replica;
        Inode inode;
        ~Unhold() { replica.releaseFromPlace(inode); }
    } unhold{*replica_, source.inode};
    if (!replica_->node(source.inode)) return ENOENT;
    auto folder = replica_->node(target.parent);
    if (!folder) return ENOENT;
    std::uint64_t writesAtSnapshot = 0;
    auto taken = snapshotCopy(*node, writesAtSnapshot);
    if (auto* error = std::get_if<Error>(&taken)) return errnoFor(*error);
    const auto snapshot = std::get<std::filesystem::path>(taken);

    ItemProperties properties;
    properties.identifier = target.identifier;
    properties.parent = folder->identifier;
    properties.filename = target.name;
    properties.contentType = target.contentType ? target.contentType : ContentType::data();
    properties.capabilities = target.capabilities;
    properties.documentSize = std::optional<std::int64_t>(node->size);
    properties.creationDate = std::optional<Date>(target.created);
    properties.contentModificationDate = std::optional<Date>(node->modified);
    // Against the version whose bytes were read here: another device's
    // save that a listing showed since, unread, is not replaced unseen.
    const auto base = target.versionSeenHere();
    properties.version = base;
    auto answer = std::make_shared<OneAnswer<WriteResult>>();
    auto progress = extension_->modify(ItemSnapshot::make(properties), base.value_or(ItemVersion{}),
                                       ItemField::contents | ItemField::contentModificationDate, snapshot,
                                       [answer](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
                                           answer->set(WriteResult{std::move(item), std::move(error)});
                                       });
    // A stop of the mount ends the wait too: the new version then goes
    // out from the queue after the next start.
    auto result = answer->wait(stop_.get_token(), kReplaceWait);
    {
        std::error_code ignored;
        std::filesystem::remove(snapshot, ignored);
    }
    if (result && result->error && result->error->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) {
        // The target is gone on the server: the source simply takes its place.
        return moveInPlace(source, target);
    }
    // Refused (the account, a sign-in, a name taken in a race, a full disk):
    // the source stays where it was, with its data. Any other failure (the
    // target changed on another device since this one saw it, or moved there
    // while its new version went) is not the program's: the rename completes
    // here all the same, and the new version goes out from the queue, whose
    // answer keeps both versions (see answerChange).
    const bool sendLater = result && result->error &&
                           (result->error->isVersionConflict() ||
                            result->error->is(kFileProviderErrorDomain, FileProviderErrorCode::serverUnreachable) ||
                            errnoFor(*result->error) == EIO);
    if (result && result->error && !sendLater) {
        // (The extension reported the failed change itself.)
        logger().notice("\"" + target.name + "\" could not take the place of \"" + source.name +
                        "\": " + result->error->localizedDescription());
        return errnoFor(*result->error);
    }
    const bool answered = result && !result->error && result->item;
    if (!answered) {
        // Not answered (in time), or failed as above: the new version is
        // sent from the queue.
        if (progress && !result) progress->cancel();
        logger().info("The new version of \"" + target.name + "\" is sent later");
    }
    std::optional<ItemProperties> item;
    if (answered) item = ItemProperties::of(*result->item);
    {
        std::lock_guard lock(writes_->mutex);
        writes_->liveSizes.erase(target.inode);
    }
    // The source's own item goes from the server (one never sent has none;
    // one whose create is under way goes when it is answered).
    std::optional<Inode> removal;
    cache_.noteReplacement(target.inode, source.inode);
    std::vector<Invalidation> ignored;
    const bool replaced = replica_->replace(source.inode, target.inode, [&](ReplicaNode& changed) {
        changed.identifier = item ? item->identifier : target.identifier;
        changed.version = item ? item->version : base;
        changed.capabilities = item && item->capabilities ? *item->capabilities : target.capabilities;
        if (item && item->contentType) {
            changed.contentType = item->contentType;
        } else if (target.contentType) {
            changed.contentType = target.contentType;
        }
        changed.created = target.created;
        changed.pending = 0;
        // Read with the node held (see applyDone).
        if (answered && writesCounted(source.inode) == writesAtSnapshot) {
            changed.dirty = false;
            if (item->version) changed.holdCopyOf(*item->version);
            if (item->documentSize && *item->documentSize) changed.size = **item->documentSize;
        } else {
            // Written meanwhile, or not answered: the copy goes out from the queue.
            changed.dirty = true;
            changed.pending = PendingWork::contents;
            if (!changed.materializedVersion) changed.materializedVersion = ItemVersion{};
        }
    }, false, true, removal, ignored);
    if (!replaced) return answered ? tookPlaceOnTheServer(target, *item, source, writesAtSnapshot) : ENOENT;
    // The source left its name: a new item there goes after its own item
    // has left it on the server.
    noteVacated(source.parent, source.name, removal.value_or(source.inode));
    dropCaches();
    // A request of the source's item still under way answers with the
    // version its removal names (see removeOrphan): the removal goes after it.
    if (removal && writes_->queue->isRunning(source.inode)) writes_->queue->waitFor(*removal, source.inode);
    if (removal) schedule(*removal);
    handOverSentCreate(source.inode);
    if (auto now = replica_->node(source.inode); now && now->hasLocalChanges()) schedule(source.inode);
    return 0;
}

void DomainMount::handOverSentCreate(Inode inode) {
    auto sent = replica_->sentCreate(inode);
    if (!sent) return;
    SentCreate handed = *sent;
    handed.inode = replica_->newInode();
    replica_->recordSentCreate(handed);
    replica_->finishSentCreate(inode);
    // While that create runs, the item may not be on the server yet: the
    // record is settled after its answer, which removes the item it made
    // as well (whichever removal comes second finds nothing to remove).
    // Should the host end first, the record is settled at the next start.
    writes_->queue->waitFor(handed.inode, inode);
    schedule(handed.inode);
}

void DomainMount::waitForMovesAbove(Inode inode) {
    if (!writes_) return;
    std::vector<Inode> moving;
    auto node = replica_->node(inode);
    for (int depth = 0; node && depth < 4096; ++depth) {
        if (node->pending & PendingWork::move) moving.push_back(node->inode);
        if (node->inode == kRootInode) break;
        node = replica_->node(node->parent);
    }
    writes_->queue->waitWhileRunning(moving, stop_.get_token(), kReplaceWait);
}

void DomainMount::removeOrphan(const ItemPtr& item, Inode parent) {
    if (!item) return;
    const ItemId identifier = item->itemIdentifier();
    if (isLocalIdentifier(identifier)) return;
    if (auto listed = replica_->inodeOf(identifier)) {
        // A listing met it before its answer came: that node goes, and the
        // item with it (unless something was written to it meanwhile).
        auto node = replica_->node(*listed);
        if (!node || node->hasLocalChanges()) return;
        std::vector<Invalidation> changes;
        replica_->erase(*listed, changes, true);
        dispatch(std::move(changes));
        dropCaches();
        if (replica_->removal(*listed)) schedule(*listed);
        return;
    }
    // Found and recorded already (see handOverSentCreate), or recorded
    // while a change of the item ran: the removal goes with the version the
    // server answered, this host's own latest, not an older one.
    for (auto removal : replica_->removals()) {
        if (removal.identifier != identifier) continue;
        if (removal.version != item->itemVersion()) {
            removal.version = item->itemVersion();
            replica_->setRemoval(removal);
        }
        return;
    }
    const Inode inode = replica_->newInode();
    replica_->setRemoval(PendingRemoval{inode, identifier, item->itemVersion(), parent, item->isFolder()});
    schedule(inode);
}

std::optional<PendingRemoval> DomainMount::removalOf(const ItemId& identifier) const {
    for (auto& removal : replica_->removals()) {
        if (removal.identifier == identifier) return std::move(removal);
    }
    return std::nullopt;
}

int DomainMount::removeLocal(Inode parent, const std::string& name, bool folder) {
    auto node = replica_->child(parent, name);
    if (!node) return ENOENT;
    if (folder && !node->folder) return ENOTDIR;
    if (!folder && node->folder) return EISDIR;
    if (folder) {
        // Emptiness is known only from a listing.
        if (auto error = ensureListed(node->inode)) return errnoFor(*error);
        if (replica_->hasChildren(node->inode)) return ENOTEMPTY;
    }
    if (int refused = refusedRemove(*node)) return refused;
    // The kernel drops the entry itself.
    std::vector<Invalidation> ignored;
    removeHere(*node, ignored);
    return 0;
}

// ---- eviction, waiting and the materialized items

std::optional<Error> DomainMount::evict(const ItemId& identifier) {
    auto inode = replica_->inodeOf(identifier);
    if (!inode) return Error::fileProvider(FileProviderErrorCode::noSuchItem);
    auto node = replica_->node(*inode);
    if (!node) return Error::fileProvider(FileProviderErrorCode::noSuchItem);
    if (node->folder) return Error{kPOSIXErrorDomain, EISDIR, ErrorUserInfo{"Folders have no cached copy.", nullptr}};
    if (node->hasLocalChanges()) return busy("\"" + node->name + "\" has changes not yet sent.");
    if (writes_) {
        if (writes_->queue->isRunning(*inode) || replica_->removal(*inode)) return busy("\"" + node->name + "\" has an operation in flight.");
    }
    std::string failure;
    switch (cache_.drop(*inode, node->materializedVersion.has_value(), failure)) {
        case ContentCache::Drop::inUse:
            return busy("\"" + node->name + "\" is open.");
        case ContentCache::Drop::nothingCached:
            return std::nullopt;
        case ContentCache::Drop::changed:
            return busy("\"" + node->name + "\" has changes not yet sent.");
        case ContentCache::Drop::failed:
            return Error{kPOSIXErrorDomain, EIO, ErrorUserInfo{failure, nullptr}};
        case ContentCache::Drop::dropped:
            break;
    }
    {
        ChangeDone changed{cache_, *inode};
        recordingStep("evict", *inode);
        replica_->clearMaterialized(*inode);
    }
    dispatch({Invalidation{Invalidation::Kind::inode, 0, {}, *inode}});
    return std::nullopt;
}

void DomainMount::notifyWaiters() {
    if (!writes_) return;
    std::vector<std::pair<std::function<void(std::optional<Error>)>, std::optional<Error>>> ready;
    {
        // One at a time: a call that took the waiters out puts back those
        // still waiting before the next one looks, so no news is missed.
        std::lock_guard serial(writes_->waitersMutex);
        findAnsweredWaiters(ready);
    }
    for (auto& [done, result] : ready) answerLater(std::move(done), result);
}

void DomainMount::findAnsweredWaiters(
    std::vector<std::pair<std::function<void(std::optional<Error>)>, std::optional<Error>>>& ready) {
    {
        std::lock_guard lock(writes_->mutex);
        if (writes_->waiters.empty()) return;
    }
    // The work still owed: nodes with local changes, removals not sent, and
    // whatever a task runs now.
    std::set<Inode> work;
    for (const auto& node : replica_->nodesWithLocalChanges()) work.insert(node.inode);
    std::map<Inode, PendingRemoval> removals;
    for (auto& removal : replica_->removals()) {
        work.insert(removal.inode);
        removals.emplace(removal.inode, std::move(removal));
    }
    // And the items of creates whose node is gone, still to be looked for.
    std::map<Inode, Inode> sentWithoutNode;  // by inode: the folder it was sent to
    std::set<Inode> lookedFor;
    {
        std::lock_guard lock(writes_->mutex);
        for (const auto& [inode, when] : writes_->lookedFor) lookedFor.insert(inode);
    }
    for (const auto& sent : replica_->sentCreates()) {
        if (replica_->node(sent.inode) || lookedFor.count(sent.inode)) continue;
        work.insert(sent.inode);
        sentWithoutNode.emplace(sent.inode, sent.parent);
    }
    // What the queues do now, taken under their lock; the replica is read
    // after it is released.
    std::vector<Writes::Waiter> waiters;
    {
        std::lock_guard lock(writes_->mutex);
        waiters.swap(writes_->waiters);
    }
    const auto [running, parked] = writes_->queue->snapshot();
    work.insert(running.begin(), running.end());

    // Where work sits: a node's folder, or the folder a removed node was in.
    auto parentOf = [&](Inode inode) -> Inode {
        if (auto node = replica_->node(inode)) return node->parent;
        if (auto removal = removals.find(inode); removal != removals.end()) return removal->second.parent;
        auto sent = sentWithoutNode.find(inode);
        return sent != sentWithoutNode.end() ? sent->second : 0;
    };
    // Work that nothing but a signal moves on: parked, or waiting for what
    // is parked (the create of the folder it is in, the removals inside a
    // folder to be removed). The error that stopped it; none while it can
    // still move (it runs, or waits for a writer to close, for instance).
    std::function<std::optional<Error>(Inode, int)> stuck = [&](Inode inode, int depth) -> std::optional<Error> {
        if (depth > 4096 || running.count(inode)) return std::nullopt;
        if (auto found = parked.find(inode); found != parked.end()) return found->second;
        // Waiting for another node to leave its name: as stuck as that one.
        if (auto blocker = writes_->queue->blockerOf(inode); blocker && *blocker != inode) {
            if (auto error = stuck(*blocker, depth + 1)) return error;
        }
        if (removals.count(inode)) {
            std::optional<Error> inside;
            for (const auto& [other, removal] : removals) {
                if (removal.parent != inode) continue;
                auto error = stuck(other, depth + 1);
                if (!error) return std::nullopt;
                inside = inside.value_or(*error);
            }
            return inside;
        }
        // In a folder whose create is parked (the item of a create whose
        // node is gone is looked for once that folder is settled).
        const Inode folder = parentOf(inode);
        if (!folder) return std::nullopt;
        auto parent = replica_->node(folder);
        if (!parent || !isLocalIdentifier(parent->identifier) || !parent->hasLocalChanges()) return std::nullopt;
        return stuck(parent->inode, depth + 1);
    };
    // Everything is below the root (also a node removed while its request runs).
    auto below = [&](Inode inode, Inode top) {
        if (top == kRootInode) return true;
        for (int depth = 0; depth < 4096 && inode != 0; ++depth) {
            if (inode == top) return true;
            if (inode == kRootInode) return false;
            inode = parentOf(inode);
        }
        return false;
    };

    for (auto waiter = waiters.begin(); waiter != waiters.end();) {
        std::optional<Inode> top = kRootInode;
        if (waiter->item != kRootContainer && waiter->item != kWorkingSet) top = replica_->inodeOf(waiter->item);
        bool moving = false;
        std::optional<Error> stoppedBy;
        for (Inode inode : work) {
            if (!top || !below(inode, *top)) continue;
            auto error = stuck(inode, 0);
            if (!error) {
                moving = true;
                break;
            }
            if (!stoppedBy) stoppedBy = error;
        }
        if (moving) {
            ++waiter;
            continue;
        }
        // Done, or nothing more goes out until a signal: then the wait
        // fails with what stopped it.
        ready.emplace_back(std::move(waiter->done), stoppedBy);
        waiter = waiters.erase(waiter);
    }
    if (!waiters.empty()) {
        // Those still waiting go back (after any that came meanwhile), unless
        // the writes stopped meanwhile: then they are answered as at the stop.
        std::lock_guard lock(writes_->mutex);
        for (auto& waiter : waiters) {
            if (writes_->stopped) {
                ready.emplace_back(std::move(waiter.done), Error::connectionInterrupted());
            } else {
                writes_->waiters.push_back(std::move(waiter));
            }
        }
    }
}

void DomainMount::waitForChanges(const ItemId& identifier, std::function<void(std::optional<Error>)> done) {
    if (!writes_) {
        answerLater(std::move(done), Error::connectionInterrupted());
        return;
    }
    {
        std::lock_guard lock(writes_->mutex);
        if (!writes_->stopped) {
            writes_->waiters.push_back(Writes::Waiter{identifier, std::move(done)});
            done = nullptr;
        }
    }
    if (done) return answerLater(std::move(done), Error::connectionInterrupted());
    notifyWaiters();
}

std::pair<std::vector<ItemPtr>, std::optional<Page>> DomainMount::materializedPage(const Page& page, std::size_t size) {
    Inode start = 0;
    if (!page.empty()) start = std::strtoull(std::string(page.begin(), page.end()).c_str(), nullptr, 10);
    auto inodes = replica_->materializedNodes();
    std::sort(inodes.begin(), inodes.end());
    std::vector<ItemPtr> items;
    std::optional<Page> next;
    for (Inode inode : inodes) {
        if (inode < start) continue;
        auto node = replica_->node(inode);
        if (!node || node->folder || isLocalIdentifier(node->identifier)) continue;
        if (items.size() == size) {
            auto text = std::to_string(inode);
            next = Page(text.begin(), text.end());
            break;
        }
        auto parent = replica_->node(node->parent);
        ItemProperties properties;
        properties.identifier = node->identifier;
        properties.parent = parent ? parent->identifier : kRootContainer;
        properties.filename = node->name;
        properties.contentType = node->contentType;
        properties.capabilities = node->capabilities;
        properties.documentSize = std::optional<std::int64_t>(node->size);
        properties.creationDate = std::optional<Date>(node->created);
        properties.contentModificationDate = std::optional<Date>(node->modified);
        properties.version = node->version;
        items.push_back(ItemSnapshot::make(std::move(properties)));
    }
    return {std::move(items), std::move(next)};
}

std::size_t DomainMount::preserveLocalChanges(const std::filesystem::path& folder, std::size_t* lost) {
    std::size_t kept = 0;
    std::size_t failed = 0;
    for (const auto& node : replica_->nodesWithLocalChanges()) {
        if (node.folder) continue;
        auto relative = replica_->relativePath(node.inode).value_or(std::filesystem::path(node.name));
        std::error_code error;
        if (keepCopyOrSafe(cachePath(node.inode), folder, relative, node.inode)) {
            ++kept;
        } else if (std::filesystem::exists(cachePath(node.inode), error)) {
            ++failed;
            logger().error("Could not keep the unsent file \"" + relative.string() + "\" in " + folder.string());
        }
    }
    if (kept) logger().info("Kept " + std::to_string(kept) + " unsent files in " + folder.string());
    if (lost) *lost = failed;
    return kept;
}

}  // namespace nimbuscrate::fp::host
