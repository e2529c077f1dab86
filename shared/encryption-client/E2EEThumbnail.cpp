/*
 * Builds JPEG previews for the encrypted drive client from local files, from image bytes in
 * memory, or from encrypted revisions read through an E2EEPreviewReader. Previews meant to be
 * sealed pass through jpegPreview. It rejects pictures above kMaxSide and tries kJPEGQualities in
 * order through firstFittingEncoding until an encoding fits kMaxJPEGBytes. Previews that are only
 * shown (renderPreview, fitPreview) skip that byte budget and encode once at kShownJPEGQuality.
 * pictureOf chooses between video and image reading by MIME prefix and serves both makePreview and
 * renderPreview.
 */
#include "shared/encryption-client/E2EEThumbnail.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "platform/imaging/ImageTranscoder.h"
#include "platform/media/FileMediaSource.h"
#include "platform/media/VideoFrameReader.h"
#include "shared/encryption-client/E2EEPreviewResourceLoader.h"

namespace nimbuscrate::E2EEThumbnail {

namespace {

constexpr std::string_view kImagePrefix = "image/";
constexpr std::string_view kVideoPrefix = "video/";

// A failed decode becomes no preview here, so callers need no separate check.
std::optional<Preview> previewOf(const std::optional<RgbImage>& picture) {
    if (!picture) return std::nullopt;
    return jpegPreview(*picture);
}

}  // namespace

namespace detail {

std::optional<Encoding> firstFittingEncoding(const std::function<std::optional<Bytes>(int quality)>& encode) {
    for (const int quality : kJPEGQualities) {
        std::optional<Bytes> bytes = encode(quality);
        // An empty encoding counts as a failure, like nullopt. For example, if quality 75 yields
        // 300000 bytes, quality 60 is tried next, and the first of 60 or 40 that fits is kept
        // along with its quality.
        if (bytes && !bytes->empty() && bytes->size() <= kMaxJPEGBytes) return Encoding{std::move(*bytes), quality};
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<Preview> jpegPreview(const RgbImage& image) {
    // The picture is never rescaled here, so a side of 513 gives no preview rather than a larger
    // one.
    if (!image.isValid() || image.width > kMaxSide || image.height > kMaxSide) return std::nullopt;
    std::optional<detail::Encoding> encoding =
        detail::firstFittingEncoding([&image](int quality) { return ImageTranscoder::toJPEG(image, quality); });
    if (!encoding) return std::nullopt;
    return Preview{std::move(encoding->bytes), image.width, image.height};
}

std::optional<Preview> imagePreview(ByteView data) {
    return previewOf(ImageTranscoder::thumbnail(data, kMaxSide, kMaxImagePixels));
}

std::optional<Preview> videoPreview(MediaSource& source, std::stop_token stop) {
    return previewOf(VideoFrameReader::firstFrame(source, kMaxSide, stop));
}

std::optional<Preview> makeLocalPreview(const std::filesystem::path& file, const std::string& mimeType,
                                        std::stop_token stop) {
    // The catch-all is what keeps this function from throwing, whereas videoPreview and
    // makePreview pass the reader's errors and cancellation on.
    try {
        if (mimeType.starts_with(kVideoPrefix)) {
            const std::unique_ptr<FileMediaSource> source = FileMediaSource::open(file, mimeType);
            // A null source means the file could not be opened as media, which gives no preview.
            if (!source) return std::nullopt;
            return videoPreview(*source, stop);
        }
        if (mimeType.starts_with(kImagePrefix)) {
            // A local image has no size bound: it is decoded while it is read.
            return previewOf(ImageTranscoder::thumbnailOfFile(file, kMaxSide, kMaxImagePixels));
        }
    } catch (...) {
        // Whatever went wrong, there is simply no preview of this file.
    }
    return std::nullopt;
}

namespace {

// The upright picture of an encrypted revision, at most maxSide pixels a side.
std::optional<RgbImage> pictureOf(E2EEPreviewReader& reader, std::int64_t size, std::string_view mimeType,
                                  int maxSide, std::stop_token stop) {
    if (mimeType.starts_with(kVideoPrefix)) {
        E2EEPreviewResourceLoader loader(reader, size, std::string(mimeType));
        try {
            std::optional<RgbImage> picture = VideoFrameReader::firstFrame(loader, maxSide, stop);
            // cancelAllLoading runs on both the normal and the throwing path before the local
            // loader is destroyed.
            loader.cancelAllLoading();
            return picture;
        } catch (...) {
            loader.cancelAllLoading();
            throw;
        }
    }
    // The size bound is checked before any read: a size of 0, or one above 33554432, reads nothing
    // and gives none.
    if (mimeType.starts_with(kImagePrefix) && size >= 1 && size <= kMaxEncryptedImageBytes) {
        const Bytes data = reader.read(0, size, stop);
        return ImageTranscoder::thumbnail(data, maxSide, kMaxImagePixels);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Preview> makePreview(E2EEPreviewReader& reader, std::int64_t size, std::string_view mimeType,
                                   std::stop_token stop) {
    return previewOf(pictureOf(reader, size, mimeType, kMaxSide, stop));
}

std::optional<Bytes> renderPreview(E2EEPreviewReader& reader, std::int64_t size, std::string_view mimeType,
                                   int maxSide, std::stop_token stop) {
    // maxSide is checked before pictureOf, so an invalid request reads nothing from the revision.
    if (maxSide < 1) return std::nullopt;
    const std::optional<RgbImage> picture = pictureOf(reader, size, mimeType, maxSide, stop);
    if (!picture) return std::nullopt;
    return ImageTranscoder::toJPEG(*picture, kShownJPEGQuality);
}

std::optional<Bytes> fitPreview(ByteView jpeg, int maxSide) {
    if (maxSide < 1) return std::nullopt;
    const std::optional<std::pair<int, int>> size = ImageTranscoder::dimensions(jpeg);
    if (!size) return std::nullopt;
    // A JPEG that already fits is returned byte for byte. For example, a 400×300 preview with
    // maxSide 512 is copied rather than re-encoded.
    if (size->first <= maxSide && size->second <= maxSide) return Bytes(jpeg.begin(), jpeg.end());
    const std::optional<RgbImage> picture = ImageTranscoder::thumbnail(jpeg, maxSide, kMaxImagePixels);
    if (!picture) return std::nullopt;
    return ImageTranscoder::toJPEG(*picture, kShownJPEGQuality);
}

bool isCappedPreview(ByteView jpeg) {
    const std::optional<std::pair<int, int>> size = ImageTranscoder::dimensions(jpeg);
    // A 512×200 preview counts as capped, while 511×511 does not. A JPEG whose dimensions cannot
    // be read gives false.
    return size && std::max(size->first, size->second) == kMaxSide;
}

}  // namespace nimbuscrate::E2EEThumbnail
