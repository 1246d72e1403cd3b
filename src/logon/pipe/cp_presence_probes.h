// Which of the maker's devices belong to this computer, and whether a bridge
// is really plugged in and scanning: plain probes over the bridge service's
// connected bridges and the present USB device nodes. A maker device's USB
// serial is its radio address without separators, so every source comes down
// to one comparable MAC text ("C2:0A:1B:3C:4D:5E"). Nothing is cached here;
// callers that ask often cache the answers themselves.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/device_tree.h"

namespace talvenor::logon::cp_presence_probes {

using Json = nlohmann::ordered_json;

// The maker's USB vendor ids, four hex digits without prefix.
inline constexpr std::array<std::string_view, 1> TALVENOR_USB_VIDS = {"1915"};

// The bridge service as the probes read it; an empty member counts as none.
struct BridgeServiceView {
  // A copy of the connected bridges' entries ({"info": {"device_id": ...}}).
  std::function<std::vector<Json>()> connected_bridges;
  // True while at least one bridge's advertisement monitor runs.
  std::function<bool()> advertisement_monitors;
};

// The MAC text of a serial or device id; none unless twelve hex digits
// remain after trimming and dropping ":" and "-".
std::optional<std::string> _serial_to_mac(std::optional<std::string_view> serial);

// The process-wide device tree the walks read (made once, on first use).
platform::DeviceTree& _setupapi();

// Serials (upper case) of the present USB devices with one of `vids`. A tree
// that cannot be listed gives the empty set; a device whose instance part is
// generated (holds "&") has no serial.
std::set<std::string> present_usb_serials(platform::DeviceTree& tree,
                                          std::span<const std::string_view> vids = TALVENOR_USB_VIDS);
std::set<std::string> present_usb_serials(std::span<const std::string_view> vids = TALVENOR_USB_VIDS);

// Every connected bridge and every present maker USB device; a failing source
// contributes nothing. Never throws. `tree` null: _setupapi().
std::set<std::string> local_talvenor_macs(const BridgeServiceView* bridge_service = nullptr,
                                          platform::DeviceTree* tree = nullptr);

// {"count": connected bridges among `present_macs`, "scanning": a monitor
// runs and count > 0}. Never throws.
Json bridge_presence(const BridgeServiceView* bridge_service, const std::optional<std::set<std::string>>& present_macs);

}  // namespace talvenor::logon::cp_presence_probes
