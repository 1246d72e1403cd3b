// Sign-in monitor: record parsing (against python3's ElementTree on the same
// records), the WebAuthn handler on transport records, the FIDO gate's
// latency during a record flood, the lock hold of one housekeeping pass with
// every store full, and the monitor at rest with four silent subscriptions.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "logon/sessions/monitor_webauthn.h"
#include "platform/event_log.h"
#include "platform/event_log_fake.h"
#include "tests/fixtures/journal_remote.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace mw = talvenor::logon::monitor_webauthn;
using talvenor::platform::event_log::Action;

namespace {

constexpr const char* kNs = "http://schemas.microsoft.com/win/2004/08/events/event";

// A rendered record of about `bytes` bytes, shaped like a WebAuthn transport record.
std::string record(std::int64_t eid, std::size_t bytes, const std::string& tx) {
  std::string x = std::string("<Event xmlns='") + kNs +
                  "'><System><Provider Name='Microsoft-Windows-WebAuthN' Guid='{0}'/><EventID>" +
                  std::to_string(eid) +
                  "</EventID><Version>0</Version><Level>4</Level><Task>0</Task><Opcode>0</Opcode>"
                  "<Keywords>0x8000000000000000</Keywords><TimeCreated SystemTime='2026-01-01T00:00:00.1234567Z'/>"
                  "<EventRecordID>12345</EventRecordID><Correlation/><Execution ProcessID='1' ThreadID='2'/>"
                  "<Channel>Microsoft-Windows-WebAuthN/Operational</Channel><Computer>PC-01</Computer>"
                  "<Security UserID='S-1-5-21-1111111111-2222222222-3333333333-1001'/></System><EventData>"
                  "<Data Name='TransactionId'>" +
                  tx + "</Data><Data Name='RequestCommand'>2</Data><Data Name='ResponseCommand'>144</Data>";
  std::string hex;
  while (x.size() + hex.size() + 120 < bytes) hex += "a1b2c3d4e5f60718";
  x += "<Data Name='Request'>" + hex.substr(0, hex.size() / 2) + "</Data><Data Name='Response'>00" +
       hex.substr(0, hex.size() / 2) + "</Data><Data Name='Error'>0</Data></EventData></Event>";
  return x;
}

const std::vector<std::string>& records() {
  static const std::vector<std::string> r = {
      record(2225, 1024, "{0f8fad5b-d9cb-469f-a165-70867728950e}"),
      record(2225, 2048, "{1f8fad5b-d9cb-469f-a165-70867728950e}"),
      record(2272, 3072, "{2f8fad5b-d9cb-469f-a165-70867728950e}"),
  };
  return r;
}

void quiet_logs() { talvenor::core::logging::get_logger("").set_level(talvenor::core::logging::CRITICAL); }

void BM_ParseEvtXml(benchmark::State& state) {
  const auto& recs = records();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& r = recs[i++ % recs.size()];
    benchmark::DoNotOptimize(mw::_parse_evt_xml(r));
    bytes += r.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseEvtXml);

// python3's ElementTree doing the same parse on the same records: the time of
// one record, measured by python's own timer.
void BM_ParseEvtXml_Python3ElementTree(benchmark::State& state) {
  if (!talvenor::testing::python3_available()) {
    state.SkipWithError("python3 missing");
    return;
  }
  talvenor::testing::TempDir dir("mw-bench");
  std::string args;
  for (std::size_t i = 0; i < records().size(); ++i) {
    args += " " + talvenor::testing::shell_quote(dir.write("r" + std::to_string(i) + ".xml", records()[i]).string());
  }
  // The oracle beside the test fixtures, found from this file's place.
  const std::string oracle =
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/fixtures/evt_xml_oracle.py").string();
  for (auto _ : state) {
    const std::string out =
        talvenor::testing::shell_output("/usr/bin/python3 " + talvenor::testing::shell_quote(oracle) + " time 6000" + args);
    state.SetIterationTime(std::stod(out));
  }
}
BENCHMARK(BM_ParseEvtXml_Python3ElementTree)->UseManualTime()->Iterations(3);

struct Rig {
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper{clock};
  std::atomic<std::size_t> emitted{0};
  mw::WebAuthNMonitor monitor{[this](const mw::Json&, const mw::Json&) { ++emitted; },
                              mw::Collaborators{&clock, &sleeper,
                                                std::make_shared<talvenor::platform::event_log::FakeEventLog>(),
                                                [](const std::string&) { return mw::Json{{"initiator", "windows"}}; }}};
};

void BM_OnWebAuthnEvent_Transport(benchmark::State& state) {
  quiet_logs();
  Rig rig;
  const auto& recs = records();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rig.monitor._on_webauthn_event(Action::Deliver, recs[i++ % recs.size()]));
  state.SetItemsProcessed(state.iterations());
  state.counters["usb_hid_ceiling_per_s"] = 1000;
}
BENCHMARK(BM_OnWebAuthnEvent_Transport);

// is_fido_in_progress while another thread floods the WebAuthn handler.
void BM_IsFidoInProgress_DuringFlood(benchmark::State& state) {
  quiet_logs();
  Rig rig;
  rig.monitor._on_webauthn_event(Action::Deliver,
                                 record(1003, 600, "{9f8fad5b-d9cb-469f-a165-70867728950e}"));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const auto& recs = records();
    std::size_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) rig.monitor._on_webauthn_event(Action::Deliver, recs[i++ % recs.size()]);
  });
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rig.monitor.is_fido_in_progress());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  flood.join();
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_IsFidoInProgress_DuringFlood);

// One housekeeping pass (prune, then flush with nothing due) with every store full.
void BM_PruneAndFlush_StoresFull(benchmark::State& state) {
  quiet_logs();
  Rig rig;
  auto& m = rig.monitor;
  for (int i = 0; i < 600; ++i) {
    const std::string tx = "{" + std::to_string(100000 + i) + "-d9cb-469f-a165-70867728950e}";
    m._on_webauthn_event(Action::Deliver, record(i % 2 ? 1003 : 2104, 400, tx));
    m._on_webauthn_event(Action::Deliver, record(2225, 400, tx));
    m._on_webauthn_event(Action::Deliver, record(1005, 400, tx));
    m._handle_entra_parsed("aad", mw::Json{{"EventID", 1000 + i}, {"ErrorCode", std::to_string(i)}});
  }
  for (auto _ : state) {
    m._prune_buffer();
    m._flush_pending_verdicts();
  }
  state.counters["pending_verdicts"] = static_cast<double>(m.pending_verdict_count());
  state.counters["buffer"] = static_cast<double>(m.buffer_size());
}
BENCHMARK(BM_PruneAndFlush_StoresFull);

// A running monitor with four silent journal subscriptions: CPU time over wall time.
void BM_AtRest_FourSilentSubscriptions(benchmark::State& state) {
  quiet_logs();
  if (!talvenor::testing::journal_remote_available()) {
    state.SkipWithError("systemd-journal-remote missing");
    return;
  }
  talvenor::testing::TempDir dir("mw-rest");
  talvenor::testing::write_journal_records(dir.path(), {{"seed", 1, 4, "<seed/>", 0}});
  mw::Collaborators c;
  c.event_log = talvenor::platform::event_log::directory_event_log(dir.path());
  mw::WebAuthNMonitor monitor({}, c);
  std::thread runner([&] { monitor.run(); });
  while (monitor.subscription_count() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double cpu_pct = 0;
  for (auto _ : state) {
    rusage a{}, b{};
    ::getrusage(RUSAGE_SELF, &a);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::getrusage(RUSAGE_SELF, &b);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    const double cpu = (secs(b.ru_utime) + secs(b.ru_stime)) - (secs(a.ru_utime) + secs(a.ru_stime));
    cpu_pct = 100.0 * cpu / wall;
  }
  state.counters["cpu_percent_of_a_core"] = cpu_pct;
  monitor.stop();
  runner.join();
}
BENCHMARK(BM_AtRest_FourSilentSubscriptions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
