/*
 * Exercises font picking, base size calculation and named font setup without a Tk interpreter. A
 * host held in memory answers the questions the font code asks and records what it is told to
 * make. Each test adjusts the host's public members first, such as the installed families, the
 * default size or the dpi, then runs the code and reads back the font map and the counters. The
 * expected sizes rest on the host's starting state, 12 pixels at 96 dpi, which is 9 points.
 */
#include "ui/ui_theme_fonts.h"

#include "ui/ui_theme.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace talvenor::ui::ui_theme {
namespace {

// An interpreter's named fonts in memory: Tk's standard fonts exist from the start.
class FakeFontHost final : public FontHost {
 public:
  FakeFontHost() {
    for (const char* f : {"TkDefaultFont", "TkTextFont", "TkMenuFont", "TkTooltipFont",
                          "TkCaptionFont", "TkSmallCaptionFont", "TkIconFont", "TkHeadingFont",
                          "TkFixedFont"}) {
      fonts[f] = FontOptions{"DejaVu Sans", -12, "normal"};
    }
  }
  std::set<std::string> families() override {
    // Makes the listing itself fail, which is a different case from a listing that succeeds with
    // no families.
    if (!listable) throw std::runtime_error("cannot list families");
    return installed;
  }
  std::string actual_family(std::string_view font) override {
    // An unknown font name throws from at(); a known one must have its family set, since the
    // optional is dereferenced unchecked.
    return *fonts.at(std::string(font)).family;
  }
  int font_size(std::string_view font) override {
    if (size_fails) throw std::runtime_error("no size");
    return *fonts.at(std::string(font)).size;
  }
  // The distance is ignored, so the answer is only meaningful for a length of one inch.
  double fpixels(std::string_view) override { return dpi; }
  void configure_font(std::string_view font, const FontOptions& o) override {
    auto it = fonts.find(std::string(font));
    if (it == fonts.end()) throw std::runtime_error("named font doesn't exist");
    // Only options that are present overwrite the stored ones, as in Tk. The TalvenorText check
    // below depends on the old weight surviving.
    if (o.family) it->second.family = o.family;
    if (o.size) it->second.size = o.size;
    if (o.weight) it->second.weight = o.weight;
  }
  void create_font(std::string_view font, const FontOptions& o) override {
    FontOptions made = o;
    // A font made without a weight reads back as normal, so whole FontOptions values can be
    // compared.
    if (!made.weight) made.weight = "normal";
    fonts[std::string(font)] = made;
    // Only creations are listed here, which lets a test tell a font made anew from one that was
    // reconfigured.
    created.emplace_back(font);
  }
  void keep_font(std::string_view) override { ++kept; }

  std::set<std::string> installed;
  bool listable = true;
  bool size_fails = false;
  double dpi = 96.0;
  std::map<std::string, FontOptions> fonts;
  std::vector<std::string> created;
  int kept = 0;
};

TEST(UiThemeFonts, PickPrefersEarlierCandidatesAndShortNames) {
  const std::set<std::string> fams = {"Segoe UI Variable Display Semib", "Segoe UI Semibold",
                                      "Sans [exit 3] $x {"};
  // The first candidate has 34 characters and is installed under its first 31. That match wins
  // although the second candidate is installed under its full name.
  EXPECT_EQ(_pick(fams, {"Segoe UI Variable Display Semibold", "Segoe UI Semibold"}),
            "Segoe UI Variable Display Semib");
  // 31 characters: matched only exactly.
  EXPECT_EQ(_pick({"Segoe UI Variable Text Semibol"}, {"Segoe UI Variable Text Semibold"}),
            std::nullopt);
  EXPECT_EQ(_pick(fams, {"Consolas"}), std::nullopt);
  // Brackets, dollar signs and braces are ordinary characters to the comparison.
  EXPECT_EQ(_pick(fams, {"Cascadia Mono", "Sans [exit 3] $x {"}), "Sans [exit 3] $x {");
}

TEST(UiThemeFonts, BaseSizeTable) {
  struct Case {
    int size;
    double dpi;
    int base;
  };
  // Positive sizes are points, with 7 raised to the minimum of 8 and 0 replaced by 9. Negative
  // sizes are pixels, converted by 72 / dpi: 13 at 96 gives 9.75 and so 10, while 17 at 144 gives
  // 8.5 and so 8, a half going to the even number.
  for (const Case& c : {Case{9, 96, 9}, Case{7, 96, 8}, Case{0, 96, 9}, Case{12, 96, 12},
                        Case{-12, 96, 9}, Case{-13, 96, 10}, Case{-17, 144, 8},
                        Case{-11, 96, 8}}) {
    FakeFontHost host;
    host.fonts["TkDefaultFont"].size = c.size;
    host.dpi = c.dpi;
    EXPECT_EQ(base_font_size(host), c.base) << c.size << " at " << c.dpi;
  }
  FakeFontHost failing;
  failing.size_fails = true;
  EXPECT_EQ(base_font_size(failing), 9);
}

TEST(UiThemeFonts, NoWindowsFamiliesFallBackToTheDefaultFamily) {
  FakeFontHost host;
  host.listable = false;
  // This theme font exists beforehand, so it must be configured and not created.
  host.fonts["TalvenorText"] = FontOptions{"Old", 20, "bold"};
  _fonts(host);
  EXPECT_EQ(host.fonts["TkDefaultFont"], (FontOptions{"DejaVu Sans", -12, "normal"}));
  EXPECT_EQ(host.fonts["TkHeadingFont"], (FontOptions{"DejaVu Sans", 9, "bold"}));
  EXPECT_EQ(host.fonts["TkFixedFont"].family, "Courier New");
  // Updated in place, keeping a weight the table does not set.
  EXPECT_EQ(host.fonts["TalvenorText"], (FontOptions{"DejaVu Sans", 10, "bold"}));
  EXPECT_EQ(host.fonts[std::string(FONT_H1)], (FontOptions{"DejaVu Sans", 17, "bold"}));
  EXPECT_EQ(host.fonts[std::string(FONT_H2)], (FontOptions{"DejaVu Sans", 12, "bold"}));
  EXPECT_EQ(host.fonts[std::string(FONT_MONO_SMALL)], (FontOptions{"Courier New", 8, "normal"}));
  // Eleven theme fonts are kept, but one existed already, so ten are created.
  EXPECT_EQ(host.created.size(), 10u);
  EXPECT_EQ(host.kept, 11);
  // A second run finds the fonts in place and creates none, yet records all eleven on the keep
  // list again.
  _fonts(host);
  EXPECT_EQ(host.created.size(), 10u);
  EXPECT_EQ(host.kept, 22);
}

TEST(UiThemeFonts, FacesFromInstalledFamilies) {
  FakeFontHost all;
  // A size in points needs no dpi conversion, so the base is 9 directly.
  all.fonts["TkDefaultFont"].size = 9;
  all.installed = {"Segoe UI Variable Text", "Segoe UI Variable Text Semibold",
                   "Segoe UI Variable Display", "Segoe UI Variable Display Semib",
                   "Cascadia Mono"};
  _fonts(all);
  EXPECT_EQ(all.fonts[std::string(FONT_TEXT)].family, "Segoe UI Variable Text");
  // The semibold face carries its weight in the family name, so the weight stays normal; bold is
  // for faces without such a family.
  EXPECT_EQ(all.fonts[std::string(FONT_STRONG)],
            (FontOptions{"Segoe UI Variable Text Semibold", 9, "normal"}));
  EXPECT_EQ(all.fonts[std::string(FONT_H1)], (FontOptions{"Segoe UI Variable Display", 17, "bold"}));
  EXPECT_EQ(all.fonts[std::string(FONT_H2)],
            (FontOptions{"Segoe UI Variable Display Semib", 12, "normal"}));
  EXPECT_EQ(all.fonts[std::string(FONT_MONO)].family, "Cascadia Mono");

  FakeFontHost older;
  older.installed = {"Segoe UI", "Segoe UI Semibold", "Segoe UI Black"};
  _fonts(older);
  EXPECT_EQ(older.fonts[std::string(FONT_STRONG)].family, "Segoe UI Semibold");
  EXPECT_EQ(older.fonts[std::string(FONT_H2)], (FontOptions{"Segoe UI Semibold", 12, "normal"}));
  // The black face is heavy by itself and is likewise used at normal weight.
  EXPECT_EQ(older.fonts[std::string(FONT_H1)], (FontOptions{"Segoe UI Black", 17, "normal"}));
  EXPECT_EQ(older.fonts["TkDefaultFont"].family, "Segoe UI");
}

}  // namespace
}  // namespace talvenor::ui::ui_theme
