#pragma once
// Tray mode and the configuration window are not part of this build yet; these stand in for
// their entries so that the options that reach them answer clearly.

namespace lmc {

void run_tray(bool debug = false);
void run_configuration_window();

}  // namespace lmc
