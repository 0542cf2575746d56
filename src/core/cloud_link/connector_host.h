#pragma once
// One start of the connector: the database it is handed, the event loop, the connector and the
// thread that runs the loop, owned together. Everything the run uses is destroyed on that
// thread once the run has ended, before the loop it ran on, so nothing outlives its loop and
// nothing needs to learn of the loop's end.
//
// The settings' `on_status_written` is the host's one state listener: told of every status
// the connector writes ("connecting", "connected", "disconnected", "stopped"), on the writing
// thread; it must not call back into the host beyond `connected`.
#include <chrono>
#include <memory>
#include <string>

#include "cloud_link/connector_settings.h"
#include "database/database_operations.h"

namespace lmc {

class ConnectorHost {
 public:
  // Touches no file and no network until `start`.
  ConnectorHost(std::string server_url, std::string connector_token, ConnectorSettings settings,
                std::unique_ptr<DatabaseOperations> database);
  // Stops the run and waits for its closing handshake, at most the close time-out; a database
  // operation still running after that is interrupted. Returns once the thread has finished.
  ~ConnectorHost();
  ConnectorHost(const ConnectorHost&) = delete;
  ConnectorHost& operator=(const ConnectorHost&) = delete;

  // Starts the thread and the run on it; once. A host stopped before it runs never connects.
  void start();
  // From any thread; returns at once. Writes "stopped" and closes the database's connections
  // and transactions, at once or after the operation under way (`running`); the run sends the
  // reply of the request under way, then closes the link with 1000.
  void stop(RunningOperation running = RunningOperation::interrupt);
  // Blocks until the run has ended and its thread finished, at most `limit`; answers whether
  // it has. A host never started counts as finished.
  bool wait(std::chrono::steady_clock::duration limit);
  // Cancels the database operation under way and closes the connections and their open
  // transactions now, as a stop with `interrupt` would have; for a stop whose wait for the
  // operation has run out.
  void interrupt();
  bool connected() const;
  // The port of the health and metrics server once started; 0 when there is none.
  unsigned short metrics_port() const;

 private:
  struct Run;
  std::unique_ptr<Run> run_;
};

}  // namespace lmc
