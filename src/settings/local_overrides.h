// The session settings layer: a settings document set from the settings
// window that beats every other layer (console, machine registry, Group
// Policy) until the service process ends. In memory only; nothing of it is
// ever written anywhere.
//
// Process-wide state behind plain functions, callable from any thread. One
// non-recursive mutex guards the layer; cleaning, describing, logging and
// merging run outside it on private copies.
#pragma once

#include "settings/settings_merge.h"

#include "core/clock.h"

#include <optional>
#include <string>

namespace talvenor::settings::local_overrides {

using Json = settings::Json;

inline constexpr const auto& SECTIONS = settings::settings_merge::SECTIONS;
inline constexpr const auto& MACHINE_SETTINGS_ALLOWED = settings::settings_merge::MACHINE_SETTINGS_ALLOWED;

// Replaces the layer with the cleaned `document` (null counts as empty; a
// value that is not an object is ignored whole and so clears the layer).
// Returns the layer state: {active, generation, set_at, set_by, sections,
// overrides, claims_credential_provider}.
Json set_overrides(const Json& document, std::optional<std::string> who = std::nullopt);
// set_overrides with an empty object.
Json clear_overrides(std::optional<std::string> who = std::nullopt);

// A copy of the layer document.
Json get_overrides();
bool active();
// The description of `document` (not cleaned first); null: of the layer.
std::string describe(const Json& document = nullptr);
bool claims_credential_provider();

// `merge_over` of base and the layer: base itself when the layer is empty.
Json apply(const Json& base);
std::optional<settings::settings_merge::SettingsDocument> apply(
    const std::optional<settings::settings_merge::SettingsDocument>& base);

Json state();

// Back to the start: empty layer, generation 0. Logs nothing.
void reset_for_tests();
// The wall clock for `set_at` (tests); nullptr restores the system clock.
void set_clock_for_tests(const core::Clock* clock);

}  // namespace talvenor::settings::local_overrides
