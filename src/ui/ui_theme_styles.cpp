// The theme's style catalogue: ttk image elements drawn with the theme's pictures, the
// layouts and options of the window's styles, and the option-database defaults.
#include "ui/tk_widget.h"
#include "ui/ui_theme.h"
#include "ui/ui_theme_draw.h"
#include "ui/ui_theme_fonts.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace talvenor::ui::ui_theme {
namespace {

using tk::num;
using tk::Value;

// Interpreter slot holding a shared bool, set once the theme has been applied completely.
constexpr const char* THEMED_SLOT = "_talvenor_themed";

// One item of a ttk layout: an element, its options and its children.
struct Item {
  std::string element;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<Item> children;
};
using Layout = std::vector<Item>;

// Flattens a layout into the nested list ttk expects: element name, option pairs, then -children
// with the list for the inner items. An element A with -sticky nswe around a plain B becomes: A
// -sticky nswe -children B.
Value layout_value(const Layout& layout) {
  std::vector<Value> words;
  for (const auto& item : layout) {
    words.emplace_back(item.element);
    for (const auto& [name, value] : item.options) {
      words.emplace_back(name);
      words.emplace_back(value);
    }
    // A leaf gets no -children word at all.
    if (!item.children.empty()) {
      words.emplace_back("-children");
      words.push_back(layout_value(item.children));
    }
  }
  return Value::list(std::move(words));
}

// Builds one list value, so a padding of four numbers travels as a single Tcl word.
Value ints(std::initializer_list<int> values) {
  std::vector<Value> words;
  for (int v : values) words.emplace_back(num(v));
  return Value::list(std::move(words));
}

// A state map value: state spec text (split at white space) and value, in order.
Value state_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The order of the entries matters, since ttk uses the first spec that matches. A spec such as
  // "selected focus" becomes a list of two states that must both hold. No entries give an empty
  // list, which clears the option's map so that the configured value applies in every state.
  std::vector<Value> words;
  for (const auto& [spec, value] : entries) {
    std::vector<Value> states;
    std::istringstream in(spec);
    for (std::string w; in >> w;) states.emplace_back(w);
    words.push_back(Value::list(std::move(states)));
    words.emplace_back(value);
  }
  return Value::list(std::move(words));
}

using Options = std::vector<std::pair<std::string, Value>>;
using States = std::vector<std::pair<std::string, std::string>>;

// The builder context of one theme application: the root, its scale and the metrics.
class Builder {
 public:
  // The scale is read once from the main window; a later change of scale does not reach pictures
  // or sizes already made.
  explicit Builder(tk::Interp& root) : root_(root) {
    tk::TkWidget top(root, ".");
    s = scale_of(top);
  }

  double s = 1.0;
  // Button metrics in pixels, set by buttons(). The stroke width one is also used by navigation(),
  // card() and fields(), so buttons() has to run before them.
  int radius = 0, slice_ = 0, size = 0, one = 0;
  // Set by navigation() before nav_png() is called.
  int nav = 0, bar = 0;
  // Set by fields() before field() is called.
  int field_r = 0, field_size = 0;
  // Set by indicators(), along with radio, before ind() is called.
  int box = 0, gap = 0;
  bool radio = false;

  // Turns a design length into pixels at this interpreter's scale.
  int p(double n) const { return builder_px(s, n); }

  // Makes a photo image under a name chosen by Tk and records that name on the interpreter's keep
  // list.
  std::string image(std::string_view data) {
    std::string name = root_.call({"image", "create", "photo", "-data", data, "-format", "png"});
    _keep(root_).objects.push_back(name);
    return name;
  }

  // Creates a ttk image element from PNG texts. The image spec is the fallback picture followed by
  // pairs of state and picture, and ttk shows the first pair whose states all hold. The order of
  // states at the call sites is therefore their priority.
  void element(const std::string& name, const std::string& fallback, const States& states,
               const Options& options) {
    std::vector<std::pair<Value, std::string>> made;
    for (const auto& [spec, data] : states) {
      std::vector<Value> words;
      std::istringstream in(spec);
      for (std::string w; in >> w;) words.emplace_back(w);
      made.emplace_back(Value::list(std::move(words)), image(data));
    }
    try {
      // The fallback must come first and stands without a state: it is shown when no pair matches.
      std::vector<Value> spec{image(fallback)};
      for (auto& [state, img] : made) {
        spec.push_back(state);
        spec.emplace_back(img);
      }
      std::vector<Value> words{"ttk::style", "element", "create", name, "image",
                               Value::list(std::move(spec))};
      // Options follow the image spec as alternating names and values.
      for (const auto& [opt, value] : options) {
        words.emplace_back(opt);
        words.push_back(value);
      }
      root_.call(words);
    } catch (const tk::TclError&) {
      // Most often the element exists from an earlier, unfinished call: it keeps its pictures.
    }
  }

  // Draws the five faces of a button and registers them as one element named after it. Disabled is
  // listed first and so beats the rest; focus is last, so a focused button under the pointer shows
  // its hover face. The pressed face uses its fill as the border, and focus is marked by a thicker
  // border of p(2).
  void button(const std::string& name, std::string_view fill, std::string_view border,
              std::string_view hover, std::string_view hover_border, std::string_view pressed,
              std::string_view focus_border, std::string_view disabled,
              std::string_view disabled_border) {
    const auto face = [&](std::string_view f, std::string_view b, int stroke) {
      return _box_png(size, radius, f, std::string(b), stroke);
    };
    element("tq." + name + ".button", face(fill, border, one),
            {{"disabled", face(disabled, disabled_border, one)},
             {"pressed", face(pressed, pressed, one)},
             {"active", face(hover, hover_border, one)},
             {"focus", face(fill, focus_border, p(2))}},
            {{"-border", num(slice_)},
             {"-sticky", "nsew"},
             {"-padding", "0"},
             {"-width", num(size)},
             {"-height", num(size)}});
  }

  // Nests the picture around the padding and the label, so the face fills the whole widget and
  // -padding keeps the text off its edge. The element name has to match the one button() creates.
  static Layout button_layout(const std::string& name) {
    return {{"tq." + name + ".button",
             {{"-sticky", "nswe"}},
             {{"Button.padding", {{"-sticky", "nswe"}}, {{"Button.label", {{"-sticky", "nswe"}}, {}}}}}}};
  }

  // A bar width of 0 leaves the red bar out. The last argument widens the stored picture by 256
  // columns and 48 rows, so a nav of 16 gives 272 by 64.
  std::string nav_png(std::string_view fill, bool with_bar) const {
    return _box_png(nav, 0, fill, std::nullopt, 0, with_bar ? bar : 0, BRAND_RED, {256, 48});
  }

  // Reads field_size, field_r and one, so these must be set first.
  std::string field(std::string_view fill, std::string_view border) const {
    return _box_png(field_size, field_r, fill, std::string(border), one, 0, "", {160, 24});
  }

  // The gap is part of the picture, to the right of the box, and so separates the indicator from
  // its label. No mark gives the unselected look; radio switches from boxes to discs.
  std::string ind(std::string_view fill, std::string_view border,
                  const std::optional<std::string>& mark) const {
    return _check_png(box, gap, p(3), fill, border, mark, radio);
  }

  // Style database commands.
  void layout(std::string_view style, const Layout& layout) {
    root_.call({"ttk::style", "layout", style, layout_value(layout)});
  }
  // Options and values go as separate words, so colours, font names and padding lists need no
  // quoting.
  void configure(std::string_view style, const Options& options) {
    std::vector<Value> words{"ttk::style", "configure", style};
    for (const auto& [opt, value] : options) {
      words.emplace_back(opt);
      words.push_back(value);
    }
    root_.call(words);
  }
  // Replaces the state maps of the options named and leaves the style's other maps alone.
  void map(std::string_view style,
           const std::vector<std::pair<std::string, States>>& options) {
    std::vector<Value> words{"ttk::style", "map", style};
    for (const auto& [opt, entries] : options) {
      words.emplace_back(opt);
      words.push_back(state_map(entries));
    }
    root_.call(words);
  }
  // No priority is given, so Tk files the entry at its default, the interactive level. Options set
  // explicitly on a widget still win.
  void option(std::string_view pattern, std::string_view value) {
    root_.call({"option", "add", pattern, value});
  }

 private:
  tk::Interp& root_;
};

// Copies a colour or font constant where a table holds std::string.
std::string sv(std::string_view v) { return std::string(v); }

// The style "." is the root of all ttk styles: whatever a more specific style does not set is
// looked up here.
void base_styles(Builder& b) {
  b.configure(".", {{"-background", SURFACE},
                    {"-foreground", TEXT},
                    {"-font", FONT_BODY},
                    {"-bordercolor", LINE_STRONG},
                    {"-lightcolor", SURFACE},
                    {"-darkcolor", SURFACE},
                    {"-troughcolor", GREY},
                    {"-fieldbackground", SURFACE},
                    {"-selectbackground", SELECTION},
                    {"-selectforeground", INK},
                    {"-insertcolor", INK},
                    {"-focuscolor", INK}});
  // The empty -background map drops the base theme's colour changes for states. The "!focus"
  // entries dim the selection while the widget lacks the keyboard focus.
  b.map(".", {{"-background", {}},
              {"-foreground", {{"disabled", sv(DISABLED_TEXT)}}},
              {"-selectbackground", {{"!focus", sv(SELECTION_IDLE)}}},
              {"-selectforeground", {{"!focus", sv(INK)}}}});
}

// Covers classic Tk widgets, which ignore ttk styles. The option database is consulted when a
// widget is created, so this has to run before the windows are built.
void option_defaults(Builder& b) {
  // The *TCombobox*Listbox patterns reach the drop-down list of a combobox, a classic listbox
  // inside a ttk widget.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"*Toplevel.background", sv(SURFACE)},
      {"*Canvas.background", sv(SURFACE)},
      {"*Canvas.highlightThickness", "0"},
      {"*Text.background", sv(SURFACE_ALT)},
      {"*Text.foreground", sv(TEXT)},
      {"*Text.relief", "flat"},
      {"*Text.borderWidth", "0"},
      {"*Text.highlightThickness", "1"},
      {"*Text.highlightBackground", sv(LINE)},
      {"*Text.highlightColor", sv(INK)},
      {"*Text.selectBackground", sv(SELECTION)},
      {"*Text.selectForeground", sv(INK)},
      {"*Text.inactiveSelectBackground", sv(SELECTION_IDLE)},
      {"*Text.insertBackground", sv(INK)},
      {"*Text.padX", num(b.p(10))},
      {"*Text.padY", num(b.p(8))},
      {"*TCombobox*Listbox.background", sv(SURFACE)},
      {"*TCombobox*Listbox.foreground", sv(TEXT)},
      {"*TCombobox*Listbox.selectBackground", sv(SELECTION)},
      {"*TCombobox*Listbox.selectForeground", sv(INK)},
      {"*TCombobox*Listbox.font", sv(FONT_BODY)},
      {"*TCombobox*Listbox.borderWidth", "0"},
      {"*TCombobox*Listbox.relief", "flat"},
  };
  for (const auto& [pattern, value] : entries) b.option(pattern, value);
}

void buttons(Builder& b) {
  b.radius = b.p(6);
  // The fixed border is wider than the corner radius, so no part of a rounded corner falls into
  // the area that stretches.
  b.slice_ = b.radius + b.p(2);
  // Two borders and a middle of 2 pixels: a radius of 6 and a margin of 2 give a border of 8 and a
  // side of 18.
  b.size = 2 * b.slice_ + 2;
  b.one = b.p(1);
  // The colours are fill and border, hover fill and border, pressed fill, focus border, then
  // disabled fill and border.
  b.button("outline", SURFACE, LINE_STRONG, SURFACE_ALT, "#9E9E9E", GREY, INK, SURFACE, LINE);
  b.button("primary", PRIMARY, PRIMARY, PRIMARY_HOVER, PRIMARY_HOVER, PRIMARY_PRESSED, INK,
           "#E9A69C", "#E9A69C");
  b.button("strong", INK, INK, "#2E2E2E", "#2E2E2E", "#000000", PRIMARY, "#9A9A9A", "#9A9A9A");

  // Left, top, right, bottom. The bottom is given one unit more than the top, which sets the text
  // slightly higher.
  const Value pad = ints({b.p(14), b.p(5), b.p(14), b.p(6)});
  b.layout("TButton", Builder::button_layout("outline"));
  b.configure("TButton", {{"-padding", pad},
                          {"-foreground", TEXT},
                          {"-font", FONT_STRONG},
                          {"-anchor", "center"}});
  // A state map takes precedence over a configured value, so a disabled button turns grey despite
  // the -foreground above.
  b.map("TButton", {{"-foreground", {{"disabled", sv(DISABLED_TEXT)}}}});
  b.layout(SMALL_BUTTON, Builder::button_layout("outline"));
  b.configure(SMALL_BUTTON, {{"-padding", ints({b.p(8), b.p(1), b.p(8), b.p(2)})}});
  b.layout(PRIMARY_BUTTON, Builder::button_layout("primary"));
  b.configure(PRIMARY_BUTTON, {{"-padding", ints({b.p(18), b.p(7), b.p(18), b.p(8)})},
                               {"-foreground", "#FFFFFF"},
                               {"-font", FONT_STRONG}});
  // Needed although the text is white already: without this entry the disabled colour mapped on
  // "." would take over, and the text would turn grey on the pale red face.
  b.map(PRIMARY_BUTTON, {{"-foreground", {{"disabled", "#FFFFFF"}}}});
  b.layout(STRONG_BUTTON, Builder::button_layout("strong"));
  b.configure(STRONG_BUTTON, {{"-padding", pad}, {"-foreground", "#FFFFFF"}, {"-font", FONT_STRONG}});
  b.map(STRONG_BUTTON, {{"-foreground", {{"disabled", "#FFFFFF"}}}});
}

void navigation(Builder& b) {
  // The source picture is square and has no rounded corners.
  b.nav = b.p(16);
  b.bar = b.p(3);
  // Selected comes first, so the current entry keeps its red bar while it is hovered or pressed.
  // The left border is the bar plus p(2), 3 + 2 = 5 at scale 1, which keeps the bar inside the
  // part that does not stretch. The focus picture has a border and is drawn directly, as nav_png()
  // draws none.
  b.element("tq.nav", b.nav_png(SIDEBAR_BG, false),
            {{"selected", b.nav_png(SIDEBAR_SELECTED, true)},
             {"pressed", b.nav_png(SIDEBAR_SELECTED, false)},
             {"active", b.nav_png(SIDEBAR_HOVER, false)},
             {"focus", _box_png(b.nav, 0, SIDEBAR_HOVER, std::string("#5A5A5A"), b.one, 0, "",
                                {256, 48})}},
            {{"-border", ints({b.bar + b.p(2), b.p(2), b.p(2), b.p(2)})},
             {"-sticky", "nsew"},
             {"-padding", "0"},
             {"-width", num(b.nav)},
             {"-height", num(b.nav)}});
  b.layout(NAV_BUTTON,
           {{"tq.nav",
             {{"-sticky", "nswe"}},
             {{"Button.padding", {{"-sticky", "nswe"}}, {{"Button.label", {{"-sticky", "nswe"}}, {}}}}}}});
  // The wide left padding leaves room between the bar and the left-aligned text.
  b.configure(NAV_BUTTON, {{"-foreground", SIDEBAR_TEXT},
                           {"-font", FONT_NAV},
                           {"-anchor", "w"},
                           {"-padding", ints({b.p(24), b.p(10), b.p(12), b.p(10)})}});
  // The selected entry also changes its font, not only its colour.
  b.map(NAV_BUTTON, {{"-foreground", {{"selected", "#FFFFFF"}, {"active", "#FFFFFF"}}},
                     {"-font", {{"selected", sv(FONT_NAV_SELECTED)}}}});
  b.configure(SIDEBAR, {{"-background", SIDEBAR_BG}});
  b.configure(SIDEBAR_LABEL,
              {{"-background", SIDEBAR_BG}, {"-foreground", SIDEBAR_DIM}, {"-font", FONT_SMALL}});
  b.configure(SIDEBAR_CAPTION,
              {{"-background", SIDEBAR_BG}, {"-foreground", SIDEBAR_TEXT}, {"-font", FONT_STRONG}});
  // Only the page area is laid out, without a border element around it.
  b.layout(NOTEBOOK, {{"Notebook.client", {{"-sticky", "nswe"}}, {}}});
  // A layout of one element no theme defines: the tabs draw nothing.
  b.layout(std::string(NOTEBOOK) + ".Tab", {{"null", {}, {}}});
  // Zero margins and border width, with edge colours equal to the surface, leave no visible frame
  // around a page.
  b.configure(NOTEBOOK, {{"-background", SURFACE},
                         {"-borderwidth", "0"},
                         {"-tabmargins", "0"},
                         {"-bordercolor", SURFACE},
                         {"-lightcolor", SURFACE},
                         {"-darkcolor", SURFACE}});
}

// These styles set only fonts and colours; their layouts stay those of the base theme.
void plain_styles(Builder& b) {
  b.configure("TLabel", {{"-background", SURFACE}, {"-foreground", TEXT}});
  b.configure(TITLE, {{"-font", FONT_H1}, {"-foreground", INK}});
  b.configure(ROW_TITLE, {{"-font", FONT_STRONG}, {"-foreground", TEXT}});
  b.configure(ROW_DETAIL, {{"-foreground", TEXT_2}});
  b.configure("TFrame", {{"-background", SURFACE}});
  b.configure("TSeparator", {{"-background", LINE}});
}

// Element options of a picture that stretches in the middle: border k, side 2k + 2.
Options sliced(int border, int side, Value padding) {
  // The explicit -width and -height keep the element's minimum size small. Without them ttk would
  // take the size of the picture, which is stored much larger.
  return {{"-border", num(border)},
          {"-sticky", "nsew"},
          {"-padding", std::move(padding)},
          {"-width", num(side)},
          {"-height", num(side)}};
}

// The card element is also the frame of treeviews and label frames, so a change here shows in all
// three.
void card(Builder& b) {
  const int card_r = b.p(8);
  // A radius of 8 gives a border of 10 and a side of 2 * 10 + 2 = 22.
  const int card_size = 2 * (card_r + 2) + 2;
  // The card has no states, so the one picture is always shown. Its padding of p(3) keeps the
  // content clear of the rounded outline.
  b.element("tq.card",
            _box_png(card_size, card_r, SURFACE, std::string(LINE), b.one, 0, "", {192, 192}), {},
            sliced(card_r + 2, card_size, num(b.p(3))));
  b.layout(CARD, {{"tq.card", {{"-sticky", "nswe"}}, {}}});
  b.configure(CARD, {{"-background", SURFACE}});
}

// Makes one borderless rounded element for each colour tone and ties it to the label style
// registered for the same status.
void chips(Builder& b) {
  const int chip_r = b.p(7);
  // A radius of 7 gives a border of 8 and a side of 18.
  const int chip_size = 2 * (chip_r + 1) + 2;
  for (const auto& tone : detail::CHIP_COLOURS) {
    // The two tables are matched by status, not by position, so their order may differ.
    const auto style = std::find_if(CHIP_STYLES.begin(), CHIP_STYLES.end(),
                                    [&](const ChipStyle& c) { return c.status == tone.status; });
    if (style == CHIP_STYLES.end()) {
      // A tone without a style is a mistake in the tables. The exception leaves apply_theme before
      // the interpreter is marked as themed.
      throw std::logic_error("no chip style for tone " + std::string(tone.status));
    }
    const std::string element = "tq.chip." + std::string(tone.status);
    b.element(element, _box_png(chip_size, chip_r, tone.background, std::nullopt, 0), {},
              sliced(chip_r + 1, chip_size, "0"));
    // The chip's picture takes the place of the label's background, with the usual padding and
    // text inside it.
    b.layout(style->style,
             {{element,
               {{"-sticky", "nswe"}},
               {{"Label.padding", {{"-sticky", "nswe"}}, {{"Label.label", {{"-sticky", "nswe"}}, {}}}}}}});
    b.configure(style->style, {{"-foreground", tone.foreground},
                               {"-font", FONT_CHIP},
                               {"-anchor", "center"},
                               {"-padding", ints({b.p(6), b.p(1), b.p(6), b.p(2)})}});
  }
}

// Makes a frame style and a matching label style for each tone, with an accent bar along the left
// edge of the frame.
void banners(Builder& b) {
  const int bar_w = b.p(4);
  const int banner_r = b.p(6);
  // The fixed border must cover both the rounded corner and the bar, so the larger counts: with 6
  // and 4 the border is 6 + 2 = 8 and the side 18.
  const int m = std::max(banner_r, bar_w);
  const int banner_size = 2 * (m + 2) + 2;
  for (const auto& t : detail::BANNER_TONES) {
    std::string tone(t.tone);
    // Normalises the tone for the style name, so "INFO" would give BannerInfo.TFrame. The cast
    // matters because tolower is undefined for negative char values.
    for (char& c : tone) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    tone[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tone[0])));
    // The element name uses the tone as the table spells it; only the style names use the
    // capitalised form.
    const std::string element = "tq.banner." + std::string(t.tone);
    b.element(element,
              _box_png(banner_size, banner_r, t.background, std::nullopt, 0, bar_w, t.accent,
                       {256, 64}),
              {}, sliced(m + 2, banner_size, "0"));
    const std::string frame = "Banner" + tone + ".TFrame";
    b.layout(frame, {{element, {{"-sticky", "nswe"}}, {}}});
    b.configure(frame, {{"-background", t.background}});
    // The label repeats the frame's background, otherwise its text would sit on a patch of the
    // surface colour.
    b.configure("Banner" + tone + ".TLabel", {{"-background", t.background}});
  }
}

void fields(Builder& b) {
  b.field_r = b.p(4);
  // A radius of 4 gives a border of 6 and a side of 14.
  b.field_size = 2 * (b.field_r + 2) + 2;
  // Focus precedes hover, so the field being edited keeps its dark border under the pointer.
  // Entries and comboboxes share this element.
  b.element("tq.field", b.field(SURFACE, FIELD_BORDER),
            {{"disabled", b.field(SURFACE_ALT, LINE)},
             {"focus", b.field(SURFACE, INK)},
             {"hover", b.field(SURFACE, FIELD_HOVER)}},
            sliced(b.field_r + 2, b.field_size, num(b.p(1))));
  b.layout("TEntry",
           {{"tq.field",
             {{"-sticky", "nswe"}},
             {{"Entry.padding", {{"-sticky", "nswe"}}, {{"Entry.textarea", {{"-sticky", "nswe"}}, {}}}}}}});
  // Two numbers mean horizontal and vertical padding.
  b.configure("TEntry", {{"-padding", ints({b.p(7), b.p(4)})}, {"-foreground", TEXT}});
  // The empty maps remove the base theme's state colours for these options.
  b.map("TEntry", {{"-foreground", {{"disabled", sv(DISABLED_TEXT)}}},
                   {"-lightcolor", {}},
                   {"-bordercolor", {}},
                   {"-background", {}}});

  const int arrow_w = b.p(24);
  const int arrow_h = b.p(16);
  // The empty -sticky centres the arrow at its own size and does not stretch it. The factor 0.8 *
  // b.s bypasses p(), so it may be fractional.
  b.element("tq.combo.arrow", _chevron_png(arrow_w, arrow_h, TEXT_2, "down", 0.8 * b.s),
            {{"disabled", _chevron_png(arrow_w, arrow_h, DISABLED_TEXT, "down", 0.8 * b.s)}},
            {{"-sticky", ""}, {"-padding", "0"}});
  // Space is handed out in order, so the arrow claims the right edge first and the text area takes
  // what is left.
  b.layout("TCombobox",
           {{"tq.field",
             {{"-sticky", "nswe"}},
             {{"tq.combo.arrow", {{"-side", "right"}, {"-sticky", "ns"}}, {}},
              {"Combobox.padding",
               {{"-sticky", "nswe"}, {"-expand", "1"}},
               {{"Combobox.textarea", {{"-sticky", "nswe"}}, {}}}}}}});
  // The right padding is smaller than the left because the arrow already separates the text from
  // the edge.
  b.configure("TCombobox", {{"-padding", ints({b.p(7), b.p(4), b.p(2), b.p(4)})},
                            {"-foreground", TEXT},
                            {"-arrowcolor", TEXT_2}});
  // In a read-only combobox the selection colours equal the normal ones, so the chosen value does
  // not look highlighted. Disabled is listed before readonly, so a box in both states still shows
  // grey text.
  b.map("TCombobox", {{"-foreground", {{"disabled", sv(DISABLED_TEXT)}}},
                      {"-fieldbackground", {}},
                      {"-background", {}},
                      {"-bordercolor", {}},
                      {"-selectbackground", {{"readonly", sv(SURFACE)}}},
                      {"-selectforeground",
                       {{"disabled", sv(DISABLED_TEXT)}, {"readonly", sv(TEXT)}}}});
}

// Builds check buttons and radio buttons in one loop, since they differ only in the shape drawn
// and in the class part of the names.
void indicators(Builder& b) {
  b.box = b.p(16);
  b.gap = b.p(7);
  for (const std::string kind : {"check", "radio"}) {
    // Must be set before the first call to ind() in this round, as that reads it to choose between
    // box and disc.
    b.radio = kind == "radio";
    const std::string on = b.ind(INK, INK, "#FFFFFF");
    // The combined state has to come before its two parts, otherwise a disabled and selected
    // control would match one of them first. Selected precedes pressed and active, so a ticked
    // control keeps its look under the pointer.
    b.element("tq." + kind, b.ind(SURFACE, CONTROL_BORDER, std::nullopt),
              {{"disabled selected", b.ind("#C9C9C9", "#C9C9C9", "#FFFFFF")},
               {"disabled", b.ind(SURFACE_ALT, LINE_STRONG, std::nullopt)},
               {"selected", on},
               {"pressed", b.ind(GREY, INK, std::nullopt)},
               {"active", b.ind(SURFACE, INK, std::nullopt)}},
              {{"-sticky", ""}, {"-padding", "0"}});
    const std::string cls = kind == "check" ? "Checkbutton" : "Radiobutton";
    const std::string style = "T" + cls;
    // The indicator is packed on the left, then the focus element with the label inside it.
    b.layout(style, {{cls + ".padding",
                      {{"-sticky", "nswe"}},
                      {{"tq." + kind, {{"-side", "left"}, {"-sticky", ""}}, {}},
                       {cls + ".focus",
                        {{"-side", "left"}, {"-sticky", "w"}},
                        {{cls + ".label", {{"-sticky", "nswe"}}, {}}}}}}});
    // The focus colour equals the background, so the focus ring around the label is not seen.
    b.configure(style, {{"-background", SURFACE},
                        {"-foreground", TEXT},
                        {"-focuscolor", SURFACE},
                        {"-padding", ints({0, b.p(2)})}});
    // An empty -background map keeps the row from changing colour under the pointer.
    b.map(style, {{"-background", {}},
                  {"-indicatorbackground", {}},
                  {"-foreground", {{"disabled", sv(DISABLED_TEXT)}}}});
  }
}

// Both orientations use the same measures; width and height, the border sides and the sticky
// directions swap.
void scrollbars(Builder& b) {
  const int thick = b.p(12);
  // Two fixed ends of p(6) and 2 pixels between them, 14 at scale 1; the thumb stretches only in
  // that middle part.
  const int length = 2 * b.p(6) + 2;
  const int inset = b.p(3);
  for (const bool vertical : {true, false}) {
    const std::string orient = vertical ? "Vertical" : "Horizontal";
    const std::string element = vertical ? "tq.vertical.thumb" : "tq.horizontal.thumb";
    const int e = b.p(6);
    // Pressed precedes active because the pointer is over the thumb when a drag begins, and both
    // states can hold at once.
    b.element(element, _thumb_png(thick, length, inset, "#C8C8C8", vertical),
              {{"pressed", _thumb_png(thick, length, inset, "#7A7A7A", vertical)},
               {"active", _thumb_png(thick, length, inset, "#9E9E9E", vertical)}},
              {{"-border", vertical ? ints({0, e, 0, e}) : ints({e, 0, e, 0})},
               {"-sticky", "nsew"},
               {"-padding", "0"},
               {"-width", num(vertical ? thick : length)},
               {"-height", num(vertical ? length : thick)}});
    const std::string style = orient + ".TScrollbar";
    // The layout has only a trough and a thumb, so these scrollbars have no arrow buttons.
    b.layout(style, {{orient + ".Scrollbar.trough",
                      {{"-sticky", vertical ? "ns" : "we"}},
                      {{element, {{"-expand", "1"}, {"-sticky", "nswe"}}, {}}}}});
    // All the trough's colours match the surface, which leaves only the thumb visible.
    b.configure(style, {{"-troughcolor", SURFACE},
                        {"-bordercolor", SURFACE},
                        {"-lightcolor", SURFACE},
                        {"-darkcolor", SURFACE},
                        {"-background", SURFACE}});
  }
}

void trees(Builder& b) {
  // The rows sit inside the card element, whose outline stands in for the tree's own border.
  b.layout("Treeview",
           {{"tq.card",
             {{"-sticky", "nswe"}},
             {{"Treeview.padding",
               {{"-sticky", "nswe"}},
               {{"Treeview.treearea", {{"-sticky", "nswe"}}, {}}}}}}});
  b.configure("Treeview", {{"-background", SURFACE},
                           {"-fieldbackground", SURFACE},
                           {"-foreground", TEXT},
                           {"-bordercolor", LINE},
                           {"-lightcolor", SURFACE},
                           {"-darkcolor", SURFACE}});
  // "selected focus" has to precede "selected", which would match as well and give a focused tree
  // the idle colour.
  b.map("Treeview", {{"-background",
                      {{"disabled", sv(SURFACE_ALT)},
                       {"selected focus", sv(SELECTION)},
                       {"selected", sv(SELECTION_IDLE)}}},
                     {"-foreground", {{"disabled", sv(DISABLED_TEXT)}, {"selected", sv(INK)}}},
                     {"-bordercolor", {}}});
  // Uses Tk's standard heading font, which _fonts has already set up.
  b.configure("Heading", {{"-background", SURFACE_ALT},
                          {"-foreground", TEXT_2},
                          {"-font", "TkHeadingFont"},
                          {"-relief", "flat"},
                          {"-bordercolor", LINE},
                          {"-lightcolor", SURFACE_ALT},
                          {"-darkcolor", LINE},
                          {"-padding", ints({b.p(6), b.p(5)})}});
  b.map("Heading", {{"-background", {{"active", sv(GREY)}}}});
  const int tree_i = b.p(18);
  // In a ttk tree user1 marks an open item and user2 one without children. The leaf state is
  // tested first, so an item without children shows no arrow even when it is open. Its blank
  // picture has the same size as the others, which keeps the text of all items on one level
  // aligned.
  b.element("tq.tree.indicator", _chevron_png(tree_i, tree_i, TEXT_2, "right", 0.8 * b.s),
            {{"user2", _chevron_png(tree_i, tree_i, TEXT_2, "", 0.8 * b.s)},
             {"user1", _chevron_png(tree_i, tree_i, TEXT_2, "down", 0.8 * b.s)}},
            {{"-sticky", ""}, {"-padding", "0"}});
  // Arrow and image are packed from the left, and the text takes the rest of the row.
  b.layout("Item", {{"Treeitem.padding",
                     {{"-sticky", "nswe"}},
                     {{"tq.tree.indicator", {{"-side", "left"}, {"-sticky", ""}}, {}},
                      {"Treeitem.image", {{"-side", "left"}, {"-sticky", ""}}, {}},
                      {"Treeitem.text", {{"-sticky", "nswe"}}, {}}}}});
}

void labelframes(Builder& b) {
  b.layout("TLabelframe", {{"tq.card", {{"-sticky", "nswe"}}, {}}});
  // The label stands above the card and not on its outline, with a gap of p(6) below it: the
  // margins are left, top, right, bottom.
  b.configure("TLabelframe", {{"-background", SURFACE},
                              {"-labeloutside", "1"},
                              {"-labelmargins", ints({0, 0, 0, b.p(6)})}});
  b.configure("TLabelframe.Label",
              {{"-background", SURFACE}, {"-foreground", INK}, {"-font", FONT_H3}});
}

}  // namespace

// Applies the whole theme to an interpreter once; further calls return at the mark. The order
// matters: the base theme first, then the fonts the styles name, then the style groups, with
// buttons() ahead of those that use its stroke width.
void apply_theme(tk::Interp& root) {
  const auto mark = std::static_pointer_cast<bool>(root.slot(THEMED_SLOT));
  if (mark && *mark) return;
  Builder b(root);
  // ttk files settings and elements under the theme in use, so this must come before any of them.
  root.call({"ttk::style", "theme", "use", "clam"});
  TkFontHost fonts(root);
  _fonts(fonts);
  // The main window exists already, so the option database no longer affects it and its background
  // is set directly.
  root.call({".", "configure", "-background", SURFACE});
  base_styles(b);
  option_defaults(b);
  buttons(b);
  navigation(b);
  plain_styles(b);
  card(b);
  chips(b);
  banners(b);
  fields(b);
  indicators(b);
  scrollbars(b);
  trees(b);
  labelframes(b);
  b.configure("Horizontal.TProgressbar", {{"-background", PRIMARY},
                                          {"-troughcolor", GREY},
                                          {"-bordercolor", GREY},
                                          {"-lightcolor", PRIMARY},
                                          {"-darkcolor", PRIMARY}});
  // Set last, so a call that throws part way leaves no mark and the next call starts again.
  // Elements made by the first attempt then exist already, and element() leaves them as they are.
  root.set_slot(THEMED_SLOT, std::make_shared<bool>(true));
}

}  // namespace talvenor::ui::ui_theme
