// The settings part of the event pipeline's EventProcessor: accepting a
// settings document delivered by the console (QDM), storing it in the
// settings cache, and re-stating the effective settings to the components
// that consume them when a local layer changes.
//
// The pipeline folds this unit into EventProcessor. The consumers are slots
// that the supervisor fills once it has built each component; an empty slot
// is skipped. Each slot is a shared pointer swapped atomically, so a
// wake-up on one thread never sees a consumer half replaced by another.
//
// Lock order: `SETTINGS_APPLY_LOCK` (re-entrant, process-wide) may be held
// while the settings cache takes its own leaf lock, never the reverse. It is
// not held while the MQTT client is told or consumers are woken.
#pragma once

#include "core/clock.h"
#include "core/json_values.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace talvenor::events {

using Json = nlohmann::ordered_json;

inline constexpr double CP_REGISTRY_REPAIR_INTERVAL_SEC = 600.0;

// Serialises every store of a console document; the pipeline takes it too
// when it drops the console layer after cloud sync turned off.
std::recursive_mutex& SETTINGS_APPLY_LOCK();

// A copy of the document without the MQTT broker credential
// (machine_settings.mqtt.jwt_token); the document itself when it holds none.
Json _settings_without_jwt(const Json& document);

// ---------------------------------------------------------------- consumers
// What the settings re-application asks of each consumer. The components
// (or the supervisor's adapters over them) implement these.

// The live connection's client.
class SettingsMqttClient {
 public:
  virtual ~SettingsMqttClient() = default;
  // (Un)subscribes the settings topic as the current settings ask.
  virtual void resync_settings_subscription() = 0;
  // Cloud sync allowed, a client available and a broker host configured.
  virtual bool enabled() = 0;
  // Connects when needed and publishes the status.
  virtual void set_status(std::string_view status) = 0;
};

// A monitor whose pause between checks a settings change cuts short (the
// bridge firmware update monitor, the installer version monitor).
class SettingsWakeable {
 public:
  virtual ~SettingsWakeable() = default;
  virtual void wake() = 0;
};

// The bridge service.
class SettingsBridgeService {
 public:
  virtual ~SettingsBridgeService() = default;
  // Sets the settings wake event; false when the service has none.
  virtual bool set_settings_wake_event() = 0;
  // The firmware update monitor; none until the main loop has started.
  virtual std::shared_ptr<SettingsWakeable> update_monitor() = 0;
};

// The credential-provider supervisor.
class SettingsCpSupervisor {
 public:
  virtual ~SettingsCpSupervisor() = default;
  // Re-reads the effective settings and converges; returns the action text.
  virtual std::string on_settings() = 0;
  // Rewrites drifted registry values; returns how many it rewrote.
  virtual int repair_registry() = 0;
  // True while the logon-screen pipe server runs.
  virtual bool server_running() = 0;
  // Seconds since the logon screen was last active (0 while it connects a
  // badge); none without a running server or when it cannot tell.
  virtual std::optional<double> logon_screen_quiet_for() { return std::nullopt; }
  // The server's debug state; null while no server runs or it offers none.
  virtual Json debug_state() { return nullptr; }
  // Asks every logon-screen session for its call record; the number of
  // sessions asked, none while no server runs.
  virtual std::optional<int> request_cp_dump(const Json& /*request_id*/, const Json& /*reason*/) {
    return std::nullopt;
  }
};

// A consumer slot: empty until the supervisor fills it.
template <class T>
class ConsumerSlot {
 public:
  std::shared_ptr<T> get() const { return ptr_.load(); }
  void set(std::shared_ptr<T> consumer) { ptr_.store(std::move(consumer)); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::atomic<std::shared_ptr<T>> ptr_;
};

// ---------------------------------------------------------------- the unit

class EventProcessorSettings {
 public:
  struct Options {
    const core::Clock* clock = nullptr;   // monotonic time of drift repairs; null: system clock
    std::function<bool()> allowed;        // the cloud-sync gate's decision; null: settings::allowed
    std::function<void(std::string_view)> write_stdout;  // the console copy of the MQTT block; null: stdout
  };

  EventProcessorSettings();
  explicit EventProcessorSettings(Options options);

  // Consumer slots (the supervisor's back-references).
  ConsumerSlot<SettingsMqttClient> mqtt;
  ConsumerSlot<SettingsBridgeService> _bridge_service;
  ConsumerSlot<SettingsWakeable> _msi_monitor;
  ConsumerSlot<SettingsCpSupervisor> _cp_server_supervisor;

  enum class Outcome { identical, refused, stored };
  struct StoreResult {
    Outcome outcome;
    Json prev;  // the held console document before the call (null: none)
    bool material = false;
  };

  // Re-states the current effective settings to every consumer. Never throws.
  void reapply_settings(std::string_view reason);
  // Accepts one console document; true only when it was stored. Never throws.
  bool _apply_effective_settings(const Json& eff, std::string_view source);
  // Compares, refuses or stores under SETTINGS_APPLY_LOCK; throws what its
  // callees throw.
  StoreResult _store_effective_settings(const Json& eff, std::string_view source);
  // Wakes the consumers whose sections differ between prev and eff. Never throws.
  void _wake_settings_consumers(const Json& prev, const Json& eff);
  // Does not catch errors.
  void _wake_update_monitors(bool fw, bool agent);
  static bool _states_credential_provider(const Json& eff);
  // The legacy badge hints object, or null.
  static Json _legacy_cp_hints(const Json& eff);
  // Rate-limited repair of the provider's registry values. Never throws.
  void _cp_registry_drift_repair(const Json& eff);
  // Summary and MQTT block to the log (and standard output). Never throws.
  void _log_effective_settings(const Json& eff);

  // Monotonic seconds of the last drift repair, or none.
  std::optional<double> cp_registry_repaired_at() const;

 private:
  double monotonic_seconds() const;
  void write_stdout(std::string_view text) const;

  Options options_;
  // NaN until the first repair. Swapped with compare-and-exchange so two
  // threads never both repair within one interval.
  std::atomic<double> _cp_registry_repaired_at;
};

}  // namespace talvenor::events
