// The catalogue of the settings a person can see and change in the effective
// settings document: one fixed table of `Field` records, built once and then
// only read (any thread, no lock).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::settings::settings_schema {

// Field kinds.
inline constexpr std::string_view BOOL = "bool";
inline constexpr std::string_view INT = "int";
inline constexpr std::string_view FLOAT = "float";
inline constexpr std::string_view CHOICE = "choice";
inline constexpr std::string_view TEXT = "text";

// Host of the built-in time service a paired badge falls back to. The time
// authority names no public host yet, so this stays unresolvable.
inline constexpr std::string_view TIME_SERVICE_HOST = "time.talvenor.invalid";

// One (value, label) pair of a choice list or a preset list. The value is a
// text or a whole number.
struct Choice {
  nlohmann::ordered_json value;
  std::string label;
};
using Choices = std::vector<Choice>;

// Optional parts of a record; every member has the record's default.
struct FieldOptions {
  nlohmann::ordered_json default_value{};  // null: empty when unset
  nlohmann::ordered_json minimum{};        // null: no lower bound
  nlohmann::ordered_json maximum{};        // null: no upper bound
  std::optional<Choices> choices{};
  std::string unit{};
  std::string help{};
  bool readonly = false;
  std::string more{};
  bool advanced = false;
  std::optional<Choices> presets{};
  std::string automatic{};
};

// One setting. A key with a dot names a key inside a block of the section
// ("mqtt.settings_push"). Keys are unique within a section only.
struct Field {
  std::string key;
  std::string label;
  std::string kind;
  std::string section;
  std::string group;
  nlohmann::ordered_json default_value;
  nlohmann::ordered_json minimum;
  nlohmann::ordered_json maximum;
  std::optional<Choices> choices;
  std::string unit;
  std::string help;
  bool readonly = false;
  std::string more;
  bool advanced = false;
  std::optional<Choices> presets;
  std::string automatic;
};

// The four distance presets, in display order.
const Choices& DISTANCE_PRESETS();

// The table, in display order (52 records).
const std::vector<Field>& FIELDS();

// Keys of the credential_provider records.
std::set<std::string> credprov_keys();
// Keys of the bridge_settings records (the legacy keys firmware_policy and
// update_channel_url are not among them).
std::set<std::string> bridge_keys();
// Records of one section, in table order; none for an unknown section.
std::vector<const Field*> fields_for(std::string_view section);
// Records gathered by group, groups in order of first occurrence.
std::vector<std::pair<std::string, std::vector<const Field*>>> groups();

}  // namespace talvenor::settings::settings_schema
