#include "ui/desktop_metrics_x11.h"

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/tk_widget.h"
#include "ui/ui_theme.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace talvenor::ui {
namespace {

using talvenor::testing::XvfbDisplay;

// Runs an X client command on the test's display and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

void set_work_areas(const std::string& values, int current) {
  run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '" + values + "'");
  run("xprop -root -f _NET_CURRENT_DESKTOP 32c -set _NET_CURRENT_DESKTOP " +
      std::to_string(current));
}

void clear_work_areas() {
  run("xprop -root -remove _NET_WORKAREA");
  run("xprop -root -remove _NET_CURRENT_DESKTOP");
}

// The window's parent: Tk's wrapper of a top-level window, which carries its hints.
std::string x_parent(const std::string& id) {
  const std::string tree = run("xwininfo -tree -id " + id);
  const std::string key = "Parent window id: ";
  const auto at = tree.find(key);
  if (at == std::string::npos) return tree;
  return tree.substr(at + key.size(), tree.find(' ', at + key.size()) - at - key.size());
}

// The "-geometry" line of xwininfo for a window id.
std::string x_geometry(const std::string& id) {
  const std::string info = run("xwininfo -id " + id);
  const auto at = info.find("-geometry ");
  if (at == std::string::npos) return info;
  return info.substr(at + 10, info.find('\n', at) - at - 10);
}

class X11MetricsOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    clear_work_areas();
  }
  void TearDown() override { clear_work_areas(); }
};

TEST_F(X11MetricsOnXvfb, WorkAreaOfTheCurrentDesktop) {
  tk::Interp tk;
  X11DesktopMetrics metrics(tk);
  EXPECT_EQ(metrics.work_area(), std::nullopt) << "no EWMH window manager";

  set_work_areas("0, 0, 1920, 1040", 0);
  auto area = metrics.work_area();
  ASSERT_TRUE(area);
  EXPECT_EQ((std::array{area->left, area->top, area->right, area->bottom}),
            (std::array{0, 0, 1920, 1040}));

  set_work_areas("0, 0, 1920, 1040, 60, 0, 1860, 1080", 1);
  area = metrics.work_area();
  ASSERT_TRUE(area);
  EXPECT_EQ((std::array{area->left, area->top, area->right, area->bottom}),
            (std::array{60, 0, 1920, 1080}));

  // A current desktop without its four numbers has no work area.
  set_work_areas("0, 0, 1920, 1040", 1);
  EXPECT_EQ(metrics.work_area(), std::nullopt);

  // An area that is not a part of the screen, as any client may set it, is none.
  for (const char* forged : {"0, 0, 0, 0", "0, 0, 1921, 1040", "1920, 0, 10, 10", "0, 0, 4294967295, 4294967295",
                             "4294967295, 0, 1920, 1040"}) {
    set_work_areas(forged, 0);
    EXPECT_EQ(metrics.work_area(), std::nullopt) << forged;
  }

  for (int index : {platform::SM_CYCAPTION, platform::SM_CYSIZEFRAME,
                    platform::SM_CXPADDEDBORDER}) {
    EXPECT_EQ(metrics.system_metric(index), 0);
  }
}

TEST_F(X11MetricsOnXvfb, FitWindowShrinksToTheWorkAreaOrSetsOnlyTheMinimum) {
  struct Case {
    bool fake;              // the fake's Windows frame metrics instead of X11's
    std::string area;       // _NET_WORKAREA, empty for none
    std::string geometry;   // as xwininfo reads it
  };
  const Case cases[] = {
      {false, "0, 0, 1920, 1040", "1200x1008+360+0"},
      {true, "", "1200x1001+360+0"},
      {false, "60, 0, 1860, 1080", "1200x1048+390+0"},
      {false, "", "1200x1168+360+0"},  // none: the 1920x1200 screen, less a title bar
      // Forged by another client: no room, off the screen, past it, too large to add up.
      {false, "0, 0, 0, 0", "1200x1168+360+0"},
      {false, "0, 0, 10, 10", "1200x1168+360+0"},
      {false, "5000, 5000, 800, 600", "1200x1168+360+0"},
      {false, "100, 0, 1920, 1200", "1200x1168+360+0"},
      {false, "0, 0, 4294967295, 4294967295", "1200x1168+360+0"},
      {false, "4294967295, 4294967295, 2, 2", "1200x1168+360+0"},
  };
  for (const auto& c : cases) {
    clear_work_areas();
    if (!c.area.empty()) set_work_areas(c.area, 0);
    tk::Interp tk;
    tk.call({"frame", ".content", "-width", "1200", "-height", "1400"});
    tk.call({"pack", ".content"});
    tk::TkWidget root(tk, ".");
    X11DesktopMetrics x11(tk);
    auto fake = platform::FakeDesktopMetrics::full_hd();
    ui_theme::fit_window(root, 800, 600, c.fake ? static_cast<platform::DesktopMetrics&>(fake)
                                                : static_cast<platform::DesktopMetrics&>(x11));
    tk.update();
    const std::string id = tk.call({"winfo", "id", "."});
    EXPECT_EQ(x_geometry(id), c.geometry) << c.area;
    const std::string hints = run("xprop -id " + x_parent(id) + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 800 by 600"), std::string::npos) << "[" << hints << "]";
  }
}

}  // namespace
}  // namespace talvenor::ui
