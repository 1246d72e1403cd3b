// Which device identifiers belong to bridges: learnt from the bridge
// service's state, from bridge events and from the hardware version of
// devices, so that device monitors leave bridges to the bridge service.
#include <algorithm>
#include <cctype>

#include "events/event_processor.h"
#include "events/event_processor_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

// Gives the text form under which an identifier is kept: "ab12cd" and "AB12CD" share one key, and
// the number 4711 becomes "4711". Each insert into known_bridge_ids_ and each look-up uses this
// form; a raw identifier would miss its match.
std::string _bridge_key(const Json& device_id) {
  std::string key = pd::session_key(device_id);
  // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
  return key;
}

namespace {

// The identifier a bridge entry names: its `device_id` when set, else the
// `device_id` of its `info`; null when neither.
Json bridge_entry_id(const Json& entry) {
  const Json own = pd::get(entry, "device_id");
  if (pd::truthy(own)) return own;
  Json info = pd::get(entry, "info");
  if (!pd::truthy(info)) info = Json::object();
  // Both callers catch this: one stops learning from the list, the other answers false.
  if (!info.is_object()) throw std::invalid_argument("bridge entry info must be an object");
  const Json nested = pd::get(info, "device_id");
  return pd::truthy(nested) ? nested : Json();
}

}  // namespace

void EventProcessor::_remember_bridge_ids_from_state(const Json& state) {
  if (!state.is_object()) return;
  try {
    Json bridges = pd::get(state, "connected_bridges", Json::array());
    if (bridges.is_null()) bridges = Json::array();
    if (!bridges.is_array()) return;  // not a list: nothing to learn
    for (const Json& entry : bridges) {
      if (!entry.is_object()) continue;
      const Json id = bridge_entry_id(entry);
      if (id.is_null()) continue;
      std::lock_guard lock(bridge_ids_mu_);
      known_bridge_ids_.insert(_bridge_key(id));
    }
  } catch (...) {
    // what was learnt before the fault stays
  }
}

// Looks in the learnt set first and then in the stored bridge state. A match in the state is added
// to the set, so the device stays known after the bridge leaves the state.
bool EventProcessor::_is_known_bridge_device(const Json& device_id) {
  if (!pd::truthy(device_id)) return false;
  try {
    const std::string key = _bridge_key(device_id);
    {
      std::lock_guard lock(bridge_ids_mu_);
      if (known_bridge_ids_.contains(key)) return true;
    }
    Json bridge_state;
    {
      // The state is copied out under its lock and searched afterwards. The two mutexes are never
      // held together here, so no lock order has to be kept.
      std::lock_guard lock(state_mu_);
      bridge_state = pd::get(state_, "bridge_state", Json::object());
    }
    if (!pd::truthy(bridge_state)) bridge_state = Json::object();
    Json inner = pd::get(bridge_state, "state", Json::object());
    if (inner.is_null()) inner = Json::object();
    Json bridges = Json::array();
    if (inner.is_object()) {
      bridges = pd::get(inner, "connected_bridges", Json::array());
      if (!pd::truthy(bridges)) bridges = Json::array();
    }
    for (const Json& entry : bridges) {
      if (!entry.is_object()) continue;
      const Json id = bridge_entry_id(entry);
      if (!id.is_null() && _bridge_key(id) == key) {
        std::lock_guard lock(bridge_ids_mu_);
        known_bridge_ids_.insert(key);
        return true;
      }
    }
  } catch (...) {
    return false;
  }
  return false;
}

// Accepts 512 to 767 (0x200 to 0x2FF), whole numbers only: 600.0, "600" and true are refused.
bool EventProcessor::_is_bridge_hw_version(const Json& hw_version_integer) {
  if (!hw_version_integer.is_number_integer() && !hw_version_integer.is_number_unsigned()) return false;
  // Each kind of integer is read in its own type, so a huge unsigned value is not wrapped before
  // it is compared.
  if (hw_version_integer.is_number_unsigned()) {
    const auto u = hw_version_integer.get<std::uint64_t>();
    return u >= 512 && u < 768;
  }
  const auto v = hw_version_integer.get<std::int64_t>();
  return v >= 512 && v < 768;
}

// An unset or empty value is ignored, but any other value that is not a list throws to the caller,
// unlike the state variant above. An entry counts only with both a hardware version in range and
// an identifier.
void EventProcessor::_learn_bridge_ids_from_devices(const Json& devices) {
  if (!pd::truthy(devices)) return;
  if (!devices.is_array()) throw std::invalid_argument("connected_devices must be a list");
  for (const Json& entry : devices) {
    if (!entry.is_object()) continue;
    const Json id = pd::get(entry, "device_id");
    if (_is_bridge_hw_version(pd::get(entry, "hw_version_integer")) && pd::truthy(id)) {
      std::lock_guard lock(bridge_ids_mu_);
      known_bridge_ids_.insert(_bridge_key(id));
    }
  }
}

std::set<std::string> EventProcessor::known_bridge_ids() const {
  // Returns a copy made under the lock, so callers can walk it while other threads go on learning.
  std::lock_guard lock(bridge_ids_mu_);
  return known_bridge_ids_;
}

}  // namespace talvenor::events
