/*
 * Finds the module that contains this code and registers window classes under it, so that both
 * also work from a DLL, where the program's own handle would be the wrong one.
 */
#include "front_ends/win32/module_instance.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace lmc::gui::win32 {

HINSTANCE module_instance() {
  static const HINSTANCE instance = [] {
    HMODULE module = nullptr;
    // Looks the module up by an address inside it, without adding a reference that would have to
    // be released.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&module_instance), &module);
    return static_cast<HINSTANCE>(module);
  }();
  return instance;
}

void register_window_class(const wchar_t* name, WNDPROC procedure, HBRUSH background) {
  static std::mutex mutex;
  static std::set<std::wstring> registered;
  std::lock_guard<std::mutex> lock(mutex);
  if (registered.count(name) != 0) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = module_instance();
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = background;
  wc.lpszClassName = name;
  // A class that already exists counts as registered; after any other failure the name is not
  // recorded, so a later call tries again.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("cannot register a window class (error " + std::to_string(GetLastError()) + ")");
  }
  registered.insert(name);
}

}  // namespace lmc::gui::win32
