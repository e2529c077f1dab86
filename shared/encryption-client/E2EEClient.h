#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Url.h"
#include "platform/http/HttpHeaders.h"
#include "platform/http/HttpTransport.h"
#include "platform/log/Logger.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/ConcurrencyLimit.h"
#include "platform/tasks/SharedRun.h"
#include "shared/encryption-client/E2EENodeLookup.h"
#include "shared/encryption-client/E2EEOwnItems.h"
#include "shared/encryption-client/E2EEStateFile.h"
#include "shared/encryption-client/E2EEThumbnail.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEJSON.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/encryption/SecretBytes.h"
#include "shared/session/DesktopSession.h"
#include "shared/session/DriveSelection.h"
#include "shared/session/E2EESecretStore.h"
#include "shared/session/EncryptedDriveService.h"
#include "shared/session/MappingStore.h"
#include "shared/session/RemoteItem.h"

namespace nimbuscrate {

class E2EEUploadJournal;

// The client of the service's account API for accounts with end-to-end
// encryption: the account and its mode, the identity pin, the unlocked keys,
// the verified, decrypted snapshot of the encrypted library, and the signed
// node records that create, rename, move and delete encrypted items.
//
// One object serves the whole process. Every operation blocks the calling
// thread and any number may run at once on different threads. The state
// that changes (the account record, the snapshot items, when they were
// loaded and which session they belong to) sits behind one mutex that is
// held only for the steps that read or change it, never across a request,
// a secret-store or file access, or the snapshot build; other calls go on
// meanwhile, and each operation checks at its end that the state it built
// on still belongs to its session.
//
// Every request reads the stored session's identifier before the token,
// after the token and after the reply; a change ends the operation with
// E2EEError::sessionChanged, whatever the server answered.
class E2EEClient final : public EncryptedDriveService {
public:
    static constexpr const char* kUserAgent = "Nimbuscrate-macOS/1.1";
    // Largest account-API reply; one byte more fails while it arrives.
    static constexpr std::size_t kMaxReplyBytes = 2'097'152;
    static constexpr double kRequestTimeoutSeconds = 60;
    // Unforced snapshot refreshes within this many seconds of the last one
    // reuse it (monotonic time).
    static constexpr double kRefreshIntervalSeconds = 3.0;
    static constexpr std::size_t kMaxPageRecords = 100;
    static constexpr std::size_t kMaxListingRecords = 1'000'000;
    static constexpr const char* kAccountFormat = "nimbuscrate-tink-aes256-v1";
    static constexpr const char* kServerFailureMessage = "The encryption service could not complete this request.";
    static constexpr const char* kIdentityService = "app.nimbuscrate.e2ee.identity";
    static constexpr const char* kKeysService = "app.nimbuscrate.e2ee.keys";

    // How the client reaches the signed-in session, its access token and the
    // secret items. Each function may be called from any thread, at any time,
    // and is called afresh for every use.
    struct Credentials {
        // The stored session, or nothing when nobody is signed in; the secret
        // store's and decoding errors are thrown.
        std::function<std::optional<DesktopSession>()> session;
        // A valid access token (refreshed when needed); a stop request ends a wait.
        std::function<std::string(std::stop_token)> token;
        // The store of one secret item, given its service and account.
        std::function<std::shared_ptr<E2EESecretStore>(const std::string& service, const std::string& account)>
            secret;

        // The process's own: the session item of the shared secret store, the
        // shared token provider, and a secret-store item per (service, account).
        static Credentials system();
    };

    // Everything the client works with; nothing falls back to a
    // process-wide object on its own.
    struct Services {
        HttpTransport& transport;
        Credentials credentials;
        // The mapping database that encrypted changes are written into.
        MappingStore& mappings;
        // Its monotonic scale times the snapshot throttle.
        Clock& clock;
        // Base of the account API: https, the account-API host, path "/api/v1/".
        Url api;
        // The per-account state file and, later, the pending-upload journal;
        // created with mode 0700 when first needed.
        std::filesystem::path stateDirectory;
        // Threads that verify and open records while a snapshot is built.
        std::size_t snapshotThreads = 1;
        // Where a download whose caller names no folder puts its new private
        // folder; empty: the system's temporary directory.
        std::filesystem::path temporaryDirectory = {};
        // Renders the preview a commit attaches to a new revision (none: no
        // preview). Called on the committing thread, outside the mutex.
        E2EEThumbnail::LocalRenderer localPreview = E2EEThumbnail::makeLocalPreview;
    };

    explicit E2EEClient(Services services);
    E2EEClient(const E2EEClient&) = delete;
    E2EEClient& operator=(const E2EEClient&) = delete;

    // The process-wide client over the system credentials, the shared
    // transport and mapping database, the compiled-in account-API base and
    // the state directory in this program's own container; made on first use.
    static std::shared_ptr<E2EEClient> shared();

    // ---- Request core ----

    // The stored session's identifier; DesktopError::notAuthenticated when
    // there is no session or it has none. Errors reading the session pass
    // through.
    std::string currentSessionID() const;

    // One request to the account API; path is relative to the base and may
    // carry a query. Only a plain relative path is sent: no scheme, no
    // leading "/", no empty, "." or ".." segment, nothing but ASCII letters,
    // digits and "-._~" in the path and only URL query characters after "?";
    // the resulting URL must keep the base's scheme, host and port and lie
    // under its path. Anything else is E2EEError::invalid before anything
    // is sent. Headers "Authorization", "Accept" ("application/json"),
    // "User-Agent" and, with a body (its canonical text), "Content-Type"
    // ("application/json"); then each of `headers` replaces a field of its
    // name. A redirect is never followed. A reply body over kMaxReplyBytes
    // is E2EEError::invalid as soon as it is known, without reading on.
    // 2xx: the body as JSON, an empty body as an empty object (a body that is
    // not JSON: JSONReadError); 409: E2EEError::conflict; any other status:
    // DesktopError::server(status, kServerFailureMessage). Transport errors
    // and CancellationError pass through. Changes no state.
    E2EEJSON requestJSON(std::string_view path, const std::string& method, const std::optional<E2EEJSON>& body,
                         const HttpHeaders& headers = {}, double timeoutSeconds = kRequestTimeoutSeconds,
                         std::stop_token stop = {}) const;

    // requestJSON's request, answering the body of a 2xx reply as it came.
    Bytes requestBytes(std::string_view path, const std::string& method, const std::optional<E2EEJSON>& body,
                       const HttpHeaders& headers = {}, double timeoutSeconds = kRequestTimeoutSeconds,
                       std::stop_token stop = {}) const;

    // The account-API URL of a relative path, checked as requestJSON checks
    // it (E2EEError::invalid).
    Url requestURL(std::string_view path) const;

    // ---- Account, identity and unlocked keys ----

    // Fetches, checks and caches the account record. The first load of a
    // session (and every load after one that failed) also sends the
    // bootstrap request. Pins the identity against the stored identity item
    // when there is one (E2EEError::identity on a mismatch) and marks it
    // required once the account requires encryption; never creates it.
    // Without an identity item, a session that holds the account's unlocked
    // keys takes only a reply in mode "required" or "write_paused" with a
    // key record (else E2EEError::identity). Each refusal is logged once, at
    // error level, with its reason; a refused reply changes nothing.
    // Calls made while a load is under way share the next one, which began
    // after them (see SharedRun).
    E2EEJSON loadAccount(std::stop_token stop = {});
    // The store of the identity item of an account record (E2EEError::invalid
    // for an account without a valid "accountId").
    std::shared_ptr<E2EESecretStore> readIdentity(const E2EEJSON& account) const;
    // ---- The app's encryption state, unlock and passkeys ----
    // (Defined in their own library, which only the app and the tests link.)

    // The account's encryption flags for the app.
    struct EncryptionState {
        // The account is an object that is onboarding, in mode "required" or
        // "write_paused", or has a key record.
        bool enabled = false;
        // unlockedKeyRecord() gives a key set (any error of it counts as no).
        bool unlocked = false;
        // The account has no key record (none, or null).
        bool needsSetup = false;
        // Mode "write_paused".
        bool writePaused = false;
        bool operator==(const EncryptionState&) const = default;
    };
    // Loads the account (its errors pass through) and reads the flags.
    EncryptionState encryptionState(std::stop_token stop = {});

    // Unlocks the account's key set with the passphrase or the recovery key
    // as typed, and installs it for the session current at the start.
    // DesktopError::notAuthenticated without a session, the account load's
    // errors, E2EEError::setup without a key record, E2EEError::invalid for
    // a wrong or malformed secret or record (before any hashing where the
    // input shows it), then installUnlockedKeys's errors. The key derivation
    // runs on a worker thread of its own while the calling thread waits; it
    // cannot be interrupted, and a stop request that came meanwhile ends the
    // call after it (CancellationError, nothing stored).
    //
    // A key set that opens and matches the service's key record proves that
    // the user holds it, so this unlock (unlike any other call) goes on when
    // the service's public key differs from the pinned identity (the
    // account's keys were reset): a successful unlock pins the new key.
    void unlockEncryption(const std::string& secret, bool useRecoveryKey, std::stop_token stop = {});

    // Installs a key set the user already holds unlocked (the development
    // session's key install) the way unlockEncryption installs the one it
    // opens: loads the account for the current session (a service key that
    // differs from the pinned identity goes on to the key set's check),
    // E2EEError::setup without a key record, then installUnlockedKeys, which
    // checks the key set against the key record and pins the identity.
    void installKeySet(const E2EEJSON& keys, std::stop_token stop = {});

    // Stores an unlocked key set for the session in which its unlock began:
    // E2EEError::sessionChanged when the current session is another one
    // (nothing stored); the key set must match the cached account's key
    // record (verifyKeyRecord's errors, nothing stored). Then writes the
    // identity item (the key set's "publicKey", "required" once the account
    // requires encryption or the item already said so), then the key item
    // of the session, and makes the next snapshot refresh reload. A failed
    // write ends the call (the identity item may stay written).
    void installUnlockedKeys(const E2EEJSON& keys, const std::string& sessionID);

    // The passkey list as read for one session and account.
    struct PasskeySnapshot {
        std::string login;             // the session identifier current when the list was read
        E2EEJSON account;              // the account record of that listing
        std::int64_t generation = 0;   // the list's generation, 1 ... 2^53 - 1
        std::vector<E2EEJSON> items;   // the stored passkeys (record plus "envelope"), in the service's order
    };

    // GET "e2ee/account/passkeys" (8 s) for the current session, verified
    // against the account's key record. E2EEError::setup without a key
    // record; with requireUnlocked, unlockedKeyRecord's errors before any
    // request; E2EEError::sessionChanged when the session changed meanwhile.
    PasskeySnapshot loadPasskeys(bool requireUnlocked, std::stop_token stop = {});
    // Unlocks with a passkey of the snapshot and the PRF output of its salt,
    // after reading the list again: PasskeyError::missing for a passkey not
    // in the snapshot or not of the web app host, PasskeyError::changed when
    // the fresh list no longer holds it, E2EEError::identity when the
    // account changed its identifier or key, then installUnlockedKeys. The
    // identity item is never moved to another key here. `prf` is wiped
    // (zeros) whenever the call returns or throws.
    void unlockWithPasskey(const E2EEJSON& passkey, SecretBytes& prf, const PasskeySnapshot& snapshot,
                           std::stop_token stop = {});
    // Registers a new passkey record: its envelope holds the unlocked key
    // set under the PRF output, and the signed add intent names the
    // generation of the list read at the start. PasskeyError::limit with ten
    // passkeys, PasskeyError::changed when its "id" or "credentialId" is
    // listed already, E2EEError::invalid for a record not of the web app
    // host. When the request fails but a fresh list shows the passkey
    // exactly as sent, the add counts as done. `prf` is wiped on every exit.
    void addPasskey(const E2EEJSON& record, SecretBytes& prf, const std::string& login, const E2EEJSON& account,
                    std::stop_token stop = {});
    // Removes a listed passkey with a signed remove intent of the generation
    // of the list read at the start; PasskeyError::changed when the fresh
    // list no longer holds it.
    void removePasskey(const E2EEJSON& passkey, const std::string& login, const E2EEJSON& account,
                       std::stop_token stop = {});
    // Returns when the session is still `sessionID` (else
    // E2EEError::sessionChanged) and the current account has the earlier
    // one's "accountId" and key record "publicKey" (else E2EEError::identity).
    void verifyAccountReply(const std::string& sessionID, const E2EEJSON& earlier, const E2EEJSON& current) const;

    // The unlocked key set of the current session, verified against the
    // cached account's key record; E2EEError::locked when there is none or
    // the cache belongs to another session. Never cached.
    E2EEJSON unlockedKeyRecord() const;
    // The verified unlocked keys when encrypted writes are allowed (mode
    // "required"); E2EEError::paused in any other mode.
    E2EEJSON ensureWritable(std::stop_token stop = {});
    // Whether new content must go encrypted (mode "required");
    // E2EEError::setup while onboarding without a key record,
    // E2EEError::paused in mode "write_paused", the load's errors unchanged.
    bool isEncryptionRequired(std::stop_token stop) override;

    // The last account record loadAccount accepted (an empty object before).
    E2EEJSON cachedAccount() const;

    // ---- Library synchronisation ----

    // Every record of the "files" or "nodes" listing, in page order, page by
    // page along the "next" cursors. E2EEError::invalid for a page without
    // an "items" array, with more than kMaxPageRecords records or without a
    // string "next", for a cursor the server repeats, and once the listing
    // passes kMaxListingRecords; nothing is returned then.
    std::vector<E2EEJSON> fetchAllPages(std::string_view collection, std::stop_token stop = {}) const;
    // The query value of a cursor: every byte but an ASCII letter or digit
    // percent-encoded.
    static std::string encodedCursor(std::string_view cursor);

    // The state file of the cached account (E2EEError::invalid without a
    // valid "accountId"), its directory created with mode 0700.
    std::filesystem::path stateFileURL() const;
    // Merges the receipt of a record the client itself sent and the service
    // accepted (a node record, or with `file` a committed file manifest and
    // the node record it embeds) into the state file. With `reload`, the
    // next refresh reloads, within the throttle window too; without, the
    // caller shows the change over the snapshot (showOwnNodeRecord,
    // showOwnRevision), which makes the next refresh reload when it cannot.
    void updateStateFile(const E2EEJSON& record, bool file, bool reload = true);

    // Brings the snapshot up to date: loads the account (always), then,
    // unless `force` is false and the last refresh is less than
    // kRefreshIntervalSeconds old, fetches both listings, builds and checks
    // the snapshot (off the mutex), checks its receipts against the state
    // file (E2EEError::history on a rollback) and replaces the file with
    // them. Any failure leaves the snapshot items and the state file as they
    // were. E2EEError::locked without unlocked keys.
    //
    // One refresh runs at a time, and callers share it: a forced call waits
    // for a refresh that began after it was made (the one it starts, or one
    // another caller started meanwhile), an unforced one takes the refresh
    // running; each gets that refresh's outcome. So concurrent changes that
    // each ask for a forced refresh cost one listing between them, and the
    // snapshot installed is always the one read last. Records this client
    // had accepted itself while the listings were read are no rollback (see
    // E2EEStateFile::accept). A stop request ends the caller's wait
    // (CancellationError); the refresh it started then ends too, and those
    // waiting for it start another.
    void refreshSnapshot(bool force, std::stop_token stop = {});
    // The next refresh, forced or not, reads the library again (a refresh
    // under way when this is called does not count as that one).
    void refreshRequested() override;
    // The calls waiting for a refresh or an account load another call runs
    // (for tests).
    std::size_t waitingCalls() const;

    // ---- Node lookup (over the cached account and snapshot) ----

    // The session's selected drive, verified to be one of the account's.
    DriveSelection verifiedDrive() const;
    // The node key ("root" or a node id) of an item identifier.
    E2EEJSON parseEncryptedIdentifier(const RemoteItem& item) const;
    // The live snapshot item of the node an item names.
    E2EEJSON nodeRecord(const RemoteItem& item) const;
    // E2EEError::conflict when a live child of parent other than excluding
    // has the name (canonical composition and full lower-casing).
    void ensureNameAvailable(std::string_view name, const E2EEJSON& parent, const E2EEJSON& excluding) const;

    // ---- Encryption seam ----

    // The live encrypted items directly under the drive root or an encrypted
    // folder, in snapshot order; items sharing a name are told apart as
    // separateClashingNames says, their paths too (an item shown under a
    // derived name, and every item below such a folder, has a path through
    // the names shown). An account without a key record has none
    // (and no listing is fetched), unless it needs setup (onboarding, or mode
    // "required" or "write_paused"): E2EEError::setup. Writes nothing to the
    // mapping database.
    std::vector<RemoteItem> listEncryptedChildren(const RemoteItem& parent, std::stop_token stop) override;
    std::optional<RemoteItem> encryptedItem(const std::string& identifier, std::stop_token stop) override;

    // ---- Encrypted contents: blob locations, downloads, ranged reads, thumbnails ----
    //
    // A revision record is a node's "entry" (or a thumbnail entry): the
    // service's file record {"manifest", "driveId", "parentItemId",
    // "opaqueName", "ciphertextLength", "revisionId", "generation", ...}.
    // Every transfer sends exactly one header, "Authorization", never
    // follows a redirect (a 3xx is a failure status) and compares the
    // session identifier before sending and after the body; a change is
    // E2EEError::sessionChanged and nothing of the call stays on disk.

    // Asked for; the transport waits through HttpTransport::maxIdleSeconds()
    // of silence at most (60 s).
    static constexpr double kBlobDownloadTimeoutSeconds = 300;
    static constexpr double kRangeReadTimeoutSeconds = 20;
    static constexpr double kThumbnailTimeoutSeconds = 20;
    // Bounds of a stored thumbnail's ciphertext (1 to 262,144 bytes of JPEG
    // in a one-segment stream).
    static constexpr std::int64_t kMinThumbnailCiphertext = 57;
    static constexpr std::int64_t kMaxThumbnailCiphertext = 262'200;
    static constexpr const char* kDownloadFailureMessage = "Encrypted download is unavailable. Try again shortly.";
    static constexpr const char* kThumbnailFailureMessage = "The encrypted thumbnail is unavailable.";
    static constexpr const char* kPreviewSourceFailureMessage = "The encrypted preview source is unavailable.";

    // The WebDAV location of the revision's blob: the web app's
    // "dav/spaces/<drive id>/<opaque name>", each of the two a single
    // percent-encoded segment. Opens the manifest with the unlocked keys and
    // checks the revision against it (their errors pass through); a drive
    // the account does not own, a blob not at its drive's root, a drive id or
    // name that is not a string, or is empty, "." or "..": E2EEError::invalid.
    Url blobURL(const E2EEJSON& revision) const;
    // The media service's "v1/encrypted-thumbnail?nodeId=&revisionId=" of
    // the revision; fails exactly where blobURL fails.
    Url encryptedThumbnailURL(const E2EEJSON& revision) const;

    // Downloads the revision's blob and decrypts it into a file named `name`
    // in a new folder (mode 0700, named by a fresh UUID) inside `folder`
    // (empty: the client's temporary directory), and returns the file; the
    // caller owns the new folder. The blob is opened as it arrives (see
    // StreamDecryptor): only authenticated segments reach the file, and
    // nothing of the ciphertext is written. A blob that its manifest refuses
    // (more bytes arrive than its ciphertext length, which stops the
    // transfer at once; a wrong length, header or trailing byte; a segment
    // whose tag does not verify) fails with CryptoError::revisionNotAuthentic
    // naming the revision: whatever the service changed, the contents failed
    // authentication. A status other than 200:
    // DesktopError::server(status, kDownloadFailureMessage); a name that is
    // no valid item name: E2EEError::invalid before anything is written. On
    // any failure the new folder goes.
    std::filesystem::path downloadBlob(const E2EEJSON& revision, const std::string& name,
                                       const std::filesystem::path& folder, std::stop_token stop = {});

    // The bytes lowerBound ..< upperBound of the blob at url whose whole
    // length is total, for the session sessionID (E2EEError::sessionChanged
    // when it is no longer the current one). A 206 must carry exactly
    // "Content-Range: bytes <lower>-<upper - 1>/<total>", else
    // E2EEError::invalid; a 200 is taken only for the whole blob; any other
    // status is DesktopError::server(status, kPreviewSourceFailureMessage).
    // A body longer than the range fails as soon as the extra byte arrives,
    // a shorter one at its end (E2EEError::invalid). A range that is empty or
    // outside 0 ... total is E2EEError::invalid before anything is sent.
    Bytes readEncryptedRange(const Url& url, std::int64_t lowerBound, std::int64_t upperBound, std::int64_t total,
                             const std::string& sessionID, std::stop_token stop = {}) const;
    // The range reader over one revision's blob for the preview reader: each
    // call reads the total from the manifest's "ciphertextLength" (a safe
    // integer, else E2EEError::invalid) and reads the range through
    // readEncryptedRange. The client must outlive it.
    using RangeFetch = std::function<Bytes(std::int64_t lowerBound, std::int64_t upperBound, std::stop_token stop)>;
    RangeFetch encryptedRangeFetch(Url url, const E2EECrypto::File& file, std::string sessionID) const;

    // The opened bytes of one stored thumbnail, from the media service
    // (fromMediaService) or from the thumbnail revision's blob. Its
    // manifest's ciphertext length must lie within kMinThumbnailCiphertext
    // ... kMaxThumbnailCiphertext before anything is sent, and the body may
    // not pass it (E2EEError::invalid). A status other than 200:
    // DesktopError::server(status, kThumbnailFailureMessage). A payload
    // whose tag does not verify: CryptoError::revisionNotAuthentic naming
    // the thumbnail's revision.
    Bytes requestEncryptedThumbnail(const E2EEJSON& entry, bool fromMediaService, std::stop_token stop = {});

    // The decrypted contents of the item's revision (downloadBlob of the
    // node's "entry" into a new folder inside `folder`). A snapshot of the
    // session that shows the item at its etag is used as it is; otherwise
    // after a forced refresh, E2EEError::conflict when the item's etag is
    // not the current revision's.
    std::filesystem::path downloadEncryptedFile(const RemoteItem& item, const std::filesystem::path& folder,
                                                std::stop_token stop) override;
    // The JPEG thumbnail of the item: its stored thumbnails in order (the
    // media service first, its blob when the media service answers 404, 410
    // or 5xx; a blob answering 404 or 410 moves on to the next), else one
    // made on the device (createEncryptedThumbnail). Concurrent calls for
    // one revision in one session share one lookup: the first caller runs it
    // and its cancellation ends it for all; later callers wait for it
    // whatever happens to them.
    //
    // The thumbnail then fits maxSide pixels a side: a stored one (at most
    // E2EEThumbnail::kMaxSide a side) larger than that is scaled down; for a
    // larger request, one whose longer side is kMaxSide (its original may
    // be larger) gives way to a preview rendered from the revision's blob
    // (renderEncryptedPreview), and one that is smaller is the whole
    // picture already.
    std::optional<Bytes> fetchEncryptedThumbnail(const RemoteItem& item, int maxSide, std::stop_token stop) override;

    // ---- Resumable encrypted uploads ----
    //
    // A staged encrypted file goes to the drive through the account API's
    // resumable uploads: a reservation (POST "uploads"), each part sent by a
    // plain PUT to a URL the service hands out for it (GET
    // "uploads/<id>/parts?from=<n>&count=1"), and the completion (POST
    // "uploads/<id>/complete"), while a heartbeat (POST
    // "uploads/<id>/heartbeat") keeps the reservation alive.

    // Asked for; the transport waits through HttpTransport::maxIdleSeconds()
    // of silence at most (60 s), a part's body included.
    static constexpr double kPartUploadTimeoutSeconds = 600;
    static constexpr int kPartAttempts = 3;
    // The part PUTs a client sends at once, however many commits run side
    // by side: a few connections carry the bytes.
    static constexpr std::size_t kPartsAtOnce = 32;
    static constexpr double kCompletionDeadlineSeconds = 1800;
    static constexpr double kCompletionPollSeconds = 2;
    static constexpr std::int64_t kDefaultHeartbeatSeconds = 30;
    static constexpr std::int64_t kMinHeartbeatSeconds = 10;
    static constexpr std::int64_t kMaxHeartbeatSeconds = 300;
    static constexpr std::int64_t kMaxPartSize = 5'368'709'120;
    static constexpr std::int64_t kMaxPartCount = 10'000;

    // Uploads the staged encrypted file of a prepared revision to the drive
    // and returns its revision record {"manifest", "driveId", "parentItemId"
    // (both the drive's id), "opaqueName", "ciphertextLength", "revisionId",
    // "generation" (previousGeneration + 1), "current": true}.
    //
    // Progress goes into the journal's object under `key` ("main" or
    // "preview"; the caller creates that object, else nothing is recorded
    // and nothing can resume), each member saved at once: "reservation" (the
    // service's reply, stored only once it has passed its checks),
    // "completing": true (every part stored) and "entry" (the record). A
    // later call with a saved reservation sends every part again from part
    // 1 under it; with "completing" it only completes.
    //
    // Each part is sent, one at a time, straight from its range of the
    // encrypted file (a file shorter than the ciphertext: E2EEError::invalid
    // before any part), whose folder belongs to the operation (part files
    // an interrupted run of an earlier build left there are removed first),
    // with exactly the headers its location lists: no bearer token, no
    // header of the transport's own. At most kPartsAtOnce part PUTs of the
    // client are under way at once (a stop request ends the wait for one). A part gets kPartAttempts attempts, each
    // with a fresh location; a location that breaks its rules (number,
    // length, an https URL without user or password on the account API's own
    // scheme, host and port, refused before any byte and logged, headers that
    // are HTTP tokens with values free of CR, LF and NUL and never
    // "Authorization", "Cookie" or "Host"), a failed request, a transport
    // error or a status outside 2xx (DesktopError::server with that status)
    // is a failed attempt. A completion answered 400 or 422 (parts missing)
    // sends every part once more and asks again; answered so again, the
    // journal is reset and DesktopError::server(400) thrown, so the next
    // commit starts over. A
    // changed session (E2EEError::sessionChanged) or a stop request
    // (CancellationError) ends the call at once. A failed call leaves no
    // part file behind.
    //
    // Called inside a change that took its keys from ensureWritable (a
    // commit, a thumbnail's creation): the account is not read again here.
    //
    // Errors: DesktopError::notAuthenticated without a session;
    // E2EEError::invalid for a manifest without safe
    // integer "ciphertextLength" and "previousGeneration", a reservation or
    // completion reply that breaks its rules, a staged file shorter than the
    // ciphertext, or a completion still "completing" kCompletionDeadlineSeconds
    // after this call's first complete request (polled every
    // kCompletionPollSeconds on the client's clock); the errors of the
    // requests, the state file and the file system unchanged. A 409 of the
    // service (E2EEError::conflict), a 404 or 410 of the reservation before
    // "completing" was saved, and a stored reservation that is not a valid
    // one, mean the revision can never be stored this way: the journal is
    // reset (E2EEUploadJournal::reset) before the error is thrown, so the
    // next commit prepares a new revision. A 404 or 410 once "completing"
    // was saved may follow a completion that went through with its answer
    // lost: a forced snapshot refresh tells. A revision the library shows
    // (its node's current one or, for a thumbnail, one of the thumbnails of
    // the revision it depicts) counts as completed and its record is
    // returned as above; one it does not show resets the journal and the
    // 404 or 410 is thrown.
    //
    // Blocks the calling thread; the heartbeat runs on a thread of its own
    // that ends before the call returns.
    E2EEJSON uploadEncryptedFile(const E2EECrypto::Prepared& prepared, const std::filesystem::path& encryptedFile,
                                 const DriveSelection& drive, E2EEUploadJournal& journal, const std::string& key,
                                 std::stop_token stop = {});

    // ---- Node changes ----
    //
    // Each change starts from the writable account (ensureWritable: its keys
    // sign the record; the account is read once per change) and the
    // snapshot, read again when older than
    // kRefreshIntervalSeconds (this device's own accepted changes show in it
    // meanwhile, see showOwnNodeRecord), and is one signed node
    // record sent with POST "e2ee/nodes" at the node's current generation
    // plus 1 (1 for a new node); new file contents go through
    // commitEncryptedFile instead. After the service accepts a record its
    // receipt goes into the state file, then the mapping database is
    // updated. Nothing is sent when a check fails: E2EEError::conflict for a
    // stale version, a name a live sibling has, a parent that is not a
    // folder or a folder moved below itself; E2EEError::invalid for a name
    // or identifier the record formats refuse, a generation that is not a
    // safe integer or an account without an id; the lookups' errors for a
    // missing item or parent. A 409 of the service is E2EEError::conflict.
    // A failure after the service accepted the record is thrown; the change
    // stands and the next refresh shows it. The accepted record shows over
    // the snapshot at once (a folder that was there before: after a reload).

    // A new folder (isDirectory) under the root or a live encrypted folder,
    // at generation 1 under a fresh lowercase UUID; a file with or without
    // contents is committed as a new revision (an empty one without). When
    // another device made an item of the same name meanwhile (the service
    // cannot refuse it) and the new item is the one shown under a derived
    // name, the node is renamed to that name, which ends the clash for every
    // device; the item returned carries the name it ended under either way,
    // which then differs from `name`.
    RemoteItem createEncryptedItem(const std::string& name, const RemoteItem& parent, bool isDirectory,
                                   const std::optional<std::filesystem::path>& contents, std::optional<Date> modified,
                                   std::stop_token stop, const std::string& creator = {}) override;
    // Without contents: a rename and/or move of item, refused unless
    // baseVersionMatches and item's etag is the node's current one. With
    // contents: a new revision committed against item's etag. A derived
    // name the item shows (or showed) under beside another item of its
    // name, asked for in its own folder, is no rename: the item keeps its
    // own name, and the clash stays until either item is renamed.
    RemoteItem modifyEncryptedItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                                   const std::optional<std::filesystem::path>& contents, std::optional<Date> modified,
                                   bool baseVersionMatches, std::stop_token stop) override;
    // How a change takes a derived name the item shows under beside
    // another of its name (separateClashingNames), asked for in its own
    // folder: keepsOwn (every modify): the item keeps its own name, nothing
    // is renamed and the clash stays; becomesOwn (a create that met a
    // clash): the derived name becomes its own, which ends the clash.
    enum class ShownName { keepsOwn, becomesOwn };
    // The change itself, judged against the library as last read.
    RemoteItem changeEncryptedItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                                   const std::optional<std::filesystem::path>& contents, std::optional<Date> modified,
                                   bool baseVersionMatches, std::stop_token stop, ShownName derivedName);
    // A tombstone of item's node (same id, kind, parent, name and drive) when
    // item's etag is the node's current one; then the item's row and its
    // children's rows leave the mapping database. The snapshot is not
    // refreshed.
    void deleteEncryptedItem(const RemoteItem& item, std::stop_token stop) override;
    // Writes the first live item of the node into the mapping database and
    // returns it: the item of this device's own change when the client
    // shows one over its snapshot (no refresh: its record was checked when
    // made), else the node's item after a forced refresh. E2EEError::history
    // when the node is not live there; the store's errors pass through.
    RemoteItem recordNodeChange(const E2EEJSON& nodeId, std::stop_token stop = {});

    // Commits a local plaintext file as a new revision of a file node (of a
    // new node when existingNode is absent) named `name` under parentId
    // ("root" or a folder's node id) and returns the committed node's item.
    //
    // One operation is (session, account, drive, parent, name, node); its
    // journal under "Pending" in the state directory keeps every finished
    // step, so a commit interrupted anywhere (a crash, a lost network, a
    // stop request) goes on from there when the same operation is committed
    // again: nothing is encrypted, reserved or uploaded twice. A second
    // commit of an operation while one runs: E2EEError::conflict at once.
    //
    // A new revision is started only with allowNewRevision (else
    // E2EEError::conflict): the name must be free under the parent
    // (ensureNameAvailable), and with existingNode and baseVersion the node's
    // current etag must be baseVersion (E2EEError::conflict). The file is
    // encrypted into the journal's staged file and hashed in the same pass
    // (E2EEError::conflict when its size, times or inode changed meanwhile,
    // or it no longer has the contents the journal's revision was
    // prepared from) on the calling thread,
    // outside the mutex, and its preview (Services::localPreview) sealed
    // beside it; then the journal is saved, and only then is anything sent:
    // the upload of the revision, of the preview and the preview's store as
    // the revision's thumbnail. The commit counts only when the library
    // shows the node with the new revision under the requested parent and
    // name (else E2EEError::conflict; E2EEError::history without the node):
    // the revision the service took as shown from this device's own record
    // (with a preview, or when it cannot be placed so, after a forced
    // refresh); every later snapshot is held to it.
    //
    // When the file changed since the journal's revision was prepared, that
    // revision is settled first and the newest contents then go up as a new
    // revision, so that neither is lost and nothing is uploaded twice. A
    // revision never asked to complete cannot be current and is dropped.
    // One that may be current is completed, its preview and thumbnail
    // stored and its node confirmed (unless that happened before this
    // call). While it is its node's current revision, the newest contents
    // become a new revision of that node (for a new file, of the node it
    // made) whatever allowNewRevision says: the service takes a revision
    // only on top of the one it names, so no revision of another device
    // lies between the version the caller saw and this operation's own.
    // baseVersion must then be the node's current etag only when that
    // revision was confirmed before this call. When another revision is
    // current or the node is gone, the newest contents take the checks of
    // any new revision. A revision whose reservation the service no longer
    // knows (404 or 410) and that it never published is replaced by a new
    // revision of the newest contents at once, once per call. A finished
    // operation whose confirmation no longer holds (node deleted or moved,
    // another revision current) starts over too, where allowed.
    // E2EEError::sessionChanged when the session changes between admission
    // and the confirmation (checked after the source hash, after the
    // encryption, before the first save of a revision and before the node
    // confirmation; nothing is saved, sent or stored after a failed check);
    // the stop token ends hashing, encryption and transfers with
    // CancellationError. Staged files are removed once done, and when a new
    // revision fails before its first save.
    //
    // Its admission loads the account and takes the writable keys
    // (ensureWritable); a change that did so at its own start hands its keys
    // to commitWithKeys instead, so that one change reads the account once.
    RemoteItem commitEncryptedFile(const std::filesystem::path& contents, const std::string& name,
                                   const E2EEJSON& parentId, const std::optional<E2EEJSON>& existingNode,
                                   std::optional<Date> modified, const std::optional<std::string>& baseVersion,
                                   bool allowNewRevision, std::stop_token stop, const std::string& creator = {});
    // The unpadded base64url SHA-256 of a file, read in 1 MiB pieces; a stop
    // request ends it with CancellationError, file errors pass through.
    static std::string contentDigest(const std::filesystem::path& file, std::stop_token stop = {});

    static constexpr double kThumbnailStoreTimeoutSeconds = 90;
    static constexpr std::size_t kMaxThumbnailStoreReplyBytes = 1024;
    static constexpr const char* kThumbnailStoreFailureMessage =
        "The encrypted thumbnail could not be stored. Refresh and retry.";
    // Asks the media service to keep the uploaded, sealed preview of a
    // revision record (the record the preview's upload returned) as that
    // revision's thumbnail: POST encryptedThumbnailURL(revision) with
    // "Authorization" and "Content-Type: application/octet-stream" and no
    // body, 90 s idle time-out. Returns only when the service answers 2xx
    // with a JSON object whose "stored" is true. encryptedThumbnailURL's
    // errors pass through; another session at the end:
    // E2EEError::sessionChanged; a status outside 2xx (a 3xx included):
    // DesktopError::server(status, kThumbnailStoreFailureMessage); a reply
    // over kMaxThumbnailStoreReplyBytes or without "stored": true:
    // E2EEError::invalid; one that is not JSON: JSONReadError. Nothing is
    // retried and no state is kept.
    void storeEncryptedThumbnail(const E2EEJSON& revision, std::stop_token stop = {});

    // The log of the client's refusals ("encryption").
    static const Logger& logger();

private:
    // createEncryptedItem without the rename that ends a clash.
    RemoteItem createNode(const std::string& name, const RemoteItem& parent, bool isDirectory,
                          const std::optional<std::filesystem::path>& contents, std::optional<Date> modified,
                          std::stop_token stop, const std::string& creator);
    // The "accountId" of the cached account; E2EEError::invalid without one.
    std::string cachedAccountId() const;
    // Sends one node record and merges its receipt into the state file;
    // the change shows over the snapshot at once (current: the node's
    // snapshot item before it; nullptr for a new node), or, for a folder
    // that was there before (its whole subtree moves with it), the next
    // refresh reloads.
    void sendNodeRecord(const E2EEJSON& keys, const E2EEJSON& record, const std::string& name, std::stop_token stop,
                        const E2EEJSON* current);
    // This device's own accepted changes shown over the snapshot, so that
    // recording one costs what it changed rather than a reload of the
    // library. Each opens its own record once (signature and decryption),
    // notes it as opened for the next snapshot, places the item under its
    // live parent and adds it to the own items; false (and the next
    // refresh reloads) when the item cannot be placed that way.
    bool showOwnNodeRecord(const E2EEJSON& keys, const E2EEJSON& record, const E2EEJSON* current);
    bool showOwnRevision(const E2EEJSON& keys, const E2EEJSON& manifest, const E2EEJSON& entry);
    bool showOwnItem(E2EEJSON item, const E2EEJSON& signedDrive, std::uint64_t write);
    // The live own item of the node while the snapshot it shows over is
    // not to be reloaded, as listings show it (shownItem); none otherwise.
    std::optional<RemoteItem> shownOwnItem(const E2EEJSON& nodeId) const;
    // Makes the next refresh reload, within the throttle window too.
    void invalidateSnapshot();
    // This device's own node records: each is noted (generation, parent,
    // name and the file revision the node shows with it, in the "Own"
    // folder beside the state file) before it is sent, so that a change
    // whose answer never arrived (the program ended, say) is still known for
    // this device's own when the service shows it. A later change based on
    // the state before it is then no conflict: it goes on top of this
    // device's own record, never over another device's. The revision tells
    // a refused revision of this device's from another device's revision
    // that took the same generation under the same name.
    void noteOwnNodeRecord(const E2EEJSON& recordValue, const std::string& name, const E2EEJSON& revisionId);
    std::filesystem::path ownRecordsFile(const E2EEJSON& nodeId) const;
    // Whether the live node (a snapshot item) is at a record this device sent.
    bool isOwnNodeRecord(const E2EEJSON& node) const;
    // Sends the node's next record (a snapshot item's), where it is under its
    // name, removed or (a removed folder brought back, with what another
    // device put in it meanwhile) live again; returns it.
    // E2EEVersionConflict when another record of it came first.
    E2EEJSON sendRemovedFlag(const E2EEJSON& keys, const E2EEJSON& node, bool removed, std::stop_token stop);
    // After a folder's removal (`removal`, the record sent): what another
    // device put in the folder meanwhile, unseen here, brings the folder
    // back, and the removal ends as E2EEVersionConflict.
    void keepWhatCameMeanwhile(const E2EEJSON& keys, const E2EEJSON& removal, std::stop_token stop);

    // The cached account and snapshot items with the session's drive, as one
    // consistent view for the lookups.
    struct LookupView {
        E2EEJSON account;
        std::shared_ptr<const std::vector<E2EEJSON>> items;
        std::shared_ptr<const E2EENodeLookup::Index> index;  // over items
        std::optional<DriveSelection> drive;
        // This device's own items shown over items (see E2EEOwnItems).
        std::shared_ptr<const E2EEOwnItems> own;
        E2EENodeLookup lookup() const { return E2EENodeLookup(account, *items, drive, index.get(), own.get()); }
        // Every item shown (see E2EENodeLookup::forEachShownItem).
        template <typename Visit>
        void forEachItem(Visit&& visit) const {
            lookup().forEachShownItem(visit);
        }
    };
    LookupView lookupView() const;
    // The item of a live node as listings show it: under its own name, or
    // under the derived one (separateClashingNames) when a live sibling has
    // the very same name; its path goes through the names its folders show
    // under, so that no two items shown share one.
    static RemoteItem shownItem(const LookupView& view, const E2EEJSON& node, const std::string& accountId);
    // The name alone, among the node's live siblings.
    static std::string shownName(const LookupView& view, const E2EEJSON& node, const std::string& accountId);
    // Brings back this device's own items that a folder removed by another
    // device took along: records this device sent at the moment the folder
    // was removed elsewhere, which its remover never saw. Their removed
    // folders are made live again. Whether anything was brought back.
    bool keepStrandedOwnItems(const LookupView& view, std::stop_token stop);

    // Whether the key item of the session holds a key set of this account
    // ("accountId" equal; bytes that are no JSON are none). Read errors of
    // the secret store pass through.
    bool holdsUnlockedKeys(const std::string& sessionID, const E2EEJSON& accountId) const;
    // One GET of the account record and its checks (see loadAccount).
    E2EEJSON fetchAccount(const std::string& sessionID, std::stop_token stop, bool acceptNewKey);
    // loadAccount; with acceptNewKey a service public key that differs from
    // the pinned identity is let through (nothing is written to the pin), for
    // the unlock that may prove the new key.
    E2EEJSON loadAccount(std::stop_token stop, bool acceptNewKey);
    // ensureWritable for a new item, whose create was just asked whether
    // encryption is required (isEncryptionRequired loaded the account for
    // it): a load under way answers it too (checked as any load), else one
    // that begins after the call.
    E2EEJSON ensureWritableForCreate(std::stop_token stop);
    // loadPasskeys for a change based on an earlier listing (none: a plain
    // listing): the fresh account must pass verifyAccountReply against
    // `earlier` (for `login`)
    // before the list is asked for, so that a list signed by another key
    // shows as the identity change it is.
    PasskeySnapshot loadPasskeys(bool requireUnlocked, std::stop_token stop, const std::string& login,
                                 const E2EEJSON* earlier);
    // The opened manifest of a revision and its blob location (blobURL's checks).
    struct BlobLocation {
        E2EECrypto::File file;
        Url url;
    };
    BlobLocation locateBlob(const E2EEJSON& revision) const;
    // The "revisionId" of an opened manifest, for error texts.
    static std::string revisionIdOf(const E2EECrypto::File& file);
    // Inside a catch: rethrows a refusal of a revision's encrypted bytes (an
    // authentication failure, or E2EEError::invalid for a length or form the
    // manifest rules out) as CryptoError::revisionNotAuthentic naming it;
    // any other error unchanged.
    [[noreturn]] static void rethrowNamingRevision(const std::string& revisionId);
    // The live node of the item in the session's snapshot, when it shows
    // the item at its etag; nothing otherwise (no lookup error is thrown).
    std::optional<E2EEJSON> shownNode(const RemoteItem& item) const;
    // The stored thumbnails of a node in order, then generation.
    std::optional<Bytes> lookUpThumbnail(const std::vector<E2EEJSON>& entries, const E2EEJSON& node,
                                         std::stop_token stop);
    // A thumbnail made on the device for a live image or video node without
    // one (defined with the thumbnail generation): none for another type or
    // a mode other than "required" (without any request), or for content
    // that gives no preview. Its preview is rendered from ranged reads of
    // the node's blob (at most E2EEPreviewReader::kThumbnailBudget bytes),
    // sealed as a small "thumbnail.jpg" revision under "root", uploaded and
    // stored as the thumbnail of the node's revision; the JPEG is returned.
    // Each step is kept in a journal of the operation (session, account,
    // drive, node, revision) under "Pending", so an interrupted generation
    // goes on where it stopped; the folder goes once it is done. A source
    // with another current revision (or none) before the upload:
    // E2EEError::conflict; a changed session: E2EEError::sessionChanged; the
    // reader's, upload's and store's errors pass through.
    std::optional<Bytes> createEncryptedThumbnail(const E2EEJSON& node, std::stop_token stop);
    // A preview of at most maxSide pixels a side rendered on the device from
    // ranged reads of the node's current blob (at most
    // E2EEPreviewReader::kThumbnailBudget bytes, every segment
    // authenticated), kept in memory and never stored; none for content
    // without a preview. A changed session: E2EEError::sessionChanged; the
    // reader's errors pass through.
    std::optional<Bytes> renderEncryptedPreview(const E2EEJSON& node, int maxSide, std::stop_token stop);
    std::filesystem::path temporaryDirectory() const;
    // One attempt at one part of an upload: a fresh location, checked, and
    // the PUT of the part's `length` bytes from `offset` of the encrypted
    // file (defined with the uploads).
    void sendPart(const std::string& uploadId, std::int64_t number, std::int64_t offset, std::int64_t length,
                  const std::filesystem::path& encryptedFile, const std::string& sessionID,
                  std::stop_token stop) const;
    // Every part of the encrypted file, in order, each with kPartAttempts
    // attempts (defined with the uploads).
    void sendParts(const std::string& uploadId, std::int64_t partSize, std::int64_t partCount,
                   std::int64_t ciphertextLength, const std::filesystem::path& encryptedFile,
                   const std::string& sessionID, std::stop_token stop) const;
    // Asks for the completion until the service says "complete" (true) or
    // that parts are missing (false; defined with the uploads).
    bool requestCompletion(const std::string& uploadId, std::stop_token stop) const;
    // One shared thumbnail lookup (defined with the downloads).
    struct ThumbnailTask;
    // refreshSnapshot for a change that loaded the account at its start
    // (ensureWritable): the refresh goes on from that load, and one that
    // finds the snapshot fresh sends nothing. Its listings, if read, are
    // checked against the account that load accepted.
    void refreshLoaded(bool force, std::stop_token stop);
    // One call of commitEncryptedFile (defined with it).
    class FileCommit;
    // commitEncryptedFile inside a change that took `keys` from
    // ensureWritable at its start, in session `sessionID` (taken before the
    // keys): the admission takes them as they are.
    RemoteItem commitWithKeys(const std::string& sessionID, const E2EEJSON& keys,
                              const std::filesystem::path& contents, const std::string& name,
                              const E2EEJSON& parentId, const std::optional<E2EEJSON>& existingNode,
                              std::optional<Date> modified, const std::optional<std::string>& baseVersion,
                              bool allowNewRevision, std::stop_token stop, const std::string& creator = {});

    // One run of the listings, the snapshot build and the state file check
    // for the session, installing the snapshot (see refreshSnapshot).
    void readSnapshot(const std::string& sessionID, std::stop_token stop);
    // Logs a refused library once at error level, until the refusal or the
    // listings change (then at debug level).
    void logRefusal(const std::string& refusal, const std::vector<E2EEJSON>& files,
                    const std::vector<E2EEJSON>& nodes) const;

    const Services services_;
    E2EEStateFile stateFile_;
    // Bounds the part PUTs under way (kPartsAtOnce).
    mutable ConcurrencyLimit partsAtOnce_{kPartsAtOnce};
    // The records the last snapshot opened, which the next one need not
    // open again.
    E2EELibrary::RecordCache openedRecords_;
    // The pages the last listings read, by request path: the SHA-256 of
    // each reply's body and the reply parsed. A page that comes back with
    // the same bytes is not parsed again (and its records, being the very
    // values checked before, compare at once).
    struct ListedPage {
        std::string digest;
        E2EEJSON reply;
    };
    mutable std::mutex ownRecordsMutex_;  // one writer of the "Own" notes at a time; nothing else is taken under it
    mutable std::mutex pagesMutex_;  // guards listedPages_; nothing else is taken under it
    mutable std::map<std::string, ListedPage> listedPages_;

    // Guards the fields below. Held only for reading or changing them:
    // never across a request, a secret-store or file access or the snapshot
    // build, and nothing else is locked under it.
    mutable std::mutex mutex_;
    // The last refusal of the library logged, with a digest of its listings.
    mutable std::string lastRefusal_;
    // The per-session cache: the last accepted account record, the snapshot
    // items and when they were loaded (monotonic seconds), and the session
    // they belong to.
    E2EEJSON account_;
    std::shared_ptr<const std::vector<E2EEJSON>> items_;
    std::shared_ptr<const E2EENodeLookup::Index> itemsIndex_;  // built over items_, replaced with it
    // This device's own changes accepted after items_'s listings were read.
    std::shared_ptr<const E2EEOwnItems> ownItems_ = std::make_shared<const E2EEOwnItems>();
    double loadedAt_ = -std::numeric_limits<double>::infinity();
    // When the session's first snapshot read began (milliseconds since
    // 1970; 0 before): the time of folders in a library without file times.
    std::int64_t firstReadAt_ = 0;
    std::string ownerSession_;
    // The digests of the last key set and key record that passed
    // verifyKeyRecord (see unlockedKeyRecord).
    mutable std::string checkedKeys_;
    // Counts the invalidations of the snapshot (a new session, an own
    // change): a refresh that began before one does not mark itself fresh.
    std::uint64_t invalidations_ = 0;
    // The thumbnail lookups in progress, by session identifier + ":" +
    // revision identifier; an entry lives while its first caller runs it.
    std::map<std::string, std::shared_ptr<ThumbnailTask>> thumbnailTasks_;
    // The operation keys of the commits in progress.
    std::set<std::string> activeUploads_;
    // The records (node id + ":" + generation) of items below a removed
    // folder that keepStrandedOwnItems has looked at: each is looked at once.
    std::set<std::string> strandedLookedAt_;
    // The snapshot items keepStrandedOwnItems last looked through (held
    // weakly: the snapshot goes when it is replaced).
    std::weak_ptr<const std::vector<E2EEJSON>> strandedScanned_;
    // The snapshot refreshes and the account loads, one at a time each and
    // shared by the calls made meanwhile (see refreshSnapshot and
    // loadAccount), by session.
    SharedRun<void> refreshes_;
    SharedRun<E2EEJSON> accountLoads_;
};

}  // namespace nimbuscrate
