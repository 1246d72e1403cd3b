#include "durer_v2/named_pipe.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "cloud/durer_v2_computer_info.h"
#include "core/structlog.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "devices/named_pipe.h"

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

// A refusal burst is logged at most once a minute, with its count.
constexpr std::chrono::seconds kRefusalLogInterval{60};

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

// One served client. Its write lock serialises the frames written to it and
// its close; the clients' lock is never held while it is taken.
struct NamedPipeService::Client {
  explicit Client(std::unique_ptr<pipe::Connection> c) : conn(std::move(c)) {}
  // Under `mu`: false once closed or when the write fails.
  bool write_locked(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
    return conn->connected() && conn->write(data, timeout) == 0;
  }
  bool write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu);
    return write_locked(data, timeout);
  }
  void close() {
    std::lock_guard lock(mu);
    conn->disconnect();
  }
  std::mutex mu;
  std::unique_ptr<pipe::Connection> conn;  // under mu
};

NamedPipeService::NamedPipeService() : NamedPipeService(Options{}) {}

NamedPipeService::NamedPipeService(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &core::system_clock()),
      path_(options_.pipe_path.empty() ? pipe::socket_path(PIPE_NAME) : options_.pipe_path) {}

NamedPipeService::~NamedPipeService() {
  if (run_) {
    run_->running = false;
    run_->wake.set();
    run_->stopped.set();
    run_->accept.join();
    run_->keepalive.join();
  }
}

std::int64_t NamedPipeService::now() const { return static_cast<std::int64_t>(clock_->time()); }

void NamedPipeService::join_run() {
  if (!run_) return;
  // A thread past its bound stays owned by the run, joined here on the next try.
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
  {
    // Under the clients' lock, which greet registers under: no client joins after this.
    std::lock_guard lock(_lock);
    if (run_) run_->running = false;
    clients.swap(_pipes);
  }
  const std::string bye =
      devices::named_pipe::render_frame(Json{{"message_type", "STOPPING"}, {"message", "Bye"}, {"timestamp", now()}});
  const auto deadline = std::chrono::steady_clock::now() + PIPE_STOP_WRITE_BUDGET;
  for (const ClientPtr& c : clients) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    c->write(bytes_of(bye), std::max(left, std::chrono::milliseconds(0)));
    c->close();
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

void NamedPipeService::_accept_loop(const std::shared_ptr<Run>& run) {
  std::unique_ptr<pipe::Listener> listener;
  while (run->running) {
    try {
      if (!listener) {
        const pipe::SessionProbe probe = options_.has_session ? options_.has_session : pipe::has_logind_session;
        // No first-instance guard: a name held by a live listener fails here, once a second.
        listener = pipe::Listener::bind(path_, pipe::parse_sddl(devices::named_pipe::PIPE_SDDL), probe, 16,
                                        devices::named_pipe::MESSAGE_LIMIT_BYTES);
      }
      int err = 0;
      const auto ready = listener->wait(std::chrono::milliseconds(1000), run->wake.fd(), &err);
      if (!run->running) break;
      if (ready == pipe::Listener::Readiness::Woken || ready == pipe::Listener::Readiness::TimedOut) continue;
      if (ready == pipe::Listener::Readiness::Failed) throw pipe::PipeError(err, 0, "ConnectNamedPipe failed");
      pipe::Listener::Accepted accepted = listener->accept_one();
      if (accepted.status == pipe::Listener::AcceptStatus::Failed)
        throw pipe::PipeError(accepted.error_number, 0, "ConnectNamedPipe failed");
      if (accepted.status != pipe::Listener::AcceptStatus::Connected) continue;
      if (!run->running) {
        accepted.connection->disconnect();
        break;
      }
      greet(run, std::move(accepted.connection));
    } catch (...) {
      if (!run->running) break;
      plog().log_exception(core::logging::DEBUG, "pipe_accept_error");
      run->stopped.wait_for(std::chrono::milliseconds(1000), *clock_);
    }
  }
  // Closed here, by the thread that waits on it: after stop a client is refused at connect.
  listener.reset();
}

void NamedPipeService::refuse(pipe::Connection& client) {
  client.disconnect();
  std::lock_guard lock(_lock);
  ++refused_;
  const auto now = clock_->monotonic();
  if (last_refusal_log_ && now - *last_refusal_log_ < kRefusalLogInterval) return;
  plog().warning("pipe_client_limit_reached",
                 {{"max_clients", options_.max_clients}, {"refused", refused_}});
  last_refusal_log_ = now;
  refused_ = 0;
}

void NamedPipeService::greet(const std::shared_ptr<Run>& run, std::unique_ptr<pipe::Connection> connection) {
  // HELLO's machine information is read before the lock: it may take a while.
  const Json hello_message = hello();
  auto client = std::make_shared<Client>(std::move(connection));
  // Held until HELLO and the state are written: a broadcast that finds the
  // client meanwhile writes after them.
  std::unique_lock first_frames(client->mu);
  std::size_t count = 0;
  bool admitted = false;
  {
    std::lock_guard lock(_lock);
    // A stop that began took the list already: this client is closed, never served.
    if (!run->running) {
      client->conn->disconnect();
      return;
    }
    admitted = _pipes.size() < options_.max_clients;
    if (admitted) _pipes.push_back(client);
    count = _pipes.size();
  }
  if (!admitted) {
    refuse(*client->conn);  // closed before HELLO
    return;
  }
  plog().info("pipe_client_connected", {{"client_count", count}});
  auto send = [&](const Json& message) {
    try {
      return client->write_locked(bytes_of(devices::named_pipe::render_frame(message)), options_.write_timeout);
    } catch (...) {
      return false;
    }
  };
  send(hello_message);
  std::shared_ptr<const Json> state = last_state();
  if (!state) {
    auto built = std::make_shared<const Json>(readers_changed(std::nullopt));
    {
      std::lock_guard ctx_lock(ctx_mu_);
      _last_state_message = built;
    }
    state = built;
  }
  send(*state);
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
  {
    std::lock_guard lock(ctx_mu_);
    _last_state_message = message;
  }
  _broadcast(*message);
}

void NamedPipeService::_broadcast(const Json& message) {
  if (message.is_null()) return;
  std::vector<ClientPtr> clients;
  {
    std::lock_guard lock(_lock);
    clients = _pipes;
  }
  if (clients.empty()) return;  // a keepalive to nobody renders nothing
  const std::string frame = devices::named_pipe::render_frame(message);
  // Written outside the clients' lock: a stalled client costs its own bound
  // to this caller only.
  std::vector<ClientPtr> failed;
  for (const ClientPtr& c : clients)
    if (!c->write(bytes_of(frame), options_.write_timeout)) failed.push_back(c);
  if (failed.empty()) return;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(_lock);
    for (const ClientPtr& c : failed) {
      auto it = std::find(_pipes.begin(), _pipes.end(), c);
      if (it == _pipes.end()) continue;  // dropped or taken by stop meanwhile
      _pipes.erase(it);
      ++dropped;
    }
  }
  for (const ClientPtr& c : failed) c->close();
  if (dropped > 0) plog().debug("dead_pipes_removed", {{"count", dropped}});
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
