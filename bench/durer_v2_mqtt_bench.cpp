// The second host's MQTT publish against the bare client in the same loop
// (same_run_ratio.h gives the ratio counter), on a mosquitto of its own on
// loopback: a connected DurerMqtt's publish_event against the same client's
// publish of the same compact text to the same topic (bound 1.2x). Every
// round waits until the bare message is written to the socket: neither side
// measures a queue filling up. The broker stops with the benchmark.
// A publish while another thread holds the connect (its transport guard
// blocked; nothing listens on the port) against a failed try_lock of a held
// mutex plus the same debug event (bound 2x): the publish never waits.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "bench/same_run_ratio.h"
#include "core/pytext.h"
#include "durer_v2/cloud/durer_mqtt.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace {

namespace v2 = talvenor::durer_v2;
using Json = nlohmann::ordered_json;
using talvenor::bench::report_ratio;
using talvenor::bench::same_run_ratio;
using talvenor::cloud::mqtt::testing::Mosquitto;
using Clock = std::chrono::steady_clock;

void BM_DurerMqttPublishAgainstBareClient(benchmark::State& state) {
  if (!Mosquitto::available()) {
    state.SkipWithError("mosquitto is not installed");
    return;
  }
  Mosquitto broker;
  broker.add_user("M-1", "jwt-1");
  auto block = std::make_shared<Json>(
      Json::object({{"host", "127.0.0.1"}, {"port", broker.plain_port()}, {"jwt_token", "jwt-1"}}));
  v2::DurerMqtt::Options o;
  o.machine_settings = [block]() -> std::optional<Json> { return Json::object({{"mqtt", *block}}); };
  o.transport_guard = [](const std::string&) {};
  v2::DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), o);
  m.set_status("online");
  for (int i = 0; i < 500 && !m.connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto client = m.client();
  const auto topic = m._event_topic();
  if (!m.connected() || !client || !topic) {
    state.SkipWithError("DurerMqtt did not connect");
    return;
  }
  const Json payload = Json::parse(
      R"({"event_type":"reader","action":"connected","subject":{"device_id":"K1"},"details":{"battery":80,"fw":"2.4.1"}})");
  Clock::duration in_path{}, in_anchor{};
  double n = 0;
  // The two go first in turn, so neither always meets the network thread
  // just after the previous write.
  bool path_first = true;
  for (auto _ : state) {
    talvenor::cloud::mqtt::PublishHandle bare;
    const auto path = [&] {
      const auto t0 = Clock::now();
      m.publish_event(payload);
      in_path += Clock::now() - t0;
    };
    const auto anchor = [&] {
      const auto t0 = Clock::now();
      bare = client->publish(*topic, talvenor::core::pytext::dumps_compact(payload), 0, false);
      in_anchor += Clock::now() - t0;
    };
    if (path_first) {
      path();
      anchor();
    } else {
      anchor();
      path();
    }
    path_first = !path_first;
    if (bare->rc() != 0 || !bare->wait_for_publish(std::chrono::seconds(5))) {
      state.SkipWithError("the bare publish did not go out");
      return;
    }
    ++n;
  }
  report_ratio(state, in_path, in_anchor, n, 1.2);
}
BENCHMARK(BM_DurerMqttPublishAgainstBareClient)->Unit(benchmark::kMicrosecond);

void BM_PublishWhileAnotherThreadConnects(benchmark::State& state) {
  const int port = talvenor::cloud::mqtt::testing::free_loopback_port();
  auto block = std::make_shared<Json>(Json::object({{"host", "127.0.0.1"}, {"port", port}}));
  std::atomic<bool> in_guard{false}, release{false};
  v2::DurerMqtt::Options o;
  o.machine_settings = [block]() -> std::optional<Json> { return Json::object({{"mqtt", *block}}); };
  o.transport_guard = [&](const std::string&) {
    in_guard = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  v2::DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), o);
  std::thread connecting([&] { m.set_status("online"); });
  while (!in_guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Json payload = Json::parse(R"({"event_type":"reader","action":"connected","subject":{"device_id":"K1"}})");
  // The yardstick's mutex is held by a thread of its own, as the connect
  // holds DurerMqtt's: try_lock from here fails as from a bus worker.
  std::mutex held;
  std::atomic<bool> holding{false}, let_go{false};
  std::thread holder([&] {
    std::lock_guard lock(held);
    holding = true;
    while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto& log = v2::mqtt_client_log();
  const auto elapsed_start = Clock::now();
  std::int64_t acquired = 0;
  same_run_ratio(
      state, 2.0, [&] { m.publish_event(payload); },
      [&] {
        if (held.try_lock()) {
          ++acquired;
          held.unlock();
          return;
        }
        log.debug("mqtt_publish_event_error", {{"error", v2::MQTT_CONNECT_IN_PROGRESS}});
      },
      64);
  const double waited_ms = std::chrono::duration<double, std::milli>(Clock::now() - elapsed_start).count();
  release = true;
  let_go = true;
  connecting.join();
  holder.join();
  state.counters["total_ms"] = waited_ms;
  if (acquired != 0) state.SkipWithError("the yardstick's mutex was free");
}
BENCHMARK(BM_PublishWhileAnotherThreadConnects);

}  // namespace
