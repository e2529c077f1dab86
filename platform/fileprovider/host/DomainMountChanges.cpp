// Sending a mount's changes: each visit of a node's queue asks the plan
// (WritePlan.h) for the node's next step, sends the request it names, and
// applies the answer (WriteAnswer.h) to the replica.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "platform/fileprovider/host/DomainMount.h"
#include "platform/fileprovider/host/DomainMountWrites.h"
#include "platform/fileprovider/host/ReplicaWriteState.h"
#include "platform/log/Logger.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/OneAnswer.h"

namespace nimbuscrate::fp::host {
namespace {

const Logger& logger() {
    static const Logger instance("app.nimbuscrate.fileprovider", "host");
    return instance;
}

// How many times a visit registers a wait and looks again before it leaves
// the node to its next visit.
constexpr int kPlanLooks = 16;

bool leavesWaits(Plan::Step step) {
    return step == Plan::Step::forgetSentCreate || step == Plan::Step::settleSentCreate ||
           step == Plan::Step::settleEarlierCreate || step == Plan::Step::sendChange;
}

}  // namespace

bool DomainMount::syncOnce(Inode inode, std::stop_token stop) {
    writes_->marks.forgetWaitedAround(inode);  // looked at again on this visit
    const Plan plan = settledPlan(inode);
    switch (plan.step) {
    case Plan::Step::nothing:
    case Plan::Step::wait:
        return false;
    case Plan::Step::forgetRemoval:
        replica_->finishRemoval(inode);
        return false;
    case Plan::Step::sendRemoval:
        return sendRemoval(inode, stop);
    case Plan::Step::forgetSentCreate:
        replica_->finishSentCreate(inode);
        return false;
    case Plan::Step::settleSentCreate:
        return settleSentCreate(inode, stop);
    case Plan::Step::settleEarlierCreate:
        return settleEarlierCreate(inode, stop);
    case Plan::Step::sendChange:
        return sendChange(inode, stop);
    }
    return false;
}

Plan DomainMount::settledPlan(Inode inode) {
    ReplicaWriteState state(*replica_, *writes_->queue, writes_->marks);
    WriteQueue& queue = *writes_->queue;
    Plan plan;
    for (int look = 0; look < kPlanLooks; ++look) {
        plan = planStep(state, inode);
        if (plan.step == Plan::Step::wait) {
            if (!plan.on || !ruleInfo(plan.rule).registers) return plan;
            if (plan.rule == PlanRule::requestAroundEnds) writes_->marks.noteWaitedAround(inode, *plan.on);
            // Registered before this look: the other node's queue starts this
            // one when it goes idle, also when it ended between two looks.
            if (queue.blockerOf(inode) == plan.on) return plan;
            queue.waitFor(inode, *plan.on);
            if (auto node = state.node(inode)) {
                logger().debug("\"" + node->name + "\" waits: " + ruleInfo(plan.rule).name);
            }
            continue;
        }
        if (leavesWaits(plan.step)) {
            // A wait registered before is over; unless its node runs again.
            if (auto blocker = queue.blockerOf(inode); blocker && !queue.endWait(inode, *blocker)) {
                return Plan{Plan::Step::wait, plan.rule, blocker};
            }
        }
        if (plan.step == Plan::Step::sendChange) {
            if (auto node = state.node(inode); node && vacatedMarkSpent(state, *node)) {
                if (auto left = writes_->marks.vacatedBy(node->parent, node->name)) {
                    writes_->marks.forgetVacated(node->parent, node->name, *left);
                }
            }
        }
        return plan;
    }
    return Plan{Plan::Step::wait, plan.rule, plan.on};
}

bool DomainMount::sendRemoval(Inode inode, std::stop_token stop) {
    auto failed = [&](const Error& error) { return writes_->queue->failed(inode, error, stop); };
    auto removal = replica_->removal(inode);
    if (!removal) return false;
    if (replica_->lostMove(inode)) {
        // Removed after a move of its item whose answer never came (the host
        // ended first, say): where the server made that move, the item is at
        // the move's place under a new identifier, and the removal goes there.
        auto moved = settleLostMove(inode, removal->identifier, removal->version, removal->folder);
        if (auto* error = std::get_if<Error>(&moved)) return failed(*error);
        if (const ItemPtr& item = std::get<ItemPtr>(moved)) {
            removal->identifier = item->itemIdentifier();
            removal->version = item->itemVersion();
            replica_->setRemoval(*removal);
        }
    }
    // A folder goes after the moves out of it that the server has not had
    // yet (and the creates into it not answered yet).
    if (removal->folder) {
        auto waits = removalWaitsForMovedOut(*removal, stop);
        if (auto* error = std::get_if<Error>(&waits)) {
            // Something was put in it elsewhere: the removal gives way.
            return error->isVersionConflict() ? keepRemovedItem(*removal, *error) : failed(*error);
        }
        if (std::get<bool>(waits)) return false;
    }
    // The extension signals the folder after it answered; the removal is
    // applied here already, so that signal lists nothing again.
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
    const auto gone = [](const std::optional<Error>& error) {
        return error && error->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem);
    };
    if (gone(*result)) {
        // The extension may have lost the item while the server still holds
        // it (a listing stored just before it was made): its folder is
        // listed again once, and the removal sent again.
        auto folder = replica_->node(removal->parent);
        if (folder && !isLocalIdentifier(folder->identifier) &&
            std::holds_alternative<std::vector<ItemPtr>>(listItems(folder->identifier))) {
            result = send();
            if (!result) return false;
        }
    }
    const auto sentChange = replica_->sentChangeOf(removal->identifier);
    if (*result && result->value().isVersionConflict() && sentChange) {
        // New contents of the item sent from here went unanswered (the host
        // ended): the version the server has may be theirs. Then the removal
        // goes against it.
        auto folder = replica_->node(removal->parent);
        if (!folder || isLocalIdentifier(folder->identifier)) return failed(**result);
        auto current = listedItem(folder->identifier, removal->identifier);
        if (auto* error = std::get_if<Error>(&current)) return failed(*error);
        auto own = ownVersion(std::get<ItemPtr>(current), *sentChange);
        if (auto* error = std::get_if<Error>(&own)) return failed(*error);
        if (const ItemPtr& item = std::get<ItemPtr>(own)) {
            removal->version = item->itemVersion();
            replica_->setRemoval(*removal);
            logger().info("The item removed " + placeIn(removal->parent) +
                          " holds on the server what an earlier send from here made; it is removed at that version");
            result = send();
            if (!result) return false;
        }
    }
    if (*result && result->value().isVersionConflict()) {
        // Changed elsewhere since this host saw it (another device wrote
        // it, or made an item in the folder): the removal gives way, and the
        // item shows again as the server has it.
        if (sentChange) replica_->finishSentChange(sentChange->inode);
        return keepRemovedItem(*removal, **result);
    }
    if (*result && !gone(*result)) return failed(**result);
    writes_->queue->succeeded(inode);
    if (sentChange) replica_->finishSentChange(sentChange->inode);
    replica_->finishRemoval(inode);
    // The folder it was in may wait for it.
    if (replica_->removal(removal->parent)) schedule(removal->parent);
    return false;
}

std::string DomainMount::placeIn(Inode folder) const {
    auto path = replica_->relativePath(folder);
    // The folder's own removal waits too: its node is gone already.
    if (!path) return "in a folder removed here";
    if (path->empty()) return "at the top of the drive";
    return "in \"" + path->string() + "\"";
}

std::variant<ItemPtr, Error> DomainMount::listedItem(const ItemId& container, const ItemId& identifier) {
    // Where the extension last saw the item first: a move made here may not
    // have reached the server.
    std::vector<ItemId> folders;
    auto stored = std::make_shared<OneAnswer<ItemPtr>>();
    auto progress = extension_->item(identifier, [stored](ItemPtr item, std::optional<Error>) { stored->set(item); });
    auto known = stored->wait(stop_.get_token(), kWriteTimeout);
    if (!known && progress) progress->cancel();
    if (known && *known && !(*known)->parentItemIdentifier().empty()) folders.push_back((*known)->parentItemIdentifier());
    if (std::find(folders.begin(), folders.end(), container) == folders.end()) folders.push_back(container);
    std::optional<Error> refused;
    bool listedOne = false;
    for (const auto& folder : folders) {
        auto listed = listItems(folder);
        if (auto* error = std::get_if<Error>(&listed)) {
            refused = *error;
            continue;
        }
        listedOne = true;
        for (const auto& item : std::get<std::vector<ItemPtr>>(listed)) {
            if (item && item->itemIdentifier() == identifier) return item;
        }
    }
    // Neither folder could be listed: nothing tells where the item is.
    if (!listedOne && refused) return *refused;
    return ItemPtr();
}

bool DomainMount::keepRemovedItem(const PendingRemoval& removal, const Error& error) {
    writes_->queue->succeeded(removal.inode);
    replica_->abandonRemoval(removal.inode);
    logger().notice("The removal of an item " + placeIn(removal.parent) + " was not made: " +
                     error.localizedDescription() + " It shows again as the server has it.");
    if (replica_->node(removal.parent)) {
        if (auto refused = listAgain(removal.parent)) {
            logger().info("Listing the folder again failed: " + refused->localizedDescription());
        }
    }
    if (replica_->removal(removal.parent)) schedule(removal.parent);
    return false;
}

bool DomainMount::settleSentCreate(Inode inode, std::stop_token stop) {
    auto sent = replica_->sentCreate(inode);
    if (!sent) return false;
    auto found = findSentItem(*sent, true);
    if (auto* error = std::get_if<Error>(&found)) {
        if (!error->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) {
            return writes_->queue->failed(inode, *error, stop);
        }
        // The folder the create went to is gone on the server (removed on
        // another device), and with it whatever the create made there:
        // nothing is left to remove, and the folder's end is listed.
        writes_->queue->succeeded(inode);
        replica_->finishSentCreate(inode);
        if (auto folder = replica_->node(sent->parent); folder && folder->inode != kRootInode) {
            if (auto refused = listAgain(folder->parent)) {
                logger().info("Listing the folder of a gone create again failed: " + refused->localizedDescription());
            }
        }
        return false;
    }
    writes_->queue->succeeded(inode);
    const ItemPtr& item = std::get<ItemPtr>(found);
    if (!item) {
        // Not there (yet): the server may still finish the create after the
        // host ended. The record stays and keeps such an item out of
        // listings; a listing that meets it has it looked for again.
        std::lock_guard lock(writes_->mutex);
        writes_->lookedFor.try_emplace(inode, options_.clock->monotonicSeconds());
        return false;
    }
    // Unless its removal is recorded already (that create's answer came
    // while this looked for it). No node shows that item: the record kept
    // it out of listings.
    std::optional<PendingRemoval> removal;
    if (!removalOf(item->itemIdentifier())) {
        removal = PendingRemoval{inode, item->itemIdentifier(), item->itemVersion(), sent->parent, sent->folder};
        replica_->setRemoval(*removal);
    }
    replica_->finishSentCreate(inode);
    return removal.has_value();
}

std::variant<ItemPtr, Error> DomainMount::settleLostMove(Inode inode, const ItemId& identifier,
                                                         const std::optional<ItemVersion>& version, bool folder) {
    auto lost = replica_->lostMove(inode);
    if (!lost) return ItemPtr();
    auto place = replica_->node(lost->parent);
    if (lost->identifier != identifier || folder || !version || !place || isLocalIdentifier(place->identifier)) {
        replica_->finishLostMove(inode);
        return ItemPtr();
    }
    auto listed = listItems(place->identifier);
    if (auto* error = std::get_if<Error>(&listed)) return *error;
    for (const auto& item : std::get<std::vector<ItemPtr>>(listed)) {
        if (!item || item->isFolder() || item->filename() != lost->name || item->itemIdentifier() == identifier) continue;
        // A move keeps a file's contents, and their version: another item of
        // the name (put there elsewhere, or the move never made) has its own.
        // Unless the move took new contents along: then they are bytes one
        // of the item's sends sent.
        const auto found = item->itemVersion();
        bool moved = found && found->content == version->content;
        if (auto sent = replica_->sentChange(inode); !moved && sent && sent->identifier == identifier) {
            sent->identifier = item->itemIdentifier();
            auto own = ownVersion(item, *sent);
            if (auto* error = std::get_if<Error>(&own)) return *error;
            moved = std::get<ItemPtr>(own) != nullptr;
        }
        if (!moved) continue;
        replica_->finishLostMove(inode);
        // Its sends are the item's where it is now.
        if (auto sent = replica_->sentChange(inode); sent && sent->identifier == identifier) {
            sent->identifier = item->itemIdentifier();
            replica_->recordSentChange(*sent);
        }
        logger().info("\"" + lost->name + "\" is where a move whose answer never came put it on the server");
        return item;
    }
    replica_->finishLostMove(inode);
    return ItemPtr();
}

bool DomainMount::takeLostMove(Inode inode, std::stop_token stop) {
    auto node = replica_->node(inode);
    auto lost = replica_->lostMove(inode);
    if (!node || !lost) return true;
    auto moved = settleLostMove(inode, node->identifier, node->version, node->folder);
    if (auto* error = std::get_if<Error>(&moved)) {
        writes_->queue->failed(inode, *error, stop);
        return false;
    }
    const ItemPtr& item = std::get<ItemPtr>(moved);
    if (!item) return true;
    const ItemId identifier = item->itemIdentifier();
    // Still where the move put it: nothing is left to move.
    const bool inPlace = node->parent == lost->parent && node->name == lost->name;
    std::vector<Invalidation> changes;
    // Listings kept the item out while the move was unsettled; one that met
    // it all the same gave it a node, which goes (its item is this node's).
    if (auto listed = replica_->inodeOf(identifier); listed && *listed != inode) {
        auto met = replica_->node(*listed);
        if (met && met->hasLocalChanges()) return true;
        replica_->erase(*listed, changes);
    }
    const bool stillThere = replica_->update(inode, [&](ReplicaNode& changed) {
        if (changed.identifier != node->identifier) return;
        changed.identifier = identifier;
        changed.version = item->itemVersion();
        if (inPlace && changed.parent == node->parent && changed.name == node->name) changed.pending &= ~PendingWork::move;
    }, changes);
    dispatch(std::move(changes));
    dropCaches();
    // Removed while the place was listed: the removal goes to the item there.
    if (auto removal = replica_->removal(inode); !stillThere && removal && removal->identifier == node->identifier) {
        removal->identifier = identifier;
        removal->version = item->itemVersion();
        replica_->setRemoval(*removal);
    }
    return true;
}

bool DomainMount::settleEarlierCreate(Inode inode, std::stop_token stop) {
    // Renamed or moved after a create went out unanswered (the host ended,
    // say): the item that create made is settled first. The node takes it,
    // and its new place (and for a file the bytes written here) go up as a
    // change of it; a second create would leave that item behind.
    auto node = replica_->node(inode);
    auto sent = replica_->sentCreate(inode);
    if (!node || !sent) return false;
    auto found = findSentItem(*sent);
    if (auto* error = std::get_if<Error>(&found)) return writes_->queue->failed(inode, *error, stop);
    const ItemPtr& item = std::get<ItemPtr>(found);
    // None there: a create sent under another name made no item, and a
    // refusal of this name is its first.
    if (!item) return sendChange(inode, stop, true);
    const auto made = ItemProperties::of(*item);
    std::vector<Invalidation> changes;
    if (auto listed = replica_->inodeOf(made.identifier); listed && *listed != inode) replica_->erase(*listed, changes);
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
    writes_->queue->succeeded(inode);
    if (!stillThere || replacedMeanwhile) {
        // Removed, or replaced by a rename over it, while the item was
        // looked for: the item goes.
        if (replacedMeanwhile) {
            removeOrphan(item, sent->parent);
        } else {
            const auto removal = replica_->removal(inode);
            replica_->setRemoval(PendingRemoval{inode, made.identifier, made.version,
                                                removal ? removal->parent : sent->parent, node->folder});
        }
        replica_->finishSentCreate(inode);
        return true;
    }
    replica_->finishSentCreate(inode);
    logger().info("\"" + sent->name + "\" was created on the server before it became \"" + node->name +
                  "\"; it takes that item");
    if (node->folder) scheduleInside(inode);
    return true;
}

std::string DomainMount::conflictStamp() const {
    const auto seconds = static_cast<std::time_t>(options_.clock->now().unixSeconds());
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H%M%S", &local);
    return text;
}

}  // namespace nimbuscrate::fp::host
