// The enrollment window model's address and agent paths, each against its
// yardstick in the same loop (same_run_ratio.h gives the ratio counter):
// - normalize_qdm_url over 10,000 typed addresses against core's urlsplit of
//   the same addresses (bound 2x);
// - _ask_durer with the status ask against the scripted agent on a private
//   pipe folder, against the bare client's enrollment_status on a link made
//   the same way (bound 1.5x).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/same_run_ratio.h"
#include "bench/scripted_agent_peer.h"
#include "core/http_client.h"
#include "ui/durer_asks.h"
#include "ui/qdm_address.h"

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

}  // namespace
