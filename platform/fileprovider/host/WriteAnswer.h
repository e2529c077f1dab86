#pragma once
// What the answer to a node's create or change means (see WritePlan.h for
// the whole write path). A pure decision: the mount gathers the facts (a
// listing of the folder where the answer needs one), asks `answerChange`,
// and applies the action it names.
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/Error.h"
#include "platform/fileprovider/host/Replica.h"

namespace nimbuscrate::fp::host {

// The request a node's change sent.
struct ChangeRequest {
    bool creating = false;
    bool folder = false;
    bool moving = false;    // a new folder or name (of an item the server has)
    bool contents = false;  // new bytes went up
};

// How the extension answered.
enum class Outcome {
    done,             // an item came back
    nameTaken,        // the folder on the server holds an item of the name
    versionConflict,  // the item changed on the server since the version sent
    gone,             // the item (or its folder) is not on the server
    refusedAsStale,   // refused as a conflict of names (cannotSynchronize)
    failed,           // any other failure: tried again later, then parked
};
Outcome outcomeOf(const std::optional<Error>& error, bool answeredItem);

// Whether the answer is read against a listing of the node's folder (for a
// move or create answered as gone: whether that folder is there at all).
bool needsListing(const ChangeRequest& request, Outcome outcome);

// What a listing of the folder showed of the name the request took.
struct NameOnServer {
    bool listed = false;          // an item of the name (of the node's kind for a create)
    bool anyKind = false;         // an item of the name, of any kind
    bool freedSinceSent = false;  // that item's removal here was answered since the request went
    // Another node whose item it is and which still holds it there (on its
    // way out, or its create's answer not here yet).
    std::optional<Inode> heldBy;
    bool madeByOwnCreate = false;  // a file of the size and time a create of this node sent
};

struct AnswerFacts {
    Outcome outcome = Outcome::done;
    // The node stands for another item now (a rename over it while the
    // request ran): the answer is about an item it left.
    bool rekeyedMeanwhile = false;
    // A removal of this host's was answered since the request went.
    bool removedSinceSent = false;
    // A create of this node went out before this one.
    bool sentBefore = false;
    std::optional<NameOnServer> name;  // with needsListing
    // The folder the node went to is not on the server (a move or create
    // answered as gone: the folder went, not the item, or not only the item).
    bool folderGone = false;
    // New contents refused as changed elsewhere, where the server's item is
    // what an earlier send of this node's contents made (its answer was
    // lost: the host ended before it came).
    bool ownVersionOnServer = false;
};

enum class Action {
    apply,             // the node takes the answered item
    adoptFolder,       // the node becomes the server's folder of its name
    takeEarlierItem,   // the node takes what an earlier create made; its bytes go up as a change
    dropAnswer,        // the node left the item: what the request made or kept goes
    waitForOther,      // another node's item still holds the name: go after it
    sendAgain,         // the name was freed meanwhile: the request goes again
    renameBeside,      // a create met another's file: it goes up under a name of its own
    keepBoth,          // changed elsewhere: the server's stays, this device's goes up beside it
    takeOwnVersion,    // the server's version is an earlier send of this node's: it is the base, the change goes again
    followServer,      // a move refused as changed elsewhere: the node follows the server
    recreate,          // gone on the server: what is here is made anew
    remakeFolder,      // moved or made in a folder gone on the server: the folder is made again, the change goes after it
    fail,              // tried again later (and parked after the retries)
};

struct Answer {
    Answer() = default;
    Answer(Action action, std::optional<Inode> on = std::nullopt) : action(action), on(on) {}

    Action action = Action::fail;
    std::optional<Inode> on;  // waitForOther

    bool operator==(const Answer&) const = default;
};

Answer answerChange(const ChangeRequest& request, const AnswerFacts& facts);

// A name beside `name` that says what it is ("report (conflict).txt",
// "report (conflict 2).txt" ...), free of `taken`, at most kMaxNameBytes;
// `kind` is "conflict" or "conflicted copy <stamp>". None when no number up
// to 999 gives one.
std::optional<std::string> nameBeside(const std::string& name, const std::string& kind,
                                      const std::vector<std::string>& taken);

}  // namespace nimbuscrate::fp::host
