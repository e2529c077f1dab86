// Resumable encrypted uploads: the reservation, the parts sent from their
// ranges of the staged file to the URLs the service hands out, the
// completion, and the heartbeat that keeps the reservation alive meanwhile.
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/CancellationError.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption-client/E2EERedirectGuard.h"
#include "shared/encryption-client/E2EEUploadJournal.h"
#include "shared/encryption-client/FileUtilities.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/FileHandle.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {

namespace {

// What the client keeps of a reservation.
struct Reservation {
    std::string id;
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;
    std::int64_t heartbeatSeconds = E2EEClient::kDefaultHeartbeatSeconds;
};

std::int64_t integerIn(const E2EEJSON& value, std::int64_t lowest, std::int64_t highest) {
    const std::optional<std::int64_t> number = value.integerValue();
    if (!value.isInteger() || !number || *number < lowest || *number > highest) throw E2EEError::invalid();
    return *number;
}

// The reservation reply's rules; E2EEError::invalid for any break.
Reservation validatedReservation(const E2EEJSON& reply, std::int64_t ciphertextLength) {
    if (!reply.isObject()) throw E2EEError::invalid();
    Reservation reservation;
    reservation.id = E2EECrypto::validatedIdentifier(reply.member("id"));
    reservation.partSize = integerIn(reply.member("partSize"), 1, E2EEClient::kMaxPartSize);
    reservation.partCount = integerIn(reply.member("partCount"), 1, E2EEClient::kMaxPartCount);
    // Both are below 2^53, so the sum cannot overflow.
    if (reservation.partCount != (reservation.partSize - 1 + ciphertextLength) / reservation.partSize) {
        throw E2EEError::invalid();
    }
    const E2EEJSON& heartbeat = reply.member("heartbeatSeconds");
    const std::optional<std::int64_t> seconds = heartbeat.integerValue();
    if (heartbeat.isInteger() && seconds && *seconds >= 0 && *seconds < (std::int64_t{1} << 53)) {
        reservation.heartbeatSeconds = *seconds;
    }
    return reservation;
}

// An HTTP field name: one or more token characters.
bool isToken(std::string_view name) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    if (name.empty()) return false;
    for (const char c : name) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && kSymbols.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string lowerCased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

struct PartLocation {
    Url url;
    HttpHeaders headers;
};

// The origin of a URL text as the log shows it: its scheme and authority,
// without a user part, cut short (the service chooses its length).
std::string shownOrigin(std::string_view text) {
    const std::size_t schemeEnd = text.find("://");
    std::string_view origin = text.substr(0, schemeEnd == std::string_view::npos
                                                 ? text.size()
                                                 : text.find_first_of("/?#", schemeEnd + 3));
    if (const std::size_t at = origin.rfind('@'); at != std::string_view::npos && schemeEnd != std::string_view::npos) {
        return std::string(origin.substr(0, schemeEnd + 3)) + "...@" + std::string(origin.substr(at + 1)).substr(0, 80);
    }
    std::string shown;
    for (const char c : origin.substr(0, 100)) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    return shown;
}

// The part location's rules; E2EEError::invalid for any break. A part goes
// only to the service the reservation came from (its scheme, host and port):
// a URL elsewhere is refused before a byte is sent, and the log says so. A
// header that could end its line early or name a field of the transport's or
// the session's own never reaches the request.
PartLocation validatedPartLocation(const E2EEJSON& reply, std::int64_t number, std::int64_t length,
                                   const Url& service, const std::string& uploadId) {
    const E2EEJSON::Array* parts = reply.member("parts").arrayValue();
    if (!parts || parts->empty()) throw E2EEError::invalid();
    const E2EEJSON& part = parts->front();
    if (!part.isObject()) throw E2EEError::invalid();
    if (integerIn(part.member("number"), 0, (std::int64_t{1} << 53) - 1) != number ||
        integerIn(part.member("length"), 0, (std::int64_t{1} << 53) - 1) != length) {
        throw E2EEError::invalid();
    }

    const std::string* text = part.member("url").stringValue();
    if (!text) throw E2EEError::invalid();
    static constexpr std::string_view kScheme = "https://";
    const std::string_view rest = std::string_view(*text).substr(std::min(text->size(), kScheme.size()));
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::optional<Url> url = Url::parse(*text);
    if (!text->starts_with(kScheme) || authority.find('@') != std::string_view::npos || !url ||
        url->scheme() != service.scheme() || url->host() != service.host() || url->port() != service.port()) {
        const std::string refused = "part " + std::to_string(number) + " URL on " + shownOrigin(*text) +
                                    ", not on the service's own " + service.origin();
        E2EEClient::logger().error("Upload " + uploadId + ": refused the " + refused + "; nothing was sent there.");
        throw E2EEError::invalid().withDetail("a " + refused);
    }

    HttpHeaders headers;
    const E2EEJSON& listed = part.member("headers");
    if (!listed.isNull()) {
        const E2EEJSON::Object* fields = listed.objectValue();
        if (!fields) throw E2EEError::invalid();
        for (const std::string& name : listed.memberNames()) {
            const std::string* value = listed.member(name).stringValue();
            if (!value || !isToken(name)) throw E2EEError::invalid();
            if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) throw E2EEError::invalid();
            const std::string lower = lowerCased(name);
            if (lower == "authorization" || lower == "cookie" || lower == "host") throw E2EEError::invalid();
            headers.set(name, *value);
        }
    }
    return PartLocation{std::move(*url), std::move(headers)};
}

// Sets a member of the journal's object under key and saves the journal;
// nothing when the key holds no object.
void recordStep(E2EEUploadJournal& journal, const std::string& key, std::string_view name, const E2EEJSON& value,
                FileSync sync = FileSync::durable) {
    E2EEJSON entry = journal.state.member(key);
    if (!entry.isObject()) return;
    entry.setMember(value, name);
    journal.state.setMember(entry, key);
    journal.save(sync);
}

// Whether a name is "<UUID in upper case>.part", the name of the part files
// earlier builds cut from the staged file.
bool isPartFileName(const std::string& name) {
    if (name.size() != 41 || !name.ends_with(".part")) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Removes the part files an interrupted run of an earlier build left in the
// folder: parts are sent from the staged file itself now, and nothing else
// would remove them before the operation's folder goes.
void removeStalePartFiles(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> stale;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (isPartFileName(it->path().filename().string())) stale.push_back(it->path());
    }
    for (const auto& path : stale) removeItemIfPresent(path);
}

// The heartbeat of one upload: a thread that waits on the clock (a condition
// variable) for the interval, sends one beat, and waits again, until the
// object goes. A beat's failure is dropped. The destructor stops a wait or a
// beat in progress and joins the thread.
class Heartbeat {
public:
    Heartbeat(Clock& clock, std::int64_t seconds, std::function<void(std::stop_token)> beat)
        : thread_([&clock, seconds, beat = std::move(beat)](std::stop_token stop) {
              while (clock.sleepFor(Clock::Duration(static_cast<double>(seconds)), stop)) {
                  if (stop.stop_requested()) return;
                  try {
                      beat(stop);
                  } catch (...) {
                      // A missed beat is not the upload's failure; the next one may reach the service.
                  }
              }
          }) {}

private:
    std::jthread thread_;
};

bool isStatus(const DesktopError& error, std::initializer_list<long> statuses) {
    if (error.kind() != DesktopError::Kind::server) return false;
    for (const long status : statuses) {
        if (error.status() == status) return true;
    }
    return false;
}

// Whether the snapshot items show a revision as published: as the current
// revision of its node or, for a thumbnail, among the thumbnails of the
// revision it depicts.
bool showsRevision(const std::vector<E2EEJSON>* items, const E2EECrypto::Prepared& prepared) {
    const E2EEJSON& revisionId = prepared.file.value.member("revisionId");
    if (!items || !revisionId.isString()) return false;
    const E2EEJSON& depicted = prepared.file.metadata.member("thumbnail");
    const E2EEJSON& nodeId = depicted.isNull() ? prepared.file.value.member("nodeId") : depicted.member("sourceNodeId");
    for (const E2EEJSON& item : *items) {
        if (!(item.member("nodeId") == nodeId)) continue;
        if (depicted.isNull()) {
            if (item.member("entry").member("revisionId") == revisionId) return true;
            continue;
        }
        if (const E2EEJSON::Array* thumbnails = item.member("thumbnailEntries").arrayValue()) {
            for (const E2EEJSON& thumbnail : *thumbnails) {
                if (thumbnail.member("revisionId") == revisionId) return true;
            }
        }
    }
    return false;
}

}  // namespace

void E2EEClient::sendPart(const std::string& uploadId, std::int64_t number, std::int64_t offset,
                          std::int64_t length, const std::filesystem::path& encryptedFile,
                          const std::string& sessionID, std::stop_token stop) const {
    const E2EEJSON reply = requestJSON("uploads/" + uploadId + "/parts?from=" + std::to_string(number) + "&count=1",
                                       "GET", std::nullopt, {}, kRequestTimeoutSeconds, stop);
    PartLocation location = validatedPartLocation(reply, number, length, services_.api, uploadId);

    HttpRequest request("PUT", std::move(location.url));
    request.timeoutSeconds = kPartUploadTimeoutSeconds;
    E2EERedirectGuard().apply(request);
    request.headers = std::move(location.headers);
    request.body = HttpFileBody{encryptedFile, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
    // The reply's body is of no use; it is read and dropped.
    const HttpResponse response = [&] {
        const ConcurrencyLimit::Slot slot = partsAtOnce_.acquire(stop);
        return services_.transport.stream(request, [](const std::uint8_t*, std::size_t) {}, stop);
    }();
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
    // The status says what went wrong (no room, the reservation gone, a
    // conflict): it is kept for the caller and the log.
    if (response.status < 100 || response.status > 599) throw DesktopError::invalidResponse();
    if (response.status < 200 || response.status > 299) {
        throw DesktopError::server(response.status, "The upload of part " + std::to_string(number) + " of " +
                                                        uploadId + " was refused.");
    }
}

void E2EEClient::sendParts(const std::string& uploadId, std::int64_t partSize, std::int64_t partCount,
                           std::int64_t ciphertextLength, const std::filesystem::path& encryptedFile,
                           const std::string& sessionID, std::stop_token stop) const {
    {
        // A staged file shorter than its ciphertext can never give every part.
        FileHandle source = openFileForReading(encryptedFile);
        if (source.seekToEnd() < static_cast<std::uint64_t>(ciphertextLength)) throw E2EEError::invalid();
    }
    throwIfCancelled(stop);
    removeStalePartFiles(encryptedFile.parent_path());
    for (std::int64_t number = 1;; ++number) {
        if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
        const std::int64_t offset = (number - 1) * partSize;
        const std::int64_t length = std::min(partSize, ciphertextLength - offset);

        for (int attempt = 1;; ++attempt) {
            try {
                sendPart(uploadId, number, offset, length, encryptedFile, sessionID, stop);
                break;
            } catch (const E2EEError& error) {
                // Another session's token must never send this operation's bytes.
                if (error.kind() == E2EEError::Case::sessionChanged || attempt == kPartAttempts) throw;
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                if (attempt == kPartAttempts) throw;
            }
            throwIfCancelled(stop);
        }
        if (number == partCount) break;
        throwIfCancelled(stop);
    }
}

bool E2EEClient::requestCompletion(const std::string& uploadId, std::stop_token stop) const {
    const double deadline = services_.clock.monotonicSeconds() + kCompletionDeadlineSeconds;
    for (;;) {
        E2EEJSON reply;
        try {
            reply = requestJSON("uploads/" + uploadId + "/complete", "POST", std::nullopt, {}, kRequestTimeoutSeconds,
                                stop);
        } catch (const DesktopError& error) {
            // The service misses parts it was sent.
            if (isStatus(error, {400, 422})) return false;
            throw;
        }
        if (!reply.isNonEmptyObject() || !(reply.member("id") == E2EEJSON(uploadId))) throw E2EEError::invalid();
        const E2EEJSON& state = reply.member("state");
        if (state == E2EEJSON("complete")) return true;
        if (!(state == E2EEJSON("completing")) || services_.clock.monotonicSeconds() >= deadline) {
            throw E2EEError::invalid();
        }
        if (!services_.clock.sleepFor(Clock::Duration(kCompletionPollSeconds), stop)) throw CancellationError();
    }
}

E2EEJSON E2EEClient::uploadEncryptedFile(const E2EECrypto::Prepared& prepared,
                                         const std::filesystem::path& encryptedFile, const DriveSelection& drive,
                                         E2EEUploadJournal& journal, const std::string& key, std::stop_token stop) {
    const std::string sessionID = currentSessionID();
    const std::int64_t ciphertextLength = prepared.file.value.member("ciphertextLength").safeInteger();
    // The change this upload belongs to checked the account writable at its
    // start (its keys sealed what is sent): the account is not read again.

    // A revision the service can never take (refused, or its reservation
    // gone before every part was stored) must not stay in the journal, or
    // every later commit of the operation would fail the same way.
    const auto forget = [&journal] {
        try {
            journal.reset();
        } catch (...) {
            // The original error is the one to report; the next call meets the same state.
        }
    };

    // Reservation.
    Reservation reservation;
    {
        const E2EEJSON& entry = journal.state.member(key);
        E2EEJSON stored = nullptr;
        if (journal.state.isNonEmptyObject() && entry.isNonEmptyObject()) stored = entry.member("reservation");
        if (stored.isNull()) {
            E2EEJSON body = E2EEJSON::object({{"driveId", drive.id},
                                              {"parentItemId", drive.id},
                                              {"name", prepared.opaqueName},
                                              {"encryption", prepared.manifest}});
            HttpHeaders headers;
            headers.set("Upload-Length", std::to_string(ciphertextLength));
            E2EEJSON reply;
            try {
                reply = requestJSON("uploads", "POST", body, headers, kRequestTimeoutSeconds, stop);
            } catch (const E2EEError& error) {
                if (error.kind() != E2EEError::Case::conflict) throw;
                // The service holds a newer revision than the one this one follows.
                forget();
                throw E2EEVersionConflict();
            }
            // Checked before it is stored: a reply that breaks the rules
            // stays out of the journal.
            reservation = validatedReservation(reply, ciphertextLength);
            // Lost after a power cut, it is only asked for again.
            recordStep(journal, key, "reservation", reply, FileSync::unsynced);
        } else {
            try {
                reservation = validatedReservation(stored, ciphertextLength);
            } catch (const E2EEError&) {
                forget();
                throw;
            }
        }
    }

    std::optional<Heartbeat> heartbeat;
    if (reservation.heartbeatSeconds >= kMinHeartbeatSeconds && reservation.heartbeatSeconds <= kMaxHeartbeatSeconds) {
        heartbeat.emplace(services_.clock, reservation.heartbeatSeconds, [this, id = reservation.id](std::stop_token beat) {
            (void)requestJSON("uploads/" + id + "/heartbeat", "POST", std::nullopt, {}, kRequestTimeoutSeconds, beat);
        });
    }

    bool completing = journal.state.member(key).member("completing") == E2EEJSON(true);
    try {
        // A completion refused for missing parts sends the parts once more;
        // refused again, the reservation is given up and the next commit
        // starts over. The completion is never asked for in a loop.
        for (bool resent = false;; resent = true) {
            if (!completing) {
                sendParts(reservation.id, reservation.partSize, reservation.partCount, ciphertextLength, encryptedFile,
                          sessionID, stop);
                recordStep(journal, key, "completing", true);
                completing = true;
            }
            if (requestCompletion(reservation.id, stop)) break;
            if (resent) {
                logger().error("Upload " + reservation.id +
                               ": the service still misses parts after they were sent again; the upload starts over.");
                forget();
                throw DesktopError::server(400, "The service did not complete the upload " + reservation.id +
                                                    ": parts are missing.");
            }
            logger().error("Upload " + reservation.id +
                           ": the service answered that parts are missing; they are sent again.");
            recordStep(journal, key, "completing", false);
            completing = false;
        }
    } catch (const E2EEError& error) {
        if (error.kind() != E2EEError::Case::conflict) throw;
        forget();
        throw E2EEVersionConflict();
    } catch (const DesktopError& error) {
        if (!isStatus(error, {404, 410})) throw;
        // The service no longer knows the reservation. Once every part was
        // stored and the completion asked for, the revision may have been
        // published all the same (a completion whose answer was lost): the
        // library tells. One it does not show can never be published from
        // this reservation, and sending it again would need a new one.
        const bool completingSaved = journal.state.member(key).member("completing") == E2EEJSON(true);
        bool published = false;
        if (completingSaved) {
            refreshSnapshot(true, stop);
            published = showsRevision(lookupView().items.get(), prepared);
        }
        if (!published) {
            forget();
            throw;
        }
    }

    // A main revision shows over the snapshot once its caller has it (see FileCommit::advance).
    updateStateFile(prepared.manifest, true, key != "main");
    const std::int64_t previousGeneration = prepared.file.value.member("previousGeneration").safeInteger();
    const E2EEJSON& revisionId = prepared.file.value.member("revisionId");
    const E2EEJSON record = E2EEJSON::object({{"manifest", prepared.manifest},
                                              {"driveId", drive.id},
                                              {"parentItemId", drive.id},
                                              {"opaqueName", prepared.opaqueName},
                                              {"ciphertextLength", ciphertextLength},
                                              {"revisionId", revisionId.isNull() ? E2EEJSON(nullptr) : revisionId},
                                              {"generation", previousGeneration + 1},
                                              {"current", true}});
    // Lost after a power cut, the saved "completing" asks for the completion
    // again, which the service answers, or the library settles.
    recordStep(journal, key, "entry", record, FileSync::unsynced);
    return record;
}

}  // namespace nimbuscrate
