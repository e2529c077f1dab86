// Signed records and account keys of E2EECrypto.
#include "platform/core/Bytes.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/P256SigningKey.h"
#include "shared/encryption/RecordVerifier.h"

namespace nimbuscrate::E2EECrypto {

P256PublicKey publicKeyFromJWK(const E2EEJSON& jwk) {
    if (!jwk.isNonEmptyObject()) throw E2EEError::invalid();
    if (!(jwk.member("kty") == E2EEJSON("EC"))) throw E2EEError::invalid();
    if (!(jwk.member("crv") == E2EEJSON("P-256"))) throw E2EEError::invalid();
    if (!(jwk.member("ext") == E2EEJSON(true))) throw E2EEError::invalid();
    if (!(jwk.member("key_ops") == E2EEJSON::array({"verify"}))) throw E2EEError::invalid();
    // A public key never carries the private scalar.
    if (!jwk.member("d").isNull()) throw E2EEError::invalid();
    const SecretBytes x = base64URLDecode(jwk.member("x"), 32, 32);
    const SecretBytes y = base64URLDecode(jwk.member("y"), 32, 32);
    Bytes point;
    point.reserve(65);
    point.push_back(0x04);
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    return P256PublicKey::fromX963Representation(point);
}

E2EEJSON signRecord(const E2EEJSON& keys, const E2EEJSON& value) {
    const E2EEJSON& signingKey = keys.member("signingKey");
    if (!signingKey.isNonEmptyObject()) throw E2EEError::invalid();
    const SecretBytes d = base64URLDecode(signingKey.member("d"), 32, 32);
    const P256SigningKey key = P256SigningKey::fromRawRepresentation(d);
    const Bytes bytes = bytesOf(value.canonicalString());
    const Bytes signature = key.signature(bytes);
    return E2EEJSON::object({{"value", value}, {"signature", base64URLEncode(signature)}});
}

E2EEJSON verifyRecord(const E2EEJSON& publicKey, const E2EEJSON& record) {
    const SecretBytes signature = base64URLDecode(record.member("signature"), 64, 64);
    const P256PublicKey key = publicKeyFromJWK(publicKey);
    const E2EEJSON& value = record.member("value");
    const Bytes bytes = bytesOf(value.canonicalString());
    if (!key.isValidSignature(signature, bytes)) throw E2EEError::invalid();
    return value;
}

}  // namespace nimbuscrate::E2EECrypto

namespace nimbuscrate {

void VerifiedSignatures::useKey(const E2EEJSON& publicKey) {
    std::lock_guard lock(keyMutex_);
    if (key_ == publicKey) return;
    key_ = publicKey;
    for (Shard& shard : shards_) {
        std::lock_guard shardLock(shard.mutex);
        shard.entries.clear();
    }
}

VerifiedSignatures::Shard& VerifiedSignatures::shardOf(const std::string& signature) {
    return shards_[std::hash<std::string>{}(signature) % kShards];
}

bool VerifiedSignatures::contains(const E2EEJSON& record) {
    const std::string* signature = record.member("signature").stringValue();
    if (!signature) return false;
    std::uint64_t round = 0;
    {
        std::lock_guard lock(keyMutex_);
        round = round_;
    }
    Shard& shard = shardOf(*signature);
    std::lock_guard lock(shard.mutex);
    const auto [begin, end] = shard.entries.equal_range(*signature);
    for (auto it = begin; it != end; ++it) {
        if (it->second.record == record) {
            it->second.round = round;
            return true;
        }
    }
    return false;
}

void VerifiedSignatures::add(const E2EEJSON& record) {
    const std::string* signature = record.member("signature").stringValue();
    if (!signature) return;
    std::uint64_t round = 0;
    {
        std::lock_guard lock(keyMutex_);
        round = round_;
    }
    Shard& shard = shardOf(*signature);
    std::lock_guard lock(shard.mutex);
    const auto [begin, end] = shard.entries.equal_range(*signature);
    for (auto it = begin; it != end; ++it) {
        if (it->second.record == record) {
            it->second.round = round;
            return;
        }
    }
    shard.entries.emplace(*signature, Entry{record, round});
}

void VerifiedSignatures::keepOnlyUsed() {
    std::uint64_t round = 0;
    {
        std::lock_guard lock(keyMutex_);
        round = round_++;
    }
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        std::erase_if(shard.entries, [&](const auto& entry) { return entry.second.round != round; });
    }
}

std::size_t VerifiedSignatures::size() const {
    std::size_t count = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        count += shard.entries.size();
    }
    return count;
}

RecordVerifier::RecordVerifier(const E2EEJSON& publicKey, VerifiedSignatures* known) : known_(known) {
    if (known_) known_->useKey(publicKey);
    try {
        key_.emplace(E2EECrypto::publicKeyFromJWK(publicKey));
    } catch (...) {
        keyError_ = std::current_exception();
    }
}

E2EEJSON RecordVerifier::verify(const E2EEJSON& record) const {
    // A record verified before passed every check below under this key.
    if (known_ && !keyError_ && known_->contains(record)) return record.member("value");
    const SecretBytes signature = E2EECrypto::base64URLDecode(record.member("signature"), 64, 64);
    if (keyError_) std::rethrow_exception(keyError_);
    const E2EEJSON& value = record.member("value");
    const Bytes bytes = bytesOf(value.canonicalString());
    if (!key_->isValidSignature(signature, bytes)) throw E2EEError::invalid();
    if (known_) known_->add(record);
    return value;
}

}  // namespace nimbuscrate

namespace nimbuscrate::E2EECrypto {

void verifyKeyRecord(const E2EEJSON& keys, const E2EEJSON& keyRecord) {
    if (!keys.isNonEmptyObject() || !(keys.member("version") == E2EEJSON(1))) throw E2EEError::invalid();
    if (!keyRecord.isNonEmptyObject() || !(keyRecord.member("version") == E2EEJSON(1))) throw E2EEError::invalid();
    if (!(keys.member("accountId") == keyRecord.member("accountId"))) throw E2EEError::invalid();
    if (!(keys.member("publicKey") == keyRecord.member("publicKey"))) throw E2EEError::invalid();
    base64URLDecode(keys.member("root"), 32, 32);
    // A test signature proves that the private signing key matches the
    // public key that the account publishes.
    const E2EEJSON unlock = E2EEJSON::object({{"purpose", "unlock"}, {"accountId", keys.member("accountId")}});
    const E2EEJSON record = signRecord(keys, unlock);
    verifyRecord(keyRecord.member("publicKey"), record);
}

}  // namespace nimbuscrate::E2EECrypto
