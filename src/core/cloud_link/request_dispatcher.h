#pragma once
// Turns one message from the cloud service into one reply.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/database_operations.h"

namespace lmc {

enum class MessageKind { text, binary };

// The outcome of reading a message. Exactly one of the two is set, or neither when no reply is
// owed (a message that is JSON but not an object).
struct Dispatch {
  std::optional<std::string> reply;                  // ready to send now (ping, unknown action, errors)
  std::function<std::optional<std::string>()> work;  // database work; run it on the worker thread,
                                                     // it yields the reply text to send
};

class RequestDispatcher {
 public:
  explicit RequestDispatcher(DatabaseOperations& executor) : executor_(executor) {}

  // Parses the message and looks its action up; never throws.
  Dispatch dispatch(std::string_view message, MessageKind kind);

  // dispatch() and the work in one call, on the calling thread.
  std::optional<std::string> handle_message(std::string_view message, MessageKind kind);

 private:
  DatabaseOperations& executor_;
};

}  // namespace lmc
