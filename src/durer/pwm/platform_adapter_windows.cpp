// The Windows adapter: PowerShell and wmic probes, the event log, the
// account layer for the principal name and elevation.
#include <stdexcept>

#include "core/pytext.h"
#include "durer/pwm/platform_adapter.h"
#include "platform/event_log.h"

namespace talvenor::durer::pwm {

using namespace platform_adapter_detail;

namespace {

// PowerShell with one command; none when it does not run to its end.
std::optional<std::string> powershell(const std::string& command) {
  std::optional<ToolRun> run = run_tool({"powershell", "-Command", command}, std::chrono::seconds(10));
  if (!run) return std::nullopt;
  return std::move(run->output);
}

}  // namespace

WindowsAdapter::WindowsAdapter(PlatformHost host) : host_(std::move(host)) {}

std::optional<std::string> WindowsAdapter::get_user_principal_name() {
  try {
    if (std::optional<std::string> upn = host_.account->principal_name()) return upn;
  } catch (const std::exception&) {
  }
  return login_at_node(host_);
}

DeviceState WindowsAdapter::get_device_state() {
  DeviceState state;
  state.emplace_back("secure_boot", check_secure_boot());
  state.emplace_back("av_status", check_antivirus_status());
  state.emplace_back("tpm_present", check_tpm());
  state.emplace_back("bitlocker_enabled", check_bitlocker());
  state.emplace_back("os_version", host_.version());
  return state;
}

bool WindowsAdapter::check_secure_boot() {
  const std::optional<std::string> out = powershell("Confirm-SecureBootUEFI");
  return out && contains_true(*out);
}

std::string WindowsAdapter::check_antivirus_status() {
  const std::optional<std::string> out =
      powershell("Get-MpComputerStatus | Select-Object -ExpandProperty RealTimeProtectionEnabled");
  if (!out) return "unknown";
  return contains_true(*out) ? "enabled" : "disabled";
}

bool WindowsAdapter::check_tpm() {
  const std::optional<std::string> out = powershell("Get-Tpm | Select-Object -ExpandProperty TpmPresent");
  return out && contains_true(*out);
}

bool WindowsAdapter::check_bitlocker() {
  const std::optional<std::string> out =
      powershell("Get-BitLockerVolume -MountPoint C: | Select-Object -ExpandProperty ProtectionStatus");
  return out && bitlocker_on(*out);
}

std::filesystem::path WindowsAdapter::get_config_directory() {
  const std::optional<std::string> local = host_.env("LOCALAPPDATA");
  const std::filesystem::path base = local ? std::filesystem::path(*local) : host_.home() / "AppData" / "Local";
  const std::filesystem::path dir = base / "Talvenor" / "Durer";
  std::filesystem::create_directories(dir);
  return dir;
}

void WindowsAdapter::log_to_system(const std::string& level, const std::string& message,
                                   std::optional<std::int64_t> event_id) {
  using platform::event_log::ReportType;
  const std::string upper = core::pytext::upper(level);
  const ReportType type = (upper == "ERROR" || upper == "CRITICAL") ? ReportType::Error
                          : upper == "WARNING"                      ? ReportType::Warning
                                                                    : ReportType::Information;
  const std::int64_t id = (event_id && *event_id != 0) ? *event_id : 1000;
  try {
    platform::event_log::report(EVENT_SOURCE, id, type, message);
  } catch (const std::exception&) {
    log_fallback(level, message);
  }
}

SessionInfo WindowsAdapter::get_session_info() {
  SessionInfo info;
  info.session_id = host_.process_id();
  const std::optional<std::string> login = host_.login_name();
  if (!login) throw std::runtime_error("no login name for this process");
  info.username = *login;
  info.is_remote = host_.env("SESSIONNAME").value_or("").rfind("RDP", 0) == 0;
  return info;
}

bool WindowsAdapter::is_elevated() {
  try {
    return host_.account->is_admin();
  } catch (const std::exception&) {
    return false;
  }
}

std::string WindowsAdapter::get_machine_id() {
  try {
    if (const std::optional<ToolRun> run = run_tool({"wmic", "csproduct", "get", "UUID"}, std::chrono::seconds(10))) {
      if (std::optional<std::string> uuid = wmic_uuid(run->output)) return *uuid;
    }
  } catch (const std::exception&) {
  }
  return host_.node_name();
}

}  // namespace talvenor::durer::pwm
