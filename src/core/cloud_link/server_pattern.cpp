#include "cloud_link/server_pattern.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace lmc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A server name taken apart as the driver reads it.
struct ServerName {
  std::string host;  // lower case, without brackets or a trailing dot
  std::optional<std::string> instance;
  std::optional<unsigned> port;
};

std::optional<unsigned> parse_port(std::string_view text) {
  text = trim(text);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
  return port;
}

// Nullopt when the text is no server name at all (an empty host, a port that is no number).
std::optional<ServerName> split_server(std::string_view text) {
  text = trim(text);
  if (text.size() >= 4 && lower(text.substr(0, 4)) == "tcp:") text = trim(text.substr(4));
  ServerName name;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name.host = lower(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    // A bare IPv6 address: the driver's forms with a port or an instance need brackets.
    name.host = lower(text);
  } else {
    const auto mark = text.find_first_of(",\\");
    name.host = lower(trim(text.substr(0, mark)));
    rest = mark == std::string_view::npos ? std::string_view() : text.substr(mark);
  }
  if (!rest.empty()) {
    std::string_view instance;
    std::string_view port;
    if (rest.front() == '\\') {
      const auto comma = rest.find(',');
      instance = rest.substr(1, comma == std::string_view::npos ? std::string_view::npos : comma - 1);
      if (comma != std::string_view::npos) port = rest.substr(comma + 1);
      if (trim(instance).empty()) return std::nullopt;
      name.instance = lower(trim(instance));
    } else if (rest.front() == ',') {
      port = rest.substr(1);
    } else {
      return std::nullopt;
    }
    if (!port.empty() || rest.find(',') != std::string_view::npos) {
      name.port = parse_port(port);
      if (!name.port) return std::nullopt;
    }
  }
  while (!name.host.empty() && name.host.back() == '.') name.host.pop_back();
  if (name.host.empty()) return std::nullopt;
  return name;
}

// The address as 16 bytes (IPv4 in the first 4), and whether it is IPv4.
std::optional<std::pair<std::array<unsigned char, 16>, bool>> address_of(std::string_view host) {
  std::array<unsigned char, 16> bytes{};
  if (const auto v4 = boost::urls::parse_ipv4_address(host)) {
    const auto b = v4->to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
    return std::make_pair(bytes, true);
  }
  if (const auto v6 = boost::urls::parse_ipv6_address(host)) {
    const auto b = v6->to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
    return std::make_pair(bytes, false);
  }
  return std::nullopt;
}

bool same_prefix(const std::string& a, const std::array<unsigned char, 16>& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((static_cast<unsigned char>(a[byte]) & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

bool valid_label_chars(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '(' || c == ')';
  });
}

}  // namespace

ServerPattern ServerPattern::parse(std::string_view text) {
  ServerPattern p;
  p.text_ = std::string(trim(text));
  std::string_view host_part = p.text_;
  std::optional<int> bits;
  // A range's "/bits" comes before any instance or port, which a range does not take.
  if (const auto slash = host_part.find('/'); slash != std::string_view::npos) {
    int n = -1;
    const auto digits = host_part.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
      throw std::invalid_argument("\"" + p.text_ + "\" is not an address range: the prefix length after / is no number");
    bits = n;
    host_part = host_part.substr(0, slash);
  }
  const auto name = split_server(host_part);
  if (!name) throw std::invalid_argument("\"" + p.text_ + "\" is not a server name (host, host\\instance or host,port)");
  p.instance_ = name->instance;
  p.port_ = name->port;
  if (const auto address = address_of(name->host)) {
    p.host_.assign(address->first.begin(), address->first.end());
    p.v4_ = address->second;
    p.kind_ = bits ? HostKind::range : HostKind::address;
    if (bits) {
      const int most = p.v4_ ? 32 : 128;
      if (*bits < 0 || *bits > most)
        throw std::invalid_argument("\"" + p.text_ + "\": the prefix length must be 0 to " + std::to_string(most));
      if (p.instance_ || p.port_)
        throw std::invalid_argument("\"" + p.text_ + "\": an address range takes no instance or port");
      p.prefix_bits_ = *bits;
    }
    return p;
  }
  if (bits) throw std::invalid_argument("\"" + p.text_ + "\": only an IPv4 or IPv6 address takes a /prefix length");
  if (name->host.rfind("*.", 0) == 0) {
    p.kind_ = HostKind::wildcard;
    p.host_ = name->host.substr(2);
    if (p.host_.find('*') != std::string::npos || !valid_label_chars(p.host_))
      throw std::invalid_argument("\"" + p.text_ + "\": * stands only for the leading labels, as in *.db.corp.example");
    return p;
  }
  if (!valid_label_chars(name->host))
    throw std::invalid_argument("\"" + p.text_ + "\" is not a host name: " +
                                (name->host.find('*') != std::string::npos
                                     ? std::string("* stands only for the leading labels, as in *.db.corp.example")
                                     : std::string("it holds characters no host name has")));
  p.kind_ = HostKind::name;
  p.host_ = name->host;
  return p;
}

bool ServerPattern::matches(std::string_view server) const {
  const auto name = split_server(server);
  if (!name) return false;
  if (instance_ && name->instance != instance_) return false;
  if (port_ && name->port != port_) return false;
  switch (kind_) {
    case HostKind::name: return name->host == host_;
    case HostKind::wildcard:
      return name->host.size() > host_.size() + 1 && name->host.ends_with(host_) &&
             name->host[name->host.size() - host_.size() - 1] == '.';
    case HostKind::address:
    case HostKind::range: {
      const auto address = address_of(name->host);
      if (!address || address->second != v4_) return false;
      const int bits = kind_ == HostKind::address ? (v4_ ? 32 : 128) : prefix_bits_;
      return same_prefix(host_, address->first, bits);
    }
  }
  return false;
}

}  // namespace lmc
