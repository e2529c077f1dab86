// The app model, headless: its restore, actions and upload poll on a UI
// executor run by hand, against the local service, with a scripted domain
// registration. Each case compares the change notifications with the
// sequence users would see.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "shared/encryption-client/E2EEPasskeyRecords.h"
#include "shared/encryption-client/PasskeyError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"
#include "tests/app/model/AppModelFixture.h"
#include "tests/shared/encryption-client/UnlockFixtures.h"

namespace nimbuscrate {
namespace {

using localservice::Route;
using testing::concat;
using testing::plainEncryptionStatus;
using testing::unlockFixtures;
using Model = DesktopAppModel;

// Every failure case expects this line after its error.
const std::string kAttention = std::string("status ") + Model::kAttentionStatus;

// Expected error lines are built from the error's own what() text, so they follow the message
// whatever it is.
std::string errorLine(const std::exception& error) { return std::string("errorMessage ") + error.what(); }

// A domain error whose user-info text is the message the model shows, as in "errorMessage The host
// is not running.".
fp::Error domainError(const std::string& text) {
    return fp::Error{fp::kCocoaErrorDomain, 4101, fp::ErrorUserInfo{text, nullptr}};
}

// Unlike the encryption suite, this fixture starts nothing itself: each case sets the migration
// flag, stores a session and starts the model as it needs.
class DesktopAppModelTest : public testing::AppModelFixture {
protected:
    // Discovery goes through this route. Cases hold it or make it fail to stop or race discovery.
    Route drivesRoute() const { return Route{"GET", "", "/graph/v1.0/me/drives"}; }

    // The manager runs on the fixture's workers and clock and reports `visible` as the drive's
    // folder. Handing it to the scripted registration gives the refresh signals, the folder path
    // and opening the folder something to reach; without it, those steps do nothing.
    std::shared_ptr<fp::testing::FakeManager> useManager(const std::filesystem::path& visible = "/srv/Nimbuscrate") {
        auto manager = std::make_shared<fp::testing::FakeManager>(workers, clock);
        manager->setVisibleRoot(visible);
        scripted->setManager(manager);
        return manager;
    }

    // The encrypted account of the committed unlock fixtures, locked.
    void serveEncryptedAccount() {
        // Same shape as a key-set account in "required" mode. No keys are stored, so the account
        // starts locked.
        const E2EEJSON account =
            E2EEJSON::object({{"accountId", unlockFixtures().member("accountId")},
                              {"format", "nimbuscrate-tink-aes256-v1"},
                              {"mode", "required"},
                              {"onboardingRequired", false},
                              {"keyRecord", unlockFixtures().member("first").member("keyRecord")},
                              {"ownedDriveIds", E2EEJSON::array({kDriveId})},
                              {"primaryDriveId", kDriveId}});
        setAccount(account.canonicalString());
    }
    // The first passkey of the fixtures: listed by the service, held by the authenticator.
    bool fixturePasskeysApply() const { return webAppURL().host() == *unlockFixtures().member("rpId").stringValue(); }
    void seedFixturePasskey() {
        const E2EEJSON& passkey = (*unlockFixtures().member("passkeys").arrayValue())[0];
        // The service lists the first fixture passkey through an intent signed with the first keys
        // at generation 1. The authenticator gets its credential id and PRF output, so an
        // assertion for it can unlock the account.
        service.accountApi().passkeys().seed(
            signedPasskeyAddIntent(unlockFixtures().member("first").member("keys"), 1, passkey.member("stored"))
                .canonicalString());
        const SecretBytes credential = testing::fixtureBytes(passkey.member("stored").member("credentialId"));
        authenticator.addCredential(Bytes(credential.begin(), credential.end()),
                                    testing::fixtureBytes(passkey.member("prf")));
    }
    // The first key set's passphrase, which unlocks the served account.
    std::string passphrase() const { return *unlockFixtures().member("first").member("passphrase").stringValue(); }

    // The notifications of a locked encrypted account's status.
    static std::vector<std::string> lockedEncryptionStatus() {
        return {"encryptionEnabled true", "encryptionNeedsSetup false", "encryptionNeedsUnlock true",
                "encryptionPaused false", std::string("status ") + Model::kUnlockStatus};
    }
    // An unlocked account's status: nothing needed, and the ready text.
    static std::vector<std::string> unlockedEncryptionStatus() {
        return {"encryptionEnabled true", "encryptionNeedsSetup false", "encryptionNeedsUnlock false",
                "encryptionPaused false", std::string("status ") + Model::kEncryptionReadyStatus};
    }
};

// ---- Restore ----

TEST_F(DesktopAppModelTest, RestoreWithoutASessionStaysSignedOut) {
    migrationDone();
    // startModel(false) leaves the restore running, so isBusy can be seen true before it ends.
    startModel(false);
    EXPECT_TRUE(model->state().isBusy);
    ASSERT_TRUE(runUntil([&] { return model->restoreFinished(); }));
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isBusy false"}));
    EXPECT_FALSE(model->state().isSignedIn);
    EXPECT_EQ(model->state().status, Model::kSignInStatus);
    EXPECT_EQ(model->state().errorMessage, std::nullopt);
    // Without a session, the restore asks the domain registration nothing.
    EXPECT_TRUE(scripted->calls().empty());
}

TEST_F(DesktopAppModelTest, RestoreGivesASessionWithoutIdentifierAnUpperCaseUUIDEvenWhenDiscoveryFails) {
    migrationDone();
    // The stored session has neither a drive nor a session id, and every discovery call answers
    // 500.
    const DesktopSession original = storeSignedIn(/*withDrive=*/false, /*withSessionID=*/false);
    service.overrideStatus(drivesRoute(), 500, localservice::FaultKnobs::kEveryCall);
    startModel();

    const std::optional<DesktopSession> saved = stored();
    ASSERT_TRUE(saved && saved->sessionID);
    // The new id must be an upper-case hex UUID, 8-4-4-4-12.
    EXPECT_TRUE(std::regex_match(*saved->sessionID, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << *saved->sessionID;
    // The tokens are kept as they were, and the drive stays empty because discovery failed.
    EXPECT_EQ(saved->tokens, original.tokens);
    EXPECT_EQ(saved->drive, std::nullopt);

    // The failed discovery is silent: signed in under the default name, and the domain steps ran.
    EXPECT_EQ(recorder.take(), concat({{"isSignedIn true", "accountName Nimbuscrate", "isMounted false",
                                        std::string("status ") + Model::kReadyStatus},
                                       plainEncryptionStatus(),
                                       {"isBusy false"}}));
    // Only the registration check ran; with no drive, nothing was added.
    EXPECT_EQ(scripted->calls(), (std::vector<std::string>{"get"}));
    EXPECT_EQ(model->state().errorMessage, std::nullopt);
}

TEST_F(DesktopAppModelTest, RestoreSavesTheDiscoveredDriveAndShowsTheRegisteredDomain) {
    migrationDone();
    // The domain is already registered, so the restore only checks it and shows the drive mounted
    // and available.
    scripted->setRegistered({ourDomain()});
    DesktopSession session = storeSignedIn(/*withDrive=*/false);
    startModel();

    EXPECT_EQ(recorder.take(), concat({{"isSignedIn true", std::string("accountName ") + kDriveName, "isMounted true",
                                        std::string("status ") + Model::kAvailableStatus},
                                       plainEncryptionStatus(),
                                       {"isBusy false"}}));
    // The saved session must equal the stored one plus the discovered drive, with its WebDAV URL
    // from the service.
    session.drive = DriveSelection{kDriveId, kDriveName, *Url::parse(service.webDavUrl(kDriveId))};
    EXPECT_EQ(stored(), session);
}

TEST_F(DesktopAppModelTest, RestoreRacingASignInSavesNothing) {
    migrationDone();
    storeSignedIn(/*withDrive=*/false);
    // Discovery waits at the gate; startModel(false) returns so the test can act meanwhile.
    const auto gate = service.hold(drivesRoute());
    startModel(false);
    ASSERT_TRUE(runUntil([&] { return gate->arrivals() >= 1; }));

    // Another sign-in stores its session while the discovery runs.
    const DesktopSession newer = storeSignedIn(/*withDrive=*/false);
    gate->open();
    ASSERT_TRUE(runUntil([&] { return model->restoreFinished(); }));

    // The restore sees that the session in the store is no longer the one it started with. It ends
    // with the session-changed error, saves nothing over the newer session and touches no domain.
    EXPECT_EQ(recorder.take(),
              (std::vector<std::string>{errorLine(E2EEError::sessionChanged()), kAttention, "isBusy false"}));
    EXPECT_FALSE(model->state().isSignedIn);
    EXPECT_EQ(stored(), newer);
    EXPECT_TRUE(scripted->calls().empty());
}

TEST_F(DesktopAppModelTest, RestoreFailuresFollowTheFailureRule) {
    {
        SCOPED_TRACE("a stored session that cannot be read leaves the model signed out");
        migrationDone();
        // Bytes that are no session at all. The exact error text is not pinned; only its place in
        // the sequence is.
        sessionStore.save(bytesOf("not a session"));
        startModel();
        const auto entries = recorder.take();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_TRUE(entries[0].starts_with("errorMessage ")) << entries[0];
        EXPECT_EQ(entries[1], kAttention);
        EXPECT_EQ(entries[2], "isBusy false");
        EXPECT_FALSE(model->state().isSignedIn);
        // The model is finished so the next block can start a new one over the same stores.
        finishModel();
    }
    {
        SCOPED_TRACE("the registration cannot be read: signed in, not mounted, attention");
        // The migration flag set in the first block still holds, so this start only checks the
        // registration, and that check fails.
        storeSignedIn();
        scripted->failNext("get", domainError("The host is not running."));
        startModel();
        // The account is signed in and named, but the failed check leaves it unmounted and the
        // error shown.
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isSignedIn true", std::string("accountName ") + kDriveName,
                                                              "errorMessage The host is not running.", kAttention,
                                                              "isBusy false"}));
    }
}

// ---- The one-time re-registration ----

TEST_F(DesktopAppModelTest, TheDomainIsRegisteredAgainOnceUnderTheMigrationFlag) {
    struct Case {
        const char* name;
        bool flag;
        std::vector<fp::Domain> registered;
        bool addFails;
        std::vector<std::string> calls;  // the migration's and the registration check's
        bool flagAfter;
        bool mounted;
    };
    // A domain with another identifier under the same display name. Only the identifier counts as
    // ours.
    const fp::Domain other{"org.example.other", "Nimbuscrate"};
    // With the flag unset, a registered domain is removed and added again; an unregistered one is
    // only added. The final "get" is the registration check. A failed add stops before it, leaves
    // the flag unset and the drive unmounted.
    const std::vector<Case> cases = {
        {"flag set: no calls but the check", true, {ourDomain()}, false, {"get"}, true, true},
        {"registered, flag unset", false, {ourDomain()}, false, {"get", "remove nimbuscrate", "add nimbuscrate", "get"},
         true, true},
        {"not registered, flag unset", false, {}, false, {"get", "add nimbuscrate", "get"}, true, true},
        {"a foreign identifier does not count", false, {other}, false, {"get", "add nimbuscrate", "get"}, true, true},
        {"the add fails", false, {ourDomain()}, true, {"get", "remove nimbuscrate", "add nimbuscrate"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is cleared for every case, so each one starts unset unless it sets it.
        standardDefaults.remove(Model::kReplicatedDomainMigrationKey);
        if (c.flag) migrationDone();
        scripted->setRegistered(c.registered);
        scripted->clearCalls();
        // failNext fails only the next add; the later start's add succeeds.
        if (c.addFails) scripted->failNext("add nimbuscrate", domainError("The domain could not be added."));
        storeSignedIn();
        startModel();
        EXPECT_EQ(scripted->calls(), c.calls);
        // A missing flag counts as unset.
        EXPECT_EQ(standardDefaults.boolean(Model::kReplicatedDomainMigrationKey).value_or(false), c.flagAfter);
        EXPECT_EQ(model->state().isMounted, c.mounted);
        if (c.addFails) {
            EXPECT_EQ(model->state().errorMessage, "The domain could not be added.");
            EXPECT_EQ(model->state().status, Model::kAttentionStatus);
            finishModel();
            // The next start runs the whole migration again.
            scripted->clearCalls();
            // The failed add left no domain registered, so the next start only adds it, sets the
            // flag and mounts.
            startModel();
            EXPECT_EQ(scripted->calls(), (std::vector<std::string>{"get", "add nimbuscrate", "get"}));
            EXPECT_EQ(standardDefaults.boolean(Model::kReplicatedDomainMigrationKey), true);
            EXPECT_TRUE(model->state().isMounted);
        }
        // Each case ends its model and drops the lines, so the next case starts clean.
        finishModel();
        recorder.take();
    }
    // The flag lives in the app's standard defaults, never in the group's.
    EXPECT_EQ(groupDefaults.boolean(Model::kReplicatedDomainMigrationKey), std::nullopt);
}

// ---- Sign-in ----

TEST_F(DesktopAppModelTest, SignInOnAPlainAccountEndsMountedAndShowsTheFolder) {
    migrationDone();
    useManager("/srv/Nimbuscrate");
    startModel();
    recorder.take();
    // The data-protection log is cleared, so the saves counted below are the sign-in's own.
    dataProtection->clear();

    auto signIn = model->signInAndMount();
    // Until the browser answers, the sign-in shows busy, no error, and signing in.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isBusy true", "errorMessage none", "isSigningIn true"}));
    completeBrowserSignIn();
    finish(signIn);

    // The account name is written twice, at sign-in and again at mount. The sequence ends with the
    // folder path and busy off.
    EXPECT_EQ(recorder.take(),
              concat({{"isSigningIn false", std::string("accountName ") + kDriveName, "isSignedIn true"},
                      plainEncryptionStatus(),
                      {"isMounted true", std::string("accountName ") + kDriveName,
                       std::string("status ") + Model::kMountedStatus, "drivePath /srv/Nimbuscrate",
                       "isBusy false"}}));
    EXPECT_EQ(scripted->calls(), (std::vector<std::string>{"add nimbuscrate"}));
    // The sign-in reveals the drive's folder once at its end.
    EXPECT_EQ(revealer.shown, (std::vector<std::filesystem::path>{"/srv/Nimbuscrate"}));

    // Two saves of new sessions, each under its own identifier; the last holds the drive.
    const std::vector<std::string> saves = dataProtection->calls("update");
    EXPECT_GE(saves.size(), 2u);
    const std::optional<DesktopSession> session = stored();
    ASSERT_TRUE(session && session->drive && session->sessionID);
    EXPECT_EQ(session->drive->id, kDriveId);

    // A second sign-in stores yet another identifier.
    const std::string first = *session->sessionID;
    auto again = model->signInAndMount();
    // The argument picks the second page the browser opened, the one for this second sign-in.
    completeBrowserSignIn(1);
    finish(again);
    EXPECT_NE(*stored()->sessionID, first);
}

TEST_F(DesktopAppModelTest, SignInStopsForTheUnlockAndThePassphraseUnlockMounts) {
    migrationDone();
    serveEncryptedAccount();
    auto manager = useManager();
    startModel();
    recorder.take();

    auto signIn = model->signInAndMount();
    completeBrowserSignIn();
    finish(signIn);
    // The passkey list starts loading in the background as the sign-in ends;
    // whether its answer is in by the time the sign-in is done depends on
    // the worker that loads it: the test waits for it.
    finishPasskeyLoad();
    // The locked status stops the sign-in before any mount. The passkey load that follows lists
    // nothing, since no passkey is seeded.
    EXPECT_EQ(recorder.take(),
              concat({{"isBusy true", "errorMessage none", "isSigningIn true", "isSigningIn false",
                       std::string("accountName ") + kDriveName, "isSignedIn true"},
                      lockedEncryptionStatus(),
                      {"isBusy false", "passkeyLoading true", "passkeyItems 0", "passkeyMessage none",
                       "passkeyLoading false"}}));
    EXPECT_FALSE(model->state().isMounted);
    EXPECT_TRUE(revealer.shown.empty());
    EXPECT_TRUE(scripted->calls().empty());

    {
        SCOPED_TRACE("a wrong passphrase");
        // false here and with the passphrase below; true with the recovery key further down.
        auto wrong = model->unlockEncryption("not the passphrase", false);
        finish(wrong);
        // A wrong passphrase gives the invalid error and attention; the account stays locked.
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isBusy true", "errorMessage none",
                                                              errorLine(E2EEError::invalid()), kAttention,
                                                              "isBusy false"}));
    }

    auto unlock = model->unlockEncryption(passphrase(), false);
    finish(unlock);
    // The mount that follows the unlock signals the root and the working set; the test waits for
    // both.
    ASSERT_TRUE(runUntil([&] { return manager->signalled().size() == 2; }));
    // "needs attention" goes with the error it pointed at.
    EXPECT_EQ(recorder.take(),
              concat({{"isBusy true", "errorMessage none", std::string("status ") + Model::kUnlockStatus},
                      unlockedEncryptionStatus(),
                      {"isMounted true"},
                      unlockedEncryptionStatus(),
                      {"drivePath /srv/Nimbuscrate", "isBusy false"}}));
    EXPECT_EQ(manager->signalled(), (std::vector<fp::ItemId>{fp::kRootContainer, fp::kWorkingSet}));
    EXPECT_EQ(scripted->calls(), (std::vector<std::string>{"add nimbuscrate"}));
    // The account is named although the sign-in stopped before the domain.
    EXPECT_EQ(model->state().accountName, kDriveName);

    {
        SCOPED_TRACE("unlocking while mounted adds no domain");
        // The recovery key unlocks again while mounted. The status comes twice, and no domain is
        // added a second time.
        auto recovery = model->unlockEncryption(*unlockFixtures().member("first").member("recoveryKey").stringValue(),
                                                true);
        finish(recovery);
        EXPECT_EQ(scripted->calls(), (std::vector<std::string>{"add nimbuscrate"}));
        EXPECT_EQ(recorder.take(), concat({{"isBusy true", "errorMessage none"},
                                           unlockedEncryptionStatus(),
                                           unlockedEncryptionStatus(),
                                           {"isBusy false"}}));
    }
}

TEST_F(DesktopAppModelTest, APasskeyUnlockMounts) {
    if (!fixturePasskeysApply()) GTEST_SKIP() << "the fixtures' passkeys are for the default web app host";
    migrationDone();
    serveEncryptedAccount();
    seedFixturePasskey();
    storeSignedIn();
    auto manager = useManager();
    startModel();
    // The restore leaves the account locked, and the passkey load then lists the one seeded
    // passkey.
    EXPECT_TRUE(model->state().encryptionNeedsUnlock);
    finishPasskeyLoad();
    EXPECT_EQ(model->state().passkeyItems.size(), 1u);
    recorder.take();

    auto unlock = model->unlockEncryptionWithPasskey();
    finish(unlock);
    ASSERT_TRUE(runUntil([&] { return manager->signalled().size() == 2; }));
    EXPECT_EQ(recorder.take(), concat({{"isBusy true", "errorMessage none"},
                                       unlockedEncryptionStatus(),
                                       {"isMounted true"},
                                       unlockedEncryptionStatus(),
                                       {"drivePath /srv/Nimbuscrate", "isBusy false"}}));
    // One assertion was made. The "get" is the restore's registration check, and the add is the
    // mount after the unlock.
    EXPECT_EQ(authenticator.assertions(), 1u);
    EXPECT_EQ(scripted->calls(), (std::vector<std::string>{"get", "add nimbuscrate"}));

    {
        SCOPED_TRACE("the user cancels the passkey sheet");
        // With every request cancelled, the unlock fails with the cancelled error and attention.
        authenticator.cancelEverything();
        auto none = model->unlockEncryptionWithPasskey();
        finish(none);
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isBusy true", "errorMessage none",
                                                              errorLine(PasskeyError::cancelled()), kAttention,
                                                              "isBusy false"}));
    }
}

// A browser tab closed without signing in never calls back: Cancel ends the
// sign-in, stores nothing, drops that sign-in's late callback (also while a
// new sign-in waits), and a new sign-in works at once.
TEST_F(DesktopAppModelTest, ACancelledSignInStoresNothingAndASignInAfterItWorks) {
    migrationDone();
    useManager("/srv/Nimbuscrate");
    startModel();
    recorder.take();
    dataProtection->clear();

    {
        SCOPED_TRACE("nothing to cancel");
        // With no sign-in running, cancel writes nothing.
        model->cancelSignIn();
        ui.runPending();
        EXPECT_TRUE(recorder.take().empty());
    }

    auto abandoned = model->signInAndMount();
    // The cancel must come while the sign-in waits for the browser, so the test waits for the page
    // to be opened.
    ASSERT_TRUE(runUntil([&] { return browser.opened.size() == 1; }));
    EXPECT_TRUE(model->state().isSigningIn);
    EXPECT_TRUE(model->state().isBusy);
    model->cancelSignIn();
    finish(abandoned);
    // A cancel the user asked for is no failure: no error, no "needs attention".
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isBusy true", "errorMessage none", "isSigningIn true",
                                                          "isSigningIn false", "isBusy false"}));
    EXPECT_EQ(model->state().status, Model::kSignInStatus);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_TRUE(dataProtection->calls("add").empty());
    EXPECT_TRUE(dataProtection->calls("update").empty());

    {
        SCOPED_TRACE("the abandoned tab signs in after all: its callback is dropped");
        // RecordingBrowser::signIn returns the callback the abandoned page would send; it must not
        // be empty for the check to mean anything.
        const std::string late = testing::RecordingBrowser::signIn(browser.opened[0]);
        ASSERT_FALSE(late.empty());
        const std::size_t dropped = web.droppedCallbacks();
        web.deliverCallback(late);
        // The model drops the callback: the dropped count grows by one, and nothing is written,
        // stored or registered.
        ASSERT_TRUE(runUntil([&] { return web.droppedCallbacks() == dropped + 1; }));
        EXPECT_TRUE(recorder.take().empty());
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_TRUE(scripted->calls().empty());
    }

    auto again = model->signInAndMount();
    ASSERT_TRUE(runUntil([&] { return browser.opened.size() == 2; }));
    {
        SCOPED_TRACE("the abandoned tab signs in again while the new sign-in waits: dropped, the new one waits on");
        // A stale callback arriving while a new sign-in waits is dropped too, and the new sign-in
        // keeps waiting, busy and without an error.
        const std::string stale = testing::RecordingBrowser::signIn(browser.opened[0]);
        ASSERT_FALSE(stale.empty());
        const std::size_t dropped = web.droppedCallbacks();
        web.deliverCallback(stale);
        ASSERT_TRUE(runUntil([&] { return web.droppedCallbacks() == dropped + 1; }));
        EXPECT_TRUE(model->state().isSigningIn);
        EXPECT_TRUE(model->state().isBusy);
        EXPECT_EQ(model->state().errorMessage, std::nullopt);
        EXPECT_EQ(stored(), std::nullopt);
    }
    // The new sign-in ends through its own page and mounts with the one add.
    completeBrowserSignIn(1);
    finish(again);
    EXPECT_FALSE(model->state().isSigningIn);
    EXPECT_TRUE(model->state().isMounted);
    EXPECT_EQ(model->state().errorMessage, std::nullopt);
    EXPECT_EQ(model->state().status, Model::kMountedStatus);
    ASSERT_TRUE(stored() && stored()->drive);
    EXPECT_EQ(scripted->calls(), (std::vector<std::string>{"add nimbuscrate"}));

    {
        SCOPED_TRACE("a cancel after the sign-in ended changes nothing");
        recorder.take();
        // A cancel after the sign-in ended writes nothing.
        model->cancelSignIn();
        ui.runPending();
        EXPECT_TRUE(recorder.take().empty());
    }
}

// The sign-in saves under the secret store's item lock, as the token refresh
// does: a refresh of the extension that holds the lock is never overwritten
// half-way, and the sign-in's session lands after it.
TEST_F(DesktopAppModelTest, TheSignInSavesUnderTheItemLock) {
    migrationDone();
    const DesktopSession old = storeSignedIn();
    startModel();
    // The test holds the session item's lock, as a token refresh elsewhere would.
    std::unique_ptr<SecretItemLock> held = sessionStore.lock();

    auto signIn = model->signInAndMount();
    completeBrowserSignIn();
    // The sign-in waits for the lock: the stored session stays the old one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ui.runPending();
    EXPECT_EQ(stored(), old);
    EXPECT_FALSE(signIn.done());

    // Releasing the lock lets the sign-in save; the new session has its own id.
    held.reset();
    finish(signIn);
    ASSERT_TRUE(stored());
    EXPECT_NE(stored()->sessionID, old.sessionID);
    EXPECT_TRUE(model->state().isMounted);
}

// A refresh by the extension between the sign-in's two saves spends the
// first refresh token: the second save keeps the refreshed tokens.
TEST_F(DesktopAppModelTest, TheSignInKeepsTokensRefreshedBetweenItsSaves) {
    migrationDone();
    startModel();
    // Discovery is held, and a session is already stored by then: the first save has happened and
    // the second waits.
    const auto gate = service.hold(drivesRoute());
    auto signIn = model->signInAndMount();
    completeBrowserSignIn();
    ASSERT_TRUE(runUntil([&] { return gate->arrivals() >= 1; }));

    DesktopSession refreshed = *stored();
    // Fresh tokens from the service, expiring an hour after the test clock's now, are saved under
    // the lock as a refresh would save them.
    const localservice::IssuedTokens issued = service.issueTokens();
    refreshed.tokens = OAuthTokens{issued.accessToken, issued.refreshToken, clock.now().addingSeconds(3600)};
    {
        const auto itemLock = sessionStore.lock();
        sessionStore.save(bytesOf(refreshed.toJSON()));
    }
    gate->open();
    finish(signIn);

    const std::optional<DesktopSession> session = stored();
    ASSERT_TRUE(session && session->drive);
    // The second save keeps the refreshed tokens but still writes the sign-in's new session id.
    EXPECT_EQ(session->tokens, refreshed.tokens);
    EXPECT_NE(session->sessionID, refreshed.sessionID);
    EXPECT_TRUE(model->state().isMounted);
}

// ---- Mount, unmount, refresh, open ----

TEST_F(DesktopAppModelTest, MountAndUnmount) {
    migrationDone();
    storeSignedIn(/*withDrive=*/false);
    startModel();
    recorder.take();
    // An earlier error is set, to show below that a mount does not clear it.
    model->setErrorMessage("an earlier failure");
    recorder.take();

    auto mount = model->mount();
    finish(mount);
    // The mount reports the status, then mounted and available, and ends busy.
    EXPECT_EQ(recorder.take(), concat({{"isBusy true"},
                                       plainEncryptionStatus(),
                                       {"isMounted true", std::string("status ") + Model::kAvailableStatus,
                                        "isBusy false"}}));
    // The earlier error stays, and no window opens.
    EXPECT_EQ(model->state().errorMessage, "an earlier failure");
    EXPECT_TRUE(revealer.shown.empty());
    EXPECT_EQ(stored()->drive->id, kDriveId);

    // One upload is counted. The poll must be asleep before the clock advances one period, or the
    // advance would not wake it.
    groupDefaults.setInteger(Model::kUploadCountKey, 1);
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Clock::Duration(Model::kUploadPollSeconds));
    ASSERT_TRUE(runUntil([&] { return model->state().isUploading; }));
    recorder.take();

    auto unmount = model->unmount();
    finish(unmount);
    // While the host removes the drive (it may wait for open files) the window says so.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isBusy true", "isUnmounting true",
                                                          std::string("status ") + Model::kUnmountingStatus,
                                                          "isUnmounting false", "isMounted false", "isUploading false",
                                                          std::string("status ") + Model::kUnmountedStatus,
                                                          "isBusy false"}));
    // The restore's check, the mount's add, then the unmount's removal.
    EXPECT_EQ(scripted->calls(), (std::vector<std::string>{"get", "add nimbuscrate", "remove nimbuscrate"}));
    // An unmount keeps the stored session.
    EXPECT_TRUE(stored().has_value());

    {
        SCOPED_TRACE("a removal that fails");
        scripted->failNext("remove nimbuscrate", domainError("Busy."));
        auto failed = model->unmount();
        finish(failed);
        // A failed removal still ends unmounting with the unmounted status, and only then shows
        // the error and attention.
        EXPECT_EQ(recorder.take(),
                  (std::vector<std::string>{"isBusy true", "isUnmounting true",
                                            std::string("status ") + Model::kUnmountingStatus, "isUnmounting false",
                                            std::string("status ") + Model::kUnmountedStatus, "errorMessage Busy.",
                                            kAttention, "isBusy false"}));
    }
}

TEST_F(DesktopAppModelTest, MountFailures) {
    migrationDone();
    startModel();
    recorder.take();
    {
        SCOPED_TRACE("no stored session");
        auto mount = model->mount();
        finish(mount);
        // Without a stored session, the mount fails with not-authenticated before any request.
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isBusy true", errorLine(DesktopError::notAuthenticated()),
                                                              kAttention, "isBusy false"}));
    }
    {
        SCOPED_TRACE("discovery fails, unlike at restore");
        storeSignedIn();
        service.overrideStatus(drivesRoute(), 503);
        auto mount = model->mount();
        finish(mount);
        const auto entries = recorder.take();
        // Unlike at restore, a failed discovery is shown: four lines with the error second, and no
        // mount.
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_TRUE(entries[1].starts_with("errorMessage ")) << entries[1];
        EXPECT_FALSE(model->state().isMounted);
    }
    {
        SCOPED_TRACE("the session was replaced during the discovery");
        storeSignedIn();
        const auto gate = service.hold(drivesRoute());
        auto mount = model->mount();
        ASSERT_TRUE(runUntil([&] { return gate->arrivals() >= 1; }));
        const DesktopSession newer = storeSignedIn();
        gate->open();
        finish(mount);
        // The mount's discovery sees the replaced session and ends with the session-changed error.
        // It keeps the newer session and touches no domain.
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isBusy true", errorLine(E2EEError::sessionChanged()),
                                                              kAttention, "isBusy false"}));
        EXPECT_EQ(stored(), newer);
        EXPECT_TRUE(scripted->calls().empty());
    }
}

TEST_F(DesktopAppModelTest, RefreshSignalsTheRootThenTheWorkingSet) {
    migrationDone();
    storeSignedIn();
    startModel();
    recorder.take();
    {
        // Without a manager, a refresh only reads the encryption status.
        SCOPED_TRACE("no manager: only the encryption status");
        auto refresh = model->refresh();
        finish(refresh);
        // A refresh writes no isBusy lines.
        EXPECT_EQ(recorder.take(), plainEncryptionStatus());
    }
    auto manager = useManager();
    {
        auto refresh = model->refresh();
        finish(refresh);
        // The root is signalled before the working set.
        EXPECT_EQ(manager->signalled(), (std::vector<fp::ItemId>{fp::kRootContainer, fp::kWorkingSet}));
        EXPECT_EQ(recorder.take(), plainEncryptionStatus());
    }
    {
        SCOPED_TRACE("the root's signal fails: the working set is still signalled, the failure shows after");
        manager->setFailure(domainError("The folder could not be read."));
        // The root's signal fails and the working set's succeeds. Both are counted, making four
        // signals with the earlier two, and the error is shown after the status.
        manager->script("signal", "fail, ok");
        auto refresh = model->refresh();
        finish(refresh);
        EXPECT_EQ(manager->signalled().size(), 4u);
        EXPECT_EQ(recorder.take(), concat({plainEncryptionStatus(),
                                           {"errorMessage The folder could not be read.", kAttention}}));
        EXPECT_FALSE(model->state().isBusy);
    }
    {
        SCOPED_TRACE("the encryption status fails: nothing is signalled, isBusy untouched");
        // The failed status read comes first and stops the refresh: no signal is sent, so the
        // count stays at four.
        service.overrideStatus(Route{"GET", "", "/api/v1/e2ee/account"}, 500);
        auto refresh = model->refresh();
        finish(refresh);
        const auto entries = recorder.take();
        ASSERT_EQ(entries.size(), 2u);
        // The error text is the server failure message for status 500.
        EXPECT_EQ(entries[0], errorLine(DesktopError::server(500, E2EEClient::kServerFailureMessage)));
        EXPECT_EQ(entries[1], kAttention);
        EXPECT_EQ(manager->signalled().size(), 4u);
    }
}

TEST_F(DesktopAppModelTest, OpenInFinderShowsTheFolder) {
    migrationDone();
    startModel();
    recorder.take();
    {
        SCOPED_TRACE("no manager: nothing");
        // Without a manager, there is no folder to reveal.
        auto open = model->openInFinder();
        finish(open);
        EXPECT_TRUE(revealer.shown.empty());
    }
    auto manager = useManager("/home/someone/Nimbuscrate");
    {
        auto open = model->openInFinder();
        finish(open);
        EXPECT_EQ(revealer.shown, (std::vector<std::filesystem::path>{"/home/someone/Nimbuscrate"}));
        // A successful open writes no lines.
        EXPECT_TRUE(recorder.take().empty());
    }
    {
        SCOPED_TRACE("the folder cannot be found: the failure shows after");
        manager->setFailure(domainError("No such domain."));
        // The folder's path cannot be read, so nothing more is revealed and the error shows
        // afterwards.
        manager->script("userVisiblePath", "fail");
        auto open = model->openInFinder();
        finish(open);
        EXPECT_EQ(revealer.shown.size(), 1u);
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{"errorMessage No such domain.", kAttention}));
    }
}

TEST(DesktopAppModelPaths, AFolderUnderTheHomeFolderIsWrittenWithATilde) {
    struct Case {
        const char* path;
        const char* home;
        const char* shown;
    };
    // The home folder may end with "/", and a path equal to home gives "~". Home must match whole
    // path components, so "/home/user" stays as it is under "/home/u". A home of "/" or "" never
    // gives a tilde.
    const Case cases[] = {
        {"/home/u/Nimbuscrate", "/home/u", "~/Nimbuscrate"},
        {"/home/u/a b/Nimbuscrate", "/home/u/", "~/a b/Nimbuscrate"},
        {"/home/u", "/home/u", "~"},
        {"/home/u/", "/home/u", "~"},
        {"/home/user/Nimbuscrate", "/home/u", "/home/user/Nimbuscrate"},  // whole names only
        {"/srv/Nimbuscrate", "/home/u", "/srv/Nimbuscrate"},
        {"/home/Nimbuscrate", "/home/u", "/home/Nimbuscrate"},
        {"/srv/Nimbuscrate", "/", "/srv/Nimbuscrate"},
        {"/srv/Nimbuscrate", "", "/srv/Nimbuscrate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.home);
        EXPECT_EQ(Model::homeRelativePath(c.path, c.home), c.shown);
    }
}

// The window shows where the drive is, so that it can be found without the
// "Open folder" button; a folder no file manager opens is an error users see.
TEST_F(DesktopAppModelTest, TheDrivePathFollowsTheMountAndAFolderThatCannotBeOpenedIsReported) {
    const char* homeVariable = std::getenv("HOME");
    std::string home = homeVariable ? homeVariable : "";
    // An empty home or "/" never gives a tilde (see the cases above), so a fixed home is set in
    // the environment.
    if (home.empty() || home == "/") {
        home = "/home/nimbuscrate-test";
        ::setenv("HOME", home.c_str(), 1);
    }
    migrationDone();
    storeSignedIn();
    scripted->setRegistered({ourDomain()});
    useManager(std::filesystem::path(home) / "Nimbuscrate");
    startModel();
    // The restore mounts the registered domain and shows its folder relative to home.
    EXPECT_EQ(model->state().drivePath, "~/Nimbuscrate");
    recorder.take();

    auto unmount = model->unmount();
    finish(unmount);
    EXPECT_EQ(model->state().drivePath, std::nullopt);
    // The unmount writes "drivePath none" between the uploading line and the unmounted status.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isBusy true", "isUnmounting true",
                                                          std::string("status ") + Model::kUnmountingStatus,
                                                          "isUnmounting false", "isMounted false", "isUploading false",
                                                          "drivePath none",
                                                          std::string("status ") + Model::kUnmountedStatus,
                                                          "isBusy false"}));

    auto mount = model->mount();
    finish(mount);
    EXPECT_EQ(model->state().drivePath, "~/Nimbuscrate");

    {
        SCOPED_TRACE("no file manager opens the folder");
        // With the revealer failing, the error names the folder as the window shows it, with the
        // tilde. Mounted and busy stay as they were.
        revealer.fails = true;
        recorder.take();
        auto open = model->openInFinder();
        finish(open);
        ASSERT_TRUE(runUntil([&] { return model->state().errorMessage.has_value(); }));
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{"errorMessage Could not open the folder ~/Nimbuscrate.",
                                                              kAttention}));
        EXPECT_TRUE(model->state().isMounted);
        EXPECT_FALSE(model->state().isBusy);
    }

    auto signOut = model->signOut();
    finish(signOut);
    // Signing out clears the folder path too.
    EXPECT_EQ(model->state().drivePath, std::nullopt);
}

// A report of a moment (a folder that could not be opened) goes after a
// while, and "needs attention" with it; a later message stays. Signing out
// ends whatever the signed-in window showed.
TEST_F(DesktopAppModelTest, MessagesGoWhenWhatTheyDescribeIsOver) {
    migrationDone();
    storeSignedIn();
    scripted->setRegistered({ourDomain()});
    useManager("/srv/Nimbuscrate");
    startModel();
    ASSERT_EQ(model->state().status, Model::kAvailableStatus);

    revealer.fails = true;
    auto open = model->openInFinder();
    finish(open);
    ASSERT_TRUE(runUntil([&] { return model->state().errorMessage.has_value(); }));
    EXPECT_EQ(model->state().status, Model::kAttentionStatus);
    {
        SCOPED_TRACE("not yet");
        // The message's timer must be asleep before the clock moves. Half the notice time leaves
        // the message in place.
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(Clock::Duration(Model::kNoticeSeconds / 2));
        ASSERT_TRUE(clock.waitForSleepers(1));
        ui.runPending();
        EXPECT_TRUE(model->state().errorMessage.has_value());
    }
    clock.advance(Clock::Duration(Model::kNoticeSeconds / 2));
    // The other half makes the message go, and the status returns to available, the one attention
    // had replaced.
    ASSERT_TRUE(runUntil([&] { return !model->state().errorMessage.has_value(); }));
    EXPECT_EQ(model->state().status, Model::kAvailableStatus);

    {
        SCOPED_TRACE("a message that replaced the report stays");
        auto again = model->openInFinder();
        finish(again);
        ASSERT_TRUE(runUntil([&] { return model->state().errorMessage.has_value(); }));
        // A later message replaces the report. Even after twice the notice time, that message is
        // not taken away.
        model->setErrorMessage("a later failure");
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(Clock::Duration(Model::kNoticeSeconds * 2));
        ASSERT_TRUE(clock.waitForSleepers(1));
        ui.runPending();
        EXPECT_EQ(model->state().errorMessage, "a later failure");
    }

    auto signOut = model->signOut();
    finish(signOut);
    // Sign-out clears the message and shows the signed-out status.
    EXPECT_EQ(model->state().errorMessage, std::nullopt);
    EXPECT_EQ(model->state().status, Model::kSignedOutStatus);
}

// ---- Sign-out ----

TEST_F(DesktopAppModelTest, SignOutDeletesTheKeyItemThenTheSessionInBothBackendsAndKeepsTheIdentity) {
    migrationDone();
    scripted->setRegistered({ourDomain()});
    const DesktopSession session = storeSignedIn();
    // The key item lives under this session's id; the identity item lives under its own account
    // and must outlive the sign-out.
    const KeychainStore keys(KeychainStore::kKeysService, *session.sessionID, backends);
    const KeychainStore identity(KeychainStore::kIdentityService, "acct_1", backends);
    keys.save(bytesOf("{}"));
    identity.save(bytesOf("{}"));
    startModel();
    recorder.take();
    dataProtection->clear();
    // Both backends' logs are cleared, so only the sign-out's removals are compared.
    legacy->clear();

    auto signOut = model->signOut();
    finish(signOut);
    // The passkey list is cleared first, then the drive is removed under the signing-out status.
    // Last, every flag is reset and the account name emptied.
    EXPECT_EQ(recorder.take(),
              concat({{"isBusy true", "passkeyItems 0", "passkeyMessage none"},
                      {"isUnmounting true", std::string("status ") + Model::kSigningOutStatus, "isUnmounting false"},
                      {"encryptionNeedsUnlock false", "encryptionNeedsSetup false", "encryptionEnabled false",
                       "encryptionPaused false", "isSignedIn false", "isMounted false", "isUploading false",
                       "accountName ", std::string("status ") + Model::kSignedOutStatus, "isBusy false"}}));
    EXPECT_EQ(scripted->calls(), (std::vector<std::string>{"get", "get", "remove nimbuscrate"}));

    const std::string keyItem = std::string(KeychainStore::kKeysService) + " " + *session.sessionID;
    const std::string sessionItem = std::string(KeychainStore::kSessionService) + " " + KeychainStore::kSessionAccount;
    // In both backends the key item goes before the session item.
    EXPECT_EQ(dataProtection->calls("remove"), (std::vector<std::string>{"remove dataProtection " + keyItem,
                                                                          "remove dataProtection " + sessionItem}));
    EXPECT_EQ(legacy->calls("remove"),
              (std::vector<std::string>{"remove legacy " + keyItem, "remove legacy " + sessionItem}));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(keys.read(), std::nullopt);
    EXPECT_TRUE(identity.read().has_value());
}

TEST_F(DesktopAppModelTest, SignOutWithAKeyItemThatCannotGoKeepsTheSessionAndTheFlags) {
    migrationDone();
    serveEncryptedAccount();
    const DesktopSession session = storeSignedIn();
    startModel();
    ASSERT_TRUE(model->state().isSignedIn);
    ASSERT_TRUE(model->state().encryptionNeedsUnlock);
    finishPasskeyLoad();
    recorder.take();
    // The legacy backend fails every removal of a keys-service item with this code. The code is
    // only passed through to the expected error.
    legacy->failRemovals(KeychainStore::kKeysService, -25293);

    auto signOut = model->signOut();
    finish(signOut);
    const auto entries = recorder.take();
    // Six lines in all: the error built from that code, then attention and busy off. The stored
    // session, the signed-in state, the encryption flags and the account name all stay.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[3], errorLine(KeychainStore::keychainError(-25293)));
    EXPECT_EQ(entries[4], kAttention);
    EXPECT_EQ(entries[5], "isBusy false");
    EXPECT_EQ(stored(), session);
    EXPECT_TRUE(model->state().isSignedIn);
    EXPECT_TRUE(model->state().encryptionEnabled);
    EXPECT_TRUE(model->state().encryptionNeedsUnlock);
    EXPECT_EQ(model->state().accountName, kDriveName);
}

TEST_F(DesktopAppModelTest, SignOutEndsAPasskeySheetThatIsOpen) {
    if (!fixturePasskeysApply()) GTEST_SKIP() << "the fixtures' passkeys are for the default web app host";
    migrationDone();
    serveEncryptedAccount();
    seedFixturePasskey();
    storeSignedIn();
    startModel();
    // The authenticator never answers, so the passkey unlock waits with its sheet open until the
    // sign-out.
    authenticator.stayQuiet();
    auto unlock = model->unlockEncryptionWithPasskey();
    // The sign-out must come while the assertion is pending.
    ASSERT_TRUE(runUntil([&] { return authenticator.assertions() == 1; }));

    auto signOut = model->signOut();
    finish(signOut);
    finish(unlock);
    // The sign-out ended the open sheet. The unlock it ended leaves no error behind, and the
    // sign-out itself completes.
    EXPECT_FALSE(model->passkeyProvider().isBusy());
    // The unlock the sign-out ended shows nothing on the signed-out window.
    EXPECT_EQ(model->state().errorMessage, std::nullopt);
    EXPECT_FALSE(model->state().isSignedIn);
    EXPECT_EQ(model->state().status, Model::kSignedOutStatus);
    EXPECT_FALSE(model->state().isBusy);
    EXPECT_EQ(stored(), std::nullopt);
}

// ---- Upload poll ----

TEST_F(DesktopAppModelTest, TheUploadPollWritesOnlyChanges) {
    migrationDone();
    startModel();
    recorder.take();
    // Only changes of "one or more" are written: 0 writes nothing, 2 writes true, 1 nothing, 0
    // false.
    for (const std::int64_t count : {0, 2, 1, 0}) {
        SCOPED_TRACE(count);
        groupDefaults.setInteger(Model::kUploadCountKey, count);
        // Each advance must find the poll asleep, or it would not wake it.
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(Clock::Duration(Model::kUploadPollSeconds));
        // The next tick has read the count when the poll sleeps again.
        ASSERT_TRUE(clock.waitForSleepers(1));
        ASSERT_TRUE(runUntil([&] { return model->state().isUploading == (count >= 1); }));
    }
    // Runs what the last tick queued before the lines are compared.
    ui.runPending();
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"isUploading true", "isUploading false"}));

    // Destroying the model ends the poll's sleep at once.
    finishModel();
    // No sleeper is left, so the model's destruction ended the poll's wait.
    EXPECT_EQ(clock.sleepers(), 0u);
}

// What the host could not send: counted after the mount, by the poll and
// by a refresh; "Show" reveals the folder of the drive that holds them,
// and an unmount forgets them.
TEST_F(DesktopAppModelTest, TheUnsentItemsAreCountedWithTheFolderThatHoldsThemAndShowRevealsIt) {
    migrationDone();
    storeSignedIn(/*withDrive=*/false);
    startModel();
    auto mount = model->mount();
    finish(mount);
    ASSERT_TRUE(model->state().isMounted);
    EXPECT_EQ(model->state().unsentItemCount, 0u);
    recorder.take();
    // Questions asked so far, so the poll's own question can be told apart.
    const std::size_t asked = scripted->unsentQuestions();

    // Every unsent item gets the id "local:" plus its path, and the same cannot-synchronize error
    // whose text becomes the reason.
    const auto unsent = [](std::string path, bool removal = false) {
        fp::UnsentItem item;
        item.identifier = "local:" + path;
        item.path = path;
        item.removal = removal;
        item.error = fp::Error::fileProvider(fp::FileProviderErrorCode::cannotSynchronize, "Refused by the service.");
        return item;
    };
    scripted->setUnsent({unsent("/home/someone/Nimbuscrate/Documents/a.txt"),
                         unsent("/home/someone/Nimbuscrate/Documents/Sub/b.txt")});
    {
        SCOPED_TRACE("the poll asks every few seconds while mounted");
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(Clock::Duration(Model::kUnsentPollSeconds));
        // The expected folder is the deepest one holding both files: Documents, above
        // Documents/Sub.
        ASSERT_TRUE(runUntil([&] { return model->state().unsentItemCount == 2; }));
        EXPECT_GT(scripted->unsentQuestions(), asked);
        EXPECT_EQ(model->state().unsentItemsFolder, "/home/someone/Nimbuscrate/Documents");
        EXPECT_EQ(recorder.take(), (std::vector<std::string>{"unsentItemCount 2",
                                                              "unsentItemsFolder /home/someone/Nimbuscrate/Documents",
                                                              "unsentReason Refused by the service."}));
    }
    {
        SCOPED_TRACE("a refresh asks too; a removal counts with the folder it was in");
        // With a file in Documents, a file and a removal in the drive's folder, the expected
        // folder is the drive's folder itself.
        scripted->setUnsent({unsent("/home/someone/Nimbuscrate/Documents/a.txt"),
                             unsent("/home/someone/Nimbuscrate", true), unsent("/home/someone/Nimbuscrate/c.txt")});
        auto refresh = model->refresh();
        finish(refresh);
        EXPECT_EQ(model->state().unsentItemCount, 3u);
        EXPECT_EQ(model->state().unsentItemsFolder, "/home/someone/Nimbuscrate");
    }
    {
        SCOPED_TRACE("Show reveals that folder");
        auto show = model->showUnsentFiles();
        finish(show);
        // Show reveals that folder.
        EXPECT_EQ(revealer.shown, (std::vector<std::filesystem::path>{"/home/someone/Nimbuscrate"}));
    }
    {
        SCOPED_TRACE("the same answer again writes nothing");
        recorder.take();
        auto refresh = model->refresh();
        finish(refresh);
        // The same answer again writes no "unsent…" line.
        for (const auto& entry : recorder.take()) EXPECT_FALSE(entry.starts_with("unsent")) << entry;
    }
    {
        SCOPED_TRACE("one reason for them all is shown; different ones are not");
        EXPECT_EQ(model->state().unsentReason, "Refused by the service.");
        auto other = unsent("/home/someone/Nimbuscrate/d.txt");
        // Two items with different error texts, so no single reason can be shown.
        other.error = fp::Error::fileProvider(fp::FileProviderErrorCode::serverUnreachable, "Unreachable.");
        scripted->setUnsent({unsent("/home/someone/Nimbuscrate/Documents/a.txt"), other});
        auto refresh = model->refresh();
        finish(refresh);
        EXPECT_EQ(model->state().unsentItemCount, 2u);
        EXPECT_EQ(model->state().unsentReason, std::nullopt);
    }
    {
        SCOPED_TRACE("an unmount forgets them");
        auto unmount = model->unmount();
        finish(unmount);
        // The unmount resets the count and forgets the folder.
        EXPECT_EQ(model->state().unsentItemCount, 0u);
        EXPECT_EQ(model->state().unsentItemsFolder, std::nullopt);
    }
}

}  // namespace
}  // namespace nimbuscrate
