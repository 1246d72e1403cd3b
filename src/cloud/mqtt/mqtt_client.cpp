/*
 * Runs an MQTT client over one socket at a time, with a network thread driving that socket's
 * io_context. connect() opens the stream and writes CONNECT on the caller's thread, then queues
 * the first read and the keepalive timer for the network thread. Senders append encoded packets to
 * a buffer under mu_ and post a flush, which writes whatever has gathered. A QoS 0 publish
 * completes when its bytes are written, a QoS 1 publish when its PUBACK arrives, and both fail if
 * the connection ends first. Callbacks and completions run with mu_ released, because they may
 * call back into the client.
 */
#include "cloud/mqtt/mqtt_client.h"

#include "core/http_client.h"
#include "core/threads.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <vector>

namespace talvenor::cloud::mqtt {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {
constexpr int LOG_DEBUG = 10;
constexpr int LOG_WARNING = 30;
constexpr int LOG_ERROR = 40;
}  // namespace

const char* error_string(int rc) {
  switch (rc) {
    case MQTT_ERR_SUCCESS: return "No error.";
    case MQTT_ERR_PROTOCOL: return "A network protocol error occurred when communicating with the broker.";
    case MQTT_ERR_INVAL: return "Invalid function arguments provided.";
    case MQTT_ERR_NO_CONN: return "The client is not currently connected.";
    case MQTT_ERR_CONN_REFUSED: return "The connection was refused.";
    case MQTT_ERR_CONN_LOST: return "The connection was lost.";
    case MQTT_ERR_QUEUE_SIZE: return "Message queue full.";
    case MQTT_ERR_KEEPALIVE: return "Client or broker did not communicate in the keepalive interval.";
    default: return "Unknown error.";
  }
}

// ---- PublishInfo ----------------------------------------------------------

bool PublishInfo::is_published() const {
  std::lock_guard lk(mu_);
  return published_;
}

// False means either that the publish failed or that the timeout passed first. A failure wakes the
// waiter at once, because the wait is for done_ and not for published_.
bool PublishInfo::wait_for_publish(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [this] { return done_; });
  return published_;
}

// Runs the callback at once on the calling thread if the outcome is already known; otherwise
// complete() runs it later on its own thread. One callback is held at a time, so a second call
// before completion replaces the first.
void PublishInfo::on_done(std::function<void(bool)> cb) {
  if (!cb) return;
  bool published = false;
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      on_done_ = std::move(cb);
      return;
    }
    published = published_;
  }
  cb(published);
}

// The first outcome wins and later calls change nothing, so paths that race to finish a handle
// need no coordination. The callback is taken out under the lock and run after it, so it can query
// this object without deadlock.
void PublishInfo::complete(bool published) {
  std::function<void(bool)> cb;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    published_ = published;
    cb.swap(on_done_);
  }
  cv_.notify_all();
  if (!cb) return;
  try {
    cb(published);
  } catch (...) {
    // The owner's trouble; the network loop goes on.
  }
}

namespace {
// Call with mu_ released. Clearing the list lets connect() use the same vector again for a second
// batch.
void complete_failed(std::vector<PublishHandle>& failed) {
  for (auto& handle : failed) handle->complete(false);
  failed.clear();
}
}  // namespace

// ---- one connection (one socket's lifetime) ---------------------------------

struct Client::Conn {
  explicit Conn(std::size_t max_packet_bytes) : decoder(max_packet_bytes), timer(ioc) {}

  // Declared before the stream and the timer so that it is destroyed after them, since both are
  // built on it.
  asio::io_context ioc;
  std::unique_ptr<ByteStream> stream;
  Decoder decoder;
  asio::steady_timer timer;
  std::array<char, 16 * 1024> rx{};

  // Set once, under Client::mu_; read without it by the runner's handlers.
  std::atomic<bool> ended{false};

  // Touched only by the thread that runs `ioc`.
  std::string writing;
  // Handles of the QoS 0 messages inside the write now under way. They have left out_qos0, so
  // fail_pending_locked does not see them; the write handler or end_conn completes them.
  std::vector<PublishHandle> writing_qos0;
  bool close_after_write = false;
  bool draining = false;  // DISCONNECT written and FIN sent; reading until the broker closes
  bool connack_seen = false;
  int keepalive_sec = 0;
  SteadyClock::time_point last_out{};
  SteadyClock::time_point last_in{};
  bool ping_outstanding = false;
  SteadyClock::time_point ping_sent{};

  // Guarded by Client::mu_.
  std::string out_pending;
  std::vector<PublishHandle> out_qos0;
  // True from the moment a flush is posted until flush() finds nothing waiting. It keeps a single
  // write in progress, so `writing` is not changed while the stream still reads from it.
  bool flush_active = false;
  bool disconnect_in_pending = false;
  bool disconnect_queued = false;
  // QoS 1 publishes waiting for their PUBACK, keyed by packet id.
  std::map<std::uint16_t, PublishHandle> inflight;
  // The thread now inside ioc.run(), or the default id when there is none. abort_conn_locked uses
  // it to decide whether it may close the stream directly.
  std::thread::id runner{};
};

// ---- Client ---------------------------------------------------------------

Client::Client(ClientOptions options, TransportGuard guard) : options_(std::move(options)), guard_(std::move(guard)) {
  ws_path_ = "/mqtt";
}

// The client has to be owned by a shared_ptr, because start_thread_locked calls shared_from_this()
// to keep it alive while the network thread runs.
std::shared_ptr<Client> Client::create(ClientOptions options, TransportGuard guard) {
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(guard)));
}

Client::~Client() {
  std::shared_ptr<Conn> conn;
  std::vector<PublishHandle> failed;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    if (conn && !conn->ended) failed = abort_conn_locked(conn);
  }
  complete_failed(failed);
  // The network thread holds a reference while it runs, so by now it has
  // finished or this destructor runs on it as its last act.
  if (thread_.joinable()) {
    // Joining itself would deadlock, so when the last reference is dropped on the network thread
    // that thread is detached.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

// Takes effect at the next connect(), which copies the credential into its CONNECT; a live session
// is not touched.
void Client::username_pw_set(std::optional<std::string> username, std::optional<std::string> password) {
  std::lock_guard lk(mu_);
  username_ = std::move(username);
  password_ = std::move(password);
}

void Client::tls_set_context(platform::tls::TlsContextPtr context) { locked_assign(tls_, std::move(context)); }

void Client::ws_set_options(std::string path) {
  std::lock_guard lk(mu_);
  ws_path_ = path.empty() ? "/mqtt" : std::move(path);
}

// The will travels inside CONNECT, so a change applies from the next connect(). Arguments are
// checked before anything is stored, so a throw leaves the earlier will in place. Wildcards are
// refused because a will is published to one literal topic.
void Client::will_set(std::string topic, std::string payload, int qos, bool retain) {
  if (qos < 0 || qos > 1) throw std::invalid_argument("will QoS must be 0 or 1");
  if (topic.empty() || !valid_mqtt_utf8(topic) || topic.find_first_of("+#") != std::string::npos) {
    throw std::invalid_argument("invalid will topic");
  }
  std::lock_guard lk(mu_);
  will_ = std::make_pair(std::move(topic), std::make_pair(qos, retain));
  will_payload_ = std::move(payload);
}

void Client::will_clear() {
  std::lock_guard lk(mu_);
  will_.reset();
  will_payload_.clear();
}

void Client::set_on_connect(ConnectCallback cb) { locked_assign(on_connect_, std::move(cb)); }
void Client::set_on_disconnect(DisconnectCallback cb) { locked_assign(on_disconnect_, std::move(cb)); }
void Client::set_on_message(MessageCallback cb) { locked_assign(on_message_, std::move(cb)); }
void Client::set_on_pre_connect(PreConnectCallback cb) { locked_assign(on_pre_connect_, std::move(cb)); }
void Client::set_on_log(LogCallback cb) { locked_assign(on_log_, std::move(cb)); }

void Client::log(int level, const std::string& text) {
  // Works on a copy, so replacing the log callback meanwhile does not destroy the one being
  // called.
  LogCallback cb = locked_copy(on_log_);
  if (!cb) return;
  try {
    cb(level, text);
  } catch (...) {
    // A failing log sink must not end the network loop.
  }
}

// Keeps an exception from an owner's callback out of the io_context handlers, where it would leave
// run() and end the network thread.
template <class F>
void Client::invoke_callback(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log(LOG_ERROR, std::string("MQTT ") + what + " callback raised: " + e.what());
  } catch (...) {
    log(LOG_ERROR, std::string("MQTT ") + what + " callback raised an unknown error");
  }
}

// Blocks until the stream is open and CONNECT is written; the broker's answer comes later through
// on_connect. Any failure before the new connection is installed is thrown, and by then the
// previous connection may already have been ended.
void Client::connect(const std::string& host, int port, int keepalive_sec) {
  if (keepalive_sec < 0 || keepalive_sec > 65535) throw ConnectionError("keepalive out of range");
  if (connect_stop_.stop_requested()) throw ConnectCancelled();
  PreConnectCallback pre = locked_copy(on_pre_connect_);
  // Runs before the credential, will and TLS context are read and without mu_, so the hook can
  // call the setters and have this attempt use the new values.
  if (pre) pre(*this);

  Connect packet;
  StreamOptions stream_options;
  stream_options.kind = options_.transport;
  std::vector<PublishHandle> failed;
  {
    std::lock_guard lk(mu_);
    packet.client_id = options_.client_id;
    packet.clean_session = options_.clean_session;
    packet.keepalive_sec = static_cast<std::uint16_t>(keepalive_sec);
    packet.username = username_;
    // MQTT 3.1.1 does not allow a password without a user name, so a lone password is left out.
    packet.password = username_ ? password_ : std::nullopt;
    if (will_) {
      packet.will = Will{will_->first, will_payload_, static_cast<std::uint8_t>(will_->second.first),
                         will_->second.second};
    }
    stream_options.tls = tls_;
    stream_options.ws_path = ws_path_;
    // Checked against the credential this CONNECT carries, whenever it was set.
    if (packet.password && !packet.password->empty() && !stream_options.tls && !core::http::is_loopback_host(host)) {
      throw CleartextCredentialRefused("MQTT credential not sent over a connection without TLS");
    }
    // A new socket replaces the old one; the old one ends without callbacks.
    if (conn_ && !conn_->ended) failed = abort_conn_locked(conn_);
    connected_ = false;
  }
  complete_failed(failed);
  std::string bytes;
  try {
    bytes = encode(packet);
  } catch (const EncodeError& e) {
    throw ConnectionError(std::string("CONNECT cannot be encoded: ") + e.what());
  }

  auto conn = std::make_shared<Conn>(options_.max_packet_bytes);
  conn->keepalive_sec = keepalive_sec;
  const std::stop_token stop = connect_stop_.get_token();
  // Opening and writing happen without mu_, so other threads are not held up for the length of
  // connect_timeout. Until conn_ is set below, the new connection is invisible to them and
  // disconnect() answers MQTT_ERR_NO_CONN.
  conn->stream = open_stream(conn->ioc, stream_options, host, port, options_.connect_timeout, guard_, stop);
  write_blocking(conn->ioc, *conn->stream, bytes, options_.connect_timeout, stop);
  conn->last_out = conn->last_in = SteadyClock::now();

  std::optional<std::string> no_thread;
  {
    std::lock_guard lk(mu_);
    // Another connect() may have installed its own connection while this one was opening. The last
    // to arrive here wins and the other is ended.
    if (conn_ && conn_ != conn && !conn_->ended) failed = abort_conn_locked(conn_);
    conn_ = conn;
    // The read and the timer are only queued here; their handlers run once a thread runs this
    // io_context. A network thread still busy with the old connection moves on to this one when
    // the old one has no work left.
    start_read(*conn);
    arm_keepalive(*conn);
    if (loop_wanted_ && !thread_running_) no_thread = start_thread_locked(failed);
  }
  complete_failed(failed);
  if (no_thread) throw ConnectionError(*no_thread);
}

// Call with mu_ held. On failure it returns the error text and adds the ended connection's handles
// to `failed`, which the caller completes after unlocking.
std::optional<std::string> Client::start_thread_locked(std::vector<PublishHandle>& failed) {
  if (thread_.joinable()) {
    // A thread that has marked itself finished; it touches nothing of ours
    // any more, so joining under the lock is safe and quick.
    thread_.join();
  }
  std::thread started;
  try {
    started = std::thread([self = shared_from_this()] { self->thread_main(); });
  } catch (const std::system_error& e) {
    // No task or stack left for it: nothing would read the socket, so the
    // connection ends here and the owner's next connect tries again.
    std::string error = std::string("MQTT network thread could not be started: ") + e.what();
    if (conn_ && !conn_->ended) {
      std::vector<PublishHandle> ended = abort_conn_locked(conn_);
      failed.insert(failed.end(), ended.begin(), ended.end());
    }
    return error;
  }
  // The thread waits for mu_ before it reads these.
  stop_requested_ = false;
  thread_running_ = true;
  thread_ = std::move(started);
  thread_id_ = thread_.get_id();
  return std::nullopt;
}

void Client::loop_start() {
  std::optional<std::string> no_thread;
  std::vector<PublishHandle> failed;
  {
    std::lock_guard lk(mu_);
    loop_wanted_ = true;
    if (thread_running_) {
      // Withdraws a stop that the thread has not acted on yet, so it carries on with the current
      // connection instead of exiting.
      stop_requested_ = false;
      return;
    }
    if (!conn_ || conn_->ended) return;  // connect() starts it later
    no_thread = start_thread_locked(failed);
  }
  complete_failed(failed);
  if (no_thread) throw ConnectionError(*no_thread);
}

void Client::thread_main() {
  core::ThreadRegistration registration("mqtt-network");
  std::unique_lock lk(mu_);
  while (!stop_requested_) {
    // This reference keeps the connection alive while its handlers run, even if connect() replaces
    // conn_ meanwhile. Each round reads conn_ again, which is how the thread follows a reconnect,
    // including one made from a callback on this same thread.
    std::shared_ptr<Conn> conn = conn_;
    if (!conn || conn->ended) break;
    conn->runner = std::this_thread::get_id();
    lk.unlock();
    // An io_context that was stopped or ran out of work returns from run() at once until it is
    // restarted.
    conn->ioc.restart();
    const std::size_t handled = conn->ioc.run();
    lk.lock();
    conn->runner = {};
    // No handler ran although the connection is alive, so another round would find nothing either
    // and the loop would spin.
    if (!conn->ended && handled == 0 && !stop_requested_) break;  // nothing left to wait for
  }
  // Changed under mu_ together with the wake-up, so a waiter in loop_stop() cannot miss it.
  // Nothing of the client's state is touched after this point, which start_thread_locked relies on
  // when it joins under the lock.
  thread_running_ = false;
  thread_id_ = std::thread::id{};
  thread_cv_.notify_all();
}

// Can block for about two stop_timeout periods: one for a queued DISCONNECT to drain and one for
// the thread to exit. With a timeout of 2 s that is up to about 4 s. Both waits release mu_, which
// the network thread needs to make progress.
void Client::loop_stop() {
  std::unique_lock lk(mu_);
  loop_wanted_ = false;
  if (!thread_running_) {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return;
  }
  const bool self = on_network_thread();
  std::shared_ptr<Conn> conn = conn_;
  // Skipped on the network thread, because only that thread can send the DISCONNECT and waiting
  // here would hold it up.
  if (!self && conn && conn->disconnect_queued && !conn->ended) {
    // Let the DISCONNECT reach the broker so it drops the will.
    thread_cv_.wait_for(lk, options_.stop_timeout, [&] { return conn->ended.load() || !thread_running_; });
  }
  stop_requested_ = true;
  if (conn) conn->ioc.stop();
  if (self) return;  // never join the thread we run on; it ends after this handler
  const bool exited = thread_cv_.wait_for(lk, options_.stop_timeout, [&] { return !thread_running_; });
  // Taken out of the member under the lock, so the join or detach below works on a thread object
  // that no other caller can reach.
  std::thread t = std::move(thread_);
  lk.unlock();
  if (exited) {
    t.join();
  } else {
    // The thread holds its own reference to the client, so letting it finish
    // on its own is safe; waiting longer could deadlock the caller.
    log(LOG_WARNING, "MQTT network thread did not stop in time; leaving it to finish");
    t.detach();
  }
}

// Only queues the packet; the network thread writes it after everything queued earlier and then
// drains the socket. A repeated call reports success without queuing a second DISCONNECT.
int Client::disconnect() {
  std::lock_guard lk(mu_);
  auto conn = conn_;
  if (!conn || conn->ended) return MQTT_ERR_NO_CONN;
  if (conn->disconnect_queued) return MQTT_ERR_SUCCESS;
  const int rc = enqueue_locked(*conn, encode(Disconnect{}), nullptr, true);
  connected_ = false;
  return rc;
}

bool Client::socket_open() const {
  std::lock_guard lk(mu_);
  return conn_ && !conn_->ended && conn_->stream && conn_->stream->is_open();
}

// Drops the connection without a DISCONNECT and without calling on_disconnect. Publishes still
// waiting are completed as failed.
void Client::close_socket() {
  std::vector<PublishHandle> failed;
  {
    std::lock_guard lk(mu_);
    if (conn_ && !conn_->ended) failed = abort_conn_locked(conn_);
  }
  complete_failed(failed);
}

std::vector<PublishHandle> Client::fail_pending_locked(Conn& conn) {
  // Completed by the caller once mu_ is released: an owner's callback may
  // call back into this client.
  std::vector<PublishHandle> failed;
  failed.reserve(conn.inflight.size() + conn.out_qos0.size());
  for (auto& [mid, handle] : conn.inflight) failed.push_back(std::move(handle));
  conn.inflight.clear();
  for (auto& handle : conn.out_qos0) failed.push_back(std::move(handle));
  conn.out_qos0.clear();
  conn.out_pending.clear();
  return failed;
}

// Ends a connection at its owner's request, so on_disconnect is not called. `ended` is set first:
// handlers that still run see it and return. Call with mu_ held and complete the returned handles
// after releasing it.
std::vector<PublishHandle> Client::abort_conn_locked(const std::shared_ptr<Conn>& conn) {
  conn->ended = true;
  if (conn == conn_) connected_ = false;
  std::vector<PublishHandle> failed = fail_pending_locked(*conn);
  thread_cv_.notify_all();
  if (conn->runner == std::thread::id{} || conn->runner == std::this_thread::get_id()) {
    // Nobody else runs this connection: close it here.
    boost::system::error_code ec;
    conn->timer.cancel();
    if (conn->stream) conn->stream->close();
  } else {
    Conn* c = conn.get();
    // The stream and timer belong to the thread running this io_context, so the close is posted
    // there. The plain pointer is enough because the io_context is a member of the connection: a
    // handler that has not run is destroyed with it. A shared_ptr in the handler would form a
    // cycle.
    asio::post(conn->ioc, [c] {
      c->timer.cancel();
      if (c->stream) c->stream->close();
    });
  }
  return failed;
}

// Ends a connection from its own handlers, on the thread that runs them. Whoever sets `ended`
// first does the work, so a racing abort_conn_locked leaves nothing to do here and on_disconnect
// is called at most once per connection. Waiting publishes fail before on_disconnect runs.
void Client::end_conn(Conn& conn, int rc, bool notify) {
  std::vector<PublishHandle> failed;
  {
    std::lock_guard lk(mu_);
    if (conn.ended) return;
    conn.ended = true;
    if (conn_.get() == &conn) connected_ = false;
    failed = fail_pending_locked(conn);
    thread_cv_.notify_all();
  }
  complete_failed(failed);
  for (auto& handle : conn.writing_qos0) handle->complete(false);
  conn.writing_qos0.clear();
  conn.timer.cancel();
  if (conn.stream) conn.stream->close();
  if (!notify) return;
  DisconnectCallback cb = locked_copy(on_disconnect_);
  if (cb) invoke_callback("disconnect", [&] { cb(*this, rc); });
}

// Returns an id not used by a publish in flight, or 0 when all 65535 are taken. Zero is not a
// valid MQTT packet id, so the wrap skips it: after 65535 the increment gives 0, then 1. The
// counter belongs to the client and runs on across connections.
std::uint16_t Client::next_mid_locked(const Conn& conn) {
  for (int i = 0; i < 65536; ++i) {
    last_mid_ = static_cast<std::uint16_t>(last_mid_ + 1);
    if (last_mid_ == 0) continue;
    if (!conn.inflight.contains(last_mid_)) return last_mid_;
  }
  return 0;
}

// Call with mu_ held. Packets gather in one buffer in call order, and nothing is accepted once a
// DISCONNECT is queued, so that stays the last packet sent.
int Client::enqueue_locked(Conn& conn, std::string bytes, PublishHandle qos0_handle, bool is_disconnect) {
  if (conn.ended || conn.disconnect_queued) return MQTT_ERR_NO_CONN;
  // Counts the bytes waiting, not those already being written. With a limit of 1000 and 900
  // waiting, a packet of 100 bytes fits and one of 101 is refused. DISCONNECT is exempt, so a full
  // queue cannot prevent an orderly end.
  if (!is_disconnect && conn.out_pending.size() + bytes.size() > options_.max_queued_bytes) {
    return MQTT_ERR_QUEUE_SIZE;
  }
  if (conn.out_pending.empty()) {
    conn.out_pending = std::move(bytes);
  } else {
    conn.out_pending.append(bytes);
  }
  if (qos0_handle) conn.out_qos0.push_back(std::move(qos0_handle));
  if (is_disconnect) {
    conn.disconnect_queued = true;
    conn.disconnect_in_pending = true;
  }
  if (!conn.flush_active) {
    conn.flush_active = true;
    Conn* c = &conn;
    // Posted rather than called, because flush() locks mu_, which the caller holds, and because
    // the stream may only be used on the thread running the io_context.
    asio::post(conn.ioc, [this, c] { flush(*c); });
  }
  return MQTT_ERR_SUCCESS;
}

// Writes all waiting bytes in one go and calls itself after each write until nothing is left.
// Packets queued during a write go out together in the next one.
void Client::flush(Conn& conn) {
  if (conn.ended) return;
  {
    std::lock_guard lk(mu_);
    if (conn.out_pending.empty()) {
      conn.flush_active = false;
      return;
    }
    conn.writing.clear();
    conn.writing.swap(conn.out_pending);
    conn.writing_qos0.swap(conn.out_qos0);
    conn.close_after_write = conn.disconnect_in_pending;
    conn.disconnect_in_pending = false;
  }
  Conn* c = &conn;
  conn.stream->async_write(asio::buffer(conn.writing), [this, c](const boost::system::error_code& ec, std::size_t) {
    // The connection was ended during the write. Its abort could not reach these handles, so they
    // fail here.
    if (c->ended) {
      for (auto& handle : c->writing_qos0) handle->complete(false);
      c->writing_qos0.clear();
      return;
    }
    if (ec) {
      log(LOG_DEBUG, "MQTT write failed: " + os_error_text(ec));
      end_conn(*c, MQTT_ERR_CONN_LOST, true);
      return;
    }
    c->last_out = SteadyClock::now();
    // QoS 0 has no acknowledgement, so a finished write is all the success there is to report.
    for (auto& handle : c->writing_qos0) handle->complete(true);
    c->writing_qos0.clear();
    if (c->close_after_write) {
      // Read until the broker closes, so the kernel never answers its last
      // packets with a reset; the drain is bounded by stop_timeout.
      c->draining = true;
      c->stream->shutdown_send();
      // The keepalive timer now serves as the drain limit. Its pending wait ends with an error,
      // which makes the keepalive handler return without arming again.
      c->timer.cancel();
      c->timer.expires_after(options_.stop_timeout);
      c->timer.async_wait([this, c](const boost::system::error_code& e) {
        if (!e && !c->ended) end_conn(*c, MQTT_ERR_SUCCESS, true);
      });
      return;
    }
    flush(*c);
  });
}

void Client::start_read(Conn& conn) {
  Conn* c = &conn;
  conn.stream->async_read_some(asio::buffer(conn.rx), [this, c](const boost::system::error_code& ec, std::size_t n) {
    on_read(*c, ec, n);
  });
}

void Client::on_read(Conn& conn, const boost::system::error_code& ec, std::size_t n) {
  if (conn.ended) return;
  if (conn.draining) {
    // After our own DISCONNECT the broker closing the socket is the expected end, so any read
    // error here counts as success.
    if (ec) {
      end_conn(conn, MQTT_ERR_SUCCESS, true);
      return;
    }
    // An acknowledgement of what went out before the DISCONNECT still
    // counts; anything else that arrives now is of no use.
    conn.decoder.feed(std::string_view(conn.rx.data(), n));
    for (;;) {
      Decoder::Result r = conn.decoder.next();
      if (r.status == Decoder::Result::Status::need_more) break;
      if (r.status == Decoder::Result::Status::error) {
        end_conn(conn, MQTT_ERR_SUCCESS, true);
        return;
      }
      if (const auto* ack = std::get_if<Puback>(&*r.packet)) handle_puback(conn, ack->packet_id);
    }
    start_read(conn);
    return;
  }
  if (ec) {
    log(LOG_DEBUG, "MQTT connection lost: " + os_error_text(ec));
    end_conn(conn, MQTT_ERR_CONN_LOST, true);
    return;
  }
  conn.last_in = SteadyClock::now();
  conn.decoder.feed(std::string_view(conn.rx.data(), n));
  // One read may hold several packets or only part of one. need_more leaves the rest to the next
  // read.
  for (;;) {
    Decoder::Result r = conn.decoder.next();
    if (r.status == Decoder::Result::Status::need_more) break;
    if (r.status == Decoder::Result::Status::error) {
      log(LOG_WARNING, "MQTT malformed packet from broker, closing the connection: " + r.error);
      end_conn(conn, MQTT_ERR_PROTOCOL, true);
      return;
    }
    // A callback may have ended or replaced the connection while the packet was handled, and then
    // no new read may start on the closed stream.
    if (!handle_packet(conn, *r.packet) || conn.ended) return;
  }
  start_read(conn);
}

// Returns false when the connection has ended and the read loop must stop.
bool Client::handle_packet(Conn& conn, Packet& packet) {
  if (auto* ack = std::get_if<Connack>(&packet)) {
    if (conn.connack_seen) {
      log(LOG_WARNING, "MQTT second CONNACK from broker, closing the connection");
      end_conn(conn, MQTT_ERR_PROTOCOL, true);
      return false;
    }
    conn.connack_seen = true;
    {
      std::lock_guard lk(mu_);
      if (conn.ended) return false;
      // Set before on_connect runs, so the callback already finds the client connected. The
      // comparison keeps a connection that has been replaced from marking its successor as
      // connected.
      if (ack->return_code == 0 && conn_.get() == &conn) connected_ = true;
    }
    ConnectCallback cb = locked_copy(on_connect_);
    const int flags = ack->session_present ? 1 : 0;
    const int rc = ack->return_code;
    if (cb) invoke_callback("connect", [&] { cb(*this, flags, rc); });
    // A refusal reaches the owner twice: on_connect with the broker's code, then on_disconnect
    // with MQTT_ERR_CONN_REFUSED.
    if (rc != 0) {
      end_conn(conn, MQTT_ERR_CONN_REFUSED, true);
      return false;
    }
    return !conn.ended;
  }
  if (auto* pub = std::get_if<Publish>(&packet)) {
    Message m;
    m.topic = std::move(pub->topic);
    m.payload = std::move(pub->payload);
    m.qos = pub->qos;
    m.retain = pub->retain;
    m.dup = pub->dup;
    m.mid = pub->packet_id;
    MessageCallback cb = locked_copy(on_message_);
    if (cb) invoke_callback("message", [&] { cb(*this, m); });
    if (conn.ended) return false;
    // Acknowledged only after the callback returns, so a connection that ends during the callback
    // leaves the message unacknowledged. A callback that throws is still acknowledged, because
    // invoke_callback absorbs the exception.
    if (m.qos == 1) {
      std::lock_guard lk(mu_);
      enqueue_locked(conn, encode(Puback{m.mid}), nullptr, false);
    }
    return true;
  }
  if (auto* ack = std::get_if<Puback>(&packet)) {
    handle_puback(conn, ack->packet_id);
    return true;
  }
  if (auto* ack = std::get_if<Suback>(&packet)) {
    for (auto rc : ack->return_codes) {
      // 0x80 is the SUBACK failure code. A refusal is only logged; the connection and its other
      // subscriptions go on.
      if (rc == 0x80) log(LOG_WARNING, "MQTT broker refused a subscription (mid " + std::to_string(ack->packet_id) + ")");
    }
    return true;
  }
  if (std::holds_alternative<Unsuback>(packet)) return true;
  if (std::holds_alternative<Pingresp>(packet)) {
    conn.ping_outstanding = false;
    return true;
  }
  log(LOG_WARNING, std::string("MQTT unexpected ") + packet_type_name(packet_type(packet)) +
                       " from broker, closing the connection");
  end_conn(conn, MQTT_ERR_PROTOCOL, true);
  return false;
}

// An id with no entry, such as one from a repeated PUBACK, is ignored. The handle is moved out
// under the lock and completed after it, because its callback may publish again.
void Client::handle_puback(Conn& conn, std::uint16_t packet_id) {
  PublishHandle handle;
  {
    std::lock_guard lk(mu_);
    auto it = conn.inflight.find(packet_id);
    if (it != conn.inflight.end()) {
      handle = std::move(it->second);
      conn.inflight.erase(it);
    }
  }
  if (handle) handle->complete(true);
}

void Client::arm_keepalive(Conn& conn) {
  if (conn.keepalive_sec == 0 || conn.ended || conn.draining) return;
  const auto interval = options_.keepalive_unit * conn.keepalive_sec;
  SteadyClock::time_point due;
  if (conn.ping_outstanding) {
    due = conn.ping_sent + interval;
  } else {
    // The older of the two times counts, so silence in either direction leads to a ping. With an
    // interval of 60 s, last output at 100 s and last input at 130 s, the timer is due at 160 s. A
    // ping sent then must be answered by 220 s.
    due = std::min(conn.last_out, conn.last_in) + interval;
  }
  Conn* c = &conn;
  conn.timer.expires_at(due);
  conn.timer.async_wait([this, c](const boost::system::error_code& ec) {
    if (ec || c->ended) return;
    on_keepalive(*c);
  });
}

// Traffic since the timer was set may have moved the deadline; then nothing is sent and the timer
// is armed again. If output at 150 s followed the times 100 s and 130 s, the check at 160 s finds
// both gaps under 60 s and waits until 190 s.
void Client::on_keepalive(Conn& conn) {
  if (conn.draining) return;
  const auto now = SteadyClock::now();
  const auto interval = options_.keepalive_unit * conn.keepalive_sec;
  if (conn.ping_outstanding) {
    if (now - conn.ping_sent >= interval) {
      log(LOG_DEBUG, "MQTT keep-alive: no answer from the broker, closing the connection");
      end_conn(conn, MQTT_ERR_KEEPALIVE, true);
      return;
    }
  } else if (now - conn.last_out >= interval || now - conn.last_in >= interval) {
    std::lock_guard lk(mu_);
    if (enqueue_locked(conn, encode(Pingreq{}), nullptr, false) == MQTT_ERR_SUCCESS) {
      conn.ping_outstanding = true;
      conn.ping_sent = now;
    }
  }
  arm_keepalive(conn);
}

// Reports failure through the handle's code instead of throwing. MQTT_ERR_SUCCESS means only that
// the packet was queued; whether it got out is learned from the handle later.
PublishHandle Client::publish(const std::string& topic, std::string payload, int qos, bool retain) {
  if (qos < 0 || qos > 1 || topic.empty() || topic.size() > MAX_STRING_BYTES || !valid_mqtt_utf8(topic) ||
      topic.find_first_of("+#") != std::string::npos) {
    return std::make_shared<PublishInfo>(MQTT_ERR_INVAL, 0);
  }
  std::lock_guard lk(mu_);
  auto conn = conn_;
  if (!conn || conn->ended || conn->disconnect_queued) return std::make_shared<PublishInfo>(MQTT_ERR_NO_CONN, 0);
  Publish p;
  p.topic = topic;
  p.payload = std::move(payload);
  p.qos = static_cast<std::uint8_t>(qos);
  p.retain = retain;
  if (qos > 0) {
    p.packet_id = next_mid_locked(*conn);
    if (p.packet_id == 0) return std::make_shared<PublishInfo>(MQTT_ERR_QUEUE_SIZE, 0);
  }
  std::string bytes;
  try {
    bytes = encode(p);
  } catch (const EncodeError&) {
    return std::make_shared<PublishInfo>(MQTT_ERR_INVAL, 0);
  }
  auto handle = std::make_shared<PublishInfo>(MQTT_ERR_SUCCESS, p.packet_id);
  // Only a QoS 0 handle travels with the bytes, to be completed by the write. A QoS 1 handle waits
  // in `inflight` instead.
  const int rc = enqueue_locked(*conn, std::move(bytes), qos == 0 ? handle : nullptr, false);
  if (rc != MQTT_ERR_SUCCESS) return std::make_shared<PublishInfo>(rc, 0);
  // Added after the packet is queued, yet in time for its PUBACK: flush() needs mu_, held here
  // since before the queuing, to take the bytes.
  if (qos > 0) conn->inflight.emplace(p.packet_id, handle);
  return handle;
}

// Wildcards are allowed here, unlike in publish(). The result tells only whether the request was
// queued; the broker's answer arrives as a SUBACK with the returned id. The topic is not kept for
// a later connection.
std::pair<int, std::uint16_t> Client::subscribe(const std::string& topic, int qos) {
  if (qos < 0 || qos > 1 || topic.empty() || !valid_mqtt_utf8(topic)) return {MQTT_ERR_INVAL, 0};
  std::lock_guard lk(mu_);
  auto conn = conn_;
  if (!conn || conn->ended) return {MQTT_ERR_NO_CONN, 0};
  Subscribe s;
  s.packet_id = next_mid_locked(*conn);
  s.topics.emplace_back(topic, static_cast<std::uint8_t>(qos));
  std::string bytes;
  try {
    bytes = encode(s);
  } catch (const EncodeError&) {
    return {MQTT_ERR_INVAL, 0};
  }
  return {enqueue_locked(*conn, std::move(bytes), nullptr, false), s.packet_id};
}

// Success means the request was queued. The broker's UNSUBACK is accepted without any notice to
// the owner, and messages already on their way can still reach on_message.
std::pair<int, std::uint16_t> Client::unsubscribe(const std::string& topic) {
  if (topic.empty() || !valid_mqtt_utf8(topic)) return {MQTT_ERR_INVAL, 0};
  std::lock_guard lk(mu_);
  auto conn = conn_;
  if (!conn || conn->ended) return {MQTT_ERR_NO_CONN, 0};
  Unsubscribe u;
  u.packet_id = next_mid_locked(*conn);
  u.topics.push_back(topic);
  std::string bytes;
  try {
    bytes = encode(u);
  } catch (const EncodeError&) {
    return {MQTT_ERR_INVAL, 0};
  }
  return {enqueue_locked(*conn, std::move(bytes), nullptr, false), u.packet_id};
}

}  // namespace talvenor::cloud::mqtt
