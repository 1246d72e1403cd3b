// Machine identifier and machine information.
//
// The machine identifier names this PC towards the console (request paths,
// MQTT topics, events). It is the registry's MachineGuid when that reads as a
// canonical UUID; otherwise an identifier written down earlier (enrollment
// state, then machine_id.json); otherwise a new random UUID, written down for
// later starts. It is resolved once per process and then served from memory.
//
// On Linux the MachineGuid value is derived from the machine id
// (platform/machine_guid.h) and published in the registry hive before it is
// read; a machine without a machine id has no value and the fallbacks run.
//
// Computer names are read afresh on every call from gethostname and local
// files (/etc/hostname, /etc/hosts, the resolver's domain/search line); no DNS
// query is made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/machine_guid.h"
#include "platform/registry.h"

namespace talvenor::core {
class Clock;
}

namespace talvenor::machine {

// Canonical UUID text: hexadecimal digits of either case in groups of
// 8-4-4-4-12 joined by hyphens, no braces; version and variant not checked.
inline constexpr std::string_view GUID_RE = "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$";
inline constexpr std::string_view MACHINE_ID_FILE = "machine_id.json";
inline constexpr std::string_view ENROLLMENT_FILE = "enrollment.json";
inline constexpr std::string_view CRYPTO_KEY = platform::MACHINE_GUID_KEY;
inline constexpr std::string_view ERROR_RETRIEVING_NAME = "Error retrieving name";
// Names of this length or longer do not fit the name buffer.
inline constexpr std::size_t COMPUTER_NAME_BUFFER_CHARS = 256;
inline constexpr int MACHINE_GUID_PASSES = 3;
inline constexpr std::chrono::milliseconds MACHINE_GUID_RETRY_PAUSE{200};

// The program-data folder of this module: unset or empty PROGRAMDATA gives
// the default root.
std::filesystem::path computer_info_state_dir();

// Whether `value` is text whose stripped form matches GUID_RE.
bool valid_id(std::string_view value);
inline bool valid_id(const std::string& value) { return valid_id(std::string_view(value)); }
inline bool valid_id(const char* value) { return valid_id(std::string_view(value)); }
// A JSON value: false for anything but a string.
bool valid_id(const nlohmann::ordered_json& value);

// The identifier remembered in a JSON file (member "machine_id" of the
// top-level object), stripped; nullopt when the file is missing, unreadable,
// not UTF-8, not JSON (a byte-order mark counts as not JSON), not an object,
// lacks the member or holds a non-canonical value. Logs nothing.
std::optional<std::string> read_json_id(const std::filesystem::path& path);

// The text of machine_id.json: one line, ", " and ": " separators, ASCII.
std::string machine_id_file_text(std::string_view machine_id, std::string_view source,
                                 std::int64_t written_at);

// ---- Computer names ----------------------------------------------------------

// What the name forms are computed from (each absent when it cannot be read).
struct HostNameFacts {
  std::optional<std::string> kernel_hostname;  // gethostname
  std::optional<std::string> etc_hostname;     // content of /etc/hostname
  std::optional<std::string> etc_hosts;        // content of /etc/hosts
  std::optional<std::string> resolv_conf;      // content of /etc/resolv.conf
};

// The eight name forms, keys in record order: netbios, dns_hostname,
// dns_domain, dns_fully_qualified and their physical_ twins (equal on Linux).
// The host name is the kernel's (else /etc/hostname's first entry); a name
// with dots splits into host label and domain, otherwise the domain comes from
// /etc/hosts (an alias "<host>.<domain>" on the host's line), else from the
// resolver's last domain/search line, else it is empty. NetBIOS form: the
// host label upper-cased, cut to 15 characters. A form that cannot be had (no
// host name, or 256 characters or more) reads "Error retrieving name".
nlohmann::ordered_json computer_names_from(const HostNameFacts& facts);

struct ComputerNameSources {
  // gethostname(); nullopt on failure.
  std::function<std::optional<std::string>()> hostname;
  std::filesystem::path etc_hostname = "/etc/hostname";
  std::filesystem::path etc_hosts = "/etc/hosts";
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

// ---- Machine identity ------------------------------------------------------

// The registry views MachineGuid is tried in, in order (KEY_WOW64_64KEY, then
// the process's default view). The hive has one view, so both read it.
enum class RegistryView { Wow64_64Key, Default };

struct ComputerInfoDeps {
  // The hive holding MachineGuid (default: platform::default_registry()).
  std::function<std::shared_ptr<platform::Registry>()> registry;
  // The machine GUID published into the hive before it is read (default:
  // platform::app_specific_machine_guid). Empty: nothing is published.
  platform::MachineIdSource machine_id_source;
  // Reads MachineGuid in one view; throws (RegistryError etc.) on failure.
  // Default: the value under CRYPTO_KEY of `registry`.
  std::function<platform::RegistryValue(RegistryView)> read_machine_guid_value;
  // Program-data folder (default: computer_info_state_dir()).
  std::function<std::filesystem::path()> state_dir;
  // Pause between registry passes (default: a real sleep).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Time stamp of machine_id.json (default: core::system_clock()).
  const core::Clock* clock = nullptr;
  // New random identifier (default: core::uuid4, lower case).
  std::function<std::string()> new_uuid;
  // Capability discovery of machine authentication; empty: not available.
  std::function<nlohmann::ordered_json()> discover_auth_capabilities;
  // Where computer names come from (default: gethostname and /etc files).
  ComputerNameSources names;

  // Every unset member filled with its default.
  static ComputerInfoDeps defaults();
};

class ComputerInfo {
 public:
  explicit ComputerInfo(ComputerInfoDeps deps = ComputerInfoDeps::defaults());
  ComputerInfo(const ComputerInfo&) = delete;
  ComputerInfo& operator=(const ComputerInfo&) = delete;

  // Resolved once, then served from memory; any thread. A failure that
  // escapes resolution reaches the caller and the next call resolves again.
  std::string get_machine_uuid();
  // Built afresh on every call.
  nlohmann::ordered_json get_computer_names() const;
  nlohmann::ordered_json get_machine_info();

  // Replaces the capability discovery (the supervisor wires it when the
  // machine authentication component exists).
  void set_discover_auth_capabilities(std::function<nlohmann::ordered_json()> discover);

  // Steps of the resolution, public for tests.
  std::filesystem::path state_dir() const;
  std::optional<std::string> read_machine_guid();
  // True when the file holds `machine_id` afterwards.
  bool remember(const std::string& machine_id, std::string_view source);
  std::string resolve_machine_uuid();

 private:
  ComputerInfoDeps deps_;
  std::mutex resolve_mutex_;  // makes the first resolution happen once
  std::atomic<bool> resolved_flag_{false};
  std::string resolved_;  // written once under resolve_mutex_, then read-only
  std::mutex discover_mutex_;  // guards deps_.discover_auth_capabilities
};

// ---- Process-wide ----------------------------------------------------------

ComputerInfo& process_computer_info();
std::string get_machine_uuid();
nlohmann::ordered_json get_computer_names();
nlohmann::ordered_json get_machine_info();

}  // namespace talvenor::machine
