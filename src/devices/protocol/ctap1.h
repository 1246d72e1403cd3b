// CTAP1 (U2F raw message) client over a CTAP HID device: one APDU per CTAPHID_MSG.
//
//   devices::Ctap1 u2f(device);
//   std::string data = u2f.send_apdu(0x00, 0x02, 0x08, 0x00, body);   // ApduError unless 9000
//
// The request goes out in extended-length form: CLA INS P1 P2, 00, the two-byte
// big-endian data length, the data, Le 00 00. The answer is the response data followed
// by the two-byte status word.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "devices/protocol/extensions.h"

namespace talvenor::devices {

class CtapDevice;

// Longest data field the extended form carries.
inline constexpr std::size_t MAX_EXTENDED_APDU_DATA = 0xFFFF;

// The authenticator answered a status word other than 0x9000.
class ApduError : public std::runtime_error {
 public:
  ApduError(std::uint16_t sw, std::string data = {});
  std::uint16_t sw() const noexcept { return sw_; }
  // Response data that came with the status word.
  const std::string& data() const noexcept { return data_; }

 private:
  std::uint16_t sw_;
  std::string data_;
};

// An answer too short to hold a status word.
class Ctap1ResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The extended-length request; std::length_error for data over 65535 bytes.
std::string encode_extended_apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                 std::string_view data);

struct ApduResponse {
  std::string data;
  std::uint16_t sw = 0;
  friend bool operator==(const ApduResponse&, const ApduResponse&) = default;
};
// The answer as data and status word; Ctap1ResponseError under two bytes.
ApduResponse split_apdu_response(std::string_view answer);
// The data of a SW_SUCCESS answer; ApduError for any other status word.
std::string check_apdu_response(std::string_view answer);

// The CTAP1 client of one device. The device must outlive it.
class Ctap1 {
 public:
  explicit Ctap1(CtapDevice& device) : device_(device) {}
  // One exchange. Errors of the device's transport pass unchanged.
  std::string send_apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                        std::string_view data = {});
  CtapDevice& device() noexcept { return device_; }

 private:
  CtapDevice& device_;
};

}  // namespace talvenor::devices
