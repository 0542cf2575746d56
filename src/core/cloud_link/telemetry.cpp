/*
 * Turns the events of the link and of finished requests into counters and a link state, and
 * renders them for two readers: a short health answer and a full metrics text. The observer calls
 * write the shared state under mutex_, and health() and exposition() take the same lock to read
 * it, so neither sees an event half recorded. A finished request is counted first and only then
 * handed on to the journal, which takes its contents.
 */
#include "cloud_link/telemetry.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/constants.h"
#include "cloud_link/request_dispatcher.h"
#include "database/database_operations.h"
#include "platform/process.h"

namespace lmc {
namespace {

using Clock = std::chrono::steady_clock;

// An action the protocol does not know is counted under one name: the service could otherwise
// make a series of every text it sends.
std::string_view action_label(std::string_view action) {
  // Filled once, on the first call, and kept until the process ends, so the text behind these
  // views must live as long. An action that is found comes back as the caller's own view, valid
  // only while the caller's string is.
  static const std::vector<std::string_view> known = RequestDispatcher::action_names();
  if (std::find(known.begin(), known.end(), action) != known.end()) return action;
  return "unknown";
}

// Collects the text piece by piece. The format wants a family's samples together under its header,
// so call family() first and finish its samples before starting the next.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // `labels` already in the exposition's form: name="value",...
  void sample(std::string_view name, std::string_view labels, double value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    // Whole numbers below 1e15 are printed as integers because nine significant digits would round
    // a large counter: 1234567891 would come out as 1.23456789e+09. The size limit also keeps the
    // cast within the range of long long.
    if (std::isinf(value)) {
      text_ += value > 0 ? "+Inf" : "-Inf";
    } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
      text_ += std::to_string(static_cast<long long>(value));
    } else {
      char number[32];
      std::snprintf(number, sizeof number, "%.9g", value);
      text_ += number;
    }
    text_ += '\n';
  }
  // Moves the text out, so it has to be the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The value is inserted without escaping, so it must hold no quote, backslash or line break.
// Action names meet this by passing through action_label before they become map keys.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

// Gives the shortest usual form of a bound for the le label: 0.0025 stays "0.0025" and 30 becomes
// "30", without trailing zeros.
std::string bound_text(double bound) {
  char number[32];
  std::snprintf(number, sizeof number, "%g", bound);
  return number;
}

}  // namespace

ConnectorTelemetry::ConnectorTelemetry(std::unique_ptr<AuditJournal> journal, const DatabaseOperations* database,
                                       bool configured)
    : journal_(std::move(journal)), database_(database), configured_(configured) {}

// Leaves the record moved from when there is a journal, so the caller must not count on its
// contents afterwards.
void ConnectorTelemetry::request_done(RequestRecord& record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string_view name = action_label(record.action);
    auto it = actions_.find(name);
    if (it == actions_.end()) it = actions_.emplace(std::string(name), PerAction{}).first;
    PerAction& a = it->second;
    // A refusal is tested before success, so each request adds to exactly one outcome and the
    // three outcomes add up to count.
    if (record.refusal != PolicyRefusal::none) {
      ++a.refused;
      // The enum's value is the index here, so refusals_ must have a slot for every PolicyRefusal
      // value.
      ++refusals_[static_cast<std::size_t>(record.refusal)];
    } else if (record.success) {
      ++a.succeeded;
    } else {
      ++a.failed;
    }
    const double seconds = std::chrono::duration<double>(record.duration).count();
    // Finds the first bound not below the duration, which makes bounds inclusive as le requires:
    // 0.003 s and exactly 0.005 s both land in the 0.005 bucket. A request of 40 s passes the last
    // bound and enters no bucket, only count and seconds.
    const auto bucket = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds);
    if (bucket != kDurationBounds.end()) ++a.buckets[static_cast<std::size_t>(bucket - kDurationBounds.begin())];
    ++a.count;
    a.seconds += seconds;
    a.reply_bytes += record.reply_bytes;
    // An absent or negative row count is skipped; cast to unsigned, a negative one would add an
    // enormous number.
    if (record.rows && *record.rows > 0) a.rows += static_cast<std::uint64_t>(*record.rows);
  }
  // Done after the lock is released, so a scrape or a link event does not wait for the journal.
  // The record is moved last because the counting above reads it.
  if (journal_) journal_->add(std::move(record));
}

void ConnectorTelemetry::attempting() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++attempts_;
  state_ = State::connecting;
}

void ConnectorTelemetry::connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++connections_;
  state_ = State::connected;
  fault_ = LinkFault::none;
  // A new link has had no pong yet: its age counts from the connection.
  last_pong_ = Clock::now();
}

void ConnectorTelemetry::waiting(Clock::time_point retry_at, LinkFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::waiting;
  retry_at_ = retry_at;
  fault_ = fault;
}

void ConnectorTelemetry::pong() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_pong_ = Clock::now();
}

void ConnectorTelemetry::stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::stopped;
}

Health ConnectorTelemetry::health() const {
  // configured_ never changes after construction, so it needs no lock.
  if (!configured_) return {false, "not configured"};
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state_) {
    case State::connected: return {true, "ok"};
    case State::connecting: return {false, "connecting"};
    case State::stopped: return {false, "stopped"};
    case State::waiting: break;
  }
  // Rounded up and never negative: 2.3 s left reads as 3 s, and a retry time already past reads as
  // 0 s.
  const auto left = std::chrono::ceil<std::chrono::seconds>(std::max(retry_at_ - Clock::now(), Clock::duration::zero()));
  const std::string next = "next attempt in " + std::to_string(left.count()) + " s";
  switch (fault_) {
    case LinkFault::token_refused: return {false, "token refused by the service; " + next};
    case LinkFault::failed: return {false, "connection failed; " + next};
    case LinkFault::none: break;
  }
  return {false, "connection lost; " + next};
}

std::string ConnectorTelemetry::exposition() const {
  constexpr std::string_view p = "lanternmoor_connector_";
  auto name = [p](std::string_view rest) { return std::string(p) + std::string(rest); };
  Exposition out;
  out.family(name("build_info"), "gauge", "The connector's version, as a label; always 1.");
  out.sample(name("build_info"), label("version", VERSION), 1);

  // The database is asked outside the lock: its own lock may wait for a moment.
  const std::size_t transactions = database_ ? database_->open_transaction_count() : 0;
  const std::size_t cached = database_ ? database_->cached_connection_count() : 0;
  {
    // Held over all the families built from the counters, so the totals of one scrape agree with
    // each other. request_done waits meanwhile, so keep slow calls out of this block.
    std::lock_guard<std::mutex> lock(mutex_);
    out.family(name("connected"), "gauge", "1 while the link to the cloud service is up, else 0.");
    out.sample(name("connected"), {}, state_ == State::connected ? 1 : 0);
    out.family(name("connection_attempts_total"), "counter", "Connection attempts since the start.");
    out.sample(name("connection_attempts_total"), {}, static_cast<double>(attempts_));
    out.family(name("connections_total"), "counter", "Successful connections since the start.");
    out.sample(name("connections_total"), {}, static_cast<double>(connections_));
    out.family(name("last_pong_age_seconds"), "gauge",
               "Seconds since the service last answered a keep-alive ping (or since the link opened).");
    // Before the first connection there is no age to give and only the header appears. After a
    // link is lost the age keeps growing until the next connection resets it.
    if (last_pong_) {
      out.sample(name("last_pong_age_seconds"), {}, std::chrono::duration<double>(Clock::now() - *last_pong_).count());
    }

    out.family(name("requests_total"), "counter", "Requests answered, by action and outcome.");
    for (const auto& [action, a] : actions_) {
      const std::string act = label("action", action);
      out.sample(name("requests_total"), act + "," + label("outcome", "success"), static_cast<double>(a.succeeded));
      out.sample(name("requests_total"), act + "," + label("outcome", "failure"), static_cast<double>(a.failed));
      out.sample(name("requests_total"), act + "," + label("outcome", "refused"), static_cast<double>(a.refused));
    }
    out.family(name("request_duration_seconds"), "histogram",
               "Time from a request's arrival to its reply handed to the sender, by action.");
    for (const auto& [action, a] : actions_) {
      const std::string act = label("action", action);
      // Buckets are stored singly but shown as running totals. Requests of 0.002 s and 0.004 s
      // give 0 at le 0.001, 1 at 0.0025, and 2 from 0.005 upward.
      std::uint64_t below = 0;
      for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
        below += a.buckets[i];
        out.sample(name("request_duration_seconds_bucket"), act + "," + label("le", bound_text(kDurationBounds[i])),
                   static_cast<double>(below));
      }
      // Uses count rather than the running total, so requests slower than the last bound are
      // included and the value equals the _count sample.
      out.sample(name("request_duration_seconds_bucket"), act + "," + label("le", "+Inf"), static_cast<double>(a.count));
      out.sample(name("request_duration_seconds_sum"), act, a.seconds);
      out.sample(name("request_duration_seconds_count"), act, static_cast<double>(a.count));
    }
    out.family(name("reply_bytes_total"), "counter", "Bytes of the replies sent, by action.");
    for (const auto& [action, a] : actions_) {
      out.sample(name("reply_bytes_total"), label("action", action), static_cast<double>(a.reply_bytes));
    }
    out.family(name("rows_total"), "counter", "Rows returned or affected, by action.");
    for (const auto& [action, a] : actions_) {
      out.sample(name("rows_total"), label("action", action), static_cast<double>(a.rows));
    }
    out.family(name("policy_refusals_total"), "counter", "Requests the site's policy refused, by the limit.");
    // The indexes are PolicyRefusal's numeric values, so renumbering that enum would put counts
    // under the wrong kind. Slot 0 stays zero, since request_done skips PolicyRefusal::none.
    out.sample(name("policy_refusals_total"), label("kind", "action"), static_cast<double>(refusals_[1]));
    out.sample(name("policy_refusals_total"), label("kind", "server"), static_cast<double>(refusals_[2]));
    out.sample(name("policy_refusals_total"), label("kind", "reply_size"), static_cast<double>(refusals_[3]));
  }
  out.family(name("open_transactions"), "gauge", "Transactions begun and not yet ended.");
  out.sample(name("open_transactions"), {}, static_cast<double>(transactions));
  out.family(name("cached_connections"), "gauge", "Database connections kept open for reuse.");
  out.sample(name("cached_connections"), {}, static_cast<double>(cached));
  // When the platform gives no figure, the whole family is left out rather than shown as zero; the
  // same goes for the handles below.
  if (const auto resident = platform::resident_memory_bytes()) {
    out.family(name("resident_memory_bytes"), "gauge", "Memory of the process resident in RAM.");
    out.sample(name("resident_memory_bytes"), {}, static_cast<double>(*resident));
  }
  if (const auto handles = platform::open_handle_count()) {
    out.family(name("open_handles"), "gauge", "File descriptors (Windows: handles) the process holds open.");
    out.sample(name("open_handles"), {}, static_cast<double>(*handles));
  }
  return out.take();
}

}  // namespace lmc
