// Connect and disconnect requests: admission to the one connect slot of the
// service, the connect and disconnect workers with their progress, result and
// broadcast, and the server's worker threads.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/json.h"
#include "core/pytext.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_internal.h"
#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/pipe/cp_fido_nudge.h"
#include "logon/cp_l10n.h"
#include "logon/telemetry/cp_login_attribution.h"
#include "logon/presence/cp_usb_badges.h"

namespace talvenor::logon {

namespace {

using namespace cp_bridge_detail;
using cp_bridge_log::logger;

constexpr std::string_view NO_BRIDGE = "No Talvenor bridge on this computer";

// A request's hint id as text: "" for any false value, else Python's str().
std::string request_hint(const Json& hint_id) { return core::json::truthy(hint_id) ? hint_text(hint_id) : ""; }

// The first 10 characters of a hint id, for the log.
std::string short_hint(const std::string& hint) {
  const Json clipped = _clip(Json(hint), 10);
  return clipped.is_string() ? clipped.get<std::string>() : std::string();
}

// Python's float() of a JSON value; none where it raises.
std::optional<double> float_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return core::pytext::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

// ---- the server's pieces ----------------------------------------------------------------

void CpBridgeServer::set_names(std::shared_ptr<cp_badge_names::BadgeNameCache> names) {
  std::lock_guard lock(pieces_mu_);
  _names = std::move(names);
}

std::shared_ptr<cp_badge_names::BadgeNameCache> CpBridgeServer::names() const {
  std::lock_guard lock(pieces_mu_);
  return _names;
}

void CpBridgeServer::set_connected_fresh(std::function<Json()> read) {
  std::lock_guard lock(pieces_mu_);
  _connected_fresh = std::move(read);
}

void CpBridgeServer::set_usb_badge_watcher(std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> watcher) {
  {
    std::lock_guard lock(pieces_mu_);
    usb_badges_ = watcher;
  }
  if (!watcher) {
    set_usb_watcher(std::nullopt);
    return;
  }
  std::weak_ptr<cp_usb_badges::UsbBadgeWatcher> weak = watcher;
  set_usb_watcher(CpCompanion{[weak] {
                                if (auto w = weak.lock()) w->start();
                              },
                              [weak] {
                                if (auto w = weak.lock()) w->stop();
                              }});
}

std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> CpBridgeServer::usb_badge_watcher() const {
  std::lock_guard lock(pieces_mu_);
  return usb_badges_;
}

bool CpBridgeServer::usb_has(const std::string& mac) {
  const auto usb = usb_badge_watcher();
  return usb && usb->has(mac);
}

std::shared_ptr<cp_card_cache_heal::CardCacheHealer> CpBridgeServer::card_healer() const {
  std::lock_guard lock(pieces_mu_);
  return _card_healer;
}

void CpBridgeServer::_reap_workers() {
  std::lock_guard lock(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->is_alive()) {
      it->join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void CpBridgeServer::start_worker(const std::string& name, std::function<void()> body) {
  _reap_workers();
  std::lock_guard lock(workers_mu_);
  workers_.push_back(start_thread_(name, std::move(body)));
}

std::size_t CpBridgeServer::workers_alive() const {
  std::size_t alive = identity_workers_.running() + disconnect_workers_.running() + refresh_workers_.running();
  std::lock_guard lock(workers_mu_);
  return alive + static_cast<std::size_t>(std::count_if(workers_.begin(), workers_.end(),
                                                         [](const core::NamedThread& t) { return t.is_alive(); }));
}

void CpBridgeServer::send_to(const SessionPtr& session, std::uint16_t msg_type, const Json& payload) {
  if (session) session->send(msg_type, payload);
}

// ---- connect ---------------------------------------------------------------------------

double CpBridgeServer::_connect_budget(const Json& timeout_ms) {
  if (!core::json::truthy(timeout_ms)) return DEFAULT_CONNECT_BUDGET_SEC;
  const auto ms = float_of(timeout_ms);
  if (!ms) return DEFAULT_CONNECT_BUDGET_SEC;
  // min before max: a NaN gives 30.0.
  return std::max(2.0, std::min(30.0, *ms / 1000.0));
}

std::optional<std::pair<int, std::string>> CpBridgeServer::connect_progress() const {
  std::lock_guard lock(marks_lock_);
  return _connect_progress;
}

void CpBridgeServer::request_connect(const SessionPtr& session, const Json& hint_json, const Json& timeout_ms,
                                     bool force_relink) {
  note_connect_activity();
  const std::string hint = request_hint(hint_json);
  if (hint.empty()) {
    send_to(session, MSG_CONNECT_RESULT,
            connect_result_payload("", false, ERR_MALFORMED, cp_l10n::t("no_badge_selected")));
    _emit_connect_requested(session.get(), nullptr, "rejected", "no_hint", _connect_budget(timeout_ms));
    return;
  }
  const auto mac = roster_->resolve_for_connect(hint);
  if (!mac) {
    const bool stale = roster_->resolve(hint).has_value();
    logger().info("cp_pipe: connect for %s hint %s", stale ? "stale" : "unknown/expired", short_hint(hint));
    send_to(session, MSG_CONNECT_RESULT,
            connect_result_payload(hint, false, stale ? ERR_HINT_EXPIRED : ERR_UNKNOWN_HINT,
                                   cp_l10n::t("badge_out_of_range")));
    _emit_connect_requested(session.get(), hint, "rejected", stale ? "stale_hint" : "unknown_hint",
                            _connect_budget(timeout_ms));
    return;
  }
  // Noted before admission: a busy or repeated request counts for attribution too.
  if (hooks_.note_connect) {
    hooks_.note_connect(hint, *mac);
  } else {
    cp_login_attribution::note_connect(hint, *mac);
  }

  const std::string connecting = cp_l10n::t("connecting");
  bool admitted = false;
  std::optional<std::string> in_flight;
  std::optional<std::pair<int, std::string>> step;
  {
    std::lock_guard lock(marks_lock_);
    if (!_connect_busy) {
      admitted = true;
      _connect_busy = true;
      _connect_hint = hint;
      _connect_progress = std::make_pair(CONNECT_QUEUED, connecting);
      _cancel_flag.store(false);
    }
    in_flight = _connect_hint;
    step = _connect_progress;
  }
  if (!admitted && in_flight && *in_flight == hint) {
    const auto [state, message] = step.value_or(std::make_pair(CONNECT_QUEUED, connecting));
    logger().info("cp_pipe: CONNECT_BADGE for %s is already under way - answering progress, not a result",
                  short_hint(hint));
    send_to(session, MSG_CONNECT_PROGRESS, connect_progress_payload(hint, state, message));
    _emit_connect_requested(session.get(), hint, "already_connecting", "already_connecting",
                            _connect_budget(timeout_ms));
    return;
  }
  if (!admitted) {
    send_to(session, MSG_CONNECT_RESULT, connect_result_payload(hint, false, ERR_BRIDGE_BUSY, cp_l10n::t("bridge_busy")));
    _emit_connect_requested(session.get(), hint, "rejected", "busy", _connect_budget(timeout_ms));
    return;
  }
  const double budget = _connect_budget(timeout_ms);
  _emit_connect_requested(session.get(), hint, "accepted", nullptr, budget);
  try {
    start_worker("CpBridgeConnect", [this, session, hint, mac = *mac, budget, force_relink] {
      _connect_worker(session, hint, mac, budget, force_relink);
    });
  } catch (...) {
    logger().exception("cp_pipe: connect worker thread would not start for %s", short_hint(hint));
    const double started = mono();
    _release_connect();
    const std::string text = cp_l10n::t("internal_error");
    send_to(session, MSG_CONNECT_RESULT, connect_result_payload(hint, false, ERR_INTERNAL, text));
    _emit_outcome("connect_result", hint, false, ERR_INTERNAL, text, started);
  }
}

void CpBridgeServer::_connect_worker(const SessionPtr& session, const std::string& hint, const std::string& mac,
                                     double budget, bool force_relink) {
  const double started = mono();
  _arm_ctap_quiet();
  // Said so that a reader of the log (the soak) knows when device scans are held.
  logger().info("cp_pipe: CTAP quiet armed for %.0f s at the connect's start", CTAP_QUIET_AFTER_CONNECT_SEC);
  try {
    roster_->set_state(hint, cp_hint_roster::STATE_CONNECTING);
    send_to(session, MSG_CONNECT_PROGRESS, connect_progress_payload(hint, CONNECT_QUEUED, cp_l10n::t("connecting")));
    _emit_connect_progress(hint, CONNECT_QUEUED);
    ConnectResult result;
    if (!_executor) {
      result = {false, ERR_BRIDGE_ABSENT, std::string(NO_BRIDGE)};
    } else {
      const ConnectExecutor::Progress progress = [this, session, hint](int state, const std::string& message) {
        if (state == CONNECT_CONNECTED) roster_->set_state(hint, cp_hint_roster::STATE_CONNECTED);
        {
          std::lock_guard lock(marks_lock_);
          _connect_progress = std::make_pair(state, message);
        }
        send_to(session, MSG_CONNECT_PROGRESS, connect_progress_payload(hint, state, message));
        _emit_connect_progress(hint, state);
      };
      result = _executor->connect(mac, budget, progress, [this] { return _cancel_flag.load(); }, force_relink);
    }
    roster_->set_state(hint, result.ok ? cp_hint_roster::STATE_READY : cp_hint_roster::STATE_FAILED);
    if (result.ok && !usb_has(mac)) {
      // Quiet for a while after the link is up; the FIDO nudge runs on its own.
      _arm_ctap_quiet();
      logger().info("cp_pipe: CTAP quiet armed for %.0f s after the badge connected", CTAP_QUIET_AFTER_CONNECT_SEC);
      try {
        const std::string reason =
            "badge " + (mac.size() > 8 ? mac.substr(mac.size() - 8) : mac) + " connected";
        auto nudge = hooks_.nudge_fido;
        start_worker("CpFidoNudge", [nudge, reason] {
          if (nudge) {
            nudge(reason);
          } else {
            cp_fido_nudge::nudge_fido_after_connect(reason);
          }
        });
      } catch (...) {
        logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: fido nudge failed");
      }
    }
    send_to(session, MSG_CONNECT_RESULT, connect_result_payload(hint, result.ok, result.error_code, result.message));
    _emit_outcome("connect_result", hint, result.ok, result.error_code, result.message, started);
    _broadcast(MSG_HINTS_CHANGED, roster_->wire_payload());
  } catch (...) {
    logger().exception("cp_pipe: connect worker failed for %s", short_hint(hint));
    std::string message = "internal error";
    try {
      message = cp_l10n::t("internal_error");
      send_to(session, MSG_CONNECT_RESULT, connect_result_payload(hint, false, ERR_INTERNAL, message));
    } catch (...) {
      // The result could not go out; the outcome is still recorded.
    }
    _emit_outcome("connect_result", hint, false, ERR_INTERNAL, message, started);
  }
  _release_connect();
}

void CpBridgeServer::_release_connect() {
  std::lock_guard lock(marks_lock_);
  _connect_hint.reset();
  _connect_progress.reset();
  _connect_busy = false;
}

// ---- disconnect ------------------------------------------------------------------------

void CpBridgeServer::request_disconnect(const SessionPtr& session, const Json& hint_json) {
  const std::string hint = request_hint(hint_json);
  const std::optional<std::string> mac = hint.empty() ? std::nullopt : roster_->resolve(hint);
  const Json tag = session ? Json(session->tag) : Json(nullptr);
  const auto requested = [&](const char* outcome, const Json& reason) {
    Json data = Json::object();
    data["session"] = tag;
    data["outcome"] = outcome;
    data["reason"] = reason;
    _emit("disconnect_requested", 2, _clip(Json(hint)), tag, data);
  };
  if (!mac) {
    send_to(session, MSG_CONNECT_RESULT,
            connect_result_payload(hint, false, ERR_UNKNOWN_HINT, cp_l10n::t("badge_out_of_range")));
    requested("rejected", "unknown_hint");
    return;
  }
  requested("accepted", nullptr);
  const auto taken = disconnect_workers_.submit(
      [this, session, hint, mac = *mac] { _disconnect_worker(session, hint, mac); });
  if (taken == CpRequestWorkers::Taken::Started || taken == CpRequestWorkers::Taken::Queued) return;
  // Answered like a connect whose worker would not start: the provider waits
  // for exactly one result.
  if (taken == CpRequestWorkers::Taken::Full) {
    logger().warning("cp_pipe: disconnect for %s refused - %d already waiting", short_hint(hint), REQUEST_QUEUE_MAX);
  } else {
    logger().error("cp_pipe: disconnect worker thread would not start for %s", short_hint(hint));
  }
  const double started = mono();
  const std::string text = cp_l10n::t("internal_error");
  send_to(session, MSG_CONNECT_RESULT, connect_result_payload(hint, false, ERR_INTERNAL, text));
  _emit_outcome("disconnect_result", hint, false, ERR_INTERNAL, text, started);
}

void CpBridgeServer::_disconnect_worker(const SessionPtr& session, const std::string& hint, const std::string& mac) {
  const double started = mono();
  try {
    send_to(session, MSG_CONNECT_PROGRESS,
            connect_progress_payload(hint, CONNECT_QUEUED, cp_l10n::t("disconnecting")));
    const ConnectResult result =
        _executor ? _executor->disconnect(mac) : ConnectResult{false, ERR_BRIDGE_ABSENT, std::string(NO_BRIDGE)};
    roster_->set_state(hint, cp_hint_roster::STATE_ADVERTISING);
    send_to(session, MSG_CONNECT_RESULT, connect_result_payload(hint, result.ok, result.error_code, result.message));
    _emit_outcome("disconnect_result", hint, result.ok, result.error_code, result.message, started);
    _broadcast(MSG_HINTS_CHANGED, roster_->wire_payload());
  } catch (...) {
    logger().exception("cp_pipe: disconnect worker failed");
    std::string message = "internal error";
    try {
      message = cp_l10n::t("internal_error");
      send_to(session, MSG_CONNECT_RESULT, connect_result_payload(hint, false, ERR_INTERNAL, message));
    } catch (...) {
      // The result could not go out; the outcome is still recorded.
    }
    _emit_outcome("disconnect_result", hint, false, ERR_INTERNAL, message, started);
  }
}

}  // namespace talvenor::logon
