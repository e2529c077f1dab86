/*
 * Runs the per-user host: it keeps the list of registered domains on disk, mounts each one, and
 * serves a Unix socket where each line is one JSON request and each reply is one JSON line.
 * `start` claims the socket in private folders, loads the registry, mounts the domains and starts
 * the accept thread. That thread polls the listener and a wake pipe, and gives each connection
 * from the same user its own serving thread, which splits lines, parses them and passes them to
 * `handle`. Replies may come later from other threads through `Connection::send`. A finished
 * connection writes to the wake pipe so the accept loop can join it, and `stop` undoes everything
 * in reverse order. `changeMutex_` lets only one add or remove run at a time, `mutex_` guards the
 * registry list and the mounts, and `connectionsMutex_` guards the connection list.
 */
#include "platform/fileprovider/host/HostDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "platform/core/AtomicFile.h"
#include "platform/core/PlatformError.h"
#include "platform/fileprovider/host/ControlProtocol.h"
#include "platform/fileprovider/host/DaemonManager.h"
#include "platform/fileprovider/host/ItemCoding.h"
#include "platform/log/Logger.h"
#include "platform/tasks/ThreadName.h"

namespace nimbuscrate::fp::host {
namespace {

// A function-local static, so it is built once, on first use, even when several threads log at the
// same moment.
const Logger& logger() {
    static const Logger instance("app.nimbuscrate.fileprovider", "host");
    return instance;
}

// Used both when an identifier is not registered and when it is registered but has no live mount.
Error noSuchDomain(const std::string& identifier) {
    return Error::fileProvider(FileProviderErrorCode::noSuchItem, "No domain \"" + identifier + "\" is registered.");
}

// The shape of every failed reply; `id` is null when the request's own id could not be read.
nlohmann::json failure(const nlohmann::json& id, const Error& error) {
    return {{"id", id}, {"ok", false}, {"error", toJSON(error)}};
}

nlohmann::json success(const nlohmann::json& id) { return {{"id", id}, {"ok", true}}; }

// The path and its terminating NUL must fit in `sun_path`: on Linux, where it holds 108 bytes, a
// path of 108 characters is refused. The zeroed struct supplies the terminator that `strncpy`
// leaves out.
sockaddr_un socketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("The socket path is too long: " + path.string());
    }
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A successful connect means a live host is listening; a refused connect means the socket file is
// left over from a host that ended. It throws if the path is too long.
bool someoneAnswers(const std::filesystem::path& path) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    auto address = socketAddress(path);
    bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return answered;
}

// Loops because `send` may write only part of the text, and retries on EINTR. `MSG_NOSIGNAL` turns
// a closed peer into an EPIPE error instead of SIGPIPE; a zero or failed send returns false.
bool writeAll(int descriptor, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(descriptor, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Makes sure a folder is a real folder of this user, closed to others
// (created 0700 when missing): the socket lives there.
void ensurePrivateFolder(const std::filesystem::path& path) {
    // EEXIST is accepted, and the folder is then checked with `lstat`, so a symlink put in its
    // place fails `S_ISDIR` and is refused rather than followed.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw posixError(errno, "mkdir " + path.string());
    struct stat attributes{};
    if (::lstat(path.c_str(), &attributes) != 0) throw posixError(errno, "stat " + path.string());
    if (!S_ISDIR(attributes.st_mode) || attributes.st_uid != ::geteuid()) {
        throw std::runtime_error("Refusing " + path.string() + ": it is not a folder of this user.");
    }
    // It only changes the mode when group or other bits are set: 0755 & 0077 = 0055, so it becomes
    // 0700.
    if ((attributes.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        throw posixError(errno, "chmod " + path.string());
    }
}

}  // namespace

// Shared by its serving thread, by `stop`, and by reply callbacks that can outlive the request.
// `writeMutex` guards the descriptor's writes and both flags.
struct HostDaemon::Connection {
    int descriptor = -1;
    std::mutex writeMutex;
    bool closed = false;    // nothing more is sent
    bool released = false;  // the descriptor is closed
    std::atomic<bool> finished{false};  // its thread is done serving and may be joined

    // The whole line is written under the lock, so replies from different threads never
    // interleave. After one failed write the connection counts as closed and later replies are
    // dropped.
    void send(const nlohmann::json& reply) {
        std::string line = reply.dump() + "\n";
        std::lock_guard lock(writeMutex);
        if (closed) return;
        if (!writeAll(descriptor, line)) closed = true;
    }
};

// Every mount is given this factory, so a host without one is refused at once.
HostDaemon::HostDaemon(Options options) : options_(std::move(options)), tasks_(options_.threads, "fp-tasks") {
    if (!options_.factory) throw std::invalid_argument("the host needs an extension factory");
}

// `stop` returns at once when the host never started.
HostDaemon::~HostDaemon() { stop(); }

std::filesystem::path HostDaemon::socketPath() const { return controlSocketPath(options_.runtimeDirectory); }

std::filesystem::path HostDaemon::registryPath() const { return options_.dataDirectory / "domains.json"; }

// Called with `mutex_` held. A missing file gives an empty list, and entries with an invalid
// identifier or display name are skipped. A parse error partway keeps the entries already read.
void HostDaemon::loadRegistry() {
    registered_.clear();
    std::ifstream in(registryPath());
    if (!in) return;
    try {
        auto json = nlohmann::json::parse(in);
        for (const auto& entry : json.at("domains")) {
            auto domain = domainFromJSON(entry);
            if (isValidDomainIdentifier(domain.identifier) && isValidDisplayName(domain.displayName)) {
                registered_.push_back(domain);
            }
        }
    } catch (const std::exception& error) {
        // Kept as it is on disk until the next change rewrites it.
        logger().error(std::string("Unreadable domain registrations: ") + error.what());
    }
}

// Callers hold `mutex_`. Writing to a `.tmp` file and renaming it over the registry means a reader
// sees either the old list or the new one. It throws on failure, and the `.tmp` file may be left
// behind.
void HostDaemon::saveRegistry() {
    nlohmann::json json = {{"domains", nlohmann::json::array()}};
    for (const auto& domain : registered_) json["domains"].push_back(toJSON(domain));
    std::filesystem::create_directories(options_.dataDirectory);
    auto temporary = registryPath();
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << json.dump(2) << "\n";
        out.flush();
        // Checked after the flush, so a failed write is seen before the rename replaces the good
        // file.
        if (!out) throw std::runtime_error("Could not write " + temporary.string());
    }
    std::filesystem::rename(temporary, registryPath());
}

// The mount shows up as home/displayName, and its state lives under data/domains/identifier.
// Without an injected clock it uses the daemon's own. The manager factory builds a `DaemonManager`
// bound to this daemon and this domain each time the mount calls it.
std::shared_ptr<DomainMount> HostDaemon::makeMount(const Domain& domain) {
    DomainMount::Options mountOptions;
    mountOptions.domain = domain;
    mountOptions.mountpoint = options_.home / domain.displayName;
    mountOptions.stateDirectory = options_.dataDirectory / "domains" / domain.identifier;
    mountOptions.factory = options_.factory;
    mountOptions.tasks = &tasks_;
    mountOptions.answers = &answers_;
    mountOptions.clock = options_.clock ? options_.clock : &clock_;
    mountOptions.staleAfterSeconds = options_.staleAfterSeconds;
    mountOptions.parkedRetrySeconds = options_.parkedRetrySeconds;
    mountOptions.parkedRetryCapSeconds = options_.parkedRetryCapSeconds;
    mountOptions.beforeOperation = options_.beforeOperation;
    mountOptions.whileRecording = options_.whileRecording;
    // The extension's manager speaks to this daemon in process.
    mountOptions.manager = [this, domain] { return std::make_shared<DaemonManager>(*this, domain, tasks_, answers_); };
    return std::make_shared<DomainMount>(mountOptions);
}

// Calling it again while started does nothing. The socket is claimed before any mount, so a second
// host fails before it touches a domain.
void HostDaemon::start() {
    if (started_) return;
    std::filesystem::create_directories(options_.dataDirectory);
    ::chmod(options_.dataDirectory.c_str(), 0700);

    // The socket first: a second host for the same user stops here.
    auto path = socketPath();
    // Only the parent is created with default modes; the runtime folder and the socket's folder
    // are then made private.
    std::filesystem::create_directories(options_.runtimeDirectory.parent_path());
    ensurePrivateFolder(options_.runtimeDirectory);
    ensurePrivateFolder(path.parent_path());
    // `symlink_status` counts a dangling symlink or a stale socket file as present. It is removed
    // only when nothing answers on it.
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
        if (someoneAnswers(path)) throw std::runtime_error("Another host already serves " + path.string());
        std::filesystem::remove(path);
    }
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw posixError(errno, "socket");
    auto address = socketAddress(path);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0) {
        // errno is saved before `close` can overwrite it.
        int error = errno;
        ::close(listener_);
        listener_ = -1;
        throw posixError(error, "bind " + path.string());
    }
    ::chmod(path.c_str(), 0600);
    // Neither end blocks: the accept thread drains it, and a wake-up that
    // finds it full is not needed (it is readable already).
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw posixError(errno, "pipe");
    // Reset so that a host stopped earlier can start again.
    stopping_ = false;

    {
        std::lock_guard lock(mutex_);
        // `loadRegistry` needs `mutex_` held.
        loadRegistry();
    }
    // `domains()` returns a copy, so the mounting below runs without `mutex_`. A domain that fails
    // to mount stays registered and is left out of `mounts_`.
    for (const auto& domain : domains()) {
        auto mount = makeMount(domain);
        try {
            mount->mount();
            std::lock_guard lock(mutex_);
            mounts_[domain.identifier] = std::move(mount);
        } catch (const std::exception& error) {
            // It stays registered; the next start tries again.
            logger().error("Could not mount " + domain.identifier + ": " + error.what());
        }
    }
    // Set before the accept thread runs, so `stop` from here on tears it down.
    started_ = true;
    acceptThread_ = std::thread([this] {
        nameThisThread("fp-accept");
        acceptLoop();
    });
}

// First the accept thread is woken and joined, so no new connection arrives. Then each open
// connection is shut down, which makes its blocked `recv` return and its thread end. After that
// the mounts are unmounted and the task pools drained.
void HostDaemon::stop() {
    if (!started_) return;
    started_ = false;
    stopping_ = true;
    char wake = 1;
    (void)!::write(wakePipe_[1], &wake, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    // No connection comes any more: end those still served and join them all.
    std::list<ConnectionThread> connections;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto& entry : connections_) {
            // Checking `released` under `writeMutex` means a descriptor that `serve` has already
            // closed, and whose number may be reused, is never shut down.
            std::lock_guard guard(entry.connection->writeMutex);
            if (!entry.connection->released) ::shutdown(entry.connection->descriptor, SHUT_RDWR);
        }
        connections.swap(connections_);
    }
    // Joined after the list has been swapped out and the lock released.
    for (auto& entry : connections) entry.thread.join();
    connections.clear();
    // The mounts are taken out under `mutex_` and unmounted without it.
    std::map<std::string, std::shared_ptr<DomainMount>> mounts;
    {
        std::lock_guard lock(mutex_);
        mounts.swap(mounts_);
    }
    for (auto& [identifier, mount] : mounts) mount->unmount();
    mounts.clear();
    tasks_.waitIdle();
    // The answers the mounts gave on their way out (they may hold the last
    // reference to a mount, which then goes there).
    answers_.waitIdle();
    ::close(listener_);
    listener_ = -1;
    std::error_code ignored;
    // The socket file is removed, so the next start finds no stale file to probe.
    std::filesystem::remove(socketPath(), ignored);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
}

std::vector<Domain> HostDaemon::domains() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

// The pointer is not owned: the mount can be released once `removeDomain` or `stop` takes it out
// of `mounts_`.
DomainMount* HostDaemon::mountFor(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    auto found = mounts_.find(identifier);
    return found == mounts_.end() ? nullptr : found->second.get();
}

// Both names are checked before anything changes. Adding a domain that is already mounted succeeds
// and changes nothing. A registered domain that failed to mount is mounted again and its entry
// replaced. A different domain with the same display name gives filenameCollision.
std::optional<Error> HostDaemon::addDomain(const Domain& domain) {
    if (!isValidDomainIdentifier(domain.identifier)) return channelError("Invalid domain identifier.");
    if (!isValidDisplayName(domain.displayName)) return channelError("Invalid display name.");
    std::lock_guard change(changeMutex_);
    {
        std::lock_guard lock(mutex_);
        // The scan stops at the entry with the same identifier, so display names are compared only
        // with the entries before it.
        for (const auto& known : registered_) {
            if (known.identifier == domain.identifier) {
                if (mounts_.count(domain.identifier)) return std::nullopt;  // already there
                break;
            }
            if (known.displayName == domain.displayName) {
                return Error::fileProvider(FileProviderErrorCode::filenameCollision,
                                           "Another domain is shown as \"" + domain.displayName + "\".");
            }
        }
    }
    // Mounting runs without `mutex_`, so lookups and replies go on meanwhile; `changeMutex_` keeps
    // other adds and removes out.
    auto mount = makeMount(domain);
    try {
        mount->mount();
    } catch (const std::exception& error) {
        return channelError(error.what());
    }
    std::lock_guard lock(mutex_);
    bool known = false;
    // This replaces the entry of a known identifier or appends a new one.
    for (auto& entry : registered_) {
        if (entry.identifier == domain.identifier) {
            entry = domain;
            known = true;
        }
    }
    if (!known) registered_.push_back(domain);
    try {
        saveRegistry();
    } catch (const std::exception& error) {
        // Not registered after all: nothing is left half-done.
        registered_.erase(std::remove_if(registered_.begin(), registered_.end(),
                                         [&](const Domain& entry) { return entry.identifier == domain.identifier; }),
                          registered_.end());
        mount->unmount();
        return channelError(error.what());
    }
    // The mount is only published after the registry holding it is saved.
    mounts_[domain.identifier] = std::move(mount);
    return std::nullopt;
}

// The registry is saved first; if that fails, the entry is put back (at the end of the list) and
// the mount is left running. Otherwise the mount is taken out under the lock and unmounted outside
// it.
std::optional<Error> HostDaemon::removeDomain(const std::string& identifier) {
    std::lock_guard change(changeMutex_);
    std::shared_ptr<DomainMount> mount;
    Domain removed;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(registered_.begin(), registered_.end(),
                                  [&](const Domain& entry) { return entry.identifier == identifier; });
        if (found == registered_.end()) return noSuchDomain(identifier);
        removed = *found;
        registered_.erase(found);
        try {
            saveRegistry();
        } catch (const std::exception& error) {
            registered_.push_back(removed);
            return channelError(error.what());
        }
        auto live = mounts_.find(identifier);
        if (live != mounts_.end()) {
            mount = std::move(live->second);
            mounts_.erase(live);
        }
    }
    if (mount) {
        mount->unmount();
        // The mount folder goes too when it is empty again (it is ours).
        std::error_code ignored;
        // `remove` only deletes an empty folder, so files still in the mount folder keep it.
        std::filesystem::remove(mount->mountpoint(), ignored);
        // What was changed here and not sent is kept, beside where the drive was.
        std::size_t lost = 0;
        // If any unsent file could not be copied out, the state folder is kept and the removal
        // still reports success.
        mount->preserveLocalChanges(mount->preservedFolder(), &lost);
        if (lost > 0) {
            // The state holds the only copies of those files: it stays.
            logger().error("Kept the state of the removed domain " + identifier + " in " +
                           (options_.dataDirectory / "domains" / identifier).string() + ": " + std::to_string(lost) +
                           " unsent files could not be kept elsewhere");
            return std::nullopt;
        }
    }
    std::error_code ignored;
    // This is also reached when the domain had no live mount, so its state folder is deleted in
    // that case too.
    std::filesystem::remove_all(options_.dataDirectory / "domains" / identifier, ignored);
    return std::nullopt;
}

// Each branch either replies at once or hands `reply` to a callback that replies later, maybe on
// another thread. Any exception becomes a failure reply carrying the id, if one was read.
void HostDaemon::handle(const nlohmann::json& request, std::function<void(nlohmann::json)> reply) {
    nlohmann::json id = nullptr;
    try {
        if (!request.is_object()) throw std::invalid_argument("A request must be a JSON object.");
        auto idField = request.find("id");
        if (idField == request.end() || !idField->is_number_integer()) {
            throw std::invalid_argument("A request needs an integer \"id\".");
        }
        // The id comes back in every reply, so a client can match replies that arrive out of
        // order.
        id = *idField;
        auto opField = request.find("op");
        if (opField == request.end() || !opField->is_string()) throw std::invalid_argument("A request needs an \"op\".");
        const std::string op = opField->get<std::string>();
        // A missing or null "item" means the root container.
        auto itemOf = [&]() -> ItemId {
            auto item = request.find("item");
            if (item == request.end() || item->is_null()) return kRootContainer;
            if (!item->is_string()) throw std::invalid_argument("\"item\" must be a text.");
            return item->get<std::string>();
        };
        auto domainOf = [&]() -> Domain {
            auto domain = request.find("domain");
            if (domain == request.end()) throw std::invalid_argument("The operation needs a \"domain\".");
            return domainFromJSON(*domain);
        };

        // The list includes registered domains whose mount failed.
        if (op == "getDomains") {
            auto answer = success(id);
            answer["domains"] = nlohmann::json::array();
            for (const auto& domain : domains()) answer["domains"].push_back(toJSON(domain));
            return reply(answer);
        }
        if (op == "addDomain") {
            auto error = addDomain(domainOf());
            return reply(error ? failure(id, *error) : success(id));
        }
        if (op == "removeDomain") {
            auto error = removeDomain(domainOf().identifier);
            return reply(error ? failure(id, *error) : success(id));
        }
        if (op == "signal" || op == "userVisiblePath") {
            auto domain = domainOf();
            auto item = itemOf();
            // Holding a shared pointer keeps the mount alive until it replies, even if the domain
            // is removed meanwhile.
            std::shared_ptr<DomainMount> mount;
            {
                // Held only to find the mount: replies may wait on the network.
                std::lock_guard lock(mutex_);
                auto found = mounts_.find(domain.identifier);
                if (found != mounts_.end()) mount = found->second;
            }
            if (!mount) return reply(failure(id, noSuchDomain(domain.identifier)));
            if (op == "userVisiblePath") {
                auto path = mount->userVisiblePath(item);
                if (!path) return reply(failure(id, Error::fileProvider(FileProviderErrorCode::noSuchItem)));
                auto answer = success(id);
                answer["path"] = path->string();
                return reply(answer);
            }
            // Answered once the change enumeration that covers it is applied.
            mount->signal(item, [id, reply](std::optional<Error> error) {
                reply(error ? failure(id, *error) : success(id));
            });
            return;
        }
        if (op == "evict" || op == "waitForChanges" || op == "materializedPage" || op == "unsentItems") {
            auto domain = domainOf();
            std::shared_ptr<DomainMount> mount;
            {
                std::lock_guard lock(mutex_);
                auto found = mounts_.find(domain.identifier);
                if (found != mounts_.end()) mount = found->second;
            }
            if (!mount) return reply(failure(id, noSuchDomain(domain.identifier)));
            if (op == "evict") {
                auto error = mount->evict(itemOf());
                return reply(error ? failure(id, *error) : success(id));
            }
            if (op == "unsentItems") {
                // {"items": [{"identifier", "path" (where it shows, or the folder a
                // removal was in), "folder", "removal", "error"}]}: the changes
                // that could not be sent, with what stopped each.
                auto answer = success(id);
                answer["items"] = nlohmann::json::array();
                for (const auto& change : mount->unsentChanges()) {
                    UnsentItem item;
                    item.identifier = change.identifier;
                    // An empty path stands for the mount folder itself.
                    item.path = change.path.empty() ? mount->mountpoint() : mount->mountpoint() / change.path;
                    item.folder = change.folder;
                    item.removal = change.removal;
                    item.error = change.error;
                    answer["items"].push_back(toJSON(item));
                }
                return reply(answer);
            }
            if (op == "waitForChanges") {
                // The callback keeps its own reference to the mount until the wait is answered.
                mount->waitForChanges(itemOf(), [id, reply, mount](std::optional<Error> error) {
                    reply(error ? failure(id, *error) : success(id));
                });
                return;
            }
            // A missing or null page asks for the first page. The reply's "next" is null when
            // there are no more pages.
            Page page;
            if (auto field = request.find("page"); field != request.end() && !field->is_null()) {
                if (!field->is_string()) throw std::invalid_argument("\"page\" must be a text.");
                page = bytesOfHex(field->get<std::string>());
            }
            auto [items, next] = mount->materializedPage(page);
            auto answer = success(id);
            answer["items"] = nlohmann::json::array();
            for (const auto& item : items) answer["items"].push_back(toJSON(*item));
            answer["next"] = next ? nlohmann::json(hexOf(*next)) : nlohmann::json(nullptr);
            return reply(answer);
        }
        if (op == "fetchThumbnail") {
            // {"size": pixels, "file": absolute path}: the item's thumbnail, as
            // the extension gives it, is written to the file (too large for a
            // line of the channel); the reply says how many bytes, 0 and no
            // file when the item has none.
            auto domain = domainOf();
            auto item = itemOf();
            auto sizeField = request.find("size");
            if (sizeField == request.end() || !sizeField->is_number_integer() || sizeField->get<std::int64_t>() < 1 ||
                sizeField->get<std::int64_t>() > kMaxThumbnailRequestSize) {
                throw std::invalid_argument("\"size\" must be an integer from 1 to 4096.");
            }
            auto fileField = request.find("file");
            if (fileField == request.end() || !fileField->is_string()) throw std::invalid_argument("\"file\" must be a text.");
            const std::filesystem::path file = fileField->get<std::string>();
            // An absolute path is required, so where the file lands does not depend on the
            // daemon's working folder.
            if (!file.is_absolute()) throw std::invalid_argument("\"file\" must be an absolute path.");
            const int size = sizeField->get<int>();
            std::shared_ptr<DomainMount> mount;
            {
                std::lock_guard lock(mutex_);
                auto found = mounts_.find(domain.identifier);
                if (found != mounts_.end()) mount = found->second;
            }
            if (!mount) return reply(failure(id, noSuchDomain(domain.identifier)));
            // Shared by the per-item callback and the completion callback, which may run on
            // different threads; hence its own mutex.
            struct Answer {
                std::mutex mutex;  // guards the fields below
                std::optional<Bytes> bytes;
                std::optional<Error> error;
            };
            auto answer = std::make_shared<Answer>();
            mount->extension().fetchThumbnails(
                {item}, ThumbnailSize{size, size},
                [answer](const ItemId&, std::optional<Bytes> bytes, std::optional<Error> error) {
                    std::lock_guard lock(answer->mutex);
                    answer->bytes = std::move(bytes);
                    answer->error = std::move(error);
                },
                [id, reply, answer, file, mount](std::optional<Error> error) {
                    std::optional<Bytes> bytes;
                    {
                        std::lock_guard lock(answer->mutex);
                        if (!error) error = answer->error;
                        bytes = answer->bytes;
                    }
                    if (error) return reply(failure(id, *error));
                    auto result = success(id);
                    result["bytes"] = bytes ? bytes->size() : 0;
                    if (bytes && !bytes->empty()) {
                        try {
                            // A decrypted preview: for its owner only.
                            writeFileAtomically(file, *bytes, 0600);
                        } catch (const std::exception& writeError) {
                            return reply(failure(id, channelError(writeError.what())));
                        }
                    }
                    reply(result);
                });
            return;
        }
        // Unknown operations fail with the request's id.
        return reply(failure(id, channelError("Unknown operation \"" + op + "\".")));
    } catch (const std::exception& error) {
        reply(failure(id, channelError(error.what())));
    }
}

// The count includes threads that have finished but are not yet joined.
std::size_t HostDaemon::connectionThreads() const {
    std::lock_guard lock(connectionsMutex_);
    return connections_.size();
}

// Finished threads are moved out under the lock and joined outside it, so `connectionsMutex_` is
// never held while joining.
void HostDaemon::reapConnections() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto entry = connections_.begin(); entry != connections_.end();) {
            if (entry->connection->finished) {
                ended.push_back(std::move(entry->thread));
                entry = connections_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // Each has finished serving: joining only waits for its thread to return.
    for (auto& thread : ended) thread.join();
}

// Blocks with no timeout. A byte on the wake pipe means either `stop` or a finished connection.
// The drain reads until the non-blocking pipe is empty, so one poll takes care of many wake-ups.
void HostDaemon::acceptLoop() {
    for (;;) {
        pollfd descriptors[2] = {{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int ready = ::poll(descriptors, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (descriptors[1].revents & POLLIN) {
            char drained[64];
            while (::read(wakePipe_[0], drained, sizeof drained) > 0) {
            }
            if (stopping_) return;
            reapConnections();
        }
        if (!(descriptors[0].revents & POLLIN)) continue;
        // A failed accept is skipped, and the loop polls again.
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ucred peer{};
        socklen_t length = sizeof(peer);
        // Only peers running as this process's effective user are served; the kernel reports the
        // peer's uid through `SO_PEERCRED`.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
            logger().error("Refused a control connection from another user");
            ::close(client);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->descriptor = client;
        // The thread is started while the lock is held, so `stop` and the reaping always see each
        // running thread in the list.
        std::lock_guard lock(connectionsMutex_);
        connections_.push_back(ConnectionThread{connection, std::thread([this, connection] {
                                                      nameThisThread("fp-connection");
                                                      serve(connection);
                                                  })});
    }
}

// Reads in chunks and handles each complete line. Text with no newline that grows past
// `kMaxLineLength` gets one error reply, is dropped, and everything up to the next newline is
// skipped. A line of twice the limit, sent in pieces, therefore gives a single error, and the line
// after it is handled normally.
void HostDaemon::serve(std::shared_ptr<Connection> connection) {
    std::string buffer;
    bool discarding = false;  // inside a line that was too long
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(connection->descriptor, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed or `stop` shut the socket down; any other error ends serving
        // too.
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        for (;;) {
            auto newline = buffer.find('\n');
            if (newline == std::string::npos) {
                if (buffer.size() > kMaxLineLength) {
                    if (!discarding) connection->send(failure(nullptr, channelError("The request line is too long.")));
                    discarding = true;
                    buffer.clear();
                }
                break;
            }
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (discarding) {
                discarding = false;  // the rest of the long line
                continue;
            }
            if (line.size() > kMaxLineLength) {
                connection->send(failure(nullptr, channelError("The request line is too long.")));
                continue;
            }
            // Blank lines are skipped without a reply.
            if (line.empty()) continue;
            // Parsed without exceptions; invalid JSON gets an error with a null id.
            auto request = nlohmann::json::parse(line, nullptr, false);
            if (request.is_discarded()) {
                connection->send(failure(nullptr, channelError("The request is not valid JSON.")));
                continue;
            }
            // The callback holds the connection, so late replies find a live object that drops
            // them once it is closed.
            handle(request, [connection](nlohmann::json reply) { connection->send(reply); });
        }
    }
    {
        // Replies still to come (a signal, a wait) find it closed.
        std::lock_guard lock(connection->writeMutex);
        // Set under `writeMutex`, so no send writes, and `stop` does not shut down, a descriptor
        // that is being closed.
        connection->closed = true;
        connection->released = true;
        ::close(connection->descriptor);
    }
    // The accept thread joins this thread and frees the connection.
    connection->finished = true;
    // Wakes the accept loop so it joins this thread. If the pipe is full, the byte is dropped, but
    // the pipe is already readable.
    char wake = 1;
    (void)!::write(wakePipe_[1], &wake, 1);
}

}  // namespace nimbuscrate::fp::host
