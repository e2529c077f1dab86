#pragma once

#include <filesystem>
#include <system_error>

namespace nimbuscrate::fp::host {

// Creates `folder` and whatever of its parents is missing, each readable by
// its owner only (0700, whatever the umask): the folders the host keeps
// beside a drive hold names of files that were in encrypted folders.
// Folders that exist already are left as they are. `error` says why one
// could not be made (nothing is thrown).
void createPrivateFolders(const std::filesystem::path& folder, std::error_code& error);

}  // namespace nimbuscrate::fp::host
