#include "bridge/bridge_values.h"

#include "core/json.h"
#include "core/json_values.h"

namespace talvenor::bridge {

using Json = nlohmann::ordered_json;

namespace {

// Python ==: booleans count as 0/1, integers and floats compare by value.
bool same_value(const Json& a, const Json& b) { return core::json::values_equal(a, b); }

const Json* find(const Json& obj, std::string_view key) { return core::json::member(obj, key); }

}  // namespace

std::vector<std::string> keys_to_write(const BridgeSettings* current, const Json& wanted, const Json& not_taken) {
  std::vector<std::string> out;
  if (!wanted.is_object()) return out;
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    const Json present = current ? current->field(it.key()) : Json();
    if (same_value(*it, present)) continue;
    if (const Json* held = find(not_taken, it.key()); held && same_value(*held, *it)) continue;
    out.push_back(it.key());
  }
  return out;
}

Json not_kept(const Json& wanted, const BridgeSettings* read_back) {
  Json out = Json::object();
  if (!wanted.is_object()) return out;
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    const Json shown = read_back ? read_back->field(it.key()) : Json();
    if (!same_value(*it, shown)) out[it.key()] = *it;
  }
  return out;
}

}  // namespace talvenor::bridge
