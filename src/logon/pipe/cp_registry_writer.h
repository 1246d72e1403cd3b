// Writes the settings plan's registry values under HKEY_LOCAL_MACHINE,
// leaving alone every value that already holds the same type and data, and
// makes the service's logon-screen language re-read the agent key's
// "Language" when a run carries it.
//
// The provider reads the same keys from the logon process; the names, types
// and ranges of the plan are the contract between the two. No state, no
// thread, no lock: the caller (the pipe-server supervisor) serialises runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "logon/pipe/cp_settings_apply.h"
#include "platform/registry.h"

namespace talvenor::logon::cp_registry_writer {

using cp_settings_apply::RegistryWrite;

struct Deps {
  // The hive (default: the process-wide one); null stands for a build
  // without the registry.
  std::function<std::shared_ptr<platform::Registry>()> registry;
  bool is_windows = true;
  // Re-reads the logon-screen language (default: the text table's
  // effective_language with refresh).
  std::function<void()> refresh_language;
};

// The number of values actually written; one failing record never stops the
// others.
int apply(const std::optional<std::vector<RegistryWrite>>& writes, const Deps& deps = {});

// Writes one record; false when the value already held the same type and
// data or the kind is unknown. Throws on a conversion or registry failure.
bool _apply_one(platform::Registry& hive, const RegistryWrite& write);

}  // namespace talvenor::logon::cp_registry_writer
