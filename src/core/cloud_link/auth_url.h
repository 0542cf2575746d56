#pragma once
// The URL that the connector dials: the server URL with the connector token and the version
// in its query. It holds the token in clear, so it is never logged.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/constants.h"

namespace lmc {

// The close code with which the cloud service refuses a connector token, right after the
// opening handshake.
inline constexpr std::uint16_t AUTH_REFUSED_CLOSE_CODE = 4001;

// Percent-encodes every byte but the unreserved characters (letters, digits, "-", ".", "_",
// "~"), so the value cannot end the query, start a fragment or add a parameter.
std::string percent_encode_query_value(std::string_view value);

// server_url, then "&" when it already holds a "?" anywhere and "?" otherwise, then
// "key={token}&version={version}" with both values percent-encoded.
std::string build_auth_url(std::string_view server_url, std::string_view token, std::string_view version = VERSION);

}  // namespace lmc
