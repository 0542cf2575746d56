#include "support/child_process.h"

#include <csignal>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/process.hpp>

namespace lmc::test {

namespace bp = boost::process;

ChildResult run_child(const ChildRun& run) {
#ifdef SIGPIPE
  // A child that exits without reading all of its input must not take this process with it.
  static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
#endif
  ChildResult result;
  boost::asio::io_context io;
  std::future<std::string> out;
  std::future<std::string> err;

  // A copy: the process's own environment object is live, and changing it would hand the
  // child's variables to this process and every later test in it.
  bp::environment env = boost::this_process::environment();
  for (const auto& [name, value] : run.env) {
    if (value) env[name] = *value;
    else if (env.find(name) != env.end()) env.erase(name);
  }

  std::optional<bp::child> child;
  try {
    child.emplace(bp::exe = run.program.string(), bp::args = run.args, env,
                  bp::std_in < boost::asio::buffer(run.stdin_text), bp::std_out > out, bp::std_err > err, io);
  } catch (const std::exception& e) {
    result.out = e.what();
    return result;
  }
  result.started = true;

  // The loop ends once both outputs are closed and the child has exited.
  io.run_for(run.timeout);
  if (!io.stopped()) {
    result.timed_out = true;
    std::error_code ec;
    child->terminate(ec);
    io.restart();
    io.run_for(std::chrono::seconds(10));
  }
  std::error_code ec;
  child->wait(ec);
  result.exit_code = child->exit_code();
  if (out.wait_for(std::chrono::seconds(0)) == std::future_status::ready) result.out = out.get();
  if (err.wait_for(std::chrono::seconds(0)) == std::future_status::ready) result.err = err.get();
  return result;
}

}  // namespace lmc::test
