/*
 * Builds the main window's widgets and keeps them in step with the model. ContentView creates each
 * label, button and panel once, empty or hidden. Its apply() combines the model's state with the
 * unlock field's text and picker choice, runs layoutMainWindow on them, and copies the resulting
 * MainWindowLayout onto the widgets: texts, visibility, enabled flags, style sheets and the order
 * of the action row. Clicks go back to the model, to the link opener, or to a confirmation or
 * passkey dialog, each open at most once. MainWindow wraps the content in a scroll area, adds the
 * menu commands, and on each state change sets its smallest size from the content's
 * minimumSizeHint.
 */
#include "app/views/MainWindow.h"

#include <algorithm>

#include <QAction>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/views/BusyIndicator.h"
#include "app/views/PasskeySettingsDialog.h"
#include "app/views/Symbols.h"
#include "app/views/TitleBarWidth.h"

namespace nimbuscrate {

namespace {

const QColor kOrange(0xff, 0x9f, 0x0a);
const QColor kGreen(0x32, 0xd7, 0x4b);
const QColor kRed(0xff, 0x45, 0x3a);
const QColor kBlue(0x40, 0x9c, 0xff);
const QColor kSecondary(0xa8, 0xb3, 0xbf);

// Every control that takes the keyboard focus shows it as a 2-pixel white
// ring, which stands out on the dark window, on the blue buttons and on the
// light ones alike. Controls keep a ring of the same width while unfocused
// (transparent, or an opaque grey: a translucent border doubles where its
// sides meet), so that the focus never changes their size.
const char* kPrimaryStyle =
    "QPushButton { background: #0a84ff; color: white; border: 2px solid transparent; border-radius: 7px;"
    " padding: 6px 14px; font-size: 14px; font-weight: 600; }"
    "QPushButton:focus { border-color: white; }"
    "QPushButton:pressed { background: #0060d0; }"
    "QPushButton:disabled { background: #2a3846; color: #6f7f8f; }";
// The outlined counterpart of kPrimaryStyle: apply() swaps the passkey button and the action
// buttons between the two as the layout marks one of them primary.
const char* kSecondaryStyle =
    "QPushButton { background: rgba(255,255,255,0.10); color: white; border: 2px solid #454e57;"
    " border-radius: 7px; padding: 6px 13px; font-size: 14px; }"
    "QPushButton:focus { border-color: white; }"
    "QPushButton:pressed { background: rgba(255,255,255,0.20); }"
    "QPushButton:disabled { color: #6f7f8f; border-color: #1c252e; }";
// The smaller buttons of the unlock panel.
const char* kSmallPrimaryStyle =
    "QPushButton { background: #0a84ff; color: white; border: 2px solid transparent; border-radius: 6px;"
    " padding: 3px 12px; }"
    "QPushButton:focus { border-color: white; }"
    "QPushButton:disabled { background: #2a3846; color: #6f7f8f; }";
// Paired with kSmallPrimaryStyle on the Unlock button, which takes this look when the passkey
// button is the main way in.
const char* kSmallSecondaryStyle =
    "QPushButton { background: rgba(255,255,255,0.10); color: white; border: 2px solid #454e57;"
    " border-radius: 6px; padding: 3px 12px; }"
    "QPushButton:focus { border-color: white; }"
    "QPushButton:disabled { color: #6f7f8f; border-color: #1c252e; }";
// Link-like look for the setup button: no background and blue text, with the border drawn only as
// the focus ring.
const char* kPlainStyle =
    "QPushButton { background: transparent; color: #409cff; border: 2px solid transparent; border-radius: 4px;"
    " padding: 1px 3px; font-size: 13px; }"
    "QPushButton:focus { border-color: white; }"
    "QPushButton:pressed { color: #2070d0; }";
// The two choices of the unlock picker; the checked one is the chosen kind of secret, and the
// exclusive button group keeps exactly one checked.
const char* kSegmentStyle =
    "QPushButton { background: rgba(255,255,255,0.08); color: white; border: 2px solid #414a53;"
    " padding: 3px 9px; font-size: 13px; }"
    "QPushButton:checked { background: #0a84ff; border-color: #0a84ff; }"
    "QPushButton:focus { border-color: white; }";
// The secret field's look; its placeholder colour is set separately through the palette in
// createUnlockPanel.
const char* kFieldStyle =
    "QLineEdit { background: rgba(255,255,255,0.08); color: white; border: 2px solid #4a535c;"
    " border-radius: 6px; padding: 3px 6px; selection-background-color: #0a84ff; }"
    "QLineEdit:focus { border-color: white; }";

// The scroll bar of content taller than the window, dark like the window.
const char* kScrollBarStyle =
    "QScrollBar:vertical { background: #0b1219; width: 12px; margin: 0; }"
    "QScrollBar::handle:vertical { background: #3d4955; border-radius: 4px; min-height: 32px; margin: 2px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }";

// Converts a model string for display; QString::fromStdString reads the bytes as UTF-8.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Gives each action's button its object name, by which the button can be found. The final return
// is reached only for a value outside the listed cases.
const char* actionName(WindowAction action) {
    switch (action) {
        case WindowAction::signInAndMount: return "signInAndMount";
        case WindowAction::createAccount: return "createAccount";
        case WindowAction::openInFinder: return "openInFinder";
        case WindowAction::mount: return "mount";
        case WindowAction::refresh: return "refresh";
        case WindowAction::freeUpSpace: return "freeUpSpace";
        case WindowAction::unmount: return "unmount";
        case WindowAction::signOut: return "signOut";
    }
    return "";
}

// Makes an unparented label with the given pixel size, weight and text colour; it gets a parent
// once it is added to a layout. The colour goes through the palette, so setColour can change it
// later.
QLabel* textLabel(const QString& text, const QColor& colour, int pixelSize, bool bold = false) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// A new style sheet makes the widget polish itself again: only a change is set
// (the model's state changes several times a second while uploads run).
void applyStyleSheet(QWidget* widget, const char* style) {
    const QString sheet = QString::fromUtf8(style);
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// Recolours a label's text through its palette, the same way textLabel first set it; apply() uses
// it to make the badge text follow the state.
void setColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

}  // namespace

// The order matters here. Every widget is built first, then each push button is made auto-default,
// and only then is apply() connected and run once, so the first frame already shows the current
// state. The two stretches push the header to the top and the action row to the bottom, with the
// card and panels between them.
ContentView::ContentView(AppModelPort& model, LinkOpener& links, AppLinks urls, bool passkeysSupported,
                         QWidget* parent)
    : QWidget(parent), model_(model), links_(links), urls_(std::move(urls)), passkeysSupported_(passkeysSupported) {
    setObjectName("content");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(36, 36, 36, 36);
    stack->setSpacing(28);
    stack->addWidget(createHeader());
    stack->addStretch(1);
    stack->addWidget(createStatusCard());
    stack->addWidget(createUnlockPanel());

    setup_ = new QPushButton("Set up encryption on the website");
    setup_->setObjectName("setupEncryption");
    setup_->setStyleSheet(kPlainStyle);
    setup_->setCursor(Qt::PointingHandCursor);
    // Opens the web app's address through the link opener; the button is visible only while the
    // layout asks for encryption setup.
    connect(setup_, &QPushButton::clicked, this, [this] { links_.open(urls_.webApp); });
    stack->addWidget(setup_, 0, Qt::AlignLeft);

    passkeysButton_ = new QPushButton(symbolIcon(Symbol::personBadgeKeyFill, Qt::white), "Passkeys");
    passkeysButton_->setObjectName("passkeys");
    passkeysButton_->setStyleSheet(kSecondaryStyle);
    // Opens the passkey dialog, or does nothing while one is already open.
    connect(passkeysButton_, &QPushButton::clicked, this, &ContentView::showPasskeys);
    stack->addWidget(passkeysButton_, 0, Qt::AlignLeft);

    stack->addStretch(1);
    stack->addWidget(createActionRow());

    // Return (or Enter) presses the button that has the keyboard, as Space
    // does (outside a dialog only such buttons take it).
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(true);

    // This connection is made while MainWindow is still constructing the content, before
    // MainWindow connects its own apply, so on each change this slot runs first and the content's
    // size is current when the window reads it.
    connect(&model_, &AppModelPort::stateChanged, this, &ContentView::apply);
    apply();
}

// Puts the logo on the left and the state badge on the right; apply() fills in the badge's
// spinner, icon and text and shows or hides them.
QWidget* ContentView::createHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto* logo = new QLabel;
    logo->setObjectName("logo");
    logo->setPixmap(QPixmap::fromImage(drawLogo()));
    logo->setFixedSize(151, 50);
    logo->setAccessibleName("Nimbuscrate");
    row->addWidget(logo, 0, Qt::AlignVCenter);
    row->addStretch(1);

    badgeBox_ = new QWidget;
    badgeBox_->setObjectName("badge");
    auto* badgeRow = new QHBoxLayout(badgeBox_);
    badgeRow->setContentsMargins(0, 0, 0, 0);
    badgeRow->setSpacing(7);
    badgeSpinner_ = new BusyIndicator(14, kSecondary);
    badgeIcon_ = new QLabel;
    badge_ = textLabel("", kSecondary, 14, true);
    badge_->setObjectName("badgeText");
    badgeRow->addWidget(badgeSpinner_);
    badgeRow->addWidget(badgeIcon_);
    badgeRow->addWidget(badge_);
    row->addWidget(badgeBox_, 0, Qt::AlignVCenter);
    return header;
}

// Stacks the title, status, account, drive path, error and unsent-files rows from top to bottom.
// apply() hides each optional row while the layout leaves its line empty.
QWidget* ContentView::createStatusCard() {
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    title_ = textLabel("", Qt::white, 38, true);
    title_->setObjectName("title");
    title_->setWordWrap(true);
    status_ = textLabel("", kSecondary, 20);
    status_->setObjectName("status");
    status_->setWordWrap(true);
    // Plain text, so that a status coming from the model is never interpreted as rich-text markup.
    status_->setTextFormat(Qt::PlainText);
    account_ = textLabel("", kBlue, 14);
    account_->setObjectName("accountName");
    account_->setTextFormat(Qt::PlainText);
    // Where the drive is, to find it without "Open folder" (and to copy).
    driveRow_ = new QWidget;
    driveRow_->setObjectName("driveFolder");
    auto* driveLine = new QHBoxLayout(driveRow_);
    driveLine->setContentsMargins(0, 0, 0, 0);
    driveLine->setSpacing(6);
    auto* driveIcon = new QLabel;
    driveIcon->setPixmap(QPixmap::fromImage(drawSymbol(Symbol::folderFill, 14, kSecondary)));
    drivePath_ = textLabel("", kSecondary, 14);
    drivePath_->setObjectName("drivePath");
    drivePath_->setTextFormat(Qt::PlainText);
    // Lets the mouse select the path so that it can be copied.
    drivePath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    drivePath_->setWordWrap(true);
    driveLine->addWidget(driveIcon, 0, Qt::AlignTop);
    driveLine->addWidget(drivePath_, 1);
    errorRow_ = new QWidget;
    auto* errorLine = new QHBoxLayout(errorRow_);
    errorLine->setContentsMargins(0, 4, 0, 0);
    errorLine->setSpacing(6);
    auto* errorIcon = new QLabel;
    errorIcon->setPixmap(QPixmap::fromImage(drawSymbol(Symbol::exclamationmarkTriangleFill, 16, kRed)));
    error_ = textLabel("", kRed, 14);
    error_->setObjectName("errorMessage");
    error_->setWordWrap(true);
    error_->setTextFormat(Qt::PlainText);
    errorLine->addWidget(errorIcon, 0, Qt::AlignTop);
    errorLine->addWidget(error_, 1);
    // What was not uploaded, and "Show" to see where it is kept.
    unsentRow_ = new QWidget;
    unsentRow_->setObjectName("unsentFiles");
    auto* unsentLine = new QHBoxLayout(unsentRow_);
    unsentLine->setContentsMargins(0, 4, 0, 0);
    unsentLine->setSpacing(10);
    unsent_ = textLabel("", kOrange, 14);
    unsent_->setObjectName("unsentFilesText");
    unsent_->setWordWrap(true);
    unsent_->setTextFormat(Qt::PlainText);
    auto* showUnsent = new QPushButton("Show");
    showUnsent->setObjectName("showUnsentFiles");
    showUnsent->setStyleSheet(kSecondaryStyle);
    // Asks the model to show where the unsent files are kept; the row is visible only while the
    // layout has an unsent line.
    connect(showUnsent, &QPushButton::clicked, this, [this] { model_.showUnsentFiles(); });
    unsentLine->addWidget(unsent_, 1);
    unsentLine->addWidget(showUnsent, 0, Qt::AlignVCenter);
    column->addWidget(title_);
    column->addWidget(status_);
    column->addWidget(account_);
    column->addWidget(driveRow_);
    column->addWidget(errorRow_);
    column->addWidget(unsentRow_);
    return card;
}

// Holds the passkey button, the passphrase or recovery-key picker, the secret field with its
// Unlock button, and a hint. The panel is visible only while the model needs an unlock. The
// field's text and the picker's choice feed back into the layout through apply().
QWidget* ContentView::createUnlockPanel() {
    unlockPanel_ = new QWidget;
    unlockPanel_->setObjectName("unlockPanel");
    auto* column = new QVBoxLayout(unlockPanel_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    passkeyUnlock_ = new QPushButton(symbolIcon(Symbol::personBadgeKeyFill, Qt::white), "Unlock with passkey");
    passkeyUnlock_->setObjectName("unlockWithPasskey");
    connect(passkeyUnlock_, &QPushButton::clicked, this, [this] { model_.unlockEncryptionWithPasskey(); });
    column->addWidget(passkeyUnlock_, 0, Qt::AlignLeft);

    auto* picker = new QWidget;
    picker->setMaximumWidth(430);
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(0);
    auto* pickerLabel = textLabel("Unlock with", kSecondary, 13);
    pickerRow->addWidget(pickerLabel);
    pickerRow->addSpacing(10);
    // Ids 0 and 1 are what apply() and submitUnlock read, where checkedId() == 1 means the
    // recovery key. The group is exclusive, so checking one unchecks the other, and the passphrase
    // starts checked.
    secretKind_ = new QButtonGroup(this);
    secretKind_->setExclusive(true);
    int id = 0;
    for (const char* segment : {"Encryption passphrase", "Recovery key"}) {
        auto* button = new QPushButton(segment);
        button->setObjectName(id == 0 ? "usePassphrase" : "useRecoveryKey");
        button->setCheckable(true);
        button->setChecked(id == 0);
        button->setStyleSheet(kSegmentStyle);
        secretKind_->addButton(button, id++);
        pickerRow->addWidget(button);
    }
    pickerRow->addStretch(1);
    // A click on either segment runs apply() again, so that the field's placeholder follows the
    // choice.
    connect(secretKind_, &QButtonGroup::idClicked, this, [this](int) { apply(); });
    column->addWidget(picker);

    auto* entry = new QHBoxLayout;
    secret_ = new QLineEdit;
    secret_->setObjectName("secret");
    secret_->setEchoMode(QLineEdit::Password);
    secret_->setMaximumWidth(430);
    secret_->setStyleSheet(kFieldStyle);
    QPalette fieldPalette = secret_->palette();
    fieldPalette.setColor(QPalette::PlaceholderText, kSecondary);
    secret_->setPalette(fieldPalette);
    // Each keystroke runs apply() again, which enables Unlock only while the field is not empty.
    connect(secret_, &QLineEdit::textChanged, this, &ContentView::apply);
    // Return in the field does what "Unlock" does (submitUnlock checks that it is enabled).
    connect(secret_, &QLineEdit::returnPressed, this, &ContentView::submitUnlock);
    unlock_ = new QPushButton("Unlock");
    unlock_->setObjectName("unlock");
    unlock_->setStyleSheet(kSmallPrimaryStyle);
    connect(unlock_, &QPushButton::clicked, this, &ContentView::submitUnlock);
    secret_->setMinimumWidth(280);
    entry->addWidget(secret_, 1);
    entry->addWidget(unlock_);
    entry->addStretch(0);
    column->addLayout(entry);

    auto* hint = textLabel(window_text::kUnlockHint, kSecondary, 12);
    hint->setWordWrap(true);
    column->addWidget(hint);
    return unlockPanel_;
}

// Builds the row's widgets once: one hidden button for each action in a fixed order, then the busy
// indicator and Cancel. apply() clears and refills the layout for each state, so these widgets are
// parented to the row here, and later only their layout items are replaced.
QWidget* ContentView::createActionRow() {
    auto* row = new QWidget;
    actionRow_ = new QHBoxLayout(row);
    actionRow_->setContentsMargins(0, 0, 0, 0);
    actionRow_->setSpacing(12);
    for (WindowAction action : {WindowAction::signInAndMount, WindowAction::createAccount, WindowAction::openInFinder,
                                WindowAction::mount, WindowAction::refresh, WindowAction::freeUpSpace,
                                WindowAction::unmount, WindowAction::signOut}) {
        QPushButton* button = createActionButton(action);
        button->setParent(row);
        // apply() searches these pairs to find the button for each action the layout wants.
        actionButtons_.emplace_back(action, button);
    }
    busy_ = new BusyIndicator(16, kSecondary, row);
    busy_->setObjectName("busyIndicator");
    cancelSignIn_ = new QPushButton("Cancel", row);
    cancelSignIn_->setObjectName("cancelSignIn");
    cancelSignIn_->setStyleSheet(kSecondaryStyle);
    cancelSignIn_->setVisible(false);
    // The state is checked again when the click happens, so a click that arrives after signing in
    // has ended cancels nothing.
    connect(cancelSignIn_, &QPushButton::clicked, this, [this] {
        if (model_.state().isSigningIn) model_.cancelSignIn();
    });
    return row;
}

// Each button starts hidden, and only sign in, open folder and mount get an icon; the text and
// style come later from apply(). The action is captured by value, so each button's click sends its
// own action to startAction.
QPushButton* ContentView::createActionButton(WindowAction action) {
    auto* button = new QPushButton;
    button->setObjectName(actionName(action));
    button->setVisible(false);
    switch (action) {
        case WindowAction::signInAndMount:
            button->setIcon(symbolIcon(Symbol::personCropCircleBadgeCheckmark, Qt::white));
            break;
        case WindowAction::openInFinder: button->setIcon(symbolIcon(Symbol::folderFill, Qt::white)); break;
        case WindowAction::mount: button->setIcon(symbolIcon(Symbol::externaldriveBadgePlus, Qt::white)); break;
        default: break;
    }
    connect(button, &QPushButton::clicked, this, [this, action] { startAction(action); });
    return button;
}

// Null unless the confirmation is open: the QPointer is cleared when the box deletes itself on
// close.
QMessageBox* ContentView::cleanupConfirmation() const { return cleanup_.data(); }

// The width is the larger of kMinimumWidth and what the layout's widest row needs. The height is
// computed at that width, because wrapped labels grow taller as the width shrinks, and it falls
// back to the size hint when the layout has no height-for-width. For example, a layout needing 720
// pixels gives a width of 720 and the height its texts need at 720, but never less than 540.
QSize ContentView::minimumSizeHint() const {
    const QLayout* stack = QWidget::layout();
    const int width = std::max(kMinimumWidth, stack->minimumSize().width());
    const int height = stack->hasHeightForWidth() ? stack->heightForWidth(width) : stack->sizeHint().height();
    return {width, std::max(kMinimumHeight, height)};
}

// Null unless the passkey dialog is open: it deletes itself on close, which clears the QPointer.
PasskeySettingsDialog* ContentView::passkeySheet() const { return passkeys_.data(); }

// Rebuilds the whole view from one MainWindowLayout. The input combines the field's text and the
// picker's choice with passkey support, so typing or switching the picker lays out the panel again
// just as a model change does. The previous layout is kept only to tell whether the unlock panel
// has just appeared.
void ContentView::apply() {
    const AppViewState state = model_.state();
    MainWindowInput input;
    input.secret = secret_->text().toStdString();
    input.useRecoveryKey = secretKind_->checkedId() == 1;
    input.passkeysSupported = passkeysSupported_;
    // Read here, before layout_ is replaced on the next line.
    const bool panelWasShown = layout_.showsUnlockPanel;
    layout_ = layoutMainWindow(state, input);

    // Header badge.
    badgeBox_->setVisible(layout_.badge != StateBadge::none);
    // The spinner stands in for an icon in the two ongoing states; the other badges get a symbol
    // and a colour from the switch below.
    badgeSpinner_->setVisible(layout_.badge == StateBadge::uploading || layout_.badge == StateBadge::unmounting);
    badge_->setText(q(layout_.badgeText));
    QColor badgeColour = kSecondary;
    std::optional<Symbol> badgeSymbol;
    switch (layout_.badge) {
        case StateBadge::locked: badgeColour = kOrange; badgeSymbol = Symbol::lockFill; break;
        case StateBadge::paused: badgeColour = kOrange; badgeSymbol = Symbol::pauseCircle; break;
        case StateBadge::synced: badgeColour = kGreen; badgeSymbol = Symbol::checkmarkCircleFill; break;
        case StateBadge::unsent: badgeColour = kOrange; badgeSymbol = Symbol::exclamationmarkTriangleFill; break;
        case StateBadge::unmounting:
        case StateBadge::uploading:
        case StateBadge::none: break;
    }
    setColour(badge_, badgeColour);
    badgeIcon_->setVisible(badgeSymbol.has_value());
    // The pixmap is drawn only when there is a symbol; otherwise the icon stays hidden.
    if (badgeSymbol) badgeIcon_->setPixmap(QPixmap::fromImage(drawSymbol(*badgeSymbol, 16, badgeColour)));

    // Status card.
    title_->setText(q(layout_.title));
    status_->setText(q(layout_.status));
    account_->setVisible(layout_.accountLine.has_value());
    // value_or gives hidden rows empty text, so no stale line from an earlier state remains behind
    // them.
    account_->setText(q(layout_.accountLine.value_or("")));
    driveRow_->setVisible(layout_.drivePathLine.has_value());
    drivePath_->setText(q(layout_.drivePathLine.value_or("")));
    errorRow_->setVisible(layout_.errorLine.has_value());
    error_->setText(q(layout_.errorLine.value_or("")));
    unsentRow_->setVisible(layout_.unsentLine.has_value());
    unsent_->setText(q(layout_.unsentLine.value_or("")));

    // Unlock panel.
    const bool panelAppears = layout_.showsUnlockPanel && !panelWasShown;
    unlockPanel_->setVisible(layout_.showsUnlockPanel);
    passkeyUnlock_->setVisible(layout_.showsPasskeyUnlock);
    passkeyUnlock_->setEnabled(layout_.passkeyUnlockEnabled);
    // The passkey button and Unlock swap between the primary and secondary looks together, so the
    // two never both look primary.
    applyStyleSheet(passkeyUnlock_, layout_.passkeyUnlockIsMain ? kPrimaryStyle : kSecondaryStyle);
    secret_->setPlaceholderText(q(layout_.secretPlaceholder));
    unlock_->setEnabled(layout_.unlockEnabled);
    applyStyleSheet(unlock_, layout_.passkeyUnlockIsMain ? kSmallSecondaryStyle : kSmallPrimaryStyle);
    // Without a passkey the passphrase is the way in: the field takes the
    // keyboard as the panel appears.
    if (panelAppears && !layout_.passkeyUnlockIsMain) secret_->setFocus(Qt::OtherFocusReason);

    setup_->setVisible(layout_.showsSetupButton);
    passkeysButton_->setVisible(layout_.showsPasskeysButton);
    passkeysButton_->setEnabled(layout_.passkeysButtonEnabled);

    // Action row: the layout's buttons in its order, then the busy indicator.
    while (QLayoutItem* item = actionRow_->takeAt(0)) delete item;  // the buttons stay
    // Every button is hidden first. Only the buttons the layout lists are shown again, in its
    // order, each with its title, style and enabled flag.
    for (auto& [action, button] : actionButtons_) button->setVisible(false);
    for (const WindowActionButton& wanted : layout_.actions) {
        for (auto& [action, button] : actionButtons_) {
            if (action != wanted.action) continue;
            button->setText(q(wanted.title));
            applyStyleSheet(button, wanted.primary ? kPrimaryStyle : kSecondaryStyle);
            button->setEnabled(wanted.enabled);
            actionRow_->addWidget(button);
            button->setVisible(true);
        }
    }
    // The spacing, the busy indicator and Cancel are added again after the buttons each time,
    // because the loop above removed every item from the layout.
    actionRow_->addSpacing(8);
    actionRow_->addWidget(busy_);
    busy_->setVisible(layout_.showsBusyIndicator);
    actionRow_->addWidget(cancelSignIn_);
    cancelSignIn_->setVisible(layout_.showsCancelSignIn);
    actionRow_->addStretch(1);
    // The texts and buttons of the state set the window's smallest size.
    updateGeometry();
}

// Return in the field fires even while Unlock is disabled. So the layout is recomputed from the
// current state and input, and nothing happens if it would not enable Unlock, for example when the
// field is empty or the model is busy.
void ContentView::submitUnlock() {
    // The secret and the choice are taken at the press; the field is empty
    // before the model sees the secret, whatever the outcome.
    const std::string secret = secret_->text().toStdString();
    const bool useRecoveryKey = secretKind_->checkedId() == 1;
    if (!layoutMainWindow(model_.state(), {secret, useRecoveryKey, passkeysSupported_}).unlockEnabled) return;
    secret_->clear();
    model_.unlockEncryption(secret, useRecoveryKey);
}

// Most actions go straight to the model. Create account instead opens the sign-up address, and
// free up space first asks for confirmation.
void ContentView::startAction(WindowAction action) {
    switch (action) {
        case WindowAction::signInAndMount: model_.signInAndMount(); break;
        case WindowAction::createAccount: links_.open(urls_.signUp); break;
        case WindowAction::openInFinder: model_.openInFinder(); break;
        case WindowAction::mount: model_.mount(); break;
        case WindowAction::refresh: model_.refresh(); break;
        case WindowAction::freeUpSpace: confirmCleanup(); break;
        case WindowAction::unmount: model_.unmount(); break;
        case WindowAction::signOut: model_.signOut(); break;
    }
}

// At most one confirmation is open at a time: while cleanup_ still points to a box, this returns
// at once. The box is window-modal and is opened without blocking. It deletes itself on close,
// which clears cleanup_.
void ContentView::confirmCleanup() {
    if (cleanup_) return;
    auto* box = new QMessageBox(this);
    box->setObjectName("cleanupConfirmation");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(window_text::kCleanupTitle);
    box->setText(window_text::kCleanupTitle);
    box->setInformativeText(window_text::kCleanupMessage);
    QPushButton* remove = box->addButton("Remove local copies", QMessageBox::AcceptRole);
    remove->setObjectName("removeLocalCopies");
    box->addButton("Cancel", QMessageBox::RejectRole)->setObjectName("cancel");
    // The remove button is the default, so Return accepts the box.
    box->setDefaultButton(remove);
    widenForTitle(*box);
    // Cancel and closing the box do nothing; only the remove button reaches the model.
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
        // A tray action may have made the model busy while the dialog was up:
        // a cleanup must not start under it.
        if (clicked == remove && !model_.state().isBusy) model_.freeUpSpace();
    });
    cleanup_ = box;
    box->open();
}

// Keeps a single instance the same way confirmCleanup does: the dialog deletes itself on close,
// which clears passkeys_ and lets a new one open.
void ContentView::showPasskeys() {
    if (passkeys_) return;
    auto* sheet = new PasskeySettingsDialog(model_, passkeysSupported_, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    passkeys_ = sheet;
    sheet->open();
}

// Fills the whole content with a diagonal gradient from the top-left to the bottom-right corner;
// the child widgets draw over it.
void ContentView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, QColor::fromRgbF(0.03f, 0.05f, 0.07f));
    gradient.setColorAt(1, QColor::fromRgbF(0.05f, 0.12f, 0.19f));
    p.fillRect(rect(), gradient);
}

// The content view is built first, so its stateChanged connection comes before this window's, and
// its layout is current when apply() below reads its size.
MainWindow::MainWindow(AppModelPort& model, LinkOpener& links, AppLinks urls, bool passkeysSupported,
                       QAction* quit, QWidget* parent)
    : QMainWindow(parent), model_(model) {
    setObjectName("mainWindow");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Nimbuscrate");
    content_ = new ContentView(model, links, std::move(urls), passkeysSupported);
    // The content never sets the window's height: what does not fit scrolls.
    scroller_ = new QScrollArea(this);
    scroller_->setObjectName("contentScroller");
    scroller_->setFrameShape(QFrame::NoFrame);
    // Resizable, so the content is stretched to the viewport's width, and content taller than the
    // viewport scrolls instead of forcing the window taller.
    scroller_->setWidgetResizable(true);
    scroller_->setWidget(content_);
    // The controls take the keyboard, not the area (it follows the focus).
    scroller_->setFocusPolicy(Qt::NoFocus);
    scroller_->verticalScrollBar()->setStyleSheet(kScrollBarStyle);
    setCentralWidget(scroller_);

    QMenu* menu = menuBar()->addMenu("Nimbuscrate");
    openInFinder_ = menu->addAction("Open Nimbuscrate in the file manager");
    openInFinder_->setObjectName("openInFinderCommand");
    connect(openInFinder_, &QAction::triggered, this, [this] { model_.openInFinder(); });
    refresh_ = menu->addAction("Refresh");
    refresh_->setObjectName("refreshCommand");
    connect(refresh_, &QAction::triggered, this, [this] {
        // Only refreshCommandEnabled is read, and it does not depend on the input, so an empty
        // input is enough. The state is checked when the command is triggered, as the buttons do.
        if (layoutMainWindow(model_.state(), {}).refreshCommandEnabled) model_.refresh();
    });
    menu->addSeparator();
    close_ = menu->addAction("Close Window");
    close_->setObjectName("closeCommand");
    close_->setShortcut(QKeySequence::Close);
    connect(close_, &QAction::triggered, this, &QWidget::close);
    // The quit action is optional; without it, the menu has no quit item.
    if (quit) {
        menu->addAction(quit);
        addAction(quit);  // its shortcut works in the window even with the menu closed
    }
    // Also added to the window, so the Close Window shortcut works while the menu is closed.
    addAction(close_);

    connect(&model_, &AppModelPort::stateChanged, this, &MainWindow::apply);
    apply();
}

void MainWindow::apply() {
    // As wide as the state's widest row, the scroll bar beside it; as tall
    // as the smallest content.
    const QSize least = content_->minimumSizeHint();
    // The scroll bar's width is added so the content keeps its full width when the bar shows. For
    // example, content needing 640 pixels with a 12-pixel bar hint gives a minimum width of 652.
    const int scrollBar = scroller_->verticalScrollBar()->sizeHint().width();
    // Only the width follows the content; the height stays at kMinimumHeight, so tall content
    // scrolls.
    scroller_->setMinimumSize(least.width() + scrollBar, ContentView::kMinimumHeight);
    const MainWindowLayout layout = layoutMainWindow(model_.state(), {});
    openInFinder_->setEnabled(layout.openInFinderCommandEnabled);
    refresh_->setEnabled(layout.refreshCommandEnabled);
}

}  // namespace nimbuscrate
