#pragma once
// Which database servers a site lets the cloud service reach: patterns written by the site's
// administrator, matched against the server name a request carries, as the SQL Server driver
// reads it (`host`, `host\instance`, `host,port`, `tcp:` in front, `[v6-address]`).
//
// A pattern's host is a name (letter case ignored; a leading `*.` stands for one or more
// labels), an IPv4 or IPv6 address, or an address range in CIDR form. Without an instance or a
// port it allows every instance and port of that host; with one, only that one. Names are
// compared as written: no name is resolved, so a name that leads to an allowed address is not
// allowed by the address (the driver resolves it later, perhaps differently).
#include <optional>
#include <string>
#include <string_view>

namespace lmc {

class ServerPattern {
 public:
  // Throws std::invalid_argument with what is wrong with the text.
  static ServerPattern parse(std::string_view text);

  bool matches(std::string_view server) const;
  const std::string& text() const { return text_; }

 private:
  enum class HostKind { name, wildcard, address, range };
  std::string text_;
  HostKind kind_ = HostKind::name;
  std::string host_;       // lower case; for a wildcard, the part after "*."; an address as 16 bytes
  int prefix_bits_ = 0;    // of a range
  bool v4_ = false;        // an IPv4 address or range
  std::optional<std::string> instance_;  // lower case
  std::optional<unsigned> port_;
};

}  // namespace lmc
