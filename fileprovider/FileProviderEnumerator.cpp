/*
 * Lists one folder's direct children for the system, whole, with no paging. Both kinds of
 * enumeration queue their work on the task pool with a shared pointer to the enumerator, so it
 * outlives the call; a pool that refuses the task answers user-cancelled. Each run begins a
 * listing mark in the mapping store before it reads the server, stores the server's children under
 * that mark, and then puts rows written since the mark in place of what the server sent. Change
 * enumeration also compares the stored children from before the read with the new listing to
 * report deletions, and ends with a time-based anchor.
 */
#include "fileprovider/FileProviderEnumerator.h"

#include <charconv>
#include <set>

#include "fileprovider/ExtensionErrors.h"
#include "fileprovider/ExtensionLoggers.h"
#include "fileprovider/FileProviderItem.h"
#include "platform/core/CancellationError.h"
#include "shared/session/DesktopError.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/TaskPool.h"

namespace nimbuscrate {
namespace {

// The container's own id fills both marks, so a row naming itself as its own parent is never its
// own child; names sort without regard to case.
constexpr const char* kStoredChildrenQuery = "SELECT * FROM items WHERE parent_id=? AND id<>? ORDER BY name COLLATE NOCASE";

// Keeps the order of the input, one system item per remote item.
std::vector<fp::ItemPtr> systemItems(const std::vector<RemoteItem>& items) {
    std::vector<fp::ItemPtr> result;
    result.reserve(items.size());
    for (const auto& item : items) result.push_back(FileProviderItem::make(item));
    return result;
}

}  // namespace

// The anchor is the time as decimal seconds text: 12.5 gives "12.5", 12 gives "12.0"; a conversion
// that fails gives "0".
fp::SyncAnchor timeSyncAnchor(Date time) {
    char buffer[64];
    // Fixed notation in its shortest round-trip form; a whole second gets ".0".
    auto [end, status] = std::to_chars(buffer, buffer + sizeof buffer, time.unixSeconds(), std::chars_format::fixed);
    std::string text = status == std::errc() ? std::string(buffer, end) : std::string("0");
    if (text.find('.') == std::string::npos) text += ".0";
    return fp::SyncAnchor(text.begin(), text.end());
}

// The mapping store, pool and clock are held by reference and must outlive every queued task.
FileProviderEnumerator::FileProviderEnumerator(RemoteItem container, std::shared_ptr<FileServer> server,
                                               MappingStore& mapping, TaskPool& tasks, Clock& clock)
    : container_(std::move(container)), server_(std::move(server)), mapping_(mapping), tasks_(tasks), clock_(clock) {}

// Only raises the flag: each task checks it once, at its start, so one already past that check
// runs to its end.
void FileProviderEnumerator::invalidate() { invalidated_.store(true); }

// The page is ignored: every call lists the whole folder.
void FileProviderEnumerator::enumerateItems(fp::EnumerationObserverPtr observer, fp::Page) {
    auto self = shared_from_this();
    bool queued = tasks_.submit([self, observer](std::stop_token stop) { self->listItems(observer, stop); });
    // A pool that no longer takes tasks belongs to a process that is ending.
    if (!queued) observer->finishWithError(fp::Error::userCancelled());
}

void FileProviderEnumerator::enumerateChanges(fp::ChangeObserverPtr observer, fp::SyncAnchor) {
    auto self = shared_from_this();
    bool queued = tasks_.submit([self, observer](std::stop_token stop) { self->listChanges(observer, stop); });
    if (!queued) observer->finishWithError(fp::Error::userCancelled());
}

void FileProviderEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
    completion(timeSyncAnchor(clock_.now()));
}

// Any failure, the invalidation flag included (thrown as a cancellation), is reported once and
// ends the enumeration with the mapped error.
void FileProviderEnumerator::listItems(const fp::EnumerationObserverPtr& observer, std::stop_token stop) {
    std::vector<RemoteItem> children;
    std::exception_ptr failure;
    try {
        if (invalidated_.load()) throw CancellationError();
        // Begun before the server read, so writes made while the request runs can be told apart
        // from the listing.
        const MappingStore::Listing listing = mapping_.beginListing();
        try {
            children = server_->listItems(container_, stop);
        } catch (const DesktopError& error) {
            // Nothing at the folder's path: removed on another device, which
            // is the folder missing (as an encrypted folder's listing says).
            if (error.kind() == DesktopError::Kind::server && error.status() == 404) {
                // A 404 for the folder itself becomes the missing-item error, which maps to
                // no-such-item for the system.
                throw DesktopError::missingItem(container_.id);
            }
            throw;
        }
        mapping_.replaceChildren(container_.id, children, &listing);
        // Rows written since the mark are newer than the server's answer and replace it.
        children = current(std::move(children), mapping_.writtenSince(listing));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        observer->finishWithError(reportFailure(enumerationLogger(), "Enumeration", container_.path, failure));
        return;
    }
    enumerationLogger().info("Enumerated " + std::to_string(children.size()) + " direct children for " +
                             container_.path);
    observer->didEnumerate(systemItems(children));
    // No cursor: this one page is the last.
    observer->finishUpTo(std::nullopt);
}

// Example: listed {a, b} and newer {b, c} gives a, then the stored b and c, each only if its row
// still names this folder as parent; an item moved elsewhere meanwhile drops out. With nothing
// newer the listing is returned as it is.
std::vector<RemoteItem> FileProviderEnumerator::current(std::vector<RemoteItem> listed,
                                                        const std::set<std::string>& newer) {
    if (newer.empty()) return listed;
    std::vector<RemoteItem> result;
    result.reserve(listed.size());
    for (auto& item : listed) {
        if (!newer.count(item.id)) result.push_back(std::move(item));
    }
    for (const auto& id : newer) {
        auto stored = mapping_.item(id);
        if (stored && stored->parentID == container_.id && id != container_.id) result.push_back(std::move(*stored));
    }
    return result;
}

void FileProviderEnumerator::listChanges(const fp::ChangeObserverPtr& observer, std::stop_token stop) {
    // An invalidated enumerator answers with a cancellation, which reportFailure logs at info
    // level.
    if (invalidated_.load()) {
        observer->finishWithError(reportFailure(enumerationLogger(), "Change enumeration", container_.path,
                                                std::make_exception_ptr(CancellationError())));
        return;
    }
    const MappingStore::Listing listing = mapping_.beginListing();
    // A failed read of the stored children only means no deletions are reported this time.
    const std::vector<RemoteItem> stored = mapping_.rows(kStoredChildrenQuery, {container_.id, container_.id});

    std::vector<RemoteItem> fresh;
    std::exception_ptr failure;
    try {
        fresh = server_->listItems(container_, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        observer->finishWithError(reportFailure(enumerationLogger(), "Change enumeration", container_.path, failure));
        return;
    }

    // A failed store leaves the system's view as it was: the whole change enumeration fails.
    try {
        mapping_.replaceChildren(container_.id, fresh, &listing);
    } catch (...) {
        observer->finishWithError(reportFailure(enumerationLogger(), "Change enumeration", container_.path,
                                                std::current_exception()));
        return;
    }

    // What was written here meanwhile is newer than the listing: reported as it is now.
    const std::set<std::string> newer = mapping_.writtenSince(listing);
    std::set<std::string> freshIDs;
    for (const auto& item : fresh) freshIDs.insert(item.id);
    std::vector<fp::ItemId> deleted;
    for (const auto& item : stored) {
        // A child counts as deleted only when the server no longer lists it and nothing wrote its
        // row since the mark.
        if (!freshIDs.count(item.id) && !newer.count(item.id)) deleted.push_back(item.id);
    }
    fresh = current(std::move(fresh), newer);

    // Every listed child counts as updated, whether new, changed or not.
    observer->didUpdate(systemItems(fresh));
    if (!deleted.empty()) observer->didDelete(std::move(deleted));
    // The new anchor is the current time; false says no further changes are waiting.
    observer->finishChangesUpTo(timeSyncAnchor(clock_.now()), false);
}

}  // namespace nimbuscrate
