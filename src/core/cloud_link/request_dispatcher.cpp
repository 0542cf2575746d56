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
  const auto it = object.find(name);
  return it != object.end() ? *it : fallback;
}

// `params` of a request; an absent one reads as an empty object.
const Json& params_of(const Json& request) {
  static const Json empty = Json::object();
  const Json& p = member(request, "params", empty);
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

ConnectionParams connection(const Json& p, std::string_view server = "server", std::string_view database = "database") {
  return ConnectionParams{member(p, server), member(p, database), member(p, "use_windows_auth", yes()),
                          member(p, "username"), member(p, "password")};
}

// The error path. Nothing of it may fail outward; a reply that cannot be built is not sent.
std::optional<std::string> error_reply(const Json& id, std::string_view error) noexcept {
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

Json RequestDispatcher::_handle_ping(DatabaseOperations&, const Json&) { return ping_result(); }

Json RequestDispatcher::_handle_discover_servers(DatabaseOperations& db, const Json&) { return db.discover_servers(); }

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
                                                  const SitePolicy* policy) noexcept {
  auto error = [&id](std::string_view text) noexcept -> std::optional<WireBuffer> {
    try {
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
    if (action.writer) {
      action.writer(db, request, out, leftovers);
    } else {
      // A result that cannot be encoded fails here, after the operation has run: its
      // effects stand and only its reply is replaced.
      encode_wire_into(out, action.handler(db, request));
    }
    out.lift_limit();
    wire::end_reply(out);
    return out;
  } catch (const std::exception& e) {
    return error(e.what());
  } catch (...) {
    return error("unexpected failure");
  }
}

Dispatch RequestDispatcher::dispatch(std::string_view message, MessageKind kind) {
  static const Json unknown_id = "unknown";
  try {
    Json request;
    try {
      request = decode_message(message, kind);
    } catch (const std::exception& e) {
      return {error_reply(unknown_id, e.what()), {}, {}};
    }
    if (!request.is_object()) {
      // Without an object there is no id to answer to.
      error_reply(unknown_id, std::string("request must be an object, not ") + request.type_name());
      return {};
    }

    Json id = member(request, "id", unknown_id);
    const Json& action = member(request, "action");
    if (logger().should_log(spdlog::level::debug)) {
      log_debug("Received: {} (id: {})", display_text(action), display_text(id));
    }

    if (action.is_array() || action.is_object()) {
      return {error_reply(id, std::string("action must not be an ") + action.type_name()), {}, {}};
    }
    const Action* found = action.is_string() ? lookup(action.get_ref<const std::string&>()) : nullptr;
    if (found == nullptr) {
      return {wire::reply(id, wire::failure("Unknown action: " + display_text(action))), {}, {}};
    }
    if (found->handler == &_handle_ping) return {wire::reply(id, ping_result()), {}, {}};
    if (policy_ != nullptr) {
      if (const std::string why = refusal(found->name, request); !why.empty()) {
        log_warning("{}", why);
        return {wire::reply(id, wire::failure(why)), {}, {}};
      }
    }

    DatabaseOperations* database = &database_;
    auto leftovers = std::make_shared<Leftovers>();
    auto work = [database, found, leftovers, policy = policy_, request = std::move(request),
                 id = std::move(id)]() noexcept {
      return _run(*database, *found, request, id, *leftovers, policy.get());
    };
    return {std::nullopt, std::move(work), std::move(leftovers)};
  } catch (const std::exception& e) {
    return {error_reply(unknown_id, e.what()), {}, {}};
  } catch (...) {
    return {};
  }
}

std::string RequestDispatcher::refusal(std::string_view action, const Json& request) const {
  if (std::string why = policy_->refuse_action(action); !why.empty()) return why;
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
  auto reply = d.work();
  if (!reply) return std::nullopt;
  return reply->str();
}

}  // namespace lmc
