// SQL Server as this host knows it: the registered instances' stand-in and the decoding of
// what its tools print.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/utf8.h"
#include "platform/platform.h"

namespace lmc::platform {
namespace {

// The character set of the environment's locale (LC_ALL, LC_CTYPE, LANG), not of this
// process's current locale, which stays "C".
std::string environment_charset() {
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return "ANSI_X3.4-1968";
  std::string name = ::nl_langinfo_l(CODESET, loc);
  ::freelocale(loc);
  return name;
}

void append_replacement(std::string& out) { utf8::append(out, 0xFFFD); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto end = p + bytes.size();
  while (p < end) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode(p, end, cp);
    if (n == 0) {
      append_replacement(out);
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

}  // namespace

std::string decode_system_text(std::string_view bytes) {
  const std::string charset = environment_charset();
  if (charset == "UTF-8") return utf8_lossy(bytes);
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // A byte that does not decode (or a sequence cut off at the end): one replacement each.
      append_replacement(out);
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

std::vector<std::string> registered_sql_server_instances(const std::filesystem::path& posix_install_dir) {
  std::error_code ec;
  const bool installed = std::filesystem::is_directory(posix_install_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw std::system_error(ec, "Cannot examine " + posix_install_dir.string());
  }
  if (!installed) return {};
  return {"MSSQLSERVER"};
}

}  // namespace lmc::platform
