/*
 * Turns the model's view state, together with what the user has typed and chosen in the unlock
 * panel, into a MainWindowLayout: the badge, the title, the text lines, which panels and buttons
 * show and which are enabled. It depends only on its two arguments, so the window can call it on
 * each state change, on each keystroke, and again when a click happens to check whether an action
 * is still allowed.
 */
#include "app/views/MainWindowLayout.h"

namespace nimbuscrate {

namespace {

struct Badge {
    StateBadge badge;
    const char* text;
};

// The first matching case wins, in this order: locked, unmounting, paused, unsent, uploading,
// synced. For example, a mounted drive that is uploading with 2 unsent items shows Not synced, not
// Uploading.
Badge badgeFor(const AppViewState& s, bool locked) {
    if (locked) return {StateBadge::locked, "Locked"};
    if (s.isMounted && s.isUnmounting) return {StateBadge::unmounting, "Unmounting"};
    if (s.encryptionPaused) return {StateBadge::paused, "Changes paused"};
    // Never "Synced" while a change waits that the service did not take.
    if (s.isMounted && s.unsentItemCount > 0) return {StateBadge::unsent, "Not synced"};
    if (s.isMounted && s.isUploading) return {StateBadge::uploading, "Uploading"};
    if (s.isMounted) return {StateBadge::synced, "Synced"};
    return {StateBadge::none, ""};
}

std::string titleFor(const AppViewState& s) {
    if (s.encryptionNeedsUnlock) return "Unlock your encrypted files.";
    if (s.isMounted && s.isUnmounting) return "Unmounting your cloud drive.";
    if (s.isMounted) return "Your cloud drive is ready.";
    return "Your files. Native on your computer.";
}

// Each list starts with its primary button (marked true), except the locked list, which has none.
// Every button is disabled while the model is busy, and free up space is also disabled while an
// upload runs.
std::vector<WindowActionButton> actionsFor(const AppViewState& s, bool locked) {
    const bool idle = !s.isBusy;
    if (!s.isSignedIn) {
        return {{WindowAction::signInAndMount, "Sign in and mount", true, idle},
                {WindowAction::createAccount, "Create account", false, idle}};
    }
    if (locked) {
        return {{WindowAction::refresh, "Refresh", false, idle}, {WindowAction::signOut, "Sign out", false, idle}};
    }
    if (s.isMounted) {
        return {{WindowAction::openInFinder, "Open folder", true, idle},
                {WindowAction::refresh, "Refresh", false, idle},
                {WindowAction::freeUpSpace, "Free up space", false, idle && !s.isUploading},
                {WindowAction::unmount, "Unmount", false, idle},
                {WindowAction::signOut, "Sign out", false, idle}};
    }
    return {{WindowAction::mount, "Mount in the file manager", true, idle},
            {WindowAction::signOut, "Sign out", false, idle}};
}

}  // namespace

// Example: 3 unsent items, the reason Disk full and folder F give "3 items could not be uploaded.
// Disk full. They stay on this computer in F." A reason that already ends in . ! or ? gets no
// extra full stop. With no unsent items, the line names only the folder of unsent files, or is
// absent.
std::optional<std::string> unsentLineFor(const AppViewState& s) {
    if (s.unsentItemCount > 0) {
        const bool one = s.unsentItemCount == 1;
        std::string line = one ? std::string("1 item could not be uploaded.")
                               : std::to_string(s.unsentItemCount) + " items could not be uploaded.";
        if (s.unsentReason && !s.unsentReason->empty()) {
            line += " " + *s.unsentReason;
            if (line.back() != '.' && line.back() != '!' && line.back() != '?') line += ".";
        }
        if (s.unsentItemsFolder) line += std::string(one ? " It stays" : " They stay") + " on this computer in " + *s.unsentItemsFolder + ".";
        return line;
    }
    if (s.unsentFilesFolder) return "Files that were not uploaded are kept in " + *s.unsentFilesFolder + ".";
    return std::nullopt;
}

MainWindowLayout layoutMainWindow(const AppViewState& s, const MainWindowInput& input) {
    MainWindowLayout out;
    // Needing setup counts as locked for the badge and the actions, but only needing an unlock
    // shows the unlock panel.
    const bool locked = s.encryptionNeedsUnlock || s.encryptionNeedsSetup;
    const bool idle = !s.isBusy;

    const Badge badge = badgeFor(s, locked);
    out.badge = badge.badge;
    out.badgeText = badge.text;
    out.title = titleFor(s);
    out.status = s.status;
    if (!s.accountName.empty()) out.accountLine = s.accountName;
    if (s.isMounted) out.drivePathLine = s.drivePath;
    out.errorLine = s.errorMessage;
    out.unsentLine = unsentLineFor(s);

    out.showsUnlockPanel = s.encryptionNeedsUnlock;
    out.showsPasskeyUnlock = s.encryptionNeedsUnlock && input.passkeysSupported;
    out.passkeyUnlockEnabled = idle;
    // The passkey button becomes the main way in only when it is shown and the state lists passkey
    // items.
    out.passkeyUnlockIsMain = out.showsPasskeyUnlock && !s.passkeyItems.empty();
    out.secretPlaceholder = input.useRecoveryKey ? "Recovery key" : "Encryption passphrase";
    // No trimming: a secret of spaces is a secret.
    out.unlockEnabled = idle && !input.secret.empty();

    out.showsSetupButton = s.encryptionNeedsSetup;
    out.showsPasskeysButton = s.encryptionEnabled && !s.encryptionNeedsSetup && !s.encryptionNeedsUnlock;
    out.passkeysButtonEnabled = idle;

    out.actions = actionsFor(s, locked);
    out.showsBusyIndicator = s.isBusy;
    out.showsCancelSignIn = s.isSigningIn;

    out.openInFinderCommandEnabled = s.isMounted;
    // Unlike opening, a refresh can interleave with a sign-out or unmount that
    // holds the model busy, so the menu's command waits like the buttons do.
    out.refreshCommandEnabled = s.isMounted && idle;
    return out;
}

}  // namespace nimbuscrate
