#include "platform/fileprovider/host/WritePlan.h"

#include <algorithm>
#include <string_view>

namespace nimbuscrate::fp::host {
namespace {

// Chains of folders and of waits are followed this far at most (a replica
// is a tree, and waits form no cycle, but neither is trusted blindly).
constexpr int kDepthLimit = 4096;

Plan waitFor(PlanRule rule, std::optional<Inode> on = std::nullopt) { return Plan{Plan::Step::wait, rule, on}; }

std::optional<Inode> runningMoveAround(const WriteState& state, Inode inode, Inode folder,
                                       const std::vector<Inode>& running);

// Whether the removal of `of` was recorded from inside `folder`, following
// the folders recorded removals were made from. After moves those can lead
// back to each other (mkdir a/b; mv a/b c; mv a c/a; rmdir c/a c): such
// removals wait for none of each other; both go, and the second finds its
// item gone.
bool removedInside(const WriteState& state, Inode of, Inode folder) {
    for (int depth = 0; depth < kDepthLimit; ++depth) {
        auto recorded = state.removal(of);
        if (!recorded) return false;
        if (recorded->parent == folder) return true;
        of = recorded->parent;
    }
    return false;
}

Plan planRemoval(const WriteState& state, const PendingRemoval& removal) {
    // A folder goes after what was removed inside it: its removal would take
    // their items along and leave their requests failing.
    for (const auto& inside : state.removalsIn(removal.inode)) {
        if (inside.inode != removal.inode && !removedInside(state, removal.inode, inside.inode)) {
            return waitFor(PlanRule::removalAfterRemovalsInside, inside.inode);
        }
    }
    // The node that stood for the item may still have a request of it under
    // way (a rename over another file while its upload ran): its answer
    // brings the version the removal must name.
    if (auto blocker = state.blockerOf(removal.inode); blocker && state.running(*blocker)) {
        return waitFor(PlanRule::removalAfterItsRequest, blocker);
    }
    if (isLocalIdentifier(removal.identifier)) return Plan{Plan::Step::forgetRemoval, PlanRule::removalNeverSent};
    // Inside a folder whose move runs: the item's place is the one that move
    // gives it, known once it answers.
    if (auto moving = runningMoveAround(state, removal.inode, removal.parent, state.runningNodes())) {
        return waitFor(PlanRule::requestAroundEnds, moving);
    }
    return Plan{Plan::Step::sendRemoval, removal.folder ? PlanRule::removalAfterMovesOut : PlanRule::send};
}

Plan planGoneCreate(const WriteState& state, Inode inode, const SentCreate& sent) {
    // Handed over by a node whose create still runs: settled after it.
    if (auto blocker = state.blockerOf(inode); blocker && state.running(*blocker)) {
        return waitFor(PlanRule::goneCreateHandedOver, blocker);
    }
    auto folder = state.node(sent.parent);
    // In a folder whose own create went out unanswered too, the item may be
    // there once that folder is settled (which schedules this).
    if (folder && !folder->onServer && state.sentCreate(folder->inode)) {
        return waitFor(PlanRule::goneCreateInUnsentFolder, folder->inode);
    }
    // In a folder removed here whose removal (or unsettled create) is still
    // to go: the item is that removal's to take along, and this record says
    // so to the removal's look for items another device put there.
    if (!folder && (state.removal(sent.parent) || state.sentCreate(sent.parent))) {
        return waitFor(PlanRule::goneCreateInRemovedFolder, sent.parent);
    }
    if (!folder || !folder->onServer) return Plan{Plan::Step::forgetSentCreate, PlanRule::goneCreateNothingToFind};
    return Plan{Plan::Step::settleSentCreate, PlanRule::goneCreateSettled};
}

// The node this one was moved over (or an earlier one that node waited for
// in turn, a program that saves by rename again and again) whose item is
// still at the name on the server.
std::optional<Inode> replacedStillThere(const WriteState& state, Inode inode) {
    const auto blocker = state.blockerOf(inode);
    if (!blocker) return std::nullopt;
    if (holdsOnServer(state, *blocker)) return blocker;
    Inode earlier = *blocker;
    for (int depth = 0; depth < kDepthLimit; ++depth) {
        const auto next = state.blockerOf(earlier);
        if (!next || *next == inode || *next == earlier) break;
        earlier = *next;
        if (holdsOnServer(state, earlier)) return earlier;
    }
    return std::nullopt;
}

// Whether `left` waits (through the chain of waits) for `inode`: two nodes
// that take each other's names.
bool waitsInTurn(const WriteState& state, Inode left, Inode inode) {
    auto blocker = state.blockerOf(left);
    for (int depth = 0; blocker && depth < kDepthLimit; ++depth) {
        if (*blocker == inode) return true;
        if (*blocker == left) break;
        blocker = state.blockerOf(*blocker);
    }
    return false;
}

std::optional<Inode> vacatedHeld(const WriteState& state, const PlanNode& node) {
    if (!(node.pending & (PendingWork::create | PendingWork::move))) return std::nullopt;
    auto left = state.vacatedBy(node.parent, node.name);
    if (!left || *left == node.inode || waitsInTurn(state, *left, node.inode)) return std::nullopt;
    if (!holdsOnServer(state, *left)) return std::nullopt;
    return left;
}

// On a server whose identifiers are paths, the path an identifier names
// (empty for other identifiers).
std::string_view serverPathOf(const ItemId& identifier) {
    constexpr std::string_view kPathIdentifier = "path:";
    if (!identifier.starts_with(kPathIdentifier)) return {};
    return std::string_view(identifier).substr(kPathIdentifier.size());
}

// Whether server path `path` is `folder` itself (`orAt`) or lies below it.
bool inside(std::string_view path, std::string_view folder, bool orAt) {
    if (path.empty() || folder.empty() || !path.starts_with(folder)) return false;
    if (path.size() == folder.size()) return orAt;
    return folder.back() == '/' || path[folder.size()] == '/';
}

// The server paths a request of `inode` names, where identifiers are
// paths: its item's, and the folder's a create or move puts it in.
struct RequestPaths {
    std::string item;
    std::string into;
};

RequestPaths requestPaths(const WriteState& state, Inode inode) {
    if (auto node = state.node(inode)) {
        RequestPaths paths{node->serverPath, {}};
        if (node->pending & (PendingWork::create | PendingWork::move)) {
            if (auto parent = state.node(node->parent)) paths.into = parent->serverPath;
        }
        return paths;
    }
    if (auto removal = state.removal(inode)) return {std::string(serverPathOf(removal->identifier)), {}};
    return {};
}

// Whether a request naming `paths` names a place inside the folder the
// server holds at `folder`, which that folder's move changes.
bool namesInside(const RequestPaths& paths, std::string_view folder) {
    return inside(paths.item, folder, false) || inside(paths.into, folder, true);
}

// Whether the node's move is unsent and the folder the server holds its
// item in is not known here (identifiers that are not paths): requests name
// items by path all the same, so it may be inside any folder whose move
// runs.
bool movedFromUnknownPlace(const PlanNode& node) {
    return node.onServer && (node.pending & PendingWork::move) && node.serverPath.empty();
}

// The running move of a folder at or above `folder` here, or of a folder on
// the server around what a request of `inode` names (moved out of that
// folder here, its item is still inside it there until its own move goes):
// known where identifiers are paths, any running folder's move elsewhere.
std::optional<Inode> runningMoveAround(const WriteState& state, Inode inode, Inode folder,
                                       const std::vector<Inode>& running) {
    auto above = state.node(folder);
    for (int depth = 0; above && depth < kDepthLimit; ++depth) {
        if ((above->pending & PendingWork::move) && std::find(running.begin(), running.end(), above->inode) != running.end()) {
            return above->inode;
        }
        if (above->inode == kRootInode) break;
        above = state.node(above->parent);
    }
    const RequestPaths paths = requestPaths(state, inode);
    const auto node = state.node(inode);
    const bool anywhere = node && movedFromUnknownPlace(*node);
    for (Inode other : running) {
        if (other == inode) continue;
        auto moving = state.node(other);
        if (moving && moving->folder && (moving->pending & PendingWork::move) &&
            (anywhere || namesInside(paths, moving->serverPath))) {
            return other;
        }
    }
    return std::nullopt;
}

// The folder whose place a running request names its item by: a node's
// folder, or the folder a removal was recorded from.
std::optional<Inode> requestFolder(const WriteState& state, Inode inode) {
    if (auto node = state.node(inode)) return node->parent;
    if (auto removal = state.removal(inode)) return removal->parent;
    return std::nullopt;
}

// A running request the node's goes after: one inside it when it is a
// folder to move (made before the move, it names the folder's old place; a
// removal's too; one naming a place inside the folder on the server, or a
// move from a place not known here), or a running move of a folder around
// it.
std::optional<Inode> requestAround(const WriteState& state, const PlanNode& node) {
    const auto running = state.runningNodes();
    const bool movingFolder = node.folder && (node.pending & PendingWork::move) && node.onServer;
    if (movingFolder) {
        for (Inode other : running) {
            if (other == node.inode) continue;
            if (namesInside(requestPaths(state, other), node.serverPath)) return other;
            if (auto moved = state.node(other); moved && movedFromUnknownPlace(*moved)) return other;
            auto folder = requestFolder(state, other);
            for (int depth = 0; folder && depth < kDepthLimit; ++depth) {
                if (*folder == node.inode) return other;
                auto above = state.node(*folder);
                if (!above || above->inode == kRootInode) break;
                folder = above->parent;
            }
        }
    }
    return runningMoveAround(state, node.inode, node.parent, running);
}

// For a folder whose move is not sent: the nearest folder above its new
// place whose own move is not sent either (until then the server may still
// hold that folder inside this one, and refuses to move a folder into
// itself). None when that one waits for this folder in turn, other than
// for this folder's run inside it: then both go, and the answers tell.
std::optional<Inode> unsentMoveAbove(const WriteState& state, const PlanNode& node) {
    if (!node.folder || !(node.pending & PendingWork::move) || !node.onServer) return std::nullopt;
    auto above = state.node(node.parent);
    for (int depth = 0; above && above->inode != kRootInode && depth < kDepthLimit; ++depth) {
        if ((above->pending & PendingWork::move) && above->onServer) {
            Inode waiting = above->inode;
            auto blocker = state.blockerOf(waiting);
            for (int steps = 0; blocker && *blocker != waiting && steps < kDepthLimit; ++steps) {
                if (*blocker == node.inode) {
                    if (waiting != above->inode) return std::nullopt;
                    if (state.waitedAround(above->inode) != node.inode) return std::nullopt;
                    break;
                }
                waiting = *blocker;
                blocker = state.blockerOf(waiting);
            }
            return above->inode;
        }
        above = state.node(above->parent);
    }
    return std::nullopt;
}

Plan planChange(const WriteState& state, const PlanNode& node) {
    if (!node.hasLocalChanges()) return Plan{Plan::Step::nothing, PlanRule::nothingToSend};
    if (auto replaced = replacedStillThere(state, node.inode)) return waitFor(PlanRule::replacedItemLeavesFirst, replaced);
    if (auto left = vacatedHeld(state, node)) return waitFor(PlanRule::vacatedNameLeavesFirst, left);
    if (auto other = requestAround(state, node)) return waitFor(PlanRule::requestAroundEnds, other);
    if (auto above = unsentMoveAbove(state, node)) return waitFor(PlanRule::unsentMoveAboveFirst, above);
    auto parent = state.node(node.parent);
    if (!parent) return Plan{Plan::Step::nothing, PlanRule::parentGone};
    // A folder made again (removed elsewhere while it held changes made
    // here) keeps the identifier of the item that went until its create is
    // answered: what is inside waits for it too.
    if (!parent->onServer || (parent->pending & PendingWork::create)) {
        return waitFor(PlanRule::parentCreatedFirst, parent->inode);
    }
    if (node.pending & PendingWork::create) {
        auto sent = state.sentCreate(node.inode);
        if (sent && (sent->parent != node.parent || sent->name != node.name)) {
            return Plan{Plan::Step::settleEarlierCreate, PlanRule::earlierCreateSettledFirst};
        }
    }
    return Plan{Plan::Step::sendChange, PlanRule::send};
}

}  // namespace

PlanNode PlanNode::of(const ReplicaNode& node) {
    return PlanNode{node.inode,   node.parent, node.name, node.folder, !isLocalIdentifier(node.identifier),
                    node.pending, node.dirty,  std::string(serverPathOf(node.identifier))};
}

const PlanRuleInfo& ruleInfo(PlanRule rule) {
    for (const auto& info : kPlanRules) {
        if (info.rule == rule) return info;
    }
    return kPlanRules.front();
}

Plan planStep(const WriteState& state, Inode inode) {
    // A removal first: the node is gone from the folder already.
    if (auto removal = state.removal(inode)) return planRemoval(state, *removal);
    auto node = state.node(inode);
    if (!node) {
        // A file removed here while (or, before a crash, after) its create
        // was sent: the item that create made goes too, once it is found.
        if (auto sent = state.sentCreate(inode)) return planGoneCreate(state, inode, *sent);
        return Plan{Plan::Step::nothing, PlanRule::nothingToSend};
    }
    return planChange(state, *node);
}

bool holdsOnServer(const WriteState& state, Inode inode) {
    if (state.running(inode) || state.removal(inode)) return true;
    // A node the server has, moved here and not sent yet, is still at its
    // old name there. (One never created goes straight to its new place.)
    auto node = state.node(inode);
    return node && node->onServer && (node->pending & PendingWork::move);
}

bool waitsForRemoval(const WriteState& state, const PlanNode& node, Inode removal) {
    std::optional<PlanNode> at = node;
    for (int depth = 0; at && depth < kDepthLimit; ++depth) {
        if (state.vacatedBy(at->parent, at->name) == removal) return true;
        if (at->inode != node.inode && at->onServer) return false;
        // Its folder is not made yet: the node goes when that folder does.
        at = state.node(at->parent);
        if (!at || at->onServer) return false;
    }
    return false;
}

bool vacatedMarkSpent(const WriteState& state, const PlanNode& node) {
    auto left = state.vacatedBy(node.parent, node.name);
    if (!left) return false;
    if (*left == node.inode) return true;
    return !waitsInTurn(state, *left, node.inode) && !holdsOnServer(state, *left);
}

}  // namespace nimbuscrate::fp::host
