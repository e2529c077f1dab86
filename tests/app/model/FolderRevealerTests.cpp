// Showing the mounted folder: the file manager's D-Bus call as a command,
// and xdg-open of the folder when the file manager does not take it.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "app/model/FolderRevealer.h"
#include "platform/tasks/TaskPool.h"
#include "platform/websession/UrlOpener.h"
#include "tests/support/Eventually.h"
#include "tests/support/LocalServiceFixture.h"

namespace nimbuscrate {
namespace {

// Records the URLs; `refuses` makes it refuse to start, `fails` makes the
// started opening fail (reported from the calling worker, as the reaper would).
class RecordingOpener final : public UrlOpener {
public:
    bool open(const std::string& url, Failure failed) override {
        // The URL is recorded before the refusal check, so even a refused URL shows up in urls().
        std::lock_guard lock(mutex);
        opened.push_back(url);
        if (refuses) return false;
        // The failure is reported synchronously on the calling worker, and open() still returns
        // true.
        if (fails) failed();
        return true;
    }
    std::vector<std::string> urls() {
        // A copy is taken under the lock because the worker thread appends to the list.
        std::lock_guard lock(mutex);
        return opened;
    }
    std::mutex mutex;
    std::vector<std::string> opened;
    bool refuses = false;
    bool fails = false;
};

class FolderRevealerTest : public ::testing::Test {
protected:
    ~FolderRevealerTest() override {
        // Workers stop before the directory is removed, so no running command is still writing the
        // arguments file.
        workers.shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    // A stand-in for dbus-send that writes its arguments, one a line, and exits with `status`.
    std::vector<std::string> showItems(int status) {
        // "show-items" becomes $0 of the script, so "$@" is exactly what the revealer appends.
        // printf writes each argument on its own line, then the shell exits with `status`.
        return {"/bin/sh", "-c", "printf '%s\\n' \"$@\" > '" + (directory / "arguments").string() + "'; exit " +
                                     std::to_string(status),
                "show-items"};
    }
    std::string arguments() { return testing::readFile(directory / "arguments"); }

    std::filesystem::path directory = testing::makeTemporaryDirectory("nc-reveal");
    TaskPool workers{1};
    RecordingOpener opener;
};

TEST_F(FolderRevealerTest, TheFileManagerShowsTheFolderByItsURI) {
    DesktopFolderRevealer revealer(workers, opener, showItems(0));
    std::atomic<int> failures = 0;
    revealer.reveal("/home/a user/Nimbuscrate, Team", [&] { ++failures; });
    workers.waitIdle();
    // The space and the comma are percent-encoded as %20 and %2C. An empty "string:" argument
    // follows the array, and a zero exit leaves the opener unused.
    EXPECT_EQ(arguments(), "array:string:file:///home/a%20user/Nimbuscrate%2C%20Team\nstring:\n");
    EXPECT_TRUE(opener.urls().empty());
    EXPECT_EQ(failures, 0);
}

TEST_F(FolderRevealerTest, WithoutAFileManagerTheFolderIsOpenedAndAFailedOpeningIsReportedOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> showItems;
        bool openerRefuses;
        bool openingFails;
        int failures;
    };
    // A non-zero exit, or a command that cannot run, falls back to the opener. A failure is
    // counted once, and only when the opener refuses or its opening fails.
    const std::vector<Case> cases = {
        {"the file manager refuses, the folder opens", showItems(1), false, false, 0},
        {"no dbus-send, the folder opens", {"/nonexistent/dbus-send"}, false, false, 0},
        {"the opener cannot start", showItems(1), true, false, 1},
        {"the opening command fails", showItems(1), false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own opener, so its URL list starts empty.
        RecordingOpener fallback;
        fallback.refuses = c.openerRefuses;
        fallback.fails = c.openingFails;
        DesktopFolderRevealer revealer(workers, fallback, c.showItems);
        std::atomic<int> failures = 0;
        revealer.reveal("/srv/Nimbuscrate", [&] { ++failures; });
        workers.waitIdle();
        EXPECT_EQ(fallback.urls(), (std::vector<std::string>{"file:///srv/Nimbuscrate"}));
        EXPECT_EQ(failures, c.failures);
    }
}

TEST_F(FolderRevealerTest, AStoppingAppReportsTheFolderAsNotShown) {
    DesktopFolderRevealer revealer(workers, opener, showItems(0));
    workers.shutdown();
    int failures = 0;
    // Once the pool is shut down, the failure is reported during reveal() itself. The count is
    // checked without waiting, on a plain int.
    revealer.reveal("/srv/Nimbuscrate", [&] { ++failures; });
    EXPECT_EQ(failures, 1);
}

TEST_F(FolderRevealerTest, TheDefaultCommandCallsShowItemsOnTheSessionBus) {
    EXPECT_EQ(DesktopFolderRevealer::defaultShowItemsCommand(),
              (std::vector<std::string>{"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems"}));
    // "~", "_", "." and "-" stay as they are, and é is encoded as its two UTF-8 bytes.
    EXPECT_EQ(DesktopFolderRevealer::fileURI("/a/b~c_d.e-f/é"), "file:///a/b~c_d.e-f/%C3%A9");
}

}  // namespace
}  // namespace nimbuscrate
