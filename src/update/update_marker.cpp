#include "update/update_marker.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "core/logging.h"
#include "platform/registry.h"

namespace talvenor::update::update_marker {

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER); }

std::mutex g_store_mu;  // guards g_store (the pointer, not the store's work)
std::shared_ptr<Store> g_store = std::make_shared<RegistryStore>();

std::shared_ptr<Store> current_store() {
  std::lock_guard lock(g_store_mu);
  return g_store;
}

std::uint64_t whole_seconds(const core::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string or_question(std::optional<std::string_view> v) {
  return v && !v->empty() ? std::string(*v) : std::string("?");
}

}  // namespace

const Value* find(const Values& values, std::string_view name) {
  for (const auto& [n, v] : values) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::optional<Value> marker_value(const platform::RegistryValue& v) noexcept {
  try {
    switch (v.type) {
      case platform::REG_SZ:
      case platform::REG_EXPAND_SZ:
        return Value(v.as_string());
      case platform::REG_DWORD:
        return Value(std::uint64_t{v.as_dword()});
      case platform::REG_QWORD:
        return Value(v.as_qword());
      default:
        return std::nullopt;  // other types are not part of the marker
    }
  } catch (...) {
    return std::nullopt;  // a DWORD or QWORD of the wrong size
  }
}

std::optional<Values> RegistryStore::read() {
  std::shared_ptr<platform::Registry> hive;
  try {
    hive = platform::default_registry();
    if (!hive || !hive->key_exists(platform::HKLM, KEY)) return std::nullopt;
  } catch (const platform::RegistryError&) {
    return std::nullopt;
  }
  Values out;
  for (std::string_view name : VALUE_NAMES) {
    try {
      const auto v = hive->find_value(platform::HKLM, KEY, name);
      if (!v) continue;
      if (auto value = marker_value(*v)) out.emplace_back(std::string(name), std::move(*value));
    } catch (const platform::RegistryError&) {
      // A value that cannot be queried is left out.
    }
  }
  return out;
}

void RegistryStore::write(const Values& values) {
  auto hive = platform::default_registry();
  if (!hive) throw platform::RegistryError("no registry hive");
  hive->create_key(platform::HKLM, KEY);
  for (const auto& [name, value] : values) {
    if (const auto* n = std::get_if<std::uint64_t>(&value)) {
      hive->set_value(platform::HKLM, KEY, name, platform::RegistryValue::qword(*n));
    } else {
      hive->set_value(platform::HKLM, KEY, name, platform::RegistryValue::sz(std::get<std::string>(value)));
    }
  }
}

std::shared_ptr<Store> set_store(std::shared_ptr<Store> store) {
  std::lock_guard lock(g_store_mu);
  std::swap(g_store, store);
  return store;
}

bool _write(const Values& values) {
  try {
    const auto store = current_store();
    if (!store) throw std::runtime_error("no update marker store");
    store->write(values);
    return true;
  } catch (...) {
    log().log_exception(core::logging::WARNING, "update marker: cannot write %s", std::string(KEY));
    return false;
  }
}

std::optional<Values> read() {
  try {
    const auto store = current_store();
    if (!store) throw std::runtime_error("no update marker store");
    return store->read();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "update marker: cannot read %s", std::string(KEY));
    return std::nullopt;
  }
}

void begin(std::optional<std::string_view> target_version, std::optional<std::string_view> from_version,
           const core::Clock& clock) {
  const Values values = {
      {"State", std::string(INSTALLING)},
      {"TargetVersion", std::string(target_version.value_or(""))},
      {"FromVersion", std::string(from_version.value_or(""))},
      {"StartedUtc", whole_seconds(clock)},
      {"FinishedUtc", std::uint64_t{0}},
      {"Result", std::string()},
  };
  if (_write(values))
    log().info("update marker: installing %s (from %s)", or_question(target_version), or_question(from_version));
}

void finish(std::string_view state, std::string_view result, const core::Clock& clock) {
  const Values values = {
      {"State", std::string(state)},
      {"FinishedUtc", whole_seconds(clock)},
      {"Result", std::string(result)},
  };
  if (_write(values))
    log().info("update marker: %s%s", std::string(state), result.empty() ? std::string() : " (" + std::string(result) + ")");
}

void reconcile(std::optional<std::string_view> current_version, const ParseVersion& parse_version,
               const core::Clock& clock) {
  const auto marker = read();
  if (!marker || marker->empty()) return;
  const auto* state = find(*marker, "State");
  const auto* state_text = state ? std::get_if<std::string>(state) : nullptr;
  if (!state_text || *state_text != INSTALLING) return;
  std::string target;
  if (const auto* t = find(*marker, "TargetVersion")) {
    target = std::holds_alternative<std::string>(*t) ? std::get<std::string>(*t)
                                                     : std::to_string(std::get<std::uint64_t>(*t));
  }
  bool arrived = false;
  if (!target.empty()) {
    try {
      const auto running = parse_version(current_version.value_or(""));
      const auto wanted = parse_version(target);
      arrived = running >= wanted;
    } catch (...) {
      arrived = false;  // an unparseable version is no arrival
    }
  }
  if (arrived) {
    finish(INSTALLED, "", clock);
  } else {
    finish(FAILED, "durer restarted on " + or_question(current_version), clock);
  }
}

}  // namespace talvenor::update::update_marker
