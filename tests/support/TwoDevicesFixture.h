#pragma once

// One account of the local service used from two computers (or more): each
// device has its own data folder, secret store, signed-in session (a token
// family of its own), mapping database, file-server client, encryption
// client and extension, which the harness plays the system for. The
// account allows plain files (Mode::plain: no encryption client) or
// requires encryption (Mode::encrypted: every device holds the account's
// unlocked keys). Nothing is mounted.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fileprovider/FileProviderExtension.h"
#include "fileprovider/OcisFileServer.h"
#include "platform/defaults/Defaults.h"
#include "platform/fileprovider/testing/ExtensionHarness.h"
#include "platform/http/HttpTransport.h"
#include "platform/tasks/Clock.h"
#include "shared/encryption-client/E2EEClient.h"
#include "shared/session/DesktopSession.h"
#include "shared/session/KeychainStore.h"
#include "shared/session/MappingStore.h"
#include "shared/session/OAuthClient.h"
#include "shared/session/OcisClient.h"
#include "shared/session/PlainOnlyDriveService.h"
#include "shared/session/ServiceEndpoints.h"
#include "shared/session/TokenProvider.h"
#include "shared/session/UploadActivityStore.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/EncryptionCredentials.h"
#include "tests/support/LocalServiceFixture.h"
#include "tools/localservice/LocalService.h"

namespace nimbuscrate::testing {

// The outcome of a change one device sent.
struct DeviceWrite {
    fp::ItemPtr item;
    std::optional<fp::Error> error;
};

// Signs a new computer in to the account of the local service: a token
// family of its own and drive "d1" saved as the session in `store`, and with
// `builder` (an account that requires encryption) the account's unlocked
// keys in the key item of that session, in the secret store at `secrets`.
// What a device's daemon finds in its own data folder after a sign-in.
inline DesktopSession signInNewDevice(localservice::LocalService& service, KeychainStore& store,
                                      const std::filesystem::path& secrets, const E2EERecordBuilder* builder) {
    const localservice::IssuedTokens issued = service.issueTokens();
    const DesktopSession session = DesktopSession::create(
        OAuthTokens{issued.accessToken, issued.refreshToken, Date::now().addingSeconds(3600)},
        DriveSelection{"d1", "Nimbuscrate", *Url::parse(service.webDavUrl("d1"))});
    store.save(bytesOf(session.toJSON()));
    if (builder) {
        KeychainStore(E2EEClient::kKeysService, *session.sessionID, KeychainBackends::inDirectory(secrets))
            .save(builder->keysBytes());
    }
    return session;
}

// One computer signed in to the account.
class Device {
public:
    struct Options {
        bool encrypted = false;
        // The encryption client's time (its library throttle) stands still
        // unless the test moves it: a listing within the throttle shows the
        // library as last read, however long the test takes.
        bool manualLibraryClock = false;
    };

    Device(localservice::LocalService& service, const E2EERecordBuilder& builder, const std::string& name,
           Options options)
        : data_(makeTemporaryDirectory("nc-device-" + name)),
          store_(KeychainStore::kSessionService, KeychainStore::kSessionAccount,
                 KeychainBackends::inDirectory(data_ / "secrets")),
          mapping_(data_ / "container"),
          defaults_(data_ / "group.json"),
          uploads_(std::make_shared<UploadActivityStore>(defaults_)) {
        signInNewDevice(service, store_, data_ / "secrets", options.encrypted ? &builder : nullptr);
        if (options.encrypted) {
            Clock& clock = options.manualLibraryClock ? static_cast<Clock&>(libraryClock_) : Clock::system();
            e2ee_ = std::make_shared<E2EEClient>(E2EEClient::Services{
                HttpTransport::shared(), encryptionCredentials(store_, tokens_, data_ / "secrets"), mapping_, clock,
                accountAPIURL(), data_ / "e2ee-state", 1});
            encryption_ = e2ee_;
        } else {
            encryption_ = std::make_shared<PlainOnlyDriveService>();
        }
        client_ = std::make_unique<OcisClient>(store_, tokens_,
                                               OcisClient::Services{encryption_, nullptr, &mapping_, uploads_});
        FileProviderExtension::Services services{std::make_shared<OcisFileServer>(*client_), encryption_, &mapping_,
                                                 uploads_};
        harness_ = std::make_unique<fp::testing::ExtensionHarness>(
            [services, downloads = data_ / "downloads"](fp::ExtensionEnvironment environment) -> fp::ExtensionPtr {
                environment.temporaryDirectory = downloads;
                return FileProviderExtension::make(std::move(environment), services);
            });
    }

    ~Device() {
        harness_.reset();
        client_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(data_, ignored);
    }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    fp::testing::ExtensionHarness& harness() { return *harness_; }
    MappingStore& mapping() { return mapping_; }
    E2EEClient* encryptionClient() { return e2ee_.get(); }
    ManualClock& libraryClock() { return libraryClock_; }

    // Waits for every call sent so far; a violation of the harness fails the test.
    void drain() {
        const std::vector<std::string> violations = harness_->drain(std::chrono::seconds(60));
        for (const auto& violation : violations) ADD_FAILURE() << violation;
    }

    // The children of a container as the device lists them now (a failed
    // listing fails the test and gives none). With `refresh`, as after the
    // user's Refresh: the library is read again however recently it was.
    std::vector<fp::ItemPtr> list(const fp::ItemId& container = fp::kRootContainer, bool refresh = true) {
        if (refresh) harness_->extension().refreshRequested(container);
        auto observer = harness_->enumerateItems(container);
        drain();
        if (observer->error()) {
            ADD_FAILURE() << "listing failed: " << observer->error()->localizedDescription();
            return {};
        }
        return observer->items();
    }
    std::vector<std::string> names(const fp::ItemId& container = fp::kRootContainer, bool refresh = true) {
        std::vector<std::string> result;
        for (const auto& item : list(container, refresh)) result.push_back(item->filename());
        std::sort(result.begin(), result.end());
        return result;
    }
    // The child of that name in a fresh listing, or null.
    fp::ItemPtr named(const std::string& name, const fp::ItemId& container = fp::kRootContainer) {
        for (const auto& item : list(container)) {
            if (item->filename() == name) return item;
        }
        return nullptr;
    }

    DeviceWrite create(const std::string& name, const fp::ItemId& parent = fp::kRootContainer,
                       std::optional<std::string> contents = std::nullopt, bool folder = false) {
        return finished(startCreate(name, parent, contents, folder));
    }
    // A create asked for and not waited for (finished waits for it).
    std::shared_ptr<fp::testing::WriteCall> startCreate(const std::string& name, const fp::ItemId& parent,
                                                        std::optional<std::string> contents, bool folder = false) {
        fp::ItemProperties properties;
        properties.identifier = "local-" + name;
        properties.parent = parent;
        properties.filename = name;
        properties.contentType = folder ? fp::ContentType::folder() : fp::ContentType::data();
        std::optional<std::filesystem::path> file;
        if (contents) file = localFile(name, *contents);
        return harness_->create(fp::ItemSnapshot::make(properties),
                                fp::ItemField::filename | (file ? fp::ItemField::contents : 0), file);
    }
    DeviceWrite createFolder(const std::string& name, const fp::ItemId& parent = fp::kRootContainer) {
        return create(name, parent, std::nullopt, true);
    }
    // New contents of an item in the version the device saw it in.
    DeviceWrite save(const fp::ItemPtr& seen, const std::string& contents) {
        auto call = harness_->modify(seen, *seen->itemVersion(), fp::ItemField::contents,
                                     localFile(seen->filename(), contents));
        return finished(call);
    }
    DeviceWrite rename(const fp::ItemPtr& seen, const std::string& name) {
        return move(seen, seen->parentItemIdentifier(), name);
    }
    // Into another folder, under that name.
    DeviceWrite move(const fp::ItemPtr& seen, const fp::ItemId& parent, const std::string& name) {
        fp::ItemProperties properties;
        properties.identifier = seen->itemIdentifier();
        properties.parent = parent;
        properties.filename = name;
        properties.contentType = seen->contentType();
        const fp::ItemFields fields =
            fp::ItemField::filename | (parent == seen->parentItemIdentifier() ? 0 : fp::ItemField::parentItemIdentifier);
        auto call = harness_->modify(fp::ItemSnapshot::make(properties), *seen->itemVersion(), fields);
        return finished(call);
    }
    std::optional<fp::Error> remove(const fp::ItemPtr& seen) {
        auto call = harness_->remove(seen->itemIdentifier(), *seen->itemVersion());
        drain();
        return std::get<0>(call->first());
    }
    // The contents of an item as the device downloads them now.
    std::string read(const fp::ItemPtr& seen) {
        auto call = harness_->fetchContents(seen->itemIdentifier());
        drain();
        const auto [file, item, error] = call->first();
        if (!file) {
            ADD_FAILURE() << "download failed: " << (error ? error->localizedDescription() : "no file");
            return {};
        }
        return readFile(*file);
    }

    DeviceWrite finished(const std::shared_ptr<fp::testing::WriteCall>& call) {
        drain();
        const auto [item, pending, refetch, error] = call->first();
        return DeviceWrite{item, error};
    }

private:
    std::filesystem::path localFile(const std::string& name, const std::string& contents) {
        const std::filesystem::path file = data_ / "local" / std::to_string(++files_) / name;
        writeFile(file, contents);
        return file;
    }

    std::filesystem::path data_;
    KeychainStore store_;
    MappingStore mapping_;
    Defaults defaults_;
    std::shared_ptr<UploadActivityStore> uploads_;
    OAuthClient oauth_{HttpTransport::shared(), store_, Clock::system()};
    TokenProvider tokens_{store_, oauth_, Clock::system()};
    ManualClock libraryClock_;
    std::shared_ptr<E2EEClient> e2ee_;
    std::shared_ptr<EncryptedDriveService> encryption_;
    std::unique_ptr<OcisClient> client_;
    std::unique_ptr<fp::testing::ExtensionHarness> harness_;
    int files_ = 0;
};

class TwoDevicesFixture : public ::testing::Test {
protected:
    enum class Mode { plain, encrypted };

    explicit TwoDevicesFixture(Mode mode) : mode_(mode), service_(localservice::LocalService::Options{}) {
        service_.useForThisProcess();
        service_.addDrive({"d1", "Nimbuscrate", "project", ""});
        if (mode_ == Mode::encrypted) {
            E2EERecordBuilder::AccountSpec account;
            account.ownedDriveIds = {"d1"};
            account.primaryDriveId = "d1";
            service_.accountApi().setAccount(builder_.accountRecord(account).canonicalString());
        }
        a_ = &addDevice("a");
        b_ = &addDevice("b");
    }
    ~TwoDevicesFixture() override {
        // The devices' extensions end before the service they talk to.
        devices_.clear();
    }

    // One more computer on the account (a fresh one reads what the service holds).
    Device& addDevice(const std::string& name, bool manualLibraryClock = false) {
        devices_.push_back(std::make_unique<Device>(
            service_, builder_, name, Device::Options{mode_ == Mode::encrypted, manualLibraryClock}));
        return *devices_.back();
    }

    Device& a() { return *a_; }
    Device& b() { return *b_; }

    Mode mode_;
    localservice::LocalService service_;
    E2EERecordBuilder builder_{"acct_two"};
    std::vector<std::unique_ptr<Device>> devices_;
    Device* a_ = nullptr;
    Device* b_ = nullptr;
};

}  // namespace nimbuscrate::testing
