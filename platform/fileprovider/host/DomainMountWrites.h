#pragma once
// What the parts of a mount's write side share (DomainMountWrites.cpp: the
// changes made in the folder; DomainMountChanges.cpp: sending them;
// DomainMountWaits.cpp: what a folder's removal and a create wait for).
// Private to the mount's own sources.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileprovider/Item.h"
#include "platform/fileprovider/host/WriteAnswer.h"
#include "platform/fileprovider/host/DomainMount.h"
#include "platform/fileprovider/host/WriteMarks.h"
#include "platform/fileprovider/host/WriteQueue.h"

namespace nimbuscrate::fp::host {

// How long a request of the write path waits for the extension's answer.
inline constexpr auto kWriteTimeout = std::chrono::hours(6);
// How long a rename over a file waits for the target's new version to be
// answered (and for an operation of the target to end) before it goes on
// and lets the queue send it.
inline constexpr auto kReplaceWait = std::chrono::seconds(60);
// How long the record of a create whose node is gone, and whose item was
// not found, keeps an item of its name, size and time out of listings (the
// server may still finish that create after the host ended).
inline constexpr double kSentCreateLifetime = 600;
// How many unanswered sends of a file's contents its record keeps (the
// oldest go first).
inline constexpr std::size_t kMaxSentChanges = 16;

// The extension may hand a download in a folder of its own: once the file
// has left it, the folder goes if it is empty (never anything inside it, and
// never the temporary folders that downloads share).
void removeEmptyDownloadFolder(const std::filesystem::path& folder, const std::filesystem::path& sharedDownloads);

// Whether the extension could not give what it was asked for: it does not
// know the item (any more), or gave no answer (in time).
bool cannotBeFound(const Error& error);

// The SHA-256 of a file's bytes (lower-case hex); empty when it cannot be
// read.
std::string fileDigest(const std::filesystem::path& path);

// The extension's answer to a create or a change.
struct WriteResult {
    ItemPtr item;
    std::optional<Error> error;
};

// A change of a node as its request went: what the answer is applied to.
struct DomainMount::PreparedChange {
    ReplicaNode node;  // the node when the request went
    ItemId parentIdentifier;
    ChangeRequest request;
    ItemPtr itemTemplate;
    // The copy of the file that went up, and the count of writes it holds.
    std::optional<std::filesystem::path> snapshot;
    std::uint64_t writesAtSnapshot = 0;
    // The count of times set by programs when the request went.
    std::uint64_t timesAtSnapshot = 0;
    // A create sent before (by this run, or by one that ended before its
    // answer came), and this one's record.
    std::optional<SentCreate> sentBefore;
    std::optional<SentCreate> sentNow;
    // New contents of the node sent before this change and not answered,
    // and the server's item when a refusal needed it (see SentChange).
    std::optional<SentChange> sentChangeBefore;
    ItemPtr current;
    // The local epoch when the request went.
    std::uint64_t sentAt = 0;
    // The folders the extension signals after its answer.
    std::vector<ItemId> answerSignals;
    // What a listing of the folder showed, when the answer needed one, and
    // the item of the name there.
    std::vector<ItemPtr> listed;
    ItemPtr met;
};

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
    std::map<Inode, std::uint64_t> timeCounts;  // times set by programs (utime)
    std::set<Inode> timeSet;  // the writer set the modification time after its last write
    // Sent creates whose node is gone, looked for and not found: when (in
    // monotonic seconds). They wait for a listing to meet their item.
    std::map<Inode, double> lookedFor;
    // Files being made by a create whose open holds no writer yet (by
    // folder and name: marked before the node exists).
    std::map<std::pair<Inode, std::string>, int> creating;
    std::vector<Waiter> waiters;
    std::uint64_t snapshots = 0;
    bool stopped = false;  // the writes stopped: waiters are answered at once
    // Names left and waits noted between visits (its own lock).
    WriteMarks marks;
    // The queue of each item's changes (its own lock; not under `mutex`).
    std::unique_ptr<WriteQueue> queue;
};

}  // namespace nimbuscrate::fp::host
