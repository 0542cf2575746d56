/*
 * Reports whether a connector is running and connected, judging by a PID file, a JSON status
 * record and the process list. A status query first clears stale files, then reads the record and
 * checks its process again. The instance lock also clears stale files before it tries the machine
 * lock, and its destructor removes both files. The functions are noexcept: a failure reads as
 * stopped, not running or an empty record.
 */
#include "local_state/instance_status.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/constants.h"
#include "local_state/status_files.h"
#include "platform/machine_lock.h"
#include "platform/process.h"
#include "platform/system.h"

namespace lmc {
namespace {

namespace fs = std::filesystem;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text in `out` changes only on success; an empty file counts as success and gives empty text.
bool read_text(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  out = s.str();
  return true;
}

// Decimal text with an optional sign, white space around it ignored.
std::optional<std::int64_t> parse_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // from_chars accepts a minus sign but not a plus sign, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: " 42 " gives 42, while "42x" and an empty file give none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool remove_if_present(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);  // false without an error when there was nothing to remove
  // A file that was already absent counts as removed; only a real error gives false.
  return !ec;
}

Json stopped_status() { return Json{{"running", false}, {"connected", false}, {"status", "stopped"}}; }

}  // namespace

void remove_pid_file() noexcept {
  try {
    remove_if_present(status_paths().pid_file);
  } catch (...) {
  }
}

void remove_status_file() noexcept {
  try {
    remove_if_present(status_paths().status_file);
  } catch (...) {
  }
}

Json read_status_file() noexcept {
  try {
    std::string text;
    if (!read_text(status_paths().status_file, text)) return Json::object();
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
    // as an empty record.
    Json record = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    return record.is_object() ? record : Json::object();
  } catch (...) {
    return Json::object();
  }
}

bool is_process_running(std::int64_t pid) noexcept {
  try {
    return platform::process_exists(pid);
  } catch (...) {
    return false;
  }
}

void cleanup_stale_files() noexcept {
  try {
    const auto paths = status_paths();
    std::error_code ec;
    // Without a PID file the status record is left alone, which is why get_connector_status checks
    // the record's own id as well.
    if (!fs::exists(paths.pid_file, ec)) return;
    std::string text;
    if (read_text(paths.pid_file, text)) {
      const auto pid = parse_pid(text);
      if (pid && is_process_running(*pid)) return;
    }
    // Its writer is gone (or the file says nothing): both files are stale. When the PID file
    // stays, so does the record, so the two never disagree.
    if (!remove_if_present(paths.pid_file)) return;
    remove_if_present(paths.status_file);
  } catch (...) {
  }
}

Json get_connector_status() noexcept {
  try {
    cleanup_stale_files();
    const Json record = read_status_file();
    if (record.empty()) return stopped_status();
    // The writer records its id as an integer; anything else names no process.
    const auto pid = record.find("pid");
    if (pid == record.end() || !pid->is_number_integer()) return stopped_status();
    // An unsigned id above INT64_MAX would turn negative in the conversion, so it becomes 0, which
    // the next line rejects.
    const auto id = pid->is_number_unsigned() && pid->get<std::uint64_t>() > INT64_MAX ? 0 : pid->get<std::int64_t>();
    if (id == 0 || !is_process_running(id)) return stopped_status();

    const auto status = record.find("status");
    Json result = Json::object();
    result["running"] = true;
    // Only the exact text "connected" counts; another status is passed on below as it was stored,
    // with connected false.
    result["connected"] = status != record.end() && *status == "connected";
    result["status"] = status != record.end() ? *status : Json("unknown");
    // A missing version or time stamp appears as null, so a running result has the same members
    // each time.
    result["version"] = record.value("version", Json());
    result["timestamp"] = record.value("timestamp", Json());
    return result;
  } catch (...) {
    return stopped_status();
  }
}

bool is_connector_running() noexcept { return get_connector_status().value("running", false); }

bool is_connector_connected() noexcept { return get_connector_status().value("connected", false); }

InstanceLock::InstanceLock(std::string_view lock_name) noexcept {
  try {
    cleanup_stale_files();
    const auto result = platform::acquire_machine_lock(lock_name);
    // The two flags differ: acquired_ is set for every result except a lock held elsewhere, held_
    // only when there is a lock to release.
    acquired_ = result != platform::LockResult::held_elsewhere;
    held_ = result == platform::LockResult::acquired;
  } catch (...) {
    // A lock that cannot be taken at all does not keep the connector from starting.
  }
}

InstanceLock::~InstanceLock() {
  // An instance that found the lock held elsewhere must leave the files alone, as they belong to
  // the running one.
  if (!acquired_) return;
  remove_pid_file();
  remove_status_file();
  // The lock goes last. Released earlier, it could let a new instance start and write its files
  // just before they are removed here.
  if (held_) platform::release_machine_lock();
}

void hide_console_window() noexcept { platform::hide_console_window(); }

}  // namespace lmc
