#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Date.h"
#include "shared/session/RemoteItem.h"

namespace nimbuscrate {

// The narrow set of operations through which the file-server client and the
// extension hand encrypted work (identifiers beginning "e2ee:") to the
// encryption client, and ask it whether plain writes are allowed. The
// encryption client implements it; until it is installed the process uses
// PlainOnlyDriveService. Calls block the calling thread.
class EncryptedDriveService {
public:
    virtual ~EncryptedDriveService() = default;

    // Whether new content must go encrypted; asked before every plain write
    // other than GET, HEAD, OPTIONS, PROPFIND and REPORT. Its failures (an
    // account in setup or paused, an unreachable service) refuse the write.
    virtual bool isEncryptionRequired(std::stop_token stop) = 0;

    // The live encrypted items directly under the drive root ("root") or an
    // encrypted folder.
    virtual std::vector<RemoteItem> listEncryptedChildren(const RemoteItem& parent, std::stop_token stop) = 0;

    // The live encrypted item of an identifier ("e2ee:<account>:<node>"), as
    // the library shows it now, recorded in the mapping database; none when
    // no live item has it.
    virtual std::optional<RemoteItem> encryptedItem(const std::string& identifier, std::stop_token stop) {
        (void)identifier;
        (void)stop;
        return std::nullopt;
    }

    // The decrypted contents of an encrypted file, in a new private folder
    // inside `folder` (created when missing, mode 0700); nothing of it is
    // written anywhere else.
    virtual std::filesystem::path downloadEncryptedFile(const RemoteItem& item, const std::filesystem::path& folder,
                                                        std::stop_token stop) = 0;

    // JPEG thumbnail bytes of at most maxSide pixels a side, or nothing when
    // the item has no preview.
    virtual std::optional<Bytes> fetchEncryptedThumbnail(const RemoteItem& item, int maxSide, std::stop_token stop) = 0;

    // A new encrypted folder (isDirectory) or file under the root or an
    // encrypted folder; records the result in the mapping database.
    // `creator` is the caller's own identifier of the new item: a file's
    // commit that an earlier call left unfinished is taken up only by a
    // create of the same name and creator (by any, when empty), never by the
    // create of another item that came to have the name.
    virtual RemoteItem createEncryptedItem(const std::string& name, const RemoteItem& parent, bool isDirectory,
                                           const std::optional<std::filesystem::path>& contents,
                                           std::optional<Date> modified, std::stop_token stop,
                                           const std::string& creator = {}) = 0;

    // New contents (when given) or a new name and/or parent of an encrypted
    // item; records the result in the mapping database.
    virtual RemoteItem modifyEncryptedItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                                           const std::optional<std::filesystem::path>& contents,
                                           std::optional<Date> modified, bool baseVersionMatches,
                                           std::stop_token stop) = 0;

    // Marks the node deleted and removes its rows from the mapping database.
    virtual void deleteEncryptedItem(const RemoteItem& item, std::stop_token stop) = 0;

    // The user asked for the service's state now: the next listing or
    // lookup reads the library again, however recently it was read. Returns
    // at once. The default keeps nothing to read again.
    virtual void refreshRequested() {}

    // The service of this process: the installed encryption client, else the
    // plain-only service.
    static std::shared_ptr<EncryptedDriveService> shared();
    // Installs the process's encryption client (nullptr goes back to plain-only).
    static void install(std::shared_ptr<EncryptedDriveService> service);
};

}  // namespace nimbuscrate
