#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/fileprovider/Domain.h"
#include "platform/fileprovider/Error.h"
#include "platform/fileprovider/Identifiers.h"
#include "platform/fileprovider/Manager.h"

namespace nimbuscrate::fp {

// A change the system could not send (the service refused it, or it waits
// for one that was refused): the host lists them, so that nothing the
// service did not take passes for uploaded.
struct UnsentItem {
    ItemId identifier;
    std::filesystem::path path;  // where the item shows; for a removal, the folder it was in
    bool folder = false;
    bool removal = false;
    Error error;  // why it could not be sent
};

// Registration of domains, as the app calls it. Completions run exactly
// once, later and on another thread.
class DomainService {
public:
    using Completion = std::function<void(std::optional<Error>)>;

    virtual ~DomainService() = default;
    virtual void addDomain(const Domain& domain, Completion done) = 0;
    virtual void removeDomain(const Domain& domain, Completion done) = 0;
    virtual void getDomains(std::function<void(std::vector<Domain>, std::optional<Error>)> done) = 0;
    // The changes of the domain that could not be sent, with why.
    virtual void unsentItems(const Domain& domain,
                             std::function<void(std::vector<UnsentItem>, std::optional<Error>)> done) = 0;
    // The manager of a domain, or null when the system has none for it.
    virtual ManagerPtr managerFor(const Domain& domain) = 0;
};

}  // namespace nimbuscrate::fp
