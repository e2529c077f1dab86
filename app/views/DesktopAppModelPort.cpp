/*
 * Adapts DesktopAppModel to the views' port. Every model notification becomes one stateChanged,
 * and the views then read a fresh copy of the state. Each action starts the model's task and
 * detaches it, so it runs to its end while the caller returns. createPasskey wraps the model's
 * task in a coroutine that turns its result, or any exception, into the bool the callback takes.
 */
#include "app/views/DesktopAppModelPort.h"

#include <utility>

namespace nimbuscrate {

namespace {

// Awaits the add and hands its result on; an add that failed with an error
// (the model reports it in passkeyMessage) counts as not added.
UiTask<void> reportCreated(DesktopAppModel& model, std::string label, std::function<void(bool)> done) {
    bool added = false;
    // Every exception is caught so that done runs exactly once, and a failed add reports false.
    try {
        // A named task: GCC 12 destroys some temporaries of a co_await
        // expression twice.
        UiTask<bool> adding = model.createPasskey(std::move(label));
        added = co_await adding;
    } catch (...) {
        added = false;
    }
    // Called outside the try: an exception thrown by done itself cannot reach the catch and call
    // done a second time.
    done(added);
}

}  // namespace

DesktopAppModelPort::DesktopAppModelPort(DesktopAppModel& model, QObject* parent)
    : AppModelPort(parent), model_(model) {
    // The callback captures this; as a member, the subscription ends when the port is destroyed.
    // Field and value are ignored because the views re-read the whole state.
    subscription_ = model_.subscribe([this](DesktopAppModel::Field, const DesktopAppModel::State&) {
        emit stateChanged();
    });
}

// Copied field by field: a field added to both states needs its line here, or the views keep its
// default.
AppViewState DesktopAppModelPort::viewState(const DesktopAppModel::State& s) {
    AppViewState v;
    v.isSignedIn = s.isSignedIn;
    v.isMounted = s.isMounted;
    v.isBusy = s.isBusy;
    v.isUploading = s.isUploading;
    v.accountName = s.accountName;
    v.status = s.status;
    v.errorMessage = s.errorMessage;
    v.encryptionNeedsUnlock = s.encryptionNeedsUnlock;
    v.encryptionNeedsSetup = s.encryptionNeedsSetup;
    v.encryptionEnabled = s.encryptionEnabled;
    v.encryptionPaused = s.encryptionPaused;
    v.passkeyItems = s.passkeyItems;
    v.passkeyMessage = s.passkeyMessage;
    v.passkeyLoading = s.passkeyLoading;
    v.unsentItemCount = s.unsentItemCount;
    v.unsentItemsFolder = s.unsentItemsFolder;
    v.unsentFilesFolder = s.unsentFilesFolder;
    v.unsentReason = s.unsentReason;
    v.isUnmounting = s.isUnmounting;
    v.isSigningIn = s.isSigningIn;
    v.drivePath = s.drivePath;
    return v;
}

// Builds a new copy on each call, so the views never hold a reference into the model.
AppViewState DesktopAppModelPort::state() const { return viewState(model_.state()); }

// The dropped handle does not stop the task; its outcome reaches the views only through the state.
void DesktopAppModelPort::signInAndMount() { model_.signInAndMount().detach(); }
void DesktopAppModelPort::cancelSignIn() { model_.cancelSignIn(); }
void DesktopAppModelPort::mount() { model_.mount().detach(); }
void DesktopAppModelPort::unmount() { model_.unmount().detach(); }
void DesktopAppModelPort::refresh() { model_.refresh().detach(); }
void DesktopAppModelPort::openInFinder() { model_.openInFinder().detach(); }
void DesktopAppModelPort::freeUpSpace() { model_.freeUpSpace().detach(); }
void DesktopAppModelPort::signOut() { model_.signOut().detach(); }

void DesktopAppModelPort::unlockEncryption(std::string secret, bool useRecoveryKey) {
    model_.unlockEncryption(std::move(secret), useRecoveryKey).detach();
}

void DesktopAppModelPort::unlockEncryptionWithPasskey() { model_.unlockEncryptionWithPasskey().detach(); }
void DesktopAppModelPort::showUnsentFiles() { model_.showUnsentFiles().detach(); }
void DesktopAppModelPort::refreshPasskeys(std::stop_token cancel) { model_.refreshPasskeys(cancel).detach(); }

void DesktopAppModelPort::createPasskey(std::string label, std::function<void(bool added)> done) {
    // Goes through reportCreated instead of detaching the model's task directly, because done
    // needs the task's bool result.
    reportCreated(model_, std::move(label), std::move(done)).detach();
}

void DesktopAppModelPort::deletePasskey(E2EEJSON item) { model_.deletePasskey(std::move(item)).detach(); }

}  // namespace nimbuscrate
