#include "cloud_link/audit_journal.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "app/json.h"
#include "platform/log_file.h"

namespace lmc {
namespace {

// "2027-01-04T15:02:03.456Z"
std::string utc_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

// Empty members stay out of the line: an action that names no server has none.
void put_text(Json& line, const char* name, const std::string& value) {
  if (!value.empty()) line[name] = value;
}

}  // namespace

std::string audit_line(const RequestRecord& r) {
  Json line = Json::object();
  line["time"] = utc_time(r.received);
  line["id"] = r.id;
  line["action"] = r.action;
  put_text(line, "server", r.server);
  put_text(line, "database", r.database);
  put_text(line, "login", r.login);
  put_text(line, "transaction_id", r.transaction_id);
  line["duration_ms"] = std::chrono::duration<double, std::milli>(r.duration).count();
  if (r.rows) line["rows"] = *r.rows;
  line["reply_bytes"] = r.reply_bytes;
  line["success"] = r.success;
  put_text(line, "error", r.error);
  switch (r.refusal) {
    case PolicyRefusal::none: break;
    case PolicyRefusal::action: line["refused"] = "action"; break;
    case PolicyRefusal::server: line["refused"] = "server"; break;
    case PolicyRefusal::reply_size: line["refused"] = "reply_size"; break;
  }
  put_text(line, "query", r.query);
  // Text the request brought that is not UTF-8 is shown, not refused: the line must be written.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

AuditJournal::AuditJournal(std::filesystem::path file, LogRotation rotation)
    : file_(std::move(file)), rotation_(rotation), writer_([this] { write_loop(); }) {}

AuditJournal::~AuditJournal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void AuditJournal::add(RequestRecord record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++added_;
    if (waiting_.size() >= kMaxWaiting) {
      ++dropped_;
      ++done_;
      return;
    }
    waiting_.push_back(std::move(record));
  }
  changed_.notify_all();
}

void AuditJournal::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = added_;
  changed_.wait(lock, [&] { return done_ >= target; });
}

void AuditJournal::failed(const std::string& what) {
  const auto now = std::chrono::steady_clock::now();
  if (last_report_ && now - *last_report_ < kReportInterval) {
    ++unsaid_;
    return;
  }
  if (unsaid_ > 0) {
    log_error("The audit journal failed: {} ({} more failures since the last report)", what, unsaid_);
  } else {
    log_error("The audit journal failed: {}", what);
  }
  last_report_ = now;
  unsaid_ = 0;
}

void AuditJournal::write_loop() {
  std::unique_ptr<platform::SharedLogFile> file;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || !waiting_.empty() || dropped_ > 0; });
    if (waiting_.empty() && dropped_ == 0) return;  // ending, with nothing left
    std::deque<RequestRecord> batch;
    batch.swap(waiting_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();

    // One write for what came together: fewer system calls when requests come fast.
    std::string text;
    for (const RequestRecord& r : batch) {
      text += audit_line(r);
      text += '\n';
    }
    try {
      if (!file) file = std::make_unique<platform::SharedLogFile>(file_, rotation_.max_bytes, rotation_.keep);
      // The file rotates between appends only: a batch is cut into lines where it would cross the cap.
      if (text.size() <= rotation_.max_bytes) {
        file->append(text);
      } else {
        for (std::size_t at = 0; at < text.size();) {
          const std::size_t end = text.find('\n', at) + 1;
          file->append(std::string_view(text).substr(at, end - at));
          at = end;
        }
      }
    } catch (const std::exception& e) {
      failed(e.what());
    }
    if (dropped > 0) failed(std::to_string(dropped) + " line(s) dropped: the journal could not keep up");

    lock.lock();
    done_ += batch.size();
    changed_.notify_all();
  }
}

}  // namespace lmc
