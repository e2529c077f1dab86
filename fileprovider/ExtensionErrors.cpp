#include "fileprovider/ExtensionErrors.h"

#include <chrono>
#include <map>
#include <mutex>

#include "fileprovider/FileProviderErrorMapping.h"
#include "fileprovider/ItemNameRules.h"
#include "platform/core/CancellationError.h"
#include "shared/encryption/E2EEError.h"

namespace nimbuscrate {

fp::Error extensionError(std::exception_ptr error) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const VersionConflictError& conflict) {
            return fp::Error::versionConflict(conflict.what());
        } catch (const E2EEVersionConflict& conflict) {
            return fp::Error::versionConflict(conflict.errorDescription());
        } catch (const NameCollisionError& collision) {
            return fp::Error::fileProvider(fp::FileProviderErrorCode::filenameCollision, collision.what());
        } catch (const InvalidItemNameError& refused) {
            return fp::Error::fileProvider(fp::FileProviderErrorCode::cannotSynchronize, refused.what());
        } catch (...) {
        }
    }
    return fileProviderError(error);
}

std::string describeError(std::exception_ptr error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const fp::ErrorException& platform) {
        return platform.error().localizedDescription();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

namespace {

// A failure reported again within this time is the same failure: the host
// asks once more after listing the folder again, a file manager asks for a
// thumbnail twice. Only its first report is at error level.
constexpr auto kRepeatWindow = std::chrono::seconds(10);
constexpr std::size_t kRememberedReports = 128;

// Whether the same line of the same logger was reported within the window;
// notes it as reported now.
bool reportedJustBefore(const Logger& logger, const std::string& line) {
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> reported;
    const auto now = std::chrono::steady_clock::now();
    const std::string key = logger.category() + "\n" + line;
    std::lock_guard lock(mutex);
    if (reported.size() >= kRememberedReports) {
        std::erase_if(reported, [&](const auto& entry) { return now - entry.second >= kRepeatWindow; });
        if (reported.size() >= kRememberedReports) reported.clear();
    }
    auto [entry, added] = reported.try_emplace(key, now);
    const bool repeated = !added && now - entry->second < kRepeatWindow;
    if (!repeated) entry->second = now;
    return repeated;
}

}  // namespace

fp::Error reportFailure(const Logger& logger, std::string_view operation, std::string_view path,
                        std::exception_ptr error) {
    bool cancelled = false;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
        }
    }
    std::string line = std::string(operation) + " failed for " + std::string(path) + ": " + describeError(error);
    // One failure, one line: a server's reply text may hold line breaks.
    for (char& character : line) {
        if (static_cast<unsigned char>(character) < 0x20) character = ' ';
    }
    fp::Error mapped = extensionError(error);
    // A taken name is an answer the host settles (it takes its own earlier
    // item, waits for the name, or puts the file beside it) and says so, as
    // is a version conflict (it keeps both versions); so
    // is the removal of an item that is gone already (a removal of the
    // folder it was in took it along): that removal is done.
    const bool collision = mapped.isFilenameCollision() || mapped.isVersionConflict();
    const bool goneAlready =
        operation == "Delete" && mapped.is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::noSuchItem);
    if (cancelled || collision || goneAlready) {
        logger.info(line);
    } else if (reportedJustBefore(logger, line)) {
        logger.debug(line + " (again)");
    } else {
        logger.error(line);
    }
    return mapped;
}

}  // namespace nimbuscrate
