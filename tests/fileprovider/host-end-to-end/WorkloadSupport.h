#pragma once

// What the seeded randomized workloads on a mount share: their sizes from
// the environment, and a folder's tree as the file system or a fresh
// encryption client shows it, compared line by line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/encryption-client/E2EEClient.h"

namespace nimbuscrate::testing {

// A number from the environment, or `fallback` when unset.
inline int environmentNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// The seeds of a run: NIMBUSCRATE_WORKLOAD_SEEDS (a count, or "first-last"),
// else `fallback` (the same forms).
inline std::vector<unsigned> workloadSeeds(const char* fallback) {
    const char* value = std::getenv("NIMBUSCRATE_WORKLOAD_SEEDS");
    if (!value || !*value) value = fallback;
    const std::string text = value;
    const auto dash = text.find('-');
    unsigned first = 1;
    unsigned last = static_cast<unsigned>(std::max(1, std::atoi(value)));
    if (dash != std::string::npos) {
        first = static_cast<unsigned>(std::atoi(text.substr(0, dash).c_str()));
        last = static_cast<unsigned>(std::atoi(text.substr(dash + 1).c_str()));
    }
    std::vector<unsigned> seeds;
    for (unsigned seed = first; seed <= last; ++seed) seeds.push_back(seed);
    return seeds;
}

// What a folder holds, by path below it: "d" for a folder, "f" and the
// bytes for a file.
using Tree = std::map<std::string, std::string>;

inline std::string fileBytes(const std::filesystem::path& path, int& error) {
    const int descriptor = ::open(path.c_str(), O_RDONLY);
    if (descriptor < 0) {
        error = errno;
        return {};
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof(buffer));
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return bytes;
}

// The encrypted folder `name` at the top of the drive as `client` reads it
// from the service (files downloaded below `scratch`); a name listed twice
// is recorded as such.
inline Tree encryptedTreeOf(E2EEClient& client, const std::string& name, const std::filesystem::path& scratch) {
    Tree tree;
    std::optional<RemoteItem> top;
    for (const RemoteItem& item : client.listEncryptedChildren(RemoteItem::root(), {})) {
        if (item.name == name) top = item;
    }
    if (!top) {
        tree["(" + name + ")"] = "missing on the service";
        return tree;
    }
    std::vector<std::pair<RemoteItem, std::string>> folders{{*top, ""}};
    while (!folders.empty()) {
        const auto [folder, prefix] = folders.back();
        folders.pop_back();
        for (const RemoteItem& item : client.listEncryptedChildren(folder, {})) {
            const std::string relative = prefix.empty() ? item.name : prefix + "/" + item.name;
            if (tree.contains(relative)) tree[relative + " (twice)"] = "d";
            if (item.isDirectory) {
                tree[relative] = "d";
                folders.emplace_back(item, relative);
                continue;
            }
            const std::filesystem::path file = client.downloadEncryptedFile(item, scratch, {});
            int error = 0;
            const std::string bytes = fileBytes(file, error);
            tree[relative] = error ? "error " + std::string(std::strerror(error)) : "f" + bytes;
            std::filesystem::remove_all(file.parent_path());
        }
    }
    return tree;
}

// The folder's tree as the file system shows it; a failed listing or read
// is recorded under the path as "error <errno>".
inline Tree treeOf(const std::filesystem::path& top) {
    Tree tree;
    std::vector<std::filesystem::path> folders{top};
    while (!folders.empty()) {
        const std::filesystem::path folder = folders.back();
        folders.pop_back();
        std::error_code listed;
        std::filesystem::directory_iterator entries(folder, listed);
        if (listed) {
            tree[folder.lexically_relative(top).string() + " (listing)"] = "error " + listed.message();
            continue;
        }
        for (const auto& entry : entries) {
            const std::string relative = entry.path().lexically_relative(top).string();
            struct stat shown{};
            if (::lstat(entry.path().c_str(), &shown) != 0) {
                tree[relative] = "error " + std::string(std::strerror(errno));
            } else if (S_ISDIR(shown.st_mode)) {
                tree[relative] = "d";
                folders.push_back(entry.path());
            } else {
                int error = 0;
                const std::string bytes = fileBytes(entry.path(), error);
                tree[relative] = error ? "error " + std::string(std::strerror(error)) : "f" + bytes;
                if (!error && static_cast<std::size_t>(shown.st_size) != bytes.size()) {
                    tree[relative] = "size " + std::to_string(shown.st_size) + " but read " +
                                     std::to_string(bytes.size());
                }
            }
        }
    }
    return tree;
}

// The differences of two trees, one line each (contents by size and first difference).
inline std::string differences(const Tree& expected, const Tree& actual) {
    std::string text;
    const auto describe = [](const std::string& value) {
        if (value == "d") return std::string("folder");
        if (value.starts_with("f")) return "file of " + std::to_string(value.size() - 1) + " bytes";
        return value;
    };
    for (const auto& [path, value] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) {
            text += "  missing " + path + " (" + describe(value) + ")\n";
        } else if (found->second != value) {
            std::string where;
            if (value.starts_with("f") && found->second.starts_with("f")) {
                const auto mismatch = std::mismatch(value.begin(), value.end(), found->second.begin(),
                                                    found->second.end());
                where = ", first difference at byte " + std::to_string(mismatch.first - value.begin() - 1);
            }
            text += "  differs " + path + ": expected " + describe(value) + ", found " + describe(found->second) +
                    where + "\n";
        }
    }
    for (const auto& [path, value] : actual) {
        if (!expected.contains(path)) text += "  unexpected " + path + " (" + describe(value) + ")\n";
    }
    return text;
}

}  // namespace nimbuscrate::testing
