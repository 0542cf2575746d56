/*
 * Keeps the process-wide logger and gives its sinks one line layout. Until setup_logging runs,
 * instance() holds a logger that writes to standard error only; setup_logging replaces it with one
 * that also writes to the shared log file. Messages reach the file through SharedFileSink, which
 * catches write failures and reports them at a limited rate.
 */
#include "app/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/constants.h"
#include "platform/log_file.h"

namespace lmc {
namespace {

// Level names as administrators read them in the log: DEBUG, INFO, WARNING, ERROR.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter together with its custom flags, so each copy needs its own
  // LevelName.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// The log file shared with the system's other processes, rotated by size. Its failures are
// its own to report, at most once a minute (LogFailureReport).
class SharedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SharedFileSink(const std::filesystem::path& file, LogRotation rotation, LogFailureReport report)
      : file_(file, rotation.max_bytes, rotation.keep), report_(std::move(report)) {}

 protected:
  // base_sink calls this with its mutex held, so the failure counters below need no lock of their
  // own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    try {
      file_.append(std::string_view(line.data(), line.size()));
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
  void flush_() override { file_.flush(); }

 private:
  // Reports the first failure at once and only counts those within a minute of the last report.
  // With failures at 0, 10, 20 and 61 seconds, the first and last are reported, and the last adds
  // "(2 more failures since the last report)".
  void failed(const std::string& what) {
    const auto now = report_.clock();
    if (last_report_ && now - *last_report_ < LogFailureReport::interval) {
      ++unsaid_;
      return;
    }
    std::string text = "The log file failed: " + what;
    if (unsaid_ > 0) text += " (" + std::to_string(unsaid_) + " more failures since the last report)";
    spdlog::memory_buf_t out;
    // Formatted here and written directly: sending it through the logger would lead back into this
    // sink.
    formatter_->format(spdlog::details::log_msg(LOG_CHANNEL, spdlog::level::err, text), out);
    const std::string_view report(out.data(), out.size());
    if (report_.write) {
      report_.write(report);
    } else {
      std::fwrite(report.data(), 1, report.size(), stderr);
      std::fflush(stderr);
    }
    last_report_ = now;
    unsaid_ = 0;
  }

  platform::SharedLogFile file_;
  LogFailureReport report_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  std::uint64_t unsaid_ = 0;
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // '*' is the custom flag that LevelName fills in; it must be added before set_pattern, which
  // looks flags up while it parses the pattern.
  f->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S - %* - %v");
  return f;
}

// Returns a reference to the pointer itself, so that setup_logging can swap the logger behind it.
// The first call builds the standard error logger.
std::shared_ptr<spdlog::logger>& instance() {
  static std::shared_ptr<spdlog::logger> log = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(make_formatter());
    auto l = std::make_shared<spdlog::logger>(std::string(LOG_CHANNEL), sink);
    l->set_level(spdlog::level::info);
    return l;
  }();
  return log;
}

}  // namespace

void setup_logging(const std::filesystem::path& file, LogRotation rotation, LogFailureReport report) {
  auto file_sink = std::make_shared<SharedFileSink>(file, rotation, std::move(report));
  auto err_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  file_sink->set_formatter(make_formatter());
  err_sink->set_formatter(make_formatter());
  auto l = std::make_shared<spdlog::logger>(std::string(LOG_CHANNEL), spdlog::sinks_init_list{file_sink, err_sink});
  l->set_level(spdlog::level::info);
  // The flush level lies below the INFO threshold, so every line that is logged is also flushed at
  // once.
  l->flush_on(spdlog::level::debug);
  // Assigned last, so if opening the file throws, the earlier logger stays in use. The assignment
  // takes no lock and belongs before other threads start to log.
  instance() = l;
}

spdlog::logger& logger() { return *instance(); }

void apply_log_format(spdlog::sinks::sink& sink) { sink.set_formatter(make_formatter()); }

}  // namespace lmc
