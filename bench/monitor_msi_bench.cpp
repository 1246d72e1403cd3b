// The installer version monitor's costs, each against its yardstick in the same run, with
// the channel on a Beast TLS server on loopback (the test PKI trusted for the process):
// - a check with nothing new (check_new_version over a 200-row database, every row older
//   than the running version) through the monitor's own transports, against one bare GET
//   of the same document through core's HTTP client session;
// - a check that reuses a verified 256 MiB download (the newer row's file fetched by the
//   first check, hashed again by each later one), against the sha256sum program on the
//   same file (both as bytes per second);
// - last_check_state while another thread keeps recording checks, against copying the
//   seven-key record with no other thread (and, to split the two, last_check_state with no
//   other thread).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock_fake.h"
#include "core/http_client.h"
#include "platform/registry_fake.h"
#include "platform/std_streams.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "update/monitor_msi.h"
#include "update/update_hosts.h"

namespace {

using namespace talvenor;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::size_t kInstallerBytes = 256u << 20;
constexpr int kRows = 200;

// The channel: "/Durer/STABLE/installer_database.json" and "/Durer/STABLE/big.msi".
struct Channel {
  testing::TempDir dir{"msi-bench"};
  std::string shm = "/dev/shm/talvenor-msi-bench-" + std::to_string(::getpid());
  testing::ScopedEnv program_data{"PROGRAMDATA", (dir.path() / "pd").string()};
  testing::ScopedEnv local{"LOCALAPPDATA", shm};
  testing::ScopedEnv hosts{std::string(update::UPDATE_HOSTS_ENV), "localhost"};
  testing::ScopedEnv proxy1{"https_proxy", std::nullopt};
  testing::ScopedEnv proxy2{"HTTPS_PROXY", std::nullopt};
  testing::ScopedEnv proxy3{"all_proxy", std::nullopt};
  testing::ScopedEnv proxy4{"ALL_PROXY", std::nullopt};
  platform::TempRegistry hive{true};
  platform::tls::HttpsContextFactory saved = platform::tls::default_https_context_factory();
  std::shared_ptr<const std::string> installer;
  std::string installer_sha;
  std::unique_ptr<testing::BeastHttpServer> server;
  std::atomic<std::string*> database{nullptr};
  std::string old_rows;
  std::string with_newer;

  Channel() {
    platform::set_std_stream(platform::StdStreamName::Stdout, nullptr);
    const testing::TestPki& pki = testing::TestPki::shared();
    platform::tls::set_default_https_context_factory([ca = pki.ca_cert](const platform::tls::HttpsContextRequest&) {
      auto ctx = platform::tls::TlsContext::create_client();
      ctx->load_verify_locations({.cafile = ca.string()});
      return ctx;
    });
    std::string bytes(kInstallerBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 64) bytes[i] = static_cast<char>(i / 64);
    const fs::path file = dir.write("big.msi", bytes);
    installer_sha = testing::shell_output("sha256sum " + testing::shell_quote(file.string())).substr(0, 64);
    installer = std::make_shared<const std::string>(std::move(bytes));
    fs::remove(file);

    Json rows = Json::array();
    for (int i = 0; i < kRows; ++i) {
      rows.push_back(Json{{"version", "0.9." + std::to_string(i)},
                          {"arch", i % 2 ? "x86" : "x64"},
                          {"filepath", "TalvenorDurer-0.9." + std::to_string(i) + ".msi"},
                          {"sha256_digest", std::string(64, 'a' + static_cast<char>(i % 6))},
                          {"digital_signature", std::string(96, 'Q')}});
    }
    old_rows = rows.dump();
    rows.push_back(Json{{"version", "99.0.0"},
                        {"arch", "x64"},
                        {"filepath", "big.msi"},
                        {"sha256_digest", installer_sha},
                        {"digital_signature", std::string(96, 'Q')}});
    with_newer = rows.dump();
    database = &old_rows;

    server = std::make_unique<testing::BeastHttpServer>(
        testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    server->set_handler([this](const testing::HttpExchange& x) {
      if (x.target == "/Durer/STABLE/installer_database.json") {
        return testing::HttpReply{200, {{"Content-Type", "application/json"}}, *database.load()};
      }
      if (x.target == "/Durer/STABLE/big.msi") return testing::HttpReply{200, {}, *installer};
      return testing::HttpReply{404, {}, ""};
    });
  }
  ~Channel() {
    server.reset();
    platform::tls::set_default_https_context_factory(saved);
    std::error_code ec;
    fs::remove_all(shm, ec);
  }
  std::string channel_url() const { return "https://localhost:" + std::to_string(server->port()) + "/Durer/STABLE/"; }
  std::string database_url() const { return channel_url() + "installer_database.json"; }
};

Channel& channel() {
  static Channel* c = new Channel();  // lives to the end: the monitor's sessions may outlast a benchmark
  return *c;
}

update::MsiVersionMonitorOptions options(const Channel& c) {
  update::MsiVersionMonitorOptions o;
  o.machine = "x86_64";
  const std::string url = c.channel_url();
  o.sources.effective_policy = [] { return std::optional<Json>(Json{{"mode", "latest"}}); };
  o.sources.document_states = [](std::string_view) { return Json(nullptr); };
  o.sources.damage = [](std::string_view) { return std::optional<std::string>(); };
  o.sources.strays = [](std::string_view) { return std::optional<std::string>(); };
  o.sources.machine_settings = [url] { return std::optional<Json>(Json{{"durer", {{"update_channel_url", url}}}}); };
  return o;
}

// ---- nothing new ---------------------------------------------------------------

void BM_CheckNothingNew200Rows(benchmark::State& state) {
  Channel& c = channel();
  c.database = &c.old_rows;
  update::MsiVersionMonitor m(options(c));
  std::size_t up_to_date = 0;
  for (auto _ : state) {
    const update::CheckResult r = m.check_new_version();
    up_to_date += !r.first && m.last_check_state()["outcome"] == "up_to_date" ? 1 : 0;
  }
  state.counters["up_to_date"] = static_cast<double>(up_to_date);
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_CheckNothingNew200Rows)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareGetOfTheDatabase(benchmark::State& state) {
  Channel& c = channel();
  c.database = &c.old_rows;
  core::http::Session session(settings::transport_guard());
  core::http::RequestOptions ro;
  ro.headers = core::http::Headers{{"Cache-Control", "no-cache"}};
  ro.timeout = core::http::Seconds(30);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = session.get(c.database_url(), ro).content.size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareGetOfTheDatabase)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- a verified download reused --------------------------------------------------

void BM_CheckReusingVerified256MiB(benchmark::State& state) {
  Channel& c = channel();
  c.database = &c.with_newer;
  update::MsiVersionMonitor m(options(c));
  const update::CheckResult first = m.check_new_version();  // downloads once
  if (!first.first || !first.second) {
    state.SkipWithError("the first check did not download the installer");
    c.database = &c.old_rows;
    return;
  }
  const std::size_t gets_before = c.server->requests().size();
  std::size_t reused = 0;
  for (auto _ : state) {
    const update::CheckResult r = m.check_new_version();
    reused += r.first && r.second == first.second ? 1 : 0;
  }
  state.counters["reused"] = static_cast<double>(reused);
  state.counters["requests_per_check"] =
      static_cast<double>(c.server->requests().size() - gets_before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kInstallerBytes));
  std::error_code ec;
  fs::remove_all(fs::path(*first.second).parent_path(), ec);
  c.database = &c.old_rows;
}
BENCHMARK(BM_CheckReusingVerified256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sumOf256MiB(benchmark::State& state) {
  Channel& c = channel();
  const fs::path file = fs::path(c.shm) / "sum" / "big.msi";
  fs::create_directories(file.parent_path());
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f) {
      std::fwrite(c.installer->data(), 1, c.installer->size(), f);
      std::fclose(f);
    }
  }
  const std::string cmd = "sha256sum " + testing::shell_quote(file.string());
  bool same = true;
  for (auto _ : state) same = same && testing::shell_output(cmd).substr(0, 64) == c.installer_sha;
  state.counters["same_digest"] = same ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kInstallerBytes));
  std::error_code ec;
  fs::remove_all(file.parent_path(), ec);
}
BENCHMARK(BM_Sha256sumOf256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- the last-check record ---------------------------------------------------------

update::CheckRecord busy_record(int i) {
  return update::CheckRecord{.url = "https://localhost/Durer/STABLE/",
                             .outcome = i % 2 ? "up_to_date" : "database_unavailable",
                             .error = std::nullopt,
                             .available = std::nullopt,
                             .versions = std::vector<std::string>{"0.9.1", "0.9.2", "0.9.3"},
                             .transport = "http_client"};
}

void BM_LastCheckStateWhileRecording(benchmark::State& state) {
  Channel& c = channel();
  core::FakeClock clock;
  clock.set_time(1'780'000'000);
  update::MsiVersionMonitorOptions o = options(c);
  o.clock = &clock;
  update::MsiVersionMonitor m(std::move(o));
  m._record_check(busy_record(0));
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> records{0};
  std::thread writer([&] {
    for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
      m._record_check(busy_record(i));
      records.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::size_t keys = 0;
  for (auto _ : state) {
    const Json s = m.last_check_state();
    keys = s.size();
    benchmark::DoNotOptimize(s);
  }
  done = true;
  writer.join();
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["records_meanwhile"] = static_cast<double>(records.load());
}
BENCHMARK(BM_LastCheckStateWhileRecording)->Unit(benchmark::kNanosecond)->UseRealTime();

void BM_LastCheckStateIdle(benchmark::State& state) {
  Channel& c = channel();
  core::FakeClock clock;
  clock.set_time(1'780'000'000);
  update::MsiVersionMonitorOptions o = options(c);
  o.clock = &clock;
  update::MsiVersionMonitor m(std::move(o));
  m._record_check(busy_record(0));
  for (auto _ : state) benchmark::DoNotOptimize(m.last_check_state());
}
BENCHMARK(BM_LastCheckStateIdle)->Unit(benchmark::kNanosecond);

void BM_CopySevenKeyRecord(benchmark::State& state) {
  Channel& c = channel();
  core::FakeClock clock;
  clock.set_time(1'780'000'000);
  update::MsiVersionMonitorOptions o = options(c);
  o.clock = &clock;
  update::MsiVersionMonitor m(std::move(o));
  m._record_check(busy_record(0));
  Json record = m.last_check_state();
  for (const char* added : {"age_s", "current_version", "check_interval_s", "install_attempts"}) record.erase(added);
  std::size_t keys = 0;
  for (auto _ : state) {
    const Json copy = record;
    keys = copy.size();
    benchmark::DoNotOptimize(copy);
  }
  state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_CopySevenKeyRecord)->Unit(benchmark::kNanosecond);

}  // namespace
