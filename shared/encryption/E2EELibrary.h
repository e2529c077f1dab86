#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <optional>
#include <set>
#include <vector>

#include "shared/encryption/E2EEJSON.h"
#include "shared/session/RemoteItem.h"

namespace nimbuscrate::E2EELibrary {

// The decrypted, verified picture of an encrypted account's library.
struct Snapshot {
    // One object per visible file or folder ("nodeId", "parentId", "kind",
    // "name", "generation", "driveId", "effectiveDeleted", "path", and for
    // files "size", "mime", "modified", "entry", "thumbnailEntry", ...),
    // ordered by node identifier.
    std::vector<E2EEJSON> items;
    // Receipt key ("node:" or "file:" and a node identifier) to
    // {"generation", "hash"}.
    E2EEJSON receipts;
};

// The signed records one snapshot opened (verified and decrypted), kept for
// the next one, so that a record listed again unchanged is not opened
// again: a record counts as known only when it equals (every member) one
// that was opened, under the same key set. What is kept is what the
// snapshot shows anyway (node values with their names, manifest values with
// their metadata, the receipt hashes), never a key. Any thread may use it at
// any time; a snapshot keeps only the records it used.
class RecordCache {
public:
    std::size_t size() const;

    // What opening one record gave: its value as opened (a node with its
    // name and drive, or a manifest's value), a manifest's metadata (null
    // for a node record), and the receipt hash of its signed value.
    struct Opened {
        E2EEJSON value;
        E2EEJSON metadata;
        std::string hash;
    };

    // For the snapshot: starts a build with a key set (given by a
    // fingerprint; another one forgets every record), finds and notes
    // records, and forgets what the build did not use.
    // `manifest` tells a file manifest from a node record: one opened as
    // the one is never taken for the other.
    void begin(const std::string& keysFingerprint);
    std::optional<Opened> find(const E2EEJSON& record, bool manifest);
    void add(const E2EEJSON& record, bool manifest, const Opened& opened);
    void keepOnlyUsed();

private:
    struct Entry {
        E2EEJSON record;
        bool manifest = false;
        Opened opened;
        std::uint64_t round = 0;  // the last build that used it
    };
    // By signature text, over shards so that the snapshot's workers seldom
    // meet on one lock.
    struct Shard {
        mutable std::mutex mutex;  // guards entries; nothing else is taken under it
        std::unordered_multimap<std::string, Entry> entries;
    };
    static constexpr std::size_t kShards = 16;
    Shard& shardOf(const std::string& signature);
    std::uint64_t round() const;
    // The entry of this very record in the shard, marked as used in round
    // `current`; nullptr when there is none. The shard's mutex must be held.
    static Entry* usedEntry(Shard& shard, const std::string& signature, const E2EEJSON& record, bool manifest,
                            std::uint64_t current);
    // A record equal to the entry's but read anew (this device's own record,
    // noted when it was sent, now listed): the entry holds the one read
    // instead, and what it opened shares it, so that the listing and the
    // items built on it hold one copy. The shard's mutex must be held.
    static void takeRecord(Entry& entry, const E2EEJSON& record);

    mutable std::mutex mutex_;  // guards keys_ and round_
    std::string keys_;
    std::uint64_t round_ = 1;
    std::array<Shard, kShards> shards_;
};

// Builds the snapshot from the service's file and node listings, the account
// object and the unlocked key set. One bad record fails the whole snapshot:
// a malformed or inconsistent one with E2EEError::invalid, one that only a
// server withholding or rolling back records explains with
// E2EEError::history; errors of the record openers pass through unchanged.
//
// The records' checks (signatures, decryptions, receipt hashes, items), the
// tables that link the records and the items' placement run on up to threads
// threads, the calling thread among them; the result (and the error
// reported) is the same for any count.
//
// An item's drive comes from signed records: its own node's, else its
// nearest ancestor's, else the account's "primaryDriveId". A file record's
// unsigned "driveId" and "parentItemId" must both be that drive; a file the
// service lists elsewhere is refused like a withheld record (history).
//
// With `opened`, records an earlier snapshot opened under the same keys are
// not opened again, and after a build that succeeds `opened` holds the
// records of this one only. With `refusal`, a snapshot refused for a file's
// placement leaves there what the file record and the signed records say
// (for the log; names are never in it).
Snapshot snapshot(const E2EEJSON& keys, const std::vector<E2EEJSON>& files, const std::vector<E2EEJSON>& nodes,
                  const E2EEJSON& account, std::size_t threads = 1, RecordCache* opened = nullptr,
                  std::string* refusal = nullptr);

// Rollback check of the receipts remembered from the last accepted snapshot
// against a new snapshot's receipts (E2EEError::history on a rollback).
void verifyReceipts(const E2EEJSON& stored, const E2EEJSON& current);
// The same over the two receipts objects' members, leaving out the stored
// receipts whose keys are `skipped` (one walk through both).
void verifyReceipts(const E2EEJSON::Object& stored, const E2EEJSON::Object& current,
                    const std::set<std::string, std::less<>>& skipped);

// The RemoteItem under which the File Provider side shows a snapshot item.
RemoteItem remoteItem(const E2EEJSON& item, const std::string& accountId);

// Gives the folder items a modification time ("modified", milliseconds
// since 1970) that the node records do not carry: a folder whose record
// carries one (a positive safe integer) keeps it; any other gets the newest
// "modified" of the live files below it, at any depth (the time its contents
// last changed, as their signed manifests say); a folder with no such file
// below it gets the newest of the live files of its drive (the account's
// last recorded change); when the drive has none either, `fallback`
// (milliseconds; nothing when not positive). Files keep their own times.
void assignFolderTimes(std::vector<E2EEJSON>& items, std::int64_t fallback);

// Adds the receipt of one signed body to receipts (an object), keeping the
// highest generation per key; E2EEError::history for the same generation
// with another body.
void checkHistory(const std::string& key, std::int64_t generation, const E2EEJSON& value, E2EEJSON& receipts);

}  // namespace nimbuscrate::E2EELibrary
