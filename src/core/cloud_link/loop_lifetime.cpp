#include "cloud_link/loop_lifetime.h"

#include <boost/asio/execution_context.hpp>

namespace lmc {

namespace {

// Created in the loop's context after its scheduler, so it is shut down before the scheduler
// destroys the handlers still queued, and before any service is deleted.
class LoopLifetimeService final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit LoopLifetimeService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), life_(std::make_shared<LoopLifetime>()) {}

  std::shared_ptr<LoopLifetime> life() const { return life_; }

 private:
  void shutdown() override { life_->end(); }

  std::shared_ptr<LoopLifetime> life_;
};

boost::asio::execution_context::id LoopLifetimeService::id;

}  // namespace

std::shared_ptr<LoopLifetime> LoopLifetime::of(boost::asio::execution_context& context) {
  return boost::asio::use_service<LoopLifetimeService>(context).life();
}

LoopLifetime::WatchId LoopLifetime::watch(std::function<void()> on_end) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (!alive_) return 0;
  const WatchId id = next_id_++;
  watchers_.emplace(id, std::move(on_end));
  return id;
}

void LoopLifetime::unwatch(WatchId id) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  watchers_.erase(id);
}

void LoopLifetime::end() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (!alive_) return;
  alive_ = false;
  auto watchers = std::move(watchers_);
  watchers_.clear();
  for (auto& [id, on_end] : watchers) on_end();
}

}  // namespace lmc
