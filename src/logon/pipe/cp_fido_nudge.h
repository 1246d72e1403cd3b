// FIDO device nudge: after the logon screen connected a badge through a
// bridge, restart the bridge's MI_02 function so that Windows' own FIDO
// provider sees a device arrival and starts its security-key prompt. An
// opt-in of the machine ("CpFidoNudge" REG_DWORD 1), kept off while our own
// provider runs its Entra FIDO sign-in ("AadFidoLogon"), at most one nudge
// claimed per 30 s. Runs on its caller's thread.
//
// On Linux no Windows FIDO provider takes the arrival: the capability check
// answers false, so the opt-in reads as off and no device is listed.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "platform/device_tree.h"
#include "platform/registry.h"

namespace talvenor::logon::cp_fido_nudge {

inline constexpr std::string_view REG_PATH = "SOFTWARE\\Talvenor\\Durer";
inline constexpr std::string_view REG_VALUE = "CpFidoNudge";
inline constexpr std::array<std::string_view, 2> CP_KEYS = {"SOFTWARE\\Talvenor\\CredentialProvider3",
                                                            "SOFTWARE\\Talvenor\\CredentialProvider"};
inline constexpr std::string_view CP_VALUE = "AadFidoLogon";
inline constexpr std::array<std::string_view, 1> PREFERRED_FUNCTIONS = {"MI_02"};
inline constexpr double COOLDOWN_SEC = 30.0;

// Whether a Windows FIDO credential provider is there to take a device
// arrival. None on Linux.
bool windows_fido_provider_present();

struct Environment {
  // Null members take the process's own (hive, device tree, clock).
  platform::Registry* hive = nullptr;
  platform::DeviceTree* tree = nullptr;
  const core::Clock* clock = nullptr;
  std::function<bool()> fido_provider_present;            // empty: windows_fido_provider_present
  std::function<void(std::string_view reason)> note_nudge;  // empty: the sign-in attribution's
};

class FidoNudge {
 public:
  explicit FidoNudge(Environment env = {});

  // True only when a device node was restarted and the nudge recorded.
  bool nudge_fido_after_connect(std::string_view reason = "badge connected");

  bool enabled();
  bool cp_owns_autostart();
  // Interface tag ("MI_02") -> instance id of the maker's composite device's functions.
  std::map<std::string, std::string> bridge_function_devnodes();
  std::optional<std::string> pick_trigger_devnode();
  // The device tree's verdict; its text is only logged.
  bool restart(const std::string& instance_id);

 private:
  double now() const;
  platform::Registry& hive();

  Environment env_;
  platform::DeviceTree& tree_;
  const core::Clock& clock_;
  std::mutex mu_;  // guards last_nudge_at_ and interlock_logged_; nothing runs under it
  std::optional<double> last_nudge_at_;
  bool interlock_logged_ = false;
};

// The process-wide nudge (system hive, device tree and clock).
bool nudge_fido_after_connect(std::string_view reason = "badge connected");

}  // namespace talvenor::logon::cp_fido_nudge
