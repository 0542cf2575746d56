#pragma once
// What the connector tells of itself to the site: the audit journal and the counters behind the
// health and metrics endpoints (metrics_server.h), fed by the connector as its observer.
//
// The counters are kept under one lock taken for a few additions per request on the loop and
// once per scrape; the journal's file is written on its own thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_link/audit_journal.h"
#include "cloud_link/request_record.h"

namespace lmc {

class DatabaseOperations;

// How /healthz answers.
struct Health {
  bool up = false;
  std::string reason;  // "ok" when up; otherwise why not
};

class ConnectorTelemetry final : public ConnectorObserver {
 public:
  // `journal` null: no journal. `database` (may be null) is asked for what it holds open at
  // each scrape and must outlive the telemetry's last scrape. `configured` false: the
  // connector has no service address or token to dial with.
  ConnectorTelemetry(std::unique_ptr<AuditJournal> journal, const DatabaseOperations* database, bool configured = true);

  void request_done(RequestRecord& record) override;
  void attempting() override;
  void connected() override;
  void waiting(std::chrono::steady_clock::time_point retry_at, LinkFault fault) override;
  void pong() override;
  void stopped() override;

  Health health() const;
  // Everything in the Prometheus text exposition format (version 0.0.4).
  std::string exposition() const;
  AuditJournal* journal() { return journal_.get(); }

  // The histogram's upper bounds, in seconds.
  static constexpr std::array<double, 12> kDurationBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1,    5,     30};

 private:
  enum class State { connecting, connected, waiting, stopped };
  struct PerAction {
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t refused = 0;
    std::array<std::uint64_t, kDurationBounds.size()> buckets{};  // not cumulative; summed when shown
    std::uint64_t count = 0;
    double seconds = 0;
    std::uint64_t reply_bytes = 0;
    std::uint64_t rows = 0;
  };

  const std::unique_ptr<AuditJournal> journal_;
  const DatabaseOperations* const database_;
  const bool configured_;

  mutable std::mutex mutex_;
  State state_ = State::connecting;                   // under mutex_
  LinkFault fault_ = LinkFault::none;                 // under mutex_
  std::chrono::steady_clock::time_point retry_at_;    // under mutex_
  std::optional<std::chrono::steady_clock::time_point> last_pong_;  // under mutex_
  std::uint64_t attempts_ = 0;                        // under mutex_
  std::uint64_t connections_ = 0;                     // under mutex_
  std::map<std::string, PerAction, std::less<>> actions_;  // under mutex_
  std::array<std::uint64_t, 4> refusals_{};           // under mutex_, by PolicyRefusal
};

}  // namespace lmc
