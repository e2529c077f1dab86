/*
 * Turns a failure into the platform error the system acts on, by rethrowing it and matching its
 * type. Encryption errors become not-authenticated when the key is locked or the session changed,
 * else cannot-synchronize; transport failures and transient server statuses become
 * server-unreachable; cancellation becomes user-cancelled; other session errors are chosen by
 * kind. Anything else, a null pointer included, is the general error.
 */
#include "fileprovider/FileProviderErrorMapping.h"

#include "platform/core/CancellationError.h"
#include "platform/core/UrlLoadingError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {
namespace {

using namespace fp::FileProviderErrorCode;

// The catch-all error: an invalid connection reply carrying the original exception, which may be
// null.
fp::Error general(std::exception_ptr error) {
    return fp::Error{fp::kCocoaErrorDomain, fp::CocoaErrorCode::connectionReplyInvalid,
                     fp::ErrorUserInfo{std::nullopt, std::move(error)}};
}

// Statuses 500 and above, 425 and 429 count as passing: 503 and 429 do, 404 and 403 do not.
bool isTransientServerStatus(long status) { return status > 499 || status == 425 || status == 429; }

}  // namespace

fp::Error fileProviderError(std::exception_ptr error) {
    if (!error) return general(error);
    try {
        std::rethrow_exception(error);
    } catch (const E2EEError& e2ee) {
        bool needsAuthentication = e2ee.kind() == E2EEError::Case::locked || e2ee.kind() == E2EEError::Case::sessionChanged;
        return fp::Error::fileProvider(needsAuthentication ? notAuthenticated : cannotSynchronize, e2ee.errorDescription());
    } catch (const UrlLoadingError& transport) {
        return fp::Error::fileProvider(serverUnreachable, transport.what());
    } catch (const CancellationError&) {
        return fp::Error::userCancelled();
    } catch (const DesktopError& desktop) {
        switch (desktop.kind()) {
            case DesktopError::Kind::server:
                if (isTransientServerStatus(desktop.status())) {
                    return fp::Error::fileProvider(serverUnreachable, desktop.errorDescription());
                }
                // The server refuses the change: it stays unsynchronised, with the message.
                if (desktop.status() == 403) return fp::Error::fileProvider(cannotSynchronize, desktop.errorDescription());
                // Any other server status, 404 included, falls to the general error.
                return general(error);
            case DesktopError::Kind::notAuthenticated:
                return fp::Error::fileProvider(notAuthenticated);
            case DesktopError::Kind::missingItem:
                return fp::Error::fileProvider(noSuchItem);
            case DesktopError::Kind::encryptionRequired:
                return fp::Error::fileProvider(cannotSynchronize, desktop.errorDescription());
            case DesktopError::Kind::encryptionPolicyUnavailable:
                // A policy that cannot be read now is treated as the server being out of reach, so
                // the system tries again.
                return fp::Error::fileProvider(serverUnreachable, desktop.errorDescription());
            case DesktopError::Kind::noNimbuscrateSpace:
            case DesktopError::Kind::invalidResponse:
                return general(error);
        }
        return general(error);
    } catch (...) {
        return general(error);
    }
}

}  // namespace nimbuscrate
