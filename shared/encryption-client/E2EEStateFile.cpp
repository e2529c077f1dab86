#include "shared/encryption-client/E2EEStateFile.h"

#include <mutex>
#include <vector>

#include "platform/core/AtomicFile.h"
#include "platform/core/Bytes.h"
#include "platform/core/DataPaths.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/encryption/RecordReceipt.h"

namespace nimbuscrate {

namespace {

// Serialises every read-modify-write of a state file in this process. Taken
// by update() and accept() around their read and write; nothing else is
// called under it.
std::mutex& stateFileMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

E2EEStateFile::E2EEStateFile(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path E2EEStateFile::defaultDirectory() { return containerDirectory() / "Nimbuscrate" / "E2EE"; }

std::filesystem::path E2EEStateFile::url(const E2EEJSON& accountId) const {
    // The id becomes a file name: it is checked before anything is created.
    const std::string id = E2EECrypto::validatedIdentifier(accountId);
    createPrivateDirectories(directory_);
    return directory_ / (id + ".json");
}

E2EEJSON E2EEStateFile::read(const E2EEJSON& accountId) const {
    const std::filesystem::path file = url(accountId);
    std::lock_guard lock(stateFileMutex());
    return readLocked(file);
}

namespace {

// The receipt key of a signed record ("file:" or "node:" and its node id);
// recordReceipt has checked the record already.
std::string receiptKey(const E2EEJSON& record, bool file) {
    return (file ? "file:" : "node:") + *record.member("value").member("nodeId").stringValue();
}

}  // namespace

void E2EEStateFile::update(const E2EEJSON& accountId, const E2EEJSON& record, bool file) {
    const std::filesystem::path path = url(accountId);
    std::lock_guard lock(stateFileMutex());
    E2EEJSON state = readLocked(path);
    // recordReceipt changes state only on success, and nothing is written
    // until both receipts are in.
    recordReceipt(record, file, state);
    const E2EEJSON& node = record.member("value").member("node");
    const bool withNode = file && !node.isNull();
    if (withNode) recordReceipt(node, false, state);
    writeLocked(path, state);

    const std::uint64_t write = ++ownWrites_;
    std::map<std::string, OwnReceipt>& own = ownReceipts_[path];
    for (const std::string& key : withNode ? std::vector{receiptKey(record, true), receiptKey(node, false)}
                                           : std::vector{receiptKey(record, file)}) {
        own[key] = OwnReceipt{write, state.member(key)};
    }
}

std::uint64_t E2EEStateFile::ownWrites() const {
    std::lock_guard lock(stateFileMutex());
    return ownWrites_;
}

void E2EEStateFile::accept(const E2EEJSON& accountId, const E2EEJSON& receipts, std::uint64_t ownWritesBefore) {
    if (!receipts.isObject()) throw E2EEError::invalid();
    const std::filesystem::path path = url(accountId);
    std::lock_guard lock(stateFileMutex());
    E2EEJSON stored = readLocked(path);
    if (!stored.isObject()) throw E2EEError::invalid();

    // Own receipts written after the listings began, and still the stored
    // ones: the snapshot may lag behind them, never contradict them.
    E2EEJSON accepted = receipts;
    std::map<std::string, OwnReceipt>& own = ownReceipts_[path];
    for (const auto& [key, write] : own) {
        if (write.write <= ownWritesBefore || !(stored.member(key) == write.receipt)) continue;
        const E2EEJSON& listed = receipts.member(key);
        if (!listed.isNull()) {
            if (!listed.isObject()) throw E2EEError::invalid();
            const std::int64_t generation = listed.member("generation").safeInteger();
            const std::int64_t ownGeneration = write.receipt.member("generation").safeInteger();
            if (generation == ownGeneration && !(listed.member("hash") == write.receipt.member("hash"))) {
                throw E2EEError::history();
            }
            if (generation >= ownGeneration) continue;
        }
        stored.removeMember(key);
        accepted.setMember(write.receipt, key);
    }
    E2EELibrary::verifyReceipts(stored, receipts);
    writeLocked(path, accepted);

    // Every later snapshot is read after these: it answers for them in full.
    std::erase_if(own, [&](const auto& entry) { return entry.second.write <= ownWritesBefore; });
}

E2EEJSON E2EEStateFile::readLocked(const std::filesystem::path& file) const {
    const std::optional<Bytes> bytes = readFileNoFollow(file);
    if (!bytes) return E2EEJSON::object();
    return E2EEJSON::parse(stringOf(*bytes));
}

void E2EEStateFile::writeLocked(const std::filesystem::path& file, const E2EEJSON& receipts) {
    // The canonical text first: a value without one fails before the file is touched.
    writeFileAtomically(file, bytesOf(receipts.canonicalString()), 0600);
}

}  // namespace nimbuscrate
