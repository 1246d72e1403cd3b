#include "devices/protocol/tlv.h"

#include <stdexcept>

namespace talvenor::devices {

std::string tlv_pack(std::int64_t tag, std::string_view value) {
  if (tag < 0 || tag > 0xFF) {
    throw std::out_of_range("tlv tag " + std::to_string(tag) + " does not fit 8 bits");
  }
  if (value.size() > 0xFFFF) {
    throw std::out_of_range("tlv value of " + std::to_string(value.size()) +
                            " bytes does not fit a 16-bit length");
  }
  std::string out;
  out.reserve(3 + value.size());
  out.push_back(static_cast<char>(tag));
  out.push_back(static_cast<char>(value.size() >> 8));
  out.push_back(static_cast<char>(value.size() & 0xFF));
  out.append(value);
  return out;
}

void TlvRange::iterator::advance() noexcept {
  if (done_) return;
  const std::size_t total = data_.size();
  std::size_t offset = next_;
  if (total - offset < 3) {
    done_ = true;
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + offset;
  const std::size_t length = (std::size_t{p[1]} << 8) | p[2];
  offset += 3;
  if (total - offset < length) {
    done_ = true;  // a truncated entry is not produced
    return;
  }
  entry_ = TlvEntry{p[0], data_.substr(offset, length)};
  next_ = offset + length;
}

}  // namespace talvenor::devices
