// The Install updates page of the settings window, each cost against its yardstick in the same
// run, on a private Xvfb:
// - `_paint_all` over eight bridge cards and the agent's card, every check answered, against the
//   same configure and pack calls (recorded from one `_paint_all` through Tcl execution traces)
//   made bare; for the model's share, the nine copies of the state document the card paints
//   take. A repaint that changes nothing leaves the cards' widgets alone, so the calls left are
//   the notice's three: the ratio is the whole unchanged repaint (the nine cards' paint models,
//   the policy read once per kind, one existence check per card) over those three calls;
// - a bridge drawer's answer of 300 releases taken from the cache (choices, labels, cache
//   write, the version box's values) against bridge_version_choices of the same rows alone (and,
//   for the model's share, bridge_answer alone);
// - a channel box fill with 50 custom addresses against computing their 50 labels alone (and
//   channel_fill alone, which makes them unique);
// - three cards checked at once (two bridges and the agent, each listing up to five channels one
//   after another) against the scripted agent through the production control link, against each
//   card's sequential listing measured alone (the yardstick is the longest of the three); and the
//   three listings on three plain threads without the window, for what the agent itself gives.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/scripted_agent_peer.h"
#include "platform/desktop_metrics_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_releases.h"
#include "ui/settings_window.h"
#include "update/release_catalog.h"

namespace {

using namespace talvenor;
namespace su = ui::settings_ui;
using ui::LinkJson;
using Clock = std::chrono::steady_clock;

// A private hive for the whole run: the window never reads or writes the machine's.
void private_hive() { static platform::TempRegistry hive(true); }

bool have_display(benchmark::State& state) {
  private_hive();
  if (talvenor::testing::XvfbDisplay::shared(96).ok()) return true;
  state.SkipWithError("Xvfb did not start");
  return false;
}

// `bridges` present bridges (hardware 3 and 4 in turn) on firmware 1.4.90, and the agent 1.0.5.
LinkJson install_state(int bridges) {
  LinkJson list = LinkJson::array();
  for (int b = 0; b < bridges; ++b) {
    list.push_back({{"device_id", "BR" + std::to_string(b)}, {"present", true}, {"served", b == 0},
                    {"mode", "smartcard"}, {"fw_version", "1.4.90"}, {"hw_version_integer", 3 + b % 2},
                    {"badges", LinkJson::array()}});
  }
  return {{"ok", true},
          {"durer", {{"version", "1.0.5"}}},
          {"topology", {{"bridges", list}, {"nearby", LinkJson::array()}}},
          {"jobs", {{"active", nullptr}, {"recent", LinkJson::array()}}}};
}

LinkJson release_rows(int n, const std::string& prefix) {
  LinkJson rows = LinkJson::array();
  for (int i = n; i >= 1; --i) rows.push_back({{"version", prefix + std::to_string(i)}, {"hw_versions", {3, 4}}});
  return rows;
}

std::unique_ptr<ui::SettingsWindow> open_window(std::shared_ptr<ui::ControlLink> link, const LinkJson& state) {
  auto w = std::make_unique<ui::SettingsWindow>(std::move(link), state, std::make_unique<ui::FakeDialogs>());
  w->host_name = [] { return std::string("pc-7"); };
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  w->_start(metrics);
  w->_cancel_timers();  // the benches drive every call themselves
  w->_finish_tabs();    // the Install page among them, built while Setup is on show
  return w;
}

bool no_check_running(ui::SettingsWindow& w) {
  if (!w.held.update_checks) return false;
  for (const auto& [slot, check] : w.held.update_checks->items())
    if (check.is_object() && check.value("state", "") == "checking") return false;
  return true;
}

// Starts the page's checks and takes their answers in as soon as they are there.
bool check_all(ui::SettingsWindow& w, std::chrono::seconds limit = std::chrono::seconds(10)) {
  w.held.update_checks.reset();
  w.held.update_check_marks.clear();
  w._check_updates();
  const auto end = Clock::now() + limit;
  while (!no_check_running(w)) {
    if (Clock::now() > end) return false;
    if (auto q = w.results().lock(); q && q->size() > 0) {
      w._drain();
    } else {
      std::this_thread::yield();
    }
  }
  w._cancel_timers();
  return true;
}

// ---- `_paint_all` against its configure and pack calls made bare

struct PaintedPage {
  std::shared_ptr<ui::FakeControlLink> link = std::make_shared<ui::FakeControlLink>();
  std::unique_ptr<ui::SettingsWindow> w;
};

std::unique_ptr<PaintedPage> painted_page() {
  auto page = std::make_unique<PaintedPage>();
  page->link->reply("list_releases", {{"ok", true}, {"releases", release_rows(20, "1.4.9")}});
  page->w = open_window(page->link, install_state(8));
  if (!check_all(*page->w)) page->w.reset();
  return page;
}

void descendants(ui::tk::Interp& tk, const std::string& path, std::vector<std::string>& out) {
  for (const auto& c : tk.call_list({"winfo", "children", path})) {
    out.push_back(c);
    descendants(tk, c, out);
  }
}

// The calls one `_paint_all` makes to the page's widgets, `pack` and `winfo`, as word lists.
std::vector<std::vector<std::string>> record_paint(ui::SettingsWindow& w) {
  auto& tk = w.interp();
  std::vector<std::vector<std::string>> calls;
  const std::string recorder = tk.command([&](const std::vector<std::string>& words) {
    if (!words.empty()) calls.push_back(tk.call_list({"lrange", words[0], "0", "end"}));
    return std::string();
  });
  std::vector<std::string> traced = {"pack", "winfo"};
  descendants(tk, tk.winfo("parent", tk.winfo("parent", *w.held.install_inner)), traced);
  for (const auto& name : traced) tk.call({"trace", "add", "execution", name, "enter", recorder});
  w._paint_all();
  for (const auto& name : traced) tk.call({"trace", "remove", "execution", name, "enter", recorder});
  tk.delete_command(recorder);
  return calls;
}

void BM_PaintAll(benchmark::State& state) {
  if (!have_display(state)) return;
  auto page = painted_page();
  if (!page->w) {
    state.SkipWithError("the checks did not end");
    return;
  }
  for (auto _ : state) page->w->_paint_all();
  state.counters["cards"] = static_cast<double>(page->w->held.update_cards->size());
}
BENCHMARK(BM_PaintAll)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

void BM_SameConfigureAndPackBare(benchmark::State& state) {
  if (!have_display(state)) return;
  auto page = painted_page();
  if (!page->w) {
    state.SkipWithError("the checks did not end");
    return;
  }
  auto& tk = page->w->interp();
  const auto calls = record_paint(*page->w);
  std::vector<std::vector<ui::tk::Value>> bare;
  std::size_t other = 0;
  for (const auto& words : calls) {
    const bool pack = words[0] == "pack";
    const bool configure = words.size() > 1 && words[1] == "configure";
    if (!pack && !configure) {
      ++other;
      continue;
    }
    bare.emplace_back(words.begin(), words.end());
  }
  for (auto _ : state) {
    for (const auto& words : bare) tk.call(words);
  }
  state.counters["configure_and_pack"] = static_cast<double>(bare.size());
  state.counters["other_calls"] = static_cast<double>(other);  // exists tests and widget states
}
BENCHMARK(BM_SameConfigureAndPackBare)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

// What the nine card paints copy: the state document, once per card.
void BM_NineCopiesOfTheState(benchmark::State& state) {
  private_hive();
  const LinkJson st = install_state(8);
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      LinkJson copy = st;
      benchmark::DoNotOptimize(copy);
    }
  }
}
BENCHMARK(BM_NineCopiesOfTheState)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

// ---- a drawer's answer of 300 releases

std::string find_combobox(ui::tk::Interp& tk, const std::string& parent, const std::string& stem) {
  std::vector<std::string> all;
  descendants(tk, parent, all);
  for (const auto& c : all) {
    const std::string name = c.substr(c.rfind('.') + 1);
    if (tk.winfo("class", c) == "TCombobox" && name.rfind(stem, 0) == 0) return c;
  }
  return "";
}

void BM_DrawerAnswerOf300(benchmark::State& state) {
  if (!have_display(state)) return;
  auto page = painted_page();
  if (!page->w) {
    state.SkipWithError("the checks did not end");
    return;
  }
  auto& w = *page->w;
  std::shared_ptr<ui::UpdateCard> card = w._live_card("bridge:BR0");
  if (!card || !card->on_open) {
    state.SkipWithError("no bridge card");
    return;
  }
  const LinkJson rows = release_rows(300, "1.4.");
  w.held.bridge_release_cache = LinkJson::object();
  for (const auto& channel : update::CHANNELS) (*w.held.bridge_release_cache)[su::bridge_cache_slot(channel, 3)] = rows;
  for (auto _ : state) card->on_open();
  const std::string versions = find_combobox(w.interp(), card->more, "versions");
  const std::size_t shown = versions.empty() ? 0 : w.interp().call_list({versions, "cget", "-values"}).size();
  if (shown < 300) state.SkipWithError("the version box does not list the 300 releases");
  state.counters["listed"] = static_cast<double>(shown);
}
BENCHMARK(BM_DrawerAnswerOf300)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

// For the model's share of the answer: bridge_answer of the same rows, no Tk.
void BM_BridgeAnswerModelAlone(benchmark::State& state) {
  private_hive();
  const LinkJson answer = {{"releases", release_rows(300, "1.4.")}};
  su::ListRequest request;
  request.channel = std::string(update::CHANNELS.front());
  request.shown_as = su::channel_label(LinkJson(request.channel));
  request.hw = 3;
  request.current = std::string("1.4.90");
  for (auto _ : state) benchmark::DoNotOptimize(su::bridge_answer(request, true, answer, ""));
}
BENCHMARK(BM_BridgeAnswerModelAlone)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

void BM_BridgeVersionChoicesAlone(benchmark::State& state) {
  private_hive();
  const LinkJson rows = release_rows(300, "1.4.");
  for (auto _ : state) benchmark::DoNotOptimize(su::bridge_version_choices(rows, std::string("1.4.90")));
}
BENCHMARK(BM_BridgeVersionChoicesAlone)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

// ---- a channel box fill with 50 custom addresses

// Ten hosts of five folders: labels that need the folder to be told apart.
std::vector<std::string> custom_addresses() {
  std::vector<std::string> out;
  for (int h = 0; h < 10; ++h)
    for (int f = 0; f < 5; ++f)
      out.push_back("https://mirror" + std::to_string(h) + ".example/firmware/lane" + std::to_string(f) + "/");
  return out;
}

void BM_ChannelBoxFill50(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window(std::make_shared<ui::FakeControlLink>(), install_state(0));
  auto& tk = w->interp();
  w->held.custom_channels = {{"bridge", custom_addresses()}};
  const std::string host = tk.create("ttk::frame", ".channelhost");
  const ui::SettingsWindow::ChannelBox box = w->_channel_box(host, "bridge", "STABLE", nullptr, nullptr);
  for (auto _ : state) box.select("STABLE");  // refills the list, then shows the channel
  const std::size_t listed = tk.call_list({box.box, "cget", "-values"}).size();
  if (listed < 50) state.SkipWithError("the box does not list the addresses");
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ChannelBoxFill50)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

void BM_FiftyLabelsAlone(benchmark::State& state) {
  private_hive();
  const auto urls = custom_addresses();
  for (auto _ : state)
    for (const auto& url : urls) benchmark::DoNotOptimize(su::channel_label(LinkJson(url)));
}
BENCHMARK(BM_FiftyLabelsAlone)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

void BM_ChannelFillAlone(benchmark::State& state) {
  private_hive();
  const auto urls = custom_addresses();
  for (auto _ : state) benchmark::DoNotOptimize(su::channel_fill(std::nullopt, urls));
}
BENCHMARK(BM_ChannelFillAlone)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

// ---- three cards checked at once against the scripted agent

// Nothing is listed anywhere, so each card asks every channel it may.
LinkJson agent_replies() {
  return {{"get_state", {bench::ScriptedAgent::step(install_state(2))}},
          {"list_releases", {bench::ScriptedAgent::step({{"ok", true}, {"releases", LinkJson::array()}})}}};
}

void BM_ThreeCardsCheckedAtOnce(benchmark::State& state) {
  if (!have_display(state)) return;
  bench::ScriptedAgent agent(agent_replies());
  if (!agent.ok()) {
    state.SkipWithError(("the scripted agent did not start: " + agent.why()).c_str());
    return;
  }
  auto w = open_window(agent.link(), install_state(2));
  const std::size_t before = agent.requests().size();
  std::size_t rounds = 0;
  for (auto _ : state) {
    if (!check_all(*w)) {
      state.SkipWithError("the checks did not end");
      return;
    }
    ++rounds;
  }
  state.counters["cards"] = static_cast<double>(w->held.update_cards->size());
  state.counters["requests_per_round"] =
      static_cast<double>(bench::list_calls(agent.requests(), before).size()) / static_cast<double>(rounds);
}
BENCHMARK(BM_ThreeCardsCheckedAtOnce)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// `card`: 0 and 1 the bridges, 2 the agent; each one's listing, one request after another.
void BM_OneCardsListingAlone(benchmark::State& state) {
  if (!have_display(state)) return;
  bench::ScriptedAgent agent(agent_replies());
  if (!agent.ok()) {
    state.SkipWithError(("the scripted agent did not start: " + agent.why()).c_str());
    return;
  }
  auto w = open_window(agent.link(), install_state(2));
  const auto& cards = *w->held.update_cards;
  const auto index = static_cast<std::size_t>(state.range(0));
  if (cards.size() != 3 || index >= cards.size()) {
    state.SkipWithError("expected three cards");
    return;
  }
  const ui::UpdateCard& card = *cards[index].second;
  const std::string kind = card.kind;
  const LinkJson hw = card.hw;
  const su::Version current = card.current.empty() ? su::Version() : su::Version(card.current);
  const std::optional<std::string> policy = su::policy_channel(w->held.state, kind);
  auto link = agent.link();
  const std::size_t before = agent.requests().size();
  std::size_t rounds = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        su::fetch_update_lists(kind, hw, su::channel_lister(ui::SettingsWindow::_lister(*link)), current, policy));
    ++rounds;
  }
  state.counters["requests"] =
      static_cast<double>(bench::list_calls(agent.requests(), before).size()) / static_cast<double>(rounds);
  state.SetLabel(cards[index].first);
}
BENCHMARK(BM_OneCardsListingAlone)->ArgName("card")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The three listings at once on three plain threads, no window: what the agent gives three
// clients asking together.
void BM_ThreeListingsOnPlainThreads(benchmark::State& state) {
  if (!have_display(state)) return;
  bench::ScriptedAgent agent(agent_replies());
  if (!agent.ok()) {
    state.SkipWithError(("the scripted agent did not start: " + agent.why()).c_str());
    return;
  }
  auto w = open_window(agent.link(), install_state(2));
  struct Facts {
    std::string kind;
    LinkJson hw;
    su::Version current;
    std::optional<std::string> policy;
  };
  std::vector<Facts> facts;
  for (const auto& [key, card] : *w->held.update_cards) {
    facts.push_back({card->kind, card->hw, card->current.empty() ? su::Version() : su::Version(card->current),
                     su::policy_channel(w->held.state, card->kind)});
  }
  auto link = agent.link();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (const Facts& f : facts) {
      threads.emplace_back([&link, &f] {
        benchmark::DoNotOptimize(su::fetch_update_lists(
            f.kind, f.hw, su::channel_lister(ui::SettingsWindow::_lister(*link)), f.current, f.policy));
      });
    }
    for (auto& t : threads) t.join();
  }
  state.counters["listings"] = static_cast<double>(facts.size());
}
BENCHMARK(BM_ThreeListingsOnPlainThreads)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
