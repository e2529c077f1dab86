/*
 * Decrypts a segmented stream incrementally while holding one segment in memory. append first
 * collects the fixed-length header and derives the segment key from the file key, bytes 1 to 32 of
 * the header and the associated data. It then fills a buffer one segment (plaintext plus tag) at a
 * time. When a buffer is full, openSegment authenticates and decrypts it in place, passes the
 * plaintext to the sink and sizes the buffer for the next segment. finish checks that every
 * expected byte and segment arrived. Any exception sets failed_, after which every later call
 * throws.
 */
#include "shared/encryption/StreamDecryptor.h"

#include <algorithm>
#include <utility>

#include "shared/encryption/AESGCM.h"
#include "shared/encryption/E2EEError.h"

namespace nimbuscrate {

namespace {

constexpr std::uint8_t kHeaderByte = 0x28;

}  // namespace

StreamDecryptor::StreamDecryptor(const E2EECrypto::File& file, Sink sink)
    : fileKey_(file.key), aad_(file.aad), sink_(std::move(sink)) {
    size_ = file.metadata.member("size").safeInteger();
    // The total bytes append accepts, header and tags included: received_ counts both, so finish
    // compares it with this value.
    length_ = E2EECrypto::ciphertextLength(size_);
    // This is ceil((size + header length) / segment plaintext). The header takes room from the
    // segment count, and because the header is at least 33 bytes long, an empty file still has one
    // segment.
    count_ = (size_ + E2EECrypto::kSegmentPlaintext + E2EECrypto::kHeaderLength - 1) / E2EECrypto::kSegmentPlaintext;
    header_.reserve(E2EECrypto::kHeaderLength);
}

void StreamDecryptor::append(ByteView bytes) {
    if (failed_) throw E2EEError::invalid();
    // The bound is checked before anything is consumed, so an oversized piece leaves the buffers
    // untouched and fails the stream.
    if (static_cast<std::int64_t>(bytes.size()) > length_ - received_) {
        failed_ = true;
        throw E2EEError::invalid();
    }
    try {
        while (!bytes.empty()) {
            if (header_.size() < static_cast<std::size_t>(E2EECrypto::kHeaderLength)) {
                const std::size_t take =
                    std::min(bytes.size(), static_cast<std::size_t>(E2EECrypto::kHeaderLength) - header_.size());
                header_.insert(header_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
                bytes = bytes.subspan(take);
                received_ += static_cast<std::int64_t>(take);
                // The header is still incomplete: wait for the next append.
                if (header_.size() < static_cast<std::size_t>(E2EECrypto::kHeaderLength)) break;
                if (header_[0] != kHeaderByte) throw E2EEError::invalid();
                key_ = E2EECrypto::hkdfSHA256(fileKey_, ByteView(header_).subspan(1, 32), aad_);
                const E2EECrypto::SegmentRange first = E2EECrypto::segmentRange(0, size_);
                // The first buffer holds the first segment's ciphertext plus its tag; openSegment
                // sizes each later one.
                segment_.resize(static_cast<std::size_t>(first.end - first.start) + E2EECrypto::kTagLength);
                // Loop again so that bytes after the header in this same piece go straight into
                // the first segment.
                continue;
            }
            const std::size_t take = std::min(bytes.size(), segment_.size() - filled_);
            std::copy_n(bytes.begin(), take, segment_.begin() + static_cast<std::ptrdiff_t>(filled_));
            filled_ += take;
            bytes = bytes.subspan(take);
            received_ += static_cast<std::int64_t>(take);
            if (filled_ == segment_.size()) openSegment();
        }
    } catch (...) {
        // Errors from the sink or from authentication also stop the stream here, not only format
        // errors.
        failed_ = true;
        throw;
    }
}

void StreamDecryptor::openSegment() {
    const E2EECrypto::SegmentRange range = E2EECrypto::segmentRange(index_, size_);
    const Bytes nonce = E2EECrypto::segmentNonce(header_, index_, range.isLast);
    // The plaintext overwrites the ciphertext in the same buffer; the nonce ties the segment to
    // its index and its last-ness, so reordered or truncated segments fail.
    aesgcm::open(key_, nonce, ByteView(segment_.data(), segment_.size()), {}, segment_.data());
    sink_(ByteView(segment_.data(), segment_.size() - E2EECrypto::kTagLength));
    filled_ = 0;
    // After the last segment the buffer keeps its size; the length check in append keeps any
    // further bytes out.
    if (++index_ < count_) {
        const E2EECrypto::SegmentRange next = E2EECrypto::segmentRange(index_, size_);
        segment_.resize(static_cast<std::size_t>(next.end - next.start) + E2EECrypto::kTagLength);
    }
}

void StreamDecryptor::finish() {
    // Both totals must match: an exact byte count alone would not show that the final segment was
    // opened.
    if (failed_ || received_ != length_ || index_ != count_) {
        failed_ = true;
        throw E2EEError::invalid();
    }
}

}  // namespace nimbuscrate
