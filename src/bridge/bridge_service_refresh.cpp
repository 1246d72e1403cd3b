// The per-bridge step: refresh of a bridge's information and settings and of
// its connected_bridges entry, the choice of event reasons, and the sending
// of CONNECTED bridge change events.
#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "bridge/bridge_service.h"
#include "bridge/bridge_service_detail.h"
#include "core/pytext.h"
#include "devices/protocol/hid_debug.h"

namespace talvenor::bridge {

using service_detail::field_of;
using service_detail::log;
namespace py = core::pytext;

namespace {

// Compared with the previous entry to detect a change. SYNC_KEYS lacks
// smartcard_bridge_aux_enabled, so a change of that setting alone can give REASON_SETTINGS_CHANGED
// but not REASON_REPORT_SYNC.
constexpr std::string_view SIX_SETTINGS[] = {"fido_bridge_enabled",       "smartcard_bridge_enabled",
                                             "smartcard_bridge_aux_enabled", "rssi_connect_threshold",
                                             "rssi_disconnect_threshold", "rssi_fastconnect_threshold"};
// Other fields of the information, such as crash_available, may change without counting as a
// device change.
constexpr std::string_view INFO_KEYS[] = {"device_id", "fw_version", "hw_version", "bl_version"};
constexpr std::string_view SYNC_KEYS[] = {"fido_bridge_enabled", "smartcard_bridge_enabled", "rssi_connect_threshold",
                                          "rssi_disconnect_threshold", "rssi_fastconnect_threshold"};

// An absent key gives null, so a missing field and an explicit null compare as equal. The info
// must be an object, which the caller checks.
Json info_value(const Json& info, std::string_view key) {
  const auto it = info.find(std::string(key));
  return it == info.end() ? Json() : *it;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
  // the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Runs the phases on one shared StepState: the refresh fills it, the reasons are chosen from it,
// desired settings are applied, and the report uses the result. A std::exception ends this
// bridge's step and not the tick, so the remaining bridges still get theirs.
void BridgeService::per_bridge_step(const ConnectionPtr& connection) {
  StepState st;
  st.connection = connection;
  try {
    if (!refresh_phase(connection, st)) return;
    choose_reasons(st);
    apply_desired_settings(st);
    report_phase(st);
  } catch (const service_detail::EntryGone&) {
    // An unplug is not an error of the step: the disconnect was reported by
    // whoever took the entry out.
    log().info("Bridge %s left while its step ran", connection_id_of(connection));
  } catch (const std::exception& e) {
    log().error("Error processing device %s: %s", connection_id_of(connection), e.what());
    service_detail::trace_to_stderr();
  }
}

// Fills the step's state from the cache or from the bridge, compares it with the previous entry
// and then replaces that entry. It returns false in one case, when a known bridge gives no
// information. Its entry then stays as it was and no event is considered.
bool BridgeService::refresh_phase(const ConnectionPtr& connection, StepState& st) {
  st.connection_id = connection_id_of(connection);
  const std::string& cache_key = st.connection_id;
  const std::optional<ConnectionMetaPtr> cached = _connection_meta_cache.get(cache_key);
  const double now_ts = mono();
  // Within the TTL the bridge is not asked for its information or settings. A change made on the
  // bridge itself therefore shows up only after the cached values expire or are dropped.
  const bool cache_fresh = cached && (now_ts - (*cached)->refreshed_at) < CONNECTION_META_TTL_SEC;

  if (cache_fresh) {
    st.info = (*cached)->info.is_object() ? (*cached)->info : Json::object();
    st.settings = (*cached)->settings;
    st.device_id = service_detail::device_id_of(st.info);
    log().debug("Using cached bridge meta for %s (age %.1fs of %ss TTL)", st.device_id, now_ts - (*cached)->refreshed_at,
                CONNECTION_META_TTL_SEC);
  } else {
    // Naming has its own try block, so a bridge that refuses the name still has its information
    // and settings read below.
    try {
      if (deps_.v2_eligible(connection)) {
        log().debug("Skipping v1 set_computer_name on v2 bridge %s (no v2 opcode; avoids v1/v2 HID contention)",
                    st.connection_id);
      } else {
        deps_.set_computer_name(connection, computer_name_);
        log().info("Set computer name on HID Debug Device: %s", st.connection_id);
      }
    } catch (const std::exception& e) {
      log().warning("set_computer_name failed on %s: %s (continuing — bridge already knows the name)", st.connection_id,
                    e.what());
    }
    try {
      std::optional<Json> info;
      {
        // One exclusive section spans both reads, so no other exchange on this connection comes
        // between the settings and the information that belong together.
        auto section = connection->exclusive();
        st.settings = deps_.read_bridge_settings(connection);
        info = deps_.get_info ? deps_.get_info(connection) : std::nullopt;
      }
      if (!info || info->is_null()) {
        // A bridge already known keeps its record: read as it is pulled (or failing for
        // a moment) it would otherwise lose its identity, and its going would be
        // reported under a stand-in the console has never seen.
        if (const auto known = connected_bridges.get(st.connection_id)) {
          log().warning("get_info() returned None for %s - keeping its known record (%s) for this step",
                        st.connection_id, service_detail::device_id_of((*known)->info));
          // Returning before the cache is written leaves the bridge due for another read in the
          // next tick.
          return false;
        }
        log().warning("get_info() returned None for %s - using fallback device_id", st.connection_id);
        st.device_id = fallback_device_id(st.connection_id).value_or("Unknown");
        st.info = Json::object();
        st.info["device_id"] = st.device_id;
      } else {
        st.info = info->is_object() ? std::move(*info) : Json::object();
        st.device_id = service_detail::device_id_of(st.info);
      }
      // The cache takes any read that did not throw, including one that ended with the fallback
      // id. The error record built in the catch block is not cached, so a failing bridge is read
      // again at the next tick.
      auto meta = std::make_shared<ConnectionMeta>();
      meta->info = st.info;
      meta->settings = st.settings;
      // Taken after the reads and not from now_ts, so a slow read does not use up part of the TTL.
      meta->refreshed_at = mono();
      _connection_meta_cache.put(cache_key, std::move(meta));
    } catch (const std::exception& e) {
      log().error("Error getting device info from %s: %s", st.connection_id, e.what());
      // Compared in lower case, as the id may be written in either case. Ids without this text get
      // plain "Unknown" and no derived id.
      if (lower(st.connection_id).find("hid#vid_1915&pid_520b") != std::string::npos) {
        st.device_id = fallback_device_id(st.connection_id).value_or("Unknown");
      } else {
        st.device_id = "Unknown";
      }
      st.info = Json::object();
      st.info["device_id"] = st.device_id;
      st.info["error"] = e.what();
      st.settings.reset();
      log().warning("Using fallback device_id %s for connection %s", st.device_id, st.connection_id);
    }
  }

  log().debug("Connection ID: %s", st.connection_id);
  {
    py::PyList keys;
    for (const auto& k : connected_bridges.keys()) keys.emplace_back(k);
    log().debug("Connected bridges: %s", py::PyValue(std::move(keys)));
  }

  const std::optional<BridgeEntryPtr> existing = connected_bridges.get(st.connection_id);
  st.is_new_connection = !existing;
  if (st.is_new_connection) {
    log().info("New connection detected: %s", st.connection_id);
    console("BRIDGE: New connection " + st.connection_id);
  } else {
    log().debug("Existing connection: %s", st.connection_id);
  }

  if (!st.is_new_connection) {
    if (const auto prev = connected_bridges.get(st.connection_id)) {
      const BridgeEntry& p = **prev;
      // A failed read leaves one side empty, and that is no change. With both present, a connect
      // threshold going from -70 to -80 is enough to set settings_changed.
      if (st.settings && p.settings) {
        for (std::string_view k : SIX_SETTINGS) {
          if (st.settings->field(k) != p.settings->field(k)) {
            st.settings_changed = true;
            break;
          }
        }
      }
      // An empty or non-object record on either side says nothing about the device, so it is not
      // compared.
      if (p.info.is_object() && !p.info.empty() && st.info.is_object() && !st.info.empty()) {
        for (std::string_view k : INFO_KEYS) {
          if (info_value(p.info, k) != info_value(st.info, k)) {
            st.device_info_changed = true;
            break;
          }
        }
      }
    }
  }

  // Looked up again just before the replacement, so that the values carried over come from the
  // latest entry.
  const std::optional<BridgeEntryPtr> prev = connected_bridges.get(st.connection_id);
  st.previous_state = prev ? *prev : nullptr;
  st.connect_event_emitted = st.previous_state && st.previous_state->connect_event_emitted;
  // A new entry is built instead of changing the old one, because other holders of the shared
  // pointer may still be reading it.
  auto entry = std::make_shared<BridgeEntry>();
  entry->connection = connection;
  entry->info = st.info;
  entry->settings = st.settings;
  entry->last_seen = wall();
  entry->main_loop = true;
  entry->connect_event_emitted = st.connect_event_emitted;
  if (st.previous_state) {
    const BridgeEntry& p = *st.previous_state;
    // What was already reported has to survive the replacement. Otherwise report_phase would lose
    // its basis for comparison after each tick.
    entry->last_reported_settings = p.last_reported_settings;
    entry->settings_refused_logged = p.settings_refused_logged;
    if (!st.device_info_changed) {
      // A bridge whose identity or versions changed forgets the held-back values.
      entry->settings_not_taken = p.settings_not_taken.is_object() ? p.settings_not_taken : Json::object();
      entry->settings_not_taken_at = p.settings_not_taken_at;
      entry->settings_not_taken_logged = p.settings_not_taken_logged;
    }
  }
  const bool was_empty = connected_bridges.empty();
  connected_bridges.put(st.connection_id, std::move(entry));
  // Logged when the map goes from empty to one bridge, the counterpart of the loop's warning that
  // it became empty.
  if (was_empty) {
    const auto fw = st.info.find("fw_version");
    log().info("BRIDGE: connected_bridges now tracks 1 bridge (device_id=%r, fw=%r) via main-loop tick",
               service_detail::device_id_of(st.info),
               fw != st.info.end() ? py::PyValue(*fw) : py::PyValue("unknown"));
  }

  try {
    // int_or throws for a value that is no number. The catch below then skips the harvest for this
    // tick, and the step goes on with the entry already stored.
    const long long api_version = service_detail::int_or(st.info, "api_version", 0);
    const long long api_features = service_detail::int_or(st.info, "api_features", 0);
    const auto ca = st.info.is_object() ? st.info.find("crash_available") : st.info.end();
    const bool crash_available = st.info.is_object() && ca != st.info.end() && json_truthy(*ca);
    // All three conditions must hold, and of the features just the lowest bit is tested: 1 or 3
    // passes, 2 does not.
    if (api_version >= 1 && (api_features & 1) != 0 && crash_available) {
      const auto id = st.info.find("device_id");
      const std::string serial =
          id != st.info.end() ? service_detail::device_id_of(st.info, st.device_id) : st.device_id;
      deps_.harvest_crash(connection, serial, "bridge poll");
    }
  } catch (const std::exception& e) {
    log().debug("Crash harvest failed: %s", e.what());
  }
  return true;
}

// At most one reason is chosen here, and the first match wins. A bridge seen in the first run
// whose settings also differ is reported with REASON_FIRST_RUN alone. Later phases may still add
// reasons, and add_reason drops duplicates.
void BridgeService::choose_reasons(StepState& st) {
  if (first_run_.load()) {
    st.add_reason(REASON_FIRST_RUN);
  } else if (st.is_new_connection) {
    st.add_reason(REASON_NEW_CONNECTION);
    if (_should_read_advertisements() && options_.advertisement_handler) {
      // A monitor can already exist for an id that has no entry yet, and a second one must not be
      // started for it.
      if (advertisement_monitors.contains(st.connection_id)) {
        log().debug("Advertisement monitor already running for connection %s; skipping duplicate start",
                    st.connection_id);
      } else if (!service_detail::adv_capable(st.info)) {
        const auto fw = st.info.find("fw_version");
        log().info("Skipping advertisement monitoring for device %s - firmware %s does not support it (requires >= %s)",
                   st.device_id, fw != st.info.end() ? py::PyValue(*fw) : py::PyValue("unknown"),
                   service_detail::min_adv_version_text());
      } else if (_install_adv_monitor(st.connection_id, st.device_id, st.connection)) {
        log().info("Started BLE advertisement monitoring for device %s", st.device_id);
        console("BRIDGE: Started advertisement monitor for " + st.device_id);
      }
    }
  } else if (!st.connect_event_emitted && st.settings) {
    st.add_reason(REASON_CONNECT_EVENT_DEFERRED);
  } else if (st.settings_changed) {
    st.add_reason(REASON_SETTINGS_CHANGED);
  } else if (st.device_info_changed) {
    st.add_reason(REASON_DEVICE_INFO_CHANGED);
  }
  if (!st.reasons.empty()) st.should_generate_event = true;
}

void BridgeService::report_phase(StepState& st) {
  // Without another reason, the settings are compared with those last sent to the handler. If -70
  // was reported and the bridge now has -80, an event is due even when the previous entry already
  // held -80.
  if (st.settings && !st.should_generate_event) {
    const auto entry = connected_bridges.get(st.connection_id);
    // Another thread may have taken the entry out since refresh_phase stored it.
    if (!entry) throw service_detail::EntryGone(st.connection_id);
    const std::optional<BridgeSettings>& last = (*entry)->last_reported_settings;
    if (last) {
      for (std::string_view k : SYNC_KEYS) {
        if (field_of(last, k) != st.settings->field(k)) {
          st.should_generate_event = true;
          st.add_reason(REASON_REPORT_SYNC);
          break;
        }
      }
    }
  }
  if (!st.should_generate_event) {
    log().debug("Skipping event generation for %s - no changes detected", st.device_id);
    return;
  }
  // Nothing is marked as sent here, so connect_event_emitted keeps its value and an unannounced
  // bridge can still be reported by a later tick.
  if (!st.settings) {
    log().debug("Skipping event for %s — settings not yet read, will report on next tick", st.device_id);
    return;
  }
  if (options_.event_handler && !stop_flag_.load()) {
    Json event = Json::object();
    event["device_id"] = st.device_id;
    event["change"] = "CONNECTED";
    event["bridge_info"] = st.info;
    event["settings"] = st.settings->to_dict();
    event["reason"] = st.reasons;
    // Called before the entry is marked. If the handler throws, the entry still counts as
    // unreported, and a later tick finds a reason to send again.
    options_.event_handler(bridge_state_snapshot(), event);
    const std::optional<BridgeSettings> reported = st.settings;
    // The handler may take a while, so the current entry is copied and replaced through update()
    // instead of writing back the one from the start of the step. Changes made to it meanwhile are
    // kept.
    const bool found = connected_bridges.update(st.connection_id, [&](const BridgeEntryPtr& old) {
      auto e = std::make_shared<BridgeEntry>(*old);
      e->connect_event_emitted = true;
      e->last_reported_settings = reported;
      return BridgeEntryPtr(std::move(e));
    });
    // The bridge left while the handler ran. Throwing ends the step, and per_bridge_step logs it
    // as a departure and not as an error.
    if (!found) throw service_detail::EntryGone(st.connection_id);
  }
  // The settings are known to be present here. These lines are also written when no handler is set
  // or a stop has been requested, since just the sending depends on those.
  const BridgeSettings& s = *st.settings;
  log().info("Bridge settings for %s:", st.connection_id);
  log().info("  FIDO Bridge: %s", json_truthy(s.fido_bridge_enabled) ? "Enabled" : "Disabled");
  log().info("  Smartcard Bridge: %s", json_truthy(s.smartcard_bridge_enabled) ? "Enabled" : "Disabled");
  log().info("  RSSI Connect Threshold: %s dBm", py::PyValue(s.rssi_connect_threshold));
  log().info("  RSSI Disconnect Threshold: %s dBm", py::PyValue(s.rssi_disconnect_threshold));
  log().info("  RSSI Fast Connect Threshold: %s dBm", py::PyValue(s.rssi_fastconnect_threshold));
}

}  // namespace talvenor::bridge
