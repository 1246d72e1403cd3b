// The enrollment service: enrolls the PC with the console (knock, approval
// poll) and keeps the machine's device API token fresh (a mint every 13
// minutes and on request). One loop repeats a tick and pauses for a time
// chosen from the tick's outcome and the stored state.
//
// Two modes: the second host calls start() (own "enrollment" thread, the key
// store handed to badge link, the forced mint installed as the minted-token
// refresher); the main service's supervisor sets the context and the key
// store itself and runs _run() on its own thread. stop() ends either.
//
// Threads: the loop thread runs the ticks; control-pipe threads call status,
// check_now and request_fast; any thread may reach mint_now through the
// minted-token store. Fields other threads read are atomics. Each start()
// makes a new stop flag for its thread, so a loop that outlived a timed-out
// stop() ends at its next check and never shares a flag with the new one.
// _mint_lock, one for the class, serialises the scheduled mint with forced
// mints; a mint_now re-entered on the thread that holds it returns none.
//
// Structured logger "durer_v2.services.enrollment", service="enrollment".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/machine/cert_store.h"
#include "cloud/durer_v2_config.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "cloud/machine/entra_status.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/repeated_refusal.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "platform/registry.h"

namespace talvenor::cloud {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view ENROLLMENT_LOGGER = "durer_v2.services.enrollment";

inline constexpr double _MINT_INTERVAL_SEC = 780;
inline constexpr double _KNOCK_RETRY_SEC = 30;
inline constexpr double _KNOCK_MAX_BACKOFF_SEC = 300;
inline constexpr double _POLL_INTERVAL_SEC = 10;
inline constexpr double _MINT_RETRY_SEC = 15;
inline constexpr double _MINT_RETRY_MAX_SEC = 120;
inline constexpr double _FORCED_MINT_GAP_SEC = 30;
inline constexpr double _FAST_INTERVAL_SEC = 3;
inline constexpr double _FAST_MAX_SEC = 120;
inline constexpr double _CHECK_NOW_MAX_WAIT_SEC = 15;
inline constexpr double CLOUD_SYNC_OFF_PAUSE_SEC = 30;
inline constexpr double STOP_JOIN_SEC = 5;
inline constexpr double POST_TIMEOUT_SEC = 10;
inline constexpr std::string_view REGISTRY_DURER_PATH = "SOFTWARE\\Talvenor\\Durer";

// What a host hands the service; only `config` is read.
struct EnrollmentContext {
  durer_v2::Config config;
};

// Whether `value` is a text shaped like a minted device token: a JWT whose
// payload (lenient base64url, padding restored) is a JSON object with a
// truthy "sub". Never throws.
bool _looks_like_minted_token(const Json& value);
bool _looks_like_minted_text(std::string_view value);

// Meeting points with the badge link console client, filled by the
// composition root once that client exists. An empty slot means badge link
// is absent: the call is skipped silently.
namespace enrollment {
using NoteEnrollmentStore = std::function<void(const std::shared_ptr<KeyStore>& store)>;
using ApplyTokenResponse = std::function<void(const Json& resp, const std::shared_ptr<KeyStore>& store)>;
void set_note_enrollment_store(NoteEnrollmentStore hook);
void set_apply_token_response(ApplyTokenResponse hook);
NoteEnrollmentStore note_enrollment_store();
ApplyTokenResponse apply_token_response();
}  // namespace enrollment

// What the service reaches outside itself; every empty member takes the
// system's own.
struct EnrollmentDeps {
  const core::Clock* clock = nullptr;
  // A number drawn uniformly from [lo, hi] (the pauses' jitter).
  std::function<double(double lo, double hi)> uniform;
  // The cloud-sync gate's answer (settings::allowed).
  std::function<bool()> gate;
  // Sends one POST through the console session (qdm_http::session()).
  std::function<core::http::Response(const std::string& url, const core::http::RequestOptions& options)> transport;
  // Joins a path onto the console address (qdm_http::url).
  std::function<std::string(std::string_view path)> url;
  std::function<cert_store::MachineCertList()> list_certs;
  std::function<cert_store::MachineCertPtr()> find_cert;
  std::function<std::optional<entra_status::EntraStatus>()> entra_status;
  std::function<std::optional<std::string>(std::string_view thumbprint)> entra_cert_der;
  std::function<Json()> machine_info;
  std::function<std::optional<std::string>()> hostname;
  // The 48-bit node identifier as 12 lower-case hex digits.
  std::function<std::string()> node_id;
  std::function<std::shared_ptr<platform::Registry>()> registry;
  // How long a stop, and the destructor, wait for the loop thread; none:
  // STOP_JOIN_SEC.
  std::optional<double> stop_join_sec;
  // Ends the process when the destructor cannot join a loop thread (the
  // thread uses the service, so it cannot be left running on freed memory);
  // empty: flush the logs and _exit.
  std::function<void(int status)> end_process;
};

class EnrollmentService {
 public:
  EnrollmentService();
  explicit EnrollmentService(EnrollmentDeps deps);
  // Stops the loop and joins every thread it started, all within the stop's
  // bound; a thread still running then ends the process.
  ~EnrollmentService();
  EnrollmentService(const EnrollmentService&) = delete;
  EnrollmentService& operator=(const EnrollmentService&) = delete;

  // ---- lifecycle (own-thread mode)
  void start(const EnrollmentContext& ctx);
  // Sets the stop flag and the wake event, ends a console request under way,
  // removes the refresher and waits up to 5 s for the loop thread.
  void stop();
  // The loop; returns once it sees its stop flag. Throws when the stored
  // state cannot be read after a tick.
  void _run();
  // Host-thread mode: what start() would set.
  void _set_ctx(const EnrollmentContext& ctx);
  void _set_store(std::shared_ptr<KeyStore> store);
  // start()'s two registrations: the key store handed to badge link, and
  // mint_now installed as the minted-token refresher (through a handle the
  // destructor closes). Failures are logged at debug level.
  void _register_hooks();
  std::shared_ptr<const EnrollmentContext> _ctx() const { return ctx_.load(); }
  std::shared_ptr<KeyStore> _store() const { return store_.load(); }

  bool _cloud_sync_allowed();

  // ---- ticks, status, on-demand requests
  bool _tick_tracked();
  void _tick();
  // Returns at once when the stop flag is set; else waits on the wake event
  // and clears it.
  void _wait(double seconds);
  core::WaitEvent& _wake_event() { return _wake; }
  bool _fast() const;
  void _note(std::string_view result, int status = 0);
  Json status();
  Json check_now(double wait = 0.0);
  Json request_fast(double seconds);
  bool is_healthy() const;
  double _until_next_mint() const;
  std::optional<std::string> mint_now(std::string_view reason);

  // ---- knock and poll
  void _knock();
  void _poll(EnrollmentState state);
  void _rotation_settled();

  // ---- console requests and machine facts
  std::pair<int, Json> _post(std::string_view path, const Json& body);
  std::pair<std::optional<std::string>, std::string> _fetch_challenge();
  static std::string _domain_tagged_nonce(std::string_view nonce);
  std::vector<cert_store::MachineCert> _list_adcs_certs();
  cert_store::MachineCertPtr _try_get_adcs_cert();
  std::optional<EnrollmentState> _load_state() const;
  std::string _machine_id() const;
  Json _machine_info() const;

  // ---- minting
  void _mint(std::string_view reason = "scheduled");
  void _apply_token_response(const Json& resp);
  void _apply_badgelink(const Json& resp);
  void _store_token(const std::string& token);
  void _scrub_registry_token();

  // ---- read-outs (tests and the control pipe)
  std::int64_t ticks() const { return _ticks.load(); }
  bool ticking() const { return _ticking.load(); }
  int consecutive_failures() const { return _consecutive_failures.load(); }
  double knock_backoff() const { return _knock_backoff.load(); }
  bool knock_refused() const { return _knock_refused.load(); }
  std::optional<std::string> last_result() const;
  std::optional<double> last_contact_at() const;
  std::optional<double> last_mint_at() const;
  std::optional<double> last_mint_mono() const;
  double last_successful_op_at() const { return _last_successful_op_at.load(); }
  bool tick_ok() const { return _tick_ok.load(); }
  void _set_knock_backoff(double v) { _knock_backoff.store(v); }

  static constexpr int _UNHEALTHY_THRESHOLD = 20;

 private:
  struct RefresherGuard;

  double wall() const;
  double steady() const;
  double uniform(double lo, double hi);
  void run_loop(const std::shared_ptr<core::WaitEvent>& stop_flag);
  bool stopping() const;
  // Sets the flags stop() sets, without waiting.
  void signal_stop();
  double stop_join_sec() const;
  void double_backoff();
  Json status_of(const std::optional<EnrollmentState>& state) const;
  std::optional<EnrollmentState> load_state_quietly() const;
  void mint_locked(std::string_view reason);
  // _post, telling whether the answer's body was a JSON object.
  std::pair<int, Json> post_impl(std::string_view path, const Json& body, bool& json_object);

  EnrollmentDeps deps_;
  const core::Clock* clock_;

  std::atomic<std::shared_ptr<const EnrollmentContext>> ctx_;
  std::atomic<std::shared_ptr<KeyStore>> store_;
  // The stop flag of the current loop; each start() makes a new one.
  std::atomic<std::shared_ptr<core::WaitEvent>> _stop;
  // Requested with _stop: ends the loop's console request under way (each
  // start() makes a new one, after the new flag).
  std::atomic<std::shared_ptr<std::stop_source>> _cancel;
  core::WaitEvent _wake{core::WaitEvent::Reset::manual};

  mutable std::mutex thread_mu_;  // guards _thread and retired_ (never held while joining)
  std::shared_ptr<core::NamedThread> _thread;
  std::vector<std::shared_ptr<core::NamedThread>> retired_;
  std::mutex join_mu_;  // serialises joins of the loop threads (the loop never takes it)

  std::mutex session_mu_;  // guards the first creation of the console session
  std::function<core::http::Response(const std::string&, const core::http::RequestOptions&)> session_post_;

  std::mutex rng_mu_;  // guards rng_
  std::mt19937_64 rng_{std::random_device{}()};  // the default jitter generator
  std::shared_ptr<RefresherGuard> refresher_guard_;

  std::atomic<double> _last_mint_at;    // NaN: none
  std::atomic<double> _last_mint_mono;  // NaN: none
  // Successful mints so far: what mint_now compares to tell whether its mint
  // got a 200 (two mints may read the same clock value).
  std::atomic<std::uint64_t> mints_{0};
  std::atomic<double> _knock_backoff{_KNOCK_RETRY_SEC};
  std::atomic<bool> _ticking{false};
  std::atomic<std::int64_t> _ticks{0};
  std::atomic<int> _consecutive_failures{0};
  std::atomic<double> _last_successful_op_at{0.0};
  std::atomic<std::shared_ptr<const std::string>> _last_result;
  std::atomic<double> _last_contact_at;  // NaN: none
  std::atomic<double> _fast_until_mono{0.0};
  std::atomic<bool> _tick_ok{false};
  std::optional<double> _forced_at;  // under _mint_lock
  std::atomic<bool> _knock_refused{false};
  // The key store's lock folder refused (one a former account left): said once.
  core::RepeatedRefusal lock_folder_refusal_;
  // enrollment.json unusable and not to be moved aside: said once (again if the reason changes).
  mutable core::RepeatedRefusal state_refusal_;

  static std::mutex _mint_lock;
};

}  // namespace talvenor::cloud
