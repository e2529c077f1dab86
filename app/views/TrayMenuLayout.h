#pragma once

#include <string>
#include <vector>

#include "app/views/AppModelPort.h"

namespace nimbuscrate {

// The tray item's menu and icon for one state of the model.

enum class TrayEntry {
    showWindow,
    separatorBeforeCreateAccount,
    createAccount,
    separatorBeforeActions,
    cancelSignIn,
    open,
    openWebsite,
    refresh,
    unmount,
    signOut,
    separatorBeforeQuit,
    quit,
};

// Every entry of the one fixed menu, in menu order.
inline constexpr TrayEntry kTrayEntries[] = {
    TrayEntry::showWindow, TrayEntry::separatorBeforeCreateAccount, TrayEntry::createAccount,
    TrayEntry::separatorBeforeActions, TrayEntry::cancelSignIn, TrayEntry::open, TrayEntry::openWebsite,
    TrayEntry::refresh,
    TrayEntry::unmount, TrayEntry::signOut, TrayEntry::separatorBeforeQuit, TrayEntry::quit,
};

bool isSeparator(TrayEntry entry);
// The entry's title ("" for a separator).
const char* trayEntryTitle(TrayEntry entry);

struct TrayEntryState {
    bool visible = true;
    bool enabled = true;
    friend bool operator==(const TrayEntryState&, const TrayEntryState&) = default;
};

TrayEntryState trayEntryState(TrayEntry entry, const AppViewState& state);

// The icon, by the first that holds: the spinning upload icon while uploads
// run; while an action runs, the drive (filled when mounted) with three dots;
// locked, the drive with a lock; mounted with changes the service did not
// take, the filled drive with an exclamation mark; mounted, the filled drive
// with a check mark; signed in, the drive with a plus (ready to mount);
// signed out, the drive with a cross, dimmed. Each looks different at tray size.
enum class TrayIconKind { uploading, mountedBusy, busy, locked, unsent, mounted, signedIn, signedOut };
TrayIconKind trayIconKind(const AppViewState& state);

}  // namespace nimbuscrate
