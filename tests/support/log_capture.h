#pragma once
// Collects the log lines written while it lives, in the log's own line layout.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "app/log.h"

namespace lmc::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines without their time stamp: "INFO - Configuration saved".
  std::vector<std::string> lines() const;
  bool contains(const std::string& level_and_message) const;
  std::size_t count(const std::string& level_and_message) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// What a failing log file reports, on a clock the test moves by hand.
struct FailureReports {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> lines;
  // For setup_logging; `this` must outlive the logging it sets up.
  LogFailureReport report() {
    LogFailureReport r;
    r.clock = [this] { return now; };
    r.write = [this](std::string_view line) { lines.emplace_back(line); };
    return r;
  }
};

}  // namespace lmc::test
