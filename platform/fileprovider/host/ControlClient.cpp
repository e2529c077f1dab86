/*
 * Carries JSON requests to a file provider host over a Unix stream socket and routes the replies
 * back to callbacks. ControlClient writes each request as one newline-ended JSON line tagged with
 * a numeric id. A reader thread that holds only the shared Link matches reply lines to pending
 * handlers by that id. When the stream ends, Link::failAll fails everything pending and marks the
 * link dropped, so later calls fail as well. ChannelDomainService queues requests under its mutex
 * and lets one pool task at a time connect, starting the host if needed, and drain the queue in
 * order. ChannelManager and the enumerator's page sender build per-domain requests on top of the
 * service's send.
 */
#include "platform/fileprovider/host/ControlClient.h"
#include "platform/fileprovider/host/MaterializedEnumerator.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "platform/fileprovider/host/ControlProtocol.h"
#include "platform/tasks/TaskPool.h"
#include "platform/tasks/ThreadName.h"

namespace nimbuscrate::fp::host {
namespace {

// Returns a connected descriptor or -1. A path that does not fit in sun_path together with its
// terminating NUL is refused rather than cut short, so the strncpy below never truncates.
int tryConnect(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.string().size() >= sizeof(address.sun_path)) return -1;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    // SOCK_CLOEXEC keeps this descriptor out of any program the host starter execs.
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Every lost-connection failure uses the same connection-interrupted code and carries the reason
// as its description.
Error lost(const std::string& why) {
    return Error{kCocoaErrorDomain, CocoaErrorCode::connectionInterrupted, ErrorUserInfo{why, nullptr}};
}

// Runs `onDrop` when the last holder lets go, unless it was cleared first:
// a pool task that never runs (the pool was shut down) still answers its callers.
struct UnlessRun {
    std::function<void()> onDrop;
    // Whoever clears onDrop takes over answering. The pool task clears it as soon as it runs, so
    // this destructor then does nothing.
    ~UnlessRun() {
        if (onDrop) onDrop();
    }
};

// Reader threads whose client went on the reader itself while no pool took
// the join (every pool was shutting down). Finished ones are joined when
// another arrives, and the rest when the process ends.
class LateReaders {
public:
    static LateReaders& instance() {
        static LateReaders readers;
        return readers;
    }
    // Each call first collects entries whose Link has expired, then stores the new reader. Readers
    // still running stay until a later call, or until static destruction, when the vector's
    // jthreads join.
    void keep(std::weak_ptr<void> alive, std::jthread reader) {
        std::vector<std::jthread> finished;
        {
            std::lock_guard lock(mutex_);
            for (auto entry = readers_.begin(); entry != readers_.end();) {
                if (entry->first.expired()) {  // past its loop: only unwinding
                    finished.push_back(std::move(entry->second));
                    entry = readers_.erase(entry);
                } else {
                    ++entry;
                }
            }
            readers_.emplace_back(std::move(alive), std::move(reader));
        }
    }  // `finished` joins here, outside the lock

private:
    std::mutex mutex_;
    // Pairs each unjoined reader with a weak reference to its Link. The reference expires only
    // once both the client and the reader's captured copy are gone.
    std::vector<std::pair<std::weak_ptr<void>, std::jthread>> readers_;
};

}  // namespace

// The first attempt is immediate. Only when it fails and startHost is set does it launch the host
// and retry every 20 ms until the deadline passes or stop is requested. With the default 5 s wait,
// that is roughly 250 retries.
std::shared_ptr<ControlClient> ControlClient::connect(const std::filesystem::path& socket, TaskPool& tasks,
                                                      std::function<void()> startHost,
                                                      std::chrono::milliseconds wait, std::stop_token stop,
                                                      TaskPool* answers) {
    int descriptor = tryConnect(socket);
    if (descriptor < 0 && startHost) {
        startHost();
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (descriptor < 0 && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            descriptor = tryConnect(socket);
        }
    }
    if (descriptor < 0) throw ErrorException(lost("The file provider host does not answer at " + socket.string() + "."));
    // Only a host of this same user is spoken to.
    ucred peer{};
    socklen_t length = sizeof(peer);
    // SO_PEERCRED reports the credentials of the peer process. A failed query is treated like a
    // foreign user: the descriptor is closed before throwing.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        ::close(descriptor);
        throw ErrorException(lost("The process at " + socket.string() + " belongs to another user."));
    }
    LateReaders::instance();  // made before any client can need it, so it outlives them
    auto client = std::make_shared<ControlClient>(descriptor, tasks, answers);
    // The thread captures the Link, not the client, so the client can be destroyed while its
    // reader is still finishing. The reader starts only after the client is fully built.
    client->reader_ = std::jthread([link = client->link_] {
        nameThisThread("fp-control");
        readLoop(link);
    });
    return client;
}

ControlClient::ControlClient(int descriptor, TaskPool& tasks, TaskPool* answers)
    : link_(std::make_shared<Link>(descriptor)), tasks_(tasks), answers_(answers) {}

ControlClient::~ControlClient() {
    close();  // wakes the reader, which fails what is pending and ends
    // A jthread cannot join itself. When the last reference drops inside a reply handler running
    // on the reader, the thread is handed off instead of joined here.
    if (reader_.joinable() && reader_.get_id() == std::this_thread::get_id()) handOffReader();
    // Otherwise reader_ joins here.
}

void ControlClient::handOffReader() {
    // The thread moves into a shared_ptr so the same join task can be offered to each pool in turn
    // while only one jthread exists. A refused submit leaves the thread in `reader` for the next
    // fallback.
    auto reader = std::make_shared<std::jthread>(std::move(reader_));
    // The task waits for this very thread to end, which it does soon: its
    // connection is shut down, so the loop ends after the handler returns.
    TaskPool::Task join = [reader](std::stop_token) { reader->join(); };
    if (tasks_.submit(join)) return;
    if (answers_ && answers_->submit(join)) return;
    // When both pools refuse, the process-wide LateReaders keeps the thread. It is keyed to link_
    // so LateReaders can tell when the reader is done.
    LateReaders::instance().keep(link_, std::move(*reader));
}

// The descriptor closes only when both the client and the reader have let go of the Link. This way
// the reader never reads from a closed or reused descriptor.
ControlClient::Link::~Link() { ::close(descriptor); }

// Becomes false only after the reader has seen the end of the stream and run failAll, so it can
// still be true briefly after close().
bool ControlClient::connected() const {
    std::lock_guard lock(link_->mutex);
    return !link_->dropped;
}

// Uses shutdown rather than close, so the descriptor stays valid for the reader. The reader's recv
// then returns 0 and its loop ends; the actual close happens in ~Link.
void ControlClient::close() { ::shutdown(link_->descriptor, SHUT_RDWR); }

ControlClient::Reply ControlClient::callWithin(nlohmann::json request, std::chrono::milliseconds bound) {
    // Shared with the handler: a reply after the bound finds it still there.
    auto answer = std::make_shared<std::promise<Reply>>();
    std::future<Reply> reply = answer->get_future();
    call(std::move(request), [answer](Reply got) { answer->set_value(std::move(got)); });
    // After a timeout the future is abandoned. A later set_value on the shared promise still
    // succeeds, and that value is simply discarded. The message truncates: a bound of 2500 ms
    // reports 2 seconds.
    if (reply.wait_for(bound) == std::future_status::ready) return reply.get();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    return Error::fileProvider(FileProviderErrorCode::serverUnreachable,
                               "The file provider host did not answer within " + std::to_string(seconds) +
                                   " seconds.");
}

// The id is taken and the handler registered under the same lock failAll uses. So each request is
// either pending before the drop, and failed by failAll, or it sees dropped and fails here; none
// slips between the two.
void ControlClient::call(nlohmann::json request, ReplyHandler done) {
    long long id;
    {
        std::lock_guard lock(link_->mutex);
        if (!link_->dropped) {
            id = link_->nextId++;
            link_->pending.emplace(id, done);
        } else {
            // Ids start at 1, so 0 can mark a dropped link.
            id = 0;
        }
    }
    if (id == 0) {
        // done is never run inline on the caller's stack while the pool accepts tasks. It runs on
        // this thread only when the pool refuses.
        auto fail = [done](std::stop_token) { done(lost("The connection to the file provider host was lost.")); };
        // A pool that is shutting down still gets the call answered, here.
        if (!tasks_.submit(fail)) fail({});
        return;
    }
    // The handler is already in pending before any byte is sent, so a fast reply always finds it.
    request["id"] = id;
    // The protocol is one JSON object per line. dump() without indentation escapes control
    // characters inside strings, so the request holds no raw newline.
    std::string line = request.dump() + "\n";
    size_t sent = 0;
    bool ok = true;
    while (sent < line.size()) {
        // Loops over partial sends and retries when interrupted. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        ssize_t n = ::send(link_->descriptor, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    // A failed send is noticed by the reader, which fails every pending call.
    if (!ok) close();
}

// An Error passes through unchanged. A JSON reply passes only if "ok" is true; otherwise it
// becomes the error in its "error" field. A missing "error" field becomes null, which
// errorFromJSON reports as an unreadable error.
ControlClient::Reply ControlClient::check(Reply reply) {
    if (std::holds_alternative<Error>(reply)) return reply;
    const auto& json = std::get<nlohmann::json>(reply);
    if (json.value("ok", false)) return reply;
    auto error = json.find("error");
    return errorFromJSON(error == json.end() ? nlohmann::json() : *error);
}

// Swapping pending out under the lock and calling the handlers after releasing it lets a handler
// call back into the client without deadlocking. A new call made that way sees dropped and fails
// on its own.
void ControlClient::Link::failAll() {
    std::map<long long, ReplyHandler> failed;
    {
        std::lock_guard lock(mutex);
        dropped = true;
        failed.swap(pending);
    }
    for (auto& [id, handler] : failed) handler(lost("The connection to the file provider host was lost."));
}

// Accumulates bytes and handles each complete line. Unparsable lines, non-objects, lines without
// an integer id, and unknown ids are all skipped. A matched handler is removed from pending before
// it runs, so each one runs at most once.
void ControlClient::readLoop(const std::shared_ptr<Link>& link) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(link->descriptor, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
            // Parsing with exceptions off returns a discarded value for bad JSON. That value is
            // not an object, so it is skipped below.
            auto reply = nlohmann::json::parse(buffer.substr(0, newline), nullptr, false);
            buffer.erase(0, newline + 1);
            if (!reply.is_object()) continue;
            auto id = reply.find("id");
            if (id == reply.end() || !id->is_number_integer()) continue;
            ReplyHandler handler;
            {
                std::lock_guard lock(link->mutex);
                auto found = link->pending.find(id->get<long long>());
                if (found == link->pending.end()) continue;  // not ours, or answered already
                handler = std::move(found->second);
                link->pending.erase(found);
            }
            // May let go of the client, even its last reference: only `link` is used after it.
            handler(std::move(reply));
        }
        // Checked only after every complete line is consumed, so the buffer here holds one
        // unfinished line. Past sixteen times kMaxLineLength the reader gives up, and failAll
        // answers everything pending.
        if (buffer.size() > 16 * kMaxLineLength) break;  // a host gone wrong
    }
    // Reached on end of stream (including after shutdown), on a recv error, or on an oversize
    // line.
    link->failAll();
}

ChannelDomainService::ChannelDomainService(std::filesystem::path socket, TaskPool& tasks, TaskPool& answers,
                                           std::function<void()> startHost)
    : socket_(std::move(socket)), tasks_(tasks), answers_(answers), startHost_(std::move(startHost)) {}

// Shutting down the socket makes the reader fail pending calls even if another holder keeps the
// client alive past this destructor.
ChannelDomainService::~ChannelDomainService() {
    std::lock_guard lock(mutex_);
    if (client_) client_->close();
}

// Wraps the handler with check, so each handler sees either a successful JSON object or an Error.
// Only the caller that flips sending_ from false to true submits a task; later callers just queue
// behind it.
void ChannelDomainService::send(nlohmann::json request, ControlClient::ReplyHandler done) {
    auto checked = [done](ControlClient::Reply reply) { done(ControlClient::check(std::move(reply))); };
    bool startSending = false;
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(Outgoing{std::move(request), std::move(checked)});
        startSending = !sending_;
        sending_ = true;
    }
    if (!startSending) return;  // the task under way sends it too
    auto self = shared_from_this();
    // Should the pool refuse or drop the task (it is shutting down), the
    // calls still fail, from another thread.
    auto unrun = std::make_shared<UnlessRun>();
    // Runs when the last UnlessRun reference goes without the task having cleared onDrop. That
    // happens when the pool refuses the task or discards it unrun.
    unrun->onDrop = [self] {
        // What waits is taken here; the task that fails it holds only the
        // requests, never the service (whose last holder might then be that task).
        std::deque<Outgoing> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->waiting_);
            self->sending_ = false;
        }
        auto failed = std::make_shared<std::deque<Outgoing>>(std::move(batch));
        auto fail = [failed](std::stop_token) {
            for (auto& outgoing : *failed) outgoing.done(lost("The app's tasks have stopped."));
        };
        if (!self->answers_.submit(fail)) fail({});  // no pool is left: the app is ending
    };
    // The result of submit is ignored. If the pool refuses, the lambda and `unrun` are destroyed
    // at the end of send, onDrop fires, and the queue fails.
    tasks_.submit([self, unrun](std::stop_token stop) {
        unrun->onDrop = nullptr;
        self->sendWaiting(stop);
    });
}

// Loops until the queue is empty. sending_ is cleared under the same lock that saw the queue
// empty, so a send queued afterwards sees it false and starts a new task.
void ChannelDomainService::sendWaiting(std::stop_token stop) {
    for (;;) {
        if (stop.stop_requested()) {
            // The app's tasks are stopping: what waits fails once, here.
            return failWaiting(lost("The app's tasks have stopped."));
        }
        std::shared_ptr<ControlClient> client;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                sending_ = false;
                return;
            }
            client = client_;
        }
        std::optional<Error> failure;
        // A dropped client is replaced. One still marked connected is used even if its socket was
        // just shut down; its calls then fail through failAll.
        if (!client || !client->connected()) {
            // May start the host and wait for it to answer.
            try {
                // Connecting may block for up to 5 s, outside the lock. Sends queued meanwhile
                // join this batch.
                client = ControlClient::connect(socket_, tasks_, startHost_, std::chrono::seconds(5), stop, &answers_);
            } catch (const ErrorException& error) {
                client.reset();
                failure = error.error();
            }
        }
        std::deque<Outgoing> batch;
        {
            std::lock_guard lock(mutex_);
            // A failed attempt leaves the old client_ in place. The next pass sees it disconnected
            // and tries again.
            if (client) client_ = client;
            batch.swap(waiting_);
        }
        // What waited during a failed attempt fails with it; what comes later gets a new attempt.
        for (auto& outgoing : batch) {
            // The whole batch shares one outcome: every request fails with the connect error, or
            // every request is handed to the same client in queue order.
            if (failure) {
                outgoing.done(*failure);
            } else {
                client->call(std::move(outgoing.request), std::move(outgoing.done));
            }
        }
    }
}

// Also clears sending_, so a later send starts a fresh task instead of queueing behind a stopped
// one.
void ChannelDomainService::failWaiting(const Error& error) {
    std::deque<Outgoing> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(waiting_);
        sending_ = false;
    }
    for (auto& outgoing : batch) outgoing.done(error);
}

// Only success or the error reaches done; any other content of the reply is ignored.
void ChannelDomainService::addDomain(const Domain& domain, Completion done) {
    send({{"op", "addDomain"}, {"domain", toJSON(domain)}}, [done](ControlClient::Reply reply) {
        done(std::holds_alternative<Error>(reply) ? std::optional<Error>(std::get<Error>(reply)) : std::nullopt);
    });
}

void ChannelDomainService::removeDomain(const Domain& domain, Completion done) {
    send({{"op", "removeDomain"}, {"domain", toJSON(domain)}}, [done](ControlClient::Reply reply) {
        done(std::holds_alternative<Error>(reply) ? std::optional<Error>(std::get<Error>(reply)) : std::nullopt);
    });
}

// A missing "domains" key or a malformed entry throws inside the try and becomes a single channel
// error. No partial list is returned.
void ChannelDomainService::getDomains(std::function<void(std::vector<Domain>, std::optional<Error>)> done) {
    send({{"op", "getDomains"}}, [done](ControlClient::Reply reply) {
        if (std::holds_alternative<Error>(reply)) return done({}, std::get<Error>(reply));
        std::vector<Domain> domains;
        try {
            for (const auto& entry : std::get<nlohmann::json>(reply).at("domains")) domains.push_back(domainFromJSON(entry));
        } catch (const std::exception& error) {
            return done({}, channelError(std::string("The host sent an unreadable domain list: ") + error.what()));
        }
        done(std::move(domains), std::nullopt);
    });
}

void ChannelDomainService::unsentItems(const Domain& domain,
                                       std::function<void(std::vector<UnsentItem>, std::optional<Error>)> done) {
    send({{"op", "unsentItems"}, {"domain", toJSON(domain)}}, [done](ControlClient::Reply reply) {
        if (std::holds_alternative<Error>(reply)) return done({}, std::get<Error>(reply));
        std::vector<UnsentItem> items;
        try {
            // Same pattern as getDomains: any bad entry, or a missing "items" key, discards the
            // whole list.
            for (const auto& entry : std::get<nlohmann::json>(reply).at("items")) items.push_back(unsentItemFromJSON(entry));
        } catch (const std::exception& error) {
            return done({}, channelError(std::string("The host sent an unreadable list of unsent items: ") + error.what()));
        }
        done(std::move(items), std::nullopt);
    });
}

ManagerPtr ChannelDomainService::managerFor(const Domain& domain) {
    // The manager holds the service strongly, which keeps the service alive while any manager
    // exists.
    return std::make_shared<ChannelManager>(shared_from_this(), domain, tasks_);
}

ChannelManager::ChannelManager(std::shared_ptr<ChannelDomainService> service, Domain domain, TaskPool& tasks)
    : service_(std::move(service)), domain_(std::move(domain)), tasks_(tasks) {}

void ChannelManager::simple(const std::string& op, const ItemId& item, Completion done) {
    // Sends the op with this manager's domain and the item, and reports only success or the error.
    service_->send({{"op", op}, {"domain", toJSON(domain_)}, {"item", item}}, [done](ControlClient::Reply reply) {
        done(std::holds_alternative<Error>(reply) ? std::optional<Error>(std::get<Error>(reply)) : std::nullopt);
    });
}

void ChannelManager::signalEnumerator(const ItemId& container, Completion done) { simple("signal", container, done); }
void ChannelManager::evictItem(const ItemId& item, Completion done) { simple("evict", item, done); }
void ChannelManager::waitForChangesBelow(const ItemId& item, Completion done) { simple("waitForChanges", item, done); }

EnumeratorPtr ChannelManager::materializedItems() {
    // The sender captures copies of the service pointer and domain rather than the manager. So the
    // enumerator works after the manager is gone, and each page request gets the domain added
    // before it is queued.
    auto service = service_;
    Domain domain = domain_;
    PageSender sender = [service, domain](nlohmann::json request,
                                          std::function<void(std::optional<nlohmann::json>, std::optional<Error>)> done) {
        request["domain"] = toJSON(domain);
        service->send(std::move(request), [done](ControlClient::Reply reply) {
            if (std::holds_alternative<Error>(reply)) return done(std::nullopt, std::get<Error>(reply));
            done(std::get<nlohmann::json>(std::move(reply)), std::nullopt);
        });
    };
    return makeMaterializedEnumerator(domain_, std::move(sender), tasks_, service_->answers());
}

void ChannelManager::userVisiblePath(
    const ItemId& item, std::function<void(std::optional<std::filesystem::path>, std::optional<Error>)> done) {
    service_->send({{"op", "userVisiblePath"}, {"domain", toJSON(domain_)}, {"item", item}},
                   [done](ControlClient::Reply reply) {
                       if (std::holds_alternative<Error>(reply)) return done(std::nullopt, std::get<Error>(reply));
                       const auto& json = std::get<nlohmann::json>(reply);
                       auto path = json.find("path");
                       // A success reply without a string "path" is reported as a channel error
                       // rather than an empty path.
                       if (path == json.end() || !path->is_string()) {
                           return done(std::nullopt, channelError("The host sent no path."));
                       }
                       done(std::filesystem::path(path->get<std::string>()), std::nullopt);
                   });
}

}  // namespace nimbuscrate::fp::host
