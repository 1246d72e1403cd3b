// The enrollment window model's address and agent paths, each against its
// yardstick in the same loop (same_run_ratio.h gives the ratio counter):
// - normalize_qdm_url over 10,000 typed addresses against core's urlsplit of
//   the same addresses (bound 2x);
// - _ask_durer with the status ask against the scripted agent on a private
//   pipe folder, against the bare client's enrollment_status on a link made
//   the same way (bound 1.5x);
// - probe_qdm of a loopback openssl s_server (its own process, a new TLS
//   connection per probe, the gated client trusting the test CA) against
//   curl -s -o /dev/null of the same address, its own process (bound 1.5x).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "bench/same_run_ratio.h"
#include "bench/scripted_agent_peer.h"
#include "core/clock_fake.h"
#include "core/http_client.h"
#include "platform/registry_fake.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/console_trust.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"
#include "ui/durer_asks.h"
#include "ui/qdm_address.h"

extern char** environ;

namespace {

namespace ui = talvenor::ui;
using talvenor::bench::same_run_ratio;

// What people type: bare hosts, full addresses with ports and paths, an
// "/api" ending, upper case and spaces around.
std::vector<std::string> typed_addresses() {
  std::vector<std::string> out;
  out.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    const std::string host = "qdm-" + std::to_string(i) + ".eu-west-" + std::to_string(i % 17) + ".corp.example.invalid";
    switch (i % 5) {
      case 0: out.push_back(host); break;
      case 1: out.push_back("https://" + host + "/"); break;
      case 2: out.push_back("  HTTPS://" + host + ":8443/tenant/API  "); break;
      case 3: out.push_back("https://" + host + "/api"); break;
      default: out.push_back("http://" + host + ":" + std::to_string(1024 + i) + "/console/api/"); break;
    }
  }
  return out;
}

void BM_NormalizeAgainstUrlsplit(benchmark::State& state) {
  const std::vector<std::string> typed = typed_addresses();
  // The yardstick splits what the normaliser splits: the address with its scheme.
  std::vector<std::string> full;
  full.reserve(typed.size());
  std::size_t refused = 0;
  for (const auto& t : typed) {
    try {
      full.push_back(ui::normalize_qdm_url(t));
    } catch (const ui::QdmAddressError&) {
      ++refused;
    }
  }
  if (refused != 0) {
    state.SkipWithError("the normaliser refused a typed address the bench means to be valid");
    return;
  }
  same_run_ratio(
      state, 2.0,
      [&] {
        for (const auto& t : typed) benchmark::DoNotOptimize(ui::normalize_qdm_url(t));
      },
      [&] {
        for (const auto& f : full) benchmark::DoNotOptimize(talvenor::core::http::urlsplit(f));
      });
  state.counters["addresses"] = static_cast<double>(typed.size());
}
BENCHMARK(BM_NormalizeAgainstUrlsplit)->Unit(benchmark::kMillisecond);

ui::LinkJson status_reply() {
  return ui::LinkJson{{"ok", true},
                      {"enrollment",
                       {{"state", "ready"},
                        {"code", "K7QW-2MXD"},
                        {"link", "https://qdm.example.invalid/enroll?c=K7QW-2MXD"},
                        {"expires_at", 1900000000.0}}}};
}

void BM_AskDurerAgainstBareCall(benchmark::State& state) {
  talvenor::bench::ScriptedAgent agent(
      ui::LinkJson{{"enrollment_status", ui::LinkJson::array({talvenor::bench::ScriptedAgent::step(status_reply())})}});
  if (!agent.ok()) {
    state.SkipWithError("the scripted agent did not start");
    return;
  }
  ui::AskOptions options;
  options.client_factory = [&](double) { return agent.link(); };
  options.query_service = [] { return std::optional<std::string>("active"); };
  const ui::DurerAsk ask = ui::ask_status();
  const auto [record, link_state] = ui::_ask_durer(ask, options);
  if (!record || link_state != "up") {
    state.SkipWithError("the agent's record did not come back");
    return;
  }
  same_run_ratio(
      state, 1.5, [&] { benchmark::DoNotOptimize(ui::_ask_durer(ask, options)); },
      [&] {
        auto link = agent.link();
        benchmark::DoNotOptimize(link->enrollment_status());
      });
}
BENCHMARK(BM_AskDurerAgainstBareCall)->Unit(benchmark::kMicrosecond);

// curl's exit status for one GET, its output thrown away.
int curl_get(const std::string& url, const std::string& ca) {
  const std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--cacert", ca, url};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ProbeAgainstCurl(benchmark::State& state) {
  const auto& pki = talvenor::testing::TestPki::shared();
  talvenor::testing::TempDir dir("bench-probe");
  std::filesystem::create_directories(dir.path() / "api" / "auth");
  std::ofstream(dir.path() / "api" / "auth" / "jwks", std::ios::binary)
      << "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"keys\":[]}";
  const int port = talvenor::testing::free_loopback_port();
  talvenor::testing::ChildProcess server(
      {"openssl", "s_server", "-HTTP", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       pki.server_cert.string(), "-key", pki.server_key.string()},
      dir.path(), dir.path() / "s_server.log");
  if (!talvenor::testing::wait_for_port(port)) {
    state.SkipWithError("s_server did not start");
    return;
  }
  talvenor::testing::LoopbackConsoleTrust trust;
  talvenor::platform::TempRegistry reg{true};
  talvenor::core::FakeClock clock;
  talvenor::settings::QdmGate gate{talvenor::settings::QdmGate::Options{
      .clock = &clock, .read = [] { return talvenor::settings::CloudSyncState{true, "bench switch"}; }}};
  talvenor::settings::set_gate_for_testing(&gate);
  struct Ungate {
    ~Ungate() { talvenor::settings::set_gate_for_testing(nullptr); }
  } ungate;
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/api";
  const ui::Probe first = ui::probe_qdm(base);
  if (!first.ok()) {
    state.SkipWithError(("the probe did not answer ok: " + first.kind + " " + first.message).c_str());
    return;
  }
  if (curl_get(base + "/auth/jwks", pki.ca_cert.string()) != 0) {
    state.SkipWithError("curl could not fetch the address");
    return;
  }
  same_run_ratio(
      state, 1.5, [&] { benchmark::DoNotOptimize(ui::probe_qdm(base)); },
      [&] { benchmark::DoNotOptimize(curl_get(base + "/auth/jwks", pki.ca_cert.string())); });
}
BENCHMARK(BM_ProbeAgainstCurl)->Unit(benchmark::kMillisecond);

}  // namespace
