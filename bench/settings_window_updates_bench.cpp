// The Updates and Setup pages of the settings window, each against its yardstick in the same
// run, on a private Xvfb:
// - one keystroke in the agent card's version box (the variable's write trace, the change,
//   the policy rows, the full paint) with 500 listed versions and 50 allowed update hosts in
//   the hive, against update_policy_from_form, update_preview, update_form_notes and
//   update_version_note of the same form called alone;
// - one Setup fill (`_fill_setup`, the previous fill cleared first) against readiness,
//   setup_plan, preset_changes and preset_not_reached of the same state called alone;
// - the pin look-up (`_locate_then` until its continuation runs) against the scripted agent
//   answering at once, through the production control link, against the same list_releases
//   round trips made one after another alone; the result is taken from the queue as soon as it
//   is there, and once more through the window's own 100 ms drain timer; for the share outside
//   the round trips, the watch cursor the look-up sets and takes off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/scripted_agent_peer.h"
#include "platform/desktop_metrics_fake.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"
#include "settings/update_rules.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_setup.h"
#include "ui/settings_ui_update_card.h"
#include "ui/settings_window.h"
#include "update/release_catalog.h"

namespace {

using namespace talvenor;
namespace su = ui::settings_ui;
using ui::LinkJson;
using Clock = std::chrono::steady_clock;

const std::string kSection(settings::update_rules::DURER);

void private_hive();

bool have_display(benchmark::State& state) {
  private_hive();
  if (talvenor::testing::XvfbDisplay::shared(96).ok()) return true;
  state.SkipWithError("Xvfb did not start");
  return false;
}

std::string mac(int bridge, int badge) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "AA:BB:CC:%02X:%02X:%02X", bridge & 0xFF, badge & 0xFF, (bridge * 7 + badge) & 0xFF);
  return buf;
}

// The agent pinned to a version on the release server's BETA channel, the firmware latest; 8
// bridges of 4 badges, 200 nearby, an old provider registered, recent jobs.
LinkJson full_state() {
  const LinkJson durer = {{"mode", "pinned"},
                          {"target_version", "1.0.5"},
                          {"channel_url", update::channel_url("durer", "BETA")}};
  const LinkJson fw = {{"mode", "latest"}};
  LinkJson effective = su::SMARTCARD_PRESET();
  effective["durer_update_policy"] = durer;
  effective["fw_policy"] = fw;
  LinkJson bridges = LinkJson::array();
  for (int b = 0; b < 8; ++b) {
    LinkJson badges = LinkJson::array();
    for (int i = 0; i < 4; ++i) {
      badges.push_back({{"mac", mac(b, i)}, {"name", "Badge " + std::to_string(i)}, {"slot", i == 0 ? "primary" : ""},
                        {"rssi", -50 - i}, {"fw_version", "1.4.90"}});
    }
    bridges.push_back({{"device_id", "BR" + std::to_string(b)}, {"present", true}, {"mode", "smartcard"},
                       {"served", b == 0}, {"fw_version", "1.4.90"}, {"hw_version_integer", 3},
                       {"readers", {{{"name", "Talvenor Reader " + std::to_string(b)}, {"card_present", true}}}},
                       {"badges", badges}});
  }
  LinkJson nearby = LinkJson::array();
  for (int i = 0; i < 200; ++i) nearby.push_back({{"mac", mac(200, i)}, {"rssi", -90 + i % 30}, {"verdict", "below_rssi"}});
  LinkJson state;
  state["ok"] = true;
  state["qdm"] = effective;
  state["effective"] = effective;
  state["registry"] = {{"local", {{"overlay", {{"durer_update_policy", durer}}}, {"sections", {"durer_update_policy"}}}}};
  state["overrides"] = {{"overrides", LinkJson::object()}};
  state["durer"] = {{"version", "1.0.5"}};
  state["system"] = {{"legacy_cp", {{"present", true}, {"summary", "CP2 registered"}, {"cp3", {{"registered", true}}}}},
                     {"readers", {{{"name", "Talvenor Reader 0"}}}},
                     {"smartcard_service", {{"present", true}, {"state", "running"}, {"start", "automatic"}}},
                     {"domain", {{"joined", true}, {"name", "corp"}}},
                     {"cloud_sync", {{"enabled", true}, {"where", "machine"}, {"url", ""}}}};
  state["topology"] = {{"bridges", bridges}, {"nearby", nearby}};
  state["jobs"] = {{"active", nullptr}, {"recent", LinkJson::array()}};
  return state;
}

// 50 allowed update hosts (and as many firmware hosts) in a private hive, for the whole run:
// the window never reads or writes the machine's.
struct Hive {
  platform::TempRegistry hive{true};
  Hive() {
    std::string hosts;
    for (int i = 0; i < 50; ++i) {
      if (i > 0) hosts += ',';
      hosts.append("mirror").append(std::to_string(i)).append(".example");
    }
    auto key = hive->create_key(platform::HKLM, settings::DURER_REGISTRY_PATH);
    key.set_value("DurerUpdateHosts", platform::RegistryValue::sz(hosts));
    key.set_value("FirmwareHosts", platform::RegistryValue::sz(hosts));
  }
};

void private_hive() { static Hive hive; }

std::unique_ptr<ui::SettingsWindow> open_window(std::shared_ptr<ui::ControlLink> link, const LinkJson& state) {
  auto w = std::make_unique<ui::SettingsWindow>(std::move(link), state, std::make_unique<ui::FakeDialogs>());
  w->host_name = [] { return std::string("pc-7"); };
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  w->_start(metrics);
  w->_cancel_timers();  // the benches drive every call themselves
  return w;
}

// ---- one keystroke in the version box

std::vector<std::string> listed_versions() {
  std::vector<std::string> out;
  for (int i = 499; i >= 0; --i) out.push_back("1." + std::to_string(i / 100) + "." + std::to_string(i % 100));
  return out;
}

struct UpdatesPage {
  std::unique_ptr<ui::SettingsWindow> w;
  std::shared_ptr<ui::PolicyCard> card;
};

std::unique_ptr<UpdatesPage> updates_page() {
  auto page = std::make_unique<UpdatesPage>();
  page->w = open_window(std::make_shared<ui::FakeControlLink>(), full_state());
  page->w->_finish_tabs();
  page->card = page->w->_policy_card(kSection);
  if (!page->card) return page;
  auto& card = *page->card;
  const LinkJson form = page->w->_update_card_form(card);
  const std::string channel = form.value("channel", "");
  page->w->held.update_versions[{kSection, channel}] = listed_versions();
  page->w->_paint_update_card(page->card);
  return page;
}

std::string typed(long long i) { return "1.0." + std::to_string(i % 500); }

void BM_VersionKeystroke(benchmark::State& state) {
  if (!have_display(state)) return;
  auto page = updates_page();
  if (!page->card || page->w->interp().winfo("manager", page->card->version_entry) != "pack" ||
      page->w->interp().call({page->card->version_entry, "cget", "-values"}).empty()) {
    if (page->card) {
      std::fprintf(stderr, "form %s manager '%s' values %zu\n", page->w->_update_card_form(*page->card).dump().c_str(),
                   page->w->interp().winfo("manager", page->card->version_entry).c_str(),
                   page->w->interp().call({page->card->version_entry, "cget", "-values"}).size());
    }
    state.SkipWithError("the card shows no version box with its list");
    return;
  }
  auto& tk = page->w->interp();
  long long i = 0;
  for (auto _ : state) tk.set_var(page->card->version_var, typed(++i));
  if (page->w->_update_card_form(*page->card).value("version", "") != typed(i)) state.SkipWithError("the form lags");
  state.counters["listed"] = 500;
  state.counters["hosts"] = 50;
}
BENCHMARK(BM_VersionKeystroke)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

void BM_CardModelCallsAlone(benchmark::State& state) {
  if (!have_display(state)) return;
  auto page = updates_page();
  if (!page->card) {
    state.SkipWithError("no agent card");
    return;
  }
  LinkJson form = page->w->_update_card_form(*page->card);
  const LinkJson st = page->w->held.state;
  const std::optional<std::vector<std::string>> listed = listed_versions();
  long long i = 0;
  for (auto _ : state) {
    form["version"] = typed(++i);
    const LinkJson document = su::update_policy_from_form(kSection, form);
    benchmark::DoNotOptimize(su::update_preview(st, kSection, document));
    benchmark::DoNotOptimize(su::update_form_notes(kSection, form));
    benchmark::DoNotOptimize(su::update_version_note(kSection, form, listed));
  }
}
BENCHMARK(BM_CardModelCallsAlone)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

// ---- one Setup fill

void BM_SetupFill(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window(std::make_shared<ui::FakeControlLink>(), full_state());
  if (!w->held.setup_inner) {
    state.SkipWithError("no Setup page");
    return;
  }
  for (auto _ : state) w->_fill_setup();
  std::size_t n = 0;
  const std::function<void(const std::string&)> count = [&](const std::string& p) {
    for (const auto& c : w->interp().call_list({"winfo", "children", p})) {
      ++n;
      count(c);
    }
  };
  count(*w->held.setup_inner);
  state.counters["widgets"] = static_cast<double>(n);
}
BENCHMARK(BM_SetupFill)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

void BM_SetupModelCallsAlone(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window(std::make_shared<ui::FakeControlLink>(), full_state());
  const LinkJson st = w->held.state;
  const su::Preset& preset = w->_setup_preset(st);
  for (auto _ : state) {
    benchmark::DoNotOptimize(su::readiness(st, preset.method));
    benchmark::DoNotOptimize(su::setup_plan(st, preset));
    benchmark::DoNotOptimize(su::preset_changes(st, preset.values));
    benchmark::DoNotOptimize(su::preset_not_reached(st, preset.values));
  }
}
BENCHMARK(BM_SetupModelCallsAlone)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

// ---- the pin look-up against the scripted agent

// Each listing names versions the PC does not run, so every channel is asked.
LinkJson agent_replies() {
  LinkJson releases = LinkJson::array();
  for (int i = 0; i < 20; ++i) releases.push_back({{"version", "0.9." + std::to_string(i)}, {"hw_versions", {3}}});
  return {{"get_state", {bench::ScriptedAgent::step(full_state())}},
          {"list_releases", {bench::ScriptedAgent::step({{"ok", true}, {"releases", releases}})}}};
}

// The calls the opening started (the Updates page's version list) answered and taken in.
void settle(ui::SettingsWindow& w) {
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (w.calls_in_flight() > 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w._drain();
  }
  w._cancel_timers();
}

// `drain`: 0 takes the answer off the queue as soon as it is there; 1 leaves it to the drain timer.
void BM_PinLookup(benchmark::State& state) {
  if (!have_display(state)) return;
  bench::ScriptedAgent agent(agent_replies());
  if (!agent.ok()) {
    state.SkipWithError("the scripted agent did not start");
    return;
  }
  auto w = open_window(agent.link(), full_state());
  settle(*w);
  auto& tk = w->interp();
  const bool by_timer = state.range(0) == 1;
  const std::size_t before = agent.requests().size();
  std::size_t lookups = 0;
  for (auto _ : state) {
    bool done = false;
    if (by_timer) w->_start_drain();
    w->_locate_then(w->held.state, [&](const LinkJson&) { done = true; });
    while (!done) {
      if (by_timer) {
        tk.update();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      } else if (auto q = w->results().lock(); q && q->size() > 0) {
        w->_drain();
      } else {
        std::this_thread::yield();
      }
    }
    w->_cancel_timers();
    ++lookups;
  }
  state.counters["requests_per_lookup"] =
      static_cast<double>(bench::list_calls(agent.requests(), before).size()) / static_cast<double>(lookups);
}
BENCHMARK(BM_PinLookup)->ArgName("drain_timer")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// For the look-up's share outside the round trips: the watch cursor set on the root and taken off.
void BM_WatchCursorOnAndOff(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window(std::make_shared<ui::FakeControlLink>(), full_state());
  auto& tk = w->interp();
  for (auto _ : state) {
    tk.configure(w->root(), {"-cursor", "watch"});
    tk.configure(w->root(), {"-cursor", ""});
  }
}
BENCHMARK(BM_WatchCursorOnAndOff)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

void BM_SameListReleasesAlone(benchmark::State& state) {
  if (!have_display(state)) return;
  bench::ScriptedAgent agent(agent_replies());
  if (!agent.ok()) {
    state.SkipWithError("the scripted agent did not start");
    return;
  }
  // One look-up made to learn its requests.
  std::vector<bench::ListCall> calls;
  {
    auto w = open_window(agent.link(), full_state());
    settle(*w);
    const std::size_t before = agent.requests().size();
    bool done = false;
    w->_locate_then(w->held.state, [&](const LinkJson&) { done = true; });
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done && Clock::now() < end) {
      if (auto q = w->results().lock(); q && q->size() > 0) w->_drain();
      std::this_thread::yield();
    }
    w->_cancel_timers();
    calls = bench::list_calls(agent.requests(), before);
  }
  if (calls.empty()) {
    state.SkipWithError("the look-up asked nothing");
    return;
  }
  auto link = agent.link();
  for (auto _ : state) {
    for (const auto& c : calls) benchmark::DoNotOptimize(link->list_releases(c.kind, c.channel, c.hw, c.channel_url));
  }
  state.counters["requests"] = static_cast<double>(calls.size());
}
BENCHMARK(BM_SameListReleasesAlone)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
