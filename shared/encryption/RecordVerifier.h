#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/P256PublicKey.h"

namespace nimbuscrate {

// Signed records whose signatures were found valid under one public key,
// kept from one library snapshot to the next, so that a record listed again
// unchanged is not verified again. A record counts as known only when it
// equals (every member) one that was verified. Holds only what the service
// lists (no key material). Any thread may use it at any time.
class VerifiedSignatures {
public:
    // Forgets every record when publicKey is not the key they were verified with.
    void useKey(const E2EEJSON& publicKey);
    // Whether this very record was verified before; marks it as in use.
    bool contains(const E2EEJSON& record);
    // Notes a record whose signature was just found valid (in use).
    void add(const E2EEJSON& record);
    // Forgets the records not looked up or added since the last call, so
    // that what is kept follows the library.
    void keepOnlyUsed();
    std::size_t size() const;

private:
    struct Entry {
        E2EEJSON record;
        std::uint64_t round = 0;  // the last round it was in use
    };
    // Records by signature text, spread over shards by its hash so that the
    // snapshot's workers seldom meet on one lock.
    struct Shard {
        mutable std::mutex mutex;  // guards entries; nothing else is taken under it
        std::unordered_multimap<std::string, Entry> entries;
    };
    static constexpr std::size_t kShards = 16;
    Shard& shardOf(const std::string& signature);

    mutable std::mutex keyMutex_;  // guards key_ and round_
    E2EEJSON key_;
    std::uint64_t round_ = 1;
    std::array<Shard, kShards> shards_;
};

// The signature check of E2EECrypto::verifyRecord with the public key built
// from its JWK once, for opening many records of one key set (the library
// snapshot). It accepts and refuses exactly what verifyRecord does, in the
// same order: a malformed signature first, then the key's own error. With
// `known`, a record verified before under the same key is taken without a
// new check, and each record found valid is noted there.
class RecordVerifier {
public:
    explicit RecordVerifier(const E2EEJSON& publicKey, VerifiedSignatures* known = nullptr);

    // The record's "value" once its signature is valid.
    E2EEJSON verify(const E2EEJSON& record) const;

private:
    std::optional<P256PublicKey> key_;
    std::exception_ptr keyError_;
    VerifiedSignatures* known_;
};

namespace E2EECrypto {

// openFile and openNode with a verifier made from keys."publicKey".
File openFile(const E2EEJSON& keys, const RecordVerifier& verifier, const E2EEJSON& record);
E2EEJSON openNode(const E2EEJSON& keys, const RecordVerifier& verifier, const E2EEJSON& record);

}  // namespace E2EECrypto

}  // namespace nimbuscrate
