// File manifests and node records of E2EECrypto.
#include <algorithm>
#include <array>

#include "platform/core/PlatformError.h"
#include "platform/core/Random.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/JSONReadError.h"
#include "shared/encryption/RecordVerifier.h"

namespace nimbuscrate::E2EECrypto {

namespace {

// Decrypted file metadata may carry no member outside these five; hasMemberNamesWithin only
// rejects unknown names and does not require any of them to be present.
constexpr std::array<const char*, 5> kMetadataMembers = {"name", "size", "mime", "modified", "thumbnail"};
// Combined with the size check at the thumbnail test, a thumbnail object must have exactly these
// five members, as long as its member names are distinct.
constexpr std::array<const char*, 5> kThumbnailMembers = {"version", "sourceNodeId", "sourceRevisionId", "width",
                                                          "height"};

// Every failed check below becomes the same E2EEError::invalid, so callers cannot tell from the
// error which rule was broken.
void require(bool condition) {
    if (!condition) throw E2EEError::invalid();
}

// Identifiers for nodes, revisions and operations come from here; a failure of the random source
// surfaces as E2EEError::invalid rather than as a PlatformError.
std::string newLowercaseUUID() {
    try {
        return Uuid::random().lowerString();
    } catch (const PlatformError&) {
        throw E2EEError::invalid();  // the secure random source failed
    }
}

// A safe integer within [low, high].
std::int64_t integerIn(const E2EEJSON& value, std::int64_t low, std::int64_t high) {
    // Both bounds are inclusive: with 1 and 512, a width of 512 passes and 513 throws.
    const std::int64_t number = value.safeInteger();
    require(number >= low && number <= high);
    return number;
}

// Values that are not strings return false rather than throwing, so callers can fold this into a
// single require.
bool isIdentifierValue(const E2EEJSON& value) {
    const std::string* text = value.stringValue();
    return text != nullptr && isIdentifier(*text);
}

// "^[A-Za-z0-9_$-]{1,512}$", checked character by character.
bool isDriveIdentifier(const std::string& text) {
    // The 512 limit counts bytes, which equals characters here because any byte outside the
    // allowed ASCII set already fails the test below.
    if (text.empty() || text.size() > 512) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '-';
    });
}

// Names are compared as E2EEJSON values, the same equality used everywhere else in this file.
bool hasMemberNamesWithin(const E2EEJSON& object, const std::array<const char*, 5>& allowed) {
    for (const std::string& name : object.memberNames()) {
        const bool known = std::any_of(allowed.begin(), allowed.end(),
                                       [&](const char* candidate) { return E2EEJSON(name) == E2EEJSON(candidate); });
        if (!known) return false;
    }
    return true;
}

// The 255 limit counts UTF-16 code units, not bytes or characters: 200 characters outside the
// basic plane count 400 units and fail. An absent length from utf16Length also fails.
bool isMimeText(const E2EEJSON& value) {
    const std::string* text = value.stringValue();
    if (text == nullptr) return false;
    const auto units = utf16Length(*text);
    return units && *units <= 255;
}

// The decrypted bytes are viewed as text in place for parsing; nothing here checks the result's
// type, so callers check the members they need.
E2EEJSON decodeMetadata(const SecretBytes& plaintext) {
    return E2EEJSON::parse(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
}

// Every key derivation in this file starts from the root member of keys; both length arguments are
// 32.
SecretBytes rootKey(const E2EEJSON& keys) { return base64URLDecode(keys.member("root"), 32, 32); }

}  // namespace

// Callers that open many records can build one RecordVerifier and use the overload below instead.
File openFile(const E2EEJSON& keys, const E2EEJSON& record) {
    return openFile(keys, RecordVerifier(keys.member("publicKey")), record);
}

File openFile(const E2EEJSON& keys, const RecordVerifier& verifier, const E2EEJSON& record) {
    // The signature is checked before any field is read or any envelope is opened, and the checks
    // that follow use only the verified manifest.
    const E2EEJSON manifest = verifier.verify(record);
    require(manifest.isNonEmptyObject() && manifest.member("format") == E2EEJSON(kFileFormat));
    require(manifest.member("accountId") == keys.member("accountId"));
    const E2EEJSON& nodeId = manifest.member("nodeId");
    const E2EEJSON& revisionId = manifest.member("revisionId");
    require(isIdentifierValue(nodeId) && isIdentifierValue(revisionId) && isIdentifierValue(manifest.member("parentId")));
    const std::int64_t previousGeneration = manifest.member("previousGeneration").safeInteger();
    const std::string* previousRevisionId = manifest.member("previousRevisionId").stringValue();
    require(previousRevisionId != nullptr);
    // The first revision has previousGeneration 0 and an empty previousRevisionId, as prepareFile
    // writes when there is no existing file; any later revision must name an identifier.
    if (previousGeneration == 0) {
        require(previousRevisionId->empty());
    } else {
        require(isIdentifier(*previousRevisionId));
    }

    const E2EEJSON& accountId = keys.member("accountId");
    // The wrap key comes from the root, and the per-revision file key comes out of keyEnvelope.
    // The associated data ties that envelope to this account, node and revision under the label
    // "file-key".
    const SecretBytes wrapKey = deriveSubkey(rootKey(keys), "file-key-wrap");
    SecretBytes fileKey = openEnvelope(wrapKey, manifest.member("keyEnvelope"),
                                       associatedData(accountId, nodeId, revisionId, "file-key"), kKeyLength);
    // Metadata is sealed under a subkey of the file key, so it opens only after the key envelope
    // has opened.
    const SecretBytes metadataKey = deriveSubkey(fileKey, "file-metadata");
    const SecretBytes plaintext = openEnvelope(metadataKey, manifest.member("metadata"),
                                               associatedData(accountId, nodeId, revisionId, "metadata"),
                                               kMaxMetadataPlaintext);
    const E2EEJSON metadata = decodeMetadata(plaintext);

    // Called only for its check; the returned name is not used.
    validatedName(metadata.member("name"));
    const std::int64_t size = metadata.member("size").safeInteger();
    // ciphertextLength throws for a size below 0 or above kMaxPlaintext, so this also range-checks
    // size. The manifest must then state exactly the length that the segmented format produces for
    // that size.
    const std::int64_t expected = ciphertextLength(size);
    require(manifest.member("ciphertextLength").safeInteger() == expected);
    require(isMimeText(metadata.member("mime")));
    // Only needs to be a safe integer; the value is discarded.
    metadata.member("modified").safeInteger();
    require(hasMemberNamesWithin(metadata, kMetadataMembers));

    const E2EEJSON& thumbnail = metadata.member("thumbnail");
    // A thumbnail is accepted only on a JPEG of 1 to kMaxSmallPayload bytes, the range that
    // openSmallPayload accepts.
    if (!thumbnail.isNull()) {
        require(thumbnail.isObject() && thumbnail.memberNames().size() == kThumbnailMembers.size() &&
                hasMemberNamesWithin(thumbnail, kThumbnailMembers));
        require(thumbnail.member("version") == E2EEJSON(1));
        require(metadata.member("mime") == E2EEJSON("image/jpeg"));
        require(size >= 1 && size <= kMaxSmallPayload);
        integerIn(thumbnail.member("width"), 1, 512);
        integerIn(thumbnail.member("height"), 1, 512);
        require(isIdentifierValue(thumbnail.member("sourceNodeId")) &&
                isIdentifierValue(thumbnail.member("sourceRevisionId")));
    }

    File file;
    // Under the label "content", this associated data becomes the HKDF info from which segmentKey
    // derives each segment key.
    file.aad = associatedData(accountId, nodeId, revisionId, "content");
    file.value = manifest;
    file.metadata = metadata;
    file.key = std::move(fileKey);
    return file;
}

void verifyCommit(const E2EEJSON& entry, const File& file) { verifyCommit(entry, file.value); }

// For node "a1" and revision "b2", the entry must be named "a1-b2.nbenc", the name prepareFile
// builds. A manifest with previousGeneration 0 commits only as generation 1.
void verifyCommit(const E2EEJSON& entry, const E2EEJSON& manifest) {
    require(entry.isNonEmptyObject());
    const std::string* opaqueName = entry.member("opaqueName").stringValue();
    require(opaqueName != nullptr);
    const std::string* nodeId = manifest.member("nodeId").stringValue();
    const std::string* revisionId = manifest.member("revisionId").stringValue();
    require(manifest.isObject() && nodeId != nullptr && revisionId != nullptr);
    require(*opaqueName == *nodeId + "-" + *revisionId + ".nbenc");
    require(entry.member("revisionId") == manifest.member("revisionId"));
    require(entry.member("ciphertextLength") == manifest.member("ciphertextLength"));
    const std::int64_t generation = entry.member("generation").safeInteger();
    const std::int64_t previousGeneration = manifest.member("previousGeneration").safeInteger();
    require(generation == previousGeneration + 1);
}

E2EEJSON openNode(const E2EEJSON& keys, const E2EEJSON& record) {
    return openNode(keys, RecordVerifier(keys.member("publicKey")), record);
}

E2EEJSON openNode(const E2EEJSON& keys, const RecordVerifier& verifier, const E2EEJSON& record) {
    // As in openFile, the signature is verified first; the returned node is that verified value
    // with the decrypted name and driveId added.
    E2EEJSON node = verifier.verify(record);
    require(node.isNonEmptyObject() && node.member("purpose") == E2EEJSON("node"));
    require(node.member("accountId") == keys.member("accountId"));
    const E2EEJSON& kind = node.member("kind");
    require(kind == E2EEJSON("file") || kind == E2EEJSON("folder"));
    const std::int64_t generation = integerIn(node.member("generation"), 1, E2EEJSON::kMaxSafeInteger);
    require(node.member("deleted").isBool() && node.member("purged").isBool());
    // Purged implies deleted: purged true with deleted false is refused.
    require(!node.member("purged").boolValue() || node.member("deleted").boolValue());
    require(isIdentifierValue(node.member("nodeId")) && isIdentifierValue(node.member("parentId")) &&
            isIdentifierValue(node.member("operationId")));

    // Node metadata is sealed under a key from the root alone, so it opens without any per-file
    // key.
    const SecretBytes nodeKey = deriveSubkey(rootKey(keys), "node-metadata");
    const SecretBytes plaintext =
        openEnvelope(nodeKey, node.member("metadata"),
                     associatedData(keys.member("accountId"), node.member("nodeId"), E2EEJSON(std::to_string(generation)),
                                    "node-metadata"),
                     kMaxMetadataPlaintext);
    const E2EEJSON metadata = decodeMetadata(plaintext);
    validatedName(metadata.member("name"));
    const E2EEJSON& driveId = metadata.member("driveId");
    // driveId is optional; when it is present it must be a string that passes isDriveIdentifier.
    if (!driveId.isNull()) require(driveId.isString() && isDriveIdentifier(*driveId.stringValue()));

    node.setMember(metadata.member("name"), "name");
    node.setMember(driveId, "driveId");
    return node;
}

// Validates the inputs, seals the name and optional driveId, signs the record, and then opens it
// again exactly as openNode does before returning it.
E2EEJSON makeNodeRecord(const E2EEJSON& keys, const E2EEJSON& nodeId, const E2EEJSON& kind, const E2EEJSON& parentId,
                        std::int64_t generation, bool deleted, const std::string& name, const E2EEJSON& driveId) {
    validatedName(E2EEJSON(name));
    validatedIdentifier(nodeId);
    validatedIdentifier(parentId);
    require(generation >= 1);
    require(kind.isString() && (*kind.stringValue() == "folder" || *kind.stringValue() == "file"));

    // The canonical string is sealed, so the plaintext that readers decrypt is the canonical form
    // of this object.
    E2EEJSON metadata = E2EEJSON::object({{"name", name}});
    if (!driveId.isNull()) metadata.setMember(driveId, "driveId");
    const SecretBytes nodeKey = deriveSubkey(rootKey(keys), "node-metadata");
    const E2EEJSON envelope =
        sealEnvelope(nodeKey, bytesOf(metadata.canonicalString()),
                     associatedData(keys.member("accountId"), nodeId, E2EEJSON(std::to_string(generation)),
                                    "node-metadata"));
    // purged always starts false. operationId is a fresh UUID on each call, so two records with
    // the same fields still differ.
    const E2EEJSON value = E2EEJSON::object({
        {"purpose", "node"},
        {"accountId", keys.member("accountId")},
        {"nodeId", nodeId},
        {"kind", kind},
        {"parentId", parentId},
        {"generation", generation},
        {"deleted", deleted},
        {"purged", false},
        {"operationId", newLowercaseUUID()},
        {"metadata", envelope},
    });
    const E2EEJSON record = signRecord(keys, value);

    // A record that its readers would refuse must never be sent: it would
    // fail the library snapshot of every device of the account.
    try {
        // Any error in this round trip, including a mismatch, is rethrown as E2EEError::invalid.
        const E2EEJSON opened = openNode(keys, record);
        require(opened.member("name") == E2EEJSON(name) && opened.member("driveId") == driveId);
    } catch (...) {
        throw E2EEError::invalid();
    }
    return record;
}

Prepared prepareFile(const E2EEJSON& keys, const std::string& name, std::int64_t size, const std::string& mime,
                     std::int64_t modified, const E2EEJSON& parentId, const std::optional<E2EEJSON>& existing,
                     const E2EEJSON& thumbnail, const E2EEJSON& driveId) {
    validatedName(E2EEJSON(name));
    require(modified >= 0);
    require(isMimeText(E2EEJSON(mime)));

    // A new revision of an existing file keeps its nodeId; a new file gets a fresh lowercase UUID.
    const E2EEJSON nodeId = existing ? existing->member("nodeId") : E2EEJSON(newLowercaseUUID());
    const std::string revisionId = newLowercaseUUID();
    // Each revision gets its own random file key, and that key is wrapped in keyEnvelope below.
    const SecretBytes fileKey = randomBytes(kKeyLength);

    E2EEJSON metadata = E2EEJSON::object({{"name", name}, {"size", size}, {"mime", mime}, {"modified", modified}});
    if (!thumbnail.isNull()) metadata.setMember(thumbnail, "thumbnail");

    std::int64_t previousGeneration = 0;
    E2EEJSON previousRevisionId("");
    std::int64_t nodeGeneration = 1;
    // With an existing node at generation 4 whose entry is at generation 9, the new node record
    // gets 5 and the manifest gets previousGeneration 9. verifyCommit then expects the committed
    // entry at 10.
    if (existing) {
        const E2EEJSON& entry = existing->member("entry");
        require(existing->isObject() && entry.isNonEmptyObject());
        previousGeneration = entry.member("generation").safeInteger();
        nodeGeneration = existing->member("generation").safeInteger() + 1;
        previousRevisionId = entry.member("revisionId");
    }
    // Throws for an out-of-range size before any envelope is sealed.
    const std::int64_t length = ciphertextLength(size);

    const E2EEJSON& accountId = keys.member("accountId");
    const E2EEJSON revision(revisionId);
    const E2EEJSON keyEnvelope = sealEnvelope(deriveSubkey(rootKey(keys), "file-key-wrap"), fileKey,
                                              associatedData(accountId, nodeId, revision, "file-key"));
    const E2EEJSON metadataEnvelope = sealEnvelope(deriveSubkey(fileKey, "file-metadata"),
                                                   bytesOf(metadata.canonicalString()),
                                                   associatedData(accountId, nodeId, revision, "metadata"));
    // The embedded node record is created and round-tripped by makeNodeRecord before the manifest
    // exists.
    const E2EEJSON node = makeNodeRecord(keys, nodeId, "file", parentId, nodeGeneration, false, name, driveId);
    const E2EEJSON manifest = E2EEJSON::object({
        {"format", kFileFormat},
        {"accountId", accountId},
        {"nodeId", nodeId},
        {"revisionId", revision},
        {"parentId", parentId},
        {"previousGeneration", previousGeneration},
        {"previousRevisionId", previousRevisionId},
        {"ciphertextLength", length},
        {"keyEnvelope", keyEnvelope},
        {"metadata", metadataEnvelope},
        {"node", node},
    });
    const E2EEJSON signedManifest = signRecord(keys, manifest);
    const Bytes aad = associatedData(accountId, nodeId, revision, "content");
    // The opaque name below dereferences nodeId's string, so a nodeId taken from existing must be
    // a string.
    require(nodeId.isString());

    // Open the new revision as every reader will, and check its embedded node
    // the way the library snapshot does, before anything is signed away.
    try {
        const File opened = openFile(keys, signedManifest);
        // Both the decrypted metadata and the unwrapped key must match what was sealed, or the
        // whole preparation fails.
        require(opened.metadata == metadata && opened.key == fileKey);
        const E2EEJSON embedded = openNode(keys, node);
        require(embedded.member("nodeId") == nodeId && embedded.member("parentId") == parentId &&
                embedded.member("kind") == E2EEJSON("file") && embedded.member("name") == E2EEJSON(name) &&
                !embedded.member("deleted").boolValue() && !embedded.member("purged").boolValue());
    } catch (...) {
        throw E2EEError::invalid();
    }

    Prepared prepared;
    prepared.manifest = signedManifest;
    // Holds the manifest as it was before signing; the signed record is in prepared.manifest.
    prepared.file.value = manifest;
    prepared.file.metadata = metadata;
    prepared.file.key = fileKey;
    prepared.file.aad = aad;
    // The same nodeId-revisionId.nbenc pattern that verifyCommit requires of the committed entry.
    prepared.opaqueName = *nodeId.stringValue() + "-" + revisionId + ".nbenc";
    return prepared;
}

}  // namespace nimbuscrate::E2EECrypto
