// Every failed entry of the extension is reported once: one line at error
// level naming the operation, the item's path in the drive and the error's
// own text; nothing of the contents in it.
#include <functional>

#include "platform/core/CancellationError.h"
#include "platform/core/UrlLoadingError.h"
#include "platform/log/LogCapture.h"
#include "shared/encryption/CryptoError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"
#include "tests/fileprovider/ExtensionTestSupport.h"

namespace nimbuscrate::testing {
namespace {

constexpr const char* kPlaintext = "the plaintext of a file being written";

class FailureReportTest : public ExtensionTest {
protected:
    // A fresh fixture for the next case of a table.
    void fresh() {
        TearDown();
        SetUp();
    }

    // The stored tree of every case: /Docs/a.txt and /Photos/p.jpg.
    void storeTree() {
        store(folderItem("docs", "root", "/Docs"));
        store(fileItem("a", "docs", "/Docs/a.txt"));
        store(folderItem("photos", "root", "/Photos"));
        store(fileItem("p", "photos", "/Photos/p.jpg"));
    }

    static std::vector<LogEntry> atLevel(const LogCapture& log, LogLevel level) {
        std::vector<LogEntry> found;
        for (const auto& entry : log.entries()) {
            if (entry.level == level && entry.subsystem == "app.nimbuscrate.fileprovider") found.push_back(entry);
        }
        return found;
    }
};

TEST_F(FailureReportTest, EachFailedEntryLogsOneErrorLineWithOperationPathAndReason) {
    struct Case {
        const char* name;
        std::string failing;  // the fake server's operation that fails
        std::exception_ptr error;
        std::function<void(FailureReportTest&)> call;
        const char* category;
        std::string line;  // the whole message expected
    };
    const auto authentication =
        CryptoError::revisionNotAuthentic("rev-7", "The data could not be authenticated.");
    const Case cases[] = {
        {"download", "downloadFile", std::make_exception_ptr(authentication),
         [](FailureReportTest& t) { t.harness().fetchContents("a"); }, "contents",
         std::string("Download failed for /Docs/a.txt: ") + authentication.what()},
        {"download of an item not known", "", nullptr,
         [](FailureReportTest& t) { t.harness().fetchContents("gone"); }, "contents",
         "Download failed for gone: " + DesktopError::missingItem("gone").errorDescription()},
        {"thumbnail", "fetchThumbnail",
         std::make_exception_ptr(DesktopError::server(403, "<error>\n  not yours\r\n")),
         [](FailureReportTest& t) { t.harness().fetchThumbnails({"p"}); }, "thumbnails",
         "Thumbnail failed for /Photos/p.jpg: Nimbuscrate request failed (403): <error>   not yours  "},
        {"listing", "listItems", std::make_exception_ptr(UrlLoadingError(-1001, "The request timed out.")),
         [](FailureReportTest& t) { t.harness().enumerateItems("docs"); }, "enumeration",
         "Enumeration failed for /Docs: The request timed out."},
        {"listing of changes", "listItems", std::make_exception_ptr(E2EEError::history()),
         [](FailureReportTest& t) { t.harness().enumerateChanges("docs"); }, "enumeration",
         "Change enumeration failed for /Docs: " + E2EEError::history().errorDescription()},
        {"create", "uploadFile", std::make_exception_ptr(DesktopError::server(507, "quota")),
         [](FailureReportTest& t) {
             TemplateSpec spec;
             spec.filename = "new.txt";
             spec.parent = "docs";
             t.harness().create(makeTemplate(spec), fp::ItemField::filename | fp::ItemField::contents,
                                t.localFile("new.txt", kPlaintext));
         },
         "changes", "Create failed for /Docs/new.txt: " + DesktopError::server(507, "quota").errorDescription()},
        {"create in a folder not known", "", nullptr,
         [](FailureReportTest& t) {
             TemplateSpec spec;
             spec.filename = "new.txt";
             spec.parent = "vanished";
             t.harness().create(makeTemplate(spec), fp::ItemField::filename);
         },
         "changes", "Create failed for vanished/new.txt: " + DesktopError::missingItem("vanished").errorDescription()},
        {"create in an encrypted folder whose row the database lost", "", nullptr,
         [](FailureReportTest& t) {
             t.encryption_->showInLibrary(
                 RemoteItem{"e2ee:acct:vault", "root", "/Vault", "Vault", true, 0, Date(), "g1", std::nullopt});
             t.encryption_->setRequired(true);
             t.encryption_->failChangesWith(std::make_exception_ptr(E2EEError::history()));
             TemplateSpec spec;
             spec.filename = "new.txt";
             spec.parent = "e2ee:acct:vault";
             t.harness().create(makeTemplate(spec), fp::ItemField::filename | fp::ItemField::contents,
                                t.localFile("new.txt", kPlaintext));
         },
         "changes", "Create failed for /Vault/new.txt: " + E2EEError::history().errorDescription()},
        {"new contents", "uploadFile", std::make_exception_ptr(E2EEError::conflict()),
         [](FailureReportTest& t) {
             t.harness().modify(systemItem(fileItem("a", "docs", "/Docs/a.txt")), fp::ItemVersion{},
                                fp::ItemField::contents, t.localFile("a.txt", kPlaintext));
         },
         "changes", "Modify failed for /Docs/a.txt: " + E2EEError::conflict().errorDescription()},
        {"rename", "moveItem", std::make_exception_ptr(DesktopError::server(423, "locked")),
         [](FailureReportTest& t) {
             t.harness().modify(systemItem(fileItem("a", "docs", "/Docs/a.txt"), "b.txt"), fp::ItemVersion{},
                                fp::ItemField::filename, std::nullopt);
         },
         "changes", "Modify failed for /Docs/a.txt: " + DesktopError::server(423, "locked").errorDescription()},
        {"delete", "deleteItem", std::make_exception_ptr(DesktopError::notAuthenticated()),
         [](FailureReportTest& t) { t.harness().remove("a", fp::ItemVersion{}); }, "changes",
         "Delete failed for /Docs/a.txt: " + DesktopError::notAuthenticated().errorDescription()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        storeTree();
        if (!c.failing.empty()) server_->failAt(c.failing, 1, c.error);
        LogCapture log;
        c.call(*this);
        expectDrained();
        const std::vector<LogEntry> errors = atLevel(log, LogLevel::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].category, c.category);
        EXPECT_EQ(errors[0].message, c.line);
        for (const auto& entry : log.entries()) EXPECT_EQ(entry.message.find(kPlaintext), std::string::npos);
    }
}

TEST_F(FailureReportTest, ACancellationIsNoFailureAndTheSameFailureAskedAgainAtOnceIsReportedOnce) {
    storeTree();
    {
        // Stopped while it runs: a trace at info level, no error.
        server_->failAt("downloadFile", 1, std::make_exception_ptr(CancellationError()));
        LogCapture log;
        harness().fetchContents("a");
        expectDrained();
        EXPECT_TRUE(atLevel(log, LogLevel::error).empty());
        EXPECT_EQ(atLevel(log, LogLevel::info).size(), 1u);
    }
    // The host lists the folder again and asks once more: the same failure.
    const auto gone = std::make_exception_ptr(DesktopError::server(404, "File not found"));
    server_->failAt("downloadFile", 2, gone);
    server_->failAt("downloadFile", 3, gone);
    LogCapture log;
    harness().fetchContents("a");
    harness().fetchContents("a");
    expectDrained();
    EXPECT_EQ(atLevel(log, LogLevel::error).size(), 1u);
    EXPECT_EQ(log.matching("contents", "Download failed for /Docs/a.txt: Nimbuscrate request failed (404)").size(),
              2u);
    // Another failure of the same item is a report of its own.
    server_->failAt("downloadFile", 4, std::make_exception_ptr(DesktopError::server(410, "Gone for good")));
    harness().fetchContents("a");
    expectDrained();
    EXPECT_EQ(atLevel(log, LogLevel::error).size(), 2u);
}

// Data of the service that failed its checks is said to be that, naming what
// was refused, never only the passphrase text; each item and cause is
// reported once at error level: a lie of another record, or the same lie
// in another folder, is a report of its own.
TEST_F(FailureReportTest, RefusedServiceDataSaysWhatWasRefusedOncePerItemAndCause) {
    storeTree();
    const auto refused = [](const std::string& record) {
        return std::make_exception_ptr(E2EEError::invalid().withDetail("the file record of node \"" + record + "\""));
    };
    server_->failAt("listItems", 1, refused("n1"));
    server_->failAt("listItems", 2, refused("n1"));
    server_->failAt("listItems", 3, refused("n2"));
    server_->failAt("listItems", 4, refused("n2"));
    server_->failAt("listItems", 5, std::make_exception_ptr(E2EEError::invalid()));
    LogCapture log;
    for (const char* folder : {"docs", "docs", "docs", "photos", "docs"}) {
        harness().enumerateItems(folder);
        expectDrained();
    }
    std::vector<std::string> lines;
    for (const auto& entry : atLevel(log, LogLevel::error)) lines.push_back(entry.message);
    const std::string verification = "The service sent data that failed verification";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Enumeration failed for /Docs: " + verification + " (the file record of node \"n1\").",
                         "Enumeration failed for /Docs: " + verification + " (the file record of node \"n2\").",
                         "Enumeration failed for /Photos: " + verification + " (the file record of node \"n2\").",
                         "Enumeration failed for /Docs: " + verification + ".",
                     }));
    EXPECT_EQ(log.matching("enumeration", "(again)").size(), 1u);
    for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.message.find("passphrase"), std::string::npos) << entry.message;
    }
}

// Answers that are the host's to settle (it says what it did): a name
// already taken on the server, and the removal of an item that is gone
// already. The extension's line is at info level, and the answer tells which.
// Answers the host settles (a taken name, a removal done already, a version
// another device replaced) are logged below error level, each handed over as
// the error the host tells it by.
TEST_F(FailureReportTest, AnswersTheHostSettlesAreLoggedBelowErrorLevel) {
    struct Case {
        const char* name;
        std::string failing;  // the fake server's operation that fails
        std::exception_ptr error;
        std::function<std::optional<fp::Error>(FailureReportTest&)> call;
        long code;
        const char* line;
    };
    const Case cases[] = {
        {"taken name", "uploadFile", std::make_exception_ptr(DesktopError::server(412, "")),
         [](FailureReportTest& t) {
             TemplateSpec spec;
             spec.filename = "a.txt";
             spec.parent = "docs";
             const auto call = t.harness().create(makeTemplate(spec), fp::ItemField::filename | fp::ItemField::contents,
                                                  t.localFile("a.txt", kPlaintext));
             t.expectDrained();
             return call->count() == 1 ? std::get<3>(call->first()) : std::nullopt;
         },
         fp::FileProviderErrorCode::filenameCollision, "Create failed for /Docs/a.txt"},
        {"gone already", "deleteItem", std::make_exception_ptr(DesktopError::missingItem("a")),
         [](FailureReportTest& t) {
             const auto call = t.harness().remove("a", fp::ItemVersion{});
             t.expectDrained();
             return call->count() == 1 ? std::get<0>(call->first()) : std::nullopt;
         },
         fp::FileProviderErrorCode::noSuchItem, "Delete failed for /Docs/a.txt"},
        // Another device changed the item: the host keeps both versions.
        {"stale version", "deleteItem", std::make_exception_ptr(DesktopError::server(412, "")),
         [](FailureReportTest& t) {
             const auto call = t.harness().remove("a", fp::ItemVersion{});
             t.expectDrained();
             return call->count() == 1 ? std::get<0>(call->first()) : std::nullopt;
         },
         fp::FileProviderErrorCode::versionConflict, "Delete failed for /Docs/a.txt"},
        {"stale encrypted version", "deleteItem", std::make_exception_ptr(E2EEVersionConflict()),
         [](FailureReportTest& t) {
             const auto call = t.harness().remove("a", fp::ItemVersion{});
             t.expectDrained();
             return call->count() == 1 ? std::get<0>(call->first()) : std::nullopt;
         },
         fp::FileProviderErrorCode::versionConflict, "Delete failed for /Docs/a.txt"},
        // Any other conflict of the encryption client stays what it was.
        {"encrypted conflict", "deleteItem", std::make_exception_ptr(E2EEError::conflict()),
         [](FailureReportTest& t) {
             const auto call = t.harness().remove("a", fp::ItemVersion{});
             t.expectDrained();
             return call->count() == 1 ? std::get<0>(call->first()) : std::nullopt;
         },
         fp::FileProviderErrorCode::cannotSynchronize, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        storeTree();
        server_->failAt(c.failing, 1, c.error);
        LogCapture log;
        const std::optional<fp::Error> error = c.call(*this);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(fp::kFileProviderErrorDomain, c.code)) << error->code;
        if (!c.line) continue;  // not one the host settles
        EXPECT_TRUE(atLevel(log, LogLevel::error).empty());
        EXPECT_EQ(log.matching("changes", c.line).size(), 1u);
    }
}

}  // namespace
}  // namespace nimbuscrate::testing
