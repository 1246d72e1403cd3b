// Badge time push and badge settings read, through a bridge's tunnel or through a
// carrier the caller supplies.
#include <cmath>
#include <stdexcept>

#include "bridge/bridge_mgmt_v2.h"

namespace talvenor::bridge {

namespace {

// Asks a badge to store a time or to hand over its settings, and folds the answer into one result
// record. On the tunnel road the channel picks a connected route for the MAC, checks that it can
// carry custom commands, and runs the exchange on a session with busy retries. On the carrier road
// the same APDUs go to a callable, once each, and a missing answer ends the call with nullopt.
// Both roads meet in the classifiers, time_push_result and with_policy.
BadgeSettingsRead unreachable_read() { return {"unreachable", std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }

// The values read joined with the policy read that followed it.
BadgeSettingsRead with_policy(const BadgeSettingsRead& values, const BadgeSettingsRead& policy) {
  // A failed policy read discards the values already read but keeps the policy's status word. A
  // policy answer of 6D 00 has status unsupported and no error text, so the result is error,
  // 0x6D00, "policy read failed: unsupported".
  if (policy.status != "ok") {
    const std::string cause = policy.error && !policy.error->empty() ? *policy.error : policy.status;
    return {"error", std::nullopt, std::nullopt, policy.sw, "policy read failed: " + cause};
  }
  return {"ok", values.values, policy.values, values.sw, std::nullopt};
}

BadgeTimePush time_push_result(const ApduOutcome& o, std::optional<std::int64_t> sent) {
  // The timestamp is reported only when the badge accepted it; other outcomes leave it empty.
  if (o.kind == "ok") return {"ok", sent, o.sw, std::nullopt};
  return {o.kind, std::nullopt, o.sw, o.error};
}

}  // namespace

std::int64_t MgmtChannel::now_unix_rounded() const {
  // Halves round up: 1700000000.4 gives 1700000000 and 1700000000.6 gives 1700000001.
  return static_cast<std::int64_t>(std::floor(clock_.time() + 0.5));
}

std::optional<devices::RouteInfo> MgmtChannel::find_target(devices::MgmtHidClient& cli,
                                                           std::string_view mac, double timeout) {
  const devices::RouteList routes = cli.cached_routes({.timeout = timeout});
  // The search ends at the first connected match, even if that route lacks the capability the
  // caller needs.
  for (const devices::RouteInfo& r : *routes)
    if (r.connected && r.mac == mac) return r;
  return std::nullopt;
}

BadgeTimePush MgmtChannel::push_badge_time(const MgmtHidDevice& hid_device, std::string_view mac,
                                           const PushTimeOptions& options) {
  require_lib();
  MgmtClientPtr cli = get_client_for(hid_device);
  const std::optional<devices::RouteInfo> target = find_target(*cli, mac, options.timeout);
  if (!target || !target->supports(devices::TUNNEL_CAP_CUSTOM_CMD))
    return {"unreachable", std::nullopt, std::nullopt, std::nullopt};
  std::optional<std::int64_t> sent;
  // Built afresh for every attempt, so a push without a fixed time carries the clock
  // of the attempt the badge takes.
  const auto build = [&] {
    const std::int64_t ts = options.unix_ts ? *options.unix_ts : now_unix_rounded();
    sent = ts;
    return devices::build_store_time_apdu(ts, options.tz);
  };
  devices::TunnelCallResult pair;
  {
    // The block ends the session before the answer is classified, and also when build throws on a
    // bad timestamp.
    auto sess = cli->session();
    pair = tunnel_custom_cmd_retrying_busy(*sess, *target, build, options.timeout);
  }
  return time_push_result(classify_extension_response(pair.outer, pair.inner), sent);
}

std::optional<BadgeTimePush> MgmtChannel::push_badge_time_over(const Carrier& carrier,
                                                               std::optional<std::int64_t> unix_ts,
                                                               const std::optional<devices::TzHint>& tz) {
  // Without the library this road answers nullopt, where push_badge_time throws.
  if (!v2_lib_available_) return std::nullopt;
  const std::int64_t ts = unix_ts ? *unix_ts : now_unix_rounded();
  const std::optional<std::string> resp = carrier(devices::build_store_time_apdu(ts, tz));
  if (!resp) return std::nullopt;
  return time_push_result(classify_apdu_response(*resp), ts);
}

BadgeSettingsRead MgmtChannel::load_settings(devices::MgmtSession& sess, const devices::RouteInfo& target,
                                             std::int64_t p1, double timeout) {
  const devices::TunnelCallResult pair = tunnel_custom_cmd_retrying_busy(
      sess, target, [p1] { return devices::build_load_settings_apdu(p1); }, timeout);
  return settings_read(classify_extension_response(pair.outer, pair.inner), p1);
}

BadgeSettingsRead MgmtChannel::read_badge_settings(const MgmtHidDevice& hid_device, std::string_view mac,
                                                   bool include_policy, double timeout) {
  require_lib();
  // Checked before get_client_for, so a missing codec never causes a device to be opened.
  if (!settings_codec_available_) throw std::runtime_error(std::string(SETTINGS_CODEC_UNAVAILABLE));
  MgmtClientPtr cli = get_client_for(hid_device);
  const std::optional<devices::RouteInfo> target = find_target(*cli, mac, timeout);
  if (!target || !target->supports(devices::TUNNEL_CAP_CUSTOM_CMD)) return unreachable_read();
  BadgeSettingsRead values;
  BadgeSettingsRead policy;
  {
    auto sess = cli->session();  // one session for both pages
    values = load_settings(*sess, *target, devices::SETTINGS_P1_VALUES, timeout);
    // The policy page is requested only after a good values page; returning here still releases
    // the session.
    if (values.status != "ok" || !include_policy) return values;
    policy = load_settings(*sess, *target, devices::SETTINGS_P1_POLICY, timeout);
  }
  return with_policy(values, policy);
}

std::optional<BadgeSettingsRead> MgmtChannel::read_badge_settings_over(const Carrier& carrier,
                                                                       bool include_policy) {
  if (!v2_lib_available_ || !settings_codec_available_) return std::nullopt;
  std::optional<std::string> resp = carrier(devices::build_load_settings_apdu(devices::SETTINGS_P1_VALUES));
  if (!resp) return std::nullopt;
  BadgeSettingsRead values = settings_read(classify_apdu_response(*resp), devices::SETTINGS_P1_VALUES);
  if (values.status != "ok" || !include_policy) return values;
  resp = carrier(devices::build_load_settings_apdu(devices::SETTINGS_P1_POLICY));
  // Without a policy answer the values are dropped too, so a caller never takes a half read for a
  // whole one.
  if (!resp) return std::nullopt;
  return with_policy(values, settings_read(classify_apdu_response(*resp), devices::SETTINGS_P1_POLICY));
}

}  // namespace talvenor::bridge
