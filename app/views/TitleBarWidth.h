#pragma once

class QMessageBox;
class QWidget;

namespace nimbuscrate {

// The width a window's title needs in the desktop's title bar: the title as
// the window system shows it (on X11 the toolkit adds " — " and the app's
// display name when the title lacks it), in a bold title font, beside the
// title bar's own buttons. An estimate: the desktop draws the bar.
int titleBarWidthFor(const QWidget& window);

// Makes the box at least as wide as its title needs, so that the title bar
// does not cut it short. Call after its texts and buttons are set.
void widenForTitle(QMessageBox& box);

}  // namespace nimbuscrate
