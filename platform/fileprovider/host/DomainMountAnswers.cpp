// A node's create, contents or move: the request, and what its answer
// means for the replica (the decision is WriteAnswer.h's).
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/PlatformError.h"
#include "platform/fileprovider/host/DomainMount.h"
#include "platform/fileprovider/host/DomainMountWrites.h"
#include "platform/log/Logger.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/OneAnswer.h"

namespace nimbuscrate::fp::host {
namespace {

const Logger& logger() {
    static const Logger instance("app.nimbuscrate.fileprovider", "host");
    return instance;
}

ItemPtr templateOf(const ReplicaNode& node, const ItemId& parent) {
    ItemProperties properties;
    properties.identifier = node.identifier;
    properties.parent = parent;
    properties.filename = node.name;
    properties.contentType = node.contentType ? node.contentType : (node.folder ? ContentType::folder() : ContentType::data());
    properties.capabilities = node.capabilities;
    if (node.folder) {
        properties.documentSize = std::optional<std::int64_t>();
    } else {
        properties.documentSize = std::optional<std::int64_t>(node.size);
    }
    properties.creationDate = std::optional<Date>(node.created);
    properties.contentModificationDate = std::optional<Date>(node.modified);
    properties.version = node.version;
    return ItemSnapshot::make(properties);
}

// On a server whose identifiers are paths ("path:" and the path), a
// folder's move changes the identifier of everything below it on the
// server. The nodes below (and the removals recorded of items in it) take
// theirs at once, so that their requests, which go after the move (see
// requestAroundEnds), address the items where the server has them now. That
// includes nodes moved out of the folder here whose moves are not sent yet
// (the server still holds them inside it), and what is below them.
void rekeyBelow(Replica& replica, Inode folder, const ItemId& from, const ItemId& to, std::vector<Invalidation>& out) {
    constexpr std::string_view kPathIdentifier = "path:";
    if (from == to || !from.starts_with(kPathIdentifier) || !to.starts_with(kPathIdentifier)) return;
    const auto moved = [&](const ItemId& identifier) -> std::optional<ItemId> {
        if (identifier.size() <= from.size() || !identifier.starts_with(from) || identifier[from.size()] != '/') {
            return std::nullopt;
        }
        return to + identifier.substr(from.size());
    };
    std::vector<Inode> folders{folder};
    for (const auto& left : replica.nodesWithLocalChanges()) {
        if (!(left.pending & PendingWork::move)) continue;
        if (auto identifier = moved(left.identifier)) {
            replica.update(left.inode, [&](ReplicaNode& changed) {
                if (changed.identifier == left.identifier) changed.identifier = *identifier;
            }, out);
            if (left.folder) folders.push_back(left.inode);
        }
    }
    while (!folders.empty()) {
        const Inode current = folders.back();
        folders.pop_back();
        for (const auto& child : replica.children(current)) {
            if (auto identifier = moved(child.identifier)) {
                replica.update(child.inode, [&](ReplicaNode& changed) {
                    if (changed.identifier == child.identifier) changed.identifier = *identifier;
                }, out);
            }
            if (child.folder) folders.push_back(child.inode);
        }
    }
    for (auto removal : replica.removals()) {
        if (auto identifier = moved(removal.identifier)) {
            removal.identifier = *identifier;
            replica.setRemoval(removal);
        }
    }
}

void discard(const std::optional<std::filesystem::path>& snapshot) {
    if (!snapshot) return;
    std::error_code ignored;
    std::filesystem::remove(*snapshot, ignored);
}

// Whether the folder a change went to was found gone and made again since
// the change was sent: it waits to be created, or holds another identifier
// than the one the request named.
bool folderMadeAgain(const std::optional<ReplicaNode>& folder, const ItemId& requestedParent) {
    return folder && ((folder->pending & PendingWork::create) || folder->identifier != requestedParent);
}

// What the server has of an item and what the sends sent, for the log
// ("4370 bytes at <unix seconds>; sent: ...").
std::string describedSends(const ItemPtr& item, const SentChange& sent) {
    const auto bytesAt = [](std::int64_t size, const Date& modified) {
        return std::to_string(size) + " bytes at " + std::to_string(modified.unixSeconds());
    };
    std::string text = "not found";
    if (item) {
        const auto size = item->documentSize();
        const auto modified = item->contentModificationDate();
        text = bytesAt(size && *size ? **size : -1, modified && *modified ? **modified : Date());
    }
    text += "; sent:";
    for (const auto& send : sent.sends) text += " " + bytesAt(send.size, send.modified);
    return text;
}

}  // namespace

std::string fileDigest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return {};
    }
    if (in.bad()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int index = 0; index < length; ++index) {
        out += kHex[digest[index] >> 4];
        out += kHex[digest[index] & 0xF];
    }
    return out;
}

std::variant<ItemPtr, Error> DomainMount::ownVersion(const ItemPtr& item, const SentChange& sent) {
    if (!item) return ItemPtr();
    if (isSentChange(*item, sent)) return item;
    const auto digests = sentDigestsOfSize(*item, sent);
    if (digests.empty()) return ItemPtr();
    // Of a send's size at another time: a server that keeps its own time
    // for an upload. Only the bytes tell this device's version from
    // another's.
    using Fetched = std::tuple<std::optional<std::filesystem::path>, ItemPtr, std::optional<Error>>;
    auto answer = std::make_shared<OneAnswer<Fetched>>();
    auto progress = extension_->fetchContents(
        item->itemIdentifier(), item->itemVersion(),
        [answer](std::optional<std::filesystem::path> path, ItemPtr fetched, std::optional<Error> error) {
            answer->set({std::move(path), std::move(fetched), std::move(error)});
        });
    auto result = answer->wait(stop_.get_token());
    if (!result) {
        if (progress) progress->cancel();
        return Error{kCocoaErrorDomain, CocoaErrorCode::userCancelled,
                     ErrorUserInfo{"The domain is being stopped.", nullptr}};
    }
    auto& [path, fetched, error] = *result;
    if (error) return *error;
    if (!path) return Error::fileProvider(FileProviderErrorCode::noSuchItem);
    const std::string digest = fileDigest(*path);
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    removeEmptyDownloadFolder(path->parent_path(), options_.stateDirectory / "downloads");
    if (digest.empty() || std::find(digests.begin(), digests.end(), digest) == digests.end()) return ItemPtr();
    // The version the bytes came with (else the one asked for).
    if (fetched && fetched->itemIdentifier() == item->itemIdentifier() && fetched->itemVersion()) return fetched;
    return item;
}

bool DomainMount::sendChange(Inode inode, std::stop_token stop, bool freshCreate) {
    // A move sent before whose answer never came is settled first: the
    // item may have another identifier now.
    if (!takeLostMove(inode, stop)) return false;
    bool park = false;
    auto prepared = prepareChange(inode, freshCreate, park, stop);
    if (auto* error = std::get_if<Error>(&prepared)) {
        if (!park) return writes_->queue->failed(inode, *error, stop);
        writes_->queue->park(inode, *error);
        return false;
    }
    auto* change = std::get_if<PreparedChange>(&prepared);
    if (!change) return false;
    // Until its answer is applied, a listing shows nothing else at the
    // move's place (see Replica::startMove).
    struct MoveUnderway {
        Replica* replica = nullptr;
        Inode inode = 0;
        bool answered = false;
        ~MoveUnderway() {
            if (replica) replica->finishMove(inode, answered);
        }
    } underway;
    if (change->request.moving) {
        replica_->startMove(inode, change->node.parent, change->node.name, change->node.identifier);
        underway = {replica_.get(), inode};
    }
    auto result = requestChange(*change, stop);
    discard(change->snapshot);
    if (!result) return false;
    underway.answered = true;
    auto facts = answerFacts(*change, *result);
    if (auto* error = std::get_if<Error>(&facts)) return writes_->queue->failed(inode, *error, stop);
    const Answer answer = answerChange(change->request, std::get<AnswerFacts>(facts));
    return applyAnswer(*change, *result, answer, stop);
}

std::variant<std::monostate, DomainMount::PreparedChange, Error> DomainMount::prepareChange(Inode inode, bool freshCreate,
                                                                                          bool& park,
                                                                                          std::stop_token stop) {
    (void)stop;
    auto node = replica_->node(inode);
    if (!node || !node->hasLocalChanges()) return std::monostate{};
    auto parent = replica_->node(node->parent);
    if (!parent || isLocalIdentifier(parent->identifier)) return std::monostate{};
    PreparedChange change;
    change.request.creating = (node->pending & PendingWork::create) != 0;
    change.request.folder = node->folder;
    change.request.moving = !change.request.creating && (node->pending & PendingWork::move);
    const bool sendContents =
        !node->folder && (change.request.creating || node->dirty || (node->pending & PendingWork::contents));
    if (sendContents && !node->dirty) {
        // Only the time changed: the extension takes a new time only with
        // contents, so the server's own go with it (downloaded first when
        // the current version is not cached; nothing evicts it meanwhile,
        // as the node has work pending).
        auto error = downloads_.run(inode, [&]() -> std::optional<Error> {
            if (auto now = replica_->node(inode); now && cache_.isCurrent(*now)) return std::nullopt;
            return download(inode, node->identifier);
        });
        if (error) return *error;
        // The download may have brought a newer version (and size).
        node = replica_->node(inode);
        if (!node) return std::monostate{};
    }
    if (sendContents) {
        auto taken = snapshotCopy(*node, change.writesAtSnapshot);
        if (auto* error = std::get_if<Error>(&taken)) {
            park = true;
            return *error;
        }
        change.snapshot = std::get<std::filesystem::path>(taken);
    }
    change.request.contents = change.snapshot.has_value();
    change.node = *node;
    change.parentIdentifier = parent->identifier;
    change.itemTemplate = templateOf(*node, parent->identifier);
    // The extension signals the item's folder after it answered (twice for
    // a change that moves nothing: its old folder and its new one); the
    // answer is applied here, so those signals list nothing again.
    change.answerSignals = {parent->identifier};
    if (!change.request.creating && !change.request.moving) change.answerSignals.push_back(parent->identifier);
    std::error_code sizeError;
    const auto snapshotSize = change.snapshot ? std::filesystem::file_size(*change.snapshot, sizeError) : 0;
    const std::int64_t sentSize = sizeError ? node->size : static_cast<std::int64_t>(snapshotSize);
    if (change.request.contents && !change.request.creating) {
        // Recorded before it goes: the server may take the bytes and the
        // host end before the answer comes (see SentChange).
        change.sentChangeBefore = replica_->sentChange(inode);
        if (change.sentChangeBefore && change.sentChangeBefore->identifier != node->identifier) {
            change.sentChangeBefore.reset();
        }
        SentChange sent{inode, node->identifier, {}};
        if (change.sentChangeBefore) sent.sends = change.sentChangeBefore->sends;
        const std::string digest = fileDigest(*change.snapshot);
        std::erase_if(sent.sends, [&](const SentChange::Send& send) {
            return send.size == sentSize && send.modified == node->modified && send.digest == digest;
        });
        sent.sends.push_back(SentChange::Send{sentSize, node->modified, digest});
        if (sent.sends.size() > kMaxSentChanges) sent.sends.erase(sent.sends.begin());
        replica_->recordSentChange(sent);
    }
    if (change.request.creating) {
        if (!freshCreate) change.sentBefore = replica_->sentCreate(inode);
        change.sentNow = SentCreate{inode, node->parent, node->name, node->folder, sentSize, node->modified, {}};
        // Sent again to the same place: the item an earlier send made may be
        // there with what that one sent (a later send may never arrive), so
        // every send stays known until one of them is answered.
        if (change.sentBefore && !node->folder) {
            auto& earlier = change.sentNow->earlier;
            earlier = change.sentBefore->earlier;
            earlier.push_back(SentCreate::Bytes{change.sentBefore->size, change.sentBefore->modified});
            std::erase_if(earlier, [&](const SentCreate::Bytes& bytes) {
                return bytes.size == change.sentNow->size && bytes.modified == change.sentNow->modified;
            });
        }
        replica_->recordSentCreate(*change.sentNow);
    }
    {
        std::lock_guard lock(writes_->mutex);
        change.timesAtSnapshot = writes_->timeCounts[inode];
    }
    // A name freed by a removal answered while the request ran may be
    // refused all the same: the request then goes again.
    change.sentAt = replica_->localEpoch();
    return change;
}

std::optional<WriteResult> DomainMount::requestChange(const PreparedChange& change, std::stop_token stop) {
    auto answer = std::make_shared<OneAnswer<WriteResult>>();
    auto done = [this, answer, signals = change.answerSignals](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
        if (item && !error) expectAnswerSignals(this, signals);
        answer->set(WriteResult{std::move(item), std::move(error)});
    };
    ProgressPtr progress;
    if (change.request.creating) {
        ItemFields fields = ItemField::filename | ItemField::parentItemIdentifier | ItemField::creationDate |
                            ItemField::contentModificationDate | (change.snapshot ? ItemField::contents : 0);
        progress = extension_->create(change.itemTemplate, fields, change.snapshot, done);
    } else {
        ItemFields fields = 0;
        if (change.request.moving) fields |= ItemField::filename | ItemField::parentItemIdentifier;
        if (change.snapshot) fields |= ItemField::contents | ItemField::contentModificationDate;
        progress = extension_->modify(change.itemTemplate, change.node.version.value_or(ItemVersion{}), fields,
                                      change.snapshot, done);
    }
    auto result = answer->wait(stop, kWriteTimeout);
    if (!result && progress) progress->cancel();
    return result;
}

ItemPtr DomainMount::itemNamed(const std::vector<ItemPtr>& listed, const PreparedChange& change) const {
    for (const auto& item : listed) {
        if (!item || item->filename() != change.node.name) continue;
        // A create meets an item of its own kind; a move any item.
        if (change.request.creating && item->isFolder() != change.node.folder) continue;
        return item;
    }
    return nullptr;
}

std::variant<AnswerFacts, Error> DomainMount::answerFacts(PreparedChange& change, const WriteResult& result) {
    const Inode inode = change.node.inode;
    AnswerFacts facts;
    facts.outcome = outcomeOf(result.error, result.item != nullptr);
    auto now = replica_->node(inode);
    facts.rekeyedMeanwhile = now && now->identifier != change.node.identifier;
    facts.removedSinceSent = replica_->removedSince(change.sentAt);
    facts.sentBefore = change.sentBefore.has_value();
    if (facts.rekeyedMeanwhile) return facts;
    if (facts.outcome == Outcome::versionConflict && change.request.contents && change.sentChangeBefore) {
        // Refused after an earlier send went unanswered: the version the
        // server has may be that send's.
        auto current = listedItem(change.parentIdentifier, change.node.identifier);
        if (auto* error = std::get_if<Error>(&current)) return *error;
        auto own = ownVersion(std::get<ItemPtr>(current), *change.sentChangeBefore);
        if (auto* error = std::get_if<Error>(&own)) return *error;
        change.current = std::get<ItemPtr>(own);
        facts.ownVersionOnServer = change.current != nullptr;
        if (!facts.ownVersionOnServer) {
            logger().info("\"" + change.node.name + "\" on the server is none of the earlier sends from here (" +
                          describedSends(std::get<ItemPtr>(current), *change.sentChangeBefore) + ")");
        }
        return facts;
    }
    if (!needsListing(change.request, facts.outcome)) return facts;
    auto listed = listItems(change.parentIdentifier);
    if (facts.outcome == Outcome::gone) {
        // The folder the request went to is gone when the extension cannot
        // list it (it has lost it, or the server has nothing at its path:
        // see listAgain), or when a listing here found it gone meanwhile
        // and made it again: a folder made at its path may be what was
        // listed, so the replica is looked at after the listing.
        const auto* error = std::get_if<Error>(&listed);
        facts.folderGone =
            (error && cannotBeFound(*error)) ||
            folderMadeAgain(replica_->node(change.node.parent), change.parentIdentifier);
        // Else a folder that lists is there: it was the item that went.
        if (facts.folderGone || !error) return facts;
        return *error;
    }
    if (auto* error = std::get_if<Error>(&listed)) return *error;
    change.listed = std::move(std::get<std::vector<ItemPtr>>(listed));
    change.met = itemNamed(change.listed, change);
    NameOnServer name;
    name.anyKind = std::any_of(change.listed.begin(), change.listed.end(),
                               [&](const ItemPtr& item) { return item && item->filename() == change.node.name; });
    if (const ItemPtr& same = change.met) {
        name.listed = true;
        name.freedSinceSent = replica_->removedSince(change.sentAt, same->itemIdentifier());
        if (!name.freedSinceSent) {
            auto other = claimedByAnother(same->itemIdentifier(), inode);
            if (!other) other = createUnderWay(change.node.parent, change.node.name, inode);
            if (other && holdsOnServer(*other)) name.heldBy = other;
        }
        if (change.request.creating && !change.node.folder) {
            name.madeByOwnCreate = (change.sentNow && isSentCreate(*same, *change.sentNow)) ||
                                   (change.sentBefore && isSentCreate(*same, *change.sentBefore));
        }
    }
    facts.name = name;
    return facts;
}

bool DomainMount::applyAnswer(const PreparedChange& change, const WriteResult& result, const Answer& answer,
                              std::stop_token stop) {
    const Inode inode = change.node.inode;
    switch (answer.action) {
    case Action::apply:
        return applyDone(change, result.item, answer.action);
    case Action::adoptFolder:
        logger().info("The folder \"" + change.node.name + "\" is there already; the one on the server is used");
        return applyDone(change, change.met, answer.action);
    case Action::takeEarlierItem:
        // Size and time tell the item an earlier create made from one made
        // elsewhere, not its bytes: the copy here goes up as its change.
        logger().info("\"" + change.node.name + "\" was created on the server before; it takes that item "
                      "and sends what is here as its contents");
        return applyDone(change, change.met, answer.action);
    case Action::dropAnswer:
        return applyDropAnswer(change, result);
    case Action::waitForOther:
        return applyWaitForOther(change, *answer.on);
    case Action::sendAgain:
        return true;
    case Action::renameBeside:
        return applyRenameBeside(change, stop);
    case Action::keepBoth:
        return applyKeepBoth(change, stop);
    case Action::takeOwnVersion:
        return applyTakeOwnVersion(change);
    case Action::followServer:
        return applyFollowServer(change);
    case Action::recreate:
        return applyRecreate(change);
    case Action::remakeFolder:
        return applyRemakeFolder(change, stop);
    case Action::fail:
        break;
    }
    return writes_->queue->failed(inode, result.error.value_or(Error::fileProvider(FileProviderErrorCode::noSuchItem)),
                                  stop);
}

bool DomainMount::applyDone(const PreparedChange& change, const ItemPtr& item, Action action) {
    const Inode inode = change.node.inode;
    const ReplicaNode& node = change.node;
    const bool creating = change.request.creating;
    writes_->queue->succeeded(inode);
    // The create's record goes only once the node stands for its item, or
    // the item's removal is recorded: until then it tells the item from one
    // made elsewhere (listings, and a create of the same name that meets it).
    // The answer re-keys the node; it stays dirty when written meanwhile,
    // and keeps a move made while the request ran.
    const auto answered = ItemProperties::of(*item);
    // The extension may give a create another name than the one sent (an
    // encrypted name another device took meanwhile): the node takes it,
    // when it still stands where it was sent and the name is free here.
    std::optional<std::string> renamed;
    if (creating && answered.filename != node.name && isShowableName(answered.filename) &&
        !replica_->child(node.parent, answered.filename)) {
        renamed = answered.filename;
    }
    std::vector<Invalidation> changes;
    bool replacedMeanwhile = false;
    const bool movedFolder = node.folder && change.request.moving;
    bool stillThere = replica_->update(inode, [&](ReplicaNode& changed) {
        if (changed.identifier != node.identifier) {
            replacedMeanwhile = true;
            return;
        }
        // Read with the node held: a write or truncate counts itself before
        // it marks the node, so one that lands now is seen either here or
        // by its own mark after this.
        std::uint64_t writesNow = 0;
        bool timeSetMeanwhile = false;
        {
            std::lock_guard lock(writes_->mutex);
            writesNow = writes_->writeCounts[inode];
            timeSetMeanwhile = writes_->timeCounts[inode] != change.timesAtSnapshot;
        }
        changed.identifier = answered.identifier;
        changed.version = answered.version;
        if (answered.capabilities) changed.capabilities = *answered.capabilities;
        if (answered.contentType) changed.contentType = answered.contentType;
        changed.pending &= ~PendingWork::create;
        if (changed.name == node.name && changed.parent == node.parent) {
            changed.pending &= ~PendingWork::move;
            if (renamed) changed.name = *renamed;
        }
        // What the server's folder holds already is listed on the next visit.
        if (action == Action::adoptFolder) {
            changed.listed = false;
            changed.anchor.reset();
        }
        if (changed.folder) return;
        if (action == Action::takeEarlierItem) {
            // The server has what an earlier create sent: the copy goes up as a change.
            changed.dirty = true;
            changed.pending |= PendingWork::contents;
        } else if (writesNow == change.writesAtSnapshot) {
            changed.dirty = false;
            // The cached copy is what was sent; a time a program set while
            // the request ran (utime right after close) still goes up.
            if (!timeSetMeanwhile) {
                changed.pending &= ~PendingWork::contents;
            } else {
                changed.pending |= PendingWork::contents;
            }
            // A move alone sent no bytes: the cached copy is the answered
            // version only where its contents are the ones the copy holds
            // (another device's save between the copy and the move is read
            // anew; so is an encrypted file, whose version names its place).
            const bool sentBytes = creating || change.request.contents;
            const bool sameBytes = answered.version && changed.materializedVersion &&
                                   changed.materializedVersion->content == answered.version->content;
            if (answered.version && (sentBytes || sameBytes)) changed.holdCopyOf(*answered.version);
            if (answered.documentSize && *answered.documentSize) changed.size = **answered.documentSize;
        }
    }, changes);
    // The answered version holds what this node sent.
    replica_->finishSentChange(inode);
    // The kernel forgets what the answer changed (and a listed node of the
    // same item that gave way to this one).
    dispatch(std::move(changes));
    dropCaches();
    if (replacedMeanwhile) {
        removeOrphan(item, node.parent);
        if (creating) replica_->finishSentCreate(inode);
        auto now = replica_->node(inode);
        return now && now->hasLocalChanges();
    }
    if (stillThere && creating) replica_->finishSentCreate(inode);
    if (stillThere && renamed) {
        logger().notice("\"" + node.name + "\" was made on another device too; the one made here is \"" + *renamed + "\"");
    }
    // The server's client forgets what was below a moved folder: it is
    // listed again before it is used. Identifiers that are paths change
    // below it now.
    if (stillThere && movedFolder) {
        std::vector<Invalidation> rekeyed;
        rekeyBelow(*replica_, inode, node.identifier, answered.identifier, rekeyed);
        dispatch(std::move(rekeyed));
        replica_->forgetListings(inode);
    }
    if (!stillThere) {
        // Removed while its request ran: the item as answered is removed
        // (also one just created, whose node had nothing to remove yet).
        auto removal = replica_->removal(inode);
        if (!removal && !creating) return false;
        if (removal && !creating && removal->identifier == node.identifier &&
            answered.identifier != node.identifier) {
            // Its own item, which this move took elsewhere under a new
            // identifier (a server whose identifiers are paths): the removal
            // goes to the item where it is now, not to the name it left. A
            // listing that met the item there before this answer gave it a
            // node of its own: that node goes with it, unless it was changed
            // here meanwhile (then the item stays, and so does the node).
            if (auto listed = replica_->inodeOf(answered.identifier); listed && *listed != inode) {
                auto met = replica_->node(*listed);
                if (met && met->hasLocalChanges()) return true;
                std::vector<Invalidation> gone;
                replica_->erase(*listed, gone);
                dispatch(std::move(gone));
                dropCaches();
            }
            PendingRemoval moved = *removal;
            moved.identifier = answered.identifier;
            moved.version = answered.version;
            moved.parent = node.parent;
            replica_->setRemoval(moved);
            return true;
        }
        if (removal && removal->identifier != answered.identifier) {
            // Removed while it stood for another item (a rename over a file
            // gave it that file's): that item's removal stays. The item this
            // create made goes on its own; one this request changed is the
            // node's earlier item, whose removal is recorded apart.
            if (creating) {
                removeOrphan(item, node.parent);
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
                                            removal ? removal->parent : node.parent, node.folder});
        if (creating) replica_->finishSentCreate(inode);
        return true;
    }
    // Items made inside a folder just created go next (see scheduleInside).
    if (node.folder && creating) scheduleInside(inode);
    auto now = replica_->node(inode);
    return now && now->hasLocalChanges();
}

bool DomainMount::applyDropAnswer(const PreparedChange& change, const WriteResult& result) {
    // A rename over another file gave the node that file's item while the
    // request ran: the answer is about an item the node no longer stands
    // for. What it made on the server goes; the node's own work goes on.
    const Inode inode = change.node.inode;
    writes_->queue->succeeded(inode);
    // Its removal is recorded before the create's record goes: until then
    // that record keeps listings from showing the item.
    if (!result.error) removeOrphan(result.item, change.node.parent);
    if (change.request.creating) replica_->finishSentCreate(inode);
    auto now = replica_->node(inode);
    return now && now->hasLocalChanges();
}

bool DomainMount::applyWaitForOther(const PreparedChange& change, Inode other) {
    // Registered before the second look: the other node's queue starts this
    // one when it goes idle, also when it ends between the two looks.
    const Inode inode = change.node.inode;
    writes_->queue->waitFor(inode, other);
    if (!holdsOnServer(other)) {
        writes_->queue->endWait(inode, other);
        return true;
    }
    logger().info("\"" + change.node.name + "\" on the server is another item on its way out; this one is made after it");
    return false;
}

bool DomainMount::applyRenameBeside(const PreparedChange& change, std::stop_token stop) {
    // Another's file holds the name: the one made here is not lost to a
    // parked create, and never overwrites it: it goes up beside it.
    const Inode inode = change.node.inode;
    std::vector<std::string> taken;
    for (const auto& item : change.listed) {
        if (item) taken.push_back(item->filename());
    }
    for (const auto& entry : replica_->entries(change.node.parent)) taken.push_back(entry.name);
    auto name = nameBeside(change.node.name, "conflicted copy " + conflictStamp(), taken);
    std::vector<Invalidation> changes;
    const bool renamed = name && replica_->update(inode, [&](ReplicaNode& changed) {
        if (changed.identifier == change.node.identifier) changed.name = *name;
    }, changes);
    if (!renamed) {
        return writes_->queue->failed(inode, Error::fileProvider(FileProviderErrorCode::filenameCollision), stop);
    }
    dispatch(std::move(changes));
    replica_->finishSentCreate(inode);
    const auto folder = replica_->relativePath(change.node.parent).value_or("");
    // The server's file shows under the name.
    if (auto refused = listAgain(change.node.parent)) {
        logger().info("Listing \"" + folder.string() + "\" again failed: " + refused->localizedDescription());
    }
    logger().notice("\"" + (folder / change.node.name).string() + "\" on the server is another file: the one made here goes up as \"" +
                     (folder / *name).string() + "\"");
    return true;
}

bool DomainMount::applyKeepBoth(const PreparedChange& change, std::stop_token stop) {
    // Changed elsewhere since the version this device changed: the server's
    // version stays under the name (and shows), the bytes made here go up
    // beside it as a new file.
    const Inode inode = change.node.inode;
    const ReplicaNode& node = change.node;
    std::vector<std::string> taken;
    for (const auto& entry : replica_->entries(node.parent)) taken.push_back(entry.name);
    auto name = nameBeside(node.name, "conflicted copy " + conflictStamp(), taken);
    if (!name) return writes_->queue->failed(inode, Error::versionConflict("No name is free for a conflicted copy."), stop);
    std::vector<Invalidation> changes;
    auto copy = replica_->addLocal(node.parent, *name, false, options_.clock->now(), changes);
    if (!copy) return writes_->queue->failed(inode, Error::fileProvider(FileProviderErrorCode::filenameCollision), stop);
    std::error_code error;
    std::filesystem::copy_file(cachePath(inode), cachePath(copy->inode), std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        std::vector<Invalidation> ignored;
        replica_->erase(copy->inode, ignored);
        return writes_->queue->failed(inode, Error{kPOSIXErrorDomain, error.value(), ErrorUserInfo{error.message(), nullptr}},
                                      stop);
    }
    replica_->update(copy->inode, [&](ReplicaNode& changed) {
        changed.size = node.size;
        changed.modified = node.modified;
        changed.created = node.created;
        changed.dirty = true;
        changed.pending |= PendingWork::create | PendingWork::contents;
    }, changes);
    // The node follows the server: its copy here is no longer current, and
    // the next open brings the server's version.
    replica_->update(inode, [&](ReplicaNode& changed) {
        if (changed.identifier != node.identifier) return;
        changed.dirty = false;
        changed.pending &= ~PendingWork::contents;
        changed.materializedVersion.reset();
    }, changes);
    replica_->finishSentChange(inode);
    dispatch(std::move(changes));
    writes_->queue->succeeded(inode);
    const auto folder = replica_->relativePath(node.parent).value_or("");
    logger().notice("\"" + (folder / node.name).string() +
                     "\" changed on another device: that version stays, and the one saved here goes up as \"" +
                     (folder / *name).string() + "\"");
    schedule(copy->inode);
    if (auto refused = listAgain(node.parent)) {
        logger().info("Listing \"" + folder.string() + "\" again failed: " + refused->localizedDescription());
    }
    auto now = replica_->node(inode);
    return now && now->hasLocalChanges();
}

bool DomainMount::applyTakeOwnVersion(const PreparedChange& change) {
    // The server holds what an earlier send of this node's made (the host
    // ended before its answer came): that version is the one this device
    // changed, and what is here goes up again against it, with no copy.
    const Inode inode = change.node.inode;
    const auto current = ItemProperties::of(*change.current);
    std::vector<Invalidation> changes;
    const bool stillThere = replica_->update(inode, [&](ReplicaNode& changed) {
        if (changed.identifier != change.node.identifier) return;
        changed.version = current.version;
        changed.pending |= PendingWork::contents;
    }, changes);
    // Removed here while the request ran: the removal goes against that
    // version.
    if (auto removal = replica_->removal(inode); !stillThere && removal && removal->identifier == current.identifier) {
        removal->version = current.version;
        replica_->setRemoval(*removal);
    }
    replica_->finishSentChange(inode);
    dispatch(std::move(changes));
    writes_->queue->succeeded(inode);
    const auto path = replica_->relativePath(inode).value_or(change.node.name);
    logger().info("\"" + path.string() + "\" on the server holds what an earlier send from here made; what is here "
                  "goes up again over it");
    return true;
}

bool DomainMount::applyFollowServer(const PreparedChange& change) {
    // A move refused as changed elsewhere (renamed or moved on another
    // device too): the server's place wins, and the node follows it.
    const Inode inode = change.node.inode;
    std::vector<Invalidation> changes;
    replica_->update(inode, [&](ReplicaNode& changed) {
        if (changed.identifier == change.node.identifier) changed.pending &= ~PendingWork::move;
    }, changes);
    dispatch(std::move(changes));
    writes_->queue->succeeded(inode);
    const auto path = replica_->relativePath(inode).value_or(change.node.name);
    logger().notice("\"" + path.string() + "\" was moved or renamed on another device too; it goes where that device put it");
    if (auto refused = listAgain(change.node.parent)) {
        logger().info("Listing the folder of \"" + path.string() + "\" again failed: " + refused->localizedDescription());
    }
    auto now = replica_->node(inode);
    return now && now->hasLocalChanges();
}

bool DomainMount::applyRecreate(const PreparedChange& change) {
    // Gone on the server meanwhile: what is here is created again. A file
    // whose bytes were never here (renamed or moved only) has nothing of
    // this device's to make again: the removal stands, and the node goes.
    // Either way no version of the item is left to hold what was sent.
    replica_->finishSentChange(change.node.inode);
    if (auto node = replica_->node(change.node.inode);
        node && node->identifier == change.node.identifier && !node->folder && !node->dirty &&
        !std::filesystem::exists(cachePath(node->inode))) {
        std::vector<Invalidation> changes;
        replica_->erase(node->inode, changes);
        dispatch(std::move(changes));
        writes_->queue->succeeded(change.node.inode);
        const auto path = replica_->relativePath(change.node.parent).value_or("") / change.node.name;
        logger().notice("\"" + path.string() + "\" was removed on another device before its move or rename here went");
        return false;
    }
    std::vector<Invalidation> ignored;
    replica_->update(change.node.inode, [&](ReplicaNode& changed) {
        if (changed.identifier != change.node.identifier) return;  // replaced meanwhile
        changed.pending = PendingWork::create | (changed.folder ? 0 : PendingWork::contents);
        if (!changed.folder) changed.dirty = true;
        changed.version.reset();
    }, ignored);
    return true;
}

bool DomainMount::applyRemakeFolder(const PreparedChange& change, std::stop_token stop) {
    // Moved or made in a folder another device removed meanwhile (a moved
    // item is still where it was on the server). The folder above is listed
    // again, which shows the folder gone; as it holds this change, it is
    // made again (Replica::remakeFolderLocked) and the change goes into it
    // once it is (the plan's parentCreatedFirst), rather than a new item
    // beside the server's.
    const Inode inode = change.node.inode;
    auto folder = replica_->node(change.node.parent);
    if (folder && !folderMadeAgain(folder, change.parentIdentifier)) {
        if (auto refused = listAgain(folder->parent)) return writes_->queue->failed(inode, *refused, stop);
        folder = replica_->node(change.node.parent);
    }
    // Still listed as it was: nothing tells where the folder went; the move
    // is tried again later.
    if (!folderMadeAgain(folder, change.parentIdentifier)) {
        return writes_->queue->failed(inode, Error::fileProvider(FileProviderErrorCode::noSuchItem), stop);
    }
    writes_->queue->succeeded(inode);
    const auto path = replica_->relativePath(change.node.parent).value_or("");
    logger().notice("\"" + path.string() + "\" was removed on another device while \"" + change.node.name +
                    (change.request.creating ? "\" was made in it here" : "\" was moved into it here") +
                    ": the folder is made again");
    return true;
}

}  // namespace nimbuscrate::fp::host
