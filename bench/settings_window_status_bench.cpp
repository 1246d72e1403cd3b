// The settings window's Status page drawn for a state of 50 bridges with 10
// settings each, against the same widgets made and placed with bare Tk
// commands in the same loop (bound 2x), on a private Xvfb. The bare side makes
// every widget the page made, with the options that shape its text and
// layout (text, style, font, wrap length, padding) and its placement, but
// nothing the page computes or binds; the raw text inserted once as the page
// does. Both sides end with the layout done (update idletasks).
// Each side's widgets are destroyed between rounds, outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/same_run_ratio.h"
#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_window.h"

namespace {

using namespace talvenor;
using Clock = std::chrono::steady_clock;

ui::LinkJson fifty_bridges() {
  ui::LinkJson bridges = ui::LinkJson::array();
  for (int b = 0; b < 50; ++b) {
    ui::LinkJson settings = ui::LinkJson::object();
    for (int k = 0; k < 10; ++k) settings["setting_number_" + std::to_string(k)] = k * b;
    bridges.push_back({{"device_id", "bridge-" + std::to_string(b)}, {"connection_id", "c"}, {"settings", settings}});
  }
  return {{"durer", {{"version", "3.2.1"}, {"boot_id", std::string(32, 'a')}}},
          {"registry", {{"local", {{"sections", {"bridge_settings"}}}}}},
          {"bridges", bridges}};
}

struct Bare {
  std::string command;
  std::string path;
  std::vector<ui::tk::Value> options;
  std::string manager;
  std::vector<ui::tk::Value> placement;
  std::string text_content;  // a text widget's contents
};

const std::map<std::string, std::string> COMMAND_OF = {
    {"TFrame", "ttk::frame"},   {"TLabel", "ttk::label"},         {"TButton", "ttk::button"},
    {"Text", "text"},           {"TScrollbar", "ttk::scrollbar"}, {"Frame", "frame"},
    {"Label", "label"},         {"Canvas", "canvas"},             {"TCheckbutton", "ttk::checkbutton"},
    {"TSeparator", "ttk::separator"},
};

// Every widget under `path`, parents first; false when one is of a class
// the bare side cannot make (the figure would leave it out).
bool record(ui::tk::Interp& tk, const std::string& path, std::vector<Bare>& out, std::string& unknown) {
  for (const auto& c : tk.call_list({"winfo", "children", path})) {
    const std::string cls = tk.winfo("class", c);
    if (cls == "Toplevel") continue;  // a tip window
    auto it = COMMAND_OF.find(cls);
    if (it == COMMAND_OF.end()) {
      unknown = cls;
      return false;
    }
    Bare b;
    b.command = it->second;
    b.path = c;
    // The options that shape the text and its layout, as the page set them.
    const auto keep = [&](std::initializer_list<const char*> names) {
      for (const char* n : names) {
        std::string v;
        try {
          v = tk.call({c, "cget", n});
        } catch (const ui::tk::TclError&) {  // not an option of this class
          continue;
        }
        if (!v.empty()) {
          b.options.emplace_back(n);
          b.options.emplace_back(v);
        }
      }
    };
    if (cls == "TLabel" || cls == "TButton" || cls == "TCheckbutton") keep({"-text", "-style", "-wraplength", "-font"});
    if (cls == "Label") keep({"-text", "-wraplength", "-font", "-justify", "-anchor", "-bg", "-fg"});
    if (cls == "TFrame") keep({"-style", "-padding"});
    if (cls == "Frame") keep({"-bg", "-padx", "-pady"});
    if (cls == "Text") {
      keep({"-font", "-wrap", "-width", "-height"});
      b.text_content = tk.call({c, "get", "1.0", "end-1c"});
    }
    b.manager = tk.winfo("manager", c);
    if (b.manager == "grid" || b.manager == "pack") {
      for (const auto& w : tk.call_list({b.manager, "info", c})) b.placement.emplace_back(w);
    }
    out.push_back(std::move(b));
    if (!record(tk, c, out, unknown)) return false;
  }
  return true;
}

void bare_build(ui::tk::Interp& tk, const std::vector<Bare>& widgets) {
  for (const auto& b : widgets) {
    tk.create(b.command, b.path, b.options);
    if (!b.text_content.empty()) tk.call({b.path, "insert", "1.0", b.text_content});
    if (b.manager == "grid") tk.grid(b.path, b.placement);
    if (b.manager == "pack") tk.pack(b.path, b.placement);
  }
}

void BM_StatusPageDrawAgainstBareLabels(benchmark::State& state) {
  if (!talvenor::testing::XvfbDisplay::shared(96).ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  auto w = std::make_unique<ui::SettingsWindow>(std::make_shared<ui::FakeControlLink>(), ui::LinkJson::object(),
                                                std::make_unique<ui::FakeDialogs>());
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  w->_start(metrics);
  w->held.state = fifty_bridges();
  ui::tk::Interp& tk = w->interp();
  const std::string page = tk.create("ttk::frame", ".statuspage");
  const std::string bare_page = tk.create("ttk::frame", ".barepage");
  const auto clear = [&](const std::string& p) {
    const std::vector<std::string> children = tk.call_list({"winfo", "children", p});
    if (!children.empty()) tk.destroy(children);
  };
  w->_fill_status(page);
  std::vector<Bare> widgets;
  std::string unknown;
  if (!record(tk, page, widgets, unknown)) {
    state.SkipWithError(("the page holds a widget of class " + unknown).c_str());
    return;
  }
  // The bare copies live under their own frame.
  for (auto& b : widgets) b.path.replace(0, page.size(), bare_page);
  for (auto& b : widgets) {
    for (auto& v : b.placement) {
      const std::string s = v.text();
      if (s.rfind(page, 0) == 0) v = ui::tk::Value(bare_page + s.substr(page.size()));
    }
  }
  clear(page);
  Clock::duration in_path{}, in_anchor{};
  double rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    w->_fill_status(page);
    tk.call({"update", "idletasks"});
    in_path += Clock::now() - t0;
    clear(page);
    t0 = Clock::now();
    bare_build(tk, widgets);
    tk.call({"update", "idletasks"});
    in_anchor += Clock::now() - t0;
    clear(bare_page);
    ++rounds;
  }
  talvenor::bench::report_ratio(state, in_path, in_anchor, rounds, 2.0);
  state.counters["widgets"] = static_cast<double>(widgets.size());
}
BENCHMARK(BM_StatusPageDrawAgainstBareLabels)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
