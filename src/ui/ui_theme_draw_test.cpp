/*
 * Checks the drawing code from the inside out: colour parsing, distances, raster bytes, file
 * layout and finally the stretch. Raster tests compare exact bytes through hex, while tests of
 * finished pictures go through decode, which reverses base64 and zlib and checks the chunk framing
 * on the way. The stretch test paints each source pixel with its own coordinates, so every output
 * pixel tells where it came from.
 */
#include "ui/ui_theme_draw.h"

#include "core/bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace talvenor::ui::ui_theme {
namespace {

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 7F from turning negative and indexing before the
  // digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Each byte goes through uint8_t first, since a negative char would otherwise sign-extend over the
// higher bytes. The caller must make sure at + 3 is within the view.
std::uint32_t be32(std::string_view s, size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

struct Decoded {
  std::string file;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // inflated IDAT: rows with their filter bytes
};

// Reads back the file layout the encoder writes and inflates its one IDAT.
Decoded decode(const std::string& text) {
  Decoded d;
  auto bytes = core::base64_decode(text);
  EXPECT_TRUE(bytes.has_value());
  d.file.assign(bytes->begin(), bytes->end());
  const std::string& f = d.file;
  EXPECT_EQ(f.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(f.substr(12, 4), "IHDR");
  d.width = be32(f, 16);
  d.height = be32(f, 20);
  // The signature takes 8 bytes and the IHDR chunk 25, so the IDAT length sits at 33, its tag at
  // 37 and its data at 41. The CRC follows at 41 + n and the 12-byte IEND chunk at 45 + n, for a
  // total of 57 + n.
  const std::uint32_t n = be32(f, 33);
  EXPECT_EQ(f.substr(37, 4), "IDAT");
  EXPECT_EQ(f.size(), 57u + n);
  const std::string idat = f.substr(41, n);
  // This zlib header marks maximum compression, so the check fails if the encoder's level is
  // lowered.
  EXPECT_EQ(hex(idat.substr(0, 2)), "78 DA");
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(f.data() + 37), n + 4);
  EXPECT_EQ(be32(f, 41 + n), crc);
  EXPECT_EQ(hex(f.substr(45 + n)), "00 00 00 00 49 45 4E 44 AE 42 60 82");
  // The expected size comes from the header's dimensions, so comparing it with the inflated length
  // also proves that the rows match the declared width and height.
  uLongf out_len = (1 + 4 * d.width) * d.height;
  d.pixels.assign(out_len, '\0');
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(d.pixels.data()), &out_len,
                       reinterpret_cast<const Bytef*>(idat.data()), n),
            Z_OK);
  EXPECT_EQ(out_len, d.pixels.size());
  return d;
}

TEST(UiThemeDraw, RgbReadsSixDigitsAndRefusesFewer) {
  const auto a = _rgb("#a40000");
  EXPECT_DOUBLE_EQ(a[0], 164 / 255.0);
  EXPECT_DOUBLE_EQ(a[1], 0.0);
  EXPECT_EQ(_rgb("##FF3312"), _rgb("#FF3312"));
  EXPECT_EQ(_rgb("#FF331200"), _rgb("#ff3312"));
  // The last two have six characters after the "#" and pass the length check; they fail on a
  // character that is not a hexadecimal digit. The others are too short.
  for (const char* bad : {"#abc", "#", "", "#12345g", "# 12345"}) {
    EXPECT_THROW(_rgb(bad), std::invalid_argument) << bad;
  }
}

TEST(UiThemeDraw, DistancesOfShapes) {
  struct Case {
    const char* name;
    SDF f;
    double x, y, d;
  };
  const auto disc = _rrect(0, 0, 10, 10, 5);
  const auto line = _polyline({{0, 0}, {10, 0}}, 1.0);
  // Expected values follow from the geometry. The disc corner is hypot(5, 5) - 5 = 2.0710678, and
  // the line cap at (-3, 4) is 5 from the endpoint less the half-width of 1.
  const std::vector<Case> cases = {
      {"disc centre", disc, 5, 5, -5.0},
      {"disc top", disc, 5, 0, 0.0},
      {"disc corner", disc, 0, 0, 2.0710678},
      {"disc right", disc, 10.5, 5, 0.5},
      {"clamped radius", _rrect(0, 0, 10, 4, 50), 5, 2, -2.0},
      {"negative radius", _rrect(0, 0, 10, 10, -3), 11, 11, 1.4142136},
      {"line inside", line, 5, 0, -1.0},
      {"line above", line, 5, 3, 2.0},
      {"line cap", line, -3, 4, 4.0},
      {"line end", line, 12, 0, 1.0},
      {"single point", _polyline({{1, 1}}, 1.0), 1, 1, 1000000000.0 - 1.0},
      {"both", _both(disc, _rrect(0, 0, 10, 2, 0)), 5, 5, 3.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.f(c.x, c.y), c.d, 5e-8) << c.name;
  // Swapped corners give negative half-extents, so both offsets are positive even at the centre.
  EXPECT_GT(_rrect(10, 10, 0, 0, 0)(5, 5), 0.0);  // inverted: nothing inside
  EXPECT_THROW(_polyline({{1, 1}, {1, 1}}, 1.0)(0, 0), std::domain_error);
}

TEST(UiThemeDraw, RasterCoverageAndCompositing) {
  const auto crisp = _raster(12, 1, {{_rrect(0, 0, 10, 10, 0), "#FFFFFF"}});
  ASSERT_EQ(crisp.size(), 1u);
  ASSERT_EQ(crisp[0].size(), 49u);
  EXPECT_EQ(crisp[0][0], '\0');
  for (int i = 0; i < 12; ++i) {
    // Pixel 9 has its centre 0.5 inside the right edge and is fully covered; pixel 10 is 0.5
    // outside and gets nothing. Edges on whole coordinates therefore show no blending.
    EXPECT_EQ(hex(crisp[0].substr(1 + 4 * i, 4)), i < 10 ? "FF FF FF FF" : "00 00 00 00") << i;
  }
  // Outline through the pixel centre: half covered.
  const auto half = _raster(1, 1, {{_rrect(0, 0, 0.5, 1, 0), "#000000"}});
  EXPECT_EQ(hex(half[0].substr(1)), "00 00 00 80");
  const auto two = _raster(1, 1, {{_rrect(0, 0, 0.5, 1, 0), "#000000"},
                                  {_rrect(0, 0, 0.5, 1, 0), "#FFFFFF"}});
  // Two half-covered layers leave alpha 0.75, or BF. White contributes 0.5 of that, so the stored
  // colour is two thirds, or AA.
  EXPECT_EQ(hex(two[0].substr(1)), "AA AA AA BF");
  const auto over = _raster(1, 1, {{_rrect(0, 0, 1, 1, 0), "#123456"},
                                   {_rrect(-5, -5, 5, 5, 0), "#FF3312"}});
  // A fully covering top layer must leave no trace of the colour beneath.
  EXPECT_EQ(hex(over[0].substr(1)), "FF 33 12 FF");
  const auto empty = _raster(3, 2, {});
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[1], std::string(13, '\0'));
  // Zero height gives no rows at all, whereas zero width still gives each row its filter byte.
  EXPECT_TRUE(_raster(3, 0, {}).empty());
  EXPECT_EQ(_raster(0, 1, {})[0], std::string(1, '\0'));
  const auto disc = _rrect(0, 0, 10, 10, 5);
  // The enclosing box is always further inside than the disc's edge, so the intersection must
  // return the disc's own distances and identical bytes.
  EXPECT_EQ(_raster(10, 10, {{_both(disc, _rrect(-1, -1, 11, 11, 0)), "#FF3312"}}),
            _raster(10, 10, {{disc, "#FF3312"}}));
  // A bad colour fails before drawing; so does a zero-length segment.
  EXPECT_THROW(_raster(2, 2, {{disc, "#FF3312"}, {disc, "#FFF"}}), std::invalid_argument);
  EXPECT_THROW(_raster(2, 2, {{_polyline({{0, 0}, {0, 0}}, 1), "#FFFFFF"}}), std::domain_error);
}

TEST(UiThemeDraw, EncodeWritesTheFixedChunks) {
  const std::string text = _png(1, 1, {});
  EXPECT_EQ(text.rfind("iVBORw0KGgoAAAANSUhEUg", 0), 0u);
  EXPECT_EQ(text.size() % 4, 0u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto d = decode(text);
  EXPECT_EQ(hex(d.file.substr(8, 25)),
            "00 00 00 0D 49 48 44 52 00 00 00 01 00 00 00 01 08 06 00 00 00 1F 15 C4 89");
  EXPECT_EQ(d.pixels, std::string(5, '\0'));
  // _png is not memoised, so this draws and encodes again and shows that equal input gives equal
  // text.
  EXPECT_EQ(_png(1, 1, {}), text);
}

// A raster whose pixel (i, j) has red i and green j, to follow the stretch.
std::vector<Layer> marked(int width, int height) {
  std::vector<Layer> layers;
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      char colour[32];
      // Two digits hold values up to 255, so i and j must stay at 25 or below; larger ones would
      // widen the text and shift the colour fields.
      std::snprintf(colour, sizeof colour, "#%02X%02X00", i * 10, j * 10);
      // Each square covers exactly one pixel. Neighbouring centres lie at least 0.5 outside it and
      // receive no coverage, so the colours stay unmixed.
      layers.push_back({_rrect(i, j, i + 1, j + 1, 0), colour});
    }
  }
  return layers;
}

TEST(UiThemeDraw, GrowRepeatsTheMiddleColumnAndRow) {
  struct Case {
    int w, h, gx, gy;
    std::vector<int> cols, rows;
  };
  // cols and rows list the source index expected at each output position. The cases cover odd and
  // even widths, a single pixel that is its own middle, and no growth.
  const std::vector<Case> cases = {
      {5, 3, 2, 1, {0, 1, 2, 2, 2, 3, 4}, {0, 1, 1, 2}},
      {4, 1, 1, 0, {0, 1, 2, 2, 3}, {0}},
      {1, 1, 3, 0, {0, 0, 0, 0}, {0}},
      {3, 2, 0, 0, {0, 1, 2}, {0, 1}},
  };
  for (const auto& c : cases) {
    const auto d = decode(_png(c.w, c.h, marked(c.w, c.h), {c.gx, c.gy}));
    ASSERT_EQ(d.width, c.cols.size());
    ASSERT_EQ(d.height, c.rows.size());
    // Uses the grown width from the decoded header, since each stretched row still begins with one
    // filter byte.
    const size_t stride = 1 + 4 * d.width;
    for (size_t j = 0; j < c.rows.size(); ++j) {
      EXPECT_EQ(d.pixels[j * stride], '\0');
      for (size_t i = 0; i < c.cols.size(); ++i) {
        const size_t at = j * stride + 1 + 4 * i;
        EXPECT_EQ(std::uint8_t(d.pixels[at]), c.cols[i] * 10) << c.w << " col " << i;
        EXPECT_EQ(std::uint8_t(d.pixels[at + 1]), c.rows[j] * 10) << c.w << " row " << j;
        EXPECT_EQ(std::uint8_t(d.pixels[at + 3]), 255);
      }
    }
  }
}

}  // namespace
}  // namespace talvenor::ui::ui_theme
