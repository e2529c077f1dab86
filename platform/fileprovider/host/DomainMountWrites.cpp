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
#include "platform/fileprovider/host/DomainMount.h"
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

constexpr auto kWriteTimeout = std::chrono::hours(6);
// How long a rename over a file waits for the target's new version to be
// answered (and for an operation of the target to end) before it goes on
// and lets the queue send it.
constexpr auto kReplaceWait = std::chrono::seconds(60);
// How long the record of a create whose node is gone, and whose item was
// not found, keeps an item of its name, size and time out of listings (the
// server may still finish that create after the host ended).
constexpr double kSentCreateLifetime = 600;

Error busy(const std::string& why) { return Error{kPOSIXErrorDomain, EBUSY, ErrorUserInfo{why, nullptr}}; }

struct WriteResult {
    ItemPtr item;
    std::optional<Error> error;
};

bool writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

}  // namespace

struct DomainMount::Writes {
    struct Waiter {
        ItemId item;
        std::function<void(std::optional<Error>)> done;
    };

    // Taken by one waiter check at a time, before `mutex` (and the replica's).
    std::mutex waitersMutex;
    // Guards the state below (a leaf: nothing else is taken under it).
    mutable std::mutex mutex;
    std::map<Inode, std::int64_t> liveSizes;
    std::map<Inode, std::uint64_t> writeCounts;
    std::set<Inode> timeSet;  // the writer set the modification time after its last write
    // Names a node left here (moved away, or removed) while the server may
    // still hold its item there: a create or a move into such a name waits
    // until that node's move or removal is sent (by folder and name).
    std::map<std::pair<Inode, std::string>, Inode> vacated;
    // The request a folder's move waits for because it ran inside that
    // folder (by the folder; until the folder's next visit).
    std::map<Inode, Inode> waitsAround;
    // Sent creates whose node is gone, looked for and not found: when (in
    // monotonic seconds). They wait for a listing to meet their item.
    std::map<Inode, double> lookedFor;
    // Files being made by a create whose open holds no writer yet (by
    // folder and name: marked before the node exists).
    std::map<std::pair<Inode, std::string>, int> creating;
    std::vector<Waiter> waiters;
    std::uint64_t snapshots = 0;
    bool stopped = false;  // the writes stopped: waiters are answered at once
    // The queue of each item's changes (its own lock; not under `mutex`).
    std::unique_ptr<WriteQueue> queue;
};

void DomainMount::WritesDeleter::operator()(Writes* writes) const { delete writes; }

void DomainMount::startWrites() {
    writes_.reset(new Writes);
    WriteQueue::Options queue;
    queue.step = [this](Inode inode, std::stop_token stop) { return syncOnce(inode, stop); };
    queue.afterRun = [this] { notifyWaiters(); };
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

bool DomainMount::syncOnce(Inode inode, std::stop_token stop) {
    // A failure that keeps the work for later: retried after a pause, or
    // parked until a signal.
    auto failed = [&](const Error& error) { return writes_->queue->failed(inode, error, stop); };
    auto succeeded = [&] { writes_->queue->succeeded(inode); };
    {
        std::lock_guard lock(writes_->mutex);
        writes_->waitsAround.erase(inode);  // looked at again on this visit
    }

    // A removal first: the node is gone from the folder already.
    if (auto removal = replica_->removal(inode)) {
        // A folder goes after what was removed inside it (its removal
        // would take their items along and leave their requests failing).
        // A removal records the folder the node was removed from here, or,
        // for an item whose create was answered only after the removal, the
        // folder that create went to: after moves those can lead back to
        // each other (mkdir a/b; mv a/b c; mv a c/a; rmdir c/a c). Such
        // removals wait for none of each other: both go, and the second
        // finds its item gone.
        const auto inside = [&](Inode of, Inode folder) {
            for (int depth = 0; depth < 4096; ++depth) {
                auto recorded = replica_->removal(of);
                if (!recorded) return false;
                if (recorded->parent == folder) return true;
                of = recorded->parent;
            }
            return false;
        };
        for (const auto& other : replica_->removals()) {
            if (other.inode != inode && other.parent == inode && !inside(inode, other.inode)) return false;
        }
        if (isLocalIdentifier(removal->identifier)) {
            // Never created on the server: nothing to send.
            replica_->finishRemoval(inode);
            return false;
        }
        // And after the moves out of it that the server has not had yet.
        if (removal->folder) {
            auto waits = removalWaitsForMovedOut(*removal, stop);
            if (auto* error = std::get_if<Error>(&waits)) return failed(*error);
            if (std::get<bool>(waits)) return false;
        }
        // The extension signals the folder after it answered; the removal
        // is applied here already, so that signal lists nothing again.
        std::vector<ItemId> answerSignals;
        if (auto folder = replica_->node(removal->parent)) answerSignals.push_back(folder->identifier);
        auto send = [&]() -> std::optional<std::optional<Error>> {
            auto answer = std::make_shared<OneAnswer<std::optional<Error>>>();
            auto progress = extension_->remove(removal->identifier, removal->version.value_or(ItemVersion{}),
                                               [this, answer, answerSignals](std::optional<Error> error) {
                                                   if (!error && !answerSignals.empty()) expectAnswerSignals(this, answerSignals);
                                                   answer->set(std::move(error));
                                               });
            auto result = answer->wait(stop, kWriteTimeout);
            if (!result && progress) progress->cancel();
            return result;
        };
        auto result = send();
        if (!result) return false;
        if (*result && result->value().is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) {
            // The extension may have lost the item while the server still
            // holds it (a listing stored just before it was made): its
            // folder is listed again once, and the removal sent again.
            auto folder = replica_->node(removal->parent);
            if (folder && !isLocalIdentifier(folder->identifier) &&
                std::holds_alternative<std::vector<ItemPtr>>(listItems(folder->identifier))) {
                result = send();
                if (!result) return false;
            }
        }
        if (*result && !result->value().is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) {
            return failed(**result);
        }
        succeeded();
        replica_->finishRemoval(inode);
        // The folder it was in may wait for it.
        if (replica_->removal(removal->parent)) schedule(removal->parent);
        return false;
    }

    auto node = replica_->node(inode);
    if (!node) {
        // A file removed here while (or before a crash, after) its create
        // was sent: the item that create made goes too, once it is found.
        auto sent = replica_->sentCreate(inode);
        if (!sent) return false;
        // Handed over by a node whose create still runs: settled after it.
        if (auto blocker = writes_->queue->blockerOf(inode); blocker && !writes_->queue->endWait(inode, *blocker)) {
            return false;
        }
        auto folder = replica_->node(sent->parent);
        // In a folder whose own create went out unanswered too, the item
        // may be there once that folder is settled (which schedules this).
        if (folder && isLocalIdentifier(folder->identifier) && replica_->sentCreate(folder->inode)) return false;
        if (!folder || isLocalIdentifier(folder->identifier)) {
            replica_->finishSentCreate(inode);
            return false;
        }
        auto found = findSentItem(*sent, true);
        if (auto* error = std::get_if<Error>(&found)) return failed(*error);
        succeeded();
        std::optional<PendingRemoval> removal;
        // (Unless its removal is recorded already: that create's answer
        // came while this looked for it.)
        const ItemPtr& item = std::get<ItemPtr>(found);
        if (!item) {
            // Not there (yet): the server may still finish the create after
            // the host ended. The record stays and keeps such an item out of
            // listings; a listing that meets it has it looked for again.
            std::lock_guard lock(writes_->mutex);
            writes_->lookedFor.try_emplace(inode, options_.clock->monotonicSeconds());
            return false;
        }
        if (!removalOf(item->itemIdentifier())) {
            removal = PendingRemoval{inode, item->itemIdentifier(), item->itemVersion(), sent->parent, sent->folder};
        }
        // (No node shows that item: the record kept it out of listings.)
        if (removal) replica_->setRemoval(*removal);
        replica_->finishSentCreate(inode);
        return removal.has_value();
    }
    if (!node->hasLocalChanges()) return false;
    // In the place of an item whose removal (or create, to be removed when
    // answered) is still under way: its queue starts this one when it is done.
    if (waitsForReplaced(inode)) return false;
    // A create or a move into a name another node left, while the server may
    // still have that node's item there: it goes after that node's move or
    // removal (else the server refuses it, or the name's new item would be
    // taken for the old one).
    if ((node->pending & (PendingWork::create | PendingWork::move)) && waitsForVacatedName(*node)) return false;
    // A folder's move goes after the requests of what is inside it that run
    // now (made before the move, they name the folder's old place), and what
    // is inside a folder whose move runs goes after that move is answered.
    if (auto other = requestAround(*node)) {
        {
            std::lock_guard lock(writes_->mutex);
            writes_->waitsAround[inode] = *other;
        }
        writes_->queue->waitFor(inode, *other);
        if (writes_->queue->isRunning(*other)) return false;
        writes_->queue->endWait(inode, *other);
    }
    // A folder moved into a folder whose own move is not sent yet goes after
    // that move: until then the server may still hold that folder inside
    // this one, and refuses to move a folder into itself.
    if (auto above = unsentMoveAbove(*node)) {
        // Registered before the second look, as above.
        writes_->queue->waitFor(inode, *above);
        auto now = replica_->node(*above);
        if (now && (now->pending & PendingWork::move)) return false;
        writes_->queue->endWait(inode, *above);
    }
    auto parent = replica_->node(node->parent);
    if (!parent) return false;
    // Inside a folder that is not created yet: its creation schedules this one.
    if (isLocalIdentifier(parent->identifier)) return false;

    const bool creating = (node->pending & PendingWork::create) != 0;
    const bool sendContents = !node->folder && (creating || node->dirty || (node->pending & PendingWork::contents));
    std::optional<std::filesystem::path> snapshot;
    std::uint64_t writesAtSnapshot = 0;
    if (sendContents && !node->dirty) {
        // Only the time changed: the extension takes a new time only with
        // contents, so the server's own go with it (downloaded first when
        // the current version is not cached; nothing evicts it meanwhile,
        // as the node has work pending).
        auto error = downloads_.run(inode, [&]() -> std::optional<Error> {
            if (auto now = replica_->node(inode); now && cache_.isCurrent(*now)) return std::nullopt;
            return download(inode, node->identifier);
        });
        if (error) return failed(*error);
        // The download may have brought a newer version (and size).
        node = replica_->node(inode);
        if (!node) return false;
    }
    if (sendContents) {
        auto taken = snapshotCopy(*node, writesAtSnapshot);
        if (auto* error = std::get_if<Error>(&taken)) {
            writes_->queue->park(inode, *error);
            return false;
        }
        snapshot = std::get<std::filesystem::path>(taken);
    }
    // The copy sent (or not needed after all) goes once the request is done.
    auto discardSnapshot = [&] {
        if (!snapshot) return;
        std::error_code ignored;
        std::filesystem::remove(*snapshot, ignored);
    };

    ItemProperties properties;
    properties.identifier = node->identifier;
    properties.parent = parent->identifier;
    properties.filename = node->name;
    properties.contentType = node->contentType ? node->contentType : (node->folder ? ContentType::folder() : ContentType::data());
    properties.capabilities = node->capabilities;
    if (node->folder) {
        properties.documentSize = std::optional<std::int64_t>();
    } else {
        properties.documentSize = std::optional<std::int64_t>(node->size);
    }
    properties.creationDate = std::optional<Date>(node->created);
    properties.contentModificationDate = std::optional<Date>(node->modified);
    properties.version = node->version;
    auto itemTemplate = ItemSnapshot::make(properties);

    // The extension signals the item's folder after it answered (twice
    // for a change that moves nothing: its old folder and its new one);
    // the answer is applied here, so those signals list nothing again. A
    // move's old folder is listed.
    std::vector<ItemId> answerSignals{parent->identifier};
    if (!creating && !(node->pending & PendingWork::move)) answerSignals.push_back(parent->identifier);
    auto answer = std::make_shared<OneAnswer<WriteResult>>();
    auto done = [this, answer, answerSignals](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
        if (item && !error) expectAnswerSignals(this, answerSignals);
        answer->set(WriteResult{std::move(item), std::move(error)});
    };
    ProgressPtr progress;
    // A create sent before (by this run, or by one that ended before its
    // answer came) may have made the item already: what it sent is kept,
    // to tell that item from another of the same name.
    std::optional<SentCreate> sentBefore;
    std::optional<SentCreate> sentNow;
    if (creating) sentBefore = replica_->sentCreate(inode);
    if (sentBefore && (sentBefore->parent != node->parent || sentBefore->name != node->name)) {
        // Renamed or moved after a create went out unanswered (the host
        // ended, say): the item that create made is settled first. The node
        // takes it, and its new place (and for a file the bytes written
        // here) go up as a change of it; a second create would leave that
        // item behind beside the new one.
        auto found = findSentItem(*sentBefore);
        if (auto* error = std::get_if<Error>(&found)) {
            discardSnapshot();
            return failed(*error);
        }
        if (const ItemPtr& item = std::get<ItemPtr>(found)) {
            discardSnapshot();
            const auto made = ItemProperties::of(*item);
            std::vector<Invalidation> changes;
            if (auto listed = replica_->inodeOf(made.identifier); listed && *listed != inode) {
                replica_->erase(*listed, changes);
            }
            bool replacedMeanwhile = false;
            const bool stillThere = replica_->update(inode, [&](ReplicaNode& changed) {
                if (changed.identifier != node->identifier) {
                    replacedMeanwhile = true;
                    return;
                }
                changed.identifier = made.identifier;
                changed.version = made.version;
                if (made.capabilities) changed.capabilities = *made.capabilities;
                changed.pending &= ~PendingWork::create;
                changed.pending |= PendingWork::move;
                if (!changed.folder) {
                    changed.dirty = true;
                    changed.pending |= PendingWork::contents;
                }
            }, changes);
            dispatch(std::move(changes));
            dropCaches();
            succeeded();
            if (!stillThere || replacedMeanwhile) {
                // Removed, or replaced by a rename over it, while the item
                // was looked for: the item goes.
                if (replacedMeanwhile) {
                    removeOrphan(item, sentBefore->parent);
                } else {
                    const auto removal = replica_->removal(inode);
                    replica_->setRemoval(PendingRemoval{inode, made.identifier, made.version,
                                                        removal ? removal->parent : sentBefore->parent,
                                                        node->folder});
                }
                replica_->finishSentCreate(inode);
                return true;
            }
            replica_->finishSentCreate(inode);
            logger().info("\"" + sentBefore->name + "\" was created on the server before it became \"" + node->name +
                          "\"; it takes that item");
            if (node->folder) scheduleInside(inode);
            return true;
        }
        // None there: a create sent under another name made no item here,
        // and a refusal of this name is its first.
        sentBefore.reset();
    }
    if (creating) {
        std::error_code sizeError;
        const auto sentSize = snapshot ? std::filesystem::file_size(*snapshot, sizeError) : 0;
        sentNow = SentCreate{inode, node->parent, node->name, node->folder,
                             sizeError ? node->size : static_cast<std::int64_t>(sentSize), node->modified, {}};
        // Sent again to the same place: the item an earlier send made may be
        // there with what that one sent (a later send may never arrive), so
        // every send stays known until one of them is answered.
        if (sentBefore && !node->folder) {
            sentNow->earlier = sentBefore->earlier;
            sentNow->earlier.push_back(SentCreate::Bytes{sentBefore->size, sentBefore->modified});
            std::erase_if(sentNow->earlier, [&](const SentCreate::Bytes& bytes) {
                return bytes.size == sentNow->size && bytes.modified == sentNow->modified;
            });
        }
        replica_->recordSentCreate(*sentNow);
    }
    // A name freed by a removal answered while the request ran may be
    // refused all the same: the request then goes again.
    const std::uint64_t sentAt = replica_->localEpoch();
    if (creating) {
        ItemFields fields = ItemField::filename | ItemField::parentItemIdentifier | ItemField::creationDate |
                            ItemField::contentModificationDate | (snapshot ? ItemField::contents : 0);
        progress = extension_->create(itemTemplate, fields, snapshot, done);
    } else {
        ItemFields fields = 0;
        if (node->pending & PendingWork::move) fields |= ItemField::filename | ItemField::parentItemIdentifier;
        if (snapshot) fields |= ItemField::contents | ItemField::contentModificationDate;
        progress = extension_->modify(itemTemplate, node->version.value_or(ItemVersion{}), fields, snapshot, done);
    }
    auto result = answer->wait(stop, kWriteTimeout);
    discardSnapshot();
    if (!result) {
        if (progress) progress->cancel();
        return false;
    }
    // A rename over another file gave the node that file's item while the
    // request ran: the answer is about an item the node no longer stands
    // for. What it made on the server goes; the node's own work goes on.
    if (auto now = replica_->node(inode); now && now->identifier != node->identifier) {
        succeeded();
        // Its removal is recorded before the create's record goes: until
        // then that record keeps listings from showing the item.
        if (!result->error) removeOrphan(result->item, node->parent);
        if (creating) replica_->finishSentCreate(inode);
        return now->hasLocalChanges();
    }
    // The name's item on the server is another node's, on its way out (to
    // be moved away or removed): this create goes again once it has left,
    // and never takes it over. None when no other node is on its way there.
    // That item may also be one whose create's answer has not come yet: the
    // create of another node (one this node replaced, say) sent under the
    // same name is still under way.
    auto afterOther = [&](const ItemId& identifier) -> std::optional<bool> {
        // Removed here since the request went (a listing may still show
        // it): the name is free now, and the request goes again.
        if (replica_->removedSince(sentAt, identifier)) return true;
        auto other = claimedByAnother(identifier, inode);
        if (!other) other = createUnderWay(node->parent, properties.filename, inode);
        if (!other || !holdsOnServer(*other)) return std::nullopt;
        const Inode blocker = *other;
        writes_->queue->waitFor(inode, blocker);
        if (!holdsOnServer(blocker)) {
            writes_->queue->endWait(inode, blocker);
            return true;
        }
        logger().info("\"" + node->name + "\" on the server is another item on its way out; this one is made after it");
        return false;
    };
    // No item of the name is listed, and an item went while the request
    // ran: it was refused for that item, and goes again.
    auto freedMeanwhile = [&](const std::vector<ItemPtr>& listed) {
        for (const auto& item : listed) {
            if (item && item->filename() == properties.filename) return false;
        }
        return replica_->removedSince(sentAt);
    };
    // A folder whose name is taken by a folder on the server (its own create
    // answered as the host died, or one made elsewhere) becomes that folder,
    // and what waits inside it goes there. A file keeps its local copy and
    // waits (parked) instead: the server's file is never overwritten.
    bool adopted = false;
    if (creating && node->folder && result->error &&
        result->error->is(kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision)) {
        auto listed = listItems(parent->identifier);
        if (auto* error = std::get_if<Error>(&listed)) return failed(*error);
        for (const auto& item : std::get<std::vector<ItemPtr>>(listed)) {
            if (item && item->isFolder() && item->filename() == properties.filename) {
                // The folder of another node, which is still to move away or
                // be removed: this one is made after that, never taken for it.
                if (auto wait = afterOther(item->itemIdentifier())) return *wait;
                logger().info("The folder \"" + node->name + "\" is there already; the one on the server is used");
                result = WriteResult{item, std::nullopt};
                adopted = true;
                break;
            }
        }
        if (!adopted && freedMeanwhile(std::get<std::vector<ItemPtr>>(listed))) return true;
    }
    // A file whose name is taken, when a create of it may have gone out
    // before: the server's file is the one made here when it has the size
    // and time a create sent (the node takes it, and bytes written since go
    // up as a change of it); otherwise the file made here is not lost to
    // a parked create: it takes a name of its own beside the other file.
    // Either way, an item of another node on its way out (or whose create's
    // answer has not come) is waited for first: this create goes after it.
    bool keepDirty = false;
    if (creating && !node->folder && result->error &&
        result->error->is(kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision)) {
        auto listed = listItems(parent->identifier);
        if (auto* error = std::get_if<Error>(&listed)) return failed(*error);
        ItemPtr same;
        for (const auto& item : std::get<std::vector<ItemPtr>>(listed)) {
            if (item && !item->isFolder() && item->filename() == properties.filename) same = item;
        }
        if (same) {
            if (auto wait = afterOther(same->itemIdentifier())) return *wait;
        } else if (freedMeanwhile(std::get<std::vector<ItemPtr>>(listed))) {
            return true;
        }
        const bool ofThisRound = same && isSentCreate(*same, *sentNow);
        if (!sentBefore) {
            // Parked: tried again later (the name may be freed meanwhile).
        } else if (same && (ofThisRound || isSentCreate(*same, *sentBefore))) {
            // Size and time tell the item an earlier create made from one
            // made elsewhere, not its bytes: a file written again within
            // the same second at the same size matches as well (and servers
            // that keep their own time match whatever was sent then). The
            // node takes the item, and the copy here goes up as its change.
            logger().info("\"" + node->name + "\" was created on the server before; it takes that item "
                          "and sends what is here as its contents");
            result = WriteResult{same, std::nullopt};
            keepDirty = true;
        } else {
            std::vector<std::string> taken;
            for (const auto& item : std::get<std::vector<ItemPtr>>(listed)) {
                if (item) taken.push_back(item->filename());
            }
            const std::filesystem::path original(node->name);
            const auto stem = original.stem().string();
            const auto extension = original.extension().string();
            for (int number = 1; number < 1000; ++number) {
                auto name = stem + " (conflict" + (number == 1 ? std::string() : " " + std::to_string(number)) + ")" + extension;
                if (name.size() > kMaxNameBytes || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
                std::vector<Invalidation> changes;
                const bool renamed = replica_->update(inode, [&](ReplicaNode& changed) {
                    if (changed.identifier == node->identifier) changed.name = name;
                }, changes);
                if (!renamed) continue;
                dispatch(std::move(changes));
                replica_->finishSentCreate(inode);
                logger().info("\"" + node->name + "\" on the server is another file: the one made here goes up as \"" +
                              name + "\"");
                return true;
            }
        }
    }
    // A move onto a name whose item is another node's on its way out (a
    // rename over it, whose removal a restart left unsent, say) goes again
    // once that item has left.
    if (!creating && (node->pending & PendingWork::move) && result->error &&
        result->error->is(kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision)) {
        auto listed = listItems(parent->identifier);
        if (auto* error = std::get_if<Error>(&listed)) return failed(*error);
        for (const auto& item : std::get<std::vector<ItemPtr>>(listed)) {
            if (!item || item->filename() != properties.filename) continue;
            if (auto wait = afterOther(item->itemIdentifier())) return *wait;
        }
        if (freedMeanwhile(std::get<std::vector<ItemPtr>>(listed))) return true;
    }
    // Refused as a conflict while a removal of this host's was answered: the
    // name the create or move met may have been freed since it was judged
    // (the refusal names no item then). It goes again.
    if ((creating || (node->pending & PendingWork::move)) && result->error &&
        result->error->is(kFileProviderErrorDomain, FileProviderErrorCode::cannotSynchronize) &&
        replica_->removedSince(sentAt)) {
        return true;
    }
    if (result->error || !result->item) {
        Error error = result->error.value_or(Error::fileProvider(FileProviderErrorCode::noSuchItem));
        if (!creating && error.is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) {
            // Gone on the server meanwhile: what is here is created again.
            std::vector<Invalidation> ignored;
            replica_->update(inode, [&](ReplicaNode& changed) {
                if (changed.identifier != node->identifier) return;  // replaced meanwhile
                changed.pending = PendingWork::create | (changed.folder ? 0 : PendingWork::contents);
                if (!changed.folder) changed.dirty = true;
                changed.version.reset();
            }, ignored);
            return true;
        }
        return failed(error);
    }
    succeeded();
    // The create's record goes only once the node stands for its item, or
    // the item's removal is recorded: until then it tells the item from one
    // made elsewhere (listings, and a create of the same name that meets it).

    // The answer re-keys the node; it stays dirty when written meanwhile,
    // and keeps a move made while the request ran.
    const ItemPtr item = result->item;
    const auto answered = ItemProperties::of(*item);
    std::uint64_t writesNow = 0;
    {
        std::lock_guard lock(writes_->mutex);
        writesNow = writes_->writeCounts[inode];
    }
    std::vector<Invalidation> changes;
    bool replacedMeanwhile = false;
    const bool movedFolder = node->folder && !creating && (node->pending & PendingWork::move);
    bool stillThere = replica_->update(inode, [&](ReplicaNode& changed) {
        if (changed.identifier != node->identifier) {
            replacedMeanwhile = true;
            return;
        }
        changed.identifier = answered.identifier;
        changed.version = answered.version;
        if (answered.capabilities) changed.capabilities = *answered.capabilities;
        if (answered.contentType) changed.contentType = answered.contentType;
        changed.pending &= ~PendingWork::create;
        if (changed.name == properties.filename && changed.parent == node->parent) changed.pending &= ~PendingWork::move;
        // What the server's folder holds already is listed on the next visit.
        if (adopted) {
            changed.listed = false;
            changed.anchor.reset();
        }
        if (!changed.folder && keepDirty) {
            // The server has what an earlier create sent: the copy goes up as a change.
            changed.dirty = true;
            changed.pending |= PendingWork::contents;
        } else if (!changed.folder && writesNow == writesAtSnapshot) {
            changed.dirty = false;
            changed.pending &= ~PendingWork::contents;
            // The cached copy is what was sent.
            if (answered.version) changed.materializedVersion = answered.version;
            if (answered.documentSize && *answered.documentSize) changed.size = **answered.documentSize;
        }
    }, changes);
    // The kernel forgets what the answer changed (and a listed node of the
    // same item that gave way to this one).
    dispatch(std::move(changes));
    dropCaches();
    if (replacedMeanwhile) {
        removeOrphan(item, node->parent);
        if (creating) replica_->finishSentCreate(inode);
        auto now = replica_->node(inode);
        return now && now->hasLocalChanges();
    }
    if (stillThere && creating) replica_->finishSentCreate(inode);
    // The server's client forgets what was below a moved folder: it is
    // listed again before it is used.
    if (stillThere && movedFolder) replica_->forgetListings(inode);
    if (!stillThere) {
        // Removed while its request ran: the item as answered is removed
        // (also one just created, whose node had nothing to remove yet).
        auto removal = replica_->removal(inode);
        if (!removal && !creating) return false;
        if (removal && removal->identifier != answered.identifier) {
            // Removed while it stood for another item (a rename over a file
            // gave it that file's): that item's removal stays. The item this
            // create made goes on its own; one this request changed is the
            // node's earlier item, whose removal is recorded apart.
            if (creating) {
                removeOrphan(item, node->parent);
                replica_->finishSentCreate(inode);
            }
            return true;
        }
        // The unlink wins over its create's answer: a listing that ran
        // while the request did may have shown the new item under a node
        // of its own, which goes too.
        if (auto listed = replica_->inodeOf(answered.identifier); creating && listed && *listed != inode) {
            std::vector<Invalidation> gone;
            replica_->erase(*listed, gone);
            dispatch(std::move(gone));
            dropCaches();
        }
        replica_->setRemoval(PendingRemoval{inode, answered.identifier, answered.version,
                                            removal ? removal->parent : node->parent, node->folder});
        if (creating) replica_->finishSentCreate(inode);
        return true;
    }
    // Items made inside a folder just created go next (see scheduleInside).
    if (node->folder && creating) scheduleInside(inode);
    auto now = replica_->node(inode);
    return now && now->hasLocalChanges();
}

std::optional<Inode> DomainMount::requestAround(const ReplicaNode& node) const {
    const auto running = writes_->queue->snapshot().running;
    const bool movingFolder = node.folder && (node.pending & PendingWork::move) && !isLocalIdentifier(node.identifier);
    for (Inode other : running) {
        if (other == node.inode) continue;
        auto below = replica_->node(other);
        for (int depth = 0; below && depth < 4096 && below->inode != kRootInode; ++depth) {
            below = replica_->node(below->parent);
            if (!below) break;
            // `other` is inside the node (a folder to move).
            if (movingFolder && below->inode == node.inode) return other;
        }
    }
    // A move of a folder above it that runs now.
    auto above = replica_->node(node.parent);
    for (int depth = 0; above && depth < 4096; ++depth) {
        if ((above->pending & PendingWork::move) && running.count(above->inode)) return above->inode;
        if (above->inode == kRootInode) break;
        above = replica_->node(above->parent);
    }
    return std::nullopt;
}

void DomainMount::lookAgainFor(const std::vector<Inode>& creates) {
    if (!writes_ || creates.empty()) return;
    const double now = options_.clock->monotonicSeconds();
    for (Inode inode : creates) {
        bool expired = false;
        {
            std::lock_guard lock(writes_->mutex);
            auto looked = writes_->lookedFor.find(inode);
            if (looked != writes_->lookedFor.end()) {
                // Long enough: an item met now is one made elsewhere.
                expired = now - looked->second > kSentCreateLifetime;
                writes_->lookedFor.erase(looked);
            }
        }
        if (expired) {
            replica_->finishSentCreate(inode);
        } else {
            schedule(inode);
        }
    }
}

std::optional<Inode> DomainMount::unsentMoveAbove(const ReplicaNode& node) const {
    if (!node.folder || !(node.pending & PendingWork::move) || isLocalIdentifier(node.identifier)) return std::nullopt;
    auto above = replica_->node(node.parent);
    for (int depth = 0; above && above->inode != kRootInode && depth < 4096; ++depth) {
        if ((above->pending & PendingWork::move) && !isLocalIdentifier(above->identifier)) {
            // Unless that move waits for this one in turn (it goes into the
            // name this folder leaves, say): then both go, and the server's
            // answers tell. A wait of that folder for this one only because
            // this one runs inside it (as it does now, with nothing sent)
            // ends when this one goes idle, and holds nothing.
            Inode waiting = above->inode;
            auto blocker = writes_->queue->blockerOf(waiting);
            for (int steps = 0; blocker && *blocker != waiting && steps < 4096; ++steps) {
                if (*blocker == node.inode) {
                    if (waiting != above->inode) return std::nullopt;
                    std::lock_guard lock(writes_->mutex);
                    auto around = writes_->waitsAround.find(above->inode);
                    if (around == writes_->waitsAround.end() || around->second != node.inode) return std::nullopt;
                    break;
                }
                waiting = *blocker;
                blocker = writes_->queue->blockerOf(waiting);
            }
            return above->inode;
        }
        above = replica_->node(above->parent);
    }
    return std::nullopt;
}

std::optional<Inode> DomainMount::claimedByAnother(const ItemId& identifier, Inode inode) const {
    if (auto shown = replica_->inodeOf(identifier); shown && *shown != inode) return shown;
    for (const auto& removal : replica_->removals()) {
        if (removal.identifier == identifier && removal.inode != inode) return removal.inode;
    }
    return std::nullopt;
}

std::optional<Inode> DomainMount::createUnderWay(Inode parent, const std::string& name, Inode inode) const {
    for (const auto& sent : replica_->sentCreates()) {
        if (sent.inode != inode && sent.parent == parent && sent.name == name && writes_->queue->isRunning(sent.inode)) {
            return sent.inode;
        }
    }
    return std::nullopt;
}

bool DomainMount::waitsForReplaced(Inode inode) {
    const auto blocker = writes_->queue->blockerOf(inode);
    if (!blocker) return false;
    if (holdsOnServer(*blocker)) return true;
    // The node this one replaced never reached the server, but it had itself
    // replaced an earlier one and waited for that item to leave the name (a
    // program that saves by rename, again and again): this node waits for
    // it in its stead, else its create meets that item there.
    Inode earlier = *blocker;
    for (int depth = 0; depth < 4096; ++depth) {
        const auto next = writes_->queue->blockerOf(earlier);
        if (!next || *next == inode || *next == earlier) break;
        earlier = *next;
        if (!holdsOnServer(earlier)) continue;
        // Registered before the second look: the earlier node's queue starts
        // this one when it goes idle, also when it ends between the two looks.
        writes_->queue->waitFor(inode, earlier);
        if (holdsOnServer(earlier)) {
            if (auto node = replica_->node(inode)) {
                logger().info("\"" + node->name + "\" waits until the items that had its name have left it on the server");
            }
            return true;
        }
        writes_->queue->endWait(inode, earlier);
    }
    return !writes_->queue->endWait(inode, *blocker);
}

bool DomainMount::holdsOnServer(Inode inode) const {
    // Its create or removal is under way, or it waits to be removed.
    if (writes_->queue->isRunning(inode) || replica_->removal(inode)) return true;
    // A node the server has, moved here and not sent yet, is still at its
    // old name there. (One never created goes straight to its new place.)
    auto node = replica_->node(inode);
    return node && !isLocalIdentifier(node->identifier) && (node->pending & PendingWork::move);
}

void DomainMount::noteVacated(Inode parent, const std::string& name, Inode inode) {
    if (!writes_) return;
    std::lock_guard lock(writes_->mutex);
    writes_->vacated[{parent, name}] = inode;
}

std::variant<bool, Error> DomainMount::removalWaitsForMovedOut(const PendingRemoval& removal, std::stop_token stop) {
    // A create sent into the folder whose answer has not come yet: the item
    // it makes is inside the folder on the server (and the node, if it was
    // moved out meanwhile, goes on from there). The answer comes first.
    for (const auto& sent : replica_->sentCreates()) {
        if (sent.parent != removal.inode || !writes_->queue->isRunning(sent.inode)) continue;
        // Registered before the second look (see below).
        writes_->queue->waitFor(removal.inode, sent.inode);
        if (writes_->queue->isRunning(sent.inode)) return true;
        if (!writes_->queue->endWait(removal.inode, sent.inode)) return true;
    }
    // Only a node of an item the server has, moved here and not sent yet,
    // can be such a node: without one, nothing is listed.
    const auto unsentMove = [](const ReplicaNode& node) {
        return (node.pending & PendingWork::move) && !isLocalIdentifier(node.identifier);
    };
    const auto changed = replica_->nodesWithLocalChanges();
    if (std::none_of(changed.begin(), changed.end(), unsentMove)) return false;
    // The folder on the server, and the folders inside it there that were
    // removed here too: what was moved out of those goes with this removal
    // as well (their own removals may not have gone yet).
    std::vector<ItemId> folders{removal.identifier};
    std::vector<ItemPtr> inside;
    for (std::size_t next = 0; next < folders.size() && next < 4096; ++next) {
        auto listed = listItems(folders[next]);
        if (auto* error = std::get_if<Error>(&listed)) {
            // Gone already: the removal's own request finds that out.
            if (error->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) continue;
            if (next == 0) return *error;
            // A folder inside, whose own removal may be going now (the server
            // refuses a listing of what it removes): this one goes after that
            // removal, which waits for what was moved out of that folder.
            if (auto inner = removalOf(folders[next]); inner && inner->inode != removal.inode) {
                writes_->queue->waitFor(removal.inode, inner->inode);
                if (replica_->removal(inner->inode)) return true;
                if (!writes_->queue->endWait(removal.inode, inner->inode)) return true;
            }
            continue;
        }
        for (const auto& item : std::get<std::vector<ItemPtr>>(listed)) {
            if (!item) continue;
            if (item->isFolder() && !replica_->inodeOf(item->itemIdentifier()) && removalOf(item->itemIdentifier())) {
                folders.push_back(item->itemIdentifier());
            }
            inside.push_back(item);
        }
    }
    for (const auto& item : inside) {
        auto shown = replica_->inodeOf(item->itemIdentifier());
        auto node = shown ? replica_->node(*shown) : std::nullopt;
        if (!node || !unsentMove(*node)) continue;
        // Moved into the name this folder leaves, or into a folder not yet
        // made that takes it: its move waits for this removal, so the removal
        // cannot wait for it. Its item goes aside first.
        if (waitsForRemoval(*node, removal.inode)) {
            if (auto error = moveAside(*node, stop)) return *error;
            continue;
        }
        // Registered before the second look: the node's queue starts this
        // removal when it goes idle, also when it ends between the two looks.
        writes_->queue->waitFor(removal.inode, node->inode);
        auto now = replica_->node(node->inode);
        if (now && now->identifier == node->identifier && unsentMove(*now)) {
            logger().info("A folder's removal waits until \"" + now->name + "\", moved out of it, has left it on the server");
            return true;
        }
        if (!writes_->queue->endWait(removal.inode, node->inode)) return true;
    }
    return false;
}

std::optional<Error> DomainMount::moveAside(const ReplicaNode& node, std::stop_token stop) {
    // The nearest folder on the node's way that the server has.
    auto holder = replica_->node(node.parent);
    for (int depth = 0; holder && isLocalIdentifier(holder->identifier) && depth < 4096; ++depth) {
        holder = replica_->node(holder->parent);
    }
    if (!holder || isLocalIdentifier(holder->identifier)) return Error::fileProvider(FileProviderErrorCode::noSuchItem);
    ItemProperties properties;
    properties.identifier = node.identifier;
    properties.parent = holder->identifier;
    properties.filename = "." + node.name.substr(0, 200) + ".moving-" + std::to_string(node.inode);
    properties.contentType = node.contentType ? node.contentType : (node.folder ? ContentType::folder() : ContentType::data());
    properties.capabilities = node.capabilities;
    if (!node.folder) properties.documentSize = std::optional<std::int64_t>(node.size);
    properties.creationDate = std::optional<Date>(node.created);
    properties.contentModificationDate = std::optional<Date>(node.modified);
    properties.version = node.version;
    auto answer = std::make_shared<OneAnswer<WriteResult>>();
    auto progress = extension_->modify(
        ItemSnapshot::make(properties), node.version.value_or(ItemVersion{}),
        ItemField::filename | ItemField::parentItemIdentifier, std::nullopt,
        [answer](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
            answer->set(WriteResult{std::move(item), std::move(error)});
        });
    auto result = answer->wait(stop, kWriteTimeout);
    if (!result) {
        if (progress) progress->cancel();
        return Error::connectionInterrupted();
    }
    if (result->error) return *result->error;
    if (!result->item) return Error::fileProvider(FileProviderErrorCode::noSuchItem);
    // The node stands for the item where it went; its own move follows
    // from there once its folder is made.
    const auto moved = ItemProperties::of(*result->item);
    std::vector<Invalidation> changes;
    replica_->update(node.inode, [&](ReplicaNode& changed) {
        if (changed.identifier != node.identifier) return;
        changed.identifier = moved.identifier;
        changed.version = moved.version;
    }, changes);
    dispatch(std::move(changes));
    logger().info("\"" + node.name + "\" went aside on the server (as \"" + properties.filename +
                  "\") before the folder it was in is removed there");
    return std::nullopt;
}

bool DomainMount::waitsForRemoval(const ReplicaNode& node, Inode removal) const {
    std::optional<ReplicaNode> at = node;
    for (int depth = 0; at && depth < 4096; ++depth) {
        {
            std::lock_guard lock(writes_->mutex);
            auto found = writes_->vacated.find({at->parent, at->name});
            if (found != writes_->vacated.end() && found->second == removal) return true;
        }
        if (at->inode != node.inode && !isLocalIdentifier(at->identifier)) return false;
        // Its folder is not made yet: the node goes when that folder does.
        at = replica_->node(at->parent);
        if (!at || !isLocalIdentifier(at->identifier)) return false;
    }
    return false;
}

bool DomainMount::waitsForVacatedName(const ReplicaNode& node) {
    const std::pair<Inode, std::string> place{node.parent, node.name};
    Inode left = 0;
    {
        std::lock_guard lock(writes_->mutex);
        auto found = writes_->vacated.find(place);
        if (found == writes_->vacated.end()) return false;
        left = found->second;
    }
    auto done = [&] {
        std::lock_guard lock(writes_->mutex);
        auto found = writes_->vacated.find(place);
        if (found != writes_->vacated.end() && found->second == left) writes_->vacated.erase(found);
        return false;
    };
    if (left == node.inode) return done();
    // Two nodes that wait for each other's names (a swap) are not held:
    // their requests go, and the server's answers tell.
    for (auto blocker = writes_->queue->blockerOf(left); blocker; blocker = writes_->queue->blockerOf(*blocker)) {
        if (*blocker == node.inode) return false;
        if (*blocker == left) break;
    }
    if (!holdsOnServer(left)) return done();
    // Registered before the second look: the other node's queue starts this
    // one when it goes idle, also when it ends between the two looks.
    writes_->queue->waitFor(node.inode, left);
    if (holdsOnServer(left)) {
        logger().info("\"" + node.name + "\" waits until the item that had its name has left it on the server");
        return true;
    }
    writes_->queue->endWait(node.inode, left);
    return done();
}

// What waits inside a folder whose create was just answered: a file still
// being made or written goes when its writer closes it (as it would in any
// folder), so that what it holds halfway never goes up as a revision of its
// own. (A create is marked before its node exists and until its writer is
// held: the mark is looked at first.)
void DomainMount::scheduleInside(Inode folder) {
    for (const auto& waiting : replica_->nodesWithLocalChanges()) {
        if (waiting.parent != folder) continue;
        if (!waiting.folder) {
            bool beingMade = false;
            {
                std::lock_guard lock(writes_->mutex);
                beingMade = writes_->creating.count({waiting.parent, waiting.name}) > 0;
            }
            if (beingMade || cache_.hasWriter(waiting.inode)) continue;
        }
        schedule(waiting.inode);
    }
    // And what was removed here while its create, sent in this folder, was
    // unanswered: its item goes now that the folder can be listed.
    for (const auto& sent : replica_->sentCreates()) {
        if (sent.parent == folder && !replica_->node(sent.inode)) schedule(sent.inode);
    }
}

std::variant<ItemPtr, Error> DomainMount::findSentItem(const SentCreate& sent, bool unshown) {
    auto folder = replica_->node(sent.parent);
    if (!folder || isLocalIdentifier(folder->identifier)) return ItemPtr();
    auto listed = listItems(folder->identifier);
    if (auto* error = std::get_if<Error>(&listed)) return *error;
    for (const auto& item : std::get<std::vector<ItemPtr>>(listed)) {
        if (!item || !isSentCreate(*item, sent)) continue;
        if (unshown && replica_->inodeOf(item->itemIdentifier())) continue;
        if (!sent.folder) return item;
        // A folder tells nothing but its name: only an empty one is taken,
        // so that nothing another device put in a folder of that name moves
        // or goes with it.
        auto inside = listItems(item->itemIdentifier());
        if (auto* error = std::get_if<Error>(&inside)) return *error;
        if (std::get<std::vector<ItemPtr>>(inside).empty()) return item;
    }
    return ItemPtr();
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
    const auto [running, parked] = writes_->queue->snapshot();
    // What stops a node: its own parked error, or that of the folder not
    // created yet that it waits in (none while it can still move).
    auto stoppedBy = [&](Inode inode) -> std::optional<Error> {
        for (int depth = 0; depth < 4096; ++depth) {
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
        auto found = parked.find(removal.inode);
        if (found == parked.end() || running.count(removal.inode)) continue;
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
        auto node = makeNode(parent, name, false);
        if (auto* error = std::get_if<int>(&node)) return *error;
        made = std::get<ReplicaNode>(node);
        opened = openLocal(made.inode, flags);
    }
    // Not opened: nothing holds the new file, and it goes as it is.
    if (std::holds_alternative<int>(opened)) schedule(made.inode);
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

int DomainMount::replaceFile(const ReplicaNode& source, const ReplicaNode& target) {
    // One operation in flight per item: the target's queue is held while
    // its new version goes out.
    if (!claimQueue(target.inode)) return EBUSY;
    struct Release {
        DomainMount& mount;
        Inode inode;
        ~Release() { mount.releaseQueue(inode); }
    } release{*this, target.inode};
    // Its move was refused while the queue was claimed, say: it still is
    // under its old name on the server (see replaceLocal).
    auto targetNow = replica_->node(target.inode);
    if (!targetNow) return ENOENT;
    if (targetNow->pending & PendingWork::move) return moveInPlace(source, *targetNow);

    // The source's bytes: its cached copy (downloaded first when it is not current).
    auto node = replica_->node(source.inode);
    if (!node) return ENOENT;
    const bool beingWritten = cache_.hasWriter(source.inode);
    if (!node->dirty && !beingWritten && !cache_.isCurrent(*node)) {
        auto error = downloads_.run(source.inode, [&]() -> std::optional<Error> {
            if (auto now = replica_->node(source.inode); now && cache_.isCurrent(*now)) return std::nullopt;
            return download(source.inode, node->identifier);
        });
        if (error) return errnoFor(*error);
        node = replica_->node(source.inode);
        if (!node) return ENOENT;
    }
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
    properties.version = target.version;
    auto answer = std::make_shared<OneAnswer<WriteResult>>();
    auto progress = extension_->modify(ItemSnapshot::make(properties), target.version.value_or(ItemVersion{}),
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
    if (result && result->error &&
        !result->error->is(kFileProviderErrorDomain, FileProviderErrorCode::serverUnreachable)) {
        // Refused: the source stays where it was, with its data. (The
        // extension reported the failed change itself.)
        logger().notice("\"" + target.name + "\" could not take the place of \"" + source.name +
                        "\": " + result->error->localizedDescription());
        return errnoFor(*result->error);
    }
    const bool answered = result && !result->error && result->item;
    if (!answered) {
        // Not answered (in time), or the server is out of reach: the new
        // version is sent from the queue.
        if (progress && !result) progress->cancel();
        logger().info("The new version of \"" + target.name + "\" is sent later");
    }
    std::optional<ItemProperties> item;
    if (answered) item = ItemProperties::of(*result->item);
    std::uint64_t writesNow = 0;
    {
        std::lock_guard lock(writes_->mutex);
        writesNow = writes_->writeCounts[source.inode];
        writes_->liveSizes.erase(target.inode);
    }
    // The source's own item goes from the server (one never sent has none;
    // one whose create is under way goes when it is answered).
    std::optional<Inode> removal;
    cache_.noteReplacement(target.inode, source.inode);
    std::vector<Invalidation> ignored;
    const bool replaced = replica_->replace(source.inode, target.inode, [&](ReplicaNode& changed) {
        changed.identifier = item ? item->identifier : target.identifier;
        changed.version = item ? item->version : target.version;
        changed.capabilities = item && item->capabilities ? *item->capabilities : target.capabilities;
        if (item && item->contentType) {
            changed.contentType = item->contentType;
        } else if (target.contentType) {
            changed.contentType = target.contentType;
        }
        changed.created = target.created;
        changed.pending = 0;
        if (answered && writesNow == writesAtSnapshot) {
            changed.dirty = false;
            if (item->version) changed.materializedVersion = item->version;
            if (item->documentSize && *item->documentSize) changed.size = **item->documentSize;
        } else {
            // Written meanwhile, or not answered: the copy goes out from the queue.
            changed.dirty = true;
            changed.pending = PendingWork::contents;
            if (!changed.materializedVersion) changed.materializedVersion = ItemVersion{};
        }
    }, false, true, removal, ignored);
    if (!replaced) return ENOENT;
    // The source left its name: a new item there goes after its own item
    // has left it on the server.
    noteVacated(source.parent, source.name, removal.value_or(source.inode));
    dropCaches();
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
    {
        std::lock_guard lock(writes_->mutex);
        writes_->liveSizes.erase(node->inode);
    }
    noteVacated(parent, name, node->inode);
    // An item on the server is removed there: the removal is recorded with
    // the node's, so that it survives a restart. (A create in flight has
    // its item removed once it is answered.)
    std::vector<Invalidation> ignored;
    replica_->erase(node->inode, ignored, true);
    dropCaches();
    // And what a create sent before (by a run that ended, say) may have
    // made: it is looked for and removed.
    if (replica_->removal(node->inode) || replica_->sentCreate(node->inode)) schedule(node->inode);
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
