/*
 * Builds the dialing URL by appending the token and version, both percent-encoded, to the server
 * URL.
 */
#include "cloud_link/auth_url.h"

namespace lmc {

namespace {
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
}  // namespace

std::string percent_encode_query_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that bytes from 0x80 up give a table index from 0 to 15: "+" (0x2B) becomes
  // "%2B".
  for (unsigned char c : value) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string build_auth_url(std::string_view server_url, std::string_view token, std::string_view version) {
  std::string url(server_url);
  // A URL ending in "?a=1" continues with "&key=", one without a query with "?key=".
  url += server_url.find('?') == std::string_view::npos ? '?' : '&';
  url += "key=";
  url += percent_encode_query_value(token);
  url += "&version=";
  url += percent_encode_query_value(version);
  return url;
}

}  // namespace lmc
