// The rules the widgets apply, as tables: what the main window, the tray menu
// and the passkey sheet show and enable for each state of the model.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/ActivationPolicy.h"
#include "app/views/MainWindowLayout.h"
#include "app/views/PasskeySheetLayout.h"
#include "app/views/TrayMenuLayout.h"
#include "app/views/UploadSpinner.h"

namespace nimbuscrate {
namespace {

// A state left at its defaults; the tables treat it as the signed out state.
AppViewState signedOut() { return {}; }

// Signed in but not mounted, with a fixed account name and status so cases can compare the account
// line and status text against them.
AppViewState signedIn() {
    AppViewState s;
    s.isSignedIn = true;
    s.accountName = "Nimbuscrate Drive";
    s.status = "Ready to mount your storage.";
    return s;
}

// Built from signedIn so the account name stays the same; only the mount flag and the status text
// change.
AppViewState mounted() {
    AppViewState s = signedIn();
    s.isMounted = true;
    s.status = "Nimbuscrate is available in the file manager.";
    return s;
}

// Takes the state by value and returns the edited copy, so a case can derive a variant from a
// shared base such as mounted() without touching the base.
template <typename Change>
AppViewState with(AppViewState s, Change change) {
    change(s);
    return s;
}

// Reduces the action buttons to their titles, in order, so a whole row of buttons is checked in
// one expectation.
std::vector<std::string> titles(const std::vector<WindowActionButton>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a.title);
    return out;
}

// One row of the main window table: the state that goes in, and the badge, title, button titles
// and three optional controls expected out.
struct WindowCase {
    const char* name;
    AppViewState state;
    StateBadge badge;
    std::string badgeText;
    std::string title;
    std::vector<std::string> actions;
    // These three flags say whether the unlock panel, the encryption setup button and the passkeys
    // button show.
    bool unlockPanel;
    bool setupButton;
    bool passkeysButton;
};

// The cases fix the precedence. Locked (needs unlock or needs setup) beats mounted and paused.
// Unmounting beats unsent. Paused beats unsent and uploading. Unsent beats uploading. Uploading
// only shows while mounted. Only needs unlock changes the title; needs setup keeps the default
// one. The passkeys button shows in exactly the cases where encryption is enabled and nothing is
// locked.
TEST(MainWindowLayoutTest, BadgeTitleAndActionsFollowTheState) {
    const std::vector<WindowCase> cases = {
        {"signed out", signedOut(), StateBadge::none, "", "Your files. Native on your computer.",
         {"Sign in and mount", "Create account"}, false, false, false},
        {"signed in, not mounted", signedIn(), StateBadge::none, "", "Your files. Native on your computer.",
         {"Mount in the file manager", "Sign out"}, false, false, false},
        {"mounted", mounted(), StateBadge::synced, "Synced", "Your cloud drive is ready.",
         {"Open folder", "Refresh", "Free up space", "Unmount", "Sign out"}, false, false, false},
        {"mounted while uploading", with(mounted(), [](auto& s) { s.isUploading = true; }), StateBadge::uploading,
         "Uploading", "Your cloud drive is ready.",
         {"Open folder", "Refresh", "Free up space", "Unmount", "Sign out"}, false, false, false},
        {"uploading while not mounted", with(signedIn(), [](auto& s) { s.isUploading = true; }), StateBadge::none,
         "", "Your files. Native on your computer.", {"Mount in the file manager", "Sign out"}, false, false, false},
        {"paused wins over uploading",
         with(mounted(), [](auto& s) { s.isUploading = s.encryptionPaused = s.encryptionEnabled = true; }),
         StateBadge::paused, "Changes paused", "Your cloud drive is ready.",
         {"Open folder", "Refresh", "Free up space", "Unmount", "Sign out"}, false, false, true},
        {"needs unlock", with(signedIn(), [](auto& s) { s.encryptionNeedsUnlock = s.encryptionEnabled = true; }),
         StateBadge::locked, "Locked", "Unlock your encrypted files.", {"Refresh", "Sign out"}, true, false, false},
        {"needs setup keeps the title", with(signedIn(), [](auto& s) { s.encryptionNeedsSetup = true; }),
         StateBadge::locked, "Locked", "Your files. Native on your computer.", {"Refresh", "Sign out"}, false, true,
         false},
        {"locked wins over mounted", with(mounted(), [](auto& s) { s.encryptionNeedsUnlock = true; }),
         StateBadge::locked, "Locked", "Unlock your encrypted files.", {"Refresh", "Sign out"}, true, false, false},
        {"encrypted and unlocked, mounted", with(mounted(), [](auto& s) { s.encryptionEnabled = true; }),
         StateBadge::synced, "Synced", "Your cloud drive is ready.",
         {"Open folder", "Refresh", "Free up space", "Unmount", "Sign out"}, false, false, true},
        // Never "Synced" while the service did not take a change, uploading or not.
        {"mounted with unsent items", with(mounted(), [](auto& s) { s.unsentItemCount = 1; }), StateBadge::unsent,
         "Not synced", "Your cloud drive is ready.",
         {"Open folder", "Refresh", "Free up space", "Unmount", "Sign out"}, false, false, false},
        {"unsent items while uploading",
         with(mounted(), [](auto& s) { s.unsentItemCount = 2; s.isUploading = true; }), StateBadge::unsent,
         "Not synced", "Your cloud drive is ready.",
         {"Open folder", "Refresh", "Free up space", "Unmount", "Sign out"}, false, false, false},
        {"unsent items and paused", with(mounted(), [](auto& s) {
             // Two unsent items with encryption paused still expect the paused badge, so paused
             // outranks unsent.
             s.unsentItemCount = 2;
             s.encryptionPaused = s.encryptionEnabled = true;
         }),
         StateBadge::paused, "Changes paused", "Your cloud drive is ready.",
         {"Open folder", "Refresh", "Free up space", "Unmount", "Sign out"}, false, false, true},
        {"unmounting", with(mounted(), [](auto& s) { s.isUnmounting = s.isBusy = true; s.unsentItemCount = 1; }),
         StateBadge::unmounting, "Unmounting", "Unmounting your cloud drive.",
         {"Open folder", "Refresh", "Free up space", "Unmount", "Sign out"}, false, false, false},
        {"encrypted and unlocked, not mounted", with(signedIn(), [](auto& s) { s.encryptionEnabled = true; }),
         StateBadge::none, "", "Your files. Native on your computer.", {"Mount in the file manager", "Sign out"}, false,
         false, true},
    };
    // Each case is laid out with a value-initialised second argument, so no secret is typed; the
    // status must come through unchanged from the state.
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MainWindowLayout layout = layoutMainWindow(c.state, {});
        EXPECT_EQ(layout.badge, c.badge);
        EXPECT_EQ(layout.badgeText, c.badgeText);
        EXPECT_EQ(layout.title, c.title);
        EXPECT_EQ(layout.status, c.state.status);
        EXPECT_EQ(titles(layout.actions), c.actions);
        // The first button is the prominent one, except in the locked set.
        for (std::size_t i = 0; i < layout.actions.size(); ++i) {
            // Locked states have no primary button at all. In every other state only index 0 is
            // primary, for example Open folder in the mounted set.
            EXPECT_EQ(layout.actions[i].primary, i == 0 && c.badge != StateBadge::locked) << c.actions[i];
        }
        EXPECT_EQ(layout.showsUnlockPanel, c.unlockPanel);
        EXPECT_EQ(layout.showsSetupButton, c.setupButton);
        EXPECT_EQ(layout.showsPasskeysButton, c.passkeysButton);
    }
}

// The layout keeps the model's texts exactly as given, markup included, with no escaping or
// rewording of the error.
TEST(MainWindowLayoutTest, StatusCardShowsTheModelsTextsAsTheyAre) {
    AppViewState s = signedIn();
    s.status = "Nimbuscrate needs attention.";
    s.errorMessage = "The server answered 500: <b>oops</b>";
    MainWindowLayout layout = layoutMainWindow(s, {});
    EXPECT_EQ(layout.status, "Nimbuscrate needs attention.");
    EXPECT_EQ(layout.accountLine, "Nimbuscrate Drive");
    EXPECT_EQ(layout.errorLine, "The server answered 500: <b>oops</b>");

    // Clearing the account name hides the account line, just as resetting the error hides the
    // error line.
    s.accountName.clear();
    s.errorMessage.reset();
    layout = layoutMainWindow(s, {});
    EXPECT_FALSE(layout.accountLine.has_value());
    EXPECT_FALSE(layout.errorLine.has_value());

    // The error stays in every state while the model keeps it.
    for (AppViewState state : {signedOut(), mounted(), with(signedIn(), [](auto& x) { x.encryptionNeedsUnlock = true; })}) {
        state.errorMessage = "failed";
        EXPECT_EQ(layoutMainWindow(state, {}).errorLine, "failed");
    }
}

// The path line needs both a path and the mount flag. Mounted with a path shows it; mounted
// without a path, or unmounted with one, shows nothing.
TEST(MainWindowLayoutTest, TheDrivesFolderShowsWhileMounted) {
    AppViewState s = mounted();
    s.drivePath = "~/Nimbuscrate";
    EXPECT_EQ(layoutMainWindow(s, {}).drivePathLine, "~/Nimbuscrate");
    s.drivePath.reset();
    EXPECT_FALSE(layoutMainWindow(s, {}).drivePathLine.has_value());
    // A path left from before an unmount is not shown.
    AppViewState unmounted = signedIn();
    unmounted.drivePath = "~/Nimbuscrate";
    EXPECT_FALSE(layoutMainWindow(unmounted, {}).drivePathLine.has_value());
}

// Cancel needs both isBusy and isSigningIn. Busy alone, as while restoring or while mounted, does
// not show it. The tray's cancel entry follows the same rule for being visible and enabled.
TEST(MainWindowLayoutTest, CancelShowsOnlyWhileASignInWaitsAndStaysUsable) {
    struct Case {
        const char* name;
        AppViewState state;
        bool cancel;
    };
    const std::vector<Case> cases = {
        {"signed out", signedOut(), false},
        {"restoring", with(signedOut(), [](auto& s) { s.isBusy = true; }), false},
        {"signing in", with(signedOut(), [](auto& s) { s.isBusy = s.isSigningIn = true; }), true},
        {"mounted and busy", with(mounted(), [](auto& s) { s.isBusy = true; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MainWindowLayout layout = layoutMainWindow(c.state, {});
        EXPECT_EQ(layout.showsCancelSignIn, c.cancel);
        // While cancel shows, the busy indicator runs and every action button is disabled, leaving
        // cancel as the only usable control.
        if (c.cancel) {
            EXPECT_TRUE(layout.showsBusyIndicator);
            for (const WindowActionButton& action : layout.actions) EXPECT_FALSE(action.enabled) << action.title;
        }
        // The expected tray state has both of its values equal to the cancel flag: visible and
        // enabled together, or neither.
        EXPECT_EQ(trayEntryState(TrayEntry::cancelSignIn, c.state), (TrayEntryState{c.cancel, c.cancel}));
    }
}

// The third input value says whether this system can unlock with a passkey. Passkey unlock becomes
// the main way only with that support and at least one listed passkey; a list still loading with
// nothing listed does not count.
TEST(MainWindowLayoutTest, ThePassphraseIsTheMainWayInUntilTheAccountHasAPasskey) {
    const AppViewState locked = with(signedIn(), [](auto& s) { s.encryptionNeedsUnlock = s.encryptionEnabled = true; });
    const AppViewState withPasskey =
        with(locked, [](auto& s) { s.passkeyItems = {E2EEJSON::object({{"label", "Key"}})}; });
    EXPECT_FALSE(layoutMainWindow(locked, {"", false, true}).passkeyUnlockIsMain);
    EXPECT_FALSE(layoutMainWindow(with(locked, [](auto& s) { s.passkeyLoading = true; }), {"", false, true})
                     .passkeyUnlockIsMain);
    EXPECT_TRUE(layoutMainWindow(withPasskey, {"", false, true}).passkeyUnlockIsMain);
    // No passkey unlock on this system: nothing to make main.
    EXPECT_FALSE(layoutMainWindow(withPasskey, {"", false, false}).passkeyUnlockIsMain);
}

// The unsent line joins up to three sentences in this order: the count, the reason, and where the
// items are kept. The wording is singular for one item and plural for more.
TEST(MainWindowLayoutTest, TheUnsentLineCountsWhatWasNotUploadedAndSaysWhereItIsKept) {
    AppViewState s = mounted();
    // Mounted with nothing unsent gives no line at all.
    EXPECT_FALSE(layoutMainWindow(s, {}).unsentLine.has_value());

    s.unsentItemCount = 1;
    s.unsentItemsFolder = "/home/someone/Nimbuscrate/Documents";
    EXPECT_EQ(layoutMainWindow(s, {}).unsentLine,
              "1 item could not be uploaded. It stays on this computer in /home/someone/Nimbuscrate/Documents.");
    // At 500 the wording turns plural throughout: items, and They stay instead of It stays.
    s.unsentItemCount = 500;
    EXPECT_EQ(layoutMainWindow(s, {}).unsentLine,
              "500 items could not be uploaded. They stay on this computer in /home/someone/Nimbuscrate/Documents.");
    // Without a folder the line ends after the count sentence.
    s.unsentItemsFolder.reset();
    EXPECT_EQ(layoutMainWindow(s, {}).unsentLine, "500 items could not be uploaded.");
    // The one reason that stands for them all, ended as a sentence.
    s.unsentReason = "The service refused the change";
    // A reason without a final full stop gets one; a reason that already ends with one is kept as
    // is, as the next case shows.
    EXPECT_EQ(layoutMainWindow(s, {}).unsentLine, "500 items could not be uploaded. The service refused the change.");
    s.unsentItemCount = 1;
    s.unsentItemsFolder = "Private";
    s.unsentReason = "Nimbuscrate has no space left.";
    EXPECT_EQ(layoutMainWindow(s, {}).unsentLine,
              "1 item could not be uploaded. Nimbuscrate has no space left. It stays on this computer in Private.");

    // After a removal that kept files beside the drive.
    AppViewState removed = signedIn();
    removed.unsentFilesFolder = "/home/someone/Nimbuscrate (unsent files 2026-12-11 101500)";
    // With no unsent count, a folder kept from a removal still produces a line of its own, with
    // different wording.
    EXPECT_EQ(layoutMainWindow(removed, {}).unsentLine,
              "Files that were not uploaded are kept in /home/someone/Nimbuscrate (unsent files 2026-12-11 101500).");
}

// For each base state, both idle and busy: busy disables every action button, both passkey
// controls and unlock, and shows the indicator. The secret is non-empty, so unlock is never
// disabled for lack of input.
TEST(MainWindowLayoutTest, BusyDisablesEveryOperationAndShowsTheIndicator) {
    const std::vector<AppViewState> states = {
        signedOut(), signedIn(), mounted(),
        with(signedIn(), [](auto& s) { s.encryptionNeedsUnlock = s.encryptionEnabled = true; }),
        with(mounted(), [](auto& s) { s.encryptionEnabled = true; })};
    for (AppViewState s : states) {
        for (bool busy : {false, true}) {
            s.isBusy = busy;
            // The trace title comes from a separate layout with no input, used only to name the
            // state.
            SCOPED_TRACE(std::string(busy ? "busy " : "idle ") + layoutMainWindow(s, {}).title);
            const MainWindowLayout layout = layoutMainWindow(s, {"secret", false, true});
            for (const WindowActionButton& action : layout.actions) {
                SCOPED_TRACE(action.title);
                EXPECT_EQ(action.enabled, !busy);
            }
            EXPECT_EQ(layout.showsBusyIndicator, busy);
            EXPECT_EQ(layout.passkeyUnlockEnabled, !busy);
            EXPECT_EQ(layout.passkeysButtonEnabled, !busy);
            EXPECT_EQ(layout.unlockEnabled, !busy);
        }
    }
}

// Uploading does not count as busy. Every button stays enabled except free up space, and no
// indicator shows.
TEST(MainWindowLayoutTest, UploadingDisablesOnlyFreeUpSpace) {
    const MainWindowLayout layout = layoutMainWindow(with(mounted(), [](auto& s) { s.isUploading = true; }), {});
    for (const WindowActionButton& action : layout.actions) {
        SCOPED_TRACE(action.title);
        EXPECT_EQ(action.enabled, action.action != WindowAction::freeUpSpace);
    }
    EXPECT_FALSE(layout.showsBusyIndicator);
}

// Unlock needs a non-empty secret and an idle model. The placeholder follows the passphrase or
// recovery key choice, whatever is typed.
TEST(MainWindowLayoutTest, UnlockPanelFollowsTheTypedSecretAndTheChoice) {
    struct Case {
        std::string secret;
        bool useRecoveryKey;
        bool busy;
        bool enabled;
        std::string placeholder;
    };
    const std::vector<Case> cases = {
        {"", false, false, false, "Encryption passphrase"},
        {" ", false, false, true, "Encryption passphrase"},  // no trimming
        {"correct horse", true, false, true, "Recovery key"},
        {"correct horse", false, true, false, "Encryption passphrase"},
        {"", true, true, false, "Recovery key"},
    };
    // encryptionEnabled is left unset here, so the unlock panel rules shown depend only on needing
    // unlock.
    const AppViewState locked = with(signedIn(), [](auto& s) { s.encryptionNeedsUnlock = true; });
    for (const Case& c : cases) {
        SCOPED_TRACE("secret '" + c.secret + "'");
        const MainWindowLayout layout =
            layoutMainWindow(with(locked, [&](auto& s) { s.isBusy = c.busy; }), {c.secret, c.useRecoveryKey, true});
        EXPECT_EQ(layout.unlockEnabled, c.enabled);
        EXPECT_EQ(layout.secretPlaceholder, c.placeholder);
    }
    // Without passkey support the panel keeps the picker, field and button only.
    const MainWindowLayout noPasskeys = layoutMainWindow(locked, {"x", false, false});
    EXPECT_TRUE(noPasskeys.showsUnlockPanel);
    EXPECT_FALSE(noPasskeys.showsPasskeyUnlock);
    EXPECT_TRUE(layoutMainWindow(locked, {"x", false, true}).showsPasskeyUnlock);
}

// Opening the folder needs only the mount, even while busy; refresh needs both the mount and an
// idle model.
TEST(MainWindowLayoutTest, WindowMenuCommandsNeedAMountAndRefreshWaitsForBusy) {
    struct Case {
        const char* name;
        AppViewState state;
        bool open;
        bool refresh;
    };
    const std::vector<Case> cases = {
        {"signed out", signedOut(), false, false},
        {"not mounted", signedIn(), false, false},
        {"not mounted, busy", with(signedIn(), [](auto& s) { s.isBusy = true; }), false, false},
        {"mounted", mounted(), true, true},
        {"mounted, busy", with(mounted(), [](auto& s) { s.isBusy = true; }), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MainWindowLayout layout = layoutMainWindow(c.state, {});
        EXPECT_EQ(layout.openInFinderCommandEnabled, c.open);
        EXPECT_EQ(layout.refreshCommandEnabled, c.refresh);
    }
}

// One visible tray menu line, kept as a value so a whole menu compares as a list.
struct MenuLine {
    std::string title;  // "-" for a separator
    bool enabled;
    friend bool operator==(const MenuLine&, const MenuLine&) = default;
};

// gtest uses this to print a line in failure messages, marking disabled lines.
void PrintTo(const MenuLine& line, std::ostream* out) { *out << line.title << (line.enabled ? "" : " (disabled)"); }

// Walks kTrayEntries in order and keeps only the visible entries, so hidden ones drop out and the
// rest keep the menu's order. Every separator gets the same "-" title.
std::vector<MenuLine> visibleMenu(const AppViewState& s) {
    std::vector<MenuLine> out;
    for (TrayEntry entry : kTrayEntries) {
        const TrayEntryState state = trayEntryState(entry, s);
        if (!state.visible) continue;
        out.push_back({isSeparator(entry) ? "-" : trayEntryTitle(entry), state.enabled});
    }
    return out;
}

// Signed out shows Create account, with the account actions present but disabled. Once signed in,
// Create account is hidden. Open needs the mount, the website entry needs only the sign-in, and
// busy disables refresh, unmount and sign out but not Open.
TEST(TrayMenuLayoutTest, TheFourStatesOfTheMenu) {
    struct Case {
        const char* name;
        AppViewState state;
        std::vector<MenuLine> menu;
    };
    // Each expected menu lists every visible entry, separators included, so a hidden entry shows
    // only by its absence.
    const std::vector<Case> cases = {
        {"signed out",
         signedOut(),
         {{"Show Nimbuscrate", true},
          {"-", true},
          {"Create account", true},
          {"-", true},
          {"Open", false},
          {"Open Nimbuscrate on the website", false},
          {"Refresh", false},
          {"Unmount", false},
          {"Sign out", false},
          {"-", true},
          {"Quit Nimbuscrate", true}}},
        {"mounted, idle",
         mounted(),
         {{"Show Nimbuscrate", true},
          {"-", true},
          {"Open", true},
          {"Open Nimbuscrate on the website", true},
          {"Refresh", true},
          {"Unmount", true},
          {"Sign out", true},
          {"-", true},
          {"Quit Nimbuscrate", true}}},
        {"mounted, busy",
         with(mounted(), [](auto& s) { s.isBusy = true; }),
         {{"Show Nimbuscrate", true},
          {"-", true},
          {"Open", true},
          {"Open Nimbuscrate on the website", true},
          {"Refresh", false},
          {"Unmount", false},
          {"Sign out", false},
          {"-", true},
          {"Quit Nimbuscrate", true}}},
        {"signed in, not mounted",
         signedIn(),
         {{"Show Nimbuscrate", true},
          {"-", true},
          {"Open", false},
          {"Open Nimbuscrate on the website", true},
          {"Refresh", false},
          {"Unmount", false},
          {"Sign out", true},
          {"-", true},
          {"Quit Nimbuscrate", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(visibleMenu(c.state), c.menu);
    }
    // While a sign-in waits, its cancel comes first among the actions.
    const std::vector<MenuLine> signingIn = visibleMenu(with(signedOut(), [](auto& s) { s.isBusy = s.isSigningIn = true; }));
    // Checked first so the indexed reads below stay in range.
    ASSERT_GT(signingIn.size(), 5u);
    EXPECT_EQ(signingIn[4], (MenuLine{"Cancel sign-in", true}));
    EXPECT_EQ(signingIn[5], (MenuLine{"Open", false}));
    // Signed in but not mounted, busy: sign-out waits too.
    EXPECT_FALSE(trayEntryState(TrayEntry::signOut, with(signedIn(), [](auto& s) { s.isBusy = true; })).enabled);
}

// The cases show this precedence: uploading wins over busy and over a missing mount, and locked
// wins over the mount. A busy mount has its own kind. Busy without a mount, whether signing in or
// not, is plain busy.
TEST(TrayMenuLayoutTest, TheIconSaysWhatTheAppIsDoing) {
    struct Case {
        const char* name;
        AppViewState state;
        TrayIconKind kind;
    };
    const std::vector<Case> cases = {
        {"signed out", signedOut(), TrayIconKind::signedOut},
        {"signed in", signedIn(), TrayIconKind::signedIn},
        {"mounted", mounted(), TrayIconKind::mounted},
        {"mounted, busy", with(mounted(), [](auto& s) { s.isBusy = true; }), TrayIconKind::mountedBusy},
        {"signing in", with(signedOut(), [](auto& s) { s.isBusy = s.isSigningIn = true; }), TrayIconKind::busy},
        {"signed in, busy", with(signedIn(), [](auto& s) { s.isBusy = true; }), TrayIconKind::busy},
        {"locked", with(signedIn(), [](auto& s) { s.encryptionNeedsUnlock = true; }), TrayIconKind::locked},
        {"needs setup", with(signedIn(), [](auto& s) { s.encryptionNeedsSetup = true; }), TrayIconKind::locked},
        {"locked while mounted", with(mounted(), [](auto& s) { s.encryptionNeedsUnlock = true; }),
         TrayIconKind::locked},
        {"uploading while mounted", with(mounted(), [](auto& s) { s.isUploading = true; }), TrayIconKind::uploading},
        {"uploading wins over busy and the mount",
         with(signedIn(), [](auto& s) { s.isUploading = s.isBusy = true; }), TrayIconKind::uploading},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trayIconKind(c.state), c.kind);
    }
}

// The clock is injected as a function that returns now, so the test moves time by assigning to
// now. The angle is 360 degrees times the fraction of a second since start, wrapping each second:
// 1083 ms is 0.083 of a turn, which gives 29.88 degrees.
TEST(UploadSpinnerTest, OneLinearTurnASecondFromEachStart) {
    using namespace std::chrono;
    steady_clock::time_point now{seconds(1000)};
    UploadSpinner spinner([&] { return now; });
    // Before any start the spinner is still, at angle 0.
    EXPECT_FALSE(spinner.isTurning());
    EXPECT_EQ(spinner.angle(), 0);

    spinner.start();
    // The 1250 ms frame wraps to 90, the same as 250. The frames are not in time order, because
    // the angle depends only on the current time.
    const std::vector<std::pair<int, double>> frames = {{0, 0}, {250, 90}, {500, 180}, {750, 270}, {1000, 0},
                                                        {1250, 90}, {1083, 29.88}};
    const steady_clock::time_point started = now;
    for (const auto& [ms, degrees] : frames) {
        SCOPED_TRACE(ms);
        now = started + milliseconds(ms);
        EXPECT_NEAR(spinner.angle(), degrees, 1e-9);
    }

    // Uploads end at 600 ms into a turn, and start again: a fresh turn at 0.
    now = started + milliseconds(2600);
    // stop returns the angle to 0 at once, even in the middle of a turn.
    spinner.stop();
    EXPECT_EQ(spinner.angle(), 0);
    now += milliseconds(130);
    // A restart takes the current time as its new start, so 250 ms later the angle is 90 degrees,
    // not counted from the first start.
    spinner.start();
    EXPECT_EQ(spinner.angle(), 0);
    now += milliseconds(250);
    EXPECT_NEAR(spinner.angle(), 90, 1e-9);
}

// Going by the cases, the three facts are visible, minimized and ordinary, in that order. The app
// stays regular only while some window is visible, not minimized and ordinary.
TEST(ActivationPolicyTest, WindowScanCountsVisibleUnminimizedOrdinaryWindows) {
    const WindowFacts mainWindow{true, false, true};
    const WindowFacts hidden{false, false, true};
    const WindowFacts minimized{true, true, true};
    const WindowFacts panel{true, false, false};
    struct Case {
        const char* name;
        std::vector<WindowFacts> windows;
        ActivationPolicy after;
    };
    const std::vector<Case> cases = {
        {"no window at all", {}, ActivationPolicy::accessory},
        {"the only window closed (hidden)", {hidden}, ActivationPolicy::accessory},
        {"another usable window remains", {hidden, mainWindow}, ActivationPolicy::regular},
        {"the remaining window is minimized", {hidden, minimized}, ActivationPolicy::accessory},
        {"only a panel remains", {hidden, panel}, ActivationPolicy::accessory},
        {"a usable window after a panel", {panel, minimized, mainWindow}, ActivationPolicy::regular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from regular, any usable window keeps the app regular; anything else turns it
        // accessory.
        EXPECT_EQ(policyAfterWindowScan(ActivationPolicy::regular, c.windows), c.after);
        // The scan never makes the app regular again.
        EXPECT_EQ(policyAfterWindowScan(ActivationPolicy::accessory, c.windows), ActivationPolicy::accessory);
    }
}

// Builds count passkey objects with distinct labels and a shared rpId, which is enough for the
// count rules.
std::vector<E2EEJSON> passkeys(std::size_t count) {
    std::vector<E2EEJSON> items;
    for (std::size_t i = 0; i < count; ++i) {
        items.push_back(E2EEJSON::object({{"label", E2EEJSON("Key " + std::to_string(i))}, {"rpId", "example.com"}}));
    }
    return items;
}

// Concatenates piece the given number of times. Used to build labels of multi-byte UTF-8
// characters whose byte length is larger than their character count.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The add rule: the label must hold a character that is not whitespace (Unicode spaces count as
// whitespace). It may be at most 80 bytes, with surrounding spaces counted. Fewer than 10 passkeys
// may be listed, and the model must be neither busy nor loading. Without passkey support the add
// row is hidden and adding is disabled, whatever the label.
TEST(PasskeySheetLayoutTest, AddRuleOnNameAndCount) {
    struct Case {
        const char* name;
        std::string label;
        std::size_t listed;
        bool busy;
        bool loading;
        bool enabled;
    };
    // The two non-ASCII cases use characters of 2 and 3 bytes, so the 80 limit is checked in
    // bytes, not characters: 40 times 2 is 80 and passes, 27 times 3 is 81 and fails.
    const std::vector<Case> cases = {
        {"default name", "My computer", 0, false, false, true},
        {"empty", "", 0, false, false, false},
        {"spaces and newlines only", " \n\t \r\n", 0, false, false, false},
        {"no-break and ideographic spaces only", "\u00A0\u3000", 0, false, false, false},
        {"surrounding spaces are fine", "  Laptop  ", 0, false, false, true},
        {"80 ASCII bytes", std::string(80, 'a'), 0, false, false, true},
        {"81 ASCII bytes", std::string(81, 'a'), 0, false, false, false},
        {"40 two-byte characters (80 bytes)", repeated("\u00e9", 40), 0, false, false, true},
        {"27 three-byte characters (81 bytes)", repeated("\u20ac", 27), 0, false, false, false},
        {"spaces count against the limit", " " + std::string(79, 'a') + " ", 0, false, false, false},
        {"9 listed", "My computer", 9, false, false, true},
        {"10 listed", "My computer", 10, false, false, false},
        {"11 listed", "My computer", 11, false, false, false},
        {"busy", "My computer", 0, true, false, false},
        {"loading", "My computer", 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppViewState s = signedIn();
        s.passkeyItems = passkeys(c.listed);
        s.isBusy = c.busy;
        s.passkeyLoading = c.loading;
        // With passkey support, canAddPasskey and the sheet's addEnabled must agree for every
        // case.
        EXPECT_EQ(canAddPasskey(s, c.label), c.enabled);
        EXPECT_EQ(layoutPasskeySheet(s, c.label, true).addEnabled, c.enabled);
        EXPECT_FALSE(layoutPasskeySheet(s, c.label, false).addEnabled);
        EXPECT_FALSE(layoutPasskeySheet(s, c.label, false).showsAddRow);
    }
}

// The host name is offered as is unless it is empty or a localhost name, which fall back to
// kDefaultPasskeyLabel. Longer names are cut to 80 bytes, stepping back to a character boundary so
// no UTF-8 character is split: 79 ASCII bytes plus a two-byte character leaves just the 79.
TEST(PasskeySheetLayoutTest, TheNameOfferedIsTheComputersHostName) {
    const std::string long80(80, 'h');
    // 79 ASCII bytes and a two-byte character: the character would be cut.
    const std::string cutCharacter = std::string(79, 'h') + "\xC3\xA9" + "x";
    struct Case {
        std::string host;
        std::string offered;
    };
    const std::vector<Case> cases = {
        {"studio-desk", "studio-desk"},
        {"", kDefaultPasskeyLabel},
        {"localhost", kDefaultPasskeyLabel},
        {"localhost.localdomain", kDefaultPasskeyLabel},
        {long80 + "more", long80},
        {cutCharacter, std::string(79, 'h')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(defaultPasskeyLabel(c.host), c.offered);
        // Whatever the host, the offered name passes the add rule for a signed-in state with no
        // passkeys listed.
        EXPECT_TRUE(canAddPasskey(signedIn(), defaultPasskeyLabel(c.host))) << "the name offered can be added";
    }
}

// A row takes label and rpId only when they are strings. Otherwise the label falls back to Passkey
// and the rpId to empty, and a non-object or null item gets both fallbacks. The third expected
// field matches the flag passed, here true.
TEST(PasskeySheetLayoutTest, RowsReadOnlyTextLabelAndRpId) {
    struct Case {
        const char* name;
        E2EEJSON item;
        PasskeyRow row;
    };
    const std::vector<Case> cases = {
        {"both", E2EEJSON::object({{"label", "Laptop"}, {"rpId", "drive.example"}}), {"Laptop", "drive.example", true}},
        {"label not text", E2EEJSON::object({{"label", 7}, {"rpId", "drive.example"}}), {"Passkey", "drive.example", true}},
        {"no rpId", E2EEJSON::object({{"label", "Phone"}}), {"Phone", "", true}},
        {"not an object", E2EEJSON("Laptop"), {"Passkey", "", true}},
        {"null", E2EEJSON(), {"Passkey", "", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passkeyRow(c.item, true), c.row);
    }
}

// Loading shows its line whether or not rows are listed, and disables remove and refresh but not
// done. Busy disables all three and blocks dismissing. A failed load shows its message as the
// warning while the status line stays at empty.
TEST(PasskeySheetLayoutTest, StatusLineControlsAndWarning) {
    struct Case {
        const char* name;
        std::size_t listed;
        bool loading;
        bool busy;
        std::optional<std::string> message;
        PasskeyStatusLine line;
        bool controlsEnabled;  // Remove and Refresh
        bool doneEnabled;
    };
    const std::vector<Case> cases = {
        {"empty list", 0, false, false, std::nullopt, PasskeyStatusLine::empty, true, true},
        {"loading an empty list", 0, true, false, std::nullopt, PasskeyStatusLine::loading, false, true},
        {"loading keeps the rows", 2, true, false, std::nullopt, PasskeyStatusLine::loading, false, true},
        {"listed", 2, false, false, std::nullopt, PasskeyStatusLine::none, true, true},
        {"busy", 2, false, true, std::nullopt, PasskeyStatusLine::none, false, false},
        {"failed load", 0, false, false, "The passkey list could not be loaded.", PasskeyStatusLine::empty, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppViewState s = signedIn();
        s.passkeyItems = passkeys(c.listed);
        s.passkeyLoading = c.loading;
        s.isBusy = c.busy;
        s.passkeyMessage = c.message;
        // The label is fixed and valid, so only the listed count, loading, busy and message decide
        // each outcome.
        const PasskeySheetLayout layout = layoutPasskeySheet(s, "My computer", true);
        EXPECT_EQ(layout.statusLine, c.line);
        EXPECT_EQ(layout.rows.size(), c.listed);
        for (const PasskeyRow& row : layout.rows) EXPECT_EQ(row.removeEnabled, c.controlsEnabled);
        EXPECT_EQ(layout.refreshEnabled, c.controlsEnabled);
        EXPECT_EQ(layout.doneEnabled, c.doneEnabled);
        EXPECT_EQ(layout.dismissAllowed, c.doneEnabled);
        EXPECT_EQ(layout.showsBusyIndicator, c.busy);
        EXPECT_EQ(layout.warning, c.message);
    }
}

}  // namespace
}  // namespace nimbuscrate
