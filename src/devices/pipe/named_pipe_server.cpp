// Reader-event pipe server: accept loop, client handlers, broadcasts,
// keepalives and the stop.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <string>
#include <thread>

#include "core/version.h"
#include "devices/pipe/named_pipe.h"
#include "machine/computer_info.h"

namespace talvenor::devices::named_pipe {

namespace pipe = platform::pipe;
using namespace std::chrono_literals;

namespace {

// Pipe-ids: one per instance, never reused within the process.
std::atomic<std::uint64_t> g_pipe_ids{0};

constexpr auto kHandlerJoinBudget = 2s;

std::atomic<bool> g_service_run{false};


// A write that failed because the client had closed its end already.
bool client_left(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const pipe::PipeError& x) {
    const int n = x.error_number();
    return n == EPIPE || n == ECONNRESET || n == ENOTCONN || n == ESHUTDOWN;
  } catch (...) {
    return false;
  }
}

// A write that failed because the client closed its end (peer_gone).
bool gone(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const pipe::PipeError& x) {
    return peer_gone(x.error_number());
  } catch (...) {
    return false;
  }
}

std::string account_text(const ClientAdmission::Account& account) {
  return account ? "uid " + std::to_string(*account) : std::string("other accounts");
}

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void set_service_run(bool on) noexcept { g_service_run = on; }
bool service_run() noexcept { return g_service_run.load(); }

Server::Server(bool send_keepalives) : Server(Options{.send_keepalives = send_keepalives}) {}

Server::Server(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &core::system_clock()),
      keepalive_stop_(*clock_),
      bind_stop_(*clock_),
      tally_(*clock_),
      door_(*clock_, door_pause(options_.admission_rate)),
      admission_({.max_clients = options_.max_clients,
                  .per_account = options_.max_clients_per_account,
                  .unreserved = options_.max_clients_unreserved,
                  .rate = options_.admission_rate,
                  .rate_exempt = options_.rate_exempt},
                 options_.reserved_user, "pipe_console_user", *clock_) {
  path_ = options_.path.empty() ? pipe::socket_path(PIPE_NAME) : options_.path;
  if (!options_.machine_info) options_.machine_info = [] { return machine::get_machine_info(); };
  if (options_.version.empty()) options_.version = std::string(core::APP_VERSION);
  if (!options_.print) options_.print = print_line;
  if (!options_.has_session) options_.has_session = pipe::has_logind_session;
  client_lines_ = options_.client_lines.value_or(!service_run());
}

Server::~Server() {
  {
    // A write in progress fails now, so each handler ends at once rather than
    // after its write bound. Under the lock its handler closes the connection
    // under, so never a descriptor closed meanwhile.
    std::lock_guard lock(mu_);
    running_ = false;
    for (const PipePtr& instance : opened_pipes_) {
      instance->outbox.close();
      instance->connection->shutdown();
    }
  }
  wake_.set();
  keepalive_stop_.request_stop();
  bind_stop_.request_stop();
  keepalive_.join();
  std::lock_guard lock(handlers_mu_);
  for (auto& h : handlers_) h.join();
}

std::int64_t Server::now_seconds() const { return static_cast<std::int64_t>(std::floor(clock_->time())); }

std::size_t Server::connected_clients() const {
  std::lock_guard lock(mu_);
  return opened_pipes_.size();
}

std::optional<Json> Server::last_state_message() const {
  std::lock_guard lock(mu_);
  return last_state_message_;
}

std::optional<std::string> Server::waiting_for() const {
  std::lock_guard lock(mu_);
  return waiting_for_;
}

std::optional<double> Server::time_started() const {
  std::lock_guard lock(mu_);
  return time_started_;
}

void Server::run() { start_server(); }

std::uint64_t Server::create_named_pipe() {
  print_client("[PIPE] Creating new named pipe instance...");
  const std::uint64_t id = ++g_pipe_ids;
  print_client("[PIPE] OK Named pipe instance created: " + std::to_string(id));
  return id;
}

std::unique_ptr<pipe::Listener> Server::bind_listener() {
  const auto bind = [this] {
    if (options_.bind) return options_.bind();
    return pipe::Listener::bind(path_, pipe::parse_sddl(PIPE_SDDL), options_.has_session, LISTEN_BACKLOG,
                                MESSAGE_LIMIT_BYTES);
  };
  // Another program may serve the name (the other host, a `debug` run beside
  // the service): waited for, as a held port is, never a dead thread.
  HeldNameWait wait;
  wait.wait = [this](std::chrono::milliseconds d) { return !running_ || bind_stop_.wait_for(d); };
  wait.refused = [this](const pipe::NameHeld& e) {
    {
      // Past the folder, if it was refused: a held name is another program's to let go.
      std::lock_guard lock(mu_);
      waiting_for_.reset();
    }
    print("[PIPE] ERROR Named pipe " + std::string(PIPE_NAME) + " cannot be created: " + e.what() +
          (e.holder() ? "; the name is held by uid " + std::to_string(*e.holder()) : std::string()) +
          "; binding again until it is free");
  };
  // A folder it must refuse (one a former account of the service left) is
  // said once and waited for the same way, never a thread that dies at every
  // start; the service's start check tells it from waiting_for().
  wait.folder_refused = [this](const pipe::FolderRefused& e) {
    {
      std::lock_guard lock(mu_);
      waiting_for_ = std::string("the pipe folder: ") + e.what();
    }
    print("[PIPE] ERROR Named pipe " + std::string(PIPE_NAME) + " cannot be created: " + e.what() +
          "; binding again once the folder is put right");
  };
  wait.bound = [this](int failures) {
    {
      std::lock_guard lock(mu_);
      waiting_for_.reset();
    }
    print("[PIPE] Named pipe " + std::string(PIPE_NAME) + " bound after " + std::to_string(failures) +
          " refused tries");
  };
  return bind_when_free(bind, wait);
}

void Server::say_tally() {
  for (const ClientTally::Counts& c : tally_.due()) {
    print("[PIPE] Clients of " + account_text(c.account) + " in the last minute: " + std::to_string(c.connections) +
          " connected, " + std::to_string(c.left_early) + " left before their greeting" +
          (c.over_rate ? ", " + std::to_string(c.over_rate) + " closed over the account's rate" : std::string()));
  }
}

void Server::start_server() {
  {
    std::lock_guard lock(mu_);
    time_started_ = clock_->time();
    started_mono_ = clock_->monotonic();
  }
  print("[PIPE] Server configuration: BUFFER_SIZE=" + std::to_string(BUFFER_SIZE) +
        ", send_keepalives=" + (options_.send_keepalives ? "True" : "False"));
  if (options_.send_keepalives) {
    // One keepalive thread per server: a run restarted after an error reuses it.
    std::call_once(keepalive_once_, [this] { keepalive_ = core::NamedThread("pipe_keepalive", [this] { _keepalive_loop(); }); });
  }
  // Asked of each peer at accept, before the session probe, a thread or a greeting.
  const pipe::Listener::Gate rate_gate = [this](const pipe::PeerCredentials& peer) {
    return admission_.within_rate(peer.uid);
  };
  std::unique_ptr<pipe::Listener> listener;
  if (running_) listener = bind_listener();
  // Once the name is ours: a held name is waited for first.
  if (listener) {
    bound_ = true;
    door_.at(listener->path());
    print("[PIPE] Named pipe server started at " + std::string(PIPE_NAME) + ". Waiting for clients...");
  }
  while (running_ && listener) {
    reap_handlers();
    say_tally();
    // The wait ends when the next account shut out is due to be let in again.
    auto slice = 1000ms;
    if (const auto reopen = door_.upkeep()) {
      slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*reopen), 1ms, slice);
    }
    if (!listening_) {
      print_client("[PIPE] Creating new pipe instance (active threads: " + std::to_string(core::live_thread_count()) +
                   ")");
      next_pipe_ = create_named_pipe();
      listening_ = true;
      print_client("[PIPE] Waiting for client connection on pipe " + std::to_string(next_pipe_) + "...");
    }
    int err = 0;
    const auto ready = listener->wait(slice, wake_.fd(), &err);
    if (ready == pipe::Listener::Readiness::Ready) {
      bool failed = false;
      for (int n = 0; n < ACCEPTS_PER_WAKE && running_; ++n) {
        pipe::Listener::Accepted accepted = listener->accept_one(rate_gate);
        if (accepted.limited) {
          tally_.over_rate(accepted.peer.uid);
          door_.turned_away(accepted.peer.uid);
          continue;
        }
        if (accepted.status == pipe::Listener::AcceptStatus::Refused) continue;
        if (accepted.status == pipe::Listener::AcceptStatus::Connected) {
          // Outbound only: nothing is ever read from a client, so nothing it
          // sends is queued, whether it is admitted or not.
          shut_read_side(*accepted.connection);
          auto instance = std::make_shared<PipeInstance>();
          instance->id = next_pipe_;
          instance->connection = std::move(accepted.connection);
          tally_.connected(accepted.peer.uid);
          start_handler(std::move(instance), accepted.peer.uid);
          break;  // the next client waits on a new instance
        }
        if (accepted.status == pipe::Listener::AcceptStatus::Failed) {
          err = accepted.error_number;
          failed = true;
        }
        break;
      }
      if (!failed) continue;
    } else if (ready != pipe::Listener::Readiness::Failed) {
      continue;
    }
    print("[PIPE] ConnectNamedPipe failed for pipe " + std::to_string(next_pipe_) + ": " +
          windows_error_text(err, pipe::Op::Other, "ConnectNamedPipe"));
    std::this_thread::sleep_for(100ms);
  }
  listener.reset();
  bound_ = false;
  print("[PIPE] Server stopped (final thread count: " + std::to_string(core::live_thread_count()) + ")");
}

void Server::start_handler(PipePtr instance, const ClientAdmission::Account& account) {
  ClientAdmission::Refusal refusal;
  core::AccountShares::Place place = admission_.admit(account, refusal);
  if (!place) {
    // Closed before HELLO; the waiting instance stays the same.
    instance->connection->disconnect();
    if (!refusal.say) return;
    const std::string refused = "refused " + std::to_string(refusal.refused) + " connection(s)";
    if (refusal.verdict == ClientAdmission::Verdict::TotalFull) {
      print("[PIPE] WARNING Client limit of " + std::to_string(refusal.bound) + " reached: " + refused);
    } else if (refusal.verdict == ClientAdmission::Verdict::AccountFull) {
      print("[PIPE] WARNING Client limit of " + std::to_string(refusal.bound) + " per account reached by uid " +
            (account ? std::to_string(*account) : std::string("unknown")) + ": " + refused);
    } else {
      print("[PIPE] WARNING Client limit of " + std::to_string(refusal.bound) +
            " for accounts without reserved room reached (uid " +
            (account ? std::to_string(*account) : std::string("unknown")) + "): " + refused);
    }
    return;
  }
  std::lock_guard lock(handlers_mu_);
  listening_ = false;
  const std::uint64_t id = instance->id;
  handlers_.emplace_back("pipe_client", [this, instance = std::move(instance), place = std::move(place),
                                         account]() mutable { handle_client(std::move(instance), std::move(place), account); });
  print_client("[PIPE] Started client handler thread for pipe " + std::to_string(id));
}

void Server::reap_handlers() {
  std::lock_guard lock(handlers_mu_);
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    if (!it->is_alive()) {
      it->join();
      it = handlers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::handle_client(PipePtr instance, core::AccountShares::Place place, const ClientAdmission::Account& account) {
  const std::string id = std::to_string(instance->id);
  // Without client lines a write prints only its failure.
  const Printer quiet = [this](std::string_view line) {
    if (line.find("ERROR") != std::string_view::npos) options_.print(line);
  };
  const Printer& writes = client_lines_ ? options_.print : quiet;
  print_client("[PIPE] Starting client handler for pipe " + id);
  try {
    print_client("[PIPE] OK Client connected to pipe " + id);
    std::optional<Json> hello;
    std::exception_ptr hello_error;
    try {
      hello = hello_message(options_.machine_info(), options_.version);
    } catch (...) {
      hello_error = std::current_exception();
    }
    std::optional<Json> snapshot;
    {
      std::lock_guard lock(mu_);
      opened_pipes_.push_back(instance);
      if (last_state_message_ && !last_state_message_->empty()) snapshot = last_state_message_;
      // Connected after a stop: greeted, then closed.
      if (!running_) instance->outbox.finish();
    }
    // Written outside the server lock: a broadcast meanwhile queues behind
    // HELLO and this snapshot, and a stalled client holds up no one else.
    bool greeted = false;
    try {
      if (hello_error) std::rethrow_exception(hello_error);
      // A client gone before its greeting is counted, not said, without client lines.
      const Printer silent = [](std::string_view) {};
      named_pipe::send_message(*instance, *hello, client_lines_ ? options_.print : silent, options_.write_timeout);
      print_client("[PIPE] OK HELLO message sent to pipe " + id);
      greeted = true;
    } catch (...) {
      const bool left = client_left(std::current_exception());
      if (left) tally_.left_early(account);
      const std::string error = error_text(std::current_exception());
      if (gone(std::current_exception())) {
        print_client("[PIPE] Client of pipe " + id + " left before its HELLO: " + error);
      } else if (client_lines_ || !left) {
        print("[PIPE] ERROR Failed to send HELLO to pipe " + id + ": " + error);
      }
    }
    if (greeted && snapshot) {
      try {
        named_pipe::send_message(*instance, *snapshot, writes, options_.write_timeout);
        print_client("[PIPE] OK Current state sent to pipe " + id);
      } catch (...) {
        const std::string error = error_text(std::current_exception());
        if (gone(std::current_exception())) {
          print_client("[PIPE] Client of pipe " + id + " left before its current state: " + error);
        } else {
          print("[PIPE] ERROR Failed to send current state to pipe " + id + ": " + error);
        }
      }
    }
    // A client that could not be greeted is gone or stalled: closed now
    // rather than held until a later write fails on it.
    if (greeted) {
      print_client("[PIPE] Client " + id + " connection established, monitoring...");
      write_queued(instance, writes);
    }
  } catch (...) {
    print("[PIPE] \u2717 Exception in client handler for pipe " + id + ": " + error_text(std::current_exception()));
  }
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    const auto it = std::find(opened_pipes_.begin(), opened_pipes_.end(), instance);
    if (it != opened_pipes_.end()) {
      opened_pipes_.erase(it);
      removed = true;
    }
    instance->connection->disconnect();
    // Given back with the connection closed, in the hold that takes it off the list.
    place.release();
  }
  if (removed) print_client("[PIPE] Removed pipe " + id + " from opened_pipes");
  print_client("[PIPE] OK Disconnected pipe " + id);
  print_client("[PIPE] OK Closed handle for pipe " + id);
  print_client("[PIPE] Client handler for pipe " + id + " finished");
}

bool Server::send_message(PipeInstance& instance, const Json& message) {
  return named_pipe::send_message(instance, message);
}

void Server::broadcast_message(const Json& message) {
  // Rendered once, before the lock: a message that cannot be rendered fails
  // here, and every client gets the same bytes.
  broadcast_rendered(render_message(message));
}

void Server::broadcast_rendered(const RenderedMessage& rendered, const Json* state) {
  const auto shared = std::make_shared<const RenderedMessage>(rendered);
  std::size_t ok = 0;
  std::size_t failed = 0;
  std::vector<PipePtr> drop;
  {
    // Only queued here: each client's handler writes its own messages.
    std::lock_guard lock(mu_);
    if (state) last_state_message_ = *state;
    for (const PipePtr& instance : opened_pipes_) {
      if (instance->outbox.push(shared)) {
        ++ok;
      } else {
        ++failed;
        drop.push_back(instance);
      }
    }
    for (const PipePtr& instance : drop) {
      opened_pipes_.erase(std::find(opened_pipes_.begin(), opened_pipes_.end(), instance));
      // The write it is stalled in fails now. Under the lock its handler
      // closes the connection under, so never a descriptor closed meanwhile.
      instance->connection->shutdown();
    }
  }
  for (const PipePtr& instance : drop) {
    instance->outbox.close();
    print("[PIPE] ERROR Client " + std::to_string(instance->id) + " disconnected or error: " +
          std::to_string(OUTBOX_MAX_MESSAGES) + " messages already waiting");
  }
  print("[PIPE] Broadcast summary: " + std::to_string(ok) + " successful, " + std::to_string(failed) + " failed");
}

void Server::write_queued(const PipePtr& instance, const Printer& writes) {
  const std::string id = std::to_string(instance->id);
  for (;;) {
    bool idle = false;
    const auto message = instance->outbox.next_for(CLIENT_GONE_CHECK, &idle);
    if (!message) {
      if (!idle) return;
      if (!client_gone(*instance->connection)) continue;
      print_client("[PIPE] Client " + id + " closed its end");
      return;
    }
    try {
      send_rendered(*instance, *message, writes, options_.write_timeout);
    } catch (const pipe::PipeError& e) {
      // Dropped as a failed broadcast write drops it: its handler ends. One
      // a full queue dropped already was said then (its write was cut).
      bool removed = false;
      {
        std::lock_guard lock(mu_);
        const auto it = std::find(opened_pipes_.begin(), opened_pipes_.end(), instance);
        if (it != opened_pipes_.end()) {
          opened_pipes_.erase(it);
          removed = true;
        }
      }
      instance->outbox.close();
      if (!removed) return;
      if (peer_gone(e.error_number())) {
        print_client("[PIPE] Client " + id + " disconnected: " + e.what());
      } else {
        print("[PIPE] ERROR Client " + id + " disconnected or error: " + e.what());
      }
      return;
    }
    print_client("[PIPE] OK Message sent to client " + id);
  }
}

void Server::_keepalive_loop() {
  while (running_) {
    if (keepalive_stop_.wait_for(std::chrono::seconds(KEEPALIVE_INTERVAL))) return;
    if (!running_) return;
    if (connected_clients() == 0) continue;
    try {
      broadcast_message(keepalive_message(now_seconds()));
    } catch (...) {
      print("[PIPE] keepalive broadcast error: " + error_text(std::current_exception()));
    }
  }
}

void Server::stop() {
  const double now = clock_->time();
  std::int64_t uptime = 0;
  {
    std::lock_guard lock(mu_);
    if (time_started_) {
      uptime = static_cast<std::int64_t>(
          std::max(0.0, std::chrono::duration<double>(clock_->monotonic() - started_mono_).count()));
    }
  }
  try {
    broadcast_message(stopping_message(static_cast<std::int64_t>(std::floor(now)),
                                       static_cast<std::int64_t>(core::live_thread_count()), uptime));
  } catch (...) {
    print("[PIPE] ERROR STOPPING broadcast failed: " + error_text(std::current_exception()));
  }
  {
    // STOPPING is queued last: each handler writes what it holds, then ends.
    std::lock_guard lock(mu_);
    running_ = false;
    for (const PipePtr& instance : opened_pipes_) instance->outbox.finish();
  }
  wake_.set();
  keepalive_stop_.request_stop();
  bind_stop_.request_stop();
  // Each handler gets what is left of the budget.
  const auto deadline = std::chrono::steady_clock::now() + kHandlerJoinBudget;
  std::lock_guard lock(handlers_mu_);
  for (auto& h : handlers_) {
    const auto left = deadline - std::chrono::steady_clock::now();
    h.join_for(left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero());
  }
}

void Server::shutdown_server(int, void*) { stop(); }

bool Outbox::push(std::shared_ptr<const RenderedMessage> message) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || finishing_ || queue_.size() >= max_) return false;
    queue_.push_back(std::move(message));
  }
  cv_.notify_one();
  return true;
}

std::shared_ptr<const RenderedMessage> Outbox::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || finishing_ || !queue_.empty(); });
  if (closed_ || queue_.empty()) return nullptr;
  auto message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::shared_ptr<const RenderedMessage> Outbox::next_for(std::chrono::milliseconds wait, bool* idle) {
  std::unique_lock lock(mu_);
  const bool ready = cv_.wait_for(lock, wait, [this] { return closed_ || finishing_ || !queue_.empty(); });
  if (idle) *idle = !ready;
  if (!ready || closed_ || queue_.empty()) return nullptr;
  auto message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void Outbox::close() {
  std::deque<std::shared_ptr<const RenderedMessage>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
}

void Outbox::finish() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  cv_.notify_all();
}

}  // namespace talvenor::devices::named_pipe
