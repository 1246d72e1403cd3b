// Device-independent bitmaps: our stand-in for a GDI DIB section.
//
// A bitmap is top-down (row 0 is the top row, as a DIB section with a negative
// height) with 32 bits per pixel in the byte order blue, green, red, alpha and
// no padding between rows. The pixels start zeroed. Destroying the object is
// DeleteObject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace talvenor::platform {

// Largest edge we create, so a wrong size from a knob or a screen query cannot
// ask for gigabytes.
inline constexpr std::int32_t kDibMaxEdge = 4096;

class DibSection {
public:
  // nullptr when either edge is not in 1..kDibMaxEdge or memory runs out
  // (CreateDIBSection returning NULL).
  static std::unique_ptr<DibSection> create(std::int32_t width, std::int32_t height);

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::size_t stride() const { return static_cast<std::size_t>(width_) * 4; }
  std::uint8_t* bits() { return bits_.data(); }
  const std::uint8_t* bits() const { return bits_.data(); }
  std::size_t byte_size() const { return bits_.size(); }

  // Every pixel set to (blue, green, red, alpha).
  void fill(std::uint8_t blue, std::uint8_t green, std::uint8_t red, std::uint8_t alpha);
  // Pointer to pixel (x, y); the caller keeps x, y inside the bitmap.
  std::uint8_t* pixel(std::int32_t x, std::int32_t y) {
    return bits_.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 4;
  }
  const std::uint8_t* pixel(std::int32_t x, std::int32_t y) const {
    return bits_.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * 4;
  }

private:
  DibSection(std::int32_t width, std::int32_t height, std::vector<std::uint8_t> bits)
      : width_(width), height_(height), bits_(std::move(bits)) {}
  std::int32_t width_;
  std::int32_t height_;
  std::vector<std::uint8_t> bits_;
};

}  // namespace talvenor::platform
