#include "platform/dib.h"

#include <new>

namespace talvenor::platform {

std::unique_ptr<DibSection> DibSection::create(std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1 || width > kDibMaxEdge || height > kDibMaxEdge) return nullptr;
  try {
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    return std::unique_ptr<DibSection>(new DibSection(width, height, std::move(bits)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void DibSection::fill(std::uint8_t blue, std::uint8_t green, std::uint8_t red, std::uint8_t alpha) {
  for (std::size_t i = 0; i + 3 < bits_.size(); i += 4) {
    bits_[i] = blue;
    bits_[i + 1] = green;
    bits_[i + 2] = red;
    bits_[i + 3] = alpha;
  }
}

}  // namespace talvenor::platform
