// The device-registry adapter's emission against its yardstick in the same
// loop (same_run_ratio.h gives the ratio counter): one emission for 10
// devices (the unified state built, a stub pipeline handler, the push to the
// reader-event pipe with 2 reading clients) against one dump of that state
// (bound 4x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/same_run_ratio.h"
#include "core/clock_fake.h"
#include "core/structlog.h"
#include "devices/manager/device_registry_v2_adapter.h"
#include "devices/pipe/named_pipe.h"
#include "platform/pipe.h"
#include "platform/processes_fake.h"
#include "tests/fixtures/scratch.h"

namespace {

namespace dv = talvenor::devices;
namespace pipe = talvenor::platform::pipe;
using Json = dv::DeviceRegistryV2Adapter::Json;
using talvenor::bench::same_run_ratio;

// Replaces device discovery with a fixed list. Each scan gets a copy of the vector, but the copies
// share the same device objects, so every scan reports identical devices and no hardware is
// touched.
class Script final : public dv::Enumeration {
 public:
  explicit Script(std::vector<dv::DevicePtr> devices) : devices_(std::move(devices)) {}
  std::vector<dv::DevicePtr> _enumerate_devices(dv::DeviceManager&) override { return devices_; }
  std::vector<dv::DevicePtr> _attach_cached_badge_settings(std::vector<dv::DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const dv::TalvenorDevice&) override {}

 private:
  const std::vector<dv::DevicePtr> devices_;
};

// Builds a mixed set: even indices are badges behind bridge BR1, odd ones are direct badges. For i
// = 3 this gives serial S103, type BADGE, firmware 2.1.3, battery level 43 and 3803 mV, with no
// bridge serial set.
std::vector<dv::DevicePtr> ten_badges() {
  std::vector<dv::DevicePtr> out;
  for (int i = 0; i < 10; ++i) {
    dv::TalvenorDevice d;
    d.serial = "S" + std::to_string(100 + i);
    d.device_type = i % 2 ? dv::DeviceType::BADGE : dv::DeviceType::BADGE_VIA_BRIDGE;
    d.fw_version = "2.1." + std::to_string(i);
    d.hw_version = "3";
    d.hw_version_int = 3;
    d.battery_level = 40 + i;
    d.battery_voltage_mv = 3800 + i;
    d.device_path = "/dev/hidraw" + std::to_string(i);
    if (d.device_type == dv::DeviceType::BADGE_VIA_BRIDGE) d.bridge_serial = "BR1";
    out.push_back(std::make_shared<const dv::TalvenorDevice>(d));
  }
  return out;
}

// Reads every message of a connection on its own thread until it is gone.
class Drain {
 public:
  explicit Drain(std::unique_ptr<pipe::Connection> c) : c_(std::move(c)) {
    // The thread is started in the constructor body, when c_ and done_ are already initialised,
    // because the loop uses both at once.
    t_ = std::thread([this] {
      std::vector<std::uint8_t> buf;
      for (;;) {
        const auto r = c_->read(std::chrono::milliseconds(2000), buf);
        if (r.status == pipe::Connection::ReadStatus::Message) continue;
        // A read that brings nothing is retried while the client is in use and ends the loop once
        // done_ is set. Any status other than Message or Nothing ends it at once.
        if (r.status == pipe::Connection::ReadStatus::Nothing && !done_) continue;
        return;
      }
    });
  }
  ~Drain() {
    // The flag goes up before the shutdown, so a read that then returns Nothing ends the loop
    // instead of starting another wait of up to 2 s. The join comes before disconnect, so the
    // thread is no longer reading from the connection at that point.
    done_ = true;
    c_->shutdown();
    t_.join();
    c_->disconnect();
  }

 private:
  std::unique_ptr<pipe::Connection> c_;
  std::atomic<bool> done_{false};
  std::thread t_;
};

// Runs a real pipe server and a real adapter, each on its own thread, over fake time and scripted
// devices. Member order matters: sleeper is built from clock and script from devices, so those
// must be declared first.
struct Rig {
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper{clock};
  std::vector<dv::DevicePtr> devices = ten_badges();
  std::shared_ptr<Script> script = std::make_shared<Script>(devices);
  talvenor::testing::TempDir dir{"bench-adapter"};
  std::shared_ptr<dv::named_pipe::Server> server;
  std::thread server_thread;
  std::unique_ptr<dv::DeviceRegistryV2Adapter> adapter;
  std::thread runner;
  // Raised by the adapter's pipeline callback and polled by the benchmark thread, hence atomic.
  std::atomic<int> emissions{0};

  Rig() {
    clock.set_time(1700000000.0);
    dv::named_pipe::Server::Options so;
    so.path = dir.path() / "pipe";
    so.machine_info = [] { return Json::object(); };
    so.version = "1.0";
    so.print = [](std::string_view) {};
    so.clock = &clock;
    so.send_keepalives = false;
    so.has_session = [](uid_t) { return true; };
    so.find_reader_name = [](const std::string&, const Json&) { return std::optional<std::string>(); };
    server = std::make_shared<dv::named_pipe::Server>(so);
    server_thread = std::thread([this] { server->run(); });
    dv::DeviceRegistryV2AdapterOptions o;
    o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    o.bus_workers = 1;
    o.clock = &clock;
    o.instance_id_of = [](std::string_view) { return std::optional<std::string>(); };
    // The callback captures the rig and hands out pointers to its clock and sleeper, so both must
    // outlive the adapter. The destructor ensures this by destroying the adapter before any member
    // goes.
    o.manager_options = [this] {
      dv::DeviceManagerOptions m;
      m.clock = &clock;
      m.sleeper = &sleeper;
      m.enumeration = script;
      m.forget = [](const std::string&) {};
      m.processes = std::make_shared<talvenor::platform::FakeProcesses>();
      m.window_available = [] { return false; };
      m.fw_state_query = [](dv::CofferonDevice*) { return std::optional<std::int64_t>(2); };
      return m;
    };
    adapter = std::make_unique<dv::DeviceRegistryV2Adapter>([this](const Json&, const Json&) { ++emissions; }, server,
                                                            std::move(o));
    runner = std::thread([this] { adapter->run(); });
  }
  ~Rig() {
    // The adapter is stopped, joined and destroyed while the server it pushes to is still running;
    // only then does the server stop. The logging reset waits until both threads have ended.
    adapter->stop();
    if (runner.joinable()) runner.join();
    adapter.reset();
    server->stop();
    if (server_thread.joinable()) server_thread.join();
    talvenor::core::structlog::reset_configuration_for_testing();  // run() routed the lines process-wide
  }
};

// Polls up to 1,000 times at 5 ms, so it gives up after roughly 5 s. The predicate is evaluated
// once more for the result, so it must be repeatable without side effects.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

void BM_EmissionForTenDevicesAgainstOneDump(benchmark::State& state) {
  Rig r;
  // Waits for one emission per device from the first scan, and for a listening pipe, since the
  // clients connect next.
  if (!eventually([&] { return r.emissions.load() >= 10 && r.server->pipe_listening(); })) {
    state.SkipWithError("the adapter did not emit the first scan");
    return;
  }
  // Declared after the rig, so on every return path the clients are torn down while the server is
  // still alive.
  std::vector<std::unique_ptr<Drain>> clients;
  for (int i = 0; i < 2; ++i)
    clients.push_back(std::make_unique<Drain>(
        pipe::connect(r.server->path(), std::chrono::seconds(5), dv::named_pipe::MESSAGE_LIMIT_BYTES)));
  // Timing starts only when the server itself counts both clients; otherwise some pushes could go
  // to fewer readers.
  if (!eventually([&] { return r.server->connected_clients() == 2; })) {
    state.SkipWithError("the reading clients did not join");
    return;
  }
  // Taken once, outside the timed code, so the yardstick dumps the same document on every pass.
  const Json state_now = r.adapter->_build_unified_state();
  if (state_now["connected_devices"].size() != 10) {
    state.SkipWithError("the state does not hold the 10 devices");
    return;
  }
  const dv::TalvenorDevice& changed = *r.devices[3];
  same_run_ratio(
      state, 4.0, [&] { r.adapter->_emit_unified(changed, "DEVICE_UPDATED"); },
      [&] { benchmark::DoNotOptimize(state_now.dump()); });
  // Pushing to fewer clients would be less work, so a client lost during the loop turns the result
  // into an error.
  if (r.server->connected_clients() != 2) state.SkipWithError("a reading client was dropped");
}
BENCHMARK(BM_EmissionForTenDevicesAgainstOneDump)->Unit(benchmark::kMicrosecond);

}  // namespace
