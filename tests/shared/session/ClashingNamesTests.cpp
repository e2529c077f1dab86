// Items of one folder that share a name are all shown, under names every
// device derives alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "shared/session/ClashingNames.h"

namespace nimbuscrate {
namespace {

// Builds a bare listing entry; only the identifier, name and kind matter to clash handling, so
// every other field keeps its default.
RemoteItem item(const std::string& id, const std::string& name, bool folder = false) {
    RemoteItem result;
    result.id = id;
    result.name = name;
    result.isDirectory = folder;
    return result;
}

// Collects the names in listing order, so a whole outcome can be compared in one assertion.
std::vector<std::string> namesOf(const std::vector<RemoteItem>& items) {
    std::vector<std::string> names;
    for (const auto& each : items) names.push_back(each.name);
    return names;
}

TEST(ClashingNames, DerivedNamesKeepTheExtensionAndNameTheItem) {
    struct Case {
        RemoteItem item;
        std::string stem;
        std::string extension;
    };
    // Each case gives what must surround the six hex digits: the last dot splits a file's stem
    // from its extension ("archive.tar" keeps its first dot), a name that only starts with a dot
    // has no extension (".bashrc"), and a folder keeps its whole name even when it holds a dot
    // ("photos.2024").
    const Case cases[] = {
        {item("e2ee:acct:n1", "report.txt"), "report (", ").txt"},
        {item("e2ee:acct:n1", "archive.tar.gz"), "archive.tar (", ").gz"},
        {item("e2ee:acct:n1", ".bashrc"), ".bashrc (", ")"},
        {item("e2ee:acct:n1", "README"), "README (", ")"},
        {item("e2ee:acct:n1", "photos.2024", true), "photos.2024 (", ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.name);
        const std::string derived = clashFreeName(c.item);
        // Pins the inserted tag at exactly six characters; for "report.txt" that is 8 for "report
        // (" plus 6 plus 5 for ").txt", 19 in all.
        ASSERT_EQ(derived.size(), c.stem.size() + 6 + c.extension.size());
        EXPECT_TRUE(derived.starts_with(c.stem));
        EXPECT_TRUE(derived.ends_with(c.extension));
        const std::string hex = derived.substr(c.stem.size(), 6);
        // Only digits and lowercase a-f may appear, so the tag is spelled one way on every device.
        EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char x) { return std::isxdigit(x) && !std::isupper(x); }));
    }
    // The same identifier gives the same name; another gives another.
    EXPECT_EQ(clashFreeName(item("e2ee:acct:n1", "a.txt")), clashFreeName(item("e2ee:acct:n1", "a.txt")));
    // The tag follows the identifier, not the name: n1 and n2 share "a.txt" but must get different
    // tags.
    EXPECT_NE(clashFreeName(item("e2ee:acct:n1", "a.txt")), clashFreeName(item("e2ee:acct:n2", "a.txt")));
}

TEST(ClashingNames, TheSmallestIdentifierKeepsTheNameWhateverTheOrder) {
    const std::vector<RemoteItem> listed = {item("e2ee:acct:b", "same.txt"), item("e2ee:acct:a", "same.txt"),
                                            item("e2ee:acct:c", "other.txt"), item("e2ee:acct:d", "same.txt")};
    // Run once in listing order and once reversed: among the three "same.txt" items "e2ee:acct:a"
    // sorts first and keeps the plain name in both runs, while b and d take their derived names.
    std::vector<RemoteItem> first = listed;
    separateClashingNames(first);
    std::vector<RemoteItem> reversed(listed.rbegin(), listed.rend());
    separateClashingNames(reversed);
    // The order stays; the names follow the items, not their places.
    EXPECT_EQ(first[0].id, "e2ee:acct:b");
    EXPECT_EQ(first[1].name, "same.txt");
    EXPECT_EQ(first[0].name, clashFreeName(listed[0]));
    EXPECT_EQ(first[3].name, clashFreeName(listed[3]));
    EXPECT_EQ(first[2].name, "other.txt");
    for (const auto& shown : first) {
        // Looks each item up by identifier, since positions differ between the two runs.
        const auto same = std::find_if(reversed.begin(), reversed.end(), [&](const RemoteItem& x) { return x.id == shown.id; });
        EXPECT_EQ(same->name, shown.name);
    }
    const std::vector<std::string> names = namesOf(first);
    // The set drops duplicates, so equal sizes mean every shown name is distinct.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST(ClashingNames, ADerivedNameThatIsTakenGrowsUntilItIsFree) {
    const RemoteItem later = item("e2ee:acct:z", "a.txt");
    // The third item already bears z's usual derived name, so z cannot take it; a's identifier
    // sorts first, so a keeps "a.txt".
    std::vector<RemoteItem> items = {item("e2ee:acct:a", "a.txt"), later, item("e2ee:acct:y", clashFreeName(later))};
    separateClashingNames(items);
    EXPECT_EQ(items[0].name, "a.txt");
    // The test expects z to take the form built with 8 as the second argument, the longer tag that
    // is still free.
    EXPECT_EQ(items[1].name, clashFreeName(later, 8));
    // An item whose own name merely equals another's derived name keeps it untouched.
    EXPECT_EQ(items[2].name, clashFreeName(later));
}

TEST(ClashingNames, NamesDifferingByCaseAreNoClash) {
    // Comparison is case-sensitive: both names stay, though identifier "1" sorts before "2".
    std::vector<RemoteItem> items = {item("2", "Notes.txt"), item("1", "notes.txt")};
    separateClashingNames(items);
    EXPECT_EQ(namesOf(items), (std::vector<std::string>{"Notes.txt", "notes.txt"}));
}

}  // namespace
}  // namespace nimbuscrate
