// The FIDO pass: every FIDO HID device asked for the maker's device information,
// told apart as a badge on USB, a badge behind a bridge's FIDO proxy, or a bridge
// answering for itself (left to the bridge pass).
#include <exception>
#include <utility>

#include "core/pytext.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "devices/manager/device_manager.h"
#include "devices/protocol/factory_commands.h"

namespace talvenor::devices {

namespace ev = enumeration_events;
namespace cbor = core::cbor;

FidoVerdict _fido_badge_verdict(std::string_view usb_serial, const std::string& hid_path,
                                const std::optional<cbor::Value>& info,
                                const std::set<std::string, std::less<>>& known_bridge_serials) {
  FidoVerdict v;
  if (!ctap_cofferons::_looks_like_talvenor_ctap_info(info)) {
    v.kind = FidoVerdict::non_talvenor;
    return v;
  }
  const cbor::Value& m = *info;
  const std::string info_serial = _info_text_strict(m.find(1));
  if (info_serial.empty()) {
    v.kind = FidoVerdict::empty_serial;
    return v;
  }
  const std::int64_t hw = _info_int(m.find(4)).value_or(0);
  const bool bridge_hw = _is_bridge_hw_version(cbor::Value(hw));
  v.proxied = !usb_serial.empty() && (known_bridge_serials.contains(usb_serial) || usb_serial != info_serial);
  if (v.proxied && (info_serial == usb_serial || bridge_hw)) {
    v.kind = FidoVerdict::bridge_self_reply;
    return v;
  }
  if (!v.proxied && bridge_hw) {
    v.kind = FidoVerdict::bridge_own_interface;
    return v;
  }

  TalvenorDevice& d = v.device;
  d.serial = info_serial;
  d.device_type = v.proxied ? DeviceType::BADGE_VIA_BRIDGE : DeviceType::BADGE;
  d.fw_version = _info_text_strict(m.find(2));
  d.hw_version = _info_text_strict(m.find(3));
  d.hw_version_int = hw;
  d.battery_voltage_mv = _info_int(m.find(7));
  d.battery_level = _info_int(m.find(8));
  if (auto full = _info_int(m.find(9))) d.battery_level_full = *full != 0;
  if (auto charging = _info_int(m.find(16))) d.battery_charging = *charging != 0;
  d.pin_set = _info_truth(m.find(5));
  d.fingerprint_templates = _info_int(m.find(6)).value_or(0);
  d.crash_available = _info_truth(m.find(12));
  d.bl_version = _info_int(m.find(10)).value_or(0);
  d.bl_pk_prefix = _bl_pk_prefix(m.find(15));
  if (v.proxied) d.bridge_serial = std::string(usb_serial);
  d.device_path = v.proxied ? std::string() : hid_path;
  d.ctap_device_path = hid_path;
  return v;
}

DeviceMap DeviceEnumeration::_enumerate_fido_badges(DeviceManager& manager,
                                                    const std::set<std::string, std::less<>>& known_bridge_serials) {
  const auto& log = device_manager_log();
  DeviceMap result;
  const DeviceProtocol& p = manager.protocol();
  if (!p.CofferonDevice) {
    log.debug(ev::COFFERON_NOT_AVAILABLE);
    return result;
  }
  try {
    CofferonDevice::Listing listing = p.CofferonDevice();
    // A stop closes the badge read in flight (from the open on); after it no
    // other badge is read.
    listing.set_on_open([&manager](const std::shared_ptr<fido_hid_diag::CtapHidDevice>& device) {
      return manager._begin_usb_read(device);
    });
    while (std::unique_ptr<CofferonDevice> kv = listing.next()) {
      const std::shared_ptr<fido_hid_diag::CtapHidDevice> device = kv->shared_device();
      try {
        std::string usb_serial;
        std::string hid_path;
        if (device) {
          try {
            const auto& sn = device->descriptor().serial_number;
            if (sn && !sn->empty()) usb_serial = std::string(core::pytext::strip(utf8_dropping_invalid(*sn)));
          } catch (...) {
            // An unreadable descriptor serial counts as none.
          }
          try {
            hid_path = device->descriptor().path;
          } catch (...) {
            // An unreadable path counts as empty.
          }
        }
        const std::optional<cbor::Value> info = kv->get_ctap_info();
        FidoVerdict v = _fido_badge_verdict(usb_serial, hid_path, info, known_bridge_serials);
        switch (v.kind) {
          case FidoVerdict::non_talvenor: log.debug(ev::FIDO_SKIP_NON_TALVENOR, {{"usb_serial", usb_serial}}); break;
          case FidoVerdict::bridge_self_reply: log.debug(ev::FIDO_SKIP_BRIDGE_SELF, {{"usb_serial", usb_serial}}); break;
          case FidoVerdict::empty_serial:
          case FidoVerdict::bridge_own_interface: break;
          case FidoVerdict::record: {
            const std::string serial = v.device.serial;
            v.device.fw_update_state = manager._fw_state_for(kv.get(), serial);
            result.put(DeviceManager::_device_key(v.device), std::make_shared<const TalvenorDevice>(v.device));
            if (v.proxied) {
              log.info(ev::FIDO_PROXY_BADGE, {{"badge_serial", serial}, {"bridge_serial", usb_serial}});
            } else {
              try {
                if (!device) throw std::runtime_error("no CTAP HID device");
                options_.sync_badge_time(*device, serial);
              } catch (...) {
                log.log_exception(core::logging::DEBUG, ev::BADGE_TIME_SYNC_CALL_ERROR);
              }
            }
            break;
          }
        }
      } catch (...) {
        log.log_exception(core::logging::DEBUG, ev::FIDO_DEVICE_QUERY_ERROR);
      }
      manager._end_usb_read(device);
      _close_quiet(device);
    }
  } catch (...) {
    log.log_exception(core::logging::DEBUG, ev::FIDO_LIST_ERROR);
  }
  return result;
}

}  // namespace talvenor::devices
