/*
 * Builds the tray's menu and icon and keeps them in step with the model. The constructor creates
 * one action per entry of kTrayEntries and wires each to the model, the link opener or
 * showWindowRequested. It then calls apply once, and every later stateChanged calls it again.
 * apply sets each action's visibility and enablement from trayEntryState. Only when trayIconKind
 * changes does it switch between the still image from drawTrayIcon and the frame timer that
 * redraws the turning upload arrows through drawFrame.
 */
#include "app/views/TrayItem.h"

#include <QCursor>
#include <QPixmap>

#include "app/views/Symbols.h"

namespace nimbuscrate {

TrayItem::TrayItem(AppModelPort& model, LinkOpener& links, AppLinks urls, QAction* quit, UploadSpinner::Clock clock,
                   QObject* parent)
    : QObject(parent), model_(model), links_(links), urls_(std::move(urls)), spinner_(std::move(clock)) {
    menu_.setObjectName("trayMenu");
    // Separators get an entry in actions_ too, so apply can hide them like any other action.
    for (TrayEntry entry : kTrayEntries) {
        QAction* action = nullptr;
        if (isSeparator(entry)) {
            action = menu_.addSeparator();
        } else if (entry == TrayEntry::quit && quit) {
            // The caller's quit action is reused as it is. With a null quit, the entry becomes a
            // plain titled action that nothing here connects.
            menu_.addAction(quit);
            action = quit;
        } else {
            action = menu_.addAction(QString::fromUtf8(trayEntryTitle(entry)));
        }
        actions_[entry] = action;
    }
    connect(actions_[TrayEntry::showWindow], &QAction::triggered, this, &TrayItem::showWindowRequested);
    connect(actions_[TrayEntry::createAccount], &QAction::triggered, this, [this] { links_.open(urls_.signUp); });
    connect(actions_[TrayEntry::openWebsite], &QAction::triggered, this, [this] { links_.open(urls_.webApp); });
    // Each action checks its rule again: a menu opened before the state
    // changed must not start what the state now forbids.
    auto guarded = [this](TrayEntry entry, void (AppModelPort::*operation)()) {
        connect(actions_[entry], &QAction::triggered, this, [this, entry, operation] {
            if (trayEntryState(entry, model_.state()).enabled) (model_.*operation)();
        });
    };
    guarded(TrayEntry::cancelSignIn, &AppModelPort::cancelSignIn);
    guarded(TrayEntry::open, &AppModelPort::openInFinder);
    guarded(TrayEntry::refresh, &AppModelPort::refresh);
    guarded(TrayEntry::unmount, &AppModelPort::unmount);
    guarded(TrayEntry::signOut, &AppModelPort::signOut);

    icon_.setContextMenu(&menu_);
    icon_.setToolTip("Nimbuscrate");
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A single click and a double click both pop the same menu at the cursor; other activation
        // reasons are ignored here.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            menu_.popup(QCursor::pos());
        }
    });

    frames_.setInterval(static_cast<int>(UploadSpinner::kFrameInterval.count()));
    connect(&frames_, &QTimer::timeout, this, &TrayItem::drawFrame);
    connect(&model_, &AppModelPort::stateChanged, this, &TrayItem::apply);
    // Shows the first state at once instead of waiting for the first stateChanged.
    apply();
}

void TrayItem::apply() {
    const AppViewState state = model_.state();
    for (TrayEntry entry : kTrayEntries) {
        const TrayEntryState wanted = trayEntryState(entry, state);
        QAction* action = actions_[entry];
        action->setVisible(wanted.visible);
        action->setEnabled(wanted.enabled);
    }

    const TrayIconKind kind = trayIconKind(state);
    // applied_ forces the first call through even though kind_ starts as signedOut. After that, an
    // unchanged kind returns early, so a state change during uploads does not restart the spinner
    // at 0 degrees.
    if (applied_ && kind == kind_) return;
    applied_ = true;
    kind_ = kind;
    switch (kind) {
        case TrayIconKind::uploading:
            // Each new run of uploads starts a fresh turn at 0 degrees.
            spinner_.start();
            frames_.start();
            icon_.setToolTip("Nimbuscrate is uploading");
            drawFrame();
            break;
        default:
            frames_.stop();
            spinner_.stop();
            icon_.setToolTip(kind == TrayIconKind::unsent ? "Nimbuscrate: some changes could not be uploaded"
                                                          : "Nimbuscrate");
            setImage(drawTrayIcon(kind));
            break;
    }
}

QImage TrayItem::drawTrayIcon(TrayIconKind kind) {
    switch (kind) {
        case TrayIconKind::uploading: return drawTrayImage(Symbol::arrowTriangle2Circlepath, 0);
        case TrayIconKind::mountedBusy: return drawTrayImage(Symbol::externaldriveFillBadgeEllipsis, 0);
        case TrayIconKind::busy: return drawTrayImage(Symbol::externaldriveBadgeEllipsis, 0);
        case TrayIconKind::locked: return drawTrayImage(Symbol::externaldriveBadgeLock, 0);
        case TrayIconKind::unsent: return drawTrayImage(Symbol::externaldriveFillBadgeExclamationmark, 0);
        case TrayIconKind::mounted: return drawTrayImage(Symbol::externaldriveFillBadgeCheckmark, 0);
        case TrayIconKind::signedIn: return drawTrayImage(Symbol::externaldriveBadgePlus, 0);
        // Only the signed-out icon is dimmed; the side 22 is spelt out just to reach the dimmed
        // argument.
        case TrayIconKind::signedOut: return drawTrayImage(Symbol::externaldriveBadgeXmark, 0, 22, true);
    }
    return {};
}

void TrayItem::drawFrame() {
    // Skips calls while the spinner is stopped, so the still image set by apply is not replaced by
    // an arrow frame.
    if (!spinner_.isTurning()) return;
    setImage(drawTrayImage(Symbol::arrowTriangle2Circlepath, spinner_.angle()));
}

void TrayItem::setImage(QImage image) {
    // Kept so image() reports exactly what the icon shows.
    image_ = std::move(image);
    icon_.setIcon(QIcon(QPixmap::fromImage(image_)));
}

}  // namespace nimbuscrate
