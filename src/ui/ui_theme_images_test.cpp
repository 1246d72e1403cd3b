/*
 * Checks the theme's drawing functions through the base64 PNG text they return. Sizes are read
 * straight from the PNG header, and layer choices are checked by comparing the text with that of a
 * simpler drawing which must give the same picture. The last test covers a call that throws and
 * two threads asking for the same picture.
 */
#include "ui/ui_theme_draw.h"

#include "core/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace talvenor::ui::ui_theme {
namespace {

// PNG stores its integers high byte first. The caller must make sure that at + 3 lies inside the
// string.
std::uint32_t be32(const std::string& t, size_t at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(t.data());
  return (std::uint32_t(s[at]) << 24) | (std::uint32_t(s[at + 1]) << 16) |
         (std::uint32_t(s[at + 2]) << 8) | std::uint32_t(s[at + 3]);
}

// Width and height sit at offsets 16 and 20, after the 8-byte signature and the length and type of
// the first chunk. Undecodable or short input gives 0 by 0, so the caller's comparison fails too.
std::pair<std::uint32_t, std::uint32_t> size_of(const std::string& text) {
  const auto file = core::base64_decode(text);
  EXPECT_TRUE(file && file->size() > 24);
  if (!file || file->size() <= 24) return {0, 0};
  return {be32(*file, 16), be32(*file, 20)};
}

using Size = std::pair<std::uint32_t, std::uint32_t>;

TEST(UiThemeImages, PictureSizes) {
  // The default growth adds 64 columns and 32 rows: 24 + 64 = 88 and 24 + 32 = 56.
  EXPECT_EQ(size_of(_box_png(24, 6, "#FFFFFF", std::string("#C4C4C4"), 1)), Size(88, 56));
  EXPECT_EQ(size_of(_box_png(24, 6, "#FFFFFF", std::nullopt, 1, 0, "", {0, 0})), Size(24, 24));
  EXPECT_EQ(size_of(_check_png(14, 6, 3, "#FFFFFF", "#8A8A8A", std::nullopt, false)),
            Size(20, 14));
  EXPECT_EQ(size_of(_check_png(14, 0, 3, "#FFFFFF", "#8A8A8A", std::string("#141414"), true)),
            Size(14, 14));
  EXPECT_EQ(size_of(_chevron_png(16, 12, "#555555", std::string(""), 1.0)), Size(16, 12));
  // Only the long axis grows, by 48: 30 + 48 = 78.
  EXPECT_EQ(size_of(_thumb_png(10, 30, 2, "#C4C4C4", true)), Size(10, 78));
  EXPECT_EQ(size_of(_thumb_png(10, 30, 2, "#C4C4C4", false)), Size(78, 10));
}

TEST(UiThemeImages, LayerChoicesMatchTheirPlainDrawings) {
  // No ring without both a border colour and a stroke.
  const auto plain = _png(20, 20, {{_rrect(0, 0, 20, 20, 4), "#FFFFFF"}}, {64, 32});
  EXPECT_EQ(_box_png(20, 4, "#FFFFFF", std::string("#C4C4C4"), 0), plain);
  EXPECT_EQ(_box_png(20, 4, "#FFFFFF", std::string(""), 2), plain);
  EXPECT_EQ(_box_png(20, 4, "#FFFFFF", std::nullopt, 2), plain);
  // Radius below the stroke: square inner corners.
  EXPECT_EQ(_box_png(20, 1, "#FFFFFF", std::string("#C4C4C4"), 2, 0, "", {0, 0}),
            _png(20, 20,
                 {{_rrect(0, 0, 20, 20, 1), "#C4C4C4"}, {_rrect(2, 2, 18, 18, 0), "#FFFFFF"}}));
  // Radios are discs whatever the radius; "right" is any non-empty direction but "down".
  EXPECT_EQ(_check_png(16, 0, 2, "#FFFFFF", "#8A8A8A", std::nullopt, true),
            _check_png(16, 0, 7, "#FFFFFF", "#8A8A8A", std::string(""), true));
  // Any non-empty word other than "down" draws the same chevron, even "left".
  EXPECT_EQ(_chevron_png(16, 16, "#555555", std::string("left"), 1.0),
            _chevron_png(16, 16, "#555555", std::string("right"), 1.0));
  EXPECT_NE(_chevron_png(16, 16, "#555555", std::string("down"), 1.0),
            _chevron_png(16, 16, "#555555", std::string("right"), 1.0));
  // Without a direction the picture has its full size but no layers, so it is transparent.
  EXPECT_EQ(_chevron_png(8, 8, "#555555", std::nullopt, 1.0), _png(8, 8, {}));
}

TEST(UiThemeImages, FailedCallStoresNothingAndThreadsShareTheMemo) {
  // The second round matters: had the failed call left an entry in the memo, it would return that
  // instead of throwing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(_box_png(10, 2, "#FFF", std::nullopt, 0), std::invalid_argument);
  }
  std::string a, b;
  // Each thread writes its own string, and both are read only after the joins.
  std::thread t1([&] { a = _thumb_png(12, 40, 3, "#8F8F8F", true); });
  std::thread t2([&] { b = _thumb_png(12, 40, 3, "#8F8F8F", true); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, _thumb_png(12, 40, 3, "#8F8F8F", true));
}

}  // namespace
}  // namespace talvenor::ui::ui_theme
