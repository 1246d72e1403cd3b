// Firmware push device discovery: finding the device, its connection type,
// its compatibility with a push, and its firmware version.

#include <chrono>
#include <cmath>
#include <exception>

#include "core/pytext.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/device_info.h"
#include "devices/upkeep/fw_push.h"

namespace talvenor::devices {

namespace {

const core::Clock& clock_of(const FwPushDiscovery& d) { return d.clock ? *d.clock : core::system_clock(); }
core::Sleeper& sleeper_of(const FwPushDiscovery& d) { return d.sleeper ? *d.sleeper : core::system_sleeper(); }

// Seconds as a clock duration; a value that is not a number counts as none.
core::Clock::Duration seconds(double s) {
  if (std::isnan(s) || s < 0) s = 0;
  return core::to_clock_duration(std::chrono::duration<double>(s));
}

std::string hex(std::string_view data) { return fido_hid::b2a_hex(data); }

core::logging::Logger* logger() {
  static core::logging::Logger* const log = fido_hid::detail::transport_logger("talvenor.fw_push");
  return log;
}

}  // namespace

FwPushDeviceIdentity FwPushDeviceIdentity::of(const fido_hid::HidDescriptor& descriptor) {
  return {descriptor.vid, descriptor.pid, descriptor.serial_number};
}

bool FwPushDeviceIdentity::matches(const fido_hid::HidDescriptor& descriptor) const {
  if (descriptor.vid != vid || descriptor.pid != pid) return false;
  if (!serial_number || serial_number->empty()) return true;
  return descriptor.serial_number == serial_number;
}

std::unique_ptr<fido_hid::CtapHidDevice> find_device(const FwPushDiscovery& discovery,
                                                     const std::optional<FwPushDeviceIdentity>& same_as) {
  std::vector<fido_hid::HidDescriptor> descriptors;
  try {
    descriptors = fido_hid::list_descriptors(discovery.backend);
  } catch (const std::exception& e) {
    fido_hid::detail::log_warning(logger(), std::string("FIDO device listing failed: ") + e.what());
    return nullptr;
  }
  std::vector<std::unique_ptr<fido_hid::CtapHidDevice>> devs;
  for (const fido_hid::HidDescriptor& d : descriptors) {
    // Only the device a push started on is taken again: a badge without a serial
    // number by its vendor and product id, never another maker's key.
    if (same_as && !same_as->matches(d)) continue;
    try {
      devs.push_back(fido_hid::open_on<fido_hid::CtapHidDevice>(discovery.backend, d, discovery.device_options));
    } catch (const std::exception& e) {
      // One device that does not answer its handshake must not hide the others.
      fido_hid::detail::log_warning(logger(), "Skipping FIDO device " + d.path + ": " + e.what());
    }
  }
  std::unique_ptr<fido_hid::CtapHidDevice> chosen;
  for (auto& d : devs) {
    if (!d) continue;
    if (!chosen) {
      chosen = std::move(d);
    } else {
      d->close();
    }
  }
  return chosen;
}

std::string detect_connection_type(CtapDevice& device) {
  try {
    const std::optional<std::string> usb_serial = device.descriptor().serial_number;
    Ctap2 ctap(device);
    const DeviceInfo info = get_talvenor_info(ctap);
    if (info.device_id && !info.device_id->empty() && usb_serial && !usb_serial->empty()) {
      return core::pytext::upper(*info.device_id) == core::pytext::upper(*usb_serial) ? "direct" : "bridge";
    }
  } catch (...) {
  }
  return "unknown";
}

FwPushCompatibility check_device_compatibility(const DeviceInfo& info) {
  FwPushCompatibility out;
  if (!info.supports_fw_push()) {
    out.errors.push_back(
        "Application does not support fw push (CTAP 0xCB). Update the application firmware first.");
  }
  if (info.bl_version && *info.bl_version < MIN_BL_VERSION_SPI_DFU) {
    out.errors.push_back("Bootloader too old (v" + std::to_string(*info.bl_version) +
                         "), update bootloader to v" + std::to_string(MIN_BL_VERSION_SPI_DFU) + "+ first.");
  }
  if (info.bl_pk_prefix) {
    const std::string_view prefix = std::string_view(*info.bl_pk_prefix).substr(0, 2);
    if (prefix == BL_PK_DEV) {
      out.bl_key_type = "DEV";
    } else if (prefix == BL_PK_PROD) {
      out.bl_key_type = "PROD";
    } else {
      out.warnings.push_back("Unknown bootloader key prefix: " + hex(prefix));
    }
  }
  return out;
}

std::unique_ptr<fido_hid::CtapHidDevice> wait_for_device(const FwPushDiscovery& discovery, double timeout,
                                                         double poll_interval) {
  const core::Clock& clock = clock_of(discovery);
  const auto deadline = clock.monotonic() + seconds(timeout);
  while (clock.monotonic() < deadline) {
    if (auto dev = find_device(discovery)) return dev;
    sleeper_of(discovery).sleep_for(seconds(poll_interval));
  }
  return nullptr;
}

std::optional<std::string> parse_device_version(std::string_view resp) {
  if (resp.size() < 2) return std::nullopt;
  const std::size_t total_len = static_cast<std::uint8_t>(resp[0]);
  const std::string_view data = resp.size() > total_len ? resp.substr(1, total_len) : resp.substr(1);
  std::size_t i = 0;
  while (i + 2 <= data.size()) {
    const auto tag = static_cast<std::uint8_t>(data[i]);
    const std::size_t length = static_cast<std::uint8_t>(data[i + 1]);
    i += 2;
    if (i + length > data.size()) return std::nullopt;
    if (tag == GDI_TAG_FW_VERSION && length >= 3) {
      return std::to_string(static_cast<std::uint8_t>(data[i])) + "." +
             std::to_string(static_cast<std::uint8_t>(data[i + 1])) + "." +
             std::to_string(static_cast<std::uint8_t>(data[i + 2]));
    }
    i += length;
  }
  return std::nullopt;
}

std::optional<std::string> get_device_version(CtapDevice& device, const FwPushDiscovery& discovery, int retries,
                                              double retry_delay) {
  CtapDevice* current = &device;
  std::unique_ptr<fido_hid::CtapHidDevice> replacement;  // ours: closed when the call ends
  for (int attempt = 0; attempt < retries; ++attempt) {
    std::string resp;
    try {
      resp = current->call(CTAPHID_GET_INFO);
    } catch (...) {
      if (attempt < retries - 1) {
        sleeper_of(discovery).sleep_for(seconds(retry_delay));
        if (auto found = find_device(discovery)) {
          replacement = std::move(found);  // the previous replacement closes here
          current = replacement.get();
        }
      }
      continue;
    }
    return parse_device_version(resp);
  }
  return std::nullopt;
}

}  // namespace talvenor::devices
