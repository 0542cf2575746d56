// Placeholder until console mode lands.
#include "connector_service/console_mode.h"

#include <iostream>

namespace lmc {
int run_console() {
  std::cout << "Console mode is not available in this build.\n";
  return 0;
}
}  // namespace lmc
