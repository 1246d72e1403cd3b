// The advertisement stream packet: byte 117, a count, then 13-byte summaries.
#include <algorithm>

#include "tools/test_adv_stream.h"

namespace talvenor::tools::adv_stream {

std::string addr_text(std::string_view six) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(17);
  for (std::size_t k = 0; k < 6; ++k) {
    const auto b = static_cast<std::uint8_t>(six[5 - k]);
    if (k) out.push_back(':');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<StreamPacket> parse_stream_packet(std::string_view buf) {
  if (buf.size() < 2 || static_cast<std::uint8_t>(buf[0]) != ADV_STREAM_DATA) return std::nullopt;
  StreamPacket packet;
  packet.count = static_cast<std::uint8_t>(buf[1]);
  packet.summaries.reserve(std::min<std::size_t>(packet.count, (buf.size() - 2) / SUMMARY_SIZE));
  for (int i = 0; i < packet.count; ++i) {
    const std::size_t offset = 2 + SUMMARY_SIZE * static_cast<std::size_t>(i);
    if (offset + SUMMARY_SIZE > buf.size()) break;
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(buf[offset + k]); };
    StreamSummary& s = packet.summaries.emplace_back();
    s.addr = addr_text(buf.substr(offset, 6));
    s.addr_type = at(6);
    s.adv_type_bits = at(7);
    s.rssi = at(8) >= 128 ? at(8) - 256 : at(8);
    s.ch_index = at(9);
    s.ts_delta_ms = static_cast<std::uint32_t>(at(10)) | static_cast<std::uint32_t>(at(11)) << 8 |
                    static_cast<std::uint32_t>(at(12)) << 16;
  }
  return packet;
}

}  // namespace talvenor::tools::adv_stream
