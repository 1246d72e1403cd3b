// libFuzzer target: any READ payload through the ring reader's framing (widths 1, 2
// and 3, both byte orders, lengths past the end), the statistics, the printers and
// the advertisement log line; and any text as a name filter (a compile error, or a
// search). Nothing reads past the payload, and the counts stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "platform/std_streams.h"
#include "tools/read_ble_adv_tool.h"

using namespace talvenor;
using namespace talvenor::tools::read_ble_adv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  static const bool quiet = [] {
    platform::set_std_stream(platform::StdStreamName::Stdout, nullptr);
    return true;
  }();
  (void)quiet;
  const int mode = bytes[0];
  const std::string_view rest(reinterpret_cast<const char*>(bytes + 1), size - 1);
  if (mode & 0x80) {
    // The rest as a filter pattern, searched over the rest as a name.
    re2::RE2::Options o;
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    re2::RE2 filter(rest, o);
    ParsedAdvertisement info;
    info.display_name = std::string(rest);
    const bool matched = matches_name_filter(info, filter.ok() ? &filter : nullptr);
    if (!filter.ok() && !matched) std::abort();  // no filter passes everything
    if (!filter.ok() && filter.error().empty()) std::abort();
    return 0;
  }
  const int width = 1 + (mode & 3) % 3;
  const auto entry = frame_entry(rest, mode & 4, width, mode & 8);
  if (!entry) {
    if (width != 3 || rest.size() < 4) std::abort();
    return 0;
  }
  if (entry->size() > rest.size() || rest.find(*entry) == std::string_view::npos) std::abort();
  Counters counters;
  RssiMap rssi;
  DeviceInfoMap info;
  const auto decoded = update_stats(*entry, counters, rssi, info);
  if (counters.total != counters.per_mac.sum() || counters.unparsed != (decoded ? 0 : 1)) std::abort();
  for (const auto& [mac, acc] : rssi) {
    if (acc.cnt < 1 || acc.cnt > counters.per_mac.get(mac)) std::abort();
  }
  print_adv_response(*entry, mode & 16, mode & 32);
  print_adv_response(*entry, false, false);
  if (decoded) {
    if (const auto* batch = std::get_if<AdvRingBatch>(&*decoded)) {
      for (const auto& s : batch->summaries) {
        log_advertisement_line(s, rest, info.empty() ? InfoRecord{} : InfoRecord{info.begin()->second});
      }
    }
  }
  print_summary(counters, rssi, info, {}, (mode & 64) ? std::optional<int>() : std::optional<int>(3));
  return 0;
}
