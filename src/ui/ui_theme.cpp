/*
 * Picks chip and banner styles, converts design pixels to device pixels and fits a window to the
 * desktop. Both pixel conversions end in round_half_even: px measures the scale from the root,
 * builder_px is handed one. fit_window takes its bounds from _work_area or else from the whole
 * screen, caps the minimum size, and only then measures the content and shrinks the window if it
 * is too large.
 */
#include "ui/ui_theme.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>

namespace talvenor::ui::ui_theme {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view chip_style(std::string_view status) {
  for (const auto& entry : CHIP_STYLES) {
    if (entry.status == status) return entry.style;
  }
  return "Unknown.Chip.TLabel";
}

void tone_banner(Widget& frame) {
  const std::string danger = lower(DANGER);
  const std::string warn = lower(WARN);
  std::string_view tone = "Neutral";
  const auto kids = frame.children();
  for (const auto& child : kids) {
    std::string fg;
    try {
      fg = lower(child->cget("foreground"));
    } catch (const std::exception&) {
      continue;  // a child without a foreground (a frame, a button)
    }
    if (fg == danger) {
      tone = "Danger";
      break;
    }
    // No break here: a later child may still carry the danger colour, which outranks warn.
    if (fg == warn) tone = "Warn";
  }
  const std::string name(tone);
  frame.set_style("Banner" + name + ".TFrame");
  for (const auto& child : kids) {
    if (child->widget_class() == "TLabel") child->set_style("Banner" + name + ".TLabel");
  }
}

// nearbyint follows the current rounding mode, half to even by default: 2.5 gives 2 and 3.5 gives
// 4.
int round_half_even(double v) { return static_cast<int>(std::nearbyint(v)); }

int builder_px(double s, double n) { return std::max(1, round_half_even(n * s)); }

double scale_of(Widget& root) {
  try {
    // 120 pixels per inch gives 1.25; 72 would give 0.75 and is raised to 1.0.
    return std::max(1.0, root.fpixels("1i") / 96.0);
  } catch (const std::exception&) {
    return 1.0;
  }
}

int px(Widget& root, double n) { return round_half_even(n * scale_of(root)); }

std::optional<WorkAreaRecord> _work_area(Widget& root, platform::DesktopMetrics& metrics) {
  try {
    const auto area = metrics.work_area();
    if (!area) return std::nullopt;
    const int frame = metrics.system_metric(platform::SM_CYSIZEFRAME) +
                      metrics.system_metric(platform::SM_CXPADDEDBORDER);
    // The frame counts twice, for top and bottom: a caption of 23 and a frame of 4 + 4 make 23 +
    // 16 = 39.
    const int chrome = metrics.system_metric(platform::SM_CYCAPTION) + 2 * frame;
    const WorkAreaRecord record{area->left, area->top, area->right - area->left, area->bottom - area->top,
                                std::max(chrome, px(root, 32))};
    // An area with no room for a window (the desktop's property, which any client may set)
    // is none: the screen bounds the window instead.
    if (record.area_w - px(root, 16) <= 0 || record.area_h - record.chrome <= 0) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void fit_window(Widget& root, int min_width, int min_height, platform::DesktopMetrics& metrics) {
  const int width = px(root, min_width);
  const int height = px(root, min_height);
  auto area = _work_area(root, metrics);
  if (!area) {
    // Without a work area the screen bounds the window, so no edge is cut off.
    std::pair<int, int> screen{0, 0};
    try {
      screen = root.screen_size();
    } catch (const std::exception&) {
    }
    if (screen.first <= 0 || screen.second <= 0) {
      root.minsize(width, height);
      return;
    }
    area = WorkAreaRecord{0, 0, screen.first, screen.second, px(root, 32)};
  }
  const int room_w = area->area_w - px(root, 16);
  const int room_h = area->area_h - area->chrome;
  // Capped to the room, so that the minimum does not hold the window above the size requested
  // below.
  root.minsize(std::min(width, room_w), std::min(height, room_h));
  int want_w = 0;
  int want_h = 0;
  try {
    root.update_idletasks();
    want_w = root.reqwidth();
    want_h = root.reqheight();
  } catch (const std::exception&) {
    return;
  }
  if (want_w <= room_w && want_h <= room_h) return;
  const int fit_w = std::min(want_w, room_w);
  const int fit_h = std::min(want_h, room_h);
  // In an area 1000 wide at scale 1.0, room_w is 984; content wanting 1200 gets 984 and starts 8
  // pixels in.
  const int left = area->x + std::max(0, (area->area_w - fit_w) / 2);
  char spec[64];
  std::snprintf(spec, sizeof spec, "%dx%d+%d+%d", fit_w, fit_h, left, area->y);
  root.geometry(spec);
  try {
    root.update_idletasks();
  } catch (const std::exception&) {
  }
}

}  // namespace talvenor::ui::ui_theme
