/*
 * Maps each passkey error case to one fixed user-facing message. The messages sit in a static
 * array indexed by the case's tag. Each error object keeps a pointer into that array, so
 * errorDescription() and what() hand out the same text without copying it.
 */
#include "shared/encryption-client/PasskeyError.h"

#include <array>

#include "shared/session/ServiceEndpoints.h"

namespace nimbuscrate {

const std::string& PasskeyError::message(Case kind) {
    // Built once, on the first call. The "missing" message reads webAppURL()'s host at that
    // moment, so the text keeps that host for the rest of the run.
    static const std::array<std::string, 8> messages = {
        "Passkey unlock requires a security key with hmac-secret support. Use your encryption passphrase or "
        "recovery key.",
        "This security key cannot unlock encrypted files. Try another security key, or use your passphrase or "
        "recovery key.",
        "Passkey request cancelled or timed out. You can try again, or use your passphrase or recovery key.",
        "No passkey is available for " + webAppURL().host() +
            ". Unlock with your passphrase or recovery key to add one.",
        "Your passkeys changed on another device. Refresh and try again.",
        "Remove an existing passkey before adding another (maximum 10).",
        "A passkey request is already in progress.",
        "No security key was found. Plug in your security key and try again, or use your encryption passphrase or "
        "recovery key.",
    };
    // The tag of each case (0 to 7) is its position here, so the array's order must follow the
    // enum's.
    return messages[static_cast<std::size_t>(kind)];
}

// The pointer targets the function-local static array, which lives until the program ends.
PasskeyError::PasskeyError(Case kind) : kind_(kind), message_(&message(kind)) {}

}  // namespace nimbuscrate
