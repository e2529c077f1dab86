// This device's own accepted changes shown over the library snapshot: the
// item of each record the device made and the service accepted is placed
// as the snapshot would place it, so that recording the change costs what
// it changed instead of a reload and check of the whole library. Every
// snapshot read after the change checks its record as listed, in full.
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Bytes.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/encryption/E2EELibrary.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {

namespace {

bool isTrue(const E2EEJSON& value) { return value.isBool() && value.boolValue(); }

const E2EEJSON& fileKind() {
    static const E2EEJSON kind("file");
    return kind;
}

bool isOwnedDrive(const E2EEJSON& account, const E2EEJSON& driveId) {
    const E2EEJSON::Array* owned = account.member("ownedDriveIds").arrayValue();
    if (!owned || !driveId.isString()) return false;
    for (const E2EEJSON& id : *owned) {
        if (id == driveId) return true;
    }
    return false;
}

// The receipt hash of a signed record's value, as the snapshot keeps it.
std::string receiptHashOf(const E2EEJSON& record) {
    return E2EECrypto::sha256Base64URL(bytesOf(record.member("value").canonicalString()));
}

// The opened node as the snapshot takes it from the node listing (never
// erased: an own record is never purged).
E2EEJSON listedNode(E2EEJSON node) {
    node.setMember(false, "erased");
    return node;
}

}  // namespace

bool E2EEClient::showOwnNodeRecord(const E2EEJSON& keys, const E2EEJSON& record, const E2EEJSON* current) {
    const std::uint64_t write = stateFile_.ownWrites();
    try {
        // Opened (and so checked) once here; the next snapshot takes it as opened.
        const E2EEJSON node = E2EECrypto::openNode(keys, record);
        openedRecords_.add(record, false, E2EELibrary::RecordCache::Opened{node, nullptr, receiptHashOf(record)});
        E2EEJSON item;
        if (current) {
            // A file's item is its manifest's, with its node's members over it.
            if (!(current->member("kind") == fileKind()) || !(node.member("kind") == fileKind())) return false;
            item = *current;
            const E2EEJSON listed = listedNode(node);
            for (const auto& [key, member] : *listed.objectValue()) item.setMember(member.value, member.name);
        } else {
            item = listedNode(node);
        }
        return showOwnItem(std::move(item), node.member("driveId"), write);
    } catch (const E2EEError&) {
        return false;
    } catch (const DesktopError&) {
        return false;
    }
}

bool E2EEClient::showOwnRevision(const E2EEJSON& keys, const E2EEJSON& manifest, const E2EEJSON& entry) {
    const std::uint64_t write = stateFile_.ownWrites();
    try {
        const E2EECrypto::File file = E2EECrypto::openFile(keys, manifest);
        E2EECrypto::verifyCommit(entry, file);
        openedRecords_.add(manifest, true,
                           E2EELibrary::RecordCache::Opened{file.value, file.metadata, receiptHashOf(manifest)});
        const E2EEJSON& metadata = file.metadata;
        // A thumbnail file attaches to another item: the next refresh shows it.
        if (!metadata.member("thumbnail").isNull()) return false;
        const E2EEJSON& embedded = file.value.member("node");
        if (embedded.isNull()) return false;
        const E2EEJSON node = E2EECrypto::openNode(keys, embedded);
        openedRecords_.add(embedded, false, E2EELibrary::RecordCache::Opened{node, nullptr, receiptHashOf(embedded)});
        if (!(node.member("nodeId") == file.value.member("nodeId")) || !(node.member("kind") == fileKind()) ||
            isTrue(node.member("deleted"))) {
            return false;
        }
        // The members in the order the snapshot sets them.
        E2EEJSON item = E2EEJSON::object({{"nodeId", file.value.member("nodeId")},
                                          {"parentId", file.value.member("parentId")},
                                          {"kind", fileKind()},
                                          {"name", metadata.member("name")},
                                          {"generation", 0},
                                          {"deleted", false},
                                          {"purged", false}});
        const E2EEJSON listed = listedNode(node);
        for (const auto& [key, member] : *listed.objectValue()) item.setMember(member.value, member.name);
        for (const char* name : {"size", "mime", "modified", "thumbnail"}) item.setMember(metadata.member(name), name);
        item.setMember(entry, "entry");
        item.setMember(entry.member("driveId"), "driveId");
        return showOwnItem(std::move(item), node.member("driveId"), write);
    } catch (const E2EEError&) {
        return false;
    } catch (const DesktopError&) {
        return false;
    }
}

bool E2EEClient::showOwnItem(E2EEJSON item, const E2EEJSON& signedDrive, std::uint64_t write) {
    const std::string sessionID = currentSessionID();
    const LookupView view = lookupView();
    const std::string* accountId = view.account.member("accountId").stringValue();
    const std::string* parentId = item.member("parentId").stringValue();
    const std::string* name = item.member("name").stringValue();
    if (!accountId || !parentId || !name || !item.member("nodeId").isString()) return false;

    // Placed as the snapshot places it: the drive its signed records name,
    // else its parent's; the path and deletion of its live parent.
    E2EEJSON driveId = signedDrive;
    std::string path;
    if (*parentId == "root") {
        if (driveId.isNull()) driveId = view.account.member("primaryDriveId");
        path = "/" + *name;
    } else {
        const E2EEJSON parent = view.lookup().nodeRecord("e2ee:" + *accountId + ":" + *parentId);
        if (!(parent.member("kind") == E2EEJSON("folder"))) return false;
        const E2EEJSON& parentDrive = parent.member("driveId");
        if (!driveId.isNull() && !(driveId == parentDrive)) return false;
        driveId = parentDrive;
        const std::string* parentPath = parent.member("path").stringValue();
        if (!parentPath) return false;
        path = *parentPath + "/" + *name;
    }
    if (!isOwnedDrive(view.account, driveId)) return false;
    const bool isFile = item.member("kind") == fileKind();
    if (isFile) {
        const E2EEJSON& entry = item.member("entry");
        if (!(entry.member("driveId") == driveId) || !(entry.member("parentItemId") == driveId)) return false;
    } else if (!item.member("modified").integerValue()) {
        // A new folder holds nothing yet: it shows when it was made.
        item.setMember(static_cast<std::int64_t>(services_.clock.now().unixSeconds() * 1000), "modified");
    }
    const bool deleted = isTrue(item.member("deleted")) || isTrue(item.member("purged")) || isTrue(item.member("erased"));
    item.setMember(driveId, "driveId");
    item.setMember(deleted, "effectiveDeleted");
    item.setMember(path, "path");

    std::lock_guard lock(mutex_);
    if (ownerSession_ != sessionID || loadedAt_ == -std::numeric_limits<double>::infinity()) return false;
    ownItems_ = ownItems_->with(item, write);
    return true;
}

std::optional<RemoteItem> E2EEClient::shownOwnItem(const E2EEJSON& nodeId) const {
    const std::string* id = nodeId.stringValue();
    if (!id) return std::nullopt;
    E2EEJSON item;
    E2EEJSON account;
    {
        std::lock_guard lock(mutex_);
        if (loadedAt_ == -std::numeric_limits<double>::infinity()) return std::nullopt;
        const E2EEJSON* own = ownItems_->find(*id);
        if (!own || isTrue(own->member("effectiveDeleted"))) return std::nullopt;
        item = *own;
        account = account_;
    }
    const std::string* accountId = account.member("accountId").stringValue();
    if (!accountId) throw E2EEError::invalid();
    // Under the name and path listings show it under.
    return shownItem(lookupView(), item, *accountId);
}

}  // namespace nimbuscrate
