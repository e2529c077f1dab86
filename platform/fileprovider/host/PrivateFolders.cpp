/*
 * Walks the path one part at a time, so "/a/b" tries "/", "/a", then "/a/b". Each missing folder
 * is made and set to 0700, an existing one is left alone, and any other failure stops at once with
 * its errno.
 */
#include "platform/fileprovider/host/PrivateFolders.h"

#include <sys/stat.h>

#include <cerrno>

namespace nimbuscrate::fp::host {

void createPrivateFolders(const std::filesystem::path& folder, std::error_code& error) {
    error.clear();
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0) {
            // The umask may have taken bits away, never added any; made
            // explicit all the same.
            if (::chmod(made.c_str(), 0700) != 0) {
                error = std::error_code(errno, std::generic_category());
                return;
            }
        } else if (errno != EEXIST) {
            error = std::error_code(errno, std::generic_category());
            return;
        }
    }
    // A file already at the path passed the loop as EEXIST; this reports it, while an error from
    // the check itself is kept.
    if (!std::filesystem::is_directory(folder, error) && !error) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
}

}  // namespace nimbuscrate::fp::host
