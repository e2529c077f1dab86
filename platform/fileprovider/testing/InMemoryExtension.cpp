/*
 * Keeps a tree of items in one map under `mutex_`, with a single counter that goes up on every
 * change and stamps both the changed node and each removal record. The enumerators list a
 * container's children page by page in name order, and report its changes since an anchor, which
 * is that counter written in decimal. Every extension call goes through `run`: it counts the call,
 * takes one queued fault, and may wait at a gate before it answers on the task pool. The test
 * hooks act at once under the lock; faults, gates and the refusal rule shape only what the next
 * calls see.
 */
#include "platform/fileprovider/testing/InMemoryExtension.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/tasks/TaskPool.h"

namespace nimbuscrate::fp::testing {
namespace {

// Copies each character into one byte.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Page tokens and anchors here are decimal counters such as "42". Empty text, a non-digit or more
// than 19 digits gives nullopt. Nineteen digits always fit in 64 bits, so the loop cannot
// overflow. Callers read nullopt as the first page, or as no anchor at all.
std::optional<std::uint64_t> parseCounter(const Bytes& anchor) {
    if (anchor.empty() || anchor.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (auto c : anchor) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

Error noSuchItem() { return Error::fileProvider(FileProviderErrorCode::noSuchItem); }

}  // namespace

// Lists one container of the tree.
class InMemoryExtension::TreeEnumerator final : public Enumerator {
public:
    // Holds the extension by shared pointer, so queued enumeration tasks still find it after the
    // enumerator is dropped.
    TreeEnumerator(std::shared_ptr<InMemoryExtension> owner, ItemId container)
        : owner_(std::move(owner)), container_(std::move(container)) {}

    void invalidate() override {}

    // The token is the index of the next child in name order. For example, five children with page
    // size 2 give pages starting at 0, 2 and 4, and the last page has no next. The order is
    // rebuilt on each call, so items added between pages can shift across a page boundary. The
    // root is its own parent, so `id != container` keeps the root out of its own listing.
    void enumerateItems(EnumerationObserverPtr observer, Page page) override {
        auto owner = owner_;
        auto container = container_;
        // Captures copies of the owner and container, because the task can run after this
        // enumerator is gone.
        owner_->run("enumerateItems", [owner, container, observer, page](std::optional<Error> fault) {
            if (fault) return observer->finishWithError(*fault);
            std::vector<ItemPtr> batch;
            std::optional<Page> next;
            {
                std::lock_guard lock(owner->mutex_);
                // The container may have been removed between `enumerator` and this task.
                if (!owner->nodes_.count(container)) return observer->finishWithError(noSuchItem());
                std::vector<const Node*> children;
                for (const auto& [id, node] : owner->nodes_) {
                    if (node.parent == container && id != container) children.push_back(&node);
                }
                std::sort(children.begin(), children.end(),
                          [](const Node* a, const Node* b) { return a->name < b->name; });
                // An unreadable token starts over at 0. A start past the end makes `end` no larger
                // than `start`, so the page comes back empty with no next.
                std::size_t start = parseCounter(page).value_or(0);
                std::size_t end = std::min(children.size(), start + owner->pageSize_);
                for (std::size_t i = start; i < end; ++i) batch.push_back(owner->itemLocked(*children[i]));
                if (end < children.size()) next = bytes(std::to_string(end));
            }
            observer->didEnumerate(std::move(batch));
            observer->finishUpTo(std::move(next));
        });
    }

    // Reports every child stamped after the anchor as updated. Without a readable anchor, every
    // child is reported and no deletion is.
    void enumerateChanges(ChangeObserverPtr observer, SyncAnchor anchor) override {
        auto owner = owner_;
        auto container = container_;
        owner_->run("enumerateChanges", [owner, container, observer, anchor](std::optional<Error> fault) {
            if (fault) return observer->finishWithError(*fault);
            std::vector<ItemPtr> updated;
            std::vector<ItemId> deleted;
            std::uint64_t current = 0;
            {
                std::lock_guard lock(owner->mutex_);
                if (!owner->nodes_.count(container)) return observer->finishWithError(noSuchItem());
                auto since = parseCounter(anchor);
                for (const auto& [id, node] : owner->nodes_) {
                    if (node.parent != container || id == container) continue;
                    if (!since || node.changedAt > *since) updated.push_back(owner->itemLocked(node));
                }
                // A removal from this container counts as a deletion only while the id is not back
                // under it. An item moved away and back is reported among the updates instead.
                if (since) {
                    for (const auto& removal : owner->removals_) {
                        if (removal.parent == container && removal.at > *since &&
                            !(owner->nodes_.count(removal.id) && owner->nodes_.at(removal.id).parent == container)) {
                            deleted.push_back(removal.id);
                        }
                    }
                }
                // Read under the same lock as the scan, so the next anchor covers exactly what was
                // collected.
                current = owner->counter_;
            }
            observer->didUpdate(std::move(updated));
            if (!deleted.empty()) observer->didDelete(std::move(deleted));
            observer->finishChangesUpTo(bytes(std::to_string(current)), false);
        });
    }

    // Bypasses `run`, so this call is not counted, faulted or gated.
    void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override {
        auto owner = owner_;
        const bool queued = owner_->environment_.tasks->submit([owner, completion](std::stop_token) {
            std::uint64_t current;
            {
                std::lock_guard lock(owner->mutex_);
                current = owner->counter_;
            }
            completion(bytes(std::to_string(current)));
        });
        // When the pool refuses the task, the caller is answered at once with no anchor.
        if (!queued) completion(std::nullopt);
    }

private:
    std::shared_ptr<InMemoryExtension> owner_;
    ItemId container_;
};

// An enumerator with nothing in it (the Trash, the working set).
class EmptyEnumerator final : public Enumerator {
public:
    // Keeps only a reference, so the pool must outlive this enumerator.
    explicit EmptyEnumerator(TaskPool& tasks) : tasks_(tasks) {}
    void invalidate() override {}
    // A pool that no longer takes tasks answers each call at once, as cancelled.
    void enumerateItems(EnumerationObserverPtr observer, Page) override {
        const bool queued = tasks_.submit([observer](std::stop_token) {
            observer->didEnumerate({});
            observer->finishUpTo(std::nullopt);
        });
        if (!queued) observer->finishWithError(Error::userCancelled());
    }
    void enumerateChanges(ChangeObserverPtr observer, SyncAnchor) override {
        const bool queued =
            tasks_.submit([observer](std::stop_token) { observer->finishChangesUpTo(bytes("empty"), false); });
        if (!queued) observer->finishWithError(Error::userCancelled());
    }
    void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override {
        const bool queued = tasks_.submit([completion](std::stop_token) { completion(bytes("empty")); });
        if (!queued) completion(std::nullopt);
    }

private:
    TaskPool& tasks_;
};

// Every call answers through the task pool, so construction throws without one. The root is its
// own parent and is dated with a fixed time.
InMemoryExtension::InMemoryExtension(ExtensionEnvironment environment, std::filesystem::path scratch)
    : environment_(std::move(environment)), scratch_(std::move(scratch)) {
    if (!environment_.tasks) throw std::invalid_argument("the in-memory extension needs a task pool");
    std::filesystem::create_directories(scratch_);
    Node root;
    root.id = kRootContainer;
    root.parent = kRootContainer;
    root.name = environment_.domain.displayName;
    root.folder = true;
    root.modified = Date::fromUnixSeconds(1'700'000'000);
    nodes_.emplace(root.id, root);
}

// Folders, and files by default, get "n" and a sequence number. After `nameFilesByPath`, files are
// named by their path instead: file "b" in folder "a" under the root becomes "path:/a/b". A
// missing or non-folder parent, or a name already taken there, throws invalid_argument. Each
// insert bumps the counter and starts the content version at 1.
ItemId InMemoryExtension::insertLocked(const ItemId& parent, const std::string& name, bool folder,
                                       std::string contents, Date modified) {
    auto found = nodes_.find(parent);
    if (found == nodes_.end() || !found->second.folder) throw std::invalid_argument("no such folder: " + parent);
    if (nameTakenLocked(parent, name, {})) throw std::invalid_argument("name taken: " + name);
    Node node;
    node.id = filesByPath_ && !folder ? "path:" + pathLocked(parent) + "/" + name : "n" + std::to_string(nextId_++);
    node.parent = parent;
    node.name = name;
    node.folder = folder;
    node.contents = std::move(contents);
    node.modified = modified;
    node.changedAt = ++counter_;
    node.contentVersion = 1;
    nodes_.emplace(node.id, node);
    return node.id;
}

// `except` lets `modify` leave the item being renamed out of the check. `id != parent` skips the
// root, which is its own parent.
bool InMemoryExtension::nameTakenLocked(const ItemId& parent, const std::string& name, const ItemId& except) const {
    for (const auto& [id, node] : nodes_) {
        if (node.parent == parent && id != parent && id != except && node.name == name) return true;
    }
    return false;
}

void InMemoryExtension::nameFilesByPath() {
    std::lock_guard lock(mutex_);
    filesByPath_ = true;
}

// Walks up to the root, putting each name in front, so the root itself yields an empty path. A
// missing link ends the walk with the part found so far.
std::string InMemoryExtension::pathLocked(const ItemId& id) const {
    std::string path;
    for (ItemId at = id; at != kRootContainer;) {
        auto found = nodes_.find(at);
        if (found == nodes_.end()) break;
        path = "/" + found->second.name + path;
        at = found->second.parent;
    }
    return path;
}

ItemId InMemoryExtension::addFolder(const ItemId& parent, const std::string& name, Date modified) {
    std::lock_guard lock(mutex_);
    return insertLocked(parent, name, true, {}, modified);
}

ItemId InMemoryExtension::addFile(const ItemId& parent, const std::string& name, std::string contents, Date modified) {
    std::lock_guard lock(mutex_);
    return insertLocked(parent, name, false, std::move(contents), modified);
}

// The root cannot be looked up here, so the test mutators can neither change nor remove it.
InMemoryExtension::Node& InMemoryExtension::nodeLocked(const ItemId& id) {
    auto found = nodes_.find(id);
    if (found == nodes_.end() || id == kRootContainer) throw std::invalid_argument("no such item: " + id);
    return found->second;
}

void InMemoryExtension::setContents(const ItemId& id, std::string contents, std::optional<Date> modified) {
    std::lock_guard lock(mutex_);
    auto& node = nodeLocked(id);
    node.contents = std::move(contents);
    if (modified) node.modified = *modified;
    // Stamping the node makes the change show in the next `enumerateChanges`; the content version
    // marks new contents.
    node.changedAt = ++counter_;
    ++node.contentVersion;
}

void InMemoryExtension::rename(const ItemId& id, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& node = nodeLocked(id);
    node.name = name;
    node.changedAt = ++counter_;
}

// The removal from the old parent takes one counter value and the node's stamp the next. The old
// container therefore reports a deletion and the new one an update.
void InMemoryExtension::move(const ItemId& id, const ItemId& newParent) {
    std::lock_guard lock(mutex_);
    auto& node = nodeLocked(id);
    auto parent = nodes_.find(newParent);
    if (parent == nodes_.end() || !parent->second.folder) throw std::invalid_argument("no such folder: " + newParent);
    removals_.push_back({++counter_, id, node.parent});
    node.parent = newParent;
    node.changedAt = ++counter_;
}

// Removes children first, depth first. Each is recorded as removed from its own parent before the
// parent is recorded and erased.
void InMemoryExtension::removeLocked(const ItemId& id) {
    std::vector<ItemId> below;
    for (const auto& [childId, node] : nodes_) {
        if (node.parent == id && childId != id) below.push_back(childId);
    }
    for (const auto& child : below) removeLocked(child);
    auto& node = nodeLocked(id);
    removals_.push_back({++counter_, id, node.parent});
    nodes_.erase(id);
}

void InMemoryExtension::removeItem(const ItemId& id) {
    std::lock_guard lock(mutex_);
    removeLocked(id);
}

// Drops the removal records this removal added, so no enumeration reports it deleted; the counter
// still moved on.
void InMemoryExtension::removeItemUnreported(const ItemId& id) {
    std::lock_guard lock(mutex_);
    const std::size_t reported = removals_.size();
    removeLocked(id);
    removals_.resize(reported);
}

bool InMemoryExtension::exists(const ItemId& id) const {
    std::lock_guard lock(mutex_);
    return nodes_.count(id) != 0;
}

std::string InMemoryExtension::contents(const ItemId& id) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    // An unknown id reads as empty contents, the same as an empty file.
    return found == nodes_.end() ? std::string() : found->second.contents;
}

Date InMemoryExtension::modified(const ItemId& id) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    return found == nodes_.end() ? Date() : found->second.modified;
}

std::vector<ItemId> InMemoryExtension::children(const ItemId& parent) const {
    std::lock_guard lock(mutex_);
    std::vector<ItemId> ids;
    for (const auto& [id, node] : nodes_) {
        if (node.parent == parent && id != parent) ids.push_back(id);
    }
    return ids;
}

// Queues `times` copies of the error. Each later call of that entry takes the first one, and each
// entry has its own queue.
void InMemoryExtension::failNext(const std::string& entry, Error error, int times) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) faults_[entry].push_back(error);
}

void InMemoryExtension::setRefusalRule(RefusalRule rule) {
    std::lock_guard lock(mutex_);
    refusalRule_ = std::move(rule);
}

// A queued fault wins over the rule. The rule is copied and runs outside the lock, so it may call
// back into the extension.
std::optional<Error> InMemoryExtension::refusalOf(const ProposedChange& change, std::stop_token) {
    RefusalRule rule;
    {
        std::lock_guard lock(mutex_);
        ++calls_["refusalOf"];
        auto& queue = faults_["refusalOf"];
        if (!queue.empty()) {
            Error fault = queue.front();
            queue.erase(queue.begin());
            return fault;
        }
        rule = refusalRule_;
    }
    // Without a rule, nothing is refused.
    return rule ? rule(change) : std::nullopt;
}

void InMemoryExtension::holdAt(const std::string& entry, std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mutex_);
    gates_[entry] = std::move(gate);
}

std::size_t InMemoryExtension::calls(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(entry);
    return found == calls_.end() ? 0 : found->second;
}

std::size_t InMemoryExtension::fetches(const ItemId& id) const {
    std::lock_guard lock(mutex_);
    auto found = fetches_.find(id);
    return found == fetches_.end() ? 0 : found->second;
}

void InMemoryExtension::setPageSize(std::size_t size) {
    std::lock_guard lock(mutex_);
    // Kept at 1 or more, so each page moves forward.
    pageSize_ = std::max<std::size_t>(size, 1);
}

// Counts the call, takes at most one queued fault and looks up the entry's gate, all under the
// lock. The reply then runs on the pool, with the fault when there was one. The replies return at
// once on a fault, so a faulted call leaves the tree unchanged. A gate that will not let the call
// pass answers it as cancelled.
void InMemoryExtension::run(const std::string& entry, std::function<void(std::optional<Error>)> reply,
                            ProgressPtr progress) {
    std::optional<Error> fault;
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard lock(mutex_);
        ++calls_[entry];
        auto& queue = faults_[entry];
        if (!queue.empty()) {
            fault = queue.front();
            queue.erase(queue.begin());
        }
        auto found = gates_.find(entry);
        if (found != gates_.end()) gate = found->second;
    }
    // Shared so that either the task or the refused path below can call the one reply.
    auto shared = std::make_shared<std::function<void(std::optional<Error>)>>(std::move(reply));
    const bool queued = environment_.tasks->submit([gate, fault, shared, progress](std::stop_token poolStop) {
        std::stop_source request;
        auto stopRequest = [&request] { request.request_stop(); };
        std::stop_callback onPool(poolStop, stopRequest);
        // The gate's token stops when the pool stops or the call's progress is cancelled. Without
        // progress, a default token never stops.
        std::stop_callback onProgress(progress ? progress->stopToken() : std::stop_token(), stopRequest);
        if (gate && !gate->pass(request.get_token())) {
            (*shared)(Error::userCancelled());
            return;
        }
        (*shared)(fault);
    });
    // A pool that no longer takes tasks: the call is answered at once, as cancelled.
    if (!queued) (*shared)(Error::userCancelled());
}

ItemPtr InMemoryExtension::itemLocked(const Node& node) const {
    ItemProperties properties;
    properties.identifier = node.id;
    properties.parent = node.id == kRootContainer ? kRootContainer : node.parent;
    properties.filename = node.name;
    if (node.folder) {
        properties.contentType = ContentType::folder();
        properties.documentSize = std::optional<std::int64_t>();
    } else {
        // Files take their type from the name's extension, or plain data when it is unknown.
        // Folders report no size.
        properties.contentType =
            ContentType::fromFilenameExtension(pathExtension(node.name)).value_or(ContentType::data());
        properties.documentSize = std::optional<std::int64_t>(static_cast<std::int64_t>(node.contents.size()));
    }
    properties.capabilities = Capability::allowsReading | Capability::allowsWriting | Capability::allowsRenaming |
                              Capability::allowsReparenting | Capability::allowsDeleting | Capability::allowsEvicting;
    // The root downloads lazily, and every item below it inherits that.
    properties.contentPolicy = node.id == kRootContainer ? ContentPolicy::downloadLazily : ContentPolicy::inherited;
    properties.creationDate = std::optional<Date>(node.modified);
    properties.contentModificationDate = std::optional<Date>(node.modified);
    // The version pairs the content count with the last change stamp. For example, a file created
    // at counter 7 and renamed at 9 reads "c1" and "m9"; only new contents change the first part.
    properties.version = ItemVersion{bytes("c" + std::to_string(node.contentVersion)),
                                     bytes("m" + std::to_string(node.changedAt))};
    return ItemSnapshot::make(std::move(properties));
}

void InMemoryExtension::invalidate() {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
}

// The item is looked up when the task runs, so one removed in the meantime answers noSuchItem. The
// root can be asked for too.
ProgressPtr InMemoryExtension::item(const ItemId& identifier, ItemCompletion done) {
    auto progress = Progress::make(1);
    auto self = shared_from_this();
    run("item", [self, identifier, done, progress](std::optional<Error> fault) {
        if (fault) return done(nullptr, fault);
        ItemPtr item;
        {
            std::lock_guard lock(self->mutex_);
            auto found = self->nodes_.find(identifier);
            if (found != self->nodes_.end()) item = self->itemLocked(found->second);
        }
        if (!item) return done(nullptr, noSuchItem());
        progress->setCompletedUnitCount(1);
        done(item, std::nullopt);
    });
    return progress;
}

// The Trash and the working set are always empty. Any other container must be an existing folder,
// or the error is set and null is returned.
EnumeratorPtr InMemoryExtension::enumerator(const ItemId& container, std::optional<Error>& error) {
    if (container == kTrashContainer || container == kWorkingSet) {
        return std::make_shared<EmptyEnumerator>(*environment_.tasks);
    }
    {
        std::lock_guard lock(mutex_);
        auto found = nodes_.find(container);
        if (found == nodes_.end() || !found->second.folder) {
            error = noSuchItem();
            return nullptr;
        }
    }
    return std::make_shared<TreeEnumerator>(shared_from_this(), container);
}

// Ignores the requested version and always serves the current contents. The fetch is counted
// before the lookup, so failed fetches count too.
ProgressPtr InMemoryExtension::fetchContents(const ItemId& identifier, std::optional<ItemVersion>,
                                             ContentsCompletion done) {
    auto progress = Progress::make(100);
    auto self = shared_from_this();
    run("fetchContents", [self, identifier, done, progress](std::optional<Error> fault) {
        if (fault) return done(std::nullopt, nullptr, fault);
        std::string data;
        ItemPtr item;
        std::filesystem::path folder;
        {
            std::lock_guard lock(self->mutex_);
            ++self->fetches_[identifier];
            auto found = self->nodes_.find(identifier);
            if (found == self->nodes_.end() || found->second.folder) {
                return done(std::nullopt, nullptr, noSuchItem());
            }
            data = found->second.contents;
            item = self->itemLocked(found->second);
            // Each download gets its own numbered folder under scratch, so files of the same name
            // never overwrite each other; the folders are left in place.
            folder = self->scratch_ / ("download-" + std::to_string(self->nextDownload_++));
        }
        std::error_code made;
        std::filesystem::create_directories(folder, made);
        const auto path = folder / item->filename();  // named after the item, as the real extension does
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        // A folder that could not be made shows up here as a failed write.
        if (!out) {
            return done(std::nullopt, nullptr,
                        Error{kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid,
                              ErrorUserInfo{"Could not write the download", nullptr}});
        }
        progress->setCompletedUnitCount(100);
        done(path, item, std::nullopt);
    }, progress);
    return progress;
}

ProgressPtr InMemoryExtension::fetchThumbnails(std::vector<ItemId> identifiers, ThumbnailSize, PerThumbnail perItem,
                                               Completion done) {
    auto progress = Progress::make(static_cast<std::int64_t>(identifiers.size()));
    // Every item is reported as having no thumbnail, even when a fault was queued; the fault
    // reaches only `done`.
    run("fetchThumbnails", [identifiers, perItem, done, progress](std::optional<Error> fault) {
        for (const auto& id : identifiers) {
            perItem(id, std::nullopt, std::nullopt);
            progress->addCompletedUnits(1);
        }
        done(fault);
    });
    return progress;
}

ProgressPtr InMemoryExtension::create(ItemPtr itemTemplate, ItemFields fields,
                                      std::optional<std::filesystem::path> contents, WriteCompletion done) {
    auto progress = Progress::make(100);
    auto self = shared_from_this();
    run("create", [self, itemTemplate, fields, contents, done, progress](std::optional<Error> fault) {
        if (fault) return done(nullptr, fields, false, fault);
        std::string data;
        // The contents file is read before the lock is taken.
        if (contents) {
            std::ifstream in(*contents, std::ios::binary);
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ItemPtr created;
        try {
            std::lock_guard lock(self->mutex_);
            auto parent = itemTemplate->parentItemIdentifier();
            auto modified = itemTemplate->contentModificationDate();
            // Uses the template's date when it has one and it is set, and a fixed date otherwise.
            Date date = modified && *modified ? **modified : Date::fromUnixSeconds(1'700'000'000);
            auto id = self->insertLocked(parent, itemTemplate->filename(), itemTemplate->isFolder(), data, date);
            created = self->itemLocked(self->nodes_.at(id));
        } catch (const std::invalid_argument&) {
            // Any invalid_argument from the insert, including a missing parent, comes back as a
            // name collision.
            return done(nullptr, fields, false, Error::fileProvider(FileProviderErrorCode::filenameCollision));
        }
        progress->setCompletedUnitCount(100);
        done(created, 0, false, std::nullopt);
    }, progress);
    return progress;
}

ProgressPtr InMemoryExtension::modify(ItemPtr item, ItemVersion, ItemFields changedFields,
                                      std::optional<std::filesystem::path> contents, WriteCompletion done) {
    auto progress = Progress::make(100);
    auto self = shared_from_this();
    // Always applies the item's parent and filename. The contents change only when a file is
    // given, and the date only when it is among the changed fields.
    run("modify", [self, item, changedFields, contents, done, progress](std::optional<Error> fault) {
        if (fault) return done(nullptr, changedFields, false, fault);
        std::string data;
        if (contents) {
            std::ifstream in(*contents, std::ios::binary);
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Like the real extension: the new parent must be a folder it holds
        // (no such item otherwise), and a rename or move never replaces
        // another item of that name; the server's refusal of such a move
        // comes back as a name collision, as the real one reports it.
        ItemPtr result;
        std::optional<Error> refused;
        {
            std::lock_guard lock(self->mutex_);
            const ItemId newParent = item->parentItemIdentifier();
            auto found = self->nodes_.find(item->itemIdentifier());
            auto parent = self->nodes_.find(newParent);
            if (found == self->nodes_.end() || parent == self->nodes_.end() || !parent->second.folder) {
                refused = noSuchItem();
            } else if (self->nameTakenLocked(newParent, item->filename(), found->first)) {
                refused = Error::fileProvider(FileProviderErrorCode::filenameCollision,
                                              "An item named \"" + item->filename() + "\" already exists in this folder on the server.");
            } else {
                auto& node = found->second;
                // A move records the removal from the old parent before the node's new stamp, as
                // `move` does.
                if (node.parent != newParent) {
                    self->removals_.push_back({++self->counter_, node.id, node.parent});
                    node.parent = newParent;
                }
                node.name = item->filename();
                if (contents) {
                    node.contents = std::move(data);
                    ++node.contentVersion;
                }
                if (changedFields & ItemField::contentModificationDate) {
                    if (auto modified = item->contentModificationDate(); modified && *modified) node.modified = **modified;
                }
                node.changedAt = ++self->counter_;
                result = self->itemLocked(node);
                // Renaming "path:/a/b" to "c" gives "path:/a/c". The old id is recorded as removed
                // from the new parent, and the node is put back under its new id, which the caller
                // receives. `moved` is copied before the erase, which invalidates `node`.
                if (node.id.starts_with("path:")) {
                    // Named by its path: the moved file is a new item there.
                    Node moved = node;
                    moved.id = "path:" + self->pathLocked(node.parent) + "/" + node.name;
                    if (moved.id != node.id) {
                        self->removals_.push_back({++self->counter_, node.id, node.parent});
                        self->nodes_.erase(found);
                        self->nodes_.emplace(moved.id, moved);
                        result = self->itemLocked(moved);
                    }
                }
            }
        }
        // Answers outside the lock.
        if (refused) return done(nullptr, changedFields, false, refused);
        progress->setCompletedUnitCount(100);
        done(result, 0, false, std::nullopt);
    }, progress);
    return progress;
}

ProgressPtr InMemoryExtension::remove(const ItemId& identifier, ItemVersion, Completion done) {
    auto progress = Progress::make(1);
    auto self = shared_from_this();
    run("remove", [self, identifier, done, progress](std::optional<Error> fault) {
        if (fault) return done(fault);
        {
            std::lock_guard lock(self->mutex_);
            // The root cannot be removed. Removal takes the whole subtree, and each descendant is
            // reported deleted.
            if (!self->nodes_.count(identifier) || identifier == kRootContainer) return done(noSuchItem());
            self->removeLocked(identifier);
        }
        progress->setCompletedUnitCount(1);
        done(std::nullopt);
    }, progress);
    return progress;
}

}  // namespace nimbuscrate::fp::testing
