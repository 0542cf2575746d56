// Encoding a large query result into its reply, against the library's own compact writer on the
// same value in the same run (its output is not the wire form; it is the speed to beat).
// Also the parse and reply of a ping, the path that must stay close to a bare echo.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>

#include "wire/decoder.h"
#include "cloud_link/request_dispatcher.h"
#include "support/recording_database.h"
#include "wire/encoder.h"

namespace {

// 20000 rows of a typical mixed table: ids, amounts as floats, names, a non-ASCII text, nulls.
const lmc::Json& large_result() {
  static const lmc::Json result = [] {
    lmc::Json r = lmc::Json::object();
    r["success"] = true;
    r["columns"] = lmc::Json::array({"id", "amount", "name", "city", "active", "note", "ratio", "code"});
    lmc::Json data = lmc::Json::array();
    for (int i = 0; i < 20000; ++i) {
      data.push_back(lmc::Json::array({i, 1234.5 + i * 0.01, "customer name " + std::to_string(i),
                                       i % 3 ? "M\xC3\xBCnchen" : "Z\xC3\xBCrich \xE2\x82\xAC", i % 2 == 0,
                                       i % 5 ? lmc::Json() : lmc::Json("line one\nline two \"quoted\""),
                                       1.0 / (i + 1), -9000000000LL - i}));
    }
    r["data"] = std::move(data);
    r["row_count"] = 20000;
    return r;
  }();
  return result;
}

void BM_EncodeWire(benchmark::State& state) {
  const lmc::Json& r = large_result();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = lmc::encode_wire(r);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeWire)->Unit(benchmark::kMillisecond);

void BM_BaselineLibraryDumpAscii(benchmark::State& state) {
  const lmc::Json& r = large_result();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = r.dump(-1, ' ', true);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BaselineLibraryDumpAscii)->Unit(benchmark::kMillisecond);

// A million floats of the kind a money column holds (most need 17 digits), written as a fetched
// result writes them, against the standard library's shortest digits for the same values (not
// the wire form: the speed to beat).
constexpr int kFloats = 1000000;

void BM_WireFloats(benchmark::State& state) {
  std::string buffer(kFloats * lmc::wire::kMaxDoubleBytes, '\0');
  for (auto _ : state) {
    char* w = buffer.data();
    for (int i = 1; i <= kFloats; ++i) w = lmc::wire::write_double(w, i * 0.1);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WireFloats)->Unit(benchmark::kMillisecond);

void BM_BaselineToCharsShortest(benchmark::State& state) {
  std::string buffer(kFloats * lmc::wire::kMaxDoubleBytes, '\0');
  for (auto _ : state) {
    char* w = buffer.data();
    for (int i = 1; i <= kFloats; ++i) w = std::to_chars(w, w + lmc::wire::kMaxDoubleBytes, i * 0.1).ptr;
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_BaselineToCharsShortest)->Unit(benchmark::kMillisecond);

void BM_DecodeLargeRequest(benchmark::State& state) {
  // An execute_many request carrying the same rows, as the reader meets it.
  lmc::Json request = {{"id", 1}, {"action", "execute_many"}};
  request["params"] = {{"query", "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?)"}, {"rows", large_result()["data"]}};
  const std::string text = lmc::encode_wire(request);
  for (auto _ : state) {
    lmc::Json v = lmc::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeLargeRequest)->Unit(benchmark::kMillisecond);

void BM_BaselineLibraryParse(benchmark::State& state) {
  lmc::Json request = {{"id", 1}, {"action", "execute_many"}};
  request["params"] = {{"query", "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?)"}, {"rows", large_result()["data"]}};
  const std::string text = lmc::encode_wire(request);
  for (auto _ : state) {
    lmc::Json v = lmc::Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineLibraryParse)->Unit(benchmark::kMillisecond);

void BM_DispatchPing(benchmark::State& state) {
  lmc::test::RecordingDatabase db;  // a ping reaches no database
  lmc::RequestDispatcher dispatcher(db);
  for (auto _ : state) {
    auto d = dispatcher.dispatch(R"({"action": "ping", "id": 12345})", lmc::MessageKind::text);
    benchmark::DoNotOptimize(d.reply);
  }
}
BENCHMARK(BM_DispatchPing);

}  // namespace

BENCHMARK_MAIN();
