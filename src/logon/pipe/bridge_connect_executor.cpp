// The badge connect executor: the connect path with its handle-0 shortcut,
// promotion watch and poll loop; the badge-link step; release from the bridge,
// the force-connect override and the slot reads; the card identity bump.
#include "logon/pipe/bridge_connect_executor.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/cp_l10n.h"

namespace talvenor::logon {

namespace {

using cp_bridge_log::logger;

std::atomic<std::shared_ptr<const BadgeLinkHooks>>& hooks_slot() {
  static std::atomic<std::shared_ptr<const BadgeLinkHooks>> slot{std::make_shared<const BadgeLinkHooks>()};
  return slot;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_mac(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The byte offset after the first `n` UTF-8 characters (the end when shorter).
std::size_t utf8_prefix(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// The age of a link as the bridge reported it, for the log.
core::pytext::PyValue age_text(const std::optional<double>& age) {
  if (!age) return nullptr;
  if (std::isfinite(*age) && *age == std::trunc(*age) && std::fabs(*age) < 9e15) {
    return static_cast<std::int64_t>(*age);
  }
  return *age;
}

// Gives the transport's lease back on every path out of its scope, a failed
// acquire included: the gate may have recorded the hold before it failed, and
// a release without a hold does nothing.
class LeaseGuard {
 public:
  LeaseGuard(BridgeTransport& transport, const char* who) : transport_(transport), who_(who) {}
  ~LeaseGuard() {
    try {
      transport_.release();
    } catch (...) {
      logger().log_exception(cp_bridge_log::WARNING, "%s: lease release failed", std::string(who_));
    }
  }
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;

 private:
  BridgeTransport& transport_;
  const char* who_;
};

}  // namespace

void set_badgelink_hooks(BadgeLinkHooks hooks) {
  hooks_slot().store(std::make_shared<const BadgeLinkHooks>(std::move(hooks)));
}

std::shared_ptr<const BadgeLinkHooks> badgelink_hooks() { return hooks_slot().load(); }

bool _badgelink_retired(const std::string& mac) {
  const auto hooks = badgelink_hooks();
  if (!hooks->refused) return false;  // live sessions not brought up
  try {
    const auto reason = hooks->refused(mac);
    return reason && *reason == "retired";
  } catch (...) {
    return false;
  }
}

BridgeConnectExecutor::BridgeConnectExecutor(std::shared_ptr<BridgeTransport> transport, double budget_sec)
    : BridgeConnectExecutor(std::move(transport), budget_sec, Options{}) {}

BridgeConnectExecutor::BridgeConnectExecutor(std::shared_ptr<BridgeTransport> transport, double budget_sec,
                                             Options options)
    : _transport(std::move(transport)),
      _budget(budget_sec),
      clock_(options.clock ? *options.clock : core::system_clock()),
      sleeper_(options.sleeper ? *options.sleeper : core::system_sleeper()),
      bump_wait_sec_(options.bump_wait_sec) {}

double BridgeConnectExecutor::mono() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

void BridgeConnectExecutor::set_usb_check(UsbCheck is_usb) {
  std::lock_guard lock(usb_mu_);
  _is_usb = std::move(is_usb);
}

bool BridgeConnectExecutor::_usb(const std::string& mac) {
  UsbCheck check;
  {
    std::lock_guard lock(usb_mu_);
    check = _is_usb;
  }
  if (!check) return false;
  try {
    return check(mac);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_connect: USB check failed for %s", mac);
    return false;
  }
}

bool BridgeConnectExecutor::available() {
  if (!_transport) return false;
  try {
    return _transport->available();
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_connect: transport availability check failed");
    return false;
  }
}

// ---- connect ---------------------------------------------------------------------------

ConnectResult BridgeConnectExecutor::connect(const std::string& mac, std::optional<double> budget_sec,
                                             const Progress& progress, const Cancelled& cancelled, bool force_relink) {
  const double budget = budget_sec && *budget_sec != 0.0 ? *budget_sec : _budget;

  if (_usb(mac)) {
    logger().info("cp_connect: %s is plugged in by USB - nothing to connect", mac);
    if (progress) progress(CONNECT_CONNECTED, cp_l10n::t("badge_connected"));
    return {true, ERR_SUCCESS, cp_l10n::t("badge_connected")};
  }
  if (!available()) return {false, ERR_BRIDGE_ABSENT, std::string(NO_BRIDGE_TEXT)};

  try {
    const auto hooks = badgelink_hooks();
    if (!hooks->pairing_in_settings) throw std::runtime_error("badge pairing is not available");
    if (hooks->pairing_in_settings(mac)) {
      logger().info("cp_connect: %s is pairing in the settings window - not moving it", mac);
      return {false, ERR_BRIDGE_BUSY, cp_l10n::t("pairing_in_settings")};
    }
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_connect: pairing check failed");
  }

  if (!_lock.try_lock()) return {false, ERR_BRIDGE_BUSY, cp_l10n::t("bridge_busy")};

  bool forced = false;
  std::optional<ConnectResult> result;
  // Withdraw an override that went out unless the connect succeeded, then unlock.
  struct Cleanup {
    BridgeConnectExecutor& self;
    const std::string& mac;
    bool& forced;
    std::optional<ConnectResult>& result;
    ~Cleanup() {
      if (forced && (!result || !result->ok)) self._withdraw_force_connect(mac);
      self._lock.unlock();
    }
  } cleanup{*this, mac, forced, result};

  const auto leased = [&]() -> ConnectResult {
    const double deadline = mono() + budget;

    // Handle-0 shortcut.
    if (force_relink) {
      logger().info("cp_connect: %s - force_relink, re-establishing the link even if it already holds handle 0", mac);
    } else {
      try {
        if (offers(TransportOp::holds_primary) && _transport->holds_primary(mac)) {
          logger().info("cp_connect: %s already holds handle 0 \u2014 nothing to do", mac);
          if (progress) progress(CONNECT_CONNECTED, "Badge connected, reading certificate\u2026");
          auto r = _badgelink(mac, deadline, true, progress, cancelled);
          return r ? *r : ConnectResult{true, ERR_SUCCESS, "Badge connected"};
        }
      } catch (...) {
        logger().log_exception(cp_bridge_log::WARNING, "cp_connect: holds_primary raised; taking the normal connect path");
      }
    }

    // Secondary slot and handle 0.
    bool promote_only = false;
    if (!force_relink) {
      try {
        const auto slot = _slot_of(mac);
        promote_only = slot && *slot == "secondary";
      } catch (...) {
        logger().log_exception(cp_bridge_log::DEBUG, "cp_connect: slot read failed; taking the normal connect path");
      }
    }
    if (promote_only) {
      logger().info(
          "cp_connect: %s is already on the secondary slot - freeing handle 0 and waiting for the bridge to promote it",
          mac);
    }
    if (offers(TransportOp::free_primary_slot)) {
      try {
        if (!_transport->free_primary_slot(mac)) logger().info("cp_connect: could not free handle 0 for %s", mac);
      } catch (...) {
        logger().log_exception(cp_bridge_log::WARNING,
                               "cp_connect: free_primary_slot raised; continuing to the force-connect anyway");
      }
    }
    double forced_at = mono();
    if (!promote_only) {
      forced = true;  // before the request, so a half-sent one is withdrawn too
      _issue_force_connect(mac);
    }

    // Poll loop.
    while (mono() < deadline) {
      if (cancelled && cancelled()) return {false, ERR_CANCELLED, "Cancelled"};
      std::optional<double> max_age_ms;
      if (force_relink) max_age_ms = (mono() - forced_at) * 1000.0 + FORCED_LINK_SLACK_MS;
      if (const auto slot = _find_connected(mac, max_age_ms)) {
        if (progress) progress(CONNECT_CONNECTED, "Badge connected, reading certificate\u2026");
        logger().info("cp_connect: %s connected on slot %s", mac, *slot);
        auto r = _badgelink(mac, deadline, false, progress, cancelled);
        return r ? *r : ConnectResult{true, ERR_SUCCESS, "Badge connected"};
      }
      if (promote_only) {
        bool gone = false;
        try {
          gone = !_slot_of(mac);
        } catch (...) {
          // A failed read counts as still there.
        }
        if (gone) {
          logger().info("cp_connect: %s left the secondary slot before promotion - force-connecting it", mac);
          promote_only = false;
          forced = true;
          forced_at = mono();
          _issue_force_connect(mac);
        }
      }
      sleeper_.sleep_for(std::chrono::duration<double>(CONNECT_POLL_SEC));
    }
    logger().info("cp_connect: %s did not connect within %.1fs", mac, budget);
    return {false, ERR_CONNECT_TIMEOUT, cp_l10n::t("connect_timeout")};
  };

  try {
    if (progress) progress(CONNECT_CONNECTING, cp_l10n::t("connecting"));
    ConnectResult out;
    {
      const LeaseGuard lease(*_transport, "cp_connect");
      _transport->acquire_lease();
      out = leased();
    }
    result = std::move(out);
  } catch (...) {
    const std::string text = what_of(std::current_exception());
    logger().exception("cp_connect: unexpected failure connecting %s", mac);
    result = ConnectResult{false, ERR_CONNECT_FAILED, "Connect failed: " + text};
  }
  return *result;
}

// ---- badge link ------------------------------------------------------------------------

std::optional<ConnectResult> BridgeConnectExecutor::_badgelink(const std::string& mac, double deadline, bool reuse,
                                                               const Progress& progress, const Cancelled& cancelled) {
  const auto hooks = badgelink_hooks();
  if (!hooks->mode) {
    static std::once_flag once;
    std::call_once(once, [] { logger().warning("cp_connect: badgelink unavailable"); });
    return std::nullopt;
  }
  BadgeLinkHooks::ShowCode show_code;
  if (!hooks->plugin_installed || !hooks->plugin_installed()) {
    if (!hooks->pairing_enabled || !hooks->pairing_enabled()) return std::nullopt;
    if (!progress) return std::nullopt;
    show_code = [progress](const std::string& code) {
      const std::size_t cut = utf8_prefix(code, 3);
      const std::string shown = code.substr(0, cut) + " " + code.substr(cut);
      progress(CONNECT_PAIRING, cp_l10n::t("pair_code", Json{{"code", shown}}));
    };
  }
  // The hand-off takes wall-clock seconds: the monotonic deadline moved onto the wall clock now.
  const double wall_now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
  const double wall_deadline = wall_now + (deadline - mono());
  std::optional<std::string> reason;
  try {
    if (!hooks->logon_handoff) throw std::runtime_error("badge-link live sessions are not available");
    reason = hooks->logon_handoff(_transport.get(), mac, wall_deadline, reuse, show_code,
                                  cancelled ? std::function<bool()>(cancelled) : std::function<bool()>());
  } catch (...) {
    logger().exception("cp_connect: badgelink step crashed for %s", mac);
    std::string mode;
    try {
      mode = hooks->mode();
    } catch (...) {
      // An unreadable mode is not "enforce".
    }
    if (mode == "enforce") reason = "internal error";
  }
  if (!reason) return std::nullopt;
  if (_badgelink_retired(mac)) return ConnectResult{false, ERR_CONNECT_FAILED, cp_l10n::t("badge_retired")};
  return ConnectResult{false, ERR_CONNECT_FAILED, cp_l10n::t("secure_link_failed")};
}

void BridgeConnectExecutor::_forget_badgelink_session(const std::string& mac, const std::string& why) {
  const auto hooks = badgelink_hooks();
  if (!hooks->forget) return;  // live sessions not brought up
  try {
    hooks->forget(mac, why);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_connect: dropping the badgelink session failed");
  }
}

// ---- card identity, release ---------------------------------------------------------------

std::optional<std::int64_t> BridgeConnectExecutor::bump_card_identity() {
  if (!available()) return std::nullopt;
  std::unique_lock lock(_lock, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::duration<double>(bump_wait_sec_))) throw std::runtime_error("bridge busy");
  if (!offers(TransportOp::bump_card_identity)) return std::nullopt;
  return _transport->bump_card_identity();
}

ConnectResult BridgeConnectExecutor::disconnect(const std::string& mac) {
  if (_usb(mac)) {
    logger().info("cp_disconnect: %s is plugged in by USB - nothing to release", mac);
    return {true, ERR_SUCCESS, ""};
  }
  return release_from_bridge(mac);
}

ConnectResult BridgeConnectExecutor::release_from_bridge(const std::string& mac) {
  if (!available()) return {false, ERR_BRIDGE_ABSENT, std::string(NO_BRIDGE_TEXT)};
  if (!_lock.try_lock()) return {false, ERR_BRIDGE_BUSY, cp_l10n::t("bridge_busy")};
  std::lock_guard held(_lock, std::adopt_lock);
  ConnectResult result;
  try {
    bool ok = false;
    {
      const LeaseGuard lease(*_transport, "cp_disconnect");
      _transport->acquire_lease();
      ok = offers(TransportOp::disconnect_badge) && _transport->disconnect_badge(mac);
      if (ok) _forget_badgelink_session(mac, "released from the bridge");
    }
    result = ok ? ConnectResult{true, ERR_SUCCESS, cp_l10n::t("badge_disconnected")}
                : ConnectResult{false, ERR_CONNECT_FAILED, cp_l10n::t("disconnect_failed")};
  } catch (...) {
    const std::string text = what_of(std::current_exception());
    logger().exception("cp_disconnect: unexpected failure for %s", mac);
    result = {false, ERR_CONNECT_FAILED, "Disconnect failed: " + text};
  }
  try {
    _withdraw_force_connect(mac);
  } catch (...) {
    logger().log_exception(cp_bridge_log::WARNING,
                           "cp_disconnect: withdrawing the force-connect override failed for %s", mac);
  }
  return result;
}

// ---- force connect and slots -------------------------------------------------------------

bool BridgeConnectExecutor::_withdraw_force_connect(const std::string& mac) {
  if (!offers(TransportOp::cancel_force_connect)) {
    logger().info("cp_connect: transport has no cancel_force_connect; the bridge may still connect %s after this cancel",
                  mac);
    return false;
  }
  try {
    _transport->cancel_force_connect(mac);
    logger().info("cp_connect: force-connect override withdrawn for %s", mac);
    return true;
  } catch (...) {
    logger().log_exception(cp_bridge_log::WARNING,
                           "cp_connect: could not withdraw the force-connect override for %s \u2014 the bridge may "
                           "connect it anyway",
                           mac);
    return false;
  }
}

void BridgeConnectExecutor::_issue_force_connect(const std::string& mac) {
  if (offers(TransportOp::force_connect_fast)) {
    _transport->force_connect_fast(mac);
    return;
  }
  _transport->connect_exclusive(mac, _budget);
}

std::optional<std::string> BridgeConnectExecutor::_slot_of(const std::string& mac) {
  const BridgeConnInfoView info = _transport->conn_info();
  if (info.primary.connected && same_mac(info.primary.mac_address, mac)) return "primary";
  if (info.secondary.connected && same_mac(info.secondary.mac_address, mac)) return "secondary";
  return std::nullopt;
}

std::optional<std::string> BridgeConnectExecutor::_find_connected(const std::string& mac,
                                                                  std::optional<double> max_age_ms) {
  BridgeConnInfoView info;
  try {
    info = _transport->conn_info();
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_connect: conn_info raised mid-poll");
    return std::nullopt;
  }
  if (info.primary.connected && same_mac(info.primary.mac_address, mac)) {
    if (!max_age_ms) return "primary";
    const auto& age = info.primary.connected_for_ms;
    if (!age || *age == 0.0 || *age > *max_age_ms) {
      logger().info("cp_connect: %s on handle 0 is the OLD link (%s ms old) - waiting for the new one", mac,
                    age_text(age));
      return std::nullopt;
    }
    return "primary";
  }
  if (info.secondary.connected && same_mac(info.secondary.mac_address, mac)) {
    logger().info("cp_connect: %s is on the secondary slot \u2014 not usable for FIDO, still waiting for handle 0", mac);
  }
  return std::nullopt;
}

}  // namespace talvenor::logon
