#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "shared/encryption/E2EEJSON.h"

namespace nimbuscrate {

// The per-account state files of the encrypted drive client: the receipts of
// every record the client has accepted, one file per account in the
// encryption state directory, so that a server that rolls a record back, drops
// it, or serves another body under a generation already seen is caught, also
// after a restart.
//
// Layout (the directory is created with mode 0700):
//
//   <directory>/<accountId>.json   canonical JSON text of the receipts object:
//                                  {"file:<node id>": {"generation": G, "hash": H},
//                                   "node:<node id>": {"generation": G, "hash": H}, ...}
//   <directory>/<accountId>.log    the client's own receipts merged since the
//                                  file was last written, one line each
//                                  (the canonical text of an object of the
//                                  receipts one record added)
//   <directory>/Pending/           the upload journal (not written here)
//
// A missing file counts as the empty object. A file is only ever replaced
// whole (temporary file, fsync, rename, folder fsync), and only after every
// check has passed: on any failure the file stays as it was. An own record's
// receipts are appended to the log (and synchronized) instead, so that an
// own change costs what it adds rather than a write of every receipt; the
// next whole write (a new snapshot's, or once the log passes 4 MiB) holds
// them and removes the log. Reading merges the log's lines over the file,
// never taking a receipt back to an older generation (a line cut short by a
// crash adds nothing).
//
// Each program keeps its own state directory inside its own container.
// Within a process the receipts of each file are kept in memory once read
// (read again when the file on disk is no longer the one last read or
// written), and every change of them runs under one process-wide mutex, so
// concurrent updates never lose a receipt. Writes are shared: a call that
// changed the receipts returns once a write holding its change is on disk,
// and the calls that change them while one write runs go to disk together
// in the next one. No file is read or written under the mutex while a write
// of it runs.
//
// The client's own writes: every receipt update() merges is also noted here,
// numbered, so that a snapshot whose listings were read while the client's
// own records were being accepted is not taken for a rollback (see accept).
class E2EEStateFile {
public:
    // State files in directory (created when a file's location is needed).
    explicit E2EEStateFile(std::filesystem::path directory);

    // The default state directory of the running program: "Nimbuscrate/E2EE"
    // in its container.
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& directory() const { return directory_; }

    // The state file of the account: the directory (created with mode 0700
    // when missing) and the account id followed by ".json". accountId must be
    // an identifier string, else E2EEError::invalid (checked before anything
    // is created). File-system errors are PlatformError.
    std::filesystem::path url(const E2EEJSON& accountId) const;

    // The stored receipts ({} when there is no file). A file that cannot be
    // read (also a symbolic link or a non-regular file planted in its place)
    // is PlatformError; text that is not JSON is JSONReadError.
    E2EEJSON read(const E2EEJSON& accountId) const;

    // Merges the receipt of one record the client itself sent and the server
    // accepted: a node record (file false) or a committed file manifest (file
    // true), and for a manifest also the node record it embeds under "node".
    // E2EEError::history when the file holds the same generation with another
    // body; E2EEError::invalid for a malformed record or a stored value that
    // is not a receipts object; read errors as read(). The receipts merged
    // are noted as own writes (see ownWrites).
    void update(const E2EEJSON& accountId, const E2EEJSON& record, bool file);

    // The number of own writes so far: a snapshot records it before its
    // listings are read, and hands it to accept.
    std::uint64_t ownWrites() const;

    // Accepts the receipts of a new snapshot: checks them against the stored
    // receipts (E2EELibrary::verifyReceipts: E2EEError::history for a record
    // that is older than, missing from, or another body at the generation of
    // what was accepted before) and then replaces the file with them.
    //
    // The listings of the snapshot were read after the client's first
    // `ownWritesBefore` own writes. A receipt the client wrote itself after
    // that (for the same account) may be missing from the listings or older
    // there without any rollback: the service accepted the record while the
    // pages were read. Such a receipt is checked only against a listing of
    // the same generation (same body) and kept in the file where the
    // snapshot is behind it; the next snapshot, read after it, is held to it
    // in full. Own writes noted before `ownWritesBefore` are forgotten.
    void accept(const E2EEJSON& accountId, const E2EEJSON& receipts, std::uint64_t ownWritesBefore);

private:
public:
    struct SharedFile;

private:
    // The receipts of the file as this process knows them (read from the
    // file when needed); the process-wide mutex must be held.
    static SharedFile& receiptsLocked(const std::filesystem::path& file);
    // Writes the receipts of the file, sharing the write with every change
    // made meanwhile; returns once a write holding this call's change is on
    // disk, or throws that write's error. Takes the held lock, and holds it
    // again on return.
    static void writeShared(const std::filesystem::path& file, std::unique_lock<std::mutex>& lock);

    // One receipt merged by update(): which write noted it, and its value.
    struct OwnReceipt {
        std::uint64_t write = 0;
        E2EEJSON receipt;
    };

    std::filesystem::path directory_;
    // Guarded by the process-wide state file mutex.
    std::uint64_t ownWrites_ = 0;
    // By state file, then receipt key: the latest own receipt of the key.
    std::map<std::filesystem::path, std::map<std::string, OwnReceipt>> ownReceipts_;
};

}  // namespace nimbuscrate
