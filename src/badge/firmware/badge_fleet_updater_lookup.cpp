// Finding the badge a bridge connected among the PC's FIDO devices, the bridge
// keys present, and push-and-apply on a found badge.
#include <algorithm>
#include <chrono>

#include "badge/firmware/badge_fleet_updater.h"
#include "badge/firmware/badge_fw_push_service.h"
#include "bridge/bridge_hid_topology.h"
#include "core/clock.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "devices/protocol/factory_commands.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/upkeep/fw_push_session.h"
#include "devices/protocol/hid_debug.h"
#include "platform/device_tree.h"

namespace talvenor::badge {

namespace {

using DiagDevice = devices::fido_hid_diag::CtapHidDevice;

platform::hid::HidBackend& backend_of(const LookupOptions& o) {
  return o.backend ? *o.backend : devices::factory_commands::hid_backend();
}
const core::Clock& clock_of(const LookupOptions& o) { return o.clock ? *o.clock : core::system_clock(); }
core::Sleeper& sleeper_of(const LookupOptions& o) { return o.sleeper ? *o.sleeper : core::system_sleeper(); }

std::optional<std::string> key_of(const LookupOptions& o, const std::string& path) {
  if (o.bridge_key) return o.bridge_key(path);
  platform::DeviceTree& tree = platform::process_device_tree();
  return bridge::bridge_key_for_path(tree, path);
}

core::Clock::MonoTime deadline_after(const core::Clock& clock, double timeout) {
  const auto now = clock.monotonic();
  if (!(timeout > 0)) return now;
  return now + std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(std::min(timeout, 1e9)));
}

void pause(const LookupOptions& o) { sleeper_of(o).sleep_for(std::chrono::duration<double>(LOOKUP_PASS_PAUSE_SEC)); }

void close_quiet(DiagDevice* d) noexcept {
  if (d == nullptr) return;
  try {
    d->close();
  } catch (...) {
    // A device that will not close is left to its destructor.
  }
}

// The badge's identity when the device is one of the maker's badges of a
// wanted revision; none otherwise (every device error counts as no match).
std::optional<FoundBadge> identify(DiagDevice& device, const std::set<std::int64_t>& target_hws) {
  std::optional<core::cbor::Value> reply;
  try {
    reply = badge_fw_push_service::query_vendor_info(device);
  } catch (...) {
    return std::nullopt;
  }
  if (!devices::ctap_cofferons::_looks_like_talvenor_ctap_info(reply)) return std::nullopt;
  try {
    const devices::CtapVendorInfo info = devices::ctap_cofferons::decode_ctap_info(reply);
    const core::cbor::Value* hw = info.find("hw_version_integer");
    if (hw == nullptr || !hw->is_integer()) return std::nullopt;
    const std::optional<std::int64_t> rev = hw->as_int64();
    if (!rev || !target_hws.contains(*rev)) return std::nullopt;
    return FoundBadge{nullptr, info.text("device_id"), *rev, info.text("fw_version")};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void _close_quiet(BadgeDevice* dev) noexcept {
  if (dev == nullptr) return;
  try {
    dev->close();
  } catch (...) {
    // Closing is best effort.
  }
}

std::shared_ptr<devices::CtapDevice> ctap_of(const BadgeDevicePtr& device) {
  if (auto* badge = dynamic_cast<badge_fw_push_service::CtapBadgeDevice*>(device.get())) return badge->ctap();
  return nullptr;
}

FoundBadge find_connected_badge(const std::set<std::int64_t>& target_hws, double timeout,
                                const LookupOptions& options) {
  const core::Clock& clock = clock_of(options);
  platform::hid::HidBackend& backend = backend_of(options);
  const auto deadline = deadline_after(clock, timeout);
  while (clock.monotonic() < deadline) {
    std::vector<std::shared_ptr<DiagDevice>> pass;
    try {
      auto listing = devices::fido_hid_diag::list_devices(backend);
      while (std::unique_ptr<DiagDevice> d = listing.next()) pass.emplace_back(std::move(d));
    } catch (...) {
      for (auto& d : pass) close_quiet(d.get());
      pass.clear();
    }
    for (std::size_t i = 0; i < pass.size(); ++i) {
      std::optional<FoundBadge> found = identify(*pass[i], target_hws);
      if (found) {
        for (std::size_t j = i + 1; j < pass.size(); ++j) close_quiet(pass[j].get());
        found->device = std::make_shared<badge_fw_push_service::CtapBadgeDevice>(pass[i], &backend);
        return *found;
      }
      close_quiet(pass[i].get());
    }
    pause(options);
  }
  return {};
}

FoundBadge find_connected_badge_on_path(const std::string& ctap_path, const std::set<std::int64_t>& target_hws,
                                        double timeout, const LookupOptions& options) {
  const core::Clock& clock = clock_of(options);
  platform::hid::HidBackend& backend = backend_of(options);
  const auto deadline = deadline_after(clock, timeout);
  while (clock.monotonic() < deadline) {
    std::shared_ptr<DiagDevice> device;
    try {
      device = devices::fido_hid_diag::open_device(backend, ctap_path);
    } catch (...) {
      pause(options);
      continue;
    }
    if (std::optional<FoundBadge> found = identify(*device, target_hws)) {
      found->device = std::make_shared<badge_fw_push_service::CtapBadgeDevice>(device, &backend);
      return *found;
    }
    close_quiet(device.get());
    pause(options);
  }
  return {};
}

std::optional<std::string> _ctap_path_for_key(const std::string& bridge_key, const LookupOptions& options) {
  for (const auto& descriptor : devices::fido_hid_diag::list_descriptors(backend_of(options))) {
    std::optional<std::string> key;
    try {
      key = key_of(options, descriptor.path);
    } catch (...) {
      continue;
    }
    if (key && *key == bridge_key) return descriptor.path;
  }
  return std::nullopt;
}

FoundBadge find_connected_badge_on_key(const std::string& bridge_key, const std::set<std::int64_t>& target_hws,
                                       double timeout, const LookupOptions& options) {
  const std::optional<std::string> path = _ctap_path_for_key(bridge_key, options);
  if (!path) return {};
  return find_connected_badge_on_path(*path, target_hws, timeout, options);
}

std::vector<std::optional<std::string>> enumerate_bridge_keys(const LookupOptions& options) {
  std::vector<std::shared_ptr<devices::DebugHidDevice>> devs;
  auto listing = devices::list_devices(backend_of(options));
  while (auto d = listing.next()) devs.emplace_back(std::move(d));
  std::vector<std::optional<std::string>> keys;
  keys.reserve(devs.size());
  for (const auto& d : devs) {
    try {
      keys.push_back(key_of(options, d->descriptor().path));
    } catch (...) {
      keys.emplace_back(std::nullopt);
    }
    close_quiet(d.get());
  }
  return keys;
}

std::optional<std::string> push_and_apply(const std::shared_ptr<devices::CtapDevice>& device,
                                          const std::string& zip_path, devices::FidoInProgressFn fido_gate,
                                          devices::ProgressCallback on_progress, const LookupOptions& options) {
  const devices::DfuPackage pkg = devices::extract_dfu_package(zip_path);
  devices::FwPushSessionOptions o;
  o.on_progress = std::move(on_progress);
  o.fido_gate = std::move(fido_gate);
  o.backend = options.backend;
  o.clock = options.clock;
  o.sleeper = options.sleeper;
  devices::FwPushSession session(device, std::move(o));
  session.ensure_idle();
  session.push(pkg.init_pkt, pkg.fw_bin,
               devices::FwPushOptions{pkg.version, static_cast<std::int64_t>(devices::CHUNK_SIZE_BLE)});
  session.apply(0);
  return pkg.version;
}

}  // namespace talvenor::badge
