// The settings window's costs, each against its yardstick in the same run, on a private Xvfb:
// - the 52 schema rows built into one card against the same widgets made and placed with
//   bare Tk commands (no variables, traces or callbacks); `_clear` of that card against one
//   bare `destroy` of the same paths;
// - the delay from a worker's end to its `done` over 200 calls, against the period of an
//   empty 100 ms `after` timer re-armed on the same loop;
// - the CPU of an idle loop with the drain timer over 30 s against one without it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"

namespace {

using namespace talvenor;
namespace su = ui::settings_ui;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::unique_ptr<ui::SettingsWindow> open_window() {
  // Fake link, empty state and fake dialogs: the window is real Tk on the display, but what it
  // talks to is in-process.
  auto w = std::make_unique<ui::SettingsWindow>(std::make_shared<ui::FakeControlLink>(), ui::LinkJson::object(),
                                                std::make_unique<ui::FakeDialogs>());
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  w->_start(metrics);
  return w;
}

// Every schema row into `card`, the bridge's two switches as the one mode row.
void build_rows(ui::SettingsWindow& w, const std::vector<su::Row>& rows, const std::string& card) {
  // The first mode row met is only remembered and takes up no line; both are built together where
  // the second one stands. With rows A, mode, B, mode, the lines are A 0, B 2, mode row 4. `fido`
  // points into `rows`, so the vector must not change during the loop.
  const su::Row* fido = nullptr;
  int line = 0;
  for (const auto& r : rows) {
    const bool mode = r.field->section == su::_MODE_KEYS[0].first &&
                      (r.field->key == su::_MODE_KEYS[0].second || r.field->key == su::_MODE_KEYS[1].second);
    if (mode && !fido) {
      fido = &r;
      continue;
    }
    if (mode) {
      w._build_mode_row(card, {*fido, r}, line);
    } else {
      w._build_field_row(card, r, line);
    }
    line += 2;
  }
}

// One widget of a built card: how to make it again with bare commands.
struct Bare {
  std::string command;
  std::string path;
  std::vector<ui::tk::Value> options;
  // Empty when no geometry manager holds the widget; it is then made again but not placed.
  std::string manager;
  std::vector<ui::tk::Value> placement;
};

const std::map<std::string, std::string> COMMAND_OF = {
    {"TFrame", "ttk::frame"},       {"TLabel", "ttk::label"},   {"TCombobox", "ttk::combobox"},
    {"TEntry", "ttk::entry"},       {"TButton", "ttk::button"}, {"TCheckbutton", "ttk::checkbutton"},
};

// Appends the subtree of `path` with each parent ahead of its children. `bare_build` replays the
// list in that order, and Tk refuses to create a widget whose parent does not exist yet.
void record(ui::tk::Interp& tk, const std::string& path, std::vector<Bare>& out) {
  for (const auto& c : tk.call_list({"winfo", "children", path})) {
    Bare b;
    const std::string cls = tk.winfo("class", c);
    // Leaves out the widget's whole subtree too, since the recursion below is not reached.
    if (!COMMAND_OF.count(cls)) continue;  // a tip window
    b.command = COMMAND_OF.at(cls);
    b.path = c;
    // Only the text or the value list is carried over, so the yardstick pays for the visible
    // content but not for variables or callbacks.
    if (cls == "TLabel" || cls == "TButton" || cls == "TCheckbutton") {
      b.options = {"-text", tk.call({c, "cget", "-text"})};
    }
    if (cls == "TCombobox") b.options = {"-values", tk.call({c, "cget", "-values"})};
    b.manager = tk.winfo("manager", c);
    // The manager's info lists the placement as options ("-in" included).
    if (!b.manager.empty()) {
      for (const auto& w : tk.call_list({b.manager, "info", c})) b.placement.emplace_back(w);
    }
    out.push_back(std::move(b));
    record(tk, c, out);
  }
}

// The card must exist and be empty of these paths: Tk rejects a path name already in use, so
// callers clear or destroy between two builds.
void bare_build(ui::tk::Interp& tk, const std::vector<Bare>& widgets) {
  for (const auto& b : widgets) {
    tk.create(b.command, b.path, b.options);
    if (b.manager == "grid") tk.grid(b.path, b.placement);
    if (b.manager == "pack") tk.pack(b.path, b.placement);
  }
}

// Direct children of `card` only, since destroying a Tk widget takes its descendants along. For
// ".card" the search for a further dot starts at index 6: ".card.a" is kept, ".card.a.b" is
// dropped.
std::vector<std::string> top_paths(const std::vector<Bare>& widgets, const std::string& card) {
  std::vector<std::string> out;
  for (const auto& b : widgets) {
    if (b.path.rfind(card + ".", 0) == 0 && b.path.find('.', card.size() + 1) == std::string::npos) {
      out.push_back(b.path);
    }
  }
  return out;
}

// SkipWithError does not leave the calling benchmark, so each caller has to return when this gives
// false.
bool have_display(benchmark::State& state) {
  if (talvenor::testing::XvfbDisplay::shared(96).ok()) return true;
  state.SkipWithError("Xvfb did not start");
  return false;
}

const std::vector<su::Row>& schema_rows() {
  static const std::vector<su::Row> rows = su::build_rows(ui::LinkJson::object());
  return rows;
}

void BM_RowsIntoOneCard(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window();
  const std::string card = w->interp().create("ttk::frame", ".card");
  for (auto _ : state) {
    const auto start = Clock::now();
    build_rows(*w, schema_rows(), card);
    // Under UseManualTime only the seconds handed over here count; emptying the card and rendering
    // below stay out of the result.
    state.SetIterationTime(since(start));
    w->_clear(card);
    w->_render();
  }
  state.counters["rows"] = static_cast<double>(schema_rows().size());
}
BENCHMARK(BM_RowsIntoOneCard)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareWidgetsIntoOneCard(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window();
  auto& tk = w->interp();
  const std::string card = tk.create("ttk::frame", ".card");
  // Built once through the window just to be recorded, then cleared so that the recorded paths are
  // free for `bare_build`.
  build_rows(*w, schema_rows(), card);
  std::vector<Bare> widgets;
  record(tk, card, widgets);
  w->_clear(card);
  for (auto _ : state) {
    const auto start = Clock::now();
    bare_build(tk, widgets);
    state.SetIterationTime(since(start));
    // Untimed, and needed before the next round can create the same paths again.
    tk.destroy(top_paths(widgets, card));
  }
  state.counters["widgets"] = static_cast<double>(widgets.size());
}
BENCHMARK(BM_BareWidgetsIntoOneCard)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ClearTheCard(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window();
  const std::string card = w->interp().create("ttk::frame", ".card");
  for (auto _ : state) {
    build_rows(*w, schema_rows(), card);
    const auto start = Clock::now();
    w->_clear(card);
    state.SetIterationTime(since(start));
    w->_render();
  }
}
BENCHMARK(BM_ClearTheCard)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareDestroyOfTheCard(benchmark::State& state) {
  if (!have_display(state)) return;
  auto w = open_window();
  auto& tk = w->interp();
  const std::string card = tk.create("ttk::frame", ".card");
  build_rows(*w, schema_rows(), card);
  std::vector<Bare> widgets;
  record(tk, card, widgets);
  w->_clear(card);
  // Worked out before the loop, so the timed span holds nothing but the destroy call.
  const auto paths = top_paths(widgets, card);
  for (auto _ : state) {
    bare_build(tk, widgets);
    const auto start = Clock::now();
    tk.destroy(paths);
    state.SetIterationTime(since(start));
  }
}
BENCHMARK(BM_BareDestroyOfTheCard)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the result queue's delay, against the loop's own 100 ms timer period

double percentile(std::vector<double> v, double p) {
  // Sorts its own copy, so the caller's order stays. The index is p times the size, cut to the
  // last element: 200 delays at 0.99 give index 198, the second largest. `v` must hold at least
  // one value.
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_WorkerEndToDone(benchmark::State& state) {
  if (!have_display(state)) return;
  for (auto _ : state) {
    auto w = open_window();
    auto& tk = w->interp();
    constexpr int CALLS = 200;
    std::vector<double> delays;
    std::vector<double> periods;
    auto last_tick = std::make_shared<Clock::time_point>(Clock::now());
    // Re-arms itself only after noting the time, so each period is the 100 ms wait plus whatever
    // the loop adds. The captures by reference hold because `_main_loop` runs inside this scope.
    std::function<void()> tick = [&] {
      const auto now = Clock::now();
      periods.push_back(std::chrono::duration<double, std::milli>(now - *last_tick).count());
      *last_tick = now;
      w->_later("yardstick", 100, tick);
    };
    w->_later("yardstick", 100, tick);
    int issued = 0;
    std::function<void()> issue = [&] {
      w->_async(
          [](ui::ControlLink&) {
            // The worker's last act is to read the steady clock; its value travels as the result,
            // and `done` subtracts it from its own reading of the same clock.
            const double end = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
            return ui::LinkJson(end);
          },
          [&](bool, const ui::CallValue& v) {
            const double end = std::get<ui::LinkJson>(v).get<double>();
            delays.push_back(std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count() -
                             end);
            // Destroying the root window ends `_main_loop`, so the counters are computed only
            // after all 200 delays are in.
            if (delays.size() == CALLS) tk.destroy({"."});
          });
      // The next call is armed without waiting for this one's answer. 13 shares no factor with
      // 100, so the calls start at shifting points of a 100 ms period instead of always the same
      // one.
      if (++issued < CALLS) w->_later("issue", 13, issue);  // spread over about 26 drain periods
    };
    w->_later("issue", 13, issue);
    w->_main_loop();
    state.counters["done_p99_ms"] = percentile(delays, 0.99);
    state.counters["timer_period_ms"] = percentile(periods, 0.5);
    // The 99th percentile delay over the median period: 1 means that a slow answer waits about one
    // timer period.
    state.counters["ratio"] = percentile(delays, 0.99) / percentile(periods, 0.5);
  }
}
BENCHMARK(BM_WorkerEndToDone)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- idle CPU with and without the drain timer

double cpu_seconds() {
  timespec t{};
  // Processor time of all threads of this process; time spent asleep adds nothing, nor does the
  // Xvfb server's own work.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double idle_cpu(bool drain, int seconds) {
  auto w = open_window();
  auto& tk = w->interp();
  // Comes before the closing timer is set, which goes straight to the interpreter and ends the
  // loop in both variants.
  if (!drain) w->_cancel_timers();
  tk.after(seconds * 1000, [&tk] { tk.destroy({"."}); });
  // Read after the window is open, so building it is not counted as idle cost.
  const double start = cpu_seconds();
  w->_main_loop();
  return cpu_seconds() - start;
}

void BM_IdleCpu30s(benchmark::State& state) {
  if (!have_display(state)) return;
  for (auto _ : state) {
    // The two runs follow each other, each with a fresh window, so one iteration takes about 60 s.
    const double with = idle_cpu(true, 30);
    const double without = idle_cpu(false, 30);
    state.counters["with_drain_cpu_s"] = with;
    state.counters["without_drain_cpu_s"] = without;
    // A zero yardstick reports 0 rather than dividing by it; 0.06 s against 0.03 s would give 2.
    state.counters["ratio"] = without > 0 ? with / without : 0;
  }
}
BENCHMARK(BM_IdleCpu30s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
