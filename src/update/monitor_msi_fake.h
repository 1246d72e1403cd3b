// Settings sources for tests of the installer monitor that read no settings:
// no policy, no documents, nothing damaged or stray.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "update/monitor_msi.h"

namespace talvenor::update {

inline MonitorSettingsSources quiet_settings_sources() {
  MonitorSettingsSources s;
  s.effective_policy = [] { return std::optional<nlohmann::ordered_json>(); };
  s.document_states = [](std::string_view) { return nlohmann::ordered_json(nullptr); };
  s.damage = [](std::string_view) { return std::optional<std::string>(); };
  s.strays = [](std::string_view) { return std::optional<std::string>(); };
  s.machine_settings = [] { return std::optional<nlohmann::ordered_json>(); };
  return s;
}

}  // namespace talvenor::update
