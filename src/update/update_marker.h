// Update marker: the registry record of the agent install started last and
// its outcome (HKLM "SOFTWARE\Talvenor\Durer\Update"). Installs write it just
// before the installer starts; the installer version monitor settles it when
// it starts; the credential provider reads it at the logon screen.
//
// Value names, the types REG_SZ (texts) and REG_QWORD (times), the
// lower-case state words and StartedUtc in whole seconds since 1970 are a
// contract with the provider. Nothing here throws: a failed write is logged
// and skipped, a failed read counts as no marker. No lock: each value is set
// on its own, and readers accept a marker mixed from two writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "platform/registry.h"

namespace talvenor::update::update_marker {

inline constexpr std::string_view LOGGER = "talvenor_durer.update_marker";
inline constexpr std::string_view KEY = "SOFTWARE\\Talvenor\\Durer\\Update";
inline constexpr std::string_view INSTALLING = "installing";
inline constexpr std::string_view INSTALLED = "installed";
inline constexpr std::string_view FAILED = "failed";
// The six value names, in the order they are read.
inline constexpr std::string_view VALUE_NAMES[] = {"State",       "TargetVersion", "FromVersion",
                                                   "StartedUtc",  "FinishedUtc",   "Result"};

// A text (REG_SZ) or an integer (REG_QWORD when written).
using Value = std::variant<std::string, std::uint64_t>;
using Values = std::vector<std::pair<std::string, Value>>;

const Value* find(const Values& values, std::string_view name);

// A registry value as the marker reads it: REG_SZ and REG_EXPAND_SZ as text,
// REG_DWORD and REG_QWORD as integers; none for any other type or a
// malformed number.
std::optional<Value> marker_value(const platform::RegistryValue& value) noexcept;

class Store {
 public:
  virtual ~Store() = default;
  // The values found; none when the key cannot be opened.
  virtual std::optional<Values> read() = 0;
  // Every value in order; throws on any failure (values set before it stay).
  virtual void write(const Values& values) = 0;
};

// The process's registry hive (platform::default_registry at every call).
class RegistryStore final : public Store {
 public:
  std::optional<Values> read() override;
  void write(const Values& values) override;
};

// Replaces the module's store (nullptr: none, so every read and write
// fails); returns the one it replaced.
std::shared_ptr<Store> set_store(std::shared_ptr<Store> store);

bool _write(const Values& values);
std::optional<Values> read();
void begin(std::optional<std::string_view> target_version, std::optional<std::string_view> from_version,
           const core::Clock& clock = core::system_clock());
void finish(std::string_view state, std::string_view result = "", const core::Clock& clock = core::system_clock());
using ParseVersion = std::function<std::vector<std::int64_t>(std::string_view)>;
void reconcile(std::optional<std::string_view> current_version, const ParseVersion& parse_version,
               const core::Clock& clock = core::system_clock());

}  // namespace talvenor::update::update_marker
