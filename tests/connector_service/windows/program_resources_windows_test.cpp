// The two programs as Explorer and the installer see their files: the icon, the version
// information, the manifest, and which of them opens a console.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

#include <shellapi.h>

namespace lmc {
namespace {

namespace fs = std::filesystem;

struct Program {
  const char* name;
  fs::path file;
  WORD subsystem;  // IMAGE_SUBSYSTEM_WINDOWS_GUI (2) or _CUI (3)
};

// The expected subsystem is listed beside each file, so the single test below can treat both
// programs alike.
std::vector<Program> programs() {
  return {{"connector", LMC_CONNECTOR_EXE, IMAGE_SUBSYSTEM_WINDOWS_CUI},
          {"configuration window", LMC_CONFIG_EXE, IMAGE_SUBSYSTEM_WINDOWS_GUI}};
}

// The subsystem field of the file's PE optional header.
WORD subsystem_of(const fs::path& file) {
  // Expects all the headers within the first 4096 bytes. The buffer starts zeroed, so a file that
  // cannot be opened yields 0, which matches neither expected subsystem.
  std::ifstream in(file, std::ios::binary);
  std::vector<char> head(4096);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  std::uint32_t pe = 0;
  // The DOS header holds the offset of the PE signature at 0x3C. memcpy is used because the bytes
  // in the buffer need not be aligned for the type.
  std::memcpy(&pe, head.data() + 0x3C, sizeof pe);
  // Signature (4 bytes), file header (20), then the optional header with Subsystem at 68.
  WORD value = 0;
  // With the signature at 128, the field is read at 128 + 4 + 20 + 68 = 220. The 68 holds for
  // 32-bit and 64-bit files alike.
  std::memcpy(&value, head.data() + pe + 4 + 20 + 68, sizeof value);
  return value;
}

// Looks in one language and code-page block only; a string missing there gives an empty result,
// which fails the comparison in the test.
std::string version_string(const std::vector<char>& info, const std::wstring& name) {
  wchar_t* value = nullptr;
  UINT size = 0;
  const std::wstring path = L"\\StringFileInfo\\040904B0\\" + name;
  if (!::VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &size) || size == 0) return {};
  // The size counts the terminating null, so "3.3.0" is reported as 6 and 5 characters are copied.
  // The value points into info and is not freed.
  return platform::win::narrow(std::wstring(value, size - 1));
}

std::string manifest_of(const fs::path& file) {
  // Loaded as data: the resources can be read without running any of the program's code. On
  // failure the text stays empty and the searches in the test fail.
  HMODULE module = ::LoadLibraryExW(file.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return {};
  std::string text;
  if (HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {  // RT_MANIFEST
    HGLOBAL loaded = ::LoadResource(module, found);
    // The resource has no terminating null, so its length comes from SizeofResource. The text must
    // be copied before FreeLibrary, because the pointer leads into the loaded module.
    text.assign(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module, found));
  }
  ::FreeLibrary(module);
  return text;
}

TEST(ProgramFiles, CarryTheIconTheVersionAndAManifestAndOnlyTheConnectorIsAConsoleProgram) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    const std::wstring file = p.file.wstring();
    // Index -1 with no output arrays makes the call return the number of icons instead of
    // extracting them.
    EXPECT_GE(::ExtractIconExW(file.c_str(), -1, nullptr, nullptr, 0), 1u) << "the icon Explorer shows";

    DWORD ignored = 0;
    // The size is asked for first because the caller supplies the buffer; fixed and the version
    // strings then point into it, so info must outlive them.
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version information";
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(file.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    // Each half holds one part of the version: 0x0003 and 0x0003 are 3.3. The low word pair below
    // holds the last two parts, 0 and 0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00030003u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00030003u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
    EXPECT_EQ(version_string(info, L"ProductVersion"), "3.3.0");
    EXPECT_EQ(version_string(info, L"FileVersion"), "3.3.0");
    EXPECT_EQ(version_string(info, L"ProductName"), "Lanternmoor Connector");
    EXPECT_EQ(version_string(info, L"CompanyName"), "Lanternmoor");
    // Ties the resource to the built file's name, so renaming a program means changing its version
    // resource too.
    EXPECT_EQ(version_string(info, L"OriginalFilename"), p.file.filename().string());

    const std::string manifest = manifest_of(p.file);
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos) << manifest;

    EXPECT_EQ(subsystem_of(p.file), p.subsystem);
  }
}

}  // namespace
}  // namespace lmc
