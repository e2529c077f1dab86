/*
 * Defines how domains, errors and unsent items travel as JSON on the control channel, where its
 * socket lives, and which identifiers and display names are accepted. Each writer emits the fields
 * its reader looks for. The domain and item readers throw std::invalid_argument on malformed
 * input, while a malformed error comes back as an Error value rather than an exception.
 */
#include "platform/fileprovider/host/ControlProtocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace nimbuscrate::fp::host {

std::filesystem::path controlSocketPath(const std::filesystem::path& runtimeDirectory) {
    return runtimeDirectory / "nimbuscrate" / "fileprovider.sock";
}

std::filesystem::path defaultRuntimeDirectory() {
    // XDG_RUNTIME_DIR is used when set and non-empty. Otherwise a per-user directory under /tmp is
    // used; for example, uid 1000 gives /tmp/nimbuscrate-runtime-1000.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
    return std::filesystem::path("/tmp") / ("nimbuscrate-runtime-" + std::to_string(::getuid()));
}

nlohmann::json toJSON(const Domain& domain) {
    return {{"identifier", domain.identifier}, {"displayName", domain.displayName}};
}

// displayName is optional and keeps its default when absent. When present with a non-string value,
// the domain is rejected.
Domain domainFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw std::invalid_argument("\"domain\" must be an object");
    auto identifier = json.find("identifier");
    if (identifier == json.end() || !identifier->is_string()) {
        throw std::invalid_argument("\"domain\" needs an \"identifier\" text");
    }
    Domain domain;
    domain.identifier = identifier->get<std::string>();
    auto name = json.find("displayName");
    if (name != json.end()) {
        if (!name->is_string()) throw std::invalid_argument("\"displayName\" must be a text");
        domain.displayName = name->get<std::string>();
    }
    return domain;
}

// An explicit description wins over the underlying error. With neither, userInfo is sent as an
// empty object.
nlohmann::json toJSON(const Error& error) {
    nlohmann::json json = {{"domain", error.domain}, {"code", error.code}};
    if (error.userInfo) {
        nlohmann::json info = nlohmann::json::object();
        if (error.userInfo->description) {
            info["description"] = *error.userInfo->description;
        } else if (error.userInfo->underlying) {
            // The underlying error cannot travel; its text does.
            info["description"] = error.localizedDescription();
        }
        json["userInfo"] = info;
    }
    return json;
}

// Missing fields fall back to the Cocoa domain and the reply-invalid code. A userInfo without a
// string description still yields an empty userInfo, not none.
Error errorFromJSON(const nlohmann::json& json) {
    Error error;
    if (!json.is_object()) return channelError("The host sent an unreadable error.");
    error.domain = json.value("domain", std::string(kCocoaErrorDomain));
    error.code = json.value("code", static_cast<long>(CocoaErrorCode::connectionReplyInvalid));
    auto info = json.find("userInfo");
    if (info != json.end() && info->is_object()) {
        ErrorUserInfo userInfo;
        auto description = info->find("description");
        if (description != info->end() && description->is_string()) userInfo.description = description->get<std::string>();
        error.userInfo = userInfo;
    }
    return error;
}

nlohmann::json toJSON(const UnsentItem& item) {
    return {{"identifier", item.identifier},
            {"path", item.path.string()},
            {"folder", item.folder},
            {"removal", item.removal},
            {"error", toJSON(item.error)}};
}

// identifier and path are required strings, and folder and removal default to false. A missing
// error yields the unreadable-error channel error rather than no error.
UnsentItem unsentItemFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw std::invalid_argument("An unsent item must be an object.");
    auto text = [&](const char* key) {
        auto field = json.find(key);
        if (field == json.end() || !field->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text.");
        return field->get<std::string>();
    };
    UnsentItem item;
    item.identifier = text("identifier");
    item.path = text("path");
    item.folder = json.value("folder", false);
    item.removal = json.value("removal", false);
    auto error = json.find("error");
    item.error = errorFromJSON(error == json.end() ? nlohmann::json() : *error);
    return item;
}

Error channelError(const std::string& description) {
    return Error{kCocoaErrorDomain, CocoaErrorCode::connectionReplyInvalid, ErrorUserInfo{description, nullptr}};
}

// Accepts 1 to 128 ASCII letters, digits, dots, underscores and hyphens, except exactly "." or
// "..". For example, "a..b" passes while "a/b" fails.
bool isValidDomainIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > 128 || identifier == "." || identifier == "..") return false;
    for (unsigned char c : identifier) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isValidDisplayName(const std::string& name) {
    // Length counts bytes, so a name of fewer than 255 characters can still be too long in
    // multi-byte UTF-8. Slash and NUL bytes are rejected.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace nimbuscrate::fp::host
