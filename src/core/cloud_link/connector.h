#pragma once
// The connector: one outbound WebSocket connection to the cloud service, kept up for as long as
// the connector runs, with the status record that tells other processes how it stands.
//
// Threads: `run` and everything it starts live on the loop that runs it (the connection
// thread). Every database operation (requests and the expired-transaction sweep) runs on the
// connector's one worker thread, one at a time, while the connection thread stays free for
// keep-alive. `stop` may come from any thread.
//
// The connector must outlive every `run` and `connect` started on it, and the loop they run on
// must outlive the connector; ConnectorHost keeps that order for the programs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud_link/connector_settings.h"
#include "cloud_link/request_dispatcher.h"
#include "cloud_link/request_record.h"
#include "cloud_link/websocket_client.h"
#include "cloud_link/worker_thread.h"
#include "database/database_operations.h"

namespace lmc {

class LanternmoorConnector {
 public:
  // Touches no file and no network. `database` must outlive the connector.
  LanternmoorConnector(std::string server_url, std::string connector_token, ConnectorSettings settings,
                       DatabaseOperations& database);
  ~LanternmoorConnector();
  LanternmoorConnector(const LanternmoorConnector&) = delete;
  LanternmoorConnector& operator=(const LanternmoorConnector&) = delete;

  // One connection attempt on the calling loop; gives whether it connected. Never throws,
  // except the cancellation of the wait.
  boost::asio::awaitable<bool> connect();

  // Dials, serves requests one at a time and dials again with back-off, until `stop` (seen at
  // the end of the current wait) or until the wait is cancelled. Leaves the PID file and the
  // status record in place; lets go of its connection when it ends.
  boost::asio::awaitable<void> run();

  // The expired-transaction sweep that `run` starts: every cleanup interval while running.
  boost::asio::awaitable<void> _cleanup_task();

  // From any thread, without waiting: marks the connector stopped, writes "stopped", and hands
  // the loop it runs on the closing handshake (1000), which follows the reply of a request
  // under way. The database's connections and transactions are closed on this thread, or, when
  // the operation under way is to finish (and a loop runs), by the worker after it.
  void stop(RunningOperation running = RunningOperation::interrupt);

  const std::string& server_url() const { return server_url_; }
  bool running() const { return running_; }
  bool connected() const { return connected_; }
  int reconnect_delay() const { return reconnect_delay_; }
  int max_reconnect_delay() const { return settings_.max_reconnect_delay; }
  DatabaseOperations& database() { return database_; }
  // The connection of the run under way, or of the last `connect`.
  std::shared_ptr<WebSocketConnection> ws() const;

 private:
  boost::asio::awaitable<void> reconnect_loop();
  boost::asio::awaitable<void> sweep_until_cancelled();
  boost::asio::awaitable<void> message_loop(std::shared_ptr<WebSocketConnection> connection);
  boost::asio::awaitable<void> wait_units(int count);
  // Tells the observer of the wait before the next attempt.
  void tell_waiting(int delay);
  void write_status(std::string_view status);
  void write_status_unless_stopped(std::string_view status);
  void write_status_while_running(std::string_view status);
  std::string redact(std::string text) const;
  WebSocketOptions websocket_options() const;

  const std::string server_url_;
  const std::string connector_token_;
  const ConnectorSettings settings_;
  DatabaseOperations& database_;
  RequestDispatcher dispatcher_;

  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int> reconnect_delay_;

  // Guards the connection, the stopped mark, the loop it runs on, and the status writes that
  // depend on them, so a status written by the loop never lands after "stopped".
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<WebSocketConnection> ws_;
  // The loop that `run` or `connect` is on; what `stop` hands its work to.
  std::optional<boost::asio::any_io_executor> executor_;

  // Where the message loop is with the request in hand; on the loop only.
  enum class Phase { idle, working, replying };
  Phase phase_ = Phase::idle;
  // Why the last attempt failed, or none after a connection that ended; on the loop only.
  ConnectorObserver::LinkFault link_fault_ = ConnectorObserver::LinkFault::none;
  // A compression setting that could not be read is logged once, not at every attempt.
  bool compression_warned_ = false;

  // Declared last: its destructor joins the thread before anything it works on goes.
  WorkerThread worker_;
};

}  // namespace lmc
