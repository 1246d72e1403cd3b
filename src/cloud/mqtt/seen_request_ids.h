// The request ids of the commands run lately, so that a command delivered
// twice runs once: at most `capacity` ids, each forgotten `ttl_sec` after it
// was first seen, the oldest first when full.
//
// The ids live in cells made with the store, each keeping its text's block
// for the next id that fits: the store fills over the hour it remembers, and
// a node per id taken as commands come would land wherever the heap had
// room at the time and hold that page for the hour.
//
// Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::cloud::mqtt {

class SeenRequestIds {
 public:
  SeenRequestIds(std::size_t capacity, double ttl_sec);

  // True when `id` is new at `now` (seconds, monotonic): it is remembered from
  // then on. False when it was seen within the last `ttl_sec`.
  bool remember(std::string_view id, double now);
  std::size_t size() const noexcept { return count_; }

 private:
  struct Cell {
    std::string id;
    double at = 0;
  };
  std::vector<Cell> cells_;
  const double ttl_sec_;
  std::size_t first_ = 0;  // the oldest
  std::size_t count_ = 0;
};

}  // namespace talvenor::cloud::mqtt
