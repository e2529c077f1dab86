/*
 * Connects browser sign-in sessions to a single authenticator whose State the authenticator owns;
 * sessions and the tasks posted to the UI executor hold it only weakly, so they do nothing once it
 * is gone. makeSession creates a session and gives it a weak pointer to itself. start() cancels
 * the running session, opens the URL through the UrlOpener and records itself as running.
 * deliverCallback moves to the UI executor, checks the URL's scheme and the answer check, and
 * finishes the running session. finish() moves the completion out before calling it, so it runs at
 * most once.
 */
#include "platform/websession/WebAuthenticationSession.h"

#include <algorithm>
#include <cctype>

#include "platform/core/CancellationError.h"
#include "platform/log/Logger.h"

namespace nimbuscrate {

namespace {

// Created on first use and shared by every call.
const Logger& logger() {
    static const Logger instance("app.nimbuscrate.desktop", "web-authentication");
    return instance;
}

// The scheme of a URL text, lower-cased; empty when it has none.
std::string schemeOf(const std::string& url) {
    // A leading colon counts as no scheme. "MyApp+x:/cb" gives "myapp+x"; "a b:x" gives an empty
    // scheme, because a space is not allowed.
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

}  // namespace

// ui and opener are references, so both must outlive the state. dropped is only changed inside
// tasks posted to ui.
struct WebAuthenticator::State {
    Executor& ui;
    UrlOpener& opener;
    std::weak_ptr<WebAuthenticationSession> running;
    std::size_t dropped = 0;
};

WebAuthenticationSession::WebAuthenticationSession(Private, std::weak_ptr<void> authenticator, std::string url,
                                                   std::string callbackScheme, Completion completion,
                                                   AnswerCheck answerCheck)
    : authenticator_(std::move(authenticator)),
      url_(std::move(url)),
      callbackScheme_(std::move(callbackScheme)),
      completion_(std::move(completion)),
      answerCheck_(std::move(answerCheck)) {}

bool WebAuthenticationSession::start() {
    // authenticator_ is a weak_ptr<void> and is cast back to State here; it is null once the
    // authenticator is destroyed, and start() then returns false.
    auto state = std::static_pointer_cast<WebAuthenticator::State>(authenticator_.lock());
    if (!state || started_) return false;
    // The previous session finishes with CancellationError before this one becomes the running
    // one.
    if (auto previous = state->running.lock()) previous->cancel();

    started_ = true;
    auto onFailure = [weakState = std::weak_ptr<WebAuthenticator::State>(state), weakSession = self_] {
        // On the opener's thread: the session is only touched on the UI executor.
        auto state = weakState.lock();
        if (!state) return;
        // The callback runs on the opener's reaper thread, so the work is posted to the UI
        // executor, where the session may already be gone.
        state->ui.post([weakSession] {
            // A session that was already answered or cancelled ignores a late browser failure.
            if (auto session = weakSession.lock(); session && session->isRunning()) {
                session->finish(std::nullopt, std::make_exception_ptr(WebAuthenticationError()));
            }
        });
    };
    // When the opener refuses, the completion is dropped without being called, so it never runs
    // for a session that did not start.
    if (!state->opener.open(url_, std::move(onFailure))) {
        started_ = false;
        finished_ = true;
        completion_ = nullptr;
        return false;
    }
    // The authenticator only watches the session; its maker owns it.
    state->running = self_;
    return true;
}

void WebAuthenticationSession::cancel() {
    if (isRunning()) finish(std::nullopt, std::make_exception_ptr(CancellationError()));
}

// finished_ is set and the completion moved out before the call, so a completion that calls
// cancel() on this session finds it finished.
void WebAuthenticationSession::finish(std::optional<std::string> callbackURL, std::exception_ptr error) {
    finished_ = true;
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(callbackURL), error);
}

WebAuthenticator::WebAuthenticator(Executor& ui, UrlOpener& opener)
    : state_(std::make_shared<State>(State{ui, opener, {}, 0})) {}

WebAuthenticator::~WebAuthenticator() {
    // Tasks still queued afterwards find the state gone and return.
    if (auto running = state_->running.lock()) running->cancel();
}

std::shared_ptr<WebAuthenticationSession> WebAuthenticator::makeSession(std::string url, std::string callbackScheme,
                                                                        WebAuthenticationSession::Completion completion,
                                                                        WebAuthenticationSession::AnswerCheck answerCheck) {
    // The Private tag can only be made by WebAuthenticator, so the public constructor is usable by
    // make_shared alone.
    auto session = std::make_shared<WebAuthenticationSession>(WebAuthenticationSession::Private{}, state_,
                                                              std::move(url), std::move(callbackScheme),
                                                              std::move(completion), std::move(answerCheck));
    // self_ is set after construction because a session cannot make a weak pointer to itself
    // inside its constructor.
    session->self_ = session;
    return session;
}

void WebAuthenticator::deliverCallback(std::string url) {
    state_->ui.post([weakState = std::weak_ptr<State>(state_), url = std::move(url)] {
        auto state = weakState.lock();
        if (!state) return;
        auto session = state->running.lock();
        if (!session || !session->isRunning() || schemeOf(url) != schemeOf(session->callbackScheme() + ":")) {
            ++state->dropped;
            logger().notice("A sign-in callback arrived with no sign-in waiting for it; it is dropped.");
            return;
        }
        // Without an answer check, isAnswer accepts every URL.
        if (!session->isAnswer(url)) {
            // Typically a browser tab of an earlier sign-in that completed
            // late. The URL may hold a code: it is not logged.
            ++state->dropped;
            logger().info("A sign-in callback meant for another sign-in arrived; it is dropped and the waiting "
                          "sign-in goes on waiting.");
            return;
        }
        session->finish(url, nullptr);
    });
}

std::size_t WebAuthenticator::droppedCallbacks() const { return state_->dropped; }

}  // namespace nimbuscrate
