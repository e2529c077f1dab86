/*
 * Checks how fileProviderError and extensionError turn a thrown exception into an fp::Error with a
 * domain, a code and optional user info. Each table row builds its input exception and is run
 * through the mapping. expectMapped then checks the result against the row's expected domain, code
 * and Info kind. Separate tests check three further rules: the underlying error is the thrown
 * object itself, nested exceptions are not unwrapped, and subclasses of UrlLoadingError still map
 * as transport errors.
 */
#include "fileprovider/FileProviderErrorMapping.h"
#include "fileprovider/ExtensionErrors.h"
#include "fileprovider/ItemNameRules.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/CancellationError.h"
#include "platform/core/PlatformError.h"
#include "platform/core/UrlLoadingError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {
namespace {

// What the user info of a mapped error must hold.
enum class Info {
    none,         // no user info at all
    empty,        // user info present, with nothing in it
    description,  // exactly the description of the input
    underlying,   // exactly the input error as underlying error
};

// One expected mapping. The input is built by calling make rather than stored, so each run gets
// its own exception_ptr and can compare identity against exactly that pointer.
struct Case {
    std::string name;
    std::function<std::exception_ptr()> make;
    std::string domain;
    long code;
    Info info;
    // Compared only when info is Info::description; the other rows leave it empty.
    std::string description;  // for Info::description
};

// Captures the error by value, so each call of the returned function yields a new exception_ptr
// holding a copy. An identity check must therefore keep the pointer returned by one call.
template <class E>
std::function<std::exception_ptr()> thrown(E error) {
    return [error] { return std::make_exception_ptr(error); };
}

// The e2ee rows expect exactly the message E2EEError gives for that case, so changing a message
// text cannot break the table.
std::string e2eeMessage(E2EEError::Case kind) { return E2EEError::message(kind); }

const std::string fp_ = fp::kFileProviderErrorDomain;
const std::string cocoa = fp::kCocoaErrorDomain;

// Rows for the fixed inputs come first; server statuses are then appended in loops, so each status
// gets its own traced row.
std::vector<Case> mappingTable() {
    using K = E2EEError::Case;
    std::vector<Case> cases = {
        {"e2ee locked", thrown(E2EEError::locked()), fp_, -1000, Info::description, e2eeMessage(K::locked)},
        {"e2ee sessionChanged", thrown(E2EEError::sessionChanged()), fp_, -1000, Info::description,
         e2eeMessage(K::sessionChanged)},
        {"e2ee invalid", thrown(E2EEError::invalid()), fp_, -2005, Info::description, e2eeMessage(K::invalid)},
        {"e2ee paused", thrown(E2EEError::paused()), fp_, -2005, Info::description, e2eeMessage(K::paused)},
        {"e2ee identity", thrown(E2EEError::identity()), fp_, -2005, Info::description, e2eeMessage(K::identity)},
        {"e2ee history", thrown(E2EEError::history()), fp_, -2005, Info::description, e2eeMessage(K::history)},
        {"e2ee conflict", thrown(E2EEError::conflict()), fp_, -2005, Info::description, e2eeMessage(K::conflict)},
        {"e2ee setup", thrown(E2EEError::setup()), fp_, -2005, Info::description, e2eeMessage(K::setup)},
        {"url time-out", thrown(UrlLoadingError(28, "The request timed out.")), fp_, -1004, Info::description,
         "The request timed out."},
        {"url no connection", thrown(UrlLoadingError(7, "Could not connect to the server.")), fp_, -1004,
         Info::description, "Could not connect to the server."},
        // A cancelled transfer is a transport failure, not a user cancellation.
        {"url cancelled", thrown(UrlLoadingError(42, "cancelled")), fp_, -1004, Info::description, "cancelled"},
        {"task cancellation", thrown(CancellationError()), cocoa, 3072, Info::empty, ""},
        {"notAuthenticated", thrown(DesktopError::notAuthenticated()), fp_, -1000, Info::none, ""},
        {"missingItem", thrown(DesktopError::missingItem("abc")), fp_, -1005, Info::none, ""},
        {"missingItem empty id", thrown(DesktopError::missingItem("")), fp_, -1005, Info::none, ""},
        {"encryptionRequired", thrown(DesktopError::encryptionRequired()), fp_, -2005, Info::description,
         DesktopError::encryptionRequired().errorDescription()},
        {"encryptionPolicyUnavailable", thrown(DesktopError::encryptionPolicyUnavailable()), fp_, -1004,
         Info::description, DesktopError::encryptionPolicyUnavailable().errorDescription()},
        {"noNimbuscrateSpace", thrown(DesktopError::noNimbuscrateSpace()), cocoa, 4101, Info::underlying, ""},
        {"invalidResponse", thrown(DesktopError::invalidResponse()), cocoa, 4101, Info::underlying, ""},
        {"sqlite error", thrown(PlatformError("app.nimbuscrate.mapping.sqlite", 5, "database is locked")), cocoa, 4101,
         Info::underlying, ""},
        {"keychain error", thrown(PlatformError(kOSStatusErrorDomain, -25300, "not found")), cocoa, 4101,
         Info::underlying, ""},
        {"file-system error", thrown(posixError(2, "open")), cocoa, 4101, Info::underlying, ""},
        {"unknown std error", thrown(std::runtime_error("boom")), cocoa, 4101, Info::underlying, ""},
        {"non-std error", [] { return std::make_exception_ptr(42); }, cocoa, 4101, Info::underlying, ""},
    };
    // These statuses all expect the file-provider domain, code -1004 and the error's own
    // description: every 5xx status, 600 just past that range, and the two 4xx statuses 425 and
    // 429.
    for (long status : {500L, 502L, 503L, 599L, 600L, 425L, 429L}) {
        auto error = DesktopError::server(status, "body");
        cases.push_back({"server " + std::to_string(status), thrown(error), fp_, -1004, Info::description,
                         error.errorDescription()});
    }
    // The server refuses the change (403): unsynchronised with the message.
    {
        // 403 is the only status that expects -2005, with the description.
        auto error = DesktopError::server(403, "Forbidden");
        cases.push_back({"server 403", thrown(error), fp_, -2005, Info::description, error.errorDescription()});
    }
    // Every other status listed here falls to the cocoa 4101 fallback, with the input as the
    // underlying error. That includes 200, 302 and 0, and the 4xx neighbours 424, 426, 428 and 430
    // of the statuses singled out above.
    for (long status : {400L, 401L, 404L, 409L, 424L, 426L, 428L, 430L, 499L, 200L, 302L, 0L}) {
        cases.push_back(
            {"server " + std::to_string(status), thrown(DesktopError::server(status, "x")), cocoa, 4101, Info::underlying, ""});
    }
    return cases;
}

// Checks one mapped error against its row of a table.
void expectMapped(const fp::Error& mapped, const Case& row, const std::exception_ptr& input) {
    // Domain and code are checked for every row before the user info, so a wrong domain is
    // reported even when the user info check also fails.
    EXPECT_EQ(mapped.domain, row.domain);
    EXPECT_EQ(mapped.code, row.code);
    switch (row.info) {
        case Info::none:
            EXPECT_FALSE(mapped.userInfo.has_value());
            break;
        // Present but blank: neither a description nor an underlying error may be set.
        case Info::empty:
            // ASSERT_TRUE returns from this helper only, so the loop in the caller goes on with
            // the next row.
            ASSERT_TRUE(mapped.userInfo.has_value());
            EXPECT_FALSE(mapped.userInfo->description.has_value());
            EXPECT_FALSE(mapped.userInfo->underlying);
            break;
        case Info::description:
            ASSERT_TRUE(mapped.userInfo.has_value());
            EXPECT_EQ(mapped.userInfo->description, row.description);
            EXPECT_FALSE(mapped.userInfo->underlying);
            break;
        case Info::underlying:
            ASSERT_TRUE(mapped.userInfo.has_value());
            EXPECT_FALSE(mapped.userInfo->description.has_value());
            // The very same exception object, not a copy.
            EXPECT_EQ(mapped.userInfo->underlying, input);
            break;
    }
}

TEST(FileProviderErrorMapping, MapsEveryInputAsTheTableSays) {
    // The table is rebuilt on each run, and SCOPED_TRACE tags every failure with the row's name.
    for (const auto& row : mappingTable()) {
        SCOPED_TRACE(row.name);
        std::exception_ptr input = row.make();
        expectMapped(fileProviderError(input), row, input);
    }
}

// A local type derived from std::exception shows that the mapping keeps the exact dynamic type.
// Rethrowing both pointers and comparing addresses proves it is the same object, not a copy or a
// slice.
TEST(FileProviderErrorMapping, UnderlyingErrorKeepsItsTypeAndIdentity) {
    struct CustomError : std::exception {
        int marker = 7;
    };
    auto input = std::make_exception_ptr(CustomError{});
    fp::Error mapped = fileProviderError(input);
    ASSERT_TRUE(mapped.userInfo.has_value());
    const CustomError* first = nullptr;
    const CustomError* second = nullptr;
    try {
        std::rethrow_exception(input);
    } catch (const CustomError& error) {
        first = &error;
    }
    try {
        std::rethrow_exception(mapped.userInfo->underlying);
    } catch (const CustomError& error) {
        second = &error;
        EXPECT_EQ(error.marker, 7);
    }
    EXPECT_EQ(first, second);
}

TEST(FileProviderErrorMapping, DoesNotLookInsideWrappedErrors) {
    // A transport failure nested inside another error is not a transport failure.
    std::exception_ptr wrapped;
    // std::throw_with_nested throws a type derived from both runtime_error and nested_exception,
    // so the outer type the mapping sees is a plain std error.
    try {
        try {
            throw UrlLoadingError(28, "timed out");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("listing failed"));
        }
    } catch (...) {
        wrapped = std::current_exception();
    }
    fp::Error mapped = fileProviderError(wrapped);
    EXPECT_EQ(mapped.domain, fp::kCocoaErrorDomain);
    EXPECT_EQ(mapped.code, 4101);
}

TEST(FileProviderErrorMapping, DerivedTransportErrorsAreTransportErrors) {
    // Caught through its UrlLoadingError base, so it maps like any transport error and keeps the
    // base's message as the description.
    struct TlsError : UrlLoadingError {
        TlsError() : UrlLoadingError(35, "TLS handshake failed") {}
    };
    fp::Error mapped = fileProviderError(std::make_exception_ptr(TlsError{}));
    EXPECT_EQ(mapped.domain, fp::kFileProviderErrorDomain);
    EXPECT_EQ(mapped.code, -1004);
    EXPECT_EQ(mapped.userInfo->description, "TLS handshake failed");
}

// The extension's own refusals come before the general mapping: a name clash
// on the server is a collision the system reports, and a name the drive can
// never hold is shown as not synchronisable rather than retried.
TEST(FileProviderExtensionErrors, RefusalsOfTheExtensionAndEverythingElseThroughTheMapping) {
    // Built once, so the description a row expects comes from the same what() text the thrown copy
    // carries.
    const NameCollisionError collision("taken");
    const InvalidItemNameError refused("Names beginning with \"._\" are reserved and cannot be synchronised.");
    std::vector<Case> cases = {
        {"name collision", thrown(collision), fp_, -1001, Info::description, collision.what()},
        {"refused name", thrown(refused), fp_, -2005, Info::description, refused.what()},
        {"missingItem", thrown(DesktopError::missingItem("abc")), fp_, -1005, Info::none, ""},
        {"server 503", thrown(DesktopError::server(503, "")), fp_, -1004, Info::description,
         DesktopError::server(503, "").errorDescription()},
        {"unknown std error", thrown(std::runtime_error("boom")), cocoa, 4101, Info::underlying, ""},
    };
    // Same checks as the main table, but through extensionError. The last three rows match
    // mappingTable, which shows that inputs that are not refusals keep the general mapping.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::exception_ptr input = row.make();
        expectMapped(extensionError(input), row, input);
    }
}

}  // namespace
}  // namespace nimbuscrate
