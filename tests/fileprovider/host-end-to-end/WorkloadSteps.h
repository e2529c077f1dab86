#pragma once

// The steps of the single-device workloads: a seeded random mix of creates,
// writes, truncations, renames (over a file now and then), removals, folders
// made and removed, and reads, chosen from what a reference folder holds and
// made alike below any folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/fileprovider/host-end-to-end/HostEndToEndFixture.h"
#include "tests/fileprovider/host-end-to-end/WorkloadSupport.h"

namespace nimbuscrate::testing {

// One step of the workload, made the same way in both folders.
struct Step {
    enum class Kind { create, write, truncate, rename, unlink, mkdir, rmdir, read } kind;
    std::string path;
    std::string target;  // rename's new path
    std::int64_t offset = 0;
    std::int64_t size = 0;
    unsigned data = 0;  // seed of the bytes written

    std::string text() const {
        static const char* names[] = {"create", "write", "truncate", "rename", "unlink", "mkdir", "rmdir", "read"};
        std::string line = std::string(names[static_cast<int>(kind)]) + " " + path;
        if (kind == Kind::rename) line += " -> " + target;
        if (kind == Kind::create || kind == Kind::write) line += " " + std::to_string(size) + " bytes";
        if (kind == Kind::write) line += " at " + std::to_string(offset);
        if (kind == Kind::truncate) line += " to " + std::to_string(size);
        return line;
    }
};

// Makes the step below `top`: 0, or the errno of the call that failed.
// A read hands back what it read.
inline int apply(const Step& step, const std::filesystem::path& top, std::string* read = nullptr) {
    const std::filesystem::path path = top / step.path;
    const auto result = [](int status) { return status == 0 ? 0 : errno; };
    switch (step.kind) {
    case Step::Kind::create:
    case Step::Kind::write: {
        const int flags = step.kind == Step::Kind::create ? O_WRONLY | O_CREAT | O_EXCL : O_WRONLY;
        const int descriptor = ::open(path.c_str(), flags, 0644);
        if (descriptor < 0) return errno;
        const std::string bytes = randomBytes(static_cast<std::size_t>(step.size), step.data);
        std::size_t done = 0;
        int error = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = ::pwrite(descriptor, bytes.data() + done, bytes.size() - done,
                                           static_cast<off_t>(step.offset + static_cast<std::int64_t>(done)));
            if (wrote <= 0) {
                error = errno;
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        if (::close(descriptor) != 0 && !error) error = errno;
        return error;
    }
    case Step::Kind::truncate:
        return result(::truncate(path.c_str(), static_cast<off_t>(step.size)));
    case Step::Kind::rename:
        return result(::rename(path.c_str(), (top / step.target).c_str()));
    case Step::Kind::unlink:
        return result(::unlink(path.c_str()));
    case Step::Kind::mkdir:
        return result(::mkdir(path.c_str(), 0755));
    case Step::Kind::rmdir:
        return result(::rmdir(path.c_str()));
    case Step::Kind::read: {
        int error = 0;
        std::string bytes = fileBytes(path, error);
        if (read) *read = std::move(bytes);
        return error;
    }
    }
    return EINVAL;
}

// Chooses the next step from what the reference folder holds now.
class StepChooser {
public:
    explicit StepChooser(unsigned seed) : random_(seed) {}

    Step next(const std::filesystem::path& reference) {
        std::vector<std::string> files;
        std::vector<std::string> folders{""};
        std::vector<std::string> emptyFolders;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(reference)) {
            const std::string relative = entry.path().lexically_relative(reference).string();
            if (entry.is_directory()) {
                folders.push_back(relative);
                if (std::filesystem::is_empty(entry.path())) emptyFolders.push_back(relative);
            } else {
                files.push_back(relative);
            }
        }
        const auto pick = [&](const std::vector<std::string>& from) {
            return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
        };
        const auto newName = [&](const std::string& folder, const char* prefix) {
            const std::string name = prefix + std::to_string(counter_++);
            return folder.empty() ? name : folder + "/" + name;
        };
        Step step{};
        step.data = static_cast<unsigned>(random_());
        const int roll = std::uniform_int_distribution<int>(0, 99)(random_);
        if (files.empty() || roll < 22) {
            if (folders.size() < 6 && roll % 3 == 0) {
                step.kind = Step::Kind::mkdir;
                step.path = newName(pick(folders), "d");
                return step;
            }
            step.kind = Step::Kind::create;
            step.path = newName(pick(folders), "f");
            step.size = pickSize();
            return step;
        }
        const std::string file = pick(files);
        const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(reference / file));
        if (roll < 42) {
            step.kind = Step::Kind::write;
            step.path = file;
            step.offset = std::uniform_int_distribution<std::int64_t>(0, size + 2048)(random_);
            step.size = std::uniform_int_distribution<std::int64_t>(1, 20'000)(random_);
            return step;
        }
        if (roll < 52) {
            step.kind = Step::Kind::truncate;
            step.path = file;
            step.size = std::uniform_int_distribution<std::int64_t>(0, size * 2 + 100)(random_);
            return step;
        }
        if (roll < 66) {
            step.kind = Step::Kind::rename;
            // A file, or now and then a folder (never into itself).
            const bool folder = folders.size() > 1 && roll % 3 == 0;
            step.path = folder ? pick(std::vector<std::string>(folders.begin() + 1, folders.end())) : file;
            std::vector<std::string> targets;
            for (const std::string& candidate : folders) {
                if (!folder || (candidate != step.path && !candidate.starts_with(step.path + "/"))) {
                    targets.push_back(candidate);
                }
            }
            // A file sometimes replaces another one.
            if (!folder && files.size() > 1 && roll % 4 == 0) {
                step.target = pick(files);
                if (step.target != step.path) return step;
            }
            step.target = newName(pick(targets), folder ? "d" : "f");
            return step;
        }
        if (roll < 76) {
            step.kind = Step::Kind::unlink;
            step.path = file;
            return step;
        }
        if (roll < 84) {
            if (emptyFolders.empty()) {
                step.kind = Step::Kind::mkdir;
                step.path = newName(pick(folders), "d");
            } else {
                step.kind = Step::Kind::rmdir;
                step.path = pick(emptyFolders);
            }
            return step;
        }
        step.kind = Step::Kind::read;
        step.path = file;
        return step;
    }

    // Whether the daemon is killed after this step.
    bool killNow(int every) { return every > 0 && std::uniform_int_distribution<int>(1, every)(random_) == 1; }

private:
    std::int64_t pickSize() {
        static const std::int64_t sizes[] = {0, 1, 4096, 65536, 65537};
        const int roll = std::uniform_int_distribution<int>(0, 9)(random_);
        if (roll < 5) return sizes[roll];
        return std::uniform_int_distribution<std::int64_t>(2, 80'000)(random_);
    }

    std::mt19937 random_;
    int counter_ = 0;
};

// What a run of steps did: its history (one line a step, and the kills),
// and how many times the daemon was killed.
struct StepRun {
    std::string history;
    int kills = 0;
};

// Makes `steps` steps that `chooser` picks alike in `reference` and in
// `mounted`: each call must end and read as in the reference, and after
// each step (and the kill `chooser` may call for, made by
// `killAndRestart`) the trees must be the same. A failure says the history
// and `diagnostics()`; the caller checks HasFatalFailure().
inline void runSteps(StepChooser& chooser, int steps, int killEvery, const std::filesystem::path& reference,
                     const std::filesystem::path& mounted, const std::function<void()>& killAndRestart,
                     const std::function<std::string()>& diagnostics, StepRun& run) {
    for (int index = 0; index < steps; ++index) {
        const Step step = chooser.next(reference);
        run.history += std::to_string(index) + ": " + step.text() + "\n";
        std::string expectedRead;
        std::string mountedRead;
        const int expected = apply(step, reference, &expectedRead);
        const int got = apply(step, mounted, &mountedRead);
        ASSERT_EQ(got, expected) << step.text() << ": " << std::strerror(got) << "\n" << run.history << diagnostics();
        ASSERT_EQ(mountedRead, expectedRead) << step.text() << "\n" << run.history;
        if (chooser.killNow(killEvery)) {
            run.history += "  (daemon killed and started again)\n";
            ++run.kills;
            killAndRestart();
            if (::testing::Test::HasFatalFailure()) return;
        }
        const std::string differ = differences(treeOf(reference), treeOf(mounted));
        ASSERT_EQ(differ, "") << "after " << step.text() << "\n" << run.history << diagnostics();
    }
}

}  // namespace nimbuscrate::testing
