// Hive values of every type and size under the marker key: read and
// reconcile never throw, whatever the values hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/logging.h"
#include "core/pytext.h"
#include "platform/registry_fake.h"
#include "update/update_marker.h"

namespace marker = talvenor::update::update_marker;
namespace platform = talvenor::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* hive = new platform::TempRegistry(true);
  static const bool quiet = [] {
    talvenor::core::logging::get_logger(marker::LOGGER).set_level(100);
    return true;
  }();
  (void)quiet;
  try {
    hive->hive().delete_tree(platform::HKLM, marker::KEY);
  } catch (const platform::RegistryNotFound&) {
  }
  hive->hive().create_key(platform::HKLM, marker::KEY);
  // Records: name index, type byte, length byte, then that many bytes.
  std::size_t i = 0;
  while (i + 3 <= size) {
    const std::string_view name = marker::VALUE_NAMES[data[i] % 6];
    const std::uint32_t type = data[i + 1] % 12;
    const std::size_t len = std::min<std::size_t>(data[i + 2], size - i - 3);
    hive->hive().set_value(platform::HKLM, marker::KEY, name,
                           platform::RegistryValue::raw(type, std::string(reinterpret_cast<const char*>(data) + i + 3, len)));
    i += 3 + len;
  }
  try {
    (void)marker::read();
    marker::reconcile("1.0.5", [](std::string_view v) {
      std::vector<std::int64_t> out;
      std::size_t start = 0;
      while (true) {
        const auto dot = v.find('.', start);
        const auto n = talvenor::core::pytext::parse_int(v.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (!n) throw std::invalid_argument("bad");
        out.push_back(*n);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
      }
    });
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
