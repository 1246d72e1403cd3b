// Fuzz target: any bytes as the card's answer to GET DATA 5FC105, judged by
// classify_cert_answer and carried through the probe over the fake smart-card
// layer. A verdict keeps its rules, the probe agrees with it on every answer
// that fits the receive buffer and refuses a longer one as a failed transmit,
// and nothing reads past the answer's end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock_fake.h"
#include "logon/line_log.h"
#include "logon/cp_card_cache_heal.h"
#include "platform/smartcard_fake.h"

namespace heal = talvenor::logon::cp_card_cache_heal;
namespace sc = talvenor::platform::smartcard;

// The fuzz target links the module without the log facility.
void talvenor::logon::write_log_line(std::string_view, int, bool, std::string_view,
                                     std::span<const talvenor::core::pytext::PyValue>) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> resp(data, size);
  const std::optional<bool> verdict = heal::classify_cert_answer(resp);
  if (size < 2 && verdict) std::abort();
  if (verdict == true && (size < 11 || data[0] != 0x53)) std::abort();

  // One service for the whole run; each input is the card's next GET DATA answer.
  static std::vector<std::uint8_t> answer;
  static sc::FakeSmartCard* api = [] {
    auto* f = new sc::FakeSmartCard;  // lives for the whole run
    f->add_reader("Talvenor Cofferon Fuzz 00 00");
    f->insert_card("Talvenor Cofferon Fuzz 00 00", {0x3B, 0x00}, [](std::span<const std::uint8_t> cmd) {
      if (cmd.size() > 1 && cmd[1] == 0xA4) return std::vector<std::uint8_t>{0x90, 0x00};
      return answer;
    });
    return f;
  }();
  answer.assign(data, data + size);
  static talvenor::core::FakeClock clock;
  static talvenor::core::FakeSleeper sleeper(clock);
  const heal::Presence p = heal::raw_certificate_present(0.5, *api, clock, sleeper);
  if (size > heal::RECEIVE_MAX_BYTES) {
    // Too long for the receive buffer: a failed transmit, never a verdict.
    if (p.first || p.second != "SCardTransmit " + sc::status_text(heal::SCARD_E_INSUFFICIENT_BUFFER)) std::abort();
  } else {
    if (p.first != verdict) std::abort();
    if (p.second.rfind("GET DATA 5FC105 ", 0) != 0) std::abort();
  }
  if (api->open_cards() != 0 || api->open_transactions() != 0 || api->open_contexts() != 0) std::abort();
  return 0;
}
