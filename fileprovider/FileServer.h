#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Date.h"
#include "platform/fileprovider/Progress.h"
#include "shared/session/RemoteItem.h"

namespace nimbuscrate {

// The file-server operations the extension calls. Plain items travel by
// WebDAV; items whose identifier begins "e2ee:" are handed to the encryption
// client by the implementation itself (listings, downloads, thumbnails,
// moves and deletes). Every call blocks the calling thread and fails by
// throwing (DesktopError, E2EEError, transport errors, CancellationError).
//
// Creates are refused by the server when the target already exists: a
// createOnly upload and createEmptyFile send "If-None-Match: *" (refused
// with 412 over a file, 405 over a folder), createFolder is a MKCOL
// (refused with 405). Either way DesktopError::server carries the status.
//
// Changes of an existing item name the version they are based on (an etag;
// empty: none, the change is unconditional): the server refuses a change of
// an item that is no longer at that version with 412 ("If-Match").
class FileServer {
public:
    enum class UploadMode {
        replace,     // new contents of an existing file
        createOnly,  // a new file: never overwrite one the server already has
    };

    virtual ~FileServer() = default;

    // The direct children of a folder, encrypted ones first at the root.
    virtual std::vector<RemoteItem> listItems(const RemoteItem& container, std::stop_token stop) = 0;
    // The server's current state of one path; parentID is written into the result as given.
    virtual RemoteItem fetchItem(const std::string& path, const std::string& parentID, std::stop_token stop) = 0;
    // The contents in a new file of its own inside `folder` (created when
    // missing); nothing of the contents is written anywhere else. The
    // progress is completed on success.
    virtual std::filesystem::path downloadFile(const RemoteItem& item, const std::filesystem::path& folder,
                                               fp::Progress& progress, std::stop_token stop) = 0;
    // Image bytes of the item's thumbnail, at most maxSide pixels a side
    // (smaller when the image itself is); nothing when the item has none.
    virtual std::optional<Bytes> fetchThumbnail(const RemoteItem& item, int maxSide, std::stop_token stop) = 0;
    // Writes a local file to a server path (with the modification time when
    // given) and returns the item as the server now describes it; the item
    // is recorded in the mapping database. replace: only over the file's
    // version expectedEtag, when one is given.
    virtual RemoteItem uploadFile(const std::filesystem::path& file, const std::string& path,
                                  std::optional<Date> modified, UploadMode mode, const std::string& expectedEtag,
                                  std::stop_token stop) = 0;
    // A new folder (MKCOL) at the path.
    virtual void createFolder(const std::string& path, std::stop_token stop) = 0;
    // A new empty file (PUT with an empty body) at the path.
    virtual void createEmptyFile(const std::string& path, std::stop_token stop) = 0;
    // Moves and/or renames an item into parent under name, never replacing
    // an existing target (412), only at the version expectedEtag when one is
    // given (412 too); returns the item at its new place.
    virtual RemoteItem moveItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                                const std::string& expectedEtag, std::stop_token stop) = 0;
    // Deletes an item (a folder with everything in it): a file only at the
    // version item.etag names (412 otherwise), a folder only when everything
    // in it is what this device has listed (412 otherwise: the server holds
    // items or versions in it this device never saw).
    virtual void deleteItem(const RemoteItem& item, std::stop_token stop) = 0;
};

}  // namespace nimbuscrate
