/*
 * Hands out one logger per concern of the extension, all under the same subsystem.
 */
#include "fileprovider/ExtensionLoggers.h"

namespace nimbuscrate {
namespace {
constexpr const char* kSubsystem = "app.nimbuscrate.fileprovider";
}

const Logger& enumerationLogger() {
    // A function-local static: built once, on the first call from any thread, and shared by every
    // later caller.
    static const Logger logger(kSubsystem, "enumeration");
    return logger;
}

const Logger& thumbnailsLogger() {
    static const Logger logger(kSubsystem, "thumbnails");
    return logger;
}

const Logger& evictionLogger() {
    static const Logger logger(kSubsystem, "eviction");
    return logger;
}

const Logger& contentsLogger() {
    static const Logger logger(kSubsystem, "contents");
    return logger;
}

const Logger& changesLogger() {
    static const Logger logger(kSubsystem, "changes");
    return logger;
}

}  // namespace nimbuscrate
