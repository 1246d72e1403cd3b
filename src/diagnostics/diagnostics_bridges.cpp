// Bridge sections: the service's connected bridges and internal tables, the
// raw HID capabilities of the bridge interfaces, the device registry's
// history and the USB-level picture recovery works from.
#include <chrono>
#include <stdexcept>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_exclusive_gate.h"
#include "bridge/bridge_service.h"
#include "core/json.h"
#include "core/pytext.h"
#include "diagnostics/diagnostics.h"

namespace talvenor::diagnostics {

namespace {

// `bridge_record` tests these three masks one by one against the `api_features` integer. They are
// 128, 256 and 512 in decimal, so a value of 640 (512 + 128) sets the first and third flags and
// leaves the second clear.
constexpr std::int64_t BIG_HID_REPORT_BIT = 0x80;
constexpr std::int64_t ADV_STREAM_BIT = 0x100;
constexpr std::int64_t MGMT_HID_V2_BIT = 0x200;

// A missing key and a stored null both come out as null, so the report does not tell them apart.
// `find` is needed because `operator[]` on a const object requires the key to exist.
Json member_or_null(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// The mask when `api_features` is an integer (a boolean as 1 or 0), else 0.
std::int64_t feature_mask(const Json& features) {
  if (features.is_boolean()) return features.get<bool>() ? 1 : 0;
  // `is_number_integer` is also true for unsigned values, so the unsigned test has to come first.
  // A string such as "896" or a float such as 128.0 matches none of the tests and gives 0, which
  // leaves every flag false.
  if (features.is_number_unsigned()) return static_cast<std::int64_t>(features.get<std::uint64_t>());
  if (features.is_number_integer()) return features.get<std::int64_t>();
  return 0;
}

// A path key as report text: kept when it is UTF-8, else each byte as the
// character of the same code (Latin-1), which never fails.
std::string path_text(const std::string& path) {
  if (core::pytext::is_valid_utf8(path)) return path;
  std::string out;
  // A byte of 0x80 or above becomes two bytes, so twice the input length is the most this can
  // need.
  out.reserve(path.size() * 2);
  for (const unsigned char c : path) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // The top two bits go into the lead byte and the low six into the continuation byte: 0xFF
      // becomes 0xC3 0xBF, the UTF-8 form of U+00FF.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The HID device path of the entry's debug connection; empty when none.
std::string device_path_of(const bridge::BridgeEntry& entry) {
  std::string path;
  try {
    if (!entry.connection) return path;
    const auto device = entry.connection->hid_device();
    if (!device) return path;
    // The result is assigned only here, in the last step, so a throw from any earlier call leaves
    // it empty and the caller omits `device_path`.
    path = core::pytext::replace_invalid_utf8(device->descriptor().path);
  } catch (const std::exception&) {
    // The look-up swallows its errors: the record goes without the path.
  }
  return path;
}

// Builds one row of `_collect_bridges`. The order of the assignments is the key order of the
// dumped report, and the optional keys `device_path` and `applied_settings` come last and only
// when there is something to put in them.
Json bridge_record(const std::string& connection_id, const bridge::BridgeEntry& entry) {
  Json info = entry.info;
  // Null or otherwise empty info counts as an object without keys, so the bridge is still listed
  // with "unknown" and nulls. Info that is non-empty but not an object throws, and that replaces
  // the whole section with its fallback, not just this row.
  if (!core::json::truthy(info)) info = Json::object();
  if (!info.is_object()) throw std::runtime_error("bridge info is not an object");
  const Json features = member_or_null(info, "api_features");
  const std::int64_t mask = feature_mask(features);
  Json r = Json::object();
  r["bridge_id"] = info.contains("device_id") ? info["device_id"] : Json("unknown");
  r["connection_id"] = connection_id;
  r["fw_version"] = member_or_null(info, "fw_version");
  r["api_version"] = member_or_null(info, "api_version");
  // The raw value is reported beside the decoded flags, so a value of an unexpected type stays
  // visible even though its mask is 0.
  r["api_features"] = features;
  r["big_hid_report"] = (mask & BIG_HID_REPORT_BIT) != 0;
  r["adv_stream"] = (mask & ADV_STREAM_BIT) != 0;
  r["mgmt_hid_v2"] = (mask & MGMT_HID_V2_BIT) != 0;
  r["crash_available"] = member_or_null(info, "crash_available");
  r["last_seen"] = entry.last_seen;
  const std::string path = device_path_of(entry);
  if (!path.empty()) r["device_path"] = path;
  if (entry.settings) {
    Json applied = entry.settings->to_dict();
    if (applied.is_object()) r["applied_settings"] = std::move(applied);
  }
  return r;
}

// Seconds since a wall stamp, to one decimal; null when the stamp is 0.
Json age(double now, double stamp) {
  if (stamp == 0.0) return Json();
  // The difference is not clamped: a stamp 5 seconds ahead of `now` gives -5.0, which shows a
  // clock that has moved. A stamp 12.34 seconds back gives 12.3.
  return core::pytext::round(now - stamp, 1);
}

Json monitor_record(const std::string& connection_id, const bridge::AdvMonitor& monitor, double now) {
  // The health fields are reachable only through `AdvCacheHolder`. A monitor that does not
  // implement it, or holds no cache monitor, leaves `m` null; its row keeps every key, with null
  // for what cannot be read.
  const auto* holder = dynamic_cast<const bridge::AdvCacheHolder*>(&monitor);
  const bridge::BridgeAdvertisementMonitor* m = holder != nullptr ? holder->cache_monitor() : nullptr;
  Json r = Json::object();
  r["connection_id"] = connection_id;
  const std::optional<std::string> device_id = monitor.device_id();
  r["device_id"] = device_id ? Json(*device_id) : Json();
  // Each field is loaded separately while the monitor may be running, so a row can mix values from
  // slightly different moments.
  r["connection_healthy"] = m != nullptr ? Json(m->connection_healthy.load()) : Json();
  r["consecutive_errors"] = m != nullptr ? Json(m->consecutive_errors.load()) : Json();
  r["recovery_in_progress"] = monitor.recovery_in_progress();
  r["stream_supported"] = m != nullptr ? Json(m->stream_supported.load()) : Json();
  r["use_v2"] = m != nullptr ? Json(m->use_v2.load()) : Json();
  r["last_successful_read_age_s"] = m != nullptr ? age(now, m->last_successful_read.load()) : Json();
  r["last_ad_receive_age_s"] = m != nullptr ? age(now, m->last_ad_receive_time.load()) : Json();
  const double episode = m != nullptr ? m->_suppressed_publish_episode_start.load() : 0.0;
  // A start of 0.0 means no episode is under way and gives the integer 0, not 0.0 and not null. A
  // running episode gives its length to one decimal, such as 2.0.
  r["publish_suppressed_for_s"] = episode != 0.0 ? Json(core::pytext::round(now - episode, 1)) : Json(0);
  r["no_data_unhealthy_after_s"] = m != nullptr ? Json(m->no_data_unhealthy_after) : Json();
  return r;
}

// Rows of a neighbour's listing: null or empty is none; anything but an
// array of rows fails the section.
Json rows_of(Json value) {
  if (!core::json::truthy(value)) return Json::array();
  if (!value.is_array()) throw std::runtime_error("listing is not an array");
  return value;
}

// An absent key and a falsy value, such as null or an empty string, both count as unset. A row
// that is not an object throws, which fails the section instead of giving a wrong count.
bool row_flag(const Json& row, const char* key) {
  if (!row.is_object()) throw std::runtime_error("row is not an object");
  const auto it = row.find(key);
  return it != row.end() && core::json::truthy(*it);
}

// Answer for a source that was never attached. It keeps an empty list under the section's usual
// key, so readers can go through it without checking first. The `reason` key sets it apart from
// the fallback used when a source throws.
Json unavailable(std::string_view reason, const char* list_key) {
  Json out = Json::object();
  out["available"] = false;
  out["reason"] = "import failed: " + std::string(reason);
  out[list_key] = Json::array();
  return out;
}

}  // namespace

// A null service gives the same empty form as a service without bridges. An exception from any
// record makes `_safe` return the fallback, so rows already built are dropped as well.
Json _collect_bridges(const std::shared_ptr<bridge::BridgeService>& service) {
  return _safe(
      [&service] {
        Json connected = Json::array();
        if (service) {
          // One ordered copy of the table, taken under its own lock.
          for (const auto& [connection_id, entry] : service->bridge_records()) {
            if (!entry) continue;
            connected.push_back(bridge_record(connection_id, *entry));
          }
        }
        // Taken before the move below, after which the array no longer holds the rows. Empty slots
        // were skipped, so they are not counted.
        const std::size_t count = connected.size();
        Json out = Json::object();
        out["connected"] = std::move(connected);
        out["count"] = count;
        return out;
      },
      Json{{"connected", Json::array()}, {"count", 0}});
}

Json _collect_bridge_hid_raw(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        if (!in.neighbours.raw_caps_snapshot) return unavailable("HID raw-capabilities snapshot not attached", "paths");
        Json rows = rows_of(in.neighbours.raw_caps_snapshot());
        std::int64_t debug = 0, fido = 0, errors = 0;
        // The first pass already rejects a listing with a non-object row, before any total is
        // reported. One row may add to several totals, as the three flags are independent.
        for (const Json& row : rows) debug += row_flag(row, "matches_debug_filter") ? 1 : 0;
        for (const Json& row : rows) fido += row_flag(row, "matches_fido_filter") ? 1 : 0;
        for (const Json& row : rows) errors += row_flag(row, "error") ? 1 : 0;
        Json out = Json::object();
        out["available"] = true;
        // The size must be read before `rows` is moved into `paths` at the end.
        out["path_count"] = rows.size();
        out["debug_filter_matches"] = debug;
        out["fido_filter_matches"] = fido;
        out["errors"] = errors;
        out["paths"] = std::move(rows);
        return out;
      },
      Json{{"available", false}, {"paths", Json::array()}});
}

Json _collect_bridge_internal(const std::shared_ptr<bridge::BridgeService>& service, std::optional<double> now) {
  return _safe(
      [&service, now] {
        if (!service) return Json{{"available", false}};
        Json persistent = Json::array();
        // An array keeps one element per key, even if two byte keys turn into the same text.
        for (const std::string& key : service->persistent_connections.keys()) persistent.push_back(path_text(key));
        Json paths = Json::object();
        for (const auto& [path, connection_id] : service->path_to_connection_id.items()) {
          // Here the text is an object key, so two paths with the same text share one member and
          // the later one wins.
          paths[path_text(path)] = connection_id;
        }
        // The stamps in the monitors are wall-clock times, so the default has to come from the
        // system clock; a steady clock would give meaningless ages. Passing `now` makes the ages
        // repeatable.
        const double t = now ? *now
                             : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        Json monitors = Json::array();
        for (const auto& [connection_id, monitor] : service->advertisement_monitors.items()) {
          // Unlike an empty bridge slot, which `_collect_bridges` skips, an empty monitor fails
          // the whole section.
          if (!monitor) throw std::runtime_error("monitor entry is empty");
          monitors.push_back(monitor_record(connection_id, *monitor, t));
        }
        Json out = Json::object();
        out["available"] = true;
        out["persistent_connections"] = std::move(persistent);
        out["path_to_connection_id"] = std::move(paths);
        out["advertisement_monitors"] = std::move(monitors);
        return out;
      },
      Json{{"available", false}});
}

Json _collect_bridge_registry_events(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        if (!in.neighbours.registry_event_history) {
          return unavailable("bridge device registry not attached", "events");
        }
        Json events = rows_of(in.neighbours.registry_event_history());
        Json out = Json::object();
        out["available"] = true;
        out["count"] = events.size();
        out["events"] = std::move(events);
        return out;
      },
      Json{{"available", false}, {"events", Json::array()}});
}

Json _collect_usb_recovery(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        const Neighbours& n = in.neighbours;
        // All three sources are required. If one is missing, the throw ends in the plain fallback,
        // without the `reason` that the other sections give for a missing source.
        if (!n.bridge_usb_report || !n.usb_problem_devices || !n.descriptor_failed_bridge_candidates) {
          throw std::runtime_error("bridge USB reset component not attached");
        }
        Json out = Json::object();
        out["available"] = true;
        out["bridge_composites"] = n.bridge_usb_report();
        out["problem_devices"] = n.usb_problem_devices();
        out["descriptor_failed_candidates"] = n.descriptor_failed_bridge_candidates();
        Json suspend;
        // The power query has its own handler because it is the optional part: a missing or
        // failing query becomes an `error` entry in its own field, and the three results gathered
        // above are kept.
        try {
          if (!n.query_usb_selective_suspend) throw std::runtime_error("USB power component not attached");
          suspend = n.query_usb_selective_suspend();
        } catch (const std::exception& e) {
          suspend = Json{{"error", e.what()}};
        }
        out["selective_suspend"] = std::move(suspend);
        return out;
      },
      Json{{"available", false}});
}

}  // namespace talvenor::diagnostics
