/*
 * Provides the primitives that the encrypted records are built from. Base64url encoding and
 * canonical-only decoding, SHA-256, and HKDF-SHA256 (through OpenSSL) live here. So do subkeys
 * salted with the domain string, associated data as canonical JSON arrays, AES-256-GCM envelopes,
 * and the checks on item names and identifiers. Malformed input is refused here as
 * E2EEError::invalid, while a failing library call becomes CryptoError.
 */
#include "shared/encryption/E2EECrypto.h"

#include <array>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <utf8proc.h>

#include "platform/core/PlatformError.h"
#include "platform/core/Random.h"
#include "platform/core/UnicodeText.h"
#include "shared/encryption/AESGCM.h"
#include "shared/encryption/CryptoError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/OpenSSLHandles.h"

namespace nimbuscrate::E2EECrypto {

namespace {

// A character's position in this string is its 6-bit value; sextet() below is the inverse mapping.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of a base64url character, or -1.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The longest item name, in UTF-16 code units.
constexpr std::size_t kMaxNameUnits = 1024;

// White space and line breaks, for the emptiness test of item names.
bool isWhiteSpaceOrNewline(utf8proc_int32_t codePoint) {
    // Tab through carriage return, and U+0085, are control characters rather than separators by
    // category, so they are listed by value.
    if ((codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x85) return true;
    const utf8proc_category_t category = utf8proc_category(codePoint);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

SecretBytes randomBytes(std::size_t count) {
    SecretBytes bytes(count);
    try {
        // A count of zero never touches the random source, so an empty request cannot fail.
        if (count > 0) fillRandom(bytes.data(), count);
    } catch (const PlatformError&) {
        // A failing random source is reported like any other refusal, as E2EEError::invalid.
        throw E2EEError::invalid();
    }
    return bytes;
}

std::string base64URLEncode(ByteView bytes) {
    std::string text;
    // The length of unpadded output is ceil(4n/3); for example, 4 bytes reserve (16 + 2) / 3 = 6
    // characters.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(kAlphabet[(group >> 6) & 63]);
        text.push_back(kAlphabet[group & 63]);
    }
    // One leftover byte yields 2 characters and two leftover bytes yield 3, with no "=" padding.
    // So 32 bytes become 10 full groups plus 3 characters, which is 43 characters.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t group = bytes[i] << 16;
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(kAlphabet[(group >> 6) & 63]);
    }
    return text;
}

SecretBytes base64URLDecode(const E2EEJSON& value, std::size_t maxLength, std::optional<std::size_t> exactLength) {
    const std::string* text = value.stringValue();
    if (text == nullptr) throw E2EEError::invalid();
    // The length limit comes before any decoding.
    if (text->size() > (4 * maxLength + 2) / 3) throw E2EEError::invalid();
    // A single trailing character carries only 6 bits, so no byte string encodes to a length of
    // the form 4k + 1.
    if (text->size() % 4 == 1) throw E2EEError::invalid();

    SecretBytes bytes;
    bytes.reserve(text->size() * 3 / 4);
    std::uint32_t group = 0;
    int bits = 0;
    // Six bits are shifted in per character, and a byte is emitted whenever at least 8 are
    // pending. Any leftover bits (fewer than 8) are the unused trailing bits. Bits shifted past
    // the top of `group` are never read.
    for (const char c : *text) {
        const int v = sextet(c);
        if (v < 0) throw E2EEError::invalid();
        group = (group << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((group >> bits) & 0xFF));
        }
    }
    if (bytes.size() > maxLength) throw E2EEError::invalid();
    if (exactLength && bytes.size() != *exactLength) throw E2EEError::invalid();
    // Only the canonical encoding of the bytes is accepted (the unused
    // trailing bits must be zero).
    if (base64URLEncode(bytes) != *text) throw E2EEError::invalid();
    return bytes;
}

std::string sha256Base64URL(ByteView bytes) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    unsigned int length = 0;
    const EVP_MD* md = openssl::sha256();
    // A missing digest or a failed digest call is a library failure, reported as CryptoError
    // rather than as a refused record.
    if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr) != 1) {
        throw CryptoError(CryptoError::Kind::libraryFailure, "SHA-256 failed.");
    }
    return base64URLEncode(digest);
}

SecretBytes hkdfSHA256(ByteView inputKey, ByteView salt, ByteView info) {
    EVP_KDF* algorithm = openssl::hkdf();
    // A missing HKDF algorithm leaves the context null, which the single check below catches.
    openssl::Handle<EVP_KDF_CTX> context(algorithm == nullptr ? nullptr : EVP_KDF_CTX_new(algorithm));
    if (!context) throw CryptoError(CryptoError::Kind::libraryFailure, "HKDF is unavailable.");
    // This is a writable array because the OSSL_PARAM constructor takes a char pointer. The length
    // 0 lets OpenSSL measure the string itself.
    char digest[] = "SHA256";
    std::uint8_t empty = 0;
    // An empty input is passed as a pointer to a local byte with length zero, instead of the
    // span's data pointer, which may be null.
    auto octets = [&](const char* name, ByteView bytes) {
        return OSSL_PARAM_construct_octet_string(
            name, bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    };
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        octets(OSSL_KDF_PARAM_KEY, inputKey),
        octets(OSSL_KDF_PARAM_SALT, salt),
        octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes out(32);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
        throw CryptoError(CryptoError::Kind::libraryFailure, "HKDF failed.");
    }
    return out;
}

SecretBytes deriveSubkey(ByteView key, std::string_view label) {
    // Only a 32-byte key is accepted. The salt is the domain string and the info is the label,
    // both as UTF-8 bytes.
    if (key.size() != kKeyLength) throw E2EEError::invalid();
    const Bytes salt = bytesOf(kDomain);
    const Bytes info = bytesOf(label);
    return hkdfSHA256(key, salt, info);
}

bool isIdentifier(std::string_view text) noexcept {
    // Checked character by character: an anchored regular expression would
    // also let a trailing line break through.
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::optional<std::size_t> utf16Length(std::string_view text) noexcept { return nimbuscrate::utf16Length(text); }

Bytes associatedData(const E2EEJSON& accountId, const E2EEJSON& nodeId, const E2EEJSON& revision,
                     std::string_view purpose) {
    // Every member is checked before the array is built, so a non-string or a non-identifier never
    // reaches the associated data.
    for (const E2EEJSON* value : {&accountId, &nodeId, &revision}) {
        const std::string* text = value->stringValue();
        if (text == nullptr || !isIdentifier(*text)) throw E2EEError::invalid();
    }
    if (!isIdentifier(purpose)) throw E2EEError::invalid();
    // The domain comes first, so data bound under another domain, account, node, revision or
    // purpose does not authenticate here.
    const E2EEJSON array = E2EEJSON::array({E2EEJSON(kDomain), accountId, nodeId, revision, E2EEJSON(purpose)});
    return bytesOf(array.canonicalString());
}

E2EEJSON sealEnvelope(ByteView key, ByteView plaintext, ByteView associatedData) {
    // Each seal draws a fresh 12-byte nonce, which is never reused across envelopes under the same
    // key.
    const SecretBytes nonce = randomBytes(kNonceLength);
    if (key.size() != kKeyLength || nonce.size() != kNonceLength) throw E2EEError::invalid();
    // The output is the ciphertext followed by the 16-byte tag. For example, 100 plaintext bytes
    // give 116 bytes, which encode as 155 characters.
    Bytes sealed(plaintext.size() + kTagLength);
    aesgcm::seal(key, nonce, plaintext, associatedData, sealed.data());
    return E2EEJSON::object({
        {"version", 1},
        {"cipher", "A256GCM"},
        {"iv", base64URLEncode(nonce)},
        {"ciphertext", base64URLEncode(sealed)},
    });
}

SecretBytes openEnvelope(ByteView key, const E2EEJSON& envelope, ByteView associatedData, std::size_t maxPlaintext) {
    // The shape, version and cipher are checked before any base64 decoding or decryption takes
    // place.
    if (!envelope.isNonEmptyObject()) throw E2EEError::invalid();
    if (!(envelope.member("version") == E2EEJSON(1))) throw E2EEError::invalid();
    const std::string* cipher = envelope.member("cipher").stringValue();
    if (cipher == nullptr || *cipher != "A256GCM") throw E2EEError::invalid();
    const SecretBytes iv = base64URLDecode(envelope.member("iv"), kNonceLength, kNonceLength);
    // The bound of maxPlaintext + 16 means that a decoded ciphertext can never open to more than
    // maxPlaintext bytes.
    const SecretBytes data = base64URLDecode(envelope.member("ciphertext"), maxPlaintext + kTagLength, std::nullopt);
    // Data shorter than the tag cannot hold one; with exactly 16 bytes, the plaintext is empty.
    if (key.size() != kKeyLength || data.size() < kTagLength) throw E2EEError::invalid();
    SecretBytes plaintext(data.size() - kTagLength);
    aesgcm::open(key, iv, data, associatedData, plaintext.data());
    return plaintext;
}

std::optional<std::string> nameProblem(std::string_view name) {
    const auto units = utf16Length(name);
    // When this succeeds the text is well-formed UTF-8, so the iteration below always advances by
    // a positive length.
    if (!units) return "A name must be valid UTF-8 text.";
    bool onlyWhiteSpace = true;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(name.size());
    while (remaining > 0) {
        utf8proc_int32_t codePoint = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(p, remaining, &codePoint);
        if (!isWhiteSpaceOrNewline(codePoint)) onlyWhiteSpace = false;
        p += used;
        remaining -= used;
    }
    // The empty name never enters the loop, so it keeps onlyWhiteSpace true and gets this message.
    if (onlyWhiteSpace) return "A name needs a character other than white space.";  // also the empty name
    // Units are UTF-16, so a character outside the Basic Multilingual Plane counts twice.
    if (*units > kMaxNameUnits) return "A name can have at most 1024 characters.";
    if (name == "." || name == "..") return "\"" + std::string(name) + "\" cannot be used as a name.";
    // The bytes of multi-byte UTF-8 sequences are all 0x80 or above, so this byte scan only
    // matches ASCII. The cast keeps a signed char from turning those bytes negative and passing
    // the control test. The order of the checks picks the message: "\t" alone fails the white
    // space test before it reaches this one.
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return "A name cannot contain control characters (tab, line break).";
        if (c == '/') return "A name cannot contain \"/\".";
        if (c == '\\') return "A name cannot contain \"\\\".";
    }
    return std::nullopt;
}

std::string validatedName(const E2EEJSON& value) {
    const std::string* name = value.stringValue();
    // The reason nameProblem gives is dropped here; any problem at all becomes E2EEError::invalid.
    if (name == nullptr || nameProblem(*name)) throw E2EEError::invalid();
    return *name;
}

std::string validatedIdentifier(const E2EEJSON& value) {
    const std::string* text = value.stringValue();
    if (text == nullptr || !isIdentifier(*text)) throw E2EEError::invalid();
    return *text;
}

}  // namespace nimbuscrate::E2EECrypto
