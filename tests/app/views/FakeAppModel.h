#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/views/AppModelPort.h"

namespace nimbuscrate::testing {

// A model the views are tested against: a state the test sets and a record
// of every action called, with its arguments.
class FakeAppModel final : public AppModelPort {
public:
    AppViewState current;
    std::vector<std::string> calls;
    std::vector<E2EEJSON> deleted;
    // Completion callbacks from createPasskey, kept unanswered in call order until a test invokes
    // one; nothing in this class calls them.
    std::vector<std::function<void(bool)>> pendingCreates;
    // Runs inside each call, before it is recorded (to look at the views then).
    std::function<void(const std::string& call)> onCall;

    AppViewState state() const override { return current; }
    void set(AppViewState state) {
        current = std::move(state);
        emit stateChanged();
    }
    // Edits current in place and then signals once, so a test can change one field without
    // rebuilding the whole state.
    template <typename Change>
    void change(Change&& change) {
        change(current);
        emit stateChanged();
    }

    void signInAndMount() override { record("signInAndMount"); }
    void cancelSignIn() override { record("cancelSignIn"); }
    void mount() override { record("mount"); }
    void unmount() override { record("unmount"); }
    void refresh() override { record("refresh"); }
    void openInFinder() override { record("openInFinder"); }
    void freeUpSpace() override { record("freeUpSpace"); }
    void signOut() override { record("signOut"); }
    // The entry names both the secret and the mode, for example unlockEncryption(abc,recoveryKey),
    // so one string comparison checks both arguments.
    void unlockEncryption(std::string secret, bool useRecoveryKey) override {
        record("unlockEncryption(" + secret + "," + (useRecoveryKey ? "recoveryKey" : "passphrase") + ")");
    }
    void unlockEncryptionWithPasskey() override { record("unlockEncryptionWithPasskey"); }
    void showUnsentFiles() override { record("showUnsentFiles"); }
    // Stop tokens handed to refreshPasskeys, in call order, so a test can later check whether a
    // load was asked to stop.
    std::vector<std::stop_token> passkeyLoads;
    void refreshPasskeys(std::stop_token cancel) override {
        record("refreshPasskeys");
        passkeyLoads.push_back(cancel);
    }
    void createPasskey(std::string label, std::function<void(bool)> done) override {
        record("createPasskey(" + label + ")");
        pendingCreates.push_back(std::move(done));
    }
    void deletePasskey(E2EEJSON item) override {
        record("deletePasskey");
        deleted.push_back(std::move(item));
    }

private:
    // onCall runs before the entry is appended, so a hook that reads calls does not yet see the
    // current one.
    void record(std::string call) {
        if (onCall) onCall(call);
        calls.push_back(std::move(call));
    }
};

// Keeps each link it is asked to open, in order, instead of opening it.
class RecordingLinkOpener final : public LinkOpener {
public:
    std::vector<std::string> opened;
    void open(const std::string& url) override { opened.push_back(url); }
};

}  // namespace nimbuscrate::testing
