#include "app/views/TitleBarWidth.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace nimbuscrate {

namespace {

// Room for the title bar's buttons (close, and often minimise and maximise)
// and its margins.
constexpr int kTitleBarControls = 150;

}  // namespace

int titleBarWidthFor(const QWidget& window) {
    QString shown = window.windowTitle();
    const QString app = QGuiApplication::applicationDisplayName();
    if (!app.isEmpty() && !shown.contains(app)) shown += QString::fromUtf8(" \u2014 ") + app;
    QFont font = QApplication::font();
    font.setBold(true);
    // Title bars often use a font a little larger than the app's.
    font.setPointSizeF(font.pointSizeF() > 0 ? font.pointSizeF() * 1.1 : font.pointSizeF());
    return QFontMetrics(font).horizontalAdvance(shown) + kTitleBarControls;
}

void widenForTitle(QMessageBox& box) {
    // A message box sizes itself from its texts and ignores a minimum width;
    // a fixed-width spacer across its grid is what it respects.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    const int width = std::max(titleBarWidthFor(box) - grid->contentsMargins().left() - grid->contentsMargins().right(), 0);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

}  // namespace nimbuscrate
