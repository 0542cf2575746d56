#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/utf8.h"
#include "platform/system.h"

namespace lmc::platform {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}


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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string machine_serial() {
  std::ifstream in("/etc/machine-id", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}



std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

void use_utf8_console() noexcept {
  // A terminal takes the bytes as they are written.
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void settle_freed_memory() noexcept {
#if defined(__GLIBC__)
  // glibc merges the freed small pieces of an arena when a request beyond the small sizes comes
  // to it, and when a piece of 64 KiB or more is freed it also hands back the arena's wholly free
  // stretches at its end, as it would at some later free. 64 KiB is below the size that glibc
  // maps on its own, so the piece comes from this thread's arena. The store keeps the pair from
  // being optimised away.
  if (void* p = ::malloc(64 * 1024)) {
    static_cast<volatile char*>(p)[0] = 0;
    ::free(p);
  }
#endif
}



void show_startup_failure(const std::string&, const std::string&) noexcept {}

void hide_console_window() noexcept {
  // A POSIX terminal has no window of its own to hide.
}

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

}  // namespace lmc::platform
