#include "cloud_link/audit_journal.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/utf8.h"
#include "wire/buffer.h"
#include "wire/encoder.h"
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

// Text that is not UTF-8 (a request may bring any bytes) shown with U+FFFD in place of what
// cannot be read: the line must be written.
std::string readable(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode(p, end, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

class Line {
 public:
  explicit Line(WireBuffer& out) : out_(out) { out_.push_back('{'); }
  ~Line() { out_.append("}\n"); }
  void text(std::string_view name, std::string_view value) {
    key(name);
    try {
      wire::put_text(out_, value);
    } catch (const WireError&) {
      wire::put_text(out_, readable(value));
    }
  }
  // Empty members stay out of the line: an action that names no server has none.
  void text_if_any(std::string_view name, std::string_view value) {
    if (!value.empty()) text(name, value);
  }
  void integer(std::string_view name, std::int64_t value) {
    key(name);
    wire::put_integer(out_, value);
  }
  void literal(std::string_view name, std::string_view value) {
    key(name);
    out_.append(value);
  }

 private:
  void key(std::string_view name) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\": ");
  }
  WireBuffer& out_;
  bool first_ = true;
};

constexpr std::string_view refusal_name(PolicyRefusal r) {
  switch (r) {
    case PolicyRefusal::action: return "action";
    case PolicyRefusal::server: return "server";
    case PolicyRefusal::reply_size: return "reply_size";
    case PolicyRefusal::none: break;
  }
  return {};
}

// Written straight into the batch's buffer: a line per request, on a busy connector.
void append_line(WireBuffer& out, const RequestRecord& r) {
  Line line(out);
  line.text("time", utc_time(r.received));
  line.text("id", r.id);
  line.text("action", r.action);
  line.text_if_any("server", r.server);
  line.text_if_any("database", r.database);
  line.text_if_any("login", r.login);
  line.text_if_any("transaction_id", r.transaction_id);
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f", std::chrono::duration<double, std::milli>(r.duration).count());
  line.literal("duration_ms", ms);
  if (r.rows) line.integer("rows", *r.rows);
  line.integer("reply_bytes", static_cast<std::int64_t>(r.reply_bytes));
  line.literal("success", r.success ? "true" : "false");
  line.text_if_any("error", r.error);
  line.text_if_any("refused", refusal_name(r.refusal));
  line.text_if_any("query", r.query);
}

}  // namespace

std::string audit_line(const RequestRecord& r) {
  WireBuffer out;
  append_line(out, r);
  out.truncate(out.size() - 1);  // the line end
  return out.str();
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
    // The first line wakes the writer, which then gathers what follows for a moment: waking
    // it for every line would cost each request a system call and a thread switch.
    if (waiting_.size() != 1 && waiting_.size() != kWakeAt) return;
  }
  changed_.notify_all();
}

void AuditJournal::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = added_;
  ++flushes_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return done_ >= target; });
  --flushes_;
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
    // Lines that come together go out in one write: up to kGather after the first.
    const auto gathered = std::chrono::steady_clock::now() + kGather;
    changed_.wait_until(lock, gathered, [&] { return ending_ || flushes_ > 0 || waiting_.size() >= kWakeAt; });
    if (waiting_.empty() && dropped_ == 0) return;  // ending, with nothing left
    std::deque<RequestRecord> batch;
    batch.swap(waiting_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();

    WireBuffer text;
    for (const RequestRecord& r : batch) append_line(text, r);
    try {
      if (!file) file = std::make_unique<platform::SharedLogFile>(file_, rotation_.max_bytes, rotation_.keep);
      // The file rotates between appends only: a batch is cut into lines where it would cross the cap.
      const std::string_view lines = text.view();
      if (lines.size() <= rotation_.max_bytes) {
        file->append(lines);
      } else {
        for (std::size_t at = 0; at < lines.size();) {
          const std::size_t end = lines.find('\n', at) + 1;
          file->append(lines.substr(at, end - at));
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
