// The log-on start entry: an XDG autostart desktop entry in the user's configuration folder,
// the counterpart of a value under the user's Run key.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/autostart.h"
#include "platform/files.h"

namespace lmc::platform {
namespace {

namespace fs = std::filesystem;

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// $XDG_CONFIG_HOME when it names an absolute path, else ~/.config. It must exist: like the
// Run key, the store is opened, never created.
fs::path config_home() {
  fs::path home_dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    home_dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
      throw std::runtime_error("cannot locate the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
    home_dir = fs::path(home) / ".config";
  }
  struct stat st {};
  if (::stat(home_dir.c_str(), &st) != 0)
    throw std::runtime_error("cannot open the configuration folder " + home_dir.string() + ": " + error_text(errno));
  if (!S_ISDIR(st.st_mode))
    throw std::runtime_error("cannot open the configuration folder " + home_dir.string() + ": not a folder");
  return home_dir;
}

fs::path entry_file(const fs::path& home_dir, std::string_view name) {
  std::string file;
  for (char c : name) file += (c == '/' || c == '\0') ? '_' : c;
  return home_dir / "autostart" / (file + ".desktop");
}

}  // namespace

bool autostart_value_exists(std::string_view name) {
  const auto file = entry_file(config_home(), name);
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw std::runtime_error("cannot read the autostart entry " + file.string() + ": " + error_text(errno));
}

void write_autostart_value(std::string_view name, const std::string& command_line) {
  // One line of the entry: a line break would let the path smuggle in further keys.
  for (unsigned char c : command_line) {
    if (c < 0x20 || c == 0x7f) throw std::runtime_error("the start command holds a control character");
  }
  const auto home_dir = config_home();
  const auto folder = home_dir / "autostart";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create the autostart folder " + folder.string() + ": " + error_text(errno));
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Lanternmoor Connector\n"
      "Exec=" + command_line + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  const auto file = entry_file(home_dir, name);
  try {
    write_file_atomically(file, entry);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error("cannot write the autostart entry " + file.string() + ": " + e.code().message());
  }
}

bool delete_autostart_value(std::string_view name) {
  const auto file = entry_file(config_home(), name);
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw std::runtime_error("cannot delete the autostart entry " + file.string() + ": " + error_text(errno));
}

}  // namespace lmc::platform
