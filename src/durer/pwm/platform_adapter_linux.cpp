// The Linux adapter: POSIX calls, a few files, mokutil, lsblk and logger.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/pytext.h"
#include "durer/pwm/platform_adapter.h"

namespace talvenor::durer::pwm {

using namespace platform_adapter_detail;

LinuxAdapter::LinuxAdapter(PlatformHost host) : host_(std::move(host)) {}

std::optional<std::string> LinuxAdapter::get_user_principal_name() { return login_at_node(host_); }

// The tools run one after another, so the limits a caller may wait for add up to 5 + 5 = 10
// seconds. A probe that cannot run reads as false, the same as a negative answer.
DeviceState LinuxAdapter::get_device_state() {
  DeviceState state;
  state.emplace_back("secure_boot", check_secure_boot());
  state.emplace_back("av_status", std::string("unknown"));
  state.emplace_back("tpm_present", check_tpm());
  state.emplace_back("disk_encrypted", check_disk_encryption());
  state.emplace_back("os_version", host_.release());
  return state;
}

bool LinuxAdapter::check_secure_boot() {
  const auto out = output_of({"mokutil", "--sb-state"}, std::chrono::seconds(5));
  return out && mokutil_enabled(*out);
}

bool LinuxAdapter::check_tpm() {
  // Either device node is enough. The paths are written without a leading slash because joining an
  // absolute path would discard root.
  return std::filesystem::exists(host_.root / "dev/tpm0") || std::filesystem::exists(host_.root / "dev/tpmrm0");
}

bool LinuxAdapter::check_disk_encryption() {
  const auto out = output_of({"lsblk", "-o", "TYPE"}, std::chrono::seconds(5));
  return out && lsblk_crypt(*out);
}

std::filesystem::path LinuxAdapter::get_config_directory() {
  const std::optional<std::string> xdg = host_.env("XDG_CONFIG_HOME");
  const std::filesystem::path base = xdg ? std::filesystem::path(*xdg) : host_.home() / ".config";
  return made(base / "talvenor" / "durer");
}

// The event id has no place in logger's arguments and is dropped.
void LinuxAdapter::log_to_system(const std::string& level, const std::string& message, std::optional<std::int64_t>) {
  log_with_logger(level, message);
}

SessionInfo LinuxAdapter::get_session_info() { return posix_session(host_); }

bool LinuxAdapter::is_elevated() { return host_.effective_root(); }

std::string LinuxAdapter::get_machine_id() {
  try {
    const std::filesystem::path file = host_.root / "etc/machine-id";
    if (std::filesystem::exists(file)) {
      std::ifstream in(file, std::ios::binary);
      if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        // An empty file does not set badbit on the input, so it gives an empty id and not the node
        // name; a file that is absent, cannot be opened or fails while being read reaches the
        // fallback.
        if (!in.bad()) return std::string(core::pytext::strip(text.str()));
      }
    }
  } catch (const std::exception&) {
  }
  return host_.node_name();
}

}  // namespace talvenor::durer::pwm
