#include "cloud/durer_v2_settings_cache.h"

#include <memory>
#include <mutex>

#include "core/structlog.h"

namespace talvenor::cloud::durer_v2 {

namespace {

using Json = nlohmann::ordered_json;

std::mutex g_lock;                   // guards g_effective (held only to swap or copy it)
std::shared_ptr<const Json> g_effective;  // an object, or null when nothing is held

const core::structlog::Logger& log() {
  static const core::structlog::Logger l =
      core::structlog::get_logger(SETTINGS_CACHE_LOGGER, {{"module", "settings_cache"}});
  return l;
}

std::optional<Json> section(std::string_view key) {
  std::optional<Json> doc = get_effective_settings();
  if (!doc || doc->empty()) return std::nullopt;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  return *it;
}

}  // namespace

void set_effective_settings(const Json& effective) {
  std::shared_ptr<const Json> held;
  if (effective.is_object()) held = std::make_shared<const Json>(effective);
  const bool has = held != nullptr;
  {
    std::lock_guard lk(g_lock);
    g_effective = std::move(held);
  }
  log().debug("effective_settings_updated", {{"has_settings", has}});
}

std::optional<Json> get_effective_settings() {
  std::shared_ptr<const Json> held;
  {
    std::lock_guard lk(g_lock);
    held = g_effective;
  }
  // The held object is immutable, so the copy can be made outside the lock.
  if (!held) return std::nullopt;
  return *held;
}

std::optional<Json> get_effective_bridge_settings() { return section("bridge_settings"); }
std::optional<Json> get_effective_machine_settings() { return section("machine_settings"); }

}  // namespace talvenor::cloud::durer_v2
