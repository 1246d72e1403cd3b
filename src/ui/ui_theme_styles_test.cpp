/*
 * Runs apply_theme in live Tk interpreters on Xvfb displays and reads the outcome back through
 * Tk's own commands. A table of expected pixel sizes drives the parameterised tests, so the same
 * style checks repeat at 96, 120, 144 and 192 dpi. Other tests pin the rounding behind those
 * sizes, the state left when theming stops halfway, and how a banner takes its tone from its
 * children. The display has to be up before an interpreter is created, and apply_theme has to run
 * before styles are looked up.
 */
#include "ui/ui_theme.h"

#include "tests/fixtures/xvfb_display.h"
#include "ui/tk.h"
#include "ui/tk_widget.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace talvenor::ui::ui_theme {
namespace {

using talvenor::testing::XvfbDisplay;

// The design metrics at each screen resolution, as device pixels.
struct Metrics {
  int dpi;
  int size;        // button face side
  int nav;         // tab side
  int field_size;  // field side
  int box, gap;    // indicator box and the gap right of it
  int p1, p2, p4, p5, p6, p7, p8, p10, p14, p18, p24;
};

// GoogleTest finds this by argument-dependent lookup and reports a failing parameter as "144 dpi"
// instead of dumping its bytes.
void PrintTo(const Metrics& m, std::ostream* os) { *os << m.dpi << " dpi"; }

const Metrics kMetrics[] = {
    {96, 18, 16, 14, 16, 7, 1, 2, 4, 5, 6, 7, 8, 10, 14, 18, 24},
    {120, 22, 20, 16, 20, 9, 1, 2, 5, 6, 8, 9, 10, 12, 18, 22, 30},
    {144, 26, 24, 18, 24, 10, 2, 3, 6, 8, 9, 10, 12, 15, 21, 27, 36},
    {192, 34, 32, 22, 32, 14, 2, 4, 8, 10, 12, 14, 16, 20, 28, 36, 48},
};

// Builds the text Tk returns for a four-part padding, in the order left, top, right, bottom.
std::string four(int a, int b, int c, int d) {
  return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
         std::to_string(d);
}

std::string two(int a, int b) { return std::to_string(a) + " " + std::to_string(b); }

// The requested size of a label drawn with only the element.
std::pair<int, int> element_size(tk::Interp& tk, const std::string& element) {
  // Numbers both the style and the widget path, because a second widget with the same path in one
  // interpreter is a Tcl error.
  static int n = 0;
  const std::string style = "Probe" + std::to_string(++n) + ".TLabel";
  const std::string path = ".probe" + std::to_string(n);
  // The layout replaces the usual label parts, so no text or padding element adds to the measured
  // size.
  tk.call({"ttk::style", "layout", style,
           tk::Value::list({element, "-sticky", "nswe"})});
  tk.call({"ttk::label", path, "-style", style});
  // Pending layout work has to finish before the requested size is read.
  tk.update_idletasks();
  return {tk.call_int({"winfo", "reqwidth", path}), tk.call_int({"winfo", "reqheight", path})};
}

std::string lookup(tk::Interp& tk, const std::string& style, const std::string& option,
                   const std::string& state = "") {
  // With no state given the argument is left out, and Tk answers for a widget with no state flags
  // set.
  if (state.empty()) return tk.call({"ttk::style", "lookup", style, option});
  return tk.call({"ttk::style", "lookup", style, option, state});
}

// Exact halves go to the even neighbour: 1.25 x 6 = 7.5 gives 8, but 1.25 x 2 = 2.5 gives 2.
// Results that would round to 0, such as 2.0 x 0.2, are raised to 1.
TEST(UiThemeBuilderPx, HalfEvenAndNeverBelowOne) {
  const struct {
    double s, n;
    int want;
  } table[] = {
      {1.0, 6, 6},  {1.25, 6, 8}, {1.25, 2, 2}, {1.5, 1, 2}, {1.5, 3, 4},
      {1.5, 7, 10}, {1.0, 0, 1},  {1.0, 0.4, 1}, {2.0, 0.2, 1}, {1.25, 10, 12},
  };
  for (const auto& row : table) {
    EXPECT_EQ(builder_px(row.s, row.n), row.want) << row.s << " x " << row.n;
  }
}

class ThemeOnXvfb : public ::testing::TestWithParam<Metrics> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no interpreter is created without
    // a display.
    if (!XvfbDisplay::shared(GetParam().dpi).ok()) GTEST_SKIP() << "Xvfb did not start";
  }
};

TEST_P(ThemeOnXvfb, CatalogueMetricsAndStates) {
  const Metrics& m = GetParam();
  tk::Interp tk;
  apply_theme(tk);
  EXPECT_EQ(tk.call({"ttk::style", "theme", "use"}), "clam");

  using Size = std::pair<int, int>;
  EXPECT_EQ(element_size(tk, "tq.outline.button"), Size(m.size, m.size));
  EXPECT_EQ(element_size(tk, "tq.primary.button"), Size(m.size, m.size));
  EXPECT_EQ(element_size(tk, "tq.nav"), Size(m.nav, m.nav));
  EXPECT_EQ(element_size(tk, "tq.field"), Size(m.field_size, m.field_size));
  EXPECT_EQ(element_size(tk, "tq.check"), Size(m.box + m.gap, m.box));
  // The arrow height is two thirds of the scaled width, not 16 scaled by itself: at 120 dpi 16 *
  // 30 / 24 = 20.
  EXPECT_EQ(element_size(tk, "tq.combo.arrow"), Size(m.p24, 16 * m.p24 / 24));

  // Tk takes the first state map entry that matches, so rows with two states pin the order of the
  // entries: a selected Treeview row is #EDEDED, but #FDE7E3 with focus and #F3F3F3 when disabled.
  const struct {
    const char* style;
    const char* option;
    const char* state;
    std::string want;
  } table[] = {
      {"TButton", "-padding", "", four(m.p14, m.p5, m.p14, m.p6)},
      {"Strong.TButton", "-padding", "", four(m.p14, m.p5, m.p14, m.p6)},
      {"Small.TButton", "-padding", "", four(m.p8, m.p1, m.p8, m.p2)},
      {"Small.TButton", "-font", "", "TalvenorStrong"},  // inherited from TButton
      {"Primary.TButton", "-padding", "", four(m.p18, m.p7, m.p18, m.p8)},
      {"Primary.TButton", "-foreground", "disabled", "#FFFFFF"},
      {"TButton", "-foreground", "disabled", "#9A9A9A"},
      {"Nav.TButton", "-padding", "", four(m.p24, m.p10, 12 * m.p24 / 24, m.p10)},
      {"Nav.TButton", "-font", "selected", "TalvenorNavSelected"},
      {"Nav.TButton", "-font", "active", "TalvenorNav"},
      {"Nav.TButton", "-foreground", "active", "#FFFFFF"},
      {"TEntry", "-padding", "", two(m.p7, m.p4)},
      {"TCombobox", "-padding", "", four(m.p7, m.p4, m.p2, m.p4)},
      {"TCombobox", "-selectbackground", "readonly", "#FFFFFF"},
      {"TCombobox", "-selectforeground", "disabled readonly", "#9A9A9A"},
      {"TCombobox", "-selectforeground", "readonly", "#1A1A1A"},
      {"TCheckbutton", "-padding", "", two(0, m.p2)},
      {"TCheckbutton", "-focuscolor", "", "#FFFFFF"},
      {"TLabel", "-background", "disabled", "#FFFFFF"},
      {"TLabel", "-foreground", "disabled", "#9A9A9A"},
      {"TEntry", "-selectbackground", "!focus", "#EDEDED"},
      {"Treeview", "-background", "selected focus", "#FDE7E3"},
      {"Treeview", "-background", "selected", "#EDEDED"},
      {"Treeview", "-background", "disabled selected", "#F3F3F3"},
      {"Treeview", "-foreground", "selected", "#141414"},
      {"Heading", "-background", "active", "#EAEAEA"},
      {"Heading", "-font", "", "TkHeadingFont"},
      {"Heading", "-padding", "", two(m.p6, m.p5)},
      {"Changed.Chip.TLabel", "-foreground", "", "#A81F10"},
      {"Ok.Chip.TLabel", "-padding", "", four(m.p6, m.p1, m.p6, m.p2)},
      {"BannerWarn.TLabel", "-background", "", "#F3F3F3"},
      {"BannerDanger.TFrame", "-background", "", "#FCE8E6"},
      {"TLabelframe", "-labelmargins", "", four(0, 0, 0, m.p6)},
      {"TLabelframe.Label", "-font", "", "TalvenorSubheading"},
      {"Horizontal.TProgressbar", "-background", "", "#D92B16"},
      {"Sidebar.TLabel", "-font", "", "TalvenorSmall"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(lookup(tk, row.style, row.option, row.state), row.want)
        << row.style << " " << row.option << " [" << row.state << "]";
  }
  // The null element draws nothing, so this notebook shows no tabs of its own.
  EXPECT_EQ(tk.call({"ttk::style", "layout", "Sidebar.TNotebook.Tab"}), "null -sticky nswe");
  EXPECT_EQ(tk.call({"ttk::style", "layout", "Vertical.TScrollbar"}),
            "Vertical.Scrollbar.trough -sticky ns -children {tq.vertical.thumb -expand 1 "
            "-sticky nswe}")
      << "trough and thumb only, no arrows";

  // Classic widgets made afterwards take the option defaults.
  tk.call({"text", ".t"});
  EXPECT_EQ(tk.call({".t", "cget", "-background"}), "#F3F3F3");
  EXPECT_EQ(tk.call({".t", "cget", "-relief"}), "flat");
  // Stays at one pixel in each resolution, unlike the paddings below, which scale.
  EXPECT_EQ(tk.call_int({".t", "cget", "-highlightthickness"}), 1);
  EXPECT_EQ(tk.call_int({".t", "cget", "-padx"}), m.p10);
  EXPECT_EQ(tk.call_int({".t", "cget", "-pady"}), m.p8);
  // Option defaults reach only widgets created later. The root window already exists, so its
  // background has to be set directly.
  EXPECT_EQ(tk.call({".", "cget", "-background"}), "#FFFFFF");
}

TEST_P(ThemeOnXvfb, SecondCallChangesNothingAndAFailedStepLeavesTheRootUnmarked) {
  // Declared outside the block because the count is compared again after the first interpreter is
  // gone.
  size_t full = 0;
  {
    tk::Interp tk;
    apply_theme(tk);
    full = _keep(tk).objects.size();
    const auto images = tk.call_list({"image", "names"});
    // A marker value: if the second apply_theme ran its steps again, it would overwrite this
    // colour.
    tk.call({"ttk::style", "configure", "TLabel", "-foreground", "#123456"});
    apply_theme(tk);
    EXPECT_EQ(_keep(tk).objects.size(), full);
    EXPECT_EQ(tk.call_list({"image", "names"}), images);
    EXPECT_EQ(lookup(tk, "TLabel", "-foreground"), "#123456") << "the second call restyled";
  }
  // 11 named fonts plus the pictures: 5 per button face (3), 5 tab, 1 card, 6 chips,
  // 3 banners, 4 field, 2 arrow, 2 x 6 indicators, 2 x 3 thumbs, 3 expander.
  EXPECT_EQ(full, 11u + 15 + 5 + 1 + 6 + 3 + 4 + 2 + 12 + 6 + 3);

  tk::Interp tk;
  // The tree step fails: the calls before it stay, the root is not marked.
  tk.call({"rename", "::ttk::style", "::probe_style"});
  // Stands in for the style command. Index 1 of the arguments is the style name in calls such as
  // "configure Treeview", so those raise an error; the rest go to the renamed original, in the
  // caller's scope.
  tk.call({"proc", "::ttk::style", "args",
           "if {[lindex $args 1] eq {Treeview}} {error {probe failure}}\n"
           "uplevel 1 [list ::probe_style {*}$args]"});
  EXPECT_THROW(apply_theme(tk), tk::TclError);
  const size_t partial = _keep(tk).objects.size();
  // More than the 11 fonts means some pictures were made before the failure; fewer than the full
  // count means later ones were not.
  EXPECT_GT(partial, 11u);
  EXPECT_LT(partial, full);
  tk.call({"rename", "::ttk::style", ""});
  tk.call({"rename", "::probe_style", "::ttk::style"});
  EXPECT_EQ(lookup(tk, "TLabel", "-background"), "#FFFFFF");
  EXPECT_NE(lookup(tk, "Treeview", "-background", "selected"), "#EDEDED")
      << "the tree step never ran";

  // The next call runs in full; existing elements are passed over but pictures are kept.
  apply_theme(tk);
  // The complete run adds its 68 objects to those of the failed one. The earlier pictures must
  // stay, because the elements created with them are still in use.
  EXPECT_EQ(_keep(tk).objects.size(), partial + full);
  EXPECT_EQ(lookup(tk, "Treeview", "-background", "selected"), "#EDEDED");
  apply_theme(tk);
  // The successful run marked the root, so this call adds nothing.
  EXPECT_EQ(_keep(tk).objects.size(), partial + full);
}

TEST(UiThemeBannerOnTk, StrongestToneOfTheChildrenRestylesFrameAndLabels) {
  if (!XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  tk::Interp tk;
  apply_theme(tk);
  tk.call({"ttk::frame", ".banner"});
  tk.call({"ttk::label", ".banner.warn", "-foreground", "#8A4B00"});
  tk.call({"ttk::label", ".banner.danger", "-foreground", "#A40000"});  // case differs
  tk.call({"ttk::button", ".banner.go"});  // no foreground option
  tk.call({"label", ".banner.plain", "-foreground", "#8A4B00"});  // a classic label
  tk::TkWidget banner(tk, ".banner");
  // The button's missing foreground must be passed over, not end the scan. The classic label has
  // no -style option, so trying to restyle it would be a Tcl error.
  tone_banner(banner);
  EXPECT_EQ(tk.call({".banner", "cget", "-style"}), "BannerDanger.TFrame");
  EXPECT_EQ(tk.call({".banner.warn", "cget", "-style"}), "BannerDanger.TLabel");
  EXPECT_EQ(tk.call({".banner.danger", "cget", "-style"}), "BannerDanger.TLabel");
  EXPECT_EQ(tk.call({".banner.go", "cget", "-style"}), "");
  // The same background as BannerDanger.TFrame, so the labels blend into the frame.
  EXPECT_EQ(lookup(tk, "BannerDanger.TLabel", "-background"), "#FCE8E6");
}

// The dpi becomes the suffix of the test name, as in CatalogueMetricsAndStates/144. GoogleTest
// needs unique names, so two rows must not share a dpi.
INSTANTIATE_TEST_SUITE_P(Dpi, ThemeOnXvfb, ::testing::ValuesIn(kMetrics),
                         [](const auto& info) { return std::to_string(info.param.dpi); });

}  // namespace
}  // namespace talvenor::ui::ui_theme
