// Any bytes as a card's answer: answer buffer, first-item decode, PIV record.
// Each ends in the record or the decoder's or parser's failure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "monitors/pcsc_cards.h"

namespace pc = talvenor::monitors::pcsc_cards;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const pc::Answer answer = pc::split_answer(std::span<const std::uint8_t>(data, size));
    const auto bytes = pc::answer_buffer(answer);
    const talvenor::core::cbor::Value info = pc::decode_first_item(bytes);
    const auto record = pc::piv_info_record(info, "R");
    (void)record.dump();
  } catch (const pc::ExchangeError&) {
  } catch (const talvenor::core::cbor::DecodeError&) {
  } catch (const pc::PivParseError&) {
  }
  return 0;
}
