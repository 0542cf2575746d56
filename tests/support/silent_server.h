#pragma once
// A TCP server on 127.0.0.1 that accepts every connection and never says anything: a database
// server whose login never completes.
#include <memory>

namespace lmc::test {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lmc::test
