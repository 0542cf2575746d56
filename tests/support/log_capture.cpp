/*
 * Hooks an extra sink into the shared logger for as long as the capture lives and keeps the
 * formatted lines in memory for tests to compare.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "app/log.h"

namespace lmc::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    // The base sink holds this same mutex while it calls sink_it_, so a copy taken here never
    // meets a half-made change. sink_it_ itself must not lock it again.
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  void reset() {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // With 19 characters of date and time and 3 of " - ", cutting 22 leaves "INFO - Configuration
    // saved"; a line no longer than that stays whole.
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Drop "YYYY-mm-dd HH:MM:SS - " so tests compare level and message only.
    lines_.push_back(line.size() > 22 ? line.substr(22) : line);
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  apply_log_format(*sink_);
  logger().sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logger().sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const { return sink_->snapshot(); }

bool LogCapture::contains(const std::string& s) const { return count(s) > 0; }

// Compares whole lines, level included; a part of a message does not count.
std::size_t LogCapture::count(const std::string& s) const {
  auto l = lines();
  return static_cast<std::size_t>(std::count(l.begin(), l.end(), s));
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace lmc::test
