// The bridge pass: every bridge's debug interface listed, one persistent debug
// connection kept per interface path, and the bridge's device information read
// through it; and the PC's name written into a newly seen bridge.
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/pytext.h"
#include "devices/manager/device_manager.h"

namespace talvenor::devices {

namespace ev = enumeration_events;
namespace cbor = core::cbor;

namespace {

// int() of a HW_VERSION_NUM that is true: past 64 bits counts as no integer (0).
std::int64_t hw_number(const cbor::Value& v) {
  if (auto i = _info_int(&v)) return *i;
  if (v.is_integer()) return 0;
  if (const std::string* t = v.as_text()) {
    if (auto i = core::pytext::parse_int(*t)) return *i;
    throw std::invalid_argument("invalid literal for int() with base 10: " + core::pytext::repr_str(*t));
  }
  if (auto d = v.as_double()) {
    if (!std::isfinite(*d)) throw std::overflow_error("cannot convert float to integer");
    const double t = std::trunc(*d);
    if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return 0;
    return static_cast<std::int64_t>(t);
  }
  throw std::invalid_argument("int() argument must be a string, a bytes-like object or a real number");
}

}  // namespace

std::optional<TalvenorDevice> _bridge_record(std::string_view reply, const std::string& device_path) {
  if (reply.empty()) return std::nullopt;
  const cbor::Value info = cbor::decode_prefix(reply).first;  // the zeros after the map are padding
  if (!info.as_map()) return std::nullopt;

  TalvenorDevice d;
  d.serial = _info_text_replace(info.find(1));
  if (d.serial.empty()) return std::nullopt;
  d.device_type = DeviceType::BRIDGE;
  d.fw_version = _info_text_replace(info.find(2));
  d.hw_version = _info_text_replace(info.find(3));
  if (const cbor::Value* hw = info.find(4)) {
    if (const std::string* b = hw->as_bytes()) {
      if (b->size() > 8) throw std::overflow_error("HW_VERSION_NUM of more than 8 bytes");
      std::uint64_t n = 0;
      for (unsigned char c : *b) n = (n << 8) | c;
      d.hw_version_int = n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                             ? 0
                             : static_cast<std::int64_t>(n);
    } else if (_info_truth(hw)) {
      d.hw_version_int = hw_number(*hw);
    }
  }
  d.crash_available = _info_truth(info.find(12));
  d.api_features = _info_int(info.find(14));
  d.device_path = device_path;
  return d;
}

DeviceMap DeviceEnumeration::_enumerate_bridges(DeviceManager& manager) {
  const auto& log = device_manager_log();
  DeviceMap result;
  const DeviceProtocol& p = manager.protocol();
  if (!p.DebugConnection || !p.hid_list_devices) {
    log.debug(ev::HID_DEBUG_NOT_AVAILABLE);
    return result;
  }

  std::set<std::string, std::less<>> listed;
  bool complete = false;
  try {
    auto listing = p.hid_list_devices();
    while (true) {
      std::shared_ptr<DebugHidDevice> item = listing.next();
      if (!item) break;
      bool adopted = false;
      try {
        const std::string path = item->descriptor().path;
        listed.insert(path);
        std::shared_ptr<DebugConnection> conn = manager._persistent_conn(path);
        bool made_here = false;
        if (!conn) {
          conn = p.DebugConnection(item);
          if (!conn) throw std::runtime_error("no debug connection");
          if (!manager._store_persistent_conn(path, conn)) {
            adopted = true;  // the manager has stopped: the store closed it
            break;
          }
          adopted = made_here = true;
        }
        std::string reply;
        try {
          reply = conn->get_ctap_info();
        } catch (...) {
          // A stop closed it: the fresh handle would only wait out a silent bridge again.
          if (made_here || manager._conns_closed()) throw;
          // The stored connection's device failed: take the fresh handle and read again.
          std::shared_ptr<DebugHidDevice> old = conn->hid_device();
          conn->set_hid_device(item);
          _close_quiet(old);
          reply = conn->get_ctap_info();
          adopted = true;
        }
        if (!adopted) _close_quiet(item);
        adopted = true;  // closed or kept: nothing more to close
        if (auto rec = _bridge_record(reply, path)) {
          std::string serial = rec->serial;
          result.put(serial, std::make_shared<const TalvenorDevice>(std::move(*rec)));
        }
      } catch (...) {
        if (!adopted) _close_quiet(item);
        log.log_exception(core::logging::DEBUG, ev::BRIDGE_QUERY_ERROR);
      }
    }
    complete = true;
  } catch (...) {
    log.log_exception(core::logging::DEBUG, ev::BRIDGE_LIST_ERROR);
  }
  // After a complete listing, a connection whose path was not listed belongs to a
  // bridge that left or came back under another path.
  if (complete) manager._drop_persistent_conns_except(listed);
  return result;
}

void DeviceEnumeration::_set_bridge_computer_name(DeviceManager& manager, const TalvenorDevice& bridge) {
  const std::shared_ptr<DebugConnection> conn = manager._persistent_conn(bridge.device_path);
  if (!conn) return;
  const auto& log = device_manager_log();
  try {
    const std::string name = options_.host_name();
    conn->set_computer_name(name);
    log.info(ev::BRIDGE_NAME_SET, {{"serial", bridge.serial}, {"name", name}});
  } catch (...) {
    log.log_exception(core::logging::DEBUG, ev::BRIDGE_NAME_ERROR);
  }
}

}  // namespace talvenor::devices
