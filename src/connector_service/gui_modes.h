#pragma once
// The actions that need the widget toolkit: tray mode and the configuration window.

namespace lmc {

// Tray mode with the toolkit that the start-up loaded (none when TRAY_AVAILABLE is false).
void run_tray_mode(bool debug);
// The configuration window in this process; returns when it is closed. Without the toolkit it
// says why and returns.
void run_configuration_window();

}  // namespace lmc
