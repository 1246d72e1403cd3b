/*
 * Chooses font families from those installed and applies them to Tk's standard fonts and the
 * theme's own named fonts. _fonts drives the work through the FontHost interface: it reads the
 * family list, picks faces with fallbacks, takes a base size from the default font and derives the
 * other sizes from it. TkFontHost implements that interface by sending font commands to the
 * interpreter. Many failures are absorbed, so a missing family or standard font leads to a
 * fallback or a skipped step.
 */
#include "ui/ui_theme_fonts.h"

#include "ui/ui_theme.h"

#include <algorithm>
#include <exception>

namespace talvenor::ui::ui_theme {
namespace {

struct Face {
  std::string family;
  std::string weight;
};

std::vector<tk::Value> font_words(std::string_view verb, std::string_view font,
                                   const FontOptions& o) {
  // Only options that are set become words. Tk leaves unmentioned options alone on configure, so a
  // family can change without touching the size or weight.
  std::vector<tk::Value> words{"font", verb, font};
  if (o.family) {
    words.emplace_back("-family");
    words.emplace_back(*o.family);
  }
  if (o.size) {
    words.emplace_back("-size");
    words.emplace_back(tk::num(*o.size));
  }
  if (o.weight) {
    words.emplace_back("-weight");
    words.emplace_back(*o.weight);
  }
  return words;
}

}  // namespace

std::set<std::string> TkFontHost::families() {
  auto all = interp_.call_list({"font", "families"});
  return {all.begin(), all.end()};
}

std::string TkFontHost::actual_family(std::string_view font) {
  return interp_.call({"font", "actual", font, "-family"});
}

int TkFontHost::font_size(std::string_view font) {
  return interp_.call_int({"font", "configure", font, "-size"});
}

double TkFontHost::fpixels(std::string_view distance) {
  return interp_.call_double({"winfo", "fpixels", ".", distance});
}

void TkFontHost::configure_font(std::string_view font, const FontOptions& options) {
  interp_.call(font_words("configure", font, options));
}

void TkFontHost::create_font(std::string_view font, const FontOptions& options) {
  interp_.call(font_words("create", font, options));
}

void TkFontHost::keep_font(std::string_view font) {
  _keep(interp_).objects.emplace_back(font);
}

// An error yields an empty set, which makes every later _pick fail and sends _fonts to its
// fallbacks.
std::set<std::string> _families(FontHost& root) {
  try {
    return root.families();
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> _pick(const std::set<std::string>& families,
                                 std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (families.contains(std::string(name))) return std::string(name);
    // Windows limits a face name to 31 characters, so a longer family may be listed cut short.
    // "Segoe UI Variable Display Semibold" has 34 and would appear ending in "Semib". The
    // shortened form is returned because that is the name found in the list.
    if (name.size() > 31) {
      const std::string shortened(name.substr(0, 31));
      if (families.contains(shortened)) return shortened;
    }
  }
  return std::nullopt;
}

int base_font_size(FontHost& root) {
  int size = 9;
  try {
    size = root.font_size("TkDefaultFont");
    // Tk uses negative sizes for pixels and positive ones for points. Pixels are converted through
    // the screen's pixels per inch: -12 at 96 per inch is 12 * 72 / 96 = 9 points.
    if (size < 0) size = round_half_even(-size * 72.0 / root.fpixels("1i"));
  } catch (const std::exception&) {
    size = 9;
  }
  // Zero asks Tk for a platform default and gives no number to derive other sizes from, so 9
  // stands in.
  if (size == 0) size = 9;
  return std::max(8, size);
}

void _fonts(FontHost& root) {
  const auto fams = _families(root);
  auto body_pick = _pick(fams, {"Segoe UI Variable Text", "Segoe UI"});
  // The default font's real family is queried only when neither preferred family is installed.
  const std::string body = body_pick ? *body_pick : root.actual_family("TkDefaultFont");
  const auto semi = _pick(fams, {"Segoe UI Variable Text Semibold", "Segoe UI Semibold"});
  const auto display = _pick(fams, {"Segoe UI Variable Display"});
  const auto display_semi =
      _pick(fams, {"Segoe UI Variable Display Semibold", "Segoe UI Semibold"});
  const std::string mono = _pick(fams, {"Cascadia Mono", "Consolas"}).value_or("Courier New");

  // A semibold family already carries its weight in its name, so it is used as "normal"; only the
  // body fallback needs "bold".
  const Face strong = semi ? Face{*semi, "normal"} : Face{body, "bold"};
  const Face title = display                          ? Face{*display, "bold"}
                     : fams.contains("Segoe UI Black") ? Face{"Segoe UI Black", "normal"}
                                                       : Face{body, "bold"};
  const Face heading = display_semi ? Face{*display_semi, "normal"} : Face{body, "bold"};
  const int base = base_font_size(root);

  // Only the family changes here, so each standard font keeps its size. The try is inside the loop
  // so that one failing font does not stop the rest.
  for (const char* standard : {"TkDefaultFont", "TkTextFont", "TkMenuFont", "TkTooltipFont",
                               "TkCaptionFont", "TkSmallCaptionFont", "TkIconFont"}) {
    try {
      root.configure_font(standard, FontOptions{body, std::nullopt, std::nullopt});
    } catch (const std::exception&) {
    }
  }
  try {
    root.configure_font("TkHeadingFont", FontOptions{strong.family, base, strong.weight});
    root.configure_font("TkFixedFont", FontOptions{mono, std::nullopt, std::nullopt});
  } catch (const std::exception&) {
  }

  // Configure comes first because creating a font under an existing name is an error in Tk. The
  // first run falls through to create; later runs restyle the same font in place. An error from
  // create reaches the caller.
  auto named = [&root](std::string_view name, const FontOptions& options) {
    try {
      root.configure_font(name, options);
    } catch (const std::exception&) {
      root.create_font(name, options);
    }
    root.keep_font(name);
  };
  const auto plain = [](const std::string& family, int size) {
    return FontOptions{family, size, std::nullopt};
  };
  const auto faced = [](const Face& face, int size) {
    return FontOptions{face.family, size, face.weight};
  };
  // Sizes are offsets from base: 9 gives text 10, small 8 and the largest heading 17. As base is
  // at least 8, the smallest result is 7, so no offset reaches zero or the negative range that Tk
  // reads as pixels.
  named(FONT_TEXT, plain(body, base + 1));
  named(FONT_SMALL, plain(body, base - 1));
  named(FONT_STRONG, faced(strong, base));
  named(FONT_CHIP, faced(strong, base - 1));
  named(FONT_H1, faced(title, base + 8));
  named(FONT_H2, faced(heading, base + 3));
  named(FONT_H3, faced(strong, base + 1));
  named(FONT_NAV, plain(body, base + 1));
  named(FONT_NAV_SELECTED, faced(strong, base + 1));
  named(FONT_MONO, plain(mono, base));
  named(FONT_MONO_SMALL, plain(mono, base - 1));
}

}  // namespace talvenor::ui::ui_theme
