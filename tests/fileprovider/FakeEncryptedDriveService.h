/*
 * Answers the encrypted drive service's calls from in-memory state and logs each call in a
 * RequestLog. The state is held under one mutex: a library of items looked up by identifier,
 * listings per folder id, and changes made elsewhere that wait for refreshRequested to move them
 * into the library. Create and modify calls append a Change, carrying the upload store's active
 * count at that moment, before any configured failure is thrown, so a failed call still leaves its
 * record. Tests set it up with setRequired, failPolicyWith, failChangesWith, showInLibrary,
 * listInFolder and changeElsewhere, then read log() and changes().
 */
#pragma once

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/testing/RequestLog.h"
#include "shared/session/EncryptedDriveService.h"
#include "shared/session/UploadActivityStore.h"

namespace nimbuscrate::testing {

// The encryption seam of the extension's tests: a policy answer (or failure)
// and create/modify calls that return a made-up encrypted item, each logged.
// The upload count of the given store is sampled while a change runs, to
// show that the extension counted it.
class FakeEncryptedDriveService final : public EncryptedDriveService {
public:
    // One record per create or modify call; for a create, baseVersionMatches stays false and
    // isDirectory is the caller's, for a modify it is copied from the item.
    struct Change {
        std::string operation;  // "create" or "modify"
        std::string name;
        std::string parentID;
        bool isDirectory = false;
        std::optional<std::filesystem::path> contents;
        std::optional<Date> modified;
        bool baseVersionMatches = false;
        std::size_t uploadsInFlight = 0;
    };

    // With no store given, every Change records zero uploads in flight.
    explicit FakeEncryptedDriveService(std::shared_ptr<UploadActivityStore> uploads = nullptr)
        : uploads_(std::move(uploads)) {}

    void setRequired(bool required) { required_ = required; }
    // A failure set here is rethrown by every later policy check until it is replaced.
    void failPolicyWith(std::exception_ptr error) { policyFailure_ = std::move(error); }
    // Thrown by every later create and modify, after the Change is recorded.
    void failChangesWith(std::exception_ptr error) { changeFailure_ = std::move(error); }

    fp::testing::RequestLog& log() { return log_; }
    // Returns a copy taken under the lock, so the caller's vector does not change with later
    // calls.
    std::vector<Change> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    // The call is logged before any failure is thrown, so a failed policy check still shows in
    // log().
    bool isEncryptionRequired(std::stop_token) override {
        log_.record("isEncryptionRequired");
        if (policyFailure_) std::rethrow_exception(policyFailure_);
        return required_;
    }
    // A folder with no listing set gives an empty list, not an error.
    std::vector<RemoteItem> listEncryptedChildren(const RemoteItem& parent, std::stop_token) override {
        log_.record("listEncryptedChildren", parent.id);
        std::lock_guard lock(mutex_);
        auto found = children_.find(parent.id);
        return found == children_.end() ? std::vector<RemoteItem>{} : found->second;
    }
    // What a listing of the folder `parentID` shows.
    void listInFolder(const std::string& parentID, std::vector<RemoteItem> children) {
        std::lock_guard lock(mutex_);
        children_[parentID] = std::move(children);
    }
    // Always throws after logging; the download folder is ignored.
    std::filesystem::path downloadEncryptedFile(const RemoteItem& item, const std::filesystem::path&,
                                                std::stop_token) override {
        log_.record("downloadEncryptedFile", item.id);
        throw std::runtime_error("not used by these tests");
    }
    // Always answers with no thumbnail, whatever size is asked.
    std::optional<Bytes> fetchEncryptedThumbnail(const RemoteItem& item, int, std::stop_token) override {
        log_.record("fetchEncryptedThumbnail", item.id);
        return std::nullopt;
    }
    // The returned id and path come from the name alone, never from the parent's path: "new.txt"
    // gives "e2ee:acct:new.txt" at "/new.txt". The last argument is ignored.
    RemoteItem createEncryptedItem(const std::string& name, const RemoteItem& parent, bool isDirectory,
                                   const std::optional<std::filesystem::path>& contents, std::optional<Date> modified,
                                   std::stop_token, const std::string&) override {
        log_.record("createEncryptedItem", name);
        record({"create", name, parent.id, isDirectory, contents, modified, false, inFlight()});
        if (changeFailure_) std::rethrow_exception(changeFailure_);
        return RemoteItem{"e2ee:acct:" + name, parent.id, "/" + name, name, isDirectory, 0, Date(), "g1",
                          std::nullopt};
    }
    // The result is the given item renamed and reparented, with "+" appended to its etag ("g1"
    // becomes "g1+"); its path is left as it was.
    RemoteItem modifyEncryptedItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                                   const std::optional<std::filesystem::path>& contents, std::optional<Date> modified,
                                   bool baseVersionMatches, std::stop_token) override {
        log_.record("modifyEncryptedItem", item.id);
        record({"modify", name, parent.id, item.isDirectory, contents, modified, baseVersionMatches, inFlight()});
        if (changeFailure_) std::rethrow_exception(changeFailure_);
        RemoteItem result = item;
        result.name = name;
        result.parentID = parent.id;
        result.etag = item.etag + "+";
        return result;
    }
    // Only logs; a delete never fails and leaves the library unchanged.
    void deleteEncryptedItem(const RemoteItem& item, std::stop_token) override {
        log_.record("deleteEncryptedItem", item.id);
    }
    // An item the library shows (whatever the mapping database holds).
    void showInLibrary(const RemoteItem& item) {
        std::lock_guard lock(mutex_);
        library_[item.id] = item;
    }
    // A change of the service's library (another device's) that the
    // snapshot at hand shows only once it is read again: the item as it is
    // now, or none when it was removed.
    void changeElsewhere(const std::string& identifier, std::optional<RemoteItem> item) {
        std::lock_guard lock(mutex_);
        unread_[identifier] = std::move(item);
    }
    // Each pending change either replaces the library entry or, when it holds no item, removes it;
    // the pending set is then emptied, so a second refresh changes nothing.
    void refreshRequested() override {
        log_.record("refreshRequested");
        std::lock_guard lock(mutex_);
        for (auto& [identifier, item] : unread_) {
            if (item) {
                library_[identifier] = *item;
            } else {
                library_.erase(identifier);
            }
        }
        unread_.clear();
    }
    // Looks only at the library, so a change made elsewhere is not seen here until
    // refreshRequested has run.
    std::optional<RemoteItem> encryptedItem(const std::string& identifier, std::stop_token) override {
        log_.record("encryptedItem", identifier);
        std::lock_guard lock(mutex_);
        auto found = library_.find(identifier);
        if (found == library_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::size_t inFlight() const { return uploads_ ? uploads_->activeOperations() : 0; }
    void record(Change change) {
        std::lock_guard lock(mutex_);
        changes_.push_back(std::move(change));
    }

    std::shared_ptr<UploadActivityStore> uploads_;
    std::atomic<bool> required_{false};
    std::exception_ptr policyFailure_;
    std::exception_ptr changeFailure_;
    fp::testing::RequestLog log_;
    // Mutable so that the const changes() can lock it.
    mutable std::mutex mutex_;
    std::vector<Change> changes_;
    std::map<std::string, RemoteItem> library_;
    std::map<std::string, std::vector<RemoteItem>> children_;
    // A pending entry holding no item stands for a removal.
    std::map<std::string, std::optional<RemoteItem>> unread_;
};

}  // namespace nimbuscrate::testing
