// Request dispatch: request bytes in, reply bytes out, and exactly what reaches the database.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "cloud_link/request_dispatcher.h"
#include "wire/encoder.h"
#include "support/log_capture.h"

namespace lmc {
namespace {

using namespace std::string_literals;

// Stands in for the SQL Server database: records every call with its arguments, in the order
// the interface takes them (connection members first), and answers `result`.
class RecordingDatabase final : public DatabaseOperations {
 public:
  std::vector<std::string> calls;  // each call in wire form: ["op", arg, ...]
  Json result = Json{{"success", true}};
  std::function<void()> on_call;  // runs inside each call; may throw

  Json execute_query(const ConnectionParams& c, const Json& query, const Json& params, const Json& fetch,
                     const Json& autocommit) override {
    return answer("execute_query", c, {query, params, fetch, autocommit});
  }
  Json execute_batch(const ConnectionParams& c, const Json& operations) override {
    return answer("execute_batch", c, {operations});
  }
  Json execute_many(const ConnectionParams& c, const Json& query, const Json& rows, const Json& autocommit) override {
    return answer("execute_many", c, {query, rows, autocommit});
  }
  Json test_connection(const ConnectionParams& c) override { return answer("test_connection", c, {}); }
  Json get_schema(const ConnectionParams& c) override { return answer("get_schema", c, {}); }
  Json begin_transaction(const ConnectionParams& c) override { return answer("begin_transaction", c, {}); }
  Json execute_in_transaction(const Json& id, const Json& query, const Json& params, const Json& fetch) override {
    return answer("execute_in_transaction", std::nullopt, {id, query, params, fetch});
  }
  Json commit_transaction(const Json& id) override { return answer("commit_transaction", std::nullopt, {id}); }
  Json rollback_transaction(const Json& id) override { return answer("rollback_transaction", std::nullopt, {id}); }
  Json discover_servers() override { return answer("discover_servers", std::nullopt, {}); }
  Json discover_databases(const ConnectionParams& c) override { return answer("discover_databases", c, {}); }
  Json copy_database(const ConnectionParams& c, const Json& dest) override { return answer("copy_database", c, {dest}); }
  std::size_t cleanup_expired_transactions() override { return 0; }
  void close_all() override {}

 private:
  Json answer(const char* op, std::optional<ConnectionParams> c, std::initializer_list<Json> args) {
    Json call = Json::array({op});
    if (c) {
      for (const Json* m : {&c->server, &c->database, &c->use_windows_auth, &c->username, &c->password}) {
        call.push_back(*m);
      }
    }
    for (const Json& a : args) call.push_back(a);
    calls.push_back(encode_wire(call));
    if (on_call) on_call();
    return result;
  }
};

constexpr const char* kPing = R"({"success": true, "pong": true, "version": "3.3.0"})";

std::string ping_reply(const std::string& id) { return R"({"id": )" + id + R"(, "response": )" + kPing + "}"; }
std::string error_reply(const std::string& id, const std::string& error) {
  return R"({"id": )" + id + R"(, "response": {"success": false, "error": ")" + error + R"("}})";
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The bytes of `text` in UTF-16 (little endian unless `big`), optionally after a byte-order mark.
std::string utf16(std::u16string_view text, bool big, bool mark) {
  std::u16string s = mark ? u"\uFEFF" : u"";
  s += text;
  std::string out;
  for (char16_t u : s) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

std::string utf32be_with_mark(std::u32string_view text) {
  std::string out = "\0\0\xFE\xFF"s;
  for (char32_t c : text) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((c >> shift) & 0xFF));
  }
  return out;
}

struct ReplyCase {
  const char* name;
  std::string message;
  std::optional<std::string> reply;  // none: no reply is owed
  bool at_once = true;               // answered by dispatch() itself, without the worker
  MessageKind kind = MessageKind::text;
};
// Named cases list by name in test reports, not as raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class DispatchReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(DispatchReplies, ExactReplyBytes) {
  const ReplyCase& c = GetParam();
  RecordingDatabase database;
  RequestDispatcher dispatcher(database);
  Dispatch d = dispatcher.dispatch(c.message, c.kind);
  std::optional<std::string> reply;
  if (c.at_once) {
    EXPECT_FALSE(d.work);
    reply = d.reply;
  } else {
    EXPECT_FALSE(d.reply);
    ASSERT_TRUE(d.work);
    if (auto done = d.work()) reply = done->str();
  }
  EXPECT_EQ(reply, c.reply);
  if (c.at_once) {
    EXPECT_TRUE(database.calls.empty());
  }
}

const std::u16string kPingUtf16 = u"{\"action\": \"ping\", \"id\": \"\u00e9\U0001F600\"}";
const std::string kEmojiId = R"("\u00e9\ud83d\ude00")";

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchReplies,
    testing::Values(
        ReplyCase{"BarePing", R"({"action": "ping"})", ping_reply(R"("unknown")")},
        ReplyCase{"UpperCasePing", R"({"id": 7, "action": "PING"})", error_reply("7", "Unknown action: PING")},
        ReplyCase{"MissingAction", R"({"id": 1})", error_reply("1", "Unknown action: None")},
        ReplyCase{"NullAction", R"({"id": 1, "action": null})", error_reply("1", "Unknown action: None")},
        ReplyCase{"TrueAction", R"({"id": 1, "action": true})", error_reply("1", "Unknown action: True")},
        ReplyCase{"FalseAction", R"({"id": 1, "action": false})", error_reply("1", "Unknown action: False")},
        ReplyCase{"FloatAction", R"({"id": 1, "action": 1.5})", error_reply("1", "Unknown action: 1.5")},
        ReplyCase{"ExponentAction", R"({"id": 1, "action": 1e16})", error_reply("1", "Unknown action: 1e+16")},
        ReplyCase{"IntegerFloatAction", R"({"id": 1, "action": 1E2})", error_reply("1", "Unknown action: 100.0")},
        ReplyCase{"HugeIntegerAction", R"({"id": 1, "action": 123456789012345678901234567890})",
                  error_reply("1", "Unknown action: 123456789012345678901234567890")},
        ReplyCase{"EmptyAction", R"({"id": 1, "action": ""})", error_reply("1", "Unknown action: ")},
        ReplyCase{"ArrayAction", R"({"id": 4, "action": ["ping"]})", error_reply("4", "action must not be an array")},
        ReplyCase{"ObjectAction", R"({"id": 4, "action": {}})", error_reply("4", "action must not be an object")},
        ReplyCase{"NullId", R"({"action": "ping", "id": null})", ping_reply("null")},
        ReplyCase{"PingIgnoresNullParams", R"({"action": "ping", "id": 2, "params": null})", ping_reply("2")},
        ReplyCase{"QueryWithNullParams", R"({"action": "execute_query", "id": 3, "params": null})",
                  error_reply("3", "params must be an object, not null"), false},
        ReplyCase{"SchemaWithArrayParams", R"({"action": "get_schema", "id": "s", "params": [1]})",
                  error_reply(R"("s")", "params must be an object, not array"), false},
        ReplyCase{"StructuredIdInWireForm", R"({"id":{"b":[1,2.0,"x"],"a":null},"action":"ping"})",
                  ping_reply(R"({"b": [1, 2.0, "x"], "a": null})")},
        ReplyCase{"ExponentId", R"({"action": "ping", "id": 1e16})", ping_reply("1e+16")},
        ReplyCase{"NonAsciiId", "{\"action\": \"ping\", \"id\": \"\xC3\xA9\xF0\x9F\x98\x80\"}", ping_reply(kEmojiId)},
        ReplyCase{"EscapedId", R"({"action": "ping", "id": "\u00E9\/"})", ping_reply(R"("\u00e9/")")},
        ReplyCase{"HugeIntegerId", R"({"action": "ping", "id": -123456789012345678901234567890})",
                  ping_reply("-123456789012345678901234567890")},
        ReplyCase{"DeepestId", R"({"action": "ping", "id": )" + nested_arrays(511) + "}", ping_reply(nested_arrays(511))},
        ReplyCase{"TooDeep", R"({"action": "ping", "id": )" + nested_arrays(512) + "}",
                  error_reply(R"("unknown")", "invalid JSON at offset 536: nested deeper than 512 levels")},
        ReplyCase{"NotJson", "hello", error_reply(R"("unknown")", "invalid JSON at offset 0: expected a value")},
        ReplyCase{"Truncated", R"({"action": "ping", "id": 5)",
                  error_reply(R"("unknown")", "invalid JSON at offset 26: expected ',' or '}'")},
        ReplyCase{"InvalidUtf8", "{\"action\": \"ping\", \"id\": \"\xFF\"}",
                  error_reply(R"("unknown")", "message is not valid UTF-8 (at byte 26)")},
        ReplyCase{"JsonArray", R"([{"action": "ping", "id": 1}])", std::nullopt},
        ReplyCase{"JsonText", R"("ping")", std::nullopt},
        ReplyCase{"DuplicateMembersLastCounts", R"({"action": "nope", "id": 1, "action": "ping", "id": 2})",
                  ping_reply("2")},
        ReplyCase{"Utf16LeBinary", utf16(kPingUtf16, false, false), ping_reply(kEmojiId), true, MessageKind::binary},
        ReplyCase{"Utf16BeBinaryWithMark", utf16(kPingUtf16, true, true), ping_reply(kEmojiId), true,
                  MessageKind::binary},
        ReplyCase{"Utf32BeBinaryWithMark", utf32be_with_mark(U"{\"action\": \"ping\", \"id\": \"\u00e9\U0001F600\"}"),
                  ping_reply(kEmojiId), true, MessageKind::binary},
        ReplyCase{"BrokenUtf16Binary", utf16(u"[\xD800]", false, true),
                  error_reply(R"("unknown")", "message is not valid UTF-16LE (at byte 4)"), true, MessageKind::binary},
        ReplyCase{"Utf8Binary", "{\"action\": \"ping\", \"id\": \"\xC3\xA9\"}", ping_reply(R"("\u00e9")"), true,
                  MessageKind::binary}),
    [](const testing::TestParamInfo<ReplyCase>& p) { return std::string(p.param.name); });

struct MemberCase {
  const char* name;
  const char* request;
  const char* call;  // what the database receives, in wire form
};
void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class DispatchMembers : public testing::TestWithParam<MemberCase> {};

TEST_P(DispatchMembers, OperationsGetMembersWithDefaultsAndNullsUnchanged) {
  RecordingDatabase database;
  RequestDispatcher dispatcher(database);
  EXPECT_EQ(dispatcher.handle_message(GetParam().request, MessageKind::text),
            R"({"id": "r", "response": {"success": true}})");
  ASSERT_EQ(database.calls.size(), 1u);
  EXPECT_EQ(database.calls[0], GetParam().call);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchMembers,
    testing::Values(
        MemberCase{"QueryDefaults", R"({"id": "r", "action": "execute_query"})",
                   R"(["execute_query", null, null, true, null, null, null, null, "all", false])"},
        MemberCase{"QueryAllMembers",
                   R"({"id": "r", "action": "execute_query", "params": {"server": "s", "database": "d", "query": "q",
                      "params": [1, "x"], "use_windows_auth": false, "username": "u", "password": "p",
                      "fetch": "one", "autocommit": true, "other": 1}})",
                   R"(["execute_query", "s", "d", false, "u", "p", "q", [1, "x"], "one", true])"},
        MemberCase{"QueryNullsStayNull",
                   R"({"id": "r", "action": "execute_query", "params": {"use_windows_auth": null, "fetch": null,
                      "autocommit": null}})",
                   R"(["execute_query", null, null, null, null, null, null, null, null, null])"},
        MemberCase{"QueryTypesUnchecked",
                   R"({"id": "r", "action": "execute_query", "params": {"query": 42, "use_windows_auth": "yes",
                      "fetch": ["x"], "params": {"a": 1}}})",
                   R"(["execute_query", null, null, "yes", null, null, 42, {"a": 1}, ["x"], false])"},
        MemberCase{"BatchDefaults", R"({"id": "r", "action": "execute_batch", "params": {}})",
                   R"(["execute_batch", null, null, true, null, null, []])"},
        MemberCase{"BatchNullOperations", R"({"id": "r", "action": "execute_batch", "params": {"operations": null}})",
                   R"(["execute_batch", null, null, true, null, null, null])"},
        MemberCase{"ManyDefaults", R"({"id": "r", "action": "execute_many"})",
                   R"(["execute_many", null, null, true, null, null, null, [], false])"},
        MemberCase{"ManyMembers",
                   R"({"id": "r", "action": "execute_many", "params": {"query": "q", "rows": [[1], [2]],
                      "autocommit": null, "username": "u"}})",
                   R"(["execute_many", null, null, true, "u", null, "q", [[1], [2]], null])"},
        MemberCase{"TestConnection", R"({"id": "r", "action": "test_connection", "params": {"server": "s"}})",
                   R"(["test_connection", "s", null, true, null, null])"},
        MemberCase{"Schema", R"({"id": "r", "action": "get_schema", "params": {"use_windows_auth": null}})",
                   R"(["get_schema", null, null, null, null, null])"},
        MemberCase{"Begin", R"({"id": "r", "action": "begin_transaction", "params": {"database": "d"}})",
                   R"(["begin_transaction", null, "d", true, null, null])"},
        MemberCase{"InTransactionDefaults", R"({"id": "r", "action": "execute_in_transaction"})",
                   R"(["execute_in_transaction", null, null, null, "all"])"},
        MemberCase{"InTransactionMembers",
                   R"({"id": "r", "action": "execute_in_transaction", "params": {"transaction_id": "t",
                      "query": "q", "params": [2], "fetch": "none", "server": "ignored"}})",
                   R"(["execute_in_transaction", "t", "q", [2], "none"])"},
        MemberCase{"Commit", R"({"id": "r", "action": "commit_transaction", "params": {"transaction_id": 5}})",
                   R"(["commit_transaction", 5])"},
        MemberCase{"Rollback", R"({"id": "r", "action": "rollback_transaction"})", R"(["rollback_transaction", null])"},
        MemberCase{"DiscoverServersIgnoresParams", R"({"id": "r", "action": "discover_servers", "params": 3})",
                   R"(["discover_servers"])"},
        MemberCase{"DiscoverDatabases",
                   R"({"id": "r", "action": "discover_databases", "params": {"server": "s", "database": "x"}})",
                   R"(["discover_databases", "s", null, true, null, null])"},
        MemberCase{"CopyDatabase",
                   R"({"id": "r", "action": "copy_database", "params": {"source_server": "a",
                      "source_database": "b", "dest_database": "c", "server": "x", "database": "y",
                      "use_windows_auth": null, "username": "u", "password": "p"}})",
                   R"(["copy_database", "a", "b", null, "u", "p", "c"])"},
        MemberCase{"CopyDatabaseDefaults", R"({"id": "r", "action": "copy_database"})",
                   R"(["copy_database", null, null, true, null, null, null])"}),
    [](const testing::TestParamInfo<MemberCase>& p) { return std::string(p.param.name); });

TEST(Dispatch, ResultsTravelInWireForm) {
  RecordingDatabase database;
  database.result = Json::object();
  database.result["success"] = true;
  database.result["columns"] = Json::array({"name", "ratio"});
  database.result["data"] = Json::array({Json::array({"Caf\xC3\xA9 \xF0\x9F\x8D\xB5", 1e16}),
                                         Json::array({nullptr, 0.5})});
  database.result["row_count"] = -1;
  RequestDispatcher dispatcher(database);
  EXPECT_EQ(dispatcher.handle_message(R"({"id": 9, "action": "execute_query"})", MessageKind::text),
            R"({"id": 9, "response": {"success": true, "columns": ["name", "ratio"], )"
            R"("data": [["Caf\u00e9 \ud83c\udf75", 1e+16], [null, 0.5]], "row_count": -1}})");
}

TEST(Dispatch, ResultWithoutJsonFormIsReplacedByTheErrorReply) {
  test::LogCapture log;
  RecordingDatabase database;
  database.result = Json{{"success", true}, {"data", Json::array({Json::array({Json::binary({1, 5})})})}};
  RequestDispatcher dispatcher(database);
  EXPECT_EQ(dispatcher.handle_message(R"({"id": 5, "action": "execute_query"})", MessageKind::text),
            error_reply("5", "binary value has no JSON form"));
  EXPECT_EQ(database.calls.size(), 1u);  // the statement ran; only its reply is replaced
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR - Error handling message: binary value has no JSON form"});
}

TEST(Dispatch, OperationFailuresTakeTheErrorPathWithTheId) {
  test::LogCapture log;
  RecordingDatabase database;
  RequestDispatcher dispatcher(database);
  database.on_call = [] { throw std::invalid_argument("transaction_id must not be an array"); };
  EXPECT_EQ(dispatcher.handle_message(
                R"({"id": [1], "action": "commit_transaction", "params": {"transaction_id": [1]}})", MessageKind::text),
            error_reply("[1]", "transaction_id must not be an array"));
  database.on_call = [] { throw 42; };
  EXPECT_EQ(dispatcher.handle_message(R"({"id": 2, "action": "get_schema"})", MessageKind::text),
            error_reply("2", "unexpected failure"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR - Error handling message: transaction_id must not be an array",
                                                   "ERROR - Error handling message: unexpected failure"}));
}

TEST(Dispatch, MessageThatIsNotAnObjectLogsOneErrorAndGetsNoReply) {
  test::LogCapture log;
  RecordingDatabase database;
  RequestDispatcher dispatcher(database);
  Dispatch d = dispatcher.dispatch("[1, 2]", MessageKind::text);
  EXPECT_FALSE(d.reply);
  EXPECT_FALSE(d.work);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR - Error handling message: request must be an object, not array"});
}

class DispatchDebugLog : public testing::Test {
 protected:
  void SetUp() override { logger().set_level(spdlog::level::debug); }
  void TearDown() override { logger().set_level(spdlog::level::info); }
};

TEST_F(DispatchDebugLog, ReceivedLineNamesActionAndIdButNeverTheParams) {
  test::LogCapture log;
  RecordingDatabase database;
  database.on_call = [] { throw std::runtime_error("login failed"); };
  RequestDispatcher dispatcher(database);
  dispatcher.handle_message(R"({"action": "ping"})", MessageKind::text);
  dispatcher.handle_message(R"({"id": 7})", MessageKind::text);
  dispatcher.handle_message(R"({"id": "q1", "action": "test_connection", "params": {"password": "hunter2"}})",
                            MessageKind::text);
  dispatcher.handle_message(R"({"id": "q2", "action": "execute_query", "params": {"password": "hunter2"})",
                            MessageKind::text);  // unterminated
  dispatcher.handle_message("{\"action\": \"ping\", \"params\": {\"password\": \"hunter2\x01\"}}", MessageKind::text);
  const auto lines = log.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBUG - Received: ping (id: unknown)",
                       "DEBUG - Received: None (id: 7)",
                       "DEBUG - Received: test_connection (id: q1)",
                       "ERROR - Error handling message: login failed",
                       "ERROR - Error handling message: invalid JSON at offset 73: expected ',' or '}'",
                       "ERROR - Error handling message: invalid JSON at offset 50: control character in text",
                   }));
  for (const auto& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

TEST(Dispatch, WorkRunsLaterOnAnotherThreadWithoutTheDispatcher) {
  RecordingDatabase database;
  Dispatch d;
  {
    RequestDispatcher dispatcher(database);
    d = dispatcher.dispatch(R"({"id": 1, "action": "test_connection", "params": {"server": "s"}})", MessageKind::text);
  }
  EXPECT_TRUE(database.calls.empty());  // nothing runs on the connection thread
  ASSERT_TRUE(d.work);
  std::optional<std::string> reply;
  std::thread worker([&] {
    if (auto done = d.work()) reply = done->str();
  });
  worker.join();
  EXPECT_EQ(reply, R"({"id": 1, "response": {"success": true}})");
  EXPECT_EQ(database.calls, std::vector<std::string>{R"(["test_connection", "s", null, true, null, null])"});
}

}  // namespace
}  // namespace lmc
