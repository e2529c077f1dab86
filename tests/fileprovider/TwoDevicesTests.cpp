// One account used from two computers at once, through the real extension
// on each against the local service: a change based on a version another
// device replaced is refused as a version conflict (nothing of the other
// device's is lost), a folder never goes with items its remover never
// listed, two items of one name are both shown alike everywhere, and a
// refresh reads the library again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>

#include "shared/encryption/E2EECrypto.h"
#include "shared/session/ClashingNames.h"
#include "tests/support/TwoDevicesFixture.h"

namespace nimbuscrate::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string describe(const std::optional<fp::Error>& error) {
    return error ? error->localizedDescription() + " (" + std::to_string(error->code) + ")" : "no error";
}

// A change made on B after A changed the same item: refused, and the
// service keeps A's version.
struct StaleChange {
    const char* name;
    std::function<std::optional<fp::Error>(Device&, const fp::ItemPtr&)> change;
};

const std::vector<StaleChange> kStaleChanges = {
    {"save", [](Device& device, const fp::ItemPtr& seen) { return device.save(seen, "B's bytes").error; }},
    {"remove", [](Device& device, const fp::ItemPtr& seen) { return device.remove(seen); }},
};

class TwoDevicesPlainTest : public TwoDevicesFixture {
protected:
    TwoDevicesPlainTest() : TwoDevicesFixture(Mode::plain) {}
};

// What another device removed: an edit of it and a create into it answer
// the item missing (the host then makes them again where the user sees
// them), never a failure that stays.
void expectChangesOfRemovedItemsAnswerMissing(Device& a, Device& b) {
    ASSERT_FALSE(a.create("edited.txt", fp::kRootContainer, "first").error);
    ASSERT_FALSE(a.createFolder("d").error);
    const fp::ItemPtr fileOnB = b.named("edited.txt");
    const fp::ItemPtr folderOnB = b.named("d");
    ASSERT_TRUE(fileOnB && folderOnB);
    b.list(folderOnB->itemIdentifier());
    ASSERT_FALSE(a.remove(a.named("edited.txt")));
    ASSERT_FALSE(a.remove(a.named("d")));

    const DeviceWrite edit = b.save(fileOnB, "B's edit");
    ASSERT_TRUE(edit.error);
    EXPECT_TRUE(edit.error->is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::noSuchItem))
        << describe(edit.error);
    const DeviceWrite create = b.create("new.txt", folderOnB->itemIdentifier(), "new");
    ASSERT_TRUE(create.error);
    EXPECT_TRUE(create.error->is(fp::kFileProviderErrorDomain, fp::FileProviderErrorCode::noSuchItem))
        << describe(create.error);
}

// B removes a folder it listed empty; its request waits at `removalRoute`
// until A has put a file in the folder: the removal is refused as a version
// conflict.
void expectARemovalMeetingAFileMadeMeanwhileRefused(localservice::LocalService& service,
                                                    const localservice::Route& removalRoute, Device& a, Device& b,
                                                    const fp::ItemPtr& folderOnA, const fp::ItemPtr& folderOnB) {
    const auto gate = service.hold(removalRoute);
    auto removal = b.harness().remove(folderOnB->itemIdentifier(), *folderOnB->itemVersion());
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20)));
    ASSERT_FALSE(a.create("new.txt", folderOnA->itemIdentifier(), "new").error);
    gate->open();
    b.drain();
    const std::optional<fp::Error> error = std::get<0>(removal->first());
    EXPECT_TRUE(error && error->isVersionConflict()) << describe(error);
}

TEST_F(TwoDevicesPlainTest, ChangesOfItemsRemovedElsewhereAnswerTheItemMissing) {
    expectChangesOfRemovedItemsAnswerMissing(a(), b());
}

// On a server that honours "If-Match" and on one that ignores it (the
// client looks at the version before it writes).
TEST_F(TwoDevicesPlainTest, AChangeOverAnotherDevicesSaveIsAVersionConflict) {
    for (const bool ignoresIfMatch : {false, true}) {
        service_.ignoreIfMatch(ignoresIfMatch);
        for (const auto& stale : kStaleChanges) {
            const std::string name = std::string(stale.name) + (ignoresIfMatch ? "-ignoring" : "") + ".txt";
            SCOPED_TRACE(name);
            ASSERT_FALSE(a().create(name, fp::kRootContainer, "first").error);
            const fp::ItemPtr seenOnA = a().named(name);
            const fp::ItemPtr seenOnB = b().named(name);
            ASSERT_TRUE(seenOnA && seenOnB);
            ASSERT_FALSE(a().save(seenOnA, "A's bytes").error);

            const std::optional<fp::Error> error = stale.change(b(), seenOnB);
            ASSERT_TRUE(error && error->isVersionConflict()) << describe(error);
            Device& fresh = addDevice("fresh-" + name);
            EXPECT_EQ(fresh.read(fresh.named(name)), "A's bytes");
        }
    }
    // A removal of the version shown goes.
    EXPECT_FALSE(a().remove(a().named("save.txt")));
    // What reached the server named the version the device had seen.
    for (const auto& method : {"PUT", "DELETE"}) {
        bool conditional = false;
        for (const auto& request : service_.requests().matching(method, "/dav/")) {
            conditional = conditional || !request.header("If-Match").empty();
        }
        EXPECT_TRUE(conditional) << method;
    }
}

TEST_F(TwoDevicesPlainTest, AFolderIsNotRemovedWithItemsItsRemoverNeverListed) {
    ASSERT_FALSE(a().createFolder("d").error);
    const fp::ItemPtr folderOnB = b().named("d");
    ASSERT_TRUE(folderOnB);
    EXPECT_THAT(b().names(folderOnB->itemIdentifier()), ::testing::IsEmpty());
    ASSERT_FALSE(a().create("new.txt", a().named("d")->itemIdentifier(), "new").error);

    const std::optional<fp::Error> error = b().remove(folderOnB);
    ASSERT_TRUE(error && error->isVersionConflict()) << describe(error);
    Device& fresh = addDevice("fresh");
    ASSERT_TRUE(fresh.named("d"));
    EXPECT_THAT(fresh.names(fresh.named("d")->itemIdentifier()), ElementsAre("new.txt"));
    EXPECT_TRUE(service_.requests().matching("DELETE", "/dav/").empty());

    // Once B has listed it, the folder goes with it.
    EXPECT_THAT(b().names(folderOnB->itemIdentifier()), ElementsAre("new.txt"));
    const std::optional<fp::Error> again = b().remove(b().named("d"));
    EXPECT_FALSE(again) << describe(again);
    EXPECT_THAT(fresh.names(), ::testing::IsEmpty());
}

// Another device moves into the folder an item this device knows where it
// was before: the remover never saw it in the folder, and the removal is
// refused instead of taking it along.
// A file or a folder B saw elsewhere, moved into a folder by A: B, which
// listed the folder empty, does not remove the folder with it.
void expectAFolderKeptWithAnItemMovedInThatItsRemoverSawElsewhere(
    Device& a, Device& b, const std::function<Device&(const std::string&)>& addDevice) {
    for (const bool folder : {false, true}) {
        const std::string name = folder ? "moved folder" : "moved.txt";
        SCOPED_TRACE(name);
        const std::string target = "d of " + name;
        ASSERT_FALSE(a.createFolder(target).error);
        ASSERT_FALSE(
            a.create(name, fp::kRootContainer, folder ? std::nullopt : std::optional<std::string>("kept"), folder).error);
        const fp::ItemPtr folderOnB = b.named(target);
        ASSERT_TRUE(folderOnB && b.named(name));
        EXPECT_THAT(b.names(folderOnB->itemIdentifier()), ::testing::IsEmpty());
        const fp::ItemId targetOnA = a.named(target)->itemIdentifier();
        ASSERT_FALSE(a.move(a.named(name), targetOnA, name).error);

        const std::optional<fp::Error> error = b.remove(folderOnB);
        ASSERT_TRUE(error && error->isVersionConflict()) << describe(error);
        Device& fresh = addDevice(folder ? "fresh-folder" : "fresh-file");
        const fp::ItemPtr kept = fresh.named(target);
        ASSERT_TRUE(kept);
        EXPECT_THAT(fresh.names(kept->itemIdentifier()), ElementsAre(name));
    }
}

TEST_F(TwoDevicesPlainTest, AFolderIsNotRemovedWithAnItemMovedInThatItsRemoverSawElsewhere) {
    expectAFolderKeptWithAnItemMovedInThatItsRemoverSawElsewhere(
        a(), b(), [&](const std::string& name) -> Device& { return addDevice(name); });
}

// A file put in the folder after its remover looked at what the folder
// holds, before the removal arrives: the removal, held to the folder's
// version, is refused, and the file stays.
TEST_F(TwoDevicesPlainTest, AFolderRemovedWhileAnotherDevicePutsAFileInItKeepsTheFile) {
    ASSERT_FALSE(a().createFolder("d").error);
    const fp::ItemPtr folderOnA = a().named("d");
    const fp::ItemPtr folderOnB = b().named("d");
    ASSERT_TRUE(folderOnA && folderOnB);
    EXPECT_THAT(b().names(folderOnB->itemIdentifier()), ::testing::IsEmpty());

    expectARemovalMeetingAFileMadeMeanwhileRefused(service_, localservice::Route{"DELETE", "", "/dav/"}, a(), b(),
                                                   folderOnA, folderOnB);
    if (HasFatalFailure()) return;

    Device& fresh = addDevice("fresh");
    const fp::ItemPtr kept = fresh.named("d");
    ASSERT_TRUE(kept);
    EXPECT_THAT(fresh.names(kept->itemIdentifier()), ElementsAre("new.txt"));
}

class TwoDevicesEncryptedTest : public TwoDevicesFixture {
protected:
    TwoDevicesEncryptedTest() : TwoDevicesFixture(Mode::encrypted) {}

    // A folder node at the top made by "another device" straight on the service.
    void seedFolder(const std::string& nodeId, const std::string& name) {
        E2EERecordBuilder::NodeSpec spec;
        spec.nodeId = nodeId;
        spec.name = name;
        spec.driveId = "d1";
        service_.accountApi().putNode(builder_.nodeRecord(spec).canonicalString());
    }
    // The name the service holds for a node.
    std::string storedName(const fp::ItemId& identifier) {
        const std::string nodeId = identifier.substr(identifier.rfind(':') + 1);
        const auto text = service_.accountApi().storedRecord(localservice::AccountApi::Collection::nodes, nodeId);
        if (!text) return {};
        return *E2EECrypto::openNode(builder_.keys(), E2EEJSON::parse(*text)).member("name").stringValue();
    }
};

TEST_F(TwoDevicesEncryptedTest, AChangeOverAnotherDevicesSaveIsAVersionConflict) {
    std::vector<StaleChange> changes = kStaleChanges;
    changes.push_back({"rename", [](Device& device, const fp::ItemPtr& seen) {
                           return device.rename(seen, "renamed by B.txt").error;
                       }});
    for (const auto& stale : changes) {
        SCOPED_TRACE(stale.name);
        const std::string name = std::string(stale.name) + ".txt";
        ASSERT_FALSE(a().create(name, fp::kRootContainer, "first").error);
        const fp::ItemPtr seenOnA = a().named(name);
        const fp::ItemPtr seenOnB = b().named(name);
        ASSERT_TRUE(seenOnA && seenOnB);
        ASSERT_FALSE(a().save(seenOnA, "A's bytes").error);

        const std::optional<fp::Error> error = stale.change(b(), seenOnB);
        ASSERT_TRUE(error && error->isVersionConflict()) << describe(error);
        Device& fresh = addDevice(std::string("fresh-") + stale.name);
        ASSERT_TRUE(fresh.named(name));
        EXPECT_EQ(fresh.read(fresh.named(name)), "A's bytes");
    }
}

TEST_F(TwoDevicesEncryptedTest, ChangesOfItemsRemovedElsewhereAnswerTheItemMissing) {
    expectChangesOfRemovedItemsAnswerMissing(a(), b());
}

TEST_F(TwoDevicesEncryptedTest, AFolderIsNotRemovedWithItemsItsRemoverNeverListed) {
    ASSERT_FALSE(a().createFolder("d").error);
    const fp::ItemPtr folderOnB = b().named("d");
    ASSERT_TRUE(folderOnB);
    EXPECT_THAT(b().names(folderOnB->itemIdentifier()), ::testing::IsEmpty());
    const fp::ItemId folderOnA = a().named("d")->itemIdentifier();
    ASSERT_FALSE(a().createFolder("inner", folderOnA).error);
    ASSERT_FALSE(a().create("new.txt", a().named("inner", folderOnA)->itemIdentifier(), "new").error);

    const std::optional<fp::Error> error = b().remove(folderOnB);
    ASSERT_TRUE(error && error->isVersionConflict()) << describe(error);
    Device& fresh = addDevice("fresh");
    ASSERT_TRUE(fresh.named("d"));
    const fp::ItemPtr inner = fresh.named("inner", fresh.named("d")->itemIdentifier());
    ASSERT_TRUE(inner);
    EXPECT_THAT(fresh.names(inner->itemIdentifier()), ElementsAre("new.txt"));

    // Once B has listed all of it, the folder goes with it.
    EXPECT_THAT(b().names(folderOnB->itemIdentifier()), ElementsAre("inner"));
    EXPECT_THAT(b().names(b().named("inner", folderOnB->itemIdentifier())->itemIdentifier()), ElementsAre("new.txt"));
    const std::optional<fp::Error> again = b().remove(b().named("d"));
    EXPECT_FALSE(again) << describe(again);
    EXPECT_THAT(fresh.names(), ::testing::IsEmpty());
}

// A file put in a folder while another device removes it: whichever of the
// two reaches the service last, the folder comes back with the file (the
// remover finds it after its removal; the creator when it lists next).
TEST_F(TwoDevicesEncryptedTest, AFolderRemovedWhileAnotherDevicePutsAFileInItComesBackWithTheFile) {
    for (const bool removalLast : {true, false}) {
        const std::string folder = removalLast ? "removal-last" : "create-last";
        SCOPED_TRACE(folder);
        ASSERT_FALSE(a().createFolder(folder).error);
        const fp::ItemPtr folderOnA = a().named(folder);
        const fp::ItemPtr folderOnB = b().named(folder);
        ASSERT_TRUE(folderOnA && folderOnB);
        EXPECT_THAT(b().names(folderOnB->itemIdentifier()), ::testing::IsEmpty());

        if (removalLast) {
            // B judged the folder empty and sent its removal; the file lands first.
            expectARemovalMeetingAFileMadeMeanwhileRefused(
                service_, localservice::Route{"POST", "", "/api/v1/e2ee/nodes"}, a(), b(), folderOnA, folderOnB);
            if (HasFatalFailure()) return;
        } else {
            // A's file is on its way when B's removal lands.
            const auto gate = service_.hold(localservice::Route{"POST", "", "/api/v1/uploads/"});
            auto create = a().startCreate("new.txt", folderOnA->itemIdentifier(), "new");
            ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20)));
            const std::optional<fp::Error> removed = b().remove(folderOnB);
            ASSERT_FALSE(removed) << describe(removed);
            gate->open();
            const DeviceWrite created = a().finished(create);
            ASSERT_FALSE(created.error) << describe(created.error);
            // A's next listing brings the folder back.
            EXPECT_THAT(a().names(), ::testing::Contains(folder));
        }

        Device& fresh = addDevice("fresh-" + folder);
        const fp::ItemPtr kept = fresh.named(folder);
        ASSERT_TRUE(kept);
        EXPECT_THAT(fresh.names(kept->itemIdentifier()), ElementsAre("new.txt"));
        EXPECT_EQ(fresh.read(fresh.named("new.txt", kept->itemIdentifier())), "new");
        EXPECT_THAT(b().names(b().named(folder)->itemIdentifier()), ElementsAre("new.txt"));
    }
}

TEST_F(TwoDevicesEncryptedTest, AFolderIsNotRemovedWithAnItemMovedInThatItsRemoverSawElsewhere) {
    expectAFolderKeptWithAnItemMovedInThatItsRemoverSawElsewhere(
        a(), b(), [&](const std::string& name) -> Device& { return addDevice(name); });
}

TEST_F(TwoDevicesEncryptedTest, TwoItemsOfOneNameAreBothShownAlikeAndARenameEndsTheClash) {
    ASSERT_FALSE(a().createFolder("Same").error);
    // Another device made the same name at the same time: the service could not refuse it.
    seedFolder("0000-other", "Same");

    const std::vector<std::string> shownOnA = a().names();
    EXPECT_EQ(shownOnA.size(), 2u);
    EXPECT_EQ(b().names(), shownOnA);
    EXPECT_EQ(addDevice("fresh").names(), shownOnA);
    EXPECT_THAT(shownOnA, ::testing::Contains("Same"));

    // The item shown under the derived name is A's (the other's identifier is smaller).
    fp::ItemPtr derived;
    for (const auto& item : b().list()) {
        if (item->filename() != "Same") derived = item;
    }
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->filename(), clashFreeName(RemoteItem{derived->itemIdentifier(), "", "", "Same", true, 0,
                                                            Date::distantPast(), "", std::nullopt}));
    // A file of one name in each: each reads as its own.
    for (const auto& folder : b().list()) {
        ASSERT_FALSE(a().create("f.txt", folder->itemIdentifier(), "in " + folder->filename()).error);
    }
    for (Device* device : {&a(), &b()}) {
        std::map<std::string, fp::ItemPtr> files;  // both listed before either is read
        for (const auto& folder : device->list()) files[folder->filename()] = device->named("f.txt", folder->itemIdentifier());
        for (const auto& [folder, file] : files) {
            ASSERT_TRUE(file) << folder;
            EXPECT_EQ(device->read(file), "in " + folder);
        }
    }
    const DeviceWrite renamed = b().rename(derived, "Mine");
    ASSERT_FALSE(renamed.error) << describe(renamed.error);
    EXPECT_THAT(a().names(), UnorderedElementsAre("Mine", "Same"));

    // A save of the item that kept the name is no clash with anything.
    ASSERT_FALSE(a().create("f.txt", a().named("Same")->itemIdentifier(), "x").error);
}

// Two files of one name (one device made it while its library did not show
// the other's yet): each reads and saves as any file does, on every device.
// A save of the one shown under the derived name keeps both where they were:
// the derived name it was saved under is no new name.
TEST_F(TwoDevicesEncryptedTest, EachOfTwoFilesOfOneNameReadsAndSavesItsOwnBytes) {
    Device& late = addDevice("late", /*manualLibraryClock=*/true);
    EXPECT_THAT(late.names(fp::kRootContainer, false), ::testing::IsEmpty());
    ASSERT_FALSE(a().create("d.txt", fp::kRootContainer, "A's bytes").error);
    const DeviceWrite made = late.create("d.txt", fp::kRootContainer, "late bytes");
    ASSERT_FALSE(made.error) << describe(made.error);

    const std::vector<std::string> shown = a().names();
    ASSERT_THAT(shown, ::testing::SizeIs(2));
    EXPECT_THAT(shown, ::testing::Contains("d.txt"));
    // Who holds which bytes, by identifier.
    std::map<fp::ItemId, std::string> bytes;
    for (const auto& item : a().list()) {
        bytes[item->itemIdentifier()] = item->itemIdentifier() == made.item->itemIdentifier() ? "late bytes" : "A's bytes";
    }

    for (const bool derived : {true, false}) {
        SCOPED_TRACE(derived ? "the one shown under the derived name" : "the one that kept the name");
        for (Device* device : {&a(), &b()}) {
            EXPECT_EQ(device->names(), shown);
            for (const auto& item : device->list()) EXPECT_EQ(device->read(item), bytes[item->itemIdentifier()]);
        }
        fp::ItemPtr saved;
        for (const auto& item : b().list()) {
            if ((item->filename() != "d.txt") == derived) saved = item;
        }
        ASSERT_TRUE(saved);
        const std::string contents = std::string("B's save of ") + (derived ? "the derived" : "the kept");
        const DeviceWrite save = b().save(saved, contents);
        ASSERT_FALSE(save.error) << describe(save.error);
        EXPECT_EQ(save.item->filename(), saved->filename());
        bytes[saved->itemIdentifier()] = contents;
        // Both keep their own name on the service, and show as before.
        EXPECT_EQ(storedName(saved->itemIdentifier()), "d.txt");
    }
    for (Device* device : {&a(), &b(), &addDevice("fresh")}) {
        EXPECT_EQ(device->names(), shown);
        for (const auto& item : device->list()) EXPECT_EQ(device->read(item), bytes[item->itemIdentifier()]);
    }
}

TEST_F(TwoDevicesEncryptedTest, ACreateThatMetAClashAnswersTheNameItEndedUnder) {
    const auto gate = service_.hold(localservice::Route{"POST", "", "/api/v1/e2ee/nodes"});
    fp::ItemProperties properties;
    properties.identifier = "local-clash";
    properties.parent = fp::kRootContainer;
    properties.filename = "Clash";
    properties.contentType = fp::ContentType::folder();
    auto call = a().harness().create(fp::ItemSnapshot::make(properties), fp::ItemField::filename);
    // Sent, not answered: meanwhile another device makes the name.
    ASSERT_TRUE(gate->waitForArrivals(1, std::chrono::seconds(20)));
    seedFolder("0000-other", "Clash");
    gate->open();
    a().drain();
    const auto [item, pending, refetch, error] = call->first();
    ASSERT_TRUE(item) << describe(error);
    // Once read again, both devices show both items under the same names:
    // one keeps the name, the other shows a derived one.
    const auto onA = a().names();
    ASSERT_THAT(onA, ::testing::SizeIs(2));
    EXPECT_THAT(onA, ::testing::Contains("Clash"));
    EXPECT_THAT(b().names(), UnorderedElementsAre(onA[0], onA[1]));
}

TEST_F(TwoDevicesEncryptedTest, ARefreshReadsTheLibraryAgainAtOnce) {
    Device& watcher = addDevice("watcher", /*manualLibraryClock=*/true);
    EXPECT_THAT(watcher.names(fp::kRootContainer, false), ::testing::IsEmpty());
    ASSERT_FALSE(a().createFolder("New").error);
    // Within the library's throttle a listing shows the library as last read...
    EXPECT_THAT(watcher.names(fp::kRootContainer, false), ::testing::IsEmpty());
    // ...unless the user asked for a refresh.
    watcher.harness().extension().refreshRequested(fp::kRootContainer);
    EXPECT_THAT(watcher.names(fp::kRootContainer, false), ElementsAre("New"));
}

}  // namespace
}  // namespace nimbuscrate::testing
