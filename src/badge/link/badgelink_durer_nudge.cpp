// The console's command nudges: the ladder of carriage paths to one badge,
// with progress stages for the console.

#include <utility>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_progress.h"
#include "core/logging.h"

namespace talvenor::badge::badgelink_durer {
namespace {

namespace logging = core::logging;
namespace progress = badgelink_progress;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

bool is_true(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

Json record(Json session, std::int64_t ran) {
  Json r = Json::object();
  r["status"] = "ok";
  r["session"] = std::move(session);
  r["ran"] = ran;
  return r;
}

}  // namespace

void Anchor::set_carriage(Carriage carriage) {
  carriage_.store(std::make_shared<const Carriage>(std::move(carriage)));
}

Json Anchor::_carry_commands(const PluginPtr& plugin, const Bytes& mac, const Json& payload, bool& tried) {
  std::shared_ptr<const Carriage> held = carriage_.load();
  const Carriage none;
  const Carriage& c = held ? *held : none;
  const auto run = [&](const auto& op) -> std::optional<std::int64_t> {
    if (!op) return std::nullopt;
    return op(plugin, mac);
  };
  const auto live = [&]() -> std::optional<bool> { return c.live_on_usb ? c.live_on_usb(mac) : std::nullopt; };

  tried = false;
  if (const std::optional<bool> usb = live()) {
    const std::int64_t ran = run(c.run_commands).value_or(0);
    if (const std::optional<bool> still = live()) return record(*still ? Json("usb") : Json(true), ran);
    if (const auto more = run(c.run_commands_usb)) return record("usb", ran + *more);
    if (const auto more = run(c.run_commands_silent)) return record("silent", ran + *more);
    return record(*usb ? Json("usb") : Json(true), ran);
  }
  if (const auto ran = run(c.run_commands_usb)) return record("usb", *ran);
  if (const auto ran = run(c.run_commands_silent)) return record("silent", *ran);

  tried = is_true(payload, "silent");
  if (tried && c.hold_silently && c.hold_silently(mac)) {
    try {
      report_silent_holds();
    } catch (...) {
      log().log_exception(logging::DEBUG, "badgelink: silent holds not reported");
    }
    if (const auto ran = run(c.run_commands_silent)) {
      Json r = record("silent", *ran);
      r["held"] = true;
      return r;
    }
  }
  if (!is_true(payload, "connect")) {
    Json r = Json::object();
    r["status"] = "ok";
    r["session"] = false;
    return r;
  }
  if (const auto ran = run(c.run_commands_connected)) return record("opened", *ran);
  Json r = Json::object();
  r["status"] = "error";
  r["error"] = "unreachable";
  r["session"] = false;
  return r;
}

Json Anchor::handle_commands_nudge(const Json& payload, const std::function<void(const Json&)>& publish) {
  const auto bad_request = [](const std::string& message) {
    Json r = Json::object();
    r["status"] = "error";
    r["error"] = "bad_request";
    r["message"] = message;
    return r;
  };
  if (!payload.is_object() || !payload.contains("mac")) return bad_request("'mac'");
  Bytes mac;
  try {
    mac = parse_mac_text(payload["mac"]);
  } catch (const std::exception& e) {
    return bad_request(e.what());
  }
  if (mac.size() != 6) return bad_request("bad mac");

  const Json ask = payload.contains("ask") ? payload["ask"] : Json();
  progress::Scope scope(publish, payload["mac"], ask, &clock_);
  Json received = Json::object();
  received["silent"] = is_true(payload, "silent");
  received["connect"] = is_true(payload, "connect");
  progress::note("received", received);

  const PluginPtr plugin = current();
  if (!plugin) {
    progress::note("off", Json{{"reason", "this PC holds no organisation credential for badges"}});
    Json r = Json::object();
    r["status"] = "error";
    r["error"] = "badgelink_off";
    return r;
  }

  bool tried = false;
  Json result = _carry_commands(plugin, mac, payload, tried);
  result.erase("tried");

  const Json session = result.contains("session") ? result["session"] : Json();
  if (const std::optional<progress::Failure> failed = progress::failure()) {
    progress::note(failed->first, failed->second);
  } else if (truthy(session)) {
    progress::note("done", Json{{"ran", result.contains("ran") ? result["ran"] : Json(0)},
                                {"link", session.is_string() ? session : Json("live")}});
  } else if (tried || (result.contains("error") && result["error"] == "unreachable")) {
    progress::note("unreachable", Json{{"reason", "the badge could not be reached from this PC"}});
  } else {
    progress::note("waiting");
  }
  return result;
}

TransportPtr Anchor::badge_transport_for(const Bytes& mac, std::optional<double> claim_deadline) {
  if (options_.transport_for) return options_.transport_for(mac, claim_deadline);
  return tunnel_transport(badgelink_transport::badge_transport_for(badgelink_transport::MacArg(mac), claim_deadline));
}

}  // namespace talvenor::badge::badgelink_durer
