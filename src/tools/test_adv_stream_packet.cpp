// The advertisement stream packet: byte 117, a count, then 13-byte summaries.
#include <algorithm>
#include <cstring>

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

std::string StreamSummary::addr() const { return addr_text(std::string_view(addr_le.data(), addr_le.size())); }

std::optional<StreamPacket> parse_stream_packet(std::string_view buf) {
  if (buf.size() < 2 || static_cast<std::uint8_t>(buf[0]) != ADV_STREAM_DATA) return std::nullopt;
  StreamPacket packet;
  packet.count = static_cast<std::uint8_t>(buf[1]);
  const std::size_t whole = std::min<std::size_t>(packet.count, (buf.size() - 2) / SUMMARY_SIZE);
  packet.summaries.resize(whole);
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data()) + 2;
  for (std::size_t i = 0; i < whole; ++i, p += SUMMARY_SIZE) {
    StreamSummary& s = packet.summaries[i];
    std::memcpy(s.addr_le.data(), p, 6);
    s.addr_type = p[6];
    s.adv_type_bits = p[7];
    s.rssi = p[8] >= 128 ? p[8] - 256 : p[8];
    s.ch_index = p[9];
    s.ts_delta_ms = static_cast<std::uint32_t>(p[10]) | static_cast<std::uint32_t>(p[11]) << 8 |
                    static_cast<std::uint32_t>(p[12]) << 16;
  }
  return packet;
}

}  // namespace talvenor::tools::adv_stream
