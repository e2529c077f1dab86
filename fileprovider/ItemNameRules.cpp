/*
 * Checks a proposed name against the drive's rules in a fixed order and throws
 * InvalidItemNameError with the reason for the first rule broken. Local string tests come before
 * the encrypted-storage test and the service's own name rules.
 */
#include "fileprovider/ItemNameRules.h"

#include "shared/encryption/E2EECrypto.h"
#include "shared/session/OcisClient.h"

namespace nimbuscrate {

void checkItemName(const std::string& name) {
    if (name.empty()) throw InvalidItemNameError("An item needs a name.");
    if (name == "." || name == "..") throw InvalidItemNameError("\"" + name + "\" cannot be used as a name.");
    if (name.find('/') != std::string::npos) throw InvalidItemNameError("A name cannot contain \"/\".");
    if (name.find('\0') != std::string::npos) throw InvalidItemNameError("A name cannot contain a NUL character.");
    // rfind at position 0 is a prefix test: "._x" is refused, while "a._x" passes.
    if (name.rfind("._", 0) == 0) {
        throw InvalidItemNameError("Names beginning with \"._\" are reserved and cannot be synchronised.");
    }
    if (OcisClient::isEncryptedBlobPath(name)) {
        throw InvalidItemNameError("\"" + name + "\" is reserved for encrypted storage and cannot be used as a name.");
    }
    // What the service takes in any folder, plain or encrypted.
    if (auto problem = E2EECrypto::nameProblem(name)) throw InvalidItemNameError(*problem);
}

}  // namespace nimbuscrate
