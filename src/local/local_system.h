// Device probes and the system report of the settings window: the FIDO HID
// interfaces of the maker's bridges, the maker's smart-card readers, and the
// report that gathers every read-only probe of the module into one map.
//
// Each call reads the machine afresh on the caller's thread, keeps nothing
// and changes nothing. A list probe answers null when its source is
// unreadable and [] when the source was read and holds nothing. Records are
// JSON objects whose keys, key order, words and nulls are what the settings
// window reads.
#pragma once

#include <functional>
#include <string_view>

#include "local/local_setup_normalise.h"
#include "platform/device_tree.h"
#include "platform/smartcard.h"

namespace talvenor::local::local_setup {

// HID devices on USB interface 0 of a bridge (1915:520B).
inline constexpr std::string_view FIDO_INSTANCE_PREFIX = "HID\\VID_1915&PID_520B&MI_00";
// A bridge's USB composite device.
inline constexpr std::string_view BRIDGE_VIDPID = "VID_1915&PID_520B";
// The FIDO HID usage page, as a hardware id names it.
inline constexpr std::string_view FIDO_USAGE_PAGE = "F1D0";
// Device status bits.
inline constexpr std::uint32_t DN_STARTED = 0x8;
inline constexpr std::uint32_t DN_HAS_PROBLEM = 0x400;

// [{"bridge", "fido", "working", "problem"}] for each HID node on interface 0
// of a bridge, in the device tree's order; null when the tree cannot be
// listed or reading it fails.
Record fido_interfaces(platform::DeviceTree& tree);
Record fido_interfaces();  // the machine's sysfs

// [{"name", "card_present", "bridge", "aux"}] for each reader whose name
// holds "talvenor" in any case, in the service's order; [] when the service
// or the readers are not there, null when a smart-card call fails.
Record talvenor_readers_detail(platform::smartcard::SmartCardApi& api);
Record talvenor_readers_detail();  // pcsc-lite

// The probes of the system report; an empty member is the module's own.
struct SystemInfoProbes {
  std::function<Record()> legacy_detect;                  // the legacy provider report
  std::function<Record()> readers;                        // talvenor_readers_detail
  std::function<Record(std::string_view name)> service;  // service_state
  std::function<Record()> domain;                         // domain_membership
  std::function<Record(const Record& domain)> entra;      // entra_join
  std::function<Record()> windows;                        // windows_version
  std::function<Record()> security_key;                   // security_key_signin
  std::function<Record()> fido;                           // fido_interfaces
  std::function<Record()> cloud_sync;                     // cloud_sync_status
};

// {"legacy_cp", "smartcard_service", "cert_propagation", "domain", "readers",
// "entra", "windows", "security_key", "fido_interfaces", "cloud_sync"}. A
// failing legacy probe gives {"present": null, "error"}, a failing probe of
// the last five {"error"}; an error of the service, domain or readers probe
// reaches the caller.
Record system_info(const SystemInfoProbes& probes = {});

}  // namespace talvenor::local::local_setup
