#pragma once
// The audit journal: one JSON line per request in audit.log in the data directory, for the
// site's administrator to see what the cloud service had the connector do. Rotated as the log
// is, owner-only as it is. A line is handed to a writer thread of its own, so the file's write
// never delays the next request; a journal that cannot be written is reported in the log at
// most once a minute and never fails a request.
//
// Lines that come together are written together, a moment after the first of them.
//
// A line holds when the request came (UTC), its id, action, server, database, login ("windows"
// or the SQL login's user name), transaction id, duration, rows, reply size, success and the
// first line of its error; the query text only when the site asks for it. Never a parameter
// value, never a password.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/log.h"
#include "cloud_link/request_record.h"

namespace lmc {

// The journal's line for one request, without its line end.
std::string audit_line(const RequestRecord& record);

class AuditJournal {
 public:
  // Opens the file lazily, on the writer thread; `rotation` as the log's by default.
  explicit AuditJournal(std::filesystem::path file, LogRotation rotation = {});
  // Writes what is still waiting, then ends the writer.
  ~AuditJournal();
  AuditJournal(const AuditJournal&) = delete;
  AuditJournal& operator=(const AuditJournal&) = delete;

  // From any thread; never blocks on the file. Past kMaxWaiting lines waiting, a line is
  // dropped, and the drop reported as a failure is.
  void add(RequestRecord record);
  // Waits until every line added so far has been written (or has failed); for tests and a stop.
  void flush();

  static constexpr std::size_t kMaxWaiting = 65536;
  // The writer takes what is waiting this long after the first line came, or once this many
  // lines wait: a line reaches the file within a fraction of a second.
  static constexpr std::chrono::milliseconds kGather{50};
  static constexpr std::size_t kWakeAt = 1024;
  static constexpr std::chrono::minutes kReportInterval{1};

 private:
  void write_loop();
  void failed(const std::string& what);

  const std::filesystem::path file_;
  const LogRotation rotation_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RequestRecord> waiting_;  // under mutex_
  std::uint64_t added_ = 0;            // under mutex_
  std::uint64_t done_ = 0;             // under mutex_
  std::uint64_t dropped_ = 0;          // under mutex_
  bool ending_ = false;                // under mutex_
  int flushes_ = 0;                    // under mutex_: callers of flush() waiting

  // The writer's own.
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  std::uint64_t unsaid_ = 0;

  std::thread writer_;  // last: started once everything above is in place
};

}  // namespace lmc
