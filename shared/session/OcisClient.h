#pragma once

#include <atomic>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Date.h"
#include "platform/core/Url.h"
#include "platform/http/HttpRequest.h"
#include "platform/http/HttpTransport.h"
#include "platform/tasks/ConcurrencyLimit.h"
#include "platform/log/Logger.h"
#include "shared/session/DesktopError.h"
#include "shared/session/DriveSelection.h"
#include "shared/session/EncryptedDriveService.h"
#include "shared/session/KeychainStore.h"
#include "shared/session/MappingStore.h"
#include "shared/session/RemoteItem.h"
#include "shared/session/TokenProvider.h"
#include "shared/session/UploadActivityStore.h"
#include "shared/session/WebDAVParser.h"

namespace nimbuscrate {

// The file-server client of the signed-in user: drive discovery over the
// Graph interface and the WebDAV requests under the selected drive's root.
// It keeps no mutable state: the session, the drive and the token are read
// again for every request, so a rediscovered root or a refreshed token takes
// effect with the next request. Calls block the calling thread; any number
// may run at once.
class OcisClient {
public:
    static constexpr const char* kUserAgent = "Nimbuscrate-macOS/1.1";
    static constexpr const char* kOwnCloudNamespace = "http://owncloud.org/ns";
    // Idle time-outs (the transport waits through 60 s of silence at most,
    // whatever is asked for).
    static constexpr double kWebDAVTimeoutSeconds = 120;
    static constexpr double kProbeTimeoutSeconds = 20;
    static constexpr double kDrivesTimeoutSeconds = 60;
    static constexpr double kThumbnailTimeoutSeconds = 30;
    // Reply caps: a longer reply fails while it arrives.
    static constexpr std::uint64_t kMaxReplyBytes = 256ull * 1024 * 1024;
    static constexpr std::uint64_t kMaxDrivesReplyBytes = 8ull * 1024 * 1024;
    static constexpr std::uint64_t kMaxProbeReplyBytes = 1024 * 1024;
    // Bytes of an error reply kept in DesktopError::server.
    static constexpr std::size_t kErrorMessageBytes = 2048;

    // The Graph drives reply.
    struct DrivesResponse {
        struct Drive {
            std::string id;
            std::string name;
            std::optional<std::string> driveType;
            Url webDavUrl;  // "root"."webDavUrl"
        };
        std::vector<Drive> value;

        // Throws ReplyDecodingError for a missing key, a wrong type or a
        // "webDavUrl" that is not an absolute URL; unknown keys are ignored.
        static DrivesResponse decode(const Bytes& body);
    };

    // What the client works with besides the session store and the token
    // provider; an empty field means the process-wide one.
    struct Services {
        std::shared_ptr<EncryptedDriveService> encryption;
        HttpTransport* transport = nullptr;
        MappingStore* mapping = nullptr;
        std::shared_ptr<UploadActivityStore> uploads;
    };

    OcisClient(KeychainStore store, TokenProvider& tokens);
    OcisClient(KeychainStore store, TokenProvider& tokens, Services services);
    OcisClient(const OcisClient&) = delete;
    OcisClient& operator=(const OcisClient&) = delete;

    // The process-wide client over the session store, the shared token
    // provider and the process's encryption service.
    static OcisClient& shared();

    // ---- Request core ----

    // Whether the last component of a path is the storage name of an
    // encrypted blob (two hexadecimal UUIDs joined by "-", then ".nbenc",
    // any case). Such paths belong to the encryption client only.
    static bool isEncryptedBlobPath(std::string_view path);

    // The body of every PROPFIND of this client.
    static const Bytes& propfindBody();

    // "X-OC-MTIME": whole seconds since 1970 (rounded down); nothing without
    // a date or for one that is not finite or out of 64-bit range.
    static std::optional<std::string> mtimeHeaderValue(std::optional<Date> date);

    // 2xx passes; any other status is DesktopError::server with the first
    // 2048 bytes of the body (or of the downloaded file) as text.
    static void validateResponse(const HttpResponse& response);
    static void validateDownloadResponse(const HttpResponse& response, const std::filesystem::path& file);

    // The absolute URL of a server path under the saved drive's WebDAV root.
    // DesktopError::noNimbuscrateSpace without a session or drive, or when
    // the saved root is not https; a path with a ".." piece is refused
    // (DesktopError::invalidResponse), so no request can leave the drive root.
    Url remoteURL(std::string_view path) const;

    // An authorised request for one server path: the blob check and the
    // refusal of a saved root that is not https (both before any token), the
    // token, the encryption-policy gate for write methods, the URL.
    HttpRequest makeRequest(const std::string& method, std::string_view path, std::stop_token stop = {});

    // makeRequest, then the headers and the body (a body sets "Content-Type"
    // to "application/xml; charset=utf-8"), then the validated reply body.
    Bytes send(const std::string& method, std::string_view path, const HttpHeaders& headers,
               const std::optional<Bytes>& body, std::stop_token stop = {});

    // ---- Drive discovery ----

    // Lists the drives, drops personal ones, tries those named after the
    // product first and returns the first whose WebDAV root answers.
    DriveSelection discoverDrive(std::stop_token stop = {});
    // Depth-0 PROPFIND of a candidate root: true for a 2xx reply. Never
    // throws except CancellationError; failures are logged.
    bool probeWebDAVRoot(const Url& root, const std::string& token, std::stop_token stop = {});
    // Discovers again and saves the drive into the stored session, under the
    // secret store's item lock, unless the session was replaced meanwhile.
    DriveSelection refreshWebDAVEndpoint(std::stop_token stop = {});

    // Stable: drives whose name contains "Nimbuscrate" (any case) first.
    static std::vector<DrivesResponse::Drive> sortDrives(std::vector<DrivesResponse::Drive> drives);
    // The WebDAV roots to probe for a drive, in order, without duplicates.
    static std::vector<Url> candidateRoots(const DrivesResponse::Drive& drive);

    static HttpRequest makeDrivesRequest(const std::string& token);
    static HttpRequest makeProbeRequest(const Url& root, const std::string& token);

    // ---- Folder listing and item fetch ----

    // The children of a folder: the encrypted ones first (at the root and in
    // encrypted folders), then the plain WebDAV ones. A 404 on the root leads
    // to one rediscovery of the drive and one more attempt. Names that differ
    // only by case or Unicode form are all listed (and logged); the same name
    // twice is shown under a derived name (see separateClashingNames).
    std::vector<RemoteItem> listItems(const RemoteItem& container, std::stop_token stop = {});
    // The plain children by one depth-1 PROPFIND, parsed while the reply arrives.
    std::vector<RemoteItem> fetchChildren(const RemoteItem& container, std::stop_token stop = {});
    // One item by one depth-0 PROPFIND; parentID is written into the result as given.
    RemoteItem fetchItem(const std::string& path, const std::string& parentID, std::stop_token stop = {});

    // A whole multistatus reply; the parser's error, or DesktopError::invalidResponse.
    static std::vector<WebDAVResponse> parseMultistatus(const Bytes& body);
    // The server path of a reply entry below the saved drive's WebDAV root, normalised.
    std::string relativePath(std::string_view href) const;
    // Same, with the root path (percent-decoded, empty for none) already known.
    static std::string relativePath(std::string_view href, std::string_view rootPath);

    // The identifiers and paths one listing has seen.
    struct ListingState {
        std::set<std::string> identifiers;
        std::set<std::string> paths;
    };
    // One entry of a listing of `container` (whose normalised path is `base`)
    // as an item, or nothing when a skip rule drops it.
    static std::optional<RemoteItem> convertResponse(const WebDAVResponse& entry, const RemoteItem& container,
                                                     const std::string& base, std::string_view rootPath,
                                                     ListingState& state);

    // ---- Transfers, moves and deletes ----

    // The contents in a new private folder of its own inside `folder`
    // (created when missing, mode 0700; empty: the system's temporary
    // directory), named after the item; nothing of the contents is written
    // anywhere else. `completed` runs on success.
    std::filesystem::path downloadFile(const RemoteItem& item, const std::filesystem::path& folder,
                                       const std::function<void()>& completed = {}, std::stop_token stop = {});
    // PNG bytes of the item's thumbnail, at most maxSide pixels a side, from
    // the media service; an encrypted item's JPEG from the encryption client
    // (or nothing).
    std::optional<Bytes> fetchThumbnail(const RemoteItem& item, int maxSide, std::stop_token stop = {});
    // PUT of a local file with "X-OC-MTIME" when a date is given; createOnly
    // adds "If-None-Match: *" so an existing file is never replaced, and
    // ifMatch (when it is a version tag: see conditionalEtag) the server's
    // condition (addVersionCondition), so that only that version is
    // replaced (412 otherwise). The
    // server's description of the file is recorded and returned. At most
    // kUploadsAtOnce of a client's PUTs are under way at once; the others
    // wait for one to end (a stop request ends the wait).
    RemoteItem uploadFile(const std::filesystem::path& file, const std::string& path,
                          std::optional<Date> modificationDate, bool createOnly = false, std::stop_token stop = {},
                          const std::string& ifMatch = {});
    // A new folder; never taken for one already there: 405 when anything is
    // at the path.
    void createFolder(const std::string& path, std::stop_token stop = {});
    // A new empty file; never replaces anything: 412 when a file is at the
    // path, 405 when a folder is.
    void createEmptyFile(const std::string& path, std::stop_token stop = {});

    // Some servers without file ids take no notice of conditions ("If-None-
    // Match: *" replaces what is there, MKCOL of an existing folder passes).
    // Once a server has shown that it gives no file ids, the first create
    // asks it once, with a MKCOL under a hidden name carrying an "If-Match"
    // that no item can satisfy: a server that makes the folder anyway ignores
    // conditions (the folder is removed again). Creates on such a server go up
    // under a hidden name ("._" first, so no listing shows it) and then take
    // their name with a MOVE ("Overwrite: F"), which every server keeps.
    static constexpr const char* kHiddenNamePrefix = "._nimbuscrate-";

    // MOVE to name inside parent, never replacing an existing target, and
    // with ifMatch (a version tag) only at that version (412 either way). A name
    // that is not one safe path component, or that listings hide (a "._"
    // prefix, an encrypted blob's storage name), is refused before any
    // request with DesktopError::invalidResponse.
    RemoteItem moveItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                        std::stop_token stop = {}, const std::string& ifMatch = {});
    // DELETE; the item's rows (and its direct children's) leave the mapping
    // database. A file's DELETE is held to its etag (when that is a version
    // tag: addVersionCondition), so another version is never deleted (412). A
    // folder's etag moves with every change inside it, this device's own
    // too, so a folder is held against what this device has listed instead:
    // when any item below it, at any depth, has no row in the mapping
    // database (or a file's row is of another version), nothing is sent and
    // the deletion fails as the server's 412 would
    // (DesktopError::server(412, kUnseenItemsMessage)).
    void deleteItem(const RemoteItem& item, std::stop_token stop = {});
    static constexpr const char* kUnseenItemsMessage =
        "The folder holds items this device has not listed yet.";
    static constexpr const char* kChangedMessage = "The item changed on the server.";
    // Before a conditional change no header holds (addVersionCondition): the
    // item's version on the server now (a depth-0 PROPFIND), which must be
    // `etag`, else
    // DesktopError::server(412, kChangedMessage) as the server would answer
    // (a file that is gone: the PROPFIND's 404). Tags compare without their
    // weakness (one version's tag turns from weak to strong on Apache). A
    // server that keeps conditions checks again as it writes; one that
    // ignores them is held to the version here, up to the moment of the write.
    void requireVersion(const std::string& path, const std::string& etag, std::stop_token stop);
    // The etag a change can be made conditional on: none (empty) when it is
    // empty or one the client made up ("path:..."), which no server knows.
    static std::string conditionalEtag(const std::string& etag);
    // How many items below a folder, at any depth, the mapping database
    // holds no row of (or, for a file, a row of another version).
    // Whether the item is still at its path on the server (a listing may
    // show an item whose removal was answered meanwhile).
    bool stillThere(const RemoteItem& item, std::stop_token stop);
    std::size_t unseenBelow(const RemoteItem& folder, std::stop_token stop);
    // Removes a folder (sends DELETE) held to its version as it was before
    // its contents were looked at; a folder holding items this device never
    // listed is refused (412, kUnseenItemsMessage). `headers` receives the
    // condition sent.
    void deleteFolderHeldToItsVersion(const RemoteItem& folder, HttpHeaders& headers, std::stop_token stop);

    // The thumbnail request of a plain item in a drive, for at most maxSide
    // pixels a side.
    static HttpRequest makeThumbnailRequest(const RemoteItem& item, const std::string& driveID,
                                            const std::string& token, int maxSide);
    // Largest thumbnail accepted, in pixels; larger ones are refused unread.
    static constexpr std::uint64_t kMaxThumbnailPixels = 4096ull * 4096ull;
    static constexpr std::uint64_t kMaxThumbnailReplyBytes = 32ull * 1024 * 1024;

    static const Logger& networkLogger();
    static const Logger& thumbnailLogger();
    // The file contents a client sends at once, however many items the
    // system sends side by side: a few connections carry the bytes.
    static constexpr std::size_t kUploadsAtOnce = 16;

private:
    // A saved root that is not https is logged and refused
    // (DesktopError::noNimbuscrateSpace, as a root that cannot be used).
    static void requireHttpsRoot(const DriveSelection& drive);

    std::vector<WebDAVResponse> propfind(const std::string& path, const char* depth, std::stop_token stop);

    // Whether the saved drive's server takes no notice of conditions (asked
    // once per root, only of a server known to give no file ids).
    bool ignoresConditions(std::stop_token stop);
    void noteFileIds(const std::vector<WebDAVResponse>& entries);
    // Whether the saved root's server was seen to give no file ids, in a
    // listing or in the identifier the store keeps for the item at `path`.
    bool withoutFileIds(const std::string& path);
    // What a conditional change risks: the item's contents (a PUT, a
    // DELETE) or only its place (a MOVE keeps whatever version it meets).
    enum class ChangeOf { contents, place };
    // Holds a change of the item at `path` to the version `etag` (nothing
    // when conditionalEtag gives none) by the header the server keeps, put
    // into `headers`; where no header holds it, its version now is asked
    // first (requireVersion: the server is held to it up to the moment of
    // the change, a window of one round trip):
    //   - file ids: "If-Match"; none for a weak tag, which never matches.
    //     Whether such a server keeps it cannot be asked, so a change of
    //     contents is also checked first;
    //   - no file ids, conditions kept (Apache): a tagged "If:" list naming
    //     the path, as Apache's "If-Match" meets a weak tag for a second
    //     after each write and refuses every change of a file just written,
    //     while its "If:" lists compare the tag itself;
    //   - conditions ignored (rclone, which also refuses every "If:" tag):
    //     none, checked first.
    void addVersionCondition(HttpHeaders& headers, const std::string& path, const std::string& etag, ChangeOf change,
                             std::stop_token stop);
    // Whether a change failed for its item being gone: the server's 404, or
    // its 412 for a `condition` (not empty) on a path that holds nothing now
    // (the item gone, not changed; looked up again to tell).
    bool meansGone(const DesktopError& error, const HttpHeaders& condition, const std::string& path,
                       std::stop_token stop);
    // Makes the item under a hidden name in the target's folder with
    // `make`, then moves it to the path without replacing anything; the
    // hidden item goes again when that fails.
    void createUnderHiddenName(const std::string& path, const std::function<void(const std::string&)>& make,
                               std::stop_token stop);
    // A refused create whose answer does not say that a folder is in the way
    // (Apache answers a PUT onto a folder 409, rclone 404; a MOVE answers 412
    // for anything): throws 405 when a folder is at the path, else returns.
    void refuseFolderInTheWay(const std::string& path, const DesktopError& error, bool byMove, std::stop_token stop);
    std::string savedRootPath() const;
    std::string savedRoot() const;

    KeychainStore store_;
    TokenProvider& tokens_;
    Services services_;
    ConcurrencyLimit uploadsAtOnce_{kUploadsAtOnce};
    // A server that keeps its own modification times is told once.
    std::atomic<bool> ownTimesTold_{false};
    // What the saved root's server was seen to do (see kHiddenNamePrefix).
    struct ServerTraits {
        std::string root;
        bool withoutFileIds = false;
        std::optional<bool> ignoresConditions;
    };
    std::mutex traitsMutex_;
    ServerTraits traits_;

    std::shared_ptr<EncryptedDriveService> encryption() const;
    HttpTransport& transport() const;
    MappingStore& mapping() const;
    const std::shared_ptr<UploadActivityStore>& uploads() const;
};

}  // namespace nimbuscrate
