#pragma once

// Firmware push to the maker's badges: the push error, progress records and
// callbacks, the timed firmware-update exchange over CTAPHID, the DFU
// package reader, and finding and checking the device to push to.
//
//   auto pkg = devices::extract_dfu_package("/path/release.zip");
//   std::string answer = devices::send_fw(device, commands::FwUpdateSubCommand::STATUS, {}, 2.0);
//
// An exchange runs the device call on the calling thread with the call's
// deadline set to the timeout; nothing is sent once it has passed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "devices/protocol/commands.h"
#include "devices/protocol/fido_hid.h"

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

// ---------------------------------------------------------------- discovery

// Vendor CTAPHID command asking for the firmware version, and the answer
// entry that holds it (major, minor, patch bytes).
inline constexpr std::uint8_t CTAPHID_GET_INFO = 0xC2;
inline constexpr std::uint8_t GDI_TAG_FW_VERSION = 5;

struct DeviceInfo;

// Where discovery looks for devices and how it waits between probes.
struct FwPushDiscovery {
  platform::hid::HidBackend& backend;
  const core::Clock* clock = nullptr;  // monotonic deadlines; nullptr: the system clock
  core::Sleeper* sleeper = nullptr;    // pauses; nullptr: the system sleeper
  fido_hid::DeviceOptions device_options = {};
};

// The interface a push started on, so that a search after a connection loss
// takes that device again and no other.
struct FwPushDeviceIdentity {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  static FwPushDeviceIdentity of(const fido_hid::HidDescriptor& descriptor);
  // Same vid and pid and, when this identity has a non-empty serial number, the same one.
  bool matches(const fido_hid::HidDescriptor& descriptor) const;
};

// Opens every FIDO HID interface (with `same_as`, every one that matches it) and
// keeps the first that opened; the others are closed. An interface that fails to
// open or to answer its handshake is skipped with a warning. nullptr when none
// opened or the listing failed.
std::unique_ptr<fido_hid::CtapHidDevice> find_device(
    const FwPushDiscovery& discovery, const std::optional<FwPushDeviceIdentity>& same_as = std::nullopt);

// "direct" when the interface serial number equals the device identifier of
// its information map (case ignored), "bridge" when both are known and
// differ, "unknown" otherwise or on any failure.
std::string detect_connection_type(CtapDevice& device);

struct FwPushCompatibility {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::optional<std::string> bl_key_type;  // "DEV" or "PROD"
};
// What rules a push to the device out (errors), remarks (warnings), and which
// bootloader key its prefix names. Reads `info` only.
FwPushCompatibility check_device_compatibility(const DeviceInfo& info);

// Probes with find_device until one is present or `timeout` seconds pass.
std::unique_ptr<fido_hid::CtapHidDevice> wait_for_device(const FwPushDiscovery& discovery,
                                                         double timeout = 60.0, double poll_interval = 1.0);

// The firmware version of the CTAPHID_GET_INFO answer, "major.minor.patch";
// nullopt when the answer holds none.
std::optional<std::string> parse_device_version(std::string_view answer);

// Asks the device for its firmware version over up to `retries` attempts; a
// failed attempt pauses `retry_delay` seconds and searches for the device
// again (the found one is used by this call only and closed at its end).
// nullopt on any failure or an answer without a version.
std::optional<std::string> get_device_version(CtapDevice& device, const FwPushDiscovery& discovery,
                                              int retries = 1, double retry_delay = 2.0);

}  // namespace talvenor::devices
