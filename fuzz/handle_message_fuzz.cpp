// Feeds arbitrary bytes through the request dispatcher, as a text and as a binary message, and
// checks what every reply must be: pure ASCII, one JSON object with `id` and `response`. The
// database echoes every call into its answer, so request values make their way into replies and
// through the encoder. The seeds are the dispatcher's case files (scripts/fuzz extracts them).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/log.h"
#include "wire/decoder.h"
#include "cloud_link/request_dispatcher.h"
#include "support/recording_database.h"
#include "wire/encoder.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& reply) {
  std::fprintf(stderr, "invariant broken: %s\nreply: %s\n", what, reply.c_str());
  std::abort();
}

void check_reply(const std::optional<std::string>& reply) {
  if (!reply) return;
  for (unsigned char c : *reply) {
    if (c < 0x20 || c > 0x7E) broken("reply is not printable ASCII", *reply);
  }
  // Escapes are named ones or \u with four lower-case hex digits.
  const std::string& r = *reply;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] != '\\') continue;
    if (++i == r.size()) broken("reply ends in a backslash", r);
    if (r[i] != 'u') continue;
    for (std::size_t k = 1; k <= 4; ++k) {
      const char h = i + k < r.size() ? r[i + k] : '\0';
      if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'))) broken("escape is not \\u and four lower-case hex digits", r);
    }
  }
  lmc::Json parsed;
  try {
    parsed = lmc::parse_json(*reply);
  } catch (const std::exception& e) {
    broken(e.what(), *reply);
  }
  if (!parsed.is_object() || parsed.size() != 2 || !parsed.contains("id") || !parsed.contains("response")) {
    broken("reply is not {id, response}", *reply);
  }
  if (parsed.begin().key() != "id") broken("id is not the first member", *reply);
  const lmc::Json& response = parsed["response"];
  if (!response.is_object() || !response.contains("success") || !response["success"].is_boolean()) {
    broken("response has no boolean success", *reply);
  }
  // The encoder's form is canonical: reading and writing it again changes nothing.
  if (lmc::encode_wire(parsed) != *reply) broken("reply does not re-encode to itself", *reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lmc::logger().set_level(spdlog::level::off);  // the dispatcher logs every error; keep the run quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lmc::test::RecordingDatabase database(lmc::test::RecordingDatabase::Echo::call);  // one per input: it keeps every call
  lmc::RequestDispatcher dispatcher(database);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto kind : {lmc::MessageKind::text, lmc::MessageKind::binary}) {
    lmc::Dispatch d = dispatcher.dispatch(bytes, kind);
    if (d.reply && d.work) std::abort();
    std::optional<std::string> reply = d.reply;
    if (d.work) {
      auto done = d.work();
      reply = done ? std::optional<std::string>(done->str()) : std::nullopt;
    }
    check_reply(reply);
  }
  return 0;
}
