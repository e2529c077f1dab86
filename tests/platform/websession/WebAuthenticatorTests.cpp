/*
 * Tests WebAuthenticator and the sessions it makes, with a RecordingOpener in place of a browser
 * and a ManualExecutor standing for the UI thread. A session is made with a start URL, a callback
 * scheme, a completion and optionally a check on each URL. start opens the URL, and
 * deliverCallback routes a URL to the running session. Completions from callbacks and opener
 * failures run only when the executor's pending work is run. The tests pin down that a session
 * completes once, which URLs are dropped and counted, and how cancelling, opener failures and the
 * authenticator's destruction end a session.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/CancellationError.h"
#include "platform/log/LogCapture.h"
#include "platform/tasks/Executor.h"
#include "platform/websession/WebAuthenticationSession.h"

namespace nimbuscrate {
namespace {

// Records what it was asked to open; can refuse, and can report a failure later.
class RecordingOpener final : public UrlOpener {
public:
    // Keeps every URL but only the newest failure callback, so lastFailure reports for the most
    // recently started session. Setting startable to false makes the start fail.
    bool open(const std::string& url, Failure failed) override {
        opened.push_back(url);
        lastFailure = std::move(failed);
        return startable;
    }
    std::vector<std::string> opened;
    Failure lastFailure;
    bool startable = true;
};

// What one session's completion received.
struct Ending {
    int calls = 0;
    std::optional<std::string> url;
    std::exception_ptr error;

    // The lambda captures this, so the Ending must outlive every call the session could make. Each
    // call counts, and url and error keep the latest values.
    WebAuthenticationSession::Completion completion() {
        return [this](std::optional<std::string> callbackURL, std::exception_ptr e) {
            ++calls;
            url = std::move(callbackURL);
            error = e;
        };
    }
    // True only when the stored error is of type E. With no error it returns false, and an
    // exception of any other type is swallowed.
    template <class E>
    bool endedWith() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
        }
        return false;
    }
};

class WebAuthenticatorTest : public ::testing::Test {
protected:
    ManualExecutor ui;
    RecordingOpener opener;
    // Declared after ui and opener, so it is built after them and destroyed before them.
    WebAuthenticator web{ui, opener};
};

TEST_F(WebAuthenticatorTest, TheFirstCallbackOfTheSchemeCompletesTheSessionOnce) {
    Ending ending;
    auto session = web.makeSession("https://login.example/auth", "app.nimbuscrate", ending.completion());
    ASSERT_TRUE(session->start());
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://login.example/auth"});

    // The first URL has another scheme, and the third arrives after the session took the second,
    // so two are dropped.
    web.deliverCallback("https://app.nimbuscrate/?code=x");  // another scheme
    web.deliverCallback("app.nimbuscrate:/oauthredirect?code=a");
    web.deliverCallback("app.nimbuscrate:/oauthredirect?code=b");
    EXPECT_EQ(ending.calls, 0) << "callbacks complete on the UI executor";
    ui.runPending();
    EXPECT_EQ(ending.calls, 1);
    EXPECT_EQ(ending.url, "app.nimbuscrate:/oauthredirect?code=a");
    EXPECT_FALSE(ending.error);
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(web.droppedCallbacks(), 2u);
}

TEST_F(WebAuthenticatorTest, CallbacksWithNoSessionWaitingAreDropped) {
    web.deliverCallback("app.nimbuscrate:/oauthredirect?code=a");
    ui.runPending();
    EXPECT_EQ(web.droppedCallbacks(), 1u);

    Ending ending;
    auto session = web.makeSession("https://login.example/auth", "app.nimbuscrate", ending.completion());
    // A session that is made but not started is not waiting, so this callback counts as dropped
    // and its completion never runs.
    web.deliverCallback("app.nimbuscrate:/oauthredirect?code=early");  // made, not started
    ui.runPending();
    EXPECT_EQ(web.droppedCallbacks(), 2u);
    EXPECT_EQ(ending.calls, 0);
}

// A URL the session does not take as its answer (a late tab of an earlier
// sign-in) is dropped with one line that does not show it, and the session
// goes on waiting for its own.
TEST_F(WebAuthenticatorTest, URLsTheSessionDoesNotTakeAreDroppedAndItGoesOnWaiting) {
    LogCapture log;
    Ending ending;
    std::vector<std::string> checked;
    // The fourth argument decides whether a URL of the scheme is this session's answer. A rejected
    // URL is dropped without ending the session.
    auto session = web.makeSession("https://login.example/auth", "app.nimbuscrate", ending.completion(),
                                   [&](const std::string& url) {
                                       checked.push_back(url);
                                       return url.find("state=mine") != std::string::npos;
                                   });
    ASSERT_TRUE(session->start());

    web.deliverCallback("app.nimbuscrate:/oauthredirect?code=secretcode&state=earlier");
    ui.runPending();
    EXPECT_EQ(ending.calls, 0);
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(web.droppedCallbacks(), 1u);
    const auto lines = log.matching("web-authentication", "another sign-in");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::info);
    // The one log line must show neither the dropped URL's code nor its state.
    EXPECT_FALSE(log.contains("secretcode"));
    EXPECT_FALSE(log.contains("earlier"));

    web.deliverCallback("https://elsewhere/?state=mine");  // another scheme: never checked
    web.deliverCallback("app.nimbuscrate:/oauthredirect?code=a&state=mine");
    ui.runPending();
    EXPECT_EQ(ending.calls, 1);
    EXPECT_EQ(ending.url, "app.nimbuscrate:/oauthredirect?code=a&state=mine");
    EXPECT_FALSE(ending.error);
    EXPECT_EQ(checked, (std::vector<std::string>{"app.nimbuscrate:/oauthredirect?code=secretcode&state=earlier",
                                                 "app.nimbuscrate:/oauthredirect?code=a&state=mine"}));
    EXPECT_EQ(web.droppedCallbacks(), 2u);
}

TEST_F(WebAuthenticatorTest, EndingsOtherThanACallback) {
    {
        SCOPED_TRACE("cancelled");
        Ending ending;
        auto session = web.makeSession("https://a/", "app.nimbuscrate", ending.completion());
        ASSERT_TRUE(session->start());
        // The completion runs synchronously on the first cancel, without the executor. The second
        // cancel adds no call.
        session->cancel();
        session->cancel();
        EXPECT_EQ(ending.calls, 1);
        EXPECT_TRUE(ending.endedWith<CancellationError>());
    }
    {
        SCOPED_TRACE("a second session cancels the first");
        Ending first, second;
        auto one = web.makeSession("https://a/", "app.nimbuscrate", first.completion());
        auto two = web.makeSession("https://b/", "app.nimbuscrate", second.completion());
        ASSERT_TRUE(one->start());
        // Starting the second session cancels the first at once, before any pending work runs. The
        // later callback reaches only the second.
        ASSERT_TRUE(two->start());
        EXPECT_TRUE(first.endedWith<CancellationError>());
        web.deliverCallback("app.nimbuscrate:/oauthredirect?code=b");
        ui.runPending();
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(second.url, "app.nimbuscrate:/oauthredirect?code=b");
    }
    {
        SCOPED_TRACE("the browser cannot start");
        opener.startable = false;
        Ending ending;
        auto session = web.makeSession("https://a/", "app.nimbuscrate", ending.completion());
        EXPECT_FALSE(session->start());
        EXPECT_FALSE(session->isRunning());
        ui.runPending();
        EXPECT_EQ(ending.calls, 0);
        opener.startable = true;
    }
    {
        SCOPED_TRACE("the browser fails later");
        Ending ending;
        auto session = web.makeSession("https://a/", "app.nimbuscrate", ending.completion());
        ASSERT_TRUE(session->start());
        // The opener's stored failure callback ends the session only once the executor runs, with
        // a WebAuthenticationError.
        opener.lastFailure();
        EXPECT_EQ(ending.calls, 0);
        ui.runPending();
        EXPECT_EQ(ending.calls, 1);
        EXPECT_TRUE(ending.endedWith<WebAuthenticationError>());
    }
}

TEST(WebAuthenticatorLifetimeTest, TheAuthenticatorGoingCancelsItsSessionAndLateWorkDoesNothing) {
    ManualExecutor ui;
    RecordingOpener opener;
    Ending ending;
    std::shared_ptr<WebAuthenticationSession> session;
    {
        WebAuthenticator web(ui, opener);
        session = web.makeSession("https://a/", "app.nimbuscrate", ending.completion());
        ASSERT_TRUE(session->start());
        web.deliverCallback("app.nimbuscrate:/oauthredirect?code=late");
    }
    EXPECT_TRUE(ending.endedWith<CancellationError>());
    // The failure and the callback queued earlier both come after the authenticator is gone, so
    // neither may complete the session again, and calls stays one.
    opener.lastFailure();
    ui.runPending();
    EXPECT_EQ(ending.calls, 1);
}

}  // namespace
}  // namespace nimbuscrate
