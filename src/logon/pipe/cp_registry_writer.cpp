#include "logon/pipe/cp_registry_writer.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/logging.h"
#include "core/pytext.h"
#include "logon/cp_l10n.h"

namespace talvenor::logon::cp_registry_writer {

namespace {

namespace py = core::pytext;
namespace lg = core::logging;

lg::Logger& logger() {
  static auto& log = lg::get_logger("talvenor_durer.cp_registry_writer");
  return log;
}

std::uint32_t dword_of(const cp_settings_apply::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  // A DWORD holds 0..4294967295; anything else would wrap into another value.
  throw std::invalid_argument("not a DWORD value: " + py::repr(py::PyValue(v)));
}

bool same_value(const platform::RegistryValue& stored, const platform::RegistryValue& planned) {
  if (stored.type != planned.type) return false;
  try {
    if (planned.type == platform::REG_DWORD) return stored.as_dword() == planned.as_dword();
    return stored.as_string() == planned.as_string();
  } catch (const std::exception&) {
    return false;  // malformed stored data: rewrite it
  }
}

bool names_durer_language(const RegistryWrite& w) {
  return py::lower(w.key) == py::lower(cp_settings_apply::DURER_KEY) && w.name == cp_settings_apply::LANGUAGE_VALUE;
}

}  // namespace

bool _apply_one(platform::Registry& hive, const RegistryWrite& write) {
  platform::RegistryValue planned;
  if (write.kind == "dword") {
    planned = platform::RegistryValue::dword(dword_of(write.value));
  } else if (write.kind == "sz") {
    planned = platform::RegistryValue::sz(write.value.is_string() ? write.value.get<std::string>()
                                                                  : py::str(py::PyValue(write.value)));
  } else {
    logger().warning("cp_registry: unknown kind %r for %s\\%s - skipping", write.kind, write.key, write.name);
    return false;
  }
  platform::RegistryKey key = hive.create_key(platform::HKLM, write.key);
  std::optional<platform::RegistryValue> stored;
  try {
    stored = key.find_value(write.name);
  } catch (const platform::RegistryError&) {
    // Unreadable counts as absent: write it.
  }
  if (stored && same_value(*stored, planned)) return false;
  key.set_value(write.name, planned);
  return true;
}

int apply(const std::optional<std::vector<RegistryWrite>>& writes_in, const Deps& deps) {
  const std::vector<RegistryWrite> writes = writes_in.value_or(std::vector<RegistryWrite>{});
  if (writes.empty()) return 0;
  if (!deps.is_windows) {
    logger().debug("cp_registry: not Windows - skipping %d write(s)", static_cast<std::int64_t>(writes.size()));
    return 0;
  }
  std::shared_ptr<platform::Registry> hive = deps.registry ? deps.registry() : platform::default_registry();
  if (!hive) {
    logger().warning("cp_registry: registry interface unavailable - skipping %d write(s)",
                     static_cast<std::int64_t>(writes.size()));
    return 0;
  }
  int changed = 0;
  bool language_planned = false;
  for (const RegistryWrite& w : writes) {
    try {
      if (names_durer_language(w)) language_planned = true;
      if (_apply_one(*hive, w)) {
        ++changed;
        logger().info("cp_registry: HKLM\\%s\\%s = %r", w.key, w.name, py::PyValue(w.value));
      }
    } catch (const std::exception&) {
      logger().log_exception(lg::WARNING, "cp_registry: failed writing HKLM\\%s\\%s - skipping", w.key, w.name);
    }
  }
  if (language_planned) {
    try {
      if (deps.refresh_language) {
        deps.refresh_language();
      } else {
        (void)cp_l10n::effective_language(true);
      }
    } catch (const std::exception&) {
      logger().log_exception(lg::DEBUG, "cp_registry: language refresh failed");
    }
  }
  return changed;
}

}  // namespace talvenor::logon::cp_registry_writer
