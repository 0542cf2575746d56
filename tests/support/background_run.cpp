/*
 * Starts the development peer as a background process for a test and talks to it through files and
 * a pipe. The constructor makes a folder of its own, starts the peer and returns once the peer has
 * written its port there. From then on send() writes to the peer's standard input, while replies()
 * and errors() reread the output files from the start at each call.
 */
#include "support/background_run.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include "support/windows/background_process.h"
#else
#include "support/posix/background_process.h"
#endif

namespace lmc::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
// A check under Wine often runs a program of its own (a capture of the screen): no busier.
constexpr auto kPoll = 50ms;
#else
constexpr auto kPoll = 5ms;
#endif

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One last check, so a condition that came true during the final sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

fs::path make_temp_folder(const std::string& prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / (prefix + "-" + std::to_string(rng() & 0xffffffffffu));
    // create_directory answers false when the name already exists; another number is tried then.
    if (fs::create_directory(candidate)) return candidate;
  }
  throw std::runtime_error("cannot create a folder under " + fs::temp_directory_path().string());
}

DevPeer::DevPeer(const std::string& token, unsigned short port) : dir_(make_temp_folder("lmc-peer")) {
  try {
    start(token, port);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the folder is removed here.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

DevPeer::~DevPeer() {
  // Ends the peer before the folder with its output files goes.
  process_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void DevPeer::stop() { process_->stop(); }

void DevPeer::start(const std::string& token, unsigned short port) {
  BackgroundRun run;
  run.program = LMC_DEV_PEER_EXE;
  run.args = {"--token", token, "--port", std::to_string(port), "--port-file", (dir_ / "port").string()};
  run.out_file = dir_ / "stdout";
  run.err_file = dir_ / "stderr";
  process_ = std::make_unique<BackgroundProcess>(run);
  const auto port_file = dir_ / "port";
  // The newline shows that the number is written whole: a bare "54" could be the start of "54321".
  if (!eventually([&] { return fs::exists(port_file) && read_all(port_file).find('\n') != std::string::npos; })) {
    throw std::runtime_error("the development peer did not start: " + errors());
  }
  port_ = static_cast<unsigned short>(std::stoi(read_all(port_file)));
}

std::string DevPeer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/connector"; }

std::string DevPeer::errors() const { return read_all(dir_ / "stderr"); }

void DevPeer::send(const std::string& request) { process_->write_input(request + "\n"); }

std::string DevPeer::replies() const { return read_all(dir_ / "stdout"); }

}  // namespace lmc::test
