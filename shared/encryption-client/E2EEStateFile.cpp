#include "shared/encryption-client/E2EEStateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/core/AtomicFile.h"
#include "platform/core/Bytes.h"
#include "platform/core/DataPaths.h"
#include "platform/core/PlatformError.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/encryption/RecordReceipt.h"

namespace nimbuscrate {

namespace {

// Guards every state file's shared record below (and the own writes of every
// E2EEStateFile). No file is read or written under it while a write of the
// same file runs; nothing else is taken under it.
std::mutex& stateFileMutex() {
    static std::mutex mutex;
    return mutex;
}

// Notified when a write of a state file ends.
std::condition_variable& writeEnded() {
    static std::condition_variable ended;
    return ended;
}

// What tells one version of a file on disk from another.
struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::filesystem::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return Stamp{};
    return Stamp{true, status.st_dev, status.st_ino, status.st_size,
                 static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// The log of own receipts beside a state file: each line the canonical
// text of an object of the receipts one own record added, appended (and
// synchronized) rather than the whole file written again; the next whole
// write holds them and removes the log. Beyond this size the whole file is
// written instead.
constexpr off_t kMaxLogBytes = 4 << 20;

std::filesystem::path logOf(const std::filesystem::path& file) {
    std::filesystem::path log = file;
    log.replace_extension(".log");
    return log;
}

// Merges one receipt read from the log: a log line never takes a receipt
// back to an older generation (the whole file may be newer than a line a
// crash left behind), nor changes the hash held for a generation.
void mergeLogged(E2EEJSON::Object& receipts, const std::string& key, const E2EEJSON::Member& member) {
    const std::optional<std::int64_t> generation = member.value.member("generation").integerValue();
    if (!generation || !member.value.member("hash").isString()) return;
    const auto found = receipts.find(key);
    if (found != receipts.end()) {
        const std::optional<std::int64_t> held = found->second.value.member("generation").integerValue();
        if (held && *held >= *generation) return;
    }
    receipts.insert_or_assign(key, member);
}

// Appends one line to the log and synchronizes it (and, when the log is
// new, its folder). PlatformError on failure.
void appendLine(const std::filesystem::path& log, const std::string& line) {
    const bool existed = ::access(log.c_str(), F_OK) == 0;
    const int descriptor = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) throw posixError(errno, "open " + log.string());
    std::size_t done = 0;
    int error = 0;
    while (done < line.size()) {
        const ssize_t count = ::write(descriptor, line.data() + done, line.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            error = count < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    if (error == 0 && ::fdatasync(descriptor) != 0) error = errno;
    ::close(descriptor);
    if (error != 0) throw posixError(error, "append " + log.string());
    if (!existed) {
        const int folder = ::open(log.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            (void)::fsync(folder);
            ::close(folder);
        }
    }
}

}  // namespace

// One state file as this process knows it: its receipts (as a member map,
// so that one receipt changes without a copy of all), the version of them
// on disk, and the write in progress.
struct E2EEStateFile::SharedFile {
    bool loaded = false;
    bool isObject = true;
    E2EEJSON::Object receipts;      // when the file holds an object
    E2EEJSON other;                 // what it holds otherwise
    // The canonical text of each receipt member ("key":{...}), by the same
    // keys as receipts, kept as they change so that a write of thousands of
    // receipts joins their texts rather than writes each anew.
    std::map<std::string, std::string, std::less<>> memberTexts;
    Stamp stamp;                    // of the file as last read or written
    Stamp logStamp;                 // of its log of own receipts, likewise
    bool writing = false;           // a write runs (with the mutex free)
    std::uint64_t changes = 0;      // changes of receipts so far
    std::uint64_t written = 0;      // changes the file on disk holds
    std::uint64_t failedUpTo = 0;   // changes the last failed write held
    std::exception_ptr failure;     // that write's error

    E2EEJSON value() const { return isObject ? E2EEJSON::fromMembers(receipts) : other; }

    // The canonical text of the receipts. Joined from the member texts when
    // every key is ASCII (whose canonical order is the order of the map);
    // otherwise written whole.
    std::string canonicalText() {
        if (!isObject) return other.canonicalString();
        std::string text = "{";
        for (const auto& [key, member] : receipts) {
            const bool ascii = std::all_of(member.name.begin(), member.name.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (!ascii || key != member.name) return value().canonicalString();
            auto found = memberTexts.find(key);
            if (found == memberTexts.end()) found = memberTexts.emplace(key, memberText(member)).first;
            if (text.size() > 1) text += ',';
            text += found->second;
        }
        text += '}';
        return text;
    }
    // Notes that a member's value changed (its text is made again when needed).
    void changed(const std::string& key) { memberTexts.erase(key); }

    static std::string memberText(const E2EEJSON::Member& member) {
        const std::string whole = E2EEJSON::object({{member.name, member.value}}).canonicalString();
        return whole.substr(1, whole.size() - 2);
    }
};

namespace {

std::map<std::filesystem::path, E2EEStateFile::SharedFile>& sharedFiles() {
    static std::map<std::filesystem::path, E2EEStateFile::SharedFile> files;
    return files;
}

}  // namespace

E2EEStateFile::SharedFile& E2EEStateFile::receiptsLocked(const std::filesystem::path& file) {
    SharedFile& shared = sharedFiles()[file];
    // While a write runs the receipts in memory are the newest; otherwise
    // they stand only for the file they came from.
    if (shared.writing) return shared;
    const Stamp now = stampOf(file);
    const Stamp logNow = stampOf(logOf(file));
    if (shared.loaded && now == shared.stamp && logNow == shared.logStamp) return shared;
    const std::optional<Bytes> bytes = readFileNoFollow(file);
    E2EEJSON value = bytes ? E2EEJSON::parse(stringOf(*bytes)) : E2EEJSON::object();
    shared.isObject = value.isObject();
    shared.receipts = shared.isObject ? *value.objectValue() : E2EEJSON::Object();
    if (shared.isObject && logNow.exists) {
        const std::optional<Bytes> log = readFileNoFollow(logOf(file));
        const std::string text = log ? stringOf(*log) : std::string();
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            try {
                const E2EEJSON line = E2EEJSON::parse(std::string_view(text).substr(start, end - start));
                if (const E2EEJSON::Object* members = line.objectValue()) {
                    for (const auto& [key, member] : *members) mergeLogged(shared.receipts, key, member);
                }
            } catch (const std::exception&) {
                // A line a crash cut short adds nothing.
            }
            start = end + 1;
        }
    }
    shared.memberTexts.clear();
    shared.other = shared.isObject ? E2EEJSON() : std::move(value);
    shared.stamp = now;
    shared.logStamp = logNow;
    shared.loaded = true;
    return shared;
}

void E2EEStateFile::writeShared(const std::filesystem::path& file, std::unique_lock<std::mutex>& lock) {
    SharedFile& shared = sharedFiles()[file];
    const std::uint64_t mine = ++shared.changes;
    while (shared.written < mine) {
        if (shared.failedUpTo >= mine && shared.failure) std::rethrow_exception(shared.failure);
        if (shared.writing) {
            writeEnded().wait(lock);
            continue;
        }
        // This call writes for every change made so far.
        shared.writing = true;
        const std::uint64_t holding = shared.changes;
        std::exception_ptr failure;
        Bytes text;
        try {
            // The canonical text first: a value without one fails before the file is touched.
            text = bytesOf(shared.canonicalText());
        } catch (...) {
            failure = std::current_exception();
        }
        lock.unlock();
        if (!failure) {
            try {
                writeFileAtomically(file, text, 0600);
                // The file holds every logged receipt now (none is logged
                // while a write runs).
                std::error_code ignored;
                std::filesystem::remove(logOf(file), ignored);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        lock.lock();
        shared.writing = false;
        shared.logStamp = stampOf(logOf(file));
        if (failure) {
            // The receipts in memory stay (the service accepted them); the
            // next write takes them to disk.
            shared.failedUpTo = holding;
            shared.failure = failure;
        } else {
            shared.written = holding;
            shared.stamp = stampOf(file);
        }
        writeEnded().notify_all();
    }
}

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
    return receiptsLocked(file).value();
}

namespace {

// The receipt key of a signed record ("file:" or "node:" and its node id);
// E2EEError::invalid for a record without a string node id.
std::string receiptKey(const E2EEJSON& record, bool file) {
    const std::string* nodeId = record.member("value").member("nodeId").stringValue();
    if (!record.isObject() || !record.member("value").isObject() || !nodeId) throw E2EEError::invalid();
    return (file ? "file:" : "node:") + *nodeId;
}

}  // namespace

void E2EEStateFile::update(const E2EEJSON& accountId, const E2EEJSON& record, bool file) {
    const std::filesystem::path path = url(accountId);
    std::unique_lock lock(stateFileMutex());
    SharedFile& shared = receiptsLocked(path);
    if (!shared.isObject) throw E2EEError::invalid();

    // Both receipts are merged into the two members they touch first, so a
    // refused record changes nothing.
    const E2EEJSON& node = record.member("value").member("node");
    const bool withNode = file && !node.isNull();
    const std::vector<std::string> keys =
        withNode ? std::vector{receiptKey(record, true), receiptKey(node, false)} : std::vector{receiptKey(record, file)};
    E2EEJSON touched = E2EEJSON::object();
    for (const std::string& key : keys) {
        const auto found = shared.receipts.find(E2EEJSON::equivalenceKey(key));
        if (found != shared.receipts.end()) touched.setMember(found->second.value, key);
    }
    recordReceipt(record, file, touched);
    if (withNode) recordReceipt(node, false, touched);
    for (const std::string& key : keys) {
        const std::string member = E2EEJSON::equivalenceKey(key);
        shared.receipts.insert_or_assign(member, E2EEJSON::Member{key, touched.member(key)});
        shared.changed(member);
    }

    const std::uint64_t write = ++ownWrites_;
    std::map<std::string, OwnReceipt>& own = ownReceipts_[path];
    for (const std::string& key : keys) own[key] = OwnReceipt{write, touched.member(key)};
    // With the file on disk holding every change before this one, the
    // receipts go to its log; otherwise (or once the log is long) the whole
    // file is written.
    const Stamp log = stampOf(logOf(path));
    if (!shared.writing && shared.written == shared.changes && (!log.exists || log.size < kMaxLogBytes)) {
        try {
            appendLine(logOf(path), touched.canonicalString() + "\n");
        } catch (...) {
            ++shared.changes;  // not on disk: the next change writes the whole file
            throw;
        }
        shared.logStamp = stampOf(logOf(path));
        shared.written = ++shared.changes;
        return;
    }
    writeShared(path, lock);
}

std::uint64_t E2EEStateFile::ownWrites() const {
    std::lock_guard lock(stateFileMutex());
    return ownWrites_;
}

void E2EEStateFile::accept(const E2EEJSON& accountId, const E2EEJSON& receipts, std::uint64_t ownWritesBefore) {
    const E2EEJSON::Object* listed = receipts.objectValue();
    if (!listed) throw E2EEError::invalid();
    const std::filesystem::path path = url(accountId);
    std::unique_lock lock(stateFileMutex());
    SharedFile& shared = receiptsLocked(path);
    if (!shared.isObject) throw E2EEError::invalid();

    // Own receipts written after the listings began, and still the stored
    // ones: the snapshot may lag behind them, never contradict them.
    std::set<std::string, std::less<>> lagging;
    std::vector<E2EEJSON::Member> kept;
    std::map<std::string, OwnReceipt>& own = ownReceipts_[path];
    for (const auto& [key, write] : own) {
        const std::string member = E2EEJSON::equivalenceKey(key);
        const auto storedReceipt = shared.receipts.find(member);
        if (write.write <= ownWritesBefore || storedReceipt == shared.receipts.end() ||
            !(storedReceipt->second.value == write.receipt)) {
            continue;
        }
        const auto inListing = listed->find(member);
        if (inListing != listed->end() && !inListing->second.value.isNull()) {
            const E2EEJSON& receipt = inListing->second.value;
            if (!receipt.isObject()) throw E2EEError::invalid();
            const std::int64_t generation = receipt.member("generation").safeInteger();
            const std::int64_t ownGeneration = write.receipt.member("generation").safeInteger();
            if (generation == ownGeneration && !(receipt.member("hash") == write.receipt.member("hash"))) {
                throw E2EEError::history();
            }
            if (generation >= ownGeneration) continue;
        }
        lagging.insert(member);
        kept.push_back(E2EEJSON::Member{key, write.receipt});
    }
    E2EELibrary::verifyReceipts(shared.receipts, *listed, lagging);

    E2EEJSON::Object accepted = *listed;
    for (E2EEJSON::Member& member : kept) {
        std::string key = E2EEJSON::equivalenceKey(member.name);
        accepted.insert_or_assign(std::move(key), std::move(member));
    }
    // The texts of the receipts that stay as they were are kept (one walk
    // through both maps, which share their order).
    auto now = accepted.begin();
    for (auto text = shared.memberTexts.begin(); text != shared.memberTexts.end();) {
        while (now != accepted.end() && accepted.key_comp()(now->first, text->first)) ++now;
        const auto before = shared.receipts.find(text->first);
        const bool same = now != accepted.end() && now->first == text->first && before != shared.receipts.end() &&
                          before->second.name == now->second.name && before->second.value == now->second.value;
        text = same ? std::next(text) : shared.memberTexts.erase(text);
    }
    shared.receipts = std::move(accepted);

    // Every later snapshot is read after these: it answers for them in full.
    std::erase_if(own, [&](const auto& entry) { return entry.second.write <= ownWritesBefore; });
    writeShared(path, lock);
}

}  // namespace nimbuscrate
