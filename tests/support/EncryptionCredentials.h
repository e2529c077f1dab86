#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "shared/encryption-client/E2EEClient.h"
#include "shared/session/KeychainStore.h"
#include "shared/session/TokenProvider.h"

namespace nimbuscrate::testing {

// What an encryption client of the tests signs in with: the stored session,
// its access token, and secrets kept in `secrets` (the fixture's store).
inline E2EEClient::Credentials encryptionCredentials(KeychainStore& store, TokenProvider& tokens,
                                                     const std::filesystem::path& secrets) {
    E2EEClient::Credentials credentials;
    credentials.session = [&store] { return store.loadSession(); };
    credentials.token = [&tokens](std::stop_token stop) { return tokens.validAccessToken(stop); };
    credentials.secret = [secrets](const std::string& service, const std::string& account)
        -> std::shared_ptr<E2EESecretStore> {
        return std::make_shared<KeychainStore>(service, account, KeychainBackends::inDirectory(secrets));
    };
    return credentials;
}

}  // namespace nimbuscrate::testing
