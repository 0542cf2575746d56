#pragma once
// Whether this process can show windows and icons to a user.
#include <string>

namespace lmc::gui::win32 {

// False, with the reason in `why`, in a services' session or on a window station that no
// one sees.
bool interactive_desktop(std::string& why);

}  // namespace lmc::gui::win32
