// The build gives the version (LMC_VERSION, the project's); nothing else belongs in this file.
#include "app/constants.h"

namespace lmc {

constinit const std::string_view VERSION = LMC_VERSION;

}  // namespace lmc
