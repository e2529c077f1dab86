/*
 * Wires a DesktopAppModel to test doubles and gives tests helpers that drive it one step at a
 * time. `services()` packs the fixture's members into the model's Services. `startModel` builds
 * the model, subscribes the recorder and pumps the manual UI executor until the restore reports
 * done. Each wait goes through `runUntil`, which runs pending UI tasks before every check of its
 * condition, so work the model posts to the UI only moves while a test waits. The scripted doubles
 * keep their recorded calls under their own mutex, because the worker pool answers from other
 * threads. Teardown order matters: the model goes first, then the worker pool is shut down, then
 * the state directory is deleted.
 */
#pragma once

// What the app model's tests share: the model on a UI executor run by hand
// and a manual clock, against the local service (sign-in, drives, the
// account API), with a scripted domain registration, a file manager that
// records what it was asked to show, secret items whose backend calls are
// recorded, and a recorder of every change notification.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/model/DesktopAppModel.h"
#include "platform/fileprovider/testing/FakeManager.h"
#include "platform/http/HttpTransport.h"
#include "platform/secretstore/FileSecretStore.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/session/MappingStore.h"
#include "shared/session/OAuthClient.h"
#include "shared/session/PlainOnlyDriveService.h"
#include "shared/session/ServiceEndpoints.h"
#include "shared/session/TokenProvider.h"
#include "tests/app/model/SignInTestSupport.h"
#include "tests/support/Eventually.h"

namespace nimbuscrate::testing {

// A secret backend that forwards to a file store and records every call as
// "<operation> <service> <account>"; a status can be scripted for the next
// removals of a service.
class RecordingSecretBackend final : public SecretBackend {
public:
    RecordingSecretBackend(std::string name, std::shared_ptr<FileSecretStore> store)
        : name_(std::move(name)), store_(std::move(store)) {}

    SecretCopyResult copy(const SecretItemKey& key) override {
        // Every operation is recorded before it is forwarded, so `calls` also lists operations
        // whose store call then fails.
        record("copy", key);
        return store_->copy(key);
    }
    SecretStatus update(const SecretItemKey& key, const Bytes& data) override {
        record("update", key);
        return store_->update(key, data);
    }
    SecretStatus add(const SecretItemKey& key, const Bytes& data) override {
        record("add", key);
        return store_->add(key, data);
    }
    // The removal is recorded even when a scripted status answers it instead of the store.
    SecretStatus remove(const SecretItemKey& key) override {
        record("remove", key);
        std::lock_guard lock(mutex_);
        auto scripted = failRemoval_.find(key.service);
        // A scripted status is never erased, so every later removal for that service gets it and
        // the file store keeps the item.
        if (scripted != failRemoval_.end()) return scripted->second;
        return store_->remove(key);
    }

    // Removals of items of the service answer with the status.
    void failRemovals(const std::string& service, SecretStatus status) {
        std::lock_guard lock(mutex_);
        failRemoval_[service] = status;
    }
    std::vector<std::string> calls(const std::string& operation) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& call : calls_) {
            // The trailing space keeps the prefix exact: `calls("add")` matches "add legacy svc
            // acct" but no operation that merely begins with "add".
            if (call.starts_with(operation + " ")) found.push_back(call);
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    FileSecretStore& store() { return *store_; }

private:
    void record(const std::string& operation, const SecretItemKey& key) {
        std::lock_guard lock(mutex_);
        // Entries read "<operation> <backend name> <service> <account>"; the backend name lets one
        // test tell the dataProtection and legacy backends apart.
        calls_.push_back(operation + " " + name_ + " " + key.service + " " + key.account);
    }

    std::string name_;
    std::shared_ptr<FileSecretStore> store_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, SecretStatus> failRemoval_;
};

// Domain registration as the system would answer it, scripted: calls are
// recorded as "get", "add <id>", "remove <id>" and answered from a task of
// the pool (never inside the call).
class ScriptedDomainService final : public fp::DomainService {
public:
    explicit ScriptedDomainService(TaskPool& pool) : pool_(pool) {}

    void addDomain(const fp::Domain& domain, Completion done) override {
        // `take` records the call and uses up any failure queued for it; the domain is only added
        // to the registered list when no failure was queued.
        auto error = take("add " + domain.identifier);
        if (!error) {
            std::lock_guard lock(mutex_);
            registered_.push_back(domain);
        }
        // The completion and the error are captured by value, because the reply may run on a pool
        // thread after this call has returned.
        answer([done, error] { done(error); });
    }
    void removeDomain(const fp::Domain& domain, Completion done) override {
        auto error = take("remove " + domain.identifier);
        if (!error) {
            std::lock_guard lock(mutex_);
            // The hook runs while `mutex_` is held, so it must not call members of this service
            // that lock it (a `std::mutex` cannot be locked twice by one thread).
            std::erase_if(registered_, [&](const fp::Domain& entry) { return entry.sameIdentifier(domain); });
            if (onRemove_) onRemove_();
        }
        answer([done, error] { done(error); });
    }
    void getDomains(std::function<void(std::vector<fp::Domain>, std::optional<fp::Error>)> done) override {
        auto error = take("get");
        std::vector<fp::Domain> list;
        if (!error) list = registered();
        // A failed listing always answers with an empty list, even when domains are registered.
        answer([done, error, list] { done(error ? std::vector<fp::Domain>{} : list, error); });
    }
    // Answered with the items set by setUnsent (not recorded among the
    // calls: the model's poll asks now and then).
    void unsentItems(const fp::Domain&,
                     std::function<void(std::vector<fp::UnsentItem>, std::optional<fp::Error>)> done) override {
        std::vector<fp::UnsentItem> items;
        {
            std::lock_guard lock(mutex_);
            // The list is copied under the lock, so a later `setUnsent` does not change an answer
            // already queued; each question is counted for `unsentQuestions`.
            items = unsent_;
            ++unsentQuestions_;
        }
        answer([done, items] { done(items, std::nullopt); });
    }
    void setUnsent(std::vector<fp::UnsentItem> items) {
        std::lock_guard lock(mutex_);
        unsent_ = std::move(items);
    }
    std::size_t unsentQuestions() const {
        std::lock_guard lock(mutex_);
        return unsentQuestions_;
    }
    fp::ManagerPtr managerFor(const fp::Domain&) override {
        std::lock_guard lock(mutex_);
        return manager_;
    }

    // The next call of the kind ("get", "add nimbuscrate", ...) fails with the error.
    void failNext(const std::string& call, fp::Error error) {
        std::lock_guard lock(mutex_);
        failures_[call].push_back(std::move(error));
    }
    void setRegistered(std::vector<fp::Domain> domains) {
        std::lock_guard lock(mutex_);
        registered_ = std::move(domains);
    }
    std::vector<fp::Domain> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    void setManager(fp::ManagerPtr manager) {
        std::lock_guard lock(mutex_);
        manager_ = std::move(manager);
    }
    // Runs when a removal succeeds (before it is answered).
    void onRemove(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        onRemove_ = std::move(hook);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    std::optional<fp::Error> take(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        auto scripted = failures_.find(call);
        // Failures for one call queue up in order: after `failNext("get", a)` and `failNext("get",
        // b)`, the next two "get" calls fail with a and then b, and the third succeeds.
        if (scripted == failures_.end() || scripted->second.empty()) return std::nullopt;
        fp::Error error = scripted->second.front();
        scripted->second.pop_front();
        return error;
    }
    void answer(std::function<void()> reply) {
        // If the pool refuses the task, the reply runs on the caller's thread instead, so a
        // completion is never dropped.
        if (!pool_.submit([reply](std::stop_token) { reply(); })) reply();
    }

    TaskPool& pool_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<fp::Domain> registered_;
    std::map<std::string, std::deque<fp::Error>> failures_;
    fp::ManagerPtr manager_;
    std::function<void()> onRemove_;
    std::vector<fp::UnsentItem> unsent_;
    std::size_t unsentQuestions_ = 0;
};

// The file manager: records the folders it was asked to show; while
// `fails` is set, none can be shown (the failure comes from a thread of its own).
class RecordingRevealer final : public FolderRevealer {
public:
    ~RecordingRevealer() override {
        // Each failure callback runs on its own thread; joining them here ensures none outlives
        // the revealer.
        for (auto& thread : failures_) thread.join();
    }
    void reveal(const std::filesystem::path& folder, Failure failed) override {
        // A folder is recorded as shown even when `fails` is set; the failure is reported
        // separately.
        shown.push_back(folder);
        if (fails) failures_.emplace_back([failed] { failed(); });
    }
    std::vector<std::filesystem::path> shown;
    bool fails = false;

private:
    std::vector<std::thread> failures_;
};

// An authenticator that answers assertions with known PRF outputs of known
// credentials (the committed fixtures), as a device holding them would.
class FixtureAuthenticator final : public PasskeyAuthenticator {
public:
    // Keyed by credential ID; adding the same ID again replaces its PRF output.
    void addCredential(Bytes credentialID, SecretBytes prf) { prfs_[credentialID] = std::move(prf); }
    std::size_t assertions() const { return assertions_.load(); }
    // From now on the user cancels every ceremony.
    void cancelEverything() { cancel_ = true; }
    // From now on ceremonies never answer (a sheet left open).
    void stayQuiet() { quiet_ = true; }

    std::shared_ptr<PasskeyAuthenticatorOperation> registerCredential(PasskeyRegistrationRequest,
                                                                      Completion completion) override {
        // Registration always fails synchronously with `unsupported`; only assertions are
        // scripted.
        completion(std::nullopt, std::make_exception_ptr(PasskeyAuthenticatorError(
                                     PasskeyAuthenticatorError::Kind::unsupported, "registration is not scripted")));
        return std::make_shared<Operation>();
    }
    std::shared_ptr<PasskeyAuthenticatorOperation> assertCredential(PasskeyAssertionRequest request,
                                                                    Completion completion) override {
        // Counted before the quiet and cancel checks, so `assertions()` also counts ceremonies
        // that were cancelled or never answered.
        ++assertions_;
        // A quiet ceremony never calls its completion; the returned operation's `cancel` does
        // nothing, so nothing else ends it.
        if (quiet_) return std::make_shared<Operation>();
        if (cancel_) {
            completion(std::nullopt, std::make_exception_ptr(PasskeyAuthenticatorError(
                                         PasskeyAuthenticatorError::Kind::cancelled, "the user cancelled")));
            return std::make_shared<Operation>();
        }
        // The first allowed credential, in the request's order, that has a known PRF answers;
        // unknown IDs are skipped, and the completion runs before this call returns.
        for (const auto& allowed : request.allowedCredentials) {
            auto found = prfs_.find(allowed.credentialID);
            if (found == prfs_.end()) continue;
            PasskeyAuthenticatorReply reply;
            reply.credentialID = allowed.credentialID;
            reply.prfSupported = true;
            reply.prf = found->second;
            reply.userVerified = true;
            completion(std::move(reply), nullptr);
            return std::make_shared<Operation>();
        }
        completion(std::nullopt, std::make_exception_ptr(PasskeyAuthenticatorError(
                                     PasskeyAuthenticatorError::Kind::noCredential, "no known credential")));
        return std::make_shared<Operation>();
    }

private:
    struct Operation final : PasskeyAuthenticatorOperation {
        void cancel() override {}
    };
    std::map<Bytes, SecretBytes> prfs_;
    std::atomic<std::size_t> assertions_ = 0;
    bool cancel_ = false;
    bool quiet_ = false;
};

// Every change notification of a model, as "<field> <value>".
class StateRecorder {
public:
    using Field = DesktopAppModel::Field;
    using State = DesktopAppModel::State;

    void attach(DesktopAppModel& model) {
        // The subscription is kept in `subscription_`, so notifications stop when the recorder is
        // destroyed.
        subscription_ = model.subscribe([this](Field field, const State& state) { entries.push_back(entry(field, state)); });
    }
    // Returns everything recorded so far and empties the list; tests call it to drop notifications
    // from earlier steps.
    std::vector<std::string> take() { return std::exchange(entries, {}); }

    static std::string entry(Field field, const State& state) {
        auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
        // An empty optional prints as "none": a cleared error message is recorded as "errorMessage
        // none".
        auto text = [](const std::optional<std::string>& value) { return value ? *value : std::string("none"); };
        switch (field) {
            case Field::isSignedIn: return "isSignedIn " + flag(state.isSignedIn);
            case Field::isMounted: return "isMounted " + flag(state.isMounted);
            case Field::isBusy: return "isBusy " + flag(state.isBusy);
            case Field::isUploading: return "isUploading " + flag(state.isUploading);
            case Field::accountName: return "accountName " + state.accountName;
            case Field::status: return "status " + state.status;
            case Field::errorMessage: return "errorMessage " + text(state.errorMessage);
            case Field::encryptionNeedsUnlock: return "encryptionNeedsUnlock " + flag(state.encryptionNeedsUnlock);
            case Field::encryptionNeedsSetup: return "encryptionNeedsSetup " + flag(state.encryptionNeedsSetup);
            case Field::encryptionEnabled: return "encryptionEnabled " + flag(state.encryptionEnabled);
            case Field::encryptionPaused: return "encryptionPaused " + flag(state.encryptionPaused);
            // Only the number of passkey items is recorded, not their contents.
            case Field::passkeyItems: return "passkeyItems " + std::to_string(state.passkeyItems.size());
            case Field::passkeyMessage: return "passkeyMessage " + text(state.passkeyMessage);
            case Field::passkeyLoading: return "passkeyLoading " + flag(state.passkeyLoading);
            case Field::unsentFilesFolder: return "unsentFilesFolder " + text(state.unsentFilesFolder);
            case Field::unsentItemCount: return "unsentItemCount " + std::to_string(state.unsentItemCount);
            case Field::unsentItemsFolder: return "unsentItemsFolder " + text(state.unsentItemsFolder);
            case Field::isSigningIn: return "isSigningIn " + flag(state.isSigningIn);
            case Field::drivePath: return "drivePath " + text(state.drivePath);
            case Field::unsentReason: return "unsentReason " + text(state.unsentReason);
            case Field::isUnmounting: return "isUnmounting " + flag(state.isUnmounting);
        }
        // Reached only when the field is outside the values listed above.
        return "?";
    }

    std::vector<std::string> entries;

private:
    DesktopAppModel::Subscription subscription_;
};

// The notifications of a plain account's encryption status (all flags false).
inline std::vector<std::string> plainEncryptionStatus() {
    // Listed in the order a plain account's status refresh produces them.
    return {"encryptionEnabled false", "encryptionNeedsSetup false", "encryptionNeedsUnlock false",
            "encryptionPaused false"};
}

inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    // The parts are joined in the order given, so an expected list can be assembled from smaller
    // lists.
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class AppModelFixture : public LocalServiceFixture {
protected:
    using Field = DesktopAppModel::Field;

    static constexpr const char* kDriveId = "drive-1";
    static constexpr const char* kDriveName = "Nimbuscrate Team";

    // The third backend is an unrecorded FileSecretStore on the same "data-protection" directory,
    // so items written there are invisible to `dataProtection.calls`.
    AppModelFixture()
        : dataProtection(std::make_shared<RecordingSecretBackend>(
              "dataProtection", std::make_shared<FileSecretStore>(secrets / "data-protection"))),
          legacy(std::make_shared<RecordingSecretBackend>("legacy",
                                                          std::make_shared<FileSecretStore>(secrets / "legacy"))),
          backends{dataProtection, legacy, std::make_shared<FileSecretStore>(secrets / "data-protection")},
          sessionStore(KeychainStore::kSessionService, KeychainStore::kSessionAccount, backends),
          standardDefaults(secrets / "standard.json"),
          groupDefaults(secrets / "group.json") {
        // The drive exists at the service before any test runs, so `storeSignedIn` can point a
        // session at it.
        service.addDrive({kDriveId, kDriveName, "project", ""});
    }

    ~AppModelFixture() override {
        // The model is finished while the worker pool still runs, so its posted work can complete;
        // errors while deleting the state directory are ignored.
        if (model) finishModel();
        workers.shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(stateDirectory, ignored);
    }

    // The model's services; the domain service is the scripted one unless a
    // test sets `domainService` first.
    DesktopAppModel::Services services() {
        // The default is only applied when nothing is set yet, so a test that assigns
        // `domainService` before `startModel` keeps its own service.
        if (!domainService) domainService = scripted;
        // A braced list fills Services fields by position, so this order must follow the order in
        // which the fields are declared.
        return DesktopAppModel::Services{ui,
                                         workers,
                                         clock,
                                         sessionStore,
                                         files,
                                         encryption,
                                         domainService,
                                         standardDefaults,
                                         groupDefaults,
                                         revealer,
                                         web,
                                         HttpTransport::shared(),
                                         authenticator,
                                         webAppURL().host()};
    }

    // Makes the model (which starts its restore) and runs the restore to its end.
    void startModel(bool waitForRestore = true) {
        // The model starts its restore in the constructor and the recorder subscribes only
        // afterwards, so notifications sent during construction are not recorded.
        model = std::make_unique<DesktopAppModel>(services());
        recorder.attach(*model);
        if (waitForRestore) {
            // An ASSERT in a helper only leaves the helper; the test itself keeps running.
            ASSERT_TRUE(runUntil([&] { return model->restoreFinished(); })) << "the restore did not end";
        }
    }
    // Lets everything posted run, then destroys the model.
    void finishModel() {
        // Posted tasks run before the reset, and again afterwards to run anything the model's
        // destruction posted.
        ui.runPending();
        model.reset();
        ui.runPending();
    }

    template <class Condition>
    bool runUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        // `eventually` re-checks the condition until it holds or the timeout (60 seconds by
        // default) runs out; each check first runs pending UI tasks.
        return eventually(
            [&] {
                ui.runPending();
                return condition();
            },
            timeout);
    }
    // Runs the passkey list load that a status refresh of an encrypted account
    // starts in the background to its end.
    void finishPasskeyLoad() {
        ASSERT_TRUE(runUntil([&] { return !model->state().passkeyLoading; })) << "the passkey list load did not end";
        // This extra pass delivers notifications posted after `passkeyLoading` became false.
        ui.runPending();
    }
    // Runs the operation to its end.
    template <class T>
    void finish(UiTask<T>& task) {
        ASSERT_TRUE(runUntil([&] { return task.done(); })) << "the operation did not end";
        ui.runPending();
    }

    // A stored session for the drive (or none), with tokens of the service.
    DesktopSession storeSignedIn(bool withDrive = true, bool withSessionID = true) {
        // The tokens come from the local service; they expire one hour (3600 s) after the manual
        // clock's current time, so they stay valid while that clock does not move.
        const localservice::IssuedTokens issued = service.issueTokens();
        std::optional<DriveSelection> drive;
        if (withDrive) drive = DriveSelection{kDriveId, kDriveName, *Url::parse(service.webDavUrl(kDriveId))};
        DesktopSession session = DesktopSession::create(
            OAuthTokens{issued.accessToken, issued.refreshToken, clock.now().addingSeconds(3600)}, drive);
        // Without a session ID the stored session looks like one saved without that field.
        if (!withSessionID) session.sessionID.reset();
        // The save goes through the recording backends, so it shows up in their `calls`.
        sessionStore.save(bytesOf(session.toJSON()));
        return session;
    }
    std::optional<DesktopSession> stored() { return sessionStore.loadSession(); }

    // Presses "Sign in" on the page the model opened and hands the callback
    // to the app, as the browser and the URL-scheme handler would.
    void completeBrowserSignIn(std::size_t page = 0) {
        // `page` counts sign-in pages in the order they were opened; a second sign-in passes 1.
        ASSERT_TRUE(runUntil([&] { return browser.opened.size() > page; })) << "no sign-in page was opened";
        const std::string location = RecordingBrowser::signIn(browser.opened[page]);
        ASSERT_FALSE(location.empty());
        // The callback goes through the WebAuthenticator, which runs on the UI executor, so a
        // later `runUntil` carries it on.
        web.deliverCallback(location);
    }

    // Marks the migration as done (most tests are not about it).
    void migrationDone() { standardDefaults.setBoolean(DesktopAppModel::kReplicatedDomainMigrationKey, true); }
    // The domain is identified by the model's own identifier and display name, matching what the
    // model registers.
    fp::Domain ourDomain() const { return {DesktopAppModel::kDomainIdentifier, DesktopAppModel::kDomainDisplayName}; }

    std::string errorText(const std::exception& error) const { return error.what(); }

    ManualExecutor ui;
    TaskPool answers{1};
    // Shared by the model and the scripted domain service, whose replies therefore arrive on these
    // threads.
    TaskPool workers{4};
    RecordingBrowser browser;
    WebAuthenticator web{ui, browser};
    FixtureAuthenticator authenticator;
    RecordingRevealer revealer;

    std::shared_ptr<RecordingSecretBackend> dataProtection;
    std::shared_ptr<RecordingSecretBackend> legacy;
    KeychainBackends backends;
    KeychainStore sessionStore;
    Defaults standardDefaults;
    Defaults groupDefaults;

    // Members are built in the order they are declared: `mapping` must come before `files` and
    // `encryption`, and `stateDirectory` before `encryption`.
    std::unique_ptr<MappingStore> mapping = MappingStore::unavailable();
    OAuthClient refresher{HttpTransport::shared(), sessionStore, clock};
    TokenProvider tokens{sessionStore, refresher, clock};
    // The file client gets its own UploadActivityStore, which publishes its counts into
    // `groupDefaults`.
    OcisClient files{sessionStore, tokens,
                     OcisClient::Services{std::make_shared<PlainOnlyDriveService>(), &HttpTransport::shared(),
                                          mapping.get(), std::make_shared<UploadActivityStore>(groupDefaults)}};
    std::filesystem::path stateDirectory = makeTemporaryDirectory("nc-app-model-state");
    std::shared_ptr<E2EEClient> encryption = std::make_shared<E2EEClient>(E2EEClient::Services{
        HttpTransport::shared(), credentialsOf(), *mapping, clock, accountAPIURL(), stateDirectory, 1});

    // Scripted answers are queued on `workers`, so they stop being sent asynchronously once the
    // pool has been shut down.
    std::shared_ptr<ScriptedDomainService> scripted = std::make_shared<ScriptedDomainService>(workers);
    std::shared_ptr<fp::DomainService> domainService;

    std::unique_ptr<DesktopAppModel> model;
    StateRecorder recorder;

private:
    // Called while `encryption` is being built; the lambdas only capture `this` and read
    // `sessionStore`, `tokens` and `backends` when called. Each secret request builds a new
    // KeychainStore over the shared backends.
    E2EEClient::Credentials credentialsOf() {
        E2EEClient::Credentials result;
        result.session = [this] { return sessionStore.loadSession(); };
        result.token = [this](std::stop_token stop) { return tokens.validAccessToken(stop); };
        result.secret = [this](const std::string& service, const std::string& account)
            -> std::shared_ptr<E2EESecretStore> { return std::make_shared<KeychainStore>(service, account, backends); };
        return result;
    }
};

}  // namespace nimbuscrate::testing
