// The badge firmware push service against its yardsticks, same run:
// is_push_active uncontended vs a bare mutex-guarded integer read, and its
// p99 while 8 threads open and close push guards; _publish with two
// listeners and a recording client vs one dumps_compact of the record, and a
// throttled (dropped) progress record vs the same; _default_download of
// 100 MB from a loopback HTTPS server vs curl -o /dev/null of the same URL.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "badge/firmware/badge_fw_push_service.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/pytext.h"
#include "platform/registry_fake.h"
#include "platform/tls_context.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badge::badge_fw_push_service {
namespace {
using namespace std::chrono_literals;

void BM_IsPushActive(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(is_push_active());
}
BENCHMARK(BM_IsPushActive);

void BM_BareMutexIntRead(benchmark::State& state) {
  std::mutex mu;
  int count = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(count > 0);
  }
}
BENCHMARK(BM_BareMutexIntRead);

// Reads timed one by one while 8 threads open and close guards; p99 reported.
void BM_IsPushActiveUnder8Togglers(benchmark::State& state) {
  core::logging::ScopedCapture quiet("");
  std::atomic<bool> stop{false};
  std::vector<std::thread> togglers;
  for (int i = 0; i < 8; ++i) {
    togglers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) _push_in_flight guard;
    });
  }
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(is_push_active());
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  for (auto& t : togglers) t.join();
  std::sort(ns.begin(), ns.end());
  state.counters["p99_ns"] = ns.empty() ? 0 : ns[ns.size() * 99 / 100];
}
BENCHMARK(BM_IsPushActiveUnder8Togglers);

class Recorder final : public EventPublisher {
 public:
  bool publish_event(const Json& record) override {
    last = record;
    return true;
  }
  Json last;
};

Json progress_record() {
  return Json{{"command_id", "bench-0001"}, {"badge_serial", "BADGE-0042"}, {"phase", "push"},
              {"bytes_sent", 262144},       {"bytes_total", 524288},        {"percent", 50.0},
              {"speed_kbps", 41.2},         {"eta_sec", 12}};
}

// The service's own info line per record is part of the cost, as in production.
void BM_PublishTwoListeners(benchmark::State& state) {
  auto recorder = std::make_shared<Recorder>();
  BadgeFwPushService svc(nullptr, [recorder] { return std::static_pointer_cast<EventPublisher>(recorder); });
  std::size_t seen = 0;
  svc.add_listener([&](const std::string&, const std::shared_ptr<const Json>&) { ++seen; });
  svc.add_listener([&](const std::string&, const std::shared_ptr<const Json>&) { ++seen; });
  const Json record = progress_record();
  for (auto _ : state) svc._publish("badge_fw_push_progress", record);
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_PublishTwoListeners);

void BM_DumpsCompactOfTheRecord(benchmark::State& state) {
  const Json record = Json{{"event_type", "badge_fw_push_progress"}, {"event", progress_record()}, {"timestamp", 1766000000}};
  for (auto _ : state) benchmark::DoNotOptimize(core::pytext::dumps_compact(record));
}
BENCHMARK(BM_DumpsCompactOfTheRecord);

// A progress record inside the throttle window (same phase, small step): dropped.
void BM_DroppedProgressRecord(benchmark::State& state) {
  core::logging::ScopedCapture quiet("");
  testing::ScopedEnv hosts(std::string(BADGE_FW_HOSTS_ENV), std::string("fw.talvenor.invalid"));
  platform::TempRegistry hive(true);
  core::FakeClock clock;
  ServiceOptions o;
  o.clock = &clock;
  auto recorder = std::make_shared<Recorder>();
  BadgeFwPushService svc(nullptr, [recorder] { return std::static_pointer_cast<EventPublisher>(recorder); }, o);
  const auto session = svc._build_session_from_payload(
      Json{{"command_id", "bench"}, {"badge_serial", "B"}, {"fw_url", "https://fw.talvenor.invalid/a.zip"}});
  auto publish = svc._make_progress_publisher(session, 524288);
  ProgressFields f;
  f.phase = "push";
  f.bytes_sent = 1000;
  f.percent = 10.0;
  publish(f);  // the first record goes out; the rest fall inside the window
  f.percent = 10.01;
  for (auto _ : state) publish(f);
}
BENCHMARK(BM_DroppedProgressRecord);

// 100 MB served by the test PKI's TLS server as the firmware host other.test.
struct Download {
  Download() {
    const auto& pki = testing::TestPki::shared();
    srv = std::make_unique<testing::BeastHttpServer>(
        testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    body = std::string(100u << 20, 'f');
    srv->set_handler([this](const testing::HttpExchange&) -> testing::HttpReply { return {200, {}, body}; });
    tls = platform::tls::TlsContext::create_client();
    tls->load_verify_locations({.cafile = pki.ca_cert.string()});
  }
  std::string url() const { return "https://other.test:" + std::to_string(srv->port()) + "/fw/big.zip"; }
  testing::ScopedEnv env{std::string(BADGE_FW_HOSTS_ENV), std::string("other.test")};
  platform::TempRegistry hive{true};
  std::unique_ptr<testing::BeastHttpServer> srv;
  std::string body;
  platform::tls::TlsContextPtr tls;
  testing::TempDir dir{"fwpush-bench"};
};

long max_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_DefaultDownload100MB(benchmark::State& state) {
  Download d;
  core::http::SessionOptions names;
  names.resolver = [](const std::string&, int) { return std::vector<std::string>{"127.0.0.1"}; };
  const long before = max_rss_kb();
  for (auto _ : state) {
    benchmark::DoNotOptimize(_default_download(d.url(), (d.dir.path() / "big.zip").string(),
                                               core::system_clock().monotonic() + 120s, core::system_clock(), names,
                                               d.tls));
  }
  state.counters["rss_growth_kb"] = static_cast<double>(max_rss_kb() - before);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.body.size()));
}
BENCHMARK(BM_DefaultDownload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlSameUrl(benchmark::State& state) {
  Download d;
  const std::string cmd = "curl -s -o /dev/null --cacert " + testing::shell_quote(testing::TestPki::shared().ca_cert.string()) +
                          " --resolve other.test:" + std::to_string(d.srv->port()) + ":127.0.0.1 " +
                          testing::shell_quote(d.url());
  for (auto _ : state) benchmark::DoNotOptimize(testing::shell_output(cmd));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.body.size()));
}
BENCHMARK(BM_CurlSameUrl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace talvenor::badge::badge_fw_push_service
