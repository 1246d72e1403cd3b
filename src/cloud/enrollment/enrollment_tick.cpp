// The enrollment service's ticks, pauses, status and on-demand requests.
#include <chrono>
#include <cmath>

#include "cloud/enrollment/enrollment.h"
#include "cloud/enrollment/enrollment_internal.h"
#include "machine/minted_token.h"

namespace talvenor::cloud {

using enrollment_detail::log;
using enrollment_detail::opt;

namespace {
// True on the thread that holds EnrollmentService::_mint_lock.
thread_local bool t_holds_mint_lock = false;

class MintLockHolder {
 public:
  explicit MintLockHolder(std::mutex& mu) : lock_(mu) { t_holds_mint_lock = true; }
  ~MintLockHolder() { t_holds_mint_lock = false; }

 private:
  std::lock_guard<std::mutex> lock_;
};

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

bool EnrollmentService::_tick_tracked() {
  _tick_ok.store(false);
  _tick();
  return _tick_ok.load();
}

void EnrollmentService::_tick() {
  if (!_cloud_sync_allowed()) return;
  std::optional<EnrollmentState> state = _load_state();
  const bool holds_ticket = state && state->ticket_id && !state->ticket_id->empty();
  if (!state || (!state->enrolled && !holds_ticket)) {
    _knock();
    return;
  }
  if (holds_ticket && !state->enrolled) {
    _poll(*state);
    return;
  }
  if (_until_next_mint() <= 0) {
    mint_locked("scheduled");
    return;
  }
  _tick_ok.store(true);
}

void EnrollmentService::mint_locked(std::string_view reason) {
  MintLockHolder hold(_mint_lock);
  _mint(reason);
}

void EnrollmentService::_wait(double seconds) {
  if (stopping()) return;
  const double s = std::max(0.0, seconds);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s));
  _wake.wait_for(ms, *clock_);
  _wake.reset();
}

bool EnrollmentService::_fast() const { return steady() < _fast_until_mono.load(); }

void EnrollmentService::_note(std::string_view result, int status) {
  _last_result.store(std::make_shared<const std::string>(result));
  if (status != 0) _last_contact_at.store(wall());
}

std::optional<std::string> EnrollmentService::last_result() const {
  auto r = _last_result.load();
  return r ? std::optional<std::string>(*r) : std::nullopt;
}
std::optional<double> EnrollmentService::last_contact_at() const { return opt(_last_contact_at.load()); }
std::optional<double> EnrollmentService::last_mint_at() const { return opt(_last_mint_at.load()); }
std::optional<double> EnrollmentService::last_mint_mono() const { return opt(_last_mint_mono.load()); }

std::optional<EnrollmentState> EnrollmentService::load_state_quietly() const {
  try {
    return _load_state();
  } catch (...) {
    return std::nullopt;  // an unreadable state counts as none here
  }
}

Json EnrollmentService::status_of(const std::optional<EnrollmentState>& state) const {
  const double remaining = _fast_until_mono.load() - steady();
  Json o;
  o["enrolled"] = state ? state->enrolled : false;
  o["org_id"] = state ? opt_json(state->org_id) : Json(nullptr);
  o["ticket_id"] = state ? opt_json(state->ticket_id) : Json(nullptr);
  o["has_code"] = state && state->approval_code && !state->approval_code->empty();
  o["approval_code_expires_at"] =
      state && state->approval_code_expires_at ? Json(*state->approval_code_expires_at) : Json(nullptr);
  o["last_result"] = opt_json(last_result());
  o["last_contact_at"] = opt_json(last_contact_at());
  o["fast_until"] = remaining > 0 ? Json(wall() + remaining) : Json(nullptr);
  return o;
}

Json EnrollmentService::status() { return status_of(load_state_quietly()); }

Json EnrollmentService::request_fast(double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("request_fast: seconds is not a number");
  const double secs = std::max(0.0, std::min(seconds, _FAST_MAX_SEC));
  const bool was_fast = _fast();
  _fast_until_mono.store(steady() + secs);
  std::optional<EnrollmentState> state = load_state_quietly();
  if (secs > 0 && !was_fast && !(state && state->enrolled)) _wake_event().set();
  return status();
}

Json EnrollmentService::check_now(double wait) {
  if (std::isnan(wait)) throw std::invalid_argument("check_now: wait is not a number");
  std::optional<EnrollmentState> state = load_state_quietly();
  if (state && state->enrolled) {
    try {
      mint_now("check_now");
    } catch (...) {
      log().exception("check_now_mint_failed");
    }
    state = load_state_quietly();
    if (state && state->enrolled) {
      Json o = status();
      o["completed"] = true;
      return o;
    }
  }
  if (!state || !state->ticket_id || state->ticket_id->empty()) _knock_backoff.store(_KNOCK_RETRY_SEC);
  const std::int64_t target = _ticks.load() + (_ticking.load() ? 2 : 1);
  _wake_event().set();
  const double deadline = steady() + std::max(0.0, std::min(wait, _CHECK_NOW_MAX_WAIT_SEC));
  std::shared_ptr<core::WaitEvent> stop_flag = _stop.load();
  while (_ticks.load() < target && steady() < deadline && !stop_flag->is_set()) {
    stop_flag->wait_for(std::chrono::milliseconds(100), *clock_);
  }
  Json o = status();
  o["completed"] = _ticks.load() >= target;
  return o;
}

bool EnrollmentService::is_healthy() const {
  std::lock_guard lk(thread_mu_);
  return _thread && _thread->is_alive() && _consecutive_failures.load() < _UNHEALTHY_THRESHOLD;
}

double EnrollmentService::_until_next_mint() const {
  const double at = _last_mint_at.load();
  const double mono = _last_mint_mono.load();
  if (std::isnan(at) || std::isnan(mono)) return 0.0;
  const double elapsed = std::max(wall() - at, steady() - mono);
  return std::min(_MINT_INTERVAL_SEC, _MINT_INTERVAL_SEC - elapsed);
}

std::optional<std::string> EnrollmentService::mint_now(std::string_view reason) {
  std::optional<EnrollmentState> state = _load_state();
  if (!state || !state->enrolled) return std::nullopt;
  if (!_cloud_sync_allowed()) return std::nullopt;
  // Re-entered while this thread holds the lock (a mint's own callbacks):
  // waiting would be waiting for ourselves.
  if (t_holds_mint_lock) return std::nullopt;
  {
    MintLockHolder hold(_mint_lock);
    const double now = steady();
    if (_forced_at && now - *_forced_at < _FORCED_MINT_GAP_SEC) return std::nullopt;
    _forced_at = now;
    const std::uint64_t before = mints_.load();
    _mint(reason);
    if (mints_.load() == before) return std::nullopt;
  }
  return machine::minted_token::get_token();
}

}  // namespace talvenor::cloud
