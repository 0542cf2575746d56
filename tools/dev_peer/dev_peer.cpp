// A local stand-in for the cloud service, for trying the connector by hand.
//
// It listens on 127.0.0.1, accepts a connector whose `key` matches --token, sends the requests
// that arrive on standard input (or from --file), one JSON text per line, and prints each reply
// on standard output. Lines typed before a connector is connected wait for it. When the input
// ends and every reply is in, the peer exits.
//
// With --tour, the first connector to connect is first taken through a short scripted tour of
// its main job against the database those connection parameters reach (a JSON object with
// server, database, use_windows_auth, username, password): each request and its reply is
// printed; then the typed requests follow.
//
// It accepts the connector's offer of per-message compression, as the service does, and says
// whether it was negotiated; --no-compression refuses it, as a service without it would.
//
//   lmc_dev_peer --token TOKEN [--port N] [--port-file PATH] [--file REQUESTS] [--tour PARAMS] [--no-compression]
//
// Requests a user can send, one per line (kExamples, printed when a connector connects):
//   {"action": "ping", "id": 1}
//   {"action": "discover_servers", "id": 2}
//   {"action": "get_schema", "id": 3, "params": {"server": "HOST", "database": "DB", ...}}
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/json.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

struct Options {
  unsigned short port = 0;
  std::string token;
  std::string port_file;
  std::string requests_file;
  std::optional<lmc::Json> tour;  // connection parameters for the tour
  bool compression = true;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "lmc_dev_peer: " << problem << "\n"
            << "usage: lmc_dev_peer --token TOKEN [--port N] [--port-file PATH] [--file REQUESTS] [--tour PARAMS] "
               "[--no-compression]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--token") o.token = value();
    else if (a == "--port") o.port = static_cast<unsigned short>(std::stoi(value()));
    else if (a == "--port-file") o.port_file = value();
    else if (a == "--file") o.requests_file = value();
    else if (a == "--no-compression") o.compression = false;
    else if (a == "--tour") {
      o.tour = lmc::Json::parse(value(), nullptr, false);
      if (!o.tour->is_object()) usage("--tour needs the connection parameters as a JSON object");
    }
    else usage("unknown argument " + a);
  }
  if (o.token.empty()) usage("--token is required");
  return o;
}

// The connector authenticates with ?key=...&version=... on the opening request.
bool authorised(std::string_view target, const std::string& token, std::string& version) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return false;
  bool key_ok = false;
  for (auto param : url->params()) {
    if (param.key == "key") key_ok = param.has_value && param.value == token;
    if (param.key == "version") version = param.value;
  }
  return key_ok;
}

// Whether the opening request offers per-message compression.
bool offers_compression(const http::request<http::string_body>& request) {
  for (const auto& extension : http::ext_list(request[http::field::sec_websocket_extensions])) {
    if (beast::iequals(extension.first, "permessage-deflate")) return true;
  }
  return false;
}

// Printed when a connector connects, so a user sees what can be typed.
constexpr const char* kExamples =
    "  {\"action\": \"ping\", \"id\": 1}\n"
    "  {\"action\": \"discover_servers\", \"id\": 2}\n"
    "  {\"action\": \"discover_databases\", \"id\": 3, \"params\": {\"server\": \"HOST\", \"use_windows_auth\": false, "
    "\"username\": \"USER\", \"password\": \"PASSWORD\"}}\n"
    "  {\"action\": \"get_schema\", \"id\": 4, \"params\": {\"server\": \"HOST\", \"database\": \"DB\", "
    "\"use_windows_auth\": false, \"username\": \"USER\", \"password\": \"PASSWORD\"}}\n"
    "  {\"action\": \"execute_query\", \"id\": 5, \"params\": {\"server\": \"HOST\", \"database\": \"DB\", "
    "\"query\": \"SELECT 1\", \"use_windows_auth\": false, \"username\": \"USER\", \"password\": \"PASSWORD\"}}\n";

// One request of the tour: what it shows, and the request with the connection parameters
// (and, once begun, the transaction id) filled in.
struct TourStep {
  const char* what;
  lmc::Json request;
  bool with_connection = true;
  bool in_transaction = false;
};

const char* const kTourTable = "lanternmoor_tour";

std::vector<TourStep> tour_steps() {
  using lmc::Json;
  const std::string table = kTourTable;
  auto query = [](std::string action, Json params) { return Json{{"action", std::move(action)}, {"params", std::move(params)}}; };
  return {
      {"is the connector there?", Json{{"action", "ping"}}, false},
      {"a table, made afresh in one batch (all or nothing)",
       query("execute_batch", {{"operations", Json::array({Json{{"query", "DROP TABLE IF EXISTS " + table}},
                                                           Json{{"query", "CREATE TABLE " + table +
                                                                              " (id INT PRIMARY KEY, name VARCHAR(40), "
                                                                              "price FLOAT)"}}})}})},
      {"three rows in one bulk execution",
       query("execute_many", {{"query", "INSERT INTO " + table + " (id, name, price) VALUES (?, ?, ?)"},
                              {"rows", Json::array({Json::array({1, "lantern", 12.5}), Json::array({2, "wick", 0.75}),
                                                    Json::array({3, "oil flask", 4.2})})}})},
      {"the rows read back", query("execute_query", {{"query", "SELECT id, name, price FROM " + table + " ORDER BY id"}})},
      {"a batch: one change and one removal, committed together",
       query("execute_batch",
             {{"operations", Json::array({Json{{"query", "UPDATE " + table + " SET price = ? WHERE id = ?"},
                                               {"params", Json::array({13.0, 1})}},
                                          Json{{"query", "DELETE FROM " + table + " WHERE id = ?"}, {"params", Json::array({3})}}})}})},
      {"a transaction begun", query("begin_transaction", Json::object())},
      {"a row added inside it",
       query("execute_in_transaction", {{"query", "INSERT INTO " + table + " (id, name, price) VALUES (?, ?, ?)"},
                                        {"params", Json::array({4, "glass chimney", 6.1})}}),
       false, true},
      {"the transaction sees its own row",
       query("execute_in_transaction", {{"query", "SELECT count(*) AS item_count FROM " + table}}), false, true},
      {"the transaction committed", query("commit_transaction", Json::object()), false, true},
      {"every table of the database described: columns, keys, identity, defaults, row counts",
       query("get_schema", Json::object())},
      {"the databases on the server", query("discover_databases", Json::object())},
      {"can the connector reach the database? (SELECT @@VERSION)", query("test_connection", Json::object())},
      {"a server the site's policy does not allow: refused before anything is opened",
       query("execute_query", {{"server", "db.elsewhere.example"}, {"query", "SELECT 1"}})},
  };
}

class Peer {
 public:
  Peer(asio::io_context& ioc, const Options& options)
      : ioc_(ioc), acceptor_(ioc, {asio::ip::make_address("127.0.0.1"), options.port}), options_(options) {}

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  asio::awaitable<void> serve() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      try {
        co_await session(std::move(socket));
      } catch (const std::exception& e) {
        std::cerr << "dev peer: connector disconnected (" << e.what() << ")\n";
      }
      ws_.reset();
      writing_ = false;
      if (!tour_.empty()) {
        std::cerr << "dev peer: the tour ended with the connection\n";
        tour_.clear();
      }
      if (awaiting_ > 0) {
        std::cerr << "dev peer: " << awaiting_ << " request(s) got no reply before the connection ended\n";
        awaiting_ = 0;
      }
      maybe_finish();
    }
  }

  // Called on the event loop's thread with each request line.
  void submit(std::string line) {
    pending_.push_back(std::move(line));
    pump();
  }

  void input_ended() {
    input_done_ = true;
    maybe_finish();
  }

 private:
  asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    std::string version;
    if (!websocket::is_upgrade(request)) {
      http::response<http::string_body> refusal{http::status::bad_request, request.version()};
      refusal.body() = "a WebSocket upgrade is expected\n";
      refusal.prepare_payload();
      co_await http::async_write(socket, refusal, asio::use_awaitable);
      co_return;
    }
    if (!authorised(request.target(), options_.token, version)) {
      // The service's answer to a refused token: the handshake completes, then close code 4001.
      websocket::stream<tcp::socket> refused(std::move(socket));
      co_await refused.async_accept(request, asio::use_awaitable);
      co_await refused.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "Invalid connector token"), asio::use_awaitable);
      std::cerr << "dev peer: refused a connection with a wrong or missing key (close code 4001)\n";
      co_return;
    }
    ws_.emplace(std::move(socket));
    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Replies as large as the connector sends (a million rows is some 50 MB), not the library's 16 MB.
    ws_->read_message_max(std::size_t{1} << 30);
    if (options_.compression) {
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      ws_->set_option(pmd);
    }
    bool compressed = false;
    ws_->set_option(websocket::stream_base::decorator([&compressed](websocket::response_type& response) {
      for (const auto& extension : http::ext_list(response[http::field::sec_websocket_extensions])) {
        if (beast::iequals(extension.first, "permessage-deflate")) compressed = true;
      }
    }));
    co_await ws_->async_accept(request, asio::use_awaitable);
    std::cerr << "dev peer: connector connected (version " << version << ")\n";
    const bool offered = offers_compression(request);
    std::cerr << "dev peer: compression: "
              << (compressed ? "permessage-deflate negotiated"
                             : !offered ? "not offered by the connector"
                                        : "offer refused (--no-compression)")
              << "\n";
    if (options_.tour && !toured_) {
      toured_ = true;
      tour_ = tour_steps();
      std::cout << "\n== A short tour of the connector's main job, against the local test database ==" << std::endl;
      send_tour_step();
    } else {
      std::cerr << "dev peer: type a request per line, for example:\n" << kExamples;
      pump();
    }
    for (;;) {
      beast::flat_buffer reply;
      co_await ws_->async_read(reply, asio::use_awaitable);
      const std::string text = beast::buffers_to_string(reply.data());
      if (!tour_.empty()) {
        tour_reply(text);
        continue;
      }
      std::cout << text << std::endl;
      if (awaiting_ > 0) --awaiting_;
      maybe_finish();
    }
  }

  // Sends the next tour request; each waits for the reply before it, which may give it the
  // transaction id.
  void send_tour_step() {
    TourStep& step = tour_.front();
    ++tour_number_;
    lmc::Json request = lmc::Json{{"action", step.request["action"]}, {"id", "tour-" + std::to_string(tour_number_)}};
    lmc::Json params = step.request.contains("params") ? step.request["params"] : lmc::Json::object();
    if (step.with_connection) {
      lmc::Json merged = *options_.tour;
      for (auto it = params.begin(); it != params.end(); ++it) merged[it.key()] = it.value();
      params = std::move(merged);
    }
    if (step.in_transaction) {
      lmc::Json merged = {{"transaction_id", transaction_id_}};
      for (auto it = params.begin(); it != params.end(); ++it) merged[it.key()] = it.value();
      params = std::move(merged);
    }
    if (step.request.contains("params") || step.with_connection || step.in_transaction) request["params"] = params;
    const std::string text = request.dump();
    std::cout << "\n-- " << tour_number_ << ". " << step.request["action"].get<std::string>() << ": " << step.what
              << "\n>> " << text << std::endl;
    writing_ = true;
    asio::co_spawn(ioc_, write_tour_request(text), asio::detached);
  }

  asio::awaitable<void> write_tour_request(std::string text) {
    try {
      ws_->text(true);
      co_await ws_->async_write(asio::buffer(text), asio::use_awaitable);
      ++awaiting_;
    } catch (const std::exception& e) {
      std::cerr << "dev peer: send failed (" << e.what() << ")\n";
    }
    writing_ = false;
  }

  void tour_reply(const std::string& text) {
    std::cout << "<< " << text << std::endl;
    if (awaiting_ > 0) --awaiting_;
    const auto reply = lmc::Json::parse(text, nullptr, false);
    if (reply.is_object() && reply.contains("response") && reply["response"].is_object() &&
        reply["response"].contains("transaction_id")) {
      transaction_id_ = reply["response"]["transaction_id"];
    }
    tour_.erase(tour_.begin());
    if (!tour_.empty()) {
      send_tour_step();
      return;
    }
    lmc::Json example = *options_.tour;
    example["query"] = std::string("SELECT * FROM ") + kTourTable;
    std::cout << "\n== Tour done. Type a request per line (Ctrl+C ends). The test database's connection parameters:\n"
              << "   " << options_.tour->dump() << "\n   for example:\n   "
              << lmc::Json{{"action", "execute_query"}, {"id", 1}, {"params", example}}.dump() << "\n"
              << "   other requests (HOST, DB, USER and PASSWORD to fill in):\n"
              << kExamples << std::endl;
    pump();
    maybe_finish();
  }

  void pump() {
    // Typed requests wait until the tour has shown its last reply.
    if (writing_ || !ws_ || pending_.empty() || !tour_.empty()) return;
    writing_ = true;
    asio::co_spawn(ioc_, write_pending(), asio::detached);
  }

  asio::awaitable<void> write_pending() {
    try {
      while (ws_ && !pending_.empty()) {
        std::string message = pending_.front();
        ws_->text(true);
        co_await ws_->async_write(asio::buffer(message), asio::use_awaitable);
        pending_.pop_front();
        ++awaiting_;
      }
    } catch (const std::exception& e) {
      std::cerr << "dev peer: send failed (" << e.what() << ")\n";
    }
    writing_ = false;
  }

  void maybe_finish() {
    // With a tour, the end of the input waits until a connector has been taken through it.
    if (!input_done_ || !pending_.empty() || awaiting_ != 0 || finishing_ || !tour_.empty()) return;
    if (options_.tour && !toured_) return;
    finishing_ = true;
    std::cerr << "dev peer: input ended, every reply received\n";
    asio::co_spawn(ioc_, finish(), asio::detached);
  }

  // A service that goes away says so (1001), so the connector sees a normal close.
  asio::awaitable<void> finish() {
    if (ws_ && ws_->is_open()) {
      try {
        co_await ws_->async_close(websocket::close_code::going_away, asio::use_awaitable);
      } catch (const std::exception&) {
      }
    }
    ioc_.stop();
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  const Options& options_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::deque<std::string> pending_;
  bool writing_ = false;
  bool input_done_ = false;
  bool finishing_ = false;
  std::size_t awaiting_ = 0;
  std::vector<TourStep> tour_;  // the steps still to show; empty once done
  bool toured_ = false;
  int tour_number_ = 0;
  lmc::Json transaction_id_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  asio::io_context ioc;
  Peer peer(ioc, options);
  if (!options.port_file.empty()) {
    std::ofstream(options.port_file) << peer.port() << "\n";
  }
  std::cerr << "dev peer: listening on ws://127.0.0.1:" << peer.port() << "/ws/connector\n";
  asio::co_spawn(ioc, peer.serve(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) ioc.stop();
  });

  // Standard input blocks, so it is read on a thread of its own; the event loop keeps the
  // connection alive (pongs included) meanwhile.
  std::thread reader([&] {
    std::ifstream file;
    if (!options.requests_file.empty()) {
      file.open(options.requests_file);
      if (!file) std::cerr << "dev peer: cannot read " << options.requests_file << "\n";
    }
    std::istream& in = options.requests_file.empty() ? std::cin : file;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      asio::post(ioc, [&peer, line] { peer.submit(line); });
    }
    asio::post(ioc, [&peer] { peer.input_ended(); });
  });
  reader.detach();  // it may sit in a blocking read of the terminal when the loop stops

  ioc.run();
  std::cout.flush();
  std::_Exit(0);
}
