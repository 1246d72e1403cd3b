// The update-policy model against its yardsticks, same run: one card
// repaint (summary, refused note, form, notes, preview) vs one
// update_decision of the same state and section (and one address judgement,
// which reads the allow-lists from the hive); warnings_for a machine
// save over a damaged local layer vs one predicted_effective; locate_pins
// with a 1 ms lister vs the sum of its calls (the "ratio" counter); and
// fetch_update_lists with a 5 ms lister vs the sum of its calls (bound 1.05x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "core/logging_fake.h"
#include "platform/registry_fake.h"
#include "ui/settings_ui_document.h"
#include "ui/settings_ui_pins.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_releases.h"
#include "ui/settings_ui_update_card.h"
#include "update/release_catalog.h"
#include "update/update_hosts.h"

namespace talvenor::ui::settings_ui {
namespace {

const std::string kSection = "durer_update_policy";

// Every layer states both update policies; the local layer is damaged for both.
Json full_state() {
  const Json durer = {{"mode", "latest"}, {"channel_url", "https://mirror.example/Durer/BETA/"}};
  const Json fw = {{"mode", "pinned"}, {"target_version", "1.4.90"}, {"channel_url", update::channel_url("bridge", "ALPHA")}};
  const Json layer = {{"durer_update_policy", durer}, {"fw_policy", fw},
                      {"credential_provider", {{"credprov_max_tiles", 4}}}};
  Json state = {{"qdm", layer},
                {"effective", layer},
                {"registry",
                 {{"local",
                   {{"overlay", layer},
                    {"damage", {{"durer_update_policy", "is not an object of sections, so all of it is ignored"},
                                {"fw_policy", "is not an object of sections, so all of it is ignored"}}}}},
                  {"policy", {{"overlay", {{"fw_policy", {{"channel_url", fw["channel_url"]}}}}}}}}},
                {"overrides", {{"overrides", {{"durer_update_policy", {{"mode", "latest"}}}}}}},
                {"durer", {{"version", "1.0.5"}}},
                {"topology", {{"bridges", {{{"fw_version", "1.4.90"}, {"served", true}}}}}}};
  state["registry"]["local"]["overlay"].erase("durer_update_policy");
  state["registry"]["local"]["overlay"].erase("fw_policy");
  return state;
}

struct Quiet {
  platform::TempRegistry hive{true};
  core::logging::ScopedCapture capture{""};
};

// `named`: the agent's address is its release server's BETA folder, which
// this PC accepts; otherwise an address on a host it refuses.
void BM_CardRepaint(benchmark::State& state) {
  Quiet quiet;
  Json s = full_state();
  if (state.range(0) == 1) s["effective"][kSection]["channel_url"] = update::channel_url("durer", "BETA");
  for (auto _ : state) {
    {
      const update::HostListsReadOnce once;  // as make_card opens one
      benchmark::DoNotOptimize(update_card_summary(s, kSection));
      benchmark::DoNotOptimize(update_refused_channel_note(s, kSection));
    }
    const update::HostListsReadOnce once;  // as paint_card opens one
    const Json form = update_form(s, kSection, "1.0.5");
    benchmark::DoNotOptimize(update_form_notes(kSection, form));
    benchmark::DoNotOptimize(update_preview(s, kSection, update_policy_from_form(kSection, form)));
  }
}
BENCHMARK(BM_CardRepaint)->ArgName("named")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One judgement of an address: the allow-lists read afresh from the hive.
void BM_UpdateChannelProblem(benchmark::State& state) {
  Quiet quiet;
  const std::string url =
      state.range(0) == 1 ? update::channel_url("durer", "BETA") : std::string("https://mirror.example/Durer/BETA/");
  for (auto _ : state) benchmark::DoNotOptimize(update_channel_problem(kSection, url));
}
BENCHMARK(BM_UpdateChannelProblem)->ArgName("named")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_UpdateDecision(benchmark::State& state) {
  Quiet quiet;
  const Json s = full_state();
  for (auto _ : state) benchmark::DoNotOptimize(update_decision(s, kSection));
}
BENCHMARK(BM_UpdateDecision)->Unit(benchmark::kMicrosecond);

// Only the console states the update policies, so the damaged local layer
// holds both now and a save would end both holds.
Json damaged_state() {
  Json s = full_state();
  s["registry"]["policy"]["overlay"] = Json::object();
  s["overrides"]["overrides"] = Json::object();
  return s;
}

void BM_WarningsForMachineSaveOverDamage(benchmark::State& state) {
  Quiet quiet;
  const Json s = damaged_state();
  const Json document = s["registry"]["local"]["overlay"];
  if (warnings_for(document, s, "machine").size() < 2) state.SkipWithError("expected both hold-end warnings");
  for (auto _ : state) benchmark::DoNotOptimize(warnings_for(document, s, "machine"));
}
BENCHMARK(BM_WarningsForMachineSaveOverDamage)->Unit(benchmark::kMicrosecond);

void BM_PredictedEffective(benchmark::State& state) {
  Quiet quiet;
  const Json s = damaged_state();
  const Json document = s["registry"]["local"]["overlay"];
  for (auto _ : state) benchmark::DoNotOptimize(predicted_effective(s, document));
}
BENCHMARK(BM_PredictedEffective)->Unit(benchmark::kMicrosecond);

// Nothing listed anywhere: three calls for the agent, three for the firmware.
void BM_LocatePins1msLister(benchmark::State& state) {
  const Json s = full_state();
  using Clock = std::chrono::steady_clock;
  Clock::duration in_calls{};
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(locate_pins(s, [&](std::string_view, std::string_view, const Json&) {
      const auto t = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Json reply = {{"releases", Json::array({{{"version", "0.0.1"}}})}};
      in_calls += Clock::now() - t;
      return reply;
    }));
    total += Clock::now() - start;
  }
  state.counters["ratio"] = std::chrono::duration<double>(total).count() / std::chrono::duration<double>(in_calls).count();
}
BENCHMARK(BM_LocatePins1msLister)->Unit(benchmark::kMillisecond);

// Every standard channel lists 30 bridge builds, none newer than the one
// installed, so the fetch also asks DEV: every call the function can make.
void BM_FetchUpdateLists5msLister(benchmark::State& state) {
  Json releases = Json::array();
  for (int i = 0; i < 30; ++i) {
    releases.push_back({{"version", "3.1." + std::to_string(i)}, {"hw", Json::array({2, 3})}, {"notes", "build " + std::to_string(i)}});
  }
  const Json reply = {{"releases", releases}};
  using Clock = std::chrono::steady_clock;
  Clock::duration in_calls{};
  Clock::duration total{};
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    FetchResult got = fetch_update_lists("bridge", Json(2), [&](std::string_view, std::string_view, const Json&) {
      const auto t = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Json r = reply;
      ++calls;
      in_calls += Clock::now() - t;
      return r;
    }, std::string("3.1.40"));
    benchmark::DoNotOptimize(got);
    total += Clock::now() - start;
  }
  state.counters["ratio"] = std::chrono::duration<double>(total).count() / std::chrono::duration<double>(in_calls).count();
  state.counters["calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FetchUpdateLists5msLister)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenor::ui::settings_ui
