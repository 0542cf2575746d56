#pragma once
// Turns one message from the cloud service into one reply.
//
// A request is an object {"action": ..., "id": ..., "params": {...}}; the reply is
// {"id": <the request's id, or "unknown">, "response": <result object>} in the wire form of
// wire/encoder.h. Each handler reads its members of `params` by name and hands them to the
// database operations unchanged: an absent member takes its default (null when it has none), a member
// present as null stays null.
//
// Failures take the error path: one ERROR line "Error handling message: {error}" and the reply
// {"id": ..., "response": {"success": false, "error": "{error}"}}, whose id is "unknown" for a
// message that could not be read. A message that is JSON but not an object gets the ERROR line
// and no reply. The parameters are never logged: they carry passwords.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "cloud_link/request_record.h"
#include "wire/buffer.h"
#include "wire/decoder.h"
#include "database/database_operations.h"

namespace lmc {

class SitePolicy;

// The outcome of reading a message. At most one of the two is set; neither when no reply is
// owed (a message that is JSON but not an object).
struct Dispatch {
  std::optional<std::string> reply;                 // ready to send now (ping, unknown action, errors)
  std::function<std::optional<WireBuffer>()> work;  // database work; run it on the worker thread,
                                                    // it yields the reply to send (none when even the
                                                    // error reply cannot be encoded), to be moved to
                                                    // the sender. It never throws and holds no
                                                    // reference to the dispatcher, only to the
                                                    // database operations.
  // What the work leaves to be let go after its reply has been handed to the sender (set with
  // `work`). Dropping the last owner lets go too.
  std::shared_ptr<Leftovers> leftovers;
  // What the request was and how it ended, when records are kept; the work fills in its outcome.
  std::shared_ptr<RequestRecord> record;
};

class RequestDispatcher {
 public:
  // A policy refuses the servers and actions it does not allow before anything is opened.
  explicit RequestDispatcher(DatabaseOperations& database, std::shared_ptr<const SitePolicy> policy = nullptr)
      : database_(database), policy_(std::move(policy)) {}

  // Parses the message and looks its action up; never throws. Answers ping, unknown actions
  // and unreadable messages at once; every database operation is left to `work`.
  Dispatch dispatch(std::string_view message, MessageKind kind);

  // Whether each Dispatch carries the request's record; the journal's members when the site's
  // journal is on.
  void keep_records(bool keep) { keep_records_ = keep; }

  // dispatch() and the work in one call, on the calling thread.
  std::optional<std::string> handle_message(std::string_view message, MessageKind kind);

  // Every action a request may name, in the order the service's protocol lists them.
  static std::vector<std::string_view> action_names();

 private:
  using Handler = Json (*)(DatabaseOperations&, const Json& request);
  // The form of a handler that writes its result object straight into the reply, after the
  // envelope: the actions whose results carry rows.
  using Writer = void (*)(DatabaseOperations&, const Json& request, WireBuffer& out, Leftovers& leftovers);
  struct Action {
    std::string_view name;
    Handler handler;
    Writer writer = nullptr;
  };
  static std::span<const Action> actions();
  static const Action* lookup(std::string_view action);
  // The database work of one request: runs the action and answers its reply, or the error reply
  // (none when even that cannot be encoded). Never throws.
  // A policy's max_reply_bytes bounds the reply while it is built.
  static std::optional<WireBuffer> _run(DatabaseOperations& db, const Action& action, const Json& request,
                                        const Json& id, Leftovers& leftovers, const SitePolicy* policy,
                                        RequestRecord* record) noexcept;

  // One per action; each takes the parsed request and answers the result object. They throw
  // std::invalid_argument for a `params` that is not an object.
  static Json _handle_execute_query(DatabaseOperations& db, const Json& request);
  static Json _handle_execute_batch(DatabaseOperations& db, const Json& request);
  static Json _handle_execute_many(DatabaseOperations& db, const Json& request);
  static Json _handle_test_connection(DatabaseOperations& db, const Json& request);
  static Json _handle_get_schema(DatabaseOperations& db, const Json& request);
  static Json _handle_begin_transaction(DatabaseOperations& db, const Json& request);
  static Json _handle_execute_in_transaction(DatabaseOperations& db, const Json& request);
  static Json _handle_commit_transaction(DatabaseOperations& db, const Json& request);
  static Json _handle_rollback_transaction(DatabaseOperations& db, const Json& request);
  static Json _handle_ping(DatabaseOperations& db, const Json& request);
  static Json _handle_discover_servers(DatabaseOperations& db, const Json& request);
  static Json _handle_discover_databases(DatabaseOperations& db, const Json& request);
  static Json _handle_copy_database(DatabaseOperations& db, const Json& request);
  static void _write_execute_query(DatabaseOperations& db, const Json& request, WireBuffer& out,
                                   Leftovers& leftovers);
  static void _write_execute_in_transaction(DatabaseOperations& db, const Json& request, WireBuffer& out,
                                            Leftovers& leftovers);

  // Empty when the site allows the request; otherwise why not.
  std::string refusal(std::string_view action, const Json& request, PolicyRefusal& kind) const;
  std::shared_ptr<RequestRecord> new_record() const;

  DatabaseOperations& database_;
  std::shared_ptr<const SitePolicy> policy_;
  bool keep_records_ = false;
};

}  // namespace lmc
