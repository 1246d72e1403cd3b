// Recent-error and firmware sections.
#include <system_error>

#include "bridge/bridge_service.h"
#include "core/pytext.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/error_ring.h"
#include "settings/settings_cache.h"

namespace talvenor::diagnostics {

// Builds the recent-errors section from a snapshot of the error ring, and the firmware section
// from policy, bridges and cache folder. _collect_firmware gathers the inputs, preferring the
// overrides in env, and passes them to firmware_section, which works from its arguments and the
// disk alone.
Json _collect_recent_errors() {
  return _safe([] { return error_ring::snapshot(); }, Json::array());
}

// Without bridge_infos both bridge counts are left out, while an empty list gives 0 of 0.
Json firmware_section(const std::optional<Json>& policy, const std::optional<std::vector<Json>>& bridge_infos,
                      const fs::path& data_dir) {
  Json out = Json::object();
  // An empty policy, or one that is no object, counts as none.
  const bool has_policy = policy && policy->is_object() && !policy->empty();
  if (has_policy) out["policy"] = *policy;
  if (bridge_infos) {
    // Without a target version no bridge counts as on target.
    std::int64_t on_target = 0;
    if (has_policy && policy->contains("target_version")) {
      const Json& target = (*policy)["target_version"];
      for (const Json& info : *bridge_infos) {
        // The key is checked first because operator[] on a const Json needs an existing key.
        // Versions 2.0, 1.9 and a null record against target 2.0 give 1.
        if (info.is_object() && info.contains("fw_version") && info["fw_version"] == target) ++on_target;
      }
    }
    out["bridges_on_target"] = on_target;
    out["bridges_total"] = bridge_infos->size();
  }
  const fs::path cache = data_dir / FIRMWARE_CACHE_DIR;
  std::error_code ec;
  if (fs::is_directory(cache, ec)) {
    out["cache_dir_size_mb"] = core::pytext::round(_dir_size_mb(cache), 2);
    Json names = Json::array();
    bool listed = true;
    fs::directory_iterator it(cache, ec);
    if (ec) listed = false;
    for (const fs::directory_iterator end; listed && it != end; it.increment(ec)) {
      if (ec) {
        listed = false;
        break;
      }
      names.push_back(it->path().filename().string());
    }
    // All or nothing: a listing that broke off is not shown, though the folder's size stays.
    if (listed && !ec) out["cached_files"] = std::move(names);
  }
  return out;
}

Json _collect_firmware(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        const std::optional<Json> policy = in.env.fw_policy ? in.env.fw_policy() : settings::get_effective_fw_policy();
        std::optional<std::vector<Json>> infos;
        if (in.bridge_service) {
          infos.emplace();
          // A copy of the table taken under its own lock.
          for (const auto& [key, entry] : in.bridge_service->bridge_records()) {
            // A null entry still counts in the total but cannot be on target.
            infos->push_back(entry ? entry->info : Json());
          }
        }
        const fs::path data_dir = in.env.program_data_dir ? *in.env.program_data_dir : PROGRAMDATA_DIR();
        return firmware_section(policy, infos, data_dir);
      },
      Json::object());
}

}  // namespace talvenor::diagnostics
