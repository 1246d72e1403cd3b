// libFuzzer target: any bytes as a device-information reply (CBOR decoded, the
// shape test and the bridge hardware test of every value in it), as a STATUS
// answer, and as a pair of JSON documents compared as badge settings. Every
// outcome is a value; nothing throws out of the manager's functions, and the
// change test gives one of its four result shapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/cbor.h"
#include "core/logging.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "devices/manager/device_manager.h"
#include "devices/upkeep/fw_push.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

int quiet() {
  core::logging::get_logger(DEVICE_MANAGER_LOGGER).set_level(core::logging::CRITICAL + 10);
  return 0;
}

void walk(const core::cbor::Value& v, int depth) {
  const bool bridge = _is_bridge_hw_version(v);
  if (bridge) {
    const auto i = v.as_int64();
    if (!i || *i < _BRIDGE_HW_MIN || *i >= _BRIDGE_HW_MAX) std::abort();
  }
  if (depth > 64) return;
  if (const auto* a = v.as_array())
    for (const auto& x : *a) walk(x, depth + 1);
  if (const auto* m = v.as_map())
    for (const auto& [k, x] : *m) {
      walk(k, depth + 1);
      walk(x, depth + 1);
    }
  if (const auto* t = v.as_tagged(); t && t->item) walk(*t->item, depth + 1);
}

std::optional<JsonMap> json_of(std::string_view text) {
  JsonMap j = JsonMap::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int once = quiet();
  (void)once;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  std::optional<core::cbor::Value> value;
  try {
    value = core::cbor::decode(body);
  } catch (const core::cbor::DecodeError&) {
  }
  (void)ctap_cofferons::_looks_like_talvenor_ctap_info(value);
  if (value) walk(*value, 0);

  // As a STATUS answer, read as the query reads it.
  try {
    const auto state = _fw_state_from_status(decode_fw_answer(body));
    if (state && (*state < 0 || *state > 255)) std::abort();
  } catch (const std::runtime_error&) {  // FwPushError, FwAnswerMalformed
  }

  // As two JSON documents split at the first NUL, each a badge's settings.
  const auto cut = body.find('\0');
  if (cut != std::string_view::npos) {
    TalvenorDevice a{.serial = "S", .device_type = DeviceType::BADGE};
    TalvenorDevice b = a;
    a.badge_settings = json_of(body.substr(0, cut));
    b.badge_settings = json_of(body.substr(cut + 1));
    const auto [changed, reasons] = DeviceManager::_device_changed(a, b);
    const bool shape = reasons.empty() || reasons == Reasons{"SETTINGS_CHANGED"};
    if (!shape || changed != !reasons.empty()) std::abort();
    const auto [same, none] = DeviceManager::_device_changed(a, a);
    if (same || !none.empty()) std::abort();
  }
  return 0;
}
