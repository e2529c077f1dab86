#pragma once

#include <cstdint>
#include <functional>

#include "platform/core/Bytes.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/SecretBytes.h"

namespace nimbuscrate {

// Opens a stream of the segmented file format as it arrives, in pieces of
// any size, with the memory of one segment: each segment is authenticated
// whole before its plaintext is handed on, so nothing unauthenticated ever
// leaves it. The stream is the one of a file revision whose plaintext is the
// metadata "size" bytes; it must end exactly after its last segment.
//
// Refusals as E2EECrypto::transformFile's: E2EEError::invalid for a size that
// is not a safe integer up to 10^12, a bad header byte, more bytes than the
// stream holds, or a stream that ends early (finish); a segment whose tag
// does not verify (tampered, moved, spliced from another stream, sealed
// under another key or associated data) is CryptoError(authenticationFailure).
// After a refusal the object takes nothing more.
class StreamDecryptor {
public:
    // Receives the plaintext of each authenticated segment, in order (a
    // view valid for the call only); its errors pass through.
    using Sink = std::function<void(ByteView plaintext)>;

    StreamDecryptor(const E2EECrypto::File& file, Sink sink);
    StreamDecryptor(const StreamDecryptor&) = delete;
    StreamDecryptor& operator=(const StreamDecryptor&) = delete;

    // The next bytes of the stream.
    void append(ByteView bytes);
    // The stream has ended: every segment must have arrived.
    void finish();

private:
    // Opens the segment in the buffer and hands its plaintext on.
    void openSegment();

    SecretBytes fileKey_;
    Bytes aad_;
    Sink sink_;
    std::int64_t size_ = 0;     // the plaintext size
    std::int64_t length_ = 0;   // the stream length
    std::int64_t count_ = 0;    // the number of segments
    std::int64_t received_ = 0;
    std::int64_t index_ = 0;    // the segment being filled
    bool failed_ = false;
    Bytes header_;
    SecretBytes key_;           // the segment key, once the header is in
    SecretBytes segment_;       // the segment being filled, opened in place
    std::size_t filled_ = 0;
};

}  // namespace nimbuscrate
