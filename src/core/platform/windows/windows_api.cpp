/*
 * Converts text between UTF-8, UTF-16 and other code pages, quotes command-line arguments and
 * words Windows error codes. A conversion calls the API twice, first without a buffer to learn the
 * size, then with a string of that size. The input length is always passed, so no terminating null
 * is needed or counted. What the code page and error functions read as UTF-16 leaves through
 * narrow().
 */
#include <string>

#include "platform/windows/windows_api.h"

namespace lmc::platform::win {

std::wstring widen(std::string_view utf8) {
  // The API treats a length of 0 as an error, so empty text is answered before the call.
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string code_page_to_utf8(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return {};
  const int n = ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return narrow(wide);
}

// One argument as the C runtime's parser reads it back: quoted when it holds white space or
// quotes or is empty; backslashes doubled only where they precede a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // The parser halves backslashes before a quote, so one backslash and a quote in the argument
    // become three backslashes and a quote.
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Trailing backslashes now stand before the closing quote: undoubled, the last would escape it
  // and the argument would run on.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  // The system allocated this buffer, so it is freed here once its text is copied.
  if (buf != nullptr) ::LocalFree(buf);
  // "Access is denied." with its line end becomes "Access is denied (error 5)".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text) + " (error " + std::to_string(code) + ")";
}

}  // namespace lmc::platform::win
