#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"

namespace nimbuscrate::testing {

// The threads of this process, as /proc lists them. A thread that has been
// joined can still be listed for a moment: the kernel wakes its joiner
// before it takes the ending thread off the list.
inline std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The names of this process's threads, as `top -H` shows them.
inline std::vector<std::string> threadNamesOfThisProcess() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

// Waits (bounded) until no more than `count` threads are listed: the ones
// joined have gone from the list by then, and any other thread left
// running keeps the count above. False when it stays above.
inline bool threadsBackTo(std::size_t count) {
    return eventually([&] { return threadsOfThisProcess() <= count; });
}

}  // namespace nimbuscrate::testing
