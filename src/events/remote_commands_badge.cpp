// Console commands on a bridge's Bluetooth links: connect a badge now (the
// bridge's version 1 forced connection, or a silent link held on an
// extended slot over the management channel) and drop a badge by slot or
// address. The bridge is the first connected one or the one named; its own
// traffic is quiet for the length of the bridge call and resumes after it,
// on failure too.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "core/pytext.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
namespace py = core::pytext;

namespace {

constexpr double DISCONNECT_TIMEOUT_SEC = 5.0;

// Python's int() of a decoded value, within 64 bits.
std::int64_t to_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw std::overflow_error("int too large to convert: " + pd::py_str(v));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) throw std::overflow_error("cannot convert float " + pd::py_str(v) + " to integer");
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      throw std::overflow_error("int too large to convert: " + pd::py_str(v));
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (const std::optional<std::int64_t> n = py::parse_int(text, 10)) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: " + py::repr_str(text));
  }
  throw std::invalid_argument("int() argument must be a string, a bytes-like object or a real number, not '" +
                              std::string(core::json::python_type_name(v)) + "'");
}

// A member converted with int(); `fallback` only when the member is missing.
std::int64_t int_member(const Json& payload, std::string_view key, std::int64_t fallback) {
  const Json* v = pd::member(payload, key);
  return v ? to_int(*v) : fallback;
}

// Address text with its colons removed, decoded as hexadecimal pairs.
std::string mac_bytes(const Json& mac) {
  if (!mac.is_string())
    throw std::invalid_argument("mac must be text, not '" + std::string(core::json::python_type_name(mac)) + "'");
  std::string digits;
  for (char c : mac.get_ref<const std::string&>())
    if (c != ':') digits.push_back(c);
  return py::bytes_fromhex(digits);
}

struct ChosenBridge {
  Json device_id;  // null when the entry carries none
  std::shared_ptr<BridgeLinkView> link;
};

// The first connected bridge, or the first whose device_id equals `wanted`.
ChosenBridge choose_bridge(PipelineBridgeService* bs, const Json& wanted) {
  if (!bs) throw BadgeLookupError("Bridge service not available");
  const bool named = pd::truthy(wanted);
  std::optional<ChosenBridge> taken;
  for (const BridgeRecordView& r : bs->connected_bridge_records()) {
    const Json id = r.info.is_object() ? pd::get(r.info, "device_id") : Json();
    if (named && id != wanted) continue;
    taken = ChosenBridge{id, r.connection};
    break;
  }
  if (!taken || !taken->link)
    throw BadgeLookupError(named ? "No connected bridge matches device_id=" + pd::py_str(wanted)
                                 : std::string("No bridges connected"));
  return *taken;
}

// Runs `call` with the bridges quiet, releasing them whatever the outcome.
template <class F>
void with_bridges_quiet(PipelineBridgeService& bs, F&& call) {
  const int holder = 0;  // this call's own hold
  bs.quiet_bridges(&holder);
  try {
    call();
  } catch (...) {
    bs.release_bridges(&holder);
    throw;
  }
  bs.release_bridges(&holder);
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += py::format("%02x", static_cast<int>(b));
  return out;
}

}  // namespace

Json EventProcessor::force_connect_badge(const Json& mac, const Json& bridge_device_id, std::int64_t addr_type,
                                         std::int64_t timeout_ms, bool silent) {
  const std::shared_ptr<PipelineBridgeService> bs = bridge_service();
  const ChosenBridge target = choose_bridge(bs.get(), bridge_device_id);
  with_bridges_quiet(*bs, [&] {
    if (silent) {
      std::string address = mac_bytes(mac);
      std::reverse(address.begin(), address.end());
      if (!target.link->request_silent(address, addr_type))
        throw BadgeLookupError("bridge " + pd::py_str(target.device_id) + " cannot hold " + pd::py_str(mac) +
                               " on its silent link");
    } else {
      if (!mac.is_string())
        throw std::invalid_argument("mac must be text, not '" + std::string(core::json::python_type_name(mac)) + "'");
      target.link->bridge_force_connect(mac.get<std::string>(), addr_type, timeout_ms);
    }
  });
  pd::log().info("force_connect dispatched mac=%s bridge=%s timeout=%dms", pd::py_str(mac),
                 pd::py_str(target.device_id), timeout_ms);
  return target.device_id;
}

void EventProcessor::_cmd_force_connect(const Json& payload, const Json& request_id) {
  try {
    pd::log().info("force_connect command received: payload=%s request_id=%s", pd::py_str(payload),
                   pd::py_repr(request_id));
    const Json mac = pd::get(payload, "mac");
    if (!pd::truthy(mac)) {
      pd::log().warning("force_connect: missing mac");
      _publish_ack(request_id, "force_connect", "error", error_extra("mac is required"));
      return;
    }
    const Json bridge_device_id = pd::get(payload, "bridge_device_id");
    const std::int64_t addr_type = int_member(payload, "addr_type", 1);
    const std::int64_t timeout_ms = int_member(payload, "timeout_ms", 10000);
    const Json* silent_member = pd::member(payload, "silent");
    const bool silent = silent_member && silent_member->is_boolean() && silent_member->get<bool>();
    Json used;
    try {
      used = force_connect_badge(mac, bridge_device_id, addr_type, timeout_ms, silent);
    } catch (const BadgeLookupError& e) {
      pd::log().warning("force_connect: %s", std::string(e.what()));
      _publish_ack(request_id, "force_connect", "error", error_extra(e.what()));
      return;
    }
    Json extra = Json::object();
    extra["mac"] = mac;
    extra["bridge_device_id"] = used;
    extra["timeout_ms"] = timeout_ms;
    if (silent) extra["silent"] = true;
    _publish_ack(request_id, "force_connect", "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().log_exception(core::logging::ERROR, "force_connect failed");
    _publish_ack(request_id, "force_connect", "error", error_extra(text));
  }
}

void EventProcessor::_cmd_disconnect_slot(const Json& payload, const Json& request_id) {
  try {
    pd::log().info("disconnect_slot command received: payload=%s request_id=%s", pd::py_str(payload),
                   pd::py_repr(request_id));
    const Json raw_slot = pd::get(payload, "slot");
    std::string slot;
    if (pd::truthy(raw_slot)) {
      if (!raw_slot.is_string())
        throw std::invalid_argument("'" + std::string(core::json::python_type_name(raw_slot)) +
                                    "' object has no attribute 'lower'");
      slot = std::string(py::strip(py::lower(raw_slot.get_ref<const std::string&>())));
    }
    const Json mac = pd::get(payload, "mac");
    const bool mac_given = pd::truthy(mac);
    if (slot.empty() && !mac_given) {
      _publish_ack(request_id, "disconnect_slot", "error",
                   error_extra(R"(one of slot ("primary"/"secondary") or mac is required)"));
      return;
    }
    if (!slot.empty() && slot != "primary" && slot != "secondary") {
      _publish_ack(request_id, "disconnect_slot", "error",
                   error_extra(R"(slot must be "primary" or "secondary", got )" + py::repr_str(slot)));
      return;
    }
    const std::shared_ptr<PipelineBridgeService> bs = bridge_service();
    std::optional<ChosenBridge> target;
    try {
      target = choose_bridge(bs.get(), pd::get(payload, "bridge_device_id"));
    } catch (const BadgeLookupError& e) {
      _publish_ack(request_id, "disconnect_slot", "error", error_extra(e.what()));
      return;
    }
    if (!target->link->has_hid_device()) {
      _publish_ack(request_id, "disconnect_slot", "error", error_extra("Bridge connection has no hid_device handle"));
      return;
    }
    std::string route_mac;
    std::int64_t route_id = 0;
    if (mac_given) {
      if (!mac.is_string())
        throw std::invalid_argument("'" + std::string(core::json::python_type_name(mac)) +
                                    "' object has no attribute 'replace'");
      try {
        route_mac = mac_bytes(mac);
      } catch (const std::invalid_argument&) {
        _publish_ack(request_id, "disconnect_slot", "error",
                     error_extra("mac is not hex: " + py::repr_str(mac.get_ref<const std::string&>())));
        return;
      }
      if (route_mac.size() != 6) {
        _publish_ack(request_id, "disconnect_slot", "error",
                     error_extra("mac must be 6 bytes, got " + std::to_string(route_mac.size())));
        return;
      }
    } else {
      route_id = slot == "primary" ? devices::ROUTE_SLOT_PRIMARY : devices::ROUTE_SLOT_SECONDARY;
    }
    with_bridges_quiet(*bs, [&] {
      if (mac_given) {
        target->link->disconnect_mac(route_mac, DISCONNECT_TIMEOUT_SEC);
      } else {
        target->link->disconnect_route(route_id, DISCONNECT_TIMEOUT_SEC);
      }
    });
    pd::log().info("disconnect_slot dispatched route=%s bridge=%s", mac_given ? hex(route_mac) : std::to_string(route_id),
                   pd::py_str(target->device_id));
    Json extra = Json::object();
    extra["slot"] = slot.empty() ? Json() : Json(slot);
    extra["mac"] = mac_given ? mac : Json();
    extra["bridge_device_id"] = target->device_id;
    _publish_ack(request_id, "disconnect_slot", "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().log_exception(core::logging::ERROR, "disconnect_slot failed");
    _publish_ack(request_id, "disconnect_slot", "error", error_extra(text));
  }
}

}  // namespace talvenor::events
