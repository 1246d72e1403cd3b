// Start and stop, the accept loop with its admission caps, the session list,
// the broadcast, the refresh thread, the identity workers and the drain of the
// telemetry sinks.
#include <cerrno>
#include <chrono>
#include <cmath>

#include "core/json.h"
#include "core/repeated_refusal.h"
#include "core/retry_delay.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_log.h"

namespace talvenor::logon {

namespace {

using cp_bridge_log::logger;

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, s)));
}

// Accept errors that mean the process is short of resources: wait, then try again.
bool resource_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// A thread as the hang log names it: its registered name and kernel id.
std::string hang_name(std::string_view fallback, pid_t tid) {
  return core::thread_name(tid).value_or(std::string(fallback)) + " (tid " + std::to_string(tid) + ")";
}

// Every live registered thread of a worker pool, named as above.
std::string pool_hang_names(const std::string& thread_name) {
  std::string out;
  for (const core::ThreadInfo& t : core::registered_threads()) {
    if (t.name != thread_name) continue;
    if (!out.empty()) out += ", ";
    out += hang_name(t.name, t.tid);
  }
  return out.empty() ? thread_name : out;
}

// The Windows number of an accept error, else the errno.
int accept_error_code(int err) {
  const int mapped = platform::pipe::winerror_for(err);
  return mapped ? mapped : err;
}

}  // namespace

CpBridgeServer::~CpBridgeServer() {
  bool running;
  {
    std::lock_guard lock(threads_lock_);
    running = !_threads.empty();
  }
  if (running) {
    stop();
  } else {
    stop_presence_lock();  // a lock attached to a server never started: its session sink goes too
  }
  // Request workers: nothing new starts, waiting requests are dropped.
  CpRequestWorkers* const pools[] = {&identity_workers_, &disconnect_workers_, &refresh_workers_};
  for (auto* pool : pools) pool->close();
  for (auto& sess : sessions()) sess->close(CLOSE_SERVER_STOPPING);
  const auto deadline = std::chrono::steady_clock::now() + seconds(THREAD_JOIN_BOUND_SEC);
  // The presence lock can outlive the server in its attempt threads: the
  // attempt in flight is cancelled and waited for within the bound, and the
  // handle its callbacks come through is closed, waiting for calls under way.
  if (const auto lock = attached_presence_lock(); lock && !lock->cancel_attempts(deadline)) {
    logger().warning("cp_pipe: a presence lock attempt is still running while the server goes away");
  }
  if (!presence_handle_->close(deadline)) {
    // Waited for without a bound after all: such a call runs in this server.
    logger().error("cp_pipe: a presence lock call into the server is still running as the server goes away");
    presence_handle_->close(std::chrono::steady_clock::time_point::max());
  }
  const auto join_bounded = [&](core::NamedThread& t) {
    if (t.join_for(std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now()))) {
      return;
    }
    // Joined without a bound after all: a thread left behind would use this server.
    logger().error("cp_pipe: thread %s still running while the server goes away", hang_name(t.name(), t.tid()));
    t.join();
  };
  _cancel_flag.store(true);  // a connect in flight gives up at its next poll
  for (auto* pool : pools) {
    if (pool->join_until(deadline)) continue;
    // Joined without a bound after all: a worker left behind would use this server.
    logger().error("cp_pipe: a %s worker still running while the server goes away: %s", pool->thread_name(),
                   pool_hang_names(pool->thread_name()));
    pool->join();
  }
  std::vector<core::NamedThread> request_workers;
  {
    std::lock_guard lock(workers_mu_);
    request_workers = std::move(workers_);
  }
  for (auto& t : request_workers) join_bounded(t);
  std::vector<core::NamedThread> session_threads;
  {
    std::lock_guard lock(session_threads_lock_);
    session_threads = std::move(session_threads_);
  }
  for (auto& t : session_threads) join_bounded(t);
  std::vector<core::NamedThread> rest;
  {
    std::lock_guard lock(threads_lock_);
    rest = std::move(lingering_);
    for (auto& t : _threads) rest.push_back(std::move(t));
    _threads.clear();
  }
  for (auto& t : rest) join_bounded(t);
}

bool CpBridgeServer::backoff(double secs) { return stop_signal_.wait_for(seconds(secs)); }

// ---- start and stop ---------------------------------------------------------------------

bool CpBridgeServer::start() {
  if (!roster_->config()->enabled) {
    logger().info("cp_pipe: badge hints disabled by policy \u2014 not starting");
    return false;
  }
  {
    std::lock_guard lock(threads_lock_);
    if (!_threads.empty()) {
      logger().warning("cp_pipe: already serving %s - start ignored", pipe_name_);
      return false;
    }
    // A thread a timed-out stop left behind would wake up serving beside the new
    // ones: ended ones are joined now, one still running refuses the start.
    std::erase_if(lingering_, [](core::NamedThread& t) {
      if (t.is_alive()) return false;
      t.join();
      return true;
    });
    if (!lingering_.empty()) {
      logger().error("cp_pipe: thread %s of the last run is still running - not starting", lingering_.front().name());
      return false;
    }
    stopping_.store(false);
    stop_signal_.reset();
    stop_wake_.reset();
    // Alive from here: the thread's own end clears it, so a view taken before the
    // thread first runs does not see a server that already stopped.
    accept_alive_.store(true);
    try {
      _threads.push_back(start_thread_("CpBridgeAccept", [this] { _accept_loop(); }));
    } catch (...) {
      accept_alive_.store(false);
      throw;
    }
    _threads.push_back(start_thread_("CpBridgeRefresh", [this] { _refresh_loop(); }));
  }
  if (_name_warmer && _name_warmer->start) {
    try {
      _name_warmer->start();
    } catch (...) {
      logger().exception("cp_pipe: badge-name warmer failed to start");
    }
  }
  if (_usb_watcher && _usb_watcher->start) {
    try {
      _usb_watcher->start();
    } catch (...) {
      logger().exception("cp_pipe: USB badge watcher failed to start");
    }
  }
  logger().info("cp_pipe: serving %s", pipe_name_);
  return true;
}

void CpBridgeServer::stop(double timeout) {
  stopping_.store(true);
  _cancel_flag.store(true);
  stop_signal_.request_stop();
  stop_wake_.set();
  if (_name_warmer && _name_warmer->stop) {
    try {
      _name_warmer->stop();
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: badge-name warmer stop failed");
    }
  }
  if (_usb_watcher && _usb_watcher->stop) {
    try {
      _usb_watcher->stop();
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: USB badge watcher stop failed");
    }
  }
  for (const auto& sess : sessions()) sess->close(CLOSE_SERVER_STOPPING);

  std::vector<core::NamedThread> threads;
  {
    std::lock_guard lock(threads_lock_);
    threads = std::move(_threads);
    _threads.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + seconds(std::isfinite(timeout) ? timeout : 0.0);
  for (auto& t : threads) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    if (!t.join_for(left)) {
      std::lock_guard lock(threads_lock_);
      lingering_.push_back(std::move(t));  // left running; the destructor joins it
    }
  }

  // The sessions and request workers end before the drain: their last records
  // (a session's close, a request's outcome) would otherwise come after it.
  reap_session_threads(deadline);
  join_threads_until(workers_mu_, workers_, deadline);
  for (auto* pool : {&identity_workers_, &disconnect_workers_, &refresh_workers_}) pool->join_until(deadline);

  stop_presence_lock();
  _drain_sinks();
  logger().info("cp_pipe: stopped");
}

void CpBridgeServer::_drain_sinks(double timeout) {
  std::function<void(double)> durable;
  std::function<void(double)> live;
  {
    std::lock_guard lock(sinks_lock_);
    durable = event_sink_.durable_stop;
    live = live_sink_.flush;
  }
  const std::pair<const char*, std::function<void(double)>> sinks[] = {
      {"durable ceremony rows", durable},
      {"live frames", live},
      {"call records", [this](double t) { _incidents.flush(t); }},
  };
  for (const auto& [label, drain] : sinks) {
    if (!drain) continue;
    try {
      drain(timeout);
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: %s not drained", label);
    }
  }
}

bool CpBridgeServer::accept_thread_alive() const { return accept_alive_.load(); }

// ---- accept loop ----------------------------------------------------------------------

void CpBridgeServer::_accept_loop() {
  struct Alive {
    std::atomic<bool>& flag;
    ~Alive() { flag.store(false); }
  } alive{accept_alive_};

  platform::pipe::AccessRule rule;
  try {
    rule = platform::pipe::parse_sddl(_sddl);
  } catch (const platform::OsError&) {
    logger().exception("cp_pipe: could not build pipe security descriptor");
    return;
  }

  std::unique_ptr<platform::pipe::Listener> listener;
  // A pipe folder or locks folder the bind refuses (one a former account of
  // the service left): said once, tried again after the held name's pause.
  core::RepeatedRefusal folder_refusal;
  while (!stopping_.load()) {
    // One failing pass never ends the loop: nothing would start it again
    // until the settings change, and no provider could connect meanwhile.
    try {
      reap_session_threads(std::nullopt);
      int flags = 0;
      if (hooks_.squat_flags) {
        try {
          flags = hooks_.squat_flags();
        } catch (...) {
          flags = 0;
        }
      }
      if (!listener) {
        try {
          listener = platform::pipe::Listener::bind(platform::pipe::socket_path(pipe_name_), rule, has_session_);
          if (const int refused = folder_refusal.cleared()) {
            logger().info("cp_pipe: %s bound after %d refused tries", pipe_name_, refused);
          }
        } catch (const platform::pipe::FolderRefused& e) {
          // No process holds the name, so the squatter guard is not asked; a
          // person puts the folder right, and the pipe binds within a minute.
          if (folder_refusal.refused(e.what())) {
            logger().error("cp_pipe: %s cannot be created: %s; binding again once the folder is put right",
                           pipe_name_, e.what());
          }
          backoff(std::chrono::duration<double>(core::bind_retry_delay(folder_refusal.count())).count());
          continue;
        } catch (const platform::pipe::PipeError& e) {
          const int code = e.pipe_winerror();
          if (hooks_.squat_failed && hooks_.squat_failed(code, flags)) {
            backoff(SQUATTER_BACKOFF_SEC);
            continue;
          }
          if (flags != 0 && code == platform::pipe::ERROR_ACCESS_DENIED) continue;
          logger().error("cp_pipe: CreateNamedPipe failed err=%d", code);
          backoff(CREATE_BACKOFF_SEC);
          continue;
        }
      }
      std::unique_ptr<platform::pipe::Connection> connection;
      switch (_wait_for_client(*listener, connection)) {
        case WaitResult::Connected:
          admit(std::move(connection));
          break;
        case WaitResult::NoClient:
          break;
        case WaitResult::Backoff:
          backoff(CREATE_BACKOFF_SEC);
          break;
        case WaitResult::Broken:
          listener.reset();
          break;
      }
    } catch (...) {
      logger().exception("cp_pipe: accept loop pass failed");
      backoff(CREATE_BACKOFF_SEC);
    }
  }
}

CpBridgeServer::WaitResult CpBridgeServer::_wait_for_client(platform::pipe::Listener& listener,
                                                            std::unique_ptr<platform::pipe::Connection>& out) {
  using Status = platform::pipe::Listener::AcceptStatus;
  const auto take = [&](platform::pipe::Listener::Accepted a) -> std::optional<WaitResult> {
    switch (a.status) {
      case Status::Connected:
        out = std::move(a.connection);
        return WaitResult::Connected;
      case Status::Refused:
        logger().debug("cp_pipe: refused a client (pid %d, uid %d): access denied", a.peer.pid, a.peer.uid);
        return WaitResult::NoClient;
      case Status::Pending:
        return std::nullopt;
      case Status::Failed:
        break;
    }
    if (resource_shortage(a.error_number)) return WaitResult::Backoff;
    logger().error("cp_pipe: ConnectNamedPipe failed err=%d", accept_error_code(a.error_number));
    // A connection that died before it was taken leaves the listener whole.
    if (a.error_number == ECONNABORTED || a.error_number == EPROTO) return WaitResult::NoClient;
    return WaitResult::Broken;
  };

  // A client already queued counts as connected.
  if (auto r = take(listener.accept_one())) return *r;
  while (!stopping_.load()) {
    int err = 0;
    switch (listener.wait(std::chrono::milliseconds(ACCEPT_WAIT_SLICE_MS), stop_wake_.fd(), &err)) {
      case platform::pipe::Listener::Readiness::Woken:
      case platform::pipe::Listener::Readiness::TimedOut:
        continue;
      case platform::pipe::Listener::Readiness::Failed:
        logger().error("cp_pipe: ConnectNamedPipe failed err=%d", accept_error_code(err));
        return WaitResult::Broken;
      case platform::pipe::Listener::Readiness::Ready:
        break;
    }
    if (auto r = take(listener.accept_one())) return *r;
  }
  return WaitResult::NoClient;
}

void CpBridgeServer::admit(std::unique_ptr<platform::pipe::Connection> connection) {
  SessionPtr victim;
  std::size_t pending = 0;
  bool refuse = false;
  {
    std::lock_guard lock(_sessions_lock);
    for (const auto& s : _sessions) {
      if (s->handshaken()) continue;
      ++pending;
      if (!victim || s->_opened_mono() < victim->_opened_mono()) victim = s;
    }
    if (pending < MAX_UNHANDSHAKEN_SESSIONS) {
      victim.reset();
      refuse = _sessions.size() >= MAX_SESSIONS;
    }
  }
  if (refuse) {
    logger().warning("cp_pipe: %d sessions already open - refusing this connection", MAX_SESSIONS);
    connection->disconnect();
    backoff(SESSION_REFUSE_BACKOFF_SEC);
    return;
  }
  if (victim) {
    logger().warning("cp_pipe: %d connections have not said HELLO - closing %s to admit a new one", pending,
                     victim->tag);
    victim->close(CLOSE_MADE_ROOM);
  }
  const std::uint64_t n = session_no_.fetch_add(1) + 1;
  const std::string tag = "conn#" + std::to_string(n);
  logger().info("cp_pipe[%s]: credential provider connected", tag);
  _serve_session(std::make_shared<Session>(std::move(connection), *this, tag), "CpBridgeSess" + std::to_string(n));
}

void CpBridgeServer::_serve_session(const SessionPtr& session, const std::string& thread_name) {
  reap_session_threads(std::nullopt);
  _add_session(session);
  try {
    auto thread = start_thread_(thread_name, [session] { session->serve(); });
    std::lock_guard lock(session_threads_lock_);
    session_threads_.push_back(std::move(thread));
  } catch (...) {
    session->abandon();  // never served: out of the list, handle closed
    throw;
  }
}

void CpBridgeServer::reap_session_threads(std::optional<std::chrono::steady_clock::time_point> until) {
  join_threads_until(session_threads_lock_, session_threads_, until);
}

void CpBridgeServer::join_threads_until(std::mutex& mu, std::vector<core::NamedThread>& threads,
                                        std::optional<std::chrono::steady_clock::time_point> until) {
  std::vector<core::NamedThread> taken;
  {
    std::lock_guard lock(mu);
    taken = std::move(threads);
    threads.clear();
  }
  // Joined with the lock released: a thread that ends may be waiting for it.
  std::vector<core::NamedThread> running;
  for (auto& t : taken) {
    const auto left = until ? std::max(std::chrono::steady_clock::duration::zero(),
                                       *until - std::chrono::steady_clock::now())
                            : std::chrono::steady_clock::duration::zero();
    if (!t.join_for(left)) running.push_back(std::move(t));
  }
  std::lock_guard lock(mu);
  for (auto& t : running) threads.push_back(std::move(t));
}

// ---- session list and broadcast --------------------------------------------------------

void CpBridgeServer::_add_session(const SessionPtr& session) {
  std::lock_guard lock(_sessions_lock);
  _sessions.push_back(session);
}

void CpBridgeServer::_drop_session(const SessionPtr& session) {
  {
    std::lock_guard lock(_sessions_lock);
    const auto it = std::find(_sessions.begin(), _sessions.end(), session);
    if (it != _sessions.end()) _sessions.erase(it);
  }
  try {
    _forget_session_screen(session ? Json(session->tag) : Json(nullptr));
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: screen not marked closed");
  }
}

void CpBridgeServer::_forget_session_screen(const Json& tag) {
  if (tag.is_null()) return;
  std::lock_guard lock(_state_lock);
  const auto it = std::find_if(_screen_log_prev.begin(), _screen_log_prev.end(),
                               [&](const auto& entry) { return entry.first == tag; });
  if (it != _screen_log_prev.end()) _screen_log_prev.erase(it);
  if (!_screen.is_object()) return;
  const Json* owner = core::json::member(_screen, "session");
  const Json* closed = core::json::member(_screen, "session_closed");
  if (!owner || *owner != tag || (closed && closed->is_boolean() && closed->get<bool>())) return;
  Json copy = _screen;
  copy["session_closed"] = true;
  _screen = std::move(copy);
}

std::vector<SessionPtr> CpBridgeServer::sessions() const {
  std::lock_guard lock(_sessions_lock);
  return _sessions;
}

void CpBridgeServer::_broadcast(std::uint16_t msg_type, const Json& payload) {
  for (const auto& sess : sessions()) {
    sess->send_greeted(msg_type, payload);
  }
}

// ---- refresh thread ---------------------------------------------------------------------

void CpBridgeServer::_refresh_loop() {
  const double interval =
      std::isfinite(_refresh_interval) && _refresh_interval > 0.0 ? _refresh_interval : REFRESH_INTERVAL_SEC;
  while (!stopping_.load()) {
    // Each step isolates its own failures; the guard only keeps the thread alive.
    try {
      _refresh_once();
      _probe_piv_identity();
      _tick_presence_lock();
    } catch (...) {
      logger().exception("cp_pipe: refresh pass failed");
    }
    if (backoff(interval)) break;
  }
}

// ---- requests of the connect service -------------------------------------------------------

bool CpBridgeServer::handles(std::uint16_t msg_type) const {
  switch (msg_type) {
    case MSG_CONNECT_BADGE:
    case MSG_DISCONNECT_BADGE:
    case MSG_REFRESH_CARD:
    case MSG_BADGE_IDENTITY:
    case MSG_CANCEL_CONNECT:
      return true;
    default:
      return false;
  }
}

// Badge identity reports may wait seconds for account look-ups: they run on
// the server's identity workers; beyond those a report is dropped (the
// provider expects no answer).
void CpBridgeServer::request_badge_identity(const SessionPtr& session, const Json& obj) {
  const auto taken = identity_workers_.submit([this, session, obj] {
    try {
      note_badge_identity(session, obj);
    } catch (...) {
      logger().exception("cp_pipe[%s]: BADGE_IDENTITY failed", session ? session->tag : std::string());
    }
  });
  const std::string tag = session ? session->tag : std::string();
  switch (taken) {
    case CpRequestWorkers::Taken::Started:
    case CpRequestWorkers::Taken::Queued:
    case CpRequestWorkers::Taken::Closed:
      return;
    case CpRequestWorkers::Taken::Full:
      logger().warning("cp_pipe[%s]: BADGE_IDENTITY dropped - %d already waiting", tag, IDENTITY_QUEUE_MAX);
      return;
    case CpRequestWorkers::Taken::NoThread:
      logger().warning("cp_pipe[%s]: BADGE_IDENTITY not recorded - no worker", tag);
      return;
  }
}

}  // namespace talvenor::logon
