/*
 * Tests the desktop OAuth sign-in client, which opens an authorization URL in a recording browser,
 * takes the redirect callback back through the web session and exchanges the code at a fake
 * identity service's token endpoint. The fixture provides client, browser, web, service, ui,
 * workers, clock and store. Tests drive the UI executor by hand with runPending, or wait with
 * runUntil. The static helpers codeChallenge, randomURLSafeString, isCallbackFor and
 * authorizationCode are checked directly, without a client. The small parsers below split URLs
 * without percent-decoding, so each assertion sees the exact bytes that were sent.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <utility>

#include "platform/log/LogCapture.h"
#include "shared/session/ServiceEndpoints.h"
#include "tests/app/model/SignInTestSupport.h"

namespace nimbuscrate {
namespace {

using localservice::SignInOutcome;
using testing::RecordingBrowser;
using testing::SignInRecord;

// The query's items as they appear, undecoded.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> items;
    // Everything after the first '?'. With no '?', find gives npos, and npos + 1 wraps to 0 for
    // the unsigned type, so the whole string is parsed as a query.
    std::string_view query = std::string_view(url).substr(url.find('?') + 1);
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view item = query.substr(0, end);
        // The last item has no '&', so the remaining view is emptied and the loop ends. A trailing
        // '&', as in "a&", leaves an empty view, so no empty item is recorded for it.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        const auto equals = item.find('=');
        // An item without '=', such as "state", becomes ("state", ""), which this helper cannot
        // tell apart from "state=".
        items.emplace_back(std::string(item.substr(0, equals)),
                           equals == std::string_view::npos ? "" : std::string(item.substr(equals + 1)));
    }
    return items;
}

// Returns the first item with that name. A repeated name yields only its first value, and an
// absent name and an empty value give the same result.
std::string itemOf(const std::string& url, const std::string& name) {
    for (const auto& [key, value] : queryItems(url)) {
        if (key == name) return value;
    }
    return "";
}

// Accepts only the unpadded base64url alphabet. An empty string also passes, so callers check
// lengths separately.
bool isBase64URL(const std::string& text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

using DesktopOAuthClientTest = testing::SignInFixture;

TEST_F(DesktopOAuthClientTest, SignsInWithPKCEAndTheServiceConfirmsTheVerifier) {
    SignInRecord record;
    client.signIn(record.completion());
    // signIn opens the browser before returning, so the URL can be read before any pending work
    // runs.
    ASSERT_EQ(browser.opened.size(), 1u);
    const std::string url = browser.opened[0];
    EXPECT_TRUE(client.hasWebSession());
    EXPECT_TRUE(client.isSigningIn());

    // The authorization URL: the endpoint and its seven items in order.
    const auto endpoint = identityRealmURL().string() + "/protocol/openid-connect/auth?";
    // The URL must begin with the realm's authorization endpoint, followed directly by the query.
    EXPECT_EQ(url.substr(0, endpoint.size()), endpoint);
    const auto items = queryItems(url);
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.first);
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                               "code_challenge_method", "state"}));
    EXPECT_EQ(itemOf(url, "client_id"), "nimbuscrate-desktop");
    EXPECT_EQ(itemOf(url, "redirect_uri"), "app.nimbuscrate:/oauthredirect");
    EXPECT_EQ(itemOf(url, "response_type"), "code");
    // Spaces in the scope arrive percent-encoded, and this comparison sees them undecoded.
    EXPECT_EQ(itemOf(url, "scope"), "openid%20profile%20email%20offline_access");
    EXPECT_EQ(itemOf(url, "code_challenge_method"), "S256");
    const std::string challenge = itemOf(url, "code_challenge");
    const std::string state = itemOf(url, "state");
    // 43 characters are 32 random bytes in unpadded base64url: 256 bits divided by 6 bits per
    // character is 42.7, rounded up to 43.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(state.size(), 43u);
    EXPECT_TRUE(isBase64URL(challenge) && isBase64URL(state));

    // Returns the redirect callback that the fake provider issues for this authorization URL.
    const std::string callback = RecordingBrowser::signIn(url);
    // The service saw the query exactly as the URL carries it.
    EXPECT_EQ(provider().authorizationQueries(), std::vector<std::string>{url.substr(url.find('?') + 1)});
    web.deliverCallback(callback);
    // The exchange happens off the UI thread, so the test waits until the completion has fired.
    ASSERT_TRUE(runUntil([&] { return record.ended(); }));

    EXPECT_EQ(record.calls, 1);
    ASSERT_TRUE(record.result.tokens) << record.desktopError().has_value();
    EXPECT_TRUE(service.isAccessTokenLive(record.result.tokens->accessToken));
    EXPECT_TRUE(service.isRefreshTokenLive(record.result.tokens->refreshToken));
    // The expiry comes from the injected clock: 3600 seconds after its current time.
    EXPECT_EQ(record.result.tokens->expiresAt, clock.now().addingSeconds(3600));
    const auto checks = provider().verifierChecks();
    ASSERT_EQ(checks.size(), 1u);
    // 86 characters are a 64-byte verifier: 512 bits divided by 6 is 85.3, rounded up to 86.
    EXPECT_EQ(checks[0].verifier.size(), 86u);
    EXPECT_TRUE(isBase64URL(checks[0].verifier));
    // The service hashes the verifier it received on its own, so a match proves that the challenge
    // and the verifier belong together end to end.
    EXPECT_EQ(checks[0].computedChallenge, challenge) << "the service's own S256 of the verifier it received";
    EXPECT_TRUE(checks[0].matched);
    EXPECT_FALSE(client.hasWebSession());
    EXPECT_FALSE(client.isSigningIn());

    // The grant's five fields.
    const auto grants = service.requests().matching("POST", kTokenPath);
    ASSERT_EQ(grants.size(), 1u);
    // The form body is split with the same query parser by prefixing a '?'.
    const auto fields = queryItems("?" + grants[0].body);
    ASSERT_EQ(fields.size(), 5u) << grants[0].body;
    EXPECT_EQ(itemOf("?" + grants[0].body, "grant_type"), "authorization_code");
    EXPECT_EQ(itemOf("?" + grants[0].body, "redirect_uri"), "app.nimbuscrate:/oauthredirect");
    // The token grant goes out without a User-Agent header.
    EXPECT_FALSE(grants[0].headers.has("User-Agent"));
}

TEST(DesktopOAuthClientPKCETest, TheChallengeIsTheS256OfTheVerifier) {
    std::ifstream in(NIMBUSCRATE_SOURCE_DIR "/tests/app/model/fixtures/pkce.json");
    const auto fixture = nlohmann::json::parse(in);
    // An empty vector list would make the loop below pass without checking anything.
    ASSERT_FALSE(fixture["s256"].empty());
    for (const auto& vector : fixture["s256"]) {
        EXPECT_EQ(DesktopOAuthClient::codeChallenge(vector["verifier"]), vector["challenge"]) << vector["verifier"];
    }
    const std::string verifier = DesktopOAuthClient::randomURLSafeString(64);
    EXPECT_EQ(verifier.size(), 86u);
    EXPECT_TRUE(isBase64URL(verifier));
    // 32 bytes give 43 characters, the same length as the state and the challenge above.
    EXPECT_EQ(DesktopOAuthClient::randomURLSafeString(32).size(), 43u);
    // Two different draws show the output is random rather than fixed.
    EXPECT_NE(DesktopOAuthClient::randomURLSafeString(32), DesktopOAuthClient::randomURLSafeString(32));
}

// Every refused callback ends the sign-in with invalidResponse and sends no
// token request.
TEST_F(DesktopOAuthClientTest, RefusedCallbacksSendNoTokenRequest) {
    // Each case either sets the provider's outcome, so the real flow produces the faulty callback,
    // or builds a callback by hand.
    struct Case {
        const char* what;
        std::optional<SignInOutcome> outcome;                       // the service's answer to "Sign in"
        std::function<std::string(const std::string& state)> made;  // or a callback made here
    };
    const std::string redirect = "app.nimbuscrate:/oauthredirect";
    const Case cases[] = {
        {"state missing", {}, [&](const std::string&) { return redirect + "?code=abc"; }},
        {"state without a value", {}, [&](const std::string&) { return redirect + "?code=abc&state"; }},
        {"state repeated", SignInOutcome::duplicateState, {}},
        {"state repeated, one of them wrong", {}, [&](const std::string& s) { return redirect + "?code=abc&state=" + s + "&state=x"; }},
        {"code missing", SignInOutcome::noCode, {}},
        {"code without a value", SignInOutcome::bareCode, {}},
        {"code repeated", SignInOutcome::duplicateCode, {}},
        {"an error alone", SignInOutcome::deny, {}},
        {"no query", {}, [&](const std::string&) { return redirect; }},
        {"a malformed escape", {}, [&](const std::string& s) { return redirect + "?code=%zz&state=" + s; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Hand-built cases use the normal outcome again, which value_or restores after a case that
        // changed it.
        provider().setSignInOutcome(c.outcome.value_or(SignInOutcome::code));
        SignInRecord record;
        client.signIn(record.completion());
        const std::string url = browser.opened.back();
        // A hand-built callback gets the sign-in's real state, so only the named defect is
        // present.
        const std::string callback = c.made ? c.made(itemOf(url, "state")) : RecordingBrowser::signIn(url);
        web.deliverCallback(callback);
        ASSERT_TRUE(runUntil([&] { return record.ended(); }));
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.desktopError(), DesktopError::Kind::invalidResponse);
        EXPECT_FALSE(client.hasWebSession());
        EXPECT_FALSE(client.isSigningIn());
        // The token request count accumulates over all cases, so it stays zero only if no case
        // sent one.
        EXPECT_EQ(tokenRequests(), 0u);
    }
    EXPECT_FALSE(storedSession()) << "nothing is stored";
}

// A callback that carries only other states is not the waiting sign-in's
// answer (typically the tab of a cancelled sign-in that completed late): it
// is dropped without being logged, exchanged or failing anything, and the
// sign-in goes on to take its own callback.
TEST_F(DesktopOAuthClientTest, CallbacksOfOtherSignInsAreDroppedWhileTheSignInWaitsForItsOwn) {
    LogCapture log;
    SignInRecord cancelled;
    client.signIn(cancelled.completion());
    const std::string cancelledPage = browser.opened.back();
    const std::string cancelledState = itemOf(cancelledPage, "state");
    // Cancelling first leaves a finished sign-in whose page and state can still produce callbacks
    // later.
    client.cancelSignIn();
    ASSERT_TRUE(cancelled.cancelled());

    SignInRecord record;
    client.signIn(record.completion());
    const std::string page = browser.opened.back();
    const std::string redirect = "app.nimbuscrate:/oauthredirect";

    struct Case {
        const char* what;
        std::function<std::string()> callback;
    };
    const Case cases[] = {
        {"the cancelled sign-in's tab signs in", [&] { return RecordingBrowser::signIn(cancelledPage); }},
        {"the cancelled sign-in's tab is refused",
         [&] { return redirect + "?error=access_denied&state=" + cancelledState; }},
        {"a state that is not this sign-in's",
         [&] {
             // The provider is switched only while this one callback is made, then restored, so
             // the final sign-in below uses the normal outcome.
             provider().setSignInOutcome(SignInOutcome::wrongState);
             const std::string callback = RecordingBrowser::signIn(page);
             provider().setSignInOutcome(SignInOutcome::code);
             return callback;
         }},
        {"two other states", [&] { return redirect + "?code=abc&state=" + cancelledState + "&state=x"; }},
        {"another state beside an empty one", [&] { return redirect + "?code=abc&state=&state=" + cancelledState; }},
        {"a state that does not decode", [&] { return redirect + "?code=abc&state=%zz"; }},
    };
    std::vector<std::string> droppedCodes;
    // Baseline, so that each case must add exactly one drop.
    std::size_t dropped = web.droppedCallbacks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string callback = c.callback();
        ASSERT_NE(callback.find('?'), std::string::npos) << callback;
        // Codes from dropped callbacks are kept to check below that none of them reaches the log.
        if (const std::string code = itemOf(callback, "code"); !code.empty()) droppedCodes.push_back(code);
        web.deliverCallback(callback);
        // Drops are handled on the UI executor, so pending work runs before counting.
        ui.runPending();
        EXPECT_EQ(web.droppedCallbacks(), ++dropped);
        EXPECT_EQ(record.calls, 0);
        EXPECT_TRUE(client.isSigningIn());
        EXPECT_TRUE(client.hasWebSession());
    }
    // Each drop writes one info line under web-authentication, yet no state and no code appears in
    // the log.
    const auto lines = log.matching("web-authentication", "another sign-in");
    EXPECT_EQ(lines.size(), std::size(cases)) << "one line for each";
    for (const auto& line : lines) EXPECT_EQ(line.level, LogLevel::info);
    EXPECT_FALSE(log.contains(cancelledState));
    for (const auto& code : droppedCodes) EXPECT_FALSE(log.contains(code)) << code;
    EXPECT_TRUE(log.matching("sign-in", "refused").empty()) << "nothing failed";

    // After six foreign callbacks, the sign-in's own callback still completes it.
    web.deliverCallback(RecordingBrowser::signIn(page));
    ASSERT_TRUE(runUntil([&] { return record.ended(); }));
    EXPECT_EQ(record.calls, 1);
    ASSERT_TRUE(record.result.tokens) << record.desktopError().has_value();
    EXPECT_TRUE(service.isAccessTokenLive(record.result.tokens->accessToken));
    EXPECT_EQ(cancelled.calls, 1);
    EXPECT_EQ(tokenRequests(), 1u) << "only the waiting sign-in's own code was exchanged";
    EXPECT_EQ(provider().codeGrantCount(), 1u);
    // The accepted callback does not count as a drop.
    EXPECT_EQ(web.droppedCallbacks(), dropped);
}

// Which callbacks a sign-in takes as its answer: one that carries its state
// (the state check and code check then decide), or one with no state at all,
// which can be no other sign-in's and is refused there.
TEST(DesktopOAuthClientCallbackTest, ASignInTakesCallbacksWithItsStateOrWithNone) {
    struct Case {
        std::string query;
        bool taken;
    };
    // The comparison is case-sensitive, so "s" is not "S". "st%61te=%53" is taken because names
    // and values are decoded before matching. "#state=T" is a fragment, not a query, so it counts
    // as having no state. A state that fails to decode, or a valid state that differs, is refused.
    const Case cases[] = {
        {"?code=abc&state=S", true},
        {"?error=access_denied&state=S", true},
        {"?code=abc&state=S&state=S", true},
        {"?code=abc&state=S&state=T", true},
        {"?code=abc&st%61te=%53", true},
        {"?code=abc", true},
        {"?code=abc&state=", true},
        {"?code=abc&state", true},
        {"", true},
        {"#state=T", true},
        {"?code=abc&state=T", false},
        {"?code=abc&state=s", false},
        {"?error=access_denied&state=T", false},
        {"?code=abc&state=T&state=U", false},
        {"?code=abc&state=&state=T", false},
        {"?code=abc&state=%zz", false},
        {"?code=%zz&state=T", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopOAuthClient::isCallbackFor("app.nimbuscrate:/oauthredirect" + c.query, "S"), c.taken)
            << c.query;
    }
}

// Callbacks that come when no sign-in waits for them are dropped unanswered.
TEST_F(DesktopOAuthClientTest, CallbacksAfterTheSignInEndedAreDropped) {
    {
        SCOPED_TRACE("no sign-in pending");
        web.deliverCallback("app.nimbuscrate:/oauthredirect?code=abc&state=def");
        ui.runPending();
        // With no sign-in waiting, the callback is dropped.
        EXPECT_EQ(web.droppedCallbacks(), 1u);
    }
    {
        SCOPED_TRACE("cancelled");
        SignInRecord record;
        client.signIn(record.completion());
        // The callback is made before the cancel, so it is valid except that it arrives late.
        const std::string callback = RecordingBrowser::signIn(browser.opened.back());
        client.cancelSignIn();
        EXPECT_EQ(record.calls, 1);
        EXPECT_TRUE(record.cancelled());
        EXPECT_FALSE(client.hasWebSession());
        web.deliverCallback(callback);
        ui.runPending();
        EXPECT_EQ(web.droppedCallbacks(), 2u);
        EXPECT_EQ(record.calls, 1);
    }
    {
        SCOPED_TRACE("quitting");
        SignInRecord record;
        std::string callback;
        {
            // A second client on the same web session. Its destructor, at the closing brace, ends
            // its pending sign-in as cancelled.
            DesktopOAuthClient quitting(ui, web, workers, HttpTransport::shared(), store, clock);
            quitting.signIn(record.completion());
            callback = RecordingBrowser::signIn(browser.opened.back());
        }
        EXPECT_TRUE(record.cancelled());
        web.deliverCallback(callback);
        ui.runPending();
        EXPECT_EQ(web.droppedCallbacks(), 3u);
        EXPECT_EQ(record.calls, 1);
    }
    // None of the three late callbacks was exchanged.
    EXPECT_EQ(tokenRequests(), 0u);
    {
        SCOPED_TRACE("a second sign-in cancels the first; then a repeat of the second's callback");
        SignInRecord first, second;
        client.signIn(first.completion());
        const std::string firstCallback = RecordingBrowser::signIn(browser.opened.back());
        // Starting a second sign-in while the first waits cancels the first.
        client.signIn(second.completion());
        EXPECT_TRUE(first.cancelled());
        const std::string secondCallback = RecordingBrowser::signIn(browser.opened.back());
        web.deliverCallback(secondCallback);
        ASSERT_TRUE(runUntil([&] { return second.ended(); }));
        EXPECT_TRUE(second.result.tokens);
        web.deliverCallback(firstCallback);
        web.deliverCallback(secondCallback);
        ui.runPending();
        // Drops 4 and 5 are the first sign-in's late callback and a repeat of the second's
        // callback after it ended.
        EXPECT_EQ(web.droppedCallbacks(), 5u);
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(second.calls, 1);
    }
    EXPECT_EQ(tokenRequests(), 1u) << "only the second sign-in's own code was exchanged";
    EXPECT_EQ(provider().codeGrantCount(), 1u);
}

TEST_F(DesktopOAuthClientTest, ACancelStopsTheTokenRequestUnderWay) {
    // Token POSTs are held at this gate, so the cancel lands while the request is in flight.
    const auto gate = service.hold({"POST", "", kTokenPath});
    SignInRecord record;
    client.signIn(record.completion());
    web.deliverCallback(RecordingBrowser::signIn(browser.opened.back()));
    ui.runPending();
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(30)));
    client.cancelSignIn();
    EXPECT_TRUE(record.cancelled());
    // The response is released only after the cancel. Waiting for the workers and running pending
    // work shows it causes no second completion.
    gate->open();
    workers.waitIdle();
    ui.runPending();
    EXPECT_EQ(record.calls, 1);
    EXPECT_FALSE(client.isSigningIn());
}

TEST_F(DesktopOAuthClientTest, FailuresOfTheBrowserAndOfTheTokenEndpoint) {
    {
        SCOPED_TRACE("the browser cannot start");
        // An unstartable browser fails the sign-in inside signIn, without any pending work being
        // run.
        browser.startable = false;
        SignInRecord record;
        client.signIn(record.completion());
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.desktopError(), DesktopError::Kind::invalidResponse);
        EXPECT_FALSE(client.hasWebSession());
        browser.startable = true;
    }
    {
        SCOPED_TRACE("the browser fails after starting");
        SignInRecord record;
        client.signIn(record.completion());
        browser.failure();
        ASSERT_TRUE(runUntil([&] { return record.ended(); }));
        EXPECT_EQ(record.desktopError(), DesktopError::Kind::invalidResponse);
        EXPECT_FALSE(client.hasWebSession());
    }
    {
        SCOPED_TRACE("the code has expired");
        // A zero code lifetime makes the code stale by the time it is exchanged. The service
        // answers 400 with invalid_grant, and the error keeps both the status and the body.
        provider().setCodeLifetime(std::chrono::milliseconds(0));
        SignInRecord record;
        client.signIn(record.completion());
        web.deliverCallback(RecordingBrowser::signIn(browser.opened.back()));
        ASSERT_TRUE(runUntil([&] { return record.ended(); }));
        try {
            std::rethrow_exception(record.result.error);
        } catch (const DesktopError& error) {
            EXPECT_EQ(error.kind(), DesktopError::Kind::server);
            EXPECT_EQ(error.status(), 400);
            EXPECT_NE(error.payload().find("invalid_grant"), std::string::npos) << error.payload();
        }
        EXPECT_EQ(tokenRequests(), 1u);
    }
}

TEST(DesktopOAuthClientCallbackTest, TheCodeIsTakenOnlyFromAnUnambiguousCallback) {
    struct Case {
        std::string url;
        std::optional<std::string> code;
    };
    // A code is returned only with exactly one non-empty code and a state equal to "S". A bare
    // "code" beside a real one is ignored, as are extra parameters and a fragment. Values are
    // decoded: a%2Bb%3D becomes a+b=. Two equal codes, an empty value or a query held only in a
    // fragment yield no code.
    const Case cases[] = {
        {"app.nimbuscrate:/oauthredirect?code=abc&state=S", "abc"},
        {"app.nimbuscrate:/oauthredirect?state=S&code=a%2Bb%3D", "a+b="},
        {"app.nimbuscrate:/oauthredirect?code=abc&state=S&session_state=x&iss=y", "abc"},
        {"app.nimbuscrate:/oauthredirect?code=abc&state=S#fragment", "abc"},
        {"app.nimbuscrate:/oauthredirect?code&code=abc&state=S", "abc"},
        {"app.nimbuscrate:/oauthredirect?code=&state=S", std::nullopt},
        {"app.nimbuscrate:/oauthredirect?code=abc&state=", std::nullopt},
        {"app.nimbuscrate:/oauthredirect?code=abc&state=S2", std::nullopt},
        {"app.nimbuscrate:/oauthredirect?code=abc&state=s", std::nullopt},
        {"app.nimbuscrate:/oauthredirect?code=abc&code=abc&state=S", std::nullopt},
        {"app.nimbuscrate:/oauthredirect?error=access_denied&state=S", std::nullopt},
        {"app.nimbuscrate:/oauthredirect#code=abc&state=S", std::nullopt},
    };
    for (const Case& c : cases) {
        // A refusal is thrown as invalidResponse, and the catch checks that the case expected no
        // code.
        try {
            const std::string code = DesktopOAuthClient::authorizationCode(c.url, "S");
            EXPECT_EQ(std::optional<std::string>(code), c.code) << c.url;
        } catch (const DesktopError& error) {
            EXPECT_EQ(error.kind(), DesktopError::Kind::invalidResponse) << c.url;
            EXPECT_FALSE(c.code) << c.url;
        }
    }
}

}  // namespace
}  // namespace nimbuscrate
