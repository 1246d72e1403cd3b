#include "devices/protocol/fido_hid_diag.h"

#include <cerrno>
#include <cstdio>
#include <set>

#include "devices/bridge_ids.h"

namespace talvenor::devices::fido_hid_diag {

namespace {

using fido_hid::detail::log_debug;
using fido_hid::detail::log_warning;

core::logging::Logger* device_logger() {
  static core::logging::Logger* const log = fido_hid::detail::transport_logger("talvenor_durer.fido2.hid");
  return log;
}

core::logging::Logger* windows_logger() {
  static core::logging::Logger* const log = fido_hid::detail::transport_logger("talvenor_durer.fido2.hid.windows");
  return log;
}

// Generic Desktop / Keyboard: the collection a bridge's "\kbd" path names.
constexpr std::uint16_t GENERIC_DESKTOP_PAGE = 0x01;
constexpr std::uint16_t KEYBOARD_USAGE = 0x06;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Bridge paths already reported as refused, lower-cased; once per process.
class WarnedPaths {
 public:
  bool first_time(const std::string& path) {
    std::lock_guard g(mu_);
    return paths_.insert(path).second;
  }

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

WarnedPaths& warned_filtered_paths() {
  static WarnedPaths paths;
  return paths;
}

// Windows counts the report-ID byte; a report kind the interface lacks is 0.
std::size_t windows_length(std::size_t data_bytes) { return data_bytes == 0 ? 0 : data_bytes + 1; }

}  // namespace

std::recursive_timed_mutex& HID_LOCK() {
  static std::recursive_timed_mutex lock;
  return lock;
}

// ---------------------------------------------------------------- device

CtapHidDevice::CtapHidDevice(HidDescriptor descriptor, std::unique_ptr<CtapHidConnection> connection,
                             DeviceOptions options)
    : CtapHidDeviceBase(std::move(descriptor), std::move(connection), std::move(options)) {
  log_ = device_logger();
  const auto& product = this->descriptor().product_name;
  start(!(product && *product == fido_hid::DEBUG_PRODUCT_NAME));
}

std::unique_lock<std::recursive_timed_mutex> CtapHidDevice::acquire(const CallLimits& limits) {
  return fido_hid::lock_until(HID_LOCK(), limits, "HID_LOCK");
}

void CtapHidDevice::closed(std::uint8_t cmd) const {
  char head[64];
  std::snprintf(head, sizeof head, "CTAPHID device closed before cmd 0x%02X (", cmd);
  const auto& serial = descriptor().serial_number;
  throw CtapHidClosedError(head + descriptor().path + " serial=" + (serial ? *serial : "None") + ")");
}

std::shared_ptr<CtapHidConnection> CtapHidDevice::connection() const { return shared_connection(); }

// ---------------------------------------------------------------- discovery

bool is_bridge(const platform::hid::HidDeviceInfo& info) {
  return info.vid == TALVENOR_VID && info.pid == TALVENOR_BRIDGE_PID;
}

HidDescriptor get_descriptor(platform::hid::HidBackend& backend, const std::string& path,
                             bool debug_descriptors_only) {
  return fido_hid::get_descriptor(backend, path, debug_descriptors_only, false);
}

std::vector<HidDescriptor> list_descriptors(platform::hid::HidBackend& backend, bool debug_descriptors_only) {
  core::logging::Logger* const log = windows_logger();
  std::vector<HidDescriptor> out;
  for (const auto& info : backend.enumerate()) {
    const std::string text = lower(info.path);
    try {
      out.push_back(fido_hid::describe(info, debug_descriptors_only, false));
      log_debug(log, "Found CTAP device: " + info.path);
    } catch (const HidRefusal& e) {
      const bool keyboard = info.usage_page == GENERIC_DESKTOP_PAGE && info.usage == KEYBOARD_USAGE;
      if (is_bridge(info) && !keyboard && warned_filtered_paths().first_time(text)) {
        log_warning(log, "HID enum: Talvenor bridge path " + text + " filtered out by get_descriptor (" + e.what() +
                             ") \xe2\x80\x94 likely stale HidP_GetCaps UsagePage after USB re-enumeration; path is "
                             "visible to SetupAPI but caps don't match filter (debug_only=" +
                             (debug_descriptors_only ? "True" : "False") + ")");
      }
    } catch (const std::exception& e) {
      if (is_bridge(info)) {
        log_warning(log, "HID enum: Talvenor bridge path " + text + " I/O error in get_descriptor: OSError: " + e.what());
      } else {
        log_debug(log, std::string("Failed reading HID descriptor: ") + e.what());
      }
    }
  }
  return out;
}

std::vector<nlohmann::ordered_json> talvenor_raw_caps_snapshot(platform::hid::HidBackend& backend) {
  std::vector<nlohmann::ordered_json> rows;
  for (const auto& info : backend.enumerate()) {
    if (!is_bridge(info)) continue;
    nlohmann::ordered_json row;
    row["path"] = info.path;
    row["error"] = nullptr;
    if (info.error != 0) {
      // The node's sysfs entry, its report descriptor, or the parse of it: the
      // steps that open, get preparsed data and read capabilities on Windows.
      const char* step = "CreateFileA";
      if (info.error == EBADMSG) {
        step = "HidP_GetCaps";
      } else if (info.error_message.find("report_descriptor") != std::string::npos) {
        step = "HidD_GetPreparsedData";
      }
      row["error"] = std::string(step) + " failed: WinError " +
                     std::to_string(platform::OsError(info.error, info.error_message).winerror());
      rows.push_back(std::move(row));
      continue;
    }
    row["vid"] = info.vid;
    row["pid"] = info.pid;
    row["usage_page"] = info.usage_page;
    row["usage"] = info.usage;
    row["input_report_byte_length"] = windows_length(info.report_size_in);
    row["output_report_byte_length"] = windows_length(info.report_size_out);
    row["feature_report_byte_length"] = windows_length(info.report_size_feature);
    row["matches_fido_filter"] = info.usage_page == fido_hid::FIDO_USAGE_PAGE && info.usage == fido_hid::FIDO_USAGE;
    row["matches_debug_filter"] =
        info.usage_page == fido_hid::FIDO_TALVENOR_USAGE_PAGE && info.usage == fido_hid::FIDO_TALVENOR_USAGE;
    rows.push_back(std::move(row));
  }
  return rows;
}

DeviceListing list_devices(platform::hid::HidBackend& backend, bool debug_descriptors_only, DeviceOptions options) {
  return DeviceListing([&backend, debug_descriptors_only] { return list_descriptors(backend, debug_descriptors_only); },
                       [&backend, options = std::move(options)](const HidDescriptor& d) {
                         return fido_hid::open_on<CtapHidDevice>(backend, d, options);
                       });
}

std::unique_ptr<CtapHidDevice> open_device(platform::hid::HidBackend& backend, const std::string& path,
                                           DeviceOptions options) {
  return fido_hid::open_on<CtapHidDevice>(backend, get_descriptor(backend, path), options);
}

}  // namespace talvenor::devices::fido_hid_diag
