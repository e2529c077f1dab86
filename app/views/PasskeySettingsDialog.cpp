/*
 * Builds and drives the passkey sheet: the constructor lays out its fixed widgets once, and
 * apply() re-reads the model's state through layoutPasskeySheet on every stateChanged signal and
 * every edit of the name, setting visibility and enabled flags from the result. The row list is
 * rebuilt only when the model's item list differs from the copy last shown. Adding and removing
 * are handed to the model; the sheet keeps only the pending removal and the open confirmation box.
 * The first showing starts a load tied to a stop token that the destructor stops, and a busy model
 * blocks every way of closing.
 */
#include "app/views/PasskeySettingsDialog.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QVBoxLayout>

#include "app/views/BusyIndicator.h"
#include "app/views/Symbols.h"
#include "app/views/TitleBarWidth.h"

namespace nimbuscrate {

namespace {

const QColor kOrange(0xff, 0x9f, 0x0a);
const QColor kSecondary(0x6e, 0x6e, 0x73);

// Creates a parentless, word-wrapped label in the grey secondary colour at the given pixel size;
// the layout it is added to reparents it to the sheet.
QLabel* secondaryText(const QString& text, int pixelSize) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kSecondary);
    label->setPalette(palette);
    return label;
}

}  // namespace

PasskeySettingsDialog::PasskeySettingsDialog(AppModelPort& model, bool passkeysSupported, QWidget* parent)
    : QDialog(parent), model_(model), passkeysSupported_(passkeysSupported) {
    setObjectName("passkeySheet");
    setWindowTitle("Passkeys");
    setFixedWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(18);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel("Passkeys");
    QFont titleFont = title->font();
    titleFont.setPixelSize(22);
    titleFont.setBold(true);
    title->setFont(titleFont);
    done_ = new QPushButton("Done");
    done_->setObjectName("done");
    // Without auto-default, focusing this button does not make it the dialog's default, so Return
    // in the name field is left to returnPressed.
    done_->setAutoDefault(false);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(done_);
    column->addLayout(header);

    column->addWidget(secondaryText(passkey_text::kIntro, 13));

    // The warning row holds the orange triangle and the model's passkey message; apply() hides the
    // whole row when there is no message.
    warningRow_ = new QWidget;
    auto* warningLine = new QHBoxLayout(warningRow_);
    warningLine->setContentsMargins(0, 0, 0, 0);
    auto* warningIcon = new QLabel;
    warningIcon->setPixmap(QPixmap::fromImage(drawSymbol(Symbol::exclamationmarkTriangleFill, 16, kOrange)));
    warning_ = new QLabel;
    warning_->setObjectName("passkeyMessage");
    warning_->setWordWrap(true);
    // Plain text, so a message from the model is shown as written and never read as rich text.
    warning_->setTextFormat(Qt::PlainText);
    QPalette warningPalette = warning_->palette();
    warningPalette.setColor(QPalette::WindowText, kOrange);
    warning_->setPalette(warningPalette);
    warningLine->addWidget(warningIcon, 0, Qt::AlignTop);
    warningLine->addWidget(warning_, 1);
    column->addWidget(warningRow_);

    // The loading row and the empty label are both built here, and apply() shows at most one of
    // them, chosen by the layout's status line.
    loadingRow_ = new QWidget;
    loadingRow_->setObjectName("loading");
    auto* loadingLine = new QHBoxLayout(loadingRow_);
    loadingLine->setContentsMargins(0, 0, 0, 0);
    loadingLine->addWidget(new BusyIndicator(14, kSecondary));
    loadingLine->addWidget(new QLabel(QString::fromUtf8("Loading passkeys\u2026")));
    loadingLine->addStretch(1);
    column->addWidget(loadingRow_);
    empty_ = secondaryText("No passkeys registered.", 13);
    empty_->setObjectName("empty");
    column->addWidget(empty_);

    auto* scroll = new QScrollArea;
    scroll->setObjectName("passkeyList");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The list grows up to 220 pixels and scrolls beyond that.
    scroll->setMaximumHeight(220);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab goes to the rows' buttons, and the list scrolls to the one reached.
    scroll->setFocusPolicy(Qt::NoFocus);
    rowsBox_ = new QWidget;
    rows_ = new QVBoxLayout(rowsBox_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(12);
    scroll->setWidget(rowsBox_);
    column->addWidget(scroll);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    // Without passkey support there is no name field and no add button, so label_ and add_ stay
    // null; label() then gives an empty name and apply() skips add_.
    if (passkeysSupported_) {
        auto* addRow = new QHBoxLayout;
        label_ = new QLineEdit(defaultLabel());
        label_->setObjectName("label");
        label_->setPlaceholderText("Passkey name");
        label_->setAccessibleName("Passkey name");
        // Each keystroke re-runs apply() so "Add passkey" follows whether the typed name is
        // allowed.
        connect(label_, &QLineEdit::textChanged, this, &PasskeySettingsDialog::apply);
        // Return in the name does what "Add passkey" does (add checks that adding is allowed).
        connect(label_, &QLineEdit::returnPressed, this, &PasskeySettingsDialog::add);
        add_ = new QPushButton("Add passkey");
        add_->setObjectName("addPasskey");
        add_->setAutoDefault(false);
        connect(add_, &QPushButton::clicked, this, &PasskeySettingsDialog::add);
        addRow->addWidget(label_, 1);
        addRow->addWidget(add_);
        column->addLayout(addRow);
        column->addWidget(secondaryText(passkey_text::kAddHint, 11));
    } else {
        column->addWidget(secondaryText(passkey_text::kUnsupported, 11));
    }

    auto* footer = new QHBoxLayout;
    refresh_ = new QPushButton("Refresh");
    refresh_->setObjectName("refresh");
    refresh_->setAutoDefault(false);
    // Called without the sheet's stop token, unlike the load started in showEvent.
    connect(refresh_, &QPushButton::clicked, this, [this] { model_.refreshPasskeys(); });
    busy_ = new BusyIndicator(14, kSecondary);
    busy_->setObjectName("busyIndicator");
    footer->addWidget(refresh_);
    footer->addWidget(busy_);
    footer->addStretch(1);
    column->addLayout(footer);

    // apply() then runs once so the widgets match the model before any signal arrives.
    connect(&model_, &AppModelPort::stateChanged, this, &PasskeySettingsDialog::apply);
    apply();
}

// Stopping the source tells the load begun in showEvent that the sheet is gone.
PasskeySettingsDialog::~PasskeySettingsDialog() { lifetime_.request_stop(); }

QString PasskeySettingsDialog::defaultLabel() {
    // defaultPasskeyLabel cuts the host name to whole UTF-8 characters within 80 bytes, or falls
    // back to kDefaultPasskeyLabel for an empty or localhost name.
    return QString::fromStdString(defaultPasskeyLabel(QSysInfo::machineHostName().toStdString()));
}

// confirmation_ is a QPointer, so this is null once the box has been deleted on close.
QMessageBox* PasskeySettingsDialog::removalConfirmation() const { return confirmation_.data(); }

QString PasskeySettingsDialog::label() const { return label_ ? label_->text() : QString(); }

void PasskeySettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only the first showing of this object loads; showing it again after hiding keeps the list
    // and relies on Refresh or on later model changes.
    if (!loadedOnce_) {
        loadedOnce_ = true;
        // The load of a showing belongs to the sheet: it stops when the sheet goes.
        model_.refreshPasskeys(lifetime_.get_token());
    }
}

void PasskeySettingsDialog::apply() {
    const AppViewState state = model_.state();
    layout_ = layoutPasskeySheet(state, label().toStdString(), passkeysSupported_);
    done_->setEnabled(layout_.doneEnabled);
    warningRow_->setVisible(layout_.warning.has_value());
    warning_->setText(QString::fromStdString(layout_.warning.value_or("")));
    loadingRow_->setVisible(layout_.statusLine == PasskeyStatusLine::loading);
    empty_->setVisible(layout_.statusLine == PasskeyStatusLine::empty);
    // Rows are rebuilt only when the item list differs from the copy last shown, so other state
    // changes keep the existing row widgets and their focus.
    if (state.passkeyItems != shownItems_) {
        shownItems_ = state.passkeyItems;
        rebuildRows();
    }
    // Every row gets the same removeEnabled from layoutPasskeySheet, so the first row's flag
    // stands for all; with no rows there are no buttons to set.
    for (QPushButton* remove : rowsBox_->findChildren<QPushButton*>("remove")) {
        remove->setEnabled(!layout_.rows.empty() && layout_.rows.front().removeEnabled);
    }
    if (add_) add_->setEnabled(layout_.addEnabled);
    refresh_->setEnabled(layout_.refreshEnabled);
    busy_->setVisible(layout_.showsBusyIndicator);
}

void PasskeySettingsDialog::rebuildRows() {
    // takeAt(0) empties the layout, including the trailing stretch, which has no widget;
    // deleteLater defers each widget's deletion to the event loop rather than destroying it while
    // an event may still be passing through it.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    std::vector<QPushButton*> removes;
    for (std::size_t index = 0; index < shownItems_.size(); ++index) {
        // The true passed here only fills the texts; the Remove buttons' enabled state is set
        // afterwards by apply().
        const PasskeyRow row = passkeyRow(shownItems_[index], true);
        auto* line = new QWidget;
        // Rows are named row0, row1, and so on by position in the list.
        line->setObjectName(QStringLiteral("row%1").arg(index));
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel;
        // The icon takes the dialog's text colour at the time the rows are built.
        icon->setPixmap(QPixmap::fromImage(drawSymbol(Symbol::personBadgeKeyFill, 20, palette().color(QPalette::WindowText))));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* title = new QLabel(QString::fromStdString(row.title));
        title->setObjectName("rowTitle");
        title->setTextFormat(Qt::PlainText);
        QFont medium = title->font();
        medium.setWeight(QFont::Medium);
        title->setFont(medium);
        auto* subtitle = secondaryText(QString::fromStdString(row.subtitle), 11);
        subtitle->setObjectName("rowSubtitle");
        subtitle->setTextFormat(Qt::PlainText);
        texts->addWidget(title);
        texts->addWidget(subtitle);
        auto* remove = new QPushButton("Remove");
        remove->setObjectName("remove");
        remove->setAutoDefault(false);
        remove->setStyleSheet("QPushButton { color: #d70015; } QPushButton:disabled { color: #a8a8ad; }");
        // The lambda holds its own copy of the item, so it still names this passkey after
        // shownItems_ is replaced.
        const E2EEJSON item = shownItems_[index];
        connect(remove, &QPushButton::clicked, this, [this, item] { confirmRemoval(item); });
        removes.push_back(remove);
        layout->addWidget(icon);
        layout->addLayout(texts);
        layout->addStretch(1);
        layout->addWidget(remove);
        rows_->addWidget(line);
    }
    // Rows keep their own height however few there are.
    rows_->addStretch(1);
    // Tab goes down the sheet as it is shown: "Done", the rows' "Remove",
    // then the name, "Add passkey" and "Refresh".
    QWidget* previous = done_;
    // Chains the focus order from Done through each Remove button in list order.
    for (QPushButton* remove : removes) {
        setTabOrder(previous, remove);
        previous = remove;
    }
    // Without the add row the chain goes straight on to Refresh.
    setTabOrder(previous, label_ ? static_cast<QWidget*>(label_) : refresh_);
}

void PasskeySettingsDialog::add() {
    // Return in the name field reaches here even while the button is disabled, so the layout's
    // flag is checked again.
    if (!layout_.addEnabled) return;
    QPointer<PasskeySettingsDialog> self(this);
    // The callback may run after the sheet is gone, when the QPointer is null; on success the
    // field returns to the host-name default, which through textChanged re-runs apply().
    model_.createPasskey(label().toStdString(), [self](bool added) {
        // The sheet may have closed while the passkey was made.
        if (self && added && self->label_) self->label_->setText(defaultLabel());
    });
}

void PasskeySettingsDialog::confirmRemoval(const E2EEJSON& item) {
    // One confirmation at a time: while the box exists, further Remove clicks do nothing.
    if (confirmation_) return;
    // removal_ keeps the item until the box is answered or closed, so removal() reports it in the
    // meantime.
    removal_ = item;
    auto* box = new QMessageBox(this);
    box->setObjectName("removalConfirmation");
    // Deleted on close, after which confirmation_ turns null and the next confirmation can open;
    // window modality blocks only this sheet, and open() returns at once.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(passkey_text::kRemoveTitle);
    box->setText(passkey_text::kRemoveTitle);
    box->setInformativeText(passkey_text::kRemoveMessage);
    QPushButton* remove = box->addButton("Remove passkey", QMessageBox::DestructiveRole);
    remove->setObjectName("removePasskey");
    box->addButton(QMessageBox::Cancel)->setObjectName("cancel");
    widenForTitle(*box);
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
        // Deletes only when the destructive button was clicked and an item is still pending; any
        // button clears the pending item.
        if (clicked == remove && removal_) model_.deletePasskey(*removal_);
        removal_.reset();
    });
    // finished also covers closing the box without a button, such as by Escape, so the pending
    // item is cleared then too.
    connect(box, &QDialog::finished, this, [this] { removal_.reset(); });
    confirmation_ = box;
    box->open();
}

// Accept from Done and reject from Escape both end here, so returning early keeps the sheet open
// while the model is busy.
void PasskeySettingsDialog::done(int result) {
    // Neither Escape nor Done closes the sheet while the model is busy.
    if (model_.state().isBusy) return;
    QDialog::done(result);
}

// The window's own close button goes through closeEvent rather than done(), so it needs the same
// busy check.
void PasskeySettingsDialog::closeEvent(QCloseEvent* event) {
    if (model_.state().isBusy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace nimbuscrate
