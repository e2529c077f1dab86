// The widgets on the offscreen platform against a fake model: each control
// calls the model once with the right arguments, dialogs are answered, and
// the sheet and the window come and go safely.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QAction>
#include <QButtonGroup>
#include <QInputDialog>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>

#include "app/model/DesktopAppModel.h"
#include "app/model/FileProviderSpaceCleaner.h"
#include "app/views/AppController.h"
#include "app/views/MainWindow.h"
#include "app/views/PasskeySettingsDialog.h"
#include "app/views/QtUiExecutor.h"
#include "app/views/SecurityKeyPinDialog.h"
#include "app/views/SingleInstance.h"
#include "app/views/Symbols.h"
#include "tests/support/TemporaryDirectory.h"
#include "app/views/TrayItem.h"
#include "shared/encryption-client/PasskeyError.h"
#include "shared/encryption/E2EEError.h"
#include "shared/session/DesktopError.h"
#include "shared/session/KeychainStore.h"
#include "tests/app/views/FakeAppModel.h"

namespace nimbuscrate {
namespace {

using testing::FakeAppModel;
using testing::RecordingLinkOpener;

// The two links the views open; tests compare what the link recorder got against these fields, so
// which control opens which link is checked by field and never by the text of the link.
const AppLinks kLinks{"https://drive.example.test", "https://account.example.test/signup?source=desktop"};

// Shared setup for every widget test: one offscreen QApplication for the process, builders for the
// common model states, and helpers that find a control by object name and press it. Google Test
// builds a new fixture for each test, so `model` and `links` start empty every time and calls from
// one test never show in another.
class WidgetTest : public ::testing::Test {
protected:
    // Runs once per suite; the qApp check keeps a second suite in the same process from building a
    // second QApplication, which Qt does not allow. The platform variable is set before the
    // application is constructed because Qt picks its platform plugin at construction.
    static void SetUpTestSuite() {
        if (qApp) return;
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Static because QApplication keeps using argc and argv for its whole lifetime; locals of
        // this function would be gone once it returns.
        static int argc = 1;
        static char name[] = "app_view_widget_tests";
        static char* argv[] = {name, nullptr};
        // Kept for the whole process: Qt's own statics must outlive it.
        new QApplication(argc, argv);
        // Tests close windows, among them the app's main window; closing the last visible one must
        // not make Qt quit the application under the later tests.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void TearDown() override {
        // Windows deleted on close go at the next turn of the loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The base state the others build on, so mounted() and locked() carry the account name that
    // the title test expects to see.
    static AppViewState signedIn() {
        AppViewState s;
        s.isSignedIn = true;
        s.accountName = "Nimbuscrate Drive";
        return s;
    }
    // Signed in with the drive mounted; most action buttons only show in this state.
    static AppViewState mounted() {
        AppViewState s = signedIn();
        s.isMounted = true;
        return s;
    }
    // Sets both encryption flags together: encryption on and still waiting for an unlock is the
    // state that shows the unlock panel.
    static AppViewState locked() {
        AppViewState s = signedIn();
        s.encryptionNeedsUnlock = true;
        s.encryptionEnabled = true;
        return s;
    }

    // findChild searches all descendants, not only direct children, so a control nested in layouts
    // or panels is found by its object name. A miss is recorded with EXPECT and the name, but null
    // is still returned; callers that go on to use the pointer must ASSERT on it, as click() does.
    template <typename T>
    static T* child(QWidget& parent, const char* name) {
        T* found = parent.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Presses a button the way a user would, after asserting that it shows under `parent` and is
    // enabled. Without these checks a test could pass by clicking a hidden or disabled button that
    // Qt then ignores, so an expected empty call list would prove nothing. The ASSERTs end only
    // this helper; the calling test carries on.
    static void click(QWidget& parent, const char* name) {
        auto* button = child<QPushButton>(parent, name);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisibleTo(&parent)) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Holds the state the views read and records each operation they call, in order, as a string,
    // for tests that share one model across several widgets.
    FakeAppModel model;
    RecordingLinkOpener links;
};

// Each case builds its own fake and link recorder, so the call list of one case cannot leak into
// the next case's expectation.
TEST_F(WidgetTest, EachActionButtonCallsItsOperationOnce) {
    struct Case {
        const char* name;
        AppViewState state;
        const char* button;
        std::vector<std::string> calls;
        std::vector<std::string> opened;
    };
    // Two cases expect no model call at all and one opened link instead: "create account" opens
    // the sign-up link and "setup" opens the web app. "refresh while locked" checks that Refresh
    // stays usable while encryption is locked.
    const std::vector<Case> cases = {
        {"sign in", {}, "signInAndMount", {"signInAndMount"}, {}},
        {"create account", {}, "createAccount", {}, {kLinks.signUp}},
        {"mount", signedIn(), "mount", {"mount"}, {}},
        {"sign out", signedIn(), "signOut", {"signOut"}, {}},
        {"open", mounted(), "openInFinder", {"openInFinder"}, {}},
        {"refresh", mounted(), "refresh", {"refresh"}, {}},
        {"unmount", mounted(), "unmount", {"unmount"}, {}},
        {"refresh while locked", locked(), "refresh", {"refresh"}, {}},
        {"passkey unlock", locked(), "unlockWithPasskey", {"unlockEncryptionWithPasskey"}, {}},
        {"setup", [] { auto s = signedIn(); s.encryptionNeedsSetup = true; return s; }(), "setupEncryption", {},
         {kLinks.webApp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAppModel fake;
        RecordingLinkOpener opener;
        fake.current = c.state;
        // The last argument says whether this platform can use passkeys; with false the passkey
        // unlock button is hidden, as a later test checks.
        ContentView view(fake, opener, kLinks, true);
        // The app's opening size, which the smallest-window test also checks fits every state.
        view.resize(720, 600);
        view.show();
        click(view, c.button);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(opener.opened, c.opened);
    }
}

// Return and Enter press the button that has the keyboard, as Space does;
// a disabled one does nothing.
TEST_F(WidgetTest, ReturnAndEnterPressTheFocusedButton) {
    struct Case {
        const char* name;
        AppViewState state;
        const char* button;
        Qt::Key key;
        std::vector<std::string> calls;
        std::vector<std::string> opened;
    };
    // A busy signed-out state: the sign-in button is disabled, so the expected call list for it
    // stays empty.
    AppViewState busy;
    busy.isBusy = true;
    const std::vector<Case> cases = {
        {"sign in, Return", {}, "signInAndMount", Qt::Key_Return, {"signInAndMount"}, {}},
        {"sign in, Enter", {}, "signInAndMount", Qt::Key_Enter, {"signInAndMount"}, {}},
        {"create account", {}, "createAccount", Qt::Key_Return, {}, {kLinks.signUp}},
        {"unmount", mounted(), "unmount", Qt::Key_Return, {"unmount"}, {}},
        {"sign in while busy", busy, "signInAndMount", Qt::Key_Return, {}, {}},
    };
    // Declared before the loop so the quit action outlives every window built in it.
    QAction quit("Quit Nimbuscrate");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAppModel fake;
        RecordingLinkOpener opener;
        fake.current = c.state;
        MainWindow window(fake, opener, kLinks, true, &quit);
        // MainWindow deletes itself when closed (see the menu test below); a window on the stack
        // turns that off so its destructor at the end of the scope is the only deletion.
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();
        // Only a widget in the active window becomes QApplication::focusWidget(), so the window is
        // activated and waited for before focus is set.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        auto* button = child<QPushButton>(*window.content(), c.button);
        ASSERT_NE(button, nullptr);
        button->setFocus(Qt::TabFocusReason);
        // A disabled button never has the keyboard.
        if (button->isEnabled()) {
            ASSERT_EQ(QApplication::focusWidget(), button);
        }
        // The key goes to the button itself, so this checks the button's own handling of Return
        // and Enter and not a default button of the window.
        QTest::keyClick(button, c.key);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(opener.opened, c.opened);
    }
}

// Declared here for the size test; the definition comes further down with the smallest-window
// test.
std::vector<std::string> squeezedWidgets(const QWidget& root);

// The window keeps the size it was given whatever the state shows: what is
// taller than the window scrolls, and no text is squeezed.
TEST_F(WidgetTest, TheWindowKeepsItsSizeAsTheStateChanges) {
    // Copies a state, applies one change to the copy and returns it, so each case can be written
    // as a single expression.
    const auto with = [](AppViewState s, auto change) {
        change(s);
        return s;
    };
    const std::vector<std::pair<const char*, AppViewState>> states = {
        {"signed out", {}},
        {"mounted", mounted()},
        {"mounted, a long status, an error and unsent items", with(mounted(), [](AppViewState& s) {
             s.drivePath = "~/Nimbuscrate";
             s.status = "Removed 30 local file copies (412 MB). Kept 2 files (27.0 MB): \"big60.bin\" has changes "
                        "not yet sent; \"notes.txt\" is open.";
             s.errorMessage = "Could not open the folder ~/Nimbuscrate.";
             s.unsentItemCount = 2;
             s.unsentReason = "Nimbuscrate has no space left for this file.";
             s.unsentItemsFolder = "/home/someone/Nimbuscrate/Documents/Projects";
         })},
        {"locked with an error", with(locked(), [](AppViewState& s) {
             s.errorMessage = "Encrypted data could not be verified. Check your encryption passphrase or recovery "
                              "key and try again.";
         })},
        {"mounted again", mounted()},
    };
    QAction quit("Quit Nimbuscrate");
    // The window is built signed out, so the size it keeps is the one given before any state with
    // long texts arrives.
    model.set({});
    MainWindow window(model, links, kLinks, true, &quit);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.resize(720, 600);
    window.show();
    // Layout changes are applied through posted LayoutRequest events; sending them settles sizes
    // without running a full event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QSize given = window.size();
    for (const auto& [name, state] : states) {
        SCOPED_TRACE(name);
        model.set(state);
        // Handling one layout request can post another for a parent or child layout, so a few
        // rounds are sent before the size is read.
        for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The window must not grow to fit a long status or error; the content scrolls instead.
        EXPECT_EQ(window.size(), given);
        EXPECT_EQ(squeezedWidgets(*window.content()), std::vector<std::string>{});
    }
}

// The unsent row shows only while the count is above zero, and its text joins the count with the
// folder.
TEST_F(WidgetTest, TheUnsentRowShowsTheCountAndShowRevealsTheFolder) {
    ContentView view(model, links, kLinks, true);
    view.resize(720, 600);
    view.show();
    // Set after the view is built, so this also checks that the view follows a change and not only
    // its first state.
    model.set(mounted());
    auto* row = child<QWidget>(view, "unsentFiles");
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->isVisibleTo(&view));

    model.change([](AppViewState& s) {
        s.unsentItemCount = 3;
        s.unsentItemsFolder = "/home/someone/Nimbuscrate/Documents";
    });
    EXPECT_TRUE(row->isVisibleTo(&view));
    // The count and the folder from the state, put into one sentence.
    EXPECT_EQ(child<QLabel>(view, "unsentFilesText")->text().toStdString(),
              "3 items could not be uploaded. They stay on this computer in /home/someone/Nimbuscrate/Documents.");
    click(view, "showUnsentFiles");
    EXPECT_EQ(model.calls, (std::vector<std::string>{"showUnsentFiles"}));

    model.change([](AppViewState& s) {
        s.unsentItemCount = 0;
        // The folder is optional; reset() empties it along with the count so the row hides again.
        s.unsentItemsFolder.reset();
    });
    EXPECT_FALSE(row->isVisibleTo(&view));
}

// Nothing runs the event loop between a model change and the checks, so the view is expected to
// apply each new state at once.
TEST_F(WidgetTest, TheWindowFollowsTheModel) {
    ContentView view(model, links, kLinks, true);
    view.show();
    EXPECT_EQ(child<QLabel>(view, "title")->text(), "Your files. Native on your computer.");
    // isVisible is read here and not isVisibleTo, since the view itself is shown.
    EXPECT_FALSE(child<QWidget>(view, "badge")->isVisible());
    EXPECT_TRUE(child<QPushButton>(view, "signInAndMount")->isVisible());
    EXPECT_FALSE(child<QPushButton>(view, "signOut")->isVisible());

    auto state = mounted();
    state.status = "Nimbuscrate is available in the file manager.";
    state.errorMessage = "The server could not be reached.";
    state.drivePath = "~/Nimbuscrate";
    model.set(state);
    EXPECT_EQ(child<QLabel>(view, "drivePath")->text(), "~/Nimbuscrate");
    EXPECT_TRUE(child<QLabel>(view, "drivePath")->isVisible());
    EXPECT_EQ(child<QLabel>(view, "title")->text(), "Your cloud drive is ready.");
    EXPECT_EQ(child<QLabel>(view, "status")->text(), "Nimbuscrate is available in the file manager.");
    EXPECT_EQ(child<QLabel>(view, "accountName")->text(), "Nimbuscrate Drive");
    EXPECT_EQ(child<QLabel>(view, "errorMessage")->text(), "The server could not be reached.");
    EXPECT_TRUE(child<QLabel>(view, "errorMessage")->isVisible());
    EXPECT_EQ(child<QLabel>(view, "badgeText")->text(), "Synced");
    EXPECT_FALSE(child<QPushButton>(view, "signInAndMount")->isVisible());
    for (const char* name : {"openInFinder", "refresh", "freeUpSpace", "unmount", "signOut"}) {
        EXPECT_TRUE(child<QPushButton>(view, name)->isVisible()) << name;
        EXPECT_TRUE(child<QPushButton>(view, name)->isEnabled()) << name;
    }

    // Busy turns off every action of the mounted state; Cancel stays hidden because isSigningIn is
    // not set.
    model.change([](AppViewState& s) { s.isBusy = true; });
    for (const char* name : {"openInFinder", "refresh", "freeUpSpace", "unmount", "signOut"}) {
        EXPECT_FALSE(child<QPushButton>(view, name)->isEnabled()) << name;
    }
    EXPECT_FALSE(child<QPushButton>(view, "cancelSignIn")->isVisible()) << "only a sign-in can be cancelled";
    EXPECT_TRUE(child<QWidget>(view, "busyIndicator")->isVisible());

    // Uploading alone turns off only Free up space; Unmount stays usable and the badge says
    // Uploading.
    model.change([](AppViewState& s) {
        s.isBusy = false;
        s.isUploading = true;
    });
    EXPECT_FALSE(child<QPushButton>(view, "freeUpSpace")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(view, "unmount")->isEnabled());
    EXPECT_EQ(child<QLabel>(view, "badgeText")->text(), "Uploading");
}

// The view clears the secret field before it calls the model, and passes the kind of secret chosen
// at the moment of the press.
TEST_F(WidgetTest, UnlockClearsTheFieldBeforeCallingWithTheChoiceAtThePress) {
    model.current = locked();
    ContentView view(model, links, kLinks, true);
    view.show();
    auto* secret = child<QLineEdit>(view, "secret");
    auto* unlock = child<QPushButton>(view, "unlock");
    // Unlock starts disabled because the field is empty.
    EXPECT_FALSE(unlock->isEnabled());
    EXPECT_EQ(secret->placeholderText(), "Encryption passphrase");

    // Return in the empty field does nothing.
    QTest::keyClick(secret, Qt::Key_Return);
    EXPECT_TRUE(model.calls.empty());
    QTest::keyClicks(secret, "correct horse");
    EXPECT_TRUE(unlock->isEnabled());

    std::string fieldAtCall = "not called";
    // The hook runs inside the model call, so the field's text is read at the moment of the call:
    // empty here shows the view cleared the field before calling and not after.
    model.onCall = [&](const std::string&) { fieldAtCall = secret->text().toStdString(); };
    QTest::mouseClick(unlock, Qt::LeftButton);
    EXPECT_EQ(fieldAtCall, "");
    // The fake records the secret and the kind chosen, so one string checks both arguments.
    EXPECT_EQ(model.calls, std::vector<std::string>{"unlockEncryption(correct horse,passphrase)"});
    EXPECT_TRUE(secret->text().isEmpty());
    EXPECT_FALSE(unlock->isEnabled());

    // The recovery key, chosen before typing; a single space is a secret.
    click(view, "useRecoveryKey");
    EXPECT_EQ(secret->placeholderText(), "Recovery key");
    // A single space enables Unlock and is passed as it is: the field is not trimmed.
    QTest::keyClicks(secret, " ");
    click(view, "unlock");
    EXPECT_EQ(model.calls.back(), "unlockEncryption( ,recoveryKey)");

    // Return in the field does what "Unlock" does, with the choice of the picker.
    QTest::keyClicks(secret, "word");
    fieldAtCall = "not called";
    QTest::keyClick(secret, Qt::Key_Enter);
    EXPECT_EQ(fieldAtCall, "");
    EXPECT_EQ(model.calls.back(), "unlockEncryption(word,recoveryKey)");
    click(view, "usePassphrase");
    QTest::keyClicks(secret, "correct horse");
    QTest::keyClick(secret, Qt::Key_Return);
    EXPECT_EQ(model.calls.back(), "unlockEncryption(correct horse,passphrase)");
    // Four unlocks so far: the click with the passphrase, the space as recovery key, Enter with
    // "word", and Return with the passphrase again.
    EXPECT_EQ(model.calls.size(), 4u);

    // While busy the button is disabled, Return does nothing, and the field
    // keeps what is typed.
    QTest::keyClicks(secret, "abc");
    model.change([](AppViewState& s) { s.isBusy = true; });
    EXPECT_FALSE(unlock->isEnabled());
    EXPECT_FALSE(child<QPushButton>(view, "unlockWithPasskey")->isEnabled());
    QTest::keyClick(secret, Qt::Key_Return);
    EXPECT_EQ(secret->text(), "abc");
    EXPECT_EQ(model.calls.size(), 4u);
}

// Whether most of the button is the blue of the main action.
bool looksLikeTheMainAction(QWidget& button) {
    // grab() renders the widget into a pixmap, so the offscreen platform can be checked pixel by
    // pixel.
    const QImage image = button.grab().toImage();
    int blue = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            blue += c.blue() > 200 && c.red() < 80 && c.green() > 100 && c.green() < 170;
        }
    }
    // Doubling the count compares it with half the area without division.
    return blue * 2 > image.width() * image.height();
}

// Which unlock button is drawn as the main action depends on whether the account has any passkeys.
TEST_F(WidgetTest, WithoutPasskeysThePassphraseIsTheMainWayIn) {
    QAction quit("Quit Nimbuscrate");
    MainWindow window(model, links, kLinks, true, &quit);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ContentView& view = *window.content();

    model.set(locked());
    auto* secret = child<QLineEdit>(view, "secret");
    auto* passkey = child<QPushButton>(view, "unlockWithPasskey");
    auto* unlock = child<QPushButton>(view, "unlock");
    // The field is expected to hold the keyboard as soon as the locked state arrives, with no
    // click in between.
    EXPECT_TRUE(secret->hasFocus()) << "the field takes the keyboard as the panel appears";
    // Typing enables Unlock, so the colour check compares two enabled buttons and a greyed-out
    // Unlock could not pass as not the main action.
    QTest::keyClicks(secret, "correct horse");
    EXPECT_TRUE(looksLikeTheMainAction(*unlock));
    EXPECT_FALSE(looksLikeTheMainAction(*passkey));
    QTest::keyClick(secret, Qt::Key_Return);
    // Return in the field unlocks with the passphrase, and the unlock empties the field again.
    EXPECT_EQ(model.calls, std::vector<std::string>{"unlockEncryption(correct horse,passphrase)"});

    // With a passkey, unlocking with it is the main action.
    model.change([](AppViewState& s) { s.passkeyItems = {E2EEJSON::object({{"label", "Key"}})}; });
    // The last unlock emptied the field, so a character is typed to enable Unlock again before the
    // colours are compared.
    QTest::keyClicks(secret, "x");
    EXPECT_TRUE(looksLikeTheMainAction(*passkey));
    EXPECT_FALSE(looksLikeTheMainAction(*unlock));
}

// A sign-in whose browser tab was closed never calls back: "Cancel" beside
// the busy indicator (and in the tray menu) ends it, and only it is offered
// while the model is busy.
TEST_F(WidgetTest, CancelIsOfferedOnlyWhileASignInWaits) {
    QAction quit("Quit Nimbuscrate");
    ContentView view(model, links, kLinks, true);
    view.resize(720, 600);
    view.show();
    // The tray reads time through the function it is given; a fixed clock keeps anything drawn
    // from it the same on every run.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(50)};
    // The tray and the view share one model, so a single set() updates both.
    TrayItem tray(model, links, kLinks, &quit, [&] { return now; });
    auto* cancel = child<QPushButton>(view, "cancelSignIn");
    ASSERT_NE(cancel, nullptr);

    struct Case {
        const char* name;
        AppViewState state;
        bool offered;
    };
    // Copies a state and changes the copy, so each case stays one expression.
    const auto with = [](AppViewState s, auto change) {
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"signed out", {}, false},
        {"busy, not signing in", with({}, [](AppViewState& s) { s.isBusy = true; }), false},
        {"signing in", with({}, [](AppViewState& s) { s.isBusy = s.isSigningIn = true; }), true},
        {"mounted, busy", with(mounted(), [](AppViewState& s) { s.isBusy = true; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.set(c.state);
        EXPECT_EQ(cancel->isVisible(), c.offered);
        EXPECT_EQ(tray.action(TrayEntry::cancelSignIn)->isVisible(), c.offered);
        // The sign-in button is usable exactly when the state is neither busy nor signed in.
        EXPECT_EQ(child<QPushButton>(view, "signInAndMount")->isVisible() &&
                      child<QPushButton>(view, "signInAndMount")->isEnabled(),
                  !c.state.isBusy && !c.state.isSignedIn);
    }

    // The signing-in case, the only one that offers Cancel.
    model.set(cases[2].state);
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_EQ(tray.action(TrayEntry::cancelSignIn)->text(), "Cancel sign-in");
    click(view, "cancelSignIn");
    // The view's button and the tray's entry each end the sign-in, so the fake records two calls.
    tray.action(TrayEntry::cancelSignIn)->trigger();
    EXPECT_EQ(model.calls, (std::vector<std::string>{"cancelSignIn", "cancelSignIn"}));

    // A menu or button left over from the sign-in cannot cancel anything after it.
    model.set({});
    // Triggered directly, as an entry of a menu opened earlier could be; the call count must stay
    // at two.
    tray.action(TrayEntry::cancelSignIn)->trigger();
    EXPECT_EQ(model.calls.size(), 2u);
}

// With false for passkey support the unlock panel still shows, with the secret field and no
// passkey button.
TEST_F(WidgetTest, NoPasskeyUnlockWhereThePlatformHasNoPasskeys) {
    model.current = locked();
    ContentView view(model, links, kLinks, false);
    view.show();
    EXPECT_TRUE(child<QWidget>(view, "unlockPanel")->isVisible());
    EXPECT_FALSE(child<QPushButton>(view, "unlockWithPasskey")->isVisible());
    EXPECT_TRUE(child<QLineEdit>(view, "secret")->isVisible());
}

// Free up space first opens a confirmation; the model is called only when "removeLocalCopies" is
// pressed.
TEST_F(WidgetTest, FreeUpSpaceAsksFirstAndCancelStartsNothing) {
    model.current = mounted();
    ContentView view(model, links, kLinks, true);
    view.show();

    click(view, "freeUpSpace");
    // The accessor returns the open confirmation, or null when there is none.
    QMessageBox* dialog = view.cleanupConfirmation();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->text(), "Free up local disk space?");
    EXPECT_TRUE(model.calls.empty());
    click(*dialog, "cancel");
    // The answered dialog is removed through a deferred deletion; once that has run the accessor
    // must read null, so a later press builds a new dialog.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view.cleanupConfirmation(), nullptr);
    EXPECT_TRUE(model.calls.empty());

    click(view, "freeUpSpace");
    dialog = view.cleanupConfirmation();
    ASSERT_NE(dialog, nullptr);
    click(*dialog, "removeLocalCopies");
    EXPECT_EQ(model.calls, std::vector<std::string>{"freeUpSpace"});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view.cleanupConfirmation(), nullptr);
}

// The removal is checked against the state at the time of the answer, not at the time the dialog
// opened.
TEST_F(WidgetTest, RemoveLocalCopiesIsIgnoredWhenTheModelBecameBusy) {
    model.current = mounted();
    ContentView view(model, links, kLinks, true);
    view.show();
    click(view, "freeUpSpace");
    QMessageBox* dialog = view.cleanupConfirmation();
    ASSERT_NE(dialog, nullptr);
    // A tray action makes the model busy while the dialog is up.
    model.change([](AppViewState& s) { s.isBusy = true; });
    click(*dialog, "removeLocalCopies");
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(WidgetTest, WindowMenuCommandsAndClose) {
    QAction quit("Quit Nimbuscrate");
    // A heap window, because it deletes itself on close; the QPointer turns null when the object
    // is destroyed, which is what the last check reads.
    QPointer<MainWindow> window = new MainWindow(model, links, kLinks, true, &quit);
    window->show();
    EXPECT_EQ(window->windowTitle(), "Nimbuscrate");
    // The same minimum the smallest-window test relies on.
    EXPECT_GE(window->minimumWidth(), 640);
    EXPECT_GE(window->minimumHeight(), 540);
    // Signed out, there is no folder to open and nothing to refresh, so both menu commands are
    // disabled.
    EXPECT_FALSE(window->openInFinderCommand()->isEnabled());
    EXPECT_FALSE(window->refreshCommand()->isEnabled());

    model.set(mounted());
    EXPECT_TRUE(window->openInFinderCommand()->isEnabled());
    EXPECT_TRUE(window->refreshCommand()->isEnabled());
    window->openInFinderCommand()->trigger();
    window->refreshCommand()->trigger();
    EXPECT_EQ(model.calls, (std::vector<std::string>{"openInFinder", "refresh"}));

    // Busy: opening stays, refreshing waits.
    model.change([](AppViewState& s) { s.isBusy = true; });
    EXPECT_TRUE(window->openInFinderCommand()->isEnabled());
    EXPECT_FALSE(window->refreshCommand()->isEnabled());
    // The disabled command is triggered anyway; the call count must stay at two.
    window->refreshCommand()->trigger();
    EXPECT_EQ(model.calls.size(), 2u);

    // The platform's standard Close shortcut.
    EXPECT_EQ(window->closeCommand()->shortcut(), QKeySequence(QKeySequence::Close));
    window->closeCommand()->trigger();
    // Runs the deferred deletion that closing the window posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());  // deleted on close: nothing typed survives it
}

// Every text that a widget and its children show or announce: window titles,
// labels, buttons, field texts and placeholders, menu entries, tooltips and
// accessible names.
void collectTexts(const QWidget& root, QStringList& texts) {
    const auto add = [&texts](const QWidget& widget) {
        texts << widget.windowTitle() << widget.toolTip() << widget.accessibleName()
              << widget.accessibleDescription();
        if (const auto* label = qobject_cast<const QLabel*>(&widget)) texts << label->text();
        if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) texts << button->text();
        if (const auto* field = qobject_cast<const QLineEdit*>(&widget)) {
            texts << field->text() << field->placeholderText();
        }
        for (const QAction* action : widget.actions()) texts << action->text() << action->toolTip();
    };
    add(root);
    // findChildren is recursive, so every descendant widget is visited once along with the root.
    for (const QWidget* child : root.findChildren<QWidget*>()) add(*child);
}

// Collects the texts of every view in many states, plus the model's fixed status lines and error
// messages, and checks that none names a macOS part.
TEST_F(WidgetTest, NoTextTheUserSeesNamesMacOS) {
    using Model = DesktopAppModel;
    QStringList texts;

    // The window with its menu in each state, and the space dialog.
    QAction quit("Quit Nimbuscrate");
    MainWindow window(model, links, kLinks, true, &quit);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    const auto with = [](AppViewState s, auto change) {
        change(s);
        return s;
    };
    // One state per panel and message the window can show, so the texts of each panel enter the
    // walk.
    const std::vector<AppViewState> states = {
        {},
        with(signedIn(), [](AppViewState& s) { s.isBusy = true; }),
        mounted(),
        with(mounted(), [](AppViewState& s) { s.isUploading = true; }),
        with(mounted(), [](AppViewState& s) { s.encryptionEnabled = s.encryptionPaused = true; }),
        locked(),
        with(signedIn(), [](AppViewState& s) { s.encryptionNeedsSetup = true; }),
        with(signedIn(), [](AppViewState& s) { s.errorMessage = "The server could not be reached."; }),
        with({}, [](AppViewState& s) { s.isBusy = s.isSigningIn = true; }),
        with(mounted(), [](AppViewState& s) {
            s.drivePath = "~/Nimbuscrate";
            s.errorMessage = std::string(DesktopAppModel::kOpenFolderFailedMessage) + "~/Nimbuscrate.";
        }),
        with(locked(), [](AppViewState& s) { s.passkeyItems = {E2EEJSON::object({{"label", "Key"}})}; }),
    };
    for (const AppViewState& state : states) {
        model.set(state);
        collectTexts(window, texts);
    }
    model.set(locked());
    // Choosing the recovery key changes the field's placeholder, so that text is collected too.
    click(*window.content(), "useRecoveryKey");
    collectTexts(window, texts);
    model.set(mounted());
    click(*window.content(), "freeUpSpace");
    ASSERT_NE(window.content()->cleanupConfirmation(), nullptr);
    collectTexts(*window.content()->cleanupConfirmation(), texts);
    // The dialog is dismissed so it does not stay open under the rest of the test.
    click(*window.content()->cleanupConfirmation(), "cancel");

    // The passkey sheet, with and without passkeys on this system, and its
    // removal question.
    AppViewState sheetState = mounted();
    sheetState.encryptionEnabled = true;
    // One labelled item and one item that is not an object, so whatever the sheet shows for each
    // is collected; the load-failed message is set so its text is shown as well.
    sheetState.passkeyItems = {E2EEJSON::object({{"label", "Laptop"}}), E2EEJSON("not an object")};
    sheetState.passkeyMessage = Model::kPasskeyLoadFailedMessage;
    model.set(sheetState);
    // Both with and without platform passkey support, since the sheet shows different texts in
    // each case.
    for (bool supported : {true, false}) {
        PasskeySettingsDialog sheet(model, supported);
        sheet.show();
        collectTexts(sheet, texts);
        // Pressing the first Remove opens the removal question whose texts are collected next.
        QTest::mouseClick(sheet.findChildren<QPushButton*>("remove").front(), Qt::LeftButton);
        ASSERT_NE(sheet.removalConfirmation(), nullptr);
        collectTexts(*sheet.removalConfirmation(), texts);
        click(*sheet.removalConfirmation(), "cancel");
    }

    // The tray's menu and tooltip, signed out, signing in, mounted and uploading.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(50)};
    for (const AppViewState& state :
         {AppViewState{}, with({}, [](AppViewState& s) { s.isBusy = s.isSigningIn = true; }), mounted(),
          with(mounted(), [](AppViewState& s) { s.isUploading = true; })}) {
        model.set(state);
        // Built after set(), so the tray starts out showing that state's menu and tooltip.
        TrayItem tray(model, links, kLinks, &quit, [&] { return now; });
        collectTexts(*tray.menu(), texts);
        texts << tray.icon().toolTip();
    }

    // The model's status lines and the errors it shows, as they are.
    for (const char* status : {Model::kSignInStatus, Model::kAttentionStatus, Model::kReadyStatus,
                               Model::kAvailableStatus, Model::kMountedStatus, Model::kUnmountedStatus,
                               Model::kRemovingCopiesStatus, Model::kSignedOutStatus, Model::kUnlockStatus,
                               Model::kPausedStatus, Model::kEncryptionReadyStatus, Model::kUnmountingStatus,
                               Model::kSigningOutStatus}) {
        texts << status;
    }
    {
        // Three results, the empty one, one with two removed items and one that also keeps an
        // item, so each wording of the cleanup message is collected.
        SpaceCleanupResult result;
        texts << QString::fromStdString(FileProviderSpaceCleaner::spaceCleanupMessage(result));
        result.removed = {{"a", "a", 2000, {}}, {"b", "b", 3000, {}}};
        texts << QString::fromStdString(FileProviderSpaceCleaner::spaceCleanupMessage(result));
        result.kept = {{"c", "c", 4000, "\"c\" is open."}};
        texts << QString::fromStdString(FileProviderSpaceCleaner::spaceCleanupMessage(result));
    }
    // One of each error kind listed here, through the same description the app shows.
    for (const DesktopError& error :
         {DesktopError::server(500, "down"), DesktopError::missingItem("a.txt"), DesktopError::notAuthenticated(),
          DesktopError::noNimbuscrateSpace(), DesktopError::invalidResponse(), DesktopError::encryptionRequired(),
          DesktopError::encryptionPolicyUnavailable()}) {
        texts << QString::fromStdString(error.errorDescription());
    }
    // Walks the cases by their integer values from 0 up to sessionChanged, so it covers only cases
    // whose values lie in that range; a case added after sessionChanged is left out until the
    // bound changes.
    for (int tag = 0; tag <= static_cast<int>(E2EEError::Case::sessionChanged); ++tag) {
        texts << QString::fromStdString(E2EEError::message(static_cast<E2EEError::Case>(tag)));
    }
    for (int tag = 0; tag <= static_cast<int>(PasskeyError::Case::noSecurityKey); ++tag) {
        texts << QString::fromStdString(PasskeyError::message(static_cast<PasskeyError::Case>(tag)));
    }
    texts << QString::fromStdString(KeychainStore::keychainError(-12345).description());

    // The walk reached the texts of every part.
    for (const char* shown : {"Open folder", "Mount in the file manager", "Open Nimbuscrate in the file manager",
                              "Show Nimbuscrate", "Cancel", "Cancel sign-in", "~/Nimbuscrate",
                              passkey_text::kIntro, passkey_text::kAddHint, passkey_text::kUnsupported,
                              passkey_text::kRemoveTitle, window_text::kCleanupTitle, window_text::kUnlockHint}) {
        EXPECT_TRUE(texts.contains(QString::fromUtf8(shown))) << shown;
    }
    // Whole words only, without regard to case: "Open in Finder" would match, while "Open folder"
    // does not.
    const QRegularExpression macOSWords(
        "\\b(Finder|Mac|macOS|Keychain|Touch ID|Dock|iCloud)\\b|menu[ -]?bar|passkey provider|macOS \\d+",
        QRegularExpression::CaseInsensitiveOption);
    // Each failing text is then reported once, however many states showed it.
    texts.removeDuplicates();
    for (const QString& text : texts) {
        EXPECT_FALSE(macOSWords.match(text).hasMatch()) << text.toStdString();
    }
}

// The visible labels and buttons under root that got less room than their
// text needs (a wrapped label: its height for the width it got).
std::vector<std::string> squeezedWidgets(const QWidget& root) {
    std::vector<std::string> squeezed;
    for (const QWidget* widget : root.findChildren<QWidget*>()) {
        // Visibility is taken relative to root, so a panel hidden by the state takes its controls
        // out of the check.
        if (!widget->isVisibleTo(&root)) continue;
        const auto* label = qobject_cast<const QLabel*>(widget);
        const auto* button = qobject_cast<const QAbstractButton*>(widget);
        if (!button && !(label && !label->text().isEmpty())) continue;
        const QSize need = widget->sizeHint();
        const bool tooSmall = label && label->wordWrap()
                                  ? widget->height() < widget->heightForWidth(widget->width())
                                  : widget->width() < need.width() || widget->height() < need.height();
        if (tooSmall) {
            const QString text = label ? label->text() : button->text();
            squeezed.push_back(text.toStdString() + " (" + std::to_string(widget->width()) + "x" +
                               std::to_string(widget->height()) + ")");
        }
    }
    return squeezed;
}

// Every state at the window's minimum size and at its opening size shows all text in full.
TEST_F(WidgetTest, TheSmallestWindowSqueezesNoTextInAnyState) {
    struct Case {
        const char* name;
        AppViewState state;
    };
    const auto with = [](AppViewState s, auto change) {
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"signed out", {}},
        {"signed in", signedIn()},
        {"mounted", mounted()},
        {"mounted, busy, long status", with(mounted(), [](AppViewState& s) {
             s.isBusy = true;
             s.status = "Removed 3 local file copies. Your cloud files remain available in the file manager.";
         })},
        {"locked, long status", with(locked(), [](AppViewState& s) {
             s.status = "Unlock your encrypted files to use them in the file manager.";
         })},
        {"locked with an error", with(locked(), [](AppViewState& s) {
             s.status = "Nimbuscrate needs attention.";
             s.errorMessage = "Encrypted data could not be verified. Check your encryption passphrase or recovery "
                              "key and try again.";
         })},
        {"setup", with(signedIn(), [](AppViewState& s) { s.encryptionNeedsSetup = true; })},
        {"signing in, with Cancel", with({}, [](AppViewState& s) { s.isBusy = s.isSigningIn = true; })},
        {"mounted, its folder, a folder that cannot be opened", with(mounted(), [](AppViewState& s) {
             s.drivePath = "~/Nimbuscrate";
             s.status = "Nimbuscrate needs attention.";
             s.errorMessage = std::string(DesktopAppModel::kOpenFolderFailedMessage) + "~/Nimbuscrate.";
             s.unsentItemCount = 12;
             s.unsentItemsFolder = "/home/someone/Nimbuscrate/Documents/Projects";
         })},
        {"locked, with passkeys, no security key", with(locked(), [](AppViewState& s) {
             s.passkeyItems = {E2EEJSON::object({{"label", "Key"}})};
             s.status = "Nimbuscrate needs attention.";
             s.errorMessage = PasskeyError::noSecurityKey().what();
         })},
        {"encrypted, paused", with(mounted(), [](AppViewState& s) {
             s.encryptionEnabled = s.encryptionPaused = true;
             s.status = "End-to-end encryption is ready. Files and previews are encrypted on this computer before "
                        "upload.";
         })},
    };
    QAction quit("Quit Nimbuscrate");
    MainWindow window(model, links, kLinks, true, &quit);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.set(c.state);
        // Settles the layout of the new state before shrinking, so the minimum is taken from that
        // state's contents.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Qt keeps a window at its minimum size, so asking for 0 by 0 gives the smallest size the
        // window allows.
        window.resize(0, 0);  // the window keeps to its minimum
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_GE(window.content()->width(), 640);
        EXPECT_GE(window.content()->height(), 540);
        EXPECT_EQ(squeezedWidgets(*window.content()), std::vector<std::string>{});
        // Back to the app's opening size, which also fits.
        window.resize(720, 600);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_EQ(squeezedWidgets(*window.content()), std::vector<std::string>{});
    }
}

// Opening the sheet starts one passkey load; an add keeps the typed name on failure and returns to
// the default name on success.
TEST_F(WidgetTest, PasskeySheetLoadsOnceAndAddsWithTheTypedName) {
    AppViewState state = signedIn();
    state.encryptionEnabled = true;
    model.current = state;
    ContentView view(model, links, kLinks, true);
    view.show();
    click(view, "passkeys");
    PasskeySettingsDialog* sheet = view.passkeySheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(model.calls, std::vector<std::string>{"refreshPasskeys"});
    // The name offered is the computer's.
    EXPECT_EQ(sheet->label().toStdString(), defaultPasskeyLabel(QSysInfo::machineHostName().toStdString()));
    EXPECT_FALSE(sheet->label().isEmpty());
    EXPECT_TRUE(child<QWidget>(*sheet, "empty")->isVisible());

    auto* label = child<QLineEdit>(*sheet, "label");
    // Leading and trailing spaces are sent as typed: the name is not trimmed.
    label->setText("  Work laptop ");
    click(*sheet, "addPasskey");
    EXPECT_EQ(model.calls.back(), "createPasskey(  Work laptop )");
    ASSERT_EQ(model.pendingCreates.size(), 1u);
    // The fake keeps each add's completion; calling it with false stands for a failed add, so the
    // typed name stays for another try.
    model.pendingCreates[0](false);
    EXPECT_EQ(sheet->label(), "  Work laptop ");

    click(*sheet, "addPasskey");
    ASSERT_EQ(model.pendingCreates.size(), 2u);
    // A successful add puts the default name back in the field.
    model.pendingCreates[1](true);
    EXPECT_EQ(sheet->label(), PasskeySettingsDialog::defaultLabel());

    // A name of spaces and a line break counts as blank and disables Add.
    label->setText(" \n ");
    EXPECT_FALSE(child<QPushButton>(*sheet, "addPasskey")->isEnabled());

    click(*sheet, "refresh");
    EXPECT_EQ(model.calls.back(), "refreshPasskeys");
    // Only the load of the showing is bound to the sheet.
    ASSERT_EQ(model.passkeyLoads.size(), 2u);
    EXPECT_TRUE(model.passkeyLoads[0].stop_possible());
    EXPECT_FALSE(model.passkeyLoads[1].stop_possible());
    click(*sheet, "done");
    EXPECT_FALSE(sheet->isVisible());
}

// Removal asks first; the row chosen is held while the question is open and dropped when it is
// answered.
TEST_F(WidgetTest, PasskeyRemovalIsConfirmedAndCancelRemovesNothing) {
    AppViewState state = signedIn();
    state.encryptionEnabled = true;
    const E2EEJSON laptop = E2EEJSON::object({{"label", "Laptop"}, {"rpId", "drive.example.test"}});
    const E2EEJSON phone = E2EEJSON::object({{"rpId", "drive.example.test"}});
    state.passkeyItems = {laptop, phone};
    model.current = state;
    PasskeySettingsDialog sheet(model, true);
    sheet.show();
    const auto titles = sheet.findChildren<QLabel*>("rowTitle");
    ASSERT_EQ(titles.size(), 2);
    EXPECT_EQ(titles[0]->text(), "Laptop");
    // An item without a label is titled with the fallback "Passkey".
    EXPECT_EQ(titles[1]->text(), "Passkey");

    auto removes = sheet.findChildren<QPushButton*>("remove");
    ASSERT_EQ(removes.size(), 2);
    QTest::mouseClick(removes[1], Qt::LeftButton);
    ASSERT_NE(sheet.removalConfirmation(), nullptr);
    // The pending removal is the item of the row pressed, the second one here.
    EXPECT_EQ(sheet.removal(), phone);
    click(*sheet.removalConfirmation(), "cancel");
    EXPECT_FALSE(sheet.removal().has_value());
    EXPECT_TRUE(model.deleted.empty());
    // Runs the deferred deletion of the answered question before the next one opens.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QTest::mouseClick(removes[0], Qt::LeftButton);
    ASSERT_NE(sheet.removalConfirmation(), nullptr);
    click(*sheet.removalConfirmation(), "removePasskey");
    ASSERT_EQ(model.deleted.size(), 1u);
    EXPECT_EQ(model.deleted[0], laptop);
    EXPECT_FALSE(sheet.removal().has_value());  // at once, before the model ends
}

// While the model is busy the sheet cannot be dismissed, by Escape or by close(), and all its
// buttons are disabled.
TEST_F(WidgetTest, PasskeySheetStaysOpenWhileBusy) {
    AppViewState state = signedIn();
    state.isBusy = true;
    state.passkeyItems = {E2EEJSON::object({{"label", "Laptop"}})};
    model.current = state;
    PasskeySettingsDialog sheet(model, true);
    sheet.show();
    for (const char* name : {"done", "addPasskey", "refresh", "remove"}) {
        EXPECT_FALSE(child<QPushButton>(sheet, name)->isEnabled()) << name;
    }
    EXPECT_TRUE(child<QWidget>(sheet, "busyIndicator")->isVisible());
    QTest::keyClick(&sheet, Qt::Key_Escape);
    sheet.close();
    EXPECT_TRUE(sheet.isVisible());

    model.change([](AppViewState& s) { s.isBusy = false; });
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet.isVisible());
}

// After the sheet is gone, its list load is stopped while its add runs on, and the add's
// completion must not touch the deleted sheet.
TEST_F(WidgetTest, SheetClosedBeforeItsAddFinishesIsNotTouched) {
    AppViewState state = signedIn();
    model.current = state;
    auto* sheet = new PasskeySettingsDialog(model, true);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->show();
    click(*sheet, "addPasskey");
    ASSERT_EQ(model.pendingCreates.size(), 1u);
    ASSERT_EQ(model.passkeyLoads.size(), 1u);
    // The load is not stopped while the sheet is still showing.
    EXPECT_FALSE(model.passkeyLoads[0].stop_requested());
    sheet->close();
    // The sheet deletes itself on close through a deferred deletion; this runs it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The list load of the showing ends with the sheet; the add runs on.
    EXPECT_TRUE(model.passkeyLoads[0].stop_requested());
    // The add ends after the sheet is gone (the sanitizer build checks this).
    model.pendingCreates[0](true);
    // Both completions run after the deletion, success and failure, since each takes its own path
    // in the sheet.
    model.pendingCreates[0](false);
    EXPECT_EQ(model.calls, (std::vector<std::string>{
                               "refreshPasskeys", "createPasskey(" + PasskeySettingsDialog::defaultLabel().toStdString() + ")"}));
}

// Return in the name field adds only when Add itself would be enabled, and never closes the sheet.
TEST_F(WidgetTest, ReturnInThePasskeyNameAddsOnlyWhenAddingIsAllowed) {
    AppViewState state = signedIn();
    state.encryptionEnabled = true;
    model.current = state;
    PasskeySettingsDialog sheet(model, true);
    sheet.show();
    auto* label = child<QLineEdit>(sheet, "label");
    // Counts the add calls so far, whatever name they carried.
    const auto creates = [&] {
        std::size_t count = 0;
        for (const auto& call : model.calls) count += call.starts_with("createPasskey");
        return count;
    };
    struct Case {
        const char* name;
        std::string typed;
        std::function<void(AppViewState&)> change;
        bool adds;
    };
    const std::vector<Case> cases = {
        {"a name", "Desk key", [](AppViewState&) {}, true},
        {"a blank name", "   ", [](AppViewState&) {}, false},
        {"a name of 81 bytes", std::string(81, 'k'), [](AppViewState&) {}, false},
        {"while busy", "Desk key", [](AppViewState& s) { s.isBusy = true; }, false},
        {"while the list loads", "Desk key", [](AppViewState& s) { s.passkeyLoading = true; }, false},
        {"ten passkeys listed", "Desk key",
         [](AppViewState& s) { s.passkeyItems.assign(10, E2EEJSON::object({{"label", "Key"}})); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the base state, so one case's change does not carry into the next.
        AppViewState now = state;
        c.change(now);
        model.set(now);
        label->setText(QString::fromStdString(c.typed));
        const std::size_t before = creates();
        QTest::keyClick(label, Qt::Key_Return);
        // Only the adds made by this Return are counted, not earlier ones.
        EXPECT_EQ(creates() - before, c.adds ? 1u : 0u);
        if (c.adds) {
            EXPECT_EQ(model.calls.back(), "createPasskey(" + c.typed + ")");
        }
        EXPECT_TRUE(sheet.isVisible()) << "Return never closes the sheet";
    }
}

// Each tray entry calls its model operation or opens its link, and an entry the state does not
// allow does nothing.
TEST_F(WidgetTest, TrayMenuCallsAndOpens) {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(50)};
    QAction quit("Quit Nimbuscrate");
    model.current = mounted();
    TrayItem tray(model, links, kLinks, &quit, [&] { return now; });
    bool shown = false;
    QObject::connect(&tray, &TrayItem::showWindowRequested, [&] { shown = true; });

    tray.action(TrayEntry::open)->trigger();
    tray.action(TrayEntry::refresh)->trigger();
    tray.action(TrayEntry::unmount)->trigger();
    tray.action(TrayEntry::signOut)->trigger();
    tray.action(TrayEntry::openWebsite)->trigger();
    tray.action(TrayEntry::showWindow)->trigger();
    // Open website and Show window do not call the model; one opens the web app link and the other
    // only emits showWindowRequested.
    EXPECT_EQ(model.calls, (std::vector<std::string>{"openInFinder", "refresh", "unmount", "signOut"}));
    EXPECT_EQ(links.opened, std::vector<std::string>{kLinks.webApp});
    EXPECT_TRUE(shown);
    EXPECT_FALSE(tray.action(TrayEntry::createAccount)->isVisible());

    model.set({});
    EXPECT_TRUE(tray.action(TrayEntry::createAccount)->isVisible());
    // Signed out, Sign out is disabled, while Create account shows.
    EXPECT_FALSE(tray.action(TrayEntry::signOut)->isEnabled());
    tray.action(TrayEntry::createAccount)->trigger();
    EXPECT_EQ(links.opened.back(), kLinks.signUp);
    // A stale menu cannot start what the state forbids.
    tray.action(TrayEntry::signOut)->trigger();
    EXPECT_EQ(model.calls.size(), 4u);

    // The tray shows the app's own quit action and not a copy of it.
    EXPECT_EQ(tray.action(TrayEntry::quit), &quit);
    const auto entries = tray.menu()->actions();
    // The count includes any separators, since Qt menus hold separators as actions.
    ASSERT_EQ(entries.size(), 12);
    EXPECT_EQ(entries.front()->text(), "Show Nimbuscrate");
    EXPECT_EQ(entries.back()->text(), "Quit Nimbuscrate");
    for (QAction* entry : entries) {
        // Of all the entries only Quit has a shortcut.
        if (entry != &quit) {
            EXPECT_TRUE(entry->shortcut().isEmpty()) << entry->text().toStdString();
        }
    }

    // Activating the icon pops up the same menu.
    EXPECT_EQ(tray.icon().contextMenu(), tray.menu());
    // The signal is emitted by hand, as a click on the icon would; the menu must pop up in reply.
    emit tray.icon().activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(tray.menu()->isVisible());
    tray.menu()->hide();
}

// The angle of the upload icon grows with the time since the upload began, one full turn each 1000
// milliseconds.
TEST_F(WidgetTest, TrayIconTurnsFromZeroOnEachNewUpload) {
    using namespace std::chrono;
    steady_clock::time_point now{seconds(50)};
    QAction quit("Quit Nimbuscrate");
    model.current = mounted();
    TrayItem tray(model, links, kLinks, &quit, [&] { return now; });
    EXPECT_EQ(tray.iconKind(), TrayIconKind::mounted);
    EXPECT_FALSE(tray.isAnimating());
    // Kept to check that the still mounted icon comes back unchanged after the upload and the busy
    // spell.
    const QImage mountedImage = tray.image();

    model.change([](AppViewState& s) { s.isUploading = true; });
    EXPECT_EQ(tray.iconKind(), TrayIconKind::uploading);
    EXPECT_TRUE(tray.isAnimating());
    std::vector<QImage> frames;
    for (int ms : {0, 250, 500, 750}) {
        now = steady_clock::time_point{seconds(50)} + milliseconds(ms);
        tray.drawFrame();
        // 360 degrees in 1000 milliseconds: 250 ms gives 90 degrees and 750 ms gives 270.
        EXPECT_NEAR(tray.angle(), ms * 360.0 / 1000, 1e-9);
        frames.push_back(tray.image());
    }
    // Successive frames must differ, or the icon would seem to stand still.
    EXPECT_NE(frames[0], frames[1]);
    EXPECT_NE(frames[1], frames[2]);
    // A new poll result while uploading keeps the turn going.
    now += milliseconds(100);
    model.change([](AppViewState& s) { s.isBusy = true; });
    // The new state arrives without restarting the turn: 750 plus 100 milliseconds gives 850 times
    // 0.36, or 306 degrees.
    EXPECT_NEAR(tray.angle(), 306, 1e-9);

    // Uploads end while an action runs: the still icon of a busy mount.
    model.change([](AppViewState& s) { s.isUploading = false; });
    EXPECT_FALSE(tray.isAnimating());
    // No more uploads while busy gives the still icon of a busy mount, not the turning one.
    EXPECT_EQ(tray.iconKind(), TrayIconKind::mountedBusy);
    model.change([](AppViewState& s) { s.isBusy = false; });
    EXPECT_EQ(tray.image(), mountedImage);

    // Uploads start again: a fresh turn at 0 degrees, the same first frame.
    now += milliseconds(370);
    // The time has moved on by 370 ms, yet the new upload starts its own turn from 0, so its first
    // frame matches the first frame of the earlier upload.
    model.change([](AppViewState& s) { s.isUploading = true; });
    EXPECT_EQ(tray.angle(), 0);
    EXPECT_EQ(tray.image(), frames[0]);
}

// The controller makes one quit action and puts it in both the tray menu and the main window's
// actions.
TEST_F(WidgetTest, TheAppsQuitCarriesCtrlQAndSitsInTheWindowAndTheTray) {
    AppController app(model, links, kLinks, {});
    app.start();
    EXPECT_EQ(app.quitAction()->text(), "Quit Nimbuscrate");
    EXPECT_EQ(app.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_TRUE(app.tray().menu()->actions().contains(app.quitAction()));
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_TRUE(app.mainWindow()->actions().contains(app.quitAction()));
}

// With no main window the app turns accessory; the tray's Show window then builds a new window and
// turns the app regular again.
TEST_F(WidgetTest, ClosingTheLastWindowMakesTheAppAccessoryAndShowBuildsAFreshWindow) {
    AppController app(model, links, kLinks, {});
    app.start();
    QPointer<MainWindow> first = app.mainWindow();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(app.policy(), ActivationPolicy::regular);

    // Text typed in the first window must not turn up in the window built later.
    first->content()->findChild<QLineEdit*>("secret")->setText("typed but not sent");
    first->close();
    // Runs the close handling, then the deferred deletion of the window, then whatever that
    // posted, before the policy is read.
    QTest::qWait(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_EQ(app.policy(), ActivationPolicy::accessory);
    // The closed window was deleted, not hidden.
    EXPECT_TRUE(first.isNull());

    app.tray().action(TrayEntry::showWindow)->trigger();
    EXPECT_EQ(app.policy(), ActivationPolicy::regular);
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_TRUE(app.mainWindow()->isVisible());
    // The field is empty, so the new window is freshly built and not the old one shown again.
    EXPECT_TRUE(app.mainWindow()->content()->findChild<QLineEdit*>("secret")->text().isEmpty());
}

// An ordinary window that can become main keeps the app regular after the main window closes; a
// dialog does not.
TEST_F(WidgetTest, AnotherOrdinaryWindowKeepsTheAppRegularButADialogDoesNot) {
    AppController app(model, links, kLinks, {});
    app.start();
    QWidget other;
    other.setWindowTitle("another window");
    other.show();
    QDialog panel;
    panel.show();
    // The test's own window counts as one that can become main, the dialog does not.
    EXPECT_TRUE(windowFactsOf(other).canBecomeMain);
    EXPECT_FALSE(windowFactsOf(panel).canBecomeMain);

    app.mainWindow()->close();
    QTest::qWait(0);
    QCoreApplication::processEvents();
    // The other window is still open, so the app stays regular.
    EXPECT_EQ(app.policy(), ActivationPolicy::regular);

    other.close();
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(app.policy(), ActivationPolicy::accessory);
    panel.close();
}

// Runs the UI thread's events until the PIN dialog shows (bounded).
QInputDialog* openPinDialog() {
    QInputDialog* found = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!found && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QInputDialog*>(widget);
            if (dialog && dialog->isVisible()) found = dialog;
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return found;
}

// Stops the request when the test ends early, so that its worker returns.
struct StopOnExit {
    std::stop_source& stop;
    ~StopOnExit() { stop.request_stop(); }
};

// The request waits on a worker thread while the PIN is asked on the UI thread, which this thread
// runs inside openPinDialog.
TEST_F(WidgetTest, SecurityKeyPinIsAskedOnTheUiThreadWhileTheRequestWaits) {
    QObject context;
    QtUiExecutor ui(&context);
    SecurityKeyPinDialog prompt(ui);
    std::stop_source stop;
    // std::launch::async makes the request run on its own thread, so it can wait without blocking
    // the UI thread's events.
    auto answer = std::async(std::launch::async, [&] {
        // One wrong PIN before and three tries left, so the dialog's text must say both.
        return prompt.pin({.retriesLeft = 3, .previousWasWrong = true}, stop.get_token());
    });
    StopOnExit guard{stop};
    QInputDialog* dialog = openPinDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->labelText().contains("wrong"));
    EXPECT_TRUE(dialog->labelText().contains("3 attempts left"));
    EXPECT_EQ(dialog->textEchoMode(), QLineEdit::Password);
    dialog->setTextValue("1234");
    dialog->accept();
    // get() waits for the worker to return the PIN accepted in the dialog.
    const std::optional<SecretBytes> pin = answer.get();
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(std::string(pin->begin(), pin->end()), "1234");
}

TEST_F(WidgetTest, SecurityKeyPinCancelledOrStoppedGivesNothing) {
    QObject context;
    QtUiExecutor ui(&context);
    SecurityKeyPinDialog prompt(ui);
    {
        std::stop_source stop;
        auto answer = std::async(std::launch::async, [&] { return prompt.pin({}, stop.get_token()); });
        StopOnExit guard{stop};
        QInputDialog* dialog = openPinDialog();
        ASSERT_NE(dialog, nullptr);
        // Rejecting the dialog gives no PIN.
        dialog->reject();
        EXPECT_FALSE(answer.get().has_value());
    }
    // Runs any deferred deletion of the first dialog before the second request opens its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    {
        std::stop_source stop;
        auto answer = std::async(std::launch::async, [&] { return prompt.pin({}, stop.get_token()); });
        StopOnExit guard{stop};
        // A QPointer, since the stopped request's dialog may be deleted while the test waits.
        QPointer<QInputDialog> dialog = openPinDialog();
        ASSERT_FALSE(dialog.isNull());
        // Stopping the request ends its wait, so the worker returns no PIN while the dialog is
        // still open.
        stop.request_stop();
        EXPECT_FALSE(answer.get().has_value());
        // The stopped request's dialog goes away.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Runs events until the dialog is gone or hidden, for up to 30 seconds.
        while (dialog && dialog->isVisible() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
    }
}

// The first instance takes over even when a stale socket file is left in the folder; a later one
// asks it to show over the socket.
TEST_F(WidgetTest, OneInstancePerUserAndALaterOneAsksTheFirstToShow) {
    testing::TemporaryDirectory runtime;
    const std::filesystem::path folder = runtime.path() / "nimbuscrate";
    std::filesystem::create_directories(folder);
    // What a crashed instance left: a socket file nobody listens on.
    { std::ofstream(folder / "app.socket") << "stale"; }

    SingleInstance first(folder);
    ASSERT_TRUE(first.becomeFirst());
    int shows = 0;
    QObject::connect(&first, &SingleInstance::showRequested, [&] { ++shows; });

    SingleInstance later(folder);
    EXPECT_FALSE(later.becomeFirst());
    // Asked from another thread while this thread runs events, so the first instance can take the
    // connection and emit showRequested while the later one waits for its answer.
    auto asked = std::async(std::launch::async, [&] { return later.askFirstToShow(); });
    while (asked.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(shows, 1);
}

// With no instance listening in the folder the request comes back false instead of waiting on.
TEST_F(WidgetTest, ALaterInstanceGetsNoAnswerWhenNobodyListens) {
    testing::TemporaryDirectory runtime;
    SingleInstance later(runtime.path());
    EXPECT_FALSE(later.askFirstToShow(300));
}

// Each symbol draws the same image twice, has more than 20 clearly inked pixels at 22 pixels, and
// differs from every symbol drawn before it.
TEST_F(WidgetTest, SymbolsAreDrawnTheSameEveryTimeAndTellApart) {
    const Symbol symbols[] = {Symbol::lockFill,
                              Symbol::pauseCircle,
                              Symbol::checkmarkCircleFill,
                              Symbol::exclamationmarkTriangleFill,
                              Symbol::personBadgeKeyFill,
                              Symbol::personCropCircleBadgeCheckmark,
                              Symbol::folderFill,
                              Symbol::externaldriveBadgePlus,
                              Symbol::externaldriveFillBadgeCheckmark,
                              Symbol::externaldriveBadgeXmark,
                              Symbol::arrowTriangle2Circlepath};
    std::vector<QImage> drawn;
    for (Symbol symbol : symbols) {
        // Failures name the symbol by its integer value.
        SCOPED_TRACE(static_cast<int>(symbol));
        const QImage image = drawSymbol(symbol, 22, Qt::white);
        EXPECT_EQ(image, drawSymbol(symbol, 22, Qt::white));
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            // A pixel counts as inked when its alpha is over 128.
            for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 128;
        }
        EXPECT_GT(inked, 20);
        for (const QImage& other : drawn) EXPECT_NE(image, other);
        drawn.push_back(image);
    }
    // The turned arrow must look different from the upright one, or the upload turn would not
    // show.
    const QImage upright = drawTrayImage(Symbol::arrowTriangle2Circlepath, 0);
    EXPECT_NE(drawTrayImage(Symbol::arrowTriangle2Circlepath, 90), upright);
    EXPECT_EQ(drawLogo(), drawLogo());
    EXPECT_EQ(drawLogo().size(), QSize(151, 50));
}

// The controls of the window that the keyboard reaches in `presses` Tabs
// from the first, by object name, in order (repeats included).
std::vector<std::string> tabThrough(QWidget& window, int presses) {
    std::vector<std::string> reached;
    for (int i = 0; i < presses; ++i) {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) break;
        reached.push_back(focused->objectName().toStdString());
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    (void)window;
    return reached;
}

// Every button and field the state shows, enabled, is reached with Tab, in
// the order the window shows them; and the one that has the keyboard shows a
// ring that the dark window lets one see.
TEST_F(WidgetTest, EveryActionIsReachedWithTabAndTheFocusShows) {
    struct Case {
        const char* name;
        AppViewState state;
        std::vector<std::string> order;
    };
    const auto with = [](AppViewState s, auto change) {
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"signed out", {}, {"signInAndMount", "createAccount"}},
        {"signing in", with({}, [](AppViewState& s) { s.isBusy = s.isSigningIn = true; }), {"cancelSignIn"}},
        {"mounted, with unsent items",
         with(mounted(), [](AppViewState& s) {
             s.encryptionEnabled = true;
             s.unsentItemCount = 1;
             s.unsentItemsFolder = "/home/someone/Nimbuscrate";
         }),
         {"showUnsentFiles", "passkeys", "openInFinder", "refresh", "freeUpSpace", "unmount", "signOut"}},
        {"locked", with(locked(), [](AppViewState& s) { s.passkeyItems = {E2EEJSON::object({{"label", "K"}})}; }),
         {"unlockWithPasskey", "usePassphrase", "secret", "unlock", "refresh", "signOut"}},
        {"setup", with(signedIn(), [](AppViewState& s) { s.encryptionNeedsSetup = true; }),
         {"setupEncryption", "refresh", "signOut"}},
        {"not mounted", signedIn(), {"mount", "signOut"}},
    };
    QAction quit("Quit Nimbuscrate");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.set(c.state);
        MainWindow window(model, links, kLinks, true, &quit);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // With text in the field Unlock is enabled, so it belongs in the Tab order of this state.
        if (c.name == std::string("locked")) QTest::keyClicks(child<QLineEdit>(*window.content(), "secret"), "pw");
        // Start at the first control of the order and go round once.
        child<QWidget>(*window.content(), c.order.front().c_str())->setFocus(Qt::TabFocusReason);
        // One press more than the order, so the last name reached must be the first again.
        const std::vector<std::string> reached = tabThrough(window, static_cast<int>(c.order.size()) + 1);
        ASSERT_EQ(reached.size(), c.order.size() + 1);
        EXPECT_EQ(std::vector<std::string>(reached.begin(), reached.end() - 1), c.order);
        EXPECT_EQ(reached.back(), c.order.front()) << "the Tab order goes round";

        // Every visible, enabled control that takes the keyboard is in the
        // order; of a choice (the picker), Tab reaches the chosen one and the
        // arrow keys the others.
        for (QWidget* control : window.content()->findChildren<QWidget*>()) {
            // Only controls that take focus from Tab and are visible and enabled have to be in the
            // order.
            if (!control->isVisible() || !control->isEnabled() || !(control->focusPolicy() & Qt::TabFocus)) continue;
            const auto* button = qobject_cast<QAbstractButton*>(control);
            // Qt gives Tab to only the checked button of an exclusive group and moves between its
            // buttons with the arrow keys, so the unchecked ones are skipped here.
            if (button && button->group() && button->group()->exclusive() && !button->isChecked()) continue;
            const std::string name = control->objectName().toStdString();
            EXPECT_NE(std::find(c.order.begin(), c.order.end(), name), c.order.end()) << name << " is not reached";
        }
        if (c.name == std::string("locked")) {
            auto* passphrase = child<QPushButton>(*window.content(), "usePassphrase");
            passphrase->setFocus(Qt::TabFocusReason);
            // The arrow key moves both the keyboard and the choice to the recovery key, and the
            // placeholder follows.
            QTest::keyClick(passphrase, Qt::Key_Right);
            auto* recoveryKey = child<QPushButton>(*window.content(), "useRecoveryKey");
            EXPECT_TRUE(recoveryKey->hasFocus());
            EXPECT_TRUE(recoveryKey->isChecked());
            EXPECT_EQ(child<QLineEdit>(*window.content(), "secret")->placeholderText(), "Recovery key");
            QTest::keyClick(recoveryKey, Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget()->objectName(), "secret");
            // Shift-Tab from the field goes back to the chosen button, not to the first of the
            // group.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            EXPECT_EQ(QApplication::focusWidget(), recoveryKey) << "back to the chosen one";
            QTest::keyClick(recoveryKey, Qt::Key_Left);
            EXPECT_TRUE(passphrase->isChecked());
        }

        // The ring: many pixels of the focused control change brightness.
        for (const std::string& name : c.order) {
            auto* control = child<QWidget>(*window.content(), name.c_str());
            control->setFocus(Qt::TabFocusReason);
            const QImage focused = control->grab().toImage();
            // Focus goes to the content view so the control is drawn again without the ring, at
            // the same size.
            window.content()->setFocus(Qt::OtherFocusReason);
            ASSERT_FALSE(control->hasFocus());
            const QImage unfocused = control->grab().toImage();
            ASSERT_EQ(focused.size(), unfocused.size()) << name << ": the focus changes the size";
            int changed = 0;
            for (int y = 0; y < focused.height(); ++y) {
                for (int x = 0; x < focused.width(); ++x) {
                    // A pixel counts as changed when its grey value moves by more than 60.
                    changed += std::abs(qGray(focused.pixel(x, y)) - qGray(unfocused.pixel(x, y))) > 60;
                }
            }
            // At least a ring of one pixel round the control.
            EXPECT_GE(changed, focused.width() + focused.height()) << name << ": the focus hardly shows";
        }
    }
}

// The sheet's Tab order follows what it shows, rows first and then the add controls, even for rows
// built after the sheet.
TEST_F(WidgetTest, TheSheetIsWalkedWithTabInTheOrderItShows) {
    AppViewState state = mounted();
    state.encryptionEnabled = true;
    model.current = state;
    PasskeySettingsDialog sheet(model, true);
    sheet.show();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    // The rows come after the sheet was built, with the list.
    model.change([](AppViewState& s) {
        s.passkeyItems = {E2EEJSON::object({{"label", "Laptop"}}), E2EEJSON::object({{"label", "Desk"}})};
    });
    // Rows built from the new list show only after a turn of the loop.
    QCoreApplication::processEvents();  // new rows show in the next turn of the loop
    const auto removes = sheet.findChildren<QPushButton*>("remove");
    ASSERT_EQ(removes.size(), 2);
    // Renamed so the recorded order tells the two rows apart.
    removes[0]->setObjectName("remove0");
    removes[1]->setObjectName("remove1");
    child<QWidget>(sheet, "done")->setFocus(Qt::TabFocusReason);
    std::vector<std::string> reached;
    // Eight presses are recorded; the first seven show the six controls and the wrap back to Done.
    for (int i = 0; i < 8; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        reached.push_back(focused->objectName().toStdString());
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    const std::vector<std::string> order = {"done", "remove0", "remove1", "label", "addPasskey", "refresh"};
    EXPECT_EQ(std::vector<std::string>(reached.begin(), reached.begin() + 6), order);
    EXPECT_EQ(reached[6], "done") << "the Tab order goes round";
}

// At tray size each pair of icon kinds differs in at least 12 of the 484 pixels, and each state is
// shown with its kind.
TEST_F(WidgetTest, TrayIconsThatSayDifferentThingsLookDifferent) {
    struct Kind {
        TrayIconKind kind;
        const char* name;
    };
    const Kind kinds[] = {{TrayIconKind::uploading, "uploading"}, {TrayIconKind::mountedBusy, "mounted, busy"},
                          {TrayIconKind::busy, "busy"},           {TrayIconKind::locked, "locked"},
                          {TrayIconKind::mounted, "mounted"},     {TrayIconKind::signedIn, "signed in"},
                          {TrayIconKind::signedOut, "signed out"}, {TrayIconKind::unsent, "not synced"}};
    std::vector<std::pair<const char*, QImage>> drawn;
    for (const Kind& k : kinds) {
        const QImage image = TrayItem::drawTrayIcon(k.kind);
        // The image checks below compare pixel by pixel, which needs every icon at the same 22 by
        // 22 size.
        ASSERT_EQ(image.size(), QSize(22, 22)) << k.name;
        for (const auto& [otherName, other] : drawn) {
            // Pixels that differ clearly, in coverage or in brightness.
            int differing = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb a = image.pixel(x, y);
                    const QRgb b = other.pixel(x, y);
                    // A pixel differs when its alpha or its grey value moves by more than 96.
                    differing += std::abs(qAlpha(a) - qAlpha(b)) > 96 || std::abs(qGray(a) - qGray(b)) > 96;
                }
            }
            EXPECT_GE(differing, 12) << k.name << " and " << otherName << " look alike at tray size";
        }
        drawn.emplace_back(k.name, image);
    }

    // The tray shows the kind of each state.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(50)};
    QAction quit("Quit Nimbuscrate");
    const auto with = [](AppViewState s, auto change) {
        change(s);
        return s;
    };
    const std::vector<std::pair<AppViewState, TrayIconKind>> states = {
        {{}, TrayIconKind::signedOut},
        {signedIn(), TrayIconKind::signedIn},
        {mounted(), TrayIconKind::mounted},
        {with(mounted(), [](AppViewState& s) { s.isBusy = true; }), TrayIconKind::mountedBusy},
        {locked(), TrayIconKind::locked},
        // Never the check mark while a change was not taken.
        {with(mounted(), [](AppViewState& s) { s.unsentItemCount = 3; }), TrayIconKind::unsent},
        {with(mounted(), [](AppViewState& s) { s.unsentItemCount = 3; s.isUploading = true; }),
         TrayIconKind::uploading},
    };
    for (const auto& [state, kind] : states) {
        model.set(state);
        // Built after set(), so the tray starts from that state.
        TrayItem tray(model, links, kLinks, &quit, [&] { return now; });
        EXPECT_EQ(tray.iconKind(), kind);
        // The tray shows exactly the image drawn for its kind.
        EXPECT_EQ(tray.image(), TrayItem::drawTrayIcon(kind));
    }
}

// The desktop's title bar shows the dialog's title with the app's name; the
// dialog is wide enough for both beside the bar's buttons.
TEST_F(WidgetTest, TheDialogsAreWideEnoughForTheirTitles) {
    // Kept and put back at the end, so the name set here does not carry into later tests.
    const QString displayName = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName("Nimbuscrate");
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    const auto fits = [&](QWidget& dialog) {
        QString shown = dialog.windowTitle();
        // The app's name is added the way a desktop title bar joins it, unless the title already
        // carries it.
        if (!shown.contains("Nimbuscrate")) shown += QString::fromUtf8(" \u2014 Nimbuscrate");
        // Three title-bar buttons of about 30 pixels each and the margins.
        return dialog.width() >= QFontMetrics(titleFont).horizontalAdvance(shown) + 100;
    };

    model.current = mounted();
    ContentView view(model, links, kLinks, true);
    view.show();
    click(view, "freeUpSpace");
    ASSERT_NE(view.cleanupConfirmation(), nullptr);
    // Settles the dialog's layout before its width is read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(view.cleanupConfirmation()->windowTitle(), window_text::kCleanupTitle);
    EXPECT_TRUE(fits(*view.cleanupConfirmation())) << view.cleanupConfirmation()->width();
    click(*view.cleanupConfirmation(), "cancel");

    AppViewState sheetState = mounted();
    sheetState.passkeyItems = {E2EEJSON::object({{"label", "Laptop"}})};
    model.set(sheetState);
    PasskeySettingsDialog sheet(model, true);
    sheet.show();
    QTest::mouseClick(sheet.findChildren<QPushButton*>("remove").front(), Qt::LeftButton);
    ASSERT_NE(sheet.removalConfirmation(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_TRUE(fits(*sheet.removalConfirmation())) << sheet.removalConfirmation()->width();
    click(*sheet.removalConfirmation(), "cancel");
    QGuiApplication::setApplicationDisplayName(displayName);
}

}  // namespace
}  // namespace nimbuscrate
