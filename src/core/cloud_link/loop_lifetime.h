#pragma once
// Lets objects that outlive an event loop learn when that loop is torn down, so they drop the
// I/O objects and handlers they hold for it and stop posting to it while it still exists. The
// tray closes its connector thread's loop while the connector object lives on; a socket or a
// handler destroyed after its loop, or a post to a destroyed loop, would touch freed memory.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/execution_context.hpp>

namespace lmc {

class LoopLifetime {
 public:
  using WatchId = std::uint64_t;

  // The record of the loop that owns `context`, made on first use (thread-safe).
  static std::shared_ptr<LoopLifetime> of(boost::asio::execution_context& context);

  // `on_end` runs once, under this record's lock, while the loop is being torn down and its
  // services still exist. Answers 0, without keeping `on_end`, when the loop has ended already.
  WatchId watch(std::function<void()> on_end);
  void unwatch(WatchId id);

  // Runs `f` under the lock when the loop still exists; answers whether it ran. The loop cannot
  // be torn down while `f` runs, so `f` may post to it.
  template <typename F>
  bool if_alive(F&& f) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!alive_) return false;
    f();
    return true;
  }

  bool alive() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return alive_;
  }

  // Called by the loop's service at shut-down.
  void end();

 private:
  // Recursive: an `on_end` may destroy objects that unwatch themselves.
  std::recursive_mutex mutex_;
  bool alive_ = true;
  WatchId next_id_ = 1;
  std::map<WatchId, std::function<void()>> watchers_;
};

}  // namespace lmc
