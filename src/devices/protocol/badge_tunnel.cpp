#include "devices/protocol/badge_tunnel.h"

#include <cstdlib>

#include "core/pytext.h"

namespace talvenor::devices {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool badge_sync_switch_on(const EnvReader& env, const char* name) {
  const std::optional<std::string> raw = env ? env(name) : process_env(name);
  const std::string_view value = raw ? core::pytext::strip(*raw) : std::string_view("1");
  return !(value == "0" || value == "false" || value == "no");
}

}  // namespace talvenor::devices
