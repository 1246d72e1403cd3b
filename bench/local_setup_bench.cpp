// The settings window's back end, each against its yardstick in the same run:
// the topology against one deep copy of its inputs, the reader report against
// the bare smart-card calls it makes, the system report against its probes
// called one by one, a job's log line against the INFO line it writes, and a
// job's start against starting one thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/logging.h"
#include "local/legacy_cp.h"
#include "local/local_jobs.h"
#include "local/local_probes_machine.h"
#include "local/local_probes_signin.h"
#include "local/local_setup_topology.h"
#include "local/local_system.h"
#include "platform/smartcard_fake.h"

namespace {

using namespace talvenor;
using namespace talvenor::local;
using namespace talvenor::local::local_setup;
using namespace talvenor::local::local_jobs;
namespace sc = platform::smartcard;

struct TopologyInput {
  TopologyInput() {
    for (int i = 0; i < 8; ++i) {
      bridges.push_back({{"device_id", "BR" + std::to_string(i)},
                         {"connection_id", "c"},
                         {"fw_version", "1.2"},
                         {"hw_version", "B"},
                         {"hw_version_integer", 2},
                         {"bl_version", "0.9"},
                         {"settings", nullptr},
                         {"last_seen", i}});
    }
    args.served_id = "br3";
    args.present_serials = Record::array({"BR3"});
    args.adverts = Record::array();
    char mac[24];
    for (int i = 0; i < 200; ++i) {
      std::snprintf(mac, sizeof mac, "00:00:00:00:%02X:%02X", i / 256, i % 256);
      args.adverts.push_back(Record::array({mac, "A", "2.0", -(i % 90), "XQ@1", 1700000000.5}));
    }
    args.connected = {{"00:00:00:00:00:05", "primary"}, {"00:00:00:00:00:07", "secondary"}};
    args.readers = Record::array();
    for (int i = 0; i < 10; ++i)
      args.readers.push_back({{"name", "R" + std::to_string(i)}, {"bridge", "BR" + std::to_string(i)}});
  }
  Record bridges = Record::array();
  TopologyArgs args;
};

const TopologyInput& topology_input() {
  static const TopologyInput input;
  return input;
}

void BM_BuildTopology(benchmark::State& state) {
  const auto& in = topology_input();
  for (auto _ : state) benchmark::DoNotOptimize(build_topology(in.bridges, in.args));
}
BENCHMARK(BM_BuildTopology);

void BM_DeepCopyOfTheTopologyInputs(benchmark::State& state) {
  const auto& in = topology_input();
  for (auto _ : state) {
    Record bridges = in.bridges;
    TopologyArgs args = in.args;
    benchmark::DoNotOptimize(bridges);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_DeepCopyOfTheTopologyInputs);

sc::FakeSmartCard& two_readers() {
  static sc::FakeSmartCard* api = [] {
    auto* a = new sc::FakeSmartCard();
    a->add_reader("Talvenor Test Reader 00 00", "BR1");
    a->add_reader("Talvenor Test Reader 00 01", "BR1");
    a->insert_card("Talvenor Test Reader 00 00");
    return a;
  }();
  return *api;
}

void BM_ReadersDetail(benchmark::State& state) {
  auto& api = two_readers();
  for (auto _ : state) benchmark::DoNotOptimize(talvenor_readers_detail(api));
}
BENCHMARK(BM_ReadersDetail);

// Establish, list, one zero-time status query of both readers, release.
void BM_BareSmartCardCalls(benchmark::State& state) {
  auto& api = two_readers();
  for (auto _ : state) {
    sc::Context ctx = 0;
    api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
    std::vector<std::string> names;
    api.list_readers(ctx, names);
    std::vector<sc::ReaderState> states(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) states[i].reader = names[i];
    api.get_status_change(ctx, 0, states);
    for (const auto& name : names) benchmark::DoNotOptimize(api.reader_parent_serial(ctx, name));
    api.release_context(ctx);
    benchmark::DoNotOptimize(states);
  }
}
BENCHMARK(BM_BareSmartCardCalls);

// The system report over this machine's hive, device tree and smart-card
// service, and the same probes called one by one.
void BM_SystemInfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(system_info());
}
BENCHMARK(BM_SystemInfo)->Unit(benchmark::kMicrosecond);

template <class F>
void guarded(F&& f) {
  try {
    benchmark::DoNotOptimize(f());
  } catch (const std::exception&) {
  }
}

void BM_SystemInfoProbesAlone(benchmark::State& state) {
  for (auto _ : state) {
    guarded([] { return legacy_cp::detect(); });
    guarded([] { return service_state("SCardSvr"); });
    guarded([] { return service_state("CertPropSvc"); });
    Record domain;
    guarded([&] { return domain = domain_membership(); });
    guarded([] { return talvenor_readers_detail(); });
    guarded([&] { return entra_join(domain); });
    guarded([] { return windows_version(); });
    guarded([] { return security_key_signin(); });
    guarded([] { return fido_interfaces(); });
    guarded([] { return cloud_sync_status(); });
  }
}
BENCHMARK(BM_SystemInfoProbesAlone)->Unit(benchmark::kMicrosecond);

const std::string kLine = "step 3 of 7: writing the bridge settings";

// Both sides write a real INFO line: the jobs' logger on at INFO, its records
// formatted and dropped, so neither measures a call that is switched off.
class FormattedAndDropped final : public core::logging::Handler {
 protected:
  void emit(const core::logging::Record& record) override { benchmark::DoNotOptimize(format(record)); }
};

class InfoLinesOn {
 public:
  InfoLinesOn()
      : logger_(core::logging::get_logger(local_jobs::LOGGER_NAME)),
        level_(logger_.level()),
        propagate_(logger_.propagate()),
        handler_(std::make_shared<FormattedAndDropped>()) {
    logger_.set_level(core::logging::INFO);
    logger_.set_propagate(false);
    logger_.add_handler(handler_);
  }
  ~InfoLinesOn() {
    logger_.remove_handler(handler_);
    logger_.set_propagate(propagate_);
    logger_.set_level(level_);
  }
  InfoLinesOn(const InfoLinesOn&) = delete;
  InfoLinesOn& operator=(const InfoLinesOn&) = delete;

 private:
  core::logging::Logger& logger_;
  const int level_;
  const bool propagate_;
  const std::shared_ptr<FormattedAndDropped> handler_;
};

void BM_JobLogLine(benchmark::State& state) {
  const InfoLinesOn on;
  Job job("bench", "Bench", "bench", nullptr);
  for (auto _ : state) job._log(kLine);
}
BENCHMARK(BM_JobLogLine);

void BM_InfoLine(benchmark::State& state) {
  const InfoLinesOn on;
  auto& logger = core::logging::get_logger(local_jobs::LOGGER_NAME);
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) logger.info("job %s (%s): %s", id, "bench", kLine);
}
BENCHMARK(BM_InfoLine);

void BM_JobStartToSnapshot(benchmark::State& state) {
  JobRunner runner;
  for (auto _ : state) {
    const Json started = runner.start("bench", "Bench", [](JobContext&) { return Json(); });
    benchmark::DoNotOptimize(started);
    state.PauseTiming();
    while (runner.busy()) std::this_thread::yield();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JobStartToSnapshot)->Unit(benchmark::kMicrosecond);

void BM_StartOneThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {});
    state.PauseTiming();
    t.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartOneThread)->Unit(benchmark::kMicrosecond);

}  // namespace
