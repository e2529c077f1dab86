/*
 * Forwards each FileServer call to the OcisClient held by reference. Only the signature is
 * adapted: the stop token goes before the optional arguments, the upload mode becomes a
 * create-only flag, and the download progress becomes a callback.
 */
#include "fileprovider/OcisFileServer.h"

namespace nimbuscrate {

std::vector<RemoteItem> OcisFileServer::listItems(const RemoteItem& container, std::stop_token stop) {
    return client_.listItems(container, stop);
}

RemoteItem OcisFileServer::fetchItem(const std::string& path, const std::string& parentID, std::stop_token stop) {
    return client_.fetchItem(path, parentID, stop);
}

std::filesystem::path OcisFileServer::downloadFile(const RemoteItem& item, const std::filesystem::path& folder,
                                                   fp::Progress& progress, std::stop_token stop) {
    // The lambda captures progress by reference, so it is valid only while this call runs. It sets
    // the completed count to the total, marking the progress finished in one step rather than by
    // bytes.
    return client_.downloadFile(
        item, folder, [&progress] { progress.setCompletedUnitCount(progress.totalUnitCount()); }, stop);
}

std::optional<Bytes> OcisFileServer::fetchThumbnail(const RemoteItem& item, int maxSide, std::stop_token stop) {
    return client_.fetchThumbnail(item, maxSide, stop);
}

RemoteItem OcisFileServer::uploadFile(const std::filesystem::path& file, const std::string& path,
                                      std::optional<Date> modified, UploadMode mode, const std::string& expectedEtag,
                                      std::stop_token stop) {
    const bool createOnly = mode == UploadMode::createOnly;
    // An expected etag given with createOnly is dropped, so a new file's upload is never tied to a
    // version. It relies only on the target being absent.
    return client_.uploadFile(file, path, modified, createOnly, stop, createOnly ? std::string() : expectedEtag);
}

void OcisFileServer::createFolder(const std::string& path, std::stop_token stop) { client_.createFolder(path, stop); }

void OcisFileServer::createEmptyFile(const std::string& path, std::stop_token stop) {
    client_.createEmptyFile(path, stop);
}

RemoteItem OcisFileServer::moveItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                                    const std::string& expectedEtag, std::stop_token stop) {
    // The client takes the stop token before the expected etag; an empty etag is passed on as is.
    return client_.moveItem(item, parent, name, stop, expectedEtag);
}

void OcisFileServer::deleteItem(const RemoteItem& item, std::stop_token stop) { client_.deleteItem(item, stop); }

}  // namespace nimbuscrate
