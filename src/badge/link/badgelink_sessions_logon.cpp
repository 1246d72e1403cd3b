// The logon connect's hand-off: whether a badge tile's connect may go on, with its
// relay key handed to the bridge (or the badge paired on the spot) where it can.

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/protocol/errors.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

}  // namespace

bool State::_sealed_required() const {
  try {
    return options_.sealed_required ? options_.sealed_required() : badgelink_pairing::sealed_required();
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: pairing settings unavailable");
    return false;
  }
}

std::optional<std::string> State::_without_sealed_link(const std::string& mac, const std::string& why) {
  if (!_sealed_required()) return std::nullopt;
  log().warning("badgelink: %s - %s; this PC requires the sealed link, failing the connect", mac, why);
  try {
    const std::string text = core::pytext::format("badge %s refused at sign-in: no sealed link (%s)", mac, why);
    if (options_.audit) {
      options_.audit(text, true);
    } else {
      badgelink_pairing::_audit(text, true);
    }
  } catch (const std::exception&) {
  }
  return "this PC requires the sealed link: " + why;
}

bool State::_ticket_refused(const Plugin& plugin, const MacArg& mac, const std::exception& exc) {
  if (!plugin.paired || !dynamic_cast<const badgelink::CredentialError*>(&exc)) return false;
  const std::string text = mac_text(mac);
  try {
    const bool dropped =
        options_.forget_ticket ? options_.forget_ticket(mac) : badgelink_pairing::forget_ticket(mac);
    if (dropped) {
      log().warning("badgelink: %s refused this PC's ticket (%s); the pairing is forgotten here too", text,
                    std::string(exc.what()));
      const std::string line = core::pytext::format("badge %s refused this PC's ticket; forgotten here too", text);
      if (options_.audit) {
        options_.audit(line, true);
      } else {
        badgelink_pairing::_audit(line, true);
      }
    }
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: dropping the refused ticket failed");
  }
  return true;
}

std::optional<std::string> State::logon_handoff(const BadgelinkBridge* transport, const std::string& mac,
                                                double deadline, bool reuse, const ShowCode& show_code,
                                                const std::function<bool()>& cancelled) {
  const Plugin plugin = _plugin_for(mac);
  if (!plugin) {
    if (show_code) return _pair_at_logon(transport, mac, show_code, cancelled);
    return _without_sealed_link(mac, "no pairing offered here");
  }
  const std::string mode_word = plugin.paired ? (_sealed_required() ? "enforce" : "observe") : mode();
  const bool enforce = mode_word == "enforce";
  const double started = mono();
  const double mono_deadline = started + (deadline - clock_.time());

  // Asked only outside enforce mode.
  auto refuses = [&]() -> std::optional<std::string> {
    if (enforce) return std::string("enforce mode");
    if (_badge_enforces(transport, mac)) return std::string("the badge enforces");
    return std::nullopt;
  };

  std::string outcome;
  try {
    const std::shared_ptr<std::timed_mutex> badge_lock = _badge_lock(bt::mac_key(mac));
    if (!badge_lock->try_lock_for(real_span(mono_deadline - mono()))) {
      throw bt::BadgeTransportError("another handoff for this badge used the budget");
    }
    std::lock_guard held(*badge_lock, std::adopt_lock);
    outcome = _handoff(plugin, transport, mac, mono_deadline, reuse);
  } catch (const badgelink::durer_plugin::BadgeRetired& e) {
    log().warning("badgelink: %s - %s; failing the connect", mac, std::string(e.what()));
    _retired_seen(bt::mac_key(mac), "logon");
    return std::string(e.what());
  } catch (const NotBadgelink& e) {
    if (enforce) {
      log().warning("badgelink: %s - %s; the organisation refuses such badges, failing the connect", mac,
                    std::string(e.what()));
      return std::string(e.what());
    }
    log().info("badgelink: %s - %s; legacy relay", mac, std::string(e.what()));
    return std::nullopt;
  } catch (const HandoffSkipped& e) {
    if (const std::optional<std::string> why = refuses()) {
      log().warning("badgelink: %s - %s; %s, failing the connect", mac, std::string(e.what()), *why);
      return std::string(e.what());
    }
    log().info("badgelink: %s - %s; legacy relay", mac, std::string(e.what()));
    return std::nullopt;
  } catch (const std::exception& e) {
    if (_ticket_refused(plugin, mac, e) && show_code) return _pair_at_logon(transport, mac, show_code, cancelled);
    const std::string reason = _reason(e);
    if (const std::optional<std::string> why = refuses()) {
      log().warning("badgelink: %s - no secure relay (%s); %s, failing the connect", mac, reason, *why);
      return reason;
    }
    log().warning("badgelink: %s - no secure relay (%s); observe mode, legacy relay", mac, reason);
    return std::nullopt;
  }
  log().info("badgelink: %s - relay key %s in %.0f ms", mac, outcome, (mono() - started) * 1000.0);
  return std::nullopt;
}

// ---------------------------------------------------------------- process functions

std::optional<std::string> logon_handoff(const BadgelinkBridge* transport, const std::string& mac, double deadline,
                                         bool reuse, const std::function<void(const std::string&)>& show_code,
                                         const std::function<bool()>& cancelled) {
  return instance().logon_handoff(transport, mac, deadline, reuse, show_code, cancelled);
}

}  // namespace talvenor::badge::badgelink_sessions
