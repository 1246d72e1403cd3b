// The settings window's readiness and install-card models, each beside its
// yardstick measured in the same run:
//   BM_ReadinessFullState      readiness over 8 bridges of 4 badges, 200 nearby
//   BM_CopyFullState           one deep copy of that state (goal: readiness <= 5x)
//   BM_TopologyRows            topology_rows of that topology with 100 pairings
//   BM_CopyTopology            one deep copy of the topology (goal <= 4x)
//   BM_SetupConfirmation       the confirmation of all three steps
//   BM_PresetAndPinPreview     preset_preview plus pin_preview alone (goal <= 1.5x)
//   BM_CardModel               bridge choices, recommendation and card status
//                              over four channels of 1,000 rows
//   BM_SortByVersionKey        one sort of the same versions by version_key (goal <= 3x)
//   BM_ErrorReason100K         update_error_reason of a 100 KB text
//   BM_Lower100K               one pytext::lower pass over it (goal <= 2x)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/pytext.h"
#include "ui/settings_ui_devices.h"
#include "ui/settings_ui_install_status.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_releases.h"
#include "ui/settings_ui_setup.h"
#include "update/release_catalog.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

namespace {

// The same pair of numbers gives the same address each time, which is how the pairings match
// badges in the topology. For example, mac(1, 2) is AA:BB:CC:01:02:09, the last byte being 1 * 7 +
// 2. The masks hold each part to two hex digits, so the 17 characters and the terminator fit the
// buffer.
std::string mac(int bridge, int badge) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "AA:BB:CC:%02X:%02X:%02X", bridge & 0xFF, badge & 0xFF, (bridge * 7 + badge) & 0xFF);
  return buf;
}

// Builds one state with the sections that readiness, the topology rows and the setup texts are run
// on. The benchmarks call it before their timed loops, so its cost stays out of the figures.
Json full_state() {
  Json bridges = Json::array();
  for (int b = 0; b < 8; ++b) {
    Json badges = Json::array();
    for (int i = 0; i < 4; ++i) {
      badges.push_back({{"mac", mac(b, i)}, {"name", "Badge " + std::to_string(i)}, {"slot", i == 0 ? "primary" : ""},
                        {"rssi", -50 - i}, {"container", "KB4M7QX2LP90"}, {"fw_version", "1.4.90"}});
    }
    bridges.push_back({{"device_id", "BR" + std::to_string(b)}, {"mode", "smartcard"}, {"served", b == 0},
                       {"fw_version", "1.4.90"}, {"bl_version", "1.0"}, {"hw_version", "B"},
                       {"readers", {{{"name", "Talvenor Reader " + std::to_string(b)}, {"card_present", true}}}},
                       {"badges", badges}});
  }
  // Bridge number 200 keeps these addresses apart from the badges above, whose bridge numbers stop
  // at 7. The signal runs from -90 to -61 and repeats every 30 entries.
  Json nearby = Json::array();
  for (int i = 0; i < 200; ++i) nearby.push_back({{"mac", mac(200, i)}, {"rssi", -90 + i % 30}, {"verdict", "below_rssi"}});
  Json jobs = Json::array();
  // Only the first job is a remove_legacy_cp; the other four are pair_badge. Each carries 60 log
  // lines, which add to what BM_CopyFullState has to copy.
  for (int j = 0; j < 5; ++j) {
    Json log = Json::array();
    for (int l = 0; l < 60; ++l) log.push_back("step " + std::to_string(l) + " of the job, with some words");
    jobs.push_back({{"kind", j == 0 ? "remove_legacy_cp" : "pair_badge"}, {"state", "succeeded"}, {"log", log},
                    {"result", {{"reboot_needed", false}}}});
  }
  Json state;
  state["effective"] = su::SMARTCARD_PRESET();
  state["registry"] = {{"local", {{"overlay", su::SMARTCARD_PRESET()}}}};
  state["durer"] = {{"version", "1.0.5"}};
  state["system"] = {{"legacy_cp", {{"present", true}, {"summary", "CP2 registered"}, {"cp3", {{"registered", true}}}}},
                     {"readers", {{{"name", "Talvenor Reader 0"}}}},
                     {"smartcard_service", {{"present", true}, {"state", "running"}, {"start", "automatic"}}},
                     {"domain", {{"joined", true}, {"name", "corp"}}},
                     {"cloud_sync", {{"enabled", true}, {"where", "machine"}, {"url", ""}}}};
  state["topology"] = {{"bridges", bridges}, {"nearby", nearby}};
  state["jobs"] = {{"recent", jobs}};
  return state;
}

// Because i % 8 also fixes i % 4, the 100 records fall on eight distinct addresses: i = 1, 9 and
// 17 all give AA:BB:CC:01:01:08. Each address therefore has 12 or 13 records, which differ only in
// paired_at.
Json pairings() {
  Json out = Json::array();
  for (int i = 0; i < 100; ++i) {
    out.push_back({{"badge", mac(i % 8, i % 4)}, {"paired_at", 1767225600 + i}, {"until", 1772323200}, {"status", "active"}});
  }
  return out;
}

void BM_ReadinessFullState(benchmark::State& st) {
  const Json state = full_state();
  for (auto _ : st) benchmark::DoNotOptimize(su::readiness(state, std::string("smartcard")));
}
BENCHMARK(BM_ReadinessFullState);

void BM_CopyFullState(benchmark::State& st) {
  const Json state = full_state();
  // The copy is destroyed at the end of each pass, so the time covers both building and freeing
  // the whole tree.
  for (auto _ : st) {
    Json copy = state;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyFullState);

void BM_TopologyRows(benchmark::State& st) {
  const Json state = full_state();
  const Json paired = pairings();
  // On a const Json, operator[] returns a reference and needs the key to exist, so no copy of the
  // topology is timed here.
  for (auto _ : st) benchmark::DoNotOptimize(su::topology_rows(state["topology"], paired));
}
BENCHMARK(BM_TopologyRows);

void BM_CopyTopology(benchmark::State& st) {
  const Json state = full_state();
  for (auto _ : st) {
    Json copy = state["topology"];
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyTopology);

void BM_SetupConfirmation(benchmark::State& st) {
  const Json state = full_state();
  // The lookup's result is dereferenced at once, so "aad_fido" has to stay the name of a known
  // preset. BM_PresetAndPinPreview uses the same one, which keeps the two times comparable.
  const su::Preset& preset = *su::find_preset("aad_fido");
  const su::Lines plan{"remove_legacy", "preset", "pin"};
  for (auto _ : st) benchmark::DoNotOptimize(su::setup_confirmation(state, preset, plan));
}
BENCHMARK(BM_SetupConfirmation);

void BM_PresetAndPinPreview(benchmark::State& st) {
  const Json state = full_state();
  const su::Preset& preset = *su::find_preset("aad_fido");
  // Both previews run in one pass, so the reported time is their sum.
  for (auto _ : st) {
    benchmark::DoNotOptimize(su::preset_preview(state, preset));
    benchmark::DoNotOptimize(su::pin_preview(state));
  }
}
BENCHMARK(BM_PresetAndPinPreview);

Json channel_rows(int seed) {
  Json rows = Json::array();
  for (int i = 0; i < 1000; ++i) {
    // 7919 shares no factor with 1000, so n takes each value from 0 to 999 once, and the seed only
    // shifts the order. With seed 1, i = 0 gives n = 729 and version 1.7.29, and i = 1 gives 648
    // and 1.6.48. All channels thus list the same 1,000 versions, 1.0.0 to 1.9.99, in different
    // orders.
    const int n = (i * 7919 + seed * 104729) % 1000;
    rows.push_back({{"version", "1." + std::to_string(n / 100) + "." + std::to_string(n % 100)}, {"hw_versions", {3}}});
  }
  return rows;
}

void BM_CardModel(benchmark::State& st) {
  // The installed version 1.4.50 comes up in every channel, at n = 450, and the rows' hardware
  // number 3 is the one passed to the calls below.
  const Json lists = {{"STABLE", channel_rows(1)}, {"BETA", channel_rows(2)}, {"ALPHA", channel_rows(3)}, {"DEV", channel_rows(4)}};
  for (auto _ : st) {
    for (const char* channel : {"STABLE", "BETA", "ALPHA", "DEV"}) {
      benchmark::DoNotOptimize(su::bridge_version_choices(lists[channel], std::string("1.4.50")));
    }
    benchmark::DoNotOptimize(su::recommend_update("bridge", std::string("1.4.50"), lists, 3));
    benchmark::DoNotOptimize(su::update_status("bridge", std::string("1.4.50"), lists, std::nullopt, 3));
  }
}
BENCHMARK(BM_CardModel);

void BM_SortByVersionKey(benchmark::State& st) {
  std::vector<std::string> versions;
  for (int c = 1; c <= 4; ++c)
    for (const Json& row : channel_rows(c)) versions.push_back(row["version"].get<std::string>());
  for (auto _ : st) {
    // Sorting works in place, so each pass needs a fresh copy; otherwise every pass after the
    // first would sort input already in order.
    std::vector<std::string> copy = versions;
    std::sort(copy.begin(), copy.end(), [](const std::string& a, const std::string& b) {
      // Both keys are computed again for each comparison, and that work is part of the yardstick.
      return talvenor::update::version_key(a) < talvenor::update::version_key(b);
    });
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SortByVersionKey);

// Whole 72-byte pieces are added until the size reaches 102,400, so the text ends at 102,456
// bytes. It holds newlines and tabs but no full stop.
std::string long_error() {
  std::string text;
  while (text.size() < 100 * 1024) text += "The release server said something long and odd\n\t without a sentence end ";
  return text;
}

void BM_ErrorReason100K(benchmark::State& st) {
  const std::string text = long_error();
  for (auto _ : st) benchmark::DoNotOptimize(su::update_error_reason(text));
}
BENCHMARK(BM_ErrorReason100K);

void BM_Lower100K(benchmark::State& st) {
  // Same text as BM_ErrorReason100K, so the two times compare directly.
  const std::string text = long_error();
  for (auto _ : st) benchmark::DoNotOptimize(talvenor::core::pytext::lower(text));
}
BENCHMARK(BM_Lower100K);

}  // namespace
