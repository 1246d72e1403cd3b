#include "durer/pwm/orchestrator.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/threads.h"

namespace talvenor::durer::pwm {

namespace net = boost::asio;
using namespace orchestrator_detail;

namespace {

// The two "pwm-work" threads: broker requests, and injections on one strand.
struct WorkPool {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  net::strand<net::io_context::executor_type> injections{io.get_executor()};
  core::NamedThread a;
  core::NamedThread b;

  WorkPool() {
    a = core::NamedThread("pwm-work", [this] { io.run(); });
    b = core::NamedThread("pwm-work", [this] { io.run(); });
  }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // The request in flight ends first; what is queued is dropped.
  ~WorkPool() {
    guard.reset();
    io.stop();
    a.join();
    b.join();
  }
};

bool loop_running(const net::any_io_executor& ex) {
  if (const auto* io = ex.target<net::io_context::executor_type>()) return !io->context().stopped();
  return true;
}

}  // namespace

struct SessionOrchestrator::State {
  SessionCallback on_session_created;
  SessionCallback on_session_completed;
  std::shared_ptr<BrokerClient> broker;
  std::shared_ptr<CredentialInjector> injector;
  std::shared_ptr<BadgeInterface> badge;
  Options options;
  const core::Clock* clock = nullptr;

  // Loop thread only.
  std::shared_ptr<AppDetector> detector;
  std::shared_ptr<const std::vector<AppProfile>> profiles = std::make_shared<const std::vector<AppProfile>>();
  std::unique_ptr<WorkPool> work;
  std::uint64_t generation = 0;  // one per start; a session of an earlier one ends
  std::atomic<bool> running{false};

  mutable std::mutex sessions_mu;  // guards sessions (tests read it off the loop)
  std::map<std::string, std::shared_ptr<PwmSession>> sessions;

  mutable std::mutex loop_mu;  // guards event_loop, accepting
  std::optional<Executor> event_loop;
  bool accepting = false;  // a detection is handed to the loop

  std::shared_ptr<const Settings> settings() const { return options.settings ? options.settings() : get_settings(); }
};

namespace {

using State = SessionOrchestrator::State;
using Executor = SessionOrchestrator::Executor;

// One login window's session: a chain of completion handlers on the loop.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<State> state, Executor loop, LoginPromptDetected event)
      : state_(std::move(state)), loop_(std::move(loop)), event_(std::move(event)), generation_(state_->generation) {}

  void begin() {
    guarded([&] {
      rp_id_ = SessionOrchestrator::DEFAULT_RP_ID;
      log_info("Probing wallet for credential with rp_id=" + rp_id_ + "...");
      poll_start_ = state_->clock->monotonic();
      attempts_ = 0;
      poll_step();
    });
  }

 private:
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log_exception(std::string("Error handling login detection: ") + e.what());
      mark_failed();
    } catch (...) {
      log_exception("Error handling login detection: unknown error");
      mark_failed();
    }
  }

  void mark_failed() {
    if (state_->detector) state_->detector->mark_window_failed(event_.process_id, event_.window_title);
  }

  // False, and the session ends, once the orchestrator that started it stopped.
  bool alive() const {
    if (state_->work && state_->generation == generation_) return true;
    log_debug("Session for " + event_.app_id + " ended: orchestrator stopped");
    return false;
  }

  // `work` on the pool (on the injection strand when asked), then `then` with
  // its result on the loop, inside the guard; its error is raised there.
  template <class Work, class Then>
  void offload(bool injection, Work work, Then then) {
    using T = std::invoke_result_t<Work&>;
    if (!alive()) return;
    auto job = [self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
      std::optional<T> result;
      std::exception_ptr error;
      try {
        result.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      Executor loop = self->loop_;
      // The error moves to the loop: only the loop holds it from here, so its
      // last release is there too, after the loop has read it.
      net::post(loop, [self = std::move(self), result = std::move(result), error = std::move(error),
                       then = std::move(then)]() mutable {
        self->guarded([&] {
          if (error) std::rethrow_exception(error);
          then(std::move(*result));
        });
      });
    };
    if (injection) {
      net::post(state_->work->injections, std::move(job));
    } else {
      net::post(state_->work->io, std::move(job));
    }
  }

  void poll_step() {
    ++attempts_;
    if (state_->detector && !state_->detector->is_window_visible(event_.process_id, event_.window_title)) {
      log_info("Login window closed, stopping device poll");
      return poll_done(std::nullopt);
    }
    const double elapsed = std::chrono::duration<double>(state_->clock->monotonic() - poll_start_).count();
    if (elapsed > SessionOrchestrator::DEVICE_POLL_TIMEOUT_SECONDS) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f", SessionOrchestrator::DEVICE_POLL_TIMEOUT_SECONDS);
      log_warning(std::string("Device poll timeout after ") + text + "s");
      return poll_done(std::nullopt);
    }
    if (!alive()) return;
    // The probe may wait for a touch: it runs on the badge's thread.
    state_->badge->async_probe_credential(
        rp_id_, loop_, [self = shared_from_this(), elapsed](std::optional<std::string> id) mutable {
          self->guarded([&] { self->probed(std::move(id), elapsed); });
        });
  }

  void probed(std::optional<std::string> id, double elapsed) {
    if (id && !id->empty()) return poll_done(std::move(id));
    if (attempts_ == 1) {
      log_info("Waiting for device to be connected...");
    } else if (attempts_ % 10 == 0) {
      log_debug("Still waiting for device... (" + std::to_string(static_cast<std::int64_t>(elapsed)) + "s elapsed)");
    }
    auto timer = std::make_shared<net::steady_timer>(loop_, state_->options.poll_interval);
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
      if (ec) return;
      self->guarded([&] { self->poll_step(); });
    });
  }

  void poll_done(std::optional<std::string> id) {
    if (!id || id->empty()) {
      mark_failed();
      return;
    }
    credential_id_ = std::move(*id);
    log_info("Found credential on wallet: " + credential_id_.substr(0, 20) + "...");
    offload(
        false,
        [broker = state_->broker, ids = std::vector<std::string>{credential_id_}, rp = rp_id_] {
          return broker->resolve_user_from_wallet(ids, rp);
        },
        [this](std::optional<std::string> upn) { resolved(std::move(upn)); });
  }

  void resolved(std::optional<std::string> upn) {
    if (!upn || upn->empty()) {
      log_error("Could not resolve user from wallet credential");
      return;
    }
    upn_ = std::move(*upn);
    log_info("Resolved user: " + upn_);
    CredentialRequest request{event_.app_id, upn_, event_.window_title, event_.process_name};
    offload(
        false, [broker = state_->broker, request = std::move(request)] { return broker->create_session(request); },
        [this](std::optional<SessionCreated> created) { session_created(std::move(created)); });
  }

  void session_created(std::optional<SessionCreated> created) {
    if (!created) {
      log_error("Failed to create session with broker");
      return;
    }
    created_ = std::move(*created);
    log_info("Session created: " + created_.session_id + ", challenge received");
    record_ = std::make_shared<PwmSession>(created_.session_id, event_.app_id, upn_);
    record_->status = SessionStatus::PENDING;
    record_->window_handle = event_.window_handle;
    record_->expires_at = created_.expires_at;
    {
      std::lock_guard lock(state_->sessions_mu);
      state_->sessions[created_.session_id] = record_;
    }
    if (state_->on_session_created) state_->on_session_created(record_);
    log_info("Requesting FIDO2 assertion from badge for rp_id=" + created_.rp_id + "...");
    if (!alive()) return;
    state_->badge->async_get_assertion(
        created_.fido_challenge, created_.rp_id, std::nullopt, loop_,
        [self = shared_from_this()](std::exception_ptr error, std::optional<Fido2Assertion> assertion) mutable {
          self->guarded([&] {
            if (error) std::rethrow_exception(error);
            self->asserted(std::move(assertion));
          });
        });
  }

  void asserted(std::optional<Fido2Assertion> assertion) {
    if (!assertion) {
      log_error("Failed to get FIDO2 assertion from badge");
      record_->status = SessionStatus::FAILED;
      return;
    }
    log_info("FIDO2 assertion obtained, requesting credentials...");
    record_->status = SessionStatus::AUTHENTICATED;
    offload(
        false,
        [broker = state_->broker, id = created_.session_id, doc = std::move(assertion->assertion_data)] {
          return broker->get_password(id, doc);
        },
        [this](CredentialResponse response) { credentials(std::move(response)); });
  }

  void credentials(CredentialResponse response) {
    if (!response.success) {
      log_error("Failed to get credentials: " + response.error.value_or("None"));
      record_->status = SessionStatus::FAILED;
      return;
    }
    log_info("Credentials received for " + response.username.value_or("None"));
    const bool submit = state_->settings()->pwm_auto_inject;
    // The target and the injection go together on the strand, so a second
    // session cannot retarget this one.
    offload(
        true,
        [injector = state_->injector, pid = event_.process_id, hwnd = event_.window_handle, submit,
         response = std::move(response)] {
          static const std::string empty;
          injector->set_target_pid(pid);
          return injector->inject_credentials(response.username ? *response.username : empty,
                                              response.password ? *response.password : empty, hwnd, submit,
                                              response.domain);
        },
        [this](bool injected) { injected_step(injected); });
  }

  void injected_step(bool injected) {
    record_->status = injected ? SessionStatus::INJECTED : SessionStatus::FAILED;
    offload(
        false,
        [broker = state_->broker, id = created_.session_id, injected] {
          return broker->complete_session(id, "", injected);
        },
        [this, injected](bool) { completed(injected); });
  }

  void completed(bool injected) {
    if (state_->on_session_completed) state_->on_session_completed(record_);
    if (state_->detector) {
      if (injected) {
        state_->detector->mark_window_handled(event_.process_id, event_.window_title);
      } else {
        state_->detector->mark_window_failed(event_.process_id, event_.window_title);
      }
    }
    log_info("Session " + created_.session_id + " completed: " + name(record_->status));
  }

  std::shared_ptr<State> state_;
  Executor loop_;
  LoginPromptDetected event_;
  std::uint64_t generation_;
  std::string rp_id_;
  int attempts_ = 0;
  core::Clock::MonoTime poll_start_{};
  std::string credential_id_;
  std::string upn_;
  SessionCreated created_;
  std::shared_ptr<PwmSession> record_;
};

// The detector's thread hands a detection to the loop.
void hand_off(const std::shared_ptr<State>& state, const LoginPromptDetected& event) {
  log_info("Login detected: app=" + event.app_id + ", title=" + event.window_title);
  std::lock_guard lock(state->loop_mu);
  if (state->accepting && state->event_loop && loop_running(*state->event_loop)) {
    const Executor loop = *state->event_loop;
    net::post(loop, [state, loop, event] { std::make_shared<Session>(state, loop, event)->begin(); });
    return;
  }
  log_error("Event loop not available, cannot handle login detection");
}

}  // namespace

SessionOrchestrator::SessionOrchestrator(SessionCallback on_session_created, SessionCallback on_session_completed,
                                         std::shared_ptr<BadgeInterface> badge, Options options)
    : state_(std::make_shared<State>()) {
  state_->on_session_created = std::move(on_session_created);
  state_->on_session_completed = std::move(on_session_completed);
  BrokerOptions broker_options;
  broker_options.cancel = options.cancel;
  state_->broker = options.broker ? options.broker
                                  : std::make_shared<BrokerClient>(std::nullopt, std::nullopt, std::nullopt,
                                                                   std::move(broker_options));
  state_->injector = std::make_shared<CredentialInjector>(std::nullopt, options.injector);
  state_->badge = badge ? std::move(badge) : get_badge_interface();
  state_->clock = options.clock ? options.clock : &core::system_clock();
  state_->options = std::move(options);
}

SessionOrchestrator::~SessionOrchestrator() {
  try {
    stop();
  } catch (...) {
    log_exception("Error stopping orchestrator");
  }
  // What a start that failed half-way left.
  {
    std::lock_guard lock(state_->loop_mu);
    state_->accepting = false;
  }
  if (state_->detector) {
    state_->detector->stop();
    state_->detector.reset();
  }
  state_->work.reset();
}

void SessionOrchestrator::start() {
  State& s = *state_;
  if (s.running) {
    log_warning("Orchestrator already running");
    return;
  }
  const std::shared_ptr<const Settings> settings = s.settings();
  if (!settings->password_manager_enabled) {
    log_info("Password Manager is disabled, not starting orchestrator");
    return;
  }
  log_info("Starting Password Manager orchestrator...");
  // Start-up runs before the loop serves: these two wait here.
  if (!s.badge->initialize()) log_warning("Badge interface initialization failed, FIDO2 auth may not work");
  s.profiles = std::make_shared<const std::vector<AppProfile>>(s.broker->get_profiles());
  if (s.profiles->empty()) log_warning("No profiles loaded, detection will not work");
  if (!s.options.executor) throw std::logic_error("the orchestrator has no event loop");
  {
    std::lock_guard lock(s.loop_mu);
    s.event_loop = s.options.executor;
  }
  if (!s.work) s.work = std::make_unique<WorkPool>();
  ++s.generation;
  s.detector = std::make_shared<AppDetector>(s.profiles, settings->pwm_detection_interval_ms, s.options.scanner,
                                             *s.clock);
  std::weak_ptr<State> weak = state_;
  s.detector->register_callback([weak](const LoginPromptDetected& event) {
    if (std::shared_ptr<State> state = weak.lock()) hand_off(state, event);
  });
  {
    std::lock_guard lock(s.loop_mu);
    s.accepting = true;
  }
  s.detector->start();
  s.running = true;
  log_info("Password Manager orchestrator started");
}

void SessionOrchestrator::stop() {
  State& s = *state_;
  if (!s.running) return;
  log_info("Stopping Password Manager orchestrator...");
  {
    std::lock_guard lock(s.loop_mu);
    s.accepting = false;
  }
  if (s.detector) {
    s.detector->stop();
    s.detector.reset();
  }
  // After the badge call in flight, on a pool thread (the loop is this thread).
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  s.badge->async_close(s.work->io.get_executor(), [closed] { closed->set_value(); });
  done.wait();
  s.broker->close();
  s.work.reset();
  s.running = false;
  log_info("Password Manager orchestrator stopped");
}

void SessionOrchestrator::on_login_detected(const LoginPromptDetected& event) { hand_off(state_, event); }

bool SessionOrchestrator::is_running() const { return state_->running; }

std::map<std::string, std::shared_ptr<PwmSession>> SessionOrchestrator::active_sessions() const {
  std::lock_guard lock(state_->sessions_mu);
  return state_->sessions;
}

const std::shared_ptr<BadgeInterface>& SessionOrchestrator::badge() const { return state_->badge; }

std::optional<SessionOrchestrator::Executor> SessionOrchestrator::event_loop() const {
  std::lock_guard lock(state_->loop_mu);
  return state_->event_loop;
}

WalletJson SessionOrchestrator::list_devices() { return state_->badge->list_devices(); }

WalletJson SessionOrchestrator::list_credentials(const std::optional<std::string>& rp_id) {
  return state_->badge->list_credentials(rp_id);
}

}  // namespace talvenor::durer::pwm
