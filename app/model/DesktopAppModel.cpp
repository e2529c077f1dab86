/*
 * Holds the desktop app's visible state in state_ and changes it through assign, which takes the
 * Field that names what changed; notify passes that Field and the whole state to each subscribed
 * observer. Actions are UiTask coroutines that resume on the UI context. They hand blocking work
 * (session store, drive discovery, unlocking) to workers with runOnWorker, wait for callback-style
 * services with awaitCallback, and route every failure through fail. After the first save, every
 * session save runs under the store's item lock and compares the stored session identifier, so a
 * newer sign-in is never overwritten. A dedicated thread polls the shared upload count and posts
 * to the UI executor, and the weak alive_ token turns posted work into no-ops once the model is
 * destroyed.
 */
#include "app/model/DesktopAppModel.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/core/CancellationError.h"
#include "platform/core/Random.h"
#include "platform/log/Logger.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {

namespace {

// A function-local static is built once, on first use, and its construction is thread-safe; the
// upload poll thread logs through it too.
const Logger& modelLogger() {
    static const Logger logger("app.nimbuscrate.desktop", "model");
    return logger;
}

std::filesystem::path homeFolder() {
    // When HOME is unset the result is an empty path, which homeRelativePath treats as having no
    // home folder.
    const char* home = std::getenv("HOME");
    return home ? std::filesystem::path(home) : std::filesystem::path();
}

// The path without a trailing separator ("/a/b/" is "/a/b").
std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    // A trailing separator leaves an empty filename after normalizing, so the parent is taken:
    // "/a/b/" normalizes to "/a/b/", which has no filename, and its parent is "/a/b". The root "/"
    // is kept as it is, because its parent would be itself.
    return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

}  // namespace

// Shows a path under the home folder with "~". For example, path "/Users/u/Drive/" and home
// "/Users/u/" become "/Users/u/Drive" and "/Users/u"; every home component matches, so the result
// is "~/Drive". A path equal to home gives "~".
std::string DesktopAppModel::homeRelativePath(const std::filesystem::path& path, const std::filesystem::path& home) {
    const std::filesystem::path base = withoutTrailingSeparator(home);
    const std::filesystem::path full = withoutTrailingSeparator(path);
    // An empty or root home, or a relative path, gives the path back exactly as passed in, not
    // normalized.
    if (base.empty() || base == base.root_path() || !full.is_absolute()) return path.string();
    // Whole components only: "/home/user" is not below "/home/u".
    const auto [inBase, inFull] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    // Home not fully matched: the path is not below it, so it is shown unchanged.
    if (inBase != base.end()) return path.string();
    std::string shown = "~";
    // Each component left after the home prefix is appended behind a "/".
    for (auto part = inFull; part != full.end(); ++part) shown += "/" + part->string();
    return shown;
}

// ---- Observation ----

DesktopAppModel::Subscription::Subscription(std::weak_ptr<std::map<std::uint64_t, Observer>> observers,
                                            std::uint64_t id)
    : observers_(std::move(observers)), id_(id) {}

// The moved-from subscription keeps id 0 and an empty weak pointer, so its destructor erases
// nothing.
DesktopAppModel::Subscription::Subscription(Subscription&& other) noexcept
    : observers_(std::move(other.observers_)), id_(std::exchange(other.id_, 0)) {}

DesktopAppModel::Subscription& DesktopAppModel::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Assigning over a live subscription first drops the observer this one held.
        if (auto observers = observers_.lock()) observers->erase(id_);
        observers_ = std::move(other.observers_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// Erases only while the map still exists; a subscription may outlive the model, and then the lock
// fails and nothing happens.
DesktopAppModel::Subscription::~Subscription() {
    if (auto observers = observers_.lock()) observers->erase(id_);
}

// Ids only grow, so an erased id is never reused for another observer. The subscription holds only
// a weak reference to the map.
DesktopAppModel::Subscription DesktopAppModel::subscribe(Observer observer) {
    const std::uint64_t id = nextObserver_++;
    observers_->emplace(id, std::move(observer));
    return Subscription(observers_, id);
}

void DesktopAppModel::notify(Field which) {
    // A copy: an observer may subscribe or unsubscribe while it runs.
    const auto observers = *observers_;
    for (const auto& [id, observer] : observers) {
        // An observer erased by an earlier callback in this pass is skipped. One added during the
        // pass is not in the copy, so it first runs at the next notify.
        if (observers_->contains(id)) observer(which, state_);
    }
}

// ---- Construction ----

DesktopAppModel::DesktopAppModel(Services services)
    : ui_(services.ui),
      workers_(services.workers),
      clock_(services.clock),
      sessionStore_(std::move(services.sessionStore)),
      files_(services.files),
      encryption_(std::move(services.encryption)),
      domains_(std::move(services.domains)),
      standardDefaults_(services.standardDefaults),
      groupDefaults_(services.groupDefaults),
      revealer_(services.revealer),
      passkeyProvider_(std::make_unique<EncryptionPasskeyProvider>(services.ui, services.passkeys, services.workers,
                                                                   services.clock, services.relyingPartyID)),
      oauth_(std::make_unique<DesktopOAuthClient>(services.ui, services.web, services.workers, services.transport,
                                                  sessionStore_, services.clock)) {
    // The poll has a thread of its own: it runs for the model's whole life
    // and must not hold one of the workers that actions wait for.
    uploadActivityThread_ =
        std::thread([this, stop = uploadActivityStop_.get_token()] { monitorUploadActivity(stop); });
    // Started last, after every member and the poll thread exist; the task is kept in restore_.
    restore_ = restoreSession();
}

DesktopAppModel::~DesktopAppModel() {
    // The poll is stopped and joined before alive_ is reset, so no new tick can post after the
    // model's teardown begins.
    uploadActivityStop_.request_stop();
    if (uploadActivityThread_.joinable()) uploadActivityThread_.join();
    // Posted resumptions find the model gone from here on.
    alive_.reset();
}

// ---- Failures ----

std::string DesktopAppModel::describe(std::exception_ptr error) {
    // Rethrowing is the only way to reach the stored object. Anything not derived from
    // std::exception gets the generic text.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

namespace {

// A stop the user asked for (a cancelled sign-in) or that the app made.
bool isCancellation(std::exception_ptr error) {
    // True for CancellationError and for a framework error with the Cocoa user-cancelled code; any
    // other exception is false.
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const fp::ErrorException& caught) {
        return caught.error().is(fp::kCocoaErrorDomain, fp::CocoaErrorCode::userCancelled);
    } catch (...) {
        return false;
    }
}

}  // namespace

// A cancellation is logged at info level and leaves the error and status untouched. Only busy is
// cleared, and only when clearBusy is set. refresh passes false because it never set busy itself.
void DesktopAppModel::fail(std::exception_ptr error, bool clearBusy) {
    const std::string text = describe(error);
    if (isCancellation(error)) {
        modelLogger().info("Action cancelled: " + text);
        if (clearBusy) assign(state_.isBusy, false, Field::isBusy);
        return;
    }
    // Dropping the notice keeps expireNotice from clearing this newer error when the older
    // notice's time runs out.
    notice_.reset();
    modelLogger().error("Action failed: " + text);
    assign(state_.errorMessage, text, Field::errorMessage);
    assign(state_.status, std::string(kAttentionStatus), Field::status);
    if (clearBusy) assign(state_.isBusy, false, Field::isBusy);
}

void DesktopAppModel::clearError() {
    assign(state_.errorMessage, std::nullopt, Field::errorMessage);
    // The status goes back to rest only when it still shows the attention text; a status set since
    // then stays.
    if (state_.status == kAttentionStatus) assign(state_.status, restingStatus(), Field::status);
}

// The checks run in priority order: signed out, then setup needed, unlock needed, paused and
// encryption ready; only after those does the mount decide between available and ready.
std::string DesktopAppModel::restingStatus() const {
    if (!state_.isSignedIn) return kSignInStatus;
    if (state_.encryptionNeedsSetup) return E2EEError::setup().errorDescription();
    if (state_.encryptionNeedsUnlock) return kUnlockStatus;
    if (state_.encryptionPaused) return kPausedStatus;
    if (state_.encryptionEnabled) return kEncryptionReadyStatus;
    return state_.isMounted ? kAvailableStatus : kReadyStatus;
}

// An error wins over a status: it also sets the attention status. The notice replaces any earlier
// one and expires kNoticeSeconds after now.
void DesktopAppModel::showNotice(std::optional<std::string> error, std::optional<std::string> status) {
    if (error) {
        assign(state_.errorMessage, *error, Field::errorMessage);
        assign(state_.status, std::string(kAttentionStatus), Field::status);
    } else if (status) {
        assign(state_.status, *status, Field::status);
    }
    notice_ = Notice{std::move(error), std::move(status), clock_.now().unixSeconds() + kNoticeSeconds};
}

void DesktopAppModel::expireNotice() {
    // Runs from the poll's posted tick, so an expired notice goes within about one poll interval
    // of its deadline.
    if (!notice_ || clock_.now().unixSeconds() < notice_->until) return;
    // Moved out before the reset, because clearError and restingStatus run after notice_ is empty.
    const Notice ended = std::move(*notice_);
    notice_.reset();
    // Only what is still shown goes: a later report stays.
    if (ended.error && state_.errorMessage == ended.error) {
        clearError();
    } else if (!ended.error && ended.status && state_.status == *ended.status) {
        assign(state_.status, restingStatus(), Field::status);
    }
}

// Posted, so that state_ changes only on the UI executor. Unlike showNotice, this error has no
// expiry and stays until cleared.
void DesktopAppModel::reportLater(std::string message) {
    modelLogger().error("Reported later: " + message);
    std::weak_ptr<int> alive = alive_;
    ui_.post([this, alive, message = std::move(message)] {
        if (!alive.lock()) return;
        assign(state_.errorMessage, message, Field::errorMessage);
        assign(state_.status, std::string(kAttentionStatus), Field::status);
    });
}

// ---- Upload poll ----

void DesktopAppModel::monitorUploadActivity(std::stop_token stop) {
    // The weak token is copied on this thread; each posted tick checks it before touching the
    // model.
    std::weak_ptr<int> alive = alive_;
    // Starting at now puts the first unsent check one kUnsentPollSeconds after the model starts.
    double lastUnsentCheck = clock_.now().unixSeconds();
    while (!stop.stop_requested()) {
        std::int64_t count = 0;
        try {
            // A missing key reads as 0, which means not uploading.
            count = groupDefaults_.integer(kUploadCountKey).value_or(0);
        } catch (const std::exception& error) {
            // An unreadable suite reads as no uploads; the next tick reads again.
            modelLogger().error(std::string("Could not read the upload count: ") + error.what());
        }
        const bool uploading = count >= 1;
        ui_.post([this, alive, uploading] {
            if (!alive.lock()) return;
            // Assigned only on change, so observers are not told on every tick.
            if (state_.isUploading != uploading) assign(state_.isUploading, uploading, Field::isUploading);
            expireNotice();
        });
        // Now and then, what the host could not send.
        const double now = clock_.now().unixSeconds();
        // A clock that went back also triggers the check and resets the mark. For example, last =
        // 1000 and now = 900 would otherwise wait until 1000 + kUnsentPollSeconds.
        if (now - lastUnsentCheck >= kUnsentPollSeconds || now < lastUnsentCheck) {
            lastUnsentCheck = now;
            ui_.post([this, alive] {
                if (!alive.lock()) return;
                // Skipped while unmounted or while an earlier check still awaits its answer; the
                // detached task finishes on its own.
                if (state_.isMounted && !unsentCheckRunning_) refreshUnsentItems().detach();
            });
        }
        // A false return from sleepFor ends the loop at once, without another tick.
        if (!clock_.sleepFor(Clock::Duration(kUploadPollSeconds), stop)) return;
    }
}

// ---- Session storage (worker threads) ----

namespace {

// Saves a new session, under the item lock so that it cannot fall between
// another program's read and save of the session (a token refresh).
void saveNewSession(const KeychainStore& store, const DesktopSession& session) {
    // The save overwrites whatever is stored, with no identifier check; the lock is held until the
    // function returns.
    const auto itemLock = store.lock();
    store.save(bytesOf(session.toJSON()));
}

// Replaces the stored session by `next` when the stored one still has the
// identifier `expected` (none counts as equal to none); else
// E2EEError::sessionChanged and nothing is saved. Read, compare and save
// happen under the item lock.
void replaceSession(const KeychainStore& store, const std::optional<std::string>& expected,
                    const std::function<DesktopSession(DesktopSession)>& next) {
    const auto itemLock = store.lock();
    std::optional<DesktopSession> current = store.loadSession();
    // No stored session at all also counts as changed. next gets the stored session by value, and
    // its result is what is saved.
    if (!current || current->sessionID != expected) throw E2EEError::sessionChanged();
    store.save(bytesOf(next(std::move(*current)).toJSON()));
}

}  // namespace

// ---- Restore ----

UiTask<void> DesktopAppModel::restoreSession() {
    // Busy is set before the first suspension, so the window shows the restore from its start.
    assign(state_.isBusy, true, Field::isBusy);
    const UiContext ctx = context();
    // Worker lambdas capture a copy of the store and a pointer to files_, never this.
    const KeychainStore store = sessionStore_;
    OcisClient* files = &files_;
    try {
        const auto load = [store](std::stop_token) { return store.loadSession(); };
        std::optional<DesktopSession> session = co_await runOnWorker(ctx, load);
        // No stored session means signed out: only busy is cleared and the status stays as it is.
        if (!session) {
            assign(state_.isBusy, false, Field::isBusy);
            co_return;
        }

        if (!session->sessionID) {
            // The stored session gets its identifier before anything else,
            // so that later saves can tell it from a newer one.
            const std::string identifier = Uuid::random().upperString();
            const auto identify = [store, identifier](std::stop_token) {
                DesktopSession saved;
                // The expected identifier is none, so this save succeeds only while the stored
                // session still has no identifier; if another program gave it one meanwhile,
                // sessionChanged fails the restore.
                replaceSession(store, std::nullopt, [&](DesktopSession current) {
                    current.sessionID = identifier;
                    saved = current;
                    return current;
                });
                // The session as saved, now with its identifier, replaces the loaded one.
                return saved;
            };
            session = co_await runOnWorker(ctx, identify);
        }
        const std::optional<std::string> remembered = session->sessionID;

        std::optional<DriveSelection> discovered;
        try {
            const auto discover = [files](std::stop_token stop) { return files->discoverDrive(stop); };
            discovered = co_await runOnWorker(ctx, discover);
        } catch (...) {
            // Silent: the stored drive (possibly none) stays in use.
            modelLogger().notice("Drive discovery at start failed; the stored drive stays in use: " +
                                 describe(std::current_exception()));
        }

        if (discovered) {
            const DriveSelection drive = *discovered;
            // The discovered drive goes only into the session that still carries the remembered
            // identifier; a newer session makes the save throw, and the restore fails.
            const auto save = [store, remembered, drive](std::stop_token) {
                if (!remembered) throw E2EEError::sessionChanged();
                replaceSession(store, remembered, [&](DesktopSession current) {
                    current.drive = drive;
                    return current;
                });
            };
            co_await runOnWorker(ctx, save);
            assign(state_.isSignedIn, true, Field::isSignedIn);
            assign(state_.accountName, drive.name, Field::accountName);
        } else {
            assign(state_.isSignedIn, true, Field::isSignedIn);
            // "Nimbuscrate" is the name shown when the stored session has no drive.
            assign(state_.accountName, session->drive ? session->drive->name : std::string("Nimbuscrate"),
                   Field::accountName);
        }

        // Migration runs before the registration check, so the check sees the domain as migrated.
        co_await migrateReplicatedDomainIfNeeded();

        const bool registered = co_await domainIsRegistered();
        assign(state_.isMounted, registered, Field::isMounted);
        assign(state_.status, std::string(registered ? kAvailableStatus : kReadyStatus), Field::status);
        // The unsent items and the folder path are asked for only while the domain is registered.
        if (registered) {
            co_await refreshUnsentItems();
            co_await refreshDrivePath();
        }

        co_await refreshEncryptionStatus();
    } catch (...) {
        // Any failure, including a failed session save or migration, goes through fail with its
        // default clearBusy.
        fail(std::current_exception());
        co_return;
    }
    assign(state_.isBusy, false, Field::isBusy);
}

// ---- Account actions ----

UiTask<void> DesktopAppModel::signInAndMount() {
    // Errors from an earlier action are cleared before a new sign-in starts.
    assign(state_.isBusy, true, Field::isBusy);
    clearError();
    const UiContext ctx = context();
    const KeychainStore store = sessionStore_;
    OcisClient* files = &files_;
    DesktopOAuthClient* oauth = oauth_.get();
    try {
        const auto startSignIn = [oauth](std::function<void(SignInResult)> done) { oauth->signIn(std::move(done)); };
        assign(state_.isSigningIn, true, Field::isSigningIn);
        // Resumes on the UI context with the OAuth client's result, which holds either tokens or
        // an error.
        SignInResult signedIn = co_await awaitCallback<SignInResult>(ctx, startSignIn);
        // Another sign-in started meanwhile cancelled this one and is the one waiting now.
        if (!oauth->isSigningIn()) assign(state_.isSigningIn, false, Field::isSigningIn);
        // A cancellation from cancelSignIn arrives here as an error, and fail handles it quietly.
        if (signedIn.error) std::rethrow_exception(signedIn.error);
        const OAuthTokens tokens = *signedIn.tokens;

        const DesktopSession first = DesktopSession::create(tokens);
        // Saved once before the drive is known, so the session's tokens are stored even if
        // discovery fails.
        const auto saveFirst = [store, first](std::stop_token) { saveNewSession(store, first); };
        co_await runOnWorker(ctx, saveFirst);

        const auto discover = [files](std::stop_token stop) { return files->discoverDrive(stop); };
        const DriveSelection drive = co_await runOnWorker(ctx, discover);

        // The second save replaces only the session of the first: a newer
        // sign-in meanwhile stays (E2EEError::sessionChanged here). It keeps
        // the stored tokens, which a refresh of the extension may have
        // replaced since the first save (the old refresh token is spent then).
        const DesktopSession second = DesktopSession::create(tokens, drive);
        const auto saveSecond = [store, first, second](std::stop_token) {
            replaceSession(store, first.sessionID, [&](DesktopSession current) {
                DesktopSession next = second;
                next.tokens = current.tokens;
                return next;
            });
        };
        // Throws sessionChanged when another session replaced the first; fail then reports it and
        // nothing is mounted.
        co_await runOnWorker(ctx, saveSecond);
        // Named as soon as the session holds the drive, also when the
        // sign-in stops below for an unlock.
        assign(state_.accountName, drive.name, Field::accountName);
        assign(state_.isSignedIn, true, Field::isSignedIn);

        co_await refreshEncryptionStatus();
        // Mounting waits for the encryption: unlockEncryption and unlockEncryptionWithPasskey add
        // the domain later when it is not mounted.
        if (state_.encryptionNeedsUnlock || state_.encryptionNeedsSetup) {
            assign(state_.isBusy, false, Field::isBusy);
            co_return;
        }

        co_await addDomain();
        assign(state_.isMounted, true, Field::isMounted);
        assign(state_.accountName, drive.name, Field::accountName);
        assign(state_.status, std::string(kMountedStatus), Field::status);
        co_await refreshDrivePath();
        // Opens the new drive's folder; without a manager for the domain it does nothing.
        co_await openInFinder();
    } catch (...) {
        fail(std::current_exception());
        co_return;
    }
    assign(state_.isBusy, false, Field::isBusy);
}

void DesktopAppModel::cancelSignIn() {
    // The pending signInAndMount resumes later with CancellationError and
    // applies the failure rule; the attempt's callback finds nothing to finish.
    if (oauth_->isSigningIn()) modelLogger().info("The sign-in was cancelled");
    oauth_->cancelSignIn();
}

UiTask<void> DesktopAppModel::mount() {
    assign(state_.isBusy, true, Field::isBusy);
    const UiContext ctx = context();
    const KeychainStore store = sessionStore_;
    OcisClient* files = &files_;
    try {
        const auto load = [store](std::stop_token) { return store.loadSession(); };
        const std::optional<DesktopSession> first = co_await runOnWorker(ctx, load);
        // Mounting needs a stored session; without one it fails as not authenticated.
        if (!first) throw DesktopError::notAuthenticated();

        const auto discover = [files](std::stop_token stop) { return files->discoverDrive(stop); };
        const DriveSelection drive = co_await runOnWorker(ctx, discover);

        // The save compares against the identifier that was loaded: a sign-in between the load and
        // the save makes it throw sessionChanged.
        const std::optional<std::string> expected = first->sessionID;
        const auto save = [store, expected, drive](std::stop_token) {
            replaceSession(store, expected, [&](DesktopSession current) {
                current.drive = drive;
                return current;
            });
        };
        co_await runOnWorker(ctx, save);

        co_await refreshEncryptionStatus();
        if (state_.encryptionNeedsUnlock || state_.encryptionNeedsSetup) {
            assign(state_.isBusy, false, Field::isBusy);
            co_return;
        }

        co_await addDomain();
    } catch (...) {
        fail(std::current_exception());
        co_return;
    }
    // The state is set only after the domain is added. Busy is cleared before the path and unsent
    // refreshes, which log their failures instead of reporting them.
    assign(state_.isMounted, true, Field::isMounted);
    assign(state_.status, std::string(kAvailableStatus), Field::status);
    assign(state_.isBusy, false, Field::isBusy);
    co_await refreshDrivePath();
    co_await refreshUnsentItems();
}

UiTask<void> DesktopAppModel::unmount() {
    assign(state_.isBusy, true, Field::isBusy);
    // The host may wait for files still open: the window says what goes on.
    const std::string before = state_.status;
    assign(state_.isUnmounting, true, Field::isUnmounting);
    assign(state_.status, std::string(kUnmountingStatus), Field::status);
    try {
        co_await removeDomain();
    } catch (...) {
        assign(state_.isUnmounting, false, Field::isUnmounting);
        assign(state_.status, before, Field::status);
        fail(std::current_exception());
        co_return;
    }
    assign(state_.isUnmounting, false, Field::isUnmounting);
    assign(state_.isMounted, false, Field::isMounted);
    assign(state_.isUploading, false, Field::isUploading);
    // A count of 0 also clears the folder and the reason. The folder that removeDomain recorded
    // stays, for showUnsentFiles.
    setUnsentItems(0, std::nullopt);
    setDrivePath(std::nullopt);
    assign(state_.status, std::string(kUnmountedStatus), Field::status);
    assign(state_.isBusy, false, Field::isBusy);
}

UiTask<void> DesktopAppModel::refresh() {
    // refresh never sets busy, so its failure must not clear a busy state that another action
    // owns.
    try {
        co_await refreshEncryptionStatus();
    } catch (...) {
        fail(std::current_exception(), false);
        co_return;
    }
    if (state_.isMounted) {
        co_await refreshUnsentItems();
        co_await refreshDrivePath();
    }
    // Without a manager for the domain there is nothing to signal, and the refresh ends there.
    fp::ManagerPtr manager = domains_->managerFor(domain_);
    if (!manager) co_return;
    // The root is signalled first, then the working set. Errors from these are reported later and
    // are not thrown.
    co_await signal(manager, fp::kRootContainer);
    co_await signal(manager, fp::kWorkingSet);
}

UiTask<void> DesktopAppModel::openInFinder() {
    fp::ManagerPtr manager = domains_->managerFor(domain_);
    if (!manager) co_return;
    co_await revealRoot(manager);
}

UiTask<void> DesktopAppModel::signOut() {
    assign(state_.isBusy, true, Field::isBusy);
    // Passkey work ends first: a sheet that is open fails with PasskeyError::cancelled.
    passkeyProvider_->cancelPendingRequest();
    // The stop is only requested; the detached discovery task ends on its own after the model
    // drops its handle.
    if (passkeyDiscovery_) {
        passkeyDiscovery_->stop.request_stop();
        passkeyDiscovery_->task.detach();
        passkeyDiscovery_.reset();
    }
    passkeyContext_.reset();
    // The passkey list and message are cleared at once, before the domain and the session go.
    assign(state_.passkeyItems, std::vector<E2EEJSON>{}, Field::passkeyItems);
    assign(state_.passkeyMessage, std::nullopt, Field::passkeyMessage);

    const UiContext ctx = context();
    const KeychainStore store = sessionStore_;
    try {
        // The domain is removed only when it is registered; the session is deleted in either case.
        const bool registered = co_await domainIsRegistered();
        if (registered) {
            assign(state_.isUnmounting, true, Field::isUnmounting);
            assign(state_.status, std::string(kSigningOutStatus), Field::status);
            co_await removeDomain();
        }
        // Under the item lock: a token refresh of the extension that read the
        // session before cannot save it back after it was deleted.
        const auto deleteSession = [store](std::stop_token) {
            const auto itemLock = store.lock();
            store.deleteItem();
        };
        co_await runOnWorker(ctx, deleteSession);
    } catch (...) {
        // A failed removal or delete leaves the user signed in, with the unmounting flag reset.
        if (state_.isUnmounting) assign(state_.isUnmounting, false, Field::isUnmounting);
        fail(std::current_exception());
        co_return;
    }
    if (state_.isUnmounting) assign(state_.isUnmounting, false, Field::isUnmounting);
    // Every encryption, mount and upload flag is reset, so restingStatus and the window start from
    // a signed-out state.
    assign(state_.encryptionNeedsUnlock, false, Field::encryptionNeedsUnlock);
    assign(state_.encryptionNeedsSetup, false, Field::encryptionNeedsSetup);
    assign(state_.encryptionEnabled, false, Field::encryptionEnabled);
    assign(state_.encryptionPaused, false, Field::encryptionPaused);
    assign(state_.isSignedIn, false, Field::isSignedIn);
    assign(state_.isMounted, false, Field::isMounted);
    assign(state_.isUploading, false, Field::isUploading);
    setUnsentItems(0, std::nullopt);
    setDrivePath(std::nullopt);
    assign(state_.accountName, std::string(), Field::accountName);
    // What went wrong while signed in is over with it.
    notice_.reset();
    // Assigned only when an error is shown, so observers are not told of an unchanged value.
    if (state_.errorMessage) assign(state_.errorMessage, std::nullopt, Field::errorMessage);
    assign(state_.status, std::string(kSignedOutStatus), Field::status);
    assign(state_.isBusy, false, Field::isBusy);
}

UiTask<void> DesktopAppModel::unlockEncryption(std::string secret, bool useRecoveryKey) {
    assign(state_.isBusy, true, Field::isBusy);
    clearError();
    const UiContext ctx = context();
    std::shared_ptr<E2EEClient> encryption = encryption_;
    try {
        // The secret moves into the worker lambda; the coroutine keeps no copy of it.
        const auto unlock = [encryption, secret = std::move(secret), useRecoveryKey](std::stop_token stop) {
            encryption->unlockEncryption(secret, useRecoveryKey, stop);
        };
        co_await runOnWorker(ctx, unlock);
        co_await refreshEncryptionStatus();
        // An unlock reached after signInAndMount or mount stopped for encryption finishes the
        // mount here.
        if (!state_.isMounted) {
            co_await addDomain();
            assign(state_.isMounted, true, Field::isMounted);
        }
    } catch (...) {
        fail(std::current_exception());
        co_return;
    }
    // Runs after success only; refresh reports its own failures without clearing busy, which is
    // cleared on the next line.
    co_await refresh();
    assign(state_.isBusy, false, Field::isBusy);
}

UiTask<void> DesktopAppModel::unlockEncryptionWithPasskey() {
    assign(state_.isBusy, true, Field::isBusy);
    clearError();
    const UiContext ctx = context();
    std::shared_ptr<E2EEClient> encryption = encryption_;
    EncryptionPasskeyProvider* provider = passkeyProvider_.get();
    // Shared with the worker that unlocks; zeroed on every way out.
    auto prf = std::make_shared<SecretBytes>();
    try {
        const auto list = [encryption](std::stop_token stop) { return encryption->loadPasskeys(false, stop); };
        // The same snapshot is passed to the unlock, so the assertion and the unlock work from one
        // list.
        const E2EEClient::PasskeySnapshot snapshot = co_await runOnWorker(ctx, list);

        const std::vector<E2EEJSON> items = snapshot.items;
        const auto startAssertion = [provider, items](std::function<void(PasskeyAssertionOutcome)> done) {
            provider->assertPasskey(items, std::move(done));
        };
        PasskeyAssertionOutcome asserted = co_await awaitCallback<PasskeyAssertionOutcome>(ctx, startAssertion);
        // A passkey sheet that was cancelled arrives here and is treated as a cancellation by
        // fail, if its error says so.
        if (asserted.error) std::rethrow_exception(asserted.error);
        *prf = std::move(asserted.assertion->prf);
        const E2EEJSON item = asserted.assertion->item;

        // The worker gets the shared pointer, not a copy of the bytes, so zeroing through prf
        // reaches what it used.
        const auto unlock = [encryption, item, prf, snapshot](std::stop_token stop) {
            encryption->unlockWithPasskey(item, *prf, snapshot, stop);
        };
        co_await runOnWorker(ctx, unlock);
        co_await refreshEncryptionStatus();
        if (!state_.isMounted) {
            co_await addDomain();
            assign(state_.isMounted, true, Field::isMounted);
        }
    } catch (...) {
        // Zeroed before fail runs, whatever the step that failed.
        cleanse(prf->data(), prf->size());
        fail(std::current_exception());
        co_return;
    }
    co_await refresh();
    // Zeroed only after refresh completes, since the success path still holds the bytes until
    // then.
    cleanse(prf->data(), prf->size());
    assign(state_.isBusy, false, Field::isBusy);
}

// ---- Domain registration ----

namespace {

// Turns a framework error into an exception, so that the actions' catch blocks and fail handle it.
[[noreturn]] void throwError(const fp::Error& error) { throw fp::ErrorException(error); }

using DomainList = std::pair<std::vector<fp::Domain>, std::optional<fp::Error>>;
using VisiblePath = std::pair<std::optional<std::filesystem::path>, std::optional<fp::Error>>;

// The prefix of the folders in which the host keeps unsent files of a
// removed domain, beside its mount folder.
std::string unsentFolderPrefix(const fp::Domain& domain) { return domain.displayName + " (unsent files "; }

// A directory error ends the listing quietly with what was found so far: a missing parent gives an
// empty set.
std::set<std::filesystem::path> unsentFolders(const std::filesystem::path& parent, const std::string& prefix) {
    std::set<std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        // Only the file name is compared, by prefix.
        if (it->path().filename().string().starts_with(prefix)) found.insert(it->path());
    }
    return found;
}

}  // namespace

// The service's callback can come on any thread; awaitCallback resumes this coroutine on the UI
// context.
UiTask<bool> DesktopAppModel::domainIsRegistered() {
    std::shared_ptr<fp::DomainService> domains = domains_;
    const auto ask = [domains](std::function<void(DomainList)> done) {
        domains->getDomains([done](std::vector<fp::Domain> list, std::optional<fp::Error> error) {
            done(DomainList{std::move(list), std::move(error)});
        });
    };
    const UiContext waitContext = context();
    DomainList answer = co_await awaitCallback<DomainList>(waitContext, ask);
    // A failed query throws instead of counting as unregistered.
    if (answer.second) throwError(*answer.second);
    // Registered when any listed domain has the model's domain identifier.
    co_return std::any_of(answer.first.begin(), answer.first.end(),
                          [this](const fp::Domain& registered) { return registered.sameIdentifier(domain_); });
}

UiTask<void> DesktopAppModel::addDomain() {
    std::shared_ptr<fp::DomainService> domains = domains_;
    const fp::Domain domain = domain_;
    const auto add = [domains, domain](std::function<void(std::optional<fp::Error>)> done) {
        domains->addDomain(domain, std::move(done));
    };
    const UiContext waitContext = context();
    std::optional<fp::Error> error = co_await awaitCallback<std::optional<fp::Error>>(waitContext, add);
    // A refused add throws, so callers never set isMounted after it.
    if (error) throwError(*error);
}

UiTask<void> DesktopAppModel::removeDomain() {
    const UiContext ctx = context();
    std::shared_ptr<fp::DomainService> domains = domains_;
    const fp::Domain domain = domain_;
    const std::string prefix = unsentFolderPrefix(domain_);

    // Where the folder is, to find what the host keeps beside it.
    std::optional<std::filesystem::path> parent;
    // Without a manager, or without a visible path, parent stays empty and no kept folder is
    // looked for.
    if (fp::ManagerPtr manager = domains_->managerFor(domain_)) {
        const auto ask = [manager](std::function<void(VisiblePath)> done) {
            manager->userVisiblePath(fp::kRootContainer,
                                     [done](std::optional<std::filesystem::path> path, std::optional<fp::Error> error) {
                                         done(VisiblePath{std::move(path), std::move(error)});
                                     });
        };
        VisiblePath visible = co_await awaitCallback<VisiblePath>(ctx, ask);
        if (visible.first) parent = visible.first->parent_path();
    }
    // Dereferences parent, so it runs only when parent holds a value.
    const auto listKept = [parent, prefix](std::stop_token) { return unsentFolders(*parent, prefix); };
    std::set<std::filesystem::path> before;
    // The listing from before the removal, so that only a folder the removal made counts as kept.
    if (parent) before = co_await runOnWorker(ctx, listKept);

    const auto remove = [domains, domain](std::function<void(std::optional<fp::Error>)> done) {
        domains->removeDomain(domain, std::move(done));
    };
    std::optional<fp::Error> error = co_await awaitCallback<std::optional<fp::Error>>(ctx, remove);
    // A failed removal throws before the unsentFilesFolder state is touched.
    if (error) throwError(*error);

    std::optional<std::string> kept;
    if (parent) {
        const std::set<std::filesystem::path> after = co_await runOnWorker(ctx, listKept);
        for (const auto& folder : after) {
            if (!before.contains(folder)) kept = folder.string();  // names sort by time: the last is the newest
        }
    }
    if (kept) modelLogger().notice("Files that were not uploaded were kept in " + *kept);
    // None new means nullopt, which replaces the folder recorded by an earlier removal.
    if (kept != state_.unsentFilesFolder) assign(state_.unsentFilesFolder, kept, Field::unsentFilesFolder);
}

namespace {

using UnsentList = std::pair<std::vector<fp::UnsentItem>, std::optional<fp::Error>>;

// The deepest folder that holds every item (a removal's path is its folder).
std::optional<std::filesystem::path> commonFolder(const std::vector<fp::UnsentItem>& items) {
    // Empty items give nullopt. For example, "/d/a/x.txt" and "/d/b/y.txt" give folders "/d/a" and
    // "/d/b", whose shared components build "/d". With no shared component the result is an empty
    // path.
    std::optional<std::filesystem::path> common;
    for (const auto& item : items) {
        // A removal's path is taken as the folder itself, not its parent.
        const std::filesystem::path folder = item.removal ? item.path : item.path.parent_path();
        if (!common) {
            common = folder;
            continue;
        }
        std::filesystem::path shared;
        auto a = common->begin();
        auto b = folder.begin();
        for (; a != common->end() && b != folder.end() && *a == *b; ++a, ++b) shared /= *a;
        common = shared;
    }
    return common;
}

}  // namespace

void DesktopAppModel::setUnsentItems(std::size_t count, std::optional<std::string> folder,
                                     std::optional<std::string> reason) {
    // Nothing unsent means no folder and no reason either, whatever the caller passed.
    if (count == 0) {
        folder.reset();
        reason.reset();
    }
    if (state_.unsentItemCount != count) assign(state_.unsentItemCount, count, Field::unsentItemCount);
    if (state_.unsentItemsFolder != folder) assign(state_.unsentItemsFolder, std::move(folder), Field::unsentItemsFolder);
    if (state_.unsentReason != reason) assign(state_.unsentReason, std::move(reason), Field::unsentReason);
}

UiTask<void> DesktopAppModel::refreshUnsentItems() {
    // Set before the wait, so the poll does not start a second request while this one is pending.
    unsentCheckRunning_ = true;
    std::shared_ptr<fp::DomainService> domains = domains_;
    const fp::Domain domain = domain_;
    const auto ask = [domains, domain](std::function<void(UnsentList)> done) {
        domains->unsentItems(domain, [done](std::vector<fp::UnsentItem> items, std::optional<fp::Error> error) {
            done(UnsentList{std::move(items), std::move(error)});
        });
    };
    const UiContext waitContext = context();
    UnsentList answer = co_await awaitCallback<UnsentList>(waitContext, ask);
    unsentCheckRunning_ = false;
    // On a failed query the earlier count, folder and reason stay shown.
    if (answer.second) {
        modelLogger().notice("Could not ask for the unsent items: " + answer.second->localizedDescription());
        co_return;
    }
    // An answer that comes after an unmount or sign-out is about a drive no longer shown.
    if (!state_.isMounted) co_return;
    const std::size_t count = answer.first.size();
    // Logged only when the count changes, not on every poll.
    if (count != state_.unsentItemCount) {
        modelLogger().notice(std::to_string(count) + " changes of the drive could not be sent");
    }
    std::optional<std::string> folder;
    // An empty common folder, where the items share no component, is shown as none.
    if (auto common = commonFolder(answer.first); common && !common->empty()) folder = common->string();
    // One reason for them all is worth showing; several are in the list.
    std::optional<std::string> reason;
    // Every item must give the same text. "A", "A" keep "A"; "A", "B" give none; an empty list
    // gives none.
    for (const auto& item : answer.first) {
        const std::string text = item.error.localizedDescription();
        if (!reason) {
            reason = text;
        } else if (*reason != text) {
            reason.reset();
            break;
        }
    }
    setUnsentItems(count, std::move(folder), std::move(reason));
}

UiTask<void> DesktopAppModel::showUnsentFiles() {
    // Pending unsent items win; without any, the folder that the last removal kept is shown.
    std::optional<std::string> folder = state_.unsentItemCount > 0 ? state_.unsentItemsFolder : state_.unsentFilesFolder;
    if (folder) revealFolder(*folder);
    co_return;
}

void DesktopAppModel::setDrivePath(std::optional<std::string> path) {
    // Assigned only on change, so observers are not told of an unchanged path.
    if (state_.drivePath != path) assign(state_.drivePath, std::move(path), Field::drivePath);
}

UiTask<void> DesktopAppModel::refreshDrivePath() {
    fp::ManagerPtr manager = domains_->managerFor(domain_);
    // No manager means the domain has no folder to show, so the path is cleared.
    if (!manager) {
        setDrivePath(std::nullopt);
        co_return;
    }
    const auto ask = [manager](std::function<void(VisiblePath)> done) {
        manager->userVisiblePath(fp::kRootContainer,
                                 [done](std::optional<std::filesystem::path> path, std::optional<fp::Error> error) {
                                     done(VisiblePath{std::move(path), std::move(error)});
                                 });
    };
    const UiContext waitContext = context();
    VisiblePath visible = co_await awaitCallback<VisiblePath>(waitContext, ask);
    // An error is only logged; with no path returned, the shown path is cleared below.
    if (visible.second) {
        modelLogger().notice("Could not ask where the drive's folder is: " + visible.second->localizedDescription());
    }
    // An answer that comes after an unmount or sign-out is about a drive no longer shown.
    if (!state_.isMounted) co_return;
    std::optional<std::string> shown;
    // Shown with "~" when the folder is below the home folder.
    if (visible.first) shown = homeRelativePath(*visible.first, homeFolder());
    setDrivePath(std::move(shown));
}

void DesktopAppModel::revealFolder(const std::filesystem::path& folder) {
    // Built up front, so that the failure callback needs no access to the model's state.
    const std::string message = kOpenFolderFailedMessage + homeRelativePath(folder, homeFolder()) + ".";
    // The failure comes on a worker or the opener's thread, possibly after
    // the model is gone; the executor outlives both.
    Executor* ui = &ui_;
    // This is used only inside the posted lambda, after alive confirms the model still exists.
    revealer_.reveal(folder, [ui, alive = std::weak_ptr<int>(alive_), this, message] {
        ui->post([alive, this, message] {
            if (!alive.lock()) return;
            modelLogger().error("Reported later: " + message);
            // About that one attempt: it goes after a while.
            showNotice(message, std::nullopt);
        });
    });
}

UiTask<void> DesktopAppModel::migrateReplicatedDomainIfNeeded() {
    const UiContext ctx = context();
    // Read and written on workers, through a pointer to the standard defaults.
    Defaults* defaults = &standardDefaults_;
    const std::string key = replicatedDomainMigrationKey_;
    const auto readFlag = [defaults, key](std::stop_token) { return defaults->boolean(key).value_or(false); };
    const bool done = co_await runOnWorker(ctx, readFlag);
    // Once the flag is set, the migration never runs again.
    if (done) co_return;
    const bool registered = co_await domainIsRegistered();
    // A registered domain is removed and then added again; any failure here propagates to
    // restoreSession's catch.
    if (registered) co_await removeDomain();
    co_await addDomain();
    // Only after a successful add: a failed run is repeated at the next start.
    const auto setFlag = [defaults, key](std::stop_token) { defaults->setBoolean(key, true); };
    co_await runOnWorker(ctx, setFlag);
}

UiTask<void> DesktopAppModel::signal(fp::ManagerPtr manager, fp::ItemId container) {
    const auto send = [manager, container](std::function<void(std::optional<fp::Error>)> done) {
        manager->signalEnumerator(container, std::move(done));
    };
    const UiContext waitContext = context();
    std::optional<fp::Error> error = co_await awaitCallback<std::optional<fp::Error>>(waitContext, send);
    // Reported later rather than thrown, so refresh goes on with the next container.
    if (error) reportLater(error->localizedDescription());
}

UiTask<void> DesktopAppModel::revealRoot(fp::ManagerPtr manager) {
    const auto ask = [manager](std::function<void(VisiblePath)> done) {
        manager->userVisiblePath(fp::kRootContainer,
                                 [done](std::optional<std::filesystem::path> path, std::optional<fp::Error> error) {
                                     done(VisiblePath{std::move(path), std::move(error)});
                                 });
    };
    const UiContext waitContext = context();
    VisiblePath visible = co_await awaitCallback<VisiblePath>(waitContext, ask);
    // A path is revealed. Failing that, an error is reported; with neither, nothing happens.
    if (visible.first) {
        revealFolder(*visible.first);
    } else if (visible.second) {
        reportLater(visible.second->localizedDescription());
    }
}

}  // namespace nimbuscrate
