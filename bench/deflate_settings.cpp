// What each permessage-deflate setting of the cloud link costs and gains: the compressed size and
// the CPU time of deflating replies exactly as the WebSocket layer does (its own deflate, output
// in frames of the send chunk, the message ended by a block and a sync flush whose marker is
// dropped), for large query results and for a run of small replies.
//
//   bench_deflate_settings [ROWS]     (default 100000 rows per large result)
//
// Each figure is the median of five runs on this thread's CPU clock, beside the load average.
#include <time.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>

#include "app/json.h"
#include "bench_figures.h"
#include "wire/encoder.h"

namespace {

namespace zlib = boost::beast::zlib;

constexpr std::size_t kFrameBytes = 64 * 1024;  // the connector's send chunk

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Setting {
  int level = 1;
  int window_bits = 15;
  int mem_level = 8;
  bool context_takeover = true;
};

// A deflater as one end of the connection keeps it.
class Deflater {
 public:
  explicit Deflater(const Setting& s) : setting_(s) {
    stream_.reset(s.level, s.window_bits, s.mem_level, zlib::Strategy::normal);
  }

  // One message: the bytes that go on the wire, as the WebSocket layer frames its payload.
  std::size_t message(const std::string& text, std::string* wire = nullptr) {
    std::size_t out_bytes = 0;
    std::size_t at = 0;
    std::vector<unsigned char> frame(kFrameBytes);
    for (;;) {
      zlib::z_params zs;
      zs.next_out = frame.data();
      zs.avail_out = frame.size();
      zs.next_in = text.data() + at;
      zs.avail_in = text.size() - at;
      boost::system::error_code ec;
      if (zs.avail_in > 0) {
        stream_.write(zs, zlib::Flush::none, ec);
        if (ec == zlib::error::need_buffers) ec = {};
      }
      at += zs.total_in;
      bool last = false;
      if (zs.avail_out > 0 && at == text.size()) {
        stream_.write(zs, zlib::Flush::block, ec);
        if (ec == zlib::error::need_buffers) ec = {};
        if (zs.avail_out >= 6) {
          stream_.write(zs, zlib::Flush::sync, ec);
          zs.total_out -= 4;  // the sync marker does not go on the wire
          last = true;
        }
      }
      out_bytes += zs.total_out;
      if (wire) wire->append(reinterpret_cast<const char*>(frame.data()), zs.total_out);
      if (last) break;
    }
    if (!setting_.context_takeover) stream_.reset();
    return out_bytes;
  }

 private:
  Setting setting_;
  zlib::deflate_stream stream_;
};

// Inflates `wire` as the receiving end does; the check that the deflated form is whole.
std::string inflate(const std::string& wire, int window_bits) {
  zlib::inflate_stream in;
  in.reset(window_bits);
  std::string tail = wire + std::string("\x00\x00\xff\xff", 4);
  std::string out;
  std::vector<unsigned char> buffer(kFrameBytes);
  zlib::z_params zs;
  zs.next_in = tail.data();
  zs.avail_in = tail.size();
  while (zs.avail_in > 0) {
    zs.next_out = buffer.data();
    zs.avail_out = buffer.size();
    zs.total_out = 0;
    boost::system::error_code ec;
    in.write(zs, zlib::Flush::sync, ec);
    out.append(reinterpret_cast<const char*>(buffer.data()), zs.total_out);
    if (ec && ec != zlib::error::need_buffers) break;
    if (zs.total_out == 0 && zs.avail_in > 0 && ec) break;
  }
  return out;
}

std::string reply(const lmc::Json& columns, lmc::Json data) {
  lmc::Json response = lmc::Json::object();
  response["success"] = true;
  response["rowcount"] = data.size();
  response["columns"] = columns;
  response["data"] = std::move(data);
  lmc::Json r = lmc::Json::object();
  r["id"] = 1;
  r["response"] = std::move(response);
  return lmc::encode_wire(r);
}

// The large-result benchmark's rows: integer, float, bounded text, boolean.
std::string series_reply(long rows) {
  lmc::Json data = lmc::Json::array();
  for (long i = 1; i <= rows; ++i) {
    data.push_back(lmc::Json::array({i, static_cast<double>(i) * 0.1, "customer " + std::to_string(i), i % 2 == 0}));
  }
  return reply(lmc::Json::array({"id", "amount", "name", "active"}), std::move(data));
}

// A table as a business keeps it: values that repeat less, money as floats, names, places,
// dates as text, some nulls; a fixed pseudo-random sequence, so every run sees the same bytes.
lmc::Json mixed_rows(long rows, std::uint64_t seed) {
  static const char* const first[] = {"Anna", "Jonas", "Marta", "Pieter", "Sofia", "Lukas", "Ines", "Tomas", "Eva",
                                      "Milan", "Clara", "Oskar", "Leni", "Hugo", "Rosa", "Felix"};
  static const char* const last[] = {"Berger", "M\xC3\xBCller", "Novak", "Jansen", "Rossi", "Dubois", "Kowalski",
                                     "Lindqvist", "Horvat", "Silva", "Weber", "Costa", "Nagy", "Moreau"};
  static const char* const city[] = {"Graz", "Z\xC3\xBCrich", "Lyon", "Gdansk", "Porto", "Utrecht", "Brno", "Malm\xC3\xB6",
                                     "Bologna", "Tartu"};
  std::uint64_t x = seed;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  lmc::Json data = lmc::Json::array();
  for (long i = 1; i <= rows; ++i) {
    const std::uint64_t r = next();
    char date[32];
    std::snprintf(date, sizeof date, "20%02u-%02u-%02u %02u:%02u:%02u", unsigned(18 + r % 8), unsigned(1 + (r >> 8) % 12),
                  unsigned(1 + (r >> 12) % 28), unsigned((r >> 20) % 24), unsigned((r >> 28) % 60), unsigned((r >> 36) % 60));
    const double amount = static_cast<double>(next() % 10000000) / 100.0;
    lmc::Json note = (r >> 44) % 4 == 0 ? lmc::Json() : lmc::Json("order " + std::to_string(next() % 1000000));
    data.push_back(lmc::Json::array({100000 + i * 7 + static_cast<long>(r % 5), amount,
                                     std::string(first[r % 16]) + " " + last[(r >> 4) % 14], city[(r >> 16) % 10],
                                     std::string(date), (r >> 40) % 3 == 0, std::move(note),
                                     static_cast<double>(next() % 1000) / 7.0}));
  }
  return data;
}

const lmc::Json& mixed_columns() {
  static const lmc::Json c = lmc::Json::array({"id", "amount", "customer", "city", "ordered_at", "paid", "note", "ratio"});
  return c;
}

struct Figures {
  double ratio = 0;      // compressed / raw
  double cpu_s = 0;      // per message set
  double mb_per_s = 0;   // raw bytes deflated per CPU second
};

Figures measure(const Setting& s, const std::vector<std::string>& messages, bool check) {
  std::size_t raw = 0;
  for (const auto& m : messages) raw += m.size();
  std::vector<double> times;
  std::size_t out = 0;
  for (int run = 0; run < 5; ++run) {
    Deflater d(s);
    out = 0;
    const double t0 = thread_cpu_seconds();
    for (const auto& m : messages) out += d.message(m);
    times.push_back(thread_cpu_seconds() - t0);
  }
  if (check) {
    Deflater d(s);
    std::string wire;
    d.message(messages.front(), &wire);
    if (inflate(wire, s.window_bits) != messages.front()) {
      std::fprintf(stderr, "bench_deflate_settings: the deflated form did not inflate back\n");
      std::exit(1);
    }
  }
  const double t = lmc::bench::median(times);
  return {static_cast<double>(out) / static_cast<double>(raw), t, static_cast<double>(raw) / 1e6 / t};
}

void row(const char* label, const Setting& s, const std::vector<std::string>& large_a,
         const std::vector<std::string>& large_b, const std::vector<std::string>& small) {
  const Figures a = measure(s, large_a, true);
  const Figures b = measure(s, large_b, true);
  const Figures c = measure(s, small, false);
  std::printf("%-26s %2d %2d %2d %-3s | %6.3f %7.3f %6.0f | %6.3f %7.3f %6.0f | %6.3f %7.3f\n", label, s.level,
              s.window_bits, s.mem_level, s.context_takeover ? "yes" : "no", a.ratio, a.cpu_s, a.mb_per_s, b.ratio,
              b.cpu_s, b.mb_per_s, c.ratio, c.cpu_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 100000L;
  const std::vector<std::string> series = {series_reply(rows)};
  const std::vector<std::string> mixed = {reply(mixed_columns(), mixed_rows(rows, 0x9E3779B97F4A7C15ULL))};
  // Small replies, as a session of short queries brings them: a ping's reply and results of 1 to
  // 20 rows, in turn.
  std::vector<std::string> small;
  for (int i = 0; i < 2000; ++i) {
    if (i % 4 == 0) {
      small.push_back(R"({"id": )" + std::to_string(i) + R"(, "response": {"success": true, "message": "pong"}})");
    } else {
      small.push_back(reply(mixed_columns(), mixed_rows(1 + i % 20, 1000 + static_cast<std::uint64_t>(i))));
    }
  }
  std::size_t small_bytes = 0;
  for (const auto& m : small) small_bytes += m.size();

  std::printf("deflate settings of the cloud link; %u cores (nproc), load %s\n", std::thread::hardware_concurrency(),
              lmc::bench::load_average().c_str());
  std::printf("A: %ld rows (integer, float, text, boolean), %.1f MB; B: %ld rows of a mixed table, %.1f MB; "
              "C: %zu small replies, %.2f MB\n",
              rows, static_cast<double>(series[0].size()) / 1e6, rows, static_cast<double>(mixed[0].size()) / 1e6,
              small.size(), static_cast<double>(small_bytes) / 1e6);
  std::printf("ratio: compressed/raw; cpu: seconds to deflate, median of 5; MB/s: raw bytes per CPU second\n\n");
  std::printf("%-26s %2s %2s %2s %-3s | %6s %7s %6s | %6s %7s %6s | %6s %7s\n", "", "lv", "wb", "ml", "ctx", "A rat",
              "A cpu", "A MB/s", "B rat", "B cpu", "B MB/s", "C rat", "C cpu");
  row("library default", Setting{8, 15, 4, true}, series, mixed, small);
  for (int level : {1, 2, 3, 4, 5, 6, 9}) row("level", Setting{level, 15, 8, true}, series, mixed, small);
  for (int mem : {1, 4, 6, 9}) row("memory level (level 1)", Setting{1, 15, mem, true}, series, mixed, small);
  for (int mem : {4, 9}) row("memory level (level 6)", Setting{6, 15, mem, true}, series, mixed, small);
  for (int wb : {9, 10, 12, 13}) row("window bits (level 1)", Setting{1, wb, 8, true}, series, mixed, small);
  row("no context takeover", Setting{1, 15, 8, false}, series, mixed, small);
  row("no context takeover", Setting{6, 15, 8, false}, series, mixed, small);

  // Where compressing a small reply stops paying: its size on the wire, alone (a fresh
  // deflater) and in a session that has seen replies before (context taken over).
  std::printf("\nsmall replies at level 1, window 15, memory level 8: bytes raw -> deflated, fresh / in session\n");
  Deflater session(Setting{1, 15, 8, true});
  for (int i = 0; i < 50; ++i) session.message(small[static_cast<std::size_t>(i)]);
  for (long rows_in : {0L, 1L, 2L, 5L, 10L, 20L, 50L}) {
    const std::string m = rows_in == 0 ? std::string(R"({"id": 7, "response": {"success": true, "message": "pong"}})")
                                       : reply(mixed_columns(), mixed_rows(rows_in, 77));
    Deflater fresh(Setting{1, 15, 8, true});
    std::printf("  %3ld rows: %6zu -> %6zu / %6zu\n", rows_in, m.size(), fresh.message(m), session.message(m));
  }
  return 0;
}
