/*
 * Runs a local upload service over HTTP routes, backed by files under directory_. A reservation
 * checks a signed manifest against the account, the drive and the stored generations, then opens a
 * blob file for the upload. Listing parts hands out URLs signed with HMAC-SHA256 and records the
 * headers each PUT must carry, so part PUTs only succeed after their part was listed.
 * placePartBody may stream a PUT's body straight into the blob before handlePart judges the PUT;
 * other bodies become part files. complete copies those files into the blob, moves it into the
 * drive and publishes the revision through AccountApi. All upload state and the fault knobs are
 * guarded by mutex_.
 */
#include "tools/localservice/UploadApi.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>

#include "tools/localservice/AccountApi.h"
#include "tools/localservice/DavServer.h"

namespace nimbuscrate::localservice {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The collection route; serves() accepts this exact path or any path that continues it after a
// slash.
constexpr std::string_view kUploadsPath = "/api/v1/uploads";
// 2^53 - 1 = 9007199254740991, the largest integer a double holds exactly; decimal and safeInteger
// refuse anything larger.
constexpr std::int64_t kLargestSafeInteger = (std::int64_t{1} << 53) - 1;

// Every error body has the same two members, a machine code under "error" and a sentence under
// "message".
Reply apiError(int status, std::string_view error, std::string_view message) {
    return Reply::json(status, Json{{"error", error}, {"message", message}}.dump());
}

// What every call of an upload the service forgot answers.
Reply forgotten(int status) {
    // A status of 410 answers "gone"; any other status keeps its code but answers "not_found", so
    // forget(id, 404) makes every later call answer 404 not_found.
    return status == 410 ? apiError(410, "gone", "The upload has expired.") : apiError(status, "not_found", "No such upload.");
}

// Each route takes exactly one method, and the Allow header names it, e.g. a GET on the
// parts-complete route gets 405 with "Allow: POST".
Reply methodNotAllowed(const char* allowed) {
    Reply reply = apiError(405, "method_not_allowed", std::string("This route takes ") + allowed + ".");
    reply.header("Allow", allowed);
    return reply;
}

// A knob matches while its count is positive or equals kEveryCall; useOnce lowers only positive
// counts, so a knob stored with times 1 reaches 0 after one use and its caller erases it.
bool usesLeft(int remaining) { return remaining > 0 || remaining == UploadApi::kEveryCall; }
void useOnce(int& remaining) {
    if (remaining > 0) --remaining;
}
void checkTimes(int times) {
    // Zero and negative counts other than kEveryCall are refused here, before any knob is stored
    // under mutex_.
    if (times <= 0 && times != UploadApi::kEveryCall) throw std::invalid_argument("times must be positive or kEveryCall");
}

// A decimal number of digits only (no sign, no blanks), at most 2^53 - 1.
std::optional<std::uint64_t> decimal(std::string_view text) {
    // 2^53 - 1 has 16 digits, so capping the length at 16 keeps the loop far below 64-bit overflow
    // (10^16 - 1 < 2^64); an empty text, as from a missing header or query value, is refused.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Sixteen digits can still pass the limit: "9007199254740992" is exactly one over it and is
    // refused.
    if (value > static_cast<std::uint64_t>(kLargestSafeInteger)) return std::nullopt;
    return value;
}

// Returns null for a non-object or an absent name, so callers can chain lookups on any JSON value
// without checking its type first.
const Json* member(const Json& value, const char* name) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

// nlohmann keeps a non-negative parsed integer as unsigned and a negative one as signed, so both
// kinds are checked; floats, negatives and values above 2^53 - 1 give no value.
std::optional<std::int64_t> safeInteger(const Json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(kLargestSafeInteger)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    auto number = value->get<std::int64_t>();
    if (number < 0 || number > kLargestSafeInteger) return std::nullopt;
    return number;
}

// One to 128 ASCII letters, digits, '_' or '-'; nodeId and revisionId go into the blob's file
// name, and this set holds no '/' or '.'.
bool isIdentifier(const Json* value) {
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Lowercase, two characters per byte with the high nibble first: the byte 0xA5 becomes "a5".
std::string hex(const unsigned char* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Loops over short writes and retries on EINTR; any other failure, and a write of zero bytes,
// throws.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::system_error(errno, std::generic_category(), "write");
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Writes all of the bytes at `offset` of the open file `fd`.
void writeAllAt(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        // pwrite leaves the descriptor's offset alone, so placements of different parts can write
        // the same blob descriptor at once.
        const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::system_error(errno, std::generic_category(), "pwrite");
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

// Copies the `length` bytes of the file at `source` to `offset` of the open
// file `fd`: inside the kernel where the file system allows it.
void copyInto(int fd, const fs::path& source, std::uint64_t offset, std::uint64_t length) {
    // The source is read only; the destination is the caller's descriptor, written at explicit
    // offsets.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::system_error(errno, std::generic_category(), "open " + source.string());
    OpenFile closer(in);
    off_t from = 0;
    auto to = static_cast<off_t>(offset);
    std::uint64_t left = length;
    while (left > 0) {
        // copy_file_range advances from and to itself. On a failure or a zero return, e.g. where
        // the file systems cannot copy in the kernel, the loop stops and the buffered loop resumes
        // at the same offsets: with 3 MiB of 5 copied, it copies the last 2 MiB from offset 3 MiB.
        const ssize_t copied = ::copy_file_range(in, &from, fd, &to, left, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) break;
        left -= static_cast<std::uint64_t>(copied);
    }
    // The fallback copies through a 1 MiB buffer, reading at most what is left.
    std::vector<char> buffer(1024 * 1024);
    while (left > 0) {
        const ssize_t got = ::pread(in, buffer.data(), std::min<std::uint64_t>(buffer.size(), left), from);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "read " + source.string());
        // A source shorter than length throws rather than leaving the rest of the part's place in
        // the blob unwritten.
        if (got == 0) throw std::runtime_error("the part file " + source.string() + " is short");
        writeAllAt(fd, buffer.data(), static_cast<std::size_t>(got), static_cast<std::uint64_t>(to));
        from += got;
        to += got;
        left -= static_cast<std::uint64_t>(got);
    }
}

// The blob of one upload: the file its parts are written into, each at its
// offset, and that completion publishes.
struct PartBlob {
    // The blob descriptor is shared by every placement of the upload and by completion's copies.
    explicit PartBlob(int fd) : file(fd) {}
    OpenFile file;
    // Held shared by each write of a placed part and exclusively to revoke
    // a placement, so that no byte of a revoked placement lands after it.
    std::shared_mutex writing;
};

// A part PUT whose body goes straight to the part's place in the blob. Its
// bytes count only once the PUT has passed every check; until then the
// place holds nothing stored (see UploadApi::placePartBody).
class PartPlacement : public BodySink {
public:
    // offset is where the part starts in the blob and length is the part's length; the `at` given
    // to write counts from the part's start.
    PartPlacement(std::shared_ptr<PartBlob> blob, std::uint64_t offset, std::uint64_t length)
        : blob_(std::move(blob)), offset_(offset), length_(length) {}

    // Shared locking lets PUTs of different parts write at once, while revoke must wait for all of
    // them.
    void write(const char* data, std::size_t size, std::uint64_t at) override {
        std::shared_lock lock(blob_->writing);
        // Bytes past the part's length are counted by the body, never
        // written: the length check refuses the PUT.
        if (revoked_ || at >= length_) return;
        // The write is cut at the part's end: with length 100, at 90 and size 20, only 10 bytes go
        // to offset_ + 90.
        writeAllAt(blob_->file.fd(), data, static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - at)),
                   offset_ + at);
    }
    // From now on nothing is written; returns once no write is under way.
    void revoke() {
        // Taking the lock exclusively waits for every write that holds it shared; any write that
        // starts afterwards sees revoked_ and writes nothing.
        std::unique_lock lock(blob_->writing);
        revoked_ = true;
    }
    // Read under the shared lock because revoke sets the flag under the exclusive one.
    bool revoked() const {
        std::shared_lock lock(blob_->writing);
        return revoked_;
    }

private:
    std::shared_ptr<PartBlob> blob_;
    const std::uint64_t offset_;
    const std::uint64_t length_;
    bool revoked_ = false;  // guarded by blob_->writing
};

// The upload id and part number of a part URL's path
// ("/upload-parts/<id>/<n>", n >= 1); none for another path.
std::optional<std::pair<std::string, std::size_t>> partTarget(std::string_view path) {
    // Strips the prefix without checking it, then splits at the first slash: "upl_ab/3" gives
    // ("upl_ab", 3), while "upl_ab/3/x" fails in decimal on the second slash and "upl_ab/0" fails
    // the n >= 1 check.
    const std::string_view rest = path.substr(UploadApi::kPartPathPrefix.size());
    const std::size_t slash = rest.find('/');
    const auto number = slash == std::string_view::npos ? std::nullopt : decimal(rest.substr(slash + 1));
    if (!number || *number < 1) return std::nullopt;
    return std::pair{std::string(rest.substr(0, slash)), static_cast<std::size_t>(*number)};
}

}  // namespace

// One reserved upload. Every member is read and changed only with mutex_ held, except that the
// blob's bytes are also written by placements under the blob's own lock.
struct UploadApi::Upload {
    std::string id;
    std::string driveId;
    std::string name;  // the blob's name: "<nodeId>-<revisionId>.nbenc"
    // The total ciphertext size, from Upload-Length, which equals the manifest's ciphertextLength.
    std::uint64_t length = 0;
    std::uint64_t partSize = 0;
    // ceil(length / partSize), fixed at reservation.
    std::size_t partCount = 0;
    Json manifest;  // the signed manifest as received
    std::string nodeId;
    std::int64_t previousGeneration = 0;
    std::optional<std::string> nodeRecord;  // the embedded node record, as JSON text
    // Pushed forward by each heartbeat and set into the past by expire().
    Clock::time_point expiresAt;
    // Not 0 once the service forgot the upload: what every call of it answers.
    int forgottenStatus = 0;
    // How many more calls of complete answer "completing" before one really completes.
    int completingLeft = 0;
    bool complete = false;
    std::size_t heartbeats = 0;
    // The headers the last location of each part listed; its PUT must carry them.
    std::map<std::size_t, std::vector<std::pair<std::string, std::string>>> listedHeaders;
    // Every part stored. A part's first upload is written straight into
    // the blob; a part sent again once it is there goes to a file of its
    // own (partPath) until completion copies it into place, so that a stored
    // part stays intact until the PUT replacing it has passed every check.
    std::set<std::size_t> storedParts;
    std::set<std::size_t> partsInFiles;  // the stored parts kept in their own files
    std::shared_ptr<PartBlob> blob;      // directory_/id/"blob"; null once complete
    // The placed PUTs under way, one at most per part.
    std::map<std::size_t, std::weak_ptr<PartPlacement>> placing;

    // Parts are numbered from 1 and only the last may be short: with length 10 and partSize 4 the
    // parts are 4, 4 and 2 bytes (part 3 starts at 8). Callers keep number between 1 and
    // partCount.
    std::uint64_t partLength(std::size_t number) const {
        const std::uint64_t start = (number - 1) * partSize;
        return std::min<std::uint64_t>(partSize, length - start);
    }
    bool expired() const { return Clock::now() >= expiresAt; }
};

// Each instance draws a new 32-byte key, so part URLs signed by another instance never match.
UploadApi::UploadApi(AccountApi& accounts, DavServer& files, fs::path directory, std::string partHost)
    : accounts_(accounts), files_(files), directory_(std::move(directory)), partHost_(std::move(partHost)),
      partHeaders_{{"Content-Type", "application/octet-stream"}} {
    unsigned char key[32];
    if (RAND_bytes(key, sizeof key) != 1) throw std::runtime_error("no random bytes for the part URL key");
    secret_.assign(reinterpret_cast<const char*>(key), sizeof key);
    std::error_code ignored;
    // Whatever directory_ held is removed, and a missing directory is not an error; each instance
    // starts with no part files or blobs.
    fs::remove_all(directory_, ignored);
    fs::create_directories(directory_);
}

// Clearing the knobs also opens every hold gate, as clearKnobs shows.
UploadApi::~UploadApi() { clearKnobs(); }

bool UploadApi::serves(std::string_view path) {
    // If the path starts with the prefix but is not equal to it, it is longer, so the index is in
    // range: "/api/v1/uploads/x" is served, "/api/v1/uploadsx" is not.
    return path == kUploadsPath || (path.starts_with(kUploadsPath) && path[kUploadsPath.size()] == '/');
}

bool UploadApi::servesPart(std::string_view path) { return path.starts_with(kPartPathPrefix); }

// ---- Settings and knobs ----

void UploadApi::setPartSize(std::uint64_t bytes) {
    // From 1 byte to 5 GiB (5 * 2^30); reservations may still use a larger part size to keep the
    // count at kMaximumParts.
    if (bytes < 1 || bytes > 5 * (std::uint64_t{1} << 30)) throw std::invalid_argument("the part size must be 1 to 5 GiB");
    std::lock_guard lock(mutex_);
    partSize_ = bytes;
}

void UploadApi::setHeartbeatSeconds(std::optional<std::int64_t> seconds) {
    std::lock_guard lock(mutex_);
    heartbeatSeconds_ = seconds;
}

void UploadApi::setLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    lifetime_ = lifetime;
}

void UploadApi::setCompletingReplies(int times) {
    std::lock_guard lock(mutex_);
    // A negative count is stored as 0, which makes the first complete go ahead at once.
    completingReplies_ = std::max(0, times);
}

void UploadApi::setPartHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(mutex_);
    partHeaders_ = std::move(headers);
}

// Each stored body is answered with status 201 instead of a real reservation, before any
// validation; the first knob with uses left wins.
void UploadApi::overrideReservationReply(std::string body, int times) {
    checkTimes(times);
    std::lock_guard lock(mutex_);
    reservationReplies_.push_back({"", std::move(body), times});
}

void UploadApi::overridePartMember(std::string name, std::string rawJson, int times) {
    checkTimes(times);
    // The text is checked here, so parsing it again in partLocations cannot fail.
    if (!Json::accept(rawJson)) throw std::invalid_argument("the part member must be JSON text");
    std::lock_guard lock(mutex_);
    partMembers_.push_back({std::move(name), std::move(rawJson), times});
}

void UploadApi::fail(Step step, int status, int times, std::optional<std::size_t> part) {
    checkTimes(times);
    std::lock_guard lock(mutex_);
    // A knob with no part matches every part of its step.
    failures_.push_back({step, status, times, part});
}

std::shared_ptr<HoldGate> UploadApi::hold(Step step, std::optional<std::size_t> part) {
    auto gate = std::make_shared<HoldGate>();
    std::lock_guard lock(mutex_);
    holds_.push_back({step, gate, part});
    return gate;
}

// The gates are opened only after mutex_ is released; applyKnobs waits at gates without holding
// mutex_, so opening them never depends on that lock.
void UploadApi::clearKnobs() {
    std::vector<HoldKnob> holds;
    {
        std::lock_guard lock(mutex_);
        holds.swap(holds_);
        failures_.clear();
        reservationReplies_.clear();
        partMembers_.clear();
        forgetOnCompletion_.clear();
    }
    for (auto& knob : holds) knob.gate->open();
}

void UploadApi::expire(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    // One second in the past, so expired() is true at once, without waiting for the clock.
    if (found != uploads_.end()) found->second->expiresAt = Clock::now() - std::chrono::seconds(1);
}

void UploadApi::forget(const std::string& id, int status) {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    // Nothing else changes: the upload's files and stored parts stay as they were.
    if (found != uploads_.end()) found->second->forgottenStatus = status;
}

void UploadApi::forgetOnCompletion(int status, int times) {
    checkTimes(times);
    std::lock_guard lock(mutex_);
    forgetOnCompletion_.push_back({status, times});
}

std::vector<std::string> UploadApi::uploadIds() const {
    std::lock_guard lock(mutex_);
    // Every reserved id in the order of reservation, including completed and forgotten uploads.
    return order_;
}

std::optional<std::string> UploadApi::uploadName(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    if (found == uploads_.end()) return std::nullopt;
    return found->second->name;
}

std::size_t UploadApi::heartbeatCount(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    return found == uploads_.end() ? 0 : found->second->heartbeats;
}

std::size_t UploadApi::storedPartCount(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    return found == uploads_.end() ? 0 : found->second->storedParts.size();
}

bool UploadApi::isComplete(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    return found != uploads_.end() && found->second->complete;
}

// Hold gates are collected under mutex_ but passed without it, so other calls keep running while
// this one waits. Then the first failure knob of the step and part with uses left answers the
// call.
std::optional<Reply> UploadApi::applyKnobs(Step step, std::optional<std::size_t> part) {
    auto matches = [&](Step knobStep, const std::optional<std::size_t>& knobPart) {
        return knobStep == step && (!knobPart || knobPart == part);
    };
    std::vector<std::shared_ptr<HoldGate>> gates;
    {
        std::lock_guard lock(mutex_);
        for (const auto& knob : holds_) {
            if (matches(knob.step, knob.part)) gates.push_back(knob.gate);
        }
    }
    for (auto& gate : gates) gate->pass();
    std::lock_guard lock(mutex_);
    for (auto& knob : failures_) {
        if (!usesLeft(knob.remaining) || !matches(knob.step, knob.part)) continue;
        useOnce(knob.remaining);
        const int status = knob.status;
        // Erasing the used-up knobs changes failures_ during the loop; this is sound only because
        // the loop returns right after.
        std::erase_if(failures_, [](const FailKnob& used) { return !usesLeft(used.remaining); });
        return apiError(status, "injected", "A fault knob answered this call.");
    }
    return std::nullopt;
}

// ---- Routes ----

Reply UploadApi::handle(const IncomingRequest& request) {
    const auto& info = request.info;
    if (info.path == kUploadsPath) {
        if (info.method != "POST") return methodNotAllowed("POST");
        if (auto injected = applyKnobs(Step::reserve, std::nullopt)) return std::move(*injected);
        return reserve(request);
    }
    // "/api/v1/uploads/<id>/<action>"
    const std::string_view rest = std::string_view(info.path).substr(kUploadsPath.size() + 1);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return apiError(404, "not_found", "No such route.");
    const std::string id(rest.substr(0, slash));
    const std::string_view action = rest.substr(slash + 1);
    if (action == "parts") {
        if (info.method != "GET") return methodNotAllowed("GET");
        // For the part-location step the knob's part is the query's from value; with no readable
        // from, only knobs without a part match.
        const auto from = decimal(info.queryValue("from").value_or(""));
        if (auto injected = applyKnobs(Step::partLocation, from ? std::optional<std::size_t>(*from) : std::nullopt)) {
            return std::move(*injected);
        }
        return partLocations(id, info);
    }
    if (action == "complete") {
        if (info.method != "POST") return methodNotAllowed("POST");
        if (auto injected = applyKnobs(Step::complete, std::nullopt)) return std::move(*injected);
        return complete(id);
    }
    if (action == "heartbeat") {
        if (info.method != "POST") return methodNotAllowed("POST");
        if (auto injected = applyKnobs(Step::heartbeat, std::nullopt)) return std::move(*injected);
        return heartbeat(id);
    }
    return apiError(404, "not_found", "No such route.");
}

Reply UploadApi::reserve(const IncomingRequest& request) {
    const auto& info = request.info;
    {
        std::lock_guard lock(mutex_);
        for (auto& knob : reservationReplies_) {
            if (!usesLeft(knob.remaining)) continue;
            useOnce(knob.remaining);
            Reply reply = Reply::json(201, knob.text);
            std::erase_if(reservationReplies_, [](const TextKnob& used) { return !usesLeft(used.remaining); });
            return reply;
        }
    }

    // Exactly one Upload-Length header is taken; none or two answer 400.
    if (info.headers.count("Upload-Length") != 1) return apiError(400, "bad_request", "Upload-Length is required.");
    const auto length = decimal(info.headers.value("Upload-Length"));
    if (!length || *length == 0) return apiError(400, "bad_request", "Upload-Length must be a positive decimal number.");
    // The reservation body must be held in memory; a body that went to a spool file is refused as
    // too large.
    if (request.body.isSpooled()) return apiError(413, "too_large", "The reservation body is too large.");
    // With no callback and exceptions off, malformed JSON yields a discarded value instead of
    // throwing.
    const Json body = Json::parse(request.body.memory(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return apiError(400, "bad_request", "The body must be a JSON object.");

    const Json account = Json::parse(accounts_.account(), nullptr, false);
    const Json* driveId = member(body, "driveId");
    if (!driveId || !driveId->is_string()) return apiError(400, "bad_request", "driveId must be a string.");
    const std::string drive = driveId->get<std::string>();
    const auto drives = files_.drives();
    // The drive must exist (404) before ownership is checked (403).
    if (std::none_of(drives.begin(), drives.end(), [&](const Drive& known) { return known.id == drive; })) {
        return apiError(404, "not_found", "No such drive.");
    }
    const Json* owned = member(account, "ownedDriveIds");
    if (!owned || !owned->is_array() || std::find(owned->begin(), owned->end(), *driveId) == owned->end()) {
        return apiError(403, "forbidden", "The account does not own the drive.");
    }
    const Json* parent = member(body, "parentItemId");
    // JSON equality with driveId, so the parent must be the same string as the drive id.
    if (!parent || *parent != *driveId) return apiError(400, "bad_request", "parentItemId must be the drive id.");

    const Json* manifest = member(body, "encryption");
    const Json* value = manifest ? member(*manifest, "value") : nullptr;
    const Json* signature = manifest ? member(*manifest, "signature") : nullptr;
    if (!value || !value->is_object() || !signature || !signature->is_string()) {
        return apiError(400, "bad_request", "encryption must be a signed manifest {\"value\", \"signature\"}.");
    }
    const Json* accountId = member(account, "accountId");
    // The manifest's accountId must be present and equal the account's; a missing one is refused
    // as another account's.
    if (!accountId || member(*value, "accountId") == nullptr || *member(*value, "accountId") != *accountId) {
        return apiError(403, "forbidden", "The manifest belongs to another account.");
    }
    const Json* nodeId = member(*value, "nodeId");
    const Json* revisionId = member(*value, "revisionId");
    if (!isIdentifier(nodeId) || !isIdentifier(revisionId)) {
        return apiError(400, "bad_request", "The manifest needs identifier nodeId and revisionId.");
    }
    // nodeId "n1" and revisionId "r2" give "n1-r2.nbenc".
    const std::string opaqueName =
        nodeId->get<std::string>() + "-" + revisionId->get<std::string>() + ".nbenc";
    const Json* name = member(body, "name");
    if (!name || *name != opaqueName) return apiError(400, "bad_request", "name must be <nodeId>-<revisionId>.nbenc.");
    const auto ciphertextLength = safeInteger(member(*value, "ciphertextLength"));
    // Upload-Length must equal the manifest's ciphertextLength, which must itself be a
    // non-negative integer within 2^53 - 1.
    if (!ciphertextLength || static_cast<std::uint64_t>(*ciphertextLength) != *length) {
        return apiError(400, "bad_request", "Upload-Length must be the manifest's ciphertextLength.");
    }
    const auto previousGeneration = safeInteger(member(*value, "previousGeneration"));
    if (!previousGeneration) return apiError(400, "bad_request", "previousGeneration must be an integer.");
    std::optional<std::string> nodeRecord;
    std::optional<std::int64_t> nodeGeneration;
    // An absent or null node member means no node record; otherwise its value must name the
    // manifest's node and carry a generation.
    if (const Json* node = member(*value, "node"); node && !node->is_null()) {
        const Json* nodeValue = member(*node, "value");
        nodeGeneration = nodeValue ? safeInteger(member(*nodeValue, "generation")) : std::nullopt;
        // When value is missing, nodeGeneration is empty, and the || stops before *nodeValue is
        // dereferenced.
        if (!nodeGeneration || !member(*nodeValue, "nodeId") || *member(*nodeValue, "nodeId") != *nodeId) {
            return apiError(400, "bad_request", "The embedded node record must be of the manifest's node.");
        }
        nodeRecord = node->dump();
    }
    const std::string fileNode = nodeId->get<std::string>();
    // Stored files generation 4 and nodes generation 7 require previousGeneration 4 and, when a
    // node record is embedded, a node generation of 8.
    if (*previousGeneration != accounts_.storedGeneration(AccountApi::Collection::files, fileNode) ||
        (nodeGeneration && *nodeGeneration != accounts_.storedGeneration(AccountApi::Collection::nodes, fileNode) + 1)) {
        return apiError(409, "conflict", "The revision does not follow the stored one.");
    }

    // The record is built before mutex_ is taken; only sizing and registration need the lock.
    auto upload = std::make_unique<Upload>();
    upload->id = "upl_" + randomHex(12);
    upload->driveId = drive;
    upload->name = opaqueName;
    upload->length = *length;
    upload->manifest = *manifest;
    upload->nodeId = fileNode;
    upload->previousGeneration = *previousGeneration;
    upload->nodeRecord = std::move(nodeRecord);

    std::lock_guard lock(mutex_);
    // Rounding up keeps partCount at or below kMaximumParts; with length 10 and a partSize_ of 4
    // that is not smaller than this, partSize is 4 and partCount is 3.
    const std::uint64_t fewestPerPart = (*length + kMaximumParts - 1) / kMaximumParts;
    upload->partSize = std::max(partSize_, fewestPerPart);
    upload->partCount = static_cast<std::size_t>((*length + upload->partSize - 1) / upload->partSize);
    upload->expiresAt = Clock::now() + lifetime_;
    upload->completingLeft = completingReplies_;
    Json reply = {{"id", upload->id}, {"partSize", upload->partSize}, {"partCount", upload->partCount}};
    if (heartbeatSeconds_) reply["heartbeatSeconds"] = *heartbeatSeconds_;
    fs::create_directories(directory_ / upload->id);
    const fs::path blob = directory_ / upload->id / "blob";
    // O_EXCL makes creation fail if a blob of that id is already there, rather than reusing it.
    const int fd = ::open(blob.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + blob.string());
    upload->blob = std::make_shared<PartBlob>(fd);
    // The upload is registered only once its blob is open, so any upload found has a blob until it
    // completes.
    order_.push_back(upload->id);
    uploads_.emplace(upload->id, std::move(upload));
    return Reply::json(201, reply.dump());
}

// from and count are read before mutex_ is taken; each listing signs fresh nonces, so every
// listing hands out new URLs, and URLs from earlier listings stay valid too.
Reply UploadApi::partLocations(const std::string& id, const RecordedRequest& info) {
    const auto from = decimal(info.queryValue("from").value_or(""));
    const auto count = decimal(info.queryValue("count").value_or(""));
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    if (found == uploads_.end()) return apiError(404, "not_found", "No such upload.");
    Upload& upload = *found->second;
    if (upload.forgottenStatus != 0) return forgotten(upload.forgottenStatus);
    if (upload.complete || upload.expired()) return apiError(410, "gone", "The upload has expired.");
    // from must name an existing part and count must be at least 1; unreadable values are refused
    // the same way.
    if (!from || !count || *from < 1 || *from > upload.partCount || *count < 1) {
        return apiError(400, "bad_request", "from must name a part and count must be at least 1.");
    }
    // count may overshoot: from 3 and count 5 with 4 parts lists parts 3 and 4. Both values stay
    // within 2^53, so the sum cannot overflow.
    const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(upload.partCount, *from + *count - 1));
    Json parts = Json::array();
    for (std::size_t number = *from; number <= last; ++number) {
        const std::uint64_t length = upload.partLength(number);
        const std::string nonce = randomHex(16);
        Json headers = Json::object();
        for (const auto& [name, value] : partHeaders_) headers[name] = value;
        Json part = {{"number", number},
                     {"length", length},
                     {"url", "https://" + partHost_ + std::string(kPartPathPrefix) + id + "/" + std::to_string(number) +
                                 "?nonce=" + nonce + "&signature=" + signature(id, number, length, nonce)},
                     {"headers", headers}};
        for (auto& knob : partMembers_) {
            if (!usesLeft(knob.remaining)) continue;
            useOnce(knob.remaining);
            // A knob's member replaces or adds that member in each part it is used on; each part
            // listed uses one count.
            part[knob.name] = Json::parse(knob.text);
        }
        std::erase_if(partMembers_, [](const TextKnob& used) { return !usesLeft(used.remaining); });
        // The PUT must carry the headers of this listing, so setPartHeaders changes nothing for a
        // part until it is listed again.
        upload.listedHeaders[number] = partHeaders_;
        parts.push_back(std::move(part));
    }
    return Reply::json(200, Json{{"parts", parts}}.dump());
}

// Checks in order: forgotten, part number, signature, expiry, credentials, listed headers. A bad
// signature on an expired upload therefore answers 403, not 410, and a part never listed is
// refused even with a valid signature.
std::optional<Reply> UploadApi::refusedPartHead(const Upload& upload, std::size_t number,
                                                const RecordedRequest& info) const {
    if (upload.forgottenStatus != 0) return forgotten(upload.forgottenStatus);
    if (number > upload.partCount) return apiError(404, "not_found", "No such part.");
    const std::uint64_t length = upload.partLength(number);
    const std::string nonce = info.queryValue("nonce").value_or("");
    const auto listed = upload.listedHeaders.find(number);
    if (nonce.empty() || listed == upload.listedHeaders.end() ||
        info.queryValue("signature").value_or("") != signature(upload.id, number, length, nonce)) {
        return apiError(403, "forbidden", "The part URL's signature does not match.");
    }
    if (upload.complete || upload.expired()) return apiError(410, "gone", "The upload has expired.");
    if (info.headers.has("Authorization")) {
        return apiError(400, "bad_request", "A part upload takes no credentials but its signed URL.");
    }
    // Each listed header must appear exactly once with the listed value; headers that were not
    // listed are allowed.
    for (const auto& [name, value] : listed->second) {
        if (info.headers.count(name) != 1 || info.headers.value(name) != value) {
            return apiError(403, "forbidden", "The header " + name + " must be sent as listed.");
        }
    }
    return std::nullopt;
}

// Decides from the request head alone whether the body goes straight into the blob. Any refusal
// just returns, so the body is received without a sink and handlePart judges the PUT in full.
void UploadApi::placePartBody(IncomingRequest& request) {
    const auto& info = request.info;
    if (info.method != "PUT" || !servesPart(info.path)) return;
    const auto target = partTarget(info.path);
    const auto declared = decimal(info.headers.value("Content-Length"));
    // Only a single decimal Content-Length without Transfer-Encoding qualifies, and it must equal
    // the part's length.
    if (!target || info.headers.count("Content-Length") != 1 || !declared || info.headers.has("Transfer-Encoding")) {
        return;
    }
    const auto& [id, number] = *target;
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    if (found == uploads_.end()) return;
    Upload& upload = *found->second;
    // The blob is null once the upload completed, so no placement can start after completion.
    if (!upload.blob || refusedPartHead(upload, number, info) || *declared != upload.partLength(number)) return;
    // A part stored in the blob stays there untouched until a PUT replacing
    // it has passed every check: such a PUT goes to a file of its own.
    if (upload.storedParts.contains(number) && !upload.partsInFiles.contains(number)) return;
    std::weak_ptr<PartPlacement>& slot = upload.placing[number];
    // At most one placement per part at a time; a second concurrent PUT is received without a sink
    // and ends up in a file.
    if (!slot.expired()) return;  // another PUT of the part is writing there
    auto placement = std::make_shared<PartPlacement>(upload.blob, (number - 1) * upload.partSize,
                                                     upload.partLength(number));
    // The slot holds the placement weakly, so it expires once the body lets go of its sink.
    slot = placement;
    request.body.sendTo(std::move(placement));
}

Reply UploadApi::handlePart(IncomingRequest& request) {
    const auto& info = request.info;
    const auto target = partTarget(info.path);
    if (!target) return apiError(404, "not_found", "No such part.");
    const auto& [id, number] = *target;
    if (info.method != "PUT") return methodNotAllowed("PUT");
    // Knobs run before mutex_ is taken, so a held PUT does not block other calls.
    if (auto injected = applyKnobs(Step::partUpload, number)) return std::move(*injected);

    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    if (found == uploads_.end()) return apiError(404, "not_found", "No such upload.");
    Upload& upload = *found->second;
    if (auto refused = refusedPartHead(upload, number, info)) return std::move(*refused);
    const std::uint64_t length = upload.partLength(number);
    // This also covers placed bodies: bytes past the part's length are counted but never written,
    // and the PUT is refused here.
    if (request.body.size() != length) {
        return apiError(400, "bad_request", "The part must be exactly " + std::to_string(length) + " bytes.");
    }

    // The part replaces any earlier upload of it.
    const fs::path path = partPath(id, number);
    // A body with a sink was placed: it counts only if its placement is still this part's current
    // one and was not revoked by a completion.
    if (request.body.sink()) {
        // The bytes are in their place in the blob, unless a completion
        // took the part kept in its file meanwhile and stopped this one.
        const auto placing = upload.placing.find(number);
        const std::shared_ptr<PartPlacement> placement =
            placing == upload.placing.end() ? nullptr : placing->second.lock();
        if (!placement || placement != request.body.sink() || placement->revoked()) {
            return apiError(409, "conflict", "The upload completed while the part was sent; send it again.");
        }
        // The blob now holds the newest bytes, so a file kept from an earlier upload of the part
        // is out of date and removed.
        upload.placing.erase(placing);
        if (upload.partsInFiles.erase(number) != 0) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } else {
        if (request.body.isSpooled()) {
            fs::rename(request.body.spoolPath(), path);
            request.body.releaseSpoolFile();
        } else {
            // The new copy is written under ".new" and renamed over the part file, so an earlier
            // stored copy stays whole until the new one is complete.
            const fs::path temporary = path.string() + ".new";
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + temporary.string());
            {
                OpenFile closer(fd);
                writeAll(fd, request.body.memory().data(), request.body.memory().size());
            }
            fs::rename(temporary, path);
        }
        upload.partsInFiles.insert(number);
    }
    upload.storedParts.insert(number);
    Reply reply = Reply::empty(200);
    // The ETag is the quoted SHA-256 of the body as the request recorded it.
    reply.header("ETag", "\"" + info.bodySha256 + "\"");
    return reply;
}

Reply UploadApi::complete(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    if (found == uploads_.end()) return apiError(404, "not_found", "No such upload.");
    Upload& upload = *found->second;
    const auto state = [&](const char* text) { return Reply::json(200, Json{{"id", id}, {"state", text}}.dump()); };
    // Forgotten uploads answer first, and a completed upload answers "complete" again, so
    // repeating complete does nothing more.
    if (upload.forgottenStatus != 0) return forgotten(upload.forgottenStatus);
    if (upload.complete) return state("complete");
    if (upload.expired()) return apiError(410, "gone", "The upload has expired.");
    for (std::size_t number = 1; number <= upload.partCount; ++number) {
        if (!upload.storedParts.contains(number)) {
            return apiError(400, "bad_request", "Part " + std::to_string(number) + " has not been uploaded.");
        }
    }
    // A "completing" answer only uses up a count; the parts stay as they are and the next call
    // tries again.
    if (upload.completingLeft > 0) {
        --upload.completingLeft;
        return state("completing");
    }

    // The parts are in the blob but those sent again, kept in files of their
    // own: PUTs of those still under way stop writing, and the files go to
    // their places. The blob then moves into its drive; its name is new
    // with every revision, so nothing is overwritten.
    for (auto& [number, slot] : upload.placing) {
        // revoke waits for writes under way; those PUTs then answer 409 in handlePart, and the
        // copies below overwrite their places.
        if (const std::shared_ptr<PartPlacement> placement = slot.lock()) placement->revoke();
    }
    upload.placing.clear();
    for (auto part = upload.partsInFiles.begin(); part != upload.partsInFiles.end();) {
        const fs::path path = partPath(id, *part);
        copyInto(upload.blob->file.fd(), path, (*part - 1) * upload.partSize, upload.partLength(*part));
        std::error_code ignored;
        fs::remove(path, ignored);
        // Each part leaves the set only after its copy, so if copyInto throws, only the parts not
        // yet copied are still listed.
        part = upload.partsInFiles.erase(part);
    }
    const fs::path kept = directory_ / id / "blob";
    const fs::path blob = files_.driveDirectory(upload.driveId) / upload.name;
    // The blob moves to "<nodeId>-<revisionId>.nbenc" in the drive's directory.
    fs::rename(kept, blob);

    // The manifest's value was checked at reservation, so value and its revisionId are present.
    const Json* value = member(upload.manifest, "value");
    const Json fileRecord = {{"manifest", upload.manifest},
                             {"driveId", upload.driveId},
                             {"parentItemId", upload.driveId},
                             {"opaqueName", upload.name},
                             {"ciphertextLength", upload.length},
                             {"revisionId", *member(*value, "revisionId")},
                             {"generation", upload.previousGeneration + 1},
                             {"current", true}};
    if (!accounts_.publishRevision(fileRecord.dump(), upload.nodeRecord)) {
        // The parts stay stored: the blob goes back to the upload.
        fs::rename(blob, kept);
        return apiError(409, "conflict", "Another revision was published meanwhile.");
    }
    // storedParts is cleared, so storedPartCount reports 0 for a completed upload.
    upload.complete = true;
    upload.storedParts.clear();
    upload.blob.reset();
    std::error_code ignored;
    fs::remove_all(directory_ / id, ignored);
    // A forget knob answers the completion itself: the revision is published, but this reply and
    // every later call answer the forgotten status.
    for (auto& knob : forgetOnCompletion_) {
        if (!usesLeft(knob.remaining)) continue;
        useOnce(knob.remaining);
        upload.forgottenStatus = knob.status;
        std::erase_if(forgetOnCompletion_, [](const ForgetKnob& used) { return !usesLeft(used.remaining); });
        return forgotten(upload.forgottenStatus);
    }
    return state("complete");
}

Reply UploadApi::heartbeat(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = uploads_.find(id);
    if (found == uploads_.end()) return apiError(404, "not_found", "No such upload.");
    Upload& upload = *found->second;
    if (upload.forgottenStatus != 0) return forgotten(upload.forgottenStatus);
    if (upload.complete || upload.expired()) return apiError(410, "gone", "The upload has expired.");
    // The expiry is reset to now plus the lifetime; expiresIn reports the lifetime in seconds.
    upload.expiresAt = Clock::now() + lifetime_;
    ++upload.heartbeats;
    return Reply::json(200, Json{{"id", id}, {"expiresIn", lifetime_.count()}}.dump());
}

std::string UploadApi::signature(const std::string& id, std::size_t number, std::uint64_t length,
                                 const std::string& nonce) const {
    // The fields are joined by newlines: id "u", part 2, length 4 and nonce "ab" sign
    // "u\n2\n4\nab".
    const std::string message = id + "\n" + std::to_string(number) + "\n" + std::to_string(length) + "\n" + nonce;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size)) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    // SHA-256 digests are 32 bytes, so the signature is 64 lowercase hex characters.
    return hex(digest, size);
}

fs::path UploadApi::partPath(const std::string& id, std::size_t number) const {
    // "<directory>/<id>/<number>.part", next to the upload's blob, so removing the upload's
    // directory removes its part files too.
    return directory_ / id / (std::to_string(number) + ".part");
}

}  // namespace nimbuscrate::localservice
