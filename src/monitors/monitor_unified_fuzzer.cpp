// Device paths, connected-device tables of any JSON and vendor info maps of
// any JSON through the monitor's identification steps. The input is split at
// the first 0x00: a path text, then JSON for the table records and the map.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "monitors/monitor_unified.h"
#include "platform/smartcard_fake.h"

namespace mu = talvenor::monitors::monitor_unified;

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
  return 0;
}
