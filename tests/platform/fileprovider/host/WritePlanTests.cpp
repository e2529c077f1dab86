// The write path's plan and answer steps, on tables of states: what a node
// sends next, what it waits for and by which rule; what an answer means.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fileprovider/host/WriteAnswer.h"
#include "platform/fileprovider/host/WritePlan.h"

namespace nimbuscrate::fp::host {
namespace {

// A state written out by hand: nodes, records and queues.
struct TableState final : WriteState {
    // Live nodes by inode; node() answers from here, so an inode never added, or erased later as
    // in the editor's-save rows, reads as no node at all.
    std::map<Inode, PlanNode> nodes;
    // Pending removals by inode; removalsIn scans all of them for a matching parent, so one folder
    // can gather several.
    std::map<Inode, PendingRemoval> removals;
    // Creates that were sent, by inode. An entry may stand for an inode with no node left, which
    // is how the rows for a removed file's sent create are built.
    std::map<Inode, SentCreate> sent;
    // Inodes whose request is out now. Rows often reassign this between calls to add, so one state
    // yields several rows.
    std::set<Inode> runningSet;
    // At most one inode each node waits for. Chains such as 12 to 11 to 10 are built by setting
    // several entries.
    std::map<Inode, Inode> blockers;
    // Keyed by folder and exact name: the inode that left that name, which a later node taking the
    // name may have to wait for.
    std::map<std::pair<Inode, std::string>, Inode> vacated;
    // For a folder, the inode whose running request inside it the folder's own move waits around.
    std::map<Inode, Inode> around;

    // The node comes back by value, so a caller cannot change the table through it; tests change
    // nodes directly instead.
    std::optional<PlanNode> node(Inode inode) const override {
        auto found = nodes.find(inode);
        if (found == nodes.end()) return std::nullopt;
        return found->second;
    }
    std::optional<PendingRemoval> removal(Inode inode) const override {
        auto found = removals.find(inode);
        if (found == removals.end()) return std::nullopt;
        return found->second;
    }
    // Walks the map in ascending inode order, so the result is sorted by inode. It is empty when
    // nothing under the folder is removed.
    std::vector<PendingRemoval> removalsIn(Inode folder) const override {
        std::vector<PendingRemoval> out;
        for (const auto& [inode, removal] : removals) {
            if (removal.parent == folder) out.push_back(removal);
        }
        return out;
    }
    std::optional<SentCreate> sentCreate(Inode inode) const override {
        auto found = sent.find(inode);
        if (found == sent.end()) return std::nullopt;
        return found->second;
    }
    bool running(Inode inode) const override { return runningSet.count(inode) > 0; }
    // Built from the ordered set, so the running inodes come back ascending and without
    // duplicates.
    std::vector<Inode> runningNodes() const override { return {runningSet.begin(), runningSet.end()}; }
    std::optional<Inode> blockerOf(Inode inode) const override {
        auto found = blockers.find(inode);
        if (found == blockers.end()) return std::nullopt;
        return found->second;
    }
    // The lookup needs both parts of the key to match, so the same name in another folder is not
    // found.
    std::optional<Inode> vacatedBy(Inode parent, const std::string& name) const override {
        auto found = vacated.find({parent, name});
        if (found == vacated.end()) return std::nullopt;
        return found->second;
    }
    std::optional<Inode> waitedAround(Inode folder) const override {
        auto found = around.find(folder);
        if (found == around.end()) return std::nullopt;
        return found->second;
    }

    // Helpers for the tables.
    TableState& root() { return add(kRootInode, kRootInode, "", true, true, 0); }
    // Replaces any earlier node of that inode and returns the table so calls chain. The last
    // member is value-initialised, and at() fills it in afterwards.
    TableState& add(Inode inode, Inode parent, std::string name, bool folder, bool onServer, std::uint32_t pending,
                    bool dirty = false) {
        nodes[inode] = PlanNode{inode, parent, std::move(name), folder, onServer, pending, dirty, {}};
        return *this;
    }
    // Where a server whose identifiers are paths holds the node's item.
    TableState& at(Inode inode, std::string serverPath) {
        // operator[] makes a default node for an inode not yet added, so call add first.
        nodes[inode].serverPath = std::move(serverPath);
        return *this;
    }
    // An item on the server gets an "item-" identifier, one never sent gets a "local:" one. For
    // example, removed(30, root, false, false) gives "local:30". The third member is left empty.
    TableState& removed(Inode inode, Inode parent, bool folder, bool onServer = true) {
        removals[inode] = PendingRemoval{inode, onServer ? "item-" + std::to_string(inode) : "local:" + std::to_string(inode),
                                         std::nullopt, parent, folder};
        return *this;
    }
};

// Pending work is a bit set, so rows combine these, as in kCreate | kContents for a new file with
// data.
constexpr std::uint32_t kCreate = PendingWork::create;
constexpr std::uint32_t kContents = PendingWork::contents;
constexpr std::uint32_t kMove = PendingWork::move;

// One table row: a label for the trace, its own copy of the state, the inode asked about and the
// plan expected for it.
struct PlanCase {
    const char* what;
    TableState state;
    Inode inode;
    Plan expected;
};

TableState base() {
    TableState state;
    state.root();
    return state;
}

// add takes the state by value, so each row keeps the state as it was at that call. Later changes,
// such as clearing runningSet, affect only the rows added after them.
std::vector<PlanCase> planCases() {
    std::vector<PlanCase> cases;
    auto add = [&](const char* what, TableState state, Inode inode, Plan expected) {
        cases.push_back(PlanCase{what, std::move(state), inode, expected});
    };
    using Step = Plan::Step;
    {
        auto s = base();
        // Not on the server, with create and contents pending, and dirty.
        s.add(10, kRootInode, "f", false, false, kCreate | kContents, true);
        add("a new file goes up", s, 10, {Step::sendChange, PlanRule::send});
    }
    {
        auto s = base();
        // Already on the server and nothing pending.
        s.add(10, kRootInode, "f", false, true, 0);
        add("a file in step sends nothing", s, 10, {Step::nothing, PlanRule::nothingToSend});
    }
    {
        auto s = base();
        // Inode 99 is in no map at all.
        add("an unknown inode sends nothing", s, 99, {Step::nothing, PlanRule::nothingToSend});
    }
    {
        auto s = base();
        // Folder 20 is not on the server yet. The plan names 20 as what file 21 waits for.
        s.add(20, kRootInode, "d", true, false, kCreate).add(21, 20, "f", false, false, kCreate | kContents, true);
        add("a file in a folder not created yet waits for it", s, 21, {Step::wait, PlanRule::parentCreatedFirst, 20});
    }
    {
        auto s = base();
        // The folder is on the server but has create pending again, and the file's move into it
        // still waits for that create.
        s.add(20, kRootInode, "d", true, true, kCreate).add(21, 20, "f", false, true, kMove);
        add("a file moved into a folder made again waits for it", s, 21, {Step::wait, PlanRule::parentCreatedFirst, 20});
    }
    {
        auto s = base();
        // Parent 20 was never added, so the file has no folder to go into.
        s.add(21, 20, "f", false, false, kCreate | kContents, true);
        add("a file whose folder is gone sends nothing", s, 21, {Step::nothing, PlanRule::parentGone});
    }
    {
        auto s = base();
        // The last argument false gives the removal a local identifier, as for an item the server
        // never had.
        s.removed(30, kRootInode, false, false);
        add("a removal of a file never created sends nothing", s, 30, {Step::forgetRemoval, PlanRule::removalNeverSent});
    }
    {
        auto s = base();
        s.removed(30, kRootInode, false);
        add("a file's removal goes", s, 30, {Step::sendRemoval, PlanRule::send});
    }
    {
        auto s = base();
        // Folder 30 and file 31 inside it are both removed. The folder waits on 31, while 31
        // itself is free to go.
        s.removed(30, kRootInode, true).removed(31, 30, false);
        add("rm -r: the folder waits for the removal inside it", s, 30,
            {Step::wait, PlanRule::removalAfterRemovalsInside, 31});
        add("rm -r: the file inside goes first", s, 31, {Step::sendRemoval, PlanRule::send});
    }
    {
        auto s = base();
        // mkdir a/b; mv a/b c; mv a c/a; rmdir c/a c: each removal was made
        // from inside the other.
        s.removed(30, 31, true).removed(31, 30, true);
        add("removals that lead back to each other wait for neither", s, 30,
            {Step::sendRemoval, PlanRule::removalAfterMovesOut});
    }
    {
        auto s = base();
        s.removed(30, kRootInode, false);
        // The removed item's blocker is node 10, whose request is running, so the removal waits on
        // 10.
        s.blockers[30] = 10;
        s.runningSet = {10};
        add("the removal of an item renamed over another waits for that node's upload", s, 30,
            {Step::wait, PlanRule::removalAfterItsRequest, 10});
        // Nothing runs any more, and the same blocker no longer holds the removal back.
        s.runningSet.clear();
        add("... and goes once it is answered", s, 30, {Step::sendRemoval, PlanRule::send});
    }
    {
        auto s = base();
        // With nothing inside it, the folder's removal still reports the moves-out rule, not the
        // plain send rule.
        s.removed(30, kRootInode, true);
        add("a folder's removal looks at what was moved out first", s, 30,
            {Step::sendRemoval, PlanRule::removalAfterMovesOut});
    }
    {
        auto s = base();
        // Node 11 is added, then removed and erased, leaving only its pending removal. Node 10
        // then waits on 11 by its blocker.
        s.add(10, kRootInode, "doc", false, true, kMove | kContents, true).add(11, kRootInode, "doc", false, true, 0);
        s.removed(11, kRootInode, false);
        s.nodes.erase(11);
        s.blockers[10] = 11;
        add("an editor's save: the new file waits until the old one left the name", s, 10,
            {Step::wait, PlanRule::replacedItemLeavesFirst, 11});
    }
    {
        auto s = base();
        // v2 replaced v1 (never sent) which had replaced v0 (its removal runs).
        s.add(12, kRootInode, "doc", false, false, kCreate | kContents, true);
        // Inode 11 has neither a node nor a removal, so the expected wait passes it and lands on
        // 10, whose removal is still pending.
        s.blockers[12] = 11;
        s.blockers[11] = 10;
        s.removed(10, kRootInode, false);
        add("an editor's save loop: waits for the earliest item still there", s, 12,
            {Step::wait, PlanRule::replacedItemLeavesFirst, 10});
    }
    {
        auto s = base();
        s.add(12, kRootInode, "doc", false, false, kCreate | kContents, true);
        // The blocker names an inode found in no table, and the file is sent without waiting.
        s.blockers[12] = 11;
        add("a replaced node that is gone holds nothing", s, 12, {Step::sendChange, PlanRule::send});
    }
    {
        auto s = base();
        s.add(10, kRootInode, "b", false, true, kMove).add(11, kRootInode, "a", false, false, kCreate | kContents, true);
        // Node 10 left the name "a" in root and its move is still pending, so the new "a" waits on
        // 10.
        s.vacated[{kRootInode, "a"}] = 10;
        add("mv a b; touch a: the new a waits for a's move", s, 11, {Step::wait, PlanRule::vacatedNameLeavesFirst, 10});
    }
    {
        auto s = base();
        // Same names, but node 10 has nothing pending any more, so the new file is not held.
        s.add(10, kRootInode, "b", false, true, 0).add(11, kRootInode, "a", false, false, kCreate | kContents, true);
        s.vacated[{kRootInode, "a"}] = 10;
        add("mv a b sent: touch a goes", s, 11, {Step::sendChange, PlanRule::send});
    }
    {
        auto s = base();
        // mv a t; mv b a; mv t b: each takes the other's name.
        s.add(10, kRootInode, "b", false, true, kMove).add(11, kRootInode, "a", false, true, kMove);
        // Each node vacated the other's name and 10 also has 11 as blocker. The row expects 11 to
        // be sent anyway.
        s.vacated[{kRootInode, "a"}] = 10;
        s.vacated[{kRootInode, "b"}] = 11;
        s.blockers[10] = 11;
        add("a swap of names is not held (the answers tell)", s, 11, {Step::sendChange, PlanRule::send});
    }
    {
        auto s = base();
        s.add(20, kRootInode, "e", true, true, kMove).add(21, 20, "f", false, true, kContents, true);
        // The folder's child 21 has its upload running, so the folder's pending move waits on 21.
        s.runningSet = {21};
        add("mv d e while d/f's upload runs: the folder's move waits for it", s, 20,
            {Step::wait, PlanRule::requestAroundEnds, 21});
    }
    {
        auto s = base();
        s.add(20, kRootInode, "e", true, true, kMove).add(21, 20, "f", false, true, kContents, true);
        // Reversed: the folder's move runs, so the child's upload waits on 20.
        s.runningSet = {20};
        add("d/f waits for the move of its folder that runs", s, 21, {Step::wait, PlanRule::requestAroundEnds, 20});
    }
    {
        auto s = base();
        // The removal sits two folders down (22 inside 20), and the move of 20 that runs still
        // holds it.
        s.add(20, kRootInode, "e", true, true, kMove).add(22, 20, "g", true, true, 0).removed(21, 22, false);
        s.runningSet = {20};
        add("rm d/g/f while d's move runs: the removal waits for that move", s, 21,
            {Step::wait, PlanRule::requestAroundEnds, 20});
    }
    {
        auto s = base();
        s.add(20, kRootInode, "e", true, true, kMove).add(22, 20, "g", true, true, 0).removed(21, 22, false);
        s.runningSet = {21};
        add("mv d e while the removal of d/g/f runs: the folder's move waits for it", s, 20,
            {Step::wait, PlanRule::requestAroundEnds, 21});
    }
    {
        // A server whose identifiers are paths: mv d e; mv e/f f; mv e/g g;
        // touch g/x; rm g/y. Moved out here, f and g are still inside d on
        // the server until their own moves go.
        auto s = base();
        // Locally every node here sits at root, but the server paths put 21 and 22 under /d, the
        // path of the folder whose move runs.
        s.add(20, kRootInode, "e", true, true, kMove).at(20, "/d");
        s.add(21, kRootInode, "f", false, true, kMove).at(21, "/d/f");
        s.add(22, kRootInode, "g", true, true, kMove).at(22, "/d/g");
        s.add(23, 22, "x", false, false, kCreate | kContents, true);
        s.removed(24, 22, false);
        // The removal's identifier is replaced by a path under /d/g, which places it inside the
        // moving folder on the server.
        s.removals[24].identifier = "path:/d/g/y";
        // "/d2/f" begins with "/d" but is not under "/d/", so this node must not count as inside
        // the folder.
        s.add(25, kRootInode, "f2", false, true, kMove).at(25, "/d2/f");
        s.runningSet = {20};
        add("paths: a file moved out of a folder whose move runs waits for that move", s, 21,
            {Step::wait, PlanRule::requestAroundEnds, 20});
        add("paths: a folder moved out of it too", s, 22, {Step::wait, PlanRule::requestAroundEnds, 20});
        add("paths: a create in a folder the server holds inside it too", s, 23,
            {Step::wait, PlanRule::requestAroundEnds, 20});
        add("paths: a removal in a folder the server holds inside it too", s, 24,
            {Step::wait, PlanRule::requestAroundEnds, 20});
        add("paths: a file of a folder whose name only begins alike goes", s, 25, {Step::sendChange, PlanRule::send});
        // From here the folder is asked about while each of the other nodes runs in turn.
        s.runningSet = {21};
        add("paths: the folder's move waits for a move out of it that runs", s, 20,
            {Step::wait, PlanRule::requestAroundEnds, 21});
        s.runningSet = {23};
        add("paths: ... and for a create into a folder it holds on the server", s, 20,
            {Step::wait, PlanRule::requestAroundEnds, 23});
        s.runningSet = {24};
        add("paths: ... and for a removal inside it on the server", s, 20,
            {Step::wait, PlanRule::requestAroundEnds, 24});
        s.runningSet = {25};
        add("paths: ... but not for a request in a folder whose name only begins alike", s, 20,
            {Step::sendChange, PlanRule::send});
    }
    {
        // Identifiers that are not paths: mv d e; mv e/f f. Requests name
        // items by path all the same, and where the server holds f is not
        // known here: its move and a folder's move never run together.
        auto s = base();
        // No server paths are set here, so being inside a folder cannot be read from paths, and
        // any two moves are kept apart.
        s.add(20, kRootInode, "e", true, true, kMove).add(21, kRootInode, "f", false, true, kMove);
        // A contents-only upload that is not a move; it is not held by the folder's move, nor does
        // it hold that move.
        s.add(22, kRootInode, "h", false, true, kContents, true);
        s.runningSet = {20};
        add("ids: a file's move waits for a folder's move that runs", s, 21, {Step::wait, PlanRule::requestAroundEnds, 20});
        add("ids: a file's upload elsewhere goes", s, 22, {Step::sendChange, PlanRule::send});
        s.runningSet = {21};
        add("ids: a folder's move waits for a file's move that runs", s, 20, {Step::wait, PlanRule::requestAroundEnds, 21});
        s.runningSet = {22};
        add("ids: ... not for an upload elsewhere", s, 20, {Step::sendChange, PlanRule::send});
    }
    {
        auto s = base();
        // mv a/b b; mv a b/a: a goes into b, which the server still has inside a.
        s.add(20, kRootInode, "b", true, true, kMove).add(21, 20, "a", true, true, kMove);
        // Folder 21 lies under 20 locally, and 20's move is still unsent, so 21 waits on 20.
        add("a folder moved into a folder whose move is unsent waits for it", s, 21,
            {Step::wait, PlanRule::unsentMoveAboveFirst, 20});
    }
    {
        auto s = base();
        s.add(20, kRootInode, "b", true, true, kMove).add(21, 20, "a", true, true, kMove);
        // 20 waits for 21 through both a blocker and the around record, and 21 still waits on 20.
        s.blockers[20] = 21;
        s.around[20] = 21;
        add("unless that folder's move waits for this one's run inside it", s, 21,
            {Step::wait, PlanRule::unsentMoveAboveFirst, 20});
        // With only the blocker left, the wait on 20 is dropped and 21 is sent.
        s.around.clear();
        add("or for this one for another reason: both go", s, 21, {Step::sendChange, PlanRule::send});
    }
    {
        auto s = base();
        s.add(10, kRootInode, "b", false, false, kCreate | kContents, true);
        // The sent create used the name "a" and the node is now "b". The fifth member is set here
        // and left alone by the following rows.
        s.sent[10] = SentCreate{10, kRootInode, "a", false, 3, {}, {}};
        add("renamed after its create went unanswered: that create's item first", s, 10,
            {Step::settleEarlierCreate, PlanRule::earlierCreateSettledFirst});
        // Once the sent name matches the node again, the create is simply sent again.
        s.sent[10].name = "b";
        add("sent again at the same place: the create goes again", s, 10, {Step::sendChange, PlanRule::send});
    }
    {
        auto s = base();
        // There is no node 10, only its sent create.
        s.sent[10] = SentCreate{10, kRootInode, "f", false, 3, {}, {}};
        add("a removed file's sent create: its item is looked for", s, 10,
            {Step::settleSentCreate, PlanRule::goneCreateSettled});
        // The sent create is handed to 11, whose request runs, so 10 waits on 11.
        s.blockers[10] = 11;
        s.runningSet = {11};
        add("handed over while the other create runs: after it", s, 10, {Step::wait, PlanRule::goneCreateHandedOver, 11});
    }
    {
        auto s = base();
        s.add(20, kRootInode, "d", true, false, kCreate);
        // The folder's own create was sent too and it still has create pending, so the file's gone
        // create waits on 20.
        s.sent[20] = SentCreate{20, kRootInode, "d", true, 0, {}, {}};
        s.sent[21] = SentCreate{21, 20, "f", false, 3, {}, {}};
        add("a removed file's create in a folder whose create is unanswered waits", s, 21,
            {Step::wait, PlanRule::goneCreateInUnsentFolder, 20});
        // Without the folder's sent create, and with the folder not on the server, there is
        // nothing to look for, and the record is forgotten.
        s.sent.erase(20);
        add("in a folder never created it is forgotten", s, 21,
            {Step::forgetSentCreate, PlanRule::goneCreateNothingToFind});
    }
    {
        // mkdir d; touch d/f; rm d/f; rmdir d; the host ended before f's answer.
        auto s = base();
        // The folder's removal is still pending, so the file's gone create waits on 20.
        s.removed(20, kRootInode, true);
        s.sent[21] = SentCreate{21, 20, "f", false, 3, {}, {}};
        add("a removed file's create in a folder removed here waits for that removal", s, 21,
            {Step::wait, PlanRule::goneCreateInRemovedFolder, 20});
        s.removals.clear();
        // With the removal cleared, a sent create for the folder alone still holds 21 on 20.
        s.sent[20] = SentCreate{20, kRootInode, "d", true, 0, {}, {}};
        add("or for that folder's own unsettled create", s, 21, {Step::wait, PlanRule::goneCreateInRemovedFolder, 20});
        // Neither a removal nor a sent create of 20 is left, so the record is dropped.
        s.sent.erase(20);
        add("once that removal went it is forgotten", s, 21,
            {Step::forgetSentCreate, PlanRule::goneCreateNothingToFind});
    }
    return cases;
}

// Steps are compared as ints and rules by their table name, so a failure prints something
// readable. The SCOPED_TRACE label says which row failed.
TEST(WritePlan, EachStateGivesItsStepAndRule) {
    for (const auto& row : planCases()) {
        SCOPED_TRACE(row.what);
        const Plan plan = planStep(row.state, row.inode);
        EXPECT_EQ(static_cast<int>(plan.step), static_cast<int>(row.expected.step));
        EXPECT_EQ(ruleInfo(plan.rule).name, ruleInfo(row.expected.rule).name);
        EXPECT_EQ(plan.on, row.expected.on);
    }
}

// Each rule may appear once in kPlanRules with a non-empty name. The count check fails if a rule
// is missing from the table or an enumerator is added after send.
TEST(WritePlan, EveryRuleIsNamedOnceInTheTable) {
    std::set<int> rules;
    for (const auto& info : kPlanRules) {
        EXPECT_TRUE(rules.insert(static_cast<int>(info.rule)).second) << info.name;
        EXPECT_NE(std::string(info.name), "");
    }
    EXPECT_EQ(rules.size(), static_cast<std::size_t>(PlanRule::send) + 1);
}

// Runs every row twice on the same state and expects equal plans, so planStep keeps nothing
// between calls.
TEST(WritePlan, AskedAgainItGivesTheSameAnswer) {
    for (const auto& row : planCases()) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(planStep(row.state, row.inode), planStep(row.state, row.inode));
    }
}

// A node can wait for a removal through its parent: the folder f goes into is not created yet and
// takes the name that removal 30 leaves.
TEST(WritePlan, RemovalsWaitForNodesTakingTheirName) {
    auto s = base();
    s.add(20, kRootInode, "d", true, false, kCreate).add(21, 20, "f", false, true, kMove);
    s.vacated[{kRootInode, "d"}] = 30;
    // f waits for d, not created yet, which takes the name removal 30 leaves.
    EXPECT_TRUE(waitsForRemoval(s, *s.node(21), 30));
    // Removal 31 left no name here, so nothing waits for it.
    EXPECT_FALSE(waitsForRemoval(s, *s.node(21), 31));
    // Once the folder is on the server, its child no longer waits for the removal.
    s.nodes[20].onServer = true;
    EXPECT_FALSE(waitsForRemoval(s, *s.node(21), 30));
}

// One answer row: a label, the request sent, what was learned after the answer, and the expected
// action.
struct AnswerCase {
    const char* what;
    ChangeRequest request;
    AnswerFacts facts;
    Answer expected;
};

TEST(WriteAnswer, EachOutcomeGivesItsAction) {
    // Each row's request is one of these five flag sets; the same sets come back in the
    // needsListing checks below.
    const ChangeRequest createFile{true, false, false, true};
    const ChangeRequest createFolder{true, true, false, false};
    const ChangeRequest move{false, false, true, false};
    const ChangeRequest contents{false, false, false, true};
    const ChangeRequest moveAndContents{false, false, true, true};
    // Only the outcome is required; by default no name is looked up, nothing was sent before and
    // nothing was removed since.
    auto facts = [](Outcome outcome, std::optional<NameOnServer> name = std::nullopt, bool sentBefore = false,
                    bool removedSince = false) {
        AnswerFacts out;
        out.outcome = outcome;
        out.name = name;
        out.sentBefore = sentBefore;
        out.removedSinceSent = removedSince;
        return out;
    };
    NameOnServer listed;
    // Listed and of any kind: the name is present on the server.
    listed.listed = listed.anyKind = true;
    NameOnServer held = listed;
    // Held names inode 7, and every row using it expects a wait with 7 as its target.
    held.heldBy = 7;
    NameOnServer freed = listed;
    freed.freedSinceSent = true;
    NameOnServer own = listed;
    own.madeByOwnCreate = true;
    NameOnServer otherKind;
    // Only anyKind is set, not listed: something else stands on the name, such as a file where a
    // folder was asked for.
    otherKind.anyKind = true;
    // The outcome is done, but the node was rekeyed meanwhile, and the row expects the answer to
    // be dropped.
    AnswerFacts rekeyed = facts(Outcome::done);
    rekeyed.rekeyedMeanwhile = true;
    AnswerFacts folderGone = facts(Outcome::gone);
    folderGone.folderGone = true;
    // A version conflict against a version the node itself made by an earlier send.
    AnswerFacts ownVersion = facts(Outcome::versionConflict);
    ownVersion.ownVersionOnServer = true;

    const std::vector<AnswerCase> cases{
        {"done", createFile, facts(Outcome::done), {Action::apply}},
        {"a node renamed over meanwhile drops the answer", contents, rekeyed, {Action::dropAnswer}},
        {"a folder create meets a folder: adopted", createFolder, facts(Outcome::nameTaken, listed), {Action::adoptFolder}},
        {"... held by a node on its way out: after it", createFolder, facts(Outcome::nameTaken, held),
         {Action::waitForOther, 7}},
        {"... removed here meanwhile: again", createFolder, facts(Outcome::nameTaken, freed), {Action::sendAgain}},
        {"... only a file of the name: fails", createFolder, facts(Outcome::nameTaken, otherKind), {Action::fail}},
        {"nothing of the name after a removal answered: again", createFile,
         facts(Outcome::nameTaken, NameOnServer{}, false, true), {Action::sendAgain}},
        {"nothing of the name, nothing removed: fails", createFile, facts(Outcome::nameTaken, NameOnServer{}), {Action::fail}},
        {"a file create meets a folder of the name: beside it", createFile, facts(Outcome::nameTaken, otherKind),
         {Action::renameBeside}},
        {"a file create meets another's file: beside it", createFile, facts(Outcome::nameTaken, listed),
         {Action::renameBeside}},
        {"... one an earlier create made: taken", createFile, facts(Outcome::nameTaken, own, true), {Action::takeEarlierItem}},
        {"... of its size and time but never sent before: beside it", createFile, facts(Outcome::nameTaken, own, false),
         {Action::renameBeside}},
        {"... held by a node on its way out: after it", createFile, facts(Outcome::nameTaken, held, true),
         {Action::waitForOther, 7}},
        {"a move meets an item on its way out: after it", move, facts(Outcome::nameTaken, held), {Action::waitForOther, 7}},
        {"a move meets another item: beside it", move, facts(Outcome::nameTaken, listed), {Action::renameBeside}},
        {"a move meets an item not listed: fails", move, facts(Outcome::nameTaken, NameOnServer{}), {Action::fail}},
        {"new contents against a newer version: both kept", contents, facts(Outcome::versionConflict), {Action::keepBoth}},
        {"a move and contents against a newer version: both kept", moveAndContents, facts(Outcome::versionConflict),
         {Action::keepBoth}},
        {"a rename against a rename: the server's wins", move, facts(Outcome::versionConflict), {Action::followServer}},
        {"new contents against the version an earlier unanswered send made: its base, sent again", contents,
         ownVersion, {Action::takeOwnVersion}},
        {"... with a move too", moveAndContents, ownVersion, {Action::takeOwnVersion}},
        {"a rename alone against such a version: the server's place wins", move, ownVersion, {Action::followServer}},
        {"an edit of an item gone on the server: made anew", contents, facts(Outcome::gone), {Action::recreate}},
        {"a create answered gone whose folder still lists: fails", createFile, facts(Outcome::gone), {Action::fail}},
        {"a create in a folder gone on the server: the folder made again", createFile, folderGone,
         {Action::remakeFolder}},
        {"... a folder's create too", createFolder, folderGone, {Action::remakeFolder}},
        {"a move of an item gone, into a folder there: made anew", move, facts(Outcome::gone), {Action::recreate}},
        {"a move into a folder gone on the server: the folder made again", move, folderGone, {Action::remakeFolder}},
        {"... with new contents too", moveAndContents, folderGone, {Action::remakeFolder}},
        {"an edit in a folder gone on the server: made anew", contents, folderGone, {Action::recreate}},
        {"refused as stale while a removal was answered: again", move,
         facts(Outcome::refusedAsStale, std::nullopt, false, true), {Action::sendAgain}},
        {"refused as stale otherwise: fails", move, facts(Outcome::refusedAsStale), {Action::fail}},
        {"any other failure: fails", contents, facts(Outcome::failed), {Action::fail}},
    };
    // For each row, the action is compared as an int and the target inode compared directly.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const Answer answer = answerChange(row.request, row.facts);
        EXPECT_EQ(static_cast<int>(answer.action), static_cast<int>(row.expected.action));
        EXPECT_EQ(answer.on, row.expected.on);
    }
}

TEST(WriteAnswer, OutcomesFollowTheExtensionsErrors) {
    // With no error, the second argument decides between done and gone.
    EXPECT_EQ(outcomeOf(std::nullopt, true), Outcome::done);
    EXPECT_EQ(outcomeOf(std::nullopt, false), Outcome::gone);
    // Each error the extension reports maps to one outcome, and an unreachable server falls into
    // plain failure.
    EXPECT_EQ(outcomeOf(Error::fileProvider(FileProviderErrorCode::filenameCollision), false), Outcome::nameTaken);
    EXPECT_EQ(outcomeOf(Error::versionConflict("changed"), false), Outcome::versionConflict);
    EXPECT_EQ(outcomeOf(Error::fileProvider(FileProviderErrorCode::noSuchItem), false), Outcome::gone);
    EXPECT_EQ(outcomeOf(Error::fileProvider(FileProviderErrorCode::cannotSynchronize), false), Outcome::refusedAsStale);
    EXPECT_EQ(outcomeOf(Error::fileProvider(FileProviderErrorCode::serverUnreachable), false), Outcome::failed);
    // After a name clash, creates and moves need a listing but contents alone do not. After a
    // failure nothing needs one.
    EXPECT_TRUE(needsListing({true, false, false, true}, Outcome::nameTaken));
    EXPECT_TRUE(needsListing({false, false, true, false}, Outcome::nameTaken));
    EXPECT_FALSE(needsListing({false, false, false, true}, Outcome::nameTaken));
    EXPECT_FALSE(needsListing({true, false, false, true}, Outcome::failed));
    // After gone, moves and creates need a listing, and a contents-only change does not.
    EXPECT_TRUE(needsListing({false, false, true, false}, Outcome::gone));
    EXPECT_FALSE(needsListing({false, false, false, true}, Outcome::gone));
    EXPECT_TRUE(needsListing({true, false, false, true}, Outcome::gone));
}

// nameBeside puts the label before the last extension and counts up past names already taken.
TEST(WriteAnswer, NamesBesideKeepTheExtensionAndStayFreeAndShort) {
    struct Row {
        std::string name;
        std::vector<std::string> taken;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"f.txt", {}, "f (conflict).txt"},
        {"f.txt", {"f (conflict).txt"}, "f (conflict 2).txt"},
        {"f.txt", {"f (conflict).txt", "f (conflict 2).txt"}, "f (conflict 3).txt"},
        {"Makefile", {}, "Makefile (conflict)"},
        {".profile", {}, ".profile (conflict)"},
        {"archive.tar.gz", {}, "archive.tar (conflict).gz"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(nameBeside(row.name, "conflict", row.taken), row.expected);
    }
    // A long name is cut to fit, never through a character.
    std::string longName;
    for (int i = 0; i < 120; ++i) longName += "\xC3\xA9";  // 240 bytes of é
    // The label is long, and the row checks that the result still fits kMaxNameBytes.
    auto beside = nameBeside(longName + ".txt", "conflicted copy 2026-12-13 041502", {});
    // ASSERT ends the test here if no name came back, before the result is dereferenced.
    ASSERT_TRUE(beside);
    EXPECT_LE(beside->size(), kMaxNameBytes);
    // The cut takes bytes from the stem, so the extension survives whole.
    EXPECT_EQ(beside->substr(beside->size() - 4), ".txt");
    const auto stem = beside->substr(0, beside->find(" (conflicted copy"));
    // Each é in the stem is two bytes, so an odd stem length would mean a character was split.
    EXPECT_EQ(stem.size() % 2, 0u);
}

}  // namespace
}  // namespace nimbuscrate::fp::host
