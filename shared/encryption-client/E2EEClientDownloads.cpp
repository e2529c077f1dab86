// Encrypted contents: blob locations, whole-blob downloads, ranged reads of
// blobs, and the stored thumbnails of encrypted files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <string>
#include <utility>

#include "platform/core/CancellationError.h"
#include "platform/core/DataPaths.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Random.h"
#include "platform/http/UrlBuilding.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption-client/E2EERedirectGuard.h"
#include "shared/encryption-client/FileUtilities.h"
#include "shared/encryption/CryptoError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/encryption/FileHandle.h"
#include "shared/encryption/StreamDecryptor.h"
#include "shared/session/DesktopError.h"
#include "shared/session/ServiceEndpoints.h"

namespace nimbuscrate {

namespace {

// One path segment built from server data: refused when empty, "." or ".."
// (the HTTP library would collapse those), else every byte but the
// unreserved characters percent-encoded, "/" included.
std::string pathSegment(const E2EEJSON& value) {
    const std::string* text = value.stringValue();
    if (!text || text->empty() || *text == "." || *text == "..") throw E2EEError::invalid();
    return percentEncoded(*text, "");
}

// The status a failure reports: the HTTP status, 0 for a reply that is not HTTP.
long replyStatus(long status) { return status >= 100 && status <= 599 ? status : 0; }

// Thrown from a head handler to end a transfer whose status is already
// known to fail; the caller reports the status after its own checks.
struct StopTransfer {};

// The plaintext file of one download in a new private folder of its own,
// removed with its folder when this goes unless kept.
class PlaintextFile {
public:
    PlaintextFile(const std::filesystem::path& parent, const std::string& name)
        : folder_(parent / Uuid::random().upperString()), path_(folder_ / name) {
        if (::mkdir(folder_.c_str(), 0700) != 0) throw posixError(errno, "mkdir " + folder_.string());
        try {
            if (::chmod(folder_.c_str(), 0700) != 0) throw posixError(errno, "chmod " + folder_.string());
            handle_ = FileHandle(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!handle_.isOpen()) throw posixError(errno, "open " + path_.string());
        } catch (...) {
            removeItemIfPresent(folder_);
            throw;
        }
    }
    ~PlaintextFile() {
        closeFileHandle(handle_);
        if (!kept_) removeItemIfPresent(folder_);
    }
    PlaintextFile(const PlaintextFile&) = delete;
    PlaintextFile& operator=(const PlaintextFile&) = delete;

    void write(ByteView bytes) { handle_.write(bytes.data(), bytes.size()); }
    // Closes the file and hands it (and its folder) to the caller.
    std::filesystem::path keep() {
        handle_.close();
        kept_ = true;
        return path_;
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
    FileHandle handle_{-1};
    bool kept_ = false;
};

}  // namespace

std::string E2EEClient::revisionIdOf(const E2EECrypto::File& file) {
    const std::string* revisionId = file.value.member("revisionId").stringValue();
    return revisionId ? *revisionId : std::string("(none)");
}

void E2EEClient::rethrowNamingRevision(const std::string& revisionId) {
    try {
        throw;
    } catch (const CryptoError& error) {
        if (error.kind() != CryptoError::Kind::authenticationFailure) throw;
        throw CryptoError::revisionNotAuthentic(revisionId, error.what());
    } catch (const E2EEError& error) {
        // The length, header or trailing bytes that the manifest rules out.
        if (error.kind() != E2EEError::Case::invalid) throw;
        throw CryptoError::revisionNotAuthentic(revisionId,
                                                "its bytes do not have the length or form its manifest gives.");
    }
}

struct E2EEClient::ThumbnailTask {
    std::mutex mutex;  // guards the fields below
    std::condition_variable finished;
    bool done = false;
    std::optional<Bytes> bytes;
    std::exception_ptr error;
};

std::filesystem::path E2EEClient::temporaryDirectory() const {
    return services_.temporaryDirectory.empty() ? std::filesystem::temp_directory_path()
                                                : services_.temporaryDirectory;
}

// ---- Locations ----

E2EEClient::BlobLocation E2EEClient::locateBlob(const E2EEJSON& revision) const {
    const E2EEJSON keys = unlockedKeyRecord();
    E2EECrypto::File file = E2EECrypto::openFile(keys, revision.member("manifest"));
    E2EECrypto::verifyCommit(revision, file);

    const E2EEJSON& driveId = revision.member("driveId");
    // Held here: another thread's account load may replace the client's.
    const E2EEJSON account = cachedAccount();
    const E2EEJSON::Array* owned = account.member("ownedDriveIds").arrayValue();
    bool ownedDrive = false;
    if (owned) {
        for (const E2EEJSON& id : *owned) ownedDrive = ownedDrive || id == driveId;
    }
    if (!ownedDrive || !(revision.member("parentItemId") == driveId)) throw E2EEError::invalid();

    const Url base = appendingPathComponent(webAppURL(), "dav/spaces");
    std::string text = base.string();
    if (!text.ends_with('/')) text += '/';
    text += pathSegment(driveId) + "/" + pathSegment(revision.member("opaqueName"));
    const std::optional<Url> url = Url::parse(text);
    // Belt and braces: the location stays below the web app's "dav/spaces/".
    if (!url || url->origin() != webAppURL().origin() || !url->path().starts_with(base.path() + "/")) {
        throw E2EEError::invalid();
    }
    return BlobLocation{std::move(file), *url};
}

Url E2EEClient::blobURL(const E2EEJSON& revision) const { return locateBlob(revision).url; }

Url E2EEClient::encryptedThumbnailURL(const E2EEJSON& revision) const {
    const BlobLocation location = locateBlob(revision);
    const std::string* nodeId = location.file.value.member("nodeId").stringValue();
    const std::string* revisionId = location.file.value.member("revisionId").stringValue();
    if (!nodeId || !revisionId) throw E2EEError::invalid();
    return withQueryItems(appendingPathComponent(mediaServiceURL(), "v1/encrypted-thumbnail"),
                          {{"nodeId", *nodeId}, {"revisionId", *revisionId}});
}

// ---- Whole-blob download ----

std::filesystem::path E2EEClient::downloadBlob(const E2EEJSON& revision, const std::string& name,
                                               const std::filesystem::path& folder, std::stop_token stop) {
    const std::string sessionID = currentSessionID();
    const BlobLocation location = locateBlob(revision);
    const std::int64_t ciphertextLength = location.file.value.member("ciphertextLength").safeInteger();
    const std::string revisionId = revisionIdOf(location.file);
    // Checked before anything is written.
    const std::string fileName = E2EECrypto::validatedName(E2EEJSON(name));

    const std::string token = services_.credentials.token(stop);
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
    HttpRequest request("GET", location.url);
    request.timeoutSeconds = kBlobDownloadTimeoutSeconds;
    E2EERedirectGuard().apply(request);
    request.headers.set("Authorization", "Bearer " + token);

    // The blob is opened while it arrives: each segment is authenticated
    // before its plaintext reaches the new file, no byte of the body more
    // than the manifest announces is taken, and the file is handed out only
    // once the whole stream has passed. Nothing of the ciphertext is kept.
    const std::filesystem::path parent = folder.empty() ? temporaryDirectory() : folder;
    createPrivateDirectories(parent);
    PlaintextFile plaintext(parent, fileName);
    StreamDecryptor decryptor(location.file, [&plaintext](ByteView bytes) { plaintext.write(bytes); });
    std::int64_t received = 0;
    long status = 0;
    try {
        const HttpResponse response = services_.transport.stream(
            request,
            [&status](long headStatus, const HttpHeaders&) {
                status = headStatus;
                if (headStatus != 200) throw StopTransfer();
            },
            [&](const std::uint8_t* data, std::size_t size) {
                if (static_cast<std::int64_t>(size) > ciphertextLength - received) {
                    throw CryptoError::revisionNotAuthentic(revisionId, "the blob is longer than its manifest says.");
                }
                received += static_cast<std::int64_t>(size);
                try {
                    decryptor.append(ByteView(data, size));
                } catch (...) {
                    rethrowNamingRevision(revisionId);
                }
            },
            stop);
        status = response.status;
    } catch (const StopTransfer&) {
        // A failure status: its body is not wanted; the status is reported
        // after the session check.
    }
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
    if (status != 200) throw DesktopError::server(replyStatus(status), kDownloadFailureMessage);
    try {
        decryptor.finish();
    } catch (...) {
        rethrowNamingRevision(revisionId);
    }
    const std::filesystem::path output = plaintext.keep();
    if (currentSessionID() != sessionID) {
        removeItemIfPresent(output.parent_path());
        throw E2EEError::sessionChanged();
    }
    return output;
}

// ---- Ranged reads ----

Bytes E2EEClient::readEncryptedRange(const Url& url, std::int64_t lowerBound, std::int64_t upperBound,
                                     std::int64_t total, const std::string& sessionID, std::stop_token stop) const {
    if (lowerBound < 0 || upperBound <= lowerBound || upperBound > total) throw E2EEError::invalid();
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
    const std::string token = services_.credentials.token(stop);

    HttpRequest request("GET", url);
    request.timeoutSeconds = kRangeReadTimeoutSeconds;
    E2EERedirectGuard().apply(request);
    request.headers.set("Authorization", "Bearer " + token);
    request.headers.set("Range", "bytes=" + std::to_string(lowerBound) + "-" + std::to_string(upperBound - 1));
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();

    const std::string expectedRange = "bytes " + std::to_string(lowerBound) + "-" + std::to_string(upperBound - 1) +
                                      "/" + std::to_string(total);
    const auto length = static_cast<std::size_t>(upperBound - lowerBound);
    // Judged once the head is known: before the first body byte, or after
    // a reply without a body.
    const auto checkHead = [&](long status, const HttpHeaders& headers) {
        if (status < 100 || status > 599) throw DesktopError::invalidResponse();
        if (status == 206) {
            std::size_t ranges = 0;
            for (const auto& field : headers.fields()) ranges += HttpHeaders::namesEqual(field.first, "Content-Range");
            if (ranges != 1 || headers.value("Content-Range") != expectedRange) throw E2EEError::invalid();
            return;
        }
        if (status == 200 && lowerBound == 0 && upperBound == total) return;
        throw DesktopError::server(status, kPreviewSourceFailureMessage);
    };

    Bytes buffer;
    bool headChecked = false;
    const HttpResponse response = services_.transport.stream(
        request,
        [&](long status, const HttpHeaders& headers) {
            checkHead(status, headers);
            headChecked = true;
        },
        [&](const std::uint8_t* data, std::size_t size) {
            if (size > length - buffer.size()) throw E2EEError::invalid();
            buffer.insert(buffer.end(), data, data + size);
        },
        stop);
    if (!headChecked) checkHead(response.status, response.headers);
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
    if (buffer.size() != length) throw E2EEError::invalid();
    return buffer;
}

E2EEClient::RangeFetch E2EEClient::encryptedRangeFetch(Url url, const E2EECrypto::File& file,
                                                       std::string sessionID) const {
    return [this, url = std::move(url), manifest = file.value, sessionID = std::move(sessionID)](
               std::int64_t lowerBound, std::int64_t upperBound, std::stop_token stop) {
        const std::int64_t total = manifest.member("ciphertextLength").safeInteger();
        return readEncryptedRange(url, lowerBound, upperBound, total, sessionID, stop);
    };
}

// ---- Stored thumbnails ----

Bytes E2EEClient::requestEncryptedThumbnail(const E2EEJSON& entry, bool fromMediaService, std::stop_token stop) {
    const std::string sessionID = currentSessionID();
    const E2EEJSON keys = unlockedKeyRecord();
    const E2EECrypto::File file = E2EECrypto::openFile(keys, entry.member("manifest"));
    E2EECrypto::verifyCommit(entry, file);
    const std::int64_t ciphertextLength = file.value.member("ciphertextLength").safeInteger();
    if (ciphertextLength < kMinThumbnailCiphertext || ciphertextLength > kMaxThumbnailCiphertext) {
        throw E2EEError::invalid();
    }
    const Url url = fromMediaService ? encryptedThumbnailURL(entry) : blobURL(entry);

    const std::string token = services_.credentials.token(stop);
    HttpRequest request("GET", url);
    request.timeoutSeconds = kThumbnailTimeoutSeconds;
    E2EERedirectGuard().apply(request);
    request.headers.set("Authorization", "Bearer " + token);
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();

    const auto checkStatus = [](long status) {
        if (status != 200) throw DesktopError::server(replyStatus(status), kThumbnailFailureMessage);
    };
    Bytes collected;
    const HttpResponse response = services_.transport.stream(
        request, [&](long status, const HttpHeaders&) { checkStatus(status); },
        [&](const std::uint8_t* data, std::size_t size) {
            if (static_cast<std::int64_t>(size) > ciphertextLength - static_cast<std::int64_t>(collected.size())) {
                throw E2EEError::invalid();
            }
            collected.insert(collected.end(), data, data + size);
        },
        stop);
    checkStatus(response.status);
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
    try {
        const SecretBytes opened = E2EECrypto::openSmallPayload(collected, file);
        return Bytes(opened.begin(), opened.end());
    } catch (const CryptoError& error) {
        if (error.kind() != CryptoError::Kind::authenticationFailure) throw;
        throw CryptoError::revisionNotAuthentic(revisionIdOf(file), error.what());
    }
}

std::optional<Bytes> E2EEClient::lookUpThumbnail(const std::vector<E2EEJSON>& entries, const E2EEJSON& node,
                                                 std::stop_token stop) {
    const auto statusIn = [](const DesktopError& error, std::initializer_list<long> statuses, bool orServerError) {
        if (error.kind() != DesktopError::Kind::server) return false;
        if (orServerError && error.status() >= 500) return true;
        for (const long status : statuses) {
            if (error.status() == status) return true;
        }
        return false;
    };
    for (const E2EEJSON& entry : entries) {
        try {
            return requestEncryptedThumbnail(entry, /*fromMediaService=*/true, stop);
        } catch (const DesktopError& error) {
            if (!statusIn(error, {404, 410}, true)) throw;
        }
        try {
            return requestEncryptedThumbnail(entry, /*fromMediaService=*/false, stop);
        } catch (const DesktopError& error) {
            if (!statusIn(error, {404, 410}, false)) throw;
        }
    }
    return createEncryptedThumbnail(node, stop);
}

std::optional<Bytes> E2EEClient::fetchEncryptedThumbnail(const RemoteItem& item, int maxSide, std::stop_token stop) {
    refreshSnapshot(false, stop);
    const E2EEJSON node = nodeRecord(item);

    std::vector<E2EEJSON> entries;
    if (const E2EEJSON::Array* list = node.member("thumbnailEntries").arrayValue()) {
        entries = *list;
    } else if (!node.member("thumbnailEntry").isNull()) {
        entries.push_back(node.member("thumbnailEntry"));
    }

    const std::string sessionID = currentSessionID();
    const std::string* revisionId = node.member("entry").member("revisionId").stringValue();
    if (!revisionId) throw E2EEError::invalid();
    const std::string key = sessionID + ":" + *revisionId;

    std::shared_ptr<ThumbnailTask> task;
    bool creator = false;
    {
        std::lock_guard lock(mutex_);
        std::shared_ptr<ThumbnailTask>& slot = thumbnailTasks_[key];
        if (!slot) {
            slot = std::make_shared<ThumbnailTask>();
            creator = true;
        }
        task = slot;
    }

    if (creator) {
        // The first caller runs the lookup on its own thread with its own
        // stop token, so cancelling it ends the lookup for every waiter.
        std::optional<Bytes> bytes;
        std::exception_ptr error;
        try {
            bytes = lookUpThumbnail(entries, node, stop);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(task->mutex);
            task->bytes = bytes;
            task->error = error;
            task->done = true;
        }
        task->finished.notify_all();
        std::lock_guard lock(mutex_);
        thumbnailTasks_.erase(key);
    } else {
        // A later caller waits for the shared lookup whatever happens to it.
        std::unique_lock lock(task->mutex);
        task->finished.wait(lock, [&] { return task->done; });
    }

    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
    std::optional<Bytes> stored;
    {
        std::lock_guard lock(task->mutex);
        if (task->error) std::rethrow_exception(task->error);
        stored = task->bytes;
    }
    if (!stored) return std::nullopt;

    // Fitted to the request: the stored preview, scaled down when larger,
    // or a larger one rendered from the original when it may show more.
    if (maxSide > E2EEThumbnail::kMaxSide && E2EEThumbnail::isCappedPreview(*stored)) {
        std::optional<Bytes> rendered = renderEncryptedPreview(node, maxSide, stop);
        return rendered ? rendered : stored;
    }
    std::optional<Bytes> fitted = E2EEThumbnail::fitPreview(*stored, maxSide);
    return fitted ? fitted : stored;
}

std::optional<Bytes> E2EEClient::renderEncryptedPreview(const E2EEJSON& node, int maxSide, std::stop_token stop) {
    const std::string sessionID = currentSessionID();
    const std::string* mime = node.member("mime").stringValue();
    if (!mime) return std::nullopt;
    const BlobLocation source = locateBlob(node.member("entry"));
    E2EEPreviewReader reader(source.file, E2EEPreviewReader::kThumbnailBudget,
                             encryptedRangeFetch(source.url, source.file, sessionID));
    const std::int64_t size = source.file.metadata.member("size").safeInteger();
    std::optional<Bytes> rendered = E2EEThumbnail::renderPreview(reader, size, *mime, maxSide, stop);
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
    return rendered;
}

// ---- Downloads of encrypted items ----

std::filesystem::path E2EEClient::downloadEncryptedFile(const RemoteItem& item, const std::filesystem::path& folder,
                                                        std::stop_token stop) {
    // The snapshot in hand serves a read of the very version it shows: that
    // is the revision the system asks for, and its manifest and every
    // segment of its blob are authenticated below, whatever the snapshot's
    // age. Only an item it does not show at that version needs the library
    // listed again (which is as long as the library), and so does a version
    // whose blob the service no longer has (it may be out of date).
    if (const std::optional<E2EEJSON> shown = shownNode(item)) {
        try {
            return downloadBlob(shown->member("entry"), item.name, folder, stop);
        } catch (const DesktopError& error) {
            if (error.kind() != DesktopError::Kind::server || (error.status() != 404 && error.status() != 410)) throw;
        }
    }
    refreshSnapshot(true, stop);
    const E2EEJSON node = nodeRecord(item);
    const E2EEJSON account = cachedAccount();
    const std::string* accountId = account.member("accountId").stringValue();
    if (!accountId) throw E2EEError::invalid();
    if (item.etag != E2EELibrary::remoteItem(node, *accountId).etag) throw E2EEError::conflict();
    return downloadBlob(node.member("entry"), item.name, folder, stop);
}

std::optional<E2EEJSON> E2EEClient::shownNode(const RemoteItem& item) const {
    const std::string sessionID = currentSessionID();
    const LookupView view = lookupView();
    {
        std::lock_guard lock(mutex_);
        if (ownerSession_ != sessionID || view.items != items_) return std::nullopt;
    }
    const std::string* accountId = view.account.member("accountId").stringValue();
    if (!accountId) return std::nullopt;
    try {
        E2EEJSON node = view.lookup().nodeRecord(item);
        if (E2EELibrary::remoteItem(node, *accountId).etag != item.etag) return std::nullopt;
        return node;
    } catch (const E2EEError&) {
        return std::nullopt;
    } catch (const DesktopError&) {
        return std::nullopt;
    }
}

}  // namespace nimbuscrate
