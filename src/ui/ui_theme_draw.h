// The theme's picture drawing: signed-distance shapes, an antialiased RGBA rasteriser and
// a PNG encoder. Pure: no toolkit, no state.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::ui::ui_theme {

// Signed distance in pixels from a point to a shape's outline: negative inside.
using SDF = std::function<double(double x, double y)>;

struct Layer {
  SDF shape;
  std::string colour;
};

// "#RRGGBB" (leading "#"s stripped, anything after six digits ignored) to reals in [0, 1].
// Throws std::invalid_argument when the six characters are not hexadecimal digits.
std::array<double, 3> _rgb(std::string_view colour);

// Rounded rectangle from (x0, y0) to (x1, y1) with corner radius r (clamped).
SDF _rrect(double x0, double y0, double x1, double y1, double r);

// Stroke of half-width `half` along the points; a zero-length segment throws
// std::domain_error at evaluation.
SDF _polyline(std::vector<std::pair<double, double>> points, double half);

// The region inside both shapes.
SDF _both(SDF a, SDF b);

// Rows of 1 + 4 * width bytes, each led by PNG filter byte 0, top row first.
std::vector<std::string> _raster(int width, int height, const std::vector<Layer>& layers);

// A PNG (RGBA, 8 bits, one IDAT) of the rows, as base64 text.
std::string _encode(int width, int height, const std::vector<std::string>& rows);

// Rasterises, stretches by repeating the middle column gx and the middle row gy times,
// and encodes.
std::string _png(int width, int height, const std::vector<Layer>& layers,
                 std::pair<int, int> grow = {0, 0});

}  // namespace talvenor::ui::ui_theme

namespace talvenor::ui::ui_theme {

// The theme's drawn pictures as base64 PNG text. Each is memoised process-wide on its whole
// argument list; a call that throws stores nothing.

// A size x size rounded box, optionally with a `stroke`-wide border ring and a left accent
// bar, stretched by `grow`.
std::string _box_png(int size, int radius, std::string_view fill,
                     const std::optional<std::string>& border, int stroke, int bar = 0,
                     std::string_view bar_colour = "", std::pair<int, int> grow = {64, 32});

// A check-box (tick) or radio (dot) indicator of side `box` with `margin` clear columns.
std::string _check_png(int box, int margin, int radius, std::string_view fill,
                       std::string_view border, const std::optional<std::string>& mark,
                       bool radio);

// A two-segment arrow pointing "down" or right; an empty or absent direction draws nothing.
std::string _chevron_png(int width, int height, std::string_view colour,
                         const std::optional<std::string>& direction, double half);

// A pill-shaped scrollbar thumb stretched by 48 px along its length.
std::string _thumb_png(int thick, int length, int inset, std::string_view colour, bool vertical);

}  // namespace talvenor::ui::ui_theme
