#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/fileprovider/Capabilities.h"
#include "platform/fileprovider/Domain.h"
#include "platform/fileprovider/Enumerator.h"
#include "platform/fileprovider/Error.h"
#include "platform/fileprovider/Item.h"
#include "platform/fileprovider/Manager.h"
#include "platform/fileprovider/Progress.h"

namespace nimbuscrate {
class Clock;
class TaskPool;
}  // namespace nimbuscrate

namespace nimbuscrate::fp {

// What the system gives an extension when it makes one for a domain.
struct ExtensionEnvironment {
    Domain domain;
    // The manager of the domain, or null when there is none. Calls on it
    // never call back into the extension synchronously.
    std::function<ManagerPtr()> manager;
    // Where the extension runs its tasks, and the time it sees.
    TaskPool* tasks = nullptr;
    Clock* clock = nullptr;
    // A private folder for downloads, on the same file system as the
    // system's content cache so that a finished download can be renamed
    // into it (empty: the extension picks one).
    std::filesystem::path temporaryDirectory;
};

struct ThumbnailSize {
    int width = 0;
    int height = 0;
};

// A change a program makes that the host is about to accept at once and
// send later through create, modify or remove (see refusalOf).
struct ProposedChange {
    enum class Kind { create, modify, remove };
    Kind kind = Kind::create;
    // create: the template of the new item (its parent, name and content
    // type); modify: the item as it is to be (its identifier, its new parent
    // and name); remove: null.
    ItemPtr item;
    // modify: what changes (filename, parent, contents); create and remove: 0.
    ItemFields fields = 0;
    // remove: the item to go.
    ItemId identifier;
};

// The entries the system calls. Every entry that returns a progress answers
// through its completion exactly once, on success and on every failure.
class ReplicatedExtension {
public:
    using ItemCompletion = std::function<void(ItemPtr, std::optional<Error>)>;
    using ContentsCompletion =
        std::function<void(std::optional<std::filesystem::path>, ItemPtr, std::optional<Error>)>;
    using PerThumbnail = std::function<void(const ItemId&, std::optional<Bytes>, std::optional<Error>)>;
    using Completion = std::function<void(std::optional<Error>)>;
    // The resulting item, the fields still pending, whether the system should
    // fetch the contents again, and the error.
    using WriteCompletion = std::function<void(ItemPtr, ItemFields, bool, std::optional<Error>)>;

    virtual ~ReplicatedExtension() = default;

    virtual void invalidate() = 0;
    virtual ProgressPtr item(const ItemId& identifier, ItemCompletion done) = 0;
    // The enumerator of a container, or null with `error` set.
    virtual EnumeratorPtr enumerator(const ItemId& container, std::optional<Error>& error) = 0;
    virtual ProgressPtr fetchContents(const ItemId& identifier, std::optional<ItemVersion> requestedVersion,
                                      ContentsCompletion done) = 0;
    virtual ProgressPtr fetchThumbnails(std::vector<ItemId> identifiers, ThumbnailSize size, PerThumbnail perItem,
                                        Completion done) = 0;
    virtual ProgressPtr create(ItemPtr itemTemplate, ItemFields fields,
                               std::optional<std::filesystem::path> contents, WriteCompletion done) = 0;
    virtual ProgressPtr modify(ItemPtr item, ItemVersion baseVersion, ItemFields changedFields,
                               std::optional<std::filesystem::path> contents, WriteCompletion done) = 0;
    virtual ProgressPtr remove(const ItemId& identifier, ItemVersion baseVersion, Completion done) = 0;

    // The host's question before it accepts a change (the host stands for
    // the system, which on macOS would refuse in the file manager what the
    // provider cannot take): the error create, modify or remove would
    // certainly answer for it, or none when it may succeed or the extension
    // cannot tell now (then the change is accepted and sent as usual). Runs
    // on the calling thread, from what the extension knows (a short request
    // at most); the change itself is not made. The default refuses nothing.
    virtual std::optional<Error> refusalOf(const ProposedChange& change, std::stop_token stop) {
        (void)change;
        (void)stop;
        return std::nullopt;
    }

    // The user asked to see the server's state now (a refresh, a signal of
    // the container): what the extension keeps of the server's state is
    // read again by the next enumeration, however recently it was read.
    // Called by the host before it enumerates the container; returns at
    // once (nothing is fetched here). The default does nothing.
    virtual void refreshRequested(const ItemId& container) { (void)container; }
};

using ExtensionPtr = std::shared_ptr<ReplicatedExtension>;
using ExtensionFactory = std::function<ExtensionPtr(ExtensionEnvironment)>;

}  // namespace nimbuscrate::fp
