/*
 * Runs the configured command with a URL appended, returns without waiting for it, and reaps every
 * such child on one background thread. open() spawns the child, opens a pid file descriptor for
 * it, adds it to children_ under mutex_ and signals the eventfd. reap() then polls that eventfd
 * together with each child's pidfd, collects the children that have ended, and runs the failure
 * callbacks of those that did not exit with 0 once the lock is released. The destructor sets
 * stopping_, wakes the reaper, joins it, and then closes what is left.
 */
#include "platform/websession/UrlOpener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "platform/core/PlatformError.h"
#include "platform/log/Logger.h"

extern char** environ;

namespace nimbuscrate {

namespace {

// Calls pidfd_open through syscall(); on failure it gives -1 with errno set.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Adds 1 to the eventfd counter, retrying only while a signal interrupts the write; the reaper
// drains the counter each time it wakes.
void wake(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace

CommandUrlOpener::CommandUrlOpener(std::vector<std::string> command, std::string logCategory)
    : command_(std::move(command)), logger_("app.nimbuscrate.desktop", std::move(logCategory)) {
    if (command_.empty()) throw std::invalid_argument("CommandUrlOpener needs a command");
    // EFD_CLOEXEC keeps this descriptor out of the commands that posix_spawnp starts.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw posixError(errno, "eventfd");
    // The thread starts last, after wakeFd_ is valid, because reap() polls it at once.
    reaper_ = std::thread([this] { reap(); });
}

CommandUrlOpener::~CommandUrlOpener() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the lock makes the reaper see it at the top of its next pass,
        // before it polls again.
        stopping_ = true;
    }
    wake(wakeFd_);
    // Joining before the descriptors are closed means the reaper never polls a closed pidfd or
    // eventfd.
    reaper_.join();
    // Children still listed are reaped only if they have already ended; the rest keep running, and
    // their failure callbacks never run.
    for (const Child& child : children_) {
        int status = 0;
        ::waitpid(child.pid, &status, WNOHANG);
        ::close(child.pidfd);
    }
    ::close(wakeFd_);
}

bool CommandUrlOpener::open(const std::string& url, Failure failed) {
    // words owns the strings that argv points into, so it must stay alive until the spawn returns;
    // data() gives the non-const char* that argv needs.
    std::vector<std::string> words = command_;
    words.push_back(url);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attributes);
    // With an empty mask and every signal set to its default, signals blocked or handled in this
    // process do not carry over into the command.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number instead of setting errno, so result
    // itself goes to posixError.
    const int result = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        logger_.error("Cannot run " + command_.front() + ": " + posixError(result, "posix_spawnp").description());
        return false;
    }
    // A pid file descriptor lets the reaper wait for this child alone; the
    // child cannot be reaped before we open it, as only the reaper waits.
    const int pidfd = pidfdOpen(pid);
    // Without a pidfd the reaper cannot watch the child, so open() blocks here until the command
    // ends and returns its outcome directly; failed is never called.
    if (pidfd < 0) {
        // errno is saved first because waitpid may change it.
        const int error = errno;
        int status = 0;
        ::waitpid(pid, &status, 0);
        logger_.error("Cannot watch " + command_.front() + ": " + posixError(error, "pidfd_open").description());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    {
        std::lock_guard lock(mutex_);
        children_.push_back(Child{pid, pidfd, std::move(failed)});
    }
    // Wakes the reaper so it rebuilds its poll set with the new pidfd.
    wake(wakeFd_);
    return true;
}

void CommandUrlOpener::reap() {
    for (;;) {
        // The poll set is rebuilt on each pass; slot 0 is always the eventfd.
        std::vector<pollfd> watched{{wakeFd_, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            for (const Child& child : children_) watched.push_back({child.pidfd, POLLIN, 0});
        }
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            logger_.fault("The URL opener stops reaping: " + posixError(errno, "poll").description());
            return;
        }
        // Draining the counter lets the next poll block again.
        if (watched[0].revents != 0) {
            std::uint64_t count = 0;
            while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        std::vector<Failure> failures;
        {
            std::lock_guard lock(mutex_);
            for (auto it = children_.begin(); it != children_.end();) {
                int status = 0;
                // Only children that have ended are reaped; for the others WNOHANG returns 0 and
                // they stay listed.
                const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
                if (done != it->pid) {
                    ++it;
                    continue;
                }
                ::close(it->pidfd);
                if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                    logger_.error(command_.front() + " ended with status " +
                                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
                    if (it->failed) failures.push_back(std::move(it->failed));
                }
                it = children_.erase(it);
            }
        }
        // The callbacks run without the lock, so one of them may call open() again.
        for (Failure& failure : failures) failure();
    }
}

}  // namespace nimbuscrate
