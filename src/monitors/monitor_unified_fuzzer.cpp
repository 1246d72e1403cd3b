// Device paths, connected-device tables of any JSON and vendor info maps of
// any JSON through the monitor's identification steps. The input is split at
// the first 0x00: a path text, then JSON for the table records and the map.
// The path text is also the USB query's output for the initial state, and the
// JSON's items become CTAP listing entries (text, numbers, booleans, nested
// maps, byte strings that need not be UTF-8) for the load and a poll cycle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "monitors/monitor_unified.h"
#include "platform/device_change_fake.h"
#include "platform/pnp_devices_fake.h"
#include "platform/smartcard_fake.h"

namespace mu = talvenor::monitors::monitor_unified;
namespace cbor = talvenor::core::cbor;

namespace {

// A JSON value as a listing field; "b:"-prefixed text becomes raw bytes.
cbor::Value field_value(const mu::Json& v) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.rfind("b:", 0) == 0) return cbor::Value::bytes(s.substr(2));
    return cbor::Value(s);
  }
  if (v.is_boolean()) return cbor::Value(v.get<bool>());
  if (v.is_number_integer()) return cbor::Value(v.get<std::int64_t>());
  if (v.is_object()) {
    cbor::Map m;
    for (const auto& [k, x] : v.items()) m.emplace_back(cbor::Value(k), field_value(x));
    return cbor::Value(std::move(m));
  }
  return cbor::Value(std::string(v.dump()));
}

// Field names must outlive the listing (the record keeps views of them).
const char* const kNames[] = {"device_id", "fw_version", "hw_version", "battery_level", "pin_set",
                              "interface_type", "usb_instance_path", "crash_available"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view path = input.substr(0, cut);
  (void)mu::UnifiedDeviceMonitor::determine_interface_type(path);
  if (cut == std::string_view::npos) return 0;

  const mu::Json doc = mu::Json::parse(input.substr(cut + 1), nullptr, false);
  if (doc.is_discarded()) return 0;

  static const bool quiet = [] {
    mu::module_logger().set_level(talvenor::core::logging::CRITICAL);
    return true;
  }();
  (void)quiet;
  static talvenor::core::FakeClock clock;
  static talvenor::platform::smartcard::FakeSmartCard api;
  static talvenor::monitors::pcsc_cards::Library lib(api);
  mu::MonitorEnvironment env;
  env.clock = &clock;
  env.console = {false, false};
  env.pcsc = &lib;
  env.ctap_list = [] { return std::vector<talvenor::devices::CtapVendorInfo>{}; };
  mu::UnifiedDeviceMonitor m(nullptr, 10.0, true, nullptr, env);

  // Records of any kind: array items, or the document itself.
  const mu::Json records = doc.is_array() ? doc : mu::Json::array({doc});
  int n = 0;
  for (const auto& rec : records) {
    mu::DeviceRecord r;
    r.fields = rec;
    m.connected_devices.set("D" + std::to_string(n++), r);
  }
  (void)m.extract_device_serial_from_hid_path(path);

  // The document as a vendor info map, over an existing entry of any kind.
  for (const char* id : {"D0", "NEW"}) {
    try {
      m._process_ctap_device(id, doc, std::string(path), "", "E");
      (void)m.connected_devices.render_list().dump();
    } catch (const std::exception&) {
      // A map that is not one, or an entry that is not one: the step's failure.
    }
  }

  // The same document as CTAP listing entries; the path text as the USB query's output.
  std::vector<talvenor::devices::CtapVendorInfo> listing;
  for (const auto& rec : records) {
    talvenor::devices::CtapVendorInfo info;
    std::size_t i = 0;
    if (rec.is_object()) {
      for (const auto& [k, v] : rec.items()) {
        (void)k;
        info.add(kNames[i++ % std::size(kNames)], field_value(v));
      }
    } else {
      info.add(kNames[0], field_value(rec));
    }
    listing.push_back(std::move(info));
  }
  static talvenor::platform::device_change::FakeDeviceChange layer;
  static talvenor::platform::pnp::FakePnpDevices pnp;
  pnp.set_query_output({0, std::string(path)});
  env.device_change = &layer;
  env.pnp = &pnp;
  env.ctap_list = [&listing] { return listing; };
  mu::UnifiedDeviceMonitor loaded(nullptr, 10.0, true, nullptr, env);
  loaded.load_initial_state();
  try {
    loaded._poll_cycle(1);
  } catch (const std::exception&) {
    // The main loop's guard: a failing cycle is logged there.
  }
  (void)loaded.connected_devices.render_list().dump();
  return 0;
}
