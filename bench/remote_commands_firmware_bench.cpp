// The six badge firmware commands on the "mqtt-commands" path, each beside its yardstick in
// the same run, over the real firmware push service and fleet updater:
//   BM_FirmwareCommand/<n>   the dispatcher's handling of one command: the table look-up,
//                            the service call and its acknowledgement (n: push_badge_fw,
//                            cancel_badge_fw_push, apply_badge_fw, fleet_sweep_config,
//                            push_advertised_badge, fleet_sweep_status)
//   BM_BareAck/<n>           the dispatcher's bare acknowledgement with the same members
//                            (goal: command <= 1.5x)
//   BM_PushSessionRecordAlone breakdown: push_badge_fw's session record from the payload
//   BM_PushServiceCallAlone  breakdown: the push service's handle_push, no dispatcher (and
//                            the calling thread's own CPU time in it)
//   BM_BareWorkerStart       breakdown: one named worker thread started after the same pause
// A push's download takes 20 ms here (then fails, ending the push): push_badge_fw's figure
// shows the handler never waits for the push it starts (counter push_ms beside its time). The acknowledgements
// go to a client that counts them and keeps nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fleet_service_fake.h"
#include "badge/firmware/badge_fw_push_service.h"
#include "core/logging.h"
#include "core/threads.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace {

using namespace talvenor;
namespace push = badge::badge_fw_push_service;
using events::Json;
using Clock = std::chrono::steady_clock;

const char* const kCommands[] = {"push_badge_fw",      "cancel_badge_fw_push",  "apply_badge_fw",
                                 "fleet_sweep_config", "push_advertised_badge", "fleet_sweep_status"};

// Counts acknowledgements; keeps the last one only while asked to.
struct SinkClient : events::testing::FakeMqttClient {
  std::atomic<std::size_t> acks{0};
  std::atomic<std::size_t> ok{0};
  std::atomic<bool> keep{false};
  Json last;
  void publish_diagnostics(const Json& payload) override {
    ++acks;
    if (payload.is_object() && payload.value("status", "") == "ok") ++ok;
    if (keep) last = payload;
  }
};

// The push service's own events, dropped.
struct NullPublisher : push::EventPublisher {
  bool publish_event(const Json&) override { return true; }
};

struct Rig {
  std::shared_ptr<NullPublisher> events = std::make_shared<NullPublisher>();
  talvenor::testing::ScopedEnv hosts{std::string(push::BADGE_FW_HOSTS_ENV), "fw.talvenor.invalid"};
  platform::TempRegistry hive{true};
  talvenor::testing::TempDir downloads{"talvenor-bench"};
  events::testing::PipelineRig pipeline;
  std::shared_ptr<SinkClient> sink = std::make_shared<SinkClient>();
  std::unique_ptr<events::EventProcessor> hub;
  std::shared_ptr<push::BadgeFwPushService> pusher;
  badge::FakeFleetHost fleet_host;
  std::shared_ptr<badge::FleetUpdaterService> fleet;

  std::mutex mu;  // guards finished, wakes done
  std::condition_variable done;
  std::size_t finished = 0;
  std::atomic<std::size_t> started{0};

  Rig() {
    // The failed pushes' error lines (each with its stack) are not part of the figures.
    core::logging::get_logger(push::LOGGER_NAME).set_level(core::logging::CRITICAL);
    events::Dependencies d = pipeline.dependencies();
    d.make_mqtt = [this](const Json&, events::MqttHandlers, events::Dependencies::StartThread) { return sink; };
    hub = pipeline.make_hub(d);
    push::ServiceOptions o;
    o.download_base = downloads.path();
    // The download takes 20 ms and then fails, which ends the push.
    o.download_fn = [](const std::string&, const std::string&, core::Clock::MonoTime) -> std::int64_t {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      throw std::runtime_error("connection reset by peer");
    };
    o.device_finder = [](const std::string&, double, bool) { return badge::BadgeDevicePtr(); };
    o.fwpush_factory = [](const badge::BadgeDevicePtr&, devices::FidoInProgressFn, devices::ProgressCallback) {
      return push::PushSessionPtr();
    };
    pusher = std::make_shared<push::BadgeFwPushService>(
        nullptr, [this]() -> std::shared_ptr<push::EventPublisher> { return events; }, o);
    pusher->add_listener([this](const std::string& type, const std::shared_ptr<const Json>&) {
      if (type == push::_EVT_PUSH_STARTED) ++started;
      if (type != push::_EVT_PUSH_FINISHED) return;
      std::lock_guard lock(mu);
      ++finished;
      done.notify_all();
    });
    fleet = badge::FleetUpdaterService::create(fleet_host.host());
    hub->set_badge_fw_push_service(pusher);
    hub->set_fleet_updater_service(fleet);
  }
  ~Rig() {
    pusher->shutdown(5.0);
    hub->shutdown(10.0);
    core::logging::get_logger(push::LOGGER_NAME).set_level(core::logging::NOTSET);
  }
  bool wait_finished(std::size_t n) {
    std::unique_lock lock(mu);
    return done.wait_for(lock, std::chrono::seconds(10), [&] { return finished >= n; });
  }
};

Json command_of(const std::string& name) {
  Json c = {{"command", name}, {"request_id", "bench-0001"}, {"command_id", "cmd-0001"}};
  if (name == "push_badge_fw") {
    c["badge_serial"] = "B1";
    c["fw_url"] = "https://fw.talvenor.invalid/badge-2.4.1.zip";
    c["push_init_type"] = "force_now";
  }
  if (name == "fleet_sweep_config") c["accept_pushes"] = true;
  return c;
}

void BM_FirmwareCommand(benchmark::State& state) {
  const std::string name = kCommands[state.range(0)];
  state.SetLabel(name);
  Rig rig;
  const Json command = command_of(name);
  const bool pushes = name == "push_badge_fw";
  double push_seconds = 0;
  for (auto _ : state) {
    const std::size_t finished = rig.finished;
    const auto start = Clock::now();
    rig.hub->_handle_mqtt_command(command);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (pushes) {
      // The push runs on its worker; the next command waits for its end, untimed.
      if (!rig.wait_finished(finished + 1)) {
        state.SkipWithError("a push did not finish");
        break;
      }
      push_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      // The worker's tail (its folder, its log line) ends before the next command.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["acks"] = static_cast<double>(rig.sink->acks.load()) / n;
  state.counters["ok"] = static_cast<double>(rig.sink->ok.load()) / n;
  if (pushes) {
    state.counters["push_ms"] = push_seconds * 1e3 / n;
    state.counters["pushes_started"] = static_cast<double>(rig.started.load());
  }
}

void BM_BareAck(benchmark::State& state) {
  const std::string name = kCommands[state.range(0)];
  state.SetLabel(name);
  Rig rig;
  // The acknowledgement the command gives, sent again bare.
  rig.sink->keep = true;
  rig.hub->_handle_mqtt_command(command_of(name));
  if (name == "push_badge_fw") rig.wait_finished(1);
  rig.sink->keep = false;
  const Json ack = rig.sink->last;
  Json extra = Json::object();
  for (auto it = ack.begin(); it != ack.end(); ++it) {
    if (it.key() != "request_id" && it.key() != "command" && it.key() != "status" && it.key() != "timestamp")
      extra[it.key()] = it.value();
  }
  const Json request_id = ack.value("request_id", Json(nullptr));
  const Json command = name;
  const std::string status = ack.value("status", "");
  const std::size_t before = rig.sink->acks;
  for (auto _ : state) {
    const auto start = Clock::now();
    rig.hub->_publish_ack(request_id, command, status, extra);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["acks"] = static_cast<double>(rig.sink->acks.load() - before) / static_cast<double>(state.iterations());
  state.counters["members"] = static_cast<double>(ack.size());
}

// Breakdown of push_badge_fw: the session record built from the payload alone (no worker).
void BM_PushSessionRecordAlone(benchmark::State& state) {
  Rig rig;
  const Json command = command_of("push_badge_fw");
  for (auto _ : state) benchmark::DoNotOptimize(rig.pusher->_build_session_from_payload(command));
}
BENCHMARK(BM_PushSessionRecordAlone)->Unit(benchmark::kMicrosecond);

// Breakdown of push_badge_fw: the service's handle_push alone, without the dispatcher.
void BM_PushServiceCallAlone(benchmark::State& state) {
  Rig rig;
  const Json command = command_of("push_badge_fw");
  double tcpu = 0;
  for (auto _ : state) {
    const std::size_t finished = rig.finished;
    const auto start = Clock::now();
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    rig.pusher->handle_push(command);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    tcpu += (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    rig.wait_finished(finished + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.counters["caller_cpu_us"] = tcpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PushServiceCallAlone)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Breakdown of push_badge_fw: starting one named worker thread after the same 5 ms pause.
void BM_BareWorkerStart(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    core::NamedThread t("badge-fw-push-x", [] {});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
BENCHMARK(BM_BareWorkerStart)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void commands(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 6; ++i) b->Arg(i);
}
BENCHMARK(BM_FirmwareCommand)->Apply(commands)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAck)->Apply(commands)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
