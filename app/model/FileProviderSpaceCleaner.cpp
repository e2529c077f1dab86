/*
 * Frees local disk space by evicting, through the file-provider manager, every file that currently
 * has a local copy. evictMaterializedFiles first waits for changes below the root container, and
 * only logs a failure there; it then collects every materialized file across all enumeration pages
 * before evicting any of them. Files are then evicted one at a time, and each one is recorded as
 * removed or as kept with the system's error text. Each callback-style manager call becomes
 * awaitable on the UI context through awaitCallback. formatSize and spaceCleanupMessage turn the
 * result into the summary shown to the user.
 */
#include "app/model/FileProviderSpaceCleaner.h"

#include <cstdio>
#include <mutex>
#include <numeric>
#include <utility>
#include <variant>

#include "fileprovider/MaterializedFileEnumeration.h"
#include "platform/fileprovider/EnumerationObserver.h"
#include "platform/log/Logger.h"

// Every co_await below takes only named values: the compiler this project
// builds with destroys some temporaries of a co_await expression twice.

namespace nimbuscrate {

namespace {

const Logger& cleanerLogger() {
    static const Logger logger("app.nimbuscrate.desktop", "model");
    return logger;
}

using FileList = std::variant<std::vector<fp::ItemPtr>, fp::Error>;

// Reads the materialized items page by page and hands the files (or the
// enumerator's error) to its completion once; holds itself until then.
class MaterializedFileCollector final : public fp::EnumerationObserver,
                                        public std::enable_shared_from_this<MaterializedFileCollector> {
public:
    MaterializedFileCollector(fp::EnumeratorPtr enumerator, std::function<void(FileList)> done)
        : enumerator_(std::move(enumerator)), done_(std::move(done)) {}

    // The collector holds itself through self_ so that it outlives this call while the enumerator
    // works; finish releases that hold.
    static void start(fp::EnumeratorPtr enumerator, std::function<void(FileList)> done) {
        auto collector = std::make_shared<MaterializedFileCollector>(enumerator, std::move(done));
        collector->self_ = collector;
        enumerator->enumerateItems(collector, fp::kInitialPage);
    }

    // Null items, and items the filter does not accept, are skipped; files_ is guarded because
    // finish reads it under the same mutex.
    void didEnumerate(std::vector<fp::ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            if (item && MaterializedFileEnumeration::collectMaterializedIdentifier(*item)) files_.push_back(item);
        }
    }
    void finishUpTo(std::optional<fp::Page> nextPage) override {
        if (nextPage) {
            // The next page goes to the same observer, so files keep accumulating until a call
            // with no next page.
            enumerator_->enumerateItems(shared_from_this(), std::move(*nextPage));
            return;
        }
        std::vector<fp::ItemPtr> files;
        {
            std::lock_guard lock(mutex_);
            files = files_;
        }
        finish(std::move(files));
    }
    void finishWithError(fp::Error error) override { finish(std::move(error)); }

private:
    void finish(FileList result) {
        std::shared_ptr<MaterializedFileCollector> self;
        {
            std::lock_guard lock(mutex_);
            // Only the first finish acts, so done_ runs once even if an error and the last page
            // both arrive.
            if (!self_) return;
            self = std::move(self_);
        }
        // The local self keeps the collector alive while invalidate and done_ run; it is released
        // when this function returns.
        enumerator_->invalidate();
        done_(std::move(result));
    }

    fp::EnumeratorPtr enumerator_;
    std::function<void(FileList)> done_;
    std::mutex mutex_;  // guards the two below
    std::vector<fp::ItemPtr> files_;
    std::shared_ptr<MaterializedFileCollector> self_;
};

std::int64_t sizeOf(const fp::Item& item) {
    const auto size = item.documentSize();
    // A size that is missing at either level counts as 0 bytes.
    return size && *size ? **size : 0;
}

std::int64_t bytesOf(const std::vector<SpaceCleanupResult::File>& files) {
    return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                           [](std::int64_t sum, const SpaceCleanupResult::File& file) { return sum + file.size; });
}

// Why a file was kept, as one clause: the system's text names the file
// ("\"a.bin\" is open."); another text gets the name put before it.
std::string keptClause(const SpaceCleanupResult::File& file) {
    // Example: for the name a.bin, "\"a.bin\" is open." is trimmed and returned as it is,
    // "Permission denied." becomes "\"a.bin\": Permission denied", and empty text becomes
    // "\"a.bin\" could not be removed".
    std::string reason = file.keptBecause;
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
    const std::string quoted = "\"" + file.name + "\"";
    if (reason.starts_with(quoted)) return reason;
    if (reason.empty()) return quoted + " could not be removed";
    return quoted + ": " + reason;
}

// At most this many kept files get a reason in the message; the rest are only counted.
constexpr std::size_t kReasonsShown = 3;

}  // namespace

SpaceCleanupCounts SpaceCleanupResult::counts() const {
    // Counts the total number of files handled and the number removed.
    return {static_cast<std::int64_t>(removed.size() + kept.size()), static_cast<std::int64_t>(removed.size())};
}
std::int64_t SpaceCleanupResult::removedBytes() const { return bytesOf(removed); }
std::int64_t SpaceCleanupResult::keptBytes() const { return bytesOf(kept); }

UiTask<SpaceCleanupResult> FileProviderSpaceCleaner::evictMaterializedFiles(UiContext context, fp::ManagerPtr manager) {
    try {
        // Only std::exception is caught here; the cleanup then goes on with whatever is already
        // materialized.
        co_await waitForChanges(context, manager);
    } catch (const std::exception& error) {
        // Something waits that will not go now: what is sent still goes.
        cleanerLogger().notice(std::string("Not every change was sent; removing the copies that are: ") + error.what());
    }
    // Collected in full before the first eviction.
    const std::vector<fp::ItemPtr> files = co_await materializedFiles(context, manager);
    SpaceCleanupResult result;
    // One at a time: the next eviction starts after the previous one answered.
    for (const fp::ItemPtr& file : files) {
        const fp::ItemId identifier = file->itemIdentifier();
        // evict returns its failure as a value, so one failed file does not stop the loop.
        const std::optional<fp::Error> error = co_await evict(context, identifier, manager);
        // The size comes from the enumerated item, as it was before the eviction.
        SpaceCleanupResult::File done{identifier, file->filename(), sizeOf(*file), {}};
        if (error) {
            done.keptBecause = error->localizedDescription();
            result.kept.push_back(std::move(done));
        } else {
            result.removed.push_back(std::move(done));
        }
    }
    co_return result;
}

UiTask<void> FileProviderSpaceCleaner::waitForChanges(UiContext context, fp::ManagerPtr manager) {
    const auto wait = [&](std::function<void(std::optional<fp::Error>)> done) {
        manager->waitForChangesBelow(fp::kRootContainer, std::move(done));
    };
    const std::optional<fp::Error> error = co_await awaitCallback<std::optional<fp::Error>>(context, wait);
    // A wait error is thrown so that the caller can log it and go on.
    if (error) throw fp::ErrorException(*error);
}

UiTask<std::vector<fp::ItemPtr>> FileProviderSpaceCleaner::materializedFiles(UiContext context,
                                                                            fp::ManagerPtr manager) {
    const auto enumerate = [&](std::function<void(FileList)> done) {
        MaterializedFileCollector::start(manager->materializedItems(), std::move(done));
    };
    FileList result = co_await awaitCallback<FileList>(context, enumerate);
    // An enumeration error is thrown, which ends the cleanup before anything is evicted.
    if (const fp::Error* error = std::get_if<fp::Error>(&result)) throw fp::ErrorException(*error);
    co_return std::get<std::vector<fp::ItemPtr>>(std::move(result));
}

UiTask<std::optional<fp::Error>> FileProviderSpaceCleaner::evict(UiContext context, fp::ItemId identifier,
                                                                 fp::ManagerPtr manager) {
    const auto request = [&](std::function<void(std::optional<fp::Error>)> done) {
        manager->evictItem(identifier, std::move(done));
    };
    co_return co_await awaitCallback<std::optional<fp::Error>>(context, request);
}

std::string FileProviderSpaceCleaner::formatSize(std::int64_t bytes) {
    // Zero and negative values also take the "bytes" branch.
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static const char* const units[] = {"kB", "MB", "GB", "TB"};
    // Decimal units are used. Example: 1500000 bytes gives 1500 kB, which is at least 999.5, so it
    // becomes 1.5 and prints as "1.5 MB".
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // Where "%.0f" would write 1000, the next unit starts.
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    // One decimal below 100 ("1.5 MB"), none above ("439 MB").
    std::snprintf(text, sizeof text, value < 99.95 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

std::string FileProviderSpaceCleaner::spaceCleanupMessage(const SpaceCleanupResult& result) {
    // An empty result means no file had a local copy.
    if (result.removed.empty() && result.kept.empty()) return "Files are already cloud-only.";
    const std::size_t evicted = result.removed.size();
    std::string text = "Removed " + std::to_string(evicted) + " local file " + (evicted == 1 ? "copy" : "copies");
    // Sizes the system did not give (all 0) are left out.
    if (result.removedBytes() > 0) text += " (" + formatSize(result.removedBytes()) + ")";
    text += ".";
    if (result.kept.empty()) return text + " Your cloud files remain available in the file manager.";
    const std::size_t kept = result.kept.size();
    text += " Kept " + std::to_string(kept) + " " + (kept == 1 ? "file" : "files");
    if (result.keptBytes() > 0) text += " (" + formatSize(result.keptBytes()) + ")";
    text += ": ";
    for (std::size_t index = 0; index < kept && index < kReasonsShown; ++index) {
        if (index > 0) text += "; ";
        text += keptClause(result.kept[index]);
    }
    // Example: with 5 kept files, the text lists three clauses and ends with "; and 2 more".
    if (kept > kReasonsShown) text += "; and " + std::to_string(kept - kReasonsShown) + " more";
    return text + ".";
}

}  // namespace nimbuscrate
