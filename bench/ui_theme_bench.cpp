// The window theme's costly pieces, each against its yardstick in the same run: a cold card
// picture at scale 2.0 against one bare compress2 level 9 of its grown rows; apply_theme on a
// fresh interpreter (drawing memo cold, then warm) against Tk creating the same photo images
// from the finished base64 texts (and, as a second floor, making each of them a ttk image
// element); px against one bare `winfo fpixels . 1i`. Runs on a private
// Xvfb per resolution.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/tk.h"
#include "ui/tk_native.h"
#include "ui/tk_widget.h"
#include "ui/ui_theme.h"
#include "ui/ui_theme_draw.h"

namespace {

using namespace talvenor;
namespace theme = ui::ui_theme;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the card picture at scale 2.0: side 38, radius 16, grown by 192 x 192

std::string card_fill(std::uint32_t i) {
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06X", i & 0xFFFFFF);
  return colour;
}

void BM_CardPictureCold(benchmark::State& state) {
  std::uint32_t i = 0x100000;  // a fresh fill every time: never in the memo
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        theme::_box_png(38, 16, card_fill(++i), std::string("#E2E2E2"), 2, 0, "", {192, 192}));
  }
}
BENCHMARK(BM_CardPictureCold)->Unit(benchmark::kMillisecond);

// The rows the encoder deflated, read back from one of its pictures.
std::string card_rows() {
  const auto file = core::base64_decode(
      theme::_box_png(38, 16, "#FFFFFF", std::string("#E2E2E2"), 2, 0, "", {192, 192}));
  const auto* f = reinterpret_cast<const unsigned char*>(file->data());
  const auto be = [&](size_t at) {
    return static_cast<uLong>(f[at] << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3]);
  };
  uLongf len = be(20) * (1 + 4 * be(16));
  std::string rows(len, '\0');
  uncompress(reinterpret_cast<Bytef*>(rows.data()), &len, f + 41, be(33));
  return rows;
}

void BM_CardRowsCompress2Level9(benchmark::State& state) {
  const std::string rows = card_rows();
  std::vector<Bytef> out(compressBound(static_cast<uLong>(rows.size())));
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(rows.data()),
              static_cast<uLong>(rows.size()), 9);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CardRowsCompress2Level9)->Unit(benchmark::kMillisecond);

// ---- apply_theme on a fresh interpreter

// The finished base64 texts of one themed interpreter's pictures, by resolution.
std::map<int, std::vector<std::string>>& texts() {
  static std::map<int, std::vector<std::string>> t;
  return t;
}

void theme_fresh(benchmark::State& state, int dpi) {
  if (!talvenor::testing::XvfbDisplay::shared(dpi).ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  for (auto _ : state) {
    ui::tk::Interp tk;
    const auto start = Clock::now();
    theme::apply_theme(tk);
    state.SetIterationTime(seconds_since(start));
    if (texts()[dpi].empty()) {
      // The keep list holds the theme's pictures and its font names; fonts have no -data.
      const auto images = tk.call_list({"image", "names"});
      for (const auto& name : theme::_keep(tk).objects) {
        if (std::find(images.begin(), images.end(), name) == images.end()) continue;
        texts()[dpi].push_back(tk.call({name, "cget", "-data"}));
      }
    }
  }
}

void photos_from_texts(benchmark::State& state, int dpi) {
  if (!talvenor::testing::XvfbDisplay::shared(dpi).ok() || texts()[dpi].empty()) {
    state.SkipWithError("no themed interpreter to copy");
    return;
  }
  for (auto _ : state) {
    ui::tk::Interp tk;
    const auto start = Clock::now();
    for (const auto& data : texts()[dpi]) {
      tk.call({"image", "create", "photo", "-data", data, "-format", "png"});
    }
    state.SetIterationTime(seconds_since(start));
  }
  state.counters["pictures"] = static_cast<double>(texts()[dpi].size());
}

// A second measure of the floor: the same photos, each then made a ttk image element, which
// realises the picture on the display (Tk's own cost inside every element the theme makes).
void photos_and_elements(benchmark::State& state, int dpi) {
  if (!talvenor::testing::XvfbDisplay::shared(dpi).ok() || texts()[dpi].empty()) {
    state.SkipWithError("no themed interpreter to copy");
    return;
  }
  for (auto _ : state) {
    ui::tk::Interp tk;
    tk.call({"ttk::style", "theme", "use", "clam"});
    const auto start = Clock::now();
    int n = 0;
    for (const auto& data : texts()[dpi]) {
      const std::string image =
          tk.call({"image", "create", "photo", "-data", data, "-format", "png"});
      tk.call({"ttk::style", "element", "create", "bench." + std::to_string(++n), "image",
               ui::tk::Value::list({image})});
    }
    state.SetIterationTime(seconds_since(start));
  }
}

// The first run at a resolution draws every picture: one iteration is all there is.
void BM_ApplyThemeColdMemo_s1(benchmark::State& state) { theme_fresh(state, 96); }
void BM_PhotosFromTexts_s1(benchmark::State& state) { photos_from_texts(state, 96); }
void BM_PhotosAndElements_s1(benchmark::State& state) { photos_and_elements(state, 96); }
void BM_ApplyThemeWarmMemo_s1(benchmark::State& state) { theme_fresh(state, 96); }
void BM_ApplyThemeColdMemo_s2(benchmark::State& state) { theme_fresh(state, 192); }
void BM_PhotosFromTexts_s2(benchmark::State& state) { photos_from_texts(state, 192); }
void BM_PhotosAndElements_s2(benchmark::State& state) { photos_and_elements(state, 192); }
void BM_ApplyThemeWarmMemo_s2(benchmark::State& state) { theme_fresh(state, 192); }
BENCHMARK(BM_ApplyThemeColdMemo_s1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosFromTexts_s1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosAndElements_s1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyThemeWarmMemo_s1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyThemeColdMemo_s2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosFromTexts_s2)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosAndElements_s2)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyThemeWarmMemo_s2)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- px against the bare resolution query

void BM_Px(benchmark::State& state) {
  if (!talvenor::testing::XvfbDisplay::shared(96).ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  ui::tk::Interp tk;
  ui::tk::TkWidget root(tk, ".");
  for (auto _ : state) benchmark::DoNotOptimize(theme::px(root, 14));
}
BENCHMARK(BM_Px);

void BM_BareWinfoFpixels(benchmark::State& state) {
  if (!talvenor::testing::XvfbDisplay::shared(96).ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  ui::tk::Interp tk;
  Tcl_Interp* interp = ui::tk::NativeAccess::interp(tk);
  Tcl_Obj* words[] = {Tcl_NewStringObj("winfo", -1), Tcl_NewStringObj("fpixels", -1),
                      Tcl_NewStringObj(".", -1), Tcl_NewStringObj("1i", -1)};
  for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
  for (auto _ : state) {
    Tcl_EvalObjv(interp, 4, words, TCL_EVAL_GLOBAL);
    double v = 0;
    Tcl_GetDoubleFromObj(interp, Tcl_GetObjResult(interp), &v);
    benchmark::DoNotOptimize(v);
  }
  for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
}
BENCHMARK(BM_BareWinfoFpixels);

}  // namespace
