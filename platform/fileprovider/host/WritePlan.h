#pragma once
// The write path of a mounted domain, as a newcomer should read it.
//
// Every change made in the folder is applied to the replica at once (the
// folder shows it), and recorded there as work the node owes the server:
// `PendingWork::create`, `contents` (the cached copy is newer: `dirty`) and
// `move`; a removal is recorded apart (`PendingRemoval`), keyed by the
// removed node's inode. The records survive a restart. A create that went
// out unanswered is recorded too (`SentCreate`), so that the item it may
// have made is told from another of the same name.
//
// A node's work goes out through its own queue (WriteQueue), one request at
// a time. Each visit of the queue is one step:
//
//   1. plan   (planStep, here): a pure function of the state (the replica,
//             the queues that run and wait, the names nodes left) that says
//             what the node sends next, or what it waits for and by which
//             rule. It does no I/O and keeps no state; it can be asked again
//             at any time and gives the same answer.
//   2. send   (the mount): the request named by the plan, addressed from the
//             node's place now (never from a place queued earlier).
//   3. answer (answerChange, WriteAnswer.h): the request's outcome decides
//             one action (take the item, adopt the server's folder, wait for
//             another node, send again, keep both, make anew, fail for now).
//             The mount applies it to the replica, and schedules what the
//             change freed.
//
// A node waiting for another is registered with the other's queue, which
// schedules it when it goes idle; waits are registered before the state is
// looked at again, so that an end between two looks is never missed.
//
// The states a node goes through:
//
//   new here ──create──▶ on the server ──contents/move──▶ in step
//      │                      │
//      └── removed here ──────┴──▶ removal recorded ──removal──▶ gone
//
// and the rules that hold a step back are the table `kPlanRules` below, in
// the order they are applied, each with the sequence of user operations
// that needs it. A rule that "registers" makes the node wait in the queue of
// the node it names; the others are woken by an explicit schedule (the end
// of a removal inside a folder, the create of a folder, a listing).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/host/Replica.h"

namespace nimbuscrate::fp::host {

// What the plan needs to know of a node.
struct PlanNode {
    Inode inode = 0;
    Inode parent = 0;
    std::string name;
    bool folder = false;
    bool onServer = false;  // names an item of the server (not a local identifier)
    std::uint32_t pending = 0;
    bool dirty = false;
    // On a server whose identifiers are paths: where the server holds the
    // item (empty elsewhere, and for items not on the server).
    std::string serverPath;
    bool hasLocalChanges() const { return dirty || pending != 0; }
    static PlanNode of(const ReplicaNode& node);
};

// The state the plan reads: the replica, the queues, the names left.
class WriteState {
public:
    virtual ~WriteState() = default;
    virtual std::optional<PlanNode> node(Inode inode) const = 0;
    virtual std::optional<PendingRemoval> removal(Inode inode) const = 0;
    // Removals recorded from inside `folder`.
    virtual std::vector<PendingRemoval> removalsIn(Inode folder) const = 0;
    virtual std::optional<SentCreate> sentCreate(Inode inode) const = 0;
    // Whether the node's queue runs a step now.
    virtual bool running(Inode inode) const = 0;
    virtual std::vector<Inode> runningNodes() const = 0;
    // The node whose queue this one waits for, if any.
    virtual std::optional<Inode> blockerOf(Inode inode) const = 0;
    // The node that left this name of the folder while the server may still
    // hold its item there.
    virtual std::optional<Inode> vacatedBy(Inode parent, const std::string& name) const = 0;
    // The running request a folder's move waited for on its last visit.
    virtual std::optional<Inode> waitedAround(Inode folder) const = 0;
};

enum class PlanRule {
    none,
    removalAfterRemovalsInside,
    removalAfterItsRequest,
    removalNeverSent,
    removalAfterMovesOut,
    goneCreateHandedOver,
    goneCreateInUnsentFolder,
    goneCreateInRemovedFolder,
    goneCreateNothingToFind,
    goneCreateSettled,
    nothingToSend,
    replacedItemLeavesFirst,
    vacatedNameLeavesFirst,
    requestAroundEnds,
    unsentMoveAboveFirst,
    parentGone,
    parentCreatedFirst,
    earlierCreateSettledFirst,
    send,
};

struct PlanRuleInfo {
    PlanRule rule;
    const char* name;
    // The user operations that need the rule.
    const char* sequence;
    // The node waits in the queue of the node the plan names.
    bool registers;
};

inline constexpr std::array<PlanRuleInfo, 19> kPlanRules{{
    {PlanRule::none, "none", "", false},
    {PlanRule::removalAfterRemovalsInside, "a folder's removal goes after the removals inside it",
     "rm -r a, where a/b was removed first; rmdir after unlink of its files", false},
    {PlanRule::removalAfterItsRequest,
     "the removal of an item a node left goes after that node's request of it answers (with the version it made)",
     "echo x > .t; mv .t f while .t's upload runs (rsync, editors' saves)", true},
    {PlanRule::removalNeverSent, "a removal of an item never created on the server sends nothing",
     "touch f; rm f before its create went", false},
    {PlanRule::removalAfterMovesOut,
     "a folder's removal goes after the moves out of it and the creates into it still under way (a listing tells)",
     "mv d/f e/; rm -r d; and mkdir d; touch d/f; mv d/f .; rmdir d", false},
    {PlanRule::goneCreateHandedOver, "a removed node's sent create is settled after the create that handed it over",
     "echo a > t; mv t f (over f while f's create runs)", true},
    {PlanRule::goneCreateInUnsentFolder, "a removed node's sent create is settled once its folder's create is",
     "mkdir d; touch d/f; rm d/f; kill before d's answer", false},
    {PlanRule::goneCreateInRemovedFolder,
     "a removed node's sent create into a folder removed here is kept until that folder's removal went",
     "mkdir d; touch d/f; rm d/f; rmdir d; kill before f's answer; restart", true},
    {PlanRule::goneCreateNothingToFind, "a removed node's sent create into a folder the server lacks is forgotten",
     "mkdir d; touch d/f; rm -r d", false},
    {PlanRule::goneCreateSettled, "a removed node's sent create: its item is looked for and removed",
     "touch f; rm f while its create runs; kill; restart", false},
    {PlanRule::nothingToSend, "a node in step sends nothing", "", false},
    {PlanRule::replacedItemLeavesFirst,
     "a node renamed over another goes after that node's item left the name (or an earlier one it waited for)",
     "echo v1 > t; mv t doc; echo v2 > t; mv t doc (an editor's save loop)", true},
    {PlanRule::vacatedNameLeavesFirst,
     "a create or move into a name another node left goes after that node's move or removal",
     "mv a b; touch a; and rm a; mkdir a", true},
    {PlanRule::requestAroundEnds,
     "a folder's move goes after the requests running inside it; a request inside a moving folder after that move",
     "echo x > d/f; mv d e; and rm d/f; mv d e; and mv d e; mv e/f f (a server whose identifiers are paths)", true},
    {PlanRule::unsentMoveAboveFirst, "a folder moved into a folder whose own move is unsent goes after that move",
     "mv a/b b; mv a b/a (b is still inside a on the server)", true},
    {PlanRule::parentGone, "a node whose folder is gone sends nothing", "", false},
    {PlanRule::parentCreatedFirst, "a node inside a folder not created yet (or made again) goes once that folder is",
     "mkdir d; echo x > d/f", false},
    {PlanRule::earlierCreateSettledFirst,
     "a node renamed after its create went out unanswered first takes the item that create made",
     "echo x > a; mv a b; kill before a's answer; restart", false},
    {PlanRule::send, "the node's create, contents or move goes", "", false},
}};

const PlanRuleInfo& ruleInfo(PlanRule rule);

// The step the plan gives for a node.
struct Plan {
    enum class Step {
        nothing,             // no request (the node is in step, or gone)
        wait,                // held back by `rule`, on `on` when it names a node
        forgetRemoval,       // the removal needs no request
        sendRemoval,         // the removal goes (a folder's after a look at what was moved out)
        forgetSentCreate,    // a removed node's sent create needs nothing more
        settleSentCreate,    // a removed node's sent create: find its item and remove it
        settleEarlierCreate, // a node's create sent elsewhere before: take what it made
        sendChange,          // the node's create, contents or move
    };
    Plan() = default;
    Plan(Step step, PlanRule rule, std::optional<Inode> on = std::nullopt) : step(step), rule(rule), on(on) {}

    Step step = Step::nothing;
    PlanRule rule = PlanRule::none;
    std::optional<Inode> on;

    bool operator==(const Plan&) const = default;
};

// The next step of the node with inode `inode` (a node, a recorded removal,
// or a removed node's sent create).
Plan planStep(const WriteState& state, Inode inode);

// Whether the server may still hold the node's item where the node was:
// its create or removal runs, its removal waits, or its move waits.
bool holdsOnServer(const WriteState& state, Inode inode);

// Whether the node (or a folder not yet made that it waits for, and so on
// up) takes a name that the removal with queue `removal` leaves.
bool waitsForRemoval(const WriteState& state, const PlanNode& node, Inode removal);

// Whether the mark of the name the node takes is spent: the node that left
// it is the node itself, or no longer holds its item there. (Not spent when
// two nodes take each other's names: their requests go, and the server's
// answers tell.)
bool vacatedMarkSpent(const WriteState& state, const PlanNode& node);

}  // namespace nimbuscrate::fp::host
