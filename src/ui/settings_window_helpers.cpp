// Settings window helpers: wheel steps, drop-down widths and reading shown values back.
#include "ui/settings_window_helpers.h"

#include <climits>

#include "ui/settings_ui_rows.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace schema = settings::settings_schema;

int wheel_units(long long delta) {
  const long long n = -(delta / 120);  // |delta / 120| stays far inside long long
  if (n == 0) return delta > 0 ? -1 : 1;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

int combo_width_chars(long long widest_px, long long zero_px) {
  const long long zero = zero_px < 1 ? 1 : zero_px;
  const long long widest = widest_px < 0 ? 0 : widest_px;
  if (widest / zero >= 44) return 44;
  const long long chars = widest / zero + (widest % zero != 0 ? 1 : 0) + 1;
  if (chars < 28) return 28;
  if (chars > 44) return 44;
  return static_cast<int>(chars);
}

void _wheel_scrolls_page(tk::Interp& tk, const std::string& widget) {
  auto _wheel = [&tk, widget](long long delta) {
    for (std::string p = tk.winfo("parent", widget); !p.empty(); p = tk.winfo("parent", p)) {
      if (tk.winfo("class", p) == "Canvas") {
        tk.call({p, "yview", "scroll", tk::num(wheel_units(delta)), "units"});
        break;
      }
    }
    return tk::Flow::stop;
  };
  tk.bind(widget, "<MouseWheel>", [_wheel](const tk::Event& e) { return _wheel(e.delta); }, false);
  tk.bind(widget, "<Button-4>", [_wheel](const tk::Event&) { return _wheel(120); }, false);
  tk.bind(widget, "<Button-5>", [_wheel](const tk::Event&) { return _wheel(-120); }, false);
}

std::vector<Option> _options(const su::Field& field) {
  if (field.kind == schema::BOOL) return {{true, "On"}, {false, "Off"}};
  std::vector<Option> out;
  if (field.choices) {
    for (const auto& c : *field.choices) out.emplace_back(c.value, c.label);
  }
  return out;
}

ReadBack _raw_for(const su::Field& field, const std::string& shown, const Unlisted& unlisted) {
  if (!field.automatic.empty() && shown == field.automatic) return {std::nullopt, std::nullopt, false};
  if (field.presets && !field.presets->empty()) return {su::Json(su::preset_raw(field, shown)), std::nullopt, true};
  if (field.kind == schema::CHOICE || !field.automatic.empty()) {
    if (auto it = unlisted.find({field.section, field.key}); it != unlisted.end()) {
      if (shown == su::format_value(field, it->second)) return {it->second, it->second, true};
    }
    for (const auto& [value, label] : _options(field)) {
      if (label == shown) return {value, std::nullopt, true};
    }
  }
  return {su::Json(shown), std::nullopt, true};
}

std::optional<std::string> row_complaint(const su::Field& field, const std::string& shown, const Unlisted& unlisted,
                                         bool use) {
  if (!use) return std::nullopt;
  const ReadBack back = _raw_for(field, shown, unlisted);
  if (!back.stated || !back.raw) return std::nullopt;
  try {
    su::parse_value(field, *back.raw, back.allowed.value_or(su::Json(nullptr)));
    return std::nullopt;
  } catch (const su::ValueError& e) {
    std::string text = e.what();
    if (field.presets && field.presets->size() >= 2 && text.find("is not") != std::string::npos) {
      text = field.label + ": pick one from the list, or type a number such as " +
             su::plain_text((*field.presets)[1].value) + ".";
    }
    return text;
  }
}

}  // namespace talvenor::ui
