#include "shared/session/OcisClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/core/CancellationError.h"
#include "platform/core/DataPaths.h"
#include "platform/core/Random.h"
#include "platform/core/UnicodeText.h"
#include "platform/fileprovider/Identifiers.h"
#include "platform/imaging/ImageTranscoder.h"
#include "platform/http/ReplyDecodingError.h"
#include "platform/http/TextDecoding.h"
#include "platform/http/TransportError.h"
#include "platform/http/UrlBuilding.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/ClashingNames.h"
#include "shared/session/DesktopError.h"
#include "shared/session/RemotePath.h"
#include "shared/session/ServiceEndpoints.h"

namespace nimbuscrate {

namespace {

bool isReadMethod(const std::string& method) {
    std::string upper = method;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "GET" || upper == "HEAD" || upper == "OPTIONS" || upper == "PROPFIND" || upper == "REPORT";
}

std::vector<std::string> pathPieces(std::string_view normalized) {
    std::vector<std::string> pieces;
    std::size_t start = 1;
    while (start < normalized.size()) {
        std::size_t end = normalized.find('/', start);
        if (end == std::string_view::npos) end = normalized.size();
        pieces.emplace_back(normalized.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string hostOrUnknown(const Url& url) { return url.host().empty() ? std::string("unknown") : url.host(); }

const std::string& requireString(const nlohmann::json& object, const char* key, const char* where) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        throw ReplyDecodingError(std::string("The drives reply has no string \"") + key + "\" in " + where + ".");
    }
    return found->get_ref<const std::string&>();
}

}  // namespace

OcisClient::OcisClient(KeychainStore store, TokenProvider& tokens) : OcisClient(std::move(store), tokens, Services()) {}

OcisClient::OcisClient(KeychainStore store, TokenProvider& tokens, Services services)
    : store_(std::move(store)), tokens_(tokens), services_(std::move(services)) {}

OcisClient& OcisClient::shared() {
    static OcisClient client(KeychainStore::session(), TokenProvider::shared());
    return client;
}

const Logger& OcisClient::networkLogger() {
    static const Logger logger("app.nimbuscrate.fileprovider", "network");
    return logger;
}

const Logger& OcisClient::thumbnailLogger() {
    static const Logger logger("app.nimbuscrate.fileprovider", "thumbnails");
    return logger;
}

std::shared_ptr<EncryptedDriveService> OcisClient::encryption() const {
    return services_.encryption ? services_.encryption : EncryptedDriveService::shared();
}

HttpTransport& OcisClient::transport() const {
    return services_.transport ? *services_.transport : HttpTransport::shared();
}

MappingStore& OcisClient::mapping() const { return services_.mapping ? *services_.mapping : MappingStore::shared(); }

const std::shared_ptr<UploadActivityStore>& OcisClient::uploads() const {
    return services_.uploads ? services_.uploads : UploadActivityStore::shared();
}

// ---- Request core ----

bool OcisClient::isEncryptedBlobPath(std::string_view path) {
    // The last component is "<UUID>-<UUID>.nbenc", hex digits in any case
    // (checked for every listed item, so without a regular expression).
    static constexpr std::string_view kShape =
        "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.nbenc";
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        if (kShape[i] == 'x' ? !std::isxdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
    }
    return true;
}

const Bytes& OcisClient::propfindBody() {
    static const Bytes body = bytesOf(
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") + "<d:propfind xmlns:d=\"DAV:\" xmlns:oc=\"" +
        kOwnCloudNamespace + "\">\n" +
        "  <d:prop><d:displayname/><d:getetag/><d:getcontentlength/><d:getlastmodified/><d:getcontenttype/>"
        "<d:resourcetype/><oc:fileid/></d:prop>\n" +
        "</d:propfind>");
    return body;
}

std::optional<std::string> OcisClient::mtimeHeaderValue(std::optional<Date> date) {
    if (!date) return std::nullopt;
    const double seconds = date->unixSeconds();
    if (!std::isfinite(seconds)) return std::nullopt;
    const double whole = std::floor(seconds);
    // Outside the signed 64-bit range no header is sent.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
    return std::to_string(static_cast<std::int64_t>(whole));
}

void OcisClient::validateResponse(const HttpResponse& response) {
    if (response.status <= 0) throw DesktopError::invalidResponse();
    if (response.status >= 200 && response.status <= 299) return;
    throw DesktopError::server(response.status, decodeUTF8Lossy(response.body, kErrorMessageBytes));
}

void OcisClient::validateDownloadResponse(const HttpResponse& response, const std::filesystem::path& file) {
    if (response.status <= 0) throw DesktopError::invalidResponse();
    if (response.status >= 200 && response.status <= 299) return;
    std::string message;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[kErrorMessageBytes];
        std::size_t filled = 0;
        bool failed = false;
        while (filled < sizeof buffer) {
            const ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (!failed) message = decodeUTF8Lossy(std::string_view(buffer, filled));
    }
    throw DesktopError::server(response.status, message);
}

void OcisClient::requireHttpsRoot(const DriveSelection& drive) {
    if (drive.webDAVURL.scheme() == "https") return;
    networkLogger().error("Saved WebDAV root host=" + hostOrUnknown(drive.webDAVURL) + " refused: not https");
    throw DesktopError::noNimbuscrateSpace();
}

Url OcisClient::remoteURL(std::string_view path) const {
    const std::optional<DesktopSession> session = store_.loadSession();
    if (!session || !session->drive) throw DesktopError::noNimbuscrateSpace();
    requireHttpsRoot(*session->drive);
    Url url = session->drive->webDAVURL;
    for (const std::string& piece : pathPieces(normalizeRemotePath(path))) {
        // ".." would be collapsed on the way and climb out of the drive root.
        if (piece == ".." || piece.find('\0') != std::string::npos) throw DesktopError::invalidResponse();
        url = appendingPathComponent(url, piece);
    }
    return url;
}

HttpRequest OcisClient::makeRequest(const std::string& method, std::string_view path, std::stop_token stop) {
    if (isEncryptedBlobPath(path)) throw DesktopError::encryptionRequired();
    // The bearer token never travels in clear: a saved root that is not
    // https is refused before a token is fetched (and perhaps refreshed).
    // Without a saved drive the token's own errors come first, as always.
    if (const std::optional<DesktopSession> session = store_.loadSession(); session && session->drive) {
        requireHttpsRoot(*session->drive);
    }
    const std::string token = tokens_.validAccessToken(stop);
    if (!isReadMethod(method)) {
        if (encryption()->isEncryptionRequired(stop)) throw DesktopError::encryptionRequired();
    }
    HttpRequest request(method, remoteURL(path));
    request.timeoutSeconds = kWebDAVTimeoutSeconds;
    request.redirects = RedirectPolicy::followHttps;
    request.maxReplyBytes = kMaxReplyBytes;
    request.headers.set("Authorization", "Bearer " + token);
    request.headers.set("User-Agent", kUserAgent);
    return request;
}

Bytes OcisClient::send(const std::string& method, std::string_view path, const HttpHeaders& headers,
                       const std::optional<Bytes>& body, std::stop_token stop) {
    HttpRequest request = makeRequest(method, path, stop);
    for (const auto& [name, value] : headers.fields()) request.headers.set(name, value);
    if (body) {
        request.body = *body;
        request.headers.set("Content-Type", "application/xml; charset=utf-8");
    }
    HttpResponse response = transport().send(request, stop);
    validateResponse(response);
    return std::move(response.body);
}

// ---- Drive discovery ----

OcisClient::DrivesResponse OcisClient::DrivesResponse::decode(const Bytes& body) {
    const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded()) throw ReplyDecodingError("The drives reply is not JSON.");
    if (!json.is_object()) throw ReplyDecodingError("The drives reply is not a JSON object.");
    const auto value = json.find("value");
    if (value == json.end() || !value->is_array()) throw ReplyDecodingError("The drives reply has no array \"value\".");
    DrivesResponse response;
    for (const nlohmann::json& entry : *value) {
        if (!entry.is_object()) throw ReplyDecodingError("A drive of the drives reply is not an object.");
        Drive drive;
        drive.id = requireString(entry, "id", "a drive");
        drive.name = requireString(entry, "name", "a drive");
        const auto type = entry.find("driveType");
        if (type != entry.end() && !type->is_null()) {
            if (!type->is_string()) throw ReplyDecodingError("A drive's \"driveType\" is not a string.");
            drive.driveType = type->get<std::string>();
        }
        const auto root = entry.find("root");
        if (root == entry.end() || !root->is_object()) throw ReplyDecodingError("A drive has no object \"root\".");
        const std::string& webDav = requireString(*root, "webDavUrl", "a drive's root");
        auto url = Url::parse(webDav);
        if (!url) throw ReplyDecodingError("A drive's \"webDavUrl\" is not a URL: " + webDav);
        drive.webDavUrl = *url;
        response.value.push_back(std::move(drive));
    }
    return response;
}

std::vector<OcisClient::DrivesResponse::Drive> OcisClient::sortDrives(std::vector<DrivesResponse::Drive> drives) {
    static const std::string word = nameClashKey("Nimbuscrate");
    std::stable_partition(drives.begin(), drives.end(), [](const DrivesResponse::Drive& drive) {
        return nameClashKey(drive.name).find(word) != std::string::npos;
    });
    return drives;
}

std::vector<Url> OcisClient::candidateRoots(const DrivesResponse::Drive& drive) {
    std::vector<Url> candidates{drive.webDavUrl};
    Url fallback = appendingPathComponent(webAppURL(), "dav", true);
    fallback = appendingPathComponent(fallback, "spaces", true);
    fallback = appendingPathComponent(fallback, drive.id, true);
    if (!(fallback == candidates.front())) candidates.push_back(fallback);
    return candidates;
}

HttpRequest OcisClient::makeDrivesRequest(const std::string& token) {
    HttpRequest request("GET", appendingPathComponent(webAppURL(), "graph/v1.0/me/drives"));
    request.timeoutSeconds = kDrivesTimeoutSeconds;
    request.maxReplyBytes = kMaxDrivesReplyBytes;
    request.headers.set("Authorization", "Bearer " + token);
    return request;
}

HttpRequest OcisClient::makeProbeRequest(const Url& root, const std::string& token) {
    HttpRequest request("PROPFIND", root);
    request.timeoutSeconds = kProbeTimeoutSeconds;
    request.maxReplyBytes = kMaxProbeReplyBytes;
    request.body = propfindBody();
    request.headers.set("Depth", "0");
    request.headers.set("Content-Type", "application/xml; charset=utf-8");
    request.headers.set("Authorization", "Bearer " + token);
    request.headers.set("User-Agent", kUserAgent);
    return request;
}

bool OcisClient::probeWebDAVRoot(const Url& root, const std::string& token, std::stop_token stop) {
    HttpResponse response;
    try {
        response = transport().send(makeProbeRequest(root, token), stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        networkLogger().error("WebDAV probe host=" + hostOrUnknown(root) + " failed: " + error.what());
        return false;
    }
    if (response.status <= 0) return false;
    networkLogger().info("WebDAV probe host=" + hostOrUnknown(root) + " status=" + std::to_string(response.status));
    return response.status >= 200 && response.status <= 299;
}

DriveSelection OcisClient::discoverDrive(std::stop_token stop) {
    const std::string token = tokens_.validAccessToken(stop);
    HttpResponse response = transport().send(makeDrivesRequest(token), stop);
    validateResponse(response);
    DrivesResponse drives = DrivesResponse::decode(response.body);

    std::erase_if(drives.value, [](const DrivesResponse::Drive& drive) { return drive.driveType == "personal"; });
    const std::vector<DrivesResponse::Drive> ranked = sortDrives(std::move(drives.value));
    if (ranked.empty()) throw DesktopError::noNimbuscrateSpace();

    for (const DrivesResponse::Drive& drive : ranked) {
        for (const Url& candidate : candidateRoots(drive)) {
            // The bearer token never travels in clear.
            if (candidate.scheme() != "https") {
                networkLogger().error("WebDAV candidate host=" + hostOrUnknown(candidate) + " skipped: not https");
                continue;
            }
            if (probeWebDAVRoot(candidate, token, stop)) return DriveSelection{drive.id, drive.name, candidate};
        }
    }
    throw DesktopError::noNimbuscrateSpace();
}

DriveSelection OcisClient::refreshWebDAVEndpoint(std::stop_token stop) {
    const std::optional<DesktopSession> first = store_.loadSession();
    if (!first) throw DesktopError::notAuthenticated();

    const DriveSelection drive = discoverDrive(stop);

    {
        // Read-compare-save under the item lock, so a token refresh of the
        // other program cannot be overwritten by this save.
        const auto itemLock = store_.lock();
        std::optional<DesktopSession> current = store_.loadSession();
        if (!current || current->sessionID != first->sessionID) throw E2EEError::sessionChanged();
        current->drive = drive;
        store_.save(bytesOf(current->toJSON()));
    }
    networkLogger().info("Persisted refreshed WebDAV endpoint host=" + hostOrUnknown(drive.webDAVURL));
    return drive;
}

// ---- Folder listing and item fetch ----

namespace {

bool isEncryptedID(std::string_view id) { return id.starts_with("e2ee:"); }

std::string lastComponent(std::string_view normalized) {
    const std::size_t slash = normalized.rfind('/');
    return std::string(slash == std::string_view::npos ? normalized : normalized.substr(slash + 1));
}

std::string parentOf(std::string_view normalized) {
    const std::size_t slash = normalized.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return normalizeRemotePath(normalized.substr(0, slash));
}

// The version an entity tag names. A weak tag ("W/" before the quote, as
// Apache gives a file written within the last second) names the same version
// as the strong tag the server gives for it later: both read the same, so an
// unchanged file never looks changed.
std::string versionTag(std::string_view etag) {
    if (etag.starts_with("W/")) etag.remove_prefix(2);
    while (etag.starts_with('"')) etag.remove_prefix(1);
    return std::string(etag);
}

// A server that does not keep the modification time it is sent gives its own
// (the upload's) instead. The client's store keeps the time the program set
// (uploadFile records it); an item whose version and size are still the
// stored row's shows that time.
void keepStoredTime(RemoteItem& item, const std::optional<RemoteItem>& stored) {
    if (!stored || item.isDirectory || stored->isDirectory) return;
    if (stored->etag == item.etag && stored->size == item.size) item.modifiedAt = stored->modifiedAt;
}

RemoteItem makeItem(const WebDAVResponse& entry, const std::string& id, const std::string& parentID,
                    const std::string& path, const std::string& name) {
    RemoteItem item;
    item.id = id;
    item.parentID = parentID;
    item.path = path;
    item.name = name;
    item.isDirectory = entry.isDirectory;
    item.size = entry.size;
    item.modifiedAt = entry.modifiedAt.value_or(Date::distantPast());
    item.etag = entry.etag.empty() ? "path:" + path : versionTag(entry.etag);
    item.contentType = entry.contentType;
    return item;
}

// Runs a function at scope exit.
template <typename F>
class Finally {
public:
    explicit Finally(F f) : f_(std::move(f)) {}
    ~Finally() { f_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F f_;
};

}  // namespace

std::vector<WebDAVResponse> OcisClient::parseMultistatus(const Bytes& body) {
    WebDAVParser parser;
    parser.feed(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    parser.finish();
    return parser.takeResponses();
}

std::string OcisClient::relativePath(std::string_view href, std::string_view rootPath) {
    const std::string decoded = percentDecoded(href).value_or(std::string(href));
    if (rootPath.empty()) return normalizeRemotePath(decoded);
    const std::size_t found = decoded.find(rootPath);
    if (found == std::string::npos) return normalizeRemotePath(decoded);
    return normalizeRemotePath(std::string_view(decoded).substr(found + rootPath.size()));
}

std::string OcisClient::savedRootPath() const {
    std::optional<DesktopSession> session;
    try {
        session = store_.loadSession();
    } catch (const std::exception&) {
        return {};
    }
    if (!session || !session->drive) return {};
    return percentDecoded(session->drive->webDAVURL.path()).value_or(std::string());
}

std::string OcisClient::relativePath(std::string_view href) const { return relativePath(href, savedRootPath()); }

std::optional<RemoteItem> OcisClient::convertResponse(const WebDAVResponse& entry, const RemoteItem& container,
                                                      const std::string& base, std::string_view rootPath,
                                                      ListingState& state) {
    std::string rel = relativePath(entry.href, rootPath);
    if (rel == base) return std::nullopt;
    const std::string prefix = base == "/" ? "/" : base + "/";
    if (!rel.starts_with(prefix)) return std::nullopt;
    // A file listed under the hidden name its create went up under, with the
    // name its move gave it as display name, is at that name: rclone lists a
    // file so for a moment after the move (its old path is gone by then).
    if (parentOf(rel) == base && lastComponent(rel).starts_with(kHiddenNamePrefix) &&
        isSafeItemName(entry.displayName) && !entry.displayName.starts_with("._")) {
        rel = prefix + entry.displayName;
    }
    // A path with NUL or ".." could never be addressed safely.
    if (!isSafeRemotePath(rel)) return std::nullopt;
    const std::string name = isSafeItemName(entry.displayName) ? entry.displayName : lastComponent(rel);
    if (parentOf(rel) != base) return std::nullopt;
    if (name.empty() || name == "." || name == ".." || name.starts_with("._")) return std::nullopt;
    if (!isSafeItemName(name)) return std::nullopt;
    if (isEncryptedBlobPath(rel)) return std::nullopt;
    const std::string id = entry.fileID.empty() ? "path:" + rel : entry.fileID;
    if (id == "root" || id == fp::kRootContainer || id == fp::kWorkingSet || id == fp::kTrashContainer) {
        return std::nullopt;
    }
    // A child that claims the folder's own identifier would replace the
    // folder's row when the listing is stored.
    if (id == container.id) return std::nullopt;
    if (!state.identifiers.insert(id).second) return std::nullopt;
    if (!state.paths.insert(rel).second) return std::nullopt;
    return makeItem(entry, id, container.id, rel, name);
}

std::vector<WebDAVResponse> OcisClient::propfind(const std::string& path, const char* depth, std::stop_token stop) {
    HttpRequest request = makeRequest("PROPFIND", path, stop);
    request.headers.set("Depth", depth);
    request.headers.set("Content-Type", "application/xml; charset=utf-8");
    request.body = propfindBody();

    // The reply is parsed as it arrives, so a large folder never sits in
    // memory as text; an error reply keeps only what its message needs.
    WebDAVParser parser;
    bool success = false;
    Bytes errorBody;
    const HttpResponse response = transport().stream(
        request, [&](long status, const HttpHeaders&) { success = status >= 200 && status <= 299; },
        [&](const std::uint8_t* data, std::size_t size) {
            if (success) {
                parser.feed(std::string_view(reinterpret_cast<const char*>(data), size));
            } else if (errorBody.size() < kErrorMessageBytes) {
                const std::size_t keep = std::min(size, kErrorMessageBytes - errorBody.size());
                errorBody.insert(errorBody.end(), data, data + keep);
            }
        },
        stop);
    HttpResponse validated = response;
    validated.body = std::move(errorBody);
    validateResponse(validated);
    parser.finish();
    std::vector<WebDAVResponse> entries = parser.takeResponses();
    noteFileIds(entries);
    return entries;
}

std::vector<RemoteItem> OcisClient::fetchChildren(const RemoteItem& container, std::stop_token stop) {
    const std::vector<WebDAVResponse> entries = propfind(container.path, "1", stop);
    const std::string base = normalizeRemotePath(container.path);
    const std::string rootPath = savedRootPath();
    ListingState state;
    std::vector<RemoteItem> children;
    for (const WebDAVResponse& entry : entries) {
        if (auto item = convertResponse(entry, container, base, rootPath, state)) children.push_back(std::move(*item));
    }
    if (!children.empty()) {
        std::map<std::string, RemoteItem> stored;
        for (RemoteItem& row : mapping().rows("SELECT * FROM items WHERE parent_id=?", {container.id})) {
            stored.emplace(row.id, std::move(row));
        }
        for (RemoteItem& child : children) {
            if (auto found = stored.find(child.id); found != stored.end()) keepStoredTime(child, found->second);
        }
    }
    return children;
}

std::vector<RemoteItem> OcisClient::listItems(const RemoteItem& container, std::stop_token stop) {
    std::vector<RemoteItem> plain;
    if (!isEncryptedID(container.id)) {
        try {
            plain = fetchChildren(container, stop);
        } catch (const DesktopError& error) {
            if (error.kind() != DesktopError::Kind::server || error.status() != 404 ||
                normalizeRemotePath(container.path) != "/") {
                throw;
            }
            networkLogger().notice("Saved WebDAV root returned 404; rediscovering the active space");
            refreshWebDAVEndpoint(stop);
            plain = fetchChildren(container, stop);
        }
    }

    std::vector<RemoteItem> result;
    if (container.id == "root" || isEncryptedID(container.id)) {
        result = encryption()->listEncryptedChildren(container, stop);
    }
    result.insert(result.end(), std::make_move_iterator(plain.begin()), std::make_move_iterator(plain.end()));

    // A folder of the drive tells names apart byte for byte: names that
    // differ only by case or Unicode form are different items, and all of
    // them are listed (the clash is logged, as some programs take them for
    // one). The very same name twice (the root's merge of encrypted and
    // plain children can produce it) is shown under a derived name, the
    // same on every device, never a failed listing.
    separateClashingNames(result);
    std::map<std::string, std::string_view> keys;
    for (const RemoteItem& item : result) {
        auto [seen, fresh] = keys.emplace(nameClashKey(item.name), item.name);
        if (!fresh) {
            networkLogger().notice("Names in " + normalizeRemotePath(container.path) +
                                   " differ only by case or Unicode form: \"" + std::string(seen->second) +
                                   "\" and \"" + item.name + "\"");
        }
    }
    return result;
}

RemoteItem OcisClient::fetchItem(const std::string& path, const std::string& parentID, std::stop_token stop) {
    const std::vector<WebDAVResponse> entries = propfind(path, "0", stop);
    if (entries.empty()) throw DesktopError::invalidResponse();
    const WebDAVResponse& entry = entries.front();
    const std::string p = normalizeRemotePath(path);
    const std::string id = entry.fileID.empty() ? "path:" + p : entry.fileID;
    const std::string name = isSafeItemName(entry.displayName) ? entry.displayName : lastComponent(p);
    RemoteItem item = makeItem(entry, id, parentID, p, name);
    keepStoredTime(item, mapping().item(item.id));
    return item;
}

// ---- Transfers, moves and deletes ----

std::filesystem::path OcisClient::downloadFile(const RemoteItem& item, const std::filesystem::path& folder,
                                               const std::function<void()>& completed, std::stop_token stop) {
    if (isEncryptedID(item.id)) {
        std::filesystem::path file = encryption()->downloadEncryptedFile(item, folder, stop);
        if (completed) completed();
        return file;
    }
    HttpRequest request = makeRequest("GET", item.path, stop);
    request.headers.set("Accept", "application/octet-stream");
    // Downloads are bounded by the disk, not by the reply cap.
    request.maxReplyBytes.reset();

    // Always one safe component inside the download's own new folder.
    std::string name = item.name;
    if (!isSafeItemName(name)) name = lastComponent(normalizeRemotePath(item.path));
    if (!isSafeItemName(name)) name = "download";

    const std::filesystem::path parent = folder.empty() ? std::filesystem::temp_directory_path() : folder;
    createPrivateDirectories(parent);
    const std::filesystem::path own = parent / Uuid::random().upperString();
    createPrivateDirectories(own);
    const std::filesystem::path partial = own / (".download-" + Uuid::random().lowerString());
    const std::filesystem::path destination = own / name;
    try {
        const HttpResponse response = transport().download(request, partial, stop);
        validateDownloadResponse(response, partial);
        std::filesystem::rename(partial, destination);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(own, ignored);
        throw;
    }
    if (completed) completed();
    return destination;
}

HttpRequest OcisClient::makeThumbnailRequest(const RemoteItem& item, const std::string& driveID,
                                             const std::string& token, int maxSide) {
    if (maxSide < 1) throw std::invalid_argument("A thumbnail has at least one pixel a side.");
    const std::string source = "/spaces/" + driveID + (item.path.starts_with("/") ? "" : "/") + item.path;
    std::string version = item.etag;
    std::erase(version, '"');
    HttpRequest request("GET", withQueryItems(appendingPathComponent(mediaServiceURL(), "v1/thumbnail"),
                                              {{"source", source},
                                               {"size", std::to_string(maxSide)},
                                               {"crop", "0"},
                                               {"v", version}}));
    request.timeoutSeconds = kThumbnailTimeoutSeconds;
    request.maxReplyBytes = kMaxThumbnailReplyBytes;
    request.headers.set("Authorization", "Bearer " + token);
    request.headers.set("Accept", "image/webp,image/*");
    request.headers.set("User-Agent", kUserAgent);
    return request;
}

std::optional<Bytes> OcisClient::fetchThumbnail(const RemoteItem& item, int maxSide, std::stop_token stop) {
    if (isEncryptedID(item.id)) return encryption()->fetchEncryptedThumbnail(item, maxSide, stop);
    if (isEncryptedBlobPath(item.path)) throw DesktopError::encryptionRequired();
    if (item.isDirectory) throw DesktopError::invalidResponse();
    const std::optional<DesktopSession> session = store_.loadSession();
    if (!session || !session->drive) throw DesktopError::noNimbuscrateSpace();

    HttpRequest request;
    try {
        request = makeThumbnailRequest(item, session->drive->id, "", maxSide);
    } catch (const std::invalid_argument&) {
        throw DesktopError::invalidResponse();
    }
    request.headers.set("Authorization", "Bearer " + tokens_.validAccessToken(stop));
    const HttpResponse response = transport().send(request, stop);
    validateResponse(response);
    if (response.body.empty()) throw DesktopError::invalidResponse();

    const ImageTranscoder::Result image = ImageTranscoder::toPNG(response.body, kMaxThumbnailPixels);
    switch (image.outcome) {
        case ImageTranscoder::Outcome::png:
            break;
        // The details of a refused reply; the failure itself is reported by
        // the extension (its one line for a failed thumbnail).
        case ImageTranscoder::Outcome::tooLarge:
            thumbnailLogger().notice("Thumbnail too large for " + item.name +
                                     ", pixels=" + std::to_string(image.pixels));
            throw DesktopError::invalidResponse();
        case ImageTranscoder::Outcome::undecodable:
            thumbnailLogger().notice("Thumbnail decode failed for " + item.name +
                                     ", bytes=" + std::to_string(response.body.size()));
            throw DesktopError::invalidResponse();
        case ImageTranscoder::Outcome::encodingFailed:
            throw DesktopError::invalidResponse();
    }
    thumbnailLogger().info("Thumbnail ready for " + item.name + ", pngBytes=" + std::to_string(image.png.size()));
    return image.png;
}

std::string OcisClient::savedRoot() const {
    try {
        const std::optional<DesktopSession> session = store_.loadSession();
        return session && session->drive ? session->drive->webDAVURL.string() : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

void OcisClient::noteFileIds(const std::vector<WebDAVResponse>& entries) {
    if (entries.empty() || !entries.front().fileID.empty()) return;
    const std::string root = savedRoot();
    std::lock_guard lock(traitsMutex_);
    if (traits_.root != root) traits_ = ServerTraits{root, false, std::nullopt};
    traits_.withoutFileIds = true;
}

bool OcisClient::ignoresConditions(std::stop_token stop) {
    const std::string root = savedRoot();
    {
        std::lock_guard lock(traitsMutex_);
        if (traits_.root != root) traits_ = ServerTraits{root, false, std::nullopt};
        if (!traits_.withoutFileIds) return false;
        if (traits_.ignoresConditions) return *traits_.ignoresConditions;
    }
    // Asked without the lock (two first creates may both ask: same answer).
    // A reply that is no answer (the connection failed) asks again next time.
    const std::string probe = std::string("/") + kHiddenNamePrefix + Uuid::random().lowerString();
    bool ignores = false;
    try {
        send("MKCOL", probe, HttpHeaders{{"If-Match", "\"" + Uuid::random().lowerString() + "\""}}, std::nullopt,
             stop);
        ignores = true;
    } catch (const DesktopError& error) {
        if (error.kind() != DesktopError::Kind::server) throw;
    }
    if (ignores) {
        networkLogger().notice("The server takes no notice of conditional requests: new items go up under a hidden "
                               "name, then take theirs without replacing anything");
        try {
            send("DELETE", probe, {}, std::nullopt, stop);
        } catch (const DesktopError&) {
            // A hidden name: no listing shows it.
        }
    }
    std::lock_guard lock(traitsMutex_);
    if (traits_.root == root) traits_.ignoresConditions = ignores;
    return ignores;
}

void OcisClient::createUnderHiddenName(const std::string& path, const std::function<void(const std::string&)>& make,
                                       std::stop_token stop) {
    const std::string target = normalizeRemotePath(path);
    const std::string parent = parentOf(target);
    const std::string hidden =
        (parent == "/" ? std::string() : parent) + "/" + kHiddenNamePrefix + Uuid::random().lowerString();
    make(hidden);
    try {
        send("MOVE", hidden, HttpHeaders{{"Destination", remoteURL(target).string()}, {"Overwrite", "F"}},
             std::nullopt, stop);
    } catch (...) {
        try {
            send("DELETE", hidden, {}, std::nullopt, stop);
        } catch (const std::exception&) {
            // Left under its hidden name, which no listing shows.
        }
        throw;
    }
}

void OcisClient::refuseFolderInTheWay(const std::string& path, const DesktopError& error, bool byMove,
                                      std::stop_token stop) {
    if (error.kind() != DesktopError::Kind::server || error.status() == 405) return;
    // A server that keeps "If-None-Match" answers 412 for a file only; a
    // move's 412 is for anything in the way.
    if (error.status() == 412 && !byMove) return;
    bool folder = false;
    try {
        folder = fetchItem(path, "", stop).isDirectory;
    } catch (const DesktopError&) {
        // Nothing there, or no answer: the refusal stands as it was.
    }
    if (folder) throw DesktopError::server(405, "A folder exists at this path");
}

void OcisClient::createFolder(const std::string& path, std::stop_token stop) {
    if (!ignoresConditions(stop)) {
        send("MKCOL", path, HttpHeaders{}, std::nullopt, stop);
        return;
    }
    try {
        createUnderHiddenName(
            path, [&](const std::string& hidden) { send("MKCOL", hidden, HttpHeaders{}, std::nullopt, stop); }, stop);
    } catch (const DesktopError& error) {
        // As MKCOL answers: anything at the path is 405.
        if (error.kind() == DesktopError::Kind::server && error.status() == 412) {
            throw DesktopError::server(405, "Something exists at this path");
        }
        throw;
    }
}

void OcisClient::createEmptyFile(const std::string& path, std::stop_token stop) {
    const bool byMove = ignoresConditions(stop);
    try {
        if (!byMove) {
            // The empty file must not replace one the server holds but has not listed yet.
            send("PUT", path, HttpHeaders{{"If-None-Match", "*"}}, Bytes{}, stop);
        } else {
            createUnderHiddenName(
                path, [&](const std::string& hidden) { send("PUT", hidden, HttpHeaders{}, Bytes{}, stop); }, stop);
        }
    } catch (const DesktopError& error) {
        refuseFolderInTheWay(path, error, byMove, stop);
        throw;
    }
}

std::string OcisClient::conditionalEtag(const std::string& etag) {
    if (etag.empty() || etag.starts_with("path:")) return {};
    return etag;
}

namespace {

bool isWeakEtag(const std::string& etag) { return etag.starts_with("W/"); }

// An etag as the server sent it, from the form listings keep (its outer
// quotes taken off: "W/\"x" for a weak W/"x", "x" for "x").
std::string etagToken(const std::string& etag) {
    return isWeakEtag(etag) ? etag + "\"" : "\"" + etag + "\"";
}

// The tag without its weakness or quotes: Apache gives a file's tag as weak
// for a second after each write and as strong afterwards, for one version.
std::string etagOpaque(std::string_view etag) {
    if (etag.starts_with("W/")) etag.remove_prefix(2);
    while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
    while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
    return std::string(etag);
}

}  // namespace

bool OcisClient::withoutFileIds(const std::string& path) {
    const std::string root = savedRoot();
    {
        std::lock_guard lock(traitsMutex_);
        if (traits_.root == root && traits_.withoutFileIds) return true;
    }
    // Not seen in a listing of this run yet (the program started again and
    // changes an item before it lists anything): the store's row for the
    // path tells, when its identifier is the path.
    const std::optional<RemoteItem> row = mapping().itemAtPath(normalizeRemotePath(path));
    if (!row || !row->id.starts_with("path:")) return false;
    std::lock_guard lock(traitsMutex_);
    if (traits_.root != root) traits_ = ServerTraits{root, false, std::nullopt};
    traits_.withoutFileIds = true;
    return true;
}

void OcisClient::addVersionCondition(HttpHeaders& headers, const std::string& path, const std::string& etag,
                                     ChangeOf change, std::stop_token stop) {
    const std::string version = conditionalEtag(etag);
    if (version.empty()) return;
    if (!withoutFileIds(path)) {
        // A weak tag never matches in "If-Match". A server with file ids
        // cannot be asked whether it keeps conditions without a change of
        // some item, so contents are held here too; a move keeps the item's
        // contents whichever version it meets, so the server's check does.
        const bool weak = isWeakEtag(version);
        if (!weak) headers.set("If-Match", etagToken(version));
        if (weak || change == ChangeOf::contents) requireVersion(path, version, stop);
        return;
    }
    if (ignoresConditions(stop)) {
        requireVersion(path, version, stop);
        return;
    }
    headers.set("If", "<" + remoteURL(path).string() + "> ([" + etagToken(version) + "])");
}

bool OcisClient::meansGone(const DesktopError& error, const HttpHeaders& condition, const std::string& path,
                               std::stop_token stop) {
    if (error.kind() != DesktopError::Kind::server) return false;
    if (error.status() == 404) return true;
    if (error.status() != 412 || condition.empty()) return false;
    // A condition on a path that holds nothing fails as well: that is the
    // item gone, which the caller settles otherwise than a newer version.
    // Any other failure of the lookup leaves the refusal as it was.
    try {
        fetchItem(path, {}, stop);
    } catch (const DesktopError& lookup) {
        return lookup.kind() == DesktopError::Kind::server && lookup.status() == 404;
    }
    return false;
}

RemoteItem OcisClient::uploadFile(const std::filesystem::path& file, const std::string& path,
                                  std::optional<Date> modificationDate, bool createOnly, std::stop_token stop,
                                  const std::string& ifMatch) {
    const std::shared_ptr<UploadActivityToken> activity = uploads()->beginUpload();
    const Finally finish([&] { activity->finish(); });

    const std::optional<std::string> mtime = mtimeHeaderValue(modificationDate);
    const auto put = [&](const std::string& target, bool ifNoneMatch, const HttpHeaders& condition) {
        HttpRequest request = makeRequest("PUT", target, stop);
        request.headers.set("Content-Type", "application/octet-stream");
        if (mtime) request.headers.set("X-OC-MTIME", *mtime);
        if (ifNoneMatch) request.headers.set("If-None-Match", "*");
        for (const auto& [name, value] : condition.fields()) request.headers.set(name, value);
        request.body = HttpFileBody{file};
        const HttpResponse response = [&] {
            const ConcurrencyLimit::Slot slot = uploadsAtOnce_.acquire(stop);
            return transport().send(request, stop);
        }();
        validateResponse(response);
        return response;
    };
    HttpResponse response;
    if (!createOnly) {
        HttpHeaders condition;
        try {
            addVersionCondition(condition, path, ifMatch, ChangeOf::contents, stop);
            response = put(path, false, condition);
        } catch (const DesktopError& error) {
            // Removed on the server: no version of it is left to replace.
            if (meansGone(error, condition, path, stop)) throw DesktopError::missingItem(path);
            throw;
        }
    } else {
        const bool byMove = ignoresConditions(stop);
        try {
            if (byMove) {
                createUnderHiddenName(path, [&](const std::string& hidden) { response = put(hidden, false, HttpHeaders{}); }, stop);
            } else {
                response = put(path, true, HttpHeaders{});
            }
        } catch (const DesktopError& error) {
            refuseFolderInTheWay(path, error, byMove, stop);
            throw;
        }
    }

    bool timeKept = true;
    if (modificationDate) {
        std::string confirmed = response.headers.value("X-OC-MTime").value_or("");
        for (char& c : confirmed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Servers that keep their own times never confirm one: the client's
        // store then keeps the time the program set, and the item shows it
        // while its version stays. Normal for such a server: told once.
        timeKept = confirmed == "accepted";
        if (!timeKept && !ownTimesTold_.exchange(true)) {
            networkLogger().info("Server did not confirm the requested modification time for " + path +
                                 " (it keeps its own times; the time set here is kept by this client; not told again)");
        }
    }

    const std::string parentPath = parentOf(normalizeRemotePath(path));
    const std::optional<RemoteItem> parent = mapping().itemAtPath(parentPath);
    RemoteItem item = fetchItem(path, parent ? parent->id : "root", stop);
    if (!timeKept) item.modifiedAt = *modificationDate;
    mapping().upsert(item);
    return item;
}

RemoteItem OcisClient::moveItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                                std::stop_token stop, const std::string& ifMatch) {
    if (isEncryptedID(item.id)) {
        return encryption()->modifyEncryptedItem(item, parent, name, std::nullopt, std::nullopt, true, stop);
    }
    if (isEncryptedID(parent.id)) throw DesktopError::encryptionRequired();
    // A name is one path component: "a/b" or ".." would move somewhere else.
    // Nor may the item take a name the listings hide (an encrypted blob's
    // storage name, a "._" fork): it would vanish from the folder.
    if (!isSafeItemName(name) || name.starts_with("._") || isEncryptedBlobPath(name)) {
        throw DesktopError::invalidResponse();
    }

    const std::string destination = normalizeRemotePath((parent.path == "/" ? std::string() : parent.path) + "/" + name);
    HttpRequest request = makeRequest("MOVE", item.path, stop);
    request.headers.set("Destination", remoteURL(destination).string());
    request.headers.set("Overwrite", "F");
    HttpHeaders condition;
    addVersionCondition(condition, item.path, ifMatch, ChangeOf::place, stop);
    for (const auto& [field, value] : condition.fields()) request.headers.set(field, value);
    const HttpResponse response = transport().send(request, stop);
    try {
        validateResponse(response);
    } catch (const DesktopError& error) {
        if (error.status() == 412 && meansGone(error, condition, item.path, stop)) {
            throw DesktopError::server(404, "Not Found");
        }
        throw;
    }

    // A server without file ids gives the item a new identifier: the time
    // kept for its version goes along. Everything below a folder takes its
    // new path at once (and there its new identifier), so that a change of
    // an item in it, made before the move was answered, finds it where it
    // is now. With file ids the folder's row is replaced as it stands;
    // without, the row of its old identifier goes (its children's rows name
    // the new one by now).
    const std::optional<RemoteItem> before = mapping().item(item.id);
    if (item.isDirectory) mapping().movePathsBelow(item.path, destination);
    if (item.id.starts_with("path:")) mapping().deleteItem(item.id);
    RemoteItem moved = fetchItem(destination, parent.id, stop);
    keepStoredTime(moved, before);
    mapping().upsert(moved);
    return moved;
}

void OcisClient::deleteItem(const RemoteItem& item, std::stop_token stop) {
    if (isEncryptedID(item.id)) {
        encryption()->deleteEncryptedItem(item, stop);
        return;
    }
    // A folder's version may change between the look and the removal for
    // what this device removes inside it at the same time: then it is
    // looked at again, a few times.
    constexpr int kFolderTries = 3;
    for (int attempt = 1;; ++attempt) {
        HttpHeaders headers;
        try {
            if (item.isDirectory) {
                deleteFolderHeldToItsVersion(item, headers, stop);
            } else {
                addVersionCondition(headers, item.path, item.etag, ChangeOf::contents, stop);
                send("DELETE", item.path, headers, std::nullopt, stop);
            }
            break;
        } catch (const DesktopError& error) {
            // Nothing at that path (deleted or moved elsewhere meanwhile): the
            // item is missing, which the caller can resolve by listing again.
            if (meansGone(error, headers, item.path, stop)) {
                mapping().deleteItem(item.id);
                throw DesktopError::missingItem(item.id);
            }
            const bool changedSinceLook = item.isDirectory && !headers.empty() &&
                                          error.kind() == DesktopError::Kind::server && error.status() == 412;
            if (!changedSinceLook || attempt == kFolderTries) throw;
        }
    }
    mapping().deleteItem(item.id);
}

void OcisClient::deleteFolderHeldToItsVersion(const RemoteItem& folder, HttpHeaders& headers, std::stop_token stop) {
    // The folder's version before its contents are looked at: an item
    // another device puts in it after that look changes it, and the
    // removal, held to it, is refused instead of taking the item along
    // (where the server's folder versions tell such changes).
    const RemoteItem now = fetchItem(folder.path, {}, stop);
    const std::size_t unseen = unseenBelow(folder, stop);
    if (unseen > 0) {
        networkLogger().notice("Deletion of " + normalizeRemotePath(folder.path) + " refused: " +
                               std::to_string(unseen) + " item(s) in it were never listed on this device");
        throw DesktopError::server(412, kUnseenItemsMessage);
    }
    addVersionCondition(headers, folder.path, now.etag, ChangeOf::place, stop);
    send("DELETE", folder.path, headers, std::nullopt, stop);
}

void OcisClient::requireVersion(const std::string& path, const std::string& etag, std::stop_token stop) {
    if (etagOpaque(fetchItem(path, {}, stop).etag) != etagOpaque(etag)) {
        throw DesktopError::server(412, kChangedMessage);
    }
}

bool OcisClient::stillThere(const RemoteItem& item, std::stop_token stop) {
    // An item this device removed while the listing ran has lost its row
    // already: it is gone, not unseen.
    try {
        fetchItem(item.path, {}, stop);
        return true;
    } catch (const DesktopError& error) {
        if (error.kind() == DesktopError::Kind::server && error.status() == 404) return false;
        throw;
    }
}

std::size_t OcisClient::unseenBelow(const RemoteItem& folder, std::stop_token stop) {
    std::size_t unseen = 0;
    std::vector<RemoteItem> pending{folder};
    while (!pending.empty()) {
        const RemoteItem current = std::move(pending.back());
        pending.pop_back();
        std::vector<RemoteItem> children;
        try {
            children = fetchChildren(current, stop);
        } catch (const DesktopError& error) {
            // A folder that went meanwhile holds nothing to lose.
            if (error.kind() == DesktopError::Kind::server && error.status() == 404) continue;
            throw;
        }
        for (RemoteItem& child : children) {
            // Seen means seen at this path: an item this device knows
            // elsewhere, moved in by another device since, would otherwise
            // go along with the folder although the user here never had it
            // there (and still has it where it was).
            const std::optional<RemoteItem> row = mapping().item(child.id);
            const bool seen = row &&
                              canonicallyEqual(normalizeRemotePath(row->path), normalizeRemotePath(child.path)) &&
                              (child.isDirectory || row->etag == child.etag);
            if (!seen && stillThere(child, stop)) ++unseen;
            if (child.isDirectory) pending.push_back(std::move(child));
        }
    }
    return unseen;
}

}  // namespace nimbuscrate
