// The action words of the badge-absent setting, in their own translation unit
// so that fuzz targets of the settings readers link them without the lock.
#include <algorithm>

#include "core/pytext.h"
#include "logon/presence/cp_presence_lock.h"

namespace talvenor::logon::cp_presence_lock {

std::string normalize_action(const Json& value, std::string_view default_action) {
  if (!value.is_string()) return std::string(default_action);
  const std::string word = core::pytext::lower(core::pytext::strip(value.get_ref<const std::string&>()));
  if (std::find(ACTIONS.begin(), ACTIONS.end(), word) != ACTIONS.end()) return word;
  return std::string(default_action);
}

}  // namespace talvenor::logon::cp_presence_lock
