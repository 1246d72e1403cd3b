// Runs of the console's signed commands over one badge session, the report of
// each result, and the badge's attested status with the clock correction.

#include <algorithm>
#include <limits>

#include "badge/link/badgelink_progress.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badgelink/agent/durer_plugin.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;
namespace bl = badgelink;
namespace progress = badgelink_progress;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

std::string tag_of(const MacArg& mac) { return key_hex(bt::mac_key(mac)); }

std::string cut(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(0, n); }

// A JSON integer that fits int64 (no boolean, no float).
std::optional<std::int64_t> json_int64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

// Python's int() of the value; empty forms count as 0.
std::int64_t flags_of(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return 0;
  if ((v.is_array() || v.is_object()) && v.empty()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (auto i = json_int64(v)) return *i;
    throw std::invalid_argument("clock_flags out of range");
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!(d >= -9.2e18 && d <= 9.2e18)) throw std::invalid_argument("clock_flags out of range");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    if (auto i = core::pytext::parse_int(v.get<std::string>())) return *i;
    throw std::invalid_argument("clock_flags is not an integer");
  }
  throw std::invalid_argument("clock_flags is not an integer");
}

// trunc(a - now) for a whole number of seconds and a fractional time; none on overflow.
std::optional<std::int64_t> skew_of(std::int64_t a, double now) {
  if (!std::isfinite(now) || now > 9.2e18 || now < -9.2e18) return std::nullopt;
  const double whole_d = std::floor(now);
  const auto whole = static_cast<std::int64_t>(whole_d);
  const double frac = now - whole_d;
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, whole, &d)) return std::nullopt;
  if (frac > 0 && d > 0) return d - 1;
  return d;
}

}  // namespace

bool ClockRead::wanted() const {
  return flags != 0 || std::find(anomalies.begin(), anomalies.end(), "clock") != anomalies.end();
}

ClockRead clock_finding(const Json& reply, double now_unix) {
  if (!reply.is_object()) throw std::invalid_argument("the status reply is not an object");
  ClockRead out;
  Json list = Json::array();
  if (const auto it = reply.find("anomalies"); it != reply.end() && !it->is_null()) {
    const Json& a = *it;
    if (!a.is_array()) {
      const bool empty = (a.is_string() && a.get_ref<const std::string&>().empty()) || (a.is_object() && a.empty()) ||
                         (a.is_boolean() && !a.get<bool>());
      if (!empty) {
        throw std::invalid_argument("anomalies is not a list");
      }
    } else {
      out.anomalies.reserve(a.size());
      for (const Json& item : a) {
        if (!item.is_string()) throw std::invalid_argument("an anomaly is not a text");
        out.anomalies.push_back(item.get<std::string>());
        list.push_back(item);
      }
    }
  }
  if (const auto it = reply.find("clock_flags"); it != reply.end()) out.flags = flags_of(*it);
  out.finding["anomalies"] = std::move(list);
  if (const auto it = reply.find("clock_now"); it != reply.end()) {
    if (auto now = json_int64(*it)) {
      if (auto skew = skew_of(*now, now_unix)) out.finding["skew_sec"] = *skew;
    }
  }
  if (const auto it = reply.find("clock_epoch"); it != reply.end()) {
    if (auto epoch = json_int64(*it)) out.finding["clock_epoch"] = *epoch;
  }
  return out;
}

// ---------------------------------------------------------------- carriers

CarrierPtr Carriage::of_live(const LivePtr& live, const MacArg& mac, double timeout) {
  auto c = std::make_shared<_Carrier>();
  c->sess = live->sess;
  c->lock = std::shared_ptr<std::timed_mutex>(live, &live->lock);
  c->tunnel = [this, live, mac, timeout] { return _tunnel_for(live, mac, live->client, timeout); };
  c->lost = [this, live, mac](const std::string& why) { st_.forget(mac, why, live); };
  return c;
}

// ---------------------------------------------------------------- runs

std::int64_t Carriage::_run_commands(const PluginPtr& plugin, const MacArg& mac, const CarrierPtr& carrier,
                                     double timeout) {
  const Bytes key = bt::mac_key(mac);
  std::shared_ptr<std::timed_mutex> turn = turn_of(st_._run_turns, key);
  if (!lock_unless_stopped(*turn, BUSY_PATIENCE_SEC + 2 * timeout)) {
    if (stopping()) return 0;
    log().info("badgelink: %s: an earlier run of signed commands has not finished; this one is dropped",
               key_hex(key));
    return 0;
  }
  std::unique_lock held(*turn, std::adopt_lock);
  return _run_commands_now(plugin, mac, carrier, timeout);
}

CarryResult Carriage::carry(const PluginPtr& plugin, const CarrierPtr& carrier, const std::string& tag,
                            const std::string& command_id, const std::optional<Bytes>& command, double timeout,
                            bool& released) {
  std::optional<Bytes> cmd = command;
  if (!try_lock_s(*carrier->lock, timeout)) {
    log().warning("badgelink: %s: session busy; signed commands wait for the next one", tag);
    return {.state = "stop", .command = cmd};
  }
  std::unique_lock held(*carrier->lock, std::adopt_lock);
  TunnelPtr tunnel;
  try {
    tunnel = carrier->tunnel();
    if (!tunnel) {
      held.unlock();
      log().info("badgelink: %s: the session is gone; signed commands wait", tag);
      return {.state = "stop", .command = cmd};
    }
    const FrameFn frames = bt::as_transport(*tunnel);
    if (!cmd) {
      const Bytes nonce = deps_.agent.command_challenge(plugin, carrier->sess, frames);
      try {
        cmd = deps_.sign_command_from_qdm(command_id, nonce);
      } catch (const std::exception& e) {
        held.unlock();
        log().warning("badgelink: %s: QDM did not sign critical command %s (%s)", tag, command_id, _reason(e));
        return {.state = "skip"};
      }
    }
    try {
      auto [result, reply] = deps_.agent.run_command(plugin, carrier->sess, frames, *cmd);
      released = result == Bytes{MGMT_RELEASE_CODE};
      return {.state = "done", .command = cmd, .reply = std::move(reply), .tunnel = tunnel};
    } catch (const bl::durer_plugin::CommandRefused& e) {
      return {.state = "done", .command = cmd, .sw = e.sw(), .tunnel = tunnel};
    }
  } catch (const bt::BadgeBusy& e) {
    return {.state = "busy", .command = cmd, .busy_reason = _reason(e)};
  } catch (const std::exception& e) {
    held.unlock();
    const std::string why = _reason(e);
    if (_session_lost(e)) carrier->lost("signed command failed: " + why);
    log().warning("badgelink: %s: signed command %s not carried (%s)", tag, command_id, why);
    return {.state = "stop", .command = cmd};
  }
}

std::int64_t Carriage::_run_commands_now(const PluginPtr& plugin, const MacArg& mac, const CarrierPtr& carrier,
                                         double timeout) {
  const std::string tag = tag_of(mac);
  std::pair<CommandList, Bytes> fetched;
  try {
    fetched = deps_.fetch_commands(deps_.agent.owner_pub(carrier->sess));
  } catch (const std::exception& e) {
    const std::string why = _reason(e);
    log().info("badgelink: %s: no signed commands from QDM (%s)", tag, why);
    Json status = nullptr;
    if (const auto* http = dynamic_cast<const core::http::HttpError*>(&e)) status = http->status_code;
    const bool has_status = status.is_number_integer() && status.get<std::int64_t>() != 0;
    progress::fail("fetch_failed",
                   Json{{"status", status},
                        {"reason", has_status ? "QDM answered HTTP " + std::to_string(status.get<std::int64_t>())
                                              : cut(why, 120)}});
    return 0;
  }
  progress::fail(std::nullopt);
  std::int64_t ran = 0;
  bool released = false;
  bool stopped = false;
  std::optional<double> busy_until;
  std::int64_t retries = 0;

  for (const auto& [command_id, command] : fetched.first) {
    CarryResult r = carry(plugin, carrier, tag, command_id, command, timeout, released);
    while (r.state == "busy") {
      const double now = st_.mono();
      if (!busy_until) busy_until = now + BUSY_PATIENCE_SEC;
      if (now + BUSY_RETRY_SEC > *busy_until) {
        log().warning(
            "badgelink: %s: signed command %s not carried (the badge stayed busy for %.0f s: %s); it waits for "
            "the next run",
            tag, command_id, BUSY_PATIENCE_SEC, r.busy_reason);
        r.state = "stop";
        break;
      }
      ++retries;
      log().info("badgelink: %s: badge busy (%s; a prompt on its screen?); signed command %s again in %.0f s", tag,
                 r.busy_reason, command_id, BUSY_RETRY_SEC);
      progress::note("retry", Json{{"reason", "the badge is busy: " + r.busy_reason}, {"attempt", retries}});
      if (sleep(BUSY_RETRY_SEC)) {  // the module stops: the command waits for a later run
        r.state = "stop";
        break;
      }
      r = carry(plugin, carrier, tag, command_id, r.command, timeout, released);
    }
    if (r.state == "stop") {
      stopped = true;
      break;
    }
    if (r.state == "skip") continue;
    if (r.reply) {
      ++ran;
      const std::string label = r.tunnel ? r.tunnel->label() : std::string("?");
      log().info("badgelink: %s: signed command %s ran (over %s)", tag, command_id, label.empty() ? "?" : label);
      progress::note("ran", Json{{"command_id", command_id}});
    } else {
      log().info("badgelink: %s: signed command %s refused (SW %04X)", tag, command_id, r.sw.value_or(0));
      progress::note("refused", Json{{"command_id", command_id}, {"sw", r.sw.value_or(0)}});
    }
    _report(command_id, tag, r.reply, r.sw);
    if (released) {
      log().warning("badgelink: %s: the badge left its organisation (signed release)", tag);
      carrier->lost("the badge was released");
      break;
    }
  }
  // An empty nonce is none: the console wants no status this time.
  if (!fetched.second.empty() && !stopped && !released) _attest(plugin, mac, carrier, fetched.second, timeout);
  return ran;
}

void Carriage::_report(const std::string& command_id, const std::string& tag, const std::optional<Bytes>& reply,
                       std::optional<std::int64_t> sw) {
  for (int k = 0; k < RESULT_ATTEMPTS; ++k) {
    try {
      deps_.command_result_to_qdm(command_id, reply, reply ? std::nullopt : sw);
      return;
    } catch (const std::exception& e) {
      if (k + 1 == RESULT_ATTEMPTS) {
        log().warning("badgelink: %s: QDM did not take the answer to command %s (%s)", tag, command_id, _reason(e));
        return;
      }
    }
    if (sleep(1.0 + k)) {
      log().warning("badgelink: %s: QDM did not take the answer to command %s (stopping)", tag, command_id);
      return;
    }
  }
}

// ---------------------------------------------------------------- attested status

std::optional<Json> Carriage::attest_status(const PluginPtr& plugin, const MacArg& mac, const LivePtr& live,
                                            const Bytes& nonce, double timeout) {
  return _attest(plugin, mac, of_live(live, mac, timeout), nonce, timeout);
}

std::optional<Json> Carriage::_attest(const PluginPtr& plugin, const MacArg& mac, const CarrierPtr& carrier,
                                      const Bytes& nonce, double timeout) {
  const std::string tag = tag_of(mac);
  if (!try_lock_s(*carrier->lock, timeout)) {
    log().info("badgelink: %s: session busy; no signed status this time", tag);
    return std::nullopt;
  }
  Bytes signed_status;
  {
    std::unique_lock held(*carrier->lock, std::adopt_lock);
    try {
      TunnelPtr tunnel = carrier->tunnel();
      if (!tunnel) return std::nullopt;
      signed_status = deps_.agent.attest_status(plugin, carrier->sess, bt::as_transport(*tunnel), nonce);
    } catch (const std::exception& e) {
      held.unlock();
      const std::string why = _reason(e);
      if (_session_lost(e)) carrier->lost("signed status failed: " + why);
      log().warning("badgelink: %s: no signed status (%s)", tag, why);
      return std::nullopt;
    }
  }
  Bytes owner;
  Json reply;
  try {
    owner = deps_.agent.owner_pub(carrier->sess);
    reply = deps_.status_to_qdm(owner, nonce, signed_status);
  } catch (const std::exception& e) {
    log().warning("badgelink: %s: signed status not delivered (%s)", tag, _reason(e));
    return std::nullopt;
  }
  ClockRead read = clock_finding(reply, wall());
  if (!read.anomalies.empty()) {
    std::string joined;
    for (const auto& a : read.anomalies) {
      if (!joined.empty()) joined += ", ";
      joined += a;
    }
    log().warning("badgelink: %s: QDM flags the badge's signed status: %s", tag, joined);
  }
  if (read.wanted()) {
    if (std::optional<std::string> fix = _fix_clock(plugin, mac, carrier, timeout); fix && !fix->empty()) {
      read.finding["correction"] = *fix;
    }
    st_._report_clock(mac, owner, "signed_status", read.flags, read.finding);
  }
  return reply;
}

std::optional<std::string> Carriage::_fix_clock(const PluginPtr& plugin, const MacArg& mac,
                                                const CarrierPtr& carrier, double timeout) {
  const std::string tag = tag_of(mac);
  if (!deps_.agent.can_correct_clock(plugin)) {
    log().info("badgelink: %s: badge clock off, but this agent has no QDM to sign a time", tag);
    return std::nullopt;
  }
  const Bytes key = bt::mac_key(mac);
  const double now = st_.mono();
  {
    std::lock_guard lock(st_._lock);
    const auto it = st_._clock_fixed.find(key);
    if (it != st_._clock_fixed.end() && now - it->second < CLOCK_FIX_SEC) return std::nullopt;
    st_._clock_fixed[key] = now;
  }
  if (!try_lock_s(*carrier->lock, timeout)) {
    log().info("badgelink: %s: session busy; badge clock not corrected this time", tag);
    return std::nullopt;
  }
  std::string value;
  {
    std::unique_lock held(*carrier->lock, std::adopt_lock);
    try {
      TunnelPtr tunnel = carrier->tunnel();
      if (!tunnel) return std::nullopt;
      value = deps_.agent.correct_clock(plugin, carrier->sess, bt::as_transport(*tunnel));
    } catch (const std::exception& e) {
      held.unlock();
      const std::string why = _reason(e);
      if (_session_lost(e)) carrier->lost("clock correction failed: " + why);
      log().warning("badgelink: %s: badge clock not corrected (%s)", tag, why);
      return "failed: " + why;
    }
  }
  if (value == "reset") {
    log().info("badgelink: %s: badge clock set from a QDM-signed time (its own nonce)", tag);
  } else {
    log().warning("badgelink: %s: badge kept its clock (%s)", tag, value);
  }
  return value;
}

}  // namespace talvenor::badge::badgelink_sessions
