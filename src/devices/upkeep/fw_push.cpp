#include "devices/upkeep/fw_push.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/pytext.h"
#include "devices/protocol/ctap2_client.h"
#include "platform/hid.h"

namespace talvenor::devices {

double PushProgress::percent() const {
  if (total_bytes == 0) return 0.0;
  return static_cast<double>(bytes_sent) / static_cast<double>(total_bytes) * 100.0;
}

double PushProgress::speed_kbps() const {
  if (!(elapsed > 0.0)) return 0.0;
  return static_cast<double>(bytes_sent) / 1024.0 / elapsed;
}

double PushProgress::eta_seconds() const {
  if (bytes_sent <= 0 || !(elapsed > 0.0)) return 0.0;
  return static_cast<double>(total_bytes - bytes_sent) / (static_cast<double>(bytes_sent) / elapsed);
}

namespace {

// Two upper-case hex digits.
std::string hex_byte(std::uint8_t b) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", b);
  return hex;
}

std::string timeout_text(double timeout, std::uint8_t subcmd) {
  return "Timeout (" + core::pytext::repr_float(timeout) + "s) waiting for subcmd 0x" + hex_byte(subcmd);
}

}  // namespace

std::string decode_fw_answer(std::string_view answer) {
  if (answer.empty()) throw FwPushError("Empty response");
  const auto status = static_cast<std::uint8_t>(answer[0]);
  if (status != 0x00) throw FwPushError("CTAP error 0x" + hex_byte(status));
  if (answer.size() == 1) return {};
  const std::string_view data = answer.substr(1);
  const auto h = static_cast<std::uint8_t>(data[0]);
  std::size_t offset = 0;
  std::size_t length = 0;
  if (h >= 0x40 && h <= 0x57) {
    offset = 1;
    length = h - 0x40u;
  } else if (h == 0x58) {
    if (data.size() < 2) throw FwAnswerMalformed("byte string header 0x58 without its length byte");
    offset = 2;
    length = static_cast<std::uint8_t>(data[1]);
  } else if (h == 0x59) {
    if (data.size() < 3) throw FwAnswerMalformed("byte string header 0x59 without its two length bytes");
    offset = 3;
    length = (std::size_t{static_cast<std::uint8_t>(data[1])} << 8) | static_cast<std::uint8_t>(data[2]);
  } else {
    return std::string(data);
  }
  // A length beyond the answer keeps the bytes that are there.
  return std::string(data.substr(offset, length));
}

std::string send_cbor(CtapDevice& device, std::uint8_t cmd, std::uint8_t subcmd, std::string_view payload,
                      double timeout) {
  std::string request;
  request.reserve(2 + payload.size());
  request.push_back(static_cast<char>(cmd));
  request.push_back(static_cast<char>(subcmd));
  request.append(payload);

  // The call runs here, bounded by the deadline; nothing is sent once it has passed.
  const auto now = std::chrono::steady_clock::now();
  if (!(timeout > 0.0)) throw FwPushTimeout(timeout_text(timeout, subcmd));
  CallLimits limits;
  // Clamp absurd limits so the time point cannot overflow.
  const double bounded = std::min(timeout, 1e9);
  limits.deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(bounded));
  std::string answer;
  try {
    answer = device.call(CTAPHID_CBOR, request, nullptr, {}, limits);
  } catch (const platform::TimeoutError&) {
    throw FwPushTimeout(timeout_text(timeout, subcmd));
  }
  return decode_fw_answer(answer);
}

std::string send_fw(CtapDevice& device, commands::FwUpdateSubCommand subcmd, std::string_view payload,
                    double timeout) {
  return send_cbor(device, commands::value(commands::TalvenorCommand::FW_UPDATE), commands::value(subcmd), payload,
                   timeout);
}

}  // namespace talvenor::devices
