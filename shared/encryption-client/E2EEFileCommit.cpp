// The commit of new encrypted file contents: one local plaintext file becomes
// a committed revision of its node, through the operation's journal so that
// an interrupted commit goes on where it stopped the next time the same
// operation is committed.
//
// The journal's steps, in order (each saved before the next begins):
//
//   "sourceHash" + "main" {"manifest"} [+ "preview" {"manifest"}]   prepared, staged
//   "main"."entry"                                                  main revision committed
//   "preview"."entry"                                               preview uploaded
//   "r2Stored": true                                                thumbnail registered
//   "done": true                                                    node confirmed
//
// The journal holds one revision at a time. When the file changed while its
// revision may already be current, that revision is finished first and the
// newest contents follow as the next revision of the node.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/core/AtomicFile.h"
#include "platform/core/CancellationError.h"
#include "platform/core/PlatformError.h"
#include "platform/fileprovider/ContentType.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption-client/E2EEUploadJournal.h"
#include "shared/encryption-client/FileUtilities.h"
#include "shared/encryption/CryptoError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/encryption/FileHandle.h"
#include "shared/encryption/OpenSSLHandles.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {

namespace {

constexpr std::size_t kDigestPieceBytes = 1'048'576;
constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kPreviewName = "thumbnail.jpg";

bool isTrue(const E2EEJSON& value) { return value.isBool() && value.boolValue(); }

// The MIME type of a name's extension among the known data types;
// application/octet-stream when there is none.
std::string mimeTypeFor(const std::string& name) {
    const std::string extension = fp::pathExtension(name);
    if (extension.empty()) return kOctetStream;
    const std::optional<fp::ContentType> type = fp::ContentType::fromFilenameExtension(extension);
    // Concrete types are named by their MIME type; abstract ones ("fp.…") have none.
    if (!type || !type->conformsTo(fp::ContentType::data()) || type->identifier().starts_with("fp.")) {
        return kOctetStream;
    }
    return type->identifier();
}

// Whole milliseconds since 1970 of a time in seconds since 1970; times
// before 1970 count as 0.
std::int64_t milliseconds(double unixSeconds) {
    const double value = unixSeconds * 1000.0;
    if (!(value > 0)) return 0;
    if (value >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

struct FileFacts {
    std::int64_t size = 0;
    double modifiedUnixSeconds = 0;
    // What tells one version of the file from another: its inode, size and
    // modification time, and its change time unless its link count changed
    // (a name added or taken away stamps it; the bytes stay as they are).
    std::array<std::int64_t, 4> version{};
    std::int64_t links = 0;
    std::array<std::int64_t, 2> changed{};

    bool sameVersion(const FileFacts& other) const {
        return version == other.version && (links != other.links || changed == other.changed);
    }
};

FileFacts factsOf(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) throw posixError(errno, "stat " + file.string());
    return FileFacts{static_cast<std::int64_t>(status.st_size),
                     static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9,
                     {static_cast<std::int64_t>(status.st_ino), static_cast<std::int64_t>(status.st_size),
                      static_cast<std::int64_t>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec},
                     static_cast<std::int64_t>(status.st_nlink),
                     {static_cast<std::int64_t>(status.st_ctim.tv_sec), status.st_ctim.tv_nsec}};
}

}  // namespace

std::string E2EEClient::contentDigest(const std::filesystem::path& file, std::stop_token stop) {
    FileHandle handle = openFileForReading(file);
    const openssl::Handle<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), openssl::sha256(), nullptr) != 1) {
        throw CryptoError(CryptoError::Kind::libraryFailure, "SHA-256 failed.");
    }
    std::vector<std::uint8_t> piece(kDigestPieceBytes);
    while (true) {
        const std::size_t count = handle.read(piece.data(), piece.size());
        if (count == 0) break;
        throwIfCancelled(stop);
        if (EVP_DigestUpdate(context.get(), piece.data(), count) != 1) {
            throw CryptoError(CryptoError::Kind::libraryFailure, "SHA-256 failed.");
        }
    }
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw CryptoError(CryptoError::Kind::libraryFailure, "SHA-256 failed.");
    }
    closeFileHandle(handle);
    return E2EECrypto::base64URLEncode(digest);
}

// One call of commitEncryptedFile: what it was asked, what admission found,
// and the steps over the operation's journal.
class E2EEClient::FileCommit {
public:
    struct Request {
        const std::filesystem::path& contents;
        const std::string& name;
        const E2EEJSON& parentId;
        const std::optional<E2EEJSON>& node;
        std::optional<Date> modified;
        const std::optional<std::string>& baseVersion;
        bool allowNewRevision;
        std::stop_token stop;
        const std::string& creator;  // of a new file: the caller's identifier of it (may be empty)
        // The change that commits: its session, taken before the writable
        // keys it took at its start; null: the admission takes both.
        const std::string* changeSession = nullptr;
        const E2EEJSON* writableKeys = nullptr;
    };

    FileCommit(E2EEClient& client, const Request& request)
        : client_(client), request_(request), base_{request.node, request.allowNewRevision, true} {}
    ~FileCommit() {
        if (key_.empty()) return;
        std::lock_guard lock(client_.mutex_);
        client_.activeUploads_.erase(key_);
    }
    FileCommit(const FileCommit&) = delete;
    FileCommit& operator=(const FileCommit&) = delete;

    RemoteItem run();

private:
    // What a new revision is prepared on, and which of the caller's checks
    // it must pass.
    struct Base {
        // The node record the revision replaces; none for a new node.
        std::optional<E2EEJSON> node;
        // Whether a new revision may start (allowNewRevision, unless the
        // node's current revision is this operation's own).
        bool mayStart;
        // Whether the caller's base version must be the node's current one.
        bool checkVersion;
    };

    void checkSession() const {
        if (client_.currentSessionID() != sessionID_) throw E2EEError::sessionChanged();
    }
    E2EEJSON& state() { return journal_->state; }
    std::filesystem::path staged(const char* fileName) const { return journal_->directory / fileName; }

    // Whether a recorded step may already have made its revision current on
    // the service: its completion was asked for, or it was committed.
    static bool mayBeCurrent(const E2EEJSON& step) {
        return isTrue(step.member("completing")) || !step.member("entry").isNull();
    }
    // A step not yet asked to complete whose staged file is gone can never
    // be uploaded from this journal.
    bool lostStagedFile(const E2EEJSON& step, const char* fileName) const {
        std::error_code ignored;
        return !mayBeCurrent(step) && !std::filesystem::exists(staged(fileName), ignored);
    }
    // Whether a node record shows the main revision under the requested
    // parent and name.
    bool shows(const E2EEJSON& node, const E2EECrypto::Prepared& main) const {
        return node.member("entry").member("revisionId") == main.file.value.member("revisionId") &&
               node.member("parentId") == request_.parentId && node.member("name") == E2EEJSON(request_.name);
    }
    // The live record of a node in the snapshot the client holds; none when
    // the node is not live in the selected drive.
    std::optional<E2EEJSON> liveNode(const E2EEJSON& nodeId) const;
    // Whether the snapshot the client holds has the node as deleted.
    bool deletedNode(const E2EEJSON& nodeId) const;

    // The file changed since the journal's revision was prepared, while that
    // revision may be current already. Brings it to its end and returns what
    // the newest contents are prepared on.
    Base settle();
    // Prepares, encrypts and stages a new revision (and its preview) on the
    // base and saves the journal: its first save of this revision, before
    // anything of it is sent.
    void prepareRevision(const Base& base);
    // Uploads the main revision, the preview and the thumbnail, as far as
    // the journal lacks them. False when the service forgot the main
    // revision before it was published (the journal was reset, and a new
    // revision may take its place once per call).
    bool advance(const E2EECrypto::Prepared& main);
    // Uploads, registers and confirms what the journal still lacks.
    RemoteItem finish();
    // The committed node, from a forced refresh (which writes its mapping row).
    struct Confirmation {
        RemoteItem item;
        E2EEJSON node;
    };
    Confirmation lookUpNode(const E2EECrypto::Prepared& main);
    RemoteItem confirm(const E2EECrypto::Prepared& main);
    // Records the operation as finished and removes its staged files.
    void markDone();

    E2EEClient& client_;
    const Request& request_;
    std::string sessionID_;
    E2EEJSON keys_;
    DriveSelection drive_;
    std::string key_;  // in activeUploads_ while not empty
    std::optional<E2EEUploadJournal> journal_;
    std::string sourceHash_;
    Base base_;
    // A revision the service forgot was replaced by a new one in this call.
    bool replacedForgotten_ = false;
    // A new file whose node was deleted before it was confirmed was started
    // again as a new node in this call.
    bool remadeDeleted_ = false;
};

namespace {

// A reply of the service that says it no longer knows the reservation.
bool isGone(const DesktopError& error) {
    return error.kind() == DesktopError::Kind::server && (error.status() == 404 || error.status() == 410);
}

}  // namespace

RemoteItem E2EEClient::FileCommit::run() {
    // Admission.
    // The session is taken before the keys: keys of a later session fail
    // the session checks below.
    sessionID_ = request_.changeSession ? *request_.changeSession : client_.currentSessionID();
    keys_ = request_.writableKeys ? *request_.writableKeys : client_.ensureWritable(request_.stop);
    drive_ = client_.verifiedDrive();
    E2EEJSON identity = E2EEJSON::object({
        {"session", E2EEJSON(sessionID_)},
        {"account", client_.cachedAccount().member("accountId")},
        {"drive", E2EEJSON(drive_.id)},
        {"parent", request_.parentId},
        {"name", E2EEJSON(request_.name)},
        {"node", request_.node ? request_.node->member("nodeId") : E2EEJSON(nullptr)},
    });
    // A new file is one operation with the create that left its commit
    // unfinished only when it is the same item of the caller's: another
    // file that came to have the name is never published with that one's
    // bytes, nor becomes its node.
    if (!request_.node && !request_.creator.empty()) identity.setMember(E2EEJSON(request_.creator), "creator");
    const std::string key = E2EEUploadJournal::operationKey(identity);
    {
        std::lock_guard lock(client_.mutex_);
        // A second commit of the same operation while one runs.
        if (!client_.activeUploads_.insert(key).second) throw E2EEError::conflict();
    }
    key_ = key;
    journal_.emplace(E2EEUploadJournal::pendingRoot(client_.stateFileURL().parent_path()), identity);
    // The contents are read ahead of their encryption only to be held
    // against a revision the journal holds; a new revision hashes them in
    // the pass that encrypts them.
    if (!state().member("sourceHash").isNull()) sourceHash_ = contentDigest(request_.contents, request_.stop);

    // Reconciling with the journal.
    checkSession();
    const E2EEJSON& recorded = state().member("sourceHash");
    if (!recorded.isNull() && !(recorded == E2EEJSON(sourceHash_))) {
        // The file changed since this operation's revision was prepared.
        if (isTrue(state().member("done")) || mayBeCurrent(state().member("main"))) {
            base_ = settle();
        } else {
            // Its completion was never asked for, so it cannot be current:
            // a new revision of the newest contents takes its place.
            if (!request_.allowNewRevision) throw E2EEVersionConflict();
            journal_->reset();
        }
    }
    return finish();
}

std::optional<E2EEJSON> E2EEClient::FileCommit::liveNode(const E2EEJSON& nodeId) const {
    const LookupView view = client_.lookupView();
    const std::string* accountId = view.account.member("accountId").stringValue();
    const std::string* id = nodeId.stringValue();
    if (!view.items || !accountId || !id) return std::nullopt;
    try {
        return view.lookup().nodeRecord("e2ee:" + *accountId + ":" + *id);
    } catch (const DesktopError& error) {
        if (error.kind() != DesktopError::Kind::missingItem) throw;
        return std::nullopt;
    }
}

bool E2EEClient::FileCommit::deletedNode(const E2EEJSON& nodeId) const {
    const LookupView view = client_.lookupView();
    if (!view.items) return false;
    std::optional<bool> deleted;
    view.forEachItem([&](const E2EEJSON& node) {
        if (deleted || !(node.member("nodeId") == nodeId)) return;
        const E2EEJSON& flag = node.member("effectiveDeleted");
        deleted = flag.isBool() && flag.boolValue();
    });
    return deleted.value_or(false);
}

E2EEClient::FileCommit::Base E2EEClient::FileCommit::settle() {
    // The revision the journal holds is brought to its end first (completed,
    // its preview and thumbnail stored, its node confirmed), so that nothing
    // of it is sent twice and the operation ends where the service stands.
    const bool finished = isTrue(state().member("done"));
    const E2EECrypto::Prepared main = journal_->prepared("main", keys_);
    std::optional<E2EEJSON> node;
    if (finished) {
        // Confirmed before: the snapshot the caller refreshed tells where the
        // node stands now.
        node = request_.node ? request_.node : liveNode(main.file.value.member("nodeId"));
    } else {
        // A revision the service forgot before publishing it left nothing
        // standing: the newest contents are a new revision like any other.
        if (!advance(main)) return Base{request_.node, request_.allowNewRevision, true};
        try {
            node = lookUpNode(main).node;
        } catch (const E2EEError& error) {
            // The node is gone: the newest contents are judged without it.
            if (error.kind() != E2EEError::Case::history) throw;
        }
        markDone();
    }
    // The newest contents go on in a new revision of this operation.
    state() = E2EEJSON::object({{"identity", state().member("identity")}});

    if (node && shows(*node, main)) {
        // The node's current revision is this operation's own. The service
        // takes a revision only on top of the one its manifest names, so no
        // other device's revision lies between the version this revision was
        // based on and it: the newest contents build on it (for a new file,
        // on the node it made), whatever version of it the caller had seen
        // before this revision was confirmed. Once it was confirmed to the
        // caller, the caller's base version must be the current one.
        return Base{node, true, finished};
    }
    // Another revision or change is current: the newest contents are judged
    // against it as any change is (a new file meets the node it made as a
    // name in use).
    return Base{request_.node ? (node ? node : request_.node) : std::nullopt, request_.allowNewRevision, true};
}

bool E2EEClient::FileCommit::advance(const E2EECrypto::Prepared& main) {
    if (state().member("main").member("entry").isNull()) {
        try {
            E2EEJSON entry;
            try {
                entry = client_.uploadEncryptedFile(main, staged(E2EEUploadJournal::kMainFileName), drive_,
                                                    *journal_, "main", request_.stop);
            } catch (...) {
                // The service may have taken the revision all the same: the
                // next refresh tells.
                client_.invalidateSnapshot();
                throw;
            }
            // The accepted revision shows at once (with a preview, once the
            // next refresh shows the two together).
            if (!state().member("preview").isNull() || !client_.showOwnRevision(keys_, main.manifest, entry)) {
                client_.invalidateSnapshot();
            }
        } catch (const DesktopError& error) {
            // The service forgot the reservation and never published the
            // revision: the upload reset the journal. A new revision takes
            // its place at once, once per call.
            if (!isGone(error) || !state().member("main").isNull() || replacedForgotten_) throw;
            replacedForgotten_ = true;
            return false;
        }
    }

    if (!state().member("preview").isNull()) {
        if (state().member("preview").member("entry").isNull() &&
            lostStagedFile(state().member("preview"), E2EEUploadJournal::kPreviewFileName)) {
            // The thumbnail is a courtesy: the revision goes on without it.
            state().removeMember("preview");
            journal_->save();
        }
    }
    if (!state().member("preview").isNull()) {
        const E2EECrypto::Prepared preview = journal_->prepared("preview", keys_);
        if (state().member("preview").member("entry").isNull()) {
            const E2EEJSON before = state();
            try {
                client_.uploadEncryptedFile(preview, staged(E2EEUploadJournal::kPreviewFileName), drive_, *journal_,
                                            "preview", request_.stop);
            } catch (...) {
                // The upload resets the journal when its revision can
                // never be stored. For the preview that must not undo
                // the committed main revision (a new one would clash
                // with it): the operation goes on without a preview.
                if (!state().member("main").isNull()) throw;
                state() = before;
                state().removeMember("preview");
                journal_->save();
                return true;
            }
        }
        if (!isTrue(state().member("r2Stored"))) {
            client_.storeEncryptedThumbnail(state().member("preview").member("entry"), request_.stop);
            state().setMember(true, "r2Stored");
            journal_->save(FileSync::unsynced);  // lost after a power cut, it is only stored again
        }
    }
    return true;
}

RemoteItem E2EEClient::FileCommit::finish() {
    // A finished operation whose confirmation fails (its node was deleted or
    // moved, or the contents went back to this revision after another one)
    // starts a new revision once, where one is allowed.
    bool finishedBefore = isTrue(state().member("done"));
    while (true) {
        if (state().member("main").isNull()) prepareRevision(base_);
        const E2EECrypto::Prepared main = journal_->prepared("main", keys_);

        if (state().member("main").member("entry").isNull() &&
            lostStagedFile(state().member("main"), E2EEUploadJournal::kMainFileName)) {
            if (!base_.mayStart) throw E2EEVersionConflict();
            journal_->reset();
            continue;
        }
        // A revision that took the place of a forgotten one is prepared on
        // the same base: the forgotten one never moved the node.
        if (!advance(main)) continue;

        RemoteItem item;
        try {
            item = confirm(main);
        } catch (const E2EEError& error) {
            const bool unconfirmable = error.kind() == E2EEError::Case::conflict ||
                                       error.kind() == E2EEError::Case::history;
            // So does, once, a new file whose node was deleted after this
            // revision made it, before it was confirmed (its caller, having
            // lost track of the create, took that node for another's
            // leftover): the contents go up as a new node, not never again.
            const bool deletedUnconfirmed = !request_.node && error.kind() == E2EEError::Case::history &&
                                            !remadeDeleted_ && deletedNode(main.file.value.member("nodeId"));
            if (!(finishedBefore || deletedUnconfirmed) || !unconfirmable || !request_.allowNewRevision) throw;
            remadeDeleted_ = remadeDeleted_ || deletedUnconfirmed;
            finishedBefore = false;
            base_ = Base{request_.node, request_.allowNewRevision, true};
            journal_->reset();
            continue;
        }
        markDone();
        return item;
    }
}

void E2EEClient::FileCommit::markDone() {
    state().setMember(true, "done");
    journal_->save(FileSync::unsynced);  // lost after a power cut, the node is only confirmed again
    removeItemIfPresent(staged(E2EEUploadJournal::kMainFileName));
    removeItemIfPresent(staged(E2EEUploadJournal::kPreviewFileName));
}

void E2EEClient::FileCommit::prepareRevision(const Base& base) {
    if (!base.mayStart) throw E2EEVersionConflict();
    const E2EEJSON nodeId = base.node ? base.node->member("nodeId") : E2EEJSON(nullptr);
    // A node that keeps its place and name takes no name from anyone, even
    // while a sibling has that name too.
    const bool keepsPlace = base.node && base.node->member("parentId") == request_.parentId &&
                            base.node->member("name") == E2EEJSON(request_.name);
    if (!keepsPlace) client_.ensureNameAvailable(request_.name, request_.parentId, nodeId);
    if (base.node && base.checkVersion && request_.baseVersion) {
        // Held here: another thread's account load may replace the client's.
        const E2EEJSON account = client_.cachedAccount();
        const std::string* accountId = account.member("accountId").stringValue();
        if (!accountId) throw E2EEError::invalid();
        // The node moved on since the version the caller changed.
        if (E2EELibrary::remoteItem(*base.node, *accountId).etag != *request_.baseVersion) {
            throw E2EEVersionConflict();
        }
    }

    const FileFacts facts = factsOf(request_.contents);
    const std::string mime = mimeTypeFor(request_.name);
    const std::int64_t modified =
        milliseconds(request_.modified ? request_.modified->unixSeconds() : facts.modifiedUnixSeconds);
    const E2EECrypto::Prepared main = E2EECrypto::prepareFile(keys_, request_.name, facts.size, mime, modified,
                                                              request_.parentId, base.node, nullptr, drive_.id);

    // Until the journal is saved no saved state names what is staged here:
    // a failure on the way leaves none of it behind.
    const std::filesystem::path mainFile = staged(E2EEUploadJournal::kMainFileName);
    const std::filesystem::path previewFile = staged(E2EEUploadJournal::kPreviewFileName);
    struct Unsaved {
        const std::filesystem::path& main;
        const std::filesystem::path& preview;
        bool saved = false;
        ~Unsaved() {
            if (saved) return;
            removeItemIfPresent(main);
            removeItemIfPresent(preview);
        }
    } unsaved{mainFile, previewFile};
    removeItemIfPresent(previewFile);

    std::string encryptedHash;
    E2EECrypto::transformFile(request_.contents, mainFile, main.file, /*encrypt=*/true, request_.stop, &encryptedHash);
    checkSession();
    // Changed while it was encrypted (or since it was hashed): what was
    // staged is of no version.
    if (!factsOf(request_.contents).sameVersion(facts) ||
        (!sourceHash_.empty() && encryptedHash != sourceHash_)) {
        throw E2EEError::conflict();
    }
    sourceHash_ = encryptedHash;
    E2EEJSON next = E2EEJSON::object({{"identity", state().member("identity")},
                                      {"sourceHash", E2EEJSON(sourceHash_)},
                                      {"main", E2EEJSON::object({{"manifest", main.manifest}})}});

    std::optional<E2EEThumbnail::Preview> preview;
    if (client_.services_.localPreview) {
        try {
            preview = client_.services_.localPreview(request_.contents, mime, request_.stop);
        } catch (...) {
            // A preview that cannot be rendered is no preview.
        }
    }
    if (preview) {
        const E2EEJSON descriptor = E2EEJSON::object({
            {"version", 1},
            {"sourceNodeId", main.file.value.member("nodeId")},
            {"sourceRevisionId", main.file.value.member("revisionId")},
            {"width", preview->width},
            {"height", preview->height},
        });
        const E2EECrypto::Prepared prepared =
            E2EECrypto::prepareFile(keys_, kPreviewName, static_cast<std::int64_t>(preview->bytes.size()),
                                    "image/jpeg", modified, E2EEJSON("root"), std::nullopt, descriptor, drive_.id);
        writeFileAtomically(previewFile, E2EECrypto::sealSmallPayload(preview->bytes, prepared.file));
        next.setMember(E2EEJSON::object({{"manifest", prepared.manifest}}), "preview");
    }

    checkSession();
    // The node record the revision carries is this device's own from now:
    // noted before the journal names the revision, so that a revision sent
    // after the process ended (from the journal) is never taken for another
    // device's. (A note of a revision never sent matches nothing.)
    client_.noteOwnNodeRecord(main.file.value.member("node").member("value"), request_.name,
                              main.file.value.member("revisionId"));
    state() = std::move(next);
    journal_->save();
    unsaved.saved = true;
}

E2EEClient::FileCommit::Confirmation E2EEClient::FileCommit::lookUpNode(const E2EECrypto::Prepared& main) {
    checkSession();
    throwIfCancelled(request_.stop);
    const RemoteItem item = client_.recordNodeChange(main.file.value.member("nodeId"), request_.stop);
    return Confirmation{item, client_.nodeRecord(item)};
}

RemoteItem E2EEClient::FileCommit::confirm(const E2EECrypto::Prepared& main) {
    // Committed only when the service's listing shows the node with this
    // revision under the requested parent and name.
    const Confirmation confirmation = lookUpNode(main);
    // Otherwise another device's change of the node came in between.
    if (!shows(confirmation.node, main)) throw E2EEVersionConflict();
    return confirmation.item;
}

RemoteItem E2EEClient::commitEncryptedFile(const std::filesystem::path& contents, const std::string& name,
                                           const E2EEJSON& parentId, const std::optional<E2EEJSON>& existingNode,
                                           std::optional<Date> modified, const std::optional<std::string>& baseVersion,
                                           bool allowNewRevision, std::stop_token stop, const std::string& creator) {
    const FileCommit::Request request{contents, name, parentId, existingNode, modified, baseVersion,
                                      allowNewRevision, stop, creator};
    FileCommit commit(*this, request);
    return commit.run();
}

RemoteItem E2EEClient::commitWithKeys(const std::string& sessionID, const E2EEJSON& keys,
                                      const std::filesystem::path& contents,
                                      const std::string& name, const E2EEJSON& parentId,
                                      const std::optional<E2EEJSON>& existingNode, std::optional<Date> modified,
                                      const std::optional<std::string>& baseVersion, bool allowNewRevision,
                                      std::stop_token stop, const std::string& creator) {
    const FileCommit::Request request{contents, name, parentId, existingNode, modified, baseVersion,
                                      allowNewRevision, stop, creator, &sessionID, &keys};
    FileCommit commit(*this, request);
    return commit.run();
}

}  // namespace nimbuscrate
