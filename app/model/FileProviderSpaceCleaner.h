#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/UiTask.h"
#include "platform/fileprovider/Error.h"
#include "platform/fileprovider/Identifiers.h"
#include "platform/fileprovider/Item.h"
#include "platform/fileprovider/Manager.h"

namespace nimbuscrate {

// What one clean-up did: how many downloaded files were found, and how many
// of them lost their local copy. Always 0 <= evicted <= total.
struct SpaceCleanupCounts {
    std::int64_t total = 0;
    std::int64_t evicted = 0;
    bool operator==(const SpaceCleanupCounts&) const = default;
};

// What one clean-up did, file by file: the copies removed, and those kept
// with the reason the system gave (a file not sent yet, open, or waiting).
struct SpaceCleanupResult {
    struct File {
        fp::ItemId identifier;
        std::string name;
        std::int64_t size = 0;  // 0 when the system does not say
        std::string keptBecause;  // empty for a removed copy
        bool operator==(const File&) const = default;
    };
    std::vector<File> removed;
    std::vector<File> kept;

    SpaceCleanupCounts counts() const;
    std::int64_t removedBytes() const;
    std::int64_t keptBytes() const;
};

// Frees local disk space of the registered domain: removes the local copies
// of its downloaded files, which stay in the folder as cloud-only items.
// Functions without state. Each runs as a UiTask: its steps run on the UI
// executor of the context, and every call to the manager only starts the
// request; its answer comes back through the UI executor.
class FileProviderSpaceCleaner {
public:
    FileProviderSpaceCleaner() = delete;

    // Waits until the changes below the root have been sent, collects the
    // downloaded files (in the order the enumeration delivers them) and
    // evicts them one after another. A wait that fails (a change the
    // service refuses) does not stop it: the system refuses to evict what is
    // not sent, open or waiting, and every other copy goes. A file whose
    // eviction fails is kept with the reason. The enumeration's error is
    // thrown (as fp::ErrorException), and then nothing is evicted.
    static UiTask<SpaceCleanupResult> evictMaterializedFiles(UiContext context, fp::ManagerPtr manager);

    // Completes when the manager reports that the changes below the root
    // have been synchronised; its error is thrown.
    static UiTask<void> waitForChanges(UiContext context, fp::ManagerPtr manager);
    // The files with a local copy (the root, the Trash and folders left
    // out), read page by page to the end; the enumerator's error is thrown.
    static UiTask<std::vector<fp::ItemPtr>> materializedFiles(UiContext context, fp::ManagerPtr manager);
    // Evicts one item; the error the manager answered with, or none. Never
    // throws.
    static UiTask<std::optional<fp::Error>> evict(UiContext context, fp::ItemId identifier, fp::ManagerPtr manager);

    // The one-line result the app shows: nothing to do, everything removed,
    // or what was removed and what was kept and why, with sizes.
    static std::string spaceCleanupMessage(const SpaceCleanupResult& result);
    // A size as the desktop writes it: "512 bytes", "1.5 kB", "439 MB" (units of 1000).
    static std::string formatSize(std::int64_t bytes);
};

}  // namespace nimbuscrate
