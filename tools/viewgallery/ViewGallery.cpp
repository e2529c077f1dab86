// nimbuscrate-view-gallery <output folder>
//
// Renders each named state of the main window (with its menu) at its opening
// size and at the smallest size it allows, the keyboard focus on its
// controls, the dialogs (under a drawn title bar of the width the desktop
// would give them), the passkey sheet and the tray item (every icon, upload
// frames, menus) to PNG files in the folder, on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise. The states are played by a model that only
// holds a state; no action does anything.
//
// Exit status: 0 when every image was written, 1 otherwise, 2 for a wrong invocation.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QFontMetrics>
#include <QPainter>
#include <QPushButton>

#include "app/views/MainWindow.h"
#include "app/views/PasskeySettingsDialog.h"
#include "app/views/TrayItem.h"

namespace nimbuscrate {
namespace {

// A model that shows one state and ignores every action.
class StateOnlyModel final : public AppModelPort {
public:
    // state() returns this field. show() replaces it and emits stateChanged so the views built on
    // this model redraw for the new state.
    AppViewState current;
    AppViewState state() const override { return current; }
    void show(AppViewState state) {
        current = std::move(state);
        emit stateChanged();
    }
    // Every action is an empty override, so clicks made for captures change nothing.
    void signInAndMount() override {}
    void cancelSignIn() override {}
    void mount() override {}
    void unmount() override {}
    void refresh() override {}
    void openInFinder() override {}
    void freeUpSpace() override {}
    void signOut() override {}
    void unlockEncryption(std::string, bool) override {}
    void unlockEncryptionWithPasskey() override {}
    void showUnsentFiles() override {}
    void refreshPasskeys(std::stop_token) override {}
    void createPasskey(std::string, std::function<void(bool)>) override {}
    void deletePasskey(E2EEJSON) override {}
};

// Link clicks open nothing.
class NoLinks final : public LinkOpener {
public:
    void open(const std::string&) override {}
};

// name becomes part of the PNG file names; state is what the model shows.
struct Named {
    std::string name;
    AppViewState state;
};

// The base of every signed-in state. The states below copy it and change some members.
AppViewState signedIn() {
    AppViewState s;
    s.isSignedIn = true;
    s.accountName = "Nimbuscrate Drive";
    s.status = "Ready to mount your storage.";
    return s;
}

AppViewState mounted() {
    AppViewState s = signedIn();
    s.isMounted = true;
    s.status = "Nimbuscrate is available in the file manager.";
    s.drivePath = "~/Nimbuscrate";
    return s;
}

// Takes the state by value, applies change to the copy and returns it, so each variant is a single
// expression inside the initializer lists.
template <typename Change>
AppViewState with(AppViewState s, Change change) {
    change(s);
    return s;
}

// The first item is "My computer" and the rest are numbered from 1. Example: count 3 gives "My
// computer", "Security key 1", "Security key 2".
std::vector<E2EEJSON> passkeys(int count) {
    std::vector<E2EEJSON> items;
    for (int i = 0; i < count; ++i) {
        items.push_back(E2EEJSON::object(
            {{"label", E2EEJSON(i == 0 ? "My computer" : "Security key " + std::to_string(i))},
             {"rpId", "drive.nimbuscrate.com"}}));
    }
    return items;
}

// Captured in this order as "window-<name>". run also looks for the names "mounted",
// "needs-unlock" and "signing-in" to take extra images, so renaming those drops the extra images.
std::vector<Named> windowStates() {
    return {
        {"signed-out", {}},
        {"signed-out-busy", with({}, [](auto& s) { s.isBusy = true; })},
        {"signing-in", with({}, [](auto& s) { s.isBusy = s.isSigningIn = true; })},
        {"signed-in", signedIn()},
        {"unmounted", with(signedIn(), [](auto& s) {
             s.status = "Nimbuscrate was removed from the file manager. Your cloud files were not deleted.";
         })},
        {"mounted", with(mounted(), [](auto& s) { s.status = "Nimbuscrate is mounted and will stay in sync."; })},
        {"mounted-uploading", with(mounted(), [](auto& s) { s.isUploading = true; })},
        {"mounted-busy", with(mounted(), [](auto& s) { s.isBusy = true; s.status = "Removing local copies."; })},
        {"mounted-space-freed", with(mounted(), [](auto& s) {
             s.status = "Removed 3 local file copies. Your cloud files remain available in the file manager.";
         })},
        {"mounted-encrypted", with(mounted(), [](auto& s) {
             s.encryptionEnabled = true;
             s.status =
                 "End-to-end encryption is ready. Files and previews are encrypted on this computer before upload.";
         })},
        {"paused", with(mounted(), [](auto& s) {
             s.encryptionEnabled = s.encryptionPaused = true;
             s.status = "Encrypted files are readable. Changes are temporarily paused.";
         })},
        {"mounted-unsent", with(mounted(), [](auto& s) {
             s.unsentItemCount = 3;
             s.unsentItemsFolder = "/home/user/Nimbuscrate/Documents";
         })},
        // One upload the service keeps failing, tried again meanwhile.
        {"mounted-upload-failing", with(mounted(), [](auto& s) {
             s.encryptionEnabled = true;
             s.status =
                 "End-to-end encryption is ready. Files and previews are encrypted on this computer before upload.";
             s.unsentItemCount = 1;
             s.unsentItemsFolder = "/home/user/Nimbuscrate/Private";
             s.unsentReason = "There is not enough space left in your Nimbuscrate storage.";
         })},
        {"mounted-space-partly-freed", with(mounted(), [](auto& s) {
             s.status = "Removed 31 local file copies (379 MB). Kept 1 file (60.0 MB): \"big60.bin\" has changes not "
                        "yet sent.";
             s.unsentItemCount = 1;
             s.unsentItemsFolder = "/home/user/Nimbuscrate/Private";
         })},
        {"unmounting", with(mounted(), [](auto& s) {
             s.isBusy = s.isUnmounting = true;
             s.status = "Unmounting Nimbuscrate. Files still open are closed first.";
         })},
        {"needs-unlock", with(signedIn(), [](auto& s) {
             s.encryptionEnabled = s.encryptionNeedsUnlock = true;
             s.status = "Unlock your encrypted files to use them in the file manager.";
         })},
        {"needs-unlock-with-passkeys", with(signedIn(), [](auto& s) {
             s.encryptionEnabled = s.encryptionNeedsUnlock = true;
             s.status = "Unlock your encrypted files to use them in the file manager.";
             s.passkeyItems = passkeys(2);
         })},
        {"needs-unlock-no-security-key", with(signedIn(), [](auto& s) {
             s.encryptionEnabled = s.encryptionNeedsUnlock = true;
             s.passkeyItems = passkeys(1);
             s.status = "Nimbuscrate needs attention.";
             s.errorMessage = "No security key was found. Plug in your security key and try again, or use your "
                              "encryption passphrase or recovery key.";
         })},
        {"needs-setup", with(signedIn(), [](auto& s) { s.encryptionNeedsSetup = true; })},
        {"error", with(signedIn(), [](auto& s) {
             s.status = "Nimbuscrate needs attention.";
             s.errorMessage = "The server could not be reached. Check your connection and try again.";
         })},
        {"open-folder-failed", with(mounted(), [](auto& s) {
             s.status = "Nimbuscrate needs attention.";
             s.errorMessage = "Could not open the folder ~/Nimbuscrate.";
         })},
    };
}

// run reads index 2 ("listed") again for the sheet without passkey support, so inserting an entry
// before it changes that image.
std::vector<Named> sheetStates() {
    AppViewState base = with(mounted(), [](auto& s) { s.encryptionEnabled = true; });
    return {
        {"empty", base},
        {"loading", with(base, [](auto& s) { s.passkeyLoading = true; })},
        {"listed", with(base, [](auto& s) { s.passkeyItems = passkeys(3); })},
        {"full", with(base, [](auto& s) { s.passkeyItems = passkeys(10); })},
        {"busy", with(base, [](auto& s) { s.passkeyItems = passkeys(2); s.isBusy = true; })},
        {"message", with(base, [](auto& s) {
             s.passkeyMessage =
                 "Could not load passkeys. You can refresh or use your encryption passphrase or recovery key.";
         })},
        {"no-security-key", with(base, [](auto& s) {
             s.passkeyItems = passkeys(1);
             s.passkeyMessage = "No security key was found. Plug in your security key and try again, or use your "
                                "encryption passphrase or recovery key.";
         })},
        {"key-without-hmac-secret", with(base, [](auto& s) {
             s.passkeyItems = passkeys(1);
             s.passkeyMessage = "Passkey unlock requires a security key with hmac-secret support. Use your "
                                "encryption passphrase or recovery key.";
         })},
    };
}

// Writes the images to the folder. ok_ turns false at the first failed write and stays false, so
// run's status reflects every save.
class Gallery {
public:
    explicit Gallery(std::filesystem::path folder) : folder_(std::move(folder)) {}

    void save(const QImage& image, const std::string& name) {
        const std::filesystem::path file = folder_ / (name + ".png");
        // A null image, such as withFocusOn returns for a missing control, counts as a failed
        // write.
        if (image.isNull() || !image.save(QString::fromStdString(file.string()), "PNG")) {
            std::cerr << "nimbuscrate-view-gallery: could not write " << file << "\n";
            ok_ = false;
            return;
        }
        // Each written path goes to standard output, one per line.
        std::cout << file.string() << "\n";
    }
    bool ok() const { return ok_; }

private:
    std::filesystem::path folder_;
    bool ok_ = true;
};

void settle() {
    // Runs the event loop three times so that show, resize and layout events posted by earlier
    // events are handled before a grab.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The dialog under a title bar as a desktop would draw it for the dialog's
// width: the title as the window system gets it, bold, cut with "…" where it
// does not fit beside the bar's buttons.
QImage underTitleBar(const QWidget& dialog, const QImage& content) {
    // The bar is 30 pixels high. The image is the content's height plus the bar, with the content
    // drawn below it.
    constexpr int kBar = 30;
    QImage image(content.width(), content.height() + kBar, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0x30, 0x33, 0x38));
    QPainter painter(&image);
    painter.drawImage(0, kBar, content);
    QString title = dialog.windowTitle();
    const QString app = QGuiApplication::applicationDisplayName();
    // Appends the application name after an em dash unless the title already contains it. Example:
    // "Free Up Space" becomes "Free Up Space — Nimbuscrate".
    if (!app.isEmpty() && !title.contains(app)) title += QString::fromUtf8(" \u2014 ") + app;
    QFont font = QApplication::font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.1);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // Close, minimise and maximise on the right, a margin on the left.
    const QRect room(12, 0, content.width() - 12 - 110, kBar);
    painter.drawText(room, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(font).elidedText(title, Qt::ElideMiddle, room.width()));
    painter.setBrush(QColor(0x70, 0x74, 0x7a));
    painter.setPen(Qt::NoPen);
    // Three circles of radius 7, centred at width − 24, − 54 and − 84 and vertically at 15.
    for (int i = 0; i < 3; ++i) painter.drawEllipse(QPoint(content.width() - 24 - i * 30, kBar / 2), 7, 7);
    return image;
}

// Gives the keyboard focus to the named control of the window and returns
// the window's image.
QImage withFocusOn(QWidget& window, const char* name) {
    auto* target = window.findChild<QWidget*>(name);
    // A missing control yields a null image, which Gallery::save reports as a failure.
    if (!target) return {};
    // Makes this window the active one so the control receives keyboard focus. TabFocusReason
    // marks the focus as reached by the keyboard.
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    target->setFocus(Qt::TabFocusReason);
    settle();
    return window.grab().toImage();
}

int run(const std::filesystem::path& folder) {
    // Throws when the folder cannot be made; main turns that into status 1.
    std::filesystem::create_directories(folder);
    Gallery gallery(folder);
    StateOnlyModel model;
    NoLinks links;
    const AppLinks urls{"https://drive.nimbuscrate.com", "https://account.nimbuscrate.com/signup?source=desktop"};
    // The app's quit action as the app controller makes it.
    QAction quit("Quit Nimbuscrate");
    quit.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit.setShortcutVisibleInContextMenu(true);

    for (const Named& named : windowStates()) {
        model.show(named.state);
        // A fresh window for each state, destroyed at the end of the iteration.
        MainWindow window(model, links, urls, true, &quit);
        // The window lives on the stack, so closing must not make Qt delete it.
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.resize(720, 600);
        window.show();
        settle();
        gallery.save(window.grab().toImage(), "window-" + named.name);
        // The smallest the window allows.
        window.resize(0, 0);
        settle();
        gallery.save(window.grab().toImage(), "window-" + named.name + "-smallest");
        // Restores the opening size so the extra captures below show the normal layout.
        window.resize(720, 600);
        settle();
        if (named.name == "mounted") {
            // The window's own menu, opened.
            QMenu* menu = window.menuBar()->actions().front()->menu();
            menu->adjustSize();
            menu->show();
            settle();
            gallery.save(menu->grab().toImage(), "window-menu");
            menu->hide();
            gallery.save(withFocusOn(window, "refresh"), "window-focus-refresh");
            gallery.save(withFocusOn(window, "openInFinder"), "window-focus-open-folder");
            // Opens the cleanup confirmation. It is captured and then rejected, and the model
            // ignores the action in any case.
            window.content()->findChild<QPushButton*>("freeUpSpace")->click();
            settle();
            if (QMessageBox* dialog = window.content()->cleanupConfirmation()) {
                gallery.save(underTitleBar(*dialog, dialog->grab().toImage()), "window-free-up-space-dialog");
                dialog->reject();
            }
        }
        if (named.name == "needs-unlock") {
            gallery.save(withFocusOn(window, "secret"), "window-focus-secret");
            gallery.save(withFocusOn(window, "useRecoveryKey"), "window-focus-recovery-key");
        }
        if (named.name == "signing-in") gallery.save(withFocusOn(window, "cancelSignIn"), "window-focus-cancel");
    }

    for (const Named& named : sheetStates()) {
        model.show(named.state);
        // One sheet per state. The sheet built with false is saved once, below, as the sheet
        // without passkey support.
        PasskeySettingsDialog sheet(model, true);
        sheet.show();
        settle();
        gallery.save(sheet.grab().toImage(), "sheet-" + named.name);
        if (named.name == "listed") {
            // Clicks the first row's remove button to open the removal confirmation.
            sheet.findChildren<QPushButton*>("remove").front()->click();
            settle();
            if (QMessageBox* dialog = sheet.removalConfirmation()) {
                gallery.save(underTitleBar(*dialog, dialog->grab().toImage()), "sheet-remove-dialog");
                dialog->reject();
            }
        }
    }
    {
        // Index 2 is "listed", with three passkeys.
        model.show(sheetStates()[2].state);
        PasskeySettingsDialog sheet(model, false);
        sheet.show();
        settle();
        gallery.save(sheet.grab().toImage(), "sheet-without-passkey-support");
    }

    using namespace std::chrono;
    // A fixed clock, read by every TrayItem through a lambda that captures it by reference, so
    // setting now changes what the tray sees and the images are the same on every run.
    steady_clock::time_point now{seconds(100)};
    const std::vector<Named> trayStates = {
        {"signed-out", {}},
        {"signed-out-busy", with({}, [](auto& s) { s.isBusy = true; })},
        {"signing-in", with({}, [](auto& s) { s.isBusy = s.isSigningIn = true; })},
        {"signed-in", signedIn()},
        {"locked", with(signedIn(), [](auto& s) { s.encryptionEnabled = s.encryptionNeedsUnlock = true; })},
        {"mounted", mounted()},
        {"mounted-busy", with(mounted(), [](auto& s) { s.isBusy = true; })},
        {"uploading", with(mounted(), [](auto& s) { s.isUploading = true; })},
        {"mounted-unsent", with(mounted(), [](auto& s) { s.unsentItemCount = 2; })},
    };
    // Every icon side by side, four times the size, on a dark and a light bar.
    constexpr int kZoom = 4;
    // Collected so the strip below can show every icon together.
    std::vector<QImage> icons;
    for (const Named& named : trayStates) {
        model.show(named.state);
        TrayItem tray(model, links, urls, &quit, [&] { return now; });
        gallery.save(tray.image(), "tray-icon-" + named.name);
        icons.push_back(tray.image());
        QMenu* menu = tray.menu();
        menu->adjustSize();
        menu->show();
        settle();
        gallery.save(menu->grab().toImage(), "tray-menu-" + named.name);
        menu->hide();
    }
    {
        // Cells are the icon's width times 4. Example: 9 states with 22-pixel icons give side 88
        // and a 792 × 194 strip: a dark top row, then a lighter area holding the second row and
        // the actual-size icons near the bottom.
        const int side = icons.front().width() * kZoom;
        QImage strip(side * static_cast<int>(icons.size()), side * 2 + 2 * static_cast<int>(icons.size()),
                     QImage::Format_ARGB32_Premultiplied);
        strip.fill(QColor(0x1c, 0x1f, 0x24));
        QPainter painter(&strip);
        painter.fillRect(QRect(0, side, strip.width(), strip.height() - side), QColor(0x5a, 0x60, 0x68));
        for (std::size_t i = 0; i < icons.size(); ++i) {
            const int x = static_cast<int>(i) * side;
            painter.drawImage(QRect(x, 0, side, side), icons[i]);
            painter.drawImage(QRect(x, side, side, side), icons[i]);
            // The icons at their own size, below.
            painter.drawImage(QPoint(x + side / 2 - icons[i].width() / 2, strip.height() - icons[i].height() - 4),
                              icons[i]);
        }
        painter.end();
        gallery.save(strip, "tray-icons-strip");
    }
    {
        model.show(mounted());
        TrayItem tray(model, links, urls, &quit, [&] { return now; });
        // The switch to uploading happens with the clock at start. Each frame below then sets the
        // clock ms later than start.
        const steady_clock::time_point start = now;
        model.show(with(mounted(), [](auto& s) { s.isUploading = true; }));
        // Also one strip of every frame, four times the size, on a dark bar.
        const int side = tray.image().width() * kZoom;
        // Space for 13 frames: ms runs 0, 83, … , 996.
        QImage strip(side * 13, side, QImage::Format_ARGB32_Premultiplied);
        strip.fill(QColor(0x1c, 0x1f, 0x24));
        QPainter painter(&strip);
        // Nearest-pixel scaling keeps the enlarged frames sharp.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        for (int ms = 0, index = 0; ms < 1000; ms += 83, ++index) {
            now = start + milliseconds(ms);
            tray.drawFrame();
            painter.drawImage(QRect(index * side, 0, side, side), tray.image());
            // Pads ms to three digits so the file names sort in time order. Example: 0 gives
            // "000ms" and 83 gives "083ms".
            gallery.save(tray.image(), "tray-upload-frame-" + std::string(ms < 100 ? "0" : "") +
                                           std::string(ms < 10 ? "0" : "") + std::to_string(ms) + "ms");
        }
        painter.end();
        gallery.save(strip, "tray-upload-frames-strip");
    }
    // Status 1 when any image failed to write.
    return gallery.ok() ? 0 : 1;
}

}  // namespace
}  // namespace nimbuscrate

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: nimbuscrate-view-gallery <output folder>\n";
        return 2;
    }
    // Must be set before QApplication is constructed, since the platform is chosen then. A value
    // already in the environment is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // As the app names itself (the window system adds the name to titles).
    QApplication::setApplicationDisplayName("Nimbuscrate");
    try {
        return nimbuscrate::run(argv[1]);
    } catch (const std::exception& error) {
        std::cerr << "nimbuscrate-view-gallery: " << error.what() << "\n";
        return 1;
    }
}
