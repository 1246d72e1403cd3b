// The settings model on hostile input. The first byte picks a road: (a) the
// rest as a state document through rows, presets, reach and export checks;
// (b) as editor text for a schema field the next byte picks; (c) as a JSON
// value shown for such a field. Only the model's value error and the shape
// error may escape, and parsing never gives NaN or infinity.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "settings/settings_schema.h"
#include "ui/settings_ui_presets.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

namespace {

void state_road(const Json& state) {
  try {
    (void)su::build_rows(state);
  } catch (const std::invalid_argument&) {
  }
  for (const auto& call : {0, 1, 2, 3, 4, 5, 6}) {
    try {
      switch (call) {
        case 0: (void)su::setup_method(state); break;
        case 1: (void)su::preset_document(state); break;
        case 2: (void)su::preset_changes(state, su::FIDO_PRESET()); break;
        case 3: (void)su::preset_not_reached(state); break;
        case 4: (void)su::Reach(state, su::PRESETS()[0].second).summary(); break;
        case 5: (void)su::Reach(state, su::PRESETS()[1].second).summary(); break;
        default: (void)su::export_problems(state, state); break;
      }
    } catch (const std::invalid_argument&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& fields = talvenor::settings::settings_schema::FIELDS();
  const su::Field& field = fields[data[1] % fields.size()];
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0: {
      if (const auto doc = talvenor::core::json::try_parse(rest)) state_road(*doc);
      break;
    }
    case 1: {
      for (const Json& accept : {Json(nullptr), Json(rest)}) {
        try {
          const Json v = su::parse_value(field, rest, accept);
          if (v.is_number_float() && !std::isfinite(v.get<double>())) __builtin_trap();
        } catch (const su::ValueError&) {
        }
      }
      (void)su::preset_raw(field, rest);
      (void)su::preset_shown(field, rest);
      (void)su::choice_of(field, rest);
      break;
    }
    default: {
      const auto v = talvenor::core::json::try_parse(rest);  // NaN and Infinity as json.loads takes them
      if (!v) break;
      (void)su::format_value(field, *v);
      (void)su::choice_label(field, *v);
      (void)su::preset_shown(field, *v);
      break;
    }
  }
  return 0;
}
