// GCC 12 reports the coroutine frames' own sized delete as a mismatch with their allocation once
// enough is inlined into a frame: a false warning (the frame's operator new and delete pair up).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "cloud_link/connector.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/log.h"
#include "cloud_link/auth_url.h"
#include "cloud_link/compression_setting.h"
#include "local_state/status_files.h"
#include "platform/system.h"

namespace lmc {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::uint16_t kInternalError = 1011;

// Gives the memory that requests left behind back to the system.
void give_back_memory() noexcept {
  WireBuffer::release_kept_block();
  platform::release_free_memory();
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

LanternmoorConnector::LanternmoorConnector(std::string server_url, std::string connector_token,
                                           ConnectorSettings settings, DatabaseOperations& database)
    : server_url_(std::move(server_url)),
      connector_token_(std::move(connector_token)),
      settings_(std::move(settings)),
      database_(database),
      dispatcher_(database_, settings_.policy),
      reconnect_delay_(settings_.reconnect_delay) {
  dispatcher_.keep_records(settings_.observer != nullptr);
}

LanternmoorConnector::~LanternmoorConnector() = default;

std::shared_ptr<WebSocketConnection> LanternmoorConnector::ws() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ws_;
}

WebSocketOptions LanternmoorConnector::websocket_options() const {
  WebSocketOptions o;
  o.open_timeout = settings_.units(settings_.open_timeout);
  o.ping_interval = settings_.units(settings_.ping_interval);
  o.pong_timeout = settings_.units(settings_.pong_timeout);
  o.close_timeout = settings_.units(settings_.close_timeout);
  o.max_message_size = settings_.max_message_size;
  o.extra_ca_pem = settings_.extra_ca_pem;
  o.pong_listener = settings_.observer.get();
  return o;
}

// Neither the token nor the URL that carries it may reach a log line, whatever a library
// puts into its error texts.
std::string LanternmoorConnector::redact(std::string text) const {
  const std::string url = build_auth_url(server_url_, connector_token_);
  replace_all(text, url, server_url_);
  replace_all(text, percent_encode_query_value(connector_token_), "***");
  replace_all(text, connector_token_, "***");
  return text;
}

void LanternmoorConnector::write_status(std::string_view status) {
  write_status_file(status);
  if (settings_.on_status_written) settings_.on_status_written(status);
}

void LanternmoorConnector::write_status_unless_stopped(std::string_view status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_) write_status(status);
}

void LanternmoorConnector::write_status_while_running(std::string_view status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) write_status(status);
}

void LanternmoorConnector::tell_waiting(int delay) {
  if (settings_.observer) settings_.observer->waiting(std::chrono::steady_clock::now() + settings_.units(delay), link_fault_);
}

asio::awaitable<void> LanternmoorConnector::wait_units(int count) {
  asio::steady_timer timer(co_await asio::this_coro::executor, settings_.units(count));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> LanternmoorConnector::connect() {
  {
    auto ex = co_await asio::this_coro::executor;
    std::lock_guard<std::mutex> lock(mutex_);
    executor_ = ex;
  }
  const std::string url = build_auth_url(server_url_, connector_token_);
  log_info("Connecting to {}...", server_url_);
  write_status_unless_stopped("connecting");
  if (settings_.observer) settings_.observer->attempting();
  link_fault_ = ConnectorObserver::LinkFault::failed;

  WebSocketOptions options = websocket_options();
  // Read at each attempt, as the proxy variables are.
  const CompressionSetting compression = compression_setting_from_process();
  if (!compression.warning.empty() && !compression_warned_) log_warning("{}", compression.warning);
  compression_warned_ = !compression.warning.empty();
  options.offer_compression = compression.offer;
  OpenResult result = co_await open_websocket(url, std::move(options));
  if (result.outcome == OpenResult::Outcome::opened) {
    log_info("Connected and authenticated!");
    log_info("Link compression: {}", describe_compression(compression.offer, result.compressed));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopped_) {
        ws_ = result.connection;
        connected_ = true;
        write_status("connected");
        reconnect_delay_ = settings_.reconnect_delay;
        if (settings_.observer) settings_.observer->connected();
        co_return true;
      }
    }
    // Opened after stop: nobody will serve it.
    result.connection->close(kNormalClosure);
    co_return false;
  }
  if (result.outcome == OpenResult::Outcome::timed_out) {
    log_error("Connection timeout");
  } else {
    log_error("Connection failed: {}", redact(result.error));
  }
  connected_ = false;
  write_status_unless_stopped("disconnected");
  co_return false;
}

asio::awaitable<void> LanternmoorConnector::message_loop(std::shared_ptr<WebSocketConnection> connection) {
  auto ex = co_await asio::this_coro::executor;
  // The memory a request leaves behind goes back to the system a while after it, or when the
  // connection ends; a large reply puts that off again, for the next large result reuses it.
  // Small requests never put it off, so it always goes back after the last large result.
  asio::steady_timer give_back_timer(ex);
  struct GiveBackOnExit {
    ~GiveBackOnExit() { give_back_memory(); }
  } give_back_on_exit;
  for (;;) {
    auto message = co_await connection->receive();
    if (!message) co_return;
    if (!running_) {
      // Stopped: no new request is begun; the stop's close may not have reached the loop yet.
      connection->close(kNormalClosure);
      continue;
    }
    phase_ = Phase::working;
    Dispatch dispatch = dispatcher_.dispatch(message->data(), message->kind);
    message.reset();
    std::shared_ptr<RequestRecord> record = std::move(dispatch.record);
    const bool works = static_cast<bool>(dispatch.work);
    std::optional<WireBuffer> reply;
    if (dispatch.reply) reply.emplace(*dispatch.reply);
    if (dispatch.work) {
      // Shared with the job: a cancelled wait leaves the job running past this frame. The reply
      // is moved out of it, never copied: it can be the size of a large result.
      auto result = std::make_shared<std::optional<WireBuffer>>();
      // Named, not a temporary of the co_await expression: GCC 12 mishandles those.
      std::function<void()> job = [result, work = std::move(dispatch.work)] { *result = work(); };
      co_await worker_.async_run(ex, std::move(job), asio::use_awaitable);
      reply = std::move(*result);
      // What the work left (its statement, its connection's lease) is let go on the worker
      // while the reply is sent; the next request queues behind it.
      if (dispatch.leftovers && !dispatch.leftovers->empty()) {
        std::function<void()> release = [leftovers = std::move(dispatch.leftovers)] {
          leftovers->release();
          platform::settle_freed_memory();
        };
        worker_.async_run(ex, std::move(release), asio::detached);
      }
    }
    std::size_t reply_bytes = 0;
    phase_ = Phase::replying;
    if (reply) {
      reply_bytes = reply->size();
      // Stopped while the request ran: its reply goes out before the closing handshake, so
      // the service learns what was done.
      const bool last = !running_;
      const auto ec = last ? co_await connection->send_last(std::move(*reply), kNormalClosure)
                           : co_await connection->send_text(std::move(*reply));
      // After a stop the connection may have closed while the operation ran: no fault.
      if (ec && running_) {
        log_error("Error handling message: {}", redact(ec.message()));
      }
    }
    phase_ = Phase::idle;
    if (record && reply) {
      record->reply_bytes = reply_bytes;
      record->duration = std::chrono::steady_clock::now() - record->started;
      settings_.observer->request_done(*record);
    }
    if (!running_) connection->close(kNormalClosure);
    const bool large = reply_bytes >= WireBuffer::kKeptBlockBytesAtLeast;
    if (works && (large || give_back_timer.expiry() <= asio::steady_timer::clock_type::now())) {
      give_back_timer.expires_after(settings_.units(settings_.give_back_memory_after));
      give_back_timer.async_wait([this, ex](boost::system::error_code e) {
        if (e) return;  // put off by a large reply, or the connection's end
        // On the worker, behind any request: merging what a driver freed takes a while.
        std::function<void()> give_back = [] { give_back_memory(); };
        worker_.async_run(ex, std::move(give_back), asio::detached);
      });
    }
  }
}

asio::awaitable<void> LanternmoorConnector::reconnect_loop() {
  while (running_) {
    const bool opened = co_await connect();
    if (!opened) {
      if (!running_) break;
      write_status_unless_stopped("disconnected");
      const int delay = reconnect_delay_;
      log_info("Retrying in {} seconds...", delay);
      tell_waiting(delay);
      co_await wait_units(delay);
      reconnect_delay_ = std::min(delay * 2, settings_.max_reconnect_delay);
      continue;
    }

    auto connection = ws();
    if (!connection) break;
    try {
      co_await message_loop(connection);
      const StreamEnd& end = connection->end();
      // The service refuses a token by closing the link it has just opened with its own code.
      link_fault_ = end.close_code == AUTH_REFUSED_CLOSE_CODE ? ConnectorObserver::LinkFault::token_refused
                                                              : ConnectorObserver::LinkFault::none;
      if (end.kind == StreamEnd::Kind::error) {
        log_warning("Connection closed: {}", redact(end.description));
        connected_ = false;
        write_status_unless_stopped("disconnected");
      } else {
        connected_ = false;
        write_status_while_running("disconnected");
      }
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      log_error("Connection error: {}", redact(e.what()));
      connection->close(kInternalError);
      connected_ = false;
      write_status_unless_stopped("disconnected");
    } catch (const std::exception& e) {
      log_error("Connection error: {}", redact(e.what()));
      connection->close(kInternalError);
      connected_ = false;
      write_status_unless_stopped("disconnected");
    }

    if (running_) {
      log_info("Reconnecting in {} seconds...", reconnect_delay_.load());
      tell_waiting(reconnect_delay_);
      co_await wait_units(reconnect_delay_);
    }
  }
}

asio::awaitable<void> LanternmoorConnector::_cleanup_task() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (running_) {
    timer.expires_after(settings_.units(settings_.cleanup_interval));
    co_await timer.async_wait(asio::use_awaitable);
    if (!running_) break;
    auto count = std::make_shared<std::size_t>(0);
    std::function<void()> job = [count, database = &database_] {
      *count = database->cleanup_expired_transactions();
    };
    co_await worker_.async_run(ex, std::move(job), asio::use_awaitable);
    if (*count > 0) log_info("Cleaned up {} expired transaction(s)", *count);
  }
}

// The sweep ends by itself once stopped; this keeps it from ending the run's wait before
// the connection loop has finished.
asio::awaitable<void> LanternmoorConnector::sweep_until_cancelled() {
  co_await _cleanup_task();
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<void> LanternmoorConnector::run() {
  auto ex = co_await asio::this_coro::executor;
  {
    // One step with the stop check, so a stop from another thread either comes before and
    // ends this run here, or after and finds the loop.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) co_return;  // a stopped connector stays stopped
    executor_ = ex;
    running_ = true;
  }
  // However the run ends, its connection goes on its loop, and a later stop finds no loop to
  // hand work to: the loop may be gone by then.
  struct LetGo {
    LanternmoorConnector& connector;
    ~LetGo() {
      std::shared_ptr<WebSocketConnection> connection;
      std::lock_guard<std::mutex> lock(connector.mutex_);
      connection = std::move(connector.ws_);
      connector.executor_.reset();
    }
  } let_go{*this};

  write_pid_file();
  write_status_while_running("connecting");
  // Whichever ends first cancels the other and waits for it; the sweep only ends when
  // cancelled, so the connection loop decides. Operands are named: GCC 12 mishandles
  // temporaries of a co_await expression.
  auto connection_loop = asio::co_spawn(ex, reconnect_loop(), asio::deferred);
  auto sweep = asio::co_spawn(ex, sweep_until_cancelled(), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(connection_loop), std::move(sweep));
  auto [order, loop_failure, sweep_failure] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)sweep_failure;  // its cancellation is not passed on
  if (loop_failure) {
    try {
      std::rethrow_exception(loop_failure);
    } catch (const boost::system::system_error& e) {
      if (!is_cancellation(e)) throw;
    }
  }
}

void LanternmoorConnector::stop(RunningOperation running) {
  std::optional<asio::any_io_executor> loop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    connected_ = false;
    stopped_ = true;
    write_status("stopped");
    if (settings_.observer) settings_.observer->stopped();
    loop = executor_;
  }
  const bool close_here = !loop || running == RunningOperation::interrupt;
  if (close_here) database_.close_all();
  if (!loop) return;
  asio::post(*loop, [this, close_here, ex = *loop] {
    // A request under way closes the link itself once its reply has gone.
    if (auto connection = ws(); connection && phase_ != Phase::working) connection->close(kNormalClosure);
    if (close_here) return;
    // Behind the operation under way, which gets its time to finish; the loop keeps running
    // until the database is closed.
    std::function<void()> close_database = [this] { database_.close_all(); };
    worker_.async_run(ex, std::move(close_database), asio::detached);
  });
}

}  // namespace lmc
