/*
 * Tests the HTTP transport against a local HTTPS service that each test starts and points the
 * development route at, so requests for the web and media host names all land on it. Each test
 * scripts replies through the service's knobs (overrides, delays, stalls, holds, dropped
 * connections), sends requests through the transport, and then checks either the service's request
 * log or the error the transport threw. The log gives each request's method, header fields in
 * order, body length and digest, and connection. The tests cover exact methods and fields, refused
 * header splitting, file bodies and their ranges, reply sinks and caps, idle time-outs, redirects,
 * cancellation and connection reuse across threads.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/core/CancellationError.h"
#include "platform/http/DevelopmentRoute.h"
#include "platform/http/HttpTransport.h"
#include "platform/http/TransportError.h"
#include "tools/localservice/LocalService.h"

namespace nimbuscrate {
namespace {

using localservice::FaultKnobs;
using localservice::RecordedRequest;
using localservice::ReplyOverride;
using localservice::Route;
using namespace std::chrono_literals;

// Both host names reach the same local service, which records the Host each request named, so
// tests can tell the two origins apart in the log.
const std::string kWeb = NIMBUSCRATE_WEBAPP_HOST;
const std::string kMedia = NIMBUSCRATE_MEDIA_HOST;

// Throws with the offending text when parsing fails, so a mistyped test URL fails loudly instead
// of dereferencing an empty optional.
Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    if (!parsed) throw std::invalid_argument(text);
    return *parsed;
}

HttpRequest request(const std::string& method, const std::string& text) { return HttpRequest(method, url(text)); }

// Reads the whole file in binary mode, so the bytes compare exactly with what was written or
// received.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Joins field names in the order the service logged them, comma-separated, so one comparison
// checks which fields arrived, their order and that nothing was added, e.g.
// "Host,Content-Type,Range,Content-Length".
std::string headerNames(const localservice::HeaderFields& headers) {
    std::string names;
    for (const auto& [name, value] : headers.fields()) names += (names.empty() ? "" : ",") + name;
    return names;
}

// Lowercase hex SHA-256 of the data in the same form as the log's bodySha256: 32 digest bytes
// become 64 characters, two per byte.
std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits plus the terminator that snprintf writes.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// The whole body reached the service, byte for byte (the log keeps only the
// first mebibyte itself, and a digest of all of it).
void expectBody(const RecordedRequest& seen, const std::string& body) {
    // The length check catches a truncated body even when its first mebibyte, the part the log
    // keeps, matches.
    EXPECT_EQ(seen.bodyLength, body.size()) << seen.method << " " << seen.path;
    EXPECT_EQ(seen.bodySha256, sha256Hex(body)) << seen.method << " " << seen.path;
}

// The transport against the local service: the service's own routes are not
// used, every reply is written by the test through the service's knobs and
// the request log shows what arrived.
class HttpTransportTest : public ::testing::Test {
protected:
    // Makes the transport reach this test's own service and trust its CA. TearDown clears the
    // route so no later test is sent to a service that has stopped.
    void SetUp() override { DevelopmentRoute::set(service.address(), service.caCertificateFile().string()); }
    void TearDown() override { DevelopmentRoute::clear(); }

    // The process id in the name keeps concurrent test processes from sharing a file. Every path
    // handed out is removed when the fixture is destroyed.
    std::filesystem::path temporaryFile(const std::string& name) {
        auto path = std::filesystem::temp_directory_path() /
                    ("nc-http-" + std::to_string(::getpid()) + "-" + name);
        cleanup.push_back(path);
        return path;
    }
    // Removing a path that was never created only returns false, so cases that fail before writing
    // their file still tear down.
    ~HttpTransportTest() override {
        for (const auto& path : cleanup) std::filesystem::remove(path);
    }

    // Every call to `path` (a prefix) on `host` gets `reply`. Answers set
    // first win, so the specific ones go before otherwise().
    void answer(const std::string& host, const std::string& path, ReplyOverride reply) {
        // An empty method matches any method. kEveryCall keeps the override for every matching
        // call, not just the first.
        service.overrideReply(Route{"", host, path}, std::move(reply), FaultKnobs::kEveryCall);
    }
    void answer(const std::string& path, ReplyOverride reply) { answer(kWeb, path, std::move(reply)); }
    // Every call no earlier answer took.
    void otherwise(ReplyOverride reply) { answer("", "/", std::move(reply)); }

    // A snapshot copy of the log. Tests that call it twice get two separate snapshots.
    std::vector<RecordedRequest> seen() { return service.requests().all(); }

    // Declared before the transport, so it is constructed first and destroyed last.
    localservice::LocalService service{localservice::LocalService::Options{}};
    HttpTransport transport;
    std::vector<std::filesystem::path> cleanup;
};

TEST_F(HttpTransportTest, SendsTheHeadersAndMethodExactlyAsGiven) {
    otherwise({200, {}, "ok"});
    // Over 1 MiB: libcurl would ask "Expect: 100-continue" on its own.
    const std::string body(2 * 1024 * 1024, 'x');
    // The 2 MiB body is over the size at which libcurl would add Expect on its own, so its absence
    // from the logged fields shows the transport suppresses it.
    HttpRequest post = request("POST", "https://" + kWeb + "/form");
    post.headers.set("Content-Type", "application/x-www-form-urlencoded");
    post.headers.set("Range", "bytes=2-5");
    post.body = bytesOf(body);
    EXPECT_EQ(transport.send(post).status, 200);

    HttpRequest bare = request("GET", "https://" + kWeb + "/bare");
    EXPECT_EQ(transport.send(bare).status, 200);

    // A lowercase method must reach the server unchanged, not be uppercased.
    HttpRequest lower = request("propfind", "https://" + kWeb + "/dav/");
    lower.headers.set("Depth", "0");
    EXPECT_EQ(transport.send(lower).status, 200);

    HttpRequest empty = request("PUT", "https://" + kWeb + "/empty.txt");
    empty.body = Bytes{};
    EXPECT_EQ(transport.send(empty).status, 200);

    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    // Host comes first, then the caller's fields in the order they were set, then Content-Length.
    // The exact list also shows that no Expect, Accept or Transfer-Encoding field was added.
    EXPECT_EQ(headerNames(seen[0].headers), "Host,Content-Type,Range,Content-Length");
    EXPECT_EQ(seen[0].headers.value("Content-Type"), "application/x-www-form-urlencoded");
    expectBody(seen[0], body);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(headerNames(seen[1].headers), "Host");
    EXPECT_EQ(seen[1].host, kWeb);
    EXPECT_EQ(seen[2].method, "propfind");
    EXPECT_EQ(headerNames(seen[2].headers), "Host,Depth");
    EXPECT_EQ(seen[3].method, "PUT");
    EXPECT_EQ(headerNames(seen[3].headers), "Host,Content-Length");
    // An empty body differs from no body: it still declares a length of 0, while the bare GET
    // declares none.
    EXPECT_EQ(seen[3].headers.value("Content-Length"), "0");
}

// A field that holds a line break or NUL would end the header early and let
// the rest of its text (say, a token from a reply) pose as fields of its
// own; such a request never leaves.
TEST_F(HttpTransportTest, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
    otherwise({200, {}, "ok"});
    // CR LF, bare LF, bare CR and NUL in a value, plus names holding a line break, a space, a
    // colon, or nothing. The NUL case is built with an explicit length because a plain literal
    // would stop at the NUL.
    const std::pair<std::string, std::string> fields[] = {
        {"Authorization", "Bearer a\r\nX-Injected: 1"},
        {"Authorization", "Bearer a\nX-Injected: 1"},
        {"Authorization", "Bearer a\rX-Injected: 1"},
        {"Authorization", std::string("Bearer a\0X-Injected: 1", sizeof "Bearer a\0X-Injected: 1" - 1)},
        {"X-Injected: 1\r\nDepth", "0"},
        {"Bad Name", "x"},
        {"Bad:Name", "x"},
        {"", "x"},
    };
    for (const auto& [name, value] : fields) {
        HttpRequest split = request("GET", "https://" + kWeb + "/split");
        split.headers.set(name, value);
        EXPECT_THROW(transport.send(split), TransportError) << name;
    }
    // An empty log shows each refusal happened before any bytes were written to a connection.
    EXPECT_TRUE(seen().empty());
}

TEST_F(HttpTransportTest, ABodyNeverChangesTheMethod) {
    otherwise({200, {}, "ok"});
    // Each method carries a body, and each must arrive with its own method and that body.
    for (const char* method : {"GET", "REPORT", "POST", "PROPFIND"}) {
        HttpRequest withBody = request(method, "https://" + kWeb + "/x");
        withBody.body = bytesOf("<x/>");
        transport.send(withBody);
    }
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[1].method, "REPORT");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[3].method, "PROPFIND");
    for (const auto& r : seen) EXPECT_EQ(r.body, "<x/>") << r.method;
}

TEST_F(HttpTransportTest, ReadsTheBodyFromAFileAndRefusesAMissingOne) {
    otherwise({200, {}, "ok"});
    const auto file = temporaryFile("body.bin");
    // The trailing "end" makes the last bytes differ from the rest, so a body missing its tail
    // shows.
    std::ofstream(file, std::ios::binary) << std::string(300000, 'b') << "end";
    HttpRequest put = request("PUT", "https://" + kWeb + "/upload.bin");
    put.body = HttpFileBody{file};
    EXPECT_EQ(transport.send(put).status, 200);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].body, readFile(file));

    // A missing body file fails with cannotReadBody before any request is written, so the log
    // stays at one entry.
    put.body = HttpFileBody{file.string() + ".missing"};
    try {
        transport.send(put);
        FAIL() << "a missing body file must fail";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::cannotReadBody);
    }
    EXPECT_EQ(seen().size(), 1u) << "nothing is sent without its body";
}

// Bytes that differ from one position to the next, so that a body taken
// from the wrong place of its file shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    // Traced: i = 0 gives 0, i = 1 gives 7919 & 0xff = 239, i = 2 gives 15838 & 0xff = 222. The i
    // / 251 term shifts the values every 251 bytes, so the pattern does not simply repeat every
    // 256 bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return bytes;
}

TEST_F(HttpTransportTest, SendsExactlyTheRangeOfAFileItNames) {
    otherwise({200, {}, "ok"});
    // The extra 123 bytes put the file's end off any mebibyte boundary.
    const std::string content = patterned(3 * 1024 * 1024 + 123);
    const auto file = temporaryFile("ranges.bin");
    std::ofstream(file, std::ios::binary) << content;
    const std::uint64_t size = content.size();

    struct Case {
        const char* name;
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
    };
    // A missing length means up to the end of the file. "empty, at the end" shows that an offset
    // equal to the file size with length 0 is allowed.
    const Case cases[] = {
        {"start", 0, 1024 * 1024},
        {"middle", 1024 * 1024 + 1, 1024 * 1024 + 17},
        {"end", size - 700'001, 700'001},
        {"from an offset to the end", 2 * 1024 * 1024, std::nullopt},
        {"empty, at the end", size, 0},
        {"the whole file", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        HttpRequest put = request("PUT", "https://" + kWeb + "/range");
        put.body = HttpFileBody{file, c.offset, c.length};
        EXPECT_EQ(transport.send(put).status, 200) << c.name;
    }
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Case& c = cases[i];
        // With no length, npos takes the rest of the file. For "from an offset to the end" that is
        // 3,145,851 − 2,097,152 = 1,048,699 bytes.
        const std::string expected = content.substr(c.offset, c.length.value_or(std::string::npos));
        // Content-Length must declare the range's length, not the file's size.
        EXPECT_EQ(seen[i].header("Content-Length"), std::to_string(expected.size())) << c.name;
        expectBody(seen[i], expected);
    }
}

// libcurl sends a request once more when the reused connection it went on
// closes without a reply; the body is rewound to the range's first byte.
TEST_F(HttpTransportTest, ARangeSentAgainAfterADroppedConnectionIsTheSameRange) {
    otherwise({200, {}, "ok"});
    const std::string content = patterned(4 * 1024 * 1024);
    const auto file = temporaryFile("resent.bin");
    std::ofstream(file, std::ios::binary) << content;
    const std::string expected = content.substr(1'000'003, 2 * 1024 * 1024);

    // The warm-up GET leaves an open connection, so the PUT goes on a reused connection, which is
    // the case the retry covers.
    transport.send(request("GET", "https://" + kWeb + "/warm"));
    // Only the first matching PUT has its connection dropped, so the second attempt is answered.
    service.dropConnection(Route{"PUT", "", "/resent"}, 1);
    HttpRequest put = request("PUT", "https://" + kWeb + "/resent");
    put.body = HttpFileBody{file, 1'000'003, expected.size()};
    EXPECT_EQ(transport.send(put).status, 200);

    const auto seen = this->seen();
    // The warm-up GET, the dropped PUT and the resent PUT. Both PUTs must carry the same 2 MiB
    // starting at byte 1,000,003.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[1].connection, seen[2].connection) << "the second PUT goes on a new connection";
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(seen[i].path, "/resent");
        EXPECT_EQ(seen[i].header("Content-Length"), std::to_string(expected.size()));
        expectBody(seen[i], expected);
    }
}

// Each range is checked against the 1000-byte file before any connection is used. The message
// names the file size.
TEST_F(HttpTransportTest, ARangePastTheEndOfItsFileFailsBeforeAnythingIsSent) {
    otherwise({200, {}, "ok"});
    const auto file = temporaryFile("short.bin");
    std::ofstream(file, std::ios::binary) << std::string(1000, 's');

    struct Case {
        const char* name;
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {"one byte too long", 0, 1001},
        {"ends past the end", 999, 2},
        {"starts past the end", 1001, 0},
        {"starts past the end, to the end", 1001, std::nullopt},
        {"a length that wraps around", 10, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        HttpRequest put = request("PUT", "https://" + kWeb + "/past");
        put.body = HttpFileBody{file, c.offset, c.length};
        try {
            transport.send(put);
            ADD_FAILURE() << c.name << ": a range past the end must fail";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.kind(), TransportError::Kind::cannotReadBody) << c.name;
            EXPECT_NE(std::string(error.what()).find("past the end of its file of 1000 bytes"), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
    // No case reached the service.
    EXPECT_TRUE(seen().empty());
}

// A file cut short while its body is sent fails the request: the body is
// never ended early and passed off as complete.
TEST_F(HttpTransportTest, AFileThatShrinksWhileItIsSentFailsTheRequest) {
    otherwise({200, {}, "ok"});
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {"a range", 1024 * 1024, 60 * 1024 * 1024},
        {"the whole file", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto file = temporaryFile(std::string("shrinking-") + (c.length ? "range" : "whole"));
        // A 64 MiB file, so that far more remains unsent when the upload stalls than sits in
        // buffers.
        std::ofstream(file, std::ios::binary) << std::string(64 * 1024 * 1024, 'g');
        const std::string path = std::string("/shrinking-") + (c.length ? "range" : "whole");
        // Far less than what is left to send once it stalls: the bytes in
        // flight (socket buffers, libcurl's) are a few MiB at most.
        const auto gate = service.stallRequestBody(Route{"PUT", "", path}, 100'000);
        HttpRequest put = request("PUT", "https://" + kWeb + path);
        // Bounds the wait if the transport never notices the shortened file.
        put.timeoutSeconds = 20;
        put.body = HttpFileBody{file, c.offset, c.length};
        // The lambda captures put by reference; sent.get() below runs before this loop iteration
        // ends.
        auto sent = std::async(std::launch::async, [&] { return transport.send(put); });
        ASSERT_TRUE(gate->waitForArrivals(1, 10s)) << c.name;
        // Truncates to 16 MiB while the upload is stalled. The range case wants bytes up to 61 MiB
        // and the whole-file case wants 64 MiB, so both must run out of data once the gate opens.
        std::filesystem::resize_file(file, 16 * 1024 * 1024);
        gate->open();
        try {
            sent.get();
            ADD_FAILURE() << c.name << ": a body cut short must fail";
        } catch (const TransportError& error) {
            // The message has to say the body "ended after" some amount, telling this apart from a
            // range refused before sending.
            EXPECT_EQ(error.kind(), TransportError::Kind::cannotReadBody) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find("ended after"), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

TEST_F(HttpTransportTest, DeliversTheReplyToMemoryFileOrConsumer) {
    const std::string body = "0123456789abcdef" + std::string(100000, 'z');
    // Answers set first win, so /missing and /chunked go before otherwise(). All three replies
    // carry the same body and field.
    answer("/missing", {404, {{"X-OC-MTime", "accepted"}}, body});
    answer("/chunked", {200, {{"X-OC-MTime", "accepted"}}, body, true});
    otherwise({200, {{"X-OC-MTime", "accepted"}}, body});

    const HttpResponse memory = transport.send(request("GET", "https://" + kWeb + "/chunked"));
    EXPECT_EQ(stringOf(memory.body), body);
    // The field is looked up in lowercase, so reply field names must match regardless of case.
    EXPECT_EQ(memory.headers.value("x-oc-mtime"), "accepted");

    const auto file = temporaryFile("download.bin");
    const HttpResponse downloaded = transport.download(request("GET", "https://" + kWeb + "/file"), file);
    EXPECT_EQ(downloaded.status, 200);
    // A download's bytes go to the file only; the response body stays empty.
    EXPECT_TRUE(downloaded.body.empty());
    EXPECT_EQ(readFile(file), body);

    // An error status is a reply like any other; its body lands in the file too.
    const HttpResponse missing = transport.download(request("GET", "https://" + kWeb + "/missing"), file);
    EXPECT_EQ(missing.status, 404);
    // The file holds one copy of the body after two downloads, so the second download replaced its
    // contents rather than appending.
    EXPECT_EQ(readFile(file), body);

    std::string streamed;
    transport.stream(request("GET", "https://" + kWeb + "/file"),
                     [&](const std::uint8_t* data, std::size_t size) { streamed.append(reinterpret_cast<const char*>(data), size); });
    EXPECT_EQ(streamed, body);

    // The head handler hears the status and fields once, before the first byte.
    std::vector<long> heads;
    // bytesBeforeHead records how much had been received when the head arrived; 0 proves the head
    // came before any data.
    std::size_t bytesBeforeHead = 0, received = 0;
    transport.stream(
        request("GET", "https://" + kWeb + "/missing"),
        [&](long status, const HttpHeaders& fields) {
            heads.push_back(status);
            bytesBeforeHead = received;
            EXPECT_EQ(fields.value("X-OC-MTime"), "accepted");
        },
        [&](const std::uint8_t*, std::size_t size) { received += size; });
    EXPECT_EQ(heads, std::vector<long>{404});
    EXPECT_EQ(bytesBeforeHead, 0u);
    EXPECT_EQ(received, body.size());
}

// The consumer's own exception type reaches the caller, not wrapped in a TransportError.
TEST_F(HttpTransportTest, AConsumerFailureEndsTheTransferAndReachesTheCaller) {
    otherwise({200, {}, std::string(500000, 'q')});
    EXPECT_THROW(transport.stream(request("GET", "https://" + kWeb + "/file"),
                                  [](const std::uint8_t*, std::size_t) { throw std::domain_error("consumer"); }),
                 std::domain_error);
}

TEST_F(HttpTransportTest, RepliesOverTheCapFailWhileTheyArrive) {
    struct Case {
        const char* name;
        bool chunked;
        std::size_t length;
        bool fails;
    };
    const Case cases[] = {
        {"declared length over the cap", false, 1001, true},
        {"chunked body over the cap", true, 5000, true},
        {"exactly the cap", false, 1000, false},
        {"chunked exactly the cap", true, 1000, false},
    };
    for (const Case& c : cases) {
        // Without clearing, the first case's reply would keep winning, since answers set first
        // take precedence.
        service.clearFaults();
        otherwise({200, {}, std::string(c.length, 'c'), c.chunked});
        // In pieces of 100 bytes (one chunk each when chunked).
        service.slowBody(Route{"", "", "/"}, 100, 0ms);
        HttpRequest capped = request("GET", "https://" + kWeb + "/big");
        // The cap is inclusive: exactly 1000 bytes passes, while 1001 declared bytes or 5000
        // chunked bytes fail.
        capped.maxReplyBytes = 1000;
        std::size_t consumed = 0;
        try {
            transport.stream(capped, [&](const std::uint8_t*, std::size_t size) { consumed += size; });
            EXPECT_FALSE(c.fails) << c.name;
        } catch (const TransportError& error) {
            EXPECT_TRUE(c.fails) << c.name;
            EXPECT_EQ(error.kind(), TransportError::Kind::dataTooLarge) << c.name;
            // Pins the numeric code the error carries for this kind.
            EXPECT_EQ(error.code(), -1103);
        }
        // Even in failing cases the consumer never sees more than the cap.
        EXPECT_LE(consumed, 1000u) << c.name;
    }
}

TEST_F(HttpTransportTest, AnIdleReplyTimesOutButASlowOneThatKeepsMovingSurvives) {
    otherwise({200, {}, std::string(40, 's')});
    // Ten times the 1 s time-out, so the request must fail on its time-out and not on a reply.
    service.delay(Route{"", "", "/silent"}, 10s);
    // Four and a half seconds in all, never more than half a second without a byte.
    service.slowBody(Route{"", "", "/slow"}, 4, 500ms);

    HttpRequest silent = request("GET", "https://" + kWeb + "/silent");
    silent.timeoutSeconds = 1;
    try {
        transport.send(silent);
        FAIL() << "a silent server must time out";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::timedOut);
        EXPECT_EQ(error.code(), -1001);
    }

    HttpRequest slow = request("GET", "https://" + kWeb + "/slow");
    slow.timeoutSeconds = 2;
    const HttpResponse response = transport.send(slow);
    EXPECT_EQ(stringOf(response.body), std::string(40, 's'));
}

// The time-out counts the time since the last byte, not an average speed:
// a reply that trickles in below one byte per second but never pauses for
// the whole time-out is not idle.
TEST_F(HttpTransportTest, ATransferBelowOneBytePerSecondIsNeverIdle) {
    otherwise({200, {}, "abcd"});
    // One byte every 1.5 s; the time-out is twice that.
    service.slowBody(Route{"", "", "/trickle"}, 1, 1500ms);

    HttpRequest trickle = request("GET", "https://" + kWeb + "/trickle");
    trickle.timeoutSeconds = 3;
    const HttpResponse response = transport.send(trickle);
    EXPECT_EQ(stringOf(response.body), "abcd");
}

// No request waits through more silence than the process's limit, however
// long its own time-out: a reply that stops mid-body, and an upload whose
// server stops reading it (nothing moves either way until the gate opens).
TEST_F(HttpTransportTest, NoRequestWaitsLongerThanTheProcessLimitOfSilenceUploadsIncluded) {
    // The idle limit is process-wide, so this restores the default whenever the test body ends,
    // keeping later tests on the default.
    struct LimitRestore {
        ~LimitRestore() { HttpTransport::setMaxIdleSeconds(HttpTransport::kMaxIdleSeconds); }
    } restore;
    // The default is 60 seconds before this test lowers it to 1.
    EXPECT_EQ(HttpTransport::maxIdleSeconds(), 60);
    HttpTransport::setMaxIdleSeconds(1);
    otherwise({200, {}, std::string(115, 'b')});
    // The reply stops after 50 of 115 bytes, and the server stops reading the upload after 100,000
    // bytes; both wait until their gate is opened.
    const auto replyGate = service.stallBody(Route{"GET", "", "/blob"}, 50);
    const auto readGate = service.stallRequestBody(Route{"PUT", "", "/part"}, 100'000);

    const std::filesystem::path partFile = temporaryFile("stalled-part");
    std::ofstream(partFile, std::ios::binary) << std::string(4'052'736, 'p');

    struct Case {
        const char* name;
        HttpRequest request;
    };
    std::vector<Case> cases;
    cases.push_back({"reply stalled after 50 of 115 bytes", request("GET", "https://" + kWeb + "/blob")});
    // Own time-outs of 300 s and 600 s, far above the 20 s bound checked below, so only the
    // process limit can end these requests in time.
    cases.back().request.timeoutSeconds = 300;
    cases.push_back({"upload no longer read after 100,000 bytes", request("PUT", "https://" + kWeb + "/part")});
    cases.back().request.timeoutSeconds = 600;
    cases.back().request.body = HttpFileBody{partFile};
    for (Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        try {
            transport.send(c.request);
            ADD_FAILURE() << c.name << ": a stalled transfer must time out";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.kind(), TransportError::Kind::timedOut) << c.name;
            // The message states the process limit, not the request's own time-out.
            EXPECT_STREQ(error.what(), "No data moved for 1 seconds.") << c.name;
        }
        // Its own time-out would have waited minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
    }
    // One arrival each shows neither stalled request was sent again.
    EXPECT_EQ(replyGate->arrivals(), 1u);
    EXPECT_EQ(readGate->arrivals(), 1u);
    // Opening the gates releases the stalled transfers on the service's side.
    replyGate->open();
    readGate->open();
}

TEST_F(HttpTransportTest, NeverFollowReturnsTheRedirectItself) {
    // With redirects never followed, this 302 and its body are the response, and /target is never
    // requested.
    answer("/moved", {302, {{"Location", "/target"}}, "moved"});
    otherwise({200, {}, "target"});
    HttpRequest guarded = request("GET", "https://" + kWeb + "/moved");
    guarded.redirects = RedirectPolicy::never;
    const HttpResponse response = transport.send(guarded);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.value("Location"), "/target");
    EXPECT_EQ(stringOf(response.body), "moved");
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(HttpTransportTest, AuthorizationStaysWithTheFirstOrigin) {
    // The chain goes /a on the web host, to /b, to /c on the media host, and back to /d on the web
    // host: three redirects and four requests.
    answer(kWeb, "/a", {307, {{"Location", "/b"}}, ""});
    answer(kWeb, "/b", {301, {{"Location", "https://" + kMedia + "/c"}}, ""});
    answer(kMedia, "/c", {302, {{"Location", "https://" + kWeb + "/d"}}, ""});
    otherwise({200, {}, "end"});
    HttpRequest followed = request("GET", "https://" + kWeb + "/a");
    followed.headers.set("Authorization", "Bearer secret");
    followed.headers.set("User-Agent", "Nimbuscrate-macOS/1.1");
    const HttpResponse response = transport.send(followed);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.redirectCount, 3);
    EXPECT_EQ(response.url.string(), "https://" + kWeb + "/d");
    EXPECT_EQ(stringOf(response.body), "end");

    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 4u);
    // seen[1] is /b on the same origin and keeps the token.
    EXPECT_EQ(seen[1].headers.value("Authorization"), "Bearer secret") << "same origin keeps it";
    EXPECT_EQ(seen[2].host, kMedia);
    EXPECT_FALSE(seen[2].headers.has("Authorization")) << "another host never sees it";
    EXPECT_EQ(seen[2].headers.value("User-Agent"), "Nimbuscrate-macOS/1.1");
    // Back on the first origin, the token is sent again: it belongs to the original origin, not to
    // the previous hop.
    EXPECT_EQ(seen[3].headers.value("Authorization"), "Bearer secret");
}

TEST_F(HttpTransportTest, RedirectsAwayFromHttpsAreRefused) {
    // Every path redirects to plain http, so the refusal has to come before the second request.
    otherwise({302, {{"Location", "http://" + kWeb + "/plain"}}, ""});
    HttpRequest followed = request("GET", "https://" + kWeb + "/secure");
    followed.headers.set("Authorization", "Bearer secret");
    try {
        transport.send(followed);
        FAIL() << "https to http must be refused";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::insecureRedirect);
    }
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(HttpTransportTest, FollowsAtMostTenHops) {
    // "/hop/<n>/" moves on to "/hop/<n + 1>/" up to the eleventh.
    for (int hop = 0; hop < 11; ++hop) {
        // The trailing slash keeps "/hop/1/" from being a prefix of "/hop/10/". Hops 0 to 10
        // redirect, and /hop/11/ falls through to the 200.
        answer("/hop/" + std::to_string(hop) + "/", {302, {{"Location", "/hop/" + std::to_string(hop + 1) + "/"}}, ""});
    }
    otherwise({200, {}, "done"});
    // Starting at hop 1 takes exactly ten redirects; starting at hop 0 takes eleven.
    const HttpResponse ten = transport.send(request("GET", "https://" + kWeb + "/hop/1/"));
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.redirectCount, 10);
    EXPECT_EQ(stringOf(ten.body), "done");

    try {
        transport.send(request("GET", "https://" + kWeb + "/hop/0/"));
        FAIL() << "eleven hops are too many";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::tooManyRedirects);
    }
}

// Entries 0 and 2 are the two POSTs. Entry 1 follows the 303 and entry 3 follows the 307.
TEST_F(HttpTransportTest, RedirectsChangeTheMethodAsBrowsersDo) {
    answer("/see-other", {303, {{"Location", "/result"}}, ""});
    answer("/temporary", {307, {{"Location", "/result"}}, ""});
    otherwise({200, {}, ""});
    for (const char* target : {"/see-other", "/temporary"}) {
        HttpRequest post = request("POST", "https://" + kWeb + target);
        post.headers.set("Content-Type", "text/plain");
        post.body = bytesOf("payload");
        transport.send(post);
    }
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
    // After a 303 the method becomes GET and loses both its body and the fields describing it.
    // After a 307 the method and body are kept.
    EXPECT_FALSE(seen[1].headers.has("Content-Type"));
    EXPECT_EQ(seen[3].method, "POST");
    EXPECT_EQ(seen[3].body, "payload");
}

TEST_F(HttpTransportTest, AStopRequestEndsTheTransferWithCancellation) {
    otherwise({200, {}, "late"});
    // Holds the request at the service, so the transfer is in progress when the stop arrives.
    const auto gate = service.hold(Route{"", "", "/held"});
    std::stop_source stop;
    std::exception_ptr outcome;
    std::thread worker([&] {
        try {
            transport.send(request("GET", "https://" + kWeb + "/held"), stop.get_token());
        } catch (...) {
            outcome = std::current_exception();
        }
    });
    ASSERT_TRUE(gate->waitForArrivals(1, 10s));
    stop.request_stop();
    // The worker is joined before the gate opens, so cancellation, not a reply, is what ended the
    // transfer.
    worker.join();
    gate->open();
    ASSERT_TRUE(outcome);
    EXPECT_THROW(std::rethrow_exception(outcome), CancellationError);

    // Already stopped: nothing is sent.
    EXPECT_THROW(transport.send(request("GET", "https://" + kWeb + "/never"), stop.get_token()), CancellationError);
    // Only the held request was logged; an already-stopped token fails before connecting.
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(HttpTransportTest, ConsecutiveRequestsOfAThreadReuseTheConnection) {
    otherwise({200, {}, "ok"});
    const HttpResponse first = transport.send(request("GET", "https://" + kWeb + "/one"));
    const HttpResponse second = transport.send(request("GET", "https://" + kWeb + "/two"));
    // newConnections counts connections opened for that request: 1 for the first, 0 when the
    // second reuses it.
    EXPECT_EQ(first.newConnections, 1);
    EXPECT_EQ(second.newConnections, 0);
    EXPECT_EQ(service.connectionsAccepted(), 1u);
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connection, seen[1].connection);

    // Unless the request asks for a connection of its own.
    HttpRequest fresh = request("POST", "https://" + kWeb + "/grant");
    // freshConnection makes the transport open a new connection even though an idle one exists.
    fresh.freshConnection = true;
    EXPECT_EQ(transport.send(fresh).newConnections, 1);
    EXPECT_EQ(service.connectionsAccepted(), 2u);
}

// Runs the call on a thread of its own and waits for it; what it threw is rethrown here.
template <typename F>
auto onAnotherThread(F call) {
    // get() waits for the thread and rethrows what the call threw.
    auto result = std::async(std::launch::async, std::move(call));
    return result.get();
}

// Three requests, each from a new thread, all use the one connection the first opened, so pooled
// connections are not tied to a thread.
TEST_F(HttpTransportTest, RequestsOfDifferentThreadsReuseOneConnection) {
    otherwise({200, {}, "ok"});
    for (const char* path : {"/one", "/two", "/three"}) {
        EXPECT_EQ(onAnotherThread([&] { return transport.send(request("GET", "https://" + kWeb + path)); }).status, 200)
            << path;
    }
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].connection, seen[0].connection);
    EXPECT_EQ(seen[2].connection, seen[0].connection);
    EXPECT_EQ(service.connectionsAccepted(), 1u);
}

TEST_F(HttpTransportTest, ConcurrentRequestsEachGetAConnectionThatLaterRequestsReuse) {
    otherwise({200, {}, "ok"});
    // Two requests held at the service at once need two connections.
    const auto gate = service.hold(Route{"", "", "/held"});
    // Both requests are held at the service together, so neither can reuse the other's connection.
    auto first = std::async(std::launch::async, [&] { return transport.send(request("GET", "https://" + kWeb + "/held")); });
    auto second = std::async(std::launch::async, [&] { return transport.send(request("GET", "https://" + kWeb + "/held")); });
    const bool bothArrived = gate->waitForArrivals(2, 10s);
    // The gate opens before the assertion, so the held requests always complete even if the wait
    // timed out.
    gate->open();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    ASSERT_TRUE(bothArrived);
    EXPECT_EQ(service.connectionsAccepted(), 2u);

    // Afterwards, requests of yet other threads, and of this one, use one of those.
    onAnotherThread([&] { return transport.send(request("GET", "https://" + kWeb + "/after")); });
    transport.send(request("GET", "https://" + kWeb + "/here"));
    EXPECT_EQ(service.connectionsAccepted(), 2u);
    const auto seen = this->seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[0].connection, seen[1].connection);
    for (std::size_t i = 2; i < 4; ++i) {
        // Later requests may take either pooled connection, so the check accepts either one.
        EXPECT_TRUE(seen[i].connection == seen[0].connection || seen[i].connection == seen[1].connection) << seen[i].path;
    }
}

TEST_F(HttpTransportTest, TransportFailuresAreTransportErrors) {
    otherwise({200, {}, "ok"});
    // A certificate from another CA is not trusted.
    localservice::LocalService other(localservice::LocalService::Options{});
    // The route now trusts another service's CA, so this service's certificate is refused before
    // any request is written, as the empty log shows.
    DevelopmentRoute::set(service.address(), other.caCertificateFile().string());
    try {
        transport.send(request("GET", "https://" + kWeb + "/untrusted"));
        FAIL() << "an untrusted certificate must fail";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::serverCertificateUntrusted) << error.what();
    }
    EXPECT_TRUE(seen().empty());

    // Nothing listens on the port any more.
    std::string closedAddress;
    {
        // A service started and stopped within this scope leaves an address with nothing
        // listening.
        localservice::LocalService gone(localservice::LocalService::Options{});
        closedAddress = gone.address();
    }
    DevelopmentRoute::set(closedAddress, service.caCertificateFile().string());
    try {
        transport.send(request("GET", "https://" + kWeb + "/refused"));
        FAIL() << "a closed port must fail";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::cannotConnectToHost) << error.what();
        // Pins the numeric code the error carries for a refused connection.
        EXPECT_EQ(error.code(), -1004);
    }
}

}  // namespace
}  // namespace nimbuscrate
