/*
 * Turns the environment variable's text into an offer flag with an optional warning, and words the
 * result for logs; nothing is cached, so each call reads the variable afresh.
 */
#include "cloud_link/compression_setting.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace lmc {

CompressionSetting parse_compression_setting(const char* value) {
  if (value == nullptr || *value == '\0') return {};
  std::string text(value);
  // The unsigned char parameter keeps bytes above 127 from reaching std::tolower as negative
  // values, which is undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text == "on") return {};
  // Matched whole and untrimmed: "OFF" turns the offer off, "off " with a trailing space only
  // warns.
  if (text == "off") return {false, {}};
  // The value is a setting, not a secret: quoting it shows what was mistyped.
  return {true, std::string(kCompressionVariable) + "=" + value +
                    " is neither on nor off; compression stays on (set " + kCompressionVariable +
                    "=off to turn it off)"};
}

CompressionSetting compression_setting_from_process() { return parse_compression_setting(std::getenv(kCompressionVariable)); }

std::string describe_compression(bool offered, bool negotiated) {
  if (!offered) return std::string("off by ") + kCompressionVariable;
  return negotiated ? "permessage-deflate" : "not accepted by the service";
}

}  // namespace lmc
