#include "cloud_link/request_dispatcher.h"

#include <stdexcept>
#include <utility>

#include "app/constants.h"
#include "app/log.h"
#include "cloud_link/site_policy.h"
#include "wire/encoder.h"
#include "wire/reply.h"

namespace lmc {
namespace {

const Json& null_value() {
  static const Json v;
  return v;
}

// The member, or `fallback` when it is absent; a member present as null is returned as null.
const Json& member(const Json& object, std::string_view name, const Json& fallback = null_value()) {
  // The result refers into `object` or is the fallback itself, so both have to outlive its use.
  // That is why the defaults here are statics: a temporary passed as fallback would dangle.
  const auto it = object.find(name);
  return it != object.end() ? *it : fallback;
}

// `params` of a request; an absent one reads as an empty object.
const Json& params_of(const Json& request) {
  static const Json empty = Json::object();
  const Json& p = member(request, "params", empty);
  // An absent `params` passes as {}, but one present as null ends here with "params must be an
  // object, not null", which _run() turns into the error reply.
  if (!p.is_object()) throw std::invalid_argument(std::string("params must be an object, not ") + p.type_name());
  return p;
}

const Json& yes() {
  static const Json v = true;
  return v;
}
const Json& no() {
  static const Json v = false;
  return v;
}
const Json& fetch_all() {
  static const Json v = "all";
  return v;
}
const Json& empty_array() {
  static const Json v = Json::array();
  return v;
}

// The names are parameters because copy_database reads source_server and source_database instead.
// For {"server": "a"} the database, username and password are null and use_windows_auth is true.
ConnectionParams connection(const Json& p, std::string_view server = "server", std::string_view database = "database") {
  return ConnectionParams{member(p, server), member(p, database), member(p, "use_windows_auth", yes()),
                          member(p, "username"), member(p, "password")};
}

// The error path. Nothing of it may fail outward; a reply that cannot be built is not sent.
std::optional<std::string> error_reply(const Json& id, std::string_view error) noexcept {
  // Logging and encoding both stand inside the try: an exception leaving a noexcept function would
  // end the process. If logging throws, the reply is given up too.
  try {
    log_error("Error handling message: {}", error);
    return wire::reply(id, wire::failure(error));
  } catch (...) {
    return std::nullopt;
  }
}

// What wire::end_reply writes.
constexpr std::size_t kReplyTail = 1;

const Json& ping_result() {
  static const Json v = [] {
    Json r = wire::success();
    r["pong"] = true;
    r["version"] = VERSION;
    return r;
  }();
  return v;
}

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find_first_of("\r\n"))); }

// At most `chars` characters of UTF-8 text, cut where a character begins.
std::string cut_text(const std::string& text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == chars) return text.substr(0, at);
  }
  return text;
}

bool names_a_transaction(std::string_view action) {
  return action == "execute_in_transaction" || action == "commit_transaction" || action == "rollback_transaction";
}

// What the request names, for its record: where it goes and as whom, never a parameter value
// or a password.
void describe(RequestRecord& r, std::string_view action, const Json& request) {
  r.action = action;
  const auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return;
  const Json& p = *params;
  auto text = [&p](std::string_view key) {
    const auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (names_a_transaction(action)) {
    if (const auto it = p.find("transaction_id"); it != p.end()) r.transaction_id = display_text(*it);
  }
  if (!r.detailed) return;
  if (r.query_chars > 0) r.query = cut_text(text("query"), r.query_chars);
  if (names_a_transaction(action) || action == "discover_servers") return;
  const bool copy = action == "copy_database";
  r.server = text(copy ? "source_server" : "server");
  r.database = text(copy ? "source_database" : "database");
  const auto windows = p.find("use_windows_auth");
  const bool sql_login = windows != p.end() && windows->is_boolean() && !windows->get<bool>();
  r.login = sql_login ? text("username") : "windows";
}

// How a result object ended, for the record.
void note_result(RequestRecord& r, const Json& result) {
  if (!result.is_object()) return;
  const auto success = result.find("success");
  r.success = success != result.end() && success->is_boolean() && success->get<bool>();
  if (const auto error = result.find("error"); !r.success && error != result.end() && error->is_string()) {
    r.error = first_line(error->get_ref<const std::string&>());
  }
  if (const auto data = result.find("data"); data != result.end() && data->is_array()) {
    r.rows = static_cast<std::int64_t>(data->size());
  } else if (const auto count = result.find("rowcount"); count != result.end() && count->is_number_integer()) {
    r.rows = count->get<std::int64_t>();
  } else if (const auto steps = result.find("results"); steps != result.end() && steps->is_array()) {
    // A batch: the rows its statements affected, together.
    std::int64_t rows = 0;
    for (const Json& step : *steps) {
      const auto n = step.is_object() ? step.find("rowcount") : step.end();
      if (n != step.end() && n->is_number_integer() && n->get<std::int64_t>() > 0) rows += n->get<std::int64_t>();
    }
    r.rows = rows;
  }
  if (const auto tx = result.find("transaction_id"); r.transaction_id.empty() && tx != result.end() && tx->is_string()) {
    r.transaction_id = tx->get<std::string>();
  }
}

// The same for a result written straight into the reply: a success is told by its first
// member and its rows by the writer; a failure is small, and read back.
void note_written_result(RequestRecord& r, std::string_view result) {
  static constexpr std::string_view kSucceeded = R"({"success": true)";
  if (result.substr(0, kSucceeded.size()) == kSucceeded) {
    r.success = true;
    if (const std::int64_t rows = wire::last_result_rows(); rows >= 0) r.rows = rows;
    return;
  }
  try {
    note_result(r, Json::parse(result));
  } catch (const std::exception&) {
    r.success = false;
  }
}

}  // namespace

std::span<const RequestDispatcher::Action> RequestDispatcher::actions() {
  static constexpr Action kActions[] = {
      {"execute_query", &_handle_execute_query, &_write_execute_query},
      {"execute_batch", &_handle_execute_batch},
      {"execute_many", &_handle_execute_many},
      {"test_connection", &_handle_test_connection},
      {"get_schema", &_handle_get_schema},
      {"begin_transaction", &_handle_begin_transaction},
      {"execute_in_transaction", &_handle_execute_in_transaction, &_write_execute_in_transaction},
      {"commit_transaction", &_handle_commit_transaction},
      {"rollback_transaction", &_handle_rollback_transaction},
      {"ping", &_handle_ping},
      {"discover_servers", &_handle_discover_servers},
      {"discover_databases", &_handle_discover_databases},
      {"copy_database", &_handle_copy_database},
  };
  return kActions;
}

const RequestDispatcher::Action* RequestDispatcher::lookup(std::string_view action) {
  for (const Action& a : actions()) {
    if (a.name == action) return &a;
  }
  return nullptr;
}

std::vector<std::string_view> RequestDispatcher::action_names() {
  std::vector<std::string_view> names;
  for (const Action& a : actions()) names.push_back(a.name);
  return names;
}

// Reads the same members with the same defaults as _write_execute_query(); a member added to one
// belongs in the other, or the two forms of the action differ.
Json RequestDispatcher::_handle_execute_query(DatabaseOperations& db, const Json& request) {
  const Json& p = params_of(request);
  return db.execute_query(connection(p), member(p, "query"), member(p, "params"), member(p, "fetch", fetch_all()),
                          member(p, "autocommit", no()));
}

void RequestDispatcher::_write_execute_query(DatabaseOperations& db, const Json& request, WireBuffer& out,
                                             Leftovers& leftovers) {
  const Json& p = params_of(request);
  db.execute_query_into(out, connection(p), member(p, "query"), member(p, "params"), member(p, "fetch", fetch_all()),
                        member(p, "autocommit", no()), leftovers);
}

Json RequestDispatcher::_handle_execute_batch(DatabaseOperations& db, const Json& request) {
  const Json& p = params_of(request);
  return db.execute_batch(connection(p), member(p, "operations", empty_array()));
}

Json RequestDispatcher::_handle_execute_many(DatabaseOperations& db, const Json& request) {
  const Json& p = params_of(request);
  return db.execute_many(connection(p), member(p, "query"), member(p, "rows", empty_array()),
                         member(p, "autocommit", no()));
}

Json RequestDispatcher::_handle_test_connection(DatabaseOperations& db, const Json& request) {
  return db.test_connection(connection(params_of(request)));
}

Json RequestDispatcher::_handle_get_schema(DatabaseOperations& db, const Json& request) {
  return db.get_schema(connection(params_of(request)));
}

Json RequestDispatcher::_handle_begin_transaction(DatabaseOperations& db, const Json& request) {
  return db.begin_transaction(connection(params_of(request)));
}

Json RequestDispatcher::_handle_execute_in_transaction(DatabaseOperations& db, const Json& request) {
  const Json& p = params_of(request);
  return db.execute_in_transaction(member(p, "transaction_id"), member(p, "query"), member(p, "params"),
                                   member(p, "fetch", fetch_all()));
}

// `leftovers` stays unnamed because this operation is not given it; the parameter is there to fit
// the Writer type.
void RequestDispatcher::_write_execute_in_transaction(DatabaseOperations& db, const Json& request, WireBuffer& out,
                                                      Leftovers&) {
  const Json& p = params_of(request);
  db.execute_in_transaction_into(out, member(p, "transaction_id"), member(p, "query"), member(p, "params"),
                                 member(p, "fetch", fetch_all()));
}

Json RequestDispatcher::_handle_commit_transaction(DatabaseOperations& db, const Json& request) {
  return db.commit_transaction(member(params_of(request), "transaction_id"));
}

Json RequestDispatcher::_handle_rollback_transaction(DatabaseOperations& db, const Json& request) {
  return db.rollback_transaction(member(params_of(request), "transaction_id"));
}

// dispatch() also uses this function's address to recognise ping, and answers it without making
// the call.
Json RequestDispatcher::_handle_ping(DatabaseOperations&, const Json&) { return ping_result(); }

Json RequestDispatcher::_handle_discover_servers(DatabaseOperations& db, const Json&) { return db.discover_servers(); }

// The database is fixed at null even when the request names one, which is why connection() is not
// used here.
Json RequestDispatcher::_handle_discover_databases(DatabaseOperations& db, const Json& request) {
  const Json& p = params_of(request);
  return db.discover_databases(ConnectionParams{member(p, "server"), nullptr, member(p, "use_windows_auth", yes()),
                                                member(p, "username"), member(p, "password")});
}

Json RequestDispatcher::_handle_copy_database(DatabaseOperations& db, const Json& request) {
  const Json& p = params_of(request);
  return db.copy_database(connection(p, "source_server", "source_database"), member(p, "dest_database"));
}

std::optional<WireBuffer> RequestDispatcher::_run(DatabaseOperations& db, const Action& action, const Json& request,
                                                  const Json& id, Leftovers& leftovers,
                                                  const SitePolicy* policy, RequestRecord* record) noexcept {
  auto error = [&id, record](std::string_view text) noexcept -> std::optional<WireBuffer> {
    try {
      if (record) {
        record->success = false;
        record->error = first_line(text);
      }
      auto reply = error_reply(id, text);
      if (!reply) return std::nullopt;
      return WireBuffer(*reply);
    } catch (...) {
      return std::nullopt;
    }
  };
  try {
    WireBuffer out;
    // Rows stop at the limit as they are written, and the work fails as for a value without a
    // wire form: rolled back, with the failure in the reply. The envelope's closing brace is
    // counted from the start, so that the limit is met while the work can still be undone.
    if (policy != nullptr && policy->max_reply_bytes())
      out.limit_to(*policy->max_reply_bytes() - kReplyTail, policy->refuse_reply());
    wire::begin_reply(out, id);
    const std::size_t result_at = out.size();
    if (action.writer) {
      if (record) wire::note_result_rows(-1);  // a writer that tells none leaves it unknown
      action.writer(db, request, out, leftovers);
      if (record) note_written_result(*record, out.view().substr(result_at));
    } else {
      // A result that cannot be encoded fails here, after the operation has run: its
      // effects stand and only its reply is replaced.
      const Json result = action.handler(db, request);
      if (record) note_result(*record, result);
      encode_wire_into(out, result);
    }
    out.lift_limit();
    wire::end_reply(out);
    return out;
  } catch (const ReplyTooLarge& e) {
    if (record) record->refusal = PolicyRefusal::reply_size;
    return error(e.what());
  } catch (const std::exception& e) {
    return error(e.what());
  } catch (...) {
    return error("unexpected failure");
  }
}

std::shared_ptr<RequestRecord> RequestDispatcher::new_record() const {
  if (!keep_records_) return nullptr;
  auto r = std::make_shared<RequestRecord>();
  r->received = std::chrono::system_clock::now();
  r->started = std::chrono::steady_clock::now();
  r->id = "unknown";
  if (policy_ != nullptr && policy_->audit().enabled) {
    r->detailed = true;
    if (policy_->audit().include_query_text) r->query_chars = policy_->audit().max_query_chars;
  }
  return r;
}

Dispatch RequestDispatcher::dispatch(std::string_view message, MessageKind kind) {
  static const Json unknown_id = "unknown";
  std::shared_ptr<RequestRecord> record = new_record();
  // An answer given at once, with its outcome for the record.
  auto answer = [&record](std::optional<std::string> reply, std::string_view error = {}) -> Dispatch {
    if (record) {
      record->success = error.empty();
      record->error = first_line(error);
    }
    return {std::move(reply), {}, {}, std::move(record)};
  };
  try {
    Json request;
    try {
      request = decode_message(message, kind);
    } catch (const std::exception& e) {
      return answer(error_reply(unknown_id, e.what()), e.what());
    }
    if (!request.is_object()) {
      // Without an object there is no id to answer to.
      error_reply(unknown_id, std::string("request must be an object, not ") + request.type_name());
      return {};
    }

    Json id = member(request, "id", unknown_id);
    const Json& action = member(request, "action");
    if (record) {
      record->id = display_text(id);
      record->action = action.is_string() ? action.get<std::string>() : display_text(action);
    }
    if (logger().should_log(spdlog::level::debug)) {
      log_debug("Received: {} (id: {})", display_text(action), display_text(id));
    }

    if (action.is_array() || action.is_object()) {
      const std::string why = std::string("action must not be an ") + action.type_name();
      return answer(error_reply(id, why), why);
    }
    const Action* found = action.is_string() ? lookup(action.get_ref<const std::string&>()) : nullptr;
    if (found == nullptr) {
      const std::string why = "Unknown action: " + display_text(action);
      return answer(wire::reply(id, wire::failure(why)), why);
    }
    if (found->handler == &_handle_ping) return answer(wire::reply(id, ping_result()));
    if (record) describe(*record, found->name, request);
    if (policy_ != nullptr) {
      PolicyRefusal refused = PolicyRefusal::none;
      if (const std::string why = refusal(found->name, request, refused); !why.empty()) {
        log_warning("{}", why);
        if (record) record->refusal = refused;
        return answer(wire::reply(id, wire::failure(why)), why);
      }
    }

    DatabaseOperations* database = &database_;
    auto leftovers = std::make_shared<Leftovers>();
    auto work = [database, found, leftovers, policy = policy_, record, request = std::move(request),
                 id = std::move(id)]() noexcept {
      return _run(*database, *found, request, id, *leftovers, policy.get(), record.get());
    };
    return {std::nullopt, std::move(work), std::move(leftovers), std::move(record)};
  } catch (const std::exception& e) {
    return answer(error_reply(unknown_id, e.what()), e.what());
  } catch (...) {
    return {};
  }
}

std::string RequestDispatcher::refusal(std::string_view action, const Json& request, PolicyRefusal& kind) const {
  if (std::string why = policy_->refuse_action(action); !why.empty()) {
    kind = PolicyRefusal::action;
    return why;
  }
  kind = PolicyRefusal::server;
  // The member naming the server the driver is to reach: a copy's source, every other
  // database action's server. A transaction's later requests name none: its server was allowed
  // when it began. An absent server is no allowed one.
  const char* key = action == "copy_database" ? "source_server" : "server";
  if (action == "discover_servers" || action == "execute_in_transaction" || action == "commit_transaction" ||
      action == "rollback_transaction")
    return {};
  const auto params = request.find("params");
  const Json server = params != request.end() && params->is_object() ? params->value(key, Json()) : Json();
  return policy_->refuse_server(server.is_string() ? server.get<std::string>() : server.dump());
}

std::optional<std::string> RequestDispatcher::handle_message(std::string_view message, MessageKind kind) {
  Dispatch d = dispatch(message, kind);
  if (!d.work) return d.reply;
  // `d` lives until the return, so its leftovers are released only after the reply has become a
  // string.
  auto reply = d.work();
  if (!reply) return std::nullopt;
  return reply->str();
}

}  // namespace lmc
