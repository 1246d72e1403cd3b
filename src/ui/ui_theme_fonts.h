// The theme's typefaces and named fonts.
#pragma once

#include "ui/tk.h"

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::ui::ui_theme {

// Font options by keyword; absent entries are not passed.
struct FontOptions {
  std::optional<std::string> family;
  std::optional<int> size;
  std::optional<std::string> weight;
  bool operator==(const FontOptions&) const = default;
};

// What `_fonts` asks of a root's interpreter; the Tk layer answers it. Calls that fail throw.
class FontHost {
 public:
  virtual ~FontHost() = default;
  virtual std::set<std::string> families() = 0;
  // The actual family of a named font.
  virtual std::string actual_family(std::string_view font) = 0;
  // The "size" option of a named font (negative: pixels).
  virtual int font_size(std::string_view font) = 0;
  virtual double fpixels(std::string_view distance) = 0;
  // Configures an existing named font; throws when there is none.
  virtual void configure_font(std::string_view font, const FontOptions& options) = 0;
  virtual void create_font(std::string_view font, const FontOptions& options) = 0;
  // Records a font on the root's keep list.
  virtual void keep_font(std::string_view font) = 0;
};

// The font host of a Tk interpreter; kept fonts go on its keep list.
class TkFontHost final : public FontHost {
 public:
  explicit TkFontHost(tk::Interp& interp) : interp_(interp) {}
  std::set<std::string> families() override;
  std::string actual_family(std::string_view font) override;
  int font_size(std::string_view font) override;
  double fpixels(std::string_view distance) override;
  void configure_font(std::string_view font, const FontOptions& options) override;
  void create_font(std::string_view font, const FontOptions& options) override;
  void keep_font(std::string_view font) override;

 private:
  tk::Interp& interp_;
};

// The installed family set; empty when it cannot be listed.
std::set<std::string> _families(FontHost& root);

// The first candidate installed, exactly or by its first 31 characters.
std::optional<std::string> _pick(const std::set<std::string>& families,
                                 std::initializer_list<std::string_view> names);

// The base point size from TkDefaultFont's size (points, or negative pixels).
int base_font_size(FontHost& root);

// Chooses the typefaces, points Tk's standard fonts at them and makes the theme fonts.
void _fonts(FontHost& root);

}  // namespace talvenor::ui::ui_theme
