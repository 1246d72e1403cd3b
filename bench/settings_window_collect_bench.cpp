// The settings window's collect step against its yardstick in the same loop
// (same_run_ratio.h gives the ratio counter), on a private Xvfb: _collect over
// the 52 schema rows built into one card, every row that shows a value overridden (the row
// checks, the Tk variable reads, the document) against build_document of the same edits prepared
// once (bound 3x; the variable reads are the difference).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/same_run_ratio.h"
#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_document.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"

namespace {

using namespace talvenor;
namespace su = ui::settings_ui;
using talvenor::bench::same_run_ratio;

std::unique_ptr<ui::SettingsWindow> open_window() {
  auto w = std::make_unique<ui::SettingsWindow>(std::make_shared<ui::FakeControlLink>(), ui::LinkJson::object(),
                                                std::make_unique<ui::FakeDialogs>());
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  w->_start(metrics);
  return w;
}

// Every schema row into `card`, the bridge's two switches as the one mode row.
void build_rows(ui::SettingsWindow& w, const std::vector<su::Row>& rows, const std::string& card) {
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

void BM_CollectAgainstBuildDocument(benchmark::State& state) {
  if (!talvenor::testing::XvfbDisplay::shared(96).ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  auto w = open_window();
  const std::vector<su::Row> rows = su::build_rows(ui::LinkJson::object());
  const std::string card = w->interp().create("ttk::frame", ".card");
  build_rows(*w, rows, card);
  // Every row that shows a value overridden, so the document holds it.
  auto& tk = w->interp();
  for (const ui::EditorEntry& e : w->held.widgets)
    if (e.boolean || !tk.get_text(e.var).empty()) tk.set_var(e.use, "1");
  // The edits _collect makes, read once.
  std::vector<su::Edit> edits;
  for (const ui::EditorEntry& e : w->held.widgets) {
    ui::ReadBack back;
    if (e.boolean) {
      back = {su::Json(tk.get_bool(e.var)), std::nullopt, true};
    } else {
      back = w->_raw_for(*e.field, tk.get_text(e.var));
    }
    edits.push_back({e.field, tk.get_bool(e.use) && back.stated, back.raw.value_or(su::Json(nullptr)),
                     back.allowed.value_or(su::Json(nullptr))});
  }
  const auto collected = w->_collect();
  if (!collected || *collected != su::build_document(edits) || collected->empty()) {
    const std::string why = std::string("_collect did not give the document of the same edits: ") +
                            (collected ? collected->dump().substr(0, 200) : std::string("none"));
    state.SkipWithError(why.c_str());
    return;
  }
  same_run_ratio(
      state, 3.0, [&] { benchmark::DoNotOptimize(w->_collect()); },
      [&] { benchmark::DoNotOptimize(su::build_document(edits)); });
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["edits"] = static_cast<double>(edits.size());
}
BENCHMARK(BM_CollectAgainstBuildDocument)->Unit(benchmark::kMicrosecond);

}  // namespace
