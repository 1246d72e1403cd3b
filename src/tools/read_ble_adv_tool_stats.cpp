// The ring reader's printers, statistics and summary: no device, no state of their own.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <variant>

#include "core/bytes.h"
#include "platform/std_streams.h"
#include "tools/read_ble_adv_tool.h"

namespace talvenor::tools::read_ble_adv {

using platform::print_stdout;

namespace {

std::string hex(std::string_view bytes) { return core::hex_encode(bytes); }

std::string hex2_upper(int value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", value & 0xFF);
  return buf;
}

std::string fields_text(const AdvRingSummary& s) {
  return " RSSI=" + std::to_string(s.rssi) + "dBm type=" + std::to_string(s.addr_type) +
         " adv=" + std::to_string(s.adv_type) + " ch=" + std::to_string(s.ch_index) +
         " delta=" + std::to_string(s.ts_delta_ms) + "ms";
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// ---------------------------------------------------------------- printing and statistics

void print_adv_response(std::string_view entry, bool raw, bool log_mode) {
  if (raw) {
    print_stdout("ADV: " + hex(entry));
    return;
  }
  const auto parsed = devices::parse_adv_ring_response(entry);
  if (!parsed) {
    print_stdout("ADV (unparsed): " + hex(entry));
    return;
  }
  if (const auto* batch = std::get_if<AdvRingBatch>(&*parsed)) {
    if (log_mode) {
      for (const auto& s : batch->summaries) print_stdout("ADV " + s.addr + fields_text(s));
      return;
    }
    print_stdout("Summaries batch: start_seq=" + std::to_string(batch->start_seq_ret) +
                 ", entries=" + std::to_string(batch->entries_ret));
    for (std::size_t i = 0; i < batch->summaries.size(); ++i) {
      const auto& s = batch->summaries[i];
      print_stdout("  [" + std::to_string(i) + "] MAC=" + s.addr + fields_text(s));
    }
    return;
  }
  const auto& p = std::get<AdvRingPayload>(*parsed);
  if (log_mode) {
    print_stdout("PAYLOAD seq=" + std::to_string(p.seq) + " len=" + std::to_string(p.payload_len_ret) + "/" +
                 std::to_string(p.payload_len_tot) + " data=" + (p.payload_bytes.empty() ? "none" : hex(p.payload_bytes)));
    return;
  }
  print_stdout("Payload for seq=" + std::to_string(p.seq) + ": " + std::to_string(p.payload_len_ret) + "/" +
               std::to_string(p.payload_len_tot) + " bytes");
  if (!p.payload_bytes.empty()) print_stdout("  Data: " + hex(p.payload_bytes));
}

std::optional<AdvRingReply> update_stats(std::string_view entry, Counters& counters, RssiMap& rssi_map,
                                         DeviceInfoMap& device_info) {
  auto parsed = devices::parse_adv_ring_response(entry);
  if (!parsed) {
    ++counters.unparsed;
    return std::nullopt;
  }
  if (const auto* batch = std::get_if<AdvRingBatch>(&*parsed)) {
    for (const auto& s : batch->summaries) {
      ++counters.total;
      counters.per_mac.add(s.addr);
      RssiAccumulator& acc = rssi_map[s.addr];
      acc.sum += s.rssi;
      acc.cnt += 1;
    }
    return parsed;
  }
  const auto& p = std::get<AdvRingPayload>(*parsed);
  if (!p.payload_bytes.empty()) {
    if (auto info = devices::parse_ad_structures(p.payload_bytes)) {
      device_info[p.seq] = std::move(*info);
    }
  }
  return parsed;
}

namespace {
bool matches(const ParsedAdvertisement* info, const re2::RE2* name_filter_regex) {
  if (name_filter_regex == nullptr) return true;
  if (info == nullptr) return false;
  auto hit = [&](const std::string& text) { return !text.empty() && re2::RE2::PartialMatch(text, *name_filter_regex); };
  return (info->display_name && hit(*info->display_name)) || hit(info->device_type) ||
         (info->manufacturer && hit(*info->manufacturer));
}
}  // namespace

bool matches_name_filter(const InfoRecord& info, const re2::RE2* name_filter_regex) {
  return matches(info ? &*info : nullptr, name_filter_regex);
}

void log_advertisement_line(const AdvRingSummary& summary, std::optional<std::string_view> payload_data,
                            const InfoRecord& info) {
  std::string line = "ADV " + summary.addr + fields_text(summary);
  auto part = [&](const std::string& text) { line += " " + text; };
  if (info) {
    if (filled(info->display_name)) part("name=" + quoted(*info->display_name));
    if (!info->device_type.empty() && info->device_type != "Unknown") part("device_type=" + quoted(info->device_type));
    if (filled(info->manufacturer)) part("mfg=" + quoted(*info->manufacturer));
    if (info->tx_power) part("tx_power=" + std::to_string(*info->tx_power) + "dBm");
    if (!info->services.empty()) {
      std::string joined;
      for (const auto& s : info->services) joined += (joined.empty() ? "" : ",") + s;
      part("services=" + joined);
    }
  }
  if (payload_data && !payload_data->empty()) {
    part("payload=" + hex(*payload_data));
    const auto parsed = devices::parse_ad_structures(*payload_data, summary.addr);
    if (parsed && !parsed->raw_ads.empty()) {
      std::string ads;
      for (const auto& ad : parsed->raw_ads) ads += (ads.empty() ? "" : "|") + ("0x" + hex2_upper(ad.type) + ":" + ad.data);
      part("ads=" + ads);
    }
  }
  print_stdout(line);
}

long long mean_half_even(long long sum, long long cnt) {
  long long q = sum / cnt;
  long long r = sum % cnt;
  if (r < 0) {  // floor division
    q -= 1;
    r += cnt;
  }
  if (2 * r > cnt || (2 * r == cnt && (q % 2 != 0))) ++q;
  return q;
}

std::string local_iso_seconds(core::Clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

void print_summary(const Counters& counters, const RssiMap& rssi_map, const DeviceInfoMap& /*device_info*/,
                   const MacInfoMap& mac_to_latest_info, std::optional<int> top_n, const re2::RE2* name_filter_regex,
                   const core::Clock& clock) {
  auto info_of = [&](const std::string& mac) -> const ParsedAdvertisement* {
    const auto it = mac_to_latest_info.find(mac);
    return it == mac_to_latest_info.end() ? nullptr : &it->second;
  };
  // (count, position in per_mac): sorting these never copies an address text.
  const auto& items = counters.per_mac.items();
  std::vector<std::pair<long long, std::size_t>> order;
  order.reserve(items.size());
  long long filtered_total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (name_filter_regex && !matches(info_of(items[i].first), name_filter_regex)) continue;
    order.emplace_back(items[i].second, i);
    filtered_total += items[i].second;
  }
  const long long total = name_filter_regex ? filtered_total : counters.total;
  const std::string note = name_filter_regex ? " (filtered by '" + name_filter_regex->pattern() + "')" : "";
  print_stdout("[" + local_iso_seconds(clock.now()) + "] Unique MACs: " + std::to_string(order.size()) +
               " | Total ads: " + std::to_string(total) + " | Unparsed: " + std::to_string(counters.unparsed) + note);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t take = order.size();
  if (top_n) take = *top_n <= 0 ? 0 : std::min(order.size(), static_cast<std::size_t>(*top_n));
  for (std::size_t i = 0; i < take; ++i) {
    const std::string& mac = items[order[i].second].first;
    const long long count = order[i].first;
    std::string line = "  " + mac + ": " + std::to_string(count);
    if (const auto it = rssi_map.find(mac); it != rssi_map.end() && it->second.cnt > 0) {
      line += " avgRSSI=" + std::to_string(mean_half_even(it->second.sum, it->second.cnt)) + "dBm";
    }
    std::vector<std::string> parts;
    if (const ParsedAdvertisement* info = info_of(mac)) {
      if (filled(info->display_name)) parts.push_back(quoted(*info->display_name));
      if (!info->device_type.empty() && info->device_type != "Unknown") {
        parts.push_back(info->device_type);
      } else if (filled(info->manufacturer)) {
        parts.push_back(*info->manufacturer);
      }
    }
    if (!parts.empty()) {
      line += " (";
      for (std::size_t k = 0; k < parts.size(); ++k) line += (k ? ", " : "") + parts[k];
      line += ")";
    }
    print_stdout(line);
  }
}

std::optional<std::string> frame_entry(std::string_view payload, bool prefixed_len, int prefixed_len_bytes,
                                       bool len_be) {
  if (prefixed_len && prefixed_len_bytes >= 0 &&
      payload.size() >= 1 + static_cast<std::size_t>(prefixed_len_bytes)) {
    auto at = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<std::uint8_t>(payload[i])); };
    std::size_t length = 0, from = 0;
    if (prefixed_len_bytes == 1) {
      length = at(0);
      from = 1;
    } else if (prefixed_len_bytes == 2) {
      length = len_be ? (at(0) << 8 | at(1)) : (at(1) << 8 | at(0));
      from = 2;
    } else {
      return std::nullopt;
    }
    return std::string(payload.substr(from, length));
  }
  std::size_t end = payload.size();
  while (end > 0 && payload[end - 1] == '\0') --end;
  return std::string(payload.substr(0, end));
}

}  // namespace talvenor::tools::read_ble_adv
