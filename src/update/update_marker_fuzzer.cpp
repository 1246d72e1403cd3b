// Hive values of every type and size under the marker's six names: reading
// them and reconciling the marker they make never throw.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/logging.h"
#include "core/pytext.h"
#include "platform/registry.h"
#include "update/update_marker.h"
#include "update/update_marker_fake.h"

namespace marker = talvenor::update::update_marker;
namespace platform = talvenor::platform;

namespace {

std::vector<std::int64_t> strict_parse(std::string_view v) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* store = new marker::ScopedMemoryStore();
  static const bool quiet = [] {
    talvenor::core::logging::get_logger(marker::LOGGER).set_level(100);
    return true;
  }();
  (void)quiet;
  // Records: name index, type byte, length byte, then that many bytes; what
  // the store holds is what a hive read would give.
  marker::Values values;
  std::size_t i = 0;
  while (i + 3 <= size) {
    const std::string_view name = marker::VALUE_NAMES[data[i] % 6];
    const std::uint32_t type = data[i + 1] % 12;
    const std::size_t len = std::min<std::size_t>(data[i + 2], size - i - 3);
    const auto raw = platform::RegistryValue::raw(type, std::string(reinterpret_cast<const char*>(data) + i + 3, len));
    if (auto v = marker::marker_value(raw)) values.emplace_back(std::string(name), std::move(*v));
    i += 3 + len;
  }
  (*store)->set(values);
  try {
    (void)marker::read();
    marker::reconcile("1.0.5", strict_parse);
    marker::reconcile(std::nullopt, [](std::string_view) -> std::vector<std::int64_t> { throw std::runtime_error("x"); });
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
