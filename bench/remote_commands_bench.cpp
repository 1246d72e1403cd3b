// Console commands: the network thread's share of one command (queueing it
// for "mqtt-commands"), and commands per second from mosquitto_pub to the
// acknowledgements at mosquitto_sub against the broker relaying as many
// plain messages in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace {

using namespace talvenor;
using namespace std::chrono_literals;
using events::Json;
using Clock = std::chrono::steady_clock;

// A client that keeps no record of what it publishes (a long run would
// otherwise hold every acknowledgement in memory).
struct SinkClient : events::testing::FakeMqttClient {
  void publish_diagnostics(const Json&) override {}
};

// The enqueue as the client's network thread makes it, 32 at a time (below
// the queue's bound); the queue is drained outside the measured time.
void BM_EnqueueCommand(benchmark::State& state) {
  events::testing::PipelineRig rig;
  events::Dependencies d = rig.dependencies();
  events::MqttHandlers handlers;
  d.make_mqtt = [&](const Json&, events::MqttHandlers h, events::Dependencies::StartThread) {
    handlers = std::move(h);
    return std::make_shared<SinkClient>();
  };
  auto hub = rig.make_hub(d);
  const auto enqueue = handlers.command_handler;
  const Json payload = Json::parse(R"({"command": "check_firmware", "request_id": "bench-0001", "issued_at": 1})");
  constexpr int kBatch = 32;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) enqueue(payload);
    const auto elapsed = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count() / kBatch);
    while (hub->mqtt_commands_waiting() > 0) std::this_thread::yield();
  }
  hub->shutdown(10.0);
}
BENCHMARK(BM_EnqueueCommand)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

constexpr int kMessages = 2000;

// mosquitto_sub printing each message's arrival time (Unix seconds with
// nanoseconds) until `count` messages came or 20 s passed.
std::string sub_times(const cloud::mqtt::testing::Mosquitto& broker, const std::string& topic, int count) {
  const core::ProcessResult r = core::run_process(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.plain_port()), "-u",
       cloud::mqtt::testing::Mosquitto::USERNAME, "-P", cloud::mqtt::testing::Mosquitto::PASSWORD, "-t", topic, "-q",
       "1", "-C", std::to_string(count), "-W", "20", "-F", "%U"},
      60s);
  return r.output;
}

struct RunFigures {
  std::size_t received = 0;
  double seconds = 0;  // from the publisher's start to the last arrival
};

// One mosquitto_pub of `lines` on `pub_topic`, the arrivals on `sub_topic`.
RunFigures timed_run(const cloud::mqtt::testing::Mosquitto& broker, const std::string& pub_topic,
                     const std::string& sub_topic, const std::string& lines, int count) {
  auto sub = std::async(std::launch::async, [&] { return sub_times(broker, sub_topic, count); });
  std::this_thread::sleep_for(500ms);  // the subscription is in place
  const double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  core::ProcessOptions o;
  o.input = lines;
  o.timeout = 60s;
  core::run_process({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.plain_port()), "-u",
                     cloud::mqtt::testing::Mosquitto::USERNAME, "-P", cloud::mqtt::testing::Mosquitto::PASSWORD, "-t",
                     pub_topic, "-q", "1", "-l"},
                    o);
  std::istringstream in(sub.get());
  RunFigures f;
  double last = start;
  std::string line;
  while (std::getline(in, line)) {
    try {
      last = std::max(last, std::stod(line));
      ++f.received;
    } catch (...) {
      // mosquitto_sub's own notes ("Timed out")
    }
  }
  f.seconds = last - start;
  return f;
}

void BM_CommandsAgainstRelay(benchmark::State& state) {
  if (!cloud::mqtt::testing::Mosquitto::available()) {
    state.SkipWithError("mosquitto not installed");
    return;
  }
  cloud::mqtt::testing::Mosquitto broker;
  events::testing::PipelineRig rig;
  const Json block = {{"host", "127.0.0.1"},          {"port", broker.plain_port()},
                      {"username", cloud::mqtt::testing::Mosquitto::USERNAME},
                      {"password", cloud::mqtt::testing::Mosquitto::PASSWORD},
                      {"topic_prefix", "bench"},      {"transport", "tcp"}};
  events::Dependencies d = rig.dependencies();
  d.make_mqtt = events::testing::durer_mqtt_factory(block);
  auto hub = rig.make_hub(d);
  hub->mqtt()->set_status("online");
  broker.wait_for_log("bench/machines/m1/commands");

  std::ostringstream relay_lines, command_lines;
  for (int i = 0; i < kMessages; ++i) {
    relay_lines << R"({"command":"check_firmware","request_id":"relay-)" << i << "\"}\n";
    command_lines << R"({"command":"check_firmware","request_id":"cmd-)" << i << "\"}\n";
  }
  for (auto _ : state) {
    const RunFigures relay = timed_run(broker, "bench/relay", "bench/relay", relay_lines.str(), kMessages);
    const RunFigures commands =
        timed_run(broker, "bench/machines/m1/commands", "bench/machines/m1/diagnostics", command_lines.str(), kMessages);
    state.SetIterationTime(commands.seconds);
    const double relay_rate = static_cast<double>(relay.received) / relay.seconds;
    const double command_rate = static_cast<double>(commands.received) / commands.seconds;
    state.counters["relay_msgs_per_s"] = relay_rate;
    state.counters["commands_per_s"] = command_rate;
    state.counters["ratio"] = command_rate / relay_rate;
    // Commands past the 64 waiting are dropped by design: a burst shows here.
    state.counters["unanswered"] = static_cast<double>(kMessages) - static_cast<double>(commands.received);
  }
  hub->shutdown(10.0);
}
BENCHMARK(BM_CommandsAgainstRelay)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
