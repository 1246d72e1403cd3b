// The two sign-in presets, the sign-in method the settings select, whether a
// preset saved on this machine would take effect and who keeps it from
// doing so, and the advice shown before a document is exported for Group
// Policy. Pure functions over the control pipe's state document.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_ui {

struct Preset {
  std::string method;
  std::string label;
  std::string name;
  std::string title;
  std::string description;
  Json values;  // section -> key -> value, in the order changes are listed
  std::string bridge_mode;
  std::string lead;
  std::string settle;
};

extern const std::string_view PRESET_TITLE, PRESET_DESCRIPTION, FIDO_TITLE, FIDO_DESCRIPTION;
const Json& SMARTCARD_PRESET();
const Json& FIDO_PRESET();
// "smartcard" then "aad_fido".
const std::vector<std::pair<std::string, Preset>>& PRESETS();
const Preset* find_preset(std::string_view method);

bool _as_switch(const Json& value);
// "smartcard", "aad_fido" or "none" from a credential_provider section.
std::string logon_method(const Json& section);
std::string setup_method(const Json& state);
const Field* _schema_field(std::string_view section, std::string_view key);

// This machine's own layer with the preset's values written over it (null
// preset: SMARTCARD_PRESET).
Json preset_document(const Json& state, const Json& preset = nullptr);
// (label, shown now, shown after) for each value the preset would change.
std::vector<std::array<std::string, 3>> preset_changes(const Json& state, const Json& preset = nullptr);

// The effective settings a candidate machine document would give under the
// layers this machine has now. Never null.
Json predicted_effective(const Json& state, const Json& machine_document);
// (label, predicted, preset value, deciding layer) for each value not reached.
std::vector<std::array<std::string, 4>> preset_not_reached(const Json& state, const Json& preset = nullptr);

struct Reach {
  Reach(const Json& state, const Preset& preset);

  std::string method;
  bool enabled = false;
  std::optional<std::string> mode;
  bool method_kept = false;
  bool mode_kept = false;
  std::string keepers;
  bool broken = false;

  bool kept() const { return method_kept || mode_kept; }
  std::string summary() const;
};

std::string _keepers(const Json& state, const Preset& preset, const std::vector<SectionKey>& deciding = {});
std::string _upper_first(std::string_view text);

// Advice before a settings document is exported for Group Policy.
std::vector<std::string> export_problems(const Json& document, const Json& state = nullptr);

}  // namespace talvenor::ui::settings_ui
