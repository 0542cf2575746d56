#pragma once
// A configuration saved in the current data directory the way the window and --configure save
// it: token, server URL and a fixed time of the save.
#include <string>

namespace lmc::test {

void save_configuration(const std::string& server_url, const std::string& token);

}  // namespace lmc::test
