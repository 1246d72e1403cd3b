#pragma once

// What differs between operating systems for the password manager: the
// user's principal name, the device's security posture, the per-user
// configuration folder, the system log, the logon session, elevation and a
// machine identifier. One adapter per system, chosen once by its uname name:
//
//   std::shared_ptr<pwm::PlatformAdapter> a = pwm::get_platform_adapter();
//   a->log_to_system("WARNING", "badge removed");
//
// Outside tools are found on PATH (absolute entries only), started without a
// shell, and ended when they overrun their limit. Adapters hold no state;
// every call asks the system again. The principal and login names are
// returned only, never logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/user_account.h"

namespace talvenor::durer::pwm {

inline constexpr const char* PLATFORM_LOGGER = "durer.pwm.platform";

using DeviceStateValue = std::variant<bool, std::string>;
// Keys in the adapter's order.
using DeviceState = std::vector<std::pair<std::string, DeviceStateValue>>;

struct SessionInfo {
  std::int64_t session_id = 0;
  std::string username;
  bool is_remote = false;
};

// The system facts the adapters read; tests replace any of them.
struct PlatformHost {
  std::function<std::optional<std::string>()> login_name;  // getlogin; none without one
  std::function<std::string()> node_name;                  // uname nodename
  std::function<std::string()> release;                    // uname release
  std::function<std::string()> version;                    // uname version
  std::function<std::optional<std::string>(const std::string&)> env;
  std::function<std::filesystem::path()> home;  // std::runtime_error without one
  std::function<std::int64_t()> process_id;
  std::function<std::int64_t()> session_id;  // getsid of this process
  std::function<bool()> effective_root;
  std::function<std::string()> macos_product_version;
  // Where "/dev/tpm0" and "/etc/machine-id" are looked up.
  std::filesystem::path root = "/";
  std::shared_ptr<platform::user_account::UserAccount> account;
};

// This process's facts.
PlatformHost system_host();

class PlatformAdapter {
 public:
  virtual ~PlatformAdapter() = default;
  virtual std::optional<std::string> get_user_principal_name() = 0;
  virtual DeviceState get_device_state() = 0;
  virtual std::filesystem::path get_config_directory() = 0;
  virtual void log_to_system(const std::string& level, const std::string& message,
                             std::optional<std::int64_t> event_id = std::nullopt) = 0;
  virtual SessionInfo get_session_info() = 0;
  virtual bool is_elevated() = 0;
  virtual std::string get_machine_id() = 0;
};

class WindowsAdapter final : public PlatformAdapter {
 public:
  explicit WindowsAdapter(PlatformHost host = system_host());
  std::optional<std::string> get_user_principal_name() override;
  DeviceState get_device_state() override;
  bool check_secure_boot();
  std::string check_antivirus_status();
  bool check_tpm();
  bool check_bitlocker();
  std::filesystem::path get_config_directory() override;
  void log_to_system(const std::string& level, const std::string& message,
                     std::optional<std::int64_t> event_id = std::nullopt) override;
  SessionInfo get_session_info() override;
  bool is_elevated() override;
  std::string get_machine_id() override;

  static constexpr const char* EVENT_SOURCE = "Talvenor Durer";

 private:
  PlatformHost host_;
};

class MacOSAdapter final : public PlatformAdapter {
 public:
  explicit MacOSAdapter(PlatformHost host = system_host());
  std::optional<std::string> get_user_principal_name() override;
  DeviceState get_device_state() override;
  bool check_secure_boot();
  std::string check_antivirus_status();
  bool check_secure_enclave();
  bool check_filevault();
  std::filesystem::path get_config_directory() override;
  void log_to_system(const std::string& level, const std::string& message,
                     std::optional<std::int64_t> event_id = std::nullopt) override;
  SessionInfo get_session_info() override;
  bool is_elevated() override;
  std::string get_machine_id() override;

 private:
  PlatformHost host_;
};

class LinuxAdapter final : public PlatformAdapter {
 public:
  explicit LinuxAdapter(PlatformHost host = system_host());
  std::optional<std::string> get_user_principal_name() override;
  DeviceState get_device_state() override;
  bool check_secure_boot();
  bool check_tpm();
  bool check_disk_encryption();
  std::filesystem::path get_config_directory() override;
  void log_to_system(const std::string& level, const std::string& message,
                     std::optional<std::int64_t> event_id = std::nullopt) override;
  SessionInfo get_session_info() override;
  bool is_elevated() override;
  std::string get_machine_id() override;

 private:
  PlatformHost host_;
};

// One adapter for the system that `os_name` names, made on the first call
// and kept; "Unsupported platform: <name>" (std::runtime_error) otherwise,
// and the next call tries again.
class PlatformAdapterCache {
 public:
  using OsName = std::function<std::string()>;
  using HostFactory = std::function<PlatformHost()>;
  explicit PlatformAdapterCache(OsName os_name, HostFactory host = system_host);
  std::shared_ptr<PlatformAdapter> get();

 private:
  OsName os_name_;
  HostFactory host_;
  std::mutex mu_;  // guards instance_
  std::shared_ptr<PlatformAdapter> instance_;
};

// uname's system name.
std::string os_name();
// The process's adapter (a PlatformAdapterCache over os_name()).
std::shared_ptr<PlatformAdapter> get_platform_adapter();

namespace platform_adapter_detail {
// A tool's exit status and standard output.
struct ToolRun {
  std::optional<int> exit_code;
  std::string output;
};
// `argv[0]` found on PATH and run for at most `limit`; none when it cannot
// start, overruns, or its output is not text.
std::optional<ToolRun> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The readers of each tool's output.
bool contains_true(std::string_view out);                        // powershell probes
bool bitlocker_on(std::string_view out);                         // "On"
std::optional<std::string> wmic_uuid(std::string_view out);      // the second line
std::optional<std::string> dscl_address(const ToolRun& run);     // an address with "@"
bool secure_boot_listed(std::string_view out);                   // system_profiler SPiBridgeDataType
bool secure_enclave_listed(std::string_view out);                // "Apple M" or "T2"
std::string spctl_status(std::string_view out);                  // "enabled" / "disabled"
std::optional<std::string> hardware_uuid(std::string_view out);  // system_profiler SPHardwareDataType
bool mokutil_enabled(std::string_view out);
bool lsblk_crypt(std::string_view out);
// logger's priority for a level: "user." and the lower-cased level, "crit" for CRITICAL.
std::string logger_priority(std::string_view level);

// login@node, none without a login name.
std::optional<std::string> login_at_node(const PlatformHost& host);
// logger with the message; the warning "[level] message" when that fails.
void log_with_logger(const std::string& level, const std::string& message);
// A tool's standard output; none when it does not run to its end.
std::optional<std::string> output_of(const std::vector<std::string>& argv, std::chrono::seconds limit);
// The three session facts of a POSIX process; std::runtime_error without a login name.
SessionInfo posix_session(const PlatformHost& host);
// `dir`, created with its parents.
std::filesystem::path made(const std::filesystem::path& dir);

// The warning "[level] message" on the module's logger.
void log_fallback(const std::string& level, const std::string& message);
}  // namespace platform_adapter_detail

}  // namespace talvenor::durer::pwm
