// The content cache's opens of files that renames replace, against an
// in-memory replica (no mount).
#include "platform/fileprovider/host/ContentCache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <variant>

#include "tests/support/TemporaryDirectory.h"

namespace nimbuscrate::fp::host {
namespace {

ItemPtr file(const ItemId& id, const std::string& name) {
    ItemProperties properties;
    properties.identifier = id;
    properties.parent = kRootContainer;
    properties.filename = name;
    properties.contentType = ContentType::data();
    properties.documentSize = std::optional<std::int64_t>(9);
    properties.capabilities = Capability::allowsReading;
    properties.version = ItemVersion{{'1'}, {'1'}};
    return ItemSnapshot::make(properties);
}

std::string readAll(int descriptor) {
    std::string text;
    char buffer[64];
    ssize_t got = 0;
    while ((got = ::pread(descriptor, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// A file saved by rename again and again ("log" replaced by "log.1", which
// is replaced by "log.2" while an open of the first one is under way): the
// open follows the replacements to the file there now, and never fails as
// if the name had gone.
TEST(FileProviderHostContentCache, AnOpenFollowsAFileReplacedAgainWhileItIsOpened) {
    testing::TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "cache");
    auto replica = std::make_unique<Replica>();
    ContentCache cache(folder / "cache", replica);
    replica->replaceChildren(kRootInode, {file("a", "log"), file("b", "log.1"), file("c", "log.2")}, SyncAnchor{'1'},
                             0);
    const Inode first = *replica->inodeOf("a");
    const Inode second = *replica->inodeOf("b");
    const Inode third = *replica->inodeOf("c");
    // Renames the source over the target, as the mount does.
    auto renameOver = [&](Inode source, Inode target) {
        const ItemId identifier = replica->node(target)->identifier;
        cache.noteReplacement(target, source);
        std::optional<Inode> sourceRemoval;
        std::vector<Invalidation> ignored;
        return replica->replace(source, target, [&](ReplicaNode& changed) { changed.identifier = identifier; }, false,
                                false, sourceRemoval, ignored);
    };
    ASSERT_TRUE(renameOver(second, first));

    // The open of the first file goes to the second, which is not cached:
    // while it is brought, the third one replaces it and is cached.
    int brought = 0;
    const ContentCache::BringCurrent bring = [&](const ReplicaNode& node) -> int {
        ++brought;
        if (node.inode != second) return EIO;
        if (!renameOver(third, second)) return EIO;
        std::ofstream(cache.pathOf(third), std::ios::binary) << "version 2";
        replica->setMaterialized(third, *replica->node(third)->version);
        return 0;
    };
    auto opened = cache.open(first, false, false, false, bring);
    ASSERT_TRUE(std::holds_alternative<ContentCache::OpenFile*>(opened))
        << "errno " << std::get<int>(opened) << ": " << std::strerror(std::get<int>(opened));
    auto* open = std::get<ContentCache::OpenFile*>(opened);
    EXPECT_EQ(open->inode, third);
    EXPECT_EQ(readAll(open->descriptor), "version 2");
    EXPECT_EQ(brought, 1);
    EXPECT_TRUE(cache.isOpen(third));
    cache.release(open);
    EXPECT_FALSE(cache.isOpen(third));
}

}  // namespace
}  // namespace nimbuscrate::fp::host
