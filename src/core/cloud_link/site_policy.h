#pragma once
// The site's own limits on what the cloud service may have the connector do: `policy.json` in
// the data directory, written by the site's administrator (plain JSON, no secrets). Without the
// file nothing is limited. Every key is optional:
//
//   allowed_servers   patterns for a request's `server` and `source_server` (server_pattern.h)
//   allowed_actions   the only actions served (`ping` always is), or
//   denied_actions    the actions refused; not both
//   max_reply_bytes   the largest reply sent; a larger one is dropped while it is built
//   audit             {"enabled", "include_query_text", "max_query_chars"}: the journal
//   metrics           {"listen": "127.0.0.1:9464", "allow_remote"}: health and metrics
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "cloud_link/server_pattern.h"

namespace lmc {

struct AuditPolicy {
  bool enabled = false;
  bool include_query_text = false;
  std::size_t max_query_chars = 4096;
};

struct MetricsPolicy {
  std::string host;        // empty: no metrics server
  unsigned short port = 0;
  bool allow_remote = false;
};

// A policy file that cannot be used: the message names the file, the line and what is wrong.
class PolicyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SitePolicy {
 public:
  // Nothing limited: what applies without a policy file.
  SitePolicy() = default;
  // Reads and checks the file; a missing file gives the empty policy. Throws PolicyError.
  static SitePolicy load(const std::filesystem::path& file);
  // The same for text already read; `file` only names it in messages.
  static SitePolicy parse(std::string_view text, const std::filesystem::path& file);

  // Whether a file was read (a policy applies).
  bool applies() const { return applies_; }
  // Empty when the server may be reached; otherwise the reason, naming the server and the file.
  std::string refuse_server(std::string_view server) const;
  // Empty when the action is served; otherwise the reason.
  std::string refuse_action(std::string_view action) const;
  std::optional<std::size_t> max_reply_bytes() const { return max_reply_bytes_; }
  // The failure of a reply that would pass max_reply_bytes: the limit, the file, what to do.
  std::string refuse_reply() const;
  const AuditPolicy& audit() const { return audit_; }
  const MetricsPolicy& metrics() const { return metrics_; }
  // One line for --check: what the policy allows.
  std::string summary() const;

 private:
  bool applies_ = false;
  std::filesystem::path file_;
  std::optional<std::vector<ServerPattern>> allowed_servers_;
  std::optional<std::set<std::string, std::less<>>> allowed_actions_;
  std::set<std::string, std::less<>> denied_actions_;
  std::optional<std::size_t> max_reply_bytes_;
  AuditPolicy audit_;
  MetricsPolicy metrics_;
};

// The data directory's policy file (policy.json), loaded; the empty policy without it. Throws
// PolicyError. Read once at the start of each mode: a change applies at the next start.
std::shared_ptr<const SitePolicy> load_site_policy();

}  // namespace lmc
