#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/views/AppModelPort.h"

namespace nimbuscrate {

// What the main window shows for one state of the model and of its own
// fields. The widgets only apply it; every rule of the window lives here.

enum class StateBadge { none, locked, paused, unmounting, unsent, uploading, synced };

enum class WindowAction { signInAndMount, createAccount, openInFinder, mount, refresh, freeUpSpace, unmount, signOut };

struct WindowActionButton {
    WindowAction action;
    std::string title;
    bool primary = false;  // the large prominent style with a symbol
    bool enabled = true;
    friend bool operator==(const WindowActionButton&, const WindowActionButton&) = default;
};

// The window's own fields that its rules read.
struct MainWindowInput {
    std::string secret;          // the passphrase or recovery key being typed
    bool useRecoveryKey = false; // the choice of the segmented picker
    bool passkeysSupported = true;  // whether this system can use passkeys at all
};

struct MainWindowLayout {
    StateBadge badge = StateBadge::none;
    std::string badgeText;  // empty when there is no badge
    std::string title;
    std::string status;
    std::optional<std::string> accountLine;
    // Where the drive's folder is ("~/Nimbuscrate"), while mounted.
    std::optional<std::string> drivePathLine;
    std::optional<std::string> errorLine;
    // What was not uploaded and where it is kept, with "Show"; none when
    // every change was sent and no removal kept files.
    std::optional<std::string> unsentLine;

    bool showsUnlockPanel = false;
    bool showsPasskeyUnlock = false;
    bool passkeyUnlockEnabled = false;
    // "Unlock with passkey" is the main action only while the account has
    // passkeys; otherwise the passphrase field and "Unlock" are.
    bool passkeyUnlockIsMain = false;
    std::string secretPlaceholder;
    bool unlockEnabled = false;

    bool showsSetupButton = false;
    bool showsPasskeysButton = false;
    bool passkeysButtonEnabled = false;

    std::vector<WindowActionButton> actions;  // left to right
    bool showsBusyIndicator = false;
    // "Cancel" beside the busy indicator while a sign-in waits for its
    // callback; enabled although the model is busy.
    bool showsCancelSignIn = false;

    // The window menu's commands.
    bool openInFinderCommandEnabled = false;
    bool refreshCommandEnabled = false;
};

MainWindowLayout layoutMainWindow(const AppViewState& state, const MainWindowInput& input);

// The unsent-files line: "1 item could not be uploaded. REASON It stays on
// this computer in FOLDER." (N items: "They stay ..."; the reason when one
// stands for all); after a removal that kept files, "Files that were not
// uploaded are kept in FOLDER.".
std::optional<std::string> unsentLineFor(const AppViewState& state);

// The texts of the window that the widgets show as they are.
namespace window_text {
inline constexpr const char* kUnlockHint =
    "Use the encryption passphrase you set on Nimbuscrate. Your keys stay on this computer for file manager sync.";
inline constexpr const char* kCleanupTitle = "Free up local disk space?";
inline constexpr const char* kCleanupMessage =
    "Uploaded files will remain in Nimbuscrate and become cloud-only placeholders. Files that are uploading, have "
    "unsynced changes, or are currently in use will stay on this computer.";
}  // namespace window_text

}  // namespace nimbuscrate
