#include "core/packed_json_ring.h"

#include <algorithm>

namespace talvenor::core {

PackedJsonRing::PackedJsonRing(std::size_t capacity) : cells_(std::max<std::size_t>(capacity, 1)) {}

void PackedJsonRing::push(const Json& value) {
  std::vector<std::uint8_t>& cell = cells_[next_];
  cell.clear();
  // CBOR keeps what the tree holds exactly: key order, integer or float, and
  // strings byte for byte (JSON text would refuse or change invalid UTF-8).
  Json::to_cbor(value, cell);
  next_ = (next_ + 1) % cells_.size();
  size_ = std::min(size_ + 1, cells_.size());
}

std::vector<PackedJsonRing::Json> PackedJsonRing::values() const {
  std::vector<Json> out;
  out.reserve(size_);
  const std::size_t first = (next_ + cells_.size() - size_) % cells_.size();
  for (std::size_t i = 0; i < size_; ++i) out.push_back(Json::from_cbor(cells_[(first + i) % cells_.size()]));
  return out;
}

void PackedJsonRing::clear() noexcept {
  next_ = 0;
  size_ = 0;
}

}  // namespace talvenor::core
