#pragma once

// FIDO HID transport, bridge-diagnostics variant: the CTAP HID device under
// one process-wide lock, discovery with the debug filter and warnings about
// bridge interfaces that drop out of a listing, and the raw capabilities
// snapshot of every bridge interface for the diagnostics report.
//
// It shares the HID vocabulary and the CTAPHID framing of fido_hid; what
// differs is the lock (HID_LOCK, over every device), the closed-device error,
// and discovery (one filter; the maker's debug interface is the only one
// listed without a handshake). The debug channel takes a debug interface's
// report connection from its device.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/fido_hid.h"
#include "platform/hid.h"

namespace talvenor::devices::fido_hid_diag {

using fido_hid::CtapHidConnection;
using fido_hid::CtapHidNoAnswerError;
using fido_hid::CtapHidProtocolError;
using fido_hid::DeviceOptions;
using fido_hid::HidDescriptor;
using fido_hid::HidRefusal;

// Serialises every handshake and exchange of this transport in the process.
std::recursive_timed_mutex& HID_LOCK();

// A call on a device whose connection was closed.
class CtapHidClosedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Only the maker's debug interface skips the handshake; every exchange and
// handshake holds HID_LOCK.
class CtapHidDevice final : public fido_hid::CtapHidDeviceBase {
 public:
  // Takes the connection from the first line; a failed construction closes it.
  CtapHidDevice(HidDescriptor descriptor, std::unique_ptr<CtapHidConnection> connection,
                DeviceOptions options = {});

  // The report connection, for the debug channel's raw reports; nullptr once closed.
  std::shared_ptr<CtapHidConnection> connection() const;

 private:
  std::unique_lock<std::recursive_timed_mutex> acquire(const CallLimits& limits) override;
  // CtapHidClosedError "CTAPHID device closed before cmd 0x%02X (%s serial=%s)".
  [[noreturn]] void closed(std::uint8_t cmd) const override;
};

// ---------------------------------------------------------------- discovery

// A bridge's interface: the bridge's USB vendor and product ids.
bool is_bridge(const platform::hid::HidDeviceInfo& info);

// FIDO interfaces by default; the maker's debug interface with the flag.
HidDescriptor get_descriptor(platform::hid::HidBackend& backend, const std::string& path,
                             bool debug_descriptors_only = false);
// Admitted interfaces in enumeration order. A bridge interface the filter
// refuses is warned about once per process (keyboard collections never); a
// bridge interface that cannot be read at every listing.
std::vector<HidDescriptor> list_descriptors(platform::hid::HidBackend& backend,
                                            bool debug_descriptors_only = false);
// A report connection on a descriptor's interface.
using fido_hid::open_connection;

// One row per bridge interface, keys in the report's order; only "path" and
// "error" when the interface could not be read.
std::vector<nlohmann::ordered_json> talvenor_raw_caps_snapshot(platform::hid::HidBackend& backend);

using DeviceListing = fido_hid::LazyListing<CtapHidDevice>;

DeviceListing list_devices(platform::hid::HidBackend& backend, bool debug_descriptors_only = false,
                           DeviceOptions options = {});
std::unique_ptr<CtapHidDevice> open_device(platform::hid::HidBackend& backend, const std::string& path,
                                           DeviceOptions options = {});

}  // namespace talvenor::devices::fido_hid_diag
