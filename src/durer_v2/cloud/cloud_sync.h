// The second host's cloud sync service ("cloud_sync"): every typed bus
// record becomes one `Event` row whose data is the record's fields with its
// canonical envelope written over them; the first qualifying record of the
// instance is pushed at once, stored rows go up in batches of 50 every 30 s,
// the next at once after a full one the console took (while the cycle's
// _CYCLE_SEND_BUDGET lasts; backing off after failures), a cycle that ends
// with more rows waiting than it began with is warned about (at most every
// BACKLOG_WARNING_INTERVAL), each cycle keeps the store within its size cap
// (store_cap.h), a heartbeat record goes on the bus every
// 300 s and a boot counter is kept in the key-value table.
//
// Threads: the host's thread calls start/stop/is_healthy; bus workers run
// the handler (several at once); "cloud_sync_batch" and
// "cloud_sync_heartbeat" run the loops. Each start makes a fresh stop event
// shared with its two threads; stop sets it, joins each for 5 s and sends
// one final batch, all within CLOUD_SYNC_STOP_BOUND_S ("cloud_sync_stop_bound"
// abandons the start's requests at the bound). A thread still running then is
// joined before the next start and by the destructor; threads and bus
// handlers hold the service state by shared pointer (handlers by weak
// pointer), never `this`. The MQTT side is decided at start and again, while
// running, after each stored document that names a broker when no client is
// up (on the batch thread or the pushing bus worker); a malformed block the
// last decision refused is not tried again, nor warned about, until it
// changes.
// Logger "durer_v2.services.cloud_sync", service="cloud_sync".
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/structlog.h"
#include "durer_v2/cloud/canonical_event.h"
#include "durer_v2/orchestrator.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view CLOUD_SYNC_LOGGER = "durer_v2.services.cloud_sync";
inline constexpr int _BATCH_INTERVAL = 30;       // seconds
inline constexpr int _HEARTBEAT_INTERVAL = 300;  // seconds
inline constexpr int _BACKOFF_BASE = 5;          // seconds
inline constexpr int _BACKOFF_MAX = 300;         // seconds
inline constexpr int _BATCH_SIZE = 50;           // rows
// Unsent rows with unreadable data that later batches leave out of their query.
inline constexpr std::size_t UNREADABLE_ROWS_PASSED_OVER = 1000;
// How long one cycle may go on sending full batches the console takes, on
// the monotonic clock: a time, not a count, so the pace follows the console
// (a count of ten held the drain at 1,000 rows a minute). Checked between
// batches; the wait of _BATCH_INTERVAL follows the cycle.
inline constexpr std::chrono::seconds _CYCLE_SEND_BUDGET{20};
// A cycle that ends with more rows waiting than it began with is warned
// about at most once in this time.
inline constexpr std::chrono::minutes BACKLOG_WARNING_INTERVAL{10};
inline constexpr std::int64_t _CLEANUP_AGE = 2592000;             // seconds (30 days)
inline constexpr std::int64_t _EVENT_FILTER_CUTOFF = 1748044800;  // 2025-05-24 00:00:00 UTC
inline constexpr std::string_view PUSH_USER_AGENT = "TalvenorDurerV2/1.0";
inline constexpr int PUSH_TIMEOUT_S = 15;
// How long a row waits for its turn to be stored before it tries on its own.
inline constexpr std::chrono::milliseconds PERSIST_TURN_WAIT{50};
inline constexpr int STOP_JOIN_TIMEOUT_S = 5;
// The whole of stop (joins and final send): past it every request still
// running is abandoned, well inside the host's own 30 s.
inline constexpr int CLOUD_SYNC_STOP_BOUND_S = 10;
inline constexpr std::string_view BOOT_SEQ_KEY = "durer_boot_seq";

// This module's logger (cloud_sync_log.cpp; fuzz targets stub it).
const core::structlog::Logger& cloud_sync_log();

// What the service needs of its MQTT side (the second host's MQTT client).
class CloudSyncMqtt {
 public:
  virtual ~CloudSyncMqtt() = default;
  virtual bool enabled() = 0;
  virtual void set_status(std::string_view status) = 0;
  // "" when the settings name no advertisement topic.
  virtual std::string get_advertisement_topic() = 0;
  virtual void publish_to_topic(const std::string& topic, const nlohmann::ordered_json& payload, int qos) = 0;
  virtual void publish_event(const nlohmann::ordered_json& payload) = 0;
  // The service stops: a connect under way ends at once and none starts.
  virtual void stop_connecting() {}
};

// Python's int() of a JSON value (an integer, a float truncated, a decimal
// text, a boolean); std::invalid_argument for anything else and for a value
// without a 64-bit integer ("abc", 1e30).
std::int64_t py_int(const nlohmann::ordered_json& value);

// min(_BACKOFF_BASE * 2^failures, _BACKOFF_MAX) seconds.
int backoff_seconds(std::int64_t failures);
// The stored boot counter's integer ("12", 7.9, {"value": 7}, a bare 7);
// std::invalid_argument for a text that is no integer, a non-empty list or
// object under "value", or a number without a 64-bit integer value.
std::int64_t boot_counter_value(const nlohmann::ordered_json& stored);
// The record's class name, then its serialised members, then the envelope's
// members (each overwriting one of the same name in place).
nlohmann::ordered_json make_wire_data(std::string_view event_type, const nlohmann::ordered_json& serialized,
                                      const std::optional<nlohmann::ordered_json>& canonical);

class CloudSyncService final : public Service {
 public:
  struct Options {
    const core::Clock* clock = nullptr;  // waits on its monotonic time, stamps from its wall time; null: system
    // The machine information of each event; empty: cloud::durer_v2::get_machine_info.
    std::function<nlohmann::ordered_json()> machine_info;
    // Makes the MQTT side from the machine information; empty: DurerMqtt.
    std::function<std::shared_ptr<CloudSyncMqtt>(const nlohmann::ordered_json& machine_info)> make_mqtt;
  };

  CloudSyncService();
  explicit CloudSyncService(Options options);
  ~CloudSyncService() override;
  CloudSyncService(const CloudSyncService&) = delete;
  CloudSyncService& operator=(const CloudSyncService&) = delete;

  void start(const ServiceContext& ctx) override;
  void stop() override;
  std::optional<bool> is_healthy() override;

  // ---- the steps, public for tests
  void _on_event(const TypedEvent& event);
  void _immediate_push(const std::string& event_type, const nlohmann::ordered_json& wire_data);
  // One upload cycle, as the batch loop runs it (see _CYCLE_SEND_BUDGET).
  void _send_batch();
  void _process_response(const core::http::Response& resp);
  void _log_effective_settings(const nlohmann::ordered_json& eff);
  void _cleanup_old_events();
  // One pass of the store's size cap (Config::db_max_size_mb; store_cap.h).
  void _keep_store_within_cap();
  void _init_mqtt(const ServiceContext& ctx);
  void _mqtt_publish(const std::string& event_type, const nlohmann::ordered_json& event_data);
  std::int64_t _bump_boot_seq();
  std::int64_t _next_seq();
  nlohmann::ordered_json _get_machine_info();

  const std::string& instance_id() const;
  std::int64_t boot_seq() const;
  std::int64_t consecutive_failures() const;
  bool initial_push_done() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace talvenor::durer_v2
