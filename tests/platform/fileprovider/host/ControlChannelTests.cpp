/*
 * Tests the newline-delimited JSON control channel over a Unix socket between the app side
 * (ControlClient, ChannelDomainService) and the host daemon. Some tests run a real HostDaemon:
 * malformed requests, a second or stale host, a socket folder owned by another uid, thread counts
 * and connection reaping. Others put a hand-made FakeHost on the socket that reads lines and
 * answers only some of them, to drive timeouts, dropped connections, and clients or services
 * released inside their own completions. Throughout, each pending call must be answered exactly
 * once, with connectionInterrupted when the connection goes. Tests that count threads use pools
 * whose idle workers exit quickly, so a reader thread that is never joined leaves the count high.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/fileprovider/host/ControlClient.h"
#include "platform/fileprovider/host/ControlProtocol.h"
#include "platform/fileprovider/host/HostDaemon.h"
#include "platform/fileprovider/testing/CompletionTracker.h"
#include "platform/fileprovider/testing/Gate.h"
#include "platform/fileprovider/testing/InMemoryExtension.h"
#include "tests/support/MountTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadCount.h"

namespace nimbuscrate::fp::host {
namespace {

using ::testing::HasSubstr;
using nimbuscrate::testing::threadsBackTo;

// Pools whose idle workers end soon, for the tests that count threads.
constexpr std::chrono::milliseconds kQuickIdleExit{20};
using nimbuscrate::testing::threadsOfThisProcess;

// The process id in the name keeps parallel runs apart, and leftovers from an earlier run are
// removed first. For pid 4242 and "malformed" the folder is fp-host-4242-malformed under the temp
// directory.
std::filesystem::path freshFolder(const std::string& name) {
    auto path = std::filesystem::temp_directory_path() / ("fp-host-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

// The same home/run/data layout under root as the mount tests, with an empty in-memory extension
// as the factory's product.
HostDaemon::Options daemonOptions(const std::filesystem::path& root) {
    HostDaemon::Options options;
    options.home = root / "home";
    options.runtimeDirectory = root / "run";
    options.dataDirectory = root / "data";
    options.factory = [](ExtensionEnvironment environment) -> ExtensionPtr {
        auto scratch = environment.temporaryDirectory;
        return std::make_shared<testing::InMemoryExtension>(std::move(environment), scratch);
    };
    return options;
}

using nimbuscrate::testing::connectTo;

// Reads one byte at a time, so it never consumes bytes of the next line. At end of stream or on an
// error it returns what it has, which is empty when nothing came.
std::string readLine(int descriptor) {
    std::string line;
    char c;
    while (::recv(descriptor, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

// Sends one request line and returns the reply line.
std::string ask(int descriptor, const std::string& request) {
    std::string line = request + "\n";
    // A short send gives an empty reply, so the caller's HasSubstr check fails. MSG_NOSIGNAL keeps
    // a closed peer from raising SIGPIPE.
    if (::send(descriptor, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
    return readLine(descriptor);
}

using nimbuscrate::testing::eventually;

// Asks for the domains; the future holds the call's error (none on success).
std::future<std::optional<Error>> askForDomains(ChannelDomainService& service, testing::CompletionTracker& tracker) {
    // The tracker wraps the completion under "getDomains", so a completion that never comes or
    // comes twice shows up in tracker.check().
    auto answer = std::make_shared<std::promise<std::optional<Error>>>();
    service.getDomains(tracker.wrap<std::vector<Domain>, std::optional<Error>>(
        "getDomains", [answer](std::vector<Domain>, std::optional<Error> error) { answer->set_value(error); }));
    return answer->get_future();
}

// A socket file that nobody serves, as a host that died leaves it.
void leaveStaleSocket(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // The socket is bound and closed but not unlinked: the file stays on disk with nothing
    // listening, so a connect to it fails.
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address plus the length minus one keeps sun_path nul-terminated even when the
    // path is too long.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(descriptor);  // not unlinked
}

TEST(FileProviderHostControl, MalformedRequestsGetAnErrorReplyAndServingGoesOn) {
    auto root = freshFolder("malformed");
    HostDaemon daemon(daemonOptions(root));
    daemon.start();
    int connection = connectTo(daemon.socketPath());
    ASSERT_GE(connection, 0);

    struct Case {
        std::string line;
        nlohmann::json expectedId;
        std::string expectedText;  // in the error description; empty: success
    };
    // Lines whose id cannot be read come back with a null id, while a readable integer id is
    // echoed even when the request fails. The last row is valid and shows the same connection
    // still serves after every failure.
    std::vector<Case> cases = {
        {"this is not json", nullptr, "not valid JSON"},
        {"[1, 2, 3]", nullptr, "JSON object"},
        {R"({"op": "getDomains"})", nullptr, "integer \"id\""},
        {R"({"id": "7", "op": "getDomains"})", nullptr, "integer \"id\""},
        {std::string(kMaxLineLength + 10, 'x'), nullptr, "too long"},
        {R"({"id": 5, "op": "makeCoffee"})", 5, "Unknown operation"},
        {R"({"id": 6})", 6, "\"op\""},
        {R"({"id": 8, "op": "addDomain"})", 8, "\"domain\""},
        {R"({"id": 9, "op": "addDomain", "domain": {"identifier": "../escape", "displayName": "X"}})", 9, "identifier"},
        {R"({"id": 10, "op": "addDomain", "domain": {"identifier": "ok", "displayName": "a/b"}})", 10, "display name"},
        {R"({"id": 11, "op": "signal", "domain": {"identifier": "unknown"}})", 11, "No domain"},
        {R"({"id": 12, "op": "removeDomain", "domain": {"identifier": "unknown"}})", 12, "No domain"},
        {R"({"id": 13, "op": "signal", "domain": {"identifier": 4}})", 13, "identifier"},
        {R"({"id": 15, "op": "fetchThumbnail", "domain": {"identifier": "d"}, "item": "x", "file": "/tmp/t"})", 15, "\"size\""},
        {R"({"id": 16, "op": "fetchThumbnail", "domain": {"identifier": "d"}, "size": 0, "file": "/tmp/t"})", 16, "\"size\""},
        {R"({"id": 17, "op": "fetchThumbnail", "domain": {"identifier": "d"}, "size": 4097, "file": "/tmp/t"})", 17, "\"size\""},
        {R"({"id": 18, "op": "fetchThumbnail", "domain": {"identifier": "d"}, "size": 64})", 18, "\"file\""},
        {R"({"id": 19, "op": "fetchThumbnail", "domain": {"identifier": "d"}, "size": 64, "file": "t.jpg"})", 19, "absolute"},
        {R"({"id": 20, "op": "fetchThumbnail", "domain": {"identifier": "d"}, "size": 64, "file": "/tmp/t"})", 20, "No domain"},
        {R"({"id": 14, "op": "getDomains"})", 14, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line.substr(0, 80));
        std::string line = row.line + "\n";
        ASSERT_EQ(::send(connection, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        // Parsing without exceptions turns an unreadable reply into a non-object, which fails the
        // next assertion instead of throwing.
        auto reply = nlohmann::json::parse(readLine(connection), nullptr, false);
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply["id"], row.expectedId);
        if (row.expectedText.empty()) {
            EXPECT_TRUE(reply["ok"].get<bool>());
            // No domain was ever added, so the list is empty.
            EXPECT_EQ(reply["domains"], nlohmann::json::array());
        } else {
            EXPECT_FALSE(reply["ok"].get<bool>());
            EXPECT_THAT(reply["error"]["userInfo"]["description"].get<std::string>(), HasSubstr(row.expectedText));
        }
    }
    ::close(connection);
    daemon.stop();
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, ADroppedConnectionFailsEachPendingCallOnceWith4097) {
    auto root = freshFolder("dropped");
    auto socketPath = root / "fake.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Backlog of one: a single client connection is all this host takes.
    ASSERT_EQ(::listen(listener, 1), 0);

    // A host that reads three requests, answers none and hangs up.
    std::thread host([listener] {
        int client = ::accept(listener, nullptr, nullptr);
        // Reads three requests without answering, then closes; the three pending calls must each
        // fail once.
        for (int i = 0; i < 3; ++i) readLine(client);
        ::close(client);
    });

    TaskPool tasks(2);
    auto client = ControlClient::connect(socketPath, tasks);
    std::mutex mutex;
    std::map<int, std::vector<Error>> failures;
    std::atomic<int> answered{0};
    std::promise<void> allAnswered;
    for (int i = 0; i < 4; ++i) {
        // The fourth call is made only after the client has seen the hang-up, so it covers a call
        // on a dead connection, which must fail once as well.
        if (i == 3) {
            host.join();  // the connection is gone before the fourth call
            while (client->connected()) std::this_thread::yield();
        }
        client->call({{"op", "getDomains"}}, [&, i](ControlClient::Reply reply) {
            {
                std::lock_guard lock(mutex);
                if (std::holds_alternative<Error>(reply)) failures[i].push_back(std::get<Error>(reply));
            }
            // The fourth answer of any kind fulfils the promise; whether each was a failure is
            // checked afterwards.
            if (++answered == 4) allAnswered.set_value();
        });
    }
    allAnswered.get_future().wait();
    // Lets every handler task end before the map is read, since the promise is set from within a
    // handler.
    tasks.waitIdle();
    EXPECT_EQ(answered, 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(failures[i].size(), 1u);
        EXPECT_EQ(failures[i][0].domain, kCocoaErrorDomain);
        EXPECT_EQ(failures[i][0].code, CocoaErrorCode::connectionInterrupted);
    }
    ::close(listener);
    std::filesystem::remove_all(root);
}

// A listening socket in `root`, served by `host` (given the accepted connection).
struct FakeHost {
    // Binds and listens with a backlog of one, then accepts a single connection on its own thread,
    // serves it and closes it. The destructor joins that thread before closing the listener, so
    // serve must return.
    FakeHost(const std::filesystem::path& socketPath, std::function<void(int)> serve) {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        // False when either bind or listen fails; every test asserts on it before connecting.
        bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(listener, 1) == 0;
        thread = std::thread([this, serve = std::move(serve)] {
            int connection = ::accept(listener, nullptr, nullptr);
            // If accept fails, the thread ends without serving.
            if (connection < 0) return;
            serve(connection);
            ::close(connection);
        });
    }
    ~FakeHost() {
        if (thread.joinable()) thread.join();
        ::close(listener);
    }
    int listener;
    bool bound = false;
    std::thread thread;
};

// Reads requests until the client hangs up.
void waitForHangUp(int connection) {
    // recv returns 0 once the client closes, and negative on an error; either ends the loop.
    char c;
    while (::recv(connection, &c, 1, 0) == 1) {
    }
}

// A host that takes a request and never answers (it waits on the service):
// the call ends at its own bound with an error that says so, and the
// connection stays usable for the answer that comes in time.
TEST(FileProviderHostControl, ACallEndsAtItsBoundWhenTheHostDoesNotAnswer) {
    auto root = freshFolder("silent");
    auto socketPath = root / "fake.sock";
    {
        FakeHost host(socketPath, [](int connection) {
            // The first request is read and never answered, so its call can only end at its bound.
            readLine(connection);  // never answered
            const std::string second = readLine(connection);
            // The reply echoes the second request's id, which is how the client matches it to the
            // second call and not to the first, which timed out.
            const auto id = nlohmann::json::parse(second).at("id");
            const std::string reply = nlohmann::json{{"id", id}, {"ok", true}, {"domains", nlohmann::json::array()}}.dump() + "\n";
            (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            waitForHangUp(connection);
        });
        ASSERT_TRUE(host.bound);
        TaskPool tasks(1);
        auto client = ControlClient::connect(socketPath, tasks);
        const auto started = std::chrono::steady_clock::now();
        // callWithin blocks this thread for at most its bound, here 2000 ms, which is also what
        // the description reports.
        const ControlClient::Reply silent = client->callWithin({{"op", "signal"}}, std::chrono::milliseconds(2000));
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(std::holds_alternative<Error>(silent));
        const Error& error = std::get<Error>(silent);
        EXPECT_TRUE(error.is(kFileProviderErrorDomain, FileProviderErrorCode::serverUnreachable)) << error.code;
        EXPECT_EQ(error.localizedDescription(), "The file provider host did not answer within 2 seconds.");
        // At least the full bound passed, and well under the ten seconds allowed.
        EXPECT_GE(waited, std::chrono::milliseconds(2000));
        EXPECT_LT(waited, std::chrono::seconds(10));

        // A reply on the same connection after the timeout shows that the timed-out call did not
        // end it.
        const ControlClient::Reply answered = client->callWithin({{"op", "getDomains"}}, std::chrono::seconds(10));
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(answered));
        EXPECT_EQ(std::get<nlohmann::json>(answered).value("ok", false), true);
        // Closing hangs up, which lets the host's waitForHangUp return so the FakeHost
        // destructor's join can finish.
        client->close();
    }
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, AClientReleasedInItsOwnReplyHandlerEndsWithItsReaderJoined) {
    auto root = freshFolder("released");
    auto socketPath = root / "fake.sock";
    TaskPool tasks(2, "test-tasks", kQuickIdleExit);
    const auto threadsBefore = threadsOfThisProcess();
    // The test's own reference has gone: only the handler's is left.
    std::promise<void> testLetGo;
    std::shared_future<void> letGo = testLetGo.get_future().share();
    {
        // Answers the first of two requests once the test has let go of the
        // client, then waits for the client to hang up.
        FakeHost host(socketPath, [letGo](int connection) {
            auto first = nlohmann::json::parse(readLine(connection));
            // The second request is read but never answered; its call is failed only when the
            // connection drops.
            readLine(connection);
            // Answered before, the first handler would drop a reference that
            // is not the last, and the test's would end the client on the
            // test's thread, joining a reader held in the second handler.
            if (letGo.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
            std::string reply = nlohmann::json{{"id", first["id"]}, {"ok", true}, {"domains", nlohmann::json::array()}}.dump() + "\n";
            ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            waitForHangUp(connection);
        });
        ASSERT_TRUE(host.bound);
        // A shared pointer to the client's shared pointer: the first handler copies holder, so
        // resetting *holder inside the handler drops the client's last reference there.
        auto holder = std::make_shared<std::shared_ptr<ControlClient>>(ControlClient::connect(socketPath, tasks));
        // A weak pointer to tell whether the client was destroyed, without keeping it alive.
        std::weak_ptr<ControlClient> watch = *holder;
        testing::Gate secondAnswer;
        std::atomic<int> firstAnswers{0};
        std::atomic<bool> releasedOnReader{false};
        std::mutex mutex;
        std::vector<ControlClient::Reply> secondReplies;
        std::thread::id reader;
        auto client = *holder;
        client->call({{"op", "getDomains"}}, [&, holder](ControlClient::Reply reply) {
            ++firstAnswers;
            reader = std::this_thread::get_id();
            EXPECT_TRUE(std::holds_alternative<nlohmann::json>(ControlClient::check(std::move(reply))));
            holder->reset();  // the last reference goes, here on the reader thread
            // Expired right after reset means the client was destroyed during the reset, on the
            // reader thread.
            releasedOnReader = watch.expired();
        });
        client->call({{"op", "getDomains"}}, [&](ControlClient::Reply reply) {
            {
                std::lock_guard lock(mutex);
                secondReplies.push_back(std::move(reply));
            }
            // Blocks the reader inside the second handler until the gate opens, after the client
            // object is already gone.
            secondAnswer.pass();  // holds the reader thread after its client is gone
        });
        // The test's reference goes before the host may answer, leaving only the first handler's.
        client.reset();
        testLetGo.set_value();
        ASSERT_TRUE(secondAnswer.waitForArrivals(1, std::chrono::seconds(30)));
        EXPECT_EQ(firstAnswers.load(), 1);
        EXPECT_TRUE(releasedOnReader) << "the client outlived its last reference";

        // The reader is still running, so its join is still owed: the pool is not idle.
        auto idle = std::async(std::launch::async, [&] { tasks.waitIdle(); });
        EXPECT_NE(idle.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
            << "nothing waits for the reader thread";
        // Opening the gate lets the reader end and its join run, so waitIdle can return.
        secondAnswer.open();
        idle.get();
        std::lock_guard lock(mutex);
        ASSERT_EQ(secondReplies.size(), 1u);  // a dropped connection answers each pending call once
        ASSERT_TRUE(std::holds_alternative<Error>(secondReplies[0]));
        EXPECT_EQ(std::get<Error>(secondReplies[0]).code, CocoaErrorCode::connectionInterrupted);
    }
    // With the quick idle exit, the thread count falls back once the reader and the pool workers
    // have ended.
    EXPECT_TRUE(threadsBackTo(threadsBefore)) << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, DroppingTheLastReferenceEndsTheConnectionAndAnswersEachPendingCallFirst) {
    auto root = freshFolder("dropclient");
    auto socketPath = root / "fake.sock";
    TaskPool tasks(1, "test-tasks", kQuickIdleExit);
    const auto threadsBefore = threadsOfThisProcess();
    std::atomic<bool> hungUp{false};
    {
        // Reads what comes, answers nothing.
        FakeHost host(socketPath, [&](int connection) {
            waitForHangUp(connection);
            hungUp = true;
        });
        ASSERT_TRUE(host.bound);
        auto client = ControlClient::connect(socketPath, tasks);
        std::mutex mutex;
        std::map<int, int> answers;
        std::map<int, long> codes;
        for (int i = 0; i < 3; ++i) {
            client->call({{"op", "getDomains"}}, [&, i](ControlClient::Reply reply) {
                std::lock_guard lock(mutex);
                ++answers[i];
                if (std::holds_alternative<Error>(reply)) codes[i] = std::get<Error>(reply).code;
            });
        }
        client.reset();  // returns once the reader has ended: every call is answered by then
        // Read under the lock, though every handler has already run by the time reset returns.
        std::lock_guard lock(mutex);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(answers[i], 1);
            EXPECT_EQ(codes[i], CocoaErrorCode::connectionInterrupted);
        }
    }
    // Set by the host thread, which the FakeHost destructor joined when the scope ended.
    EXPECT_TRUE(hungUp);
    EXPECT_TRUE(threadsBackTo(threadsBefore)) << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, ADomainServiceReleasedInItsOwnCompletionLeavesNoThreadBehind) {
    auto root = freshFolder("servicereleased");
    TaskPool answers(1, "test-answers", kQuickIdleExit);
    TaskPool tasks(2, "test-tasks", kQuickIdleExit);
    const auto threadsBefore = threadsOfThisProcess();
    auto daemon = std::make_unique<HostDaemon>(daemonOptions(root));
    daemon->start();
    // As with the client above, the completion keeps a copy of holder, so it can drop the
    // service's last reference on the reader thread.
    auto holder = std::make_shared<std::shared_ptr<ChannelDomainService>>(
        std::make_shared<ChannelDomainService>(daemon->socketPath(), tasks, answers));
    std::weak_ptr<ChannelDomainService> watch = *holder;
    std::promise<bool> released;
    // The call holds the service until it returns on this thread, which
    // can be after its answer came: the completion waits for that.
    std::promise<void> callReturned;
    std::shared_future<void> returned = callReturned.get_future().share();
    (*holder)->getDomains([holder, watch, &released, &tasks, returned](std::vector<Domain>, std::optional<Error> error) {
        EXPECT_FALSE(error.has_value());
        EXPECT_EQ(returned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        tasks.waitIdle();  // the task that sent the call has let go of the service
        holder->reset();   // the service, and with it its connection, goes here on the reader thread
        released.set_value(watch.expired());
    });
    // The test's handle to holder goes; the completion's copy now keeps the service alive.
    holder.reset();
    // Set only after getDomains has returned on this thread.
    callReturned.set_value();
    // True only if reset freed the service inside its own completion.
    EXPECT_TRUE(released.get_future().get());
    tasks.waitIdle();  // the reader's join
    answers.waitIdle();
    daemon->stop();
    daemon.reset();
    EXPECT_TRUE(threadsBackTo(threadsBefore)) << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, TheDomainServiceStartsTheHostWhenTheSocketIsSilent) {
    auto root = freshFolder("launch");
    auto options = daemonOptions(root);
    std::unique_ptr<HostDaemon> daemon;
    std::atomic<int> launches{0};
    testing::Gate starting;  // the host starts only once the test opens it
    TaskPool answers(1);
    TaskPool tasks(2);
    // The socket path comes from the runtime directory before any host exists. The last argument
    // runs when the socket is silent: it counts the launch, stops at the starting gate, then
    // creates and starts the daemon that is stopped at the end.
    auto service = std::make_shared<ChannelDomainService>(controlSocketPath(options.runtimeDirectory), tasks, answers, [&] {
        ++launches;
        starting.pass();
        daemon = std::make_unique<HostDaemon>(options);
        daemon->start();
    });
    testing::CompletionTracker tracker;

    // Two calls while nothing answers: both return at once, on a thread of
    // their own here so that a call that waits for the host cannot hang the test.
    std::promise<std::pair<std::vector<Domain>, std::optional<Error>>> listed;
    std::promise<std::optional<Error>> signalled;
    std::atomic<bool> calledBack{false};
    std::thread::id caller;
    // The calls run on their own thread, so if one waited for the launch, the test would see it
    // through the 30 s bound instead of hanging.
    auto calls = std::async(std::launch::async, [&] {
        caller = std::this_thread::get_id();
        service->getDomains(tracker.wrap<std::vector<Domain>, std::optional<Error>>(
            "getDomains", [&](std::vector<Domain> domains, std::optional<Error> error) {
                // A completion that runs on the calling thread ran inside its call, which the test
                // counts as a failure.
                if (std::this_thread::get_id() == caller) calledBack = true;
                listed.set_value({std::move(domains), std::move(error)});
            }));
        // A manager's call for an unknown domain comes back as the host's error.
        service->managerFor(Domain{"missing", "Missing"})
            ->signalEnumerator(kRootContainer, tracker.wrap<std::optional<Error>>("signal", [&](std::optional<Error> error) {
                if (std::this_thread::get_id() == caller) calledBack = true;
                signalled.set_value(error);
            }));
    });
    bool returned = calls.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Shows the launch was triggered and is now held at the gate.
    EXPECT_TRUE(starting.waitForArrivals(1));
    auto listedFuture = listed.get_future();
    auto signalledFuture = signalled.get_future();
    // The host is not up: nothing can have answered yet.
    EXPECT_NE(listedFuture.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NE(signalledFuture.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    starting.open();
    // Checked only after the gate is open, so a failure here cannot leave the launch blocked.
    ASSERT_TRUE(returned) << "a call waited for the host to start";

    auto [domains, error] = listedFuture.get();
    EXPECT_FALSE(error.has_value());
    EXPECT_TRUE(domains.empty());
    auto failure = signalledFuture.get();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, FileProviderErrorCode::noSuchItem);
    // Two calls on a silent socket started the host once.
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(calledBack) << "a completion ran inside its call";
    // The service goes and its tasks drain before the launched daemon stops; daemon was set on the
    // launch thread and is non-null here because the launch ran.
    service.reset();
    tasks.waitIdle();
    daemon->stop();
    EXPECT_THAT(tracker.check(), ::testing::IsEmpty());
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, WithoutAHostEachCallFailsOnceAndALaterCallConnects) {
    auto root = freshFolder("nohost");
    auto options = daemonOptions(root);
    TaskPool answers(1);
    TaskPool tasks(2);
    // No start command: a silent socket fails the calls.
    auto service = std::make_shared<ChannelDomainService>(controlSocketPath(options.runtimeDirectory), tasks, answers);
    testing::CompletionTracker tracker;
    auto getDomains = [&] { return askForDomains(*service, tracker); };
    std::vector<std::future<std::optional<Error>>> failed;
    // Three calls made while nothing listens, each failing once with connectionInterrupted.
    for (int i = 0; i < 3; ++i) failed.push_back(getDomains());
    for (auto& answer : failed) {
        auto error = answer.get();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, kCocoaErrorDomain);
        EXPECT_EQ(error->code, CocoaErrorCode::connectionInterrupted);
    }

    // A host on the same runtime directory serves the same socket path, and the same service's
    // next call connects and succeeds.
    HostDaemon daemon(options);
    daemon.start();
    EXPECT_EQ(getDomains().get(), std::nullopt);
    service.reset();
    tasks.waitIdle();
    daemon.stop();
    EXPECT_THAT(tracker.check(), ::testing::IsEmpty());
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, CallsLeftQueuedWhenTheAppsTasksStopFailOnce) {
    auto root = freshFolder("stopped");
    auto options = daemonOptions(root);
    HostDaemon daemon(options);
    daemon.start();
    TaskPool answers(1);
    TaskPool tasks(1);
    auto service = std::make_shared<ChannelDomainService>(daemon.socketPath(), tasks, answers);
    testing::CompletionTracker tracker;
    auto getDomains = [&] { return askForDomains(*service, tracker); };
    // The one worker is busy: the call waits in the queue, and the pool shuts down before it runs.
    testing::Gate busy;
    // Occupies the pool's only worker at the gate, which is handed the worker's stop token, so the
    // next call stays queued.
    tasks.submit([&](std::stop_token stop) { busy.pass(stop); });
    ASSERT_TRUE(busy.waitForArrivals(1));
    // Queued behind the busy worker, it has not run when the pool shuts down.
    auto queued = getDomains();
    tasks.shutdown();
    // And a call after the shutdown.
    auto late = getDomains();
    // Both the call queued before the shutdown and the call made after it must fail once with
    // connectionInterrupted.
    for (auto* answer : {&queued, &late}) {
        ASSERT_EQ(answer->wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto error = answer->get();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, CocoaErrorCode::connectionInterrupted);
    }
    service.reset();
    daemon.stop();
    EXPECT_THAT(tracker.check(), ::testing::IsEmpty());
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, ASecondHostForTheSameSocketIsRefused) {
    auto root = freshFolder("second");
    HostDaemon first(daemonOptions(root));
    first.start();
    HostDaemon second(daemonOptions(root));
    // The socket is already served by the first host, so the second one's start throws.
    EXPECT_THROW(second.start(), std::runtime_error);
    // The first one still serves.
    int connection = connectTo(first.socketPath());
    ASSERT_GE(connection, 0);
    EXPECT_THAT(ask(connection, R"({"id": 1, "op": "getDomains"})"), HasSubstr("\"ok\":true"));
    ::close(connection);
    first.stop();
    // Stopping removes the socket file the host created.
    EXPECT_FALSE(std::filesystem::exists(first.socketPath()));
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, AStaleSocketFileDoesNotStopANewHost) {
    auto root = freshFolder("stale");
    auto options = daemonOptions(root);
    auto socket = controlSocketPath(options.runtimeDirectory);
    ASSERT_NO_FATAL_FAILURE(leaveStaleSocket(socket));
    ASSERT_TRUE(std::filesystem::is_socket(socket));
    // The leftover file refuses connections, as one from a dead host would.
    ASSERT_LT(connectTo(socket), 0) << "the stale socket must not answer";

    HostDaemon daemon(options);
    // Start succeeds even though the stale file is at its socket path, and the next connect is
    // answered.
    ASSERT_NO_THROW(daemon.start());
    int connection = connectTo(socket);
    ASSERT_GE(connection, 0);
    EXPECT_THAT(ask(connection, R"({"id": 1, "op": "getDomains"})"), HasSubstr("\"ok\":true"));
    ::close(connection);
    daemon.stop();
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, AnIdleHostHoldsFewThreadsEachNamedByItsRole) {
    using nimbuscrate::testing::threadNamesOfThisProcess;
    using nimbuscrate::testing::threadsOfThisProcess;
    auto root = freshFolder("idle-threads");
    const auto before = threadsOfThisProcess();
    HostDaemon daemon(daemonOptions(root));
    daemon.start();
    // The accept loop; the pools start their workers only for work.
    EXPECT_LE(threadsOfThisProcess(), before + 2);
    // Polled, so the accept thread's name need not be visible when start returns; exactly one
    // thread has that name.
    EXPECT_TRUE(eventually([] {
        const auto names = threadNamesOfThisProcess();
        return std::count(names.begin(), names.end(), "fp-accept") == 1;
    }));
    daemon.stop();
    std::filesystem::remove_all(root);
}

TEST(FileProviderHostControl, EndedConnectionsAreJoinedAndFreed) {
    auto root = freshFolder("reap");
    HostDaemon daemon(daemonOptions(root));
    daemon.start();
    // One call per connection, as the command-line client makes them.
    for (int i = 0; i < 50; ++i) {
        int connection = connectTo(daemon.socketPath());
        ASSERT_GE(connection, 0);
        ASSERT_THAT(ask(connection, R"({"id": 1, "op": "getDomains"})"), HasSubstr("\"ok\":true"));
        ::close(connection);
    }
    // Falls to zero only once each ended connection's thread has been joined and freed by the
    // daemon.
    EXPECT_TRUE(eventually([&] { return daemon.connectionThreads() == 0; }))
        << daemon.connectionThreads() << " ended connections are still held";

    // One still open stays served and counted until it ends.
    int open = connectTo(daemon.socketPath());
    ASSERT_GE(open, 0);
    EXPECT_THAT(ask(open, R"({"id": 2, "op": "getDomains"})"), HasSubstr("\"ok\":true"));
    // The one connection still open is counted until it closes.
    EXPECT_EQ(daemon.connectionThreads(), 1u);
    ::close(open);
    EXPECT_TRUE(eventually([&] { return daemon.connectionThreads() == 0; }));
    daemon.stop();
    std::filesystem::remove_all(root);
}


TEST(FileProviderHostControl, ASocketFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    auto root = freshFolder("foreign");
    auto options = daemonOptions(root);
    auto folder = controlSocketPath(options.runtimeDirectory).parent_path();
    std::filesystem::create_directories(folder);
    // Hands the socket's folder to another uid and gid, which needs root and is why the test skips
    // without it.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    HostDaemon daemon(options);
    EXPECT_THROW(daemon.start(), std::runtime_error);
    // The refused start leaves no socket file behind.
    EXPECT_FALSE(std::filesystem::exists(controlSocketPath(options.runtimeDirectory)));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nimbuscrate::fp::host
