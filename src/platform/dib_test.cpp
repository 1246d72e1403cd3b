#include "platform/dib.h"

#include <gtest/gtest.h>

namespace talvenor::platform {
namespace {

TEST(DibSection, RefusesEdgesOutsideOneToMax) {
  for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-1, 10}, {10, -128}, {kDibMaxEdge + 1, 1}, {1, kDibMaxEdge + 1}}) {
    EXPECT_EQ(DibSection::create(w, h), nullptr) << w << "x" << h;
  }
  EXPECT_NE(DibSection::create(1, 1), nullptr);
}

TEST(DibSection, TopDownRowsOfFourBytesStartZeroed) {
  auto dib = DibSection::create(3, 2);
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(dib->stride(), 12u);
  EXPECT_EQ(dib->byte_size(), 24u);
  for (std::size_t i = 0; i < dib->byte_size(); ++i) EXPECT_EQ(dib->bits()[i], 0) << i;
  dib->fill(1, 2, 3, 255);
  dib->pixel(2, 1)[0] = 9;  // blue of the last pixel of the second row
  EXPECT_EQ(dib->bits()[23 - 3], 9);
  EXPECT_EQ(dib->bits()[4 * 1 + 2], 3);  // red of pixel (1, 0)
  EXPECT_EQ(dib->bits()[4 * 1 + 3], 255);
}

}  // namespace
}  // namespace talvenor::platform
