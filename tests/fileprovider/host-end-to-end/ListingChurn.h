#pragma once

// Files made and removed in a folder while another thread lists it, as
// `while :; do ls -l $d; done &` beside a program does: what the program
// and the lister meet that they should not.

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbuscrate::testing {

class ListingChurn {
public:
    // What went wrong, one line each (empty: nothing).
    std::vector<std::string> faults;
    int rounds = 0;    // rounds of the program done
    int listings = 0;  // listings the lister took

    // Up to `rounds` rounds (ending early at `budget`), each writing and
    // removing "j" (always the same name) and "u<round>" (a new name each
    // time): every create must succeed, and no listing or stat begun after
    // an unlink returned may show the name it removed.
    void filesBesideALister(const std::filesystem::path& folder, int rounds, std::chrono::milliseconds budget) {
        std::atomic<int> removedUpTo{-1};  // the last round whose "u" name is gone
        std::atomic<bool> stop{false};
        auto lister = std::async(std::launch::async, [&] { listUntil(folder, stop, removedUpTo); });
        const std::string bytes(8720, 'b');
        const auto end = std::chrono::steady_clock::now() + budget;
        for (int round = 0; round < rounds && std::chrono::steady_clock::now() < end; ++round) {
            for (const std::string& name : {std::string("j"), "u" + std::to_string(round)}) {
                const auto path = folder / name;
                const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (file < 0) {
                    note("create of " + name + " in round " + std::to_string(round) + ": " + std::strerror(errno));
                    continue;
                }
                if (::write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
                    note("write of " + name + ": " + std::strerror(errno));
                }
                ::close(file);
                if (::unlink(path.c_str()) != 0) note("unlink of " + name + ": " + std::strerror(errno));
            }
            removedUpTo = round;
            this->rounds = round + 1;
        }
        stop = true;
        lister.wait();
    }

    // Up to `commits` SQLite commits in the default (rollback journal) mode,
    // ending early at `budget`: each makes and removes the journal, and none may fail.
    void commitsBesideALister(const std::filesystem::path& folder, int commits, std::chrono::milliseconds budget) {
        std::atomic<int> removedUpTo{-1};
        std::atomic<bool> stop{false};
        auto lister = std::async(std::launch::async, [&] { listUntil(folder, stop, removedUpTo); });
        sqlite3* database = nullptr;
        const auto path = folder / "churn.sqlite";
        if (sqlite3_open(path.c_str(), &database) != SQLITE_OK) {
            note(std::string("open of the database: ") + sqlite3_errmsg(database));
        } else {
            sqlite3_busy_timeout(database, 2000);
            run(database, "CREATE TABLE IF NOT EXISTS t (n INTEGER, text TEXT)");
            const auto end = std::chrono::steady_clock::now() + budget;
            for (int commit = 0; commit < commits && std::chrono::steady_clock::now() < end; ++commit) {
                run(database, "BEGIN; INSERT INTO t VALUES (" + std::to_string(commit) +
                                  ", hex(randomblob(600))); COMMIT;");
                rounds = commit + 1;
            }
        }
        sqlite3_close(database);
        stop = true;
        lister.wait();
    }

    // The faults, for a failure message.
    std::string report() const {
        std::string text = std::to_string(rounds) + " rounds, " + std::to_string(listings) + " listings\n";
        for (const auto& fault : faults) text += fault + "\n";
        return text;
    }

private:
    void note(const std::string& fault) {
        std::lock_guard lock(mutex_);
        if (faults.size() < 20) faults.push_back(fault);
    }

    void run(sqlite3* database, const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            note("commit " + std::to_string(rounds) + ": " + (message ? message : "?"));
            sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        sqlite3_free(message);
    }

    // Lists the folder and stats what it shows, about every millisecond.
    void listUntil(const std::filesystem::path& folder, const std::atomic<bool>& stop,
                   const std::atomic<int>& removedUpTo) {
        while (!stop) {
            const int gone = removedUpTo;  // every "u" name up to this round was removed before the listing
            DIR* listing = ::opendir(folder.c_str());
            if (!listing) {
                note(std::string("opendir: ") + std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name.size() < 2 || name[0] != 'u') continue;
                const int round = std::atoi(name.c_str() + 1);
                if (round <= gone) note("listed " + name + " after its unlink");
                struct stat attributes{};
                if (::fstatat(::dirfd(listing), name.c_str(), &attributes, 0) == 0 && round <= gone) {
                    note("stat of " + name + " succeeded after its unlink");
                }
            }
            ::closedir(listing);
            ++listings;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::mutex mutex_;
};

}  // namespace nimbuscrate::testing
