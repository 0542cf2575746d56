#include "cloud_link/worker_thread.h"

#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace lmc {

namespace asio = boost::asio;

// The waiter of one job. The job's end (on the worker) and a cancelled wait (on the loop) may
// race to complete it; whichever comes first hands the handler back to the loop.
struct WorkerThread::Pending {
  asio::any_io_executor ex;
  asio::cancellation_slot slot;
  std::mutex mutex;
  // Keeps the loop from running out of work while the job runs.
  std::optional<asio::any_io_executor> work;
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;

  void finish(boost::system::error_code ec) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    asio::post(ex, [h = std::move(h), ec, s = slot]() mutable {
      // The slot still holds our cancellation hook; the waiter's next operation needs it.
      s.clear();
      std::move(h)(ec);
    });
    work.reset();
  }
};

WorkerThread::WorkerThread() : thread_([this] { loop(); }) {}

WorkerThread::~WorkerThread() {
  std::deque<Entry> abandoned;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    abandoned.swap(queue_);
  }
  wake_.notify_all();
  for (auto& e : abandoned) e.pending->finish(asio::error::operation_aborted);
  thread_.join();
}

void WorkerThread::start(std::function<void()> job, asio::any_io_executor ex, asio::cancellation_slot slot,
                         asio::any_completion_handler<void(boost::system::error_code)> handler) {
  auto pending = std::make_shared<Pending>();
  pending->ex = ex;
  pending->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  pending->slot = slot;
  pending->handler.emplace(std::move(handler));
  std::weak_ptr<Pending> weak = pending;
  if (slot.is_connected()) {
    slot.assign([weak](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto p = weak.lock()) p->finish(asio::error::operation_aborted);
    });
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!stopping_) {
      queue_.push_back({std::move(job), pending});
      pending.reset();
    }
  }
  if (pending) {
    pending->finish(asio::error::operation_aborted);
    return;
  }
  wake_.notify_one();
}

void WorkerThread::loop() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      entry.job();
    } catch (...) {
      // A job reports its own failures; one that escapes must not end the worker.
    }
    entry.job = nullptr;
    entry.pending->finish({});
    entry.pending.reset();
  }
}

}  // namespace lmc
