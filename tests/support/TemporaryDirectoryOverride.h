#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbuscrate::testing {

// Points TMPDIR (and so std::filesystem::temp_directory_path) at a folder
// while it lives; the earlier value, or none, comes back after.
class TemporaryDirectoryOverride {
public:
    explicit TemporaryDirectoryOverride(const std::filesystem::path& directory) {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", directory.c_str(), 1);
    }
    ~TemporaryDirectoryOverride() {
        if (previous_) {
            ::setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TemporaryDirectoryOverride(const TemporaryDirectoryOverride&) = delete;
    TemporaryDirectoryOverride& operator=(const TemporaryDirectoryOverride&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace nimbuscrate::testing
