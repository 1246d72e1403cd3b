/*
 * Tests the choice of the stored logo width, the picture Tk makes from it, its contrast against
 * the sidebar, the keep list, and the theme fonts on a real interpreter. Apart from the width
 * table, the tests need an Xvfb display and skip when it does not start. The display has to be up
 * before an interpreter is constructed, which is why each check for it comes first.
 */
#include "ui/ui_theme.h"

#include "core/bytes.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/ui_theme_fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

namespace talvenor::ui::ui_theme {
namespace {

using talvenor::testing::XvfbDisplay;

TEST(UiThemeLogo, NearestStoredWidthLargerOnATie) {
  // 175 and 245 lie midway between two stored widths and go to the larger; 174.9 and 245.1 show
  // the choice on either side. Requests outside the stored range get the nearest end, so 0 gives
  // 140 and 400 gives 280.
  const struct {
    double want;
    int key;
  } table[] = {
      {140, 140}, {175, 210}, {210, 210}, {245, 280}, {280, 280},
      {100, 140}, {400, 280}, {174.9, 140}, {245.1, 280}, {0, 140},
  };
  for (const auto& row : table) EXPECT_EQ(logo_key(row.want), row.key) << row.want;
}

// A display dpi and a requested width, with the pixel size the picture must have.
struct LogoCase {
  int dpi;
  int width;
  int want_w, want_h;
};

// GoogleTest finds this by its name and prints it in place of the raw bytes of the struct.
void PrintTo(const LogoCase& m, std::ostream* os) { *os << m.width << " at " << m.dpi << " dpi"; }

class LogoOnXvfb : public ::testing::TestWithParam<LogoCase> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!XvfbDisplay::shared(GetParam().dpi).ok()) GTEST_SKIP() << "Xvfb did not start";
  }
};

TEST_P(LogoOnXvfb, StoredPictureForTheScaleKeptOnTheRoot) {
  const auto& c = GetParam();
  tk::Interp tk;
  const std::string a = logo(tk, c.width);
  const std::string b = logo(tk, c.width);
  // The same request twice makes two images, and the keep list holds both in call order.
  EXPECT_NE(a, b);
  EXPECT_EQ(_keep(tk).objects, (std::vector<std::string>{a, b}));
  EXPECT_EQ(tk.call_int({"image", "width", a}), c.want_w);
  EXPECT_EQ(tk.call_int({"image", "height", a}), c.want_h);

  // The stored file: 8-bit RGBA, not interlaced, at the chosen size.
  const auto file = core::base64_decode(tk.call({a, "cget", "-data"}));
  // The checks below read header bytes up to offset 28.
  ASSERT_TRUE(file && file->size() > 29);
  const auto* f = reinterpret_cast<const unsigned char*>(file->data());
  EXPECT_EQ((f[16] << 24 | f[17] << 16 | f[18] << 8 | f[19]), c.want_w);
  EXPECT_EQ((f[20] << 24 | f[21] << 16 | f[22] << 8 | f[23]), c.want_h);
  EXPECT_EQ(f[24], 8);   // bit depth
  EXPECT_EQ(f[25], 6);   // RGBA
  EXPECT_EQ(f[28], 0);   // not interlaced
}

// Taking 96 dpi as scale 1, a width of 140 asks for 175 at 120 dpi, a tie that goes to 210. At 144
// dpi it asks for exactly 210, and at 192 dpi for 280.
INSTANTIATE_TEST_SUITE_P(Scales, LogoOnXvfb,
                         ::testing::Values(LogoCase{96, 140, 140, 48}, LogoCase{120, 140, 210, 71},
                                           LogoCase{144, 140, 210, 71},
                                           LogoCase{192, 140, 280, 95},
                                           LogoCase{96, 400, 280, 95},
                                           LogoCase{96, 100, 140, 48}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, hence forms
                           // like 140_at_96.
                           return std::to_string(info.param.width) + "_at_" +
                                  std::to_string(info.param.dpi);
                         });

// WCAG's relative luminance of an sRGB colour.
double luminance(int r, int g, int b) {
  // Undoes the sRGB curve for one channel from 0 to 255. Black comes out as 0 and white as 1, and
  // since the three weights add up to 1, so does the luminance.
  auto lin = [](int c) {
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

TEST(UiThemeLogo, TheWordStandsOutFromTheSidebarItSitsOn) {
  if (!XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  tk::Interp tk;
  unsigned bg = 0;
  // sscanf needs a terminated string, so the view is copied first. The six hex digits land in one
  // number with red in the top byte.
  ASSERT_EQ(std::sscanf(std::string(SIDEBAR_BG).c_str(), "#%6x", &bg), 1);
  const double bg_lum = luminance(bg >> 16 & 0xFF, bg >> 8 & 0xFF, bg & 0xFF);
  for (const int width : {140, 210, 280}) {
    SCOPED_TRACE(width);
    const std::string image = logo(tk, width);
    const int w = tk.call_int({"image", "width", image});
    const int h = tk.call_int({"image", "height", image});
    // The word: right of the mark (44 of every 140 columns).
    int readable = 0, painted = 0;
    // Starts two columns past the mark: column 46 at width 140, column 92 at width 280.
    for (int x = w * 46 / 140; x < w; ++x) {
      for (int y = 0; y < h; ++y) {
        // A transparent pixel shows the sidebar itself, so its stored colour says nothing about
        // contrast.
        if (tk.call_bool({image, "transparency", "get", tk::num(x), tk::num(y)})) continue;
        ++painted;
        int r = 0, g = 0, b = 0;
        ASSERT_EQ(std::sscanf(tk.call({image, "get", tk::num(x), tk::num(y)}).c_str(), "%d %d %d", &r, &g, &b), 3);
        const double lum = luminance(r, g, b);
        // WCAG's contrast ratio puts the lighter colour on top and runs from 1 to 21; 4.5 is its
        // AA threshold for normal text.
        const double ratio = (std::max(lum, bg_lum) + 0.05) / (std::min(lum, bg_lum) + 0.05);
        if (ratio >= 4.5) ++readable;
      }
    }
    // More than a twentieth of the whole picture must be painted: over 336 pixels at 140 by 48.
    // This also keeps the next check from passing or failing on a nearly empty picture.
    EXPECT_GT(painted, w * h / 20) << "no word drawn";
    // Most of the word's pixels, not only its anti-aliased edges.
    EXPECT_GT(readable, painted / 2);
  }
}

TEST(UiThemeKeep, OneListPerInterpreter) {
  if (!XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  tk::Interp one;
  tk::Interp two;
  _keep(one).objects.push_back("x");
  // Equal addresses show that the second call finds the list the first one stored.
  EXPECT_EQ(&_keep(one), &_keep(one));
  EXPECT_NE(&_keep(one), &_keep(two));
  EXPECT_TRUE(_keep(two).objects.empty());
}

TEST(UiThemeTkFonts, NamedFontsOnTkAndAHostileFamilyStaysOneWord) {
  if (!XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  tk::Interp tk;
  TkFontHost host(tk);
  const auto families = host.families();
  _fonts(host);
  // No Windows family on Debian: the body is the default font's own family.
  const std::string body = tk.call({"font", "actual", "TkDefaultFont", "-family"});
  EXPECT_FALSE(families.contains("Segoe UI"));
  EXPECT_EQ(tk.call({"font", "configure", "TalvenorText", "-family"}), body);
  EXPECT_EQ(tk.call({"font", "configure", "TalvenorStrong", "-weight"}), "bold");
  EXPECT_EQ(tk.call({"font", "configure", "TalvenorMono", "-family"}), "Courier New");
  // The title is expected relative to the base size, since the default font's size depends on the
  // machine.
  const int base = base_font_size(host);
  EXPECT_EQ(tk.call_int({"font", "configure", "TalvenorTitle", "-size"}), base + 8);
  // One entry for each theme font; no image has been made on this interpreter.
  EXPECT_EQ(_keep(tk).objects.size(), 11u);
  std::fprintf(stderr, "body family %s, base size %d, mono resolves to %s\n", body.c_str(),
               base, tk.call({"font", "actual", "TalvenorMono", "-family"}).c_str());

  // The name holds spaces, a command in brackets, a variable and an unbalanced brace. Pasted into
  // a script it would be split or run; passed as one word it has to come back unchanged.
  const std::string hostile = "Sans [exit 3] $x {";
  host.create_font("TalvenorProbe", FontOptions{hostile, 10, std::nullopt});
  host.configure_font("TalvenorProbe", FontOptions{hostile, 11, "bold"});
  EXPECT_EQ(tk.call({"font", "configure", "TalvenorProbe", "-family"}), hostile);
  EXPECT_EQ(host.font_size("TalvenorProbe"), 11);
  EXPECT_EQ(_pick({hostile, "Other"}, {hostile}), hostile);
  EXPECT_THROW(host.configure_font("NoSuchFont", FontOptions{}), tk::TclError);
  // Had the bracketed exit been run, the process would have ended before this line.
  EXPECT_EQ(tk.call_int({"expr", "1+1"}), 2) << "the interpreter lives";
}

}  // namespace
}  // namespace talvenor::ui::ui_theme
