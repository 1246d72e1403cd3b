#include "devices/protocol/ctap1.h"

#include <cstdio>
#include <utility>

#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/fido_hid.h"

namespace talvenor::devices {

namespace {

std::string apdu_error_text(std::uint16_t sw, std::size_t data_len) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "APDU error: 0x%04X %zu bytes of data", static_cast<unsigned>(sw), data_len);
  return buf;
}

}  // namespace

ApduError::ApduError(std::uint16_t sw, std::string data)
    : std::runtime_error(apdu_error_text(sw, data.size())), sw_(sw), data_(std::move(data)) {}

std::string encode_extended_apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                 std::string_view data) {
  if (data.size() > MAX_EXTENDED_APDU_DATA) throw std::length_error("APDU data too long for extended length");
  std::string out;
  out.reserve(data.size() + 9);
  out.push_back(static_cast<char>(cla));
  out.push_back(static_cast<char>(ins));
  out.push_back(static_cast<char>(p1));
  out.push_back(static_cast<char>(p2));
  out.push_back('\0');
  out.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(data.size() & 0xFF));
  out.append(data);
  out.append(2, '\0');
  return out;
}

ApduResponse split_apdu_response(std::string_view answer) {
  if (answer.size() < 2) throw Ctap1ResponseError("APDU response too short: " + std::to_string(answer.size()) + " bytes");
  const std::size_t n = answer.size() - 2;
  const auto hi = static_cast<std::uint8_t>(answer[n]);
  const auto lo = static_cast<std::uint8_t>(answer[n + 1]);
  return {std::string(answer.substr(0, n)), static_cast<std::uint16_t>((hi << 8) | lo)};
}

std::string check_apdu_response(std::string_view answer) {
  ApduResponse r = split_apdu_response(answer);
  if (r.sw != SW_SUCCESS) throw ApduError(r.sw, std::move(r.data));
  return std::move(r.data);
}

std::string Ctap1::send_apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                             std::string_view data) {
  const std::string request = encode_extended_apdu(cla, ins, p1, p2, data);
  return check_apdu_response(device_.call(fido_hid::CTAPHID::MSG, request));
}

}  // namespace talvenor::devices
