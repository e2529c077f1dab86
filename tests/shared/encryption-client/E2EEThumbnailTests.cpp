/*
 * Tests E2EEThumbnail's preview making: from local files by path and MIME type, from in-memory
 * image bytes, and through a JPEG quality ladder. It also covers fitting a stored preview to a
 * requested size, and previews of encrypted images and videos read through an E2EEPreviewReader
 * over a RecordingFetch. Previews are checked by decoding them with the vips command line and
 * sampling colours at known points of red-left, blue-right pictures. The encrypted cases also
 * check which ranges were fetched, that reader failures and cancellation reach the caller, and
 * that nothing is written to the temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "platform/core/CancellationError.h"
#include "shared/encryption-client/E2EEThumbnail.h"
#include "shared/encryption/E2EEError.h"
#include "tests/shared/encryption-client/EncryptedPreviewFixture.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/OpenWatch.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporaryDirectoryOverride.h"

namespace nimbuscrate::testing {
namespace {

using E2EEThumbnail::Preview;

// Each test gets its own temporary folder, and all generated pictures and decoded output go into
// it.
class E2EEThumbnailTest : public ::testing::Test {
protected:
    // A picture file made by the vips command line from a PPM.
    std::filesystem::path makeImage(const std::string& name, int width, int height,
                                    const std::function<Colour(int, int)>& colour, const std::string& target) {
        // The target string is a vips save-options suffix on the output path, such as "[Q=95]" for
        // JPEG quality. An empty one saves with the defaults for the file's extension.
        const std::filesystem::path ppm = folder / (name + ".ppm");
        writePPM(ppm, width, height, colour);
        const std::filesystem::path out = folder / name;
        EXPECT_TRUE(runCommand("vips copy " + shellQuoted(ppm.string()) + " " + shellQuoted(out.string() + target)))
            << name;
        return out;
    }
    std::filesystem::path makeJPEG(const std::string& name, int width, int height) {
        return makeImage(name, width, height, [width](int x, int) { return redLeftBlueRight(x, width); }, "[Q=95]");
    }

    // The preview checked as a JPEG that the vips command line reads, of
    // its announced size, within the bounds.
    Pixels decoded(const Preview& preview) {
        // Every preview must keep these bounds: 1 to 512 pixels a side, at most 262,144 bytes, and
        // the bytes FF D8 that open a JPEG.
        EXPECT_GE(preview.width, 1);
        EXPECT_GE(preview.height, 1);
        EXPECT_LE(preview.width, 512);
        EXPECT_LE(preview.height, 512);
        EXPECT_LE(preview.bytes.size(), 262'144u);
        EXPECT_GE(preview.bytes.size(), 3u);
        EXPECT_EQ(preview.bytes[0], 0xFF);
        EXPECT_EQ(preview.bytes[1], 0xD8);
        const std::optional<Pixels> pixels = decodeWithVips(preview.bytes, folder.path());
        // Returns an empty Pixels with width 0 on failure. Callers skip their colour checks on it.
        if (!pixels) {
            ADD_FAILURE() << "the preview is no JPEG the command line reads";
            return {};
        }
        EXPECT_EQ(pixels->width, preview.width);
        EXPECT_EQ(pixels->height, preview.height);
        return *pixels;
    }

    TemporaryDirectory folder;
};

TEST_F(E2EEThumbnailTest, LocalImagesGiveUprightPreviewsWithin512Pixels) {
    // Stored 1200 × 600, red left and blue right, with an EXIF orientation
    // of 6: shown turned a quarter clockwise, 600 × 1200, red above blue.
    const std::filesystem::path stored = makeJPEG("stored.jpg", 1200, 600);
    const std::filesystem::path rotated = folder / "rotated.jpg";
    writeBytes(rotated, withExifOrientation(readBytes(stored), 6));
    // Transparent on the left (white once flattened), opaque blue on the right.
    const std::filesystem::path raw = folder / "alpha.raw";
    // A 600 × 300 RGBA picture at four bytes per pixel: the left half is red with alpha 0, the
    // right half blue with alpha 255.
    Bytes rgba;
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 600; ++x) {
            const bool left = x < 300;
            rgba.insert(rgba.end(), {std::uint8_t(left ? 255 : 0), 0, std::uint8_t(left ? 0 : 255),
                                     std::uint8_t(left ? 0 : 255)});
        }
    }
    writeBytes(raw, rgba);
    const std::filesystem::path png = folder / "alpha.png";
    // rawload takes the width, height and band count of the headerless bytes.
    ASSERT_TRUE(runCommand("vips rawload " + shellQuoted(raw.string()) + " " + shellQuoted(png.string()) +
                           " 600 300 4"));
    const std::filesystem::path heif =
        makeImage("photo.heic", 600, 300, [](int x, int) { return redLeftBlueRight(x, 600); }, "[Q=90]");
    const std::filesystem::path small = makeImage("small.png", 64, 32, [](int x, int) { return redLeftBlueRight(x, 64); }, "");
    const std::filesystem::path photo = makeJPEG("photo.jpg", 1600, 1200);

    struct Case {
        std::filesystem::path file;
        const char* mimeType;
        int width;
        int height;
        Colour first;   // top or left
        Colour second;  // bottom or right
        bool portrait;
    };
    // Expected sizes keep the aspect ratio with the longer side at most 512. For example, 600 ×
    // 1200 after rotation gives 256 × 512, and 1600 × 1200 gives 512 × 384.
    const Case cases[] = {
        {rotated, "image/jpeg", 256, 512, kRed, kBlue, true},
        {png, "image/png", 512, 256, kWhite, kBlue, false},
        {heif, "image/heic", 512, 256, kRed, kBlue, false},
        {small, "image/png", 64, 32, kRed, kBlue, false},  // never scaled up
        {photo, "image/jpeg", 512, 384, kRed, kBlue, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const std::optional<Preview> preview = E2EEThumbnail::makeLocalPreview(c.file, c.mimeType);
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->width, c.width);
        EXPECT_EQ(preview->height, c.height);
        const Pixels pixels = decoded(*preview);
        if (pixels.width == 0) continue;
        // Samples one eighth in from each end along the axis where the colours change: vertical
        // for the rotated portrait, horizontal otherwise.
        const Colour first = c.portrait ? pixels.at(pixels.width / 2, pixels.height / 8)
                                        : pixels.at(pixels.width / 8, pixels.height / 2);
        const Colour second = c.portrait ? pixels.at(pixels.width / 2, pixels.height * 7 / 8)
                                         : pixels.at(pixels.width * 7 / 8, pixels.height / 2);
        EXPECT_TRUE(near(first, c.first)) << first;
        EXPECT_TRUE(near(second, c.second)) << second;
    }
}

TEST_F(E2EEThumbnailTest, OnlyLowerCaseImageAndVideoPrefixesOpenTheFile) {
    const std::filesystem::path watched = folder / "watched";
    std::filesystem::create_directory(watched);
    const std::filesystem::path png = watched / "picture.png";
    std::filesystem::copy_file(makeImage("source.png", 40, 20, [](int x, int) { return redLeftBlueRight(x, 40); }, ""),
                               png);
    OpenWatch watch(watched);
    // Mixed case, other types, an empty type and a bare "image" are all refused before the file is
    // opened, as the zero event count shows.
    for (const char* mimeType : {"Image/png", "IMAGE/PNG", "Video/mp4", "application/pdf", "text/plain", "", "image"}) {
        EXPECT_FALSE(E2EEThumbnail::makeLocalPreview(png, mimeType)) << mimeType;
    }
    EXPECT_EQ(watch.events(), 0);
    // The watch does see the file being read.
    EXPECT_TRUE(E2EEThumbnail::makeLocalPreview(png, "image/png"));
    EXPECT_GT(watch.events(), 0);
}

TEST_F(E2EEThumbnailTest, LocalFilesThatAreNoMediaGiveNoPreview) {
    const std::filesystem::path text = folder / "notes.txt";
    writeBytes(text, bytesOf("not a picture at all"));
    const std::filesystem::path fifo = folder / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path truncated = folder / "truncated.jpg";
    const Bytes jpeg = readBytes(makeJPEG("whole.jpg", 300, 200));
    writeBytes(truncated, Bytes(jpeg.begin(), jpeg.begin() + 20));
    // The cases are text under image and video types, a missing path, a FIFO with no writer, a
    // JPEG cut to 20 bytes, and a directory. Each must give no preview rather than block or throw.
    const std::pair<std::filesystem::path, const char*> cases[] = {
        {text, "image/png"}, {text, "video/mp4"}, {folder / "missing.png", "image/png"},
        {fifo, "image/png"}, {fifo, "video/mp4"}, {truncated, "image/jpeg"}, {folder.path(), "image/png"},
    };
    for (const auto& [file, mimeType] : cases) {
        EXPECT_FALSE(E2EEThumbnail::makeLocalPreview(file, mimeType)) << file << " " << mimeType;
    }
}

TEST_F(E2EEThumbnailTest, TheFirstQualityThatFitsIsKept) {
    using Sizes = std::vector<std::size_t>;  // per quality 75, 60, 40; 0: the encoder fails
    struct Case {
        const char* name;
        Sizes sizes;
        std::optional<int> quality;
        std::vector<int> asked;
    };
    // A size above 262,144 bytes moves on to the next quality, so 262,145 fails and 262,144 fits.
    // A failed encoding, marked 0, also moves on. After 40 there is nothing left to try.
    const Case cases[] = {
        {"75 fits", {200'000, 150'000, 100'000}, 75, {75}},
        {"75 too big, 60 fits", {262'145, 262'144, 100'000}, 60, {75, 60}},
        {"only 40 fits", {400'000, 300'000, 262'144}, 40, {75, 60, 40}},
        {"nothing fits", {400'000, 300'000, 262'145}, std::nullopt, {75, 60, 40}},
        {"75 fails to encode, 60 fits", {0, 1'000, 500}, 60, {75, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> asked;
        // The fake encoder returns sizes[n] bytes filled with the quality for the n-th call, so
        // the kept bytes show which call was taken.
        const auto encoding = E2EEThumbnail::detail::firstFittingEncoding([&](int quality) -> std::optional<Bytes> {
            asked.push_back(quality);
            const std::size_t size = c.sizes[asked.size() - 1];
            if (size == 0) return std::nullopt;
            return Bytes(size, static_cast<std::uint8_t>(quality));
        });
        EXPECT_EQ(asked, c.asked);
        ASSERT_EQ(encoding.has_value(), c.quality.has_value());
        if (encoding) {
            EXPECT_EQ(encoding->quality, *c.quality);
            EXPECT_EQ(encoding->bytes, Bytes(c.sizes[asked.size() - 1], static_cast<std::uint8_t>(*c.quality)));
        }
    }
}

TEST_F(E2EEThumbnailTest, JPEGPreviewsAreWrittenAtQuality75AndNeverRescaled) {
    RgbImage noise;
    noise.width = 512;
    noise.height = 512;
    // A fixed seed makes the noise the same on every run. The first quantisation table matching
    // the standard one for 75 shows the first quality tried was kept.
    std::mt19937 random(5);
    for (std::size_t i = 0; i < noise.expectedSize(); ++i) noise.pixels.push_back(static_cast<std::uint8_t>(random()));
    const std::optional<Preview> preview = E2EEThumbnail::jpegPreview(noise);
    ASSERT_TRUE(preview);
    EXPECT_EQ(firstQuantiser(preview->bytes), standardFirstQuantiser(75));
    decoded(*preview);

    RgbImage wide = noise;
    // 513 exceeds the 512 bound. The pixels are resized to match, so only the width is at fault.
    wide.width = 513;
    wide.pixels.resize(wide.expectedSize());
    EXPECT_FALSE(E2EEThumbnail::jpegPreview(wide));
    RgbImage broken = noise;
    // One byte short of expectedSize, so the buffer no longer matches the stated dimensions.
    broken.pixels.pop_back();
    EXPECT_FALSE(E2EEThumbnail::jpegPreview(broken));
    // A default image has no pixels and no size.
    EXPECT_FALSE(E2EEThumbnail::jpegPreview(RgbImage{}));
}

TEST_F(E2EEThumbnailTest, ImageBytesThatAreNoImageGiveNoPreview) {
    const Bytes jpeg = readBytes(makeJPEG("whole.jpg", 300, 200));
    const Bytes svg = bytesOf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>");
    EXPECT_TRUE(E2EEThumbnail::imagePreview(jpeg));
    // The first 100 bytes of a valid JPEG do not decode.
    EXPECT_FALSE(E2EEThumbnail::imagePreview(Bytes(jpeg.begin(), jpeg.begin() + 100)));
    EXPECT_FALSE(E2EEThumbnail::imagePreview(Bytes{}));
    EXPECT_FALSE(E2EEThumbnail::imagePreview(bytesOf("GIF89a but not really")));
    // Only loaders libvips marks as unsafe for untrusted data read SVG.
    EXPECT_FALSE(E2EEThumbnail::imagePreview(svg));
}

// A stored preview fitted to a request: scaled down when larger, the very
// bytes when it fits.
TEST_F(E2EEThumbnailTest, PreviewsAreFittedToTheRequestedSize) {
    const Bytes wide = readBytes(makeJPEG("wide.jpg", 512, 256));
    const Bytes small = readBytes(makeJPEG("small.jpg", 300, 150));
    struct Case {
        const char* what;
        const Bytes& jpeg;
        int maxSide;
        int width, height;  // 0: the very bytes
    };
    // For example, 512 × 256 fitted to 511 gives 511 × 256, since 255.5 rounds up. 300 × 150
    // fitted to 1 gives 1 × 1, never 0. Previews of 512 or 300 asked for at 512 or 1024 come back
    // as the very input bytes.
    const Case cases[] = {
        {"larger than asked", wide, 256, 256, 128},
        {"larger than asked, by one pixel", wide, 511, 511, 256},
        {"exactly as asked", wide, 512, 0, 0},
        {"smaller than asked", small, 1024, 0, 0},
        {"down to one pixel", small, 1, 1, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const std::optional<Bytes> fitted = E2EEThumbnail::fitPreview(test.jpeg, test.maxSide);
        ASSERT_TRUE(fitted);
        if (test.width == 0) {
            EXPECT_EQ(*fitted, test.jpeg);
            continue;
        }
        const std::optional<Pixels> pixels = decodeWithVips(*fitted, folder.path());
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, test.width);
        EXPECT_EQ(pixels->height, test.height);
        // At widths of 8 or less, the one-eighth sample points collapse, so colours are only
        // checked on wider results.
        if (test.width > 8) {
            EXPECT_TRUE(near(pixels->at(test.width / 8, test.height / 2), kRed));
            EXPECT_TRUE(near(pixels->at(test.width - test.width / 8, test.height / 2), kBlue));
        }
    }
    // maxSide 0 and bytes that are no picture both give nothing.
    EXPECT_FALSE(E2EEThumbnail::fitPreview(wide, 0));
    EXPECT_FALSE(E2EEThumbnail::fitPreview(bytesOf("no picture"), 100));

    // Only a preview whose longer side is the largest one stored may stand
    // for a larger picture.
    EXPECT_TRUE(E2EEThumbnail::isCappedPreview(wide));
    EXPECT_TRUE(E2EEThumbnail::isCappedPreview(readBytes(makeJPEG("tall.jpg", 100, 512))));
    EXPECT_FALSE(E2EEThumbnail::isCappedPreview(small));
    EXPECT_FALSE(E2EEThumbnail::isCappedPreview(bytesOf("no picture")));
}

// ---- Encrypted revisions ----

class E2EEEncryptedPreviewTest : public E2EEThumbnailTest {};

// A preview larger than the stored ones, rendered from the encrypted
// original: any size up to the picture's own, never sealed (no byte bound).
TEST_F(E2EEEncryptedPreviewTest, LargerPreviewsAreRenderedFromTheOriginalUpToItsOwnSize) {
    const Bytes image = readBytes(makeJPEG("photo.jpg", 1600, 800));
    const EncryptedBlob sealed = encryptInMemory(image);
    const std::int64_t size = static_cast<std::int64_t>(image.size());
    // Sizes keep the 2:1 ratio and never exceed the original's 1600 × 800, so a request for 4000
    // still gives 1600 × 800.
    for (const auto& [maxSide, width, height] : std::vector<std::tuple<int, int, int>>{
             {1024, 1024, 512}, {1600, 1600, 800}, {4000, 1600, 800}, {100, 100, 50}}) {
        SCOPED_TRACE(maxSide);
        RecordingFetch fetch(sealed.blob);
        E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
        const std::optional<Bytes> rendered = E2EEThumbnail::renderPreview(reader, size, "image/jpeg", maxSide);
        ASSERT_TRUE(rendered);
        // The quality is read back from the first quantisation table of the rendered JPEG.
        EXPECT_EQ(firstQuantiser(*rendered), standardFirstQuantiser(E2EEThumbnail::kShownJPEGQuality));
        const std::optional<Pixels> pixels = decodeWithVips(*rendered, folder.path());
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, width);
        EXPECT_EQ(pixels->height, height);
        EXPECT_TRUE(near(pixels->at(width / 8, height / 2), kRed));
        EXPECT_TRUE(near(pixels->at(width - width / 8, height / 2), kBlue));
    }
    RecordingFetch fetch(sealed.blob);
    E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
    // An unsupported type or maxSide 0 is refused before any range is fetched.
    EXPECT_FALSE(E2EEThumbnail::renderPreview(reader, size, "application/pdf", 1024));
    EXPECT_FALSE(E2EEThumbnail::renderPreview(reader, size, "image/jpeg", 0));
    EXPECT_TRUE(fetch.ranges().empty());
}

TEST_F(E2EEEncryptedPreviewTest, EncryptedImagesAreReadWholeUpTo32MiB) {
    // A JPEG padded with bytes after its end to exactly the limit, and one
    // byte more.
    Bytes image = readBytes(makeJPEG("big.jpg", 800, 400));
    // Zero padding after the JPEG's end makes the blob exactly the limit; the loop then tries one
    // byte more.
    image.resize(static_cast<std::size_t>(E2EEThumbnail::kMaxEncryptedImageBytes), 0);
    for (const std::int64_t size : {E2EEThumbnail::kMaxEncryptedImageBytes, E2EEThumbnail::kMaxEncryptedImageBytes + 1}) {
        SCOPED_TRACE(size);
        image.resize(static_cast<std::size_t>(size), 0);
        const EncryptedBlob sealed = encryptInMemory(image);
        RecordingFetch fetch(sealed.blob);
        E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
        const std::optional<Preview> preview = E2EEThumbnail::makePreview(reader, size, "image/jpeg");
        if (size == E2EEThumbnail::kMaxEncryptedImageBytes) {
            ASSERT_TRUE(preview);
            EXPECT_EQ(preview->width, 512);
            EXPECT_EQ(preview->height, 256);
            // At the limit, the whole encrypted blob is fetched.
            EXPECT_EQ(fetch.bytesFetched(), static_cast<std::int64_t>(sealed.blob.size()));
        } else {
            EXPECT_FALSE(preview);
            // One byte over the limit, the preview is refused before any fetch.
            EXPECT_TRUE(fetch.ranges().empty());
        }
    }
}

TEST_F(E2EEEncryptedPreviewTest, OtherTypesAndEmptyImagesReadNothing) {
    const Bytes image = readBytes(makeJPEG("small.jpg", 60, 30));
    const EncryptedBlob sealed = encryptInMemory(image);
    const std::int64_t size = static_cast<std::int64_t>(image.size());
    struct Case {
        const char* mimeType;
        std::int64_t size;
    };
    // Wrong-case prefixes, another type, an empty type and a zero-size image are all refused
    // without a fetch.
    for (const Case& c : {Case{"application/pdf", size}, Case{"Image/jpeg", size}, Case{"Video/mp4", size},
                          Case{"image/jpeg", 0}, Case{"", size}}) {
        SCOPED_TRACE(c.mimeType);
        RecordingFetch fetch(sealed.blob);
        E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
        EXPECT_FALSE(E2EEThumbnail::makePreview(reader, c.size, c.mimeType));
        EXPECT_TRUE(fetch.ranges().empty());
    }
    RecordingFetch fetch(sealed.blob);
    E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
    const std::optional<Preview> preview = E2EEThumbnail::makePreview(reader, size, "image/jpeg");
    ASSERT_TRUE(preview);
    // A 60 × 30 image is never scaled up.
    EXPECT_EQ(preview->width, 60);
    EXPECT_EQ(preview->height, 30);
}

TEST_F(E2EEEncryptedPreviewTest, AnEncryptedImageThatDoesNotDecodeIsNoPreviewButReadErrorsAreThrown) {
    const Bytes garbage = bytesOf(std::string(5000, 'x'));
    const EncryptedBlob sealed = encryptInMemory(garbage);
    RecordingFetch fetch(sealed.blob);
    E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
    // Bytes that decode to no image give no preview rather than an error.
    EXPECT_FALSE(E2EEThumbnail::makePreview(reader, 5000, "image/png"));

    // A budget of 100 is too small to read the 5000-byte blob. The reader's E2EEError is thrown
    // rather than turned into no preview.
    E2EEPreviewReader poor(sealed.file, 100, fetch.fetch());
    EXPECT_THROW(E2EEThumbnail::makePreview(poor, 5000, "image/png"), E2EEError);
}

// ---- Videos ----

class E2EEVideoPreviewTest : public E2EEThumbnailTest {
protected:
    // Prepares a test movie rotated 90 degrees with its index placed at the end, as indexAtTheEnd
    // confirms. Its first frame, taken by the command line at 160 × 320, is the reference.
    void SetUp() override {
        const std::filesystem::path plain = folder / "plain.mp4";
        ASSERT_TRUE(makeVideo(plain));
        movie = folder / "rotated.mp4";
        ASSERT_TRUE(withRotation(plain, movie, 90));
        ASSERT_TRUE(indexAtTheEnd(readBytes(movie)));
        const std::optional<Pixels> frame = firstFrameByCommandLine(movie, folder.path());
        ASSERT_TRUE(frame);
        reference = *frame;
        ASSERT_EQ(reference.width, 160);
        ASSERT_EQ(reference.height, 320);
    }

    // Upright as the command line shows the movie: same size, same colours
    // above and below.
    void expectUpright(const std::optional<Preview>& preview) {
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->width, 160);
        EXPECT_EQ(preview->height, 320);
        const Pixels pixels = decoded(*preview);
        if (pixels.width == 0) return;
        // Rows 20 and 300 sit near the top and bottom of the 320-pixel height, where the reference
        // frame's colours are compared.
        for (const int y : {20, 300}) {
            EXPECT_TRUE(near(pixels.at(80, y), reference.at(80, y))) << y << ": " << pixels.at(80, y) << " vs "
                                                                      << reference.at(80, y);
        }
    }

    std::filesystem::path movie;
    Pixels reference;
};

TEST_F(E2EEVideoPreviewTest, ALocalRotatedMovieGivesItsUprightFirstFrame) {
    expectUpright(E2EEThumbnail::makeLocalPreview(movie, "video/mp4"));
    // An unknown video subtype still gives a preview: only the lowercase prefix is checked.
    expectUpright(E2EEThumbnail::makeLocalPreview(movie, "video/x-unknown"));
    EXPECT_FALSE(E2EEThumbnail::makeLocalPreview(movie, "Video/mp4"));
    std::stop_source stop;
    stop.request_stop();
    // Locally, a token already stopped gives no preview rather than a CancellationError.
    EXPECT_FALSE(E2EEThumbnail::makeLocalPreview(movie, "video/mp4", stop.get_token()));
}

TEST_F(E2EEVideoPreviewTest, AnEncryptedRotatedMovieGivesItsUprightFirstFrameThroughTheReader) {
    const Bytes bytes = readBytes(movie);
    const EncryptedBlob sealed = encryptInMemory(bytes);
    RecordingFetch fetch(sealed.blob);
    E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
    expectUpright(E2EEThumbnail::makePreview(reader, static_cast<std::int64_t>(bytes.size()), "video/mp4"));
    EXPECT_FALSE(fetch.ranges().empty());
}

TEST_F(E2EEVideoPreviewTest, ReaderFailuresAreThrownAsTheReadersOwnErrors) {
    const Bytes bytes = readBytes(movie);
    const auto size = static_cast<std::int64_t>(bytes.size());
    const EncryptedBlob sealed = encryptInMemory(bytes);
    RecordingFetch fetch(sealed.blob);
    {
        // The header fits the budget; the segment does not.
        E2EEPreviewReader reader(sealed.file, 100, fetch.fetch());
        try {
            E2EEThumbnail::makePreview(reader, size, "video/mp4");
            ADD_FAILURE() << "a spent budget gave no error";
        } catch (const E2EEError& error) {
            EXPECT_EQ(error.kind(), E2EEError::Case::invalid);
        }
        // Exactly one range was fetched before the budget ran out.
        EXPECT_EQ(fetch.ranges().size(), 1u);
    }
    {
        // A type the code under test cannot know, so the throw check proves the fetch's own
        // exception reaches the caller unchanged.
        struct Unreachable {
            int status = 503;
        };
        E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
        fetch.replyWith([](RecordingFetch::Range, const Bytes&) -> Bytes { throw Unreachable(); });
        EXPECT_THROW(E2EEThumbnail::makePreview(reader, size, "video/mp4"), Unreachable);
        // Clears the throwing reply, so the cancellation case below fetches normally.
        fetch.replyWith({});
    }
    E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
    std::stop_source stop;
    stop.request_stop();
    // Through the reader, a stopped token throws CancellationError instead of giving no preview.
    EXPECT_THROW(E2EEThumbnail::makePreview(reader, size, "video/mp4", stop.get_token()), CancellationError);
}

TEST_F(E2EEVideoPreviewTest, AnEncryptedPlaylistPosingAsAMovieGivesNoPreview) {
    // The playlist names the real movie on disk. The watch on the folder shows that the named file
    // is never opened.
    const Bytes playlist = bytesOf("ffconcat version 1.0\nfile '" + movie.string() + "'\n");
    const EncryptedBlob sealed = encryptInMemory(playlist);
    RecordingFetch fetch(sealed.blob);
    E2EEPreviewReader reader(sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
    OpenWatch watch(folder.path());
    EXPECT_FALSE(E2EEThumbnail::makePreview(reader, static_cast<std::int64_t>(playlist.size()), "video/mp4"));
    EXPECT_EQ(watch.events(), 0);
}

// Nothing of an encrypted preview reaches the disk: neither libvips nor
// FFmpeg creates a file in the temporary folder while a large image (its
// decoded pixels well above libvips' threshold for decoding to disk) and a
// video are previewed. The test runs in its own process, so the temporary
// folder set here is the one the libraries take.
TEST_F(E2EEThumbnailTest, NothingOfAnEncryptedPreviewIsWrittenToDisk) {
    const std::filesystem::path temporary = folder / "tmp";
    std::filesystem::create_directory(temporary);
    const TemporaryDirectoryOverride watchedTemporary(temporary);
    // 8000 × 6000 RGB: 144 MB of pixels from a small PNG.
    const std::filesystem::path png = folder / "large.png";
    // 8000 × 6000 × 3 bytes is 144,000,000 bytes of decoded pixels, from a PNG that stays small
    // because it is all black.
    ASSERT_TRUE(runCommand("vips black " + shellQuoted((folder / "black.v").string()) + " 8000 6000 --bands 3"));
    ASSERT_TRUE(runCommand("vips copy " + shellQuoted((folder / "black.v").string()) + " " + shellQuoted(png.string())));
    std::filesystem::remove(folder / "black.v");
    const std::filesystem::path movie = folder / "movie.mp4";
    ASSERT_TRUE(makeVideo(movie));

    struct Job {
        const char* mimeType;
        std::int64_t size;
        EncryptedBlob sealed;
    };
    std::vector<Job> jobs;
    for (const auto& [file, mimeType] : {std::pair{png, "image/png"}, std::pair{movie, "video/mp4"}}) {
        const Bytes bytes = readBytes(file);
        jobs.push_back({mimeType, static_cast<std::int64_t>(bytes.size()), encryptInMemory(bytes)});
    }

    // Non-blocking, so the read below returns at once when nothing was created.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, temporary.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.mimeType);
        RecordingFetch fetch(job.sealed.blob);
        E2EEPreviewReader reader(job.sealed.file, E2EEPreviewReader::kThumbnailBudget, fetch.fetch());
        EXPECT_TRUE(E2EEThumbnail::makePreview(reader, job.size, job.mimeType));
    }
    // Aligned so that each event in the buffer can be read in place as an inotify_event.
    alignas(inotify_event) char buffer[4096];
    const ssize_t count = ::read(watch, buffer, sizeof buffer);
    // Events vary in length, so each step moves past the fixed header plus the event's name
    // length.
    for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        ADD_FAILURE() << "created in the temporary folder: " << (event->len ? event->name : "?");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
    // This also catches files that were created and renamed before the watch reported them.
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

}  // namespace
}  // namespace nimbuscrate::testing
