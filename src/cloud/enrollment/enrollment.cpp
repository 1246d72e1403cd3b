#include "cloud/enrollment/enrollment.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <stdexcept>

#include "cloud/durer_v2_computer_info.h"
#include "cloud/enrollment/enrollment_internal.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/logging.h"
#include "machine/minted_token.h"
#include "platform/named_mutex.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"

namespace talvenor::cloud {

using enrollment_detail::log;
using enrollment_detail::NONE;

std::mutex EnrollmentService::_mint_lock;

namespace enrollment_detail {
const core::structlog::Logger& log() {
  static const core::structlog::Logger l = core::structlog::get_logger(ENROLLMENT_LOGGER, {{"service", "enrollment"}});
  return l;
}
}  // namespace enrollment_detail

// ---- hook slots ---------------------------------------------------------------------

namespace enrollment {
namespace {
std::atomic<std::shared_ptr<const NoteEnrollmentStore>> g_note;
std::atomic<std::shared_ptr<const ApplyTokenResponse>> g_apply;
}  // namespace

void set_note_enrollment_store(NoteEnrollmentStore hook) {
  g_note.store(hook ? std::make_shared<const NoteEnrollmentStore>(std::move(hook)) : nullptr);
}
void set_apply_token_response(ApplyTokenResponse hook) {
  g_apply.store(hook ? std::make_shared<const ApplyTokenResponse>(std::move(hook)) : nullptr);
}
NoteEnrollmentStore note_enrollment_store() {
  auto p = g_note.load();
  return p ? *p : NoteEnrollmentStore();
}
ApplyTokenResponse apply_token_response() {
  auto p = g_apply.load();
  return p ? *p : ApplyTokenResponse();
}
}  // namespace enrollment

// ---- the token recogniser --------------------------------------------------------

bool _looks_like_minted_text(std::string_view value) {
  try {
    const auto first = value.find('.');
    if (first == std::string_view::npos) return false;
    const auto second = value.find('.', first + 1);
    if (second == std::string_view::npos || value.find('.', second + 1) != std::string_view::npos) return false;
    std::string payload(value.substr(first + 1, second - first - 1));
    payload.append((4 - payload.size() % 4) % 4, '=');
    core::LenientBase64 decoded = core::base64_decode_lenient(payload, core::Base64Alphabet::kUrlSafe);
    if (!decoded.bytes) return false;
    core::json::ParseOptions po;
    po.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
    std::optional<Json> j = core::json::try_parse(*decoded.bytes, po);
    if (!j || !j->is_object()) return false;
    const Json* sub = core::json::member(*j, "sub");
    return sub != nullptr && core::json::truthy(*sub);
  } catch (...) {
    return false;  // never raises
  }
}

bool _looks_like_minted_token(const Json& value) {
  return value.is_string() && _looks_like_minted_text(value.get_ref<const std::string&>());
}

// ---- construction and lifecycle --------------------------------------------------

// The refresher handed to the minted-token store reaches the service only
// through this guard, which the destructor closes (waiting for a call in
// progress) before the service goes.
struct EnrollmentService::RefresherGuard {
  std::shared_mutex mu;
  EnrollmentService* svc = nullptr;  // under mu
};

EnrollmentService::EnrollmentService() : EnrollmentService(EnrollmentDeps{}) {}

EnrollmentService::EnrollmentService(EnrollmentDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : &core::system_clock()),
      refresher_guard_(std::make_shared<RefresherGuard>()),
      _last_mint_at(NONE),
      _last_mint_mono(NONE),
      _last_contact_at(NONE) {
  _stop.store(std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual));
  _cancel.store(std::make_shared<std::stop_source>());
  refresher_guard_->svc = this;
  if (!deps_.gate) deps_.gate = [] { return settings::allowed(); };
  if (!deps_.url) deps_.url = [](std::string_view p) { return settings::qdm_http::url(p); };
  if (!deps_.list_certs) deps_.list_certs = [] { return cert_store::list_adcs_client_auth_certs(); };
  if (!deps_.find_cert) deps_.find_cert = [] { return cert_store::find_adcs_client_auth_cert(); };
  if (!deps_.entra_status) deps_.entra_status = [] { return entra_status::get_entra_status(); };
  if (!deps_.entra_cert_der) {
    deps_.entra_cert_der = [](std::string_view t) { return entra_status::find_entra_device_cert_der(t); };
  }
  if (!deps_.machine_info) deps_.machine_info = [] { return durer_v2::get_machine_info(); };
  if (!deps_.hostname) deps_.hostname = enrollment_detail::system_hostname;
  if (!deps_.node_id) deps_.node_id = enrollment_detail::system_node_id;
  if (!deps_.registry) deps_.registry = [] { return platform::default_registry(); };
}

EnrollmentService::~EnrollmentService() {
  signal_stop();
  std::vector<std::shared_ptr<core::NamedThread>> threads;
  {
    std::lock_guard lk(thread_mu_);
    threads = retired_;
    if (_thread) threads.push_back(_thread);
  }
  {
    std::lock_guard jl(join_mu_);
    // One bound for every loop thread, as a stop has: the stop ended their
    // console requests, so only a stuck local call outlasts it.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(stop_join_sec()));
    for (auto& t : threads) {
      if (t->join_for(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))
        continue;
      // The loop runs on this object: rather than free what it uses, the
      // process ends.
      log().error("enrollment_thread_outlived_the_stop", {{"bound_sec", stop_join_sec()}});
      if (deps_.end_process) {
        deps_.end_process(1);
      } else {
        for (const auto& h : core::logging::root_logger().handlers()) h->flush();
        ::_exit(1);
      }
      t->join();  // only an injected end_process returns
    }
  }
  std::unique_lock lk(refresher_guard_->mu);
  refresher_guard_->svc = nullptr;
}

double EnrollmentService::stop_join_sec() const { return deps_.stop_join_sec.value_or(STOP_JOIN_SEC); }

double EnrollmentService::wall() const { return clock_->time(); }

double EnrollmentService::steady() const {
  return std::chrono::duration<double>(clock_->monotonic().time_since_epoch()).count();
}

double EnrollmentService::uniform(double lo, double hi) {
  if (deps_.uniform) return deps_.uniform(lo, hi);
  std::lock_guard lk(rng_mu_);
  return std::uniform_real_distribution<double>(lo, hi)(rng_);
}

void EnrollmentService::_set_ctx(const EnrollmentContext& ctx) {
  ctx_.store(std::make_shared<const EnrollmentContext>(ctx));
}

void EnrollmentService::_set_store(std::shared_ptr<KeyStore> store) { store_.store(std::move(store)); }

void EnrollmentService::start(const EnrollmentContext& ctx) {
  _set_ctx(ctx);
  auto store = std::make_shared<KeyStore>(ctx.config.db_dir);
  _set_store(store);
  _register_hooks();
  // A new stop flag for this loop: a loop left over from a timed-out stop
  // keeps its own (set) flag and ends at its next look.
  auto flag = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual);
  _stop.store(flag);
  _cancel.store(std::make_shared<std::stop_source>());
  auto thread = std::make_shared<core::NamedThread>("enrollment", [this, flag] { run_loop(flag); });
  {
    std::lock_guard lk(thread_mu_);
    if (_thread) retired_.push_back(std::move(_thread));
    _thread = thread;
  }
  log().info("enrollment_service_started");
}

void EnrollmentService::_register_hooks() {
  std::shared_ptr<KeyStore> store = _store();
  try {
    if (auto note = enrollment::note_enrollment_store()) note(store);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "badgelink_enrollment_store_not_noted");
  }
  try {
    std::weak_ptr<RefresherGuard> weak = refresher_guard_;
    machine::minted_token::set_refresher([weak](std::string_view reason) -> std::optional<std::string> {
      auto guard = weak.lock();
      if (!guard) return std::nullopt;
      std::shared_lock lk(guard->mu);
      if (guard->svc == nullptr) return std::nullopt;
      return guard->svc->mint_now(reason);
    });
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "minted_token_refresher_not_set");
  }
}

void EnrollmentService::signal_stop() {
  _stop.load()->set();
  _cancel.load()->request_stop();
  _wake_event().set();
  try {
    machine::minted_token::set_refresher(nullptr);
  } catch (...) {
    // Removing the refresher never fails the stop.
  }
}

void EnrollmentService::stop() {
  signal_stop();
  std::shared_ptr<core::NamedThread> thread;
  {
    std::lock_guard lk(thread_mu_);
    thread = _thread;
  }
  if (!thread) return;
  std::lock_guard jl(join_mu_);
  thread->join_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(stop_join_sec())));
}

bool EnrollmentService::stopping() const { return _stop.load()->is_set(); }

bool EnrollmentService::_cloud_sync_allowed() {
  try {
    return deps_.gate();
  } catch (...) {
    return false;
  }
}

void EnrollmentService::_run() { run_loop(_stop.load()); }

void EnrollmentService::run_loop(const std::shared_ptr<core::WaitEvent>& stop_flag) {
  auto wait = [&](double seconds) {
    if (stop_flag->is_set()) return;
    _wait(seconds);
  };
  while (!stop_flag->is_set()) {
    if (!_cloud_sync_allowed()) {
      _note("cloud_sync_off");
      _ticks.fetch_add(1);
      wait(CLOUD_SYNC_OFF_PAUSE_SEC);
      continue;
    }
    bool ok = false;
    _ticking.store(true);
    bool folder_refused = false;
    try {
      if (_tick_tracked()) {
        ok = true;
        _consecutive_failures.store(0);
        _last_successful_op_at.store(wall());
      } else {
        _consecutive_failures.fetch_add(1);
      }
    } catch (const platform::FolderRefusedError& e) {
      // The key store's lock folder, left by a former account of the service:
      // every tick meets it until a person puts it right, so it is said once
      // (again if what is wrong changes), without a stack.
      folder_refused = true;
      if (lock_folder_refusal_.refused(e.what())) {
        log().error("enrollment_lock_folder_refused",
                    {{"error", e.what()}, {"retry", "at each tick until the folder is put right"}});
      }
      _consecutive_failures.fetch_add(1);
    } catch (const enrollment_detail::StateUnusable&) {
      _consecutive_failures.fetch_add(1);  // said where it was met
    } catch (...) {
      log().exception("enrollment_tick_error");
      _consecutive_failures.fetch_add(1);
    }
    if (!folder_refused) {
      if (const int refused = lock_folder_refusal_.cleared()) {
        log().info("enrollment_lock_folder_usable", {{"refused_ticks", refused}});
      }
    }
    _ticking.store(false);
    _ticks.fetch_add(1);

    // A damaged one is set aside and counts as none; one that cannot be read or moved
    // (said where it was met) counts as none until it can, at the knock's pace.
    std::optional<EnrollmentState> state;
    try {
      state = _load_state();
    } catch (const enrollment_detail::StateUnusable&) {
    }
    const bool holds_ticket = state && state->ticket_id && !state->ticket_id->empty();
    if (state && state->enrolled) {
      if (ok) {
        wait(std::max(_until_next_mint(), 1.0) + uniform(0, 10));
      } else {
        const int failures = _consecutive_failures.load();
        const double delay =
            std::min(_MINT_RETRY_SEC * std::pow(2.0, std::min(failures - 1, 3)), _MINT_RETRY_MAX_SEC);
        log().warning("mint_failed_retrying", {{"in_sec", delay}, {"consecutive_failures", failures}});
        wait(delay + uniform(0, 2));
      }
    } else if (holds_ticket) {
      wait(_fast() ? _FAST_INTERVAL_SEC : _POLL_INTERVAL_SEC + uniform(0, 2));
    } else if (_fast() && !_knock_refused.load()) {
      _knock_backoff.store(_KNOCK_RETRY_SEC);
      wait(_FAST_INTERVAL_SEC);
    } else {
      wait(_knock_backoff.load() + uniform(0, 2));
    }
  }
}

// ---- machine facts from the platform ---------------------------------------------

}  // namespace talvenor::cloud
