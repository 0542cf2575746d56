#pragma once
// Interactive configuration at the prompt: the connector token and the server URL.
#include <iosfwd>
#include <stdexcept>

namespace lmc {

// Standard input ended at a prompt; nothing has been saved.
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("end of input at the prompt; nothing was saved") {}
};

// Prompts on `out` and reads the answers from `in`. Gives true when a configuration was saved
// and false when the token was left empty (nothing is saved then). Throws EndOfInput when
// input ends at a prompt, and passes on a failure of the save.
bool configure_connector(std::istream& in, std::ostream& out);
bool configure_connector();

}  // namespace lmc
