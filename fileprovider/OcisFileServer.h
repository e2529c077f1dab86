/*
 * Declares the FileServer implementation over the file-server client. It keeps no state besides a
 * reference to that client, and every call forwards to it.
 */
#pragma once

#include "fileprovider/FileServer.h"
#include "shared/session/OcisClient.h"

namespace nimbuscrate {

// The extension's file server over the real file-server client.
class OcisFileServer final : public FileServer {
public:
    // The client is referenced, not owned, so it must outlive this server. Any other holder of the
    // same client shares it.
    explicit OcisFileServer(OcisClient& client) : client_(client) {}

    std::vector<RemoteItem> listItems(const RemoteItem& container, std::stop_token stop) override;
    RemoteItem fetchItem(const std::string& path, const std::string& parentID, std::stop_token stop) override;
    std::filesystem::path downloadFile(const RemoteItem& item, const std::filesystem::path& folder,
                                       fp::Progress& progress, std::stop_token stop) override;
    std::optional<Bytes> fetchThumbnail(const RemoteItem& item, int maxSide, std::stop_token stop) override;
    RemoteItem uploadFile(const std::filesystem::path& file, const std::string& path, std::optional<Date> modified,
                          UploadMode mode, const std::string& expectedEtag, std::stop_token stop) override;
    // MKCOL without headers or body.
    void createFolder(const std::string& path, std::stop_token stop) override;
    // PUT of an empty body with "If-None-Match: *".
    void createEmptyFile(const std::string& path, std::stop_token stop) override;
    RemoteItem moveItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                        const std::string& expectedEtag, std::stop_token stop) override;
    void deleteItem(const RemoteItem& item, std::stop_token stop) override;

private:
    // A reference member makes this class neither copy-assignable nor able to switch clients after
    // construction.
    OcisClient& client_;
};

}  // namespace nimbuscrate
