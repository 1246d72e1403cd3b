// Card refresh, badge identity and cancel requests: the card-cache heal on its
// worker with one CARD_REFRESH_RESULT, the checks and records of a badge's
// sign-in credential, and the cancel of the connect in flight.
#include <algorithm>
#include <chrono>

#include "core/json.h"
#include "core/pytext.h"
#include "logon/names/cp_account_names.h"
#include "logon/names/cp_badge_names.h"
#include "logon/names/cp_badge_piv_identity.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_internal.h"
#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/cp_card_cache_heal.h"
#include "logon/presence/cp_usb_badges.h"

namespace talvenor::logon {

namespace {

using namespace cp_bridge_detail;
using cp_bridge_log::logger;
namespace heal = cp_card_cache_heal;

// A payload field taken as text: "" for a missing or false value, else str().
std::string field_text(const Json& obj, std::string_view key) {
  const Json& v = member_or_null(obj, key);
  return core::json::truthy(v) ? hint_text(v) : std::string();
}

// The same, stripped as Python's str.strip() does.
std::string stripped_text(const Json& obj, std::string_view key) {
  const std::string text = field_text(obj, key);
  return std::string(core::pytext::strip(text));
}

std::string clip_text(const std::string& text, std::size_t n) {
  const Json clipped = _clip(Json(text), n);
  return clipped.is_string() ? clipped.get<std::string>() : std::string();
}

// Hyphens to colons, upper case.
std::string norm_mac(std::string mac) {
  std::replace(mac.begin(), mac.end(), '-', ':');
  return core::pytext::upper(mac);
}

}  // namespace

// ---- REFRESH_CARD ----------------------------------------------------------------------

void CpBridgeServer::request_card_refresh(const SessionPtr& session, const Json& obj) {
  const std::string hint = field_text(obj, "hint_id");
  Json symptom = Json::object();
  for (const char* key : {"scan_err", "scan_seen", "cert_step", "cert_err"}) {
    if (const Json* v = core::json::member(obj, key)) symptom[key] = *v;
  }
  const auto taken =
      refresh_workers_.submit([this, session, hint, symptom] { _card_refresh_worker(session, hint, symptom); });
  if (taken == CpRequestWorkers::Taken::Started || taken == CpRequestWorkers::Taken::Queued) return;
  // The provider waits for exactly one result.
  if (taken == CpRequestWorkers::Taken::Full) {
    logger().warning("cp_pipe: card refresh for %s refused - %d already waiting", clip_text(hint, 10),
                     REQUEST_QUEUE_MAX);
  } else {
    logger().error("cp_pipe: card refresh worker thread would not start");
  }
  send_to(session, MSG_CARD_REFRESH_RESULT, card_refresh_result_payload(hint, heal::FAILED, "internal error"));
}

void CpBridgeServer::_card_refresh_worker(const SessionPtr& session, const std::string& hint, const Json& symptom) {
  const double started = mono();
  std::string outcome(heal::FAILED);
  std::optional<std::int64_t> epoch;
  std::string detail;
  const Json tag = session ? Json(session->tag) : Json(nullptr);
  try {
    const std::optional<std::string> mac = hint.empty() ? std::nullopt : roster_->resolve(hint);
    if (mac && usb_has(*mac)) {
      outcome = heal::UNSUPPORTED;
      detail = "badge is on USB";
    } else {
      std::shared_ptr<heal::CardCacheHealer> healer;
      {
        // One healer per server: its rate limits hold across sessions.
        std::lock_guard lock(pieces_mu_);
        if (!_card_healer && _executor && _executor->offers_bump_card_identity()) {
          std::weak_ptr<ConnectExecutor> weak = _executor;
          _card_healer = std::make_shared<heal::CardCacheHealer>(
              [weak]() -> std::optional<std::int64_t> {
                auto executor = weak.lock();
                if (!executor) return std::nullopt;
                return executor->bump_card_identity();
              },
              certificate_present_ ? heal::CardCacheHealer::CertificatePresent(certificate_present_)
                                   : heal::CardCacheHealer::CertificatePresent(),
              clock_);
        }
        healer = _card_healer;
      }
      if (!healer) {
        outcome = heal::UNSUPPORTED;
        detail = "no bridge executor";
      } else {
        const heal::HealResult r = healer->heal();
        outcome = r.outcome;
        epoch = r.epoch;
        detail = r.detail;
        if (r.refreshed()) {
          if (const auto cache = names()) cache->forget_piv_containers();  // the card's identity changed
        }
      }
    }
  } catch (...) {
    logger().exception("cp_pipe: card refresh worker failed");
    detail = "internal error";
  }
  // The provider's diagnostics are outside text of any size: the line shows their start.
  logger().info("cp_pipe[%s]: REFRESH_CARD for %s (%s) -> %s%s (%s)", tag, clip_text(hint, 10),
                clip_text(core::pytext::dumps_compact(symptom), CARD_REFRESH_LOG_TEXT_MAX), outcome,
                epoch ? " epoch " + std::to_string(*epoch) : std::string(), clip_text(detail, CARD_REFRESH_LOG_TEXT_MAX));
  try {
    if (session && !session->send(MSG_CARD_REFRESH_RESULT, card_refresh_result_payload(hint, outcome, detail))) {
      logger().debug("cp_pipe: card refresh result not sent");
    }
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: card refresh result not sent");
  }
  Json data = Json::object();
  data["session"] = tag;
  data["outcome"] = outcome;
  data["epoch"] = epoch ? Json(*epoch) : Json(nullptr);
  data["symptom"] = symptom;
  const double elapsed_ms = (mono() - started) * 1000.0;
  data["elapsed_ms"] = elapsed_ms > 0.0 ? static_cast<std::int64_t>(elapsed_ms) : 0;
  _emit("card_refresh", 2, _clip(Json(hint)), tag, data);
}

// ---- BADGE_IDENTITY --------------------------------------------------------------------

Json CpBridgeServer::note_badge_identity(const SessionPtr& session, const Json& obj) {
  const std::string hint = field_text(obj, "hint_id");
  const std::string raw_kind = field_text(obj, "kind");
  const std::string kind = core::pytext::lower(core::pytext::strip(raw_kind.empty() ? std::string_view("piv") : raw_kind));
  std::string upn = stripped_text(obj, "upn");
  const std::string cn = stripped_text(obj, "cn");
  std::string container = stripped_text(obj, "container");
  const std::string sid = stripped_text(obj, "sid");
  const std::string tag = session ? session->tag : std::string();
  const auto refuse = [&](const std::string& why) -> Json {
    logger().info("cp_pipe[%s]: BADGE_IDENTITY (%s) for %s not recorded: %s", tag, clip_text(kind, 8),
                  clip_text(hint, 10), why);
    return nullptr;
  };

  if (kind != "piv" && kind != "fido") return refuse("unknown kind");
  if (kind == "fido") {
    container.clear();  // a passkey has no PIV container
    if (sid.empty()) return refuse("no account SID");
  }
  const std::optional<std::string> resolved = hint.empty() ? std::nullopt : roster_->resolve(hint);
  if (!resolved) return refuse("unknown hint");
  const std::string mac = norm_mac(*resolved);
  const auto cache = names();
  if (!cache) return refuse("no name cache");

  std::function<Json()> fresh;
  {
    std::lock_guard lock(pieces_mu_);
    fresh = _connected_fresh;
  }
  if (fresh) {
    std::optional<std::string> served;
    try {
      served = cp_badge_piv_identity::served_mac(fresh());
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: served-slot read failed");
    }
    if (served && *served != mac) {
      return refuse(core::pytext::format("the served slot holds %s, not %s", *served, mac));
    }
  }
  if (!container.empty()) {
    std::set<std::string> others;
    try {
      others = cache->piv_container_owners(container);
    } catch (...) {
      others.clear();
    }
    others.erase(mac);
    if (!others.empty()) {
      std::string joined;
      for (const auto& m : others) joined += (joined.empty() ? "" : ", ") + m;  // a set: sorted
      return refuse("container " + container + " is on file for " + joined);
    }
  }
  if (kind == "fido") {
    upn = _upn_for_sid_with_retry(sid);  // the payload's upn is not used for a passkey
    if (upn.empty()) return refuse("no UPN for " + sid + " on this machine");
  }

  std::string display = !cn.empty() ? cn : upn;
  if (kind == "fido") {
    display = upn;
    std::optional<Json> held;
    try {
      held = cache->credential(mac);
    } catch (...) {
      held.reset();
    }
    if (held && held->is_object()) {
      const Json& hk = member_or_null(*held, "kind");
      const Json& hs = member_or_null(*held, "subtitle");
      const Json& hd = member_or_null(*held, "display");
      if (is_text(hk, "fido") && hs.is_string() &&
          core::pytext::lower(hs.get<std::string>()) == core::pytext::lower(upn) &&
          !core::pytext::strip(hd.is_string() ? hd.get_ref<const std::string&>() : std::string_view()).empty()) {
        display = hd.get<std::string>();  // keeps a name recorded earlier for the same account
      }
    }
  }
  bool named = false;
  if (!upn.empty() && roster_->config()->name_from_credential) {
    try {
      cache->record_credential_identity(mac, kind, upn, display);
      named = true;
    } catch (...) {
      logger().exception("cp_pipe: could not record the badge identity");
    }
  }
  if (!container.empty()) {
    try {
      cache->record_piv_container(mac, container);
    } catch (...) {
      logger().exception("cp_pipe: could not record the PIV container");
    }
  }
  logger().info("cp_pipe[%s]: BADGE_IDENTITY %s signed in with a %s%s", tag, mac,
                kind == "fido" ? "passkey" : "PIV certificate",
                named ? ""
                      : " (name not kept: credprov_name_from_credential is off or the credential names no UPN)");
  return mac;
}

std::string CpBridgeServer::_upn_for_sid_with_retry(const std::string& sid) {
  const int tries = std::max(1, _UPN_LOOKUP_TRIES);
  for (int i = 0; i < tries; ++i) {
    std::string upn;
    try {
      upn = upn_for_sid_ ? upn_for_sid_(sid) : cp_account_names::upn_for_sid(sid);
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: SID lookup failed");
      upn.clear();
    }
    if (!upn.empty()) return upn;
    if (i + 1 < tries) sleeper_.sleep_for(std::chrono::duration<double>(_UPN_LOOKUP_GAP_SEC));
  }
  return {};
}

// ---- CANCEL_CONNECT --------------------------------------------------------------------

void CpBridgeServer::cancel_connect(const Json& hint_id) {
  std::optional<std::string> in_flight;
  {
    std::lock_guard lock(marks_lock_);
    in_flight = _connect_hint;
  }
  const bool named = core::json::truthy(hint_id);
  if (named && in_flight && !(hint_id.is_string() && hint_id.get_ref<const std::string&>() == *in_flight)) return;
  logger().info("cp_pipe: connect cancelled by client");
  _cancel_flag.store(true);
  if (!in_flight) return;
  _emit("connect_cancelled", 2, _clip(named ? hint_id : Json(*in_flight)), nullptr, Json::object());
}

}  // namespace talvenor::logon
