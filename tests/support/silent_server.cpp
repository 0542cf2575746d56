/*
 * Listens on a free local port, accepts connections and holds them open without reading or
 * answering. One thread runs the io_context, and each accept starts the next.
 */
#include "support/silent_server.h"

#include <boost/asio.hpp>
#include <functional>
#include <thread>
#include <vector>

namespace lmc::test {

struct SilentServer::Impl {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<boost::asio::ip::tcp::socket> held;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  // The first accept must be pending before the thread starts, since run() returns at once when
  // there is no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

SilentServer::~SilentServer() {
  // Closing happens on the thread that uses the sockets. It ends the pending accept with an error,
  // no new one starts, and run() returns, so the join can finish.
  boost::asio::post(impl_->io, [this] {
    impl_->acceptor.close();
    impl_->held.clear();
  });
  impl_->thread.join();
}

unsigned short SilentServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace lmc::test
