// Themed widgets drawn on Xvfb, captured with ImageMagick's import and compared with the palette.
#include "ui/ui_theme.h"

#include "tests/fixtures/xvfb_display.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

namespace talvenor::ui::ui_theme {
namespace {

using talvenor::testing::XvfbDisplay;

// Returns the command's whole standard output, appended by length so that NUL bytes in image data
// survive. If the pipe cannot be opened the result is empty and no failure is recorded; a non-zero
// exit status records a failure, yet the output is still returned.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// A capture of the root window as 8-bit RGB.
struct Shot {
  int w = 0, h = 0;
  std::string rgb;
  // Gives a pixel as upper-case "#RRGGBB", so expected colours must be written in upper case too.
  // A point beyond the image gives "outside", which equals no colour, so a wrong coordinate fails
  // an equality check.
  std::string at(int x, int y) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return "outside";
    // Rows follow one another at three bytes a pixel: in an image 10 wide, (2, 1) starts at byte 3
    // * (1 * 10 + 2) = 36.
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) +
                    3 * (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x));
    // Holds the seven characters of "#RRGGBB" and the terminator.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", p[0], p[1], p[2]);
    return text;
  }
};

// Runs Tk's pending layout and drawing first, because a separate process reads the window. With no
// output the width stays 0, which the tests assert against before they look at pixels.
Shot capture(tk::Interp& tk) {
  tk.update();
  Shot s;
  const std::string ppm = run("import -window " + tk.call({"winfo", "id", "."}) + " -depth 8 ppm:-");
  int consumed = 0;
  // %n stores the characters consumed and is not counted in the result, hence 2. For "P6 640 480
  // 255" it stores 14; one whitespace byte follows, so the pixels start at 15.
  if (std::sscanf(ppm.c_str(), "P6 %d %d 255%n", &s.w, &s.h, &consumed) != 2) return s;
  s.rgb = ppm.substr(static_cast<size_t>(consumed) + 1);
  return s;
}

struct Box {
  int x, y, w, h;
};

// winfo x and y are relative to the parent, so these match capture coordinates only for direct
// children of ".", as the probes here are.
Box box_of(tk::Interp& tk, const std::string& path) {
  return {tk.call_int({"winfo", "x", path}), tk.call_int({"winfo", "y", path}),
          tk.call_int({"winfo", "width", path}), tk.call_int({"winfo", "height", path})};
}

class CaptureOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // 96 dpi makes the scale 1.0, so the pixel sizes in this test are design pixels unchanged.
    if (!XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  }
};

TEST_F(CaptureOnXvfb, ButtonsIndicatorsChipsAndTabsShowThePalette) {
  tk::Interp tk;
  apply_theme(tk);
  const auto place = [&](const std::vector<tk::Value>& make) {
    // The path must be the second word of the command, since packing takes it from make[1].
    tk.call(make);
    tk.call({"pack", make[1], "-padx", "10", "-pady", "4", "-anchor", "w"});
  };
  place({"ttk::button", ".primary", "-style", "Primary.TButton", "-text", "  "});
  place({"ttk::button", ".off", "-style", "Primary.TButton", "-text", "  ", "-state", "disabled"});
  place({"ttk::button", ".outline", "-text", "  "});
  // Both variables exist before their check buttons, because ttk shows a button whose variable is
  // unset in the alternate state. Each variable serves an enabled and a disabled button.
  tk.call({"set", "::ticked", "1"});
  tk.call({"set", "::clear", "0"});
  place({"ttk::checkbutton", ".ticked", "-variable", "::ticked", "-text", "x"});
  place({"ttk::checkbutton", ".clear", "-variable", "::clear", "-text", "x"});
  place({"ttk::checkbutton", ".off_ticked", "-variable", "::ticked", "-text", "x", "-state",
         "disabled"});
  place({"ttk::checkbutton", ".off_clear", "-variable", "::clear", "-text", "x", "-state",
         "disabled"});
  for (const auto& chip : detail::CHIP_COLOURS) {
    place({"ttk::label", ".chip_" + std::string(chip.status), "-style",
           chip_style(chip.status), "-text", "    "});
  }
  place({"ttk::button", ".tab_on", "-style", "Nav.TButton", "-text", "  "});
  place({"ttk::button", ".tab_off", "-style", "Nav.TButton", "-text", "  "});
  // A plain ttk button does not enter the selected state by itself, so it is set by hand.
  tk.call({".tab_on", "state", "selected"});

  const auto centre = [&](const Shot& s, const std::string& path) {
    const Box b = box_of(tk, path);
    // The sampled widgets have only blanks as text, so the centre shows the face and not a glyph.
    return s.at(b.x + b.w / 2, b.y + b.h / 2);
  };
  Shot shot = capture(tk);
  ASSERT_GT(shot.w, 0);
  EXPECT_EQ(centre(shot, ".primary"), "#D92B16");
  EXPECT_EQ(centre(shot, ".off"), "#E9A69C");
  EXPECT_EQ(centre(shot, ".outline"), "#FFFFFF");
  for (const auto& chip : detail::CHIP_COLOURS) {
    EXPECT_EQ(centre(shot, ".chip_" + std::string(chip.status)), chip.background) << chip.status;
  }
  // The selected tab carries the red bar on its left edge, the other the sidebar fill.
  const Box on = box_of(tk, ".tab_on");
  const Box off = box_of(tk, ".tab_off");
  // One pixel in from the left lies within the bar, which is 3 pixels wide at this density.
  EXPECT_EQ(shot.at(on.x + 1, on.y + on.h / 2), "#FF3312");
  EXPECT_EQ(shot.at(on.x + on.w / 2, on.y + on.h / 2), "#2A2A2A");
  EXPECT_EQ(shot.at(off.x + 1, off.y + off.h / 2), "#141414");

  // The indicator box (16 px at the widget's left): ink with a white mark when ticked, white
  // with a grey outline when not.
  const auto count = [&](const std::string& path, const std::string& colour) {
    const Box b = box_of(tk, path);
    // Centres the box vertically: in a widget 22 high it starts 3 pixels down. Only exact colour
    // matches among its 256 pixels are counted.
    const int top = b.y + (b.h - 16) / 2;
    int n = 0;
    for (int y = top; y < top + 16; ++y) {
      for (int x = b.x; x < b.x + 16; ++x) n += shot.at(x, y) == colour;
    }
    return n;
  };
  // Bounds instead of exact counts leave room for blended edge pixels, which match neither colour.
  EXPECT_GT(count(".ticked", "#141414"), 100);
  EXPECT_GT(count(".ticked", "#FFFFFF"), 5);
  EXPECT_EQ(count(".clear", "#141414"), 0);
  EXPECT_GT(count(".clear", "#FFFFFF"), 150);
  // "disabled selected" is one two-state entry, ahead of "disabled" and "selected".
  EXPECT_GT(count(".off_ticked", "#C9C9C9"), 100);
  EXPECT_GT(count(".off_ticked", "#FFFFFF"), 5);
  EXPECT_GT(count(".off_clear", "#F3F3F3"), 100);
  EXPECT_EQ(count(".off_clear", "#C9C9C9"), 0);

  // The pointer over the outline button: the hover face.
  const Box o = box_of(tk, ".outline");
  // Widget coordinates serve as screen coordinates here, which holds only while the window sits at
  // the screen's origin.
  run("xdotool mousemove " + std::to_string(o.x + o.w / 2) + " " + std::to_string(o.y + o.h / 2));
  // The pointer event arrives asynchronously, so events are pumped for up to 100 rounds of 5 ms,
  // ending as soon as the button turns active.
  for (int i = 0; i < 100 && !tk.call_bool({".outline", "instate", "active"}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tk.update();
  }
  ASSERT_TRUE(tk.call_bool({".outline", "instate", "active"}));
  shot = capture(tk);
  EXPECT_EQ(centre(shot, ".outline"), "#F3F3F3");
  run("xdotool mousemove 0 0");
}

// Expected device widths at one density. They equal builder_px for 1 and 3 design pixels: at 144
// dpi the scale is 1.5, so 1.5 rounds to 2 and 4.5 rounds to the even 4.
struct Sliced {
  int dpi;
  int one;   // outline width
  int bar;   // selection bar width
};

// GoogleTest finds this by argument-dependent lookup and prints it for the parameter in place of
// raw bytes.
void PrintTo(const Sliced& m, std::ostream* os) { *os << m.dpi << " dpi"; }

class SlicedOnXvfb : public ::testing::TestWithParam<Sliced> {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::shared(GetParam().dpi).ok()) GTEST_SKIP() << "Xvfb did not start";
  }
};

// Wide probes show the element borders: only the middle band is repeated, so the outline runs
// unbroken along the top, the rounded corners stay clear and the tab's bar appears once.
TEST_P(SlicedOnXvfb, StretchedElementsKeepCornersOutlinesAndTheBar) {
  const Sliced& c = GetParam();
  tk::Interp tk;
  apply_theme(tk);
  // An empty state leaves the widget in its normal state; an empty outline sends the probe to the
  // bar checks instead of the outline checks.
  const struct {
    const char* element;
    const char* state;
    std::string outline;
  } probes[] = {
      {"tq.outline.button", "", "#C4C4C4"},
      {"tq.primary.button", "", "#D92B16"},
      {"tq.field", "", "#8F8F8F"},
      {"tq.field", "disabled", "#E2E2E2"},
      {"tq.nav", "selected", ""},
  };
  int n = 0;
  for (const auto& p : probes) {
    const std::string style = "Wide" + std::to_string(++n) + ".TFrame";
    const std::string path = ".wide" + std::to_string(n);
    // The layout holds this one element, stretched to all sides, so nothing else paints over the
    // background.
    tk.call({"ttk::style", "layout", style, tk::Value::list({p.element, "-sticky", "nswe"})});
    // ttk clears a widget to its style's background before drawing the layout.
    tk.call({"ttk::style", "configure", style, "-background", "#00FF00"});
    tk.call({"ttk::frame", path, "-style", style, "-width", "700", "-height", "90"});
    if (*p.state) tk.call({path, "state", p.state});
    tk.call({"pack", path, "-padx", "4", "-pady", "4"});
  }
  const Shot shot = capture(tk);
  ASSERT_GT(shot.w, 0);
  // Restarted so that the second pass rebuilds the same paths in the same probe order.
  n = 0;
  for (const auto& p : probes) {
    const Box b = box_of(tk, ".wide" + std::to_string(++n));
    if (!p.outline.empty()) {
      // Green is none of the expected element colours, so seeing it means the element left the
      // corner unpainted.
      EXPECT_EQ(shot.at(b.x, b.y), "#00FF00") << p.element << " corner";
      EXPECT_EQ(shot.at(b.x + b.w - 1, b.y + b.h - 1), "#00FF00") << p.element << " corner";
      int broken = 0;
      // Skips 20 design pixels at each end for the rounded corners: 25 at 120 dpi, 30 at 144.
      // Multiplying before dividing matters, as 120 / 96 alone would truncate to 1.
      for (int x = b.x + 20 * c.dpi / 96; x < b.x + b.w - 20 * c.dpi / 96; ++x) {
        // The top edge is checked through its full thickness, the bottom edge only on its last
        // row.
        for (int k = 0; k < c.one; ++k) broken += shot.at(x, b.y + k) != p.outline;
        broken += shot.at(x, b.y + b.h - 1) != p.outline;
      }
      EXPECT_EQ(broken, 0) << p.element << " " << p.state;
      EXPECT_EQ(shot.at(b.x, b.y + b.h / 2), p.outline) << p.element << " left edge";
    } else {
      int red = 0;
      // Scans the whole middle row, so a bar repeated by stretching would push the count above
      // c.bar.
      for (int x = b.x; x < b.x + b.w; ++x) red += shot.at(x, b.y + b.h / 2) == "#FF3312";
      EXPECT_EQ(red, c.bar) << "one bar, of its own width";
      // The first pixel past the bar must already be the selected fill.
      EXPECT_EQ(shot.at(b.x + c.bar, b.y + b.h / 2), "#2A2A2A");
      EXPECT_EQ(shot.at(b.x, b.y + 1), "#FF3312") << "the bar runs the tab's height";
    }
  }
}

// The density becomes the test name's suffix, such as "144", so two entries must not share one.
INSTANTIATE_TEST_SUITE_P(Dpi, SlicedOnXvfb,
                         ::testing::Values(Sliced{96, 1, 3}, Sliced{120, 1, 4}, Sliced{144, 2, 4},
                                           Sliced{192, 2, 6}),
                         [](const auto& info) { return std::to_string(info.param.dpi); });

}  // namespace
}  // namespace talvenor::ui::ui_theme
