#pragma once

// Firmware push to the maker's badges: the push error, progress records and
// callbacks, the timed firmware-update exchange over CTAPHID, and the DFU
// package reader.
//
//   auto pkg = devices::extract_dfu_package("/path/release.zip");
//   std::string answer = devices::send_fw(device, commands::FwUpdateSubCommand::STATUS, {}, 2.0);
//
// An exchange runs the device call on the calling thread with the call's
// deadline set to the timeout; nothing is sent once it has passed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "devices/commands.h"

namespace talvenor::devices {

class CtapDevice;

inline constexpr std::size_t CHUNK_SIZE_USB = 4096;
inline constexpr std::size_t CHUNK_SIZE_BLE = 512;
inline constexpr double WRITE_TIMEOUT = 15.0;
inline constexpr double ERASE_TIMEOUT = 60.0;
// First two bytes of the development and production bootloader signing keys.
inline constexpr std::string_view BL_PK_DEV{"\xD7\x5E", 2};
inline constexpr std::string_view BL_PK_PROD{"\x9A\x31", 2};
inline constexpr int MIN_BL_VERSION_SPI_DFU = 7;
inline constexpr std::size_t TUNNEL_FW_CHUNK_SIZE = 512;

// The error of the whole firmware push; its text is the message alone.
class FwPushError : public std::runtime_error {
 public:
  explicit FwPushError(const std::string& message,
                       std::optional<commands::FwUpdateStatus> status = std::nullopt,
                       std::optional<commands::FwUpdateState> state = std::nullopt)
      : std::runtime_error(message), status(status), state(state) {}

  std::optional<commands::FwUpdateStatus> status;
  std::optional<commands::FwUpdateState> state;
};

// A firmware-update exchange that got no answer before its deadline.
class FwPushTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer whose byte-string header is cut off.
class FwAnswerMalformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A DFU package that cannot be read: archive, member or manifest fault.
class DfuPackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PushProgress {
  std::string phase;  // "erase" or "write"
  std::int64_t bytes_sent = 0;
  std::int64_t total_bytes = 0;
  double elapsed = 0.0;  // seconds since the phase began
  std::int64_t chunk_size = 0;

  double percent() const;
  double speed_kbps() const;  // KiB per second
  double eta_seconds() const;
};

using ProgressCallback = std::function<void(const PushProgress&)>;
// (level word: "info", "warning" or "error"; message)
using LogCallback = std::function<void(const std::string&, const std::string&)>;

// One vendor command exchange: sends cmd, subcmd, payload in a CTAPHID CBOR
// message and returns the firmware's answer out of the CBOR byte string.
// Throws FwPushTimeout at the deadline, FwPushError for an empty answer or a
// CTAP status other than 0, FwAnswerMalformed for a cut-off length header;
// the device's own errors pass unchanged.
std::string send_cbor(CtapDevice& device, std::uint8_t cmd, std::uint8_t subcmd,
                      std::string_view payload = {}, double timeout = 10.0);
// send_cbor with the FW_UPDATE command byte.
std::string send_fw(CtapDevice& device, commands::FwUpdateSubCommand subcmd,
                    std::string_view payload = {}, double timeout = 10.0);
// The answer decoding of send_cbor, alone.
std::string decode_fw_answer(std::string_view answer);

struct DfuPackage {
  std::string init_pkt;
  std::string fw_bin;
  std::optional<std::string> version;  // "major.minor.patch"
};

// The largest archive member the reader takes, manifest included.
inline constexpr std::size_t DFU_MEMBER_LIMIT = 16u * 1024 * 1024;

// Reads a DFU zip package. Throws FwPushError when the manifest names neither
// an application nor a softdevice_bootloader entry, DfuPackageError for any
// other fault.
DfuPackage extract_dfu_package(const std::string& path);
// The same over an archive held in memory (the bytes must outlive the call).
DfuPackage extract_dfu_package_bytes(std::string_view archive_bytes);

// The firmware version in an init packet: the varint after its first 0x50
// byte that has a successor, as "major.minor.patch"; nullopt when none or 0.
// Internal to the package reader (exposed for tests and the fuzzer).
std::optional<std::string> parse_dfu_version(std::string_view init_pkt);

}  // namespace talvenor::devices
