// libFuzzer target: any bytes as a bridge's ring reply become advertisement
// events published into a counting bus; any text as a firmware version
// parses; any two JSON values go through the bridge settings match. Nothing
// throws and nothing is read past an end.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devices/manager/event_bus.h"
#include "devices/manager/events.h"
#include "durer_v2/devices/ble_monitor.h"
#include "durer_v2/devices/bridge_settings_service.h"

namespace {

struct CountingBus {
  CountingBus() {
    bus.subscribe<talvenor::devices::BleAdvertisementReceived>(
        "fuzz.count", "fuzz", [this](const talvenor::devices::BleAdvertisementReceived&) { ++seen; });
  }
  talvenor::devices::EventBus bus{1};
  std::atomic<std::size_t> seen{0};
};

CountingBus& counting() {
  static CountingBus* bus = new CountingBus();  // lives to process end
  return *bus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v2 = talvenor::durer_v2;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (const v2::RingAdvertisement& adv : v2::_ring_advertisements(in)) {
    auto ev = std::make_shared<const talvenor::devices::BleAdvertisementReceived>(v2::_advertisement_event("BR", adv));
    if (ev->badge_serial && ev->badge_serial->size() > size) __builtin_trap();
    counting().bus.publish_sync(std::move(ev));
  }

  const std::vector<std::int64_t> version = v2::_parse_fw_version(in);
  if (version.empty()) __builtin_trap();

  // Two JSON values split at the first NUL byte; text that does not parse is skipped.
  const std::size_t cut = in.find('\0');
  if (cut != std::string_view::npos) {
    const auto a = nlohmann::ordered_json::parse(in.substr(0, cut), nullptr, false);
    const auto b = nlohmann::ordered_json::parse(in.substr(cut + 1), nullptr, false);
    if (!a.is_discarded() && !b.is_discarded()) {
      (void)v2::BridgeSettingsService::_settings_match(a, b);
      (void)v2::BridgeSettingsService::_merged_settings(a, b);
    }
  }
  return 0;
}
