// Export forms of an effective settings document, for carrying it to other
// machines: readable JSON, one line of JSON, a registry file, a Group Policy
// Preferences item, and two PowerShell scripts (one writes the value, one
// adds the item to a GPO). Every form carries the same cleaned document,
// destined for the value "EffectiveSettings" under the key of the target.
//
// No state, no file or registry access: every operation returns text or
// bytes, and the caller writes them.
#pragma once

#include "core/json_values.h"
#include "settings/settings_merge.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::settings {
using Json = nlohmann::ordered_json;
}  // namespace talvenor::settings

namespace talvenor::settings::settings_export {

struct Format {
  std::string name;       // the format's key
  std::string extension;  // with its leading dot
  std::string title;      // one line for pickers
};

// The six formats, in order: json, line, reg, gpp, ps1, gpo.
const std::vector<Format>& FORMATS();

inline constexpr std::string_view POLICY = "policy";
inline constexpr std::string_view MACHINE = "machine";
// Target name to key (relative to HKLM) / to title; "policy" first.
const std::vector<std::pair<std::string_view, std::string_view>>& TARGET_KEYS();
const std::vector<std::pair<std::string_view, std::string_view>>& TARGET_TITLES();

// The format a file name implies (by its lower-cased extension), or none.
// ".ps1" always names "ps1".
std::optional<std::string> format_for_path(std::string_view path);

// The document cleaned for export (source "export"); an empty-valued
// document gives {} without a complaint.
Json clean(const Json& document, settings_merge::Complaints* complaints = nullptr);

// "HKLM\<key>\EffectiveSettings"; std::out_of_range for an unknown target.
std::string target_path(std::string_view target);
// The key of a target; std::out_of_range for an unknown target.
std::string target_key(std::string_view target);

// Indent 2, ": ", sorted keys, ASCII only (U+007F left as it is), LF line
// ends and a final LF.
std::string readable_json(const Json& document);
// FF FE, then the UTF-16LE text of a version 5.00 registry file (CRLF).
std::string reg_file(std::string_view line, std::string_view key);
// The Group Policy Preferences document (two CRLF lines, no byte-order mark).
// Throws std::invalid_argument (check_xml_note) for a note XML cannot hold.
std::string gpp_xml(std::string_view line, std::string_view key, std::string_view uid, std::string_view changed,
                    std::string_view note = {});
// The attribute escaper of the Preferences document.
std::string attr(std::string_view text);
std::string _here_string(std::string_view line);
// The script that writes the value (33 CRLF lines).
std::string machine_script(std::string_view line, std::string_view key, std::string_view note = {});
// The script that adds the item to a GPO (50 CRLF lines).
std::string gpo_script(std::string_view line, std::string_view key, std::string_view note = {});

// Throws std::invalid_argument when the note holds a line break (CR, LF,
// U+0085, U+2028, U+2029): it goes into a comment line of a script.
void check_note(std::string_view note);

// Throws std::invalid_argument when the note is not UTF-8 text or holds a
// character XML 1.0 does not allow (a C0 control other than tab, CR or LF;
// U+FFFE, U+FFFF): it goes into an attribute of the Preferences item.
void check_xml_note(std::string_view note);

struct RenderOptions {
  std::string note;  // one line: who exported, from where, when
  std::optional<std::chrono::system_clock::time_point> now;  // time of a Preferences item
  std::optional<std::string> uid;                            // identifier of a Preferences item
};

// The complete file of one format for one target. Throws
// std::invalid_argument for an unknown format ("unknown format %r; one of:
// ..."), an unknown target, a note with a line break, or, for "gpp", a note
// that XML cannot hold.
std::string render(std::string_view fmt, const Json& document, std::string_view target = POLICY,
                   const RenderOptions& options = {});

}  // namespace talvenor::settings::settings_export
