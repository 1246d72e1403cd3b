/*
 * Turns layered shapes into small pictures held as text. The picture functions at the end each
 * build a key from their arguments, ask their own static Memo for the text and, on a miss,
 * assemble a bottom-to-top list of layers for _png. From there _raster samples the layers at each
 * pixel centre, _png repeats the middle column and row, and _encode packs the rows into PNG chunks
 * and base64. A shape is a closure giving signed distance, so shapes combine by plain arithmetic
 * and edge smoothing comes from the distance alone. The memos are shared between calls, each
 * behind its own mutex.
 */
#include "ui/ui_theme_draw.h"

#include "core/bytes.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace talvenor::ui::ui_theme {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PNG stores integers most significant byte first, so the bytes are shifted out explicitly and
// host byte order does not matter: 13 becomes 00 00 00 0D.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The length field counts only the data, while the CRC covers the tag and the data together. That
// is why the two are joined in body before crc32 runs.
std::string chunk(std::string_view tag, std::string_view data) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(tag);
  body.append(data);
  out.append(body);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                          static_cast<uInt>(body.size()));
  put_u32(out, static_cast<std::uint32_t>(crc & 0xFFFFFFFFUL));
  return out;
}

std::uint8_t to_byte(double v) {
  const double scaled = v * 255.0 + 0.5;
  return scaled >= 255.0 ? 255 : static_cast<std::uint8_t>(scaled);
}

}  // namespace

std::array<double, 3> _rgb(std::string_view colour) {
  const auto start = colour.find_first_not_of('#');
  // Text made only of "#" finds no start and becomes an empty view, which the length check below
  // then rejects.
  const std::string_view hex = start == std::string_view::npos ? "" : colour.substr(start);
  if (hex.size() < 6) throw std::invalid_argument("invalid colour text: too few hexadecimal digits");
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(hex[static_cast<size_t>(2 * i)]);
    const int lo = hex_digit(hex[static_cast<size_t>(2 * i + 1)]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("invalid colour text: not hexadecimal");
    out[static_cast<size_t>(i)] = (hi * 16 + lo) / 255.0;
  }
  return out;
}

SDF _rrect(double x0, double y0, double x1, double y1, double r) {
  const double cx = (x0 + x1) / 2.0;
  const double cy = (y0 + y1) / 2.0;
  // The radius is limited to half the shorter side and to no less than zero. A 10 by 4 box asked
  // for radius 50 gets 2, which leaves hx = 3 and hy = 0. Callers rely on this to get circles and
  // pills by passing an oversized radius.
  const double rr = std::max(0.0, std::min({r, (x1 - x0) / 2.0, (y1 - y0) / 2.0}));
  const double hx = (x1 - x0) / 2.0 - rr;
  const double hy = (y1 - y0) / 2.0 - rr;
  return [cx, cy, rr, hx, hy](double x, double y) {
    // By symmetry one quadrant is enough: qx and qy measure how far the point lies beyond the
    // inner box that remains after removing the radius. Outside that box the hypot term gives the
    // distance; inside it the larger, negative value does. Subtracting rr then moves the outline
    // outwards and rounds the corners.
    const double qx = std::abs(x - cx) - hx;
    const double qy = std::abs(y - cy) - hy;
    const double ox = qx > 0 ? qx : 0.0;
    const double oy = qy > 0 ? qy : 0.0;
    return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0) - rr;
  };
}

SDF _polyline(std::vector<std::pair<double, double>> points, double half) {
  std::vector<std::array<double, 4>> segments;
  for (size_t i = 1; i < points.size(); ++i) {
    segments.push_back({points[i - 1].first, points[i - 1].second, points[i].first,
                        points[i].second});
  }
  return [segments = std::move(segments), half](double x, double y) {
    // This start value survives when there are fewer than two points, so such a line is far from
    // everywhere and paints nothing.
    double best = 1000000000.0;
    for (const auto& [ax, ay, bx, by] : segments) {
      const double dx = bx - ax;
      const double dy = by - ay;
      const double len2 = dx * dx + dy * dy;
      if (len2 == 0.0) throw std::domain_error("zero-length polyline segment");
      // t is the position of the point's projection along the segment, from 0 at the start to 1 at
      // the end. Clamping it measures from the nearer endpoint beyond the ends, which gives round
      // caps and joins.
      double t = ((x - ax) * dx + (y - ay) * dy) / len2;
      if (t < 0) t = 0.0;
      if (t > 1) t = 1.0;
      const double d = std::hypot((x - ax) - t * dx, (y - ay) - t * dy);
      if (d < best) best = d;
    }
    return best - half;
  };
}

SDF _both(SDF a, SDF b) {
  return [a = std::move(a), b = std::move(b)](double x, double y) {
    const double da = a(x, y);
    const double db = b(x, y);
    // A point is inside both shapes only when both distances are negative, so the larger one
    // decides. At -5 from one shape and 3 from the other the result is 3, outside.
    return std::max(da, db);
  };
}

std::vector<std::string> _raster(int width, int height, const std::vector<Layer>& layers) {
  std::vector<std::pair<const SDF*, std::array<double, 3>>> paint;
  paint.reserve(layers.size());
  // Colours are parsed before the pixel loops, so a bad one throws even if its layer would cover
  // nothing. The stored pointers refer into layers, which must stay alive and unmodified until the
  // loops end.
  for (const auto& layer : layers) paint.emplace_back(&layer.shape, _rgb(layer.colour));
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row(1, '\0');
    const double sy = y + 0.5;
    for (int x = 0; x < width; ++x) {
      const double sx = x + 0.5;
      double r = 0.0, g = 0.0, b = 0.0, a = 0.0;
      for (const auto& [shape, c] : paint) {
        // Coverage falls linearly from 1 at half a pixel inside the outline to 0 at half a pixel
        // outside. A pixel centre exactly on the outline is half covered.
        double cov = 0.5 - (*shape)(sx, sy);
        if (cov <= 0.0) continue;
        if (cov > 1.0) cov = 1.0;
        const double inv = 1.0 - cov;
        // Later layers go over earlier ones, with colour kept multiplied by alpha while
        // accumulating. Half-covering black and then half-covering white gives r = 0.5 and a =
        // 0.75.
        r = c[0] * cov + r * inv;
        g = c[1] * cov + g * inv;
        b = c[2] * cov + b * inv;
        a = cov + a * inv;
      }
      if (a > 0) {
        // PNG wants colour not multiplied by alpha, so it is divided out here: 0.5 / 0.75 is
        // stored as 170 with alpha 191. The a > 0 test keeps untouched pixels away from a division
        // by zero.
        row.push_back(static_cast<char>(to_byte(r / a)));
        row.push_back(static_cast<char>(to_byte(g / a)));
        row.push_back(static_cast<char>(to_byte(b / a)));
        row.push_back(static_cast<char>(to_byte(a)));
      } else {
        row.append(4, '\0');
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string _encode(int width, int height, const std::vector<std::string>& rows) {
  std::string ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(width));
  put_u32(ihdr, static_cast<std::uint32_t>(height));
  // Bit depth 8, colour type 6 (RGBA), then the standard compression and filter methods and no
  // interlacing.
  ihdr.append({'\x08', '\x06', '\0', '\0', '\0'});
  std::string raw;
  for (const auto& row : rows) raw.append(row);
  // compressBound gives the worst-case size, so the buffer is large enough for compress2, which
  // then overwrites packed_len with the size really used. Without the resize below, the IDAT chunk
  // would carry trailing zeros.
  uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                9) != Z_OK) {
    throw std::runtime_error("zlib compression failed");
  }
  packed.resize(packed_len);
  // The explicit length fixes the signature at its eight bytes.
  std::string file("\x89PNG\r\n\x1a\n", 8);
  file.append(chunk("IHDR", ihdr));
  file.append(chunk("IDAT", packed));
  file.append(chunk("IEND", {}));
  return core::base64_encode(std::string_view(file));
}

std::string _png(int width, int height, const std::vector<Layer>& layers,
                 std::pair<int, int> grow) {
  auto rows = _raster(width, height, layers);
  const auto [gx, gy] = grow;
  const int nx = width / 2;
  const int ny = height / 2;
  if (gx != 0) {
    // The cut falls just after the middle pixel, with the leading 1 skipping the filter byte. For
    // width 5 and gx 2, nx is 2 and cut is 13, so the columns become 0 1 2 2 2 3 4. An even width
    // uses the pixel right of centre.
    const size_t cut = 1 + 4 * static_cast<size_t>(nx + 1);
    for (auto& row : rows) {
      const std::string pixel = row.substr(1 + 4 * static_cast<size_t>(nx), 4);
      std::string grown = row.substr(0, cut);
      for (int i = 0; i < gx; ++i) grown.append(pixel);
      grown.append(row.substr(std::min(cut, row.size())));
      row = std::move(grown);
    }
    width += gx;
  }
  // Rows are repeated after columns have been widened, so the copies already have the final width.
  // _encode needs the updated width and height to agree with the rows it gets.
  if (gy != 0) {
    std::vector<std::string> grown(rows.begin(), rows.begin() + ny + 1);
    for (int i = 0; i < gy; ++i) grown.push_back(rows[static_cast<size_t>(ny)]);
    grown.insert(grown.end(), rows.begin() + ny + 1, rows.end());
    rows = std::move(grown);
    height += gy;
  }
  return _encode(width, height, rows);
}

}  // namespace talvenor::ui::ui_theme

namespace talvenor::ui::ui_theme {
namespace {

// One process-wide memo: results by the whole argument tuple, filled only on success.
template <typename Key>
class Memo {
 public:
  template <typename Draw>
  std::string get(const Key& key, Draw&& draw) {
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(key);
      if (it != map_.end()) return it->second;
    }
    // Drawing happens outside the lock so that a slow picture does not hold up other threads. Two
    // threads may therefore draw the same key; emplace keeps the first result and both return it.
    // Entries are not evicted, so the map grows with each distinct key.
    std::string text = draw();
    std::lock_guard lock(mu_);
    return map_.emplace(key, std::move(text)).first->second;
  }

 private:
  std::mutex mu_;
  std::map<Key, std::string> map_;
};

bool present(const std::optional<std::string>& colour) { return colour && !colour->empty(); }

}  // namespace

std::string _box_png(int size, int radius, std::string_view fill,
                     const std::optional<std::string>& border, int stroke, int bar,
                     std::string_view bar_colour, std::pair<int, int> grow) {
  using Key = std::tuple<int, int, std::string, std::optional<std::string>, int, int,
                         std::string, std::pair<int, int>>;
  static Memo<Key> memo;
  // The key owns copies of the text arguments because it outlives the call, while the views may
  // not.
  const Key key{size, radius, std::string(fill), border, stroke, bar, std::string(bar_colour),
                grow};
  return memo.get(key, [&] {
    const SDF outer = _rrect(0, 0, size, size, radius);
    std::vector<Layer> layers;
    // The border is not stroked: the whole box is painted in the border colour and a smaller box
    // in the fill colour covers its middle. Reducing the radius by the stroke keeps the ring even
    // round the corners, so radius 4 with stroke 1 gives an inner radius of 3.
    if (present(border) && stroke != 0) {
      layers.push_back({outer, *border});
      layers.push_back({_rrect(stroke, stroke, size - stroke, size - stroke,
                               std::max(0, radius - stroke)),
                        std::string(fill)});
    } else {
      layers.push_back({outer, std::string(fill)});
    }
    if (bar != 0) {
      // The bar's rectangle overshoots the box on the left, top and bottom so that only its right
      // edge shows. Intersecting it with outer makes the bar follow the rounded corners.
      layers.push_back({_both(outer, _rrect(-1, -1, bar, size + 1, 0)), std::string(bar_colour)});
    }
    return _png(size, size, layers, grow);
  });
}

std::string _check_png(int box, int margin, int radius, std::string_view fill,
                       std::string_view border, const std::optional<std::string>& mark,
                       bool radio) {
  using Key =
      std::tuple<int, int, int, std::string, std::string, std::optional<std::string>, bool>;
  static Memo<Key> memo;
  const Key key{box, margin, radius, std::string(fill), std::string(border), mark, radio};
  return memo.get(key, [&] {
    // For a radio, a radius equal to the side is clamped by _rrect to half of it, which makes both
    // shapes circles.
    const double outer_r = radio ? box : radius;
    const double inner_r = radio ? box : radius - 1;
    std::vector<Layer> layers = {
        {_rrect(0.5, 0.5, box - 0.5, box - 0.5, outer_r), std::string(border)},
        {_rrect(1.5, 1.5, box - 1.5, box - 1.5, inner_r), std::string(fill)},
    };
    if (present(mark) && radio) {
      // The dot is a square of side 2d with radius d, hence a circle. For box 16, d is 3.04 and it
      // spans 4.96 to 11.04.
      const double d = box * 0.19;
      const double c = box / 2.0;
      layers.push_back({_rrect(c - d, c - d, c + d, c + d, d), *mark});
    } else if (present(mark)) {
      // The tick's points scale with the box, but its half-width does not drop below 0.9, so small
      // boxes keep a visible mark. Box 16 gives 1.0.
      layers.push_back({_polyline({{box * 0.26, box * 0.52},
                                   {box * 0.43, box * 0.68},
                                   {box * 0.75, box * 0.34}},
                                  std::max(0.9, box / 16.0)),
                        *mark});
    }
    // Only the picture is widened by margin; the shapes stay within box, so the extra columns on
    // the right remain transparent.
    return _png(box + margin, box, layers);
  });
}

std::string _chevron_png(int width, int height, std::string_view colour,
                         const std::optional<std::string>& direction, double half) {
  using Key = std::tuple<int, int, std::string, std::optional<std::string>, double>;
  static Memo<Key> memo;
  const Key key{width, height, std::string(colour), direction, half};
  return memo.get(key, [&] {
    // With no layers the colour is not parsed, so invalid colour text does not throw on this path.
    if (!direction || direction->empty()) return _png(width, height, {});
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    // The arm reach follows the shorter side. At 16 by 16, s is 3.2 and "down" runs from (4.8,
    // 6.4) through (8, 9.6) to (11.2, 6.4).
    const double s = std::min(width, height) / 16.0 * 3.2;
    std::vector<std::pair<double, double>> points;
    if (*direction == "down") {
      points = {{cx - s, cy - s / 2}, {cx, cy + s / 2}, {cx + s, cy - s / 2}};
    } else {
      points = {{cx - s / 2, cy - s}, {cx + s / 2, cy}, {cx - s / 2, cy + s}};
    }
    return _png(width, height, {{_polyline(std::move(points), half), std::string(colour)}});
  });
}

std::string _thumb_png(int thick, int length, int inset, std::string_view colour,
                       bool vertical) {
  using Key = std::tuple<int, int, int, std::string, bool>;
  static Memo<Key> memo;
  const Key key{thick, length, inset, std::string(colour), vertical};
  return memo.get(key, [&] {
    // Passing thick as the radius lets the clamp produce fully rounded ends. The stretch repeats
    // only the middle row, or the middle column when horizontal, so the ends keep their shape.
    if (vertical) {
      return _png(thick, length,
                  {{_rrect(inset, 1, thick - inset, length - 1, thick), std::string(colour)}},
                  {0, 48});
    }
    return _png(length, thick,
                {{_rrect(1, inset, length - 1, thick - inset, thick), std::string(colour)}},
                {48, 0});
  });
}

}  // namespace talvenor::ui::ui_theme
