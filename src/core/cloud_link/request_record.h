#pragma once
// What one request was and how it went, for the audit journal and the metrics: filled by the
// dispatcher (what the request names) and by its work (how it ended), completed by the connector
// once the reply has been handed to the sender, and then given to the connector's observer.
// Never a parameter value, never a password.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cloud_link/websocket_client.h"

namespace lmc {

// Which of the site's limits turned a request away.
enum class PolicyRefusal { none, action, server, reply_size };

struct RequestRecord {
  // Whether the journal's members (server, database, login, query text) are wanted; the metrics
  // need only the action and the outcome.
  bool detailed = false;
  // The longest query text kept; 0: none at all.
  std::size_t query_chars = 0;

  std::chrono::system_clock::time_point received;
  std::chrono::steady_clock::time_point started;

  std::string id;      // the request's id as text; "unknown" when it has none
  std::string action;  // as the request names it; empty when the message could not be read
  std::string server;
  std::string database;
  std::string login;  // "windows", or the SQL login's user name
  std::string transaction_id;
  std::string query;  // only when the site's journal takes query text, cut to its bound

  bool success = false;
  std::string error;  // the first line of the failure's text
  std::optional<std::int64_t> rows;  // returned, or else affected, where the action tells
  PolicyRefusal refusal = PolicyRefusal::none;

  std::size_t reply_bytes = 0;
  std::chrono::nanoseconds duration{0};  // from the message's arrival to the reply handed over
};

// Told of every request once its reply has been handed to the sender, and of the link's turns;
// all on the connector's loop, so nothing here may block it.
class ConnectorObserver : public PongListener {
 public:
  virtual ~ConnectorObserver() = default;
  virtual void request_done(RequestRecord& record) = 0;

  // Why the link is down.
  enum class LinkFault { none, failed, token_refused };
  virtual void attempting() {}
  virtual void connected() {}
  // The link is down; the next attempt is due at `retry_at`.
  virtual void waiting(std::chrono::steady_clock::time_point retry_at, LinkFault fault) {
    (void)retry_at;
    (void)fault;
  }
  void pong() override {}
  virtual void stopped() {}
};

}  // namespace lmc
