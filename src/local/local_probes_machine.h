// Read-only probes of the machine behind the settings window's status and
// readiness checks: a service's state, the domain membership, the Entra ID
// join and the Windows version, with the module's registry readers (HKLM,
// 64-bit view; a missing key or value is "not set", never an error).
//
// A probe reads the machine afresh on the caller's thread, keeps nothing and
// never fails: an error becomes its failure record (with an "error" text) and
// one debug line. Records are JSON objects whose keys, key order, words and
// nulls are what the settings window reads.
//
// On Linux the registry is the agent's hive (nothing there writes Windows'
// own values), the service manager is systemd, and there is no join
// information (see the README).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "local/hklm.h"
#include "platform/service_host.h"

namespace talvenor::local::local_setup {

using Record = nlohmann::ordered_json;

// Every message of the module begins "local_setup: ".
inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.local_setup";
core::logging::Logger& logger();

// Service state and start type codes of the service control manager.
inline constexpr std::array<std::pair<std::uint32_t, std::string_view>, 7> SERVICE_STATES{{
    {1, "stopped"},
    {2, "starting"},
    {3, "stopping"},
    {4, "running"},
    {5, "resuming"},
    {6, "pausing"},
    {7, "paused"},
}};
inline constexpr std::array<std::pair<std::uint32_t, std::string_view>, 5> START_TYPES{{
    {0, "boot"},
    {1, "system"},
    {2, "automatic"},
    {3, "manual"},
    {4, "disabled"},
}};

inline constexpr std::string_view JOIN_INFO = "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo";
inline constexpr std::string_view TENANT_INFO = "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\TenantInfo";
inline constexpr std::string_view WINDOWS_NT = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The smart-card service and the systemd unit that starts it on Debian.
inline constexpr std::string_view SMART_CARD_SERVICE = "SCardSvr";
inline constexpr std::string_view SMART_CARD_UNIT = "pcscd.socket";
inline constexpr std::string_view JOIN_INFORMATION_MISSING = "domain join information is not available on this system";

// ------------------------------------------------------------ what is read

// Data of a value that is neither text, number nor list of texts.
struct RegBytes {
  std::string bytes;
  bool operator==(const RegBytes&) const = default;
};
// A registry value as its type gives it: REG_SZ and REG_EXPAND_SZ (not
// expanded) as text, REG_DWORD and REG_QWORD as numbers, REG_MULTI_SZ as a
// list of texts, anything else as bytes.
using RegValue = std::variant<std::string, std::uint64_t, std::vector<std::string>, RegBytes>;

// What NetGetJoinInformation gives: a name (or none) and the join status.
struct JoinInformation {
  std::optional<std::string> name;
  std::uint32_t status = 0;
};

// WldpQueryWindowsLockdownMode's result code and mode.
struct LockdownAnswer {
  std::int32_t result = 0;
  std::int32_t mode = 0;
};

// The machine as the probes see it; an empty member is this system's own.
struct Machine {
  std::shared_ptr<Hklm> hklm;  // null: default_hklm()
  // A unit's states; throws platform::ServiceManagerError when the manager
  // cannot be asked. Empty: platform::query_unit_properties.
  std::function<platform::UnitProperties(std::string_view unit)> unit_properties;
  // Empty: Linux has none, so the join probe takes its failure record.
  std::function<JoinInformation()> join_information;
  // Empty: the lockdown library is missing, as on Linux.
  std::function<LockdownAnswer()> lockdown_mode;

  std::shared_ptr<Hklm> registry() const { return hklm ? hklm : default_hklm(); }
};

// ------------------------------------------------------- registry readers
//
// Only "not found" is absorbed (and, by _reg_subkeys, any failing enumeration
// step); every other failure reaches the caller as the HklmError it was.

std::optional<RegValue> _reg_value(Hklm& hklm, std::string_view path, std::string_view name);
// The value with its registry type code; both none when it does not exist.
std::pair<std::optional<RegValue>, std::optional<std::uint32_t>> _reg_typed(Hklm& hklm, std::string_view path,
                                                                            std::string_view name);
// The number of a REG_DWORD value; none for any other type or when absent.
std::optional<std::uint64_t> _reg_dword(Hklm& hklm, std::string_view path, std::string_view name);
// Direct subkeys in the registry's order; [] when the key does not exist.
std::vector<std::string> _reg_subkeys(Hklm& hklm, std::string_view path);

// A non-zero number, or a non-empty text, list or byte string.
bool is_set(const std::optional<RegValue>& value);
// The value's text: a text as stored, a number in decimal, a list and bytes
// in their Python literal forms; "" when it is not set.
std::string text_of(const std::optional<RegValue>& value);

// ------------------------------------------------------------ probes

// {"present", "state", "start"} of a service by its key name ("SCardSvr").
Record service_state(std::string_view name, const Machine& machine = {});
// {"joined", "name", "kind"}.
Record domain_membership(const Machine& machine = {});
// {"joined", "kind", "tenant_id", "tenant_name"}; without `domain` the join
// information is read only when the machine is Entra joined.
Record entra_join(const std::optional<Record>& domain = std::nullopt, const Machine& machine = {});
// {"build", "ubr", "display", "server", "name"}.
Record windows_version(const Machine& machine = {});

// The systemd unit that stands for a service name.
std::string unit_of_service(std::string_view name);

}  // namespace talvenor::local::local_setup
