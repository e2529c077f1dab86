#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "platform/fileprovider/Error.h"
#include "platform/log/Logger.h"

namespace nimbuscrate {

// A create refused because the server already holds an item of that name in
// the folder (one the extension has not listed yet). Nothing was written;
// the local copy stays with the system.
class NameCollisionError : public std::runtime_error {
public:
    explicit NameCollisionError(const std::string& name)
        : std::runtime_error("An item named \"" + name + "\" already exists in this folder on the server."),
          name_(name) {}
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

// A change refused because the server's item is no longer the version the
// change was based on (a plain item's 412 on a conditional request, or a
// folder holding items this device never listed). Nothing was changed.
class VersionConflictError : public std::runtime_error {
public:
    explicit VersionConflictError(const std::string& path)
        : std::runtime_error("\"" + path + "\" changed on the server since this device last saw it.") {}
};

// The error handed to the system for a failure of an entry: a version
// conflict (VersionConflictError, or the encryption client's
// E2EEVersionConflict) is the platform's version-conflict error (with its
// description), so the host lists again and keeps both versions; a name collision
// is the platform's filename-collision error (-1001, with its description),
// so the system keeps the local item and reports the clash; a name the drive
// can never hold (InvalidItemNameError) is cannot-synchronize (-2005, with
// its description), which the system shows instead of retrying; every other
// failure goes through fileProviderError.
fp::Error extensionError(std::exception_ptr error);

// The localized description of a failure, for log lines.
std::string describeError(std::exception_ptr error);

// The one report of a failed entry: logs "<operation> failed for <path>:
// <the error's own text>" at error level, once per item and cause (a
// cancellation, which is no failure, at info level; the same failure of the
// same item again, until it fails for another cause, at debug level), and
// returns the error handed to the system (extensionError). `path` is the
// item's path in the drive, or its identifier when the item is not known.
// Data of the service that failed its checks is said to be that, with what
// was refused (a record's node, a URL's origin). Error texts name items,
// records and revisions, never contents, keys or tokens.
fp::Error reportFailure(const Logger& logger, std::string_view operation, std::string_view path,
                        std::exception_ptr error);

}  // namespace nimbuscrate
