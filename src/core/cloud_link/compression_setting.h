#pragma once
// Whether the cloud link offers per-message compression: LMC_COMPRESSION=off turns the offer
// off (for a service or a proxy in between that mishandles it), on or unset keeps it.
#include <string>
#include <string_view>

namespace lmc {

inline constexpr const char* kCompressionVariable = "LMC_COMPRESSION";

struct CompressionSetting {
  bool offer = true;
  // The variable held something else: why the default holds; empty otherwise.
  std::string warning;
};

// From the variable's value; null or empty: unset.
CompressionSetting parse_compression_setting(const char* value);
CompressionSetting compression_setting_from_process();

// The clause a log line or --check adds about a connection's compression ("permessage-deflate",
// "off by LMC_COMPRESSION", "not accepted by the service").
std::string describe_compression(bool offered, bool negotiated);

}  // namespace lmc
