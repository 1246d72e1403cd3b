/*
 * Keeps an in-memory key tree that answers the HKLM calls and can be told to fail. Keys sit in a
 * sorted map under their folded path, while each entry also holds the path as first spelled and
 * its values in insertion order. Reads, listings and deletes fold the path, apply the scripted
 * failures, and only then look at the map, so a scripted failure wins even for a key that does not
 * exist.
 */
#include "local/hklm_fake.h"

#include <utility>

namespace talvenor::local {

std::string ScriptedHklm::fold(std::string_view path) {
  // Empty components are ignored, as in the hive.
  std::string out;
  std::size_t i = 0;
  // The bound includes size() so that the last component is handled; "\A\\B\" gives two components
  // joined by one backslash, and an empty path gives an empty string.
  while (i <= path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out += platform::registry_fold(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

void ScriptedHklm::create_key(std::string_view path) {
  std::string spelled;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      if (!spelled.empty()) spelled += '\\';
      spelled += path.substr(i, j - i);
      // Every ancestor gets its own entry: "A\B" adds "A", then "A\B". An existing key keeps its
      // first spelling and its values.
      keys_.try_emplace(fold(spelled), Key{spelled, {}});
    }
    i = j + 1;
  }
}

void ScriptedHklm::set_value(std::string_view path, std::string_view name, const platform::RegistryValue& value) {
  create_key(path);
  // The path needs at least one non-empty component, since create_key adds nothing otherwise and
  // at() would throw std::out_of_range.
  auto& key = keys_.at(fold(path));
  const std::string folded = platform::registry_fold(name);
  for (auto& [n, v] : key.values) {
    if (platform::registry_fold(n) == folded) {
      // Overwriting keeps the value's place in the list and the spelling of its name.
      v = value;
      return;
    }
  }
  key.values.emplace_back(std::string(name), value);
}

bool ScriptedHklm::has_key(std::string_view path) const { return keys_.count(fold(path)) > 0; }

void ScriptedHklm::check(const std::string& folded, const std::set<std::string>& refusals,
                         std::string_view path) const {
  // A stored exception comes before a refusal. Both match the exact folded key, so neither extends
  // to its subkeys.
  if (auto it = fail_.find(folded); it != fail_.end()) std::rethrow_exception(it->second);
  if (refusals.count(folded)) throw HklmError(HKLM_ERROR_ACCESS_DENIED, "access denied: " + std::string(path));
}

void ScriptedHklm::open_key(std::string_view path) {
  // Counted before the checks, so failed calls count too.
  ++reads;
  const auto f = fold(path);
  check(f, refuse_read_, path);
  if (!keys_.count(f)) throw HklmError(HKLM_ERROR_FILE_NOT_FOUND, "not found: " + std::string(path));
}

std::optional<platform::RegistryValue> ScriptedHklm::read_value(std::string_view path, std::string_view name) {
  ++reads;
  const auto f = fold(path);
  check(f, refuse_read_, path);
  auto it = keys_.find(f);
  if (it == keys_.end()) return std::nullopt;
  const std::string folded = platform::registry_fold(name);
  for (const auto& [n, v] : it->second.values)
    if (platform::registry_fold(n) == folded) return v;
  return std::nullopt;
}

std::vector<std::string> ScriptedHklm::subkey_names(std::string_view path) {
  ++reads;
  const auto f = fold(path);
  check(f, refuse_read_, path);
  check(f, refuse_list_, path);
  if (!keys_.count(f)) throw HklmError(HKLM_ERROR_FILE_NOT_FOUND, "not found: " + std::string(path));
  std::vector<std::string> out;
  const std::string prefix = f.empty() ? "" : f + "\\";
  // The trailing backslash in the prefix keeps a sibling such as "AB" out of the listing of "A".
  // Names come out in folded order.
  for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    const std::string rest = it->first.substr(prefix.size());
    // Keeps direct children only: under "A", "A\B" leaves "B", while "A\B\C" leaves "B\C" and is
    // skipped.
    if (rest.empty() || rest.find('\\') != std::string::npos) continue;
    const auto& spelled = it->second.path;
    out.push_back(spelled.substr(spelled.rfind('\\') == std::string::npos ? 0 : spelled.rfind('\\') + 1));
  }
  return out;
}

std::vector<std::string> ScriptedHklm::value_names(std::string_view path) {
  ++reads;
  const auto f = fold(path);
  check(f, refuse_read_, path);
  check(f, refuse_list_, path);
  auto it = keys_.find(f);
  if (it == keys_.end()) throw HklmError(HKLM_ERROR_FILE_NOT_FOUND, "not found: " + std::string(path));
  std::vector<std::string> out;
  for (const auto& [n, v] : it->second.values) out.push_back(n);
  return out;
}

void ScriptedHklm::delete_key(std::string_view path) {
  const auto f = fold(path);
  check(f, refuse_delete_, path);
  auto it = keys_.find(f);
  if (it == keys_.end()) throw HklmError(HKLM_ERROR_FILE_NOT_FOUND, "not found: " + std::string(path));
  const std::string children = f + "\\";
  // Searching from the backslash matters, because a sibling such as "A 2" sorts between "A" and
  // "A\B"; the entry right after the key would not settle it.
  auto next = keys_.lower_bound(children);
  if (next != keys_.end() && next->first.compare(0, children.size(), children) == 0)
    throw HklmError(HKLM_ERROR_ACCESS_DENIED, "key has subkeys: " + std::string(path));
  // Only successful deletes are counted.
  ++deletes;
  keys_.erase(it);
}

}  // namespace talvenor::local
