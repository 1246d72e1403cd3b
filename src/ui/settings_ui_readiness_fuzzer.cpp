// The readiness, set-up and device-row models on hostile input. The first
// byte picks a road: (a) the rest as a state document through readiness and
// every set-up text; (b) as a topology and pairing list through the device
// rows; (c) as text through the MAC, serial and version readers. Only the
// shape error of the settings model (std::invalid_argument) may escape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "core/pytext.h"
#include "ui/settings_ui_devices.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_setup.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

namespace {

// Each model call gets its own wrapper, so a shape error in one does not skip the calls after it.
// Any other exception type passes through and ends the run.
template <class Fn>
void shape_errors_only(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument&) {
  }
}

void state_road(const Json& state) {
  // The empty optional stands for a caller that names no method.
  for (const std::optional<std::string>& method :
       {std::optional<std::string>(), std::optional<std::string>("smartcard"), std::optional<std::string>("aad_fido")}) {
    shape_errors_only([&] { (void)su::readiness(state, method); });
  }
  // The lookup runs only on an object; for an array, a number or text the pointer stays null and
  // the calls that need it are left out or get a null Json.
  const Json* located = state.is_object() ? talvenor::core::json::member(state, "located") : nullptr;
  for (const auto& named : su::PRESETS()) {
    const su::Preset& preset = named.second;
    shape_errors_only([&] {
      // The text is built only from a plan with at least one step.
      const auto plan = su::setup_plan(state, preset);
      if (!plan.empty()) (void)su::setup_plan_text(plan, preset);
    });
    shape_errors_only([&] { (void)su::setup_blocked(state, preset); });
    const su::Lines all{"remove_legacy", "preset", "pin"};
    shape_errors_only([&] { (void)su::setup_confirmation(state, preset, all); });
    // The confirmation runs both without and with the located value, as the two forms take
    // different arguments.
    if (located != nullptr) shape_errors_only([&] { (void)su::setup_confirmation(state, preset, all, *located); });
    shape_errors_only([&] { (void)su::preset_preview(state, preset); });
    shape_errors_only([&] { (void)su::preset_settle(state, preset); });
  }
  shape_errors_only([&] {
    const auto preview = su::pin_preview(state, located != nullptr ? *located : Json());
    (void)su::pin_done_lines(state, preview.pins);
  });
  // The whole state poses as the pins here, so this call runs even when pin_preview threw above
  // and its own pins never came.
  shape_errors_only([&] { (void)su::pin_done_lines(state, state); });
  (void)su::legacy_restart_pending(state);
  (void)su::removal_lines(state);
  if (state.is_object()) {
    if (const Json* system = talvenor::core::json::member(state, "system")) {
      if (const Json* legacy = talvenor::core::json::member(*system, "legacy_cp")) (void)su::removal_lines(*legacy);
    }
  }
}

void devices_road(const Json& value) {
  // Where a key is missing the whole value is used instead, so a bare array also reaches the row
  // builders.
  const Json* topology = value.is_object() ? talvenor::core::json::member(value, "topology") : nullptr;
  const Json* pairings = value.is_object() ? talvenor::core::json::member(value, "pairings") : nullptr;
  (void)su::pairing_rows(pairings != nullptr ? *pairings : value);
  (void)su::topology_rows(topology != nullptr ? *topology : value, pairings != nullptr ? *pairings : Json());
  if (value.is_array()) {
    for (const Json& badge : value) (void)su::_badge_row_of(badge, badge);
  }
}

void text_road(const std::string& text) {
  (void)su::_mac_key(Json(text));
  (void)su::badge_mac_of(Json(text));
  (void)su::norm_bridge_serial(Json(text));
  (void)su::_version_below(Json(text), {1, 4, 76});
  (void)su::_fido_interface_only_with_badge(Json(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte must exist before it is read. A first byte of 4 gives 4 % 3 = 1, the device
  // road.
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto value = talvenor::core::json::try_parse(rest)) state_road(*value);
      break;
    case 1:
      if (auto value = talvenor::core::json::try_parse(rest)) devices_road(*value);
      break;
    default:
      // The bytes are turned into valid UTF-8 first, since a Json string made directly skips the
      // check that nlohmann's parser does.
      text_road(talvenor::core::pytext::replace_invalid_utf8(rest));
      break;
  }
  return 0;
}
