// The settings window's helpers that need no display: the wheel step, the drop-down width,
// a field's option list and reading a shown text back into a raw value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/settings_ui_values.h"
#include "ui/tk.h"

namespace talvenor::ui {

// (section, key) of a row whose shown value is not among its field's choices -> that value.
using Unlisted = std::map<std::pair<std::string, std::string>, settings_ui::Json>;

// The page's scroll in units for a wheel delta: delta / 120 with the sign inverted, toward
// zero; a zero result becomes -1 for a positive delta and +1 otherwise.
int wheel_units(long long delta);

// The drop-down width in characters for the widest label over the width of "0", both in
// pixels: max(28, min(44, ceil(widest / zero) + 1)); a zero below 1 counts 1.
int combo_width_chars(long long widest_px, long long zero_px);

// The wheel over `widget` (in practice a read-only drop-down) scrolls the canvas it lies in,
// never the widget's own choice: <MouseWheel>, and X11's <Button-4> (+120) and <Button-5>
// (-120), each replacing any earlier binding of the widget and ending the chain.
void _wheel_scrolls_page(tk::Interp& tk, const std::string& widget);

// Whether a held widget is set and still stands (false when Tk cannot tell).
bool widget_exists(tk::Interp& tk, const std::optional<std::string>& path);

using Option = std::pair<settings_ui::Json, std::string>;  // (value, label)
std::vector<Option> _options(const settings_ui::Field& field);

struct ReadBack {
  std::optional<settings_ui::Json> raw;      // absent: the row asks for no value of its own
  std::optional<settings_ui::Json> allowed;  // an unlisted value the parser must accept
  bool stated = true;                        // false: the shown text is the automatic label
};
ReadBack _raw_for(const settings_ui::Field& field, const std::string& shown, const Unlisted& unlisted);

// A setting row's complaint for its shown text, or none: only while the row's own value is
// in use and the text states one. A preset field's "is not" refusal becomes a hint that
// names its second preset; range refusals pass unchanged.
std::optional<std::string> row_complaint(const settings_ui::Field& field, const std::string& shown,
                                         const Unlisted& unlisted, bool use);

}  // namespace talvenor::ui
