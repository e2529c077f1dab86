// What a mount's write side waits for and looks for on the server: the
// moves out of a folder before its removal, the item an earlier create
// made, the node that holds a name.
#include <algorithm>
#include <mutex>
#include <set>

#include "platform/fileprovider/host/DomainMount.h"
#include "platform/fileprovider/host/DomainMountWrites.h"
#include "platform/fileprovider/host/ReplicaWriteState.h"
#include "platform/fileprovider/host/WritePlan.h"
#include "platform/log/Logger.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/OneAnswer.h"

namespace nimbuscrate::fp::host {
namespace {

const Logger& logger() {
    static const Logger instance("app.nimbuscrate.fileprovider", "host");
    return instance;
}

// A node of an item the server has, moved here and not sent yet.
bool unsentMove(const ReplicaNode& node) {
    return (node.pending & PendingWork::move) && !isLocalIdentifier(node.identifier);
}

}  // namespace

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


void DomainMount::noteVacated(Inode parent, const std::string& name, Inode inode) {
    if (writes_) writes_->marks.noteVacated(parent, name, inode);
}

bool DomainMount::holdsOnServer(Inode inode) const {
    return host::holdsOnServer(ReplicaWriteState(*replica_, *writes_->queue, writes_->marks), inode);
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
    // The folder on the server, and the folders inside it there that were
    // removed here too: what was moved out of those goes with this removal
    // as well (their own removals may not have gone yet), and what another
    // device put in them must not.
    std::vector<ItemId> folders{removal.identifier};
    std::vector<ItemPtr> inside;
    // Nodes this device is moving as the look begins: one whose move is
    // answered while the folder is listed may have left it on the server.
    std::set<Inode> movingFrom;
    for (const auto& node : replica_->nodesWithLocalChanges()) {
        if (unsentMove(node)) movingFrom.insert(node.inode);
    }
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
    // The user here, who removed the folder empty, never had such an item
    // in it (or its own removal gave way, as it changed elsewhere): the
    // removal would take it along, so it gives way, and the folder shows
    // again with it. (This look's own listing tells the
    // extension the item is in the folder now, so the extension's own check
    // for such items would find it known.)
    if (auto put = putThereElsewhere(removal, inside, movingFrom)) {
        return Error::versionConflict("\"" + (*put)->filename() +
                                      "\" in the removed folder was put there or changed on another device.");
    }
    // Only a node of an item the server has, moved here and not sent yet,
    // can be on its way out.
    const auto changed = replica_->nodesWithLocalChanges();
    if (std::none_of(changed.begin(), changed.end(), unsentMove)) return false;
    for (const auto& item : inside) {
        auto shown = replica_->inodeOf(item->itemIdentifier());
        auto node = shown ? replica_->node(*shown) : std::nullopt;
        if (!node || !unsentMove(*node)) continue;
        // Moved into the name this folder leaves, or into a folder not yet
        // made that takes it: its move waits for this removal, so the removal
        // cannot wait for it. Its item goes aside first.
        if (waitsForRemoval(ReplicaWriteState(*replica_, *writes_->queue, writes_->marks), PlanNode::of(*node),
                            removal.inode)) {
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


std::optional<ItemPtr> DomainMount::putThereElsewhere(const PendingRemoval& removal, const std::vector<ItemPtr>& inside,
                                                      const std::set<Inode>& movingFrom) const {
    // A create of this device's whose answer was lost: what it made is no
    // node's until a listing meets it.
    const auto sentCreates = replica_->sentCreates();
    if (std::any_of(sentCreates.begin(), sentCreates.end(),
                    [&](const SentCreate& sent) { return sent.parent == removal.inode; })) {
        return std::nullopt;
    }
    for (const auto& item : inside) {
        const ItemId& identifier = item->itemIdentifier();
        auto shown = replica_->inodeOf(identifier);
        auto node = shown ? replica_->node(*shown) : std::nullopt;
        // Only a move of this device's takes an item out of the folder: a
        // node shown elsewhere whose contents go up meanwhile stays where
        // the other device put its item.
        const bool leaving = node && (unsentMove(*node) || movingFrom.contains(node->inode));
        const bool movedIn = node && !leaving;
        const bool madeThere = !shown && !removalOf(identifier) && !replica_->removedSince(0, identifier);
        if (movedIn || madeThere) return item;
    }
    return std::nullopt;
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

}  // namespace nimbuscrate::fp::host
