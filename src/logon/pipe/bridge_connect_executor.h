// The badge connect executor: connects the badge picked on the logon screen
// until it holds its bridge's handle 0 (the only slot the bridge's FIDO proxy
// serves), runs the badge-link step, releases badges from their bridge and
// bumps the card identity. It reaches the bridges only through the logon
// side's bridge transport.
//
// One connect, release or bump at a time: the executor's lock is tried, never
// waited for, by connect and release (a held lock answers "busy"); the bump
// waits at most BUMP_LOCK_WAIT_SEC. Lock order: the executor's lock, then the
// transport's lease, which is always given back first.
//
// Deadlines, the age of a forced link and the poll pauses run on the
// monotonic clock, so a clock step at boot neither ends a connect at once nor
// holds the lease for the step; only the deadline handed to the badge link is
// turned into wall-clock seconds.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_transport.h"

namespace talvenor::logon {

inline constexpr double BUMP_LOCK_WAIT_SEC = 5.0;
inline constexpr double FORCED_LINK_SLACK_MS = 250.0;
inline constexpr std::string_view NO_BRIDGE_TEXT = "No Talvenor bridge on this computer";

// The badge link's parts, each registered by its component when the process
// brings it up; a member left empty is a part that is not there.
struct BadgeLinkHooks {
  using ShowCode = std::function<void(const std::string& code)>;
  // Console client: whether an organisation plug-in is installed, and its mode
  // ("off", "observe", "enforce"). Empty `mode`: no client in this process.
  std::function<bool()> plugin_installed;
  std::function<std::string()> mode;
  // Local pairing: whether it is on, and whether a pairing of the badge runs
  // from the settings window.
  std::function<bool()> pairing_enabled;
  std::function<bool(const std::string& mac)> pairing_in_settings;
  // Live sessions. The hand-off answers none (go on) or a refusal reason;
  // `deadline` is wall-clock seconds.
  std::function<std::optional<std::string>(BridgeTransport* transport, const std::string& mac, double deadline,
                                           bool reuse, ShowCode show_code, std::function<bool()> cancelled)>
      logon_handoff;
  std::function<void(const std::string& mac, const std::string& why)> forget;
  std::function<std::optional<std::string>(const std::string& mac)> refused;
  std::function<bool(const std::string& mac)> arrival_pending;
};

// Process-wide registration of the badge link's parts (any thread).
void set_badgelink_hooks(BadgeLinkHooks hooks);
std::shared_ptr<const BadgeLinkHooks> badgelink_hooks();

// Whether the badge link refuses this badge as retired; false while its live
// sessions are not brought up.
bool _badgelink_retired(const std::string& mac);

class BridgeConnectExecutor final : public ConnectExecutor {
 public:
  using UsbCheck = std::function<bool(std::string_view mac)>;
  struct Options {
    const core::Clock* clock = nullptr;  // null: the system clock
    core::Sleeper* sleeper = nullptr;    // null: the system sleeper
    double bump_wait_sec = BUMP_LOCK_WAIT_SEC;
  };

  explicit BridgeConnectExecutor(std::shared_ptr<BridgeTransport> transport,
                                 double budget_sec = DEFAULT_CONNECT_BUDGET_SEC);
  BridgeConnectExecutor(std::shared_ptr<BridgeTransport> transport, double budget_sec, Options options);

  void set_usb_check(UsbCheck is_usb);
  bool _usb(const std::string& mac);
  bool available() override;
  ConnectResult connect(const std::string& mac, std::optional<double> budget_sec, const Progress& progress,
                        const Cancelled& cancelled, bool force_relink = false) override;

  // The badge-link step once the badge holds handle 0; none lets the connect
  // succeed. `deadline` is monotonic seconds.
  std::optional<ConnectResult> _badgelink(const std::string& mac, double deadline, bool reuse,
                                          const Progress& progress, const Cancelled& cancelled);
  static void _forget_badgelink_session(const std::string& mac, const std::string& why);
  bool offers_bump_card_identity() const override { return true; }
  std::optional<std::int64_t> bump_card_identity() override;
  ConnectResult disconnect(const std::string& mac) override;
  ConnectResult release_from_bridge(const std::string& mac);
  bool _withdraw_force_connect(const std::string& mac);
  void _issue_force_connect(const std::string& mac);
  std::optional<std::string> _slot_of(const std::string& mac);
  std::optional<std::string> _find_connected(const std::string& mac, std::optional<double> max_age_ms = std::nullopt);

  const std::shared_ptr<BridgeTransport>& transport() const { return _transport; }
  double budget() const { return _budget; }

 private:
  double mono() const;
  bool offers(TransportOp op) const { return _transport && _transport->offers(op); }

  std::shared_ptr<BridgeTransport> _transport;
  double _budget;
  const core::Clock& clock_;
  core::Sleeper& sleeper_;
  double bump_wait_sec_;
  std::timed_mutex _lock;
  std::mutex usb_mu_;  // _is_usb
  UsbCheck _is_usb;
};

}  // namespace talvenor::logon
