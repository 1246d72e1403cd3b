// MQTT publishing against a local mosquitto over TLS.
//
// BM_ClientTlsQos1 and BM_MosquittoPubTlsQos1 send the same 200-byte QoS 1
// messages over one TLS connection each (connect, publish all, wait for every
// PUBACK, disconnect), so their items_per_second compare directly; the goal is
// at least 0.8x of mosquitto_pub. BM_EnsureConnectedOpen is the connect-on-demand
// check on an open connection (goal: under 20 us).
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/mqtt/mqtt_connection.h"
#include "tests/fixtures/mqtt_mosquitto.h"

#include "core/process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using talvenor::cloud::Json;
using talvenor::cloud::mqtt::testing::Mosquitto;
namespace mqtt = talvenor::cloud::mqtt;

// Both publishing runs use these two sizes, so an iteration carries 5000 x 200 = 1,000,000 payload
// bytes on either side. The count also scales SetItemsProcessed, so the two rates stay comparable
// when it changes.
constexpr int kMessages = 5000;
constexpr std::size_t kPayloadBytes = 200;

// Started on first use and stopped when the program exits, so no run leaves
// its broker behind.
Mosquitto& broker() {
  // The benchmarks ask Mosquitto::available() before they come here, so the broker object is not
  // built where mosquitto is not installed.
  static Mosquitto b;
  return b;
}

std::string payload(int i) {
  std::string p = "msg-" + std::to_string(i) + "-";
  // Pads to exactly 200 bytes: "msg-42-" has 7 characters and gets 193 x's. A longer prefix would
  // be cut, but the highest index, 4999, needs only 9.
  p.resize(kPayloadBytes, 'x');
  return p;
}

void BM_ClientTlsQos1(benchmark::State& state) {
  if (!Mosquitto::available()) {
    state.SkipWithError("mosquitto not installed");
    return;
  }
  auto& b = broker();
  auto tls = mqtt::make_client_tls_context(b.pki().ca_pem);
  // Built ahead of the timed loop, so that making the strings does not count as publishing time.
  std::vector<std::string> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(payload(i));
  for (auto _ : state) {
    mqtt::ClientOptions o;
    o.client_id = "bench-client";
    auto c = mqtt::Client::create(o, {});
    // Login and TLS context have to be in place before connect, because the broker's TLS port is
    // reached with both.
    c->username_pw_set(Mosquitto::USERNAME, Mosquitto::PASSWORD);
    c->tls_set_context(tls);
    c->connect("127.0.0.1", b.tls_port(), 60);
    c->loop_start();
    std::vector<mqtt::PublishHandle> handles;
    handles.reserve(kMessages);
    // All messages are handed over before the first wait. Waiting after each publish would measure
    // 5000 round trips in a row instead of a stream.
    for (const auto& m : messages) handles.push_back(c->publish("bench/client", m, 1, false));
    for (auto& h : handles) {
      // A missing PUBACK marks the run as failed but does not leave the loop, so the client is
      // still disconnected and its loop stopped.
      if (!h->wait_for_publish(30s)) state.SkipWithError("PUBACK missing");
    }
    c->disconnect();
    c->loop_stop();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
// Real time, because the CPU time of this thread would leave out the waiting for PUBACKs.
BENCHMARK(BM_ClientTlsQos1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_MosquittoPubTlsQos1(benchmark::State& state) {
  if (!Mosquitto::available()) {
    state.SkipWithError("mosquitto not installed");
    return;
  }
  auto& b = broker();
  std::string lines;
  // With -l, mosquitto_pub sends each input line as one message. The newline only separates, so a
  // payload must not contain one.
  for (int i = 0; i < kMessages; ++i) lines += payload(i) + "\n";
  talvenor::core::ProcessOptions options;
  options.input = lines;
  options.timeout = 60s;
  for (auto _ : state) {
    // The start of the process falls inside the timed part, as creating the client does in
    // BM_ClientTlsQos1.
    auto r = talvenor::core::run_process({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b.tls_port()),
                                          "--cafile", b.pki().ca_file.string(), "-u", Mosquitto::USERNAME, "-P",
                                          Mosquitto::PASSWORD, "-i", "bench-mosquitto-pub", "-t", "bench/pub", "-q",
                                          "1", "-l"},
                                         options);
    if (!r.ok()) state.SkipWithError(("mosquitto_pub failed: " + r.output).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_MosquittoPubTlsQos1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_EnsureConnectedOpen(benchmark::State& state) {
  if (!Mosquitto::available()) {
    state.SkipWithError("mosquitto not installed");
    return;
  }
  auto& b = broker();
  const Json section = {{"mqtt",
                         {{"host", "127.0.0.1"},
                          {"port", b.plain_port()},
                          {"username", Mosquitto::USERNAME},
                          {"password", Mosquitto::PASSWORD},
                          {"topic_prefix", "bench"},
                          {"transport", "tcp"},
                          {"keepalive_sec", 60},
                          {"settings_push", false},
                          {"event_ingestion", true}}}};
  talvenor::cloud::DurerMqtt::Dependencies d;
  // The callback holds its own copy of the section and returns the same settings on each call.
  d.get_effective_machine_settings = [section]() -> std::optional<Json> { return section; };
  d.gate_allowed = [] { return true; };
  d.note_qdm_host = [](const std::string&) {};
  auto m = talvenor::cloud::DurerMqtt::create(Json{{"machine_id", "bench-machine"}}, d);
  // This first call starts the connection, which may open later, hence the polling for up to 10 s.
  // Without the check that follows, the loop could time connection attempts instead of the open
  // case.
  m->_ensure_connected();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!m->connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!m->connected()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(m->_ensure_connected());
  m->close();
}
BENCHMARK(BM_EnsureConnectedOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
