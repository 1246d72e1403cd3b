#pragma once

// The key-storage device (Cofferon) vendor commands: the module's FIDO gate,
// the SC1 sub-commands of 0xC7, one-shot commands on the first or the cached
// device, the console command `factory_test`, and the device wrapper
// CofferonDevice with its link type (directly on USB, or behind a bridge).
//
//   factory_commands::set_fido_gate(monitor_busy);        // start-up, once
//   auto listing = CofferonDevice::list_devices();
//   while (auto dev = listing.next()) {
//     auto info = dev->get_ctap_info();                   // waits on the gate first
//     ConnectionInfo where = dev->get_connection_info();
//   }
//
// Every exchange goes through a checked CTAP2 client (getInfo at
// construction, canonical answers only). Diagnostic lines go to the process's
// standard-output slot, traces to its standard-error slot. Nothing here starts
// a thread; the gate and the cached device are safe to use from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/clock.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/fido_gate.h"
#include "devices/protocol/fido_hid_diag.h"
#include "platform/device_tree.h"
#include "platform/hid.h"

namespace talvenor::devices {

// ---------------------------------------------------------------- link type

enum class ConnectionType { USB, BLE_BRIDGE, UNKNOWN };
// The member's value: "USB", "BLE_BRIDGE", "UNKNOWN".
std::string_view connection_type_value(ConnectionType type) noexcept;

// Direct-USB rules over a device id and a HID path (Windows-form paths; on
// Linux the path is /dev/hidrawN, so only the hexadecimal, substring and
// composite rules can answer true). Never throws; an absent argument prints
// "Error checking device path patterns: ..." and answers false.
bool is_direct_usb_connection(const std::optional<std::string>& device_id,
                              const std::optional<std::string>& device_path);

// Serial (the hex run after the last backslash, as listed) -> the composite
// device's instance id, for the maker's USB devices (vendor 0x1915) present now.
// Throws when the device tree cannot be listed.
std::map<std::string, std::string> composite_by_serial();

// The first 12 hexadecimal digits in a row of the answer's display text
// (bytes shown as Python's b'...'), or nullopt. Never throws.
std::optional<std::string> _extract_device_id_from_raw(const std::optional<core::cbor::Value>& raw_data);

// How get_connection_info reads the vendor-information answer of its byte-string form.
enum class InfoBytesShape { decoded, malformed, truncated };
// Decodes a byte-string answer (a leading 0x00 status is skipped): decoded,
// or the decoder's refusal as malformed (fallback) or truncated (an error).
std::pair<InfoBytesShape, std::optional<core::cbor::Value>> classify_info_bytes(std::string_view bytes);

// ---------------------------------------------------------------- wrapper

// What get_connection_info found out. An error record has `error` set,
// `device_path` the raw path (or "Unknown") and nothing else.
struct ConnectionInfo {
  std::optional<std::string> device_id;
  std::string device_path;
  std::optional<bool> is_direct_usb;
  ConnectionType connection_type = ConnectionType::UNKNOWN;
  std::optional<std::string> ctap_device_id;
  std::optional<std::string> parent_device;  // with parent_serial, or neither
  std::optional<std::string> parent_serial;
  // additional_info: present when any of the three is.
  std::optional<std::string> fw_version;
  std::optional<std::string> hw_version;
  std::optional<core::cbor::Value> hw_version_integer;
  std::optional<std::string> error;

  bool has_additional_info() const { return fw_version || hw_version || hw_version_integer; }
};

// One opened FIDO HID device and its checked CTAP2 client. The wrapper shares
// the device; the device closes when its last holder lets go.
class CofferonDevice {
 public:
  // Builds the client: std::invalid_argument "Device does not support
  // CTAP2." without the CBOR capability; getInfo errors pass. No gate wait.
  explicit CofferonDevice(std::shared_ptr<fido_hid_diag::CtapHidDevice> device);
  CofferonDevice(const CofferonDevice&) = delete;
  CofferonDevice& operator=(const CofferonDevice&) = delete;

  fido_hid_diag::CtapHidDevice& device() const noexcept { return *device_; }
  const std::shared_ptr<fido_hid_diag::CtapHidDevice>& shared_device() const noexcept { return device_; }
  Ctap2& ctapDevice() noexcept { return ctap_; }

  // Each waits on the factory_commands gate, then sends one command.
  std::optional<core::cbor::Value> send_command(std::int64_t cmdtype);
  std::optional<core::cbor::Value> enter_bootloader();
  std::optional<core::cbor::Value> enter_deep_sleep();
  std::optional<core::cbor::Value> get_ctap_info();
  std::optional<core::cbor::Value> read_crash();
  std::optional<core::cbor::Value> clear_crash();

  // Never throws for a failure inside it: the error record instead.
  ConnectionInfo get_connection_info();

  // Wrappers over the module's HID backend, opened one at a time. A device
  // that cannot be wrapped is closed and its failure ends the listing.
  class Listing {
   public:
    explicit Listing(fido_hid_diag::DeviceListing devices) : devices_(std::move(devices)) {}
    std::unique_ptr<CofferonDevice> next();
    // Told of each device once it is open, before the first exchange; false
    // closes it and ends the listing.
    using OnOpen = std::function<bool(const std::shared_ptr<fido_hid_diag::CtapHidDevice>&)>;
    void set_on_open(OnOpen on_open) { on_open_ = std::move(on_open); }

   private:
    fido_hid_diag::DeviceListing devices_;
    OnOpen on_open_;
    bool failed_ = false;
  };
  static Listing list_devices();

 private:
  std::optional<core::cbor::Value> exchange(std::string_view phase, std::uint8_t command, core::cbor::Value data);

  std::shared_ptr<fido_hid_diag::CtapHidDevice> device_;
  Ctap2 ctap_;
};

namespace factory_commands {

inline constexpr std::string_view LOGGER = "talvenor_durer.badge_update.factory_commands";
inline constexpr double DEFAULT_GATE_MAX_WAIT_SEC = 5.0;

// SC1 sub-commands of 0xC7 (this module's own table).
inline constexpr int CTAP_SC1_DISABLE = 0;
inline constexpr int CTAP_SC1_ENABLE = 1;
inline constexpr int CTAP_SC1_LOW_POWER = 2;
inline constexpr int CTAP_SC1_ENTER_BOOTLOADER = 3;
inline constexpr int CTAP_SC1_ENTER_DEEP_SLEEP = 4;
inline constexpr int CTAP_SC1_INVERT_DISPLAY = 5;
inline constexpr int CTAP_SC1_USER_NAVIGATION_UP = 6;
inline constexpr int CTAP_SC1_USER_NAVIGATION_DOWN = 7;
inline constexpr int CTAP_SC1_USER_NAVIGATION_LEFT = 8;
inline constexpr int CTAP_SC1_USER_NAVIGATION_RIGHT = 9;
inline constexpr int CTAP_SC1_GET_DISPLAY_BUFFER = 10;
inline constexpr int CTAP_SC1_SET_DISPLAY_BUFFER = 11;

// Name -> value, the twelve entries in table order.
const std::vector<std::pair<std::string_view, int>>& COMMANDS();

// Replaces the gate (an empty query switches it off). `timing` sets the
// gate's clock and sleeper; its logger is always the durer gate logger.
void set_fido_gate(FidoInProgressFn is_in_progress_fn, double max_wait_sec = DEFAULT_GATE_MAX_WAIT_SEC,
                   const FidoGateOptions& timing = {});
// Waits on the gate; a wait that runs out logs one warning naming `phase`
// and returns all the same. Whatever the query throws passes.
void _wait_gate(std::string_view phase);

// The cached current device, enumerated and checked on first use; a device
// whose check fails is replaced by the first of a fresh enumeration.
std::shared_ptr<fido_hid_diag::CtapHidDevice> get_cached_device();

// 0xC7 with `cmd` to the cached device; nullopt for a bare status.
std::optional<core::cbor::Value> send_command(std::int64_t cmd);
// 0xC7 3 / 0xC7 4 to the first enumerated device (closed before returning).
std::optional<core::cbor::Value> enter_bootloader();
std::optional<core::cbor::Value> enter_deep_sleep();
// 0xC9 0 to every enumerated device; the first answer (each closed before returning).
std::optional<core::cbor::Value> get_talvenor_info();

// The console command over `args` (without the program name): one required
// "-c/--cmdtype". 0 after sending; 2 for a usage or conversion error
// (usage on standard error, nothing sent, the gate not waited on).
int factory_test(const std::vector<std::string>& args);

// ---- the environment the device modules run in (shared with ctap_cofferons)

// The HID backend listings go through: hidraw unless a test put another there.
platform::hid::HidBackend& hid_backend();
void set_hid_backend_for_testing(platform::hid::HidBackend* backend);
// The device tree the composite scan reads: sysfs unless a test put another there.
void set_device_tree_for_testing(std::function<std::unique_ptr<platform::DeviceTree>()> factory);
std::unique_ptr<platform::DeviceTree> make_device_tree();
// Forgets the cached device (tests).
void reset_cached_device_for_testing();

}  // namespace factory_commands

namespace vendor_detail {

// A module gate's wait that a stop ended: the exchange behind it is not sent.
class GateStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While one lives, the module gates' waits on the thread that made it pause on
// `sleeper` and end at `stopped`, throwing GateStopped: a thread that owns a
// stop (the device manager's monitor) is not held by a sign-in past it.
class GateStopScope {
 public:
  GateStopScope(core::Sleeper& sleeper, std::function<bool()> stopped);
  ~GateStopScope();
  GateStopScope(const GateStopScope&) = delete;
  GateStopScope& operator=(const GateStopScope&) = delete;

 private:
  friend class ModuleFidoGate;
  core::Sleeper& sleeper_;
  std::function<bool()> stopped_;
  GateStopScope* previous_;
};

// A module's FIDO gate: the query and its maximum wait, replaced as one.
class ModuleFidoGate {
 public:
  ModuleFidoGate(std::string_view logger, std::string_view prefix) : logger_(logger), prefix_(prefix) {}
  void set(FidoInProgressFn fn, double max_wait_sec, const FidoGateOptions& timing);
  void wait(std::string_view phase) const;

 private:
  struct State {
    FidoInProgressFn fn;
    double max_wait_sec = 5.0;
    FidoGateOptions timing;
  };
  std::string_view logger_;
  std::string_view prefix_;
  std::atomic<std::shared_ptr<const State>> state_{std::make_shared<const State>()};
};

// Writes the exception being handled, with its trace, to standard error.
void print_current_exception();
// Bytes as UTF-8 with undecodable bytes dropped.
std::string utf8_ignore(std::string_view bytes);
// Python truthiness of a decoded value (0, empty, false, null: false).
bool truthy(const core::cbor::Value& value) noexcept;
// Compares equal to the number 1 as Python does: 1, true, 1.0.
bool equals_one(const core::cbor::Value& value) noexcept;
// Python's repr-like display of a CBOR value (b'..' for bytes, 'x' for text).
std::string display(const core::cbor::Value& value);

}  // namespace vendor_detail

}  // namespace talvenor::devices
