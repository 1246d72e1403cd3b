// Is this PC ready for badge sign-in with a sign-in method: the ordered
// readiness lines over the control pipe's state document, the method's own
// checks, the update and cloud-sync lines, and the old provider's removal
// state. Pure: documents are read leniently and never changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/settings_ui_check.h"
#include "ui/settings_ui_presets.h"

namespace talvenor::ui::settings_ui {

// One line per check, in the fixed order; `method` not a preset key (none,
// "none", anything else) becomes setup_method of the state.
std::vector<Check> readiness(const Json& state, const std::optional<std::string>& method = std::nullopt);

// ---------------------------------------------------------------- method checks

// "Smart card reader", "Smart Card service", "Domain".
std::vector<Check> _smartcard_checks(const Json& system);
// "FIDO interface", "Microsoft Entra", then "Windows" and "Windows security
// key" when their sections allow. `served` and `reach` may be null.
std::vector<Check> _fido_checks(const Json& system, const Json* served, const Reach* reach = nullptr);
// Builds below 1.4.76, and 1.4.81, show Windows their FIDO interface only
// while a badge is connected.
bool _fido_interface_only_with_badge(const Json& version);
// Same number of dot-separated integer parts as `floor` and smaller in
// lexicographic order; any unparsable piece gives false.
bool _version_below(const Json& version, const std::vector<long long>& floor);
// Letters and digits of the value's text, upper-cased: the back end's rule.
std::string norm_bridge_serial(const Json& value);

// ---------------------------------------------------------------- updates and cloud sync

Check _updates_check(const Json& state);
// The update sections (in SECTIONS order) whose mode the console decides.
std::vector<std::string_view> _qdm_update_sections(const Json& state);
// Cloud sync is exactly on and no console document has arrived yet.
bool _qdm_expected(const Json& state);
// None when the system block holds no cloud_sync entry.
std::optional<Check> _cloud_sync_check(const Json& system);
// The newest job of the kind among jobs.recent, or nullptr. Points into `state`.
const Json* _last_job(const Json& state, std::string_view kind);

// ---------------------------------------------------------------- old provider

// Removed, with Windows still to restart to finish the removal.
bool legacy_restart_pending(const Json& state);
// What removing the old provider does, one "- " line per action.
std::vector<std::string> removal_lines(const Json& legacy);

}  // namespace talvenor::ui::settings_ui
