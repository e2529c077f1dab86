// The model's encryption status, passkey list, passkey add and remove, and
// the free-up-space action, headless: a UI executor run by hand, the local
// service's account API, the software authenticator, a scripted manager.
// Each case compares the change notifications with the sequence users see.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fileprovider/testing/FakeManager.h"
#include "platform/fileprovider/testing/StaticEnumerator.h"
#include "platform/passkeys/SoftwareAuthenticator.h"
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
using testing::unlockFixtures;
using Model = DesktopAppModel;
using Lines = std::vector<std::string>;

// The account API host; the passkey list route and the status override route are matched against
// it.
const std::string kAccountHost = NIMBUSCRATE_ACCOUNT_API_HOST;

// Expected sequences build status lines through this, so they read the same as the recorder's
// "status <text>" entries.
std::string statusLine(const std::string& text) { return "status " + text; }

// Each case starts from a model whose restore has ended without a session, a session stored
// afterwards with no unlocked keys, and a recorder emptied of the restore's lines.
class DesktopAppModelEncryptionTest : public testing::AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        // A skip in the base SetUp must stop this one too; nothing below may run on a half-built
        // fixture.
        if (IsSkipped()) return;
        // The seeded passkey records carry the fixtures' relying party id. Against another web app
        // host they would not belong to the account, so the whole suite skips.
        if (webAppURL().host() != *unlockFixtures().member("rpId").stringValue()) {
            GTEST_SKIP() << "the fixtures' passkeys are for the default web app host";
        }
        // With the migration flag set, the start runs no re-registration of the domain, which
        // keeps its steps out of every case here.
        migrationDone();
        // No stored session: the restore ends at once.
        startModel();
        // The restore's notifications are dropped, so each case sees only its own.
        recorder.take();
        // The session is stored only after the restore has ended; the status, list, add and remove
        // calls of the cases run against it.
        session = storeSignedIn();
    }

    // The model over the software authenticator (registrations included).
    void useSoftwareAuthenticator() {
        // The running model is finished before the replacement below takes its place.
        finishModel();
        const Model::Services base = services();
        // Every service but the authenticator is taken from the fixture's set, so the new model
        // differs only in using `software` for its registrations and assertions.
        model = std::make_unique<Model>(Model::Services{base.ui, base.workers, base.clock, base.sessionStore,
                                                        base.files, base.encryption, base.domains,
                                                        base.standardDefaults, base.groupDefaults, base.revealer,
                                                        base.web, base.transport, software, base.relyingPartyID});
        // The recorder follows the new model. Its restore must end before the case starts, and its
        // lines are then dropped.
        recorder.attach(*model);
        // runUntil drives the UI executor by hand until the restore reports finished, and fails
        // the assertion if that never happens.
        ASSERT_TRUE(runUntil([&] { return model->restoreFinished(); }));
        recorder.take();
    }

    // keySet reads a named key set from the fixtures. keys() is the "first" set's unlocked key
    // material, which storeKeys saves and seed signs with.
    const E2EEJSON& keySet(const char* which) const { return unlockFixtures().member(which); }
    const E2EEJSON& keys() const { return keySet("first").member("keys"); }
    // The record of the index-th fixture passkey as the service lists it; index must lie inside
    // the fixtures' passkey array.
    const E2EEJSON& stored(std::size_t index) const {
        return (*unlockFixtures().member("passkeys").arrayValue())[index].member("stored");
    }

    // The account record of the first key set, in a mode.
    E2EEJSON account(const std::string& mode, bool withKeyRecord = true, bool onboarding = false) const {
        return E2EEJSON::object({{"accountId", unlockFixtures().member("accountId")},
                                 {"format", "nimbuscrate-tink-aes256-v1"},
                                 {"mode", mode},
                                 {"onboardingRequired", onboarding},
                                 {"keyRecord", withKeyRecord ? keySet("first").member("keyRecord") : E2EEJSON(nullptr)},
                                 {"ownedDriveIds", E2EEJSON::array({kDriveId})},
                                 {"primaryDriveId", kDriveId}});
    }
    // The service answers the account route with this record in its canonical string form.
    void serve(const E2EEJSON& record) { setAccount(record.canonicalString()); }
    // The unlocked key set of the session, as an unlock leaves it.
    void storeKeys() {
        // This saves the first key set under the keys service and this session's id. The status
        // rows show that it is what turns a locked account into a ready or paused one.
        KeychainStore(E2EEClient::kKeysService, *session.sessionID, backends).save(bytesOf(keys().canonicalString()));
    }

    localservice::PasskeyApi& passkeys() { return service.accountApi().passkeys(); }
    // A passkey registered on another device.
    void seed(const E2EEJSON& passkey) {
        passkeys().seed(signedPasskeyAddIntent(keys(), passkeys().generation(), passkey).canonicalString());
    }
    // Each extra passkey is wrapped under a fresh random 32-byte secret and labelled "Other 0",
    // "Other 1" and so on. Ten of them are what the limit row of the add test uses.
    void seedOthers(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            seed(wrapForPasskey(keys(), makePasskeyRecord("Other " + std::to_string(i)), E2EECrypto::randomBytes(32)));
        }
    }
    // listRoute names the passkey list for holds and status overrides. listRequests counts the
    // GETs of that path the service has seen so far, so the cases compare counts before and after.
    Route listRoute() const { return Route{"GET", kAccountHost, "/api/v1/e2ee/account/passkeys"}; }
    std::size_t listRequests() { return service.requests().matching("GET", "/api/v1/e2ee/account/passkeys").size(); }

    template <class T>
    T run(UiTask<T> task) {
        // finish drives the task to its end. result() then returns its value or rethrows its
        // exception, so a failed task fails the case unless the case catches it, as the failed
        // status read does.
        finish(task);
        return task.result();
    }
    // Runs the status refresh, then the passkey load it started (if any) to its end.
    void refreshStatus() {
        // The status refresh can start a passkey load that it does not wait for. settle runs that
        // load to its end too, so one recorder.take() sees the whole sequence.
        run(model->refreshEncryptionStatus());
        settle();
    }
    // Runs what is queued until nothing waits on the UI executor and no
    // passkey load runs.
    void settle() {
        // Both conditions are needed. An empty UI queue alone can come between a load's start and
        // the arrival of its answer from the worker.
        ASSERT_TRUE(runUntil([&] { return ui.pending() == 0 && !model->state().passkeyLoading; }));
    }

    // The four flag lines come in the order the model reports them, then the status line if text
    // is given. std::nullopt is for a refresh that leaves the status text as the caller had it.
    // For example, status(true, true, false, false, setupText) expects enabled true, needs setup
    // true, needs unlock false, paused false, then "status " + setupText.
    static Lines status(bool enabled, bool setup, bool unlock, bool paused, std::optional<std::string> text) {
        auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
        Lines lines{"encryptionEnabled " + flag(enabled), "encryptionNeedsSetup " + flag(setup),
                    "encryptionNeedsUnlock " + flag(unlock), "encryptionPaused " + flag(paused)};
        if (text) lines.push_back(statusLine(*text));
        return lines;
    }
    // One passkey load that ends with `items` passkeys and no message: loading on, the count, the
    // message cleared, loading off.
    static Lines loaded(std::size_t items) {
        return {"passkeyLoading true", "passkeyItems " + std::to_string(items), "passkeyMessage none",
                "passkeyLoading false"};
    }
    // A failed load still reports the list, now with zero items, and the model's fixed failure
    // text before loading goes off.
    static Lines loadFailed() {
        return {"passkeyLoading true", "passkeyItems 0",
                std::string("passkeyMessage ") + Model::kPasskeyLoadFailedMessage, "passkeyLoading false"};
    }

    // Stored in SetUp and replaced for each row of the status test; its id names the key item that
    // storeKeys writes.
    DesktopSession session;
    // Only a model built by useSoftwareAuthenticator uses this authenticator; its registrations
    // and assertions are what the add test counts.
    SoftwareAuthenticator software;
};

// ---- Encryption status ----

TEST_F(DesktopAppModelEncryptionTest, StatusFlagsAndTextsFollowTheAccountState) {
    // Every row without a key record but with encryption on expects this text as the status.
    const std::string setupText = E2EEError::setup().errorDescription();
    // One account state: the record served, whether the keys are stored, and the notifications one
    // status refresh should give.
    struct Row {
        std::string name;
        E2EEJSON account;
        bool unlocked;
        Lines expected;
    };
    const Row rows[] = {
        {"no encryption: the caller's text stays", account("legacy", false), false,
         status(false, false, false, false, std::nullopt)},
        {"onboarding without keys", account("legacy", false, true), false, status(true, true, false, false, setupText)},
        {"required without keys", account("required", false), false, status(true, true, false, false, setupText)},
        {"paused without keys: setup comes first", account("write_paused", false), false,
         status(true, true, false, true, setupText)},
        {"locked", account("required"), false,
         concat({status(true, false, true, false, Model::kUnlockStatus), loaded(1)})},
        {"locked and paused: unlock comes first", account("write_paused"), false,
         concat({status(true, false, true, true, Model::kUnlockStatus), loaded(1)})},
        {"paused", account("write_paused"), true,
         concat({status(true, false, false, true, Model::kPausedStatus), loaded(1)})},
        {"ready", account("required"), true,
         concat({status(true, false, false, false, Model::kEncryptionReadyStatus), loaded(1)})},
    };
    // One passkey is seeded for all rows. A row whose refresh discovers passkeys therefore ends
    // with loaded(1), and rows without a key record start no load at all.
    seed(stored(0));
    for (const Row& row : rows) {
        // Every row builds a fresh model and session, so the rows do not depend on each other's
        // order.
        SCOPED_TRACE(row.name);
        // A fresh model, so that no earlier list load holds back discovery,
        // restored without a session; then a new session.
        finishModel();
        sessionStore.deleteItem();
        startModel();
        recorder.take();
        session = storeSignedIn();
        serve(row.account);
        if (row.unlocked) storeKeys();

        // Requests only add up across rows, so the row's own list requests are the difference from
        // this count.
        const std::size_t listsBefore = listRequests();
        refreshStatus();
        EXPECT_EQ(recorder.take(), row.expected);
        // Whether the refresh discovered passkeys is read from the expected lines. Exactly one
        // "passkeyLoading true" means one list request and one listed item; none means no request
        // and an empty list.
        const bool discovers = std::count(row.expected.begin(), row.expected.end(), "passkeyLoading true") == 1;
        EXPECT_EQ(listRequests() - listsBefore, discovers ? 1u : 0u);
        EXPECT_EQ(model->state().passkeyItems.size(), discovers ? 1u : 0u);
    }
}

TEST_F(DesktopAppModelEncryptionTest, AFailedStatusReadChangesNothingAndReachesTheCaller) {
    serve(account("required"));
    // Only the account status route answers 503. The status refresh must surface it as an error of
    // the server kind.
    service.overrideStatus(Route{"GET", kAccountHost, "/api/v1/e2ee/account"}, 503);
    UiTask<void> task = model->refreshEncryptionStatus();
    finish(task);
    try {
        // result() must rethrow here; getting past it means the task ended without an error.
        task.result();
        ADD_FAILURE() << "no error";
    } catch (const DesktopError& error) {
        EXPECT_EQ(error.kind(), DesktopError::Kind::server);
    }
    settle();
    // The failed read changed no flag and no status text, and started no list load, because
    // discovery follows only a successful read.
    EXPECT_EQ(recorder.take(), Lines{});
    EXPECT_EQ(listRequests(), 0u);
}

// ---- The passkey list ----

TEST_F(DesktopAppModelEncryptionTest, TheListLoadsOnceAfterwardsRefreshesLoadNoMore) {
    serve(account("required"));
    // Nothing unlocks the account here, so the refresh reports it locked and still lists both
    // passkeys.
    seed(stored(0));
    seed(stored(1));
    refreshStatus();
    EXPECT_EQ(recorder.take(), concat({status(true, false, true, false, Model::kUnlockStatus), loaded(2)}));
    EXPECT_EQ(model->state().passkeyItems, (std::vector<E2EEJSON>{stored(0), stored(1)}));

    // A loaded list is not loaded again by the status...
    refreshStatus();
    EXPECT_EQ(recorder.take(), status(true, false, true, false, Model::kUnlockStatus));
    EXPECT_EQ(listRequests(), 1u);
    // ...but by the settings sheet.
    seedOthers(1);
    // refreshPasskeys loads even over a loaded list, and so picks up the passkey seeded since: two
    // plus one makes three.
    run(model->refreshPasskeys());
    EXPECT_EQ(recorder.take(), loaded(3));
    EXPECT_EQ(listRequests(), 2u);
}

TEST_F(DesktopAppModelEncryptionTest, AFailedLoadShowsTheFixedTextAndClearsTheList) {
    serve(account("required"));
    // With the keys stored and one passkey seeded, the first load succeeds and the failures below
    // have a filled list to clear.
    storeKeys();
    seed(stored(0));
    run(model->refreshPasskeys());
    EXPECT_EQ(recorder.take(), loaded(1));

    // From here on, every request to the list route answers 500.
    service.overrideStatus(listRoute(), 500);
    run(model->refreshPasskeys());
    EXPECT_EQ(recorder.take(), loadFailed());
    // Without a context, removing does nothing.
    run(model->deletePasskey(stored(0)));
    EXPECT_EQ(recorder.take(), Lines{});
    // No remove intent reached the service either.
    EXPECT_EQ(passkeys().acceptedIntents().size(), 0u);

    {
        SCOPED_TRACE("a malformed list is a failed load too");
        // A list holding a duplicate fails the load just as the 500 does, and empties the list
        // again.
        passkeys().serveMalformedList(localservice::PasskeyApi::MalformedList::duplicate);
        run(model->refreshPasskeys());
        EXPECT_EQ(recorder.take(), loadFailed());
    }
    {
        SCOPED_TRACE("and so is an account without a key record");
        // With no key record in the account, the load fails even though the service would list
        // passkeys.
        serve(account("required", false));
        run(model->refreshPasskeys());
        EXPECT_EQ(recorder.take(), loadFailed());
    }
}

TEST_F(DesktopAppModelEncryptionTest, ALoadWhileOneRunsReturnsAtOnce) {
    serve(account("required"));
    seed(stored(0));
    // The hold keeps the first list request waiting at the service until the gate opens.
    auto gate = service.hold(listRoute());
    UiTask<void> first = model->refreshPasskeys();
    // The second call must come while the first load is really running, so the test first waits
    // for its request to arrive.
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(30)));
    UiTask<void> second = model->refreshPasskeys();
    // The second call is already done: it wrote no lines and sent no request. Only the first
    // load's "loading true" has been recorded.
    EXPECT_TRUE(second.done());
    EXPECT_EQ(recorder.take(), Lines{"passkeyLoading true"});
    gate->open();
    finish(first);
    // The rest of the first load's sequence follows only once its answer arrives. A single list
    // request shows that the second call sent none.
    EXPECT_EQ(recorder.take(), Lines({"passkeyItems 1", "passkeyMessage none", "passkeyLoading false"}));
    EXPECT_EQ(listRequests(), 1u);
}

TEST_F(DesktopAppModelEncryptionTest, ACancelledLoadKeepsTheListAndOnlyEndsLoading) {
    serve(account("required"));
    seed(stored(0));
    run(model->refreshPasskeys());
    recorder.take();
    // Two more passkeys are seeded, so a load that completed would show three. The unchanged
    // one-item list shows that the cancelled answer was dropped.
    seedOthers(2);

    auto gate = service.hold(listRoute());
    std::stop_source stop;
    UiTask<void> load = model->refreshPasskeys(stop.get_token());
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(30)));
    // Stop is requested after the request has arrived but before the answer, so the answer comes
    // back to a cancelled load.
    stop.request_stop();
    gate->open();
    finish(load);
    // A cancelled load writes no items and no message, only the end of loading.
    EXPECT_EQ(recorder.take(), Lines({"passkeyLoading true", "passkeyLoading false"}));
    EXPECT_EQ(model->state().passkeyItems, std::vector<E2EEJSON>{stored(0)});
}

TEST_F(DesktopAppModelEncryptionTest, ANewDiscoveryCancelsTheRunningOneAndLoadsAfterIt) {
    serve(account("required"));
    seed(stored(0));
    auto gate = service.hold(listRoute());
    // The call returns while its discovery waits at the gate; the test then waits for that request
    // to arrive.
    run(model->refreshEncryptionStatus());
    ASSERT_TRUE(runUntil([&] { return gate->arrivals() == 1; }));
    EXPECT_EQ(recorder.take(),
              concat({status(true, false, true, false, Model::kUnlockStatus), {"passkeyLoading true"}}));

    // The account is unlocked meanwhile; the status is read again and the
    // first discovery, still waiting for the service, is cancelled.
    storeKeys();
    seedOthers(1);
    // The second status read sees the account unlocked and starts a new discovery over the waiting
    // one.
    run(model->refreshEncryptionStatus());
    gate->open();
    // With the faults cleared, later requests to the list route run as usual.
    service.clearFaults();
    settle();
    // The new status comes first. The first discovery then ends with only "loading false", its
    // answer dropped. Last comes a full load of two passkeys, the fixture one and the one seeded
    // since, after two list requests in all.
    EXPECT_EQ(recorder.take(), concat({status(true, false, false, false, Model::kEncryptionReadyStatus),
                                       {"passkeyLoading false"},
                                       loaded(2)}));
    EXPECT_EQ(model->state().passkeyItems.size(), 2u);
    EXPECT_EQ(listRequests(), 2u);
}

// ---- Adding and removing ----

TEST_F(DesktopAppModelEncryptionTest, AddsAPasskeyWithTheAuthenticatorAndRemovesIt) {
    // Adding needs the model over the software authenticator, which registers and asserts.
    useSoftwareAuthenticator();
    serve(account("required"));
    storeKeys();
    seed(stored(0));
    run(model->refreshPasskeys());
    recorder.take();

    // The label is padded with spaces on purpose; the stored label below is expected trimmed to
    // "My laptop".
    EXPECT_TRUE(run(model->createPasskey("  My laptop ")));
    // Adding sets busy, clears the message, reloads the list, now two items, and then ends busy.
    EXPECT_EQ(recorder.take(), concat({{"isBusy true", "passkeyMessage none"}, loaded(2), {"isBusy false"}}));
    ASSERT_EQ(software.registrations().size(), 1u);
    ASSERT_EQ(software.assertions().size(), 1u);
    // The add makes one registration and then one assertion that names exactly one allowed
    // credential.
    EXPECT_EQ(software.assertions()[0].allowedCredentials.size(), 1u);
    const std::vector<E2EEJSON> items = model->state().passkeyItems;
    ASSERT_EQ(items.size(), 2u);
    // The existing passkey keeps its place first, and the new one follows with the web app host as
    // its relying party id.
    EXPECT_EQ(items[0], stored(0));
    EXPECT_EQ(*items[1].member("label").stringValue(), "My laptop");
    EXPECT_EQ(*items[1].member("rpId").stringValue(), webAppURL().host());
    EXPECT_EQ(passkeys().count(), 2u);

    {
        SCOPED_TRACE("the new passkey unlocks the account");
        SecretBytes prf;
        bool answered = false;
        // The provider answers through a callback, and runUntil waits for it. An ASSERT inside the
        // lambda only leaves the lambda.
        model->passkeyProvider().assertPasskey({items[1]}, [&](PasskeyAssertionOutcome outcome) {
            answered = true;
            ASSERT_FALSE(outcome.error);
            prf = outcome.assertion->prf;
        });
        ASSERT_TRUE(runUntil([&] { return answered; }));
        // Deleting the stored key item locks the account again. Getting the first key set back
        // from the new passkey's PRF output then shows the new passkey unlocks the same keys.
        KeychainStore(E2EEClient::kKeysService, *session.sessionID, backends).deleteItem();
        encryption->unlockWithPasskey(items[1], prf, encryption->loadPasskeys(false));
        EXPECT_EQ(encryption->unlockedKeyRecord(), keys());
    }

    // Removing the fixture passkey reloads the list, which keeps only the new one.
    run(model->deletePasskey(items[0]));
    EXPECT_EQ(recorder.take(), concat({{"isBusy true", "passkeyMessage none"}, loaded(1), {"isBusy false"}}));
    EXPECT_EQ(model->state().passkeyItems, std::vector<E2EEJSON>{items[1]});
    EXPECT_EQ(passkeys().count(), 1u);
}

TEST_F(DesktopAppModelEncryptionTest, AddingFailsWithTheErrorsOwnText) {
    useSoftwareAuthenticator();
    storeKeys();
    // Each row arranges one failure on top of an unlocked "required" account, and gives the
    // message expected and the registrations the authenticator should see meanwhile.
    struct Row {
        std::string name;
        std::function<void()> arrange;
        std::string message;
        std::size_t registrations;
    };
    // The registration counts show which failures come before the authenticator and which after
    // it: cancel and the service's refusal see one registration; a locked account, an account
    // without an id and the passkey limit see none.
    const Row rows[] = {
        {"the user cancels", [&] { software.setBehaviour(SoftwareAuthenticator::Behaviour::cancel); },
         PasskeyError::cancelled().errorDescription(), 1},
        {"a locked account",
         [&] { KeychainStore(E2EEClient::kKeysService, *session.sessionID, backends).deleteItem(); },
         E2EEError::locked().errorDescription(), 0},
        {"an account without an id",
         [&] {
             E2EEJSON record = account("required");
             // The account record is served with a null accountId.
             record.setMember(nullptr, "accountId");
             serve(record);
         },
         E2EEError::invalid().errorDescription(), 0},
        {"the service refuses the new passkey",
         [&] {
             service.overrideStatus(Route{"POST", kAccountHost, "/api/v1/e2ee/account/passkeys"}, 500);
         },
         DesktopError::server(500, E2EEClient::kServerFailureMessage).what(), 1},
        {"ten passkeys", [&] { seedOthers(10); }, PasskeyError::limit().errorDescription(), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row resets the account, the keys and the authenticator's behaviour, because the
        // rows change them.
        serve(account("required"));
        storeKeys();
        software.setBehaviour(SoftwareAuthenticator::Behaviour::succeed);
        // Registrations accumulate across rows, so each row counts from here.
        const std::size_t registrationsBefore = software.registrations().size();
        row.arrange();
        // The lines written while the row was arranged are dropped.
        recorder.take();

        EXPECT_FALSE(run(model->createPasskey("Laptop")));
        // Every failure clears the message, then sets it to the error's own text and reloads
        // nothing.
        EXPECT_EQ(recorder.take(),
                  Lines({"isBusy true", "passkeyMessage none", "passkeyMessage " + row.message, "isBusy false"}));
        EXPECT_EQ(software.registrations().size() - registrationsBefore, row.registrations);
        // No add intent is accepted in any row, not even where the service was reached.
        EXPECT_TRUE(passkeys().acceptedIntents().empty());
    }
}

TEST_F(DesktopAppModelEncryptionTest, RemovingAPasskeyRemovedElsewhereShowsTheChange) {
    serve(account("required"));
    storeKeys();
    seed(stored(0));
    seed(stored(1));
    run(model->refreshPasskeys());
    recorder.take();

    // Another device removes it first.
    const E2EEClient::PasskeySnapshot snapshot = encryption->loadPasskeys(true);
    encryption->removePasskey(stored(0), snapshot.login, snapshot.account);

    // Removing from the stale list ends with the "changed" error instead of a removal.
    run(model->deletePasskey(stored(0)));
    EXPECT_EQ(recorder.take(), Lines({"isBusy true", "passkeyMessage none",
                                      "passkeyMessage " + PasskeyError::changed().errorDescription(), "isBusy false"}));
    // The list shown stays until it is loaded again.
    EXPECT_EQ(model->state().passkeyItems.size(), 2u);
}

// ---- Free up space ----

TEST_F(DesktopAppModelEncryptionTest, FreeingSpaceShowsTheResultOrTheFailure) {
    // Every run of the action begins with these lines: busy on, the error cleared, the "removing
    // copies" status.
    const Lines start{"isBusy true", "errorMessage none", statusLine(Model::kRemovingCopiesStatus)};
    {
        // The fixture's scripted registration has no manager yet at this point.
        SCOPED_TRACE("no manager for the domain");
        run(model->freeUpSpace());
        // Without a manager, the action fails with the invalid-response error and the attention
        // status, then ends busy.
        EXPECT_EQ(recorder.take(), concat({start,
                                           {std::string("errorMessage ") + DesktopError::invalidResponse().what(),
                                            statusLine(Model::kAttentionStatus), "isBusy false"}}));
    }
    auto manager = std::make_shared<fp::testing::FakeManager>(workers, clock);
    scripted->setManager(manager);
    std::vector<fp::ItemPtr> files;
    // Five plain data files, "a" to "e", all directly under the root container.
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        fp::ItemProperties properties;
        properties.identifier = id;
        properties.parent = fp::kRootContainer;
        properties.filename = id;
        properties.contentType = fp::ContentType::data();
        files.push_back(fp::ItemSnapshot::make(properties));
    }
    manager->setMaterializedEnumerator(std::make_shared<fp::testing::StaticEnumerator>(workers, files, 2));
    // Evictions answer in file order, so "b" and "d" fail and three copies go.
    manager->script("evict: ok, fail, ok, fail, ok");
    {
        SCOPED_TRACE("three of five removed");
        run(model->freeUpSpace());
        // The failure's "needs attention" went with its error.
        EXPECT_EQ(recorder.take(),
                  concat({{"isBusy true", "errorMessage none", statusLine(Model::kSignInStatus),
                           statusLine(Model::kRemovingCopiesStatus)},
                          {statusLine("Removed 3 local file copies. Kept 2 files: \"b\": Scripted failure; \"d\": "
                                      "Scripted failure."),
                           "isBusy false"}}));
    }
    {
        SCOPED_TRACE("the wait for pending changes fails: what can go still goes");
        // The manager's failure text is "Not synced yet", which the failing eviction below reports
        // for "c".
        manager->setFailure(fp::Error{fp::kCocoaErrorDomain, 4101, fp::ErrorUserInfo{"Not synced yet", nullptr}});
        manager->script("waitForChanges: fail");
        manager->script("evict: ok, ok, fail, ok, ok");
        // The wait for pending changes fails, yet each of the five files is asked to evict once
        // more; evictions count from here.
        const std::size_t evictions = manager->calls("evict").size();
        run(model->freeUpSpace());
        EXPECT_EQ(recorder.take(),
                  concat({start, {statusLine("Removed 4 local file copies. Kept 1 file: \"c\": Not synced yet."),
                                  "isBusy false"}}));
        EXPECT_EQ(manager->calls("evict").size(), evictions + 5);
        // The failed wait leaves no error message behind.
        EXPECT_EQ(model->state().errorMessage, std::nullopt);
    }
    {
        SCOPED_TRACE("the result goes after a while");
        // After kNoticeSeconds on the test clock, the result's status gives way to the sign-in
        // text again.
        clock.advance(Clock::Duration(Model::kNoticeSeconds));
        ASSERT_TRUE(runUntil([&] { return model->state().status == Model::kSignInStatus; }));
    }
}

}  // namespace
}  // namespace nimbuscrate
