/*
 * Answers both entries with one line on standard output and returns, starting nothing.
 */
#include "connector_service/pending_modes.h"

#include <iostream>

namespace lmc {

void run_tray(bool) { std::cout << "Tray mode is not available in this build.\n"; }

void run_configuration_window() { std::cout << "The configuration window is not available in this build.\n"; }

}  // namespace lmc
