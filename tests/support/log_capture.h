#pragma once
// Collects the log lines written while it lives, in the log's own line layout.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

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

}  // namespace lmc::test
