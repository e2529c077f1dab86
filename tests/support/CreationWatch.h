#pragma once

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nimbuscrate::testing {

// Collects the names of the entries created in, or moved into, a folder
// while it lives (inotify), however briefly they stayed: a file written and
// renamed away within a millisecond still shows.
class CreationWatch {
public:
    explicit CreationWatch(const std::filesystem::path& folder) : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(descriptor_, 0);
        EXPECT_GE(inotify_add_watch(descriptor_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
    }
    ~CreationWatch() { ::close(descriptor_); }
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;

    // The names seen so far, in order.
    const std::vector<std::string>& names() {
        alignas(inotify_event) char buffer[16 * 1024];
        while (true) {
            const ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
            if (count <= 0) break;
            for (ssize_t at = 0; at < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                names_.push_back(event->len > 0 ? std::string(event->name) : std::string());
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names_;
    }

private:
    int descriptor_;
    std::vector<std::string> names_;
};

}  // namespace nimbuscrate::testing
