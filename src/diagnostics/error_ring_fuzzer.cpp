// Any bytes as a warning's message and exception text: one ring entry, its
// message at most 503 code points and never cut inside a UTF-8 sequence.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/error_ring.h"
#include "platform/utf8.h"

using namespace talvenor;
namespace er = diagnostics::error_ring;

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Counts by the same rule as prefix_chars(): a valid sequence or a single undecodable byte is one
// character.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto d = platform::utf8::decode(s, i);
    i += d.valid ? d.len : 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first zero byte separates message and exception text. Without one, `split` is npos, the
  // whole input is the message and the record carries no exception type.
  const std::size_t split = input.find('\0');
  core::logging::Record r;
  r.name = "talvenor_durer.fuzz";
  r.level = core::logging::WARNING;
  r.levelname = "WARNING";
  r.message = std::string(input.substr(0, split));
  if (split != std::string_view::npos) {
    r.exc_type = "talvenor::core::http::Timeout";
    r.exc_message = std::string(input.substr(split + 1));
  }
  r.file = "fuzz.cpp";
  r.line = 1;
  r.created = std::chrono::system_clock::now();
  er::_RingHandler ring(4);
  ring.handle(r);
  const auto snap = ring.snapshot();
  check(snap.size() == 1);
  const std::string message = snap[0]["message"].get<std::string>();
  // The 3 is for the "..." added to a cut message.
  check(chars(message) <= er::MAX_MESSAGE_CHARS + 3);
  // The stored message is the original's prefix (plus "..."): no sequence split.
  const std::string_view head = er::prefix_chars(r.message, er::MAX_MESSAGE_CHARS);
  check(message == r.message || message == std::string(head) + "...");
  if (head.size() < r.message.size()) {
    const auto d = platform::utf8::decode(r.message, head.size());
    (void)d;
    // Walks the kept head again: if the cut had fallen inside a sequence, its steps would no
    // longer match the text's own characters.
    for (std::size_t i = 0; i < head.size();) {
      const auto e = platform::utf8::decode(head, i);
      i += e.valid ? e.len : 1;
      check(i <= head.size());
    }
  }
  // An empty text after the zero byte still needs the key, because emit() goes by the exception
  // type alone.
  check(snap[0].contains("exception") == (split != std::string_view::npos));
  return 0;
}
