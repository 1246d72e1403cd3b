// The document a save sends (session overrides or this machine's own
// settings) built from the window's edited rows, and the warnings the
// administrator confirms before it is sent. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

// One edited row: its field, whether it is overridden in the layer being
// saved, its editor's raw input (a JSON value; a check box gives a boolean)
// and a value to take although it is not among the choices (null: none).
struct Edit {
  const Field* field;
  bool overridden;
  Json raw;
  Json accept_unlisted = nullptr;
};

// Throws the first overridden edit's ValueError; emptied inputs are left out.
Json build_document(const std::vector<Edit>& edits);

// `target` "session" or "machine"; `saved` is what is actually stored when
// it differs from `document`.
std::vector<std::string> warnings_for(const Json& document, const Json& state, std::string_view target = "session",
                                      const std::optional<Json>& saved = std::nullopt);
// The state as it would be once `document` is saved as this machine's own.
Json _state_after_machine_save(const Json& state, const Json& document);
// Warnings for the update holds of an unusable machine document that saving
// `document` would end.
std::vector<std::string> _holds_a_save_ends(const Json& document, const Json& state);

}  // namespace talvenor::ui::settings_ui
