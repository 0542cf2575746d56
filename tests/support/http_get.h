#pragma once
// A plain HTTP/1.1 GET over loopback, for the tests of what the connector serves and of the
// monitoring that reads it.
#include <chrono>
#include <string>

namespace lmc::test {

struct HttpAnswer {
  int status = 0;  // 0: no answer (refused, reset, timed out)
  std::string content_type;
  std::string body;
};

HttpAnswer http_get(unsigned short port, const std::string& target,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// A port on 127.0.0.1 that was free a moment ago, for a program that must be told its port.
unsigned short free_loopback_port();

}  // namespace lmc::test
