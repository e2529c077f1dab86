/*
 * Checks the extension's write entry points: create, modify and remove, plus the check it runs
 * before the host accepts a change. Each test drives one call through the harness and waits for it
 * with expectDrained. It then compares the server's call log, the stored mapping, the encryption
 * client's recorded changes, the parents signalled to the manager and the number of running
 * cleanups. The WriteTest helpers state what a success, a failure and a refused name must look
 * like, and the table tests run each row on a fresh fixture. Encrypted items go through the
 * encryption client instead of the server.
 */
#include <fstream>

#include "fileprovider/FileProviderItem.h"
#include "fileprovider/ItemNameRules.h"
#include "platform/core/UrlLoadingError.h"
#include "shared/encryption/E2EECrypto.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"
#include "tests/fileprovider/ExtensionTestSupport.h"

namespace nimbuscrate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Creates pass these fields, and a failed create must hand all of them back as still pending.
constexpr fp::ItemFields kCreateFields = fp::ItemField::filename | fp::ItemField::contents;
// These are the fields of a rename or move; the modify tables pass them and expect them back as
// pending on failure.
constexpr fp::ItemFields kChangedFields = fp::ItemField::filename | fp::ItemField::parentItemIdentifier;

// Names no item of the drive can have, refused by create and rename alike.
const std::string kRefusedNames[] = {
    "",
    ".",
    "..",
    "a/b",
    std::string("nul\0here", 8),
    "._resource",
    "0a1b2c3d-0000-4000-8000-00000000000a-0a1b2c3d-0000-4000-8000-00000000000b.nbenc",
    "0A1B2C3D-0000-4000-8000-00000000000A-0A1B2C3D-0000-4000-8000-00000000000B.NBENC",
    // What the service never takes, in a plain folder or an encrypted one.
    "tab\there",
    "line\nbreak",
    "ends with a newline\n",
    std::string("\x1f"),
    "back\\slash",
    "   ",
    "\t \n",
    "\xC2\xA0",        // a no-break space alone
    "bad \xC3\x28 utf8",  // malformed UTF-8
    "\xED\xA0\x80",      // an encoded surrogate
    std::string(1025, 'x'),
};

// Every helper starts with expectDrained, so it is called after the write it inspects has been
// started.
class WriteTest : public ExtensionTest {
protected:
    // A fresh fixture for the next case of a table.
    void fresh() {
        // A row then starts from the state a new test would, with no stored items, queued failures
        // or call logs left by the row before it.
        TearDown();
        SetUp();
    }

    // What a failed write must look like: one completion with the mapped
    // error and the fields still pending, no item, the progress untouched,
    // no parent signal and no cleanup.
    void expectFailedWrite(const std::shared_ptr<fp::testing::WriteCall>& call, fp::ItemFields fields,
                           const std::string& domain, long code) {
        expectDrained();
        // An ASSERT inside a helper ends only that helper, so callers that read first() check the
        // count again.
        ASSERT_EQ(call->count(), 1u);
        auto [item, pending, refetch, error] = call->first();
        EXPECT_FALSE(item);
        EXPECT_EQ(pending, fields);
        EXPECT_FALSE(refetch);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(domain, code)) << error->domain << " " << error->code << ": "
                                             << error->localizedDescription();
        // A failed write completes none of its progress, whereas a success completes all 100
        // units.
        EXPECT_EQ(call->progress->completedUnitCount(), 0);
        EXPECT_THAT(harness().manager().signalled(), IsEmpty());
        EXPECT_EQ(extension().runningCleanups(), 0u);
    }

    // A write refused for its name: not synchronisable (-2005, which the
    // system does not retry) with the rule's message, and nothing else done.
    void expectRefusedName(const std::shared_ptr<fp::testing::WriteCall>& call, fp::ItemFields fields,
                           const std::string& name) {
        expectFailedWrite(call, fields, fp::kFileProviderErrorDomain, -2005);
        // Without this guard, first() would be read from a call that has no completion or has
        // several.
        if (call->count() != 1u) return;
        auto error = std::get<3>(call->first());
        ASSERT_TRUE(error && error->userInfo);
        std::string rule;
        // The expected message comes from checkItemName itself. If the checker accepted the name,
        // rule stays empty and the EXPECT_FALSE below reports it.
        try {
            checkItemName(name);
        } catch (const InvalidItemNameError& refused) {
            rule = refused.what();
        }
        EXPECT_FALSE(rule.empty());
        EXPECT_EQ(error->userInfo->description, rule);
        // The refusal carries only the rule's message and no underlying error.
        EXPECT_FALSE(error->userInfo->underlying);
    }

    // The item of a successful write.
    fp::ItemPtr expectWritten(const std::shared_ptr<fp::testing::WriteCall>& call) {
        expectDrained();
        // The helper returns nullptr after recording the failure, so callers ASSERT_TRUE on the
        // item before using it.
        if (call->count() != 1u) {
            ADD_FAILURE() << "completions: " << call->count();
            return nullptr;
        }
        auto [item, pending, refetch, error] = call->first();
        EXPECT_FALSE(error) << error->localizedDescription();
        EXPECT_EQ(pending, 0u);
        EXPECT_FALSE(refetch);
        // A successful write completes all 100 units of its progress.
        EXPECT_EQ(call->progress->completedUnitCount(), 100);
        return item;
    }
};

using CreateTest = WriteTest;
using ModifyTest = WriteTest;
using DeleteTest = WriteTest;

// Only folder templates set a content type. fileTemplate leaves the spec's default, and both
// default the parent to the root container.
TemplateSpec folderTemplate(const std::string& name, const fp::ItemId& parent = fp::kRootContainer) {
    TemplateSpec spec;
    spec.filename = name;
    spec.parent = parent;
    spec.contentType = fp::ContentType::folder();
    return spec;
}

TemplateSpec fileTemplate(const std::string& name, const fp::ItemId& parent = fp::kRootContainer) {
    TemplateSpec spec;
    spec.filename = name;
    spec.parent = parent;
    return spec;
}

// ---- Create

TEST_F(CreateTest, AFolderInTheRootIsMadeFetchedStoredAndItsParentSignalled) {
    // A folder needs two server calls: createFolder, then fetchItem for the item's details.
    auto call = harness().create(makeTemplate(folderTemplate("New Folder")), kCreateFields);
    auto item = expectWritten(call);
    ASSERT_TRUE(item);
    EXPECT_THAT(server_->calls(), ElementsAre("createFolder /New Folder", "fetchItem /New Folder"));
    EXPECT_EQ(item->filename(), "New Folder");
    EXPECT_EQ(item->parentItemIdentifier(), fp::kRootContainer);
    EXPECT_TRUE(item->isFolder());
    auto stored = mapping_->item(item->itemIdentifier());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->parentID, "root");
    EXPECT_THAT(harness().manager().signalled(), ElementsAre(fp::kRootContainer));
    // No cleanup is scheduled for a folder, unlike the files below.
    EXPECT_EQ(extension().runningCleanups(), 0u);  // folders are never evicted
}

TEST_F(CreateTest, AnEmptyFileIsAnEmptyPutThenAFetchAndGetsACleanup) {
    store(folderItem("d1", "root", "/Docs"));
    auto call = harness().create(makeTemplate(fileTemplate("empty.txt", "d1")), kCreateFields);
    auto item = expectWritten(call);
    ASSERT_TRUE(item);
    // An empty file is made by a request of its own and then fetched. A file with contents needs
    // no fetch, because the upload's answer is enough.
    EXPECT_THAT(server_->calls(), ElementsAre("createEmptyFile /Docs/empty.txt", "fetchItem /Docs/empty.txt"));
    EXPECT_EQ(item->parentItemIdentifier(), "d1");
    EXPECT_THAT(harness().manager().signalled(), ElementsAre("d1"));
    // One cleanup is scheduled, so the new file's local copy is later evicted.
    EXPECT_EQ(extension().runningCleanups(), 1u);
}

TEST_F(CreateTest, AFileWithContentsIsUploadedAsNewWithItsModificationTime) {
    const Date modified = Date::fromUnixSeconds(1'650'000'000);
    TemplateSpec spec = fileTemplate("a.txt");
    spec.modified = std::optional<Date>(modified);
    auto call = harness().create(makeTemplate(spec), kCreateFields, localFile("a.txt"));
    auto item = expectWritten(call);
    ASSERT_TRUE(item);
    // The upload's answer describes the item: nothing more is asked.
    EXPECT_THAT(server_->calls(), ElementsAre("uploadFile /a.txt"));
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // New files are uploaded in createOnly mode, while the modify tests expect replace for an
    // upload over a stored item.
    EXPECT_EQ(uploads[0].mode, FileServer::UploadMode::createOnly);
    EXPECT_EQ(uploads[0].modified, modified);
    EXPECT_EQ(extension().runningCleanups(), 1u);
}

TEST_F(CreateTest, ATemplateWithoutAContentTypeIsAFile) {
    TemplateSpec spec = fileTemplate("untyped");
    // With the content type removed, the template is treated as a file: it gets an empty-file
    // create, not createFolder.
    spec.contentType.reset();
    expectWritten(harness().create(makeTemplate(spec), kCreateFields));
    EXPECT_THAT(server_->calls(), ElementsAre("createEmptyFile /untyped", "fetchItem /untyped"));
}

TEST_F(CreateTest, AFailureAtAnyStepEndsWithTheMappedErrorAndNothingAfterIt) {
    struct Case {
        const char* name;
        std::function<void(WriteTest&)> inject;
        fp::ItemId parent;
        std::vector<std::string> calls;
        std::string domain;
        long code;
        bool empty = false;  // an empty file, described by a request of its own
    };
    // The rows stop at successive steps. A missing parent and a failing policy check end before
    // any server call, and a failed upload ends after uploadFile. "fetch fails" uses an empty
    // file, because only that create is followed by fetchItem. "store fails" swaps in an
    // unavailable mapping, so the upload succeeds and only the stored row fails.
    const std::vector<Case> cases = {
        {"parent not stored", [](WriteTest&) {}, "gone", {}, fp::kFileProviderErrorDomain, -1005},
        {"policy check fails",
         [](WriteTest& t) { t.encryption_->failPolicyWith(std::make_exception_ptr(E2EEError::setup())); }, "d1", {},
         fp::kFileProviderErrorDomain, -2005},
        {"policy service unreachable",
         [](WriteTest& t) {
             t.encryption_->failPolicyWith(std::make_exception_ptr(DesktopError::encryptionPolicyUnavailable()));
         },
         "d1", {}, fp::kFileProviderErrorDomain, -1004},
        {"upload fails",
         [](WriteTest& t) {
             t.server_->failAt("uploadFile", 1, std::make_exception_ptr(DesktopError::server(507, "full")));
         },
         "d1", {"uploadFile /Docs/a.txt"}, fp::kFileProviderErrorDomain, -1004},
        {"fetch fails",
         [](WriteTest& t) {
             t.server_->failAt("fetchItem", 1, std::make_exception_ptr(DesktopError::invalidResponse()));
         },
         "d1", {"createEmptyFile /Docs/a.txt", "fetchItem /Docs/a.txt"}, fp::kCocoaErrorDomain, 4101, true},
        {"store fails", [](WriteTest& t) { t.mapping_ = MappingStore::unavailable(); }, fp::kRootContainer,
         {"uploadFile /a.txt"}, fp::kCocoaErrorDomain, 4101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        store(folderItem("d1", "root", "/Docs"));
        // Each row's inject runs after the Docs folder is stored, so it can replace the mapping or
        // queue server failures for the calls that follow.
        c.inject(*this);
        auto call = c.empty ? harness().create(makeTemplate(fileTemplate("a.txt", c.parent)), kCreateFields)
                            : harness().create(makeTemplate(fileTemplate("a.txt", c.parent)), kCreateFields,
                                               localFile("a.txt"));
        expectFailedWrite(call, kCreateFields, c.domain, c.code);
        // Comparing the whole call list shows nothing was asked after the failing step.
        EXPECT_EQ(server_->calls(), c.calls);
    }
}

TEST_F(CreateTest, AFolderOrEmptyFileWriteRefusedForAnotherReasonIsNoCollision) {
    struct Case {
        const char* name;
        TemplateSpec spec;
        std::string operation;
        std::exception_ptr failure;
        std::string domain;
        long code;
    };
    // Each row fails the only server call of a folder or empty-file create with a status that is
    // not treated as a name already taken. The outage and the timeout both map to -1004.
    const Case cases[] = {
        {"MKCOL in an outage", folderTemplate("New"), "createFolder",
         std::make_exception_ptr(DesktopError::server(503, "")), fp::kFileProviderErrorDomain, -1004},
        {"MKCOL refused with 400", folderTemplate("New"), "createFolder",
         std::make_exception_ptr(DesktopError::server(400, "Bad Request")), fp::kCocoaErrorDomain, 4101},
        // The folder it goes into is gone on the server (removed elsewhere).
        {"MKCOL refused with 409 (no parent on the server)", folderTemplate("New"), "createFolder",
         std::make_exception_ptr(DesktopError::server(409, "Conflict")), fp::kFileProviderErrorDomain, -1005},
        {"empty PUT refused with 409 (no parent on the server)", fileTemplate("New"), "createEmptyFile",
         std::make_exception_ptr(DesktopError::server(409, "Conflict")), fp::kFileProviderErrorDomain, -1005},
        {"empty PUT refused with 403", fileTemplate("New"), "createEmptyFile",
         std::make_exception_ptr(DesktopError::server(403, "Forbidden")), fp::kFileProviderErrorDomain, -2005},
        {"empty PUT timed out", fileTemplate("New"), "createEmptyFile",
         std::make_exception_ptr(UrlLoadingError(28, "The request timed out.")), fp::kFileProviderErrorDomain,
         -1004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        server_->failAt(c.operation, 1, c.failure);
        auto call = harness().create(makeTemplate(c.spec), kCreateFields);
        expectFailedWrite(call, kCreateFields, c.domain, c.code);
        EXPECT_THAT(server_->calls(), ElementsAre(c.operation + " /New"));  // no fetch after the failure
        auto error = std::get<3>(call->first());
        if (c.domain == fp::kCocoaErrorDomain) {
            // The server's own answer is carried, not turned into a collision.
            ASSERT_TRUE(error->userInfo);
            // The exception the server threw is passed on unchanged as the underlying error.
            EXPECT_EQ(error->userInfo->underlying, c.failure);
        }
    }
}

TEST_F(CreateTest, ANameTheServerAlreadyHoldsIsACollisionAndNothingIsOverwritten) {
    struct Case {
        const char* name;
        TemplateSpec spec;
        bool withContents;
        bool folderThere;
        std::string call;
    };
    // Each row finds an item already at /taken on the server. Whether it is a folder refused with
    // 405 or a file refused with 412, the result is one request, then a collision naming "taken",
    // with no fetch.
    const Case cases[] = {
        {"folder over a file (MKCOL refused with 405)", folderTemplate("taken"), false, false, "createFolder /taken"},
        {"empty file over a file (PUT refused with 412)", fileTemplate("taken"), false, false,
         "createEmptyFile /taken"},
        {"file over a file (PUT refused with 412)", fileTemplate("taken"), true, false, "uploadFile /taken"},
        {"file over a folder (PUT refused with 405)", fileTemplate("taken"), true, true, "uploadFile /taken"},
        {"empty file over a folder (PUT refused with 405)", fileTemplate("taken"), false, true,
         "createEmptyFile /taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        RemoteItem existing = c.folderThere ? folderItem("theirs", "root", "/taken") : fileItem("theirs", "root", "/taken");
        server_->putItem(existing);
        std::optional<std::filesystem::path> contents;
        // Only rows with contents write a local file, and that file must still exist after the
        // refusal.
        if (c.withContents) contents = localFile("taken", "mine");
        auto call = harness().create(makeTemplate(c.spec), kCreateFields, contents);
        expectFailedWrite(call, kCreateFields, fp::kFileProviderErrorDomain, -1001);
        EXPECT_THAT(std::get<3>(call->first())->localizedDescription(), HasSubstr("\"taken\" already exists"));
        EXPECT_THAT(server_->calls(), ElementsAre(c.call));  // no fetch after the refusal
        // The upload log stays empty: the refused upload left nothing on the server.
        EXPECT_TRUE(server_->uploads().empty());
        if (contents) {
            EXPECT_TRUE(std::filesystem::exists(*contents));  // the local copy stays
        }
        // The server's existing item is not stored either, so the refusal leaves the mapping as it
        // was.
        EXPECT_FALSE(mapping_->item("theirs"));
    }
}

TEST_F(CreateTest, NamesTheDriveCannotHoldAreRefusedBeforeAnyRequest) {
    for (const auto& name : kRefusedNames) {
        SCOPED_TRACE(name);
        fresh();
        // Each name is tried as a file and as a folder. The checks below show that no server call
        // and no encryption policy query came before the refusal.
        for (const auto& spec : {fileTemplate(name), folderTemplate(name)}) {
            auto call = harness().create(makeTemplate(spec), kCreateFields);
            expectRefusedName(call, kCreateFields, name);
        }
        EXPECT_THAT(server_->calls(), IsEmpty());
        EXPECT_EQ(encryption_->log().count("isEncryptionRequired"), 0u);
    }
}

// The host asks before it accepts a change: a name the service never takes
// is an invalid file name (the host answers EINVAL), asked before anything
// about the parent, which the extension may not know yet (its create is not
// sent); a stored item renamed into such a folder is asked about too.
TEST_F(CreateTest, TheQuestionBeforeAChangeRefusesABadNameAsAnInvalidFileNameWhereverTheParentIs) {
    const RemoteItem stored = fileItem("f1", "root", "/a.txt");
    // Each bad name is asked about under the root and under a parent with no stored item, both for
    // a create and for a rename of the stored f1.
    for (const fp::ItemId& parent : {fp::ItemId(fp::kRootContainer), fp::ItemId("not made yet")}) {
        for (const auto& name : {std::string("tab\there"), std::string("back\\slash"), std::string("  ")}) {
            SCOPED_TRACE(parent + " / " + name);
            fresh();
            store(stored);
            fp::ProposedChange create;
            create.kind = fp::ProposedChange::Kind::create;
            create.item = makeTemplate(fileTemplate(name, parent));
            fp::ProposedChange rename;
            rename.kind = fp::ProposedChange::Kind::modify;
            rename.item = systemItem(stored, name, parent);
            rename.fields = fp::ItemField::filename | fp::ItemField::parentItemIdentifier;
            for (const auto* change : {&create, &rename}) {
                // refusalOf answers before the change is accepted; an empty optional means there
                // is nothing to refuse.
                const auto refused = extension().refusalOf(*change, {});
                ASSERT_TRUE(refused);
                EXPECT_TRUE(refused->is(fp::kCocoaErrorDomain, fp::CocoaErrorCode::fileWriteInvalidFileName))
                    << refused->domain << " " << refused->code;
                // The refusal's text equals E2EECrypto::nameProblem for the same name, which must
                // return a message for each of these names since it is dereferenced.
                EXPECT_EQ(refused->localizedDescription(), *E2EECrypto::nameProblem(name));
            }
            EXPECT_THAT(server_->calls(), IsEmpty());
        }
    }
    // A good name in a folder not made yet: nothing to refuse.
    fp::ProposedChange create;
    create.kind = fp::ProposedChange::Kind::create;
    create.item = makeTemplate(fileTemplate("fine.txt", "not made yet"));
    EXPECT_FALSE(extension().refusalOf(create, {}));
}

TEST_F(CreateTest, OrdinaryNamesPassTheNameCheck) {
    // These pass although the refused list holds ".." and a no-break space alone. Dots, leading or
    // trailing spaces and a no-break space between letters are all accepted.
    for (const char* name : {"a", "...", ".hidden", "a.b.c", "caf\u00e9 \u2603", "x._y", "a..b", " leading", "trailing ",
                             "a\u00a0b", "\xF0\x9F\x98\x80"}) {
        EXPECT_NO_THROW(checkItemName(name)) << name;
    }
}

TEST_F(CreateTest, WhenEncryptionIsRequiredTheItemIsCreatedThroughTheEncryptionClientAsOneCountedUpload) {
    store(folderItem("d1", "root", "/Docs"));
    encryption_->setRequired(true);
    const Date modified = Date::fromUnixSeconds(1'650'000'000);
    TemplateSpec spec = fileTemplate("secret.txt", "d1");
    spec.modified = std::optional<Date>(modified);
    auto contents = localFile("secret.txt");
    auto item = expectWritten(harness().create(makeTemplate(spec), kCreateFields, contents));
    ASSERT_TRUE(item);
    // The identifier comes from the encryption client's answer; the server receives no call.
    EXPECT_EQ(item->itemIdentifier(), "e2ee:acct:secret.txt");
    auto changes = encryption_->changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].parentID, "d1");  // the client decides whether a plain parent is acceptable
    EXPECT_FALSE(changes[0].isDirectory);
    EXPECT_EQ(changes[0].contents, contents);
    EXPECT_EQ(changes[0].modified, modified);
    // One upload is counted while the client makes the change. activeOperations at zero afterwards
    // shows the count was released when the change ended.
    EXPECT_EQ(changes[0].uploadsInFlight, 1u);
    EXPECT_EQ(uploads_->activeOperations(), 0u);
    EXPECT_THAT(server_->calls(), IsEmpty());
    // The parent is signalled and a cleanup scheduled, just as for a plain create.
    EXPECT_THAT(harness().manager().signalled(), ElementsAre("d1"));
    EXPECT_EQ(extension().runningCleanups(), 1u);
}

TEST_F(CreateTest, AFailedEncryptedCreateStillFinishesItsUpload) {
    encryption_->setRequired(true);
    encryption_->failChangesWith(std::make_exception_ptr(E2EEError::locked()));
    auto call = harness().create(makeTemplate(folderTemplate("Vault")), kCreateFields);
    // A locked library maps to -1000, and the upload count was still taken for the attempt and
    // released after the failure.
    expectFailedWrite(call, kCreateFields, fp::kFileProviderErrorDomain, -1000);
    EXPECT_EQ(encryption_->changes().at(0).uploadsInFlight, 1u);
    EXPECT_EQ(uploads_->activeOperations(), 0u);
}

TEST_F(CreateTest, APlainItemIsNeverCreatedInsideAnEncryptedFolder) {
    RemoteItem vault = folderItem("e2ee:acct:vault", "root", "/Vault");
    store(vault);
    auto call = harness().create(makeTemplate(fileTemplate("a.txt", vault.id)), kCreateFields, localFile("a.txt"));
    // The vault is stored as an encrypted folder, so a plain create into it is refused with -2005
    // before any server call.
    expectFailedWrite(call, kCreateFields, fp::kFileProviderErrorDomain, -2005);
    EXPECT_THAT(server_->calls(), IsEmpty());
}

TEST_F(CreateTest, TheModificationTimeComesFromTheTemplateThenTheFileThenTheCreationDate) {
    const Date templateDate = Date::fromUnixSeconds(1'500'000'000);
    const Date creation = Date::fromUnixSeconds(1'400'000'000);
    const Date fileDate = Date::fromUnixSeconds(1'300'000'000);
    auto contents = localFile("dated.txt");
    // The file's write time is set to 1'300'000'000 seconds, apart from both template dates, so
    // each row shows which source won.
    std::filesystem::last_write_time(
        contents, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'300'000'000))));
    struct Case {
        const char* name;
        // fp::Provided tells a field the template leaves out (std::nullopt) from one it provides
        // without a value (an empty std::optional<Date>).
        fp::Provided<Date> modified;
        fp::Provided<Date> created;
        bool withContents;
        std::optional<Date> expected;
    };
    // The template's date wins when present, and a template date provided empty sends none even
    // with a file. Without a template date, the file's time is used. Without contents, the
    // creation date is used, and it too can be provided empty.
    const Case cases[] = {
        {"template date", std::optional<Date>(templateDate), std::optional<Date>(creation), true, templateDate},
        {"template date provided empty", std::optional<Date>(), std::optional<Date>(creation), true, std::nullopt},
        {"file date", std::nullopt, std::optional<Date>(creation), true, fileDate},
        {"creation date", std::nullopt, std::optional<Date>(creation), false, creation},
        {"creation date provided empty", std::nullopt, std::optional<Date>(), false, std::nullopt},
        {"nothing", std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemplateSpec spec;
        spec.modified = c.modified;
        spec.created = c.created;
        // templateAttributes is called directly, so these rows check the choice of date without
        // any upload.
        auto result = FileProviderExtension::templateAttributes(
            *makeTemplate(spec), c.withContents ? std::optional(contents) : std::nullopt);
        EXPECT_EQ(result, c.expected);
    }
}

TEST_F(CreateTest, AnEmptyTemplateDateSendsNoModificationTimeEvenWhenTheFileHasOne) {
    TemplateSpec spec = fileTemplate("a.txt");
    spec.modified = std::optional<Date>();
    expectWritten(harness().create(makeTemplate(spec), kCreateFields, localFile("a.txt")));
    ASSERT_EQ(server_->uploads().size(), 1u);
    // The upload goes out with no modification time, although the local file has one.
    EXPECT_FALSE(server_->uploads()[0].modified.has_value());
}

// ---- Modify

TEST_F(ModifyTest, NothingChangedCompletesWithTheStoredItemWithoutARequestAndSignalsTheParentTwice) {
    RemoteItem stored = fileItem("f1", "d1", "/Docs/a.txt");
    store(folderItem("d1", "root", "/Docs"));
    store(stored);
    // A field set of 0 means nothing changed.
    auto item = expectWritten(harness().modify(systemItem(stored), fileProviderItemVersion(stored), 0));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemVersion(), fileProviderItemVersion(stored));
    EXPECT_THAT(server_->calls(), IsEmpty());
    EXPECT_THAT(harness().manager().signalled(), ElementsAre("d1", "d1"));
    // No contents were written, so no cleanup is scheduled.
    EXPECT_EQ(extension().runningCleanups(), 0u);
}

TEST_F(ModifyTest, NewContentsAloneAreUploadedToTheStoredPath) {
    RemoteItem stored = fileItem("f1", "root", "/a.txt");
    store(stored);
    server_->putItem(stored);
    auto item = expectWritten(
        harness().modify(systemItem(stored), fileProviderItemVersion(stored), fp::ItemField::contents,
                         localFile("a.txt", "new contents")));
    EXPECT_THAT(server_->calls(), ElementsAre("uploadFile /a.txt"));
    // An upload over a stored file uses replace mode, not createOnly.
    EXPECT_EQ(server_->uploads().at(0).mode, FileServer::UploadMode::replace);
    EXPECT_EQ(extension().runningCleanups(), 1u);
    // For new contents alone, the unchanged parent is signalled twice, as for a modify with
    // nothing changed.
    EXPECT_THAT(harness().manager().signalled(), ElementsAre(fp::kRootContainer, fp::kRootContainer));
}

TEST_F(ModifyTest, ARenameWithNewContentsMovesFirstThenUploadsToTheNewPath) {
    RemoteItem stored = fileItem("f1", "root", "/a.txt");
    store(stored);
    server_->putItem(stored);
    auto item = expectWritten(harness().modify(systemItem(stored, "b.txt"), fileProviderItemVersion(stored),
                                               kChangedFields, localFile("b.txt")));
    ASSERT_TRUE(item);
    // The move runs before the upload, so the upload targets the new path /b.txt.
    EXPECT_THAT(server_->calls(), ElementsAre("moveItem /a.txt -> /b.txt", "uploadFile /b.txt"));
    // The upload's result is handed back (its etag is the newest).
    EXPECT_EQ(item->filename(), "b.txt");
    // The item handed back is the upload's answer, with etag-2, newer than what the move produced.
    EXPECT_EQ(static_cast<const FileProviderItem&>(*item).remote().etag, "etag-2");
    EXPECT_EQ(extension().runningCleanups(), 1u);
}

TEST_F(ModifyTest, AChangeOfLetterCaseIsARename) {
    RemoteItem stored = fileItem("f1", "root", "/Report.txt");
    store(stored);
    server_->putItem(stored);
    expectWritten(harness().modify(systemItem(stored, "report.txt"), fileProviderItemVersion(stored), kChangedFields));
    // A rename that changes only letter case is still sent as a move.
    EXPECT_THAT(server_->calls(), ElementsAre("moveItem /Report.txt -> /report.txt"));
    EXPECT_EQ(extension().runningCleanups(), 0u);
}

TEST_F(ModifyTest, AMoveSignalsTheOldParentThenTheNewOne) {
    store(folderItem("d1", "root", "/A"));
    store(folderItem("d2", "root", "/B"));
    RemoteItem stored = fileItem("f1", "d1", "/A/x.txt");
    store(stored);
    server_->putItem(stored);
    auto item = expectWritten(
        harness().modify(systemItem(stored, std::nullopt, "d2"), fileProviderItemVersion(stored), kChangedFields));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->parentItemIdentifier(), "d2");
    EXPECT_THAT(server_->calls(), ElementsAre("moveItem /A/x.txt -> /B/x.txt"));
    // The old parent d1 is signalled first, then the new parent d2.
    EXPECT_THAT(harness().manager().signalled(), ElementsAre("d1", "d2"));
}

TEST_F(ModifyTest, AFailureAtAnyStepEndsWithTheMappedErrorAndNothingAfterIt) {
    struct Case {
        const char* name;
        std::function<void(WriteTest&)> inject;
        std::string identifier;
        std::optional<std::string> newName;
        std::optional<fp::ItemId> newParent;
        std::vector<std::string> calls;
        std::string domain;
        long code;
    };
    // The first three rows fail on local lookups and make no request. "move refused" finds another
    // item at /b.txt and reads it back to report a collision. The last row puts etag-theirs on the
    // server, so the upload is turned down and the fetch after it reports a version conflict.
    const std::vector<Case> cases = {
        {"stored item gone", [](WriteTest&) {}, "gone", "b.txt", std::nullopt, {}, fp::kFileProviderErrorDomain,
         -1005},
        {"new parent not stored", [](WriteTest&) {}, "f1", std::nullopt, "gone-folder", {},
         fp::kFileProviderErrorDomain, -1005},
        {"new parent is a file", [](WriteTest& t) { t.store(fileItem("f2", "root", "/other.txt")); }, "f1",
         std::nullopt, "f2", {}, fp::kFileProviderErrorDomain, -1005},
        // The folder it goes into was removed on another device: the new
        // parent is the item missing (the host then makes it again).
        {"new parent gone on the server (MOVE refused with 409)",
         [](WriteTest& t) {
             t.store(folderItem("d9", "root", "/Gone"));
             t.server_->failAt("moveItem", 1, std::make_exception_ptr(DesktopError::server(409, "Conflict")));
         },
         "f1", std::nullopt, "d9", {"moveItem /a.txt -> /Gone/a.txt"}, fp::kFileProviderErrorDomain, -1005},
        // A move with new contents is conditional too: its 412 is told
        // apart from a stale version by a look at the new place.
        {"move refused (target exists)",
         [](WriteTest& t) { t.server_->putItem(fileItem("other", "root", "/b.txt")); }, "f1", "b.txt", std::nullopt,
         {"moveItem /a.txt -> /b.txt", "fetchItem /b.txt"}, fp::kFileProviderErrorDomain, -1001},
        {"upload after the move fails",
         [](WriteTest& t) {
             t.server_->failAt("uploadFile", 1, std::make_exception_ptr(DesktopError::server(503, "")));
         },
         "f1", "b.txt", std::nullopt, {"moveItem /a.txt -> /b.txt", "uploadFile /b.txt"},
         fp::kFileProviderErrorDomain, -1004},
        {"upload in place fails",
         [](WriteTest& t) {
             t.server_->failAt("uploadFile", 1, std::make_exception_ptr(DesktopError::notAuthenticated()));
         },
         "f1", std::nullopt, std::nullopt, {"uploadFile /a.txt"}, fp::kFileProviderErrorDomain, -1000},
        // Another device saved the file since the version the system holds.
        {"upload in place over another version",
         [](WriteTest& t) {
             RemoteItem theirs = fileItem("f1", "root", "/a.txt");
             theirs.etag = "etag-theirs";
             t.server_->putItem(theirs);
         },
         "f1", std::nullopt, std::nullopt, {"uploadFile /a.txt", "fetchItem /a.txt"}, fp::kFileProviderErrorDomain,
         fp::FileProviderErrorCode::versionConflict},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        RemoteItem stored = fileItem("f1", "root", "/a.txt");
        store(stored);
        server_->putItem(stored);
        c.inject(*this);
        // asSeen carries the row's identifier, so "gone" names an item never stored while the base
        // version still comes from f1.
        RemoteItem asSeen = stored;
        asSeen.id = c.identifier;
        // Every row supplies contents, so a rename in these rows is a move followed by an upload.
        auto call = harness().modify(systemItem(asSeen, c.newName, c.newParent), fileProviderItemVersion(stored),
                                     kChangedFields, localFile("a.txt"));
        expectFailedWrite(call, kChangedFields, c.domain, c.code);
        EXPECT_EQ(server_->calls(), c.calls);
    }
}

TEST_F(ModifyTest, RenamesToNamesTheDriveCannotHoldAreRefusedBeforeAnyRequest) {
    const RemoteItem plain = fileItem("f1", "root", "/a.txt");
    const RemoteItem encrypted = fileItem("e2ee:acct:n1", "root", "/secret.txt");
    for (const auto& name : kRefusedNames) {
        SCOPED_TRACE(name);
        fresh();
        store(plain);
        store(encrypted);
        server_->putItem(plain);
        // Renames of a plain and of an encrypted item are refused alike, before either the server
        // or the encryption client sees them.
        for (const auto& stored : {plain, encrypted}) {
            auto call = harness().modify(systemItem(stored, name), fileProviderItemVersion(stored), kChangedFields);
            expectRefusedName(call, kChangedFields, name);
        }
        EXPECT_THAT(server_->calls(), IsEmpty());
        EXPECT_TRUE(encryption_->changes().empty());
    }
}

TEST_F(ModifyTest, AFailedEncryptedModifyStillFinishesItsUpload) {
    RemoteItem stored = fileItem("e2ee:acct:n1", "root", "/secret.txt");
    store(stored);
    encryption_->showInLibrary(stored);
    encryption_->failChangesWith(std::make_exception_ptr(E2EEError::conflict()));
    auto call = harness().modify(systemItem(stored, "renamed.txt"), fileProviderItemVersion(stored), kChangedFields,
                                 localFile("renamed.txt"));
    // A conflict while the library shows the item unchanged is treated as a failure of the moment:
    // connectionReplyInvalid in the Cocoa domain.
    expectFailedWrite(call, kChangedFields, fp::kCocoaErrorDomain, fp::CocoaErrorCode::connectionReplyInvalid);
    EXPECT_EQ(encryption_->changes().at(0).uploadsInFlight, 1u);
    EXPECT_EQ(uploads_->activeOperations(), 0u);
    EXPECT_THAT(server_->calls(), IsEmpty());
}

// The encryption client refuses an encrypted change as a conflict (not as a
// version conflict) for a name in use, a folder moved below the item or a
// file changed while it was sealed: the extension answers with what the
// host settles where the item or its folder changed elsewhere, and a
// refusal of this device's own as a failure of the moment (tried again).
TEST_F(ModifyTest, AnEncryptedChangeRefusedAsAConflictIsAnsweredAsWhatChangedElsewhere) {
    const RemoteItem stored = fileItem("e2ee:acct:n1", "root", "/secret.txt");
    RemoteItem newer = stored;
    newer.etag = "etag-newer";
    RemoteItem movedElsewhere = stored;
    movedElsewhere.parentID = "e2ee:acct:d1";
    movedElsewhere.path = "/Other/secret.txt";
    const RemoteItem holder = fileItem("e2ee:acct:n2", "root", "/taken.txt");
    struct Case {
        const char* name;
        std::optional<std::string> newName;  // a rename, or new contents alone
        std::optional<RemoteItem> inLibrary;  // the service's, read again only on request
        std::vector<RemoteItem> listed;         // the root's listing
        long code;                              // in the file provider's domain, or the general failure
    };
    // A rename onto taken.txt or TAKEN.txt collides with the listed holder, so letter case is
    // ignored. An item newer or moved in the library is a version conflict, and one gone from it
    // is noSuchItem. An unchanged item with no clash gives the general failure.
    const Case cases[] = {
        {"a rename onto a name an item is listed under", "taken.txt", stored, {holder}, fp::FileProviderErrorCode::filenameCollision},
        {"a rename onto a name listed in other letter case", "TAKEN.txt", stored, {holder}, fp::FileProviderErrorCode::filenameCollision},
        {"a rename of an item changed elsewhere", "free.txt", newer, {holder}, fp::FileProviderErrorCode::versionConflict},
        {"a rename of an item removed elsewhere", "free.txt", std::nullopt, {holder}, fp::FileProviderErrorCode::noSuchItem},
        {"a rename of an item as this device saw it", "free.txt", stored, {holder}, fp::CocoaErrorCode::connectionReplyInvalid},
        {"new contents of an item changed elsewhere", std::nullopt, newer, {}, fp::FileProviderErrorCode::versionConflict},
        {"new contents of an item moved elsewhere", std::nullopt, movedElsewhere, {}, fp::FileProviderErrorCode::versionConflict},
        {"new contents of an item removed elsewhere", std::nullopt, std::nullopt, {}, fp::FileProviderErrorCode::noSuchItem},
        {"new contents of an item as this device saw it", std::nullopt, stored, {}, fp::CocoaErrorCode::connectionReplyInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        store(stored);
        // The snapshot at hand still shows the item as this device saw it.
        encryption_->showInLibrary(stored);
        // This sets what a fresh read of the library returns for the item, with std::nullopt
        // meaning removed. The snapshot set above stays as this device saw it.
        encryption_->changeElsewhere(stored.id, c.inLibrary);
        encryption_->listInFolder("root", c.listed);
        encryption_->failChangesWith(std::make_exception_ptr(E2EEError::conflict()));
        // A rename sends the name and parent fields, while new contents alone send only contents.
        const fp::ItemFields fields = c.newName ? kChangedFields : fp::ItemFields(fp::ItemField::contents);
        auto call = harness().modify(systemItem(stored, c.newName), fileProviderItemVersion(stored), fields,
                                     localFile("secret.txt"));
        // Only the general failure is in the Cocoa domain; every other expected code is in the
        // file provider's domain.
        const bool general = c.code == fp::CocoaErrorCode::connectionReplyInvalid;
        expectFailedWrite(call, fields, general ? fp::kCocoaErrorDomain : fp::kFileProviderErrorDomain, c.code);
        // The upload count is released on every one of these paths.
        EXPECT_EQ(uploads_->activeOperations(), 0u);
    }
}

// A folder moved here into a folder that another device moved below it:
// the move can never be made, and the folder follows the server.
TEST_F(ModifyTest, AnEncryptedFolderMovedIntoAFolderMovedBelowItElsewhereIsAVersionConflict) {
    const RemoteItem top = folderItem("e2ee:acct:top", "root", "/Top");
    const RemoteItem other = folderItem("e2ee:acct:other", "root", "/Other");
    RemoteItem otherBelowTop = other;
    otherBelowTop.parentID = top.id;
    otherBelowTop.path = "/Top/Other";
    // top is moved into other. In the first pass, other was moved below top elsewhere, so the move
    // would put a folder inside itself. In the second pass, other stays beside top and the
    // conflict is a general failure.
    for (const bool movedBelow : {true, false}) {
        SCOPED_TRACE(movedBelow ? "moved below it elsewhere" : "beside it");
        fresh();
        store(top);
        store(other);
        encryption_->showInLibrary(top);
        encryption_->showInLibrary(other);
        if (movedBelow) encryption_->changeElsewhere(other.id, otherBelowTop);
        encryption_->failChangesWith(std::make_exception_ptr(E2EEError::conflict()));
        auto call = harness().modify(systemItem(top, std::nullopt, other.id), fileProviderItemVersion(top), kChangedFields);
        if (movedBelow) {
            expectFailedWrite(call, kChangedFields, fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::versionConflict);
        } else {
            expectFailedWrite(call, kChangedFields, fp::kCocoaErrorDomain, fp::CocoaErrorCode::connectionReplyInvalid);
        }
    }
}

TEST_F(ModifyTest, AnEncryptedItemGoesToTheEncryptionClientWithWhetherTheBaseVersionMatches) {
    RemoteItem stored = fileItem("e2ee:acct:n1", "root", "/secret.txt");
    store(stored);
    struct Case {
        const char* name;
        fp::ItemVersion base;
        bool matches;
    };
    // The second row changes only the content part of the version and still succeeds. The client
    // is told that the base version does not match; the extension does not refuse the change.
    const Case cases[] = {
        {"same version", fileProviderItemVersion(stored), true},
        {"older version", fp::ItemVersion{bytesOf("old"), fileProviderItemVersion(stored).metadata}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = expectWritten(harness().modify(systemItem(stored, "renamed.txt"), c.base, kChangedFields));
        ASSERT_TRUE(item);
        EXPECT_EQ(item->filename(), "renamed.txt");
        // back() reads this row's change, since the fixture is not reset between rows.
        auto change = encryption_->changes().back();
        EXPECT_EQ(change.operation, "modify");
        EXPECT_EQ(change.baseVersionMatches, c.matches);
        EXPECT_EQ(change.uploadsInFlight, 1u);  // a pure rename is counted too
    }
    EXPECT_EQ(uploads_->activeOperations(), 0u);
    EXPECT_THAT(server_->calls(), IsEmpty());
}

// ---- Delete

TEST_F(DeleteTest, APlainItemIsDeletedWhateverTheBaseVersionAndItsParentSignalled) {
    store(folderItem("d1", "root", "/Docs"));
    RemoteItem stored = fileItem("f1", "d1", "/Docs/a.txt");
    store(stored);
    server_->putItem(stored);
    // The base version matches nothing stored, yet a plain item is deleted anyway.
    auto call = harness().remove("f1", fp::ItemVersion{bytesOf("stale"), bytesOf("stale")});
    expectDrained();
    EXPECT_FALSE(std::get<0>(call->first()));
    // A delete counts as one unit.
    EXPECT_EQ(call->progress->totalUnitCount(), 1);
    EXPECT_EQ(call->progress->completedUnitCount(), 1);
    EXPECT_THAT(server_->calls(), ElementsAre("deleteItem f1"));
    EXPECT_THAT(harness().manager().signalled(), ElementsAre("d1"));
}

TEST_F(DeleteTest, FailuresEndWithTheMappedErrorWithoutASignal) {
    RemoteItem encrypted = fileItem("e2ee:acct:n1", "root", "/secret.txt");
    RemoteItem plain = fileItem("f1", "root", "/a.txt");
    struct Case {
        const char* name;
        fp::ItemId identifier;
        fp::ItemVersion base;
        bool deleteFails;
        std::vector<std::string> calls;
        std::string domain;
        long code;
    };
    // An unstored item and an encrypted item at an older version both end without a request. Only
    // the plain item reaches deleteItem, which is refused with 503.
    const Case cases[] = {
        {"not stored", "gone", {}, false, {}, fp::kFileProviderErrorDomain, -1005},
        {"encrypted item changed since the system saw it", encrypted.id,
         fp::ItemVersion{bytesOf("old"), bytesOf("old")}, false, {}, fp::kFileProviderErrorDomain,
         fp::FileProviderErrorCode::versionConflict},
        {"server refuses", plain.id, {}, true, {"deleteItem f1"}, fp::kFileProviderErrorDomain, -1004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        store(encrypted);
        store(plain);
        if (c.deleteFails) {
            server_->failAt("deleteItem", 1, std::make_exception_ptr(DesktopError::server(503, "")));
        }
        auto call = harness().remove(c.identifier, c.base);
        expectDrained();
        auto error = std::get<0>(call->first());
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(c.domain, c.code)) << error->code;
        // A failed delete completes no unit.
        EXPECT_EQ(call->progress->completedUnitCount(), 0);
        EXPECT_EQ(server_->calls(), c.calls);
        EXPECT_THAT(harness().manager().signalled(), IsEmpty());
    }
}

TEST_F(DeleteTest, AnEncryptedItemInTheVersionTheSystemSawIsDeleted) {
    RemoteItem encrypted = fileItem("e2ee:acct:n1", "root", "/secret.txt");
    store(encrypted);
    server_->putItem(encrypted);
    // The base equals the stored version, so the encrypted item is deleted through the server and
    // its parent, the root, is signalled.
    auto call = harness().remove(encrypted.id, fileProviderItemVersion(encrypted));
    expectDrained();
    EXPECT_FALSE(std::get<0>(call->first()));
    EXPECT_THAT(server_->calls(), ElementsAre("deleteItem e2ee:acct:n1"));
    EXPECT_THAT(harness().manager().signalled(), ElementsAre(fp::kRootContainer));
}

}  // namespace
}  // namespace nimbuscrate::testing

namespace nimbuscrate::testing {
namespace {

// The system cancels a running request through its progress: the transfer
// under way stops, and the entry answers once, as cancelled.
TEST_F(WriteTest, CancellingTheProgressStopsTheTransferOfEveryEntry) {
    // Each entry gives back its progress to cancel and a way to read its error. The error's
    // position in the completion differs by entry.
    struct Started {
        fp::ProgressPtr progress;
        std::function<std::optional<fp::Error>()> error;
    };
    struct Case {
        std::string entry;
        std::string held;  // the server call that is held open
        std::function<Started(WriteTest&)> start;
    };
    // Each entry is held at its own server call: downloadFile, uploadFile for create and modify,
    // and deleteItem.
    const std::vector<Case> cases = {
        {"fetchContents", "downloadFile",
         [](WriteTest& test) {
             auto call = test.harness().fetchContents("f1");
             return Started{call->progress, [call] { return std::get<2>(call->first()); }};
         }},
        {"create", "uploadFile",
         [](WriteTest& test) {
             auto call = test.harness().create(makeTemplate(fileTemplate("new.txt")), kCreateFields,
                                               test.localFile("new.txt"));
             return Started{call->progress, [call] { return std::get<3>(call->first()); }};
         }},
        {"modify", "uploadFile",
         [](WriteTest& test) {
             auto stored = fileItem("f1", "root", "/a.txt");
             auto call = test.harness().modify(systemItem(stored), fileProviderItemVersion(stored),
                                               fp::ItemField::contents, test.localFile("a.txt", "changed"));
             return Started{call->progress, [call] { return std::get<3>(call->first()); }};
         }},
        {"remove", "deleteItem",
         [](WriteTest& test) {
             auto stored = fileItem("f1", "root", "/a.txt");
             auto call = test.harness().remove("f1", fileProviderItemVersion(stored));
             return Started{call->progress, [call] { return std::get<0>(call->first()); }};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        fresh();
        store(fileItem("f1", "root", "/a.txt"));
        server_->putItem(fileItem("f1", "root", "/a.txt"));
        auto gate = std::make_shared<fp::testing::Gate>();
        server_->holdAt(c.held, gate);
        auto started = c.start(*this);
        // One arrival means the call is held at the server, so the cancellation hits a transfer
        // that is under way.
        ASSERT_TRUE(gate->waitForArrivals(1));
        started.progress->cancel();
        expectDrained();  // the held call ended without the gate opening
        auto error = started.error();
        ASSERT_TRUE(error);
        // Every cancelled entry answers in the Cocoa domain with code 3072, as the cancelled
        // thumbnails do.
        EXPECT_TRUE(error->is(fp::kCocoaErrorDomain, 3072)) << error->domain << " " << error->code;
        EXPECT_EQ(gate->waiting(), 0u);
    }
}

}  // namespace
}  // namespace nimbuscrate::testing
