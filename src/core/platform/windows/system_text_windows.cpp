// What system tools print, from the ANSI code page into UTF-8.
#include <string>

#include "platform/platform.h"
#include "platform/windows/windows_api.h"

namespace lmc::platform {
namespace {

void append_replacement(std::wstring& out) { out += L'\xFFFD'; }

// Decodes one character of `bytes` starting at `i` (one byte, or two for a lead byte of a
// double-byte code page); false when it does not decode.
bool decode_one(std::string_view bytes, std::size_t& i, std::wstring& out) {
  std::size_t len = 1;
  if (::IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(bytes[i])) && i + 1 < bytes.size()) len = 2;
  wchar_t wide[2];
  const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data() + i, static_cast<int>(len), wide, 2);
  i += len;
  if (n <= 0) return false;
  out.append(wide, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::string decode_system_text(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n > 0) {
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), n);
    return win::narrow(wide);
  }
  // Something in it does not decode: character by character, so only the bad ones are lost.
  std::wstring wide;
  for (std::size_t i = 0; i < bytes.size();) {
    if (!decode_one(bytes, i, wide)) append_replacement(wide);
  }
  return win::narrow(wide);
}

}  // namespace lmc::platform
