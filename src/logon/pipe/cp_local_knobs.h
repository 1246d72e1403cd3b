// Machine-local switches of the logon-screen credential provider: test and
// development knobs set on one PC only, never from the console. Describes
// them for the settings window, reads them from the provider key, and
// validates and writes or deletes them, logging who changed them.
//
// No thread, no lock, no state beyond the fixed table: each call works on the
// hive afresh, so concurrent calls may interleave knob by knob.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logon/pipe/cp_settings_apply.h"
#include "platform/registry.h"

namespace talvenor::logon::cp_local_knobs {

using Json = nlohmann::ordered_json;

using cp_settings_apply::CP3_KEY;
inline constexpr std::string_view CP2_KEY = "SOFTWARE\\Talvenor\\CredentialProvider";

struct Knob {
  std::string_view name;
  std::string_view kind;
  std::string_view label;
  std::string_view note;
  std::int64_t default_ = 0;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::vector<std::int64_t> choices;  // empty: none
  std::string_view key = CP3_KEY;

  // {name, kind, label, note, default, minimum, maximum, choices, key}.
  Json describe() const;
};

extern const std::array<Knob, 7> KNOBS;
// The knob of that exact name, or null.
const Knob* _by_name(std::string_view name);

Json describe_all();

// A value a knob does not take; the message is the whole text.
class KnobValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// The number to store for `value`, or KnobValueError.
std::uint32_t _coerce(const Knob& knob, const Json& value);

struct WriteResult {
  Json written = Json::object();  // name -> number, or null for a deletion
  std::vector<std::string> errors;
};

class LocalKnobs {
 public:
  struct Deps {
    // The hive (default: the process-wide one). Returning null stands for a
    // build without the registry.
    std::function<std::shared_ptr<platform::Registry>()> registry;
    bool is_windows = true;
  };

  LocalKnobs();
  explicit LocalKnobs(Deps deps);

  std::optional<std::uint32_t> _read_one(std::string_view key_path, std::string_view name);
  // {knobs, values, cp2_values, persistent: true}.
  Json read_all();
  // `values` must be an object: name -> number, or null to delete.
  WriteResult write(const Json& values, std::string_view who = "(unknown)");

 private:
  std::shared_ptr<platform::Registry> hive();
  Deps deps_;
};

// Over the process-wide hive.
Json read_all();
WriteResult write(const Json& values, std::string_view who = "(unknown)");

}  // namespace talvenor::logon::cp_local_knobs
