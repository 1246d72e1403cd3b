// The macOS adapter: POSIX calls and the system's own tools.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/pytext.h"
#include "durer/pwm/platform_adapter.h"

namespace talvenor::durer::pwm {

using namespace platform_adapter_detail;

MacOSAdapter::MacOSAdapter(PlatformHost host) : host_(std::move(host)) {}

// dscl is asked first. No login name, a failed run, a non-zero exit or a text without "@" all fall
// through to login@node, which in turn is none without a login name.
std::optional<std::string> MacOSAdapter::get_user_principal_name() {
  try {
    if (const std::optional<std::string> login = host_.login_name()) {
      if (const std::optional<ToolRun> run =
              run_tool({"dscl", ".", "-read", "/Users/" + *login, "EMailAddress"}, std::chrono::seconds(5))) {
        if (std::optional<std::string> address = dscl_address(*run)) return address;
      }
    }
  } catch (const std::exception&) {
  }
  return login_at_node(host_);
}

// Four tools run in turn, so their limits add up to 10 + 5 + 10 + 5 = 30 seconds. system_profiler
// is started twice, once per data type.
DeviceState MacOSAdapter::get_device_state() {
  DeviceState state;
  state.emplace_back("secure_boot", check_secure_boot());
  state.emplace_back("av_status", check_antivirus_status());
  // The Secure Enclave answer goes under the key that the Linux adapter uses for its TPM, so a
  // reader of the state looks in one place.
  state.emplace_back("tpm_present", check_secure_enclave());
  state.emplace_back("filevault_enabled", check_filevault());
  state.emplace_back("os_version", host_.macos_product_version());
  return state;
}

bool MacOSAdapter::check_secure_boot() {
  const auto out = output_of({"system_profiler", "SPiBridgeDataType"}, std::chrono::seconds(10));
  return out && secure_boot_listed(*out);
}

std::string MacOSAdapter::check_antivirus_status() {
  const auto out = output_of({"spctl", "--status"}, std::chrono::seconds(5));
  // "unknown" means spctl gave no usable output; "disabled" means it answered without "enabled".
  return out ? spctl_status(*out) : "unknown";
}

bool MacOSAdapter::check_secure_enclave() {
  const auto out = output_of({"system_profiler", "SPHardwareDataType"}, std::chrono::seconds(10));
  return out && secure_enclave_listed(*out);
}

bool MacOSAdapter::check_filevault() {
  const auto out = output_of({"fdesetup", "status"}, std::chrono::seconds(5));
  return out && out->find("On") != std::string::npos;
}

std::filesystem::path MacOSAdapter::get_config_directory() {
  return made(host_.home() / "Library" / "Application Support" / "Talvenor" / "Durer");
}

// The event id is dropped; logger gets only level and message.
void MacOSAdapter::log_to_system(const std::string& level, const std::string& message, std::optional<std::int64_t>) {
  log_with_logger(level, message);
}

SessionInfo MacOSAdapter::get_session_info() { return posix_session(host_); }

bool MacOSAdapter::is_elevated() { return host_.effective_root(); }

std::string MacOSAdapter::get_machine_id() {
  // Each call starts system_profiler again and may wait up to its limit of 10 seconds; the id is
  // not kept.
  if (const auto out = output_of({"system_profiler", "SPHardwareDataType"}, std::chrono::seconds(10))) {
    if (std::optional<std::string> uuid = hardware_uuid(*out)) return *uuid;
  }
  return host_.node_name();
}

}  // namespace talvenor::durer::pwm
