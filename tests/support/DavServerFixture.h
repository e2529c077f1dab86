#pragma once

// A stock WebDAV server on 127.0.0.1 for the tests of the plain file-server
// client: Apache with mod_dav, or `rclone serve webdav` (both from Debian,
// installed by tools/setup). Such servers give no file ids, keep their own
// modification times and differ in which conditional headers they honour.
//
// Each server gets a free port, a private folder (its configuration, TLS
// certificate, logs and the root it serves), runs in the foreground in its
// own process group with its output in files, and is killed with its whole
// group when the object goes, however the test ended (and by the kernel
// when the test process dies first, unless the server changed its user).
// Nothing waits without a deadline: start() polls for at most kStartSeconds
// (for each of at most three ports).
//
// The server's certificate is signed by a CA of its own; trustedWith()
// writes a CA file that holds it and the local service's CA, for the
// development route (requests to 127.0.0.1 trust the route's CA file).

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/localservice/TlsIdentity.h"

extern char** environ;

namespace nimbuscrate::testing {

class DavServer {
public:
    enum class Kind { apache, rclone };
    static constexpr int kStartSeconds = 10;

    static const char* name(Kind kind) { return kind == Kind::apache ? "Apache" : "Rclone"; }

    // The server's program, or an empty path when it is not installed.
    static std::filesystem::path program(Kind kind) {
        const char* candidates[] = {kind == Kind::apache ? "/usr/sbin/apache2" : "/usr/bin/rclone",
                                    kind == Kind::apache ? "/usr/local/sbin/apache2" : "/usr/local/bin/rclone"};
        for (const char* candidate : candidates) {
            if (::access(candidate, X_OK) == 0) return candidate;
        }
        return {};
    }

    // Starts the server; throws std::runtime_error (with the end of its log)
    // when it is not installed or does not answer within kStartSeconds.
    explicit DavServer(Kind kind) : kind_(kind) {
        std::string pattern = (std::filesystem::temp_directory_path() / "nc-dav-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        home_ = pattern;
        try {
            start();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~DavServer() { stop(); }
    DavServer(const DavServer&) = delete;
    DavServer& operator=(const DavServer&) = delete;

    Kind kind() const { return kind_; }
    // The WebDAV root: https://127.0.0.1:<port>/dav
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dav"; }
    // The folder the server serves.
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& caFile() const { return caFile_; }
    // The server's request log (Apache: one line a request with the
    // conditional headers; rclone: its debug log).
    std::filesystem::path requestLog() const { return home_ / (kind_ == Kind::apache ? "access.log" : "server.log"); }
    std::string log() const { return readText(requestLog()) + readText(home_ / "error.log") + readText(home_ / "output.log"); }

    // A CA file (in the server's folder) that holds this server's CA and
    // the one at `otherCaFile`.
    std::filesystem::path trustedWith(const std::filesystem::path& otherCaFile) const {
        const auto bundle = home_ / "trusted-cas.pem";
        std::ofstream(bundle, std::ios::binary) << readText(otherCaFile) << "\n" << readText(caFile_);
        return bundle;
    }

private:
    static std::string readText(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("no free port on 127.0.0.1");
        }
        ::close(fd);
        return ntohs(address.sin_port);
    }

    void writeIdentity() {
        const auto identity = localservice::TlsIdentity::create({});
        caFile_ = identity.writeCaCertificate(home_);
        std::ofstream(home_ / "server.pem", std::ios::binary) << identity.serverCertificatePem;
        std::ofstream(home_ / "server.key", std::ios::binary) << identity.serverKeyPem;
        ::chmod((home_ / "server.key").c_str(), 0600);
    }

    // Apache run as root switches to an unprivileged user: it gets the
    // folders it writes.
    void handOver(const std::vector<std::filesystem::path>& folders) const {
        ::chmod(home_.c_str(), 0755);
        if (::geteuid() != 0) return;
        const passwd* user = ::getpwnam("nobody");
        if (!user) throw std::runtime_error("no user \"nobody\" for Apache to run as");
        for (const auto& folder : folders) {
            if (::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
        }
    }

    std::vector<std::string> apacheArguments() {
        const auto run = home_ / "run";
        std::filesystem::create_directories(run);
        handOver({root_, run});
        const std::string h = home_.string();
        std::ofstream config(home_ / "httpd.conf");
        config << "ServerRoot /usr/lib/apache2\n"
               << "ServerName 127.0.0.1\n"
               << "Listen 127.0.0.1:" << port_ << "\n"
               << "PidFile " << h << "/run/httpd.pid\n"
               << "DefaultRuntimeDir " << h << "/run\n"
               << "Mutex file:" << h << "/run default\n"
               << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "")
               << "LoadModule mpm_event_module modules/mod_mpm_event.so\n"
               << "LoadModule authz_core_module modules/mod_authz_core.so\n"
               << "LoadModule alias_module modules/mod_alias.so\n"
               << "LoadModule dav_module modules/mod_dav.so\n"
               << "LoadModule dav_fs_module modules/mod_dav_fs.so\n"
               << "LoadModule ssl_module modules/mod_ssl.so\n"
               << "ErrorLog " << h << "/error.log\n"
               << "LogLevel warn\n"
               << "LogFormat \"%{%T}t.%{msec_frac}t \\\"%r\\\" %>s Overwrite=%{Overwrite}i If=%{If}i "
                  "If-None-Match=%{If-None-Match}i If-Match=%{If-Match}i X-OC-MTIME=%{X-OC-MTIME}i\" dav\n"
               << "CustomLog " << h << "/access.log dav\n"
               << "DavLockDB " << h << "/run/davlock\n"
               << "SSLEngine on\n"
               << "SSLCertificateFile " << h << "/server.pem\n"
               << "SSLCertificateKeyFile " << h << "/server.key\n"
               << "Alias /dav " << root_.string() << "\n"
               << "<Directory " << root_.string() << ">\n"
               << "  Dav On\n"
               << "  Require all granted\n"
               << "</Directory>\n";
        return {program(Kind::apache).string(), "-X", "-f", (home_ / "httpd.conf").string()};
    }

    std::vector<std::string> rcloneArguments() {
        std::ofstream(home_ / "rclone.conf");  // private and empty: no remote of the user's
        return {program(Kind::rclone).string(),
                "serve",
                "webdav",
                root_.string(),
                "--addr",
                "127.0.0.1:" + std::to_string(port_),
                "--cert",
                (home_ / "server.pem").string(),
                "--key",
                (home_ / "server.key").string(),
                "--baseurl",
                "/dav",
                "--config",
                (home_ / "rclone.conf").string(),
                "--cache-dir",
                (home_ / "cache").string(),
                // What the tests put into the root directly is listed at once.
                "--dir-cache-time",
                "0s",
                "--log-file",
                (home_ / "server.log").string(),
                "-vv"};
    }

    void start() {
        if (program(kind_).empty()) {
            throw std::runtime_error(std::string(name(kind_)) + " (Debian package " +
                                     (kind_ == Kind::apache ? "apache2-bin" : "rclone") +
                                     ") is not installed: run bash tools/setup");
        }
        root_ = home_ / "root";
        std::filesystem::create_directories(root_);
        writeIdentity();
        // A port taken by another test between the look-up and the server's
        // bind makes the server exit: it starts again on another port.
        for (int attempt = 1;; ++attempt) {
            port_ = freePort();
            spawn(kind_ == Kind::apache ? apacheArguments() : rcloneArguments());
            if (awaitListening()) return;
            if (attempt == 3) throw std::runtime_error(std::string(name(kind_)) + " exited at start:\n" + log());
        }
    }

    // True once the server listens on its port; false when it exited.
    bool awaitListening() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
        while (!listensHere()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error(std::string(name(kind_)) + " did not listen within " +
                                         std::to_string(kStartSeconds) + " s:\n" + log());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Whether the listening socket on 127.0.0.1:<port> is the server's own
    // (not another test's server that took the port first).
    bool listensHere() const {
        char wanted[32];
        std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port_);
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::string inode;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
            if (local == wanted && state == "0A") inode = node;
        }
        if (inode.empty()) return false;
        const std::string socket = "socket:[" + inode + "]";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
            std::error_code unreadable;
            if (std::filesystem::read_symlink(entry.path(), unreadable).string() == socket) return true;
        }
        return false;
    }

    // In its own session (so its own process group), standard input from
    // /dev/null, its output to a file, no other descriptor of this process,
    // killed when the thread that started it ends (a test killed for its
    // time leaves no server behind). Only async-signal-safe calls between
    // fork and exec.
    void spawn(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const std::string output = (home_ / "output.log").string();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            pid_ = 0;
            throw std::runtime_error("fork failed");
        }
        if (pid_ > 0) return;
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }

    // SIGKILL to the whole group, then a bounded wait for the leader.
    void stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            pid_ = 0;
        }
        if (!home_.empty() && !std::getenv("NIMBUSCRATE_KEEP_DAV_SERVER")) {
            std::error_code ignored;
            std::filesystem::remove_all(home_, ignored);
        }
    }

    Kind kind_;
    std::filesystem::path home_;
    std::filesystem::path root_;
    std::filesystem::path caFile_;
    int port_ = 0;
    pid_t pid_ = 0;
};

}  // namespace nimbuscrate::testing
