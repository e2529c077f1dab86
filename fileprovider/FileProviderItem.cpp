/*
 * Turns a RemoteItem into the properties the system reads. The stored root's identifier becomes
 * the system's root container, and the content type is picked from the name's extension, then the
 * MIME type, then generic data. The version is built from the etag with two fixed suffixes.
 * etagOfItemVersion reverses the metadata half, so a base version the system hands back yields the
 * etag that conditional server changes name.
 */
#include "fileprovider/FileProviderItem.h"

namespace nimbuscrate {
namespace {

// The UTF-8 bytes of `text` followed by those of `suffix`.
fp::Bytes utf8(const std::string& text, std::string_view suffix) {
    fp::Bytes bytes;
    bytes.reserve(text.size() + suffix.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), suffix.begin(), suffix.end());
    return bytes;
}

}  // namespace

fp::ItemId systemIdentifier(const std::string& remoteID) {
    // Any other identifier passes unchanged, so children of the root report the root container as
    // their parent.
    return remoteID == RemoteItem::root().id ? fp::kRootContainer : remoteID;
}

fp::ItemId FileProviderItem::itemIdentifier() const {
    return isRoot() ? fp::kRootContainer : remote_.id;
}

fp::ItemId FileProviderItem::parentItemIdentifier() const { return systemIdentifier(remote_.parentID); }

std::optional<fp::ContentType> FileProviderItem::contentType() const { return fileProviderContentType(remote_); }

std::optional<fp::Capabilities> FileProviderItem::capabilities() const {
    return isRoot() ? kRootCapabilities : kItemCapabilities;
}

std::optional<fp::ContentPolicy> FileProviderItem::contentPolicy() const {
    return isRoot() ? fp::ContentPolicy::downloadLazily : fp::ContentPolicy::inherited;
}

fp::Provided<std::int64_t> FileProviderItem::documentSize() const {
    // A folder provides the property without a value: it has no size, not 0.
    if (remote_.isDirectory) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(remote_.size);
}

std::optional<fp::ItemVersion> FileProviderItem::itemVersion() const { return fileProviderItemVersion(remote_); }

fp::ContentType fileProviderContentType(const RemoteItem& item) {
    const fp::ContentType data = fp::ContentType::data();
    // Folders are settled first, so a folder named "photo.png" is still a folder and its extension
    // is never looked up.
    if (item.isDirectory) return fp::ContentType::folder();
    const std::string extension = fp::pathExtension(item.name);
    if (!extension.empty()) {
        auto byExtension = fp::ContentType::fromFilenameExtension(extension);
        // A type that does not conform to data is passed over, so the lookup falls through to the
        // MIME type and finally to plain data.
        if (byExtension && byExtension->conformsTo(data)) return *byExtension;
    }
    if (item.contentType) {
        auto byMime = fp::ContentType::fromMimeType(*item.contentType);
        if (byMime && byMime->conformsTo(data)) return *byMime;
    }
    return data;
}

namespace {
constexpr std::string_view kMetadataSuffix = "|e2ee-v1";
}  // namespace

fp::ItemVersion fileProviderItemVersion(const RemoteItem& item) {
    return fp::ItemVersion{utf8(item.etag, "|thumbnail-e2ee-v3"), utf8(item.etag, kMetadataSuffix)};
}

std::string etagOfItemVersion(const fp::ItemVersion& version) {
    const std::string metadata(version.metadata.begin(), version.metadata.end());
    // Worked through: metadata "abc|e2ee-v1" gives "abc". "|e2ee-v1" alone, as made from an empty
    // etag, gives empty, and so does any metadata without the suffix. An empty etag makes a server
    // change unconditional.
    if (!metadata.ends_with(kMetadataSuffix) || metadata.size() == kMetadataSuffix.size()) return {};
    return metadata.substr(0, metadata.size() - kMetadataSuffix.size());
}

}  // namespace nimbuscrate
