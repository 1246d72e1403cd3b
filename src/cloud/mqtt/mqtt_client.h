// A small MQTT 3.1.1 client over Boost.Asio/Beast (TCP, TLS, WebSocket over
// TLS).
//
// What the agent needs and common libraries lack: a connect that returns once
// the socket is up and CONNECT is sent (failing with the OS error text), a
// silent close (the socket is closed without DISCONNECT so the broker
// publishes the will), one network thread per client, callbacks that can be
// replaced while connected, and a CA given as PEM text.
//
// Threads. connect() runs on the caller's thread. loop_start() starts the
// client's network thread, which reads and writes the socket, sends keep-alive
// pings and calls the connect, disconnect and message callbacks; the
// pre-connect callback runs on the thread that calls connect(). Callbacks run
// with no lock of the client held, so they may call any method of the client,
// and no publisher ever waits on a lock a callback holds. The network thread
// ends by itself when its connection ends; it keeps the client alive while it
// runs. Nothing reconnects by itself: the owner calls connect() again.
//
// Result codes follow the numbering common MQTT client libraries use, so log
// lines read the same ("MQTT disconnected rc=7").
#pragma once

#include "cloud/mqtt/mqtt_codec.h"
#include "cloud/mqtt/mqtt_transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvenor::cloud::mqtt {

inline constexpr int MQTT_ERR_SUCCESS = 0;
inline constexpr int MQTT_ERR_PROTOCOL = 2;      // the peer broke the protocol
inline constexpr int MQTT_ERR_INVAL = 3;         // bad argument (topic, QoS, size)
inline constexpr int MQTT_ERR_NO_CONN = 4;       // no connection to send on
inline constexpr int MQTT_ERR_CONN_REFUSED = 5;  // CONNACK refused the session
inline constexpr int MQTT_ERR_CONN_LOST = 7;     // the connection ended
inline constexpr int MQTT_ERR_QUEUE_SIZE = 15;   // too many bytes waiting to be sent
inline constexpr int MQTT_ERR_KEEPALIVE = 16;    // the broker stopped answering pings

// Text for a result code ("The connection was lost.").
const char* error_string(int rc);

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  bool dup = false;
  std::uint16_t mid = 0;
};

// Delivery handle of one publish. For QoS 1 it completes when the broker's
// PUBACK arrives; for QoS 0 when the packet has been written to the socket.
// A connection that ends first completes it as not published. The client
// never sends a message again on a later connection.
class PublishInfo {
 public:
  PublishInfo(int rc, std::uint16_t mid) : rc_(rc), mid_(mid), done_(rc != MQTT_ERR_SUCCESS) {}

  // 0 when the client took the message for sending.
  int rc() const { return rc_; }
  std::uint16_t mid() const { return mid_; }
  bool is_published() const;
  // Waits until the publication completes or `timeout` passes; returns
  // is_published().
  bool wait_for_publish(std::chrono::milliseconds timeout) const;

  // Runs `cb(published)` once when the publication completes: at once on
  // this thread when it has already, else on the thread that completes it,
  // with no lock of the client held.
  void on_done(std::function<void(bool published)> cb);

  // Called by the client.
  void complete(bool published);

 private:
  const int rc_;
  const std::uint16_t mid_;
  mutable std::mutex mu_;  // guards done_, published_, on_done_
  mutable std::condition_variable cv_;
  bool done_;
  bool published_ = false;
  std::function<void(bool)> on_done_;
};
using PublishHandle = std::shared_ptr<PublishInfo>;

struct ClientOptions {
  std::string client_id;
  bool clean_session = true;
  TransportKind transport = TransportKind::tcp;
  // Time allowed for look-up, TCP, TLS, WebSocket upgrade and CONNECT write.
  std::chrono::milliseconds connect_timeout{30'000};
  // Length of one keep-alive "second"; tests shorten it.
  std::chrono::milliseconds keepalive_unit{1'000};
  // Longest wait of loop_stop() and of the flush of a DISCONNECT.
  std::chrono::milliseconds stop_timeout{5'000};
  // Inbound packets above this size end the connection as a protocol error.
  std::size_t max_packet_bytes = 8u * 1024 * 1024;
  // Outbound bytes waiting for the socket above which publish() refuses.
  std::size_t max_queued_bytes = 64u * 1024 * 1024;
};

// connect() refused to send a password without TLS to a broker that is not
// on this machine.
class CleartextCredentialRefused : public ConnectionError {
 public:
  explicit CleartextCredentialRefused(const std::string& message)
      : std::runtime_error(message), ConnectionError(message) {}
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // flags: bit 0 = session present; rc: the CONNACK return code.
  using ConnectCallback = std::function<void(Client&, int flags, int rc)>;
  using DisconnectCallback = std::function<void(Client&, int rc)>;
  using MessageCallback = std::function<void(Client&, const Message&)>;
  // Called before every socket is opened; an exception refuses the connect.
  using PreConnectCallback = std::function<void(Client&)>;
  // Diagnostics from the network thread (level as in core/logging, text).
  using LogCallback = std::function<void(int level, const std::string& text)>;

  // `guard` is asked with the host before every look-up (see mqtt_transport.h).
  static std::shared_ptr<Client> create(ClientOptions options, TransportGuard guard);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& client_id() const { return options_.client_id; }
  TransportKind transport() const { return options_.transport; }

  // Settings used by the next CONNECT (also of a later reconnect). Safe from
  // any thread, also while the network thread runs.
  void username_pw_set(std::optional<std::string> username, std::optional<std::string> password = std::nullopt);
  void tls_set_context(platform::tls::TlsContextPtr context);
  void ws_set_options(std::string path);
  void will_set(std::string topic, std::string payload, int qos, bool retain);
  void will_clear();

  // Each may be replaced or cleared (empty function) at any time.
  void set_on_connect(ConnectCallback cb);
  void set_on_disconnect(DisconnectCallback cb);
  void set_on_message(MessageCallback cb);
  void set_on_pre_connect(PreConnectCallback cb);
  void set_on_log(LogCallback cb);

  // Calls the pre-connect callback and the transport guard, opens the
  // socket (ending any earlier connection of this client without callbacks)
  // and sends CONNECT. Returns without waiting for the CONNACK, which comes
  // through the connect callback once the network loop runs. Throws
  // ConnectionError (or what the pre-connect callback or guard throws).
  // The credential set at the time of the call is what the CONNECT carries;
  // a password is never sent without TLS to a host other than loopback
  // (CleartextCredentialRefused, before any look-up).
  void connect(const std::string& host, int port, int keepalive_sec);
  // Ends a connect() under way on another thread at once (look-up, TCP, TLS,
  // WebSocket upgrade and CONNECT write give up; it throws ConnectCancelled)
  // and refuses every later one. A connection already up is left alone.
  // Safe from any thread.
  void cancel_connect() { connect_stop_.request_stop(); }

  // Starts the network thread; nothing happens when it runs already. A
  // thread that cannot be started (no task or stack left) is a failed
  // connect: the connection ends without callbacks and ConnectionError is
  // thrown; the next connect() or loop_start() tries again.
  void loop_start();
  // Stops the network thread: waits for a DISCONNECT still being flushed,
  // then stops, joining with a bound. Called on the network thread itself it
  // only asks the thread to stop. The socket stays as it is.
  void loop_stop();

  // Sends DISCONNECT; the socket is closed once it is written and the
  // disconnect callback gets rc 0. Returns MQTT_ERR_NO_CONN without a socket.
  int disconnect();
  // The current socket, if any, is open.
  bool socket_open() const;
  // Closes the socket with no MQTT packet (the broker publishes the will).
  // Pending publications complete as not published.
  void close_socket();

  PublishHandle publish(const std::string& topic, std::string payload, int qos = 0, bool retain = false);
  std::pair<int, std::uint16_t> subscribe(const std::string& topic, int qos = 0);
  std::pair<int, std::uint16_t> unsubscribe(const std::string& topic);

  // True between an accepting CONNACK and the end of that connection.
  bool is_connected() const { return connected_.load(); }
  // True on this client's network thread (inside one of its callbacks),
  // where loop_stop() can only ask the loop to stop.
  bool on_network_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:
  struct Conn;
  Client(ClientOptions options, TransportGuard guard);

  std::uint16_t next_mid_locked(const Conn& conn);
  // Queues encoded bytes on a connection and makes sure a flush runs.
  int enqueue_locked(Conn& conn, std::string bytes, PublishHandle qos0_handle, bool is_disconnect);
  // Starts the network thread; when it cannot be started, the current
  // connection ends (its publications join `failed`) and the text of the
  // ConnectionError to throw once mu_ is released comes back.
  std::optional<std::string> start_thread_locked(std::vector<PublishHandle>& failed);
  // The rest run on the thread that runs the connection's io_context.
  void flush(Conn& conn);
  void start_read(Conn& conn);
  void on_read(Conn& conn, const boost::system::error_code& ec, std::size_t n);
  // Returns false when the connection ended while handling the packet.
  bool handle_packet(Conn& conn, Packet& packet);
  void arm_keepalive(Conn& conn);
  void on_keepalive(Conn& conn);
  // Ends a connection; `rc` goes to the disconnect callback when `notify`.
  void end_conn(Conn& conn, int rc, bool notify);
  // Ends a connection from any thread, without callbacks. Returns the
  // publications it failed, for the caller to complete once mu_ is released.
  [[nodiscard]] std::vector<PublishHandle> abort_conn_locked(const std::shared_ptr<Conn>& conn);
  [[nodiscard]] std::vector<PublishHandle> fail_pending_locked(Conn& conn);
  void handle_puback(Conn& conn, std::uint16_t packet_id);
  void thread_main();
  void log(int level, const std::string& text);
  template <class F>
  void invoke_callback(const char* what, F&& f);
  // A field read or replaced under mu_ (callbacks are copied out and run
  // without it).
  template <class T>
  T locked_copy(const T& field) const {
    std::lock_guard lk(mu_);
    return field;
  }
  template <class T>
  void locked_assign(T& field, T value) {
    std::lock_guard lk(mu_);
    field = std::move(value);
  }

  const ClientOptions options_;
  const TransportGuard guard_;

  // Guards every field below except the atomics; never held while a callback
  // runs or while blocking I/O is in progress.
  mutable std::mutex mu_;
  std::condition_variable thread_cv_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  platform::tls::TlsContextPtr tls_;
  std::string ws_path_ = "/mqtt";
  std::optional<std::pair<std::string, std::pair<int, bool>>> will_;  // topic, (qos, retain)
  std::string will_payload_;
  ConnectCallback on_connect_;
  DisconnectCallback on_disconnect_;
  MessageCallback on_message_;
  PreConnectCallback on_pre_connect_;
  LogCallback on_log_;
  std::shared_ptr<Conn> conn_;  // the current connection
  std::uint16_t last_mid_ = 0;
  bool loop_wanted_ = false;
  bool thread_running_ = false;
  bool stop_requested_ = false;
  std::thread thread_;

  std::stop_source connect_stop_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> connected_{false};
};

}  // namespace talvenor::cloud::mqtt
