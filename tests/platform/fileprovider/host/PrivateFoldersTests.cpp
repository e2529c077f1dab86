// The folders the host keeps beside a drive are its owner's only, whatever
// the umask; folders that were there stay as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/fileprovider/host/PrivateFolders.h"

namespace nimbuscrate::fp::host {
namespace {

// Returns the permission bits plus setuid, setgid and sticky (mask 07777), so they compare
// directly with octal modes; a failed stat counts as a test failure.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class PrivateFoldersTest : public ::testing::Test {
protected:
    PrivateFoldersTest() {
        // The pid in the name keeps test processes running at the same time from sharing one base
        // folder.
        base_ = std::filesystem::temp_directory_path() / ("private-folders-" + std::to_string(::getpid()));
        std::filesystem::remove_all(base_);
        std::filesystem::create_directories(base_);
        std::filesystem::permissions(base_, std::filesystem::perms(0755));
        // Under a 022 umask new folders would get 0755, so any 0700 must come from
        // createPrivateFolders itself; the destructor restores the old mask.
        oldMask_ = ::umask(022);
    }
    ~PrivateFoldersTest() override {
        ::umask(oldMask_);
        std::filesystem::remove_all(base_);
    }
    std::filesystem::path base_;
    mode_t oldMask_ = 0;
};

TEST_F(PrivateFoldersTest, NewFoldersAre0700AndExistingOnesStay) {
    const auto kept = base_ / "Nimbuscrate (unsent files 2026-12-13 031318)" / "Private" / "Taxes";
    std::error_code error;
    createPrivateFolders(kept, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(modeOf(base_), 0755u);
    // Walks from the deepest folder up to base_ without including it, so all three new levels must
    // be 0700.
    for (auto folder = kept; folder != base_; folder = folder.parent_path()) EXPECT_EQ(modeOf(folder), 0700u) << folder;

    // Again over what exists: no failure, nothing changed.
    std::filesystem::permissions(kept, std::filesystem::perms(0750));
    createPrivateFolders(kept, error);
    EXPECT_FALSE(error) << error.message();
    // Still 0750: a second call leaves folders that already exist as they were.
    EXPECT_EQ(modeOf(kept), 0750u);
}

TEST_F(PrivateFoldersTest, AFileInThePathIsAnError) {
    const auto file = base_ / "a file";
    { std::FILE* made = std::fopen(file.c_str(), "w"); ASSERT_NE(made, nullptr); std::fclose(made); }
    std::error_code error;
    // A regular file where a folder is needed sets error, whether it is an ancestor or the target
    // itself.
    createPrivateFolders(file / "below", error);
    EXPECT_TRUE(error);
    createPrivateFolders(file, error);
    EXPECT_TRUE(error);
}

}  // namespace
}  // namespace nimbuscrate::fp::host
