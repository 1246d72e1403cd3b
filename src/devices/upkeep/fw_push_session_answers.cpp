// Decoding of the firmware-update answers the push sessions read.

#include <cstdint>
#include <string_view>

#include "devices/upkeep/fw_push_session.h"

namespace talvenor::devices {

namespace {

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint32_t u32le(std::string_view s, std::size_t at) {
  return std::uint32_t{byte_at(s, at)} | (std::uint32_t{byte_at(s, at + 1)} << 8) |
         (std::uint32_t{byte_at(s, at + 2)} << 16) | (std::uint32_t{byte_at(s, at + 3)} << 24);
}

constexpr std::size_t STATUS_HASH_OFFSET = 10;
constexpr std::size_t STATUS_HASH_SIZE = 32;
constexpr std::size_t WRITE_DIGEST_MIN_ANSWER = 11;

}  // namespace

FwPushStatus decode_fw_status(std::string_view a) {
  using commands::FwUpdateState;
  using commands::FwUpdateStatus;
  FwPushStatus st;
  st.status = a.empty() ? FwUpdateStatus::ERROR : commands::from_int<FwUpdateStatus>(byte_at(a, 0));
  st.state = a.size() < 2 ? FwUpdateState::ERROR : commands::from_int<FwUpdateState>(byte_at(a, 1));
  if (a.size() >= 6) st.bytes_received = u32le(a, 2);
  if (a.size() >= 10) st.total_size = u32le(a, 6);
  if (a.size() >= STATUS_HASH_OFFSET + STATUS_HASH_SIZE)
    st.received_hash = std::string(a.substr(STATUS_HASH_OFFSET, STATUS_HASH_SIZE));
  return st;
}

TunnelWriteAnswer parse_tunnel_write_answer(std::string_view a) {
  TunnelWriteAnswer out;
  if (a.empty()) return out;
  out.status = byte_at(a, 0);
  if (a.size() >= 5) out.dev_br = u32le(a, 1);
  if (out.status == commands::value(commands::FwUpdateStatus::RETRY_AFTER) && a.size() >= 7)
    out.retry_ms = static_cast<std::uint16_t>(byte_at(a, 5) | (byte_at(a, 6) << 8));
  return out;
}

std::optional<std::string_view> write_digest_prefix(std::string_view answer) {
  if (answer.size() < WRITE_DIGEST_MIN_ANSWER) return std::nullopt;
  return answer.substr(5, 4);
}

}  // namespace talvenor::devices
