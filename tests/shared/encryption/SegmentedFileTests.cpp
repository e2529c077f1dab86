/*
 * Checks the segmented encryption format and its file and stream converters, both against
 * reference vectors and against damaged or hostile input. The fixture loads the vectors before
 * each test and builds an E2EECrypto::File from their key and associated data, with whatever
 * declared size the test names. Conversions run in a fresh temporary directory, and every input is
 * filled by the deterministic plaintext(), so digests can be compared with the vectors. Refusal
 * tests check three things: the kind of error, that no output file is left behind, and that no
 * digest is reported. Cancellation tests race a watcher thread against a decryption and retry
 * whenever the decryption finishes first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>
#include <sys/stat.h>

#include "platform/core/CancellationError.h"
#include "platform/core/PlatformError.h"
#include "shared/encryption/CryptoError.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/FileHandle.h"
#include "shared/encryption/SegmentedStream.h"
#include "shared/encryption/StreamDecryptor.h"
#include "tests/shared/encryption/Fixtures.h"
#include "tests/shared/encryption/TempDirectory.h"

namespace nimbuscrate {
namespace {

using testing::expectAuthenticationFailure;
using testing::expectInvalid;
using testing::fixture;
using testing::fromHex;
using testing::readFile;
using testing::TempDirectory;
using testing::toHex;
using testing::writeFile;

// The length cases below make this 1048576 bytes: a 1048520-byte file exactly fills one segment,
// and a file of 2097080 bytes fills exactly two, giving 2097152 bytes of ciphertext.
constexpr std::int64_t kSeg = E2EECrypto::kSegmentLength;

// The deterministic plaintext of the reference fixtures.
Bytes plaintext(std::int64_t size) {
    Bytes data(static_cast<std::size_t>(size));
    // Byte i is the low eight bits of i*131 + i/2048. For example, byte 2 is 6, and byte 2048 is
    // (268288 + 1) mod 256 = 1.
    for (std::int64_t i = 0; i < size; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    return data;
}

// Produces the hex SHA-256 digest, the form in which the vectors store plaintextSHA256 and
// streamSHA256.
std::string sha256Hex(const Bytes& data) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    return toHex(digest, sizeof digest);
}

// The metadata holds only the size, which the tests vary to provoke length refusals. Key and
// associated data always come from the vectors, so every stream made in one test shares a single
// file key.
E2EECrypto::File fileOf(const nlohmann::json& vectors, std::int64_t size) {
    E2EECrypto::File file;
    file.metadata = E2EEJSON::object({{"size", size}});
    const Bytes key = fromHex(vectors["key"]);
    file.key = SecretBytes(key.begin(), key.end());
    file.aad = bytesOf(vectors["aad"].get<std::string>());
    return file;
}

TEST(encryption_SegmentedFormat, CiphertextLengthAtTheBoundaries) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {0, 56}, {1, 57}, {1048520, 1048576}, {1048521, 1048593}, {2097080, 2097152},
        {262144, 262200}, {1000000000000LL, 1000015259064LL},
    };
    // The overhead is a 40-byte header plus a 16-byte tag per segment: 0 bytes give 56, and 1 byte
    // gives 57. Once 1048520 bytes fill the first segment, one more byte opens a second segment
    // with its own tag: 1048576 + 1 + 16 = 1048593. A file of 10^12 bytes needs 953689 segments,
    // so it costs 40 + 16*953689 = 15259064 extra bytes.
    for (const auto& [size, length] : cases) EXPECT_EQ(E2EECrypto::ciphertextLength(size), length) << size;
    // Sizes above 10^12, and negative sizes, are refused as invalid rather than clamped.
    expectInvalid([] { E2EECrypto::ciphertextLength(1000000000001LL); });
    expectInvalid([] { E2EECrypto::ciphertextLength(-1); });
}

TEST(encryption_SegmentedFormat, SegmentRangesAndNonces) {
    using R = E2EECrypto::SegmentRange;
    // segmentRange(index, size) returns the plaintext span [begin, end) of that segment and
    // whether it is the last one. An empty file still has segment 0, which is empty and last.
    EXPECT_EQ(E2EECrypto::segmentRange(0, 0), (R{0, 0, true}));
    EXPECT_EQ(E2EECrypto::segmentRange(1, 1048521), (R{1048520, 1048521, true}));
    // Segment 1 starts at 1048520, the plaintext capacity of segment 0. Segment 1 itself holds
    // 1048560 bytes, since 2097080 - 1048520 = 1048560.
    EXPECT_EQ(E2EECrypto::segmentRange(0, 1048521), (R{0, 1048520, false}));
    EXPECT_EQ(E2EECrypto::segmentRange(1, 2097080), (R{1048520, 2097080, true}));
    // A 1048520-byte file fits wholly in segment 0, so index 1 lies past its last segment.
    expectInvalid([] { E2EECrypto::segmentRange(1, 1048520); });
    expectInvalid([] { E2EECrypto::segmentRange(-1, 10); });
    expectInvalid([] { E2EECrypto::segmentRange(0, 1000000000001LL); });

    // Builds a header whose first byte is 0x28 and whose bytes 33 to 39 equal their own offsets,
    // so the nonce prefix is recognisable in the output.
    Bytes header(40, 0);
    header[0] = 0x28;
    for (int i = 33; i < 40; ++i) header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // The 12-byte nonce is made of header bytes 33 to 39, then the segment index as four
    // big-endian bytes, then 01 for the last segment or 00 for any other.
    EXPECT_EQ(toHex(E2EECrypto::segmentNonce(header, 5, false)), "21222324252627" "00000005" "00");
    EXPECT_EQ(toHex(E2EECrypto::segmentNonce(header, 9, true)), "21222324252627" "00000009" "01");
    // Given only the 7-byte prefix instead of the whole header, segmentNonce builds the same
    // nonce, so callers may pass either.
    const Bytes prefix(header.begin() + 33, header.end());
    EXPECT_EQ(E2EECrypto::segmentNonce(prefix, 9, true), E2EECrypto::segmentNonce(header, 9, true));
    EXPECT_EQ(E2EECrypto::segmentNonce(header, 9, true).size(), 12u);
}

TEST(encryption_SegmentedFormat, TransformSegmentChecksItsInputs) {
    const Bytes key(32, 1), nonce(12, 2);
    // Sealing appends a 16-byte tag, so 3 bytes of plaintext become 19.
    const auto sealed = E2EECrypto::transformSegment(true, key, nonce, bytesOf("abc"), {});
    EXPECT_EQ(sealed.size(), 19u);
    const auto opened = E2EECrypto::transformSegment(false, key, nonce, sealed, {});
    EXPECT_EQ(stringOf(Bytes(opened.begin(), opened.end())), "abc");
    // The key must be 32 bytes and the nonce 12, and a 15-byte input is too short to hold a tag;
    // each of these is refused as invalid. Wrong associated data, by contrast, counts as an
    // authentication failure.
    expectInvalid([&] { E2EECrypto::transformSegment(true, Bytes(31, 1), nonce, sealed, {}); });
    expectInvalid([&] { E2EECrypto::transformSegment(true, key, Bytes(11, 1), sealed, {}); });
    expectInvalid([&] { E2EECrypto::transformSegment(false, key, nonce, Bytes(15, 0), {}); });
    expectAuthenticationFailure([&] { E2EECrypto::transformSegment(false, key, nonce, sealed, bytesOf("x")); },
                                "associated data");
}

// Helpers reuse fixed names inside dir_ ("plain", "stream", "out", "tampered"), so each call
// overwrites the files left by the previous one.
class encryption_SegmentedFile : public ::testing::Test {
protected:
    void SetUp() override { vectors_ = fixture("segmented.json"); }

    E2EECrypto::File file(std::int64_t size) const { return fileOf(vectors_, size); }

    // Encrypts the reference plaintext of size bytes with a random header.
    Bytes encrypted(std::int64_t size) {
        // Every call rewrites "plain" and "stream" and draws a new header. Two calls for the same
        // size and key therefore give different streams, which the splice cases depend on.
        writeFile(dir_ / "plain", plaintext(size));
        E2EECrypto::transformFile(dir_ / "plain", dir_ / "stream", file(size), true);
        return readFile(dir_ / "stream");
    }

    // Decrypting stream as a file of size bytes must fail and leave no output,
    // whether the plaintext is hashed in the same pass or not.
    void expectRefused(const Bytes& stream, std::int64_t size, bool authentication, const std::string& label) {
        writeFile(dir_ / "tampered", stream);
        // Each refusal is run twice: once with a digest pointer, so the plaintext is hashed in the
        // same pass, and once without.
        for (const bool hashed : {false, true}) {
            std::string digest;
            auto run = [&] {
                E2EECrypto::transformFile(dir_ / "tampered", dir_ / "out", file(size), false, {},
                                          hashed ? &digest : nullptr);
            };
            const std::string shown = label + (hashed ? ", hashed" : "");
            if (authentication) {
                expectAuthenticationFailure(run, shown);
            } else {
                expectInvalid(run, shown);
            }
            // symlink_status is used so that even a dangling symbolic link left at "out" counts as
            // leftover output.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "out"))) << shown;
            EXPECT_TRUE(digest.empty()) << shown;
        }
    }

    // Decrypts "stream" (the reference plaintext of size bytes) into "out"
    // while a second thread waits until the start of the plaintext shows in
    // "out", runs atBegun and then requests the stop, so the stop comes while
    // the conversion is under way. Returns true when that stop cancelled the
    // conversion, false when the conversion ended first.
    bool decryptStoppedOnceOutputBegins(std::int64_t size, const std::function<void()>& atBegun) {
        // Bytes 1 to 63 of the plaintext are not zero, so space the
        // destination has reserved but not yet written never matches.
        const Bytes expectedStart = plaintext(64);
        // The conversion watches this source, and only the watcher sets it. The jthread's own
        // token works the other way: it tells the watcher that the conversion has returned.
        std::stop_source stop;
        std::jthread watcher([&](std::stop_token conversionEnded) {
            while (!conversionEnded.stop_requested()) {
                // The file is reopened on every poll so each read sees what has been written so
                // far. A missing or short file just fails the comparison, and the loop tries again
                // 100 microseconds later.
                std::ifstream out(dir_ / "out", std::ios::binary);
                Bytes start(expectedStart.size());
                out.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
                if (out.gcount() == static_cast<std::streamsize>(start.size()) && start == expectedStart) {
                    atBegun();
                    stop.request_stop();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        bool cancelled = false;
        try {
            E2EECrypto::transformFile(dir_ / "stream", dir_ / "out", file(size), false, stop.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
        }
        // The watcher must be stopped and joined before returning, because its lambda refers to
        // stop, expectedStart and atBegun, which live only in this call. Joining also guarantees
        // that atBegun has finished before the caller inspects the directory.
        watcher.request_stop();
        watcher.join();
        return cancelled;
    }

    nlohmann::json vectors_;
    TempDirectory dir_;
};

TEST_F(encryption_SegmentedFile, ReferenceStreamsMatchByteForByte) {
    const Bytes header = fromHex(vectors_["header"]);
    // Passing the fixed header from the vectors makes encryption deterministic, so the whole
    // stream can be checked against the reference digest and hex.
    for (const auto& item : vectors_["streams"]) {
        const std::int64_t size = item["size"];
        const Bytes data = plaintext(size);
        ASSERT_EQ(sha256Hex(data), item["plaintextSHA256"]) << size;
        writeFile(dir_ / "plain", data);
        // The digest of the plaintext comes out of the same pass, its
        // segments taken in stream order whatever thread converted them.
        const std::string plaintextDigest = E2EECrypto::base64URLEncode(fromHex(item["plaintextSHA256"]));
        std::string digest;
        segmented::transformFile(dir_ / "plain", dir_ / "stream", file(size), true, header, {}, &digest);
        EXPECT_EQ(digest, plaintextDigest) << size;
        const Bytes stream = readFile(dir_ / "stream");
        EXPECT_EQ(static_cast<std::int64_t>(stream.size()), item["ciphertextLength"].get<std::int64_t>()) << size;
        EXPECT_EQ(E2EECrypto::ciphertextLength(size), item["ciphertextLength"].get<std::int64_t>()) << size;
        EXPECT_EQ(sha256Hex(stream), item["streamSHA256"]) << size;
        // Only some items carry the full stream in hex. For the others, the stream just written is
        // decrypted instead.
        if (item.contains("stream")) {
            EXPECT_EQ(toHex(stream), item["stream"]) << size;
            writeFile(dir_ / "reference", fromHex(item["stream"]));
        } else {
            writeFile(dir_ / "reference", stream);  // proven equal to the reference by its digest
        }
        // Cleared so that the decryption's digest is checked on its own, not the value left over
        // from encryption.
        digest.clear();
        E2EECrypto::transformFile(dir_ / "reference", dir_ / "opened", file(size), false, {}, &digest);
        EXPECT_EQ(sha256Hex(readFile(dir_ / "opened")), item["plaintextSHA256"]) << size;
        EXPECT_EQ(digest, plaintextDigest) << size;
    }
}

TEST_F(encryption_SegmentedFile, SmallPayloadMatchesTheReference) {
    const auto& small = vectors_["smallPayload"];
    const Bytes data = plaintext(small["size"]);
    // The declared size in file(1000) must equal the plaintext length, as the refusal test shows.
    // Sealed with the fixed header, 1000 bytes become 1056: the same 56 bytes of overhead as a
    // one-segment stream.
    const Bytes sealed = segmented::sealSmallPayload(data, file(1000), fromHex(vectors_["header"]));
    EXPECT_EQ(toHex(sealed), small["payload"]);
    EXPECT_EQ(sealed.size(), 1056u);
    const auto opened = E2EECrypto::openSmallPayload(fromHex(small["payload"]), file(1000));
    EXPECT_EQ(toHex(opened), toHex(data));

    // Without a header argument a random header is drawn, so the result differs from the reference
    // yet still opens.
    const Bytes random = E2EECrypto::sealSmallPayload(data, file(1000));
    EXPECT_EQ(random.size(), 1056u);
    EXPECT_NE(random, sealed) << "a fresh header for every payload";
    EXPECT_EQ(toHex(E2EECrypto::openSmallPayload(random, file(1000))), toHex(data));
}

TEST_F(encryption_SegmentedFile, SmallPayloadRefusals) {
    // A small payload must be 1 to 262144 bytes long and must match a size that is present in the
    // metadata.
    expectInvalid([&] { E2EECrypto::sealSmallPayload(Bytes(), file(0)); }, "empty");
    expectInvalid([&] { E2EECrypto::sealSmallPayload(Bytes(262145, 1), file(262145)); }, "262,145 bytes");
    expectInvalid([&] { E2EECrypto::sealSmallPayload(Bytes(10, 1), file(11)); }, "size differs");
    E2EECrypto::File noSize = file(10);
    noSize.metadata = E2EEJSON::object();
    expectInvalid([&] { E2EECrypto::sealSmallPayload(Bytes(10, 1), noSize); }, "no size");
    // At the 262144-byte limit the sealed payload is 262200 bytes, 56 more.
    EXPECT_EQ(E2EECrypto::sealSmallPayload(Bytes(262144, 1), file(262144)).size(), 262200u);

    const Bytes sealed = E2EECrypto::sealSmallPayload(Bytes(100, 7), file(100));
    // 100 bytes seal to 156, but file(99) expects 155, so this is a length refusal rather than an
    // authentication failure.
    expectInvalid([&] { E2EECrypto::openSmallPayload(sealed, file(99)); }, "wrong length");
    // 56 bytes would hold a zero-byte payload, which small payloads refuse even though
    // ciphertextLength(0) is 56.
    expectInvalid([&] { E2EECrypto::openSmallPayload(Bytes(56, 0x28), file(0)); }, "size 0");
    expectInvalid([&] { E2EECrypto::openSmallPayload(Bytes(262145 + 56, 0x28), file(262145)); }, "too large");
    Bytes badHeader = sealed;
    // Byte 0 is checked as a format byte before any decryption, so changing it is invalid. Flips
    // in the salt, the nonce prefix, the ciphertext or the tag all fail authentication instead.
    badHeader[0] = 0x29;
    expectInvalid([&] { E2EECrypto::openSmallPayload(badHeader, file(100)); }, "header byte");
    for (const std::size_t offset : {std::size_t{1}, std::size_t{33}, std::size_t{39}, std::size_t{40}, sealed.size() - 1}) {
        Bytes tampered = sealed;
        tampered[offset] ^= 0x01;
        expectAuthenticationFailure([&] { E2EECrypto::openSmallPayload(tampered, file(100)); },
                                    "byte " + std::to_string(offset));
    }
}

TEST_F(encryption_SegmentedFile, EmptyFileAndPermissions) {
    const Bytes stream = encrypted(0);
    EXPECT_EQ(stream.size(), 56u);
    // Masking with perms::all drops the file-type bits, leaving exactly 0600: read and write for
    // the owner only.
    EXPECT_EQ(std::filesystem::status(dir_ / "stream").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    E2EECrypto::transformFile(dir_ / "stream", dir_ / "opened", file(0), false);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "opened"), 0u);
    EXPECT_EQ(std::filesystem::status(dir_ / "opened").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(encryption_SegmentedFile, TamperedStreamsFailAndLeaveNoOutput) {
    // Four segments; segments 1 and 2 are full.
    const std::int64_t size = 3 * E2EECrypto::kSegmentPlaintext - 40 + 500;
    const Bytes stream = encrypted(size);
    ASSERT_EQ(static_cast<std::int64_t>(stream.size()), E2EECrypto::ciphertextLength(size));
    const auto cut = [&](std::int64_t length) { return Bytes(stream.begin(), stream.begin() + length); };
    auto flipped = [&](std::size_t offset) {
        Bytes copy = stream;
        copy[offset] ^= 0x80;
        return copy;
    };

    // Length problems are refused before any output exists.
    expectRefused(cut(static_cast<std::int64_t>(stream.size()) - 1), size, false, "one byte too few");
    Bytes longer = stream;
    longer.push_back(0);
    expectRefused(longer, size, false, "one byte too many");
    expectRefused(flipped(0), size, false, "header length byte");

    // Truncated at a segment boundary: what is left passes the length test
    // for a smaller size but its last segment was sealed as not last.
    expectRefused(cut(kSeg), E2EECrypto::kFirstSegmentPlaintext, true, "cut after segment 0");
    expectRefused(cut(3 * kSeg), 3 * E2EECrypto::kSegmentPlaintext - 40, true, "last segment missing");
    // Cut inside a segment, again with a size that matches the length.
    expectRefused(cut(2 * kSeg + 1000), 2 * E2EECrypto::kSegmentPlaintext - 40 + 1000 - 16, true,
                  "cut between segment boundaries");

    // Bytes 1 to 32 are the salt and bytes 33 to 39 the nonce prefix. Offset 2*kSeg - 1 is the
    // last byte of segment 1, the end of its tag.
    expectRefused(flipped(1), size, true, "salt");
    expectRefused(flipped(32), size, true, "salt, last byte");
    expectRefused(flipped(33), size, true, "nonce prefix");
    expectRefused(flipped(39), size, true, "nonce prefix, last byte");
    expectRefused(flipped(40), size, true, "segment 0 ciphertext");
    expectRefused(flipped(static_cast<std::size_t>(2 * kSeg - 1)), size, true, "segment 1 tag");
    expectRefused(flipped(stream.size() - 1), size, true, "last tag");

    // Segments 1 and 2 swapped.
    Bytes swapped = stream;
    // Swapping two full segments keeps every length right. The swap is caught only because each
    // segment's nonce carries its index.
    std::copy(stream.begin() + kSeg, stream.begin() + 2 * kSeg, swapped.begin() + 2 * kSeg);
    std::copy(stream.begin() + 2 * kSeg, stream.begin() + 3 * kSeg, swapped.begin() + kSeg);
    expectRefused(swapped, size, true, "segments swapped");

    // Segment 1 spliced in from another stream of the same file key.
    const Bytes other = encrypted(size);
    Bytes spliced = stream;
    // The other stream has the same key and associated data but a different random header, so its
    // segment 1 fails under this stream's header.
    std::copy(other.begin() + kSeg, other.begin() + 2 * kSeg, spliced.begin() + kSeg);
    expectRefused(spliced, size, true, "segment spliced from another stream");

    // A wrong size for the same stream fails the length test.
    const Bytes two = encrypted(2097080);
    ASSERT_EQ(two.size(), 2097152u);
    // Read as a 1048520-byte file, the 2097152-byte stream fails the length test, because 1048576
    // bytes are expected. Its first 1048576 bytes alone pass that test, but segment 0 was not
    // sealed as last.
    expectRefused(two, 1048520, false, "two segments read as one");
    expectRefused(Bytes(two.begin(), two.begin() + kSeg), 1048520, true, "first of two segments alone");
}

TEST_F(encryption_SegmentedFile, WrongKeyOrAssociatedDataFails) {
    const Bytes stream = encrypted(5000);
    writeFile(dir_ / "in", stream);
    E2EECrypto::File other = file(5000);
    // Only the associated data differs from the encrypting file, so the failure shows that the
    // ciphertext is bound to it.
    other.aad = E2EECrypto::associatedData("acct_1", "node-1", "rev-2", "content");
    expectAuthenticationFailure([&] { E2EECrypto::transformFile(dir_ / "in", dir_ / "out", other, false); }, "aad");
    other = file(5000);
    // Flipping a single key bit is enough for authentication to fail.
    other.key[0] ^= 1;
    expectAuthenticationFailure([&] { E2EECrypto::transformFile(dir_ / "in", dir_ / "out", other, false); }, "key");
    // Checked after both refusals: neither left a file at "out".
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(encryption_SegmentedFile, MetadataWithoutValidSizeFailsBeforeOpening) {
    // Null metadata, a missing size, a negative size, a size given as a string, and a size over
    // 10^12 must each be refused as invalid.
    for (const E2EEJSON& metadata : {E2EEJSON(nullptr), E2EEJSON::object(), E2EEJSON::object({{"size", -1}}),
                                     E2EEJSON::object({{"size", "10"}}),
                                     E2EEJSON::object({{"size", 1000000000001LL}})}) {
        E2EECrypto::File bad = file(0);
        bad.metadata = metadata;
        // The source does not exist: a refusal here shows nothing was opened.
        expectInvalid([&] { E2EECrypto::transformFile(dir_ / "missing", dir_ / "out", bad, true); });
    }
    // With valid metadata, the same missing source raises PlatformError. This shows that the
    // refusals above came from the metadata check, before any attempt to open the source.
    EXPECT_THROW(E2EECrypto::transformFile(dir_ / "missing", dir_ / "out", file(0), true), PlatformError);
}

TEST_F(encryption_SegmentedFile, CancellationLeavesNoOutput) {
    writeFile(dir_ / "plain", plaintext(3 * kSeg));
    std::stop_source stop;
    // The stop is requested before the call, so the conversion must give up without leaving a
    // destination file.
    stop.request_stop();
    EXPECT_THROW(E2EECrypto::transformFile(dir_ / "plain", dir_ / "out", file(3 * kSeg), true, stop.get_token()),
                 CancellationError);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(encryption_SegmentedFile, CancellationDuringAConversionLeavesNoOutput) {
    // Sixteen segments give the watcher time to see the first bytes of output before decryption
    // finishes.
    const std::int64_t size = 16 * kSeg;
    encrypted(size);
    // The conversion may end before the second thread sees its output; each
    // such attempt is simply made again.
    bool cancelled = false;
    for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
        // "out" is removed before each attempt so that a complete output from an earlier attempt
        // cannot satisfy the watcher at once.
        std::filesystem::remove(dir_ / "out");
        cancelled = decryptStoppedOnceOutputBegins(size, [] {});
    }
    ASSERT_TRUE(cancelled) << "every conversion ended before its stop request was seen";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "out")));
}

TEST_F(encryption_SegmentedFile, AStoppedConversionRemovesOnlyTheFileItCreated) {
    const std::int64_t size = 16 * kSeg;
    encrypted(size);
    bool cancelled = false;
    for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
        std::filesystem::remove(dir_ / "out");
        std::filesystem::remove(dir_ / "moved");
        cancelled = decryptStoppedOnceOutputBegins(size, [&] {
            // Another program moves the partial output away and puts its own file at the path.
            std::filesystem::rename(dir_ / "out", dir_ / "moved");
            writeFile(dir_ / "out", bytesOf("another program's file"));
        });
    }
    ASSERT_TRUE(cancelled) << "every conversion ended before its stop request was seen";
    EXPECT_EQ(stringOf(readFile(dir_ / "out")), "another program's file");
}

TEST_F(encryption_SegmentedFile, DestinationIsAlwaysANewPrivateFile) {
    const Bytes data = plaintext(3000);
    writeFile(dir_ / "plain", data);

    // An existing file is replaced, not truncated in place: a hard link to it keeps the old contents.
    writeFile(dir_ / "out", bytesOf("old contents that are longer than nothing"));
    // The hard link shares the file's contents. If the destination were truncated in place,
    // "hardlink" would show the new ciphertext.
    std::filesystem::create_hard_link(dir_ / "out", dir_ / "hardlink");
    ::chmod((dir_ / "out").c_str(), 0644);
    E2EECrypto::transformFile(dir_ / "plain", dir_ / "out", file(3000), true);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "out"), static_cast<std::uintmax_t>(E2EECrypto::ciphertextLength(3000)));
    EXPECT_EQ(stringOf(readFile(dir_ / "hardlink")), "old contents that are longer than nothing");
    EXPECT_EQ(std::filesystem::status(dir_ / "out").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A symbolic link at the destination is replaced; its target is untouched.
    writeFile(dir_ / "target", bytesOf("target"));
    std::filesystem::create_symlink(dir_ / "target", dir_ / "link");
    // The conversion must put a regular file at "link" rather than writing through it to "target".
    E2EECrypto::transformFile(dir_ / "plain", dir_ / "link", file(3000), true);
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "link"));
    EXPECT_EQ(stringOf(readFile(dir_ / "target")), "target");

    // The source itself, directly or through a link, is refused and stays intact.
    expectInvalid([&] { E2EECrypto::transformFile(dir_ / "plain", dir_ / "plain", file(3000), true); });
    std::filesystem::create_hard_link(dir_ / "plain", dir_ / "plain-alias");
    expectInvalid([&] { E2EECrypto::transformFile(dir_ / "plain", dir_ / "plain-alias", file(3000), true); });
    EXPECT_EQ(readFile(dir_ / "plain"), data);

    // A directory in the way is not removed.
    std::filesystem::create_directory(dir_ / "folder");
    expectInvalid([&] { E2EECrypto::transformFile(dir_ / "plain", dir_ / "folder", file(3000), true); });
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder"));
    // A destination in a missing directory cannot be created.
    expectInvalid([&] { E2EECrypto::transformFile(dir_ / "plain", dir_ / "none" / "out", file(3000), true); });

    // Round trip of the file written above.
    E2EECrypto::transformFile(dir_ / "out", dir_ / "opened", file(3000), false);
    EXPECT_EQ(readFile(dir_ / "opened"), data);
}

// Feeds a stream to a StreamDecryptor in pieces of `piece` bytes (the last
// one shorter) and finishes it; the plaintext it handed on, also when it
// refused the stream (then through `refusal`).
Bytes openInPieces(const E2EECrypto::File& file, const Bytes& stream, std::size_t piece,
                   std::exception_ptr* refusal = nullptr) {
    Bytes opened;
    // The callback collects every piece of plaintext the decryptor hands on, in order.
    StreamDecryptor decryptor(file, [&](ByteView plaintext) { opened.insert(opened.end(), plaintext.begin(), plaintext.end()); });
    try {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // min() makes the last piece shorter when the stream length is not a multiple of
            // piece.
            decryptor.append(ByteView(stream).subspan(at, std::min(piece, stream.size() - at)));
        }
        decryptor.finish();
    } catch (...) {
        // Without a refusal pointer, the exception propagates. With one, it is stored and the
        // plaintext handed on so far is still returned.
        if (!refusal) throw;
        *refusal = std::current_exception();
    }
    return opened;
}

TEST_F(encryption_SegmentedFile, StreamDecryptorOpensTheReferenceStreamsInPiecesOfAnySize) {
    const Bytes header = fromHex(vectors_["header"]);
    for (const auto& item : vectors_["streams"]) {
        const std::int64_t size = item["size"];
        writeFile(dir_ / "plain", plaintext(size));
        segmented::transformFile(dir_ / "plain", dir_ / "stream", file(size), true, header, {});
        const Bytes stream = readFile(dir_ / "stream");
        ASSERT_EQ(sha256Hex(stream), item["streamSHA256"]) << size;
        // One byte at a time only where that stays quick.
        std::vector<std::size_t> pieces = {7, 40, 4096, static_cast<std::size_t>(kSeg) + 3, stream.size()};
        if (size < 4096) pieces.push_back(1);
        for (const std::size_t piece : pieces) {
            EXPECT_EQ(sha256Hex(openInPieces(file(size), stream, piece)), item["plaintextSHA256"])
                << size << " in pieces of " << piece;
        }
    }
}

TEST_F(encryption_SegmentedFile, StreamDecryptorHandsOnOnlyAuthenticatedSegments) {
    // Three segments, the last one short.
    const std::int64_t size = 2 * E2EECrypto::kSegmentPlaintext - 40 + 500;
    const Bytes stream = encrypted(size);
    const Bytes data = plaintext(size);
    // Segment 0's plaintext: the most that may be handed on when segment 1 is refused.
    const auto firstSegment = Bytes(data.begin(), data.begin() + E2EECrypto::kFirstSegmentPlaintext);
    const auto flipped = [&](std::int64_t offset) {
        Bytes copy = stream;
        copy[static_cast<std::size_t>(offset)] ^= 0x80;
        return copy;
    };
    // A second stream under the same key but with a new header, from which segment 1 is spliced.
    const Bytes other = encrypted(size);
    Bytes spliced = stream;
    std::copy(other.begin() + kSeg, other.begin() + 2 * kSeg, spliced.begin() + kSeg);
    Bytes longer = stream;
    longer.push_back(0);
    E2EECrypto::File otherKey = file(size);
    otherKey.key[0] ^= 1;

    struct Case {
        std::string label;
        Bytes stream;
        E2EECrypto::File file;
        bool authentication;  // else E2EEError::invalid
        // The plaintext it gave before the refusal; none where that depends
        // on the pieces (then some start of the plaintext).
        std::optional<Bytes> handedOn;
    };
    // A braced {} in handedOn leaves the optional empty, just like std::nullopt. Those cases are
    // checked only for handing on some start of the plaintext. "a stream sealed for a larger file"
    // feeds this stream against a size one byte smaller, so the stream is one byte too long.
    const std::vector<Case> cases = {
        {"header byte", flipped(0), file(size), false, {}},
        {"salt", flipped(1), file(size), true, {}},
        {"nonce prefix", flipped(39), file(size), true, {}},
        {"segment 0 ciphertext", flipped(40), file(size), true, {}},
        {"segment 1 tag", flipped(2 * kSeg - 1), file(size), true, firstSegment},
        {"last tag", flipped(static_cast<std::int64_t>(stream.size()) - 1), file(size), true,
         Bytes(data.begin(), data.begin() + 2 * E2EECrypto::kSegmentPlaintext - 40)},
        {"another file key", stream, otherKey, true, {}},
        {"segment 1 spliced from another stream", spliced, file(size), true, firstSegment},
        {"one byte too many", longer, file(size), false, std::nullopt},
        {"one byte too few", Bytes(stream.begin(), stream.end() - 1), file(size), false,
         Bytes(data.begin(), data.begin() + 2 * E2EECrypto::kSegmentPlaintext - 40)},
        {"ends after segment 0", Bytes(stream.begin(), stream.begin() + kSeg), file(size), false, firstSegment},
        {"ends inside the header", Bytes(stream.begin(), stream.begin() + 20), file(size), false, {}},
        {"a stream sealed for a larger file", stream, file(size - 1), false, std::nullopt},
    };
    for (const Case& test : cases) {
        // Each case is fed both in 4096-byte pieces and whole, and any exact handedOn must match
        // under either split.
        for (const std::size_t piece : {std::size_t{4096}, stream.size()}) {
            std::exception_ptr refusal;
            const Bytes handedOn = openInPieces(test.file, test.stream, piece, &refusal);
            ASSERT_TRUE(refusal) << test.label;
            if (test.authentication) {
                expectAuthenticationFailure([&] { std::rethrow_exception(refusal); }, test.label);
            } else {
                expectInvalid([&] { std::rethrow_exception(refusal); }, test.label);
            }
            if (test.handedOn) {
                EXPECT_EQ(sha256Hex(handedOn), sha256Hex(*test.handedOn)) << test.label << " in pieces of " << piece;
            } else {
                // Where no exact plaintext is expected, whatever was handed on must still be a
                // start of the true plaintext.
                ASSERT_LE(handedOn.size(), data.size()) << test.label;
                EXPECT_TRUE(std::equal(handedOn.begin(), handedOn.end(), data.begin())) << test.label;
            }
        }
    }

    // Nothing is taken after a refusal.
    StreamDecryptor decryptor(file(size), [](ByteView) {});
    // The first 40 bytes with byte 0 flipped complete a bad header, so append throws as soon as it
    // has them.
    EXPECT_THROW(decryptor.append(ByteView(flipped(0)).first(40)), E2EEError);
    // Once the decryptor has refused, every later append or finish is refused as invalid, even
    // with good bytes.
    expectInvalid([&] { decryptor.append(ByteView(stream).subspan(40, 10)); }, "after a refusal");
    expectInvalid([&] { decryptor.finish(); }, "finish after a refusal");

    // A file without a valid size is refused before anything is read.
    E2EECrypto::File noSize = file(0);
    noSize.metadata = E2EEJSON::object({{"size", -1}});
    // The size is checked in the constructor itself, before any append.
    expectInvalid([&] { StreamDecryptor(noSize, [](ByteView) {}); }, "size -1");
}

// openFileForWriting refuses a missing path without creating it, and refuses a symbolic link. An
// existing file is opened without truncation, so writing "XY" over "abcdef" leaves "XYcdef".
TEST(encryption_FileUtilities, OpenFileForWritingNeverCreatesOrTruncates) {
    TempDirectory dir;
    EXPECT_THROW(openFileForWriting(dir / "missing"), PlatformError);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    writeFile(dir / "file", bytesOf("abcdef"));
    {
        FileHandle handle = openFileForWriting(dir / "file");
        const Bytes xy = bytesOf("XY");
        handle.write(xy.data(), xy.size());
        // The handle is closed explicitly inside the block; the second close on the same handle
        // must not throw.
        closeFileHandle(handle);
        closeFileHandle(handle);  // closing twice never fails
    }
    EXPECT_EQ(stringOf(readFile(dir / "file")), "XYcdef");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    EXPECT_THROW(openFileForWriting(dir / "link"), PlatformError);
}

}  // namespace
}  // namespace nimbuscrate
