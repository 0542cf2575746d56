// Placeholder until the command line lands.
#include <iostream>

#include "app/constants.h"
#include "app/log.h"

int main() {
  lmc::setup_logging(lmc::ensure_app_data_dir() / "connector.log");
  std::cout << lmc::APP_NAME << " " << lmc::VERSION << "\n";
  return 0;
}
