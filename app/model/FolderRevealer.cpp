/*
 * Shows a folder in the desktop's file manager by running a D-Bus command on a worker, and falls
 * back to the URL opener when that command does not exit with 0. reveal builds the folder's file
 * URI, appends it and an empty startup id to the configured command, and submits one job to the
 * pool. runCommand spawns the command and waits for it. The failure callback runs from inside that
 * job or, when the pool refuses the job, on the caller's thread before reveal returns.
 */
#include "app/model/FolderRevealer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/log/Logger.h"
#include "platform/tasks/TaskPool.h"
#include "platform/websession/UrlOpener.h"

// Handed to posix_spawnp so the child gets the app's environment unchanged.
extern char** environ;

namespace nimbuscrate {

namespace {

const Logger& revealLogger() {
    static const Logger logger("app.nimbuscrate.desktop", "app");
    return logger;
}

// Runs the command without a shell (looked up on PATH), standard input and
// output from and to /dev/null; its exit status, or -1 when it could not run
// or did not exit.
int runCommand(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    // The argument array wants char*, but the strings are never written; `command` outlives both
    // the spawn and the wait.
    for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and output go to /dev/null so that the reply --print-reply prints never reaches the
    // app's own output; standard error is still inherited.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;

    int status = 0;
    // A signal can interrupt the wait; only that case is retried, and any other error counts as
    // not run.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal has no exit status and reports -1, the same as a spawn failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

DesktopFolderRevealer::DesktopFolderRevealer(TaskPool& workers, UrlOpener& fallback,
                                             std::vector<std::string> showItems)
    : workers_(workers), fallback_(fallback), showItems_(std::move(showItems)) {}

std::vector<std::string> DesktopFolderRevealer::defaultShowItemsCommand() {
    return {"dbus-send",
            "--session",
            "--print-reply",
            "--dest=org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1.ShowItems"};
}

std::string DesktopFolderRevealer::fileURI(const std::filesystem::path& folder) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : std::filesystem::absolute(folder).string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            // High nibble, then low nibble; c is unsigned, so both index 0 to 15.
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        }
    }
    return uri;
}

void DesktopFolderRevealer::reveal(const std::filesystem::path& folder, Failure failed) {
    const std::string uri = fileURI(folder);
    std::vector<std::string> command = showItems_;
    // dbus-send splits array items at commas: a URI with one (encoded above
    // as %2C) never carries a bare comma.
    command.push_back("array:string:" + uri);
    command.push_back("string:");
    UrlOpener* fallback = &fallback_;
    // Everything is captured by value, so the queued job never touches this object; the opener it
    // points at must outlive the job.
    const bool accepted = workers_.submit([command, uri, fallback, failed](std::stop_token) {
        if (runCommand(command) == 0) return;
        revealLogger().notice("The file manager did not take " + uri + "; opening the folder instead");
        const auto openFailed = [uri, failed] {
            revealLogger().error("Could not open " + uri);
            if (failed) failed();
        };
        // false means the opening never started, so the failure is reported here; once opening has
        // started, openFailed reports a later failure.
        if (!fallback->open(uri, openFailed)) {
            revealLogger().error("Could not start opening " + uri);
            if (failed) failed();
        }
    });
    // A refused job never ran, so the failure is reported at once, on the caller's thread.
    if (!accepted) {
        revealLogger().error("Could not show " + uri + ": the app is stopping");
        if (failed) failed();
    }
}

}  // namespace nimbuscrate
