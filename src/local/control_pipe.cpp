// The control pipe's endpoint: construction, start and stop, and the accept
// loop that binds the listener once, waits for clients on it and a stop
// eventfd, and hands each admitted client to a session thread.
#include "local/control_pipe.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/logging.h"
#include "core/repeated_refusal.h"
#include "core/retry_delay.h"
#include "platform/named_mutex.h"
#include "platform/pipe.h"

namespace talvenor::local::control_pipe {

namespace pp = talvenor::platform::pipe;

namespace {

core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger(LOGGER_NAME);
  return log;
}

constexpr auto JOIN_BUDGET = std::chrono::seconds(2);

std::string without_hyphens(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

}  // namespace

const std::string& BOOT_ID() {
  static const std::string id = without_hyphens(core::uuid4());
  return id;
}

Channel::Channel(std::unique_ptr<pp::Connection> connection) : connection_(std::move(connection)) {}

Channel::~Channel() { close(); }

void Channel::shutdown() noexcept {
  std::lock_guard lock(mu_);
  if (connection_) connection_->shutdown();
}

void Channel::close() noexcept {
  std::lock_guard lock(mu_);
  if (connection_) connection_->disconnect();
}

ControlPipeServer::ControlPipeServer(Options options)
    : opt_(std::move(options)),
      clock_(opt_.clock ? *opt_.clock : core::system_clock()),
      _started_at(clock_.time()),
      pause_signal_(clock_) {}

ControlPipeServer::~ControlPipeServer() {
  stop();
  const auto deadline = std::chrono::steady_clock::now() + JOIN_BUDGET;
  auto join = [&](core::NamedThread& thread) {
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                    std::chrono::steady_clock::duration::zero());
    if (!thread.join_for(left)) {
      // Still inside a handler: it uses this server, so it is waited for.
      logger().warning("control pipe: %s still running at shutdown; waiting for it", thread.name());
      thread.join();
    }
  };
  // The accept thread first: it is the only one that adds sessions.
  core::NamedThread accept;
  {
    std::lock_guard lock(threads_lock_);
    accept = std::move(accept_thread_);
  }
  join(accept);
  std::vector<std::unique_ptr<Session>> sessions;
  {
    std::lock_guard lock(threads_lock_);
    sessions = std::move(sessions_);
  }
  for (auto& s : sessions) s->channel->shutdown();
  for (auto& s : sessions) join(s->thread);
}

namespace {

// Who the rule lets connect, as the pipe layer admits them: root for SYSTEM and the
// administrators, this process's own account for SYSTEM too, and signed-in users.
std::string admitted_text(const pp::AccessRule& rule) {
  std::vector<std::string> who;
  if (rule.system || rule.admins) who.emplace_back("root");
  const uid_t own = ::geteuid();
  if (rule.system && own != 0) {
    std::string account = "uid " + std::to_string(own);
    if (const passwd* pw = ::getpwuid(own); pw != nullptr && pw->pw_name != nullptr) {
      account = std::string(pw->pw_name) + " (" + account + ")";
    }
    who.push_back(account);
  }
  if (rule.interactive) who.emplace_back("users signed in");
  if (who.empty()) return "nobody";
  std::string text = who[0];
  for (std::size_t i = 1; i < who.size(); ++i) text += (i + 1 == who.size() ? " and " : ", ") + who[i];
  return text + " only";
}

}  // namespace

bool ControlPipeServer::start() {
  std::unique_lock serial(start_stop_lock_);
  if (_running.load()) return true;
  try {
    platform::ensure_private_dir(pp::socket_path(opt_.pipe_name).parent_path(), 0755);
  } catch (const platform::FolderRefusedError&) {
    // One a former account of the service left: the accept loop says it and
    // binds once it is put right, as the reader and logon pipes do.
  } catch (const std::exception& e) {
    logger().warning("control pipe unavailable (%s); the local settings window will not be able to reach this agent",
                     e.what());
    return false;
  }
  try {
    if (!wake_) wake_ = std::make_unique<pp::WakeEvent>();
  } catch (const std::exception& e) {
    logger().warning("control pipe unavailable (%s); the local settings window will not be able to reach this agent",
                     e.what());
    return false;
  }
  // An accept thread of an earlier run has been told to stop: let it end
  // (it never takes start_stop_lock_), so two loops never share the name.
  core::NamedThread old;
  {
    std::lock_guard lock(threads_lock_);
    old = std::move(accept_thread_);
  }
  old.join();
  wake_->reset();
  pause_signal_.reset();
  {
    std::lock_guard lock(state_mu_);
    tried_ = false;
    waiting_for_.reset();
  }
  _running.store(true);
  try {
    std::lock_guard lock(threads_lock_);
    accept_thread_ = core::NamedThread(std::string(ACCEPT_THREAD_NAME), [this] { _accept_loop(); });
  } catch (const std::exception& e) {
    // No thread, so not running: a later start tries again.
    _running.store(false);
    logger().warning("control pipe unavailable (its accept thread could not be started: %s)", e.what());
    return false;
  }
  // Not under start_stop_lock_: a stop meanwhile ends the wait (the loop's last word is a try).
  serial.unlock();
  std::unique_lock lock(state_mu_);
  tried_cv_.wait_for(lock, FIRST_TRY_WAIT, [this] { return tried_; });
  return true;
}

std::optional<std::string> ControlPipeServer::waiting_for() const {
  std::lock_guard lock(state_mu_);
  return waiting_for_;
}

void ControlPipeServer::tried(std::optional<std::string> waiting) {
  {
    std::lock_guard lock(state_mu_);
    tried_ = true;
    waiting_for_ = std::move(waiting);
  }
  tried_cv_.notify_all();
}

void ControlPipeServer::stop() {
  std::lock_guard serial(start_stop_lock_);
  _running.store(false);
  if (wake_) wake_->set();
  pause_signal_.request_stop();
  logger().info("control pipe stopped");
}

bool ControlPipeServer::is_healthy() const {
  std::lock_guard lock(threads_lock_);
  return accept_thread_.is_alive();
}

bool ControlPipeServer::pause(double seconds) {
  return pause_signal_.wait_for(std::chrono::duration<double>(seconds));
}

void ControlPipeServer::give_back_client() {
  std::lock_guard lock(_clients_lock);
  const std::size_t n = _clients.load();
  _clients.store(n > 0 ? n - 1 : 0);
}

void ControlPipeServer::reap_sessions() {
  std::vector<std::unique_ptr<Session>> done;
  {
    std::lock_guard lock(threads_lock_);
    auto it = std::partition(sessions_.begin(), sessions_.end(),
                             [](const std::unique_ptr<Session>& s) { return s->thread.is_alive(); });
    for (auto i = it; i != sessions_.end(); ++i) done.push_back(std::move(*i));
    sessions_.erase(it, sessions_.end());
  }
  for (auto& s : done) s->thread.join();
}

void ControlPipeServer::start_session(std::shared_ptr<Channel> channel) {
  auto session = std::make_unique<Session>();
  session->channel = channel;
  session->thread = core::NamedThread(std::string(CLIENT_THREAD_NAME), [this, channel] { _serve_client(channel); });
  std::lock_guard lock(threads_lock_);
  sessions_.push_back(std::move(session));
}

void ControlPipeServer::_accept_loop() {
  FirstInstanceGuard guard;
  if (opt_.first_instance) {
    try {
      guard = opt_.first_instance(opt_.pipe_name, std::string(FIRST_INSTANCE_LABEL),
                                  [this] { return static_cast<int>(_clients.load()); });
    } catch (...) {
      logger().log_exception(core::logging::DEBUG, "control pipe: first-instance guard unavailable");
    }
  }
  // Bound on the first cycle that can, then kept; destroying it removes the
  // name, so a stopped server answers "not running".
  std::unique_ptr<pp::Listener> listener;
  // A pipe folder or locks folder the bind refuses (one a former account of
  // the service left): said once, tried again after the held name's pause.
  core::RepeatedRefusal folder_refusal;
  while (_running.load()) {
    int flags = 0;
    try {
      if (guard.flags) flags = guard.flags();
    } catch (...) {
      flags = 0;
    }
    std::shared_ptr<Channel> held;  // the cycle's client until a session owns it
    try {
      if (!listener) {
        try {
          const pp::AccessRule rule = pp::parse_sddl(opt_.sddl);
          listener = pp::Listener::bind(pp::socket_path(opt_.pipe_name), rule, pp::has_logind_session, 16,
                                        MAX_MESSAGE);
          bound_.store(true);
          tried(std::nullopt);
          if (const int refused = folder_refusal.cleared()) {
            logger().info("control pipe %s bound after %d refused tries", opt_.pipe_name, refused);
          }
          logger().info("control pipe listening on %s (%s), boot %s", opt_.pipe_name, admitted_text(rule), BOOT_ID());
        } catch (const pp::FolderRefused& e) {
          // No process holds the name, so the squatter guard is not asked; a
          // person puts the folder right, and the pipe binds within a minute.
          if (folder_refusal.refused(e.what())) {
            logger().error("control pipe %s cannot be created: %s; binding again once the folder is put right",
                           opt_.pipe_name, e.what());
          }
          tried(std::string("the pipe folder: ") + e.what());
          pause(std::chrono::duration<double>(core::bind_retry_delay(folder_refusal.count())).count());
          continue;
        } catch (const pp::PipeError& e) {
          const int code = e.pipe_winerror();
          bool squatted = false;
          try {
            squatted = guard.failed && guard.failed(code, flags);
          } catch (...) {
            squatted = false;
          }
          if (squatted) {
            tried("the pipe name, which another process serves");
            pause(SQUATTED_PAUSE_SEC);
            continue;
          }
          if (flags != 0 && code == pp::ERROR_ACCESS_DENIED) continue;
          tried(std::nullopt);
          throw;
        }
      }
      int err = 0;
      const auto ready = listener->wait(std::chrono::milliseconds(-1), wake_->fd(), &err);
      if (!_running.load()) break;
      if (ready == pp::Listener::Readiness::Woken || ready == pp::Listener::Readiness::TimedOut) continue;
      if (ready == pp::Listener::Readiness::Failed) throw pp::PipeError(err, 0, "waiting for a control client failed");
      pp::Listener::Accepted accepted = listener->accept_one();
      if (accepted.status == pp::Listener::AcceptStatus::Failed) {
        throw pp::PipeError(accepted.error_number, 0, "accepting a control client failed");
      }
      // A refused peer was closed by the layer and is never counted.
      if (accepted.status != pp::Listener::AcceptStatus::Connected) continue;
      held = std::make_shared<Channel>(std::move(accepted.connection));
      if (!_running.load()) {
        held->close();
        break;
      }
      bool too_many = false;
      {
        std::lock_guard lock(_clients_lock);
        if (_clients.load() >= MAX_CLIENTS) {
          too_many = true;
        } else {
          _clients.store(_clients.load() + 1);
        }
      }
      if (too_many) {
        _reply(held->connection(), Json{{"ok", false}, {"error", "too many control clients are connected"}});
        _close(*held);
        continue;
      }
      reap_sessions();
      try {
        start_session(held);
      } catch (...) {
        give_back_client();
        throw;
      }
      held.reset();
    } catch (...) {
      if (_running.load()) {
        logger().log_exception(core::logging::DEBUG, "control pipe accept failed");
        pause(ACCEPT_FAILURE_PAUSE_SEC);
      }
      if (held) _close(*held);
    }
  }
  listener.reset();
  bound_.store(false);
  tried(std::nullopt);
}

}  // namespace talvenor::local::control_pipe
