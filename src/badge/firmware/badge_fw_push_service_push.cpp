// The push on its own thread under supervision, the progress throttle, the
// organisation's authorization, the apply, and the firmware-state invalidator.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "badge/firmware/badge_fw_push_service.h"
#include "core/bytes.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "devices/upkeep/fw_push_session.h"

namespace talvenor::badge::badge_fw_push_service {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

// What the push thread leaves behind; written once, read after `done`.
struct PushOutcome {
  core::WaitEvent done{core::WaitEvent::Reset::manual};
  std::mutex mu;  // guards result and error
  std::optional<PushResult> result;
  std::exception_ptr error;
};

double finite_or_throw(double v, const char* what) {
  if (!std::isfinite(v) || v < 0) throw std::invalid_argument(std::string("progress ") + what + " out of range");
  return v;
}

std::int64_t count_or_throw(std::int64_t v, const char* what) {
  if (v < 0) throw std::invalid_argument(std::string("progress ") + what + " out of range");
  return v;
}
}  // namespace

ProgressFields ProgressFields::of(const devices::PushProgress& p) {
  ProgressFields f;
  if (!p.phase.empty()) f.phase = p.phase;
  f.bytes_sent = p.bytes_sent;
  f.total_bytes = p.total_bytes;
  f.percent = p.percent();
  f.speed_kbps = p.speed_kbps();
  f.eta_seconds = p.eta_seconds();
  return f;
}

std::function<void(const ProgressFields&)> PushEngine::_make_progress_publisher(
    const PushSessionRecord& session, std::int64_t total_bytes) {
  struct Throttle {
    std::optional<core::Clock::MonoTime> last_mono;  // none: nothing published yet (the 0.0 start)
    double last_percent = -1.0;
    std::optional<std::string> last_phase;
  };
  auto state = std::make_shared<Throttle>();
  return [this, session, total_bytes, state](const ProgressFields& f) {
    try {
      const auto now = clock_->monotonic();
      const std::optional<std::string> phase = f.phase && !f.phase->empty() ? f.phase : std::nullopt;
      const std::int64_t sent = count_or_throw(f.bytes_sent.value_or(0), "bytes_sent");
      const std::int64_t total = count_or_throw(f.total_bytes.has_value() ? *f.total_bytes : total_bytes, "total_bytes");
      const double percent = finite_or_throw(f.percent.value_or(0.0), "percent");
      const double speed = finite_or_throw(f.speed_kbps.value_or(0.0), "speed_kbps");
      const double eta = finite_or_throw(f.eta_seconds.value_or(0.0), "eta_seconds");
      const bool phase_changed = phase != state->last_phase;
      const double dt = state->last_mono ? std::chrono::duration<double>(now - *state->last_mono).count()
                                         : std::numeric_limits<double>::infinity();
      const double dp = std::fabs(percent - state->last_percent);
      if (!phase_changed && dt < _PROGRESS_MIN_INTERVAL_SEC && dp < _PROGRESS_MIN_PERCENT_STEP) return;
      if (eta >= 9.2e18) throw std::invalid_argument("progress eta_seconds out of range");
      state->last_mono = now;
      state->last_percent = percent;
      state->last_phase = phase;
      Json event = Json::object();
      event["command_id"] = session->command_id;
      event["badge_serial"] = session->badge_serial;
      event["phase"] = phase ? Json(*phase) : Json(nullptr);
      event["bytes_sent"] = sent;
      event["bytes_total"] = total;
      event["percent"] = core::pytext::round(percent, 2);
      event["speed_kbps"] = core::pytext::round(speed, 2);
      event["eta_sec"] = eta > 0 ? Json(static_cast<std::int64_t>(eta)) : Json(nullptr);
      _publish(_EVT_PUSH_PROGRESS, std::move(event));
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "progress callback failed");
    }
  };
}

devices::ProgressCallback PushEngine::_make_progress_callback(const PushSessionRecord& session,
                                                                      std::int64_t total_bytes) {
  auto publish = _make_progress_publisher(session, total_bytes);
  return [publish](const devices::PushProgress& p) { publish(ProgressFields::of(p)); };
}

void PushEngine::_badgelink_authorize(_PushSession& session, const std::string& image) {
  if (!badgelink_.current || !badgelink_.firmware_authorization_from_qdm) return;
  std::shared_ptr<void> agent = badgelink_.current();
  if (!agent) return;
  const std::string id =
      session.qdm_command_id && !session.qdm_command_id->empty() ? *session.qdm_command_id : session.command_id;
  std::optional<FirmwareAuthorization> auth;
  try {
    auth = badgelink_.firmware_authorization_from_qdm(id);
  } catch (const std::exception& e) {
    log().warning("badge fw push %s: no firmware authorization from QDM (%s)", session.command_id, std::string(e.what()));
    return;
  }
  if (!auth) return;
  if (core::hex_encode(devices::sha256_digest(image)) != core::pytext::lower(auth->sha256))
    throw BadgePushError("the badge's organisation authorized a different image than the one downloaded");
  session.set_phase("authorizing");
  const bool delivered =
      badgelink_.deliver_command && badgelink_.deliver_command(agent, auth->mac, auth->command_id, auth->command);
  if (!delivered) throw BadgePushError("the organisation's firmware authorization did not reach the badge");
  log().info("badge fw push %s: the badge's organisation authorized this image", session.command_id);
}

Json& PushEngine::_do_push(const PushSessionRecord& session_ptr, const BadgeDevicePtr& device,
                                   const std::string& fw_path, Json& stats) {
  _PushSession& session = *session_ptr;
  // The image goes to the badge from memory: a package past the download's
  // bound is refused before anything of it is read.
  {
    std::error_code ec;
    const auto size = std::filesystem::file_size(fw_path, ec);
    if (ec) throw BadgePushError("firmware package unreadable: " + ec.message());
    if (size > static_cast<std::uintmax_t>(max_package_bytes_)) {
      throw BadgePushError("firmware package of " + std::to_string(size) + " bytes is larger than the " +
                           std::to_string(max_package_bytes_) + " allowed");
    }
  }
  const devices::DfuPackage pkg = devices::extract_dfu_package(fw_path);
  const std::string image = pkg.init_pkt + pkg.fw_bin;
  const auto total = static_cast<std::int64_t>(image.size());
  _badgelink_authorize(session, image);
  devices::FidoInProgressFn gate;
  if (monitor_) {
    std::shared_ptr<FidoActivity> monitor = monitor_;
    gate = [monitor] { return monitor->is_fido_in_progress(); };
  }
  PushSessionPtr push = fwpush_factory_(device, gate, _make_progress_callback(session_ptr, total));
  if (!push) throw BadgePushError("push-session factory gave no session");

  auto outcome = std::make_shared<PushOutcome>();
  const auto start = clock_->monotonic();
  {
    core::NamedThread worker("fwpush-" + session.command_id.substr(0, 8), [push, pkg, outcome] {
      try {
        std::optional<PushResult> r = push->push(pkg.init_pkt, pkg.fw_bin, pkg.version);
        std::lock_guard lock(outcome->mu);
        outcome->result = std::move(r);
      } catch (...) {
        std::lock_guard lock(outcome->mu);
        outcome->error = std::current_exception();
      }
      outcome->done.set();
    });
    std::lock_guard lock(push_threads_mu_);
    push_threads_[&session] = std::move(worker);
  }
  auto stop_push = [&](auto&& make_error) {
    try {
      push->abort();
    } catch (...) {
      // An abort that fails changes nothing: the worker is waited for all the same.
    }
    outcome->done.wait_for(std::chrono::milliseconds(5000), *clock_);
    make_error();
  };
  while (!outcome->done.is_set()) {
    if (session.cancel_event.is_set())
      stop_push([&] { throw BadgePushCancelled(session.reason_or_default(), "pushing"); });
    if (std::chrono::duration<double>(clock_->monotonic() - start).count() > session.push_timeout_sec) {
      stop_push([&] {
        throw BadgePushError("push exceeded " + core::pytext::format("%.0f", session.push_timeout_sec) + "s timeout");
      });
    }
    core::wait_any(outcome->done, &session.cancel_event, std::chrono::milliseconds(500), *clock_);
  }
  finish_push_thread(session);
  std::optional<PushResult> result;
  {
    std::lock_guard lock(outcome->mu);
    if (outcome->error) std::rethrow_exception(outcome->error);
    result = outcome->result;
  }
  stats["bytes_total"] = total;
  stats["elapsed_ms"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic() - start).count());
  stats["hash_ok"] = result.has_value();
  stats["final_state"] = result && result->final_state ? Json(*result->final_state) : Json(nullptr);
  session._fwpush_session = push;
  session._fw_path = fw_path;
  return stats;
}

void PushEngine::finish_push_thread(_PushSession& session) {
  core::NamedThread worker;
  {
    std::lock_guard lock(push_threads_mu_);
    auto it = push_threads_.find(&session);
    if (it == push_threads_.end()) return;
    worker = std::move(it->second);
    push_threads_.erase(it);
  }
  worker.join();
}

void PushEngine::_do_apply(_PushSession& session, const BadgeDevicePtr& /*device*/) {
  if (!session._fwpush_session) throw BadgePushError("apply called without a completed push session");
  std::string type = session.apply_init_type;
  if (session.apply_now_event.is_set() && !session.cancel_event.is_set()) type = std::string(INIT_TYPE_FORCE_NOW);
  int mode = 0x00;
  if (type == INIT_TYPE_QUIESCENT) mode = 0x01;
  else if (type == INIT_TYPE_USER_POPUP) mode = 0x02;
  log().info("apply: using apply_mode=0x%02x for init_type=%s", mode, type);
  session._fwpush_session->apply(mode);
  if (session._fw_path) {
    std::error_code ec;
    std::filesystem::remove(*session._fw_path, ec);
  }
}

void PushEngine::_invalidate_fw_state(const std::string& badge_serial) {
  if (!fw_state_invalidator_) return;
  try {
    fw_state_invalidator_(badge_serial);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "fw_state_invalidator raised");
  }
}

}  // namespace talvenor::badge::badge_fw_push_service
