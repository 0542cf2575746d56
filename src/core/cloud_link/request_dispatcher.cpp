// Placeholder until request dispatch lands.
#include "cloud_link/request_dispatcher.h"

namespace lmc {

Dispatch RequestDispatcher::dispatch(std::string_view, MessageKind) { return {}; }

std::optional<std::string> RequestDispatcher::handle_message(std::string_view message, MessageKind kind) {
  Dispatch d = dispatch(message, kind);
  if (d.work) return d.work();
  return d.reply;
}

}  // namespace lmc
