// The Status page's texts and the save's values on hostile input. The first byte picks a road:
// (a) the rest as a JSON state through the dump, the layer rows, the facts and the sign-in
// text; (b) as text through the complaint scanner, the whole-number parse and the section
// words; (c) as JSON [document, state] (or one value as both) through the machine's own
// values. Only the documented shape error may escape.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "ui/settings_ui_status.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto state = talvenor::core::json::try_parse(rest);
      if (!state) break;
      for (int call = 0; call < 4; ++call) {
        try {
          switch (call) {
            case 0: (void)su::status_dump(*state, "PC-01"); break;
            case 1: (void)su::layer_entries(*state); break;
            case 2: (void)su::this_pc(*state, "PC-01"); break;
            default: (void)su::logon_card(*state); break;
          }
        } catch (const su::StateShapeError&) {
        }
      }
      break;
    }
    case 1: {
      (void)su::plain_complaint_text(rest);
      (void)su::parse_whole_number(rest);
      (void)su::section_words(std::vector<std::string>{rest, rest});
      break;
    }
    default: {
      const auto v = talvenor::core::json::try_parse(rest);
      if (!v) break;
      try {
        if (v->is_array() && v->size() == 2) {
          (void)su::own_values((*v)[0], (*v)[1]);
        } else {
          (void)su::own_values(*v, *v);
        }
      } catch (const su::StateShapeError&) {
      }
      break;
    }
  }
  return 0;
}
