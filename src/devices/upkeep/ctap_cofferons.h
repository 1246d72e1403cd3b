#pragma once

// Key-storage devices (Cofferon) on the FIDO HID transport: the module's FIDO
// gate, the decoded vendor information (0xC9), the device list, and crash
// harvesting by serial.
//
//   ctap_cofferons::set_fido_gate(monitor_busy);                  // start-up, once
//   for (const CtapVendorInfo& rec : ctap_cofferons::list()) {
//     if (const auto* id = rec.find("device_id")) ...
//   }
//   ctap_cofferons::harvest_crash_by_serial("AB12...");           // the hub, per device event
//
// Every device a call opens is closed before it returns. Answers pass the
// checked CTAP2 client (canonical CBOR only). Nothing here starts a thread.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "devices/upkeep/crash_harvester.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/factory_commands.h"
#include "devices/protocol/fido_gate.h"
#include "devices/protocol/fido_hid_diag.h"

namespace talvenor::devices {

// The decoded vendor information: field names and their values, in order.
// Values taken "as decoded" stay CBOR values; texts are CBOR text strings,
// flags CBOR booleans, absent-but-listed fields CBOR null. Field names are
// the fixed names of the format (static text).
struct CtapVendorInfo {
  std::vector<std::pair<std::string_view, core::cbor::Value>> fields;

  // The field's value, or nullptr when the field is left out.
  const core::cbor::Value* find(std::string_view name) const noexcept;
  // The field as text when it is a text string.
  std::optional<std::string> text(std::string_view name) const;
  // True when the field is present and the boolean true.
  bool is_true(std::string_view name) const noexcept;
  void add(std::string_view name, core::cbor::Value value) { fields.emplace_back(name, std::move(value)); }
};

// decode_ctap_info refused its input.
class CtapInfoDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace ctap_cofferons {

inline constexpr std::string_view LOGGER = "talvenor_durer.ctap_cofferons";
inline constexpr std::string_view PRODUCT_NAME = "Cofferon";
inline constexpr std::string_view LOGOUT_ASSERTION_STATE_NONE = "LOGOUT_ASSERTION_STATE_NONE";
inline constexpr std::string_view LOGOUT_ASSERTION_STATE_LOGOUT_DESIRED = "LOGOUT_ASSERTION_STATE_LOGOUT_DESIRED";

void set_fido_gate(FidoInProgressFn is_in_progress_fn,
                   double max_wait_sec = factory_commands::DEFAULT_GATE_MAX_WAIT_SEC,
                   const FidoGateOptions& timing = {});
void _wait_gate(std::string_view phase);

// The vendor information map as decoded -> the named fields. Throws
// CtapInfoDecodeError for a non-map, or keys 1-3 that are not UTF-8 byte
// strings; a bad logout assertion state writes a trace to standard error and
// keeps what was set before it.
CtapVendorInfo decode_ctap_info(const std::optional<core::cbor::Value>& info);
// Whether a 0xC9 reply is a badge's device information: a map, key 1 bytes or
// text, key 4 absent, null or an integer (a boolean too). (A bridge proxying CTAP answers for
// itself while the badge is out of reach.)
bool _looks_like_talvenor_ctap_info(const std::optional<core::cbor::Value>& info) noexcept;

// The module's harvester on the default cache, built on first use.
std::shared_ptr<CrashHarvester> crash_harvester();
// Drops it, so the next use builds it afresh (tests).
void reset_crash_harvester_for_testing();

// One harvest attempt on an open device's client. Only the cloud-sync
// gate's own failure passes; everything after it is logged.
void _try_harvest_crash(Ctap2& ctap, const std::string& device_serial);
// True when the key-storage device with that serial (any case) announced a
// crash and the attempt ran. Enumeration, open and client failures pass,
// after every opened device is closed.
bool harvest_crash_by_serial(const std::optional<std::string>& target_serial);
bool _harvest_crash_scan(const std::string& target, const std::string& target_serial,
                         std::vector<std::shared_ptr<fido_hid_diag::CtapHidDevice>>& opened);
// Asks the first key-storage device that takes it to record a test crash.
bool inject_test_crash();
// The connected key-storage devices' records, each with "usb_instance_path".
std::vector<CtapVendorInfo> list(bool raise_exc = false);

}  // namespace ctap_cofferons

}  // namespace talvenor::devices
