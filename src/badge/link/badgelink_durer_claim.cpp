// Finding a badge that no bridge sees, and the relay of a console's
// enrollment claim to the badge with the code wait and link recovery.

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "badge/link/badgelink_durer.h"
#include "bridge/bridge_advertisement_monitor.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_durer {
namespace {

namespace logging = core::logging;
namespace pytext = core::pytext;
using badgelink_transport::BadgeNotCapable;
using badgelink_transport::BadgeTransportError;
using badgelink_transport::BadgeTunnel;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

// Stands for "not asked yet": now minus this is infinity, so the first force-connect is due at
// once.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

Json error_record(std::string_view code) {
  Json r = Json::object();
  r["status"] = "error";
  r["error"] = code;
  return r;
}

Json error_record(std::string_view code, const std::string& message) {
  Json r = error_record(code);
  r["message"] = message;
  return r;
}

// An absent key gives null, which callers treat like an empty value. An answer that is not an
// object throws instead, and the claim then ends as relay_failed.
Json member(const Json& answer, std::string_view key) {
  if (!answer.is_object()) throw std::out_of_range("the console's answer is not an object");
  const auto it = answer.find(key);
  return it == answer.end() ? Json() : *it;
}

// Owns a BadgeTunnel and shows it as a Transport, passing the claim's cancel and relink hooks on
// to the tunnel.
class TunnelTransport final : public Transport {
 public:
  explicit TunnelTransport(std::unique_ptr<BadgeTunnel> tunnel) : tunnel_(std::move(tunnel)) {}
  std::optional<Bytes> operator()(const Bytes& frame) override { return (*tunnel_)(frame); }
  bool has_close() const override { return true; }
  void close() override { tunnel_->close(); }
  bool has_relink() const override { return true; }
  void set_cancel(std::function<bool()> cancelled) override { tunnel_->cancelled = std::move(cancelled); }
  void set_relink(RelinkFn fn) override {
    // The tunnel wants a bare tunnel back while the claim hands out transports, so the fresh
    // transport is opened up and its tunnel moved out. A null result, or a transport of another
    // kind, gives the tunnel nullptr, meaning no new link yet.
    tunnel_->relink = [fn = std::move(fn)]() -> std::unique_ptr<BadgeTunnel> {
      TransportPtr fresh = fn();
      if (auto* t = dynamic_cast<TunnelTransport*>(fresh.get())) return std::move(t->tunnel_);
      return nullptr;
    };
  }

 private:
  std::unique_ptr<BadgeTunnel> tunnel_;
};

}  // namespace

TransportPtr tunnel_transport(std::unique_ptr<BadgeTunnel> tunnel) {
  if (!tunnel) return nullptr;
  return std::make_unique<TunnelTransport>(std::move(tunnel));
}

// ---------------------------------------------------------------- finding

void Anchor::_reconnect(const Bytes& mac, double left) {
  const std::shared_ptr<const EventSink> sink = _events.load();
  if (!sink || !sink->force_connect_badge) return;
  // Written as a comparison because NaN fails it and takes the 10 s floor. 12.3456 s left gives
  // 12345 ms, and 5 s left gives 10000 ms.
  const double window_sec = left > 10.0 ? left : 10.0;  // max(10.0, left), NaN giving 10
  const double ms = std::trunc(window_sec * 1000.0);
  // The cap is applied while the value is still a double: converting infinity or a too large
  // number to an integer is undefined.
  const std::int64_t window =
      ms >= static_cast<double>(FORCE_CONNECT_MAX_MS) ? FORCE_CONNECT_MAX_MS : static_cast<std::int64_t>(ms);
  try {
    sink->force_connect_badge(mac_colons(mac), window);
  } catch (const std::exception& e) {
    log().info("badgelink: could not ask a bridge to connect %s: %s", mac_lower(mac), e.what());
  }
}

// A failed check counts as "not on a bridge", so handle_enroll_relay goes on to search for the
// badge instead of giving up.
bool Anchor::_on_a_bridge(const Bytes& mac) {
  try {
    if (options_.badge_on_a_bridge) return options_.badge_on_a_bridge(mac);
    return badgelink_transport::badge_on_a_bridge(badgelink_transport::MacArg(mac));
  } catch (...) {
    return false;
  }
}

// Each pass checks the deadline and the cancel, asks for a force-connect if one is due, pauses,
// then tries for a transport. The deadline is looked at only before the pause: with 3 s left and 2
// s pauses, the tries come at 2 s and 4 s, and the third pass returns null.
TransportPtr Anchor::_find(const std::string& claim_id, const Bytes& mac, double deadline,
                           const TransportFor& transport_for) {
  log().info("badgelink: claim %s: %s is off the bridge; asking for it", claim_id, mac_lower(mac));
  double asked = NEG_INF;
  for (int pass = 0; pass < FIND_TRIES; ++pass) {
    const double now = monotonic();
    if (now >= deadline || claims_cancelled()) return nullptr;
    if (now - asked >= FORCE_CONNECT_EVERY_SEC) {
      _reconnect(mac, deadline - now);
      asked = now;
    }
    if (_claim_pause(REDELIVER_SEC)) return nullptr;
    TransportPtr found;
    try {
      found = transport_for(mac, deadline);
    } catch (...) {
      found = nullptr;
    }
    if (found) {
      log().info("badgelink: claim %s: %s is back", claim_id, mac_lower(mac));
      return found;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- claims

double Anchor::_claim_lifetime(const Json& payload) {
  std::optional<double> value = CLAIM_LIFETIME_SEC;
  if (payload.is_object() && payload.contains("expires_in")) {
    const Json& v = payload["expires_in"];
    if (v.is_boolean()) {
      value = v.get<bool>() ? 1.0 : 0.0;
    } else if (v.is_number()) {
      value = v.get<double>();
    } else if (v.is_string()) {
      value = pytext::parse_float(v.get_ref<const std::string&>());
    } else {
      value = std::nullopt;
    }
  }
  const double lifetime = value.value_or(CLAIM_LIFETIME_SEC);
  // NaN would pass through max and min unchanged, and a NaN deadline makes comparisons such as now
  // >= deadline false, so it becomes a lifetime of zero.
  if (std::isnan(lifetime)) return 0.0;
  return std::min(std::max(lifetime, 0.0), CLAIM_LIFETIME_SEC);
}

// Polls the claim's result until a reply, a final status, a cancel or the deadline; only a reply
// gives a value. Errors from the console other than the cancel pass through to
// handle_enroll_relay.
std::optional<Bytes> Anchor::_await_result(const std::string& claim_id, double deadline) {
  log().info("badgelink: claim %s: waiting for the admin to type the badge's code", claim_id);
  const std::string path = "/badgelink/enrollments/" + path_segment(claim_id) + "/result";
  while (monotonic() < deadline) {
    // The pause comes before the poll and the deadline check before the pause, so one last poll
    // can still go out at the deadline.
    if (_claim_pause(CODE_POLL_SEC)) {
      log().info("badgelink: claim %s: the agent stops; no longer waiting for its code", claim_id);
      return std::nullopt;
    }
    Json answer;
    try {
      // The console may hold this poll open until the code is typed: a stop ends it.
      answer = console_.post(path, Json::object(), claims_cancel_.get_token());
    } catch (const core::http::Cancelled&) {
      log().info("badgelink: claim %s: the agent stops; no longer waiting for its code", claim_id);
      return std::nullopt;
    }
    const Json reply = member(answer, "reply");
    // The reply is looked at before the status, so a typed code counts whatever status comes with
    // it.
    if (truthy(reply)) return _b64d(reply);
    const Json status = member(answer, "status");
    // Only these two states keep the wait going. Anything else, a missing status included, ends
    // it.
    if (status == "awaiting_code" || status == "awaiting_badge") continue;
    log().info("badgelink: claim %s ended while waiting for its code: %s", claim_id, json_text(status));
    return std::nullopt;
  }
  log().info("badgelink: claim %s: nobody typed the code in time", claim_id);
  return std::nullopt;
}

namespace {

// One claim's own state and operations; lives in the call.
struct Claim {
  // The callbacks given to the transport and to the plug-in point at this object, so it must stay
  // where it is until the link is closed and the relay has returned.
  Anchor& anchor;
  std::string id;
  Bytes mac;
  double deadline;
  TransportFor transport_for;
  TransportPtr link;
  // The badge's answer to the latest delivered frame, empty if it gave none; it decides between ok
  // and not_confirmed.
  std::optional<Bytes> last;
  bool no_code = false;
  double asked_at = NEG_INF;

  // A failed close is only logged, so it cannot replace the claim's own result. The pointer is
  // left for the caller to clear.
  static void close_quietly(TransportPtr& t, const char* what) {
    if (!t || !t->has_close()) return;
    try {
      t->close();
    } catch (...) {
      log().log_exception(logging::DEBUG, what);
    }
  }

  TransportPtr ask_transport() {
    try {
      return transport_for(mac, deadline);
    } catch (...) {
      return nullptr;
    }
  }

  // Called by the transport while it waits for its badge. It does not pause, since the caller sets
  // the pace, but it holds back force-connects to one per FORCE_CONNECT_EVERY_SEC and answers null
  // once the deadline has passed.
  TransportPtr relink() {
    const double now = anchor.monotonic();
    if (now >= deadline) return nullptr;
    if (now - asked_at >= FORCE_CONNECT_EVERY_SEC) {
      asked_at = now;
      anchor._reconnect(mac, deadline - now);
    }
    return ask_transport();
  }

  // Each transport that becomes the claim's link goes through here; without it, a transport's own
  // wait would not learn of the cancel or get a new link.
  TransportPtr with_relink(TransportPtr t) {
    if (!t) return t;
    if (t->has_relink()) t->set_relink([this] { return relink(); });
    t->set_cancel([this] { return anchor.claims_cancelled(); });
    return t;
  }

  void drop_link() {
    TransportPtr old = std::move(link);
    link = nullptr;
    close_quietly(old, "badgelink: closing the lost claim transport failed");
  }

  // Closes the lost link, then looks for a new one and sends the same frame again until it gets
  // through. A transport that fails in turn stays as the link until the next one replaces it, or
  // until the claim's end closes it.
  std::optional<Bytes> redeliver(const Bytes& frame, std::exception_ptr first, const std::string& why) {
    log().info("badgelink: claim %s: %s gone (%s); waiting for it to come back", id, mac_lower(mac), why);
    drop_link();
    double asked = 0.0;
    while (anchor.monotonic() < deadline && !anchor.claims_cancelled()) {
      const double now = anchor.monotonic();
      if (now - asked >= FORCE_CONNECT_EVERY_SEC) {
        anchor._reconnect(mac, deadline - now);
        asked = now;
      }
      if (anchor._claim_pause(REDELIVER_SEC)) break;
      TransportPtr fresh = ask_transport();
      if (!fresh) continue;
      // The transport it replaces is closed, as drop_link closes a lost one.
      TransportPtr replaced = std::exchange(link, with_relink(std::move(fresh)));
      close_quietly(replaced, "badgelink: closing the lost claim transport failed");
      std::optional<Bytes> answer;
      try {
        answer = (*link)(frame);
      } catch (const BadgeNotCapable&) {
        // Passed straight on: a badge that cannot do this will not start to by waiting, so the
        // retry is left at once.
        throw;
      } catch (const BadgeTransportError& e) {
        log().info("badgelink: claim %s: still no way to %s (%s)", id, mac_lower(mac), e.what());
        continue;
      }
      log().info("badgelink: claim %s: %s is back; frame delivered", id, mac_lower(mac));
      return answer;
    }
    // The deadline or the cancel ended the search; the claim reports the error that broke the
    // link, not that of a later retry.
    std::rethrow_exception(first);
  }

  std::optional<Bytes> to_badge(const Bytes& frame) {
    std::optional<Bytes> answer;
    try {
      // A missing link raises the same error as a lost one, so both take the path through
      // redeliver.
      if (!link) throw BadgeTransportError("the badge's link is gone");
      answer = (*link)(frame);
    } catch (const BadgeNotCapable&) {
      throw;
    } catch (const BadgeTransportError& e) {
      answer = redeliver(frame, std::current_exception(), e.what());
    }
    // Overwritten even by an empty answer: a badge that answered the first frame but not a later
    // one ends as not_confirmed.
    last = answer;
    return answer;
  }

  // A reply is passed to the badge, "awaiting_code" starts the wait for the typed code, and any
  // other answer gives no frame, which ends the exchange.
  std::optional<Bytes> qdm_post(const Bytes& frame) {
    const Json answer =
        anchor.console().post("/badgelink/enrollments/" + path_segment(id) + "/frame", Json{{"frame", _b64(frame)}});
    const Json reply = member(answer, "reply");
    if (truthy(reply)) return _b64d(reply);
    if (member(answer, "status") == "awaiting_code") {
      std::optional<Bytes> typed = anchor._await_result(id, deadline);
      if (!typed) no_code = true;
      return typed;
    }
    return std::nullopt;
  }
};

}  // namespace

// Checks the request, gets a transport (searching if no bridge sees the badge), lets the plug-in
// drive the exchange through the two Claim callbacks, then closes the link and turns what the
// claim recorded into one result. Failures are returned as error records.
Json Anchor::handle_enroll_relay(const Json& payload, TransportFor transport_for) {
  const Json request = payload.is_object() ? payload : Json::object();
  std::string claim_id;
  Bytes mac;
  Bytes hello;
  try {
    const auto need = [&](const char* key) -> const Json& {
      const auto it = request.find(key);
      // The quoted key becomes the record's message; a request without "hello" answers 'hello'. A
      // payload that is not an object was made empty above and fails on enroll_id.
      if (it == request.end()) throw std::out_of_range(pytext::repr_str(key));
      return *it;
    };
    claim_id = json_text(need("enroll_id"));
    mac = parse_mac_text(need("mac"));
    hello = _b64d(need("hello"));
    if (mac.size() != 6 || !valid_identifier(claim_id)) throw std::invalid_argument("bad enroll_id or mac");
  } catch (const std::exception& e) {
    return error_record("bad_request", e.what());
  }

  const PluginPtr agent = current();
  if (!agent) return error_record("badgelink_off");

  if (!transport_for) {
    transport_for = [this](const Bytes& m, std::optional<double> d) { return badge_transport_for(m, d); };
  }
  // The lifetime starts before the first transport request, so time spent searching is taken from
  // the time left for the code.
  const double deadline = monotonic() + _claim_lifetime(request);
  TransportPtr transport;
  try {
    transport = transport_for(mac, deadline);
  } catch (const std::exception& e) {
    log().warning("badgelink: claim %s: no route to %s: %s", claim_id, mac_lower(mac), e.what());
  }
  // Only a badge that no bridge sees is searched for. One that is on a bridge without a badge link
  // route is refused at once.
  if (!transport && !_on_a_bridge(mac)) transport = _find(claim_id, mac, deadline, transport_for);
  if (!transport) {
    log().info("badgelink: claim %s: %s is not reachable over badgelink from here", claim_id, mac_lower(mac));
    return error_record("badge_not_capable");
  }

  Claim claim{*this, claim_id, mac, deadline, transport_for, nullptr, std::nullopt, false, NEG_INF};
  // Hooked up only after the claim has its final address, because the hooks capture that address.
  claim.link = claim.with_relink(std::move(transport));

  std::optional<Json> failed;
  try {
    agent->relay_enrollment(
        hello, [&claim](const Bytes& frame) { return claim.to_badge(frame); },
        [&claim](const Bytes& frame) { return claim.qdm_post(frame); });
  } catch (const BadgeNotCapable& e) {
    log().warning("badgelink: claim %s for %s failed: %s", claim_id, mac_lower(mac), e.what());
    failed = error_record("badge_not_capable");
  } catch (const std::exception& e) {
    log().warning("badgelink: claim %s for %s failed: %s", claim_id, mac_lower(mac), e.what());
    // The record carries only the error's class name; its full text goes to the log.
    failed = error_record("relay_failed", bridge::error_class_name(e));
  }
  Claim::close_quietly(claim.link, "badgelink: closing the claim transport failed");
  claim.link = nullptr;
  if (failed) return *failed;

  // Tested before last, because the badge has already answered the first frame by then; in the
  // other order a claim without a code would come out as ok.
  if (claim.no_code) return error_record("code_not_entered");
  if (!claim.last) {
    log().info("badgelink: claim %s for %s not confirmed on the badge", claim_id, mac_lower(mac));
    return error_record("not_confirmed");
  }
  log().info("badgelink: claim %s for %s relayed", claim_id, mac_lower(mac));
  Json ok = Json::object();
  ok["status"] = "ok";
  return ok;
}

}  // namespace talvenor::badge::badgelink_durer
