/*
 * Maps one model state to the tray's menu and icon: each entry's title, whether it is a separator,
 * its visibility and enablement, and the icon kind. TrayItem calls these on every state change;
 * they keep no state of their own.
 */
#include "app/views/TrayMenuLayout.h"

namespace nimbuscrate {

bool isSeparator(TrayEntry entry) {
    return entry == TrayEntry::separatorBeforeCreateAccount || entry == TrayEntry::separatorBeforeActions ||
           entry == TrayEntry::separatorBeforeQuit;
}

const char* trayEntryTitle(TrayEntry entry) {
    switch (entry) {
        case TrayEntry::showWindow: return "Show Nimbuscrate";
        case TrayEntry::createAccount: return "Create account";
        case TrayEntry::cancelSignIn: return "Cancel sign-in";
        case TrayEntry::open: return "Open";
        case TrayEntry::openWebsite: return "Open Nimbuscrate on the website";
        case TrayEntry::refresh: return "Refresh";
        case TrayEntry::unmount: return "Unmount";
        case TrayEntry::signOut: return "Sign out";
        case TrayEntry::quit: return "Quit Nimbuscrate";
        case TrayEntry::separatorBeforeCreateAccount:
        case TrayEntry::separatorBeforeActions:
        case TrayEntry::separatorBeforeQuit: return "";
    }
    return "";
}

TrayEntryState trayEntryState(TrayEntry entry, const AppViewState& s) {
    switch (entry) {
        case TrayEntry::separatorBeforeCreateAccount:
        // The separator shares the entry's visibility, so signing in hides both together rather
        // than leaving a stray line.
        case TrayEntry::createAccount: return {!s.isSignedIn, true};
        // Cancel sign-in appears only while a sign-in runs.
        case TrayEntry::cancelSignIn: return {s.isSigningIn, s.isSigningIn};
        case TrayEntry::open: return {true, s.isMounted};
        case TrayEntry::openWebsite: return {true, s.isSignedIn};
        case TrayEntry::refresh:
        // Refresh and unmount stay visible but greyed out while unmounted or while another action
        // runs.
        case TrayEntry::unmount: return {true, s.isMounted && !s.isBusy};
        case TrayEntry::signOut: return {true, s.isSignedIn && !s.isBusy};
        case TrayEntry::showWindow:
        case TrayEntry::separatorBeforeActions:
        case TrayEntry::separatorBeforeQuit:
        case TrayEntry::quit: return {true, true};
    }
    return {true, true};
}

TrayIconKind trayIconKind(const AppViewState& s) {
    // The order sets priority. For example, signed in, mounted, busy and needing unlock gives
    // mountedBusy, because busy is tested before locked.
    if (s.isUploading) return TrayIconKind::uploading;
    if (s.isBusy) return s.isMounted ? TrayIconKind::mountedBusy : TrayIconKind::busy;
    if (s.isSignedIn && (s.encryptionNeedsUnlock || s.encryptionNeedsSetup)) return TrayIconKind::locked;
    // Mounted with unsentItemCount 2 gives unsent; with 0, mounted.
    if (s.isMounted) return s.unsentItemCount > 0 ? TrayIconKind::unsent : TrayIconKind::mounted;
    return s.isSignedIn ? TrayIconKind::signedIn : TrayIconKind::signedOut;
}

}  // namespace nimbuscrate
