// Desired bridge settings: only the keys that differ and that the bridge
// supports are written, a write is read back, and values the bridge did not
// keep are held back for an hour.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "bridge/bridge_service.h"
#include "bridge/bridge_service_detail.h"
#include "bridge/bridge_values.h"
#include "core/pytext.h"
#include "devices/protocol/hid_debug.h"
#include "settings/bridge_device_keys.h"

namespace talvenor::bridge {

using service_detail::log;
namespace py = core::pytext;

namespace {

constexpr std::string_view MANAGED_KEYS[] = {"fido_bridge_enabled", "smartcard_bridge_enabled", "rssi_connect_threshold",
                                             "rssi_disconnect_threshold", "rssi_fastconnect_threshold"};
constexpr std::string_view AUX_KEY = "smartcard_bridge_aux_enabled";

BridgeEntryPtr entry_or_throw(const SharedOrderedMap<BridgeEntryPtr>& map, const std::string& id) {
  const auto e = map.get(id);
  if (!e) throw service_detail::EntryGone(id);
  return *e;
}

}  // namespace

void BridgeService::apply_desired_settings(StepState& st) {
  if (!st.settings || !options_.settings_callback) return;
  try {
    const std::optional<Json> desired = options_.settings_callback(st.device_id);
    if (!desired || !desired->is_object() || desired->empty() || !BridgeSettings::has_device_settings(*desired)) return;

    Json merged = st.settings->to_dict();
    std::vector<std::string> managed(std::begin(MANAGED_KEYS), std::end(MANAGED_KEYS));
    if (json_truthy(st.settings->aux_supported)) managed.emplace_back(AUX_KEY);

    const settings::bridge_device_keys::NormalizedDeviceSettings norm =
        settings::bridge_device_keys::normalize_device_settings(*desired);
    Json wanted = Json::object();
    for (const auto& [k, v] : norm.values.items()) {
      if (std::find(managed.begin(), managed.end(), k) != managed.end()) wanted[k] = v;
    }

    const BridgeEntryPtr entry = entry_or_throw(connected_bridges, st.connection_id);
    if (norm.refusals != entry->settings_refused_logged) {
      connected_bridges.update(st.connection_id, [&](const BridgeEntryPtr& old) {
        auto e = std::make_shared<BridgeEntry>(*old);
        e->settings_refused_logged = norm.refusals;
        return BridgeEntryPtr(std::move(e));
      });
      for (const auto& r : norm.refusals) log().warning("Bridge %s: desired setting refused - %s", st.device_id, r);
    }

    Json not_taken = entry->settings_not_taken.is_object() ? entry->settings_not_taken : Json::object();
    if (!not_taken.empty() && mono() - entry->settings_not_taken_at >= NOT_KEPT_RETRY_SEC) {
      not_taken = Json::object();  // one more write an hour
    }

    for (const auto& [k, v] : wanted.items()) merged[k] = v;
    const BridgeSettings desired_settings = BridgeSettings::from_dict(merged);

    if (keys_to_write(&*st.settings, wanted, not_taken).empty()) {
      log().debug("Bridge settings for %s already match desired — no write needed", st.device_id);
      return;
    }
    log().info("Desired settings differ from current for %s, applying...", st.device_id);
    log().info("  Current: %s", py::PyValue(st.settings->to_dict()));
    log().info("  Desired: %s", py::PyValue(wanted));
    if (!deps_.set_bridge_settings(desired_settings, st.connection)) {
      log().error("Failed to apply settings to %s", st.device_id);
      return;
    }
    log().info("Successfully applied settings to %s", st.device_id);
    const std::optional<BridgeSettings> prev_settings = st.settings;
    std::optional<BridgeSettings> new_settings;
    {
      auto section = st.connection->exclusive();
      new_settings = deps_.read_bridge_settings(st.connection);
    }
    if (!new_settings) return;

    const Json kept_not = not_kept(wanted, &*new_settings);
    std::vector<std::pair<std::string, Json>> seen;
    for (const auto& [k, v] : kept_not.items()) seen.emplace_back(k, v);
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    const BridgeEntryPtr current = entry_or_throw(connected_bridges, st.connection_id);
    if (!kept_not.empty() && seen != current->settings_not_taken_logged) {
      Json reads_back = Json::object();
      for (const auto& [k, v] : kept_not.items()) {
        (void)v;
        reads_back[k] = new_settings->field(k);
      }
      log().warning(
          "Bridge %s did not keep %s (reads back %s); not rewriting it until the setting changes (one retry an hour)",
          st.device_id, py::PyValue(kept_not), py::PyValue(reads_back));
    }
    const double now = mono();
    connected_bridges.update(st.connection_id, [&](const BridgeEntryPtr& old) {
      auto e = std::make_shared<BridgeEntry>(*old);
      e->settings = new_settings;
      if (!kept_not.empty()) {
        e->settings_not_taken_logged = seen;
        e->settings_not_taken_at = now;
      }
      e->settings_not_taken = kept_not;
      return BridgeEntryPtr(std::move(e));
    });
    _connection_meta_cache.update(st.connection_id, [&](const ConnectionMetaPtr& old) {
      auto m = std::make_shared<ConnectionMeta>(*old);
      m->settings = new_settings;
      m->refreshed_at = now;
      return ConnectionMetaPtr(std::move(m));
    });

    bool took_effect = false;
    for (const auto& k : managed) {
      if (new_settings->field(k) != service_detail::field_of(prev_settings, k)) {
        took_effect = true;
        break;
      }
    }
    if (took_effect) {
      st.settings = new_settings;
      st.should_generate_event = true;
      st.add_reason(REASON_SETTINGS_APPLIED);
    }
  } catch (const service_detail::EntryGone&) {
    throw;  // the bridge left: the step ends, with no error
  } catch (const std::exception& e) {
    log().error("Error applying settings from callback: %s", e.what());
    service_detail::trace_to_stderr();
  }
}

}  // namespace talvenor::bridge
