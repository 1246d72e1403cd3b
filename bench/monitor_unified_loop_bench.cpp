// The unified monitor's loop, lines into a discarding sink at INFO and no
// console, each measurement beside its yardstick in the same run:
// - idle passes (no message, no poll due) of the running monitor on its own
//   thread over the device-change fake: the thread's CPU per minute of wall
//   time against a bare thread sleeping 0.1 s in a loop (3 s each);
// - an arrival, from the notice into the fake to a reading client's copy of
//   the PLUGGED_IN pipe message, the device in the first listing and no
//   FIDO view, against the bare listing of the same scripted device (and the
//   share after the pass that pumped the notice began, the pass's own work);
// - a poll cycle over 10 unchanged scripted devices against the bare
//   listing; a poll cycle over 10 changed devices (listed from memory) with
//   the pipe server and two reading socat clients, against 10 bare
//   update_devices_direct calls to the same server and clients;
// - (reference) a poll cycle over 10 unchanged records from memory, the
//   monitor's own share;
// - interpret_lparam of a 120-character arrival name against a bare UTF-16
//   to UTF-8 conversion of it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discarding_sink.h"
#include "core/cbor.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/wait_event.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "devices/pipe/named_pipe.h"
#include "monitors/monitor_unified.h"
#include "monitors/monitor_usb.h"
#include "platform/device_change.h"
#include "platform/device_change_fake.h"
#include "platform/pipe.h"
#include "platform/pnp_devices_fake.h"
#include "platform/usb_device_events.h"
#include "platform/usb_device_events_fake.h"
#include "platform/utf8.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::monitors::monitor_unified {
namespace {

namespace lg = core::logging;
using talvenor::bench::DiscardingSink;
namespace dc = platform::device_change;
namespace np = devices::named_pipe;
namespace pp = platform::pipe;
namespace cbor = core::cbor;
using namespace std::chrono_literals;

void quiet_logs() { talvenor::bench::discard_logs({LOGGER_NAME, devices::ctap_cofferons::LOGGER}); }

// The thread's CPU time so far.
std::chrono::nanoseconds thread_cpu(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return {};
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Counts the monitor's pauses; each one is a real wait on `stop`.
class CountingSleeper final : public core::Sleeper {
 public:
  explicit CountingSleeper(core::WaitEvent& stop) : inner_(stop, core::system_clock()) {}
  bool sleep_for(core::Clock::Duration d) override {
    passes.fetch_add(1, std::memory_order_relaxed);
    const bool stopped = inner_.sleep_for(d);
    woke.store(std::chrono::steady_clock::now().time_since_epoch().count());
    return stopped;
  }
  using core::Sleeper::sleep_for;
  std::atomic<std::uint64_t> passes{0};
  // When the latest pass began (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> woke{0};

 private:
  StopEventSleeper inner_;
};

// A monitor on its own thread with the real clock and real 0.1 s pauses,
// over the device-change fake; no poll after the first.
// A notice source with nothing waiting, answering at once (the fake's
// source waits on its condition variable on every empty read).
class NoNotices final : public platform::UsbDeviceEventSource {
 public:
  std::optional<platform::UsbDeviceEvent> wait(std::chrono::milliseconds) override { return std::nullopt; }
};

struct RunningMonitor {
  std::shared_ptr<platform::FakeUsbDeviceEvents> events = std::make_shared<platform::FakeUsbDeviceEvents>();
  dc::FakeDeviceChange layer{events};
  dc::DeviceChange quiet_layer{[](const std::string&) { return std::make_unique<NoNotices>(); }};
  platform::pnp::FakePnpDevices pnp;
  core::WaitEvent stop_event{core::WaitEvent::Reset::manual};
  CountingSleeper sleeper{stop_event};
  std::unique_ptr<UnifiedDeviceMonitor> monitor;
  std::thread thread;

  RunningMonitor(std::function<std::vector<devices::CtapVendorInfo>()> ctap_list,
                 std::shared_ptr<np::Server> server = nullptr, bool over_fake = true) {
    quiet_logs();
    MonitorEnvironment env;
    env.console = {false, false};
    env.device_change = over_fake ? static_cast<dc::DeviceChange*>(&layer) : &quiet_layer;
    env.pnp = &pnp;
    env.sleeper = &sleeper;
    env.smartcard_available = false;
    env.ctap_list = std::move(ctap_list);
    monitor = std::make_unique<UnifiedDeviceMonitor>(nullptr, 1e9, false, std::move(server), std::move(env));
    monitor->pipe_notification_cooldown = 0;  // every arrival is delivered
  }
  void start() {
    thread = std::thread([this] { monitor->run(); });
    // The window exists and the first (only) poll is over once passes are counted.
    while (sleeper.passes.load() < 2) std::this_thread::sleep_for(5ms);
  }
  ~RunningMonitor() {
    if (thread.joinable()) {
      monitor->stop();
      stop_event.set();
      thread.join();
    }
  }
};

constexpr auto kIdleWindow = 3s;

// Arg 1: over the device-change fake; arg 0 (reference): over a source that
// answers at once, the monitor's own share.
void BM_IdlePassesCpuPerMinute(benchmark::State& state) {
  RunningMonitor rig([] { return std::vector<devices::CtapVendorInfo>{}; }, nullptr, state.range(0) == 1);
  rig.start();
  for (auto _ : state) {
    const auto passes0 = rig.sleeper.passes.load();
    const auto cpu0 = thread_cpu(rig.thread.native_handle());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const auto cpu1 = thread_cpu(rig.thread.native_handle());
    const auto wall = std::chrono::steady_clock::now() - t0;
    const double per_min = std::chrono::duration<double, std::milli>(cpu1 - cpu0).count() * 60.0 /
                           std::chrono::duration<double>(wall).count();
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
    state.counters["cpu_ms_per_min"] = per_min;
    state.counters["passes_per_s"] =
        static_cast<double>(rig.sleeper.passes.load() - passes0) / std::chrono::duration<double>(wall).count();
  }
}
BENCHMARK(BM_IdlePassesCpuPerMinute)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BareSleepLoopCpuPerMinute(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> passes{0};
  std::thread t([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(100ms);
      passes.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(200ms);
  for (auto _ : state) {
    const auto passes0 = passes.load();
    const auto cpu0 = thread_cpu(t.native_handle());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const auto cpu1 = thread_cpu(t.native_handle());
    const auto wall = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
    state.counters["cpu_ms_per_min"] = std::chrono::duration<double, std::milli>(cpu1 - cpu0).count() * 60.0 /
                                       std::chrono::duration<double>(wall).count();
    state.counters["passes_per_s"] =
        static_cast<double>(passes.load() - passes0) / std::chrono::duration<double>(wall).count();
  }
  stop = true;
  t.join();
}
BENCHMARK(BM_BareSleepLoopCpuPerMinute)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ pipe server

// The pipe server on a private path, run on its own thread.
struct PipeRig {
  talvenor::testing::TempDir dir{"unified-loop-bench"};
  std::shared_ptr<np::Server> server;
  std::thread runner;

  PipeRig() {
    np::Server::Options o;
    o.path = dir.path() / "reader_event_pipe";
    o.send_keepalives = false;
    o.print = [](std::string_view) {};
    o.machine_info = [] { return np::Json{{"machine_id", "m"}}; };
    o.version = "1.0.0";
    o.find_reader_name = [](const std::string&, const np::Json&) { return std::optional<std::string>(); };
    server = std::make_shared<np::Server>(std::move(o));
    runner = std::thread([this] { server->run(); });
    while (!server->pipe_listening()) std::this_thread::sleep_for(1ms);
  }
  ~PipeRig() {
    server->stop();
    runner.join();
  }
  std::filesystem::path path() const { return dir.path() / "reader_event_pipe"; }
  bool wait_clients(std::size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (server->connected_clients() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

const std::string kKeySerial = "A1B2C3D4E5F6";

// The READERS_CHANGED message whose event is a PLUGGED_IN of `id` without a detection method.
bool is_arrival_notice(const std::vector<std::uint8_t>& frame, const std::string& id) {
  const std::string text(frame.begin(), frame.end());
  const auto start = text.find("MESSAGE_START");
  const auto end = text.rfind("MESSAGE_END");
  if (start == std::string::npos || end == std::string::npos || end < start + 13) return false;
  const auto j = np::Json::parse(text.substr(start + 13, end - start - 13), nullptr, false);
  if (!j.is_object() || !j.contains("last_event") || !j["last_event"].is_object()) return false;
  const auto& e = j["last_event"];
  return e.value("change", "") == "PLUGGED_IN" && e.value("device_id", "") == id && !e.contains("detection_method");
}

void BM_ArrivalToPipeDelivery(benchmark::State& state) {
  talvenor::testing::KeyStorageEnv kenv;
  talvenor::testing::KeyStorageDevice key(kenv.bus, {.serial = kKeySerial});
  PipeRig pipe;
  auto client = pp::connect(pipe.path(), 2s, np::MESSAGE_LIMIT_BYTES);
  if (!pipe.wait_clients(1)) {
    state.SkipWithError("the client did not connect");
    return;
  }
  RunningMonitor rig([] { return devices::ctap_cofferons::list(); }, pipe.server);
  rig.start();
  std::vector<std::uint8_t> buf;
  double worst = 0, worst_after = 0, sum_after = 0;
  int n = 0;
  for (auto _ : state) {
    while (client->read(0ms, buf).status == pp::Connection::ReadStatus::Message) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    rig.events->push({"add", "USB\\VID_1915&PID_520B\\" + kKeySerial, "usb_device"});
    bool got = false;
    while (!got && std::chrono::steady_clock::now() - t0 < 5s) {
      if (client->read(100ms, buf).status == pp::Connection::ReadStatus::Message) got = is_arrival_notice(buf, kKeySerial);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double>(t1 - t0).count();
    if (!got) {
      state.SkipWithError("no PLUGGED_IN reached the pipe");
      break;
    }
    // The share after the pass that pumped the notice began.
    const std::chrono::steady_clock::time_point pass_began{std::chrono::steady_clock::duration(rig.sleeper.woke.load())};
    const double after = std::chrono::duration<double>(t1 - pass_began).count();
    worst = std::max(worst, took);
    worst_after = std::max(worst_after, after);
    sum_after += after;
    ++n;
    state.SetIterationTime(took);
  }
  state.counters["max_ms"] = worst * 1000.0;
  state.counters["after_pump_mean_ms"] = n ? sum_after / n * 1000.0 : 0.0;
  state.counters["after_pump_max_ms"] = worst_after * 1000.0;
}
BENCHMARK(BM_ArrivalToPipeDelivery)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_BareListingOfOneDevice(benchmark::State& state) {
  quiet_logs();
  talvenor::testing::KeyStorageEnv kenv;
  talvenor::testing::KeyStorageDevice key(kenv.bus, {.serial = kKeySerial});
  for (auto _ : state) benchmark::DoNotOptimize(devices::ctap_cofferons::list());
}
BENCHMARK(BM_BareListingOfOneDevice)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ poll cycles

// A monitor that is never run: the poll cycle is called directly.
std::unique_ptr<UnifiedDeviceMonitor> idle_monitor(dc::FakeDeviceChange& layer, platform::pnp::FakePnpDevices& pnp,
                                                   std::function<std::vector<devices::CtapVendorInfo>()> list,
                                                   std::shared_ptr<np::Server> server = nullptr) {
  quiet_logs();
  MonitorEnvironment env;
  env.console = {false, false};
  env.device_change = &layer;
  env.pnp = &pnp;
  env.smartcard_available = false;
  env.ctap_list = std::move(list);
  auto m = std::make_unique<UnifiedDeviceMonitor>(nullptr, 10.0, false, std::move(server), std::move(env));
  m->pipe_notification_cooldown = 0;
  return m;
}

std::string key_serial(int i) { return "A1B2C3D4E5F" + std::to_string(i); }

struct TenKeys {
  talvenor::testing::KeyStorageEnv kenv;
  std::vector<std::unique_ptr<talvenor::testing::KeyStorageDevice>> keys;
  TenKeys() {
    for (int i = 0; i < 10; ++i) {
      keys.push_back(std::make_unique<talvenor::testing::KeyStorageDevice>(
          kenv.bus, talvenor::testing::KeyStorageDevice::Options{.serial = key_serial(i)}));
    }
  }
};

void BM_PollCycleTenUnchanged(benchmark::State& state) {
  TenKeys keys;
  dc::FakeDeviceChange layer;
  platform::pnp::FakePnpDevices pnp;
  auto m = idle_monitor(layer, pnp, [] { return devices::ctap_cofferons::list(); });
  m->_poll_cycle(1);  // enters the ten
  if (m->connected_devices.size() != 10) {
    state.SkipWithError("the listing does not hold the ten devices");
    return;
  }
  int cycle = 2;
  for (auto _ : state) m->_poll_cycle(cycle++);
  state.counters["devices"] = static_cast<double>(m->connected_devices.size());
}
BENCHMARK(BM_PollCycleTenUnchanged)->Unit(benchmark::kMillisecond);

void BM_BareListingOfTen(benchmark::State& state) {
  quiet_logs();
  TenKeys keys;
  for (auto _ : state) benchmark::DoNotOptimize(devices::ctap_cofferons::list());
  state.counters["devices"] = static_cast<double>(devices::ctap_cofferons::list().size());
}
BENCHMARK(BM_BareListingOfTen)->Unit(benchmark::kMillisecond);

// Ten listed records from memory; the battery level alternates per listing.
std::vector<devices::CtapVendorInfo> changing_records(int battery) {
  std::vector<devices::CtapVendorInfo> out;
  for (int i = 0; i < 10; ++i) {
    devices::CtapVendorInfo r;
    r.add("device_id", cbor::Value(key_serial(i)));
    r.add("fw_version", cbor::Value(std::string("1.4.2")));
    r.add("hw_version", cbor::Value(std::string("B")));
    r.add("hw_version_integer", cbor::Value(2));
    r.add("pin_set", cbor::Value(true));
    r.add("battery_level", cbor::Value(battery));
    r.add("crash_available", cbor::Value(false));
    r.add("usb_instance_path", cbor::Value("/dev/hidraw" + std::to_string(i)));
    out.push_back(std::move(r));
  }
  return out;
}

// Reference: a poll cycle over the ten records from memory, unchanged, so the
// monitor's own share of a cycle shows without the listing's.
void BM_PollCycleTenUnchangedFromMemory(benchmark::State& state) {
  dc::FakeDeviceChange layer;
  platform::pnp::FakePnpDevices pnp;
  const auto records = changing_records(80);
  auto m = idle_monitor(layer, pnp, [&records] { return records; });
  m->_poll_cycle(1);  // enters the ten
  int cycle = 2;
  for (auto _ : state) m->_poll_cycle(cycle++);
  state.counters["devices"] = static_cast<double>(m->connected_devices.size());
}
BENCHMARK(BM_PollCycleTenUnchangedFromMemory)->Unit(benchmark::kMicrosecond);

// The pipe server with two socat clients reading it into /dev/null.
struct SocatPipe {
  PipeRig pipe;
  std::vector<std::unique_ptr<talvenor::testing::ChildProcess>> clients;
  bool ok = false;
  SocatPipe() {
    if (!core::find_program("socat")) return;
    for (int i = 0; i < 2; ++i) {
      clients.push_back(std::make_unique<talvenor::testing::ChildProcess>(
          std::vector<std::string>{"socat", "-u", "UNIX-CONNECT:" + pipe.path().string() + ",type=5", "STDOUT"},
          pipe.dir.path(), "/dev/null"));
    }
    ok = pipe.wait_clients(2);
  }
};

void BM_PollCycleTenChangedWithPipe(benchmark::State& state) {
  SocatPipe sp;
  if (!sp.ok) {
    state.SkipWithError("socat missing or not connected");
    return;
  }
  dc::FakeDeviceChange layer;
  platform::pnp::FakePnpDevices pnp;
  int listing = 0;
  auto m = idle_monitor(
      layer, pnp, [&listing] { return changing_records(listing++ % 2 == 0 ? 80 : 79); }, sp.pipe.server);
  m->_poll_cycle(1);  // enters the ten
  int cycle = 2;
  for (auto _ : state) m->_poll_cycle(cycle++);
  state.counters["clients"] = static_cast<double>(sp.pipe.server->connected_clients());
}
BENCHMARK(BM_PollCycleTenChangedWithPipe)->Unit(benchmark::kMillisecond);

void BM_BareTenUpdateDevicesDirect(benchmark::State& state) {
  SocatPipe sp;
  if (!sp.ok) {
    state.SkipWithError("socat missing or not connected");
    return;
  }
  // The table a changed poll delivers: the ten records as the monitor renders them.
  dc::FakeDeviceChange layer;
  platform::pnp::FakePnpDevices pnp;
  auto m = idle_monitor(layer, pnp, [] { return changing_records(80); });
  m->_poll_cycle(1);
  const Json list = m->connected_devices.render_list();
  std::vector<Json> events;
  for (int i = 0; i < 10; ++i) {
    events.push_back(Json{{"device_id", key_serial(i)},
                          {"change", "DEVICE_UPDATED"},
                          {"timestamp", 1704067200.5},
                          {"changes", Json::array({"battery_level: 80 -> 79"})}});
  }
  for (auto _ : state) {
    for (const auto& e : events) sp.pipe.server->update_devices_direct(list, e);
  }
  state.counters["clients"] = static_cast<double>(sp.pipe.server->connected_clients());
}
BENCHMARK(BM_BareTenUpdateDevicesDirect)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ lParam

// A 120-character device-interface name of the maker's device.
std::string name_120() {
  const std::string head = "\\\\?\\USB#VID_1915&PID_520B#";
  const std::string tail = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  return head + std::string(120 - head.size() - tail.size(), 'A') + tail;
}

void BM_InterpretLparam120(benchmark::State& state) {
  const std::string name = name_120();
  const auto record = dc::interface_broadcast(name);
  const dc::LParam lp{record.data(), record.size()};
  if (interpret_lparam(lp).value("name", "") != name || name.size() != 120) {
    state.SkipWithError("the record does not give the name back");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(interpret_lparam(lp));
}
BENCHMARK(BM_InterpretLparam120);

void BM_BareUtf16ToUtf8(benchmark::State& state) {
  const std::u16string wide = platform::utf8::to_utf16(name_120());
  for (auto _ : state) benchmark::DoNotOptimize(platform::utf8::from_utf16(wide));
}
BENCHMARK(BM_BareUtf16ToUtf8);

}  // namespace
}  // namespace talvenor::monitors::monitor_unified
