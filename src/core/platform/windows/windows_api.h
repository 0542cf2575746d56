#pragma once
// The one place that includes <windows.h>, with the settings every Windows source of the
// platform layer shares, and the text conversions between the core's UTF-8 and the API's
// UTF-16.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace lmc::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// Text in a code page (CP_ACP, CP_OEMCP) as UTF-8.
std::string code_page_to_utf8(std::string_view bytes, unsigned code_page);
// The description Windows gives for an error code, without its line end.
std::string error_text(DWORD code);
inline std::error_code error_code(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
// Appends one argument to a command line so that the C runtime's parser reads it back as is.
void append_argument(std::wstring& line, const std::wstring& arg);

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() noexcept {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Closes a registry key when it goes out of scope.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// The security descriptor of an owner-only file or folder: a protected DACL with full access
// for the user, SYSTEM and Administrators, the counterpart of mode 0600/0700. A folder's
// entries are inherited by what is created in it. get() is null when it cannot be built.
class OwnerOnlyDescriptor {
 public:
  explicit OwnerOnlyDescriptor(bool folder = false);
  ~OwnerOnlyDescriptor();
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace lmc::platform::win
