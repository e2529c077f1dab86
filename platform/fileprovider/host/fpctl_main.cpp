// nimbuscrate-fpctl: the command-line client of the file provider host.
#include <filesystem>
#include <chrono>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/fileprovider/host/ControlClient.h"
#include "platform/fileprovider/host/ControlProtocol.h"
#include "platform/tasks/TaskPool.h"

using namespace nimbuscrate;
using namespace nimbuscrate::fp;
using namespace nimbuscrate::fp::host;

namespace {

// Prints to stderr and returns 2, which `main` returns for every malformed argument list; a failed
// call exits 1 instead.
int usage() {
    std::cerr << "usage: nimbuscrate-fpctl [--socket PATH] [--timeout SECONDS] COMMAND\n"
                 "  domains                         list the registered domains\n"
                 "  add IDENTIFIER DISPLAY-NAME     register a domain and mount it\n"
                 "  remove IDENTIFIER               unmount a domain and forget it\n"
                 "  signal IDENTIFIER [ITEM]        enumerate a container's changes again (root, working-set or an item)\n"
                 "  path IDENTIFIER [ITEM]          print where an item is shown\n"
                 "  evict IDENTIFIER ITEM           drop the cached copy of a file (fails while it is open or unsent)\n"
                 "  wait IDENTIFIER [ITEM]          wait until no change below the item waits to be sent\n"
                 "  materialized IDENTIFIER         list the files with a cached copy (identifier, name)\n"
                 "  unsent IDENTIFIER               list the changes that could not be sent (path, why)\n"
                 "  thumbnail IDENTIFIER ITEM FILE [SIZE]\n"
                 "                                  write an item's thumbnail (at most SIZE pixels a side,\n"
                 "                                  default 256) to FILE; fails when it has none\n"
                 "Each call fails when the host has not answered within SECONDS (default 90; 900 for wait).\n";
    return 2;
}

// How long a call waits for the host: past one request to the service (60 s
// of silence at most) with room to spare; waiting for changes to be sent
// takes as long as the uploads.
constexpr std::chrono::seconds kCallBound{90};
// Used for `wait` when no --timeout is given. An explicit --timeout replaces both bounds.
constexpr std::chrono::seconds kWaitBound{900};

// Turns the three container words into their ids; any other text is passed on as an item
// identifier.
ItemId itemArgument(const std::string& text) {
    if (text == "root") return kRootContainer;
    if (text == "working-set") return kWorkingSet;
    if (text == "trash") return kTrashContainer;
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path socket = controlSocketPath(defaultRuntimeDirectory());
    std::optional<std::chrono::seconds> bound;
    // Options are read only at the front, in pairs. A trailing option without a value is left in
    // place, taken as the command, and ends in usage.
    while (args.size() >= 2 && (args[0] == "--socket" || args[0] == "--timeout")) {
        if (args[0] == "--socket") {
            socket = args[1];
        } else {
            try {
                std::size_t used = 0;
                // `stol` throws on text without digits or on overflow, which is caught below.
                // `used` rejects trailing text such as "10s", and values below 1 are refused.
                const long seconds = std::stol(args[1], &used);
                if (used != args[1].size() || seconds < 1) return usage();
                bound = std::chrono::seconds(seconds);
            } catch (const std::exception&) {
                return usage();
            }
        }
        // Options may repeat; the last one wins.
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    const std::string command = args[0];

    nlohmann::json request;
    // Each command must have exactly its number of words, so a missing or extra word ends in
    // usage.
    if (command == "domains" && args.size() == 1) {
        request = {{"op", "getDomains"}};
    } else if (command == "add" && args.size() == 3) {
        request = {{"op", "addDomain"}, {"domain", toJSON(Domain{args[1], args[2]})}};
    } else if (command == "remove" && args.size() == 2) {
        request = {{"op", "removeDomain"}, {"domain", {{"identifier", args[1]}}}};
    } else if (command == "evict" && args.size() == 3) {
        request = {{"op", "evict"}, {"domain", {{"identifier", args[1]}}}, {"item", itemArgument(args[2])}};
    } else if (command == "unsent" && args.size() == 2) {
        request = {{"op", "unsentItems"}, {"domain", {{"identifier", args[1]}}}};
    } else if (command == "materialized" && args.size() == 2) {
        request = {{"op", "materializedPage"}, {"domain", {{"identifier", args[1]}}}};
    } else if (command == "thumbnail" && (args.size() == 4 || args.size() == 5)) {
        int size = 256;
        try {
            std::size_t used = 0;
            if (args.size() == 5) size = std::stoi(args[4], &used);
            if (args.size() == 5 && used != args[4].size()) return usage();
        } catch (const std::exception&) {
            return usage();
        }
        request = {{"op", "fetchThumbnail"},
                   {"domain", {{"identifier", args[1]}}},
                   {"item", itemArgument(args[2])},
                   {"file", std::filesystem::absolute(args[3]).string()},
                   {"size", size}};
    } else if ((command == "signal" || command == "path" || command == "wait") && (args.size() == 2 || args.size() == 3)) {
        // These three share one request shape. The item defaults to the root, so `wait ID` covers
        // the whole domain.
        request = {{"op", command == "signal" ? "signal" : command == "wait" ? "waitForChanges" : "userVisiblePath"},
                   {"domain", {{"identifier", args[1]}}},
                   {"item", itemArgument(args.size() == 3 ? args[2] : "root")}};
    } else {
        return usage();
    }

    // Declared before `client`, which is connected with it, so it is destroyed after the client.
    TaskPool tasks(1, "fpctl-tasks");
    std::shared_ptr<ControlClient> client;
    // Every page of the materialized items, one request each.
    std::vector<nlohmann::json> materialized;
    try {
        // Only a failed connect is thrown; failed calls come back in the reply variant.
        client = ControlClient::connect(socket, tasks);
    } catch (const ErrorException& error) {
        std::cerr << "nimbuscrate-fpctl: " << error.what() << "\n";
        return 1;
    }
    // Chosen after parsing, so an explicit --timeout applies to every call, each page included.
    if (!bound) bound = command == "wait" ? kWaitBound : kCallBound;
    auto ask = [&](nlohmann::json next) {
        // Each call, and so each page, gets the whole bound on its own.
        return ControlClient::check(client->callWithin(std::move(next), *bound));
    };
    auto reply = ask(request);
    // Asks for pages while each reply succeeds and carries a string "next", resending the same
    // request with "page" set to it. An error on a later page replaces the reply, so the command
    // fails even though earlier pages arrived.
    while (command == "materialized" && std::holds_alternative<nlohmann::json>(reply)) {
        const auto& page = std::get<nlohmann::json>(reply);
        for (const auto& item : page.value("items", nlohmann::json::array())) materialized.push_back(item);
        auto next = page.find("next");
        if (next == page.end() || !next->is_string()) break;
        request["page"] = *next;
        reply = ask(request);
    }
    // Closed before any output, since every reply is in hand.
    client->close();
    if (std::holds_alternative<Error>(reply)) {
        const auto& error = std::get<Error>(reply);
        std::cerr << "nimbuscrate-fpctl: " << error.localizedDescription() << " (" << error.domain << " " << error.code
                  << ")\n";
        return 1;
    }
    const auto& json = std::get<nlohmann::json>(reply);
    // Prints one tab-separated record per line.
    if (command == "domains") {
        for (const auto& domain : json.at("domains")) {
            std::cout << domain.value("identifier", "") << "\t" << domain.value("displayName", "") << "\n";
        }
    } else if (command == "materialized") {
        for (const auto& item : materialized) {
            std::cout << item.value("identifier", "") << "\t" << item.value("filename", "") << "\n";
        }
    } else if (command == "unsent") {
        // One line each: where it shows, what it is, and why it was not sent.
        std::size_t count = 0;
        for (const auto& entry : json.value("items", nlohmann::json::array())) {
            UnsentItem item;
            try {
                item = unsentItemFromJSON(entry);
            } catch (const std::exception& error) {
                std::cerr << "nimbuscrate-fpctl: " << error.what() << "\n";
                return 1;
            }
            // Removal is tested first, so a removed folder prints as a removal.
            const char* kind = item.removal ? "removal" : item.folder ? "folder" : "file";
            std::cout << item.path.string() << "\t" << kind << "\t" << item.error.localizedDescription() << "\n";
            ++count;
        }
        // The note goes to stderr, so stdout stays empty and the exit status stays 0.
        if (count == 0) std::cerr << "Nothing waits: every change was sent or is on its way.\n";
    } else if (command == "path") {
        std::cout << json.value("path", "") << "\n";
    } else if (command == "thumbnail") {
        // A missing or zero byte count is taken as no thumbnail and exits 1. This process writes
        // nothing to FILE; it only prints the size the host reports.
        if (json.value("bytes", 0) == 0) {
            std::cerr << "nimbuscrate-fpctl: the item has no thumbnail\n";
            return 1;
        }
        std::cout << json.value("bytes", 0) << " bytes\n";
    }
    return 0;
}
