// Handlers of the user-session, presence-lock, USB and reader monitors.
//
// Sessions are keys of the users state's `sessions` map, and JSON keys are
// text, so a session is always looked up by its decimal text (an exact-key
// look-up with a number would miss every session and skip the other-user
// checks of the sign-in attribution).
#include <chrono>
#include <exception>
#include <stdexcept>

#include "events/event_processor.h"
#include "events/event_processor_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
using core::logging::DEBUG;
using core::logging::ERROR;
using core::logging::WARNING;

namespace {

// A neighbour that is not part of the build: its step fails and the step's
// guard handles it.
[[noreturn]] void unavailable(const char* what) { throw std::runtime_error(std::string(what) + " is not available"); }

// The record of `session` in a sessions map, or nullptr.
const Json* session_record(const Json& sessions, const Json& session) {
  if (session.is_null() || !sessions.is_object()) return nullptr;
  return pd::member(sessions, pd::session_key(session));
}

}  // namespace

void EventProcessor::event_handler_user(const Json& state, Json event) {
  if (!event.is_null()) {
    // session record
    Json sessions = Json::object();
    if (state.is_object()) {
      if (const Json* s = pd::member(state, "sessions"); s && !s->is_null()) sessions = *s;
    } else if (!state.is_null()) {
      throw std::invalid_argument("users state must be an object");
    }
    const Json session = event.is_object() ? pd::get(event, "session") : Json();
    if (!event.is_object()) throw std::invalid_argument("user-session event must be an object");
    if (const Json* record = session_record(sessions, session)) {
      event["session_info"] = *record;
      write_stdout("SESSION IN");
    } else {
      write_stdout("SESSION NOT IN");
    }
    // change
    const Json change_value = pd::get(event, "change", "");
    const std::string change = change_value.is_string() ? change_value.get<std::string>() : pd::py_str(change_value);

    // lock tagging, or dropping the remembered lock
    if (change == "WTS_SESSION_LOCK") {
      try {
        if (!deps_.take_recent_lock) unavailable("presence lock");
        const Json lock = deps_.take_recent_lock(session);
        if (!lock.is_null()) {
          if (!deps_.wire_detail) unavailable("presence lock");
          Json locked_by = deps_.wire_detail(lock);
          if (!locked_by.is_object()) locked_by = Json::object();
          locked_by["by"] = "walkaway";
          event["locked_by"] = std::move(locked_by);
          pd::log().info("Tagged %s as the walk-away lock's (%s)", change, pd::get(lock, "trigger"));
        }
      } catch (...) {
        pd::log().log_exception(DEBUG, "walk-away lock tag failed");
      }
    } else if (change == "WTS_SESSION_UNLOCK" || change == "WTS_SESSION_LOGON") {
      try {
        if (!deps_.take_recent_lock) unavailable("presence lock");
        deps_.take_recent_lock(session);
      } catch (...) {
        pd::log().log_exception(DEBUG, "walk-away lock tag drop failed");
      }
    }
    // session end
    if (change == "WTS_SESSION_LOCK" || change == "WTS_SESSION_LOGOFF") {
      try {
        if (!deps_.note_session_end) unavailable("presence lock");
        deps_.note_session_end(session);
      } catch (...) {
        pd::log().log_exception(DEBUG, "presence lock session end failed");
      }
    }
    // how the user signed in
    const std::shared_ptr<WebAuthnMonitorView> monitor = webauthn_monitor_.load();
    if ((change == "WTS_SESSION_UNLOCK" || change == "WTS_SESSION_LOGON") && monitor) {
      try {
        const Json info = pd::get(event, "session_info");
        const Json expected_user = info.is_object() ? info : Json();
        Json auth_info;
        int attempt = 0;
        for (; attempt < AUTH_METHOD_ATTEMPTS; ++attempt) {
          auth_info = monitor->get_recent_auth_method(AUTH_METHOD_MAX_AGE_SEC, expected_user);
          if (pd::get(auth_info, "auth_method") != "unknown") break;
          Json smartcard;
          try {
            if (!deps_.smartcard_recent_logon) unavailable("smart-card logon records");
            smartcard = deps_.smartcard_recent_logon(session);
          } catch (...) {
            pd::log().log_exception(DEBUG, "smartcard logon lookup failed");
          }
          if (pd::truthy(smartcard)) {
            auth_info = std::move(smartcard);
            break;
          }
          if (pd::truthy(pd::member(auth_info, "mismatch"))) break;
          sleeper_->sleep_for(std::chrono::duration<double>(AUTH_METHOD_PAUSE_SEC));
        }
        const int last = attempt < AUTH_METHOD_ATTEMPTS ? attempt : AUTH_METHOD_ATTEMPTS - 1;
        const double latency = last * AUTH_METHOD_PAUSE_SEC;
        const Json method = pd::get(auth_info, "auth_method");
        if (pd::truthy(auth_info) && auth_info.is_object() && method != "unknown") {
          auth_info["detection_latency_sec"] = latency;
          event["auth_method"] = auth_info;
          pd::log().info("Enriched %s with auth_method=%s (after %.1fs)", change, method, latency);
          try {
            if (!deps_.note_session_badge_logon) unavailable("presence lock");
            deps_.note_session_badge_logon(session, auth_info, expected_user);
          } catch (...) {
            pd::log().log_exception(DEBUG, "presence lock session arm failed");
          }
          if (method == "fido") {
            try {
              if (!deps_.note_session_fido_logon) unavailable("walk-away lock");
              deps_.note_session_fido_logon(session, auth_info, expected_user);
            } catch (...) {
              pd::log().log_exception(DEBUG, "walk-away arm failed");
            }
          }
        } else if (pd::truthy(auth_info) && pd::truthy(pd::member(auth_info, "mismatch"))) {
          const Json mismatch = pd::get(auth_info, "mismatch");
          auto field = [&mismatch](const char* key, const char* fallback) {
            const Json v = pd::get(mismatch, key);
            return pd::truthy(v) ? pd::py_str(v) : std::string(fallback);
          };
          pd::log().info("Not tagging %s as fido: assertion belongs to %s, session is %s (tx=%s)", change,
                         field("credential_user", "?"), field("session_user", "?"), field("transaction_id", "-"));
        } else {
          pd::log().info("No auth_method for %s after 5s (buffer=%d, subscriptions=%d)", change,
                         monitor->buffer_size(), monitor->subscription_count());
        }
      } catch (...) {
        pd::log().log_exception(WARNING, "Failed to query WebAuthN monitor for auth method");
      }
    }
  }
  // store
  const Json state_before = state_snapshot();
  const Json state_after = update_state("users_state", state);
  add_event(event, "user", state_before, state_after);
  print_state();
}

void EventProcessor::on_presence_lock_event(const std::string& outcome, const Json& detail) {
  const std::optional<std::string_view> change = WALKAWAY_CHANGES(outcome);
  if (!change || !detail.is_object()) return;
  // A burst of outcomes queues behind one worker rather than a thread each.
  if (walkaway_runs_.submit([this, change = std::string(*change), detail] { _record_walkaway(change, detail); }) ==
      CommandRuns::Submitted::refused) {
    pd::log().warning("walk-away event %s not recorded: %s", *change, walkaway_runs_.refusal());
  }
}

void EventProcessor::_record_walkaway(const std::string& change, const Json& detail) {
  try {
    const Json session = pd::get(detail, "session_id");
    if (!deps_.wire_detail) unavailable("presence lock");
    Json event = Json::object();
    event["change"] = change;
    event["session"] = session;
    event["walkaway"] = deps_.wire_detail(detail);

    Json sessions = Json::object();
    {
      const Json snapshot = state_snapshot();
      Json users = pd::get(snapshot, "users_state");
      if (!pd::truthy(users)) users = Json::object();
      Json inner = pd::get(users, "state");
      if (!pd::truthy(inner)) inner = Json::object();
      if (inner.is_object()) {
        const Json s = pd::get(inner, "sessions");
        if (s.is_object()) sessions = s;
      }
    }
    if (!session.is_null()) {
      Json record;
      if (session.is_string()) {
        record = pd::get(sessions, session.get<std::string>());
      } else {
        record = pd::get(sessions, pd::session_key(session));
      }
      if (record.is_object()) event["session_info"] = record;
    }
    Json snapshot = Json::object();
    snapshot["users_state"]["state"]["sessions"] = sessions;
    add_event(event, "user", snapshot, snapshot);
    pd::log().info("Recorded %s for session %s (%s)", change, session, pd::get(detail, "trigger"));
  } catch (...) {
    pd::log().log_exception(ERROR, "walk-away event %s not recorded", change);
  }
}

void EventProcessor::event_handler_usb(const Json& state, const Json& event) {
  const Json state_before = state_snapshot();
  const Json state_after = update_state("usb_state", state);
  add_event(event, "usb", state_before, state_after);
  print_state();
}

void EventProcessor::event_handler_reader(const Json& state, const Json& event) {
  const Json state_before = state_snapshot();
  const Json state_after = update_state("reader_state", state);
  add_event(event, "reader", state_before, state_after);
  _mqtt_publish_heartbeat();
  print_state();
}

}  // namespace talvenor::events
