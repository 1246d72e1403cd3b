#include "durer_v2/pipe/named_pipe.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "cloud/durer_v2_computer_info.h"
#include "core/structlog.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "devices/pipe/named_pipe.h"

namespace talvenor::durer_v2 {

namespace structlog = core::structlog;
namespace pipe = platform::pipe;
using Json = nlohmann::ordered_json;

namespace {

const structlog::Logger& plog() {
  static const structlog::Logger log = structlog::get_logger(NAMED_PIPE_LOGGER, {{"service", "named_pipe"}});
  return log;
}

std::string or_unknown(const std::string& text) { return text.empty() ? std::string("unknown") : text; }

std::span<const std::uint8_t> bytes_of(const std::string& frame) {
  return {reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()};
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// What one start's threads share with stop().
struct NamedPipeService::Run {
  std::atomic<bool> running{true};
  pipe::WakeEvent wake;                                     // ends the accept thread's listener wait
  core::WaitEvent stopped{core::WaitEvent::Reset::manual};  // ends the keepalive and retry waits
  core::NamedThread accept;
  core::NamedThread keepalive;
};

// One served client: its messages wait in its outbox for its own writer
// thread, so a broadcast only queues and a stalled client holds up no other
// client, greeting or caller. The writer alone writes to and closes the
// connection; the service keeps the client until the writer is joined.
struct NamedPipeService::Client {
  Client(std::unique_ptr<pipe::Connection> c, core::AccountShares::Place p) : conn(std::move(c)), place(std::move(p)) {}
  std::unique_ptr<pipe::Connection> conn;
  core::AccountShares::Place place;  // given back once the writer closed the connection
  devices::named_pipe::ClientAdmission::Account account;
  devices::named_pipe::Outbox outbox;
  core::NamedThread writer;
};

NamedPipeService::NamedPipeService() : NamedPipeService(Options{}) {}

NamedPipeService::NamedPipeService(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &core::system_clock()),
      path_(options_.pipe_path.empty() ? pipe::socket_path(PIPE_NAME) : options_.pipe_path),
      admission_({.max_clients = options_.max_clients,
                  .per_account = options_.max_clients_per_account,
                  .unreserved = options_.max_clients_unreserved,
                  .rate = options_.admission_rate,
                  .rate_exempt = options_.rate_exempt},
                 options_.reserved_user, "named_pipe_console_user", *clock_),
      tally_(*clock_) {}

NamedPipeService::~NamedPipeService() {
  if (run_) {
    run_->running = false;
    run_->wake.set();
    run_->stopped.set();
    run_->accept.join();
    run_->keepalive.join();
  }
  std::vector<ClientPtr> clients;
  {
    std::lock_guard lock(_lock);
    clients.swap(_pipes);
    clients.insert(clients.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  // Each writer ends within one write's bound once its outbox is closed.
  for (const ClientPtr& c : clients) c->outbox.close();
  for (const ClientPtr& c : clients) c->writer.join();
}

void NamedPipeService::write_queued(Client& client) {
  bool greeted = false;
  for (;;) {
    bool idle = false;
    const auto message = client.outbox.next_for(devices::named_pipe::CLIENT_GONE_CHECK, &idle);
    if (!message && !idle) break;
    if (message && client.conn->write(bytes_of(message->frame), options_.write_timeout) == 0) {
      greeted = true;
      continue;
    }
    if (!message && !devices::named_pipe::client_gone(*client.conn)) continue;
    if (!greeted) tally_.left_early(client.account);
    // A failed write drops the client, as a broadcast that met it would; so
    // does a client that closed its end.
    bool dropped = false;
    {
      std::lock_guard lock(_lock);
      const auto it = std::find_if(_pipes.begin(), _pipes.end(), [&](const ClientPtr& c) { return c.get() == &client; });
      if (it != _pipes.end()) {
        retired_.push_back(*it);
        _pipes.erase(it);
        dropped = true;
      }
      // This is its writer, so no write is under way: closed, and its place
      // given back, in the hold that takes it off the list.
      client.conn->disconnect();
      client.place.release();
    }
    client.outbox.close();
    if (dropped) plog().debug("dead_pipes_removed", {{"count", 1}});
    break;
  }
  // Under the lock a drop or a stop cuts a write under: never a closed descriptor.
  std::lock_guard lock(_lock);
  client.conn->disconnect();
  client.place.release();
}

void NamedPipeService::reap_retired() {
  std::vector<ClientPtr> done;
  {
    std::lock_guard lock(_lock);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->writer.is_alive()) {
        ++it;
      } else {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      }
    }
  }
  for (const ClientPtr& c : done) c->writer.join();
}

std::int64_t NamedPipeService::now() const { return static_cast<std::int64_t>(clock_->time()); }

void NamedPipeService::join_run() {
  if (!run_) return;
  // Both loops wait at most a second at a time and end at the wake; one still
  // running past the bound is inside a greeting (the machine information and
  // the device list it reads, no peer's answer). It is joined here, never left
  // to run: a second run must not serve the pipe beside it.
  if (run_->accept.join_for(PIPE_THREAD_JOIN_BOUND) && run_->keepalive.join_for(PIPE_THREAD_JOIN_BOUND)) return;
  run_->accept.join();
  run_->keepalive.join();
}

void NamedPipeService::start(const ServiceContext& ctx) {
  std::weak_ptr<NamedPipeService> weak = weak_from_this();
  if (weak.expired()) throw std::logic_error("NamedPipeService must be owned by a shared_ptr");
  if (run_) {
    run_->running = false;
    run_->wake.set();
    run_->stopped.set();
    join_run();
    run_.reset();
  }
  {
    std::lock_guard lock(ctx_mu_);
    _ctx = ctx;
  }
  auto on_connected = [weak](const devices::DeviceConnected& ev) {
    if (auto self = weak.lock())
      self->_on_device_change({{"device_id", ev.device ? ev.device->serial : ""}, {"change", "DeviceConnected"}});
  };
  auto on_disconnected = [weak](const devices::DeviceDisconnected& ev) {
    if (auto self = weak.lock()) self->_on_device_change({{"device_id", ev.serial}, {"change", "DeviceDisconnected"}});
  };
  auto on_updated = [weak](const devices::DeviceInfoUpdated& ev) {
    if (auto self = weak.lock())
      self->_on_device_change({{"device_id", ev.device ? ev.device->serial : ""}, {"change", "DeviceInfoUpdated"}});
  };
  ctx.event_bus->subscribe<devices::DeviceConnected>("NamedPipeService._on_device_change", "named_pipe", on_connected);
  ctx.event_bus->subscribe<devices::DeviceDisconnected>("NamedPipeService._on_device_change", "named_pipe",
                                                        on_disconnected);
  ctx.event_bus->subscribe<devices::DeviceInfoUpdated>("NamedPipeService._on_device_change", "named_pipe", on_updated);

  auto run = std::make_shared<Run>();
  run_ = run;
  run->accept = core::NamedThread("named_pipe_accept", [this, run] { _accept_loop(run); });
  run->keepalive = core::NamedThread("named_pipe_keepalive", [this, run] { _keepalive_loop(run); });
  plog().info("named_pipe_started", {{"pipe", std::string(PIPE_NAME)}});
}

void NamedPipeService::stop() {
  std::vector<ClientPtr> clients;
  std::vector<ClientPtr> retired;
  const auto bye = std::make_shared<const devices::named_pipe::RenderedMessage>(devices::named_pipe::render_message(
      Json{{"message_type", "STOPPING"}, {"message", "Bye"}, {"timestamp", now()}}));
  {
    // Under the clients' lock, which greet registers under: no client joins after this.
    std::lock_guard lock(_lock);
    if (run_) run_->running = false;
    clients.swap(_pipes);
    retired.swap(retired_);
  }
  // STOPPING last after what each client holds; the writers write in parallel.
  for (const ClientPtr& c : clients) {
    if (!c->outbox.push(bye)) c->outbox.close();
    c->outbox.finish();
  }
  const auto deadline = std::chrono::steady_clock::now() + PIPE_STOP_WRITE_BUDGET;
  clients.insert(clients.end(), retired.begin(), retired.end());
  for (const ClientPtr& c : clients) {
    if (c->writer.join_for(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))
      continue;
    // Past the budget: the write in progress fails now.
    c->outbox.close();
    std::lock_guard lock(_lock);
    c->conn->shutdown();
  }
  for (const ClientPtr& c : clients) {
    if (c->writer.join_for(PIPE_THREAD_JOIN_BOUND)) continue;
    std::lock_guard lock(_lock);
    retired_.push_back(c);  // joined by a later stop or the destructor
  }
  std::optional<ServiceContext> ctx;
  {
    std::lock_guard lock(ctx_mu_);
    ctx = _ctx;
  }
  if (ctx && ctx->event_bus) {
    ctx->event_bus->unsubscribe<devices::DeviceConnected>("named_pipe");
    ctx->event_bus->unsubscribe<devices::DeviceDisconnected>("named_pipe");
    ctx->event_bus->unsubscribe<devices::DeviceInfoUpdated>("named_pipe");
  }
  if (run_) {
    run_->wake.set();
    run_->stopped.set();
    if (run_->accept.join_for(PIPE_THREAD_JOIN_BOUND) && run_->keepalive.join_for(PIPE_THREAD_JOIN_BOUND)) run_.reset();
  }
  plog().info("named_pipe_stopped");
}

std::optional<bool> NamedPipeService::is_healthy() { return run_ && run_->accept.is_alive(); }

std::optional<std::string> NamedPipeService::waiting_for() {
  std::lock_guard lock(waiting_mu_);
  return waiting_for_;
}

void NamedPipeService::say_tally() {
  for (const auto& c : tally_.due()) {
    plog().info("pipe_clients_summary", {{"uid", c.account ? Json(*c.account) : Json(nullptr)},
                                         {"connections", c.connections},
                                         {"left_before_greeting", c.left_early},
                                         {"closed_over_rate", c.over_rate},
                                         {"seconds", devices::named_pipe::SUMMARY_EVERY.count()}});
  }
}

void NamedPipeService::_accept_loop(const std::shared_ptr<Run>& run) {
  std::unique_ptr<pipe::Listener> listener;
  // Another program may serve the name (the first host, a `debug` run): waited
  // for, as a held port is, one ERROR at the first refusal.
  devices::named_pipe::HeldNameWait held;
  held.wait = [this, &run](std::chrono::milliseconds d) { return !run->running || run->stopped.wait_for(d, *clock_); };
  const auto waiting = [this](std::optional<std::string> what) {
    std::lock_guard lock(waiting_mu_);
    waiting_for_ = std::move(what);
  };
  held.refused = [waiting](const pipe::NameHeld& e) {
    waiting("the pipe name, which another program serves");
    plog().error("pipe_name_held", {{"pipe", std::string(PIPE_NAME)},
                                    {"holder_uid", e.holder() ? Json(*e.holder()) : Json(nullptr)},
                                    {"error", e.what()},
                                    {"action", "binding again until it is free"}});
  };
  // A folder it must refuse (one a former account of the service left):
  // said once and waited for the same way.
  held.folder_refused = [waiting](const pipe::FolderRefused& e) {
    waiting(std::string("the pipe folder: ") + e.what());
    plog().error("pipe_folder_refused", {{"pipe", std::string(PIPE_NAME)},
                                         {"error", e.what()},
                                         {"action", "binding again once the folder is put right"}});
  };
  held.bound = [waiting](int failures) {
    waiting(std::nullopt);
    plog().info("pipe_name_bound", {{"pipe", std::string(PIPE_NAME)}, {"refused_tries", failures}});
  };
  // Asked of each peer at accept, before the session probe, a thread or a greeting.
  const pipe::Listener::Gate rate_gate = [this](const pipe::PeerCredentials& peer) {
    return admission_.within_rate(peer.uid);
  };
  // Accounts over their rate are shut out at the name (the first host's door).
  devices::named_pipe::AccountDoor door(*clock_, devices::named_pipe::door_pause(options_.admission_rate));
  const auto bind = [this] {
    if (options_.bind) return options_.bind();
    const pipe::SessionProbe probe = options_.has_session ? options_.has_session : pipe::has_logind_session;
    return pipe::Listener::bind(path_, pipe::parse_sddl(devices::named_pipe::PIPE_SDDL), probe,
                                devices::named_pipe::LISTEN_BACKLOG, devices::named_pipe::MESSAGE_LIMIT_BYTES);
  };
  while (run->running) {
    try {
      say_tally();
      if (!listener) {
        listener = devices::named_pipe::bind_when_free(bind, held);
        if (!listener) break;
        door.at(listener->path());
      }
      // The wait ends when the next account shut out is due to be let in again.
      auto slice = std::chrono::milliseconds(1000);
      if (const auto reopen = door.upkeep()) {
        slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*reopen), std::chrono::milliseconds(1), slice);
      }
      int err = 0;
      const auto ready = listener->wait(slice, run->wake.fd(), &err);
      if (!run->running) break;
      if (ready == pipe::Listener::Readiness::Woken || ready == pipe::Listener::Readiness::TimedOut) continue;
      if (ready == pipe::Listener::Readiness::Failed) throw pipe::PipeError(err, 0, "ConnectNamedPipe failed");
      // What waits is taken in one go, the upkeep above between goes: a
      // churning account's backlog drains at an accept and a close each, so
      // another account's connect finds room in it.
      for (int n = 0; n < devices::named_pipe::ACCEPTS_PER_WAKE && run->running; ++n) {
        pipe::Listener::Accepted accepted = listener->accept_one(rate_gate);
        if (accepted.limited) {
          tally_.over_rate(accepted.peer.uid);
          door.turned_away(accepted.peer.uid);
          continue;
        }
        if (accepted.status == pipe::Listener::AcceptStatus::Refused) continue;
        if (accepted.status == pipe::Listener::AcceptStatus::Pending) break;
        if (accepted.status == pipe::Listener::AcceptStatus::Failed)
          throw pipe::PipeError(accepted.error_number, 0, "ConnectNamedPipe failed");
        // Outbound only: nothing a client sends is ever read, nor queued.
        devices::named_pipe::shut_read_side(*accepted.connection);
        if (!run->running) {
          accepted.connection->disconnect();
          break;
        }
        tally_.connected(accepted.peer.uid);
        greet(run, std::move(accepted.connection), accepted.peer.uid);
      }
    } catch (...) {
      if (!run->running) break;
      plog().log_exception(core::logging::DEBUG, "pipe_accept_error");
      run->stopped.wait_for(std::chrono::milliseconds(1000), *clock_);
    }
  }
  // Closed here, by the thread that waits on it: after stop a client is refused at connect.
  listener.reset();
}

void NamedPipeService::refuse(pipe::Connection& client, const devices::named_pipe::ClientAdmission::Refusal& refusal) {
  client.disconnect();  // closed before HELLO
  if (!refusal.say) return;
  using Verdict = devices::named_pipe::ClientAdmission::Verdict;
  const Json uid = refusal.account ? Json(*refusal.account) : Json(nullptr);
  if (refusal.verdict == Verdict::TotalFull) {
    plog().warning("pipe_client_limit_reached", {{"max_clients", refusal.bound}, {"refused", refusal.refused}});
  } else if (refusal.verdict == Verdict::AccountFull) {
    plog().warning("pipe_client_share_reached",
                   {{"uid", uid}, {"max_per_account", refusal.bound}, {"refused", refusal.refused}});
  } else {
    plog().warning("pipe_client_unreserved_share_reached",
                   {{"uid", uid}, {"max_unreserved", refusal.bound}, {"refused", refusal.refused}});
  }
}

void NamedPipeService::greet(const std::shared_ptr<Run>& run, std::unique_ptr<pipe::Connection> connection,
                             const devices::named_pipe::ClientAdmission::Account& account) {
  reap_retired();
  // Admitted before anything is built for it: a refused client costs nothing more.
  devices::named_pipe::ClientAdmission::Refusal refusal;
  core::AccountShares::Place place = admission_.admit(account, refusal);
  if (!place) {
    refuse(*connection, refusal);
    return;
  }
  // HELLO's machine information is read before the lock: it may take a while.
  const Json hello_message = hello();
  using devices::named_pipe::RenderedMessage;
  std::shared_ptr<const RenderedMessage> hello_frame;
  try {
    hello_frame = std::make_shared<const RenderedMessage>(devices::named_pipe::render_message(hello_message));
  } catch (...) {
    // Not sent; the state still is.
  }
  // The state to build when none is stored: built before the lock.
  std::shared_ptr<const Json> built;
  if (!last_state()) built = std::make_shared<const Json>(readers_changed(std::nullopt));
  auto client = std::make_shared<Client>(std::move(connection), std::move(place));
  client->account = account;
  std::size_t count = 0;
  {
    std::lock_guard lock(_lock);
    // A stop that began took the list already: this client is closed, never served.
    if (!run->running) {
      client->conn->disconnect();
      return;
    }
    // Queued under the clients' lock, which broadcasts queue under: HELLO
    // and the state come first, and no later update is missed or put
    // before them.
    if (hello_frame) client->outbox.push(hello_frame);
    std::shared_ptr<const Json> state;
    {
      std::lock_guard ctx_lock(ctx_mu_);
      if (!_last_state_message && built) _last_state_message = built;
      state = _last_state_message;
    }
    if (state) {
      try {
        client->outbox.push(std::make_shared<const RenderedMessage>(devices::named_pipe::render_message(*state)));
      } catch (...) {
        // A state that cannot be rendered is not sent.
      }
    }
    // The writer first: a client listed without one would be served by no thread.
    try {
      client->writer = core::NamedThread("named_pipe_client", [this, c = client.get()] { write_queued(*c); });
    } catch (const std::exception& e) {
      client->conn->disconnect();
      // Each connect would say it again while the shortage lasts: the service's health says the rest.
      plog().debug("pipe_client_refused", {{"reason", std::string("no writer thread: ") + e.what()}});
      return;
    }
    _pipes.push_back(client);
    count = _pipes.size();
  }
  // A client may come and go as fast as it likes: counted, said once a minute.
  plog().debug("pipe_client_connected", {{"client_count", count}});
}

void NamedPipeService::_keepalive_loop(const std::shared_ptr<Run>& run) {
  try {
    while (run->running) {
      run->stopped.wait_for(std::chrono::seconds(KEEPALIVE_INTERVAL), *clock_);
      if (!run->running) return;
      _keepalive_once();
    }
  } catch (...) {
    // Keepalives end; the service goes on serving.
  }
}

void NamedPipeService::_keepalive_once() {
  {
    std::lock_guard lock(_lock);
    if (_pipes.empty()) return;
  }
  _broadcast(devices::named_pipe::keepalive_message(now()));
}

Json NamedPipeService::hello() const {
  Json m = Json::object();
  m["message_type"] = "HELLO";
  m["message"] = "Hello from Talvenor Durer v2";
  m["protocol_version"] = 2;
  m["timestamp"] = now();
  m["version"] = std::string(cloud::durer_v2::APP_VERSION);
  m["machine_info"] = options_.machine_info ? options_.machine_info() : cloud::durer_v2::get_machine_info();
  return m;
}

std::vector<devices::DevicePtr> NamedPipeService::device_list() const {
  std::lock_guard lock(ctx_mu_);
  if (!_ctx || !_ctx->device_manager) return {};
  return _ctx->device_manager->devices();
}

Json NamedPipeService::readers_changed(std::optional<Json> last_event) const {
  const std::vector<devices::DevicePtr> devices = device_list();
  Json m = Json::object();
  m["message_type"] = "READERS_CHANGED";
  m["readers"] = _build_readers(devices);
  m["device_count"] = devices.size();
  m["timestamp"] = now();
  if (last_event) m["last_event"] = std::move(*last_event);
  return m;
}

Json NamedPipeService::_build_readers(const std::vector<devices::DevicePtr>& devices) {
  Json readers = Json::array();
  readers.get_ref<Json::array_t&>().reserve(devices.size());
  for (const auto& d : devices) {
    if (!d) continue;
    // Seventeen distinct keys in their order, appended without the look-up
    // operator[] makes for each.
    Json r = Json::object();
    auto& members = r.get_ref<Json::object_t&>();
    members.reserve(17);
    const auto add = [&members](const char* key, Json value) { members.Container::emplace_back(key, std::move(value)); };
    add("device_id", d->serial);
    add("fw_version", or_unknown(d->fw_version));
    add("hw_version", or_unknown(d->hw_version));
    add("hw_version_integer", d->hw_version_int);
    add("pin_set", d->pin_set);
    add("fingerprint_templates", d->fingerprint_templates);
    add("battery_voltage_mv", or_null(d->battery_voltage_mv));
    add("battery_level", or_null(d->battery_level));
    add("battery_level_full", or_null(d->battery_level_full));
    add("reader_name", d->reader_name);
    add("interface_type", std::string(devices::to_string(d->device_type)));
    add("connection_type", d->bridge_serial && !d->bridge_serial->empty() ? "bridge" : "usb");
    add("device_path", d->device_path);
    add("ctap_device_path", d->ctap_device_path);
    add("ccid_device_path", d->ccid_device_path);
    add("detection_method", "unified_monitor");
    add("detection_status", d->fw_version.empty() ? "basic_only" : "complete");
    readers.push_back(std::move(r));
  }
  return readers;
}

void NamedPipeService::_on_device_change(const Json& last_event) {
  {
    std::lock_guard lock(ctx_mu_);
    if (!_ctx) return;
  }
  auto message = std::make_shared<const Json>(readers_changed(last_event));
  _broadcast(*message, message);
}

void NamedPipeService::_broadcast(const Json& message, std::shared_ptr<const Json> state) {
  if (message.is_null()) return;
  // The event bus runs several handlers at once: a state is stored and queued
  // in one hold of the clients' lock (a new client takes the stored one under
  // it), so the order stored is the order every client gets.
  const auto store = [&] {
    if (!state) return;
    std::lock_guard ctx_lock(ctx_mu_);
    _last_state_message = state;
  };
  {
    std::lock_guard lock(_lock);
    if (_pipes.empty()) {  // nothing to render for nobody
      store();
      return;
    }
  }
  std::shared_ptr<const devices::named_pipe::RenderedMessage> rendered;
  std::exception_ptr render_error;
  try {
    rendered = std::make_shared<const devices::named_pipe::RenderedMessage>(devices::named_pipe::render_message(message));
  } catch (...) {
    render_error = std::current_exception();
  }
  // Only queued here: each client's writer writes it. A client with its
  // queue full is dropped.
  std::vector<ClientPtr> full;
  {
    std::lock_guard lock(_lock);
    store();
    if (render_error) std::rethrow_exception(render_error);
    for (auto it = _pipes.begin(); it != _pipes.end();) {
      if ((*it)->outbox.push(rendered)) {
        ++it;
        continue;
      }
      (*it)->conn->shutdown();  // the write it is stalled in fails now
      full.push_back(*it);
      retired_.push_back(*it);
      it = _pipes.erase(it);
    }
  }
  for (const ClientPtr& c : full) c->outbox.close();
  if (!full.empty()) plog().debug("dead_pipes_removed", {{"count", full.size()}});
}

bool NamedPipeService::_send_to_pipe(pipe::Connection& pipe, const Json& message) {
  try {
    const std::string frame = devices::named_pipe::render_frame(message);
    return pipe.write(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()),
                      PIPE_WRITE_TIMEOUT) == 0;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<const Json> NamedPipeService::last_state() const {
  std::lock_guard lock(ctx_mu_);
  return _last_state_message;
}

std::size_t NamedPipeService::client_count() const {
  std::lock_guard lock(_lock);
  return _pipes.size();
}

}  // namespace talvenor::durer_v2
