// Request dispatch: request bytes in, reply bytes out, and exactly what reaches the database.
// The request/reply cases are data files, one per case, in dispatch_cases/; the same files seed
// the fuzz corpus. The tests below them are the ones a file cannot say: results the database
// makes up, failures it raises, log lines, threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "cloud_link/request_dispatcher.h"
#include "support/log_capture.h"
#include "support/recording_database.h"

namespace lmc {
namespace {

using namespace std::string_literals;

// The id is pasted in as JSON text: a string id must bring its own quotes, while 5 or [1] go in as
// they are. The error text is not escaped, so it may hold no quotes or backslashes.
std::string error_reply(const std::string& id, const std::string& error) {
  return R"({"id": )" + id + R"(, "response": {"success": false, "error": ")" + error + R"("}})";
}

using test::RecordingDatabase;

// One case file: a header line, then the section's bytes up to the newline before the next
// header.
//   >>> text | >>> binary          the message, and the kind of frame it came in
//   <<< at once                    the reply dispatch() answers itself, without the worker
//   <<< from the worker            the reply the database work yields
//   <<< nothing                    no reply is owed (answered at once)
//   === database                   optional: the calls the database receives, one a line
struct CaseFile {
  std::string name;
  std::string message;
  MessageKind kind = MessageKind::text;
  // The default serves "<<< nothing", which sets neither this nor the reply: such a case expects
  // no work and no reply.
  bool at_once = true;
  std::optional<std::string> reply;
  std::vector<std::string> calls;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the object's raw bytes.
void PrintTo(const CaseFile& c, std::ostream* os) { *os << c.name; }

const std::filesystem::path kCasesDir = std::filesystem::path(LMC_SOURCE_DIR) / "tests/cloud_link/dispatch_cases";

// The file's sections in order: each header line with the bytes after it, up to the newline
// before the next header (or the file's last newline).
std::vector<std::pair<std::string, std::string>> sections(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // npos is the largest size_t, so min() turns "not found" into the end of the text, here and in
    // the searches below.
    const std::size_t eol = std::min(text.find('\n', at), text.size());
    const std::size_t begin = std::min(eol + 1, text.size());
    std::size_t next = text.size();
    // The search starts at the header's own newline, not after it, so that an empty section is
    // seen. In "<<< nothing\n=== database" the newline at 11 already begins the next header: next
    // is 11, begin is 12, the body is empty and reading resumes at 12. A body line that starts
    // with one of these marks would be taken for a header.
    for (const char* h : {"\n>>> ", "\n<<< ", "\n=== "}) next = std::min(next, text.find(h, eol));
    std::string body = next > begin ? text.substr(begin, next - begin) : std::string();
    // Only the last section still carries the file's closing newline, and just one is removed, so
    // a message that should end in a newline needs a second one.
    if (next == text.size() && !body.empty() && body.back() == '\n') body.pop_back();
    out.emplace_back(text.substr(at, eol - at), std::move(body));
    at = next + 1;
  }
  return out;
}

CaseFile read_case(const std::filesystem::path& file) {
  // Binary mode keeps line ends and control bytes as they are in the file, which matters because
  // replies are compared byte for byte.
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CaseFile c;
  c.name = file.stem().string();
  bool has_message = false, has_answer = false;
  for (auto& [header, body] : sections(text)) {
    if (header == ">>> text" || header == ">>> binary") {
      c.message = body;
      c.kind = header == ">>> text" ? MessageKind::text : MessageKind::binary;
      has_message = true;
    } else if (header == "<<< at once" || header == "<<< from the worker") {
      c.reply = body;
      c.at_once = header == "<<< at once";
      has_answer = true;
    } else if (header == "<<< nothing") {
      has_answer = true;
    } else if (header == "=== database") {
      // Splits the body at newlines, so "a\nb" gives two calls. An empty line in the middle counts
      // as a call with empty text and would fail the comparison.
      std::size_t from = 0;
      while (from < body.size()) {
        const std::size_t nl = std::min(body.find('\n', from), body.size());
        c.calls.push_back(body.substr(from, nl - from));
        from = nl + 1;
      }
    } else {
      // A misspelt header stops the run here; skipping it would silently drop an expectation from
      // the case.
      throw std::runtime_error(c.name + ": unknown section '" + header + "'");
    }
  }
  if (!has_message || !has_answer) throw std::runtime_error(c.name + ": a '>>> ' and a '<<< ' section are needed");
  return c;
}

std::vector<CaseFile> all_cases() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kCasesDir)) {
    if (entry.path().extension() == ".case") files.push_back(entry.path());
  }
  // directory_iterator gives no particular order; sorting keeps the order of the tests the same on
  // every machine.
  std::sort(files.begin(), files.end());
  std::vector<CaseFile> cases;
  for (const auto& f : files) cases.push_back(read_case(f));
  return cases;
}

class DispatchCases : public testing::TestWithParam<CaseFile> {};

TEST_P(DispatchCases, ExactReplyBytesAndDatabaseCalls) {
  const CaseFile& c = GetParam();
  RecordingDatabase database;
  RequestDispatcher dispatcher(database);
  Dispatch d = dispatcher.dispatch(c.message, c.kind);
  std::optional<std::string> reply;
  // For "<<< nothing" both sides of the later comparison are empty, so this branch also proves
  // that no reply was made.
  if (c.at_once) {
    EXPECT_FALSE(d.work) << "expected an answer at once";
    reply = d.reply;
  } else {
    EXPECT_FALSE(d.reply) << "expected the answer from the worker";
    ASSERT_TRUE(d.work);
    if (auto done = d.work()) reply = done->str();
  }
  EXPECT_EQ(reply, c.reply);
  // Compared even when the file has no database section: leaving it out states that the database
  // receives no call at all.
  EXPECT_EQ(database.call_texts(), c.calls);
}

// The file's stem becomes the test name, so case files may use only letters, digits and
// underscores before ".case".
INSTANTIATE_TEST_SUITE_P(Files, DispatchCases, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<CaseFile>& p) { return p.param.name; });

// A lost batch of case files would otherwise just mean fewer tests; the floor of 50 turns it into
// a failure.
TEST(DispatchCaseFiles, AreThere) { EXPECT_GE(all_cases().size(), 50u) << kCasesDir; }

TEST(Dispatch, ResultsTravelInWireForm) {
  RecordingDatabase database;
  database.result = Json::object();
  database.result["success"] = true;
  database.result["columns"] = Json::array({"name", "ratio"});
  database.result["data"] = Json::array({Json::array({"Caf\xC3\xA9 \xF0\x9F\x8D\xB5", 1e16}),
                                         Json::array({nullptr, 0.5})});
  database.result["row_count"] = -1;
  RequestDispatcher dispatcher(database);
  // The reply keeps the order in which the keys were set. Text outside ASCII is escaped, and the
  // character beyond the 16-bit range, U+1F375, becomes the surrogate pair d83c and df75. 1e16 is
  // written as 1e+16.
  EXPECT_EQ(dispatcher.handle_message(R"({"id": 9, "action": "execute_query"})", MessageKind::text),
            R"({"id": 9, "response": {"success": true, "columns": ["name", "ratio"], )"
            R"("data": [["Caf\u00e9 \ud83c\udf75", 1e+16], [null, 0.5]], "row_count": -1}})");
}

TEST(Dispatch, ResultWithoutJsonFormIsReplacedByTheErrorReply) {
  test::LogCapture log;
  RecordingDatabase database;
  // The binary value sits inside a row of a successful result, so the failure appears when the
  // reply is written out, after the database call has returned.
  database.result = Json{{"success", true}, {"data", Json::array({Json::array({Json::binary({1, 5})})})}};
  RequestDispatcher dispatcher(database);
  EXPECT_EQ(dispatcher.handle_message(R"({"id": 5, "action": "execute_query"})", MessageKind::text),
            error_reply("5", "binary value has no JSON form"));
  EXPECT_EQ(database.calls().size(), 1u);  // the statement ran; only its reply is replaced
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
  // An int is not a std::exception and has no message to pass on, so the reply and the log carry a
  // fixed text.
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
  // Valid JSON, but an array has no id that a reply could name, so both the reply and the work
  // stay empty.
  Dispatch d = dispatcher.dispatch("[1, 2]", MessageKind::text);
  EXPECT_FALSE(d.reply);
  EXPECT_FALSE(d.work);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR - Error handling message: request must be an object, not array"});
}

class DispatchDebugLog : public testing::Test {
 protected:
  void SetUp() override { logger().set_level(spdlog::level::debug); }
  // The logger is shared by the whole program. Left at debug, it would add "Received" lines to the
  // tests here that compare the complete log.
  void TearDown() override { logger().set_level(spdlog::level::info); }
};

TEST_F(DispatchDebugLog, ReceivedLineNamesActionAndIdButNeverTheParams) {
  test::LogCapture log;
  RecordingDatabase database;
  // Makes test_connection fail so that its error line is searched too. The ping goes through
  // without touching the database and logs no error.
  database.on_call = [] { throw std::runtime_error("login failed"); };
  RequestDispatcher dispatcher(database);
  dispatcher.handle_message(R"({"action": "ping"})", MessageKind::text);
  dispatcher.handle_message(R"({"id": 7})", MessageKind::text);
  dispatcher.handle_message(R"({"id": "q1", "action": "test_connection", "params": {"password": "hunter2"}})",
                            MessageKind::text);
  // The text is 73 bytes long and lacks its outer brace, so the parser stops at offset 73, the
  // very end. No "Received" line appears, since the action is not known until parsing succeeds.
  dispatcher.handle_message(R"({"id": "q2", "action": "execute_query", "params": {"password": "hunter2"})",
                            MessageKind::text);  // unterminated
  // An ordinary literal, because a raw one would hold the characters of \x01 and not the control
  // byte. That byte sits at offset 50, right after the password's text, and the error names the
  // position without quoting what surrounds it.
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
    // The dispatcher is gone at the end of this scope, so the work must carry all it needs apart
    // from the database, which has to outlive it.
    d = dispatcher.dispatch(R"({"id": 1, "action": "test_connection", "params": {"server": "s"}})", MessageKind::text);
  }
  EXPECT_TRUE(database.calls().empty());  // nothing runs on the connection thread
  ASSERT_TRUE(d.work);
  std::optional<std::string> reply;
  std::thread worker([&] {
    if (auto done = d.work()) reply = done->str();
  });
  // Joining makes the worker's write to reply visible here before it is read.
  worker.join();
  EXPECT_EQ(reply, R"({"id": 1, "response": {"success": true}})");
  // The request gives just the server; the remaining arguments reach the database as null or, for
  // the third, true.
  EXPECT_EQ(database.call_texts(), std::vector<std::string>{R"(["test_connection", "s", null, true, null, null])"});
}

}  // namespace
}  // namespace lmc
