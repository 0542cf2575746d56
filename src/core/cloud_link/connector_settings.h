#pragma once
// Every interval and bound of the cloud connection in one place. Intervals are whole counts of
// `time_unit`, so the log lines keep reading "Retrying in 5 seconds..." while tests run the
// same logic with a unit of one millisecond.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lmc {

class SitePolicy;
class ConnectorObserver;

// What a stop does with a database operation under way. The tray's Stop interrupts it: its
// statement is cancelled, and the cached connections and open transactions are closed on the
// stopping thread at once. Ctrl+C in console mode lets it finish before they are closed.
enum class RunningOperation { interrupt, finish };

struct ConnectorSettings {
  std::chrono::milliseconds time_unit{std::chrono::seconds(1)};

  // Back-off: the first wait after a failed attempt, doubled after each further failure up to
  // the cap. A connection that opened and then ended waits the first value, without growth.
  int reconnect_delay = 5;
  int max_reconnect_delay = 60;

  // Keep-alive: a ping this often; the connection counts as failed when its pong has not come
  // within `pong_timeout`.
  int ping_interval = 30;
  int pong_timeout = 10;
  // The longest wait for the peer's answer to our close frame.
  int close_timeout = 5;
  // One bound for name resolution, TCP connect, TLS handshake and the WebSocket handshake
  // together; running out of it is reported as "Connection timeout".
  int open_timeout = 30;
  // The expired-transaction sweep.
  int cleanup_interval = 60;
  // The memory a request leaves behind (what the driver freed, the block of a large reply) is
  // given back to the system this long after it, or after the last of a run of large replies,
  // each of which puts it off; until then the next request reuses it instead of paying a page
  // fault for every 4 KiB of fresh memory.
  int give_back_memory_after = 10;

  // The largest message accepted from the cloud service. A bulk insert travels as one
  // message, so the bound is generous; a larger message ends that connection (close code
  // 1009) and the connector dials again. At most this much again may wait in the read buffer
  // while a request is being handled.
  std::size_t max_message_size = std::size_t{256} * 1024 * 1024;

  // PEM certificates trusted for `wss` in addition to the system trust store (a private CA).
  std::string extra_ca_pem;

  // Told of every status written to the status record, right after the write, on the writing
  // thread and possibly under the connector's lock: it must not call back into the connector
  // beyond its flags.
  std::function<void(std::string_view status)> on_status_written;

  // Told of every request after its reply and of the link's turns, on the connector's loop
  // (request_record.h); null: no records are kept.
  std::shared_ptr<ConnectorObserver> observer;

  // The site's limits on servers, actions and reply size (site_policy.h); null: none.
  std::shared_ptr<const SitePolicy> policy;

  std::chrono::milliseconds units(int count) const { return time_unit * count; }
};

}  // namespace lmc
