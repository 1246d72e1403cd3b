// The event pipeline's hot paths.
//
// BM_AddEventCloudOff        EventProcessor::add_event with cloud sync off: normalise,
//                            number and store one event (one session, one commit each)
// BM_RawInsertSqliteCli      the same stored records inserted by the sqlite3 tool, one
//                            transaction each, same journal_mode and synchronous
// BM_DrainOverMqtt/N         uploading N unsent rows as MQTT batches to a local mosquitto
//                            (each batch acknowledged before the next)
// BM_MosquittoPub/N          mosquitto_pub sending the same batch payloads (QoS 1, one
//                            connection, -l)
// BM_DrainOverHttps/N        uploading N unsent rows by HTTPS to the local console stub,
//                            connections reused
// BM_Heartbeat/N             building and publishing one MQTT heartbeat with N rows stored
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/bytes.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/pytext.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/models.h"
#include "platform/tls_context.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/sqlite_cli.h"

namespace {

using namespace std::chrono_literals;
using talvenor::events::Dependencies;
using talvenor::events::Event;
using talvenor::events::EventProcessor;
using talvenor::events::Json;
using talvenor::events::SentState;
using talvenor::events::Session;
namespace events = talvenor::events;
namespace core = talvenor::core;

// A typical inner event (a bridge connecting).
Json bridge_event(std::int64_t n) {
  Json e = Json::parse(R"({"change": "BRIDGE_CONNECTED", "device_id": "BR-7F3A",
    "bridge_info": {"device_id": "BR-7F3A", "fw_version": "2.3.1", "hw_version": "B2", "battery_level": null},
    "settings": {"tx_power": 4, "scan_interval_ms": 100, "led": true}})");
  // The serial is the only part that differs between calls, so each event passed to add_event has
  // its own content but the same shape.
  e["n"] = n;
  return e;
}

void quiet_logs() { core::logging::get_logger("talvenor_durer").set_level(core::logging::WARNING); }

std::string pragma(const events::TempDatabase& db, const char* name) {
  events::Connection conn = db.engine().connect();
  return conn.query_text(std::string("PRAGMA ") + name).value_or("?");
}

void BM_AddEventCloudOff(benchmark::State& state) {
  quiet_logs();
  events::testing::PipelineRig rig;
  rig.allowed = false;
  rig.mqtt_facility = false;
  auto hub = rig.make_hub();
  std::int64_t n = 0;
  for (auto _ : state) {
    // n serves as the event's serial and as the item count: after the loop it equals the number of
    // events added.
    hub->add_event(bridge_event(n++), "bridge", Json::object(), Json::object());
  }
  state.SetItemsProcessed(n);
  state.SetLabel("journal_mode=" + pragma(rig.db, "journal_mode") + " synchronous=" + pragma(rig.db, "synchronous"));
}
BENCHMARK(BM_AddEventCloudOff)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The rig provides the database file and one genuine record; the timed inserts are then made by
// the tool as a separate process on that same file.
void BM_RawInsertSqliteCli(benchmark::State& state) {
  quiet_logs();
  events::testing::PipelineRig rig;
  rig.allowed = false;
  rig.mqtt_facility = false;
  auto hub = rig.make_hub();
  // The record add_event stores for the same event.
  const std::string record = core::pytext::dumps_compact(
      hub->add_event(bridge_event(0), "bridge", Json::object(), Json::object()));
  // Both settings are read from the rig's database and handed to the script. With other values the
  // tool would pay a different sync cost per commit and the two rates could not be compared.
  const std::string journal = pragma(rig.db, "journal_mode");
  const std::string synchronous = pragma(rig.db, "synchronous");
  constexpr int kBatch = 500;
  std::int64_t n = 0;
  for (auto _ : state) {
    // Building the script costs no measured time, since only run.seconds is reported. The start
    // timestamp moves on by a batch each time: 1760000000, then 1760000500.
    const std::string script =
        talvenor::testing::event_insert_script(journal, synchronous, record, 1760000000 + n, kBatch, "NULL");
    n += kBatch;
    const auto run = talvenor::testing::time_sqlite3_script(rig.db.path(), script);
    // SkipWithError does not leave the loop by itself, so the return is needed.
    if (!run.ok) {
      state.SkipWithError(("sqlite3 failed: " + run.output).c_str());
      return;
    }
    // One iteration covers 500 inserts, while one of BM_AddEventCloudOff covers a single event.
    // Compare items per second, not time per iteration.
    state.SetIterationTime(run.seconds);
  }
  state.SetItemsProcessed(n);
  state.SetLabel("journal_mode=" + journal + " synchronous=" + synchronous);
}
BENCHMARK(BM_RawInsertSqliteCli)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// `rows` unsent stored records made by add_event.
void fill(events::testing::PipelineRig& rig, std::int64_t rows) {
  // The caller's setting is kept here and put back at the end, because the rows are to be made
  // with sync off whatever the rig is set to.
  const bool allowed = rig.allowed.load();
  rig.allowed = false;
  {
    // The block ends the filler's scope before the rows are rewritten below.
    auto filler = rig.make_hub();
    for (std::int64_t i = 0; i < rows; ++i) filler->add_event(bridge_event(i), "bridge", Json::object(), Json::object());
  }
  Session s(rig.db.engine());
  // There is no WHERE clause: every row becomes unsent (0), whichever state add_event stored it
  // with.
  s.execute("UPDATE event SET sent_to_server = 0");
  s.commit();
  rig.allowed = allowed;
}

// `rows` copies of one stored record in one transaction (large tables).
void fill_fast(events::testing::PipelineRig& rig, std::int64_t rows) {
  // Unlike fill, this leaves allowed set to true whatever it was before.
  rig.allowed = false;
  const Json record = rig.make_hub()->add_event(bridge_event(0), "bridge", Json::object(), Json::object());
  rig.allowed = true;
  Session s(rig.db.engine());
  // One explicit transaction replaces a commit per row, which would dominate the setup of a large
  // table.
  s.begin();
  // Counting starts at 1 because add_event has already stored the first row: 100000 rows are 1 +
  // 99999. Each copy gets a new id and a timestamp one second older than the last, but the same
  // JSON.
  for (std::int64_t i = 1; i < rows; ++i)
    events::add(s, Event{core::uuid4(), 1760000000 - i, record, SentState::Sent});
  s.commit();
}

// A drain leaves its rows marked as sent, so this must run before each iteration; otherwise the
// second one would find nothing to upload.
void mark_unsent(events::testing::PipelineRig& rig) {
  Session s(rig.db.engine());
  s.execute("UPDATE event SET sent_to_server = 0");
  s.commit();
}

// An empty check refuses nothing, so the HTTP session may post to the local stub.
struct AllowAll : core::TransportGuard {
  void check(core::TransportUse, std::string_view) const override {}
};

void BM_DrainOverMqtt(benchmark::State& state) {
  quiet_logs();
  core::logging::get_logger("talvenor_durer.mqtt_client").set_level(core::logging::WARNING);
  if (!talvenor::cloud::mqtt::testing::Mosquitto::available()) {
    state.SkipWithError("mosquitto is not installed");
    return;
  }
  using talvenor::cloud::mqtt::testing::Mosquitto;
  Mosquitto broker;
  events::testing::PipelineRig rig;
  const Json block = {{"host", "127.0.0.1"},        {"port", broker.plain_port()},     {"tls", false},
                      {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD}, {"topic_prefix", "bench"},
                      {"transport", "tcp"},         {"event_ingestion", true}};
  // The rig and the client built below are given the same block, so both see the same broker and
  // topic prefix.
  rig.machine_settings = Json{{"mqtt", block}};
  fill(rig, state.range(0));
  Dependencies d = rig.dependencies();
  // Puts a DurerMqtt client talking to the broker in place of the rig's own factory. The block is
  // captured by value, here and in the inner lambda, so neither depends on this function's local.
  d.make_mqtt = [block](const Json& mi, events::MqttHandlers h, Dependencies::StartThread start) {
    talvenor::cloud::DurerMqtt::Dependencies md;
    md.get_effective_machine_settings = [block]() -> std::optional<Json> { return Json{{"mqtt", block}}; };
    md.gate_allowed = [] { return true; };
    md.transport_guard = [](const std::string&) {};
    md.clock = &core::system_clock();
    md.start_thread = std::move(start);
    return events::wrap_durer_mqtt(talvenor::cloud::DurerMqtt::create(mi, md, h.command_handler, h.settings_handler,
                                                                      h.auth_failure_handler));
  };
  auto hub = rig.make_hub(d);
  hub->mqtt()->set_status("online");  // connect once, outside the timing
  for (auto _ : state) {
    // Resetting the rows is a write over the whole table and is kept out of the timing; opening
    // the session is inside it.
    state.PauseTiming();
    mark_unsent(rig);
    state.ResumeTiming();
    Session s(rig.db.engine());
    // Names under .invalid never resolve. The rows should travel by MQTT, and the checks after the
    // loop turn the result into an error if they did not.
    hub->_push_unsent_events(s, "https://qdm.invalid/api");
  }
  // The rows are reset in every iteration, so this count reflects the last one. Without it a drain
  // that stopped early would pass for a fast one.
  if (rig.count(SentState::Unsent) != 0) state.SkipWithError("rows left unsent");
  if (!rig.console.requests().empty()) state.SkipWithError("fell back to HTTPS");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DrainOverMqtt)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MosquittoPub(benchmark::State& state) {
  using talvenor::cloud::mqtt::testing::Mosquitto;
  if (!Mosquitto::available()) {
    state.SkipWithError("mosquitto is not installed");
    return;
  }
  Mosquitto broker;
  events::testing::PipelineRig rig;
  fill(rig, state.range(0));
  // The same batch payloads the pipeline sends: 10 stored records each.
  std::string lines;
  {
    Session s(rig.db.engine());
    const auto rows = events::query_events(s, {}, events::EventOrder::TimestampAscending);
    // 10000 rows give 1000 payloads. The min below lets the last one be shorter: 25 rows would
    // give 10, 10 and 5.
    for (std::size_t i = 0; i < rows.size(); i += 10) {
      Json batch = {{"batch_id", core::uuid4()}, {"events", Json::array()}, {"machine_id", "m1"},
                    {"chunk_index", 1},          {"chunk_total", 1},        {"published_at", 1760000000}};
      for (std::size_t j = i; j < std::min(rows.size(), i + 10); ++j) batch["events"].push_back(*rows[j].data);
      // With -l mosquitto_pub sends each input line as one message, so a payload must stay on a
      // single line.
      lines += core::pytext::dumps_compact(batch) + "\n";
    }
  }
  for (auto _ : state) {
    core::ProcessOptions options;
    options.input = lines;
    options.timeout = std::chrono::minutes(5);
    // The clock starts after the input is copied, but it includes starting the process and
    // connecting, which the MQTT drain does before its loop.
    const auto started = std::chrono::steady_clock::now();
    const auto r = core::run_process({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.plain_port()),
                                      "-u", Mosquitto::USERNAME, "-P", Mosquitto::PASSWORD, "-q", "1", "-t",
                                      "bench/machines/m1/events/batch", "-l"},
                                     options);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!r.ok()) {
      state.SkipWithError(("mosquitto_pub failed: " + r.output).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  // Counts rows, not messages, so the rate compares directly with BM_DrainOverMqtt: 3 iterations
  // of 10000 rows are 30000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MosquittoPub)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DrainOverHttps(benchmark::State& state) {
  quiet_logs();
  talvenor::testing::ConsoleStub console;
  // The console answers with its settings document, as it does.
  console.set_reply(talvenor::testing::ConsoleStub::Route::PushEvents,
                    {200, R"({"effective_settings": {"machine_settings": {"k": 1}}})"});
  events::testing::PipelineRig rig;
  rig.base_url = console.base_url();
  fill(rig, state.range(0));
  auto tls = talvenor::platform::tls::TlsContext::create_client();
  // The stub's certificate is verified against its own CA file, so the handshake includes
  // verification.
  tls->load_verify_locations({.cafile = console.ca_file()});
  // One session is shared by all posts, which is what lets connections be reused; the connection
  // count in the label shows whether they were.
  auto session = std::make_shared<core::http::Session>(std::make_shared<AllowAll>());
  Dependencies d = rig.dependencies();
  d.post = [session, tls](std::string_view url, const core::http::RequestOptions& options) {
    // The caller's options are const, so the TLS context and proxy are set on a copy.
    core::http::RequestOptions o = options;
    o.tls_context = tls;
    o.proxy = "";
    return session->request("POST", url, o);
  };
  auto hub = rig.make_hub(d);
  for (auto _ : state) {
    state.PauseTiming();
    mark_unsent(rig);
    state.ResumeTiming();
    Session s(rig.db.engine());
    hub->_push_unsent_events(s, console.base_url());
  }
  if (rig.count(SentState::Unsent) != 0) state.SkipWithError("rows left unsent");
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Both counts cover the whole run, all iterations together, not a single drain.
  state.SetLabel("connections=" + std::to_string(console.connection_count()) +
                 " requests=" + std::to_string(console.requests().size()));
}
BENCHMARK(BM_DrainOverHttps)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Heartbeat(benchmark::State& state) {
  quiet_logs();
  events::testing::PipelineRig rig;
  fill_fast(rig, state.range(0));
  Dependencies d = rig.dependencies();
  // Samples this process itself, so the cost of sampling is part of the measured heartbeat.
  d.make_process_sampler = [] { return events::make_self_process_sampler(core::system_clock()); };
  auto hub = rig.make_hub(d);
  hub->update_state("reader_state", Json::parse(R"({"R": {"cofferon_info": {"device_id": "C1", "fw_version": "1"}}})"));
  for (auto _ : state) hub->_mqtt_publish_heartbeat();
  const auto sent = rig.last_mqtt()->events();
  // back() on an empty list is undefined, hence the "?" when nothing was published. The total
  // shown should match the row argument, which confirms the heartbeat saw the filled table.
  state.SetLabel("published=" + std::to_string(sent.size()) + " total_events_in_db=" +
                 (sent.empty() ? std::string("?") : sent.back()["event"]["total_events_in_db"].dump()));
}
BENCHMARK(BM_Heartbeat)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
