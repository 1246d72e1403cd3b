// One session's run, from the push trigger to the apply, and its clean-up.
#include <filesystem>

#include "badge/firmware/badge_fw_push_service.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badge_fw_push_service {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

Json base_payload(const _PushSession& s) {
  Json p = Json::object();
  p["command_id"] = s.command_id;
  p["badge_serial"] = s.badge_serial;
  return p;
}

Json download_progress(const _PushSession& s, const char* phase, double percent) {
  Json p = base_payload(s);
  p["phase"] = phase;
  p["bytes_sent"] = 0;
  p["bytes_total"] = 0;
  p["percent"] = percent;
  p["speed_kbps"] = 0.0;
  p["eta_sec"] = nullptr;
  return p;
}

void close_quietly(const BadgeDevicePtr& device) {
  if (!device) return;
  try {
    device->close();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "badge device close failed");
  }
}
}  // namespace

void PushEngine::_run_session(const PushSessionRecord& session_ptr) {
  _PushSession& s = *session_ptr;
  Json stats = Json::object();
  stats["bytes_total"] = 0;
  stats["elapsed_ms"] = 0;
  stats["hash_ok"] = false;
  stats["final_state"] = nullptr;
  std::optional<std::string> fw_path;
  BadgeDevicePtr device;

  _invalidate_fw_state(s.badge_serial);
  try {
    Json started = base_payload(s);
    started["init_type_used"] = s.push_init_type;
    started["started_at"] = s.started_at;
    _publish(_EVT_PUSH_STARTED, std::move(started));

    _wait_for_trigger(s, s.push_init_type, s.init_timeout_sec, "push_init");
    s.set_phase("downloading");
    _publish(_EVT_PUSH_PROGRESS, download_progress(s, "downloading", 0.0));
    fw_path = _download_with_budget(s);
    _publish(_EVT_PUSH_PROGRESS, download_progress(s, "downloaded", 100.0));

    _push_in_flight guard;
    {
      std::unique_lock device_lock(_PUSH_SESSION_LOCK());
      // The lock outlives an abandoned push: no other session talks to a badge
      // while this one's push thread may still write.
      struct JoinPush {
        PushEngine& svc;
        _PushSession& s;
        ~JoinPush() { svc.finish_push_thread(s); }
      } join_push{*this, s};
      s.set_phase("finding_device");
      _check_cancel(s);
      double reserve = 0.0;
      if (bridge_rescue_.load() && !s.bridge_lease_held) {
        const double remaining = s.init_timeout_sec - elapsed(s);
        reserve = std::min(60.0, std::max(0.0, remaining) * 0.5);
      }
      device = _wait_for_device_present(s, reserve, s.bridge_lease_held);
      if (!device) device = _bridge_rescue_and_retry(s);
      if (!device) throw BadgePushError("badge with serial " + core::pytext::repr_str(s.badge_serial) + " not connected");
      s.set_phase("pushing");
      _do_push(session_ptr, device, *fw_path, stats);
    }
    Json finished = base_payload(s);
    finished["success"] = true;
    finished["error"] = nullptr;
    finished["stats"] = stats;
    _publish(_EVT_PUSH_FINISHED, std::move(finished));

    _wait_for_trigger(s, s.apply_init_type, s.apply_timeout_sec, "apply_init", &s.apply_now_event);
    Json triggered = base_payload(s);
    const bool forced = s.apply_now_event.is_set() && !s.cancel_event.is_set() && s.apply_init_type != INIT_TYPE_FORCE_NOW;
    triggered["apply_init_type_used"] = forced ? std::string(INIT_TYPE_FORCE_NOW) : s.apply_init_type;
    triggered["at"] = wall_now();
    _publish(_EVT_APPLY_TRIGGERED, std::move(triggered));
    s.set_phase("applying");
    if (!s.applied_by_device) {
      std::lock_guard device_lock(_PUSH_SESSION_LOCK());
      _do_apply(s, device);
    }
    Json applied = base_payload(s);
    applied["success"] = true;
    applied["error"] = nullptr;
    _publish(_EVT_APPLY_FINISHED, std::move(applied));
    s.set_phase("done");
  } catch (const BadgePushCancelled& c) {
    Json event = base_payload(s);
    event["reason"] = c.reason;
    event["phase"] = c.phase;
    _publish(_EVT_PUSH_CANCELLED, std::move(event));
    log().info("badge fw push cancelled: cmd=%s serial=%s reason=%s phase=%s", s.command_id, s.badge_serial, c.reason,
               c.phase);
  } catch (...) {
    std::string text;
    try {
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown error";
    }
    const std::string phase = s.phase();
    Json event = base_payload(s);
    event["success"] = false;
    event["error"] = text;
    if (phase == "apply_init" || phase == "applying") {
      _publish(_EVT_APPLY_FINISHED, std::move(event));
    } else {
      event["stats"] = stats;
      _publish(_EVT_PUSH_FINISHED, std::move(event));
    }
    log().exception("badge fw push failed: cmd=%s serial=%s phase=%s", s.command_id, s.badge_serial, phase);
  }

  // Clean-up, whatever the outcome.
  if (auto release = s.bridge_lease_release()) {
    try {
      release();
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "bridge rescue lease release failed");
    }
    s.set_bridge_lease_release(nullptr);
  }
  close_quietly(device);
  s._fwpush_session.reset();
  if (fw_path) {
    std::error_code ec;
    std::filesystem::remove(*fw_path, ec);
    std::filesystem::remove_all(std::filesystem::path(*fw_path).parent_path(), ec);
  }
  {
    std::lock_guard lock(lock_);
    std::erase(sessions_, session_ptr);
    auto it = serial_to_cmd_.find(s.badge_serial);
    if (it != serial_to_cmd_.end() && it->second == s.command_id) {
      // Only when no newer session with the same command id holds the badge.
      const bool newer = std::any_of(sessions_.begin(), sessions_.end(), [&](const PushSessionRecord& o) {
        return o->command_id == s.command_id && o->badge_serial == s.badge_serial;
      });
      if (!newer) serial_to_cmd_.erase(it);
    }
  }
  _invalidate_fw_state(s.badge_serial);
}

}  // namespace talvenor::badge::badge_fw_push_service
