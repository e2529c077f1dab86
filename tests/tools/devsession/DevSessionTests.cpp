#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "shared/encryption-client/E2EEClient.h"
#include "shared/session/KeychainStore.h"
#include "tests/support/E2EERecordBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/localservice/AccountApi.h"
#include "tools/localservice/LocalService.h"

namespace nimbuscrate {
namespace {

using testing::E2EERecordBuilder;
using testing::TemporaryDirectory;

// Runs the program with its data under `home` and, when given, the local
// service routed in as the programs reach it; its exit status.
int run(const TemporaryDirectory& home, const std::string& arguments,
        const localservice::LocalService* service = nullptr) {
    std::string environment = "XDG_DATA_HOME=" + home.path().string() + " ";
    if (service) {
        environment += "NIMBUSCRATE_DEV_SERVICE=" + service->address() +
                       " NIMBUSCRATE_DEV_CA_FILE=" + service->caCertificateFile().string() + " ";
    }
    const std::string command = environment + DEV_SESSION_PROGRAM " " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevSession, ImportsIntoTheSharedStoreAndClears) {
    TemporaryDirectory home;
    const auto session = DesktopSession::create({"at", "rt", Date::fromUnixSeconds(2e9)});
    std::ofstream(home / "session.json") << session.toJSON();
    ASSERT_EQ(run(home, "import " + (home / "session.json").string()), 0);

    // What the programs read: the shared store under the data root.
    const KeychainStore store(KeychainStore::kSessionService, KeychainStore::kSessionAccount,
                              KeychainBackends::inDirectory(home / "nimbuscrate" / "shared" / "secrets"));
    EXPECT_EQ(store.loadSession(), session);
    EXPECT_EQ(run(home, "show"), 0);
    EXPECT_EQ(run(home, "clear"), 0);
    EXPECT_FALSE(store.read());
}

// The key install is the app's unlock: the account comes from the service,
// the key set must open against its key record, and the account's identity
// item is written as the unlock writes it ("required" once the account
// requires encryption), so that a device set up this way refuses a service
// that later answers the account as a plain one.
class DevSessionKeys : public ::testing::Test {
protected:
    DevSessionKeys() : service(localservice::LocalService::Options{}) {}

    // Signs in with a token family of the service and imports the session.
    DesktopSession signIn() {
        const localservice::IssuedTokens issued = service.issueTokens();
        const DesktopSession session =
            DesktopSession::create({issued.accessToken, issued.refreshToken, Date::fromUnixSeconds(2e9)});
        std::ofstream(home / "session.json") << session.toJSON();
        EXPECT_EQ(run(home, "import " + (home / "session.json").string()), 0);
        return session;
    }
    void serveAccount(const std::string& mode, bool withKeyRecord = true) {
        E2EERecordBuilder::AccountSpec spec;
        spec.mode = mode;
        spec.withKeyRecord = withKeyRecord;
        service.accountApi().setAccount(builder.accountRecord(spec).canonicalString());
    }
    KeychainStore item(const std::string& service, const std::string& account) const {
        return KeychainStore(service, account,
                             KeychainBackends::inDirectory(home / "nimbuscrate" / "shared" / "secrets"));
    }
    std::optional<E2EEJSON> stored(const KeychainStore& store) const {
        const auto bytes = store.read();
        if (!bytes) return std::nullopt;
        return E2EEJSON::parse(stringOf(*bytes));
    }
    std::string keysFile(const E2EERecordBuilder& owner, const std::string& name) {
        std::ofstream(home / name) << owner.keys().canonicalString();
        return (home / name).string();
    }

    TemporaryDirectory home;
    localservice::LocalService service;
    E2EERecordBuilder builder;
};

TEST_F(DevSessionKeys, InstallsTheKeysAndPinsTheIdentityAsTheUnlockDoes) {
    const std::string keys = keysFile(builder, "keys.json");
    std::ofstream(home / "not-keys.json") << R"({"accountId":"acct_1","version":2})";
    serveAccount("required");

    // Keys belong to a session: none is stored yet.
    EXPECT_EQ(run(home, "install-keys " + keys, &service), 1);

    const DesktopSession session = signIn();
    const KeychainStore keyItem = item(E2EEClient::kKeysService, *session.sessionID);
    const KeychainStore identityItem = item(E2EEClient::kIdentityService, builder.accountId());
    {
        SCOPED_TRACE("what is refused stores nothing");
        EXPECT_EQ(run(home, "install-keys " + (home / "not-keys.json").string(), &service), 1);
        EXPECT_EQ(run(home, "install-keys " + (home / "missing.json").string(), &service), 1);
        // Keys of another key set of the same account id do not open against its key record.
        EXPECT_EQ(run(home, "install-keys " + keysFile(E2EERecordBuilder(), "other.json"), &service), 1);
        serveAccount("required", /*withKeyRecord=*/false);
        EXPECT_EQ(run(home, "install-keys " + keys, &service), 1);
        serveAccount("required");
        EXPECT_FALSE(keyItem.read());
        EXPECT_FALSE(identityItem.read());
    }

    struct Row {
        std::string mode;
        bool required;
    };
    const Row rows[] = {{"prepared", false}, {"required", true}, {"write_paused", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        identityItem.deleteItem();
        serveAccount(row.mode);
        ASSERT_EQ(run(home, "install-keys " + keys, &service), 0);
        EXPECT_EQ(stored(keyItem), builder.keys());
        EXPECT_EQ(stored(identityItem),
                  E2EEJSON::object({{"publicKey", builder.publicKey()}, {"required", row.required}}));
    }
    EXPECT_FALSE(service.requests().matching("GET", "/api/v1/e2ee/account").empty());

    // Signing out takes the session's keys with it; the identity stays.
    EXPECT_EQ(run(home, "clear"), 0);
    EXPECT_FALSE(keyItem.read());
    EXPECT_TRUE(identityItem.read());
}

TEST(DevSession, RefusesWhatIsNotASession) {
    TemporaryDirectory home;
    std::ofstream(home / "bad.json") << R"({"tokens":{"accessToken":"a"}})";
    EXPECT_EQ(run(home, "import " + (home / "bad.json").string()), 1);
    EXPECT_EQ(run(home, "import " + (home / "missing.json").string()), 1);
    EXPECT_EQ(run(home, "bogus"), 2);
}

}  // namespace
}  // namespace nimbuscrate
