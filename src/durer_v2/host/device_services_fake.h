// Test helpers for the device services: a bus and a device manager whose
// table a test scripts, a context over them, and collectors of bus events
// and structured log events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/structlog.h"
#include "devices/manager/device_manager.h"
#include "devices/manager/event_bus.h"
#include "durer_v2/orchestrator.h"

namespace talvenor::durer_v2 {

// The devices each scan finds; set from any thread.
class ScriptedDevices final : public devices::Enumeration {
 public:
  void set(std::vector<devices::DevicePtr> devices) {
    std::lock_guard lock(mu_);
    next_ = std::move(devices);
  }
  std::function<void(devices::DeviceManager&)> during;  // runs inside each enumeration; set before the scans
  std::vector<devices::DevicePtr> _enumerate_devices(devices::DeviceManager& m) override {
    if (during) during(m);
    std::lock_guard lock(mu_);
    return next_;
  }
  std::vector<devices::DevicePtr> _attach_cached_badge_settings(std::vector<devices::DevicePtr> d) override {
    return d;
  }
  void _set_bridge_computer_name(const devices::TalvenorDevice&) override {}

 private:
  std::mutex mu_;
  std::vector<devices::DevicePtr> next_;
};

class DeviceHostFake {
 public:
  explicit DeviceHostFake(const devices::DeviceProtocol* protocol = nullptr);
  ~DeviceHostFake();

  // The manager's table holds these records after one scan.
  void present(std::vector<devices::DevicePtr> devices);
  ServiceContext context(Config config = {}) const;

  core::FakeClock mgr_clock;
  core::FakeSleeper mgr_sleeper{mgr_clock};
  std::shared_ptr<devices::EventBus> bus = std::make_shared<devices::EventBus>();
  std::shared_ptr<ScriptedDevices> enumeration = std::make_shared<ScriptedDevices>();
  std::shared_ptr<devices::DeviceManager> manager;
};

devices::DevicePtr make_device(std::string serial, devices::DeviceType type, std::string fw_version = "1.4.15",
                               std::string device_path = "");

// Every event of type T published on a bus, in arrival order. The handler
// holds the collected state, so a delivery after the collector is gone is harmless.
template <class T>
class BusCollector {
 public:
  explicit BusCollector(devices::EventBus& bus, std::string key = "collector") {
    bus.subscribe<T>("BusCollector", std::move(key), [state = state_](const T& ev) {
      std::lock_guard lock(state->mu);
      state->seen.push_back(ev);
      state->cv.notify_all();
    });
  }
  std::vector<T> get() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  // Real time: the bus's workers deliver at once.
  bool wait_for(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, bound, [&] { return state_->seen.size() >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<T> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs an orchestrator on a thread of its own; stops and joins it when it goes.
class RunningOrchestrator {
 public:
  explicit RunningOrchestrator(Orchestrator& orch) : orch_(orch), thread_([this] { orch_.run(); }) {}
  ~RunningOrchestrator() { stop(); }
  void stop() {
    orch_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Orchestrator& orch_;
  std::thread thread_;
};

// Structured events of a capture.
std::vector<core::logging::Record> events_named(const core::logging::ScopedCapture& cap, std::string_view event);
std::vector<std::string> event_names(const core::logging::ScopedCapture& cap);
core::structlog::Value field(const core::logging::Record& r, std::string_view key);
// Polls (real time, briefly) until `event` was logged `n` times.
bool wait_for_event(const core::logging::ScopedCapture& cap, std::string_view event, std::size_t n = 1,
                    std::chrono::milliseconds bound = std::chrono::seconds(5));

}  // namespace talvenor::durer_v2
