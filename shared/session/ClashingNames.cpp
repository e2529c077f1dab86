/*
 * Gives items that share a name in one folder listing distinct names that every device computes
 * the same way. The derived names come from a 64-bit FNV-1a hash of each item's identifier,
 * written in hexadecimal. separateClashingNames groups the listing by exact name and lets the
 * smallest identifier keep the name. It renames each other item, trying hash prefixes of 6, 8, …
 * 16 digits until the name is not yet taken. isClashFreeNameOf accepts any of those same prefix
 * lengths.
 */
#include "shared/session/ClashingNames.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

namespace nimbuscrate {
namespace {

// FNV-1a, 64 bits: the same on every device and every run.
std::uint64_t identifierHash(const std::string& id) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : id) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

std::string clashFreeName(const RemoteItem& item, int digits) {
    // The clamp keeps the prefix read below within the 16 written digits.
    digits = std::clamp(digits, 1, 16);
    char hex[17];
    // Zero-padding always yields exactly 16 digits, so every prefix length exists; the 17th byte
    // holds the terminator.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(identifierHash(item.id)));
    const std::string suffix = " (" + std::string(hex, static_cast<std::size_t>(digits)) + ")";
    const std::size_t dot = item.isDirectory ? std::string::npos : item.name.rfind('.');
    // A folder, a name without a dot or one like ".profile" gets the suffix at the end ".profile
    // (h)"; "a.tar.gz" becomes "a.tar (h).gz", since only the last dot counts.
    if (dot == std::string::npos || dot == 0) return item.name + suffix;
    return item.name.substr(0, dot) + suffix + item.name.substr(dot);
}

namespace {

constexpr int kFirstDigits = 6;
constexpr int kLastDigits = 16;

}  // namespace

bool isClashFreeNameOf(const RemoteItem& item, const std::string& name) {
    // Tries 6, 8, 10, 12, 14 and 16 digits, the same lengths separateClashingNames may pick.
    for (int digits = kFirstDigits; digits <= kLastDigits; digits += 2) {
        if (clashFreeName(item, digits) == name) return true;
    }
    return false;
}

void separateClashingNames(std::vector<RemoteItem>& items) {
    std::map<std::string, std::vector<std::size_t>> byName;
    for (std::size_t index = 0; index < items.size(); ++index) byName[items[index].name].push_back(index);
    // Every name is already distinct: the listing is left as it is.
    if (byName.size() == items.size()) return;

    std::set<std::string> taken;
    // All original names count as taken, so a derived name never lands on a name some other item
    // already shows.
    for (const auto& [name, positions] : byName) taken.insert(name);
    for (auto& [name, positions] : byName) {
        if (positions.size() < 2) continue;
        // Sorting by identifier makes rank 0 the smallest identifier, whatever order the listing
        // came in.
        std::sort(positions.begin(), positions.end(),
                  [&](std::size_t a, std::size_t b) { return items[a].id < items[b].id; });
        for (std::size_t rank = 1; rank < positions.size(); ++rank) {
            RemoteItem& item = items[positions[rank]];
            std::string derived;
            for (int digits = kFirstDigits; digits <= kLastDigits; digits += 2) {
                derived = clashFreeName(item, digits);
                if (!taken.count(derived)) break;
            }
            // Recording the chosen name keeps later renames in this pass, in this group or a later
            // one, from reusing it.
            taken.insert(derived);
            item.name = derived;
        }
    }
}

}  // namespace nimbuscrate
