#pragma once

// Running the project's programs from tests: in an environment of their own,
// their standard error kept in a log.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace nimbuscrate::testing {

// This process's environment with HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR
// under `root` ("home", "xdg", "run").
inline std::vector<std::string> environmentUnder(const std::filesystem::path& root) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // Replaced below: the first of two equal names would win.
        if (variable.starts_with("HOME=") || variable.starts_with("XDG_DATA_HOME=") ||
            variable.starts_with("XDG_RUNTIME_DIR=")) {
            continue;
        }
        variables.push_back(variable);
    }
    variables.push_back("HOME=" + (root / "home").string());
    variables.push_back("XDG_DATA_HOME=" + (root / "xdg").string());
    variables.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    return variables;
}

// Runs `arguments` (the first a program's path) with exactly `variables` as
// its environment, its standard error added to `log` unless that is empty:
// its exit status (-1 when it did not exit), or with !wait its process id.
inline int runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& variables,
                      const std::string& log, bool wait) {
    // Everything the child needs is made before the fork: between fork and
    // exec it may only make system calls (another thread of this process may
    // hold the allocator's lock at the fork).
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!log.empty()) {
            const int descriptor = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (descriptor >= 0) ::dup2(descriptor, STDERR_FILENO);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (!wait) return child;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nimbuscrate::testing
