// libFuzzer target: any bytes as a bridge, FIDO or tunnel device-information reply
// (each pass's record builder), up to 200 bytes as a version 1 connection-information
// reply (parse, connected slots, their serials and the carried-forward records), as a
// card's answer to the information APDU, and as the field values of a record mapped to
// the adapter's unified and bridge records. Every outcome is a record or a skip; only
// the errors each pass's guard catches leave a builder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "core/cbor.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/manager/device_manager.h"
#include "devices/manager/device_registry_v2_adapter.h"
#include "devices/protocol/read_ble_adv.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

int quiet() {
  core::logging::get_logger(DEVICE_MANAGER_LOGGER).set_level(core::logging::CRITICAL + 10);
  core::logging::get_logger(device_registry_v2_adapter::LOGGER).set_level(core::logging::CRITICAL + 10);
  return 0;
}

DeviceManager& manager() {
  static EventBus bus(1);
  static DeviceManager m(bus, {.forget = [](const std::string&) {}});
  return m;
}

const DeviceRegistryV2Adapter& mapper() {
  static const DeviceRegistryV2Adapter a(
      nullptr, nullptr, {.instance_id_of = [](std::string_view p) -> std::optional<std::string> { return std::string(p); }});
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int once = quiet();
  (void)once;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The bridge pass: any failure is one item's "bridge_query_error".
  try {
    if (auto r = _bridge_record(body, "/dev/hidraw0")) {
      if (r->serial.empty() || r->device_type != DeviceType::BRIDGE) std::abort();
    }
  } catch (const std::exception&) {
  }

  const std::optional<core::cbor::Value> item = _decode_first_item(body);
  if (item) {
    // The FIDO pass: an undecodable serial fails the device ("fido_device_query_error").
    for (std::string_view usb : {"", "B100", "S7"}) {
      try {
        const FidoVerdict v = _fido_badge_verdict(usb, "/dev/hidraw1", item, {"B100"});
        if (v.kind == FidoVerdict::record && v.device.serial.empty()) std::abort();
        if (v.kind == FidoVerdict::record && v.proxied != v.device.bridge_serial.has_value()) std::abort();
      } catch (const InfoTextError&) {
      }
    }
    // The tunnel read: never throws for a decoded value.
    bool skipped = false;
    if (auto r = _via_bridge_record(*item, "B100", &skipped)) {
      if (skipped || r->serial.empty() || r->serial == "B100") std::abort();
      if (!core::pytext::is_valid_utf8(r->serial)) std::abort();
    }
  }

  // The version 1 connection information: the command byte, then the payload.
  if (size <= 201) {
    const auto info = parse_bridge_conn_info(body.substr(size ? 1 : 0));
    if (info) {
      for (const ConnSlot* slot : {&info->primary, &info->secondary}) {
        if (!slot->connected) continue;
        const std::string serial = DeviceEnumeration::_slot_serial(*slot);
        if (serial.empty() || serial == "B100") continue;
        const TalvenorDevice d = DeviceEnumeration::_carry_forward_via_bridge(manager(), serial, "B100");
        if (d.serial != serial || d.bridge_serial != "B100") std::abort();
      }
    }
  }

  // A card's answer: the first CBOR item's key 1, trimmed.
  if (auto serial = _card_reply_serial(body)) {
    if (serial->empty()) std::abort();
  }

  // A record of arbitrary field values mapped the adapter's ways.
  const std::string text = core::pytext::replace_invalid_utf8(body);
  TalvenorDevice d;
  d.serial = text;
  d.device_type = size ? static_cast<DeviceType>(1 + data[0] % 4) : DeviceType::UNKNOWN;
  d.device_path = text;
  d.ctap_device_path = size > 1 && (data[1] & 1) ? "/dev/" + text : text;
  d.battery_level = static_cast<std::int64_t>(size) * 0x7FFFFFFFFFFFll;
  d.fw_update_state = size ? std::optional<std::int64_t>(data[0]) : std::nullopt;
  d.bridge_serial = size > 2 && (data[2] & 1) ? std::optional<std::string>(text) : std::nullopt;
  const JsonMap settings = JsonMap::parse(text.begin(), text.end(), nullptr, false);
  if (!settings.is_discarded()) d.badge_settings = settings;
  const JsonMap unified = mapper()._device_to_unified_dict(d);
  const JsonMap bridge = DeviceRegistryV2Adapter::_device_to_bridge_dict(d);
  if (unified.size() < 14 || bridge.size() != 7) std::abort();
  (void)unified.dump();
  (void)bridge.dump();
  return 0;
}
