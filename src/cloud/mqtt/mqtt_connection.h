// DurerMqtt: the service's one live MQTT connection to the console broker.
//
// Logger "talvenor_durer.mqtt_client". Built on the MQTT client of
// cloud/mqtt_client.h. Nothing connects in the background: every publication
// first runs the connect-on-demand check (_ensure_connected), which builds the
// broker configuration afresh from the effective settings, rotates a changed
// credential into the live client, reconnects quietly for new publish grants
// or for session renewal, or walks the transport ladder.
//
// Threads and locks. `_lock` guards the connection state and is held across a
// whole connect phase. The client callbacks run on the client's network
// thread and never take `_lock`; the state they write (connected, the grants
// and claims of the session, the settings subscription, the socket count,
// the refusal counter) is atomic. A client taken out of service under
// `_lock` has its network loop stopped only after `_lock` is released, with a
// bounded wait, and never by its own network thread: a client retired by a
// handler running on that thread is handed to a "mqtt-client-close" thread,
// so its "offline" and DISCONNECT still go out once the handler returns.
// The counts of quiet reconnects are one record swapped whole, so
// `grant_status` reads them without `_lock`.
//
// Departures noted for the reader: decoded token claims are cached keyed by
// the exact token text (a rotated token misses the cache); after a failed
// connect, or a socket that got no CONNACK, new attempts wait for a back-off
// (1 s doubling to 60 s) that a CONNACK, a material configuration change or a
// new credential resets; a socket without a CONNACK after CONNACK_WAIT_SEC is
// closed with a warning at the next check; publish_event and
// publish_to_topic say whether a connected session took the message; a credential is never sent over a non-TLS
// connection unless the broker is on loopback (checked by the client at
// every connect, against the credential that CONNECT carries); a command
// whose request_id is longer than _COMMAND_REQUEST_ID_MAX_BYTES is refused,
// so the replay store holds at most _COMMAND_SEEN_MAX such identifiers;
// once the service's stop has begun (stop_connecting) no connect is started,
// not even under `_lock` by a publisher that waited for it, and the one under
// way ends at once: the publication is then not taken.
#pragma once

#include "cloud/mqtt/mqtt_client.h"
#include "cloud/mqtt/seen_request_ids.h"
#include "core/clock.h"
#include "core/threads.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::cloud {

using Json = nlohmann::ordered_json;

// True when the MQTT client library is usable. Our own client is linked into
// the service, so it always is; the checks stay where the system makes them.
inline constexpr bool _MQTT_LIB_AVAILABLE = true;

// The broker configuration record, keys in this order.
struct BrokerConfig {
  std::string host;
  std::int64_t port = 1883;
  bool tls = false;
  std::optional<std::string> ca_cert_pem;
  std::string username;
  std::string password;
  std::string topic_prefix = "talvenor";
  std::int64_t keepalive = 60;
  std::string client_id_prefix = "talvenor-agent-";
  std::optional<std::string> jwt_token;
  std::string transport = "auto";
  std::string wss_host;
  std::int64_t wss_port = 443;
  std::string ws_path = "/mqtt";

  Json to_json() const;
  // The eleven values of the material tuple agree.
  bool materially_equal(const BrokerConfig& other) const;
  friend bool operator==(const BrokerConfig&, const BrokerConfig&) = default;
};
using BrokerConfigPtr = std::shared_ptr<const BrokerConfig>;

// A topic map: keys and topics in their fixed order.
struct TopicMap {
  std::vector<std::pair<std::string, std::string>> entries;
  std::optional<std::string> get(const std::string& key) const;
};

// A token that cannot be read (payload not base64url, UTF-8 or JSON).
class JwtDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- module functions --------------------------------------------------------

bool _safe_topic_level(const Json& value);
// Claims of a token (not verified); none for a non-text token, a text without
// exactly two dots, or a payload that is not a JSON object. Throws
// JwtDecodeError when the payload segment cannot be decoded.
std::optional<Json> _jwt_payload(const Json& token);
std::optional<double> _num_claim(const std::optional<Json>& claims, const std::string& key);
std::optional<std::vector<Json>> _jwt_list_claim(const Json& token, const std::string& key);
bool _grants(const std::vector<Json>& grants, const std::string& topic);
bool _mqtt_topic_matches(const std::string& pattern, const std::string& topic);
// The text for a CONNACK return code ("Not authorized", "Unknown error code 6").
std::string connack_text(int rc);

class DurerMqtt : public std::enable_shared_from_this<DurerMqtt> {
 public:
  using CommandHandler = std::function<void(const Json&)>;
  using SettingsHandler = std::function<void(const Json&)>;
  using AuthFailureHandler = std::function<void()>;

  // What the connection needs of the rest of the service, injected by the
  // supervisor (production_dependencies() wires the real ones).
  struct Dependencies {
    // The machine settings section of the effective settings (a private copy).
    std::function<std::optional<Json>()> get_effective_machine_settings;
    // Whether anything may be sent to the console now.
    std::function<bool()> gate_allowed;
    // Tells the gate a broker host name (empty names are ignored there).
    std::function<void(const std::string&)> note_qdm_host;
    // Raises the gate's refusal (CloudSyncDisabled) with the given text.
    std::function<void(const std::string&)> raise_cloud_sync_disabled;
    // Asked by every client before it resolves a host.
    mqtt::TransportGuard transport_guard;
    // Clock of every cool-down, age and CONNACK wait (wall and monotonic).
    const core::Clock* clock = nullptr;
    // Starts a detached named thread (the credential refresh).
    std::function<void(const std::string& name, std::function<void()> body)> start_thread;
    // Options for each new client (time-outs; identifier and transport are set here).
    mqtt::ClientOptions client_options;
  };
  static Dependencies production_dependencies();

  static std::shared_ptr<DurerMqtt> create(std::optional<Json> machine_info, Dependencies deps,
                                           CommandHandler command_handler = {}, SettingsHandler settings_handler = {},
                                           AuthFailureHandler auth_failure_handler = {});
  ~DurerMqtt();
  DurerMqtt(const DurerMqtt&) = delete;
  DurerMqtt& operator=(const DurerMqtt&) = delete;

  static constexpr double _AUTH_REFRESH_COOLDOWN_SEC = 60.0;
  static constexpr double _GRANT_RECONNECT_COOLDOWN_SEC = 600.0;
  static constexpr double _GRANT_RECONNECT_MIN_TOKEN_LIFE_SEC = 120.0;
  static constexpr double _GRANT_RECONNECT_CONNACK_WAIT_SEC = 5.0;
  static constexpr double _SESSION_RENEW_MARGIN_SEC = 600.0;
  static constexpr double _SESSION_RENEW_COOLDOWN_SEC = 120.0;
  static constexpr double _COMMAND_MAX_AGE_SEC = 900.0;
  static constexpr double _COMMAND_SEEN_TTL_SEC = 3600.0;
  static constexpr std::size_t _COMMAND_SEEN_MAX = 512;
  // Longest request_id remembered; the console's are far shorter.
  static constexpr std::size_t _COMMAND_REQUEST_ID_MAX_BYTES = 128;
  static constexpr double CONNECT_BACKOFF_FIRST_SEC = 1.0;
  static constexpr double CONNECT_BACKOFF_MAX_SEC = 60.0;
  // Longest wait for a CONNACK on an open socket before it is given up.
  static constexpr double CONNACK_WAIT_SEC = 5.0;

  // ---- configuration and topics
  BrokerConfig _build_config();
  static std::vector<std::string> _transport_ladder(const BrokerConfig& cfg);
  static std::pair<std::string, std::int64_t> _endpoint(const BrokerConfig& cfg, const std::string& transport);
  TopicMap _topics(const BrokerConfig& cfg) const;
  TopicMap _publish_topics(const BrokerConfig& cfg) const;
  std::optional<std::string> _status_topic() const;
  std::optional<std::string> _event_topic() const;
  std::optional<std::string> get_adv_other_topic() const;
  std::optional<std::string> get_adv_stream_topic() const;
  std::optional<std::string> get_adv_other_stream_topic() const;

  // ---- state
  bool enabled();
  std::shared_ptr<mqtt::Client> live_client();
  Json get_transport_info() const;
  const Json& machine_id() const { return machine_id_; }
  std::string machine_id_text() const;
  bool connected() const { return connected_.load(); }
  BrokerConfigPtr current_config() const { return current_cfg_.load(); }

  // ---- inbound
  std::optional<std::string> _command_refusal(const Json& payload, bool retained);
  bool _should_use_settings_push();
  void resync_settings_subscription();
  std::int64_t refused_commands() const { return refused_commands_.load(); }

  // ---- publishing (never raise)
  // True when a client whose session the broker accepted took the message
  // (QoS 1, not waited for); nothing is sent without such a session. The
  // caller's LostDeliveryWatch (lost_delivery_watch.h) hears of a taken one
  // whose connection ends before the PUBACK.
  bool publish_event(const Json& payload);
  bool publish_to_topic(const std::string& topic, const Json& payload, int qos = 0, bool retain = false);
  // Logs "handed to the connection" only when a connected session took the
  // message (its PUBACK is not waited for), else what became of it.
  void publish_diagnostics(const Json& payload);
  bool publish_batch(const Json& batch_payload, double timeout_s = 10.0);
  bool publish_bytes(const std::string& topic, const std::string& data, int qos = 1);
  void set_status(const std::string& status);
  std::optional<std::string> get_advertisement_topic();

  // ---- grants
  std::optional<bool> cp_publish_granted() { return _publish_granted("cp"); }
  std::optional<bool> adv_stream_granted() { return _publish_granted("adv"); }
  std::optional<bool> adv_other_stream_granted() { return _publish_granted("adv_other_stream"); }
  std::optional<bool> _publish_granted(const std::string& topic_key);
  Json grant_status();
  void _note_connect_grants();
  std::vector<std::string> _grants_to_gain();

  // ---- credential and session renewal (callers hold `_lock`)
  BrokerConfigPtr _apply_credential_rotation(const BrokerConfigPtr& prev_cfg, const BrokerConfig& cfg);
  bool _session_renewal_due();
  bool _renew_session_locked();
  bool _reconnect_for_grants_locked(const std::vector<std::string>& gained);
  bool _reconnect_quietly_locked(const std::string& why);

  // ---- clients and callbacks
  std::shared_ptr<mqtt::Client> _create_client(const BrokerConfig& cfg, const std::string& transport);
  platform::tls::TlsContextPtr _tls_context_for(const BrokerConfig& cfg, const std::string& transport);
  void _signal_connack();
  void _request_credential_refresh(const std::string& reason);
  // Callbacks of each client (bound to this object by _create_client).
  void _on_connect(mqtt::Client& c, int flags, int rc, const BrokerConfig& cfg, const TopicMap& topics,
                   const std::string& transport);
  void _on_disconnect(mqtt::Client& c, int rc);
  void _on_message(mqtt::Client& c, const mqtt::Message& message);
  void _on_pre_connect(mqtt::Client& c);

  // ---- connect on demand, teardown, close
  bool _ensure_connected();
  void _teardown_client_locked();
  void close(bool silent = false);
  // The service stops: from now on no connect is started (a connection
  // already up stays in use), and a connect or CONNACK wait under way ends
  // at once, so a broker that swallows packets cannot hold the stop.
  void stop_connecting();
  bool stopping_connects() const { return stopping_.load(); }

 private:
  struct OneShot;
  // Quiet reconnects so far; replaced whole under `_lock`, read without it.
  struct ReconnectCounts {
    std::int64_t grant_reconnects = 0;
    std::optional<Json> last_grant_reconnect;  // {"at", "topics"} of the last one
    std::int64_t renew_reconnects = 0;
  };
  DurerMqtt(std::optional<Json> machine_info, Dependencies deps, CommandHandler command_handler,
            SettingsHandler settings_handler, AuthFailureHandler auth_failure_handler);

  double monotonic() const;
  double wall_time() const;
  // Claims of the token in hand, decoded once per token text.
  std::optional<Json> claims_of(const std::optional<std::string>& token);
  std::string topic_base(const BrokerConfig& cfg) const;
  // The topic under `key` of the configuration in use; none before the first
  // connection check.
  std::optional<std::string> current_topic(const std::string& key) const;
  bool ensure_connected_locked(const BrokerConfig& cfg);
  // Connects `c` for `transport`; a refused clear-text credential is warned
  // about once, then passed on.
  void connect_locked(mqtt::Client& c, const BrokerConfig& cfg, const std::string& transport);
  // Stops the loops of clients taken out of service; called without `_lock`.
  // A client whose own network thread calls this is stopped by a closer
  // thread instead.
  void stop_retired_clients();
  // Stops a client's network loop with a bound; on that client's own network
  // thread a closer thread does it.
  void stop_loop(std::shared_ptr<mqtt::Client> c);
  void arm_backoff_locked();
  void reset_backoff();

  Dependencies deps_;

  std::mutex _lock;  // guards the connection state (see the file comment)
  AuthFailureHandler _auth_failure_handler;
  std::atomic<double> _last_auth_refresh_at{0.0};
  Json machine_id_;
  std::atomic<std::shared_ptr<mqtt::Client>> client_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> _retired{false};
  std::atomic<bool> stopping_{false};  // set once by stop_connecting()
  std::atomic<BrokerConfigPtr> current_cfg_;
  CommandHandler _command_handler;
  SettingsHandler _settings_handler;
  std::atomic<bool> _settings_subscribed{false};
  // Transports: 0 none, 1 "tcp", 2 "wss".
  std::atomic<int> _active_transport{0};
  std::atomic<int> _client_transport{0};
  std::atomic<int> _connect_attempts_since_connack{0};
  std::map<std::string, std::pair<std::string, platform::tls::TlsContextPtr>> _ssl_ctx_cache;  // under _lock
  std::atomic<std::shared_ptr<const std::vector<Json>>> _connect_publ;
  std::optional<double> _grant_reconnect_at;  // under _lock
  std::atomic<std::shared_ptr<OneShot>> _connack_event;
  std::atomic<std::shared_ptr<const Json>> _connect_claims;
  std::optional<double> _renew_reconnect_at;  // under _lock
  std::atomic<std::shared_ptr<const ReconnectCounts>> reconnect_counts_{std::make_shared<const ReconnectCounts>()};
  std::mutex _seen_commands_lock;             // guards _seen_commands only
  mqtt::SeenRequestIds _seen_commands{_COMMAND_SEEN_MAX, _COMMAND_SEEN_TTL_SEC};
  std::atomic<std::int64_t> refused_commands_{0};

  // Back-off of connect attempts without a CONNACK.
  std::atomic<double> backoff_sec_{0.0};
  std::atomic<double> backoff_until_{0.0};
  // Monotonic time of the last CONNECT sent (0: none awaits its CONNACK); under `_lock`.
  double _connect_sent_at = 0.0;
  std::atomic<bool> cleartext_warned_{false};

  std::mutex claims_cache_mu_;  // guards the two fields below
  std::string claims_cache_token_;
  std::optional<Json> claims_cache_value_;
  bool claims_cache_valid_ = false;

  std::mutex retired_mu_;  // guards retired_clients_ and closers_
  std::vector<std::shared_ptr<mqtt::Client>> retired_clients_;
  // Threads stopping clients retired on their own network thread; each holds
  // only its client, and the destructor waits for them with a bound.
  std::vector<core::NamedThread> closers_;
};

}  // namespace talvenor::cloud
