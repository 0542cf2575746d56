// A stand-in for a program that the tray starts: writes the arguments it was given, one line
// with a space between them, to the file "started" beside itself, and ends.
#include <windows.h>
#include <shellapi.h>

#include <string>

int main() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring line;
  for (int i = 1; i < count; ++i) line += (i > 1 ? L" " : L"") + std::wstring(args[i]);
  line += L"\n";
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L'\\') + 1);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, text.data(), bytes, nullptr, nullptr);
  text.pop_back();
  // Written aside and renamed: a reader never sees half of it.
  const std::wstring part = dir + L"started.tmp";
  HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return MoveFileExW(part.c_str(), (dir + L"started").c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
