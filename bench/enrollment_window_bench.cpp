// The enrollment window's costs, each against its yardstick in the same run:
// - a refresh tick with nothing changed (`_fresh_view` reading the state and
//   unsealing the identity key for the fingerprint, `_same`, no render; a
//   question to the agent already out, so no worker starts) against
//   `build_view` alone over the same state in hand, with p50 and p99 of both;
// - `_render` of a "ready" view on a private Xvfb (render model, QR encode,
//   photo, widgets) against `QRcode_encodeString` of the same link plus one
//   zoomed photo put-block of its modules into a photo of the same side: with
//   nothing changed, with one part changed (the address check's line, a new
//   code) and with the content built again (a message shown or gone);
// - a "ready" view from the store against load_state, the unseal and the
//   fingerprint called alone (the ratio counter), with p99;
// - 1,000 results drained by the inbox in one pump against the same 1,000
//   callbacks called directly with the same results.
#include <benchmark/benchmark.h>

#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/same_run_ratio.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "platform/dpapi_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/dialogs_fake.h"
#include "ui/enrollment_render.h"
#include "ui/enrollment_view.h"
#include "ui/enrollment_window.h"
#include "ui/enrollment_window_shell.h"
#include "ui/tk_native.h"

// Tk's header last: it brings X11's macros (None, Bool) that the headers above must not see.
#include <tk.h>

namespace {

namespace ui = talvenor::ui;
namespace ew = talvenor::ui::enrollment_window;
using Clock = std::chrono::steady_clock;

const std::string BASE = "https://qdm-enrollment.eu-west-12.corp.example.invalid";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void percentiles(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}

// A key store holding a ready code and a sealed identity key.
struct Store {
  talvenor::testing::TempDir dir{"enrollment-window-bench"};
  talvenor::testing::ScopedEnv pipes{"TALVENOR_PIPE_DIR", (dir.path() / "run").string()};
  talvenor::platform::dpapi::TempMachineProtection dpapi;
  talvenor::cloud::KeyStore ks{dir.path() / "TalvenorDurer"};
  Store() {
    talvenor::cloud::EnrollmentState s;
    s.machine_id = "m-042a7f";
    s.ticket_id = "t-1";
    s.approval_code = "KB4M-7QX2";
    s.approval_code_expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 7 * 24 * 3600;
    ks.save_state(s);
    ks.load_or_create_keypair();
  }
};

Store& store() {
  static Store s;
  return s;
}

const ui::Probe OK_PROBE{"ok", "The QDM answers and takes enrollments.", true};

// ---------------------------------------------------------------- the refresh tick

void BM_RefreshTickNothingChanged(benchmark::State& state) {
  Store& s = store();
  ew::Holder holder;
  holder.base_url = BASE;
  holder.probe = OK_PROBE;
  holder.view = ui::build_view(s.ks, s.ks.load_state(), BASE, holder.probe);
  holder.asking = true;  // the last question is still out: the tick asks nothing
  int renders = 0, rearmed = 0, workers = 0;
  ew::CycleEffects fx;
  fx.render = [&] { ++renders; };
  fx.after = [&](int, std::function<void()>) { ++rearmed; };
  fx.bg = [&](std::function<std::any()>, ew::Inbox::Callback) { ++workers; };
  fx.ask = [](const ui::DurerAsk&) { return ew::AskPair{std::nullopt, "busy"}; };
  ew::RefreshCycle cycle(holder, s.ks, fx);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    cycle._refresh();
    const double t = since(t0);
    state.SetIterationTime(t);
    us.push_back(t * 1e6);
  }
  if (holder.view.status != "ready" || renders != 0 || workers != 0) {
    state.SkipWithError("the tick saw a change or started a worker");
    return;
  }
  percentiles(state, us);
  state.counters["renders"] = renders;
  state.counters["rearmed"] = rearmed;
}
BENCHMARK(BM_RefreshTickNothingChanged)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BuildViewAlone(benchmark::State& state) {
  Store& s = store();
  const auto st = s.ks.load_state();
  const std::optional<ui::Probe> probe = OK_PROBE;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ui::View v = ui::build_view(s.ks, st, BASE, probe);
    benchmark::DoNotOptimize(v.fingerprint.data());
    const double t = since(t0);
    state.SetIterationTime(t);
    us.push_back(t * 1e6);
  }
  percentiles(state, us);
}
BENCHMARK(BM_BuildViewAlone)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A "ready" view from the store (the state read, build_view with its unseal
// and fingerprint) against load_state, the unseal and the fingerprint called
// alone in the same loop (bound 1.3x); p50 and p99 of the view.
void BM_BuildViewAgainstItsParts(benchmark::State& state) {
  Store& s = store();
  const std::optional<ui::Probe> probe = OK_PROBE;
  Clock::duration in_view{}, in_parts{};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ui::View v = ui::build_view(s.ks, s.ks.load_state(), BASE, probe);
    benchmark::DoNotOptimize(v.fingerprint.data());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(s.ks.load_state());
    const auto pair = s.ks.load_or_create_keypair();
    benchmark::DoNotOptimize(talvenor::cloud::enrollment_lib::crypto::short_public_key_fingerprint(pair.public_key));
    const auto t2 = Clock::now();
    in_view += t1 - t0;
    in_parts += t2 - t1;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (v.status != "ready") {
      state.SkipWithError("the view is not ready");
      return;
    }
  }
  talvenor::bench::report_ratio(state, in_view, in_parts, static_cast<double>(us.size()), 1.3);
  percentiles(state, us);
}
BENCHMARK(BM_BuildViewAgainstItsParts)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- the render

bool have_display(benchmark::State& state) {
  if (talvenor::testing::XvfbDisplay::shared(96).ok()) return true;
  state.SkipWithError("Xvfb did not start");
  return false;
}

std::unique_ptr<ew::EnrollmentWindow> open_window(ui::tk::Interp& tk) {
  Store& s = store();
  ew::ShellOptions o;
  o.ask = [](const ui::DurerAsk&) -> ew::AskPair { return {ui::LinkJson{{"enrolled", false}}, "up"}; };
  o.probe = [](const std::string&) { return OK_PROBE; };
  o.browse = [](const std::string&) {};
  o.read_setting = [] { return ui::QdmSetting{BASE + "/api/", "local", BASE + "/api/", {}}; };
  o.machine_name = [] { return std::string("pc-042"); };
  o.dialogs = std::make_unique<ui::FakeDialogs>();
  return std::make_unique<ew::EnrollmentWindow>(tk, s.ks, ui::build_view(s.ks, s.ks.load_state(), BASE), BASE,
                                                std::move(o));
}

int count_widgets(ui::tk::Interp& tk, const std::string& path) {
  int n = 0;
  for (const auto& c : tk.call_list({"winfo", "children", path})) n += 1 + count_widgets(tk, c);
  return n;
}

// Lets the first address check and agent answer land, so later ticks change nothing.
void settle(ui::tk::Interp& tk, ew::EnrollmentWindow& w) {
  const auto end = Clock::now() + std::chrono::seconds(5);
  while ((!w.holder().probe || !w.holder().durer_link) && Clock::now() < end) tk.update();
  tk.update();
}

// Nothing changes between the renders: each one finds its widgets showing the view already.
void BM_RenderReadyView(benchmark::State& state) {
  if (!have_display(state)) return;
  ui::tk::Interp tk;
  auto w = open_window(tk);
  settle(tk, *w);
  if (w->holder().view.status != "ready") {
    state.SkipWithError("the view is not ready");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    w->_render();
    const double t = since(t0);
    state.SetIterationTime(t);
    us.push_back(t * 1e6);
    tk.update();  // drawing and the destroyed widgets, outside the figure
  }
  if (w->qr_image().empty()) {
    state.SkipWithError("the render made no QR picture");
    return;
  }
  percentiles(state, us);
  state.counters["qr_side_px"] = tk.call_int({"image", "width", w->qr_image()});
  state.counters["link_chars"] = static_cast<double>(w->holder().view.url.size());
  state.counters["widgets"] = count_widgets(tk, w->content());
}
BENCHMARK(BM_RenderReadyView)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

// The same render after a part of the view changed, each iteration flipping it between two
// states: `change` 0 the address check's answer (one label), 1 a new code (the QR picture, the
// code and its expiry), 2 a message shown and gone (the content built again). Same yardstick.
void BM_RenderReadyViewPartChanged(benchmark::State& state) {
  if (!have_display(state)) return;
  ui::tk::Interp tk;
  auto w = open_window(tk);
  settle(tk, *w);
  if (w->holder().view.status != "ready") {
    state.SkipWithError("the view is not ready");
    return;
  }
  auto other_state = store().ks.load_state();
  other_state->approval_code = "ZX7P-33QW";
  other_state->approval_code_expires_at = *other_state->approval_code_expires_at + 3600;
  const ui::View views[2] = {w->holder().view, ui::build_view(store().ks, other_state, BASE, OK_PROBE)};
  const ui::Probe probes[2] = {OK_PROBE, {"error", "The QDM did not answer in 5 s.", false}};
  const int change = static_cast<int>(state.range(0));
  std::vector<double> us;
  int flip = 0;
  for (auto _ : state) {
    flip ^= 1;
    if (change == 0) w->holder().probe = probes[flip];
    if (change == 1) w->holder().view = views[flip];
    if (change == 2) w->holder().message = flip ? "Code copied." : "";
    const auto t0 = Clock::now();
    w->_render();
    const double t = since(t0);
    state.SetIterationTime(t);
    us.push_back(t * 1e6);
    tk.update();
  }
  if (w->qr_image().empty()) {
    state.SkipWithError("the render made no QR picture");
    return;
  }
  percentiles(state, us);
  state.counters["widgets"] = count_widgets(tk, w->content());
  state.SetLabel(change == 0 ? "probe" : change == 1 ? "new code" : "message (rebuilt)");
}
BENCHMARK(BM_RenderReadyViewPartChanged)
    ->ArgName("change")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100);

void BM_QrEncodePlusPhotoPutBlock(benchmark::State& state) {
  if (!have_display(state)) return;
  ui::tk::Interp tk;
  const std::string link = ui::build_view(store().ks, store().ks.load_state(), BASE).url;
  Tcl_Interp* interp = ui::tk::NativeAccess::interp(tk);
  const std::string photo = tk.call({"image", "create", "photo"});
  Tk_PhotoHandle handle = Tk_FindPhoto(interp, photo.c_str());
  if (!handle) {
    state.SkipWithError("no photo handle");
    return;
  }
  constexpr int quiet = ui::enrollment_render::QR_QUIET_MODULES, zoom = ui::enrollment_render::QR_MODULE_PIXELS;
  std::vector<unsigned char> pixels;
  std::vector<double> us;
  int side = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    QRcode* code = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
      state.SkipWithError("the encoder failed");
      return;
    }
    const int width = code->width, modules = width + 2 * quiet;
    pixels.assign(static_cast<std::size_t>(modules) * static_cast<std::size_t>(modules) * 3, 0xff);
    for (int y = 0; y < width; ++y)
      for (int x = 0; x < width; ++x)
        if (code->data[y * width + x] & 1) {
          const std::size_t at = (static_cast<std::size_t>(y + quiet) * static_cast<std::size_t>(modules) +
                                  static_cast<std::size_t>(x + quiet)) * 3;
          pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
        }
    QRcode_free(code);
    Tk_PhotoImageBlock block{};
    block.pixelPtr = pixels.data();
    block.width = modules;
    block.height = modules;
    block.pitch = modules * 3;
    block.pixelSize = 3;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = 3;  // past the pixel: no alpha
    side = modules * zoom;
    if (Tk_PhotoPutZoomedBlock(interp, handle, &block, 0, 0, side, side, zoom, zoom, 1, 1, TK_PHOTO_COMPOSITE_SET) !=
        TCL_OK) {
      state.SkipWithError("the put-block failed");
      return;
    }
    const double t = since(t0);
    state.SetIterationTime(t);
    us.push_back(t * 1e6);
    tk.update();
  }
  percentiles(state, us);
  state.counters["qr_side_px"] = tk.call_int({"image", "width", photo});
  state.counters["link_chars"] = static_cast<double>(link.size());
}
BENCHMARK(BM_QrEncodePlusPhotoPutBlock)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

// ---------------------------------------------------------------- the pump

constexpr int RESULTS = 1000;

ew::WorkResult answer(int i) {
  return {std::any(ew::AskPair{ui::LinkJson{{"enrolled", false}, {"seq", i}}, i % 2 ? "up" : "busy"}), nullptr};
}

// What a result's callback does: unpack the answer and keep it, as the tick's answer does.
struct Sink {
  ew::Holder holder;
  int ran = 0;
  ew::Inbox::Callback callback() {
    return [this](const ew::WorkResult& r) {
      auto [status, link] = ew::_unpack(r);
      holder.durer = std::move(status);
      holder.durer_link = std::move(link);
      ++ran;
    };
  }
};

void BM_Drain1000InOnePump(benchmark::State& state) {
  Sink sink;
  ew::Inbox inbox;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < RESULTS; ++i) inbox.push(sink.callback(), answer(i));
    state.ResumeTiming();
    benchmark::DoNotOptimize(inbox.drain());
  }
  if (sink.ran != RESULTS * static_cast<int>(state.iterations())) state.SkipWithError("not every result ran");
  state.counters["results"] = RESULTS;
  state.counters["dropped"] = static_cast<double>(inbox.dropped());
}
BENCHMARK(BM_Drain1000InOnePump)->Unit(benchmark::kMicrosecond);

void BM_Call1000CallbacksDirectly(benchmark::State& state) {
  Sink sink;
  std::vector<std::pair<ew::Inbox::Callback, ew::WorkResult>> items;
  for (auto _ : state) {
    state.PauseTiming();
    items.reserve(RESULTS);
    for (int i = 0; i < RESULTS; ++i) items.emplace_back(sink.callback(), answer(i));
    state.ResumeTiming();
    for (auto& [callback, result] : items) callback(result);
    items.clear();  // the drain frees each result too
    benchmark::ClobberMemory();
  }
  if (sink.ran != RESULTS * static_cast<int>(state.iterations())) state.SkipWithError("not every callback ran");
  state.counters["results"] = RESULTS;
}
BENCHMARK(BM_Call1000CallbacksDirectly)->Unit(benchmark::kMicrosecond);

}  // namespace
