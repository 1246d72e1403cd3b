// Feeds the fleet update library's readers of outside input: advertisement
// stream packets, firmware database documents (versions, hardware lookups,
// rows and addresses), version texts, and 0xC9 vendor answers.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "badge/firmware/badge_fleet_updater.h"
#include "core/cbor.h"
#include "core/json.h"
#include "devices/upkeep/ctap_cofferons.h"

using namespace talvenor;

namespace {

void catalog(std::string_view text) {
  const auto doc = core::json::try_parse(text);
  if (!doc) return;
  badge::FirmwareCatalog c("STABLE", "/nonexistent.invalid");
  try {
    c.load_document(*doc);
  } catch (const std::exception&) {
    return;
  }
  try {
    for (const std::string& v : c.app_versions()) {
      for (std::int64_t hw : c.hw_for_version(v)) {
        c.resolve_entry(v, hw);
        c.download_url(v, hw);
      }
    }
  } catch (const std::exception&) {
    // A bad row fails the lookup: that is the behaviour under test.
  }
  try {
    c.resolve_entry("2.0.210", 3);
    c.download_url("2.0.210", 3);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::size_t calls = 0;
      badge::handle_adv_packet(in, [&](const std::string& mac, std::optional<std::int64_t>, std::optional<std::string>,
                                       int rssi, const std::string&, std::optional<int> rtc_min) {
        ++calls;
        if (mac.size() != 17 || rssi >= 0 || (rtc_min && (*rtc_min < 0 || *rtc_min >= 1440))) __builtin_trap();
      });
      if (calls > 1) __builtin_trap();
      break;
    }
    case 1:
      catalog(in);
      break;
    case 2: {
      const badge::VersionKey key = badge::version_key(in);
      if (badge::is_dev_version(in) != (!key.empty() && key.back() == 0)) __builtin_trap();
      break;
    }
    default: {
      try {
        const core::cbor::Value v = core::cbor::decode(in);
        if (devices::ctap_cofferons::_looks_like_talvenor_ctap_info(v)) devices::ctap_cofferons::decode_ctap_info(v);
      } catch (const std::exception&) {
      }
      break;
    }
  }
  return 0;
}
