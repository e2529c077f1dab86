// Thumbnails made on the device for encrypted images and videos that have
// none stored: rendered from ranged reads of the encrypted blob, sealed as a
// small revision, uploaded and stored as the source revision's thumbnail,
// each step kept in the operation's journal.
#include <limits>
#include <mutex>
#include <string>

#include "platform/core/AtomicFile.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption-client/E2EEPreviewReader.h"
#include "shared/encryption-client/E2EEThumbnail.h"
#include "shared/encryption-client/E2EEUploadJournal.h"
#include "shared/encryption-client/FileUtilities.h"
#include "shared/encryption/CryptoError.h"
#include "shared/encryption/E2EEError.h"

namespace nimbuscrate {

namespace {

// Sealed as the file name of every thumbnail revision this code prepares.
constexpr const char* kThumbnailName = "thumbnail.jpg";

// Only a JSON true counts: a missing, null or non-boolean member reads as false.
bool isTrue(const E2EEJSON& value) { return value == E2EEJSON(true); }

}  // namespace

// Returns the JPEG bytes, or nothing when the content has no preview. Each finished step is saved
// in the operation's journal, so a run that stops midway resumes after the last saved step instead
// of rendering and uploading again.
std::optional<Bytes> E2EEClient::createEncryptedThumbnail(const E2EEJSON& node, std::stop_token stop) {
    const std::string sessionID = currentSessionID();
    const std::string* mimeText = node.member("mime").stringValue();
    const std::string mime = mimeText ? *mimeText : std::string();
    // A missing mime reads as empty, so it yields nothing as well.
    if (!mime.starts_with("image/") && !mime.starts_with("video/")) return std::nullopt;
    const E2EEJSON account = loadAccount(stop);
    if (!(account.member("mode") == E2EEJSON("required"))) return std::nullopt;
    const E2EEJSON keys = unlockedKeyRecord();
    const DriveSelection drive = verifiedDrive();

    const E2EEJSON& entry = node.member("entry");
    const BlobLocation source = locateBlob(entry);
    const E2EEJSON& accountId = account.member("accountId");
    // Names the operation whose journal is opened below; a non-string account id is recorded as
    // null.
    const E2EEJSON operation = E2EEJSON::object({
        {"kind", "thumbnail"},
        {"session", sessionID},
        {"account", accountId.stringValue() ? accountId : E2EEJSON(nullptr)},
        {"drive", drive.id},
        {"node", node.member("nodeId")},
        {"revision", entry.member("revisionId")},
    });
    E2EEUploadJournal journal(E2EEUploadJournal::pendingRoot(stateFileURL().parent_path()), operation);
    const std::filesystem::path previewFile = journal.directory / E2EEUploadJournal::kPreviewFileName;

    std::optional<Bytes> bytes;
    // Rendering happens only when the journal holds no preview yet. On a resumed run this is
    // skipped and `bytes` stays empty until it is fetched near the end.
    if (journal.state.member("preview").isNull()) {
        E2EEPreviewReader reader(source.file, E2EEPreviewReader::kThumbnailBudget,
                                 encryptedRangeFetch(source.url, source.file, sessionID));
        const std::int64_t size = source.file.metadata.member("size").safeInteger();
        std::optional<E2EEThumbnail::Preview> preview;
        try {
            // Only authentication failures are renamed after the source revision; any other crypto
            // error passes through unchanged.
            preview = E2EEThumbnail::makePreview(reader, size, mime, stop);
        } catch (const CryptoError& error) {
            // A segment of the source that does not verify: named by its revision.
            if (error.kind() != CryptoError::Kind::authenticationFailure) throw;
            throw CryptoError::revisionNotAuthentic(revisionIdOf(source.file), error.what());
        }
        // Checked after the render, which can take long, and before anything is written or
        // journaled.
        if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();
        if (!preview) {
            // Content without a preview: nothing to keep.
            removeItemIfPresent(journal.directory);
            return std::nullopt;
        }
        const std::int64_t modified = node.member("modified").safeInteger();
        const E2EEJSON descriptor = E2EEJSON::object({
            {"version", 1},
            {"sourceNodeId", node.member("nodeId")},
            {"sourceRevisionId", entry.member("revisionId")},
            {"width", preview->width},
            {"height", preview->height},
        });
        // The descriptor ties the sealed revision to the source node and revision it depicts.
        const E2EECrypto::Prepared prepared =
            E2EECrypto::prepareFile(keys, kThumbnailName, static_cast<std::int64_t>(preview->bytes.size()),
                                    "image/jpeg", modified, E2EEJSON("root"), std::nullopt, descriptor, drive.id);
        // The sealed file is written before its manifest enters the journal, so a journaled
        // preview always has its file on disk.
        writeFileAtomically(previewFile, E2EECrypto::sealSmallPayload(preview->bytes, prepared.file));
        journal.state.setMember(E2EEJSON::object({{"manifest", prepared.manifest}}), "preview");
        journal.save();
        bytes = preview->bytes;
    }

    // The source must still be at the revision the preview shows.
    refreshSnapshot(true, stop);
    // Only the first item with the node's id is checked. If no item matches, `current` stays false
    // and the run ends in a conflict.
    bool current = false;
    for (const E2EEJSON& item : *lookupView().items) {
        if (!(item.member("nodeId") == node.member("nodeId"))) continue;
        current = !isTrue(item.member("effectiveDeleted")) &&
                  item.member("entry").member("revisionId") == entry.member("revisionId");
        break;
    }
    if (!current) throw E2EEError::conflict();

    // `uploadEncryptedFile` records an `entry` under the `preview` key when it finishes, so a
    // resumed run skips a finished upload.
    if (journal.state.member("preview").member("entry").isNull()) {
        const E2EECrypto::Prepared prepared = journal.prepared("preview", keys);
        uploadEncryptedFile(prepared, previewFile, drive, journal, "preview", stop);
    }
    const E2EEJSON previewEntry = journal.state.member("preview").member("entry");
    if (previewEntry.isNull()) throw E2EEError::invalid();
    // The flag is saved only after the store returns. A crash in between stores the same entry
    // again on the next run.
    if (!isTrue(journal.state.member("r2Stored"))) {
        storeEncryptedThumbnail(previewEntry, stop);
        journal.state.setMember(E2EEJSON(true), "r2Stored");
        journal.save();
    }
    // `bytes` is empty only when rendering was skipped on a resumed run.
    if (!bytes) bytes = requestEncryptedThumbnail(previewEntry, /*fromMediaService=*/true, stop);
    if (currentSessionID() != sessionID) throw E2EEError::sessionChanged();

    // `done` is saved before the folder is removed. If the removal fails, the journal still shows
    // the work as finished.
    journal.state.setMember(E2EEJSON(true), "done");
    journal.save();
    removeItemIfPresent(journal.directory);
    // The next snapshot read reloads the library, which now lists the thumbnail.
    std::lock_guard lock(mutex_);
    // Minus infinity marks the snapshot as unloaded: `shownOwnItem` then shows nothing until the
    // reload.
    loadedAt_ = -std::numeric_limits<double>::infinity();
    ++invalidations_;
    return bytes;
}

}  // namespace nimbuscrate
