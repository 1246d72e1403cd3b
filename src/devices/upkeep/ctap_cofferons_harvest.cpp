// Crash harvest by serial, the test crash and the device list of ctap_cofferons.
#include <mutex>
#include <stdexcept>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/commands.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "platform/std_streams.h"
#include "settings/qdm_gate.h"

namespace talvenor::devices::ctap_cofferons {

core::logging::Logger& log();

namespace {

using core::cbor::Value;

std::optional<Value> query_info(Ctap2& ctap) {
  return ctap.send_cbor(commands::value(commands::CTAP_GET_TALVENOR_INFO), Value(0));
}

bool is_cofferon(const fido_hid_diag::CtapHidDevice& device) {
  return device.product_name() && *device.product_name() == PRODUCT_NAME;
}

std::string host_of(const std::string& url) {
  if (auto parts = core::http::urlsplit(url)) return parts->hostname.value_or("");
  return "";
}

}  // namespace

namespace {

std::mutex harvester_mu;  // guards harvester_slot; never held across I/O
std::shared_ptr<CrashHarvester> harvester_slot;

}  // namespace

std::shared_ptr<CrashHarvester> crash_harvester() {
  std::lock_guard lock(harvester_mu);
  if (!harvester_slot) harvester_slot = std::make_shared<CrashHarvester>();
  return harvester_slot;
}

void reset_crash_harvester_for_testing() {
  std::lock_guard lock(harvester_mu);
  harvester_slot.reset();
}

void _try_harvest_crash(Ctap2& ctap, const std::string& device_serial) {
  if (!settings::allowed()) return;
  try {
    const std::optional<std::string> record = CrashHarvester::read_crash(ctap);
    if (!record) {
      log().debug("Device %s reported crash_available but read_crash returned None", device_serial);
      return;
    }
    const std::shared_ptr<CrashHarvester> harvester = crash_harvester();
    const std::string hash = crash_hash(*record, device_serial);
    if (harvester->is_already_reported(hash)) {
      log().debug("Crash already reported (hash=%s), clearing device", hash.substr(0, 16));
      CrashHarvester::clear_crash(ctap);
      return;
    }
    const std::string url = CrashHarvester::build_crash_url(*record);
    log().info("New crash from device %s: %s", device_serial, url);
    try {
      crash_harvester::_notify_crash_reported(device_serial, url);
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "crash listener raised");
    }
    if (!CrashHarvester::submit_crash_url(url)) {
      log().warning(
          "Crash submission to %s failed for device %s; the event was emitted and the local cache marked, so the "
          "upstream must retry",
          host_of(url), device_serial);
    }
    CrashHarvester::clear_crash(ctap);
    harvester->mark_reported(hash, url, device_serial);
    log().info("Crash report harvested for device %s", device_serial);
  } catch (...) {
    log().log_exception(core::logging::WARNING, "Failed to harvest crash from device %s", device_serial);
  }
}

bool harvest_crash_by_serial(const std::optional<std::string>& target_serial) {
  if (!target_serial || target_serial->empty()) return false;
  if (!settings::allowed()) return false;
  _wait_gate("harvest_crash_by_serial");
  const std::string target = core::pytext::lower(*target_serial);
  std::vector<std::shared_ptr<fido_hid_diag::CtapHidDevice>> opened;
  std::exception_ptr failure;
  bool result = false;
  try {
    result = _harvest_crash_scan(target, *target_serial, opened);
  } catch (...) {
    failure = std::current_exception();
  }
  for (const auto& device : opened) {
    try {
      device->close();
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "harvest_crash_by_serial: close failed");
    }
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

bool _harvest_crash_scan(const std::string& target, const std::string& /*target_serial*/,
                         std::vector<std::shared_ptr<fido_hid_diag::CtapHidDevice>>& opened) {
  auto listing = fido_hid_diag::list_devices(factory_commands::hid_backend());
  while (std::shared_ptr<fido_hid_diag::CtapHidDevice> device = listing.next()) {
    opened.push_back(device);
    if (!is_cofferon(*device)) continue;
    Ctap2 ctap(*device, Ctap2Mode::checked);
    std::optional<Value> info;
    try {
      info = query_info(ctap);
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "harvest_crash_by_serial: 0xC9 failed");
      continue;
    }
    if (!_looks_like_talvenor_ctap_info(info)) continue;
    CtapVendorInfo record;
    try {
      record = decode_ctap_info(info);
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "harvest_crash_by_serial: decode failed");
      continue;
    }
    const std::string device_id = record.text("device_id").value_or("");
    if (core::pytext::lower(device_id) != target) continue;
    if (!record.is_true("crash_available")) return false;
    _try_harvest_crash(ctap, device_id);
    return true;
  }
  return false;
}

bool inject_test_crash() {
  _wait_gate("inject_test_crash");
  auto listing = fido_hid_diag::list_devices(factory_commands::hid_backend());
  while (std::unique_ptr<fido_hid_diag::CtapHidDevice> device = listing.next()) {
    if (!is_cofferon(*device)) continue;
    Ctap2 ctap(*device, Ctap2Mode::checked);
    try {
      CrashHarvester::inject_test_crash(ctap);
      platform::print_stdout("Test crash injected on device via " + vendor_detail::utf8_ignore(device->descriptor().path));
      const CtapVendorInfo record = decode_ctap_info(query_info(ctap));
      const Value* flag = record.find("crash_available");
      platform::print_stdout("  crash_available = " + (flag ? vendor_detail::display(*flag) : std::string("<absent>")));
      return true;
    } catch (...) {
      vendor_detail::print_current_exception();
    }
  }
  platform::print_stdout("No Cofferon device found");
  return false;
}

std::vector<CtapVendorInfo> list(bool raise_exc) {
  std::vector<CtapVendorInfo> records;
  _wait_gate("list");
  auto listing = fido_hid_diag::list_devices(factory_commands::hid_backend());
  // Each device closes at the end of its iteration.
  while (std::unique_ptr<fido_hid_diag::CtapHidDevice> device = listing.next()) {
    if (!is_cofferon(*device)) continue;
    const auto v = device->device_version();
    platform::print_stdout(device->to_string() + " serial=" + device->serial_number().value_or("None"));
    platform::print_stdout(core::pytext::format("%s %d.%d.%d %d", *device->product_name(), v[0], v[1], v[2],
                                                device->version()));
    Ctap2 ctap(*device, Ctap2Mode::checked);
    try {
      const std::optional<Value> info = query_info(ctap);
      const std::string path = vendor_detail::utf8_ignore(device->descriptor().path);
      platform::print_stdout(path);
      CtapVendorInfo record = decode_ctap_info(info);
      record.add("usb_instance_path", Value::text(path));
      const std::string device_id = record.text("device_id").value_or("");
      const bool crash = record.is_true("crash_available");
      records.push_back(std::move(record));
      platform::print_stdout(info ? vendor_detail::display(*info) : std::string("None"));
      if (crash) _try_harvest_crash(ctap, device_id);
    } catch (...) {
      vendor_detail::print_current_exception();
      if (raise_exc) throw;
    }
  }
  return records;
}

}  // namespace talvenor::devices::ctap_cofferons
