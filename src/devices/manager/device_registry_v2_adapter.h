// The service's view of its badges and key-storage devices: owns a device manager
// and its event bus, and turns each device event into one unified device-state
// emission to the event pipeline's unified handler and the reader-event pipe.
//
//   auto adapter = std::make_shared<DeviceRegistryV2Adapter>(
//       [weak](const Json& state, const Json& info) { if (auto p = weak.lock()) p->event_handler_unified(state, info); },
//       named_pipe_server);
//   adapter->set_fido_gate(fido_recently_active);   // before the thread starts
//   thread: adapter->run();                          // blocks until stop()
//   adapter->stop();                                 // events still queued are dropped
//
// Bridges are never emitted: their events are dropped here. Emissions hold
// `emit_lock_` from reading the device list until their pipe push is queued, so the
// pipeline and the pipe see the same states in the same order. The pushes run
// outside it, one at a time in that order, on the bus thread that found none
// running: a push can take a second per device (the pipe looks up reader names),
// and the pipeline's next event does not wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "devices/protocol/badge_tunnel.h"
#include "devices/manager/device_manager.h"
#include "devices/manager/event_bus.h"
#include "devices/manager/events.h"
#include "devices/pipe/named_pipe.h"

namespace talvenor::devices {

namespace device_registry_v2_adapter {
inline constexpr std::string_view ENV_FLAG = "TALVENOR_DEVICE_REGISTRY_V2";
inline constexpr std::string_view LOGGER = "talvenor_durer.device_registry_v2_adapter";
inline constexpr std::string_view THREAD_NAME = "DeviceRegistryV2Adapter";

// On unless the variable, trimmed and lower-cased, is "0", "false", "off" or "no".
// An empty reader reads the process environment.
bool is_enabled(const EnvReader& env = {});

// Routes the device manager's and the bus's structured records into the standard
// log as "event='..' key=value ..." lines (keys sorted, values in Python repr), unless
// structured logging was configured already. Never throws.
void configure_structlog_bridge();
}  // namespace device_registry_v2_adapter

using UnifiedHandler = std::function<void(const nlohmann::ordered_json& state, const nlohmann::ordered_json& event_info)>;

struct DeviceRegistryV2AdapterOptions {
  EnvReader env;  // empty: the process environment
  // The manager run() builds; empty: the production enumeration over the installed
  // device facade and `links`.
  std::function<DeviceManagerOptions()> manager_options;
  DeviceManagerLinks links;
  std::size_t bus_workers = EVENT_BUS_DEFAULT_WORKERS;
  const core::Clock* clock = nullptr;  // the pipe event's time stamp; null: the system clock
  // The Windows-form instance id of a node's HID path (/dev/hidrawN); empty: the sysfs
  // device tree.
  std::function<std::optional<std::string>(std::string_view path)> instance_id_of;
};

class DeviceRegistryV2Adapter {
 public:
  using Json = nlohmann::ordered_json;

  explicit DeviceRegistryV2Adapter(UnifiedHandler unified_handler,
                                   std::shared_ptr<named_pipe::Server> named_pipe_server = nullptr,
                                   DeviceRegistryV2AdapterOptions options = {});
  // stop(), then the manager and the bus go (the bus joins its workers).
  ~DeviceRegistryV2Adapter();
  DeviceRegistryV2Adapter(const DeviceRegistryV2Adapter&) = delete;
  DeviceRegistryV2Adapter& operator=(const DeviceRegistryV2Adapter&) = delete;

  // Blocks until stop(). Errors building, subscribing or starting end it.
  void run();
  // Never throws.
  void stop();
  void set_fido_gate(FidoGate is_in_progress_fn);
  void invalidate_fw_state(const std::string& badge_serial);
  // {"unified": ..., "bridges": ...}; none before the manager started.
  std::optional<Json> snapshot() const;
  bool started() const noexcept { return started_.load(); }
  // The running manager, or none (tests and the firmware push).
  std::shared_ptr<DeviceManager> manager() const;

  // ---- mapping
  Json _device_to_unified_dict(const TalvenorDevice& d) const;
  static std::string _badge_transport(DeviceType type);
  std::string _v205_interface_type(const TalvenorDevice& d) const;
  static Json _device_to_bridge_dict(const TalvenorDevice& d);
  Json _build_unified_state() const;
  Json _build_bridge_state() const;

  // ---- emissions (the bus's pool threads)
  void _on_connected(const DeviceConnected& event);
  void _on_disconnected(const DeviceDisconnected& event);
  void _on_updated(const DeviceInfoUpdated& event);
  void _dispatch(const DevicePtr& device, std::string_view change) noexcept;
  void _emit_unified(const TalvenorDevice& device, std::string_view change);
  void _emit_unified_disconnect(const std::string& serial);
  // Queues the push; true when the caller is to run the queue (none runs).
  bool _push_to_pipe(const Json& state, Json event_info) noexcept;
  // Runs queued pushes until none is left or the stop came; outside emit_lock_.
  void _run_pipe_pushes() noexcept;

 private:
  // The bus and the manager of one run; the manager goes first, after the bus's
  // workers have ended (they call into the manager).
  struct Registry {
    std::unique_ptr<EventBus> bus;
    std::shared_ptr<DeviceManager> dm;
    ~Registry();
  };
  std::shared_ptr<Registry> registry() const { return registry_.load(); }
  void wait_for_stop();
  // The interface path in its Windows form, lower-cased, for the type rule.
  std::string windows_interface_path(const std::string& path) const;

  UnifiedHandler unified_handler_;
  std::shared_ptr<named_pipe::Server> named_pipe_server_;
  DeviceRegistryV2AdapterOptions options_;
  const core::Clock* clock_;

  std::atomic<std::shared_ptr<Registry>> registry_;
  std::atomic<bool> started_{false};
  std::atomic<bool> emitting_{true};  // false from stop() on: queued events are dropped
  std::atomic<std::shared_ptr<const FidoGate>> pending_fido_gate_;

  std::mutex stop_mu_;  // guards stopped_; pairs with stop_cv_
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  // Serialises building and starting a manager (run) with stopping it (stop): a
  // manager's start and stop never overlap, and none starts after a stop.
  std::mutex lifecycle_mu_;
  std::mutex emit_lock_;  // serialises emissions (held across the handler and the queueing of its pipe push)

  struct PipePush {
    Json devices;
    Json event_info;
  };
  std::mutex pipe_mu_;  // guards pipe_queue_ and pipe_running_
  std::deque<PipePush> pipe_queue_;
  bool pipe_running_ = false;  // a thread is running the queue
};

}  // namespace talvenor::devices
