/*
 * Turns an other-devices frame into a map shaped like an advertisement summary, and such a map
 * back into a frame. On the way out the rows are put in a stable order if a RowOrder is given,
 * rounded means give way to exact ones worked out from the private sums, and the reporting state
 * travels under "connections". On the way back that state is unpacked and missing fields get
 * defaults. The converters keep nothing between calls; the remembered order lives in RowOrder,
 * behind its lock. A frame, summary or device row that is not a map ends in std::invalid_argument.
 */
#include "bridge/adv_other_stream.h"

#include <stdexcept>
#include <unordered_set>

#include "bridge/adv_other.h"
#include "core/json.h"
#include "core/pytext.h"

namespace talvenor::bridge::adv_other_stream {

namespace {

// A missing key and an explicit null look the same to callers. The result refers into `m` or to
// the static null, so `m` must outlive it.
const Json& get_or_null(const Json& m, std::string_view key) {
  static const Json null_json;
  const auto it = m.find(key);
  return it == m.end() ? null_json : *it;
}

std::string text_form(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return core::pytext::str(core::pytext::PyValue(v));
}

void require_map(const Json& v, const char* what) {
  if (!v.is_object()) throw std::invalid_argument(std::string(what) + " is not a map");
}

}  // namespace

// Every row is checked before the stored order is touched, so a row that is not a map throws and
// leaves that order as it was. `index` points into `rows`; copies are made only at the end.
std::vector<Json> RowOrder::arrange(const std::string& bridge, const std::vector<Json>& rows) {
  std::vector<std::string> first_seen;
  std::unordered_map<std::string, const Json*> index;
  for (const Json& row : rows) {
    require_map(row, "a device row");
    const Json& mac = get_or_null(row, "mac");
    if (!mac.is_string()) continue;
    const std::string& m = mac.get_ref<const std::string&>();
    if (index.emplace(m, &row).second) first_seen.push_back(m);
    else index[m] = &row;
  }
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> next;
  std::unordered_set<std::string> kept;
  if (const auto it = order_.find(bridge); it != order_.end())
    for (const auto& m : it->second)
      if (index.count(m)) {
        next.push_back(m);
        kept.insert(m);
      }
  for (const auto& m : first_seen)
    if (!kept.count(m)) next.push_back(m);
  std::vector<Json> out;
  out.reserve(next.size());
  for (const auto& m : next) out.push_back(*index.at(m));
  // Only the MACs of this call are kept: one that misses a single call loses its place and comes
  // back as a newcomer. Empty `rows` therefore empty the bridge's order.
  order_[bridge] = std::move(next);
  return out;
}

void RowOrder::forget(const std::optional<std::string>& bridge) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!bridge) order_.clear();
  else order_.erase(*bridge);
}

Json to_stream_summary(const Json& frame, RowOrder* order) {
  require_map(frame, "a frame");
  const std::string bridge = text_form(get_or_null(frame, "bridge_device_id"));
  std::vector<Json> rows;
  const Json& devices = get_or_null(frame, "devices");
  if (core::json::truthy(devices)) {
    if (!devices.is_array()) throw std::invalid_argument("devices is not a list");
    rows.assign(devices.begin(), devices.end());
  }
  // Without an order the rows keep the frame's sequence, and those with a repeated or non-text mac
  // stay in.
  if (order) rows = order->arrange(bridge, rows);
  const Json& sums_raw = get_or_null(frame, adv_other::EXACT_SUMS_KEY);
  const Json sums = core::json::truthy(sums_raw) ? sums_raw : Json::object();
  require_map(sums, "the RSSI sums");

  Json out_rows = Json::array();
  for (const Json& row : rows) {
    require_map(row, "a device row");
    const Json& count = get_or_null(row, "count");
    const Json& mac = get_or_null(row, "mac");
    Json mean = get_or_null(row, "rssi_mean");
    // The frame's mean is rounded, the sum is not: -212 over 3 samples gives -70.666..., where the
    // frame says -70.7. Unless the count is an integer above zero and the sum an integer, the
    // frame's own mean stays; this also rules out a division by zero.
    if (count.is_number_integer() && mac.is_string()) {
      const Json& sum = get_or_null(sums, mac.get_ref<const std::string&>());
      const bool positive = count.is_number_unsigned() ? count.get<std::uint64_t>() > 0 : count.get<std::int64_t>() > 0;
      if (positive && sum.is_number_integer())
        mean = (sum.is_number_unsigned() ? static_cast<double>(sum.get<std::uint64_t>())
                                         : static_cast<double>(sum.get<std::int64_t>())) /
               (count.is_number_unsigned() ? static_cast<double>(count.get<std::uint64_t>())
                                           : static_cast<double>(count.get<std::int64_t>()));
    }
    Json r = Json::object();
    r["device_identifier"] = mac;
    r["mac_addresses"] = nullptr;
    r["name"] = get_or_null(row, "name");
    r["count"] = count;
    r["rssi_min"] = get_or_null(row, "rssi_min");
    r["rssi_max"] = get_or_null(row, "rssi_max");
    r["rssi_mean"] = mean;
    r["rssi_last"] = get_or_null(row, "rssi_last");
    r["last_ts"] = get_or_null(row, "last_ts");
    for (auto k : EXTRA_KEYS) r[std::string(k)] = get_or_null(row, k);
    out_rows.push_back(std::move(r));
  }
  Json conns = Json::object();
  for (auto k : STATE_KEYS) conns[std::string(k)] = get_or_null(frame, k);
  Json s = Json::object();
  s["timestamp"] = get_or_null(frame, "timestamp");
  s["bridge_device_id"] = bridge;
  s["interval_seconds"] = adv_other::PUBLISH_INTERVAL_SEC;
  s["window_seconds"] = get_or_null(frame, "window_seconds");
  s["connections"] = std::move(conns);
  s["devices"] = std::move(out_rows);
  return s;
}

// `timestamp` and `window_seconds` come from the arguments, not from the summary's fields of the
// same names. The order of assignment matters: ordered_json objects are equal only if their keys
// come in the same order.
Json from_stream_summary(const Json& summary, const Json& timestamp, const Json& window_seconds) {
  require_map(summary, "a summary");
  const Json& c = get_or_null(summary, "connections");
  // Anything but a map, such as 5, counts as no state instead of an error, so the defaults below
  // apply.
  const Json state = c.is_object() ? c : Json::object();
  Json rows = Json::array();
  const Json& devices = get_or_null(summary, "devices");
  if (core::json::truthy(devices)) {
    if (!devices.is_array()) throw std::invalid_argument("devices is not a list");
    for (const Json& d : devices) {
      require_map(d, "a device row");
      Json r = Json::object();
      r["mac"] = get_or_null(d, "device_identifier");
      for (const char* k : {"addr_type", "name", "short_name", "data_hex", "count", "rssi_last", "rssi_min", "rssi_max",
                            "rssi_mean", "first_ts", "last_ts"})
        r[k] = get_or_null(d, k);
      rows.push_back(std::move(r));
    }
  }
  const Json& active = get_or_null(state, "active");
  auto text_or_empty = [&](const char* k) {
    const Json& v = get_or_null(state, k);
    return core::json::truthy(v) ? v : Json("");
  };
  const Json& truncated = get_or_null(state, "truncated");
  Json f = Json::object();
  f["event_type"] = adv_other::EVENT_TYPE;
  f["timestamp"] = timestamp;
  f["bridge_device_id"] = get_or_null(summary, "bridge_device_id");
  // Only a literal false means inactive; a missing value, null or 0 gives true.
  f["active"] = !(active.is_boolean() && !active.get<bool>());
  f["source"] = get_or_null(state, "source");
  f["window_until"] = get_or_null(state, "window_until");
  f["name_regex"] = text_or_empty("name_regex");
  f["data_regex"] = text_or_empty("data_regex");
  f["window_seconds"] = window_seconds;
  // Taken before the rows are moved into the frame below.
  f["device_count"] = rows.size();
  f["truncated"] = core::json::truthy(truncated) ? truncated : Json(0);
  f["devices"] = std::move(rows);
  return f;
}

}  // namespace talvenor::bridge::adv_other_stream
