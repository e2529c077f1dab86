/*
 * Keeps server state in memory for the extension's tests: items keyed by path, listings keyed by
 * container id, planned failures and gates per operation. Every server operation first passes
 * enter(), which logs the call and, by how many calls of that operation came before, may block on
 * a gate or throw a planned error; only then does it act on items_. Uploads, folder and file
 * creation, moves and deletes check existence, folder type and etags against items_ and throw the
 * 404, 405 and 412 errors the extension has to handle. A single counter, revision_, supplies new
 * ids, etags and download directory names, and accessors hand back copies of what was recorded.
 */
#include "tests/fileprovider/FakeFileServer.h"

#include <fstream>

#include "platform/core/CancellationError.h"
#include "shared/session/DesktopError.h"
#include "shared/session/RemotePath.h"

namespace nimbuscrate::testing {
namespace {

// "/Docs/a.txt" gives "/Docs"; "/a.txt" (slash at 0) and a path with no slash both give "/".
std::string parentPathOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// With no slash, npos + 1 wraps to 0 and the whole string is returned; "/Docs/a.txt" gives
// "a.txt".
std::string lastComponent(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

FakeFileServer::FakeFileServer(std::filesystem::path scratch) : scratch_(std::move(scratch)) {
    std::filesystem::create_directories(scratch_);
}

void FakeFileServer::setChildren(const std::string& containerID, std::vector<RemoteItem> children) {
    std::lock_guard lock(mutex_);
    children_[containerID] = std::move(children);
}

void FakeFileServer::putItem(const RemoteItem& item) {
    std::lock_guard lock(mutex_);
    // Keyed by path, so a second item at the same path replaces the first.
    items_[item.path] = item;
}

bool FakeFileServer::holds(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return items_.count(path) > 0;
}

// n counts calls of that operation including the one being made, from 1: failAt("listItems", 2, e)
// makes the second listing throw e. A second plan for the same n replaces the first.
void FakeFileServer::failAt(const std::string& operation, std::size_t n, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    failures_[operation][n] = std::move(error);
}

// One gate per operation; it applies to every later call of that operation until replaced.
void FakeFileServer::holdAt(const std::string& operation, std::shared_ptr<fp::testing::Gate> gate) {
    std::lock_guard lock(mutex_);
    gates_[operation] = std::move(gate);
}

// Each line is the operation and its detail joined by a space, such as "listItems docs".
std::vector<std::string> FakeFileServer::calls() const {
    std::vector<std::string> lines;
    for (const auto& entry : log_.entries()) lines.push_back(entry.operation + " " + entry.detail);
    return lines;
}

std::vector<FakeFileServer::Upload> FakeFileServer::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

std::vector<const fp::Progress*> FakeFileServer::downloadProgress() const {
    std::lock_guard lock(mutex_);
    return downloadProgress_;
}

std::vector<std::filesystem::path> FakeFileServer::downloadFolders() const {
    std::lock_guard lock(mutex_);
    return downloadFolders_;
}

std::vector<int> FakeFileServer::thumbnailSizes() const {
    std::lock_guard lock(mutex_);
    return thumbnailSizes_;
}

// The gate is waited on outside the lock so other calls go on meanwhile; a gate that does not pass
// (the stop token fired) throws a cancellation, and a call that passes still throws its planned
// failure afterwards.
void FakeFileServer::enter(const std::string& operation, const std::string& detail, std::stop_token stop) {
    std::shared_ptr<fp::testing::Gate> gate;
    std::exception_ptr failure;
    {
        // Recorded and counted as one step: two calls at once must not both
        // see the later count and so both miss a planned failure.
        std::lock_guard lock(mutex_);
        log_.record(operation, detail);
        auto held = gates_.find(operation);
        if (held != gates_.end()) gate = held->second;
        auto planned = failures_.find(operation);
        if (planned != failures_.end()) {
            auto atCall = planned->second.find(log_.count(operation));
            if (atCall != planned->second.end()) failure = atCall->second;
        }
    }
    if (gate && !gate->pass(stop)) throw CancellationError();
    if (failure) std::rethrow_exception(failure);
}

// The stored item is returned with the caller's parentID, not the one it was stored with; an
// unknown path is a 404.
RemoteItem FakeFileServer::itemAt(const std::string& path, const std::string& parentID) {
    std::lock_guard lock(mutex_);
    auto found = items_.find(normalizeRemotePath(path));
    if (found == items_.end()) throw DesktopError::server(404, "Not Found");
    RemoteItem item = found->second;
    item.parentID = parentID;
    return item;
}

std::vector<RemoteItem> FakeFileServer::listItems(const RemoteItem& container, std::stop_token stop) {
    // enter locks mutex_ itself, so it must run before this lock is taken.
    enter("listItems", container.id, stop);
    std::lock_guard lock(mutex_);
    auto found = children_.find(container.id);
    return found == children_.end() ? std::vector<RemoteItem>{} : found->second;
}

RemoteItem FakeFileServer::fetchItem(const std::string& path, const std::string& parentID, std::stop_token stop) {
    enter("fetchItem", path, stop);
    return itemAt(path, parentID);
}

// The progress object and folder are recorded before enter, so a failed or cancelled download
// still appears in downloadProgress and downloadFolders. The file is written under scratch, in a
// new directory per call, not in the given folder.
std::filesystem::path FakeFileServer::downloadFile(const RemoteItem& item, const std::filesystem::path& folder,
                                                   fp::Progress& progress, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        downloadProgress_.push_back(&progress);
        downloadFolders_.push_back(folder);
    }
    enter("downloadFile", item.id, stop);
    std::filesystem::path directory;
    {
        std::lock_guard lock(mutex_);
        directory = scratch_ / ("download-" + std::to_string(++revision_));
    }
    std::filesystem::create_directories(directory);
    const auto file = directory / item.name;
    std::ofstream(file) << "contents of " << item.id;
    return file;
}

std::optional<Bytes> FakeFileServer::fetchThumbnail(const RemoteItem& item, int maxSide, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        thumbnailSizes_.push_back(maxSide);
    }
    // Tracks the most thumbnail fetches seen at once: the loop raises maxThumbnails_ to running
    // only when running is larger, and a failed compare-exchange reloads seen; running 3 against
    // seen 2 stores 3, running 2 against seen 3 leaves it.
    const int running = ++thumbnailsInFlight_;
    int seen = maxThumbnails_.load();
    while (running > seen && !maxThumbnails_.compare_exchange_weak(seen, running)) {
    }
    try {
        enter("fetchThumbnail", item.id, stop);
    } catch (...) {
        // The count must drop on a thrown failure too, or later peaks would read too high.
        --thumbnailsInFlight_;
        throw;
    }
    --thumbnailsInFlight_;
    return Bytes{0x89, 'P', 'N', 'G'};
}

// Checks in order: a folder at the path is 405, createOnly over an existing item is 412, a named
// etag with nothing there is a missing item, a named etag that differs is 412; an empty
// expectedEtag skips both version checks.
RemoteItem FakeFileServer::uploadFile(const std::filesystem::path& file, const std::string& path,
                                      std::optional<Date> modified, UploadMode mode, const std::string& expectedEtag,
                                      std::stop_token stop) {
    enter("uploadFile", path, stop);
    std::lock_guard lock(mutex_);
    const std::string target = normalizeRemotePath(path);
    auto existing = items_.find(target);
    // "If-None-Match: *": the server refuses to replace what it holds.
    if (existing != items_.end() && existing->second.isDirectory) {
        throw DesktopError::server(405, "A folder exists at this path");
    }
    if (mode == UploadMode::createOnly && existing != items_.end()) {
        throw DesktopError::server(412, "Precondition Failed");
    }
    // "If-Match": only the version named is replaced; none left is the
    // item missing.
    if (!expectedEtag.empty() && existing == items_.end()) throw DesktopError::missingItem(target);
    // Reached only with existing found, because the line above throws when the named version's
    // item is missing.
    if (!expectedEtag.empty() && existing->second.etag != expectedEtag) {
        throw DesktopError::server(412, "Precondition Failed");
    }
    uploads_.push_back({file, target, modified, mode});
    RemoteItem item;
    // A replaced item keeps its id, path, name and parent; a new one gets "fid-N" and the id of
    // the item at its parent path, or "root" if none is stored. With revision_ at 4, a new upload
    // gets id "fid-5" and etag "etag-6".
    if (existing != items_.end()) {
        item = existing->second;
    } else {
        item.id = "fid-" + std::to_string(++revision_);
        item.path = target;
        item.name = lastComponent(target);
        auto parent = items_.find(parentPathOf(target));
        item.parentID = parent == items_.end() ? "root" : parent->second.id;
    }
    item.isDirectory = false;
    // The size is read from the local file, which must still exist at this point.
    item.size = static_cast<std::int64_t>(std::filesystem::file_size(file));
    item.etag = "etag-" + std::to_string(++revision_);
    if (modified) item.modifiedAt = *modified;
    items_[target] = item;
    return item;
}

void FakeFileServer::createFolder(const std::string& path, std::stop_token stop) {
    enter("createFolder", path, stop);
    std::lock_guard lock(mutex_);
    if (items_.count(path)) throw DesktopError::server(405, "Method Not Allowed");
    // Any item at the path, file or folder, is a 405; the etag reuses the id's number, so "fid-7"
    // comes with "etag-7", and parentID stays empty.
    RemoteItem folder{"fid-" + std::to_string(++revision_), "", path, lastComponent(path), true, 0,
                      Date::fromUnixSeconds(1'700'000'000), "etag-" + std::to_string(revision_), std::nullopt};
    items_[path] = folder;
}

void FakeFileServer::createEmptyFile(const std::string& path, std::stop_token stop) {
    enter("createEmptyFile", path, stop);
    std::lock_guard lock(mutex_);
    auto existing = items_.find(path);
    if (existing != items_.end() && existing->second.isDirectory) {
        throw DesktopError::server(405, "A folder exists at this path");
    }
    // A folder at the path is 405, a file there is 412.
    if (existing != items_.end()) throw DesktopError::server(412, "Precondition Failed");
    RemoteItem file{"fid-" + std::to_string(++revision_), "", path, lastComponent(path), false, 0,
                    Date::fromUnixSeconds(1'700'000'000), "etag-" + std::to_string(revision_), std::nullopt};
    items_[path] = file;
}

RemoteItem FakeFileServer::moveItem(const RemoteItem& item, const RemoteItem& parent, const std::string& name,
                                    const std::string& expectedEtag, std::stop_token stop) {
    // A root parent contributes no prefix, so moving to "/" with name "b.txt" gives "/b.txt"
    // rather than "//b.txt".
    const std::string target = normalizeRemotePath((parent.path == "/" ? "" : parent.path) + "/" + name);
    enter("moveItem", item.path + " -> " + target, stop);
    std::lock_guard lock(mutex_);
    // "Overwrite: F": an existing target is never replaced.
    if (items_.count(target) && target != item.path) throw DesktopError::server(412, "Precondition Failed");
    const auto source = items_.find(item.path);
    if (source == items_.end()) throw DesktopError::server(404, "Not Found");
    if (!expectedEtag.empty() && source->second.etag != expectedEtag) {
        throw DesktopError::server(412, "Precondition Failed");
    }
    RemoteItem moved = item;
    items_.erase(item.path);
    // A folder takes what is inside it along.
    const std::string inside = item.path + "/";
    // The prefix ends in "/", so moving "/Docs" carries "/Docs/a.txt" but not "/Docs2/x"; erase
    // returns the next iterator before the child is stored again under its new path. Children keep
    // their ids and parent ids.
    for (auto it = items_.lower_bound(inside); it != items_.end() && it->first.rfind(inside, 0) == 0;) {
        RemoteItem child = it->second;
        child.path = target + "/" + it->first.substr(inside.size());
        it = items_.erase(it);
        items_[child.path] = child;
    }
    // An id built from a path follows the move: "path:/Docs/a.txt" renamed to b.txt becomes
    // "path:/Docs/b.txt".
    if (moved.id.rfind("path:", 0) == 0) moved.id = "path:" + target;
    moved.parentID = parent.id;
    moved.path = target;
    moved.name = name;
    moved.etag = "etag-" + std::to_string(++revision_);
    items_[target] = moved;
    return moved;
}

void FakeFileServer::deleteItem(const RemoteItem& item, std::stop_token stop) {
    enter("deleteItem", item.id, stop);
    std::lock_guard lock(mutex_);
    // "If-Match": a file goes only at the version named.
    const auto existing = items_.find(item.path);
    // The item is found by its path, and a missing one reports the item's id, not its path.
    if (existing == items_.end()) throw DesktopError::missingItem(item.id);
    // The version check applies only to files with a named etag; a folder is deleted at any
    // version.
    if (!existing->second.isDirectory && !item.etag.empty() && existing->second.etag != item.etag) {
        throw DesktopError::server(412, "Precondition Failed");
    }
    items_.erase(item.path);
    // A folder goes with everything in it.
    const std::string inside = item.path + "/";
    // Same prefix rule as a move: deleting "/Docs" removes "/Docs/a.txt" and keeps "/Docs2".
    for (auto it = items_.lower_bound(inside); it != items_.end() && it->first.rfind(inside, 0) == 0;) {
        it = items_.erase(it);
    }
}

}  // namespace nimbuscrate::testing
