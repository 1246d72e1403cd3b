// libFuzzer target: ring replies and advertising data of any bytes parse without
// crashing or reading past the input, and what they give is consistent with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/pytext.h"
#include "devices/protocol/read_ble_adv.h"

using namespace talvenor::devices;

namespace {

// An empty result is a legal outcome for bad input, so the checks below apply to accepted replies.
void check_ring(std::string_view payload) {
  const auto reply = parse_adv_ring_response(payload);
  if (!reply) return;
  if (const auto* batch = std::get_if<AdvRingBatch>(&*reply)) {
    if (batch->entries_ret != static_cast<int>(batch->summaries.size())) std::abort();
    // Kept and dropped summaries together are the announced count, which has to fit in the reply.
    // The bound is loose: 63 bytes allow 4 + 63 / 13 = 8, while 56 bytes after the 7-byte header
    // hold 4.
    if (batch->entries_ret + batch->invalid_dropped > 4 + static_cast<int>(payload.size()) / 13) std::abort();
    for (const AdvRingSummary& s : batch->summaries) {
      // A summary with a non-negative rssi or an address type above 3 counts as invalid and must
      // not get here. The text sizes are six hex pairs with five colons (17) and 13 bytes as hex
      // (26).
      if (s.rssi >= 0 || s.addr_type > 3 || s.addr.size() != 17 || s.summary_hex.size() != 26) std::abort();
    }
  } else {
    const auto& p = std::get<AdvRingPayload>(*reply);
    // The returned length is what the reply claims; a cut reply may hold fewer bytes but never
    // more.
    if (p.payload_bytes.size() > static_cast<std::size_t>(p.payload_len_ret)) std::abort();
    // The payload must be a contiguous piece of the input. An empty one is found at position 0 and
    // passes.
    if (payload.find(p.payload_bytes) == std::string_view::npos) std::abort();
  }
  (void)to_json(*reply).dump();
}

void check_ad(std::string_view data, std::optional<std::string_view> mac) {
  const auto parsed = parse_ad_structures(data, mac);
  if (data.empty() != !parsed) std::abort();
  if (!parsed) return;
  // A structure takes at least a length byte and a type byte, so n input bytes give at most n / 2
  // records.
  if (parsed->raw_ads.size() > data.size() / 2 + 1) std::abort();
  if (parsed->tx_power && (*parsed->tx_power < -128 || *parsed->tx_power > 127)) std::abort();
  // Names are valid UTF-8 (the address text given by the caller is copied as it is).
  for (const auto* text : {&parsed->name, &parsed->short_name}) {
    if (*text && !talvenor::core::pytext::is_valid_utf8(**text)) std::abort();
  }
  (void)to_json(parsed).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void check_slot(const ConnSlot& slot) {
  if (!slot.connected) return;
  if (slot.mac_address.size() != 17 || slot.rssi < -128 || slot.rssi > 127 || !slot.identity) std::abort();
  if (!talvenor::core::pytext::is_valid_utf8(slot.name)) std::abort();
  // A text name fits in 14 bytes, but a badge binary name is replaced by "XQ_" and twelve hex
  // digits, 15 characters, so the limit has to lie above 14.
  if (slot.name.size() > 2 * CONN_SLOT_NAME_MAX + 1) std::abort();
  if (slot.identity->mac_address_natural != slot.mac_address) std::abort();
  if (slot.identity->device_id && slot.identity->device_id->size() != 12) std::abort();
}

void check_conn_info(std::string_view payload) {
  const auto info = parse_bridge_conn_info(payload);
  if ((payload.size() >= BRIDGE_CONN_INFO_MIN_PAYLOAD) != info.has_value()) std::abort();
  if (info) {
    check_slot(info->primary);
    check_slot(info->secondary);
  }
  // The same bytes also go in as a bare slot, which reaches the slot decoder with lengths other
  // than 30.
  check_slot(decode_conn_slot(payload));
  (void)to_json(info).dump();
}

}  // namespace

// Byte 0 chooses the parser and splits off an address text; the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      check_ring(rest);
      check_ring(recv_payload_from_response(rest));
      break;
    case 1:
      check_ad(rest, std::nullopt);
      break;
    case 3:
      check_conn_info(rest);
      break;
    default: {
      // The upper bits of byte 0 give an address length of 0 to 23, capped at what is left. Byte
      // 70 comes here because 70 % 4 is 2, and 70 / 4 = 17 is the length of a colon-separated
      // address.
      const std::size_t mac_len = (data[0] / 4) % 24 < rest.size() ? (data[0] / 4) % 24 : rest.size();
      check_ad(rest.substr(mac_len), rest.substr(0, mac_len));
      break;
    }
  }
  return 0;
}
