// A bounded window of the newest JSON values, each kept packed in one block.
//
// A JSON tree is dozens of small blocks. A window that lives as long as the
// process and takes a new value now and then (recent events, recent frames)
// so scatters long-lived blocks over every page the heap reached at its
// busiest, and each keeps its page resident after the work around it is
// freed. Packed, a value is one block, and a cell reuses its block for the
// next value that fits, so the window's pages stay where its first lap left
// them.
//
// Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::core {

class PackedJsonRing {
 public:
  using Json = nlohmann::ordered_json;

  // Keeps at most `capacity` values (at least one).
  explicit PackedJsonRing(std::size_t capacity);

  // Adds the value as the newest, dropping the oldest when full.
  void push(const Json& value);
  // The values, oldest first, as they were pushed.
  std::vector<Json> values() const;
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cells_.size(); }
  // Forgets every value; the cells keep their blocks for the next lap.
  void clear() noexcept;

 private:
  std::vector<std::vector<std::uint8_t>> cells_;  // made whole with the ring
  std::size_t next_ = 0;  // cell the next value goes to
  std::size_t size_ = 0;
};

}  // namespace talvenor::core
