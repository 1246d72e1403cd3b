// The second host's MQTT link to the console's broker, lazy and led by the
// settings: every operation that needs the broker rebuilds the broker
// configuration from the "mqtt" block of the cached "machine_settings",
// replaces the client when it changed (the old one says "offline" on its
// status topic first) and connects when not connected. The status topic
// carries a retained "online"/"offline" (the will is "offline").
//
//   DurerMqtt m(machine_info);
//   if (m.enabled()) m.set_status("online");
//   m.publish_event(payload);
//
// Threads: any thread may call any operation. `_lock` serialises client
// replacement, connecting and closing. publish_event and publish_to_topic
// wait for it at most MQTT_PUBLISH_LOCK_WAIT, and not at all while a connect
// is in progress (a client being made or a connect being sent), so a bus
// worker never waits behind a connect: the message is dropped (QoS 0), but
// never for meeting another publish's check of a connected client.
// `client` and `_current_cfg` are shared
// pointers read without the lock; a retired client is destroyed only after
// its network loop stopped. Callbacks run on the client's network thread
// and take no lock. Logger "durer_v2.ipc.mqtt_client", module="mqtt_client".
//
// Once a link has been asked for, the "mqtt_reconnect" thread (owned here,
// stopped by close and the destructor) checks it every second, so a broker
// that comes back is reconnected (and told "online") without waiting for an
// event. Connect attempts follow a back-off (MQTT_RECONNECT_BACKOFF_FIRST
// doubling to MQTT_RECONNECT_BACKOFF_MAX) that a CONNACK and a new
// configuration reset, the wait it armed included; an outage logs its
// first failure and its end, the attempts between at DEBUG. A
// socket that has had no CONNACK after MQTT_CONNACK_TIMEOUT is closed with a
// warning. A malformed "mqtt" block is refused with a warning naming the
// member, and the configuration in force stays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/mqtt/mqtt_client.h"
#include "core/clock.h"
#include "core/structlog.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "durer_v2/cloud/cloud_sync.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view MQTT_CLIENT_LOGGER = "durer_v2.ipc.mqtt_client";
inline constexpr std::chrono::seconds MQTT_CONNECT_TIMEOUT{10};
inline constexpr std::int64_t MQTT_DEFAULT_PORT = 1883;
inline constexpr std::int64_t MQTT_DEFAULT_KEEPALIVE = 60;
inline constexpr std::string_view MQTT_CONNECT_IN_PROGRESS = "connect in progress";
// A publish's longest wait for the client lock. Outside a connect the lock is
// held for a check of the client (microseconds): this covers a holder
// descheduled on a loaded machine, and is all a bus worker ever waits.
inline constexpr std::chrono::milliseconds MQTT_PUBLISH_LOCK_WAIT{250};
inline constexpr std::string_view MQTT_CLIENT_BUSY = "client lock busy past the publish wait";
inline constexpr std::chrono::seconds MQTT_CONNACK_TIMEOUT{5};
inline constexpr std::chrono::seconds MQTT_RECONNECT_BACKOFF_FIRST{1};
inline constexpr std::chrono::seconds MQTT_RECONNECT_BACKOFF_MAX{60};
inline constexpr std::chrono::seconds MQTT_RECONNECT_TICK{1};

// This module's logger (durer_mqtt_log.cpp; fuzz targets stub it).
const core::structlog::Logger& mqtt_client_log();

// The broker configuration, built afresh from the settings on every use.
// Values keep the settings' own JSON kind where the block gives them.
struct MqttConfig {
  nlohmann::ordered_json host = "";
  std::int64_t port = MQTT_DEFAULT_PORT;
  bool tls = false;
  nlohmann::ordered_json ca_cert_pem;  // null: none
  nlohmann::ordered_json username = "";
  nlohmann::ordered_json password = "";  // the JWT when one is given
  nlohmann::ordered_json topic_prefix = "talvenor";
  std::int64_t keepalive = MQTT_DEFAULT_KEEPALIVE;
  nlohmann::ordered_json jwt_token;  // null: none

  bool operator==(const MqttConfig& o) const;
};

// The configuration of one "mqtt" block (absent or not an object: empty);
// "port" and "keepalive_sec" through py_int (its error leaves).
MqttConfig config_from_block(const nlohmann::ordered_json& block);
// The first member of an "mqtt" object that no broker configuration can be
// made of (a host or text member that is not text, a port outside 1-65535,
// a keep-alive outside 0-65535), with what is wrong; none when it is sound.
std::optional<std::string> malformed_mqtt_member(const nlohmann::ordered_json& block);

struct MqttTopics {
  std::string status;
  std::string events;
  std::string advertisements;
};

class DurerMqtt final : public CloudSyncMqtt {
 public:
  struct Options {
    // Injected for tests: the "machine_settings" section (empty: the second
    // host's settings cache), the transport guard (empty: the process gate's).
    std::function<std::optional<nlohmann::ordered_json>()> machine_settings;
    cloud::mqtt::TransportGuard transport_guard;
    std::chrono::milliseconds connect_timeout = MQTT_CONNECT_TIMEOUT;
    // The back-off, CONNACK bound and reconnect timer run on it; null: system.
    const core::Clock* clock = nullptr;
  };

  explicit DurerMqtt(const nlohmann::ordered_json& machine_info);
  DurerMqtt(const nlohmann::ordered_json& machine_info, Options options);
  // stop_connecting, then stops the reconnect timer and the current client's
  // network loop (no "offline", no DISCONNECT).
  ~DurerMqtt() override;
  DurerMqtt(const DurerMqtt&) = delete;
  DurerMqtt& operator=(const DurerMqtt&) = delete;

  bool enabled() override;
  void publish_event(const nlohmann::ordered_json& payload) override;
  void publish_to_topic(const std::string& topic, const nlohmann::ordered_json& payload, int qos) override;
  void publish_to_topic(const std::string& topic, const nlohmann::ordered_json& payload, int qos, bool retain);
  // "" when the prefix is empty.
  std::string get_advertisement_topic() override;
  void set_status(std::string_view status) override;
  // Ends a connect under way (the reconnect timer's, a status's on another
  // thread) at once; no connect starts after it.
  void stop_connecting() override;
  // Ends a connect under way on the current client, then says "offline" and
  // disconnects.
  void close();

  // ---- internal steps, public for tests
  MqttConfig _build_config() const;
  MqttTopics _topics(const MqttConfig& cfg) const;
  std::optional<std::string> _status_topic() const;
  std::optional<std::string> _event_topic() const;
  // publish: none (the message drops) when a connect is in progress, or the
  // lock stays taken past MQTT_PUBLISH_LOCK_WAIT; `drop_reason` then says which.
  enum class LockMode { wait, publish };
  std::optional<bool> _ensure_connected(LockMode mode = LockMode::wait, std::string_view* drop_reason = nullptr);
  std::shared_ptr<cloud::mqtt::Client> _create_client(const MqttConfig& cfg);

  const std::string machine_id;
  bool connected() const { return connected_->load(); }
  std::shared_ptr<cloud::mqtt::Client> client() const { return client_.load(); }

 private:
  // What the callbacks share with this object (they may outlive a retired
  // client's owner call); all atomic.
  struct Link {
    std::atomic<bool> in_outage{false};
    std::atomic<std::int64_t> failed_attempts{0};
    std::atomic<double> outage_since{0.0};  // monotonic seconds
    std::atomic<double> backoff_s{0.0};     // 0: none armed
    // When the next connect may be tried (0: at once). A CONNACK clears it
    // with the back-off, so a drop right after a reconnect waits no old step.
    std::atomic<double> retry_at{0.0};
  };

  bool ensure_locked(const MqttConfig& cfg);
  void retire(std::shared_ptr<cloud::mqtt::Client> old, const std::optional<std::string>& status_topic);
  double monotonic_s() const;
  // A failed attempt: the first of an outage at `level`, the others at DEBUG.
  void note_failure(int level, std::string_view event, const core::structlog::Fields& fields);
  void start_timer_locked();
  void stop_timer();

  Options options_;
  const core::Clock& clock_;
  std::timed_mutex _lock;  // client replacement, connecting, closing
  // Set under _lock while a client is made or a connect is sent, so that a
  // publish meeting it drops at once without reading the settings first.
  std::atomic<bool> connecting_{false};
  // Set once by stop_connecting: no connect starts after it.
  std::atomic<bool> stopping_{false};
  std::atomic<std::shared_ptr<cloud::mqtt::Client>> client_;
  std::atomic<std::shared_ptr<const MqttConfig>> _current_cfg;
  // Shared with the callbacks, which may outlive a retired client's owner call.
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  // Under _lock: when the CONNECT awaiting its CONNACK went out (0: none).
  double connect_sent_at_ = 0.0;
  // The last malformed block warned about (one warning per distinct block).
  mutable std::mutex refused_mu_;
  mutable std::string refused_block_;
  std::mutex timer_mu_;  // guards timer_ and timer_stop_
  std::shared_ptr<core::WaitEvent> timer_stop_;
  core::NamedThread timer_;
};

}  // namespace talvenor::durer_v2
