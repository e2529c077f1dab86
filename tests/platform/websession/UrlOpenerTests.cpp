/*
 * Exercises CommandUrlOpener by running small programs in place of a browser and watching what
 * they write, how they end and what gets logged. open takes the URL and a failure callback. Its
 * result tells whether the command started, and the callback fires later if a started command ends
 * with a nonzero status or is killed. The command runs asynchronously, so checks poll with
 * eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/log/LogCapture.h"
#include "platform/websession/UrlOpener.h"
#include "tests/support/Eventually.h"
#include "tests/support/TemporaryDirectory.h"

namespace nimbuscrate {
namespace {

using testing::eventually;
using testing::TemporaryDirectory;

// Reads the file's bytes whole. A file not yet written reads as an empty string, so a poll on it
// keeps retrying instead of failing.
std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CommandUrlOpenerTest, TheURLIsOneArgumentThatNoShellReads) {
    TemporaryDirectory folder;
    const auto out = folder / "argument";
    // The command writes its last argument as it received it.
    CommandUrlOpener opener({"sh", "-c", "printf %s \"$1\" > '" + out.string() + "'", "opener"});
    // The URL holds command substitution, separators, quotes, backticks and a glob. If a shell
    // read it, the file "ran" would appear or the written argument would differ from url.
    const std::string url = "https://login.example/auth?a=1&b=$(touch " + (folder / "ran").string() +
                            ");touch " + (folder / "ran").string() + " 'q' \"d\" `x` *";
    std::atomic<bool> failed{false};
    ASSERT_TRUE(opener.open(url, [&] { failed = true; }));
    ASSERT_TRUE(eventually([&] { return contentsOf(out) == url; })) << contentsOf(out);
    EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
    EXPECT_FALSE(failed);
}

TEST(CommandUrlOpenerTest, ACommandThatCannotStartOrFailsIsReported) {
    // A command that cannot start makes open return false, and its failure callback must never
    // fire.
    CommandUrlOpener missing({"nimbuscrate-no-such-command"});
    EXPECT_FALSE(missing.open("https://example/", [] { ADD_FAILURE() << "no failure after a refused start"; }));

    struct Case {
        const char* what;
        std::vector<std::string> command;
        bool fails;
    };
    const Case cases[] = {
        {"exit 0", {"true"}, false},
        {"exit 1", {"false"}, true},
        {"exit 4", {"sh", "-c", "exit 4", "opener"}, true},
        {"killed", {"sh", "-c", "kill -9 $$", "opener"}, true},
    };
    for (const Case& c : cases) {
        std::atomic<int> failures{0};
        {
            // The opener is destroyed at the end of this block, before the final count is read, so
            // a failure reported twice would show.
            CommandUrlOpener opener(c.command);
            ASSERT_TRUE(opener.open("https://example/", [&] { ++failures; })) << c.what;
            if (c.fails) {
                EXPECT_TRUE(eventually([&] { return failures == 1; })) << c.what;
            }
        }
        // The opener has reaped what it ran; nothing is reported twice.
        EXPECT_EQ(failures, c.fails ? 1 : 0) << c.what;
    }
}

TEST(CommandUrlOpenerTest, FailuresAreLoggedUnderTheCategoryItWasGiven) {
    LogCapture log;
    {
        // Given "app", its failure lines go under that category. An opener given none, like
        // signIn, logs under "web-authentication".
        CommandUrlOpener folders({"false"}, "app");
        std::atomic<int> failures{0};
        ASSERT_TRUE(folders.open("file:///srv/Nimbuscrate", [&] { ++failures; }));
        ASSERT_TRUE(eventually([&] { return failures == 1; }));
        CommandUrlOpener signIn({"false"});
        ASSERT_TRUE(signIn.open("https://login.example/", [&] { ++failures; }));
        ASSERT_TRUE(eventually([&] { return failures == 2; }));
    }
    EXPECT_EQ(log.matching("app", "false ended with status 1").size(), 1u);
    EXPECT_EQ(log.matching("web-authentication", "false ended with status 1").size(), 1u);
}

}  // namespace
}  // namespace nimbuscrate
