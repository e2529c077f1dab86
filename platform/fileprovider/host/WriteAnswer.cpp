#include "platform/fileprovider/host/WriteAnswer.h"

#include <algorithm>
#include <filesystem>

namespace nimbuscrate::fp::host {

Outcome outcomeOf(const std::optional<Error>& error, bool answeredItem) {
    if (!error) return answeredItem ? Outcome::done : Outcome::gone;
    if (error->isVersionConflict()) return Outcome::versionConflict;
    if (error->is(kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision)) return Outcome::nameTaken;
    if (error->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) return Outcome::gone;
    if (error->is(kFileProviderErrorDomain, FileProviderErrorCode::cannotSynchronize)) return Outcome::refusedAsStale;
    return Outcome::failed;
}

bool needsListing(const ChangeRequest& request, Outcome outcome) {
    if (outcome == Outcome::gone) return request.moving || request.creating;
    return outcome == Outcome::nameTaken && (request.creating || request.moving);
}

namespace {

// A create or move that met an item of its name on the server.
Answer answerNameTaken(const ChangeRequest& request, const AnswerFacts& facts) {
    const NameOnServer name = facts.name.value_or(NameOnServer{});
    if (name.listed) {
        // Removed here since the request went (a listing may still show
        // it): the name is free now.
        if (name.freedSinceSent) return {Action::sendAgain};
        // The item of another node on its way out (or whose create's answer
        // has not come): this request goes after it, and never takes it.
        if (name.heldBy) return {Action::waitForOther, name.heldBy};
    } else if (!name.anyKind && facts.removedSinceSent) {
        // Nothing of the name is there any more: it was refused for an item
        // removed while the request ran.
        return {Action::sendAgain};
    }
    // A move onto a name another device's item took meanwhile: it goes
    // beside it, as a create does (never over it, and never waiting for a
    // name that stays taken).
    if (!request.creating) return {name.listed ? Action::renameBeside : Action::fail};
    // Only an item of the other kind has the name: a file goes up beside it
    // (a folder's create fails, and is tried again later).
    if (!name.listed) return {name.anyKind && !request.folder ? Action::renameBeside : Action::fail};
    // A folder of the name is the folder this one would be (its own create
    // answered as the host ended, or one made elsewhere): what waits inside
    // goes there.
    if (request.folder) return {Action::adoptFolder};
    // A file: the one an earlier create made when it has the size and time
    // that create sent; else another's, never overwritten: this one goes up
    // beside it.
    if (facts.sentBefore && name.madeByOwnCreate) return {Action::takeEarlierItem};
    return {Action::renameBeside};
}

}  // namespace

Answer answerChange(const ChangeRequest& request, const AnswerFacts& facts) {
    if (facts.rekeyedMeanwhile) return {Action::dropAnswer};
    switch (facts.outcome) {
    case Outcome::done:
        return {Action::apply};
    case Outcome::nameTaken:
        return answerNameTaken(request, facts);
    case Outcome::versionConflict:
        // New bytes against a newer version made by an earlier send of this
        // node's (whose answer was lost): that version is the base, and the
        // bytes go again. Against a newer version elsewhere: both are kept.
        // A move or rename alone: the server's place wins, nothing is lost.
        if (request.contents) return {facts.ownVersionOnServer ? Action::takeOwnVersion : Action::keepBoth};
        return {Action::followServer};
    case Outcome::gone:
        // A move into a folder another device removed: the item is kept
        // once, where it was put, so the folder is made again and the move
        // goes into it (never a new item beside the one the server still
        // has). Should the item be gone too, the move's next answer says so.
        // A create there likewise: the folder is made again for it.
        if ((request.moving || request.creating) && facts.folderGone) return {Action::remakeFolder};
        // The item went on the server: what is here is made anew (an edit
        // wins over a removal elsewhere).
        if (!request.creating) return {Action::recreate};
        return {Action::fail};
    case Outcome::refusedAsStale:
        // Refused while a removal of this host's was answered: the name the
        // request met may have been freed since it was judged.
        if ((request.creating || request.moving) && facts.removedSinceSent) return {Action::sendAgain};
        return {Action::fail};
    case Outcome::failed:
        return {Action::fail};
    }
    return {Action::fail};
}

std::optional<std::string> nameBeside(const std::string& name, const std::string& kind,
                                      const std::vector<std::string>& taken) {
    const std::filesystem::path original(name);
    auto stem = original.stem().string();
    auto extension = original.extension().string();
    // A name that is all extension (".profile") keeps it as its stem.
    if (stem.empty()) std::swap(stem, extension);
    for (int number = 1; number < 1000; ++number) {
        const auto suffix = " (" + kind + (number == 1 ? std::string() : " " + std::to_string(number)) + ")";
        const auto room = kMaxNameBytes - std::min(kMaxNameBytes, suffix.size() + extension.size());
        auto shortStem = stem.substr(0, room);
        // Never cut a character of several bytes in two.
        while (!shortStem.empty() && shortStem.size() < stem.size() &&
               (static_cast<unsigned char>(stem[shortStem.size()]) & 0xC0) == 0x80) {
            shortStem.pop_back();
        }
        auto candidate = shortStem + suffix + extension;
        if (shortStem.empty() || candidate.size() > kMaxNameBytes) continue;
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) return candidate;
    }
    return std::nullopt;
}

}  // namespace nimbuscrate::fp::host
