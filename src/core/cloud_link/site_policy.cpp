#include "cloud_link/site_policy.h"

#include <algorithm>
#include <fstream>
#include <span>
#include <sstream>

#include "app/constants.h"
#include "cloud_link/request_dispatcher.h"

namespace lmc {
namespace {

constexpr std::string_view kKeys[] = {"allowed_servers", "allowed_actions", "denied_actions",
                                      "max_reply_bytes", "audit",           "metrics"};
constexpr std::string_view kAuditKeys[] = {"enabled", "include_query_text", "max_query_chars"};
constexpr std::string_view kMetricsKeys[] = {"listen", "allow_remote"};

std::string joined(const auto& items, std::string_view separator = ", ") {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Finds where a key is written, for messages: the line of the first `"key"` after `from`.
class Locator {
 public:
  Locator(std::string_view text, std::filesystem::path file) : text_(text), file_(std::move(file)) {}

  std::size_t find_key(std::string_view key, std::size_t from = 0) const {
    const auto at = text_.find("\"" + std::string(key) + "\"", from);
    return at == std::string_view::npos ? from : at;
  }
  std::size_t line_at(std::size_t offset) const {
    return 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + std::min(offset, text_.size()), '\n'));
  }
  [[noreturn]] void fail(std::size_t offset, const std::string& what) const {
    throw PolicyError(file_.string() + ", line " + std::to_string(line_at(offset)) + ": " + what);
  }

 private:
  std::string_view text_;
  std::filesystem::path file_;
};

void check_keys(const Json& object, std::span<const std::string_view> allowed, const std::string& where,
                const Locator& at, std::size_t from) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      at.fail(at.find_key(key, from), "unknown key \"" + key + "\"" + where + " (the keys are " + joined(allowed) + ")");
  }
}

bool boolean(const Json& object, std::string_view key, const std::string& path, const Locator& at, std::size_t from) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) at.fail(at.find_key(key, from), path + " must be true or false");
  return it->get<bool>();
}

std::size_t positive(const Json& value, const std::string& path, const Locator& at, std::size_t offset) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0)
    at.fail(offset, path + " must be a whole number above 0");
  return static_cast<std::size_t>(value.get<std::uint64_t>());
}

std::set<std::string, std::less<>> action_list(const Json& value, const std::string& key, const Locator& at,
                                                std::size_t offset) {
  if (!value.is_array()) at.fail(offset, key + " must be a list of action names");
  const auto names = RequestDispatcher::action_names();
  std::set<std::string, std::less<>> out;
  for (const auto& item : value) {
    if (!item.is_string() || std::find(names.begin(), names.end(), item.get<std::string>()) == names.end())
      at.fail(offset, key + ": " + item.dump() + " is not an action (the actions are " + joined(names) + ")");
    out.insert(item.get<std::string>());
  }
  return out;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  if (host.rfind("127.", 0) == 0) return ServerPattern::parse("127.0.0.0/8").matches(host);
  return ServerPattern::parse("::1").matches(host);
}

MetricsPolicy metrics_of(const Json& value, const Locator& at, std::size_t from) {
  if (!value.is_object()) at.fail(from, "metrics must be an object, e.g. {\"listen\": \"127.0.0.1:9464\"}");
  check_keys(value, kMetricsKeys, " in metrics", at, from);
  MetricsPolicy m;
  m.allow_remote = boolean(value, "allow_remote", "metrics.allow_remote", at, from);
  const auto listen = value.find("listen");
  if (listen == value.end()) return m;
  const auto offset = at.find_key("listen", from);
  if (!listen->is_string()) at.fail(offset, "metrics.listen must be an address and port, e.g. \"127.0.0.1:9464\"");
  const std::string text = listen->get<std::string>();
  const auto colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  try {
    std::size_t used = 0;
    port = colon == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(text.substr(colon + 1), &used));
    if (used != text.size() - colon - 1) port = 0;
  } catch (const std::exception&) {
    port = 0;
  }
  if (host.empty() || port == 0 || port > 65535)
    at.fail(offset, "metrics.listen \"" + text + "\" is not an address and port, e.g. \"127.0.0.1:9464\"");
  if (!m.allow_remote && !is_loopback(host))
    at.fail(offset, "metrics.listen \"" + text + "\" is not a loopback address; set metrics.allow_remote to true "
                    "to serve health and metrics to other machines");
  m.host = host;
  m.port = static_cast<unsigned short>(port);
  return m;
}

AuditPolicy audit_of(const Json& value, const Locator& at, std::size_t from) {
  if (!value.is_object()) at.fail(from, "audit must be an object, e.g. {\"enabled\": true}");
  check_keys(value, kAuditKeys, " in audit", at, from);
  AuditPolicy a;
  a.enabled = boolean(value, "enabled", "audit.enabled", at, from);
  a.include_query_text = boolean(value, "include_query_text", "audit.include_query_text", at, from);
  if (const auto it = value.find("max_query_chars"); it != value.end())
    a.max_query_chars = positive(*it, "audit.max_query_chars", at, at.find_key("max_query_chars", from));
  return a;
}

}  // namespace

SitePolicy SitePolicy::load(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw PolicyError(file.string() + ": cannot be read");
  return parse(text.str(), file);
}

SitePolicy SitePolicy::parse(std::string_view text, const std::filesystem::path& file) {
  const Locator at(text, file);
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The parser's own description, without its "[json.exception...] " prefix.
    std::string what = e.what();
    if (const auto cut = what.find("] "); cut != std::string::npos) what = what.substr(cut + 2);
    at.fail(e.byte == 0 ? 0 : e.byte - 1, "not valid JSON: " + what);
  }
  if (!root.is_object()) at.fail(0, "the policy must be a JSON object, e.g. {\"allowed_servers\": [\"db1\"]}");
  check_keys(root, kKeys, "", at, 0);

  SitePolicy p;
  p.applies_ = true;
  p.file_ = file;
  if (const auto it = root.find("allowed_servers"); it != root.end()) {
    const auto offset = at.find_key("allowed_servers");
    if (!it->is_array()) at.fail(offset, "allowed_servers must be a list of server patterns");
    std::vector<ServerPattern> patterns;
    for (const auto& item : *it) {
      if (!item.is_string()) at.fail(offset, "allowed_servers: " + item.dump() + " is not a text");
      try {
        patterns.push_back(ServerPattern::parse(item.get<std::string>()));
      } catch (const std::invalid_argument& e) {
        at.fail(at.find_key(item.get<std::string>(), offset), std::string("allowed_servers: ") + e.what());
      }
    }
    p.allowed_servers_ = std::move(patterns);
  }
  const auto allowed = root.find("allowed_actions");
  const auto denied = root.find("denied_actions");
  if (allowed != root.end() && denied != root.end())
    at.fail(at.find_key("denied_actions"), "give allowed_actions or denied_actions, not both");
  if (allowed != root.end()) {
    p.allowed_actions_ = action_list(*allowed, "allowed_actions", at, at.find_key("allowed_actions"));
    p.allowed_actions_->insert("ping");  // the service's keep-alive, never refused
  }
  if (denied != root.end()) {
    const auto offset = at.find_key("denied_actions");
    p.denied_actions_ = action_list(*denied, "denied_actions", at, offset);
    if (p.denied_actions_.contains("ping")) at.fail(offset, "denied_actions: \"ping\" cannot be refused");
  }
  if (const auto it = root.find("max_reply_bytes"); it != root.end())
    p.max_reply_bytes_ = positive(*it, "max_reply_bytes", at, at.find_key("max_reply_bytes"));
  if (const auto it = root.find("audit"); it != root.end()) p.audit_ = audit_of(*it, at, at.find_key("audit"));
  if (const auto it = root.find("metrics"); it != root.end()) p.metrics_ = metrics_of(*it, at, at.find_key("metrics"));
  return p;
}

std::string SitePolicy::refuse_server(std::string_view server) const {
  if (!allowed_servers_) return {};
  for (const auto& pattern : *allowed_servers_)
    if (pattern.matches(server)) return {};
  return "Server \"" + std::string(server) + "\" is not allowed by the site policy (allowed_servers in " +
         file_.string() + ")";
}

std::string SitePolicy::refuse_action(std::string_view action) const {
  if (action == "ping") return {};
  if (allowed_actions_ && !allowed_actions_->contains(action))
    return "Action \"" + std::string(action) + "\" is not allowed by the site policy (allowed_actions in " +
           file_.string() + ")";
  if (denied_actions_.contains(action))
    return "Action \"" + std::string(action) + "\" is not allowed by the site policy (denied_actions in " +
           file_.string() + ")";
  return {};
}

std::string SitePolicy::refuse_reply() const {
  return "The reply would be larger than max_reply_bytes (" + std::to_string(max_reply_bytes_.value_or(0)) +
         " bytes) of the site policy (" + file_.string() +
         "); ask for fewer rows, or raise max_reply_bytes in the policy file";
}

std::shared_ptr<const SitePolicy> load_site_policy() {
  return std::make_shared<const SitePolicy>(SitePolicy::load(policy_file()));
}

std::string SitePolicy::summary() const {
  if (!applies_) return "no site policy: every server and action is allowed";
  std::string s = "site policy " + file_.string() + ": servers ";
  if (allowed_servers_) {
    std::vector<std::string> texts;
    for (const auto& pattern : *allowed_servers_) texts.push_back(pattern.text());
    s += texts.empty() ? "none" : joined(texts);
  } else {
    s += "all";
  }
  s += "; actions ";
  if (allowed_actions_) s += joined(*allowed_actions_);
  else if (!denied_actions_.empty()) s += "all but " + joined(denied_actions_);
  else s += "all";
  s += "; replies ";
  s += max_reply_bytes_ ? "up to " + std::to_string(*max_reply_bytes_) + " bytes" : "of any size";
  s += "; audit journal ";
  s += audit_.enabled ? (audit_.include_query_text ? "on, with query text" : "on") : "off";
  s += "; metrics ";
  s += metrics_.host.empty() ? "off" : "on " + metrics_.host + ":" + std::to_string(metrics_.port);
  return s;
}

}  // namespace lmc
