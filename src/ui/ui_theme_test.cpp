/*
 * Checks the theme's plain logic without a display: chip style names, banner tones, scaling and
 * window fitting. An in-memory widget tree stands in for Tk, and a fake desktop supplies work
 * areas and frame sizes. Each test sets the fake's inputs, calls one theme function and then reads
 * what that function wrote back to the widget. Failures are simulated by throwing from the fake,
 * which shows that the theme code falls back instead of passing the exception on.
 */
#include "ui/ui_theme.h"

#include "platform/desktop_metrics_fake.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>

namespace talvenor::ui::ui_theme {
namespace {

// A widget tree in memory: options, class, style and the window calls it received.
class FakeWidget final : public Widget {
 public:
  explicit FakeWidget(std::string cls) : cls_(std::move(cls)) {}

  // Without a colour the option is missing altogether, so cget throws; an empty string is a
  // readable option with no colour set. The banner tests rely on that difference.
  std::shared_ptr<FakeWidget> add(std::string cls, std::optional<std::string> fg = std::nullopt) {
    auto w = std::make_shared<FakeWidget>(std::move(cls));
    if (fg) w->options["foreground"] = *fg;
    kids_.push_back(w);
    return w;
  }

  std::vector<std::shared_ptr<Widget>> children() override {
    return {kids_.begin(), kids_.end()};
  }
  std::string cget(std::string_view option) override {
    auto it = options.find(std::string(option));
    if (it == options.end()) throw std::runtime_error("unknown option \"-" + std::string(option) + "\"");
    return it->second;
  }
  std::string widget_class() override { return cls_; }
  void set_style(std::string_view s) override { style = std::string(s); }
  // One inch in pixels is the dpi, and other distances are rejected as a test error. An empty dpi
  // acts like a window that can no longer be queried.
  double fpixels(std::string_view d) override {
    if (d != "1i") throw std::logic_error("unexpected distance");
    if (!dpi) throw std::runtime_error("bad window path name");
    return *dpi;
  }
  void minsize(int w, int h) override { min = {w, h}; }
  void geometry(const std::string& spec) override { geom = spec; }
  void update_idletasks() override {
    ++layouts;
    if (layout_fails) throw std::runtime_error("layout failed");
  }
  int reqwidth() override { return req_w; }
  int reqheight() override { return req_h; }

  std::map<std::string, std::string> options;
  std::string style;
  std::optional<double> dpi = 96.0;
  // Empty until minsize or geometry is called, so a test can tell "never set" from any value that
  // was set.
  std::optional<std::pair<int, int>> min;
  std::optional<std::string> geom;
  int layouts = 0;
  bool layout_fails = false;
  int req_w = 0;
  int req_h = 0;

 private:
  std::string cls_;
  std::vector<std::shared_ptr<FakeWidget>> kids_;
};

TEST(UiThemeChips, StyleOfStatus) {
  EXPECT_EQ(chip_style("ok"), "Ok.Chip.TLabel");
  EXPECT_EQ(chip_style("bad"), "Bad.Chip.TLabel");
  EXPECT_EQ(chip_style("changed"), "Changed.Chip.TLabel");
  // The match is exact: neither case nor a trailing space is forgiven, and what does not match
  // becomes Unknown.
  for (const char* other : {"danger", "", "OK", "ok "}) {
    EXPECT_EQ(chip_style(other), "Unknown.Chip.TLabel") << other;
  }
  // The two tables are paired by index, so their lengths must agree before the loop reads both.
  ASSERT_EQ(CHIP_STYLES.size(), detail::CHIP_COLOURS.size());
  for (size_t i = 0; i < CHIP_STYLES.size(); ++i) {
    EXPECT_EQ(CHIP_STYLES[i].status, detail::CHIP_COLOURS[i].status);
  }
  // Fixed positions: reordering either colour table breaks these checks even if the colours stay
  // the same.
  EXPECT_EQ(detail::CHIP_COLOURS[5].foreground, PRIMARY_PRESSED);
  EXPECT_EQ(detail::BANNER_TONES[1].background, SURFACE_ALT);
}

struct BannerCase {
  const char* name;
  std::vector<std::optional<std::string>> label_fgs;  // nullopt: a child without foreground
  const char* tone;
};

// Danger outranks Warn and Warn outranks Neutral, whatever the order of the children. Ordinary
// text colour and an empty colour count as Neutral.
TEST(UiThemeBanner, ToneOfDirectChildren) {
  const std::vector<BannerCase> cases = {
      {"empty", {}, "Neutral"},
      {"danger upper case", {std::string("#A40000")}, "Danger"},
      {"warn then danger", {std::string(WARN), std::string(DANGER)}, "Danger"},
      {"danger then warn", {std::string(DANGER), std::string(WARN)}, "Danger"},
      {"warn then text", {std::string(WARN), std::string(TEXT)}, "Warn"},
      {"no explicit colour", {std::string("")}, "Neutral"},
      {"unreadable then warn", {std::nullopt, std::string("#8a4b00")}, "Warn"},
  };
  for (const auto& c : cases) {
    FakeWidget frame("TFrame");
    std::vector<std::shared_ptr<FakeWidget>> labels;
    // A child without a colour is made a TButton, so its cget throws and the scan has to carry on
    // to the next child.
    for (const auto& fg : c.label_fgs) labels.push_back(frame.add(fg ? "TLabel" : "TButton", fg));
    tone_banner(frame);
    EXPECT_EQ(frame.style, std::string("Banner") + c.tone + ".TFrame") << c.name;
    for (size_t i = 0; i < labels.size(); ++i) {
      // Each themed label takes the banner's tone, not its own: in "warn then text" the text label
      // becomes BannerWarn.TLabel too.
      const bool themed_label = c.label_fgs[i].has_value();
      EXPECT_EQ(labels[i]->style, themed_label ? std::string("Banner") + c.tone + ".TLabel" : "")
          << c.name << " child " << i;
    }
  }
}

TEST(UiThemeBanner, PlainLabelTonesButKeepsStyleAndGrandchildrenAreIgnored) {
  FakeWidget frame("TFrame");
  auto inner = frame.add("TFrame");
  auto grandchild = inner->add("TLabel", std::string(DANGER));
  auto label = frame.add("TLabel", std::string(TEXT));
  tone_banner(frame);
  EXPECT_EQ(frame.style, "BannerNeutral.TFrame");
  EXPECT_EQ(grandchild->style, "");
  EXPECT_EQ(inner->style, "");

  // A classic label's colour counts towards the tone, but the label itself is not restyled.
  auto plain = frame.add("Label", std::string(DANGER));
  tone_banner(frame);
  EXPECT_EQ(frame.style, "BannerDanger.TFrame");
  EXPECT_EQ(label->style, "BannerDanger.TLabel");
  EXPECT_EQ(plain->style, "");

  // Colours changed: the next call restyles for the new tone.
  plain->options["foreground"] = std::string(TEXT);
  label->options["foreground"] = std::string(WARN);
  tone_banner(frame);
  EXPECT_EQ(frame.style, "BannerWarn.TFrame");
  EXPECT_EQ(label->style, "BannerWarn.TLabel");
}

TEST(UiThemeScale, ScaleAndHalfEvenPixels) {
  struct Case {
    std::optional<double> dpi;
    double scale;
    double n;
    int px;
  };
  const std::vector<Case> cases = {
      {96.0, 1.0, 2.5, 2},     {96.0, 1.0, 3.5, 4},   {72.0, 1.0, 10.0, 10},
      {120.0, 1.25, 210, 262}, {144.0, 1.5, 7, 10},   {192.0, 2.0, 16.25, 32},
      {96.0, 1.0, 0.4, 0},     {96.0, 1.0, -2.5, -2}, {std::nullopt, 1.0, 262.5, 262},
  };
  for (const auto& c : cases) {
    FakeWidget root("Tk");
    root.dpi = c.dpi;
    EXPECT_DOUBLE_EQ(scale_of(root), c.scale) << c.dpi.value_or(-1);
    EXPECT_EQ(px(root, c.n), c.px) << c.n << " at " << c.dpi.value_or(-1);
  }
}

TEST(UiThemeFit, WorkAreaRecordAndChromeFloor) {
  FakeWidget root("Tk");
  auto full = platform::FakeDesktopMetrics::full_hd();
  auto rec = _work_area(root, full);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->x, 0);
  EXPECT_EQ(rec->area_w, 1920);
  EXPECT_EQ(rec->area_h, 1040);
  EXPECT_EQ(rec->chrome, 39);

  // No frame metrics (X11 before mapping): chrome is px(32) at the screen's scale.
  platform::FakeDesktopMetrics bare;
  bare.set_work_area(platform::WorkArea{0, 0, 1920, 1040});
  root.dpi = 144.0;
  rec = _work_area(root, bare);
  ASSERT_TRUE(rec);
  // 32 x 1.5 = 48 at 144 dpi.
  EXPECT_EQ(rec->chrome, 48);

  auto none = platform::FakeDesktopMetrics::none();
  EXPECT_FALSE(_work_area(root, none));
}

struct FitCase {
  const char* name;
  platform::FakeDesktopMetrics metrics;
  double dpi;
  int min_w, min_h, req_w, req_h;
  std::pair<int, int> min;
  // Empty means fit_window must leave the geometry alone.
  std::optional<std::string> geom;
};

// On the full HD desktop the room is 1904 x 1001: 1920 less 16 across, 1040 less the 39 of chrome
// down. A request of 1200 x 1400 is cut to 1200 x 1001 and centred at (1920 - 1200) / 2 = 360.
// Minimums are scaled and then capped to the room; without a work area they are only scaled, 2500
// x 1.25 = 3125, and no geometry is set however large the request.
TEST(UiThemeFit, FitWindowTable) {
  const std::vector<FitCase> cases = {
      {"fits", platform::FakeDesktopMetrics::full_hd(), 96, 700, 500, 800, 600, {700, 500}, {}},
      {"too large", platform::FakeDesktopMetrics::full_hd(), 96, 700, 500, 1200, 1400,
       {700, 500}, std::string("1200x1001+360+0")},
      {"left taskbar", platform::FakeDesktopMetrics::left_taskbar(), 96, 700, 500, 1200, 1400,
       {700, 500}, std::string("1200x1041+390+0")},
      {"minimum above room", platform::FakeDesktopMetrics::full_hd(), 96, 2500, 1500, 100, 100,
       {1904, 1001}, {}},
      {"wider than room", platform::FakeDesktopMetrics::full_hd(), 96, 100, 100, 3000, 200,
       {100, 100}, std::string("1904x200+8+0")},
      {"no work area", platform::FakeDesktopMetrics::none(), 120, 2500, 1500, 3000, 3000,
       {3125, 1875}, {}},
  };
  for (const auto& c : cases) {
    FakeWidget root("Tk");
    root.dpi = c.dpi;
    root.req_w = c.req_w;
    root.req_h = c.req_h;
    auto metrics = c.metrics;
    fit_window(root, c.min_w, c.min_h, metrics);
    // Guards the dereference below; a failure here ends the whole test, so later rows do not run.
    ASSERT_TRUE(root.min) << c.name;
    EXPECT_EQ(*root.min, c.min) << c.name;
    EXPECT_EQ(root.geom, c.geom) << c.name;
  }
}

// The minimum does not depend on measuring: 2500 is still capped to 1904 and 400 is kept. The 5000
// x 5000 request would need cutting, but after a failed layout it is not acted on.
TEST(UiThemeFit, MeasuringFailureKeepsMinimumAndSetsNoGeometry) {
  FakeWidget root("Tk");
  root.req_w = 5000;
  root.req_h = 5000;
  root.layout_fails = true;
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  fit_window(root, 2500, 400, metrics);
  ASSERT_TRUE(root.min);
  EXPECT_EQ(*root.min, std::make_pair(1904, 400));
  EXPECT_FALSE(root.geom);
}

}  // namespace
}  // namespace talvenor::ui::ui_theme
