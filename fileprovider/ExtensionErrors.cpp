#include "fileprovider/ExtensionErrors.h"

#include <cstdint>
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
    } catch (const E2EEError& e2ee) {
        // What the service sent failed its checks: the log says so, and what
        // was refused; the passphrase text is the unlock's, where the user's
        // own key is what failed.
        const std::string detail = e2ee.detail().empty() ? std::string() : " (" + e2ee.detail() + ")";
        if (e2ee.kind() == E2EEError::Case::invalid) {
            return "The service sent data that failed verification" + detail + ".";
        }
        return e2ee.errorDescription() + detail;
    } catch (const fp::ErrorException& platform) {
        return platform.error().localizedDescription();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

namespace {

// The same failure of the same item (the host asks once more after listing
// the folder again, a file manager asks for a thumbnail twice) is reported
// at error level once, until that item fails for another cause; what is
// remembered is bounded.
constexpr std::size_t kRememberedItems = 1024;

// Whether `cause` is what the item (the logger's category, the operation
// and the path) last failed with; notes it as the item's cause.
bool reportedBefore(const Logger& logger, std::string_view operation, std::string_view path, const std::string& cause) {
    static std::mutex mutex;
    static std::map<std::string, std::pair<std::string, std::uint64_t>> causes;  // item: cause, when (a count)
    static std::uint64_t reports = 0;
    const std::string item = logger.category() + "\n" + std::string(operation) + "\n" + std::string(path);
    std::lock_guard lock(mutex);
    ++reports;
    auto [entry, added] = causes.try_emplace(item, cause, reports);
    const bool repeated = !added && entry->second.first == cause;
    entry->second = {cause, reports};
    if (causes.size() > kRememberedItems) {
        // The item that failed longest ago is forgotten.
        auto oldest = causes.begin();
        for (auto it = causes.begin(); it != causes.end(); ++it) {
            if (it->second.second < oldest->second.second) oldest = it;
        }
        causes.erase(oldest);
    }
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
    const std::string cause = describeError(error);
    std::string line = std::string(operation) + " failed for " + std::string(path) + ": " + cause;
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
    } else if (reportedBefore(logger, operation, path, line)) {
        logger.debug(line + " (again)");
    } else {
        logger.error(line);
    }
    return mapped;
}

}  // namespace nimbuscrate
