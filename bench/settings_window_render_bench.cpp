// The settings window's render, device tree and job display, each against its yardstick in the
// same run, on a private Xvfb, from a full state (every schema field stated, 10 bridges of 10
// badges, 200 nearby badges):
// - `_render` with the page on show built (Setup, the Bridge field page, Devices), the previous
//   render's widgets destroyed first, against the same: the previous widgets destroyed, then
//   the same widgets made, placed and laid out with bare Tk-layer calls (class, text, style and
//   values; a tree's rows inserted; no variables, bindings or callbacks); the worst case, `_finish_tabs` plus
//   `_finish_folds` after a render (every page, every fold), stands alone;
// - `_fill_tree` refilling the device tree against the same rows inserted with bare Treeview
//   inserts (into an empty tree, and with the bare delete of the old rows first);
// - one poll answer handled (`_job_answer`: `_show_job`, the job bar, a 60-line log written into
//   the Install page's Text) against that Text's delete and insert alone; with the 10 bridges'
//   update cards on that page and with none (every poll repaints the cards), and the 11 copies
//   of the state document those card paints make;
// - for the tree's share, `topology_rows` plus `tree_refill` alone (no Tk).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_metrics_fake.h"
#include "platform/registry_fake.h"
#include "settings/settings_schema.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_devices.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_window.h"

namespace {

using namespace talvenor;
namespace su = ui::settings_ui;
using ui::LinkJson;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A private hive for the whole run: the window never reads or writes the machine's.
void private_hive() { static platform::TempRegistry hive(true); }

bool have_display(benchmark::State& state) {
  private_hive();
  if (talvenor::testing::XvfbDisplay::shared(96).ok()) return true;
  state.SkipWithError("Xvfb did not start");
  return false;
}

std::string mac(int bridge, int badge) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "AA:BB:%02X:%02X:%02X:%02X", bridge & 0xFF, badge & 0xFF, (bridge * 7) & 0xFF,
                (badge * 3) & 0xFF);
  return buf;
}

LinkJson topology() {
  LinkJson bridges = LinkJson::array();
  for (int b = 0; b < 10; ++b) {
    LinkJson badges = LinkJson::array();
    for (int i = 0; i < 10; ++i) {
      badges.push_back({{"mac", mac(b, i)}, {"name", "Badge " + std::to_string(b * 10 + i)},
                        {"slot", i == 0 ? "primary" : ""}, {"rssi", -50 - i}, {"fw_version", "1.4.90"}});
    }
    bridges.push_back({{"device_id", "BR" + std::to_string(b)}, {"present", true}, {"served", b == 0},
                       {"mode", "smartcard"}, {"fw_version", "1.4.90"}, {"bl_version", "1.0"},
                       {"hw_version", "B"}, {"hw_version_integer", 3},
                       {"readers", {{{"name", "Talvenor Reader " + std::to_string(b)}, {"card_present", true}}}},
                       {"badges", badges}});
  }
  LinkJson nearby = LinkJson::array();
  for (int i = 0; i < 200; ++i) {
    nearby.push_back({{"mac", mac(200, i)}, {"rssi", -90 + i % 30}, {"verdict", "below_rssi"}});
  }
  return {{"bridges", bridges}, {"nearby", nearby}};
}

// Every field stated by every layer, the topology above, a recent job.
LinkJson full_state() {
  LinkJson qdm = LinkJson::object(), machine = LinkJson::object(), policy = LinkJson::object(),
           session = LinkJson::object();
  int i = 0;
  for (const auto& f : settings::settings_schema::FIELDS()) {
    const LinkJson v = f.default_value.is_null() ? LinkJson("x") : f.default_value;
    su::_plant(qdm, f.section, f.key, v);
    if (i % 2 == 0) su::_plant(machine, f.section, f.key, v);
    if (i % 3 == 0) su::_plant(policy, f.section, f.key, v);
    if (i % 5 == 0) su::_plant(session, f.section, f.key, v);
    ++i;
  }
  LinkJson log = LinkJson::array();
  for (int l = 0; l < 60; ++l) log.push_back("step " + std::to_string(l) + " of the job, with some words");
  const LinkJson recent = {{"id", "j0"}, {"kind", "pair_badge"}, {"state", "succeeded"}, {"log", log}};
  return {{"ok", true},
          {"qdm", qdm},
          {"effective", qdm},
          {"registry", {{"local", {{"overlay", machine}}}, {"policy", {{"overlay", policy}}}}},
          {"overrides", {{"overrides", session}}},
          {"durer", {{"version", "1.0.5"}}},
          {"topology", topology()},
          {"jobs", {{"active", nullptr}, {"recent", LinkJson::array({recent})}}}};
}

std::unique_ptr<ui::SettingsWindow> open_window(LinkJson state = full_state()) {
  auto w = std::make_unique<ui::SettingsWindow>(std::make_shared<ui::FakeControlLink>(), std::move(state),
                                                std::make_unique<ui::FakeDialogs>());
  w->host_name = [] { return std::string("pc-7"); };
  w->wall_clock = [] { return std::time_t{1766000000}; };
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  w->_start(metrics);
  w->_cancel_timers();  // the benches drive every call themselves
  return w;
}

void show(ui::SettingsWindow& w, const std::string& title) {
  auto& tk = w.interp();
  const std::string book = *w.held.book;
  for (const std::string& tab : tk.call_list({book, "tabs"})) {
    if (tk.call({book, "tab", tab, "-text"}) == title) {
      tk.call({book, "select", tab});
      tk.update();  // the tab-change event is queued
      return;
    }
  }
}

// ---- one widget of a render: how to make it again with bare commands

struct Bare {
  std::string command;
  std::string path;
  std::vector<ui::tk::Value> options;
  std::string manager;  // pack, grid, place, notebook, canvas or none
  std::string parent;
  std::vector<ui::tk::Value> placement;
  std::vector<std::vector<ui::tk::Value>> items;  // a tree's rows, as insert commands
};

void record_items(ui::tk::Interp& tk, const std::string& tree, const std::string& parent, Bare& b) {
  for (const auto& item : tk.call_list({tree, "children", parent})) {
    b.items.push_back({tree, "insert", parent, "end", "-id", item, "-text", tk.call({tree, "item", item, "-text"}),
                       "-values", tk.call({tree, "item", item, "-values"}), "-open",
                       tk.call({tree, "item", item, "-open"})});
    record_items(tk, tree, item, b);
  }
}

std::string command_of(const std::string& cls) {
  if (cls == "Treeview") return "ttk::treeview";
  std::string lower;
  for (char c : cls) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (cls.size() > 1 && cls[0] == 'T' && cls[1] >= 'A' && cls[1] <= 'Z') return "ttk::" + lower.substr(1);
  return lower;
}

std::string option_or_empty(ui::tk::Interp& tk, const std::string& path, const char* option) {
  try {
    return tk.call({path, "cget", option});
  } catch (const ui::tk::TclError&) {
    return "";
  }
}

void record(ui::tk::Interp& tk, const std::string& path, std::vector<Bare>& out) {
  for (const auto& c : tk.call_list({"winfo", "children", path})) {
    const std::string cls = tk.winfo("class", c);
    if (cls == "Toplevel" || cls == "Menu") continue;  // a tip window
    Bare b;
    b.command = command_of(cls);
    b.path = c;
    b.parent = path;
    for (const char* option : {"-text", "-style", "-values"}) {
      const std::string v = option_or_empty(tk, c, option);
      if (!v.empty()) b.options.insert(b.options.end(), {option, v});
    }
    b.manager = tk.winfo("manager", c);
    if (b.manager == "pack" || b.manager == "grid" || b.manager == "place") {
      for (const auto& w : tk.call_list({b.manager, "info", c})) b.placement.emplace_back(w);
    } else if (b.manager == "notebook") {
      b.placement = {"-text", tk.call({path, "tab", c, "-text"})};
    }
    if (cls == "Treeview") record_items(tk, c, "", b);
    out.push_back(std::move(b));
    record(tk, c, out);
  }
}

void bare_build(ui::tk::Interp& tk, const std::vector<Bare>& widgets) {
  for (const auto& b : widgets) {
    tk.create(b.command, b.path, b.options);
    if (b.manager == "pack") tk.pack(b.path, b.placement);
    if (b.manager == "grid") tk.grid(b.path, b.placement);
    if (b.manager == "place") {
      std::vector<ui::tk::Value> words = {"place", b.path};
      words.insert(words.end(), b.placement.begin(), b.placement.end());
      tk.call(words);
    }
    if (b.manager == "notebook") {
      std::vector<ui::tk::Value> words = {b.parent, "add", b.path};
      words.insert(words.end(), b.placement.begin(), b.placement.end());
      tk.call(words);
    }
    if (b.manager == "canvas") tk.call({b.parent, "create", "window", "0", "0", "-window", b.path, "-anchor", "nw"});
    for (const auto& words : b.items) tk.call(words);
  }
  tk.update_idletasks();  // as the render lays its widgets out
}

// What a render makes: the content area, the sidebar's buttons and its caption.
std::vector<std::string> render_parents(ui::SettingsWindow& w) { return {w.body, w.held.nav, w.held.about}; }

void clear_render(ui::SettingsWindow& w) {
  for (const auto& p : render_parents(w)) w._clear(p);
}

std::size_t widget_count(ui::tk::Interp& tk, const std::string& path) {
  std::size_t n = 1;
  for (const auto& c : tk.call_list({"winfo", "children", path})) n += widget_count(tk, c);
  return n;
}

const std::array<const char*, 3> PAGES = {"Setup", "Bridge", "Devices"};

void BM_RenderWithThePageOnShow(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window();
  show(*w, PAGES[static_cast<std::size_t>(state.range(0))]);
  w->_render();
  for (auto _ : state) {
    const auto start = Clock::now();
    w->_render();  // the previous render's widgets go first, as in use
    state.SetIterationTime(since(start));
  }
  if (w->_current_tab() != PAGES[static_cast<std::size_t>(state.range(0))]) state.SkipWithError("the page moved");
  std::size_t n = 0;
  for (const auto& p : render_parents(*w)) n += widget_count(w->interp(), p) - 1;
  state.counters["widgets"] = static_cast<double>(n);
  state.SetLabel(PAGES[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_RenderWithThePageOnShow)
    ->ArgName("page")
    ->DenseRange(0, 2)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareWidgetsOfTheRender(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window();
  auto& tk = w->interp();
  show(*w, PAGES[static_cast<std::size_t>(state.range(0))]);
  w->_render();
  std::vector<Bare> widgets;
  for (const auto& p : render_parents(*w)) record(tk, p, widgets);
  clear_render(*w);
  std::vector<std::string> tops;
  for (const auto& p : render_parents(*w))
    for (const auto& b : widgets)
      if (b.parent == p) tops.push_back(b.path);
  bare_build(tk, widgets);
  for (auto _ : state) {
    const auto start = Clock::now();
    tk.destroy(tops);  // as the render clears the previous one
    bare_build(tk, widgets);
    state.SetIterationTime(since(start));
  }
  state.counters["widgets"] = static_cast<double>(widgets.size());
  state.SetLabel(PAGES[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_BareWidgetsOfTheRender)
    ->ArgName("page")
    ->DenseRange(0, 2)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The worst case: every page and every fold built at once after a render.
void BM_FinishTabsAndFolds(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window();
  std::size_t folds = 0;
  for (auto _ : state) {
    clear_render(*w);
    w->_render();
    const auto start = Clock::now();
    w->_finish_tabs();
    folds = w->held.fold_pending.size();
    w->_finish_folds();
    w->interp().update_idletasks();
    state.SetIterationTime(since(start));
  }
  state.counters["folds"] = static_cast<double>(folds);
  state.counters["widgets"] = static_cast<double>(widget_count(w->interp(), w->body) - 1);
}
BENCHMARK(BM_FinishTabsAndFolds)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the device tree

std::unique_ptr<ui::SettingsWindow> devices_window() {
  auto w = open_window();
  show(*w, "Devices");
  return w;
}

void BM_FillTreeRefill(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = devices_window();
  const LinkJson topo = w->held.state["topology"];
  w->_fill_tree(topo);
  for (auto _ : state) w->_fill_tree(topo);
  std::size_t rows = 0;
  auto& tk = w->interp();
  const std::function<void(const std::string&)> walk = [&](const std::string& parent) {
    for (const auto& item : tk.call_list({*w->held.tree, "children", parent})) {
      ++rows;
      walk(item);
    }
  };
  walk("");
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FillTreeRefill)->Unit(benchmark::kMillisecond)->MinTime(0.5);

std::vector<su::TreeItem> tree_items(const LinkJson& state) {
  return su::tree_refill(su::topology_rows(state["topology"], state.value("pairings", LinkJson())), {});
}

void insert_bare(ui::tk::Interp& tk, const std::string& tree, const std::vector<su::TreeItem>& items) {
  for (const auto& item : items) {
    tk.call({tree, "insert", item.parent, "end", "-id", item.id, "-text", item.label, "-values",
             ui::tk::Value::list({item.values[0], item.values[1], item.values[2]}), "-open", item.open ? "1" : "0"});
  }
}

void delete_top(ui::tk::Interp& tk, const std::string& tree) {
  const std::vector<std::string> top = tk.call_list({tree, "children", ""});
  if (!top.empty()) tk.call({tree, "delete", ui::tk::Value::list(std::vector<ui::tk::Value>(top.begin(), top.end()))});
}

// The model's share of a refill: the rows and the items, no Tk.
void BM_TreeRowsModelOnly(benchmark::State& state) {
  private_hive();
  const LinkJson st = full_state();
  for (auto _ : state) benchmark::DoNotOptimize(tree_items(st));
}
BENCHMARK(BM_TreeRowsModelOnly)->Unit(benchmark::kMillisecond)->MinTime(0.3);

// `with_delete`: the old rows' delete is timed too, as a refill has it.
void BM_BareTreeInserts(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = devices_window();
  auto& tk = w->interp();
  const std::string tree = *w->held.tree;
  const auto items = tree_items(w->held.state);
  delete_top(tk, tree);
  insert_bare(tk, tree, items);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      state.PauseTiming();
      delete_top(tk, tree);
      state.ResumeTiming();
    } else {
      delete_top(tk, tree);
    }
    insert_bare(tk, tree, items);
  }
  state.counters["rows"] = static_cast<double>(items.size());
}
BENCHMARK(BM_BareTreeInserts)->ArgName("with_delete")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// ---- one poll answer, with the Install page's "Last operation" log

LinkJson running_job() {
  LinkJson log = LinkJson::array();
  for (int l = 0; l < 60; ++l) log.push_back("12:00:" + std::to_string(10 + l % 50) + " searching, pass " + std::to_string(l));
  return {{"id", "j5"},     {"kind", "find_badge"}, {"title", "Find badge"}, {"state", "running"},
          {"step", "Searching"}, {"percent", 42.7}, {"log", log}};
}

// `bridges`: 10 as in the full state, or 0 (the Install page holds the agent's card alone).
std::unique_ptr<ui::SettingsWindow> install_built_window(int bridges) {
  LinkJson st = full_state();
  if (bridges == 0) st["topology"]["bridges"] = LinkJson::array();
  auto w = open_window(std::move(st));
  w->_finish_tabs();  // the Install page among them, built while Setup is on show
  return w;
}

void BM_PollAnswerHandled(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = install_built_window(static_cast<int>(state.range(0)));
  if (!w->held.job_log) {
    state.SkipWithError("no job log");
    return;
  }
  const ui::CallValue answer = LinkJson{{"ok", true}, {"job", running_job()}};
  auto& tk = w->interp();
  for (auto _ : state) {
    w->_job_answer("j5", true, answer);
    state.PauseTiming();
    if (w->timers().count("job")) tk.after_cancel(w->timers().at("job"));
    state.ResumeTiming();
  }
  const std::string shown = tk.call({*w->held.job_log, "get", "1.0", "end-1c"});
  if (shown != su::job_log(running_job()).text) state.SkipWithError("the log is not the job's");
  state.counters["log_lines"] = 60;
  state.counters["cards"] = static_cast<double>(w->held.update_cards ? w->held.update_cards->size() : 0);
}
BENCHMARK(BM_PollAnswerHandled)->ArgName("bridges")->Arg(10)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

// For the cards' share of a poll: each of the 11 card paints copies the state document.
void BM_ElevenCopiesOfTheState(benchmark::State& state) {
  private_hive();
  const LinkJson st = full_state();
  for (auto _ : state) {
    for (int i = 0; i < 11; ++i) {
      LinkJson copy = st;
      benchmark::DoNotOptimize(copy);
    }
  }
}
BENCHMARK(BM_ElevenCopiesOfTheState)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

void BM_TextDeleteAndInsert(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = install_built_window(0);
  if (!w->held.job_log) {
    state.SkipWithError("no job log");
    return;
  }
  auto& tk = w->interp();
  const std::string text = *w->held.job_log;
  const std::string log = su::job_log(running_job()).text;
  tk.configure(text, {"-state", "normal"});
  for (auto _ : state) {
    tk.call({text, "delete", "1.0", "end"});
    tk.call({text, "insert", "1.0", log});
  }
  tk.configure(text, {"-state", "disabled"});
}
BENCHMARK(BM_TextDeleteAndInsert)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

}  // namespace
