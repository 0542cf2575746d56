#pragma once
// One thread that runs blocking jobs (every database operation of a connector) one at a time,
// in the order they were handed over, while the event loop that waits for them stays free.
// The loops its waiters run on must outlive it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

namespace lmc {

class WorkerThread {
 public:
  WorkerThread();
  // Lets the job under way finish, abandons the queued ones (their waiters get
  // operation_aborted) and joins the thread.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `job` on the worker and completes on the waiter's executor when it has finished.
  // Cancelling the wait completes it at once with operation_aborted; the job itself still runs
  // to its end, since a database call cannot be cut short from here. A job that throws counts
  // as finished.
  template <typename Token>
  auto async_run(boost::asio::any_io_executor fallback, std::function<void()> job, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, fallback](auto handler, std::function<void()> j) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto ex = boost::asio::get_associated_executor(handler, fallback);
          start(std::move(j), boost::asio::any_io_executor(ex), slot,
                boost::asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)));
        },
        token, std::move(job));
  }

 private:
  struct Pending;
  struct Entry {
    std::function<void()> job;
    std::shared_ptr<Pending> pending;
  };

  void start(std::function<void()> job, boost::asio::any_io_executor ex, boost::asio::cancellation_slot slot,
             boost::asio::any_completion_handler<void(boost::system::error_code)> handler);
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lmc
