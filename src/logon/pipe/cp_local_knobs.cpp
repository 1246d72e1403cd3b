#include "logon/pipe/cp_local_knobs.h"

#include <algorithm>
#include <limits>

#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::logon::cp_local_knobs {

namespace py = core::pytext;

namespace {

core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger("talvenor_durer.cp_local_knobs");
  return log;
}

// What a deleted knob shows in the change warning.
constexpr std::string_view kDeletedWord = "None";

std::string join_numbers(const std::vector<std::int64_t>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out;
}

}  // namespace

const std::array<Knob, 7> KNOBS = {{
    {"DevFidoTrigger", "dword", "Test-rig sign-in trigger",
     "Lets a test rig start a sign-in remotely. Leave it off on every real PC: while it is on, any program here "
     "can start a sign-in.",
     0, std::nullopt, std::nullopt, {0, 1}},
    {"DurerFidoWrap", "dword", "Wrap Windows' security key sign-in",
     "An unfinished, alternative way of signing in with Entra FIDO, for development. Leave it off.", 0, std::nullopt,
     std::nullopt, {0, 1}},
    {"FidoHandoverStrategy", "dword", "FIDO handover variant",
     "An experiment from development. It has no effect on this version of the sign-in tiles; leave it at 0.", 0, 0,
     8, {}},
    {"FidoHandoverHideMs", "dword", "FIDO handover hide time",
     "How long, in milliseconds, tiles hide during that experiment. It has no effect either; leave it at 0.", 0, 0,
     60000, {}},
    {"TileProbe", "dword", "Tile test card",
     "Shows a test card on every badge tile instead of the badge picture, to check what the sign-in screen displays.",
     0, std::nullopt, std::nullopt, {0, 1}},
    {"TileProbeSize", "dword", "Test card size (px)", "The edge of the test card picture, from 16 to 4096 pixels.",
     128, 16, 4096, {}},
    {"TileProbeAnimMs", "dword", "Test card animation step (ms)",
     "0 shows a still card; any other value animates it, at least 100 ms a frame.", 0, 0, 60000, {}},
}};

Json Knob::describe() const {
  Json d = Json::object();
  d["name"] = name;
  d["kind"] = kind;
  d["label"] = label;
  d["note"] = note;
  d["default"] = default_;
  d["minimum"] = minimum ? Json(*minimum) : Json(nullptr);
  d["maximum"] = maximum ? Json(*maximum) : Json(nullptr);
  d["choices"] = choices.empty() ? Json(nullptr) : Json(choices);
  d["key"] = key;
  return d;
}

const Knob* _by_name(std::string_view name) {
  for (const Knob& k : KNOBS) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

Json describe_all() {
  Json all = Json::array();
  for (const Knob& k : KNOBS) all.push_back(k.describe());
  return all;
}

std::uint32_t _coerce(const Knob& knob, const Json& value) {
  const std::string name(knob.name);
  std::int64_t n = 0;
  if (value.is_boolean()) {
    n = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_integer() && !value.is_number_unsigned()) {
    n = value.get<std::int64_t>();
  } else if (value.is_number_unsigned()) {
    // Above every bound of the table; kept comparable as the largest int64.
    const auto u = value.get<std::uint64_t>();
    n = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(u);
  } else {
    throw KnobValueError(name + " takes a whole number, not " + py::repr(py::PyValue(value)));
  }
  if (!knob.choices.empty() && std::find(knob.choices.begin(), knob.choices.end(), n) == knob.choices.end()) {
    throw KnobValueError(name + " must be one of " + join_numbers(knob.choices));
  }
  if (knob.minimum && n < *knob.minimum) throw KnobValueError(name + " must be at least " + std::to_string(*knob.minimum));
  if (knob.maximum && n > *knob.maximum) throw KnobValueError(name + " must be at most " + std::to_string(*knob.maximum));
  // Every knob has choices or both bounds inside 0..2^32-1; refuse anything
  // else rather than wrap it.
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
    throw KnobValueError(name + " must be at most " + std::to_string(std::numeric_limits<std::uint32_t>::max()));
  }
  return static_cast<std::uint32_t>(n);
}

LocalKnobs::LocalKnobs() : LocalKnobs(Deps{}) {}

LocalKnobs::LocalKnobs(Deps deps) : deps_(std::move(deps)) {}

std::shared_ptr<platform::Registry> LocalKnobs::hive() {
  return deps_.registry ? deps_.registry() : platform::default_registry();
}

std::optional<std::uint32_t> LocalKnobs::_read_one(std::string_view key_path, std::string_view name) {
  try {
    auto h = hive();
    if (!h) return std::nullopt;
    std::optional<platform::RegistryValue> v = h->find_value(platform::HKLM, key_path, name);
    if (!v) return std::nullopt;
    if (v->type != platform::REG_DWORD) {
      logger().debug("cp_local_knobs: %s\\%s is type %s, not a DWORD - the provider will ignore it", key_path, name,
                     v->type);
      return std::nullopt;
    }
    return v->as_dword();
  } catch (const platform::RegistryError&) {
    return std::nullopt;  // missing, refused or malformed: absent, silently
  }
}

Json LocalKnobs::read_all() {
  Json out = Json::object();
  out["knobs"] = describe_all();
  out["values"] = Json::object();
  out["cp2_values"] = Json::object();
  out["persistent"] = true;
  if (!deps_.is_windows) return out;
  std::shared_ptr<platform::Registry> h;
  try {
    h = hive();
  } catch (...) {
    return out;
  }
  if (!h) return out;
  for (const Knob& k : KNOBS) {
    if (auto v = _read_one(CP3_KEY, k.name)) out["values"][std::string(k.name)] = *v;
    if (auto v = _read_one(CP2_KEY, k.name)) out["cp2_values"][std::string(k.name)] = *v;
  }
  return out;
}

WriteResult LocalKnobs::write(const Json& values, std::string_view who) {
  WriteResult result;
  struct Planned {
    const Knob* knob;
    std::optional<std::uint32_t> value;  // none: delete
  };
  std::vector<Planned> plan;
  if (values.is_object()) {
    for (const auto& [name, value] : values.items()) {
      const Knob* knob = _by_name(name);
      if (!knob) {
        result.errors.push_back(name + " is not a machine-local knob");
        continue;
      }
      if (value.is_null()) {
        plan.push_back({knob, std::nullopt});
        continue;
      }
      try {
        plan.push_back({knob, _coerce(*knob, value)});
      } catch (const KnobValueError& e) {
        result.errors.emplace_back(e.what());
      }
    }
  }
  if (!result.errors.empty()) return result;
  if (!deps_.is_windows) {
    result.errors.emplace_back("this agent is not running on Windows");
    return result;
  }
  std::shared_ptr<platform::Registry> h;
  try {
    h = hive();
  } catch (...) {
  }
  if (!h) {
    result.errors.emplace_back("the registry is unavailable in this build");
    return result;
  }
  for (const Planned& p : plan) {
    const std::string name(p.knob->name);
    try {
      platform::RegistryKey key = h->create_key(platform::HKLM, p.knob->key);
      if (!p.value) {
        try {
          key.delete_value(name);
          result.written[name] = nullptr;
        } catch (const platform::RegistryNotFound&) {
          // Not set: nothing to delete, and nothing to report.
        }
      } else {
        key.set_value(name, platform::RegistryValue::dword(*p.value));
        result.written[name] = *p.value;
      }
    } catch (const platform::RegistryError& e) {
      // Any other refusal, deletions included, is reported: an empty error
      // list promises that everything asked for was done.
      result.errors.push_back(name + ": " + e.what());
    }
  }
  if (!result.written.empty()) {
    std::vector<std::pair<std::string, std::string>> changes;
    for (const auto& [name, v] : result.written.items()) {
      changes.emplace_back(name, v.is_null() ? std::string(kDeletedWord) : std::to_string(v.get<std::uint32_t>()));
    }
    std::sort(changes.begin(), changes.end());
    std::string list;
    for (const auto& [name, v] : changes) {
      if (!list.empty()) list += ", ";
      list += name + "=" + v;
    }
    logger().warning("cp_local_knobs: %s set machine-local provider knob(s) %s - these persist across an agent restart",
                     who, list);
  }
  return result;
}

Json read_all() { return LocalKnobs().read_all(); }

WriteResult write(const Json& values, std::string_view who) { return LocalKnobs().write(values, who); }

}  // namespace talvenor::logon::cp_local_knobs
