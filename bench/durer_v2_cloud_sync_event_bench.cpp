// The second host's cloud sync handler against its yardstick in the same
// loop: _on_event from 4 threads at once (as the bus's 4 workers call it),
// each record stored as one row in the WAL database, against a bare INSERT
// and COMMIT of a row of the same data on one open session (bound 1.5x per
// event, wall time); events/s beside the drain rate of 50 rows per 30 s.
// The service is not started: no console push and no MQTT client, as after
// the instance's one immediate push with MQTT off; the console address
// points at a loopback stand-in all the same.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/same_run_ratio.h"
#include "cloud/durer_v2_settings_cache.h"
#include "core/clock_fake.h"
#include "devices/manager/device_manager.h"
#include "devices/manager/event_bus.h"
#include "durer_v2/cloud/cloud_sync.h"
#include "durer_v2/cloud/db_session.h"
#include "events/models.h"
#include "platform/registry_fake.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace dv = talvenor::devices;
namespace ev = talvenor::events;
using Json = nlohmann::ordered_json;
using talvenor::bench::report_ratio;
using Clock = std::chrono::steady_clock;

constexpr double NOW = 1780000000.0;  // after the filter cut-off
constexpr int WORKERS = 4;
constexpr int EVENTS_PER_WORKER = 50;

struct Rig {
  talvenor::testing::TempDir dir{"bench-cloud-sync"};
  talvenor::platform::TempRegistry reg{true};
  talvenor::core::FakeClock clock;
  talvenor::settings::QdmGate gate{talvenor::settings::QdmGate::Options{
      .clock = &clock, .read = [] { return talvenor::settings::CloudSyncState{true, "bench switch"}; }}};
  talvenor::testing::BeastHttpServer server;
  talvenor::testing::ScopedEnv base{"TALVENOR_API_BASE_URL", server.base_url() + "/api"};
  talvenor::testing::ScopedEnv token{"TALVENOR_API_TOKEN", std::nullopt};

  Rig() {
    talvenor::settings::set_gate_for_testing(&gate);
    v2::DbOptions o;
    o.migration_ini = dir.path() / "migration.ini";
    dir.write("migration.ini", "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///x.db\n");
    v2::init_db("sqlite:///" + (dir.path() / "durer_v2.db").string(), o);
    clock.set_time(NOW);
    talvenor::cloud::durer_v2::set_effective_settings(Json());
    server.set_handler([](const talvenor::testing::HttpExchange&) {
      return talvenor::testing::HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{}}})"};
    });
  }
  ~Rig() {
    talvenor::cloud::durer_v2::set_effective_settings(Json());
    talvenor::settings::set_gate_for_testing(nullptr);
  }
  v2::CloudSyncService::Options options() {
    v2::CloudSyncService::Options o;
    o.clock = &clock;
    o.machine_info = [] { return Json::parse(R"({"netbios":"PC","machine_id":"M-1","durer_version":"2.0"})"); };
    return o;
  }
};

std::size_t row_count() {
  v2::Session s = v2::get_session();
  return ev::query_events(s, {}, ev::EventOrder::TimestampAscending).size();
}

void BM_OnEventFromFourWorkersAgainstBareInsert(benchmark::State& state) {
  Rig r;
  v2::CloudSyncService svc(r.options());
  const auto first = dv::DeviceDisconnected("B0", dv::DeviceType::BRIDGE, r.clock);
  svc._on_event(&first);
  if (row_count() != 1) {
    state.SkipWithError("the first record was not stored");
    return;
  }
  Json data;
  {
    v2::Session s = v2::get_session();
    data = *ev::query_events(s, {}, ev::EventOrder::TimestampAscending).at(0).data;
  }
  const auto record = dv::DeviceDisconnected("B9", dv::DeviceType::BRIDGE, r.clock);
  Clock::duration in_path{}, in_anchor{};
  std::int64_t bare_n = 0;
  double events = 0;
  v2::Session bare = v2::get_session();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < WORKERS; ++w)
        workers.emplace_back([&] {
          for (int i = 0; i < EVENTS_PER_WORKER; ++i) svc._on_event(&record);
        });
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < WORKERS * EVENTS_PER_WORKER; ++i) {
      ev::Event row;
      row.event_id = "bare-" + std::to_string(++bare_n);
      row.timestamp = static_cast<std::int64_t>(NOW);
      row.data = data;
      row.sent_to_server = ev::SentState::Unsent;
      ev::add(bare, row);
      bare.commit();
    }
    const auto t2 = Clock::now();
    in_path += t1 - t0;
    in_anchor += t2 - t1;
    events += WORKERS * EVENTS_PER_WORKER;
  }
  const auto res = report_ratio(state, in_path, in_anchor, events, 1.5);
  const std::size_t stored = row_count();
  if (stored != 1 + static_cast<std::size_t>(events) * 2) {
    state.SkipWithError("a record was not stored");
    return;
  }
  state.counters["events_per_s"] = res.path_ns > 0 ? 1e9 / res.path_ns : 0;
  state.counters["drain_rows_per_s"] = 50.0 / 30.0;
}
BENCHMARK(BM_OnEventFromFourWorkersAgainstBareInsert)->Unit(benchmark::kMillisecond);

}  // namespace
