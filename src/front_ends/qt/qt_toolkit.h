#pragma once
// The widget toolkit behind the front ends' seam, on Qt 6 Widgets.
#include "front_ends/gui/toolkit.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace lmc::gui::qt {

// The process's one toolkit; makes the application object on first use of a widget.
Toolkit& toolkit();

// The toolkit's own objects behind the seam, for tests that look at what is shown.
QSystemTrayIcon* native_icon(TrayIcon& icon);
QMenu* native_menu(TrayIcon& icon);
QWidget* native_window(ConfigWindowView& view);

}  // namespace lmc::gui::qt
