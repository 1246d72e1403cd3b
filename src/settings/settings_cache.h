// The process-wide holder of the console's (QDM) effective settings
// document, and the place where consumers read their settings: either the
// console document alone or the effective view, in which the machine's
// registry document, the Group Policy document and the session layer are
// laid over it.
//
// The held document is a SettingsDocument: its sections are shared
// immutable values, so a read copies only the top-level member list and the
// sections an upper layer touches.
//
// Lock order: `_lock` here is a leaf lock, held only while the held document
// is swapped or copied, never while the registry or session layers are
// applied.
#pragma once

#include "core/json_values.h"
#include "settings/settings_merge.h"

#include <memory>
#include <optional>
#include <string_view>

namespace talvenor::settings {
using Json = nlohmann::ordered_json;
}  // namespace talvenor::settings

namespace talvenor::settings::settings_cache {

using settings_merge::SettingsDocument;

// Stores a console document (an object; any other value drops the held
// document). Carries the held MQTT credential forward when the new
// document's mqtt block lacks one.
void set_effective_settings(const Json& effective);
void set_effective_settings(const std::optional<SettingsDocument>& effective);

// The console document as held, before the local layers.
std::optional<SettingsDocument> get_qdm_settings();
// The effective view: console document, machine registry document, Group
// Policy document, session layer (lowest first). Built anew on every call.
std::optional<SettingsDocument> get_effective_settings();
// The same as JSON (null when absent).
Json get_effective_settings_json();

// One section of the effective view as a shared, immutable value, for
// callers that only read it: with no machine or session layer (the usual
// case) the console's section as held, no copy made. Null when the view is
// empty or the section is missing or not an object.
std::shared_ptr<const Json> get_effective_section(std::string_view name);

// Deep copies of one section of the effective view; none when the view is
// empty or the section is missing or not an object.
std::optional<Json> get_effective_bridge_settings();
std::optional<Json> get_effective_machine_settings();
std::optional<Json> get_effective_credential_provider_settings();
std::optional<Json> get_effective_fw_policy();
std::optional<Json> get_effective_durer_update_policy();

// Internal steps, exposed for tests.
// One section of the effective view (see the getters above).
std::optional<Json> _section(std::string_view name);
// `new_document` with the credential of `old` put in where the new one lacks
// it. Updates the "carrying" state: call with the cache's lock held (as
// set_effective_settings does) or from a single thread.
SettingsDocument _carry_credential_forward(SettingsDocument new_document,
                                           const std::optional<SettingsDocument>& old);

// Back to the state at start (nothing held, not carrying). Tests only.
void reset_for_tests();

}  // namespace talvenor::settings::settings_cache

namespace talvenor::settings {
// The cache is where every consumer reads its settings: its read functions
// are also reachable as settings::get_effective_settings() and so on.
using settings_cache::get_effective_bridge_settings;
using settings_cache::get_effective_credential_provider_settings;
using settings_cache::get_effective_durer_update_policy;
using settings_cache::get_effective_section;
using settings_cache::get_effective_fw_policy;
using settings_cache::get_effective_machine_settings;
using settings_cache::get_effective_settings;
using settings_cache::get_effective_settings_json;
using settings_cache::get_qdm_settings;
using settings_cache::set_effective_settings;
}  // namespace talvenor::settings
