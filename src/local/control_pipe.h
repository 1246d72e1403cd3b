// The local control pipe, server side: the administrative channel between the
// service and its own settings and enrollment windows.
//
// One message carries one JSON text (UTF-8, no framing of its own); each
// request object gets exactly one reply object with `ok`. On Linux the pipe is
// an AF_UNIX SOCK_SEQPACKET socket in the pipe folder with a 262144-byte
// message limit, open to root and the service's own uid only (file mode 0600
// and SO_PEERCRED at accept).
//
// Threads: the server owns "control_pipe_accept" and one "control_pipe_client"
// per session (at most MAX_CLIENTS). `stop` only asks them to end; the
// destructor stops, shuts down every live session's socket so a waiting read
// returns, and joins every thread.
//
// Files by concern: control_pipe.cpp (endpoint, accept loop),
// control_pipe_session.cpp (sessions, message codec), control_pipe_dispatch.cpp
// (command table, state snapshot), control_pipe_commands.cpp (probe, topology,
// release, job and enrollment commands), control_pipe_settings.cpp (settings,
// override and knob commands).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/threads.h"
#include "local/local_jobs.h"
#include "logon/pipe/cp_local_knobs.h"
#include "settings/registry_settings.h"

namespace talvenor::platform::pipe {
class Connection;
class Listener;
class WakeEvent;
}  // namespace talvenor::platform::pipe

namespace talvenor::local::control_pipe {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.control_pipe";
inline constexpr std::string_view PIPE_NAME = "\\\\.\\pipe\\TalvenorDurerControl";
inline constexpr std::string_view PIPE_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// Bytes: the largest message either way.
inline constexpr std::size_t MAX_MESSAGE = 262144;
// Kept for the record: a Windows pipe's default time-out; sessions have none.
inline constexpr double CLIENT_IDLE_TIMEOUT_SEC = 120.0;
inline constexpr std::size_t MAX_CLIENTS = 4;
inline constexpr double ENROLLMENT_CHECK_MAX_WAIT_SEC = 15.0;
inline constexpr int ENROLLMENT_FAST_MAX_SEC = 120;

inline constexpr std::string_view ACCEPT_THREAD_NAME = "control_pipe_accept";
inline constexpr std::string_view CLIENT_THREAD_NAME = "control_pipe_client";
inline constexpr std::string_view UNIDENTIFIED = "(unidentified)";
inline constexpr std::string_view FIRST_INSTANCE_LABEL = "control";

// Pauses of the accept loop after a failed cycle, in seconds. A folder the
// bind refuses is tried again after core::bind_retry_delay instead.
inline constexpr double ACCEPT_FAILURE_PAUSE_SEC = 1.0;
inline constexpr double SQUATTED_PAUSE_SEC = 5.0;
// How long start() waits for the accept thread's first try at the name, so
// that its caller can say whether the pipe is bound.
inline constexpr std::chrono::seconds FIRST_TRY_WAIT{6};

// The identifier of this run of the process: a version 4 UUID without
// hyphens (32 lowercase hex digits), drawn once.
const std::string& BOOT_ID();

// What the enrollment commands use of the running enrollment service.
struct EnrollmentAccess {
  std::function<Json()> status;
  std::function<Json(double wait)> check_now;
  std::function<Json(double seconds)> request_fast;
};

// A job factory's answer: title, work function, parameters.
struct JobSpec {
  std::string title;
  local_jobs::JobFunction work;
  Json params = Json::object();
};
// Given the start_job request and the caller. std::invalid_argument carries
// a refusal meant for the user.
using JobFactory = std::function<JobSpec(const Json& request, const std::string& caller)>;
using JobFactories = std::map<std::string, JobFactory, std::less<>>;

// kind, channel, hw_version as the request gave them; `url` only for a custom
// channel address. May throw update::CatalogError / NothingPublished.
using ReleaseLister = std::function<Json(const Json& kind, const Json& channel, const Json& hw_version,
                                         const std::optional<std::string>& url)>;

// The first-instance guard of a pipe server: the extra flags for the next
// bind, and whether a failed bind (Windows code, flags used) means another
// process holds the name. Built with the pipe name, a label and a callable
// answering how many instances this server holds.
struct FirstInstanceGuard {
  std::function<int()> flags;
  std::function<bool(int err, int flags)> failed;
};
using FirstInstanceFactory = std::function<FirstInstanceGuard(const std::string& pipe_name, const std::string& label,
                                                              std::function<int()> own_instances)>;

// The settings layers and knobs the snapshot and the settings commands reach.
// An empty member is the real module.
struct SettingsSources {
  std::function<Json()> qdm;        // settings_cache::get_qdm_settings, null when none
  std::function<Json()> effective;  // settings_cache::get_effective_settings, null when none
  std::function<Json()> overrides_state;
  std::function<Json(const Json& document, const std::string& who)> set_overrides;
  std::function<Json()> registry_state;
  std::function<settings::registry_settings::WriteResult(const Json& document, const std::string& who)> write_local;
  std::function<Json(const Json& document, std::string_view source)> clean_document;
  std::function<Json()> knobs_read;
  std::function<logon::cp_local_knobs::WriteResult(const Json& values, const std::string& who)> knobs_write;
};

// The caller text of a connection: "<computer>\<user>" or "(unidentified)".
using CallerLookup = std::function<std::string(const platform::pipe::Connection& connection)>;

// The construction parameters, in the order of the server's fields.
struct Options {
  std::string durer_version;
  std::function<void(const std::string& reason)> reapply;
  std::function<Json()> bridge_snapshot;
  std::function<Json()> topology;
  std::function<Json()> system_info;
  std::shared_ptr<local_jobs::JobRunner> jobs;
  JobFactories job_factories;
  // Empty: "list_releases" is not in the table.
  ReleaseLister release_lister;
  // The running enrollment service, or none while it has not started.
  std::function<std::optional<EnrollmentAccess>()> enrollment;
  std::string pipe_name = std::string(PIPE_NAME);
  std::string sddl = std::string(PIPE_SDDL);

  // Hooks beyond the field table. Empty: the pairing listing is missing (an
  // empty list), the first-instance guard is missing (flags 0, never
  // squatted), the real settings modules, the machine's account names.
  std::function<Json()> pairings;
  FirstInstanceFactory first_instance;
  SettingsSources settings;
  CallerLookup caller_of;
  // Wall clock of `_started_at` and `now`; pauses wait on the monotonic clock
  // of `clock` and are cut short by stop. Null: the system clock.
  const core::Clock* clock = nullptr;
};

// ---- the message codec (pure; also the fuzz target's entry) ----

// A request message decoded as strict UTF-8 JSON, or the unreadable-request
// reason.
std::variant<Json, std::string> decode_request(std::string_view bytes);
// The reply's bytes: json.dumps' default form, replaced by the could-not-encode
// or too-large reply when it cannot be written or exceeds MAX_MESSAGE.
std::string encode_reply(const Json& payload);
// Python's repr of a JSON value ('PING', None, 5, True, ['a'], {'k': 1}).
std::string printed(const Json& value);
// The reply to a message longer than MAX_MESSAGE.
Json too_long_reply();

// The snapshot's shaping of a settings document: the document with its
// bridge_settings as the bridge stores them, and the refusals (each after
// "bridge_settings."). Never changes its input.
std::pair<Json, std::vector<std::string>> _as_the_bridge_stores(const Json& payload);
// A copy with the MQTT secrets masked: jwt_token and ca_cert_pem as
// "(configured)" when set, password left out.
Json _redact(const Json& payload);

// One connected session's socket and the lock that keeps its close and a
// shutdown from another thread apart (a closed descriptor is never touched).
class Channel {
 public:
  explicit Channel(std::unique_ptr<platform::pipe::Connection> connection);
  ~Channel();
  platform::pipe::Connection& connection() { return *connection_; }
  // Wakes a read waiting on the session thread; the descriptor stays open.
  void shutdown() noexcept;
  // Disconnects and closes; idempotent, never fails.
  void close() noexcept;

 private:
  std::mutex mu_;  // guards the descriptor's shutdown against its close
  std::unique_ptr<platform::pipe::Connection> connection_;
};

class ControlPipeServer {
 public:
  explicit ControlPipeServer(Options options = {});
  // stop(), shut down every live session, join every thread (2 s budget;
  // a thread still inside a handler is then waited for).
  ~ControlPipeServer();
  ControlPipeServer(const ControlPipeServer&) = delete;
  ControlPipeServer& operator=(const ControlPipeServer&) = delete;

  // True when the accept thread runs (now or before), once it has tried to
  // bind (or FIRST_TRY_WAIT has passed); a pipe folder it must refuse is
  // waited for there (waiting_for). False, with a warning, when the folder
  // cannot be made at all. A thread that cannot start throws.
  bool start();
  // Clears the running flag and wakes the accept thread; joins nothing.
  void stop();
  bool is_healthy() const;
  // The listener is bound: clients can connect.
  bool is_bound() const { return bound_.load(); }
  // What the accept thread waits for before it can serve: a pipe or locks
  // folder it must refuse (put right by hand), or the name while another
  // process serves it. None once bound, and before the first try.
  std::optional<std::string> waiting_for() const;

  // One decoded request to one reply object. Never throws.
  Json handle_request(const Json& request, const std::string& caller = "(unknown)");
  // The state snapshot; throws when a source it calls fatal fails.
  Json _state();

  // Sessions counted in now.
  std::size_t clients() const { return _clients.load(); }
  const std::string& pipe_name() const { return opt_.pipe_name; }
  double started_at() const { return _started_at; }

  // ---- the readers and handlers (public for their tests) ----
  Json _system_now();
  Json _topology_now();
  Json _jobs_state();
  Json _list_releases(const Json& request);
  Json _start_job(const Json& request, const std::string& caller);
  Json _job_status(const Json& request);
  Json _enrollment_command(const std::string& command, const Json& request, const std::string& caller);
  Json _cp_plan(const Json& effective);
  Json _local_knobs();
  Json _bridges();
  Json _set_overrides(const Json& request, const std::string& caller);
  Json _set_machine_settings(const Json& request, const std::string& caller);
  Json _set_local_knobs(const Json& request, const std::string& caller);
  Json _pairings();

 private:
  struct Session {
    std::shared_ptr<Channel> channel;
    core::NamedThread thread;
  };

  void _accept_loop();
  // The accept thread's try at the name: what it waits for, none when bound
  // (or failed otherwise); wakes a start() waiting for the first try.
  void tried(std::optional<std::string> waiting);
  void _serve_client(const std::shared_ptr<Channel>& channel);
  std::string _caller(const platform::pipe::Connection& connection);
  static bool _reply(platform::pipe::Connection& connection, const Json& payload);
  static void _close(Channel& channel);
  void start_session(std::shared_ptr<Channel> channel);
  void give_back_client();
  void reap_sessions();
  bool pause(double seconds);

  // Settings sources with the real modules behind empty members.
  Json qdm_settings();
  Json effective_settings();
  Json overrides_state();
  Json registry_state();
  Json knobs_read();
  Json with_snapshot(Json reply);

  Options opt_;
  const core::Clock& clock_;
  const double _started_at;
  std::atomic<bool> _running{false};
  std::atomic<bool> bound_{false};
  mutable std::mutex state_mu_;  // guards waiting_for_ and tried_
  std::condition_variable tried_cv_;
  bool tried_ = false;  // the accept thread of this start has tried to bind
  std::optional<std::string> waiting_for_;
  std::atomic<std::size_t> _clients{0};
  mutable std::mutex _clients_lock;  // guards every read-and-change of _clients
  std::mutex start_stop_lock_;  // serialises start, stop and the destructor's stop
  std::unique_ptr<platform::pipe::WakeEvent> wake_;
  core::StopSignal pause_signal_;
  mutable std::mutex threads_lock_;  // guards accept_thread_ and sessions_; never held across a join
  core::NamedThread accept_thread_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

// The request's member `key`, or null when absent (the command handlers' reader).
const Json& member_or_null(const Json& request, const char* key);

}  // namespace talvenor::local::control_pipe
