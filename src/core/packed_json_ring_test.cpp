// The window gives back exactly what went in, newest last, and a lap of
// values through it reuses the blocks the first lap made.
#include "core/packed_json_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/heap_block.h"

namespace talvenor::core {
namespace {

using Json = PackedJsonRing::Json;

// For i from 0 to 199 the packed size depends only on the parity of i: the serials stay seven
// characters long, each number keeps its CBOR width, and PLUGGED_OUT is one byte longer than
// PLUGGED_IN.
Json event_like(int i) {
  Json subject = Json::object();
  subject["serial"] = "BR-" + std::to_string(1000 + i);
  subject["kind"] = "bridge";
  return Json{{"ts", 1798000000 + i},
              {"ts_ms", 1798000000000LL + i},
              {"event_type", "device_event"},
              {"action", i % 2 ? "PLUGGED_IN" : "PLUGGED_OUT"},
              {"subject", subject},
              {"details_keys", Json::array({"firmware", "path", "port", "vendor"})}};
}

TEST(PackedJsonRing, GivesBackEachValueAsPushed) {
  const std::string not_utf8 = std::string("a\xff\xfe", 3);
  const std::vector<Json> cases = {
      Json(nullptr),
      Json(true),
      Json(-7),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(0.1),
      Json(1e300),
      Json(std::numeric_limits<double>::infinity()),
      Json("text with \"quotes\", é and \u2603"),
      Json(not_utf8),
      Json::array(),
      Json::object(),
      Json::parse(R"({"z":1,"a":{"y":[1,2.5,"x",null,{"k":false}],"b":{}},"m":[]})"),
      event_like(3),
  };
  // As many cells as cases, so nothing is dropped and got[i] lines up with cases[i].
  PackedJsonRing ring(cases.size());
  for (const Json& c : cases) ring.push(c);
  const std::vector<Json> got = ring.values();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i]) << i;
    if (cases[i].is_string()) {
      EXPECT_EQ(got[i].get_ref<const std::string&>(), cases[i].get_ref<const std::string&>());
    }
    if (cases[i].is_object()) {  // key order kept, not sorted
      std::vector<std::string> want, have;
      for (auto it = cases[i].begin(); it != cases[i].end(); ++it) want.push_back(it.key());
      for (auto it = got[i].begin(); it != got[i].end(); ++it) have.push_back(it.key());
      EXPECT_EQ(have, want) << i;
    }
  }
  // NaN is unequal to itself, so it cannot go in the list compared with EXPECT_EQ above and gets
  // its own ring.
  PackedJsonRing nan(1);
  nan.push(Json(std::nan("")));
  EXPECT_TRUE(std::isnan(nan.values().at(0).get<double>()));
}

TEST(PackedJsonRing, KeepsTheNewestUpToItsCapacityOldestFirst) {
  PackedJsonRing ring(3);
  EXPECT_TRUE(ring.values().empty());
  for (int i = 0; i < 2; ++i) ring.push(Json(i));
  EXPECT_EQ(ring.values(), (std::vector<Json>{0, 1}));
  // Value i lands in cell i % 3, so after 7 the cells hold 6, 7, 5 and next_ is 2; values() starts
  // at (2 + 3 - 3) % 3 = 2 and reads 5, 6, 7.
  for (int i = 2; i < 8; ++i) ring.push(Json(i));
  EXPECT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring.values(), (std::vector<Json>{5, 6, 7}));
  ring.clear();
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_TRUE(ring.values().empty());
  // clear() only resets the indexes, so the old bytes are still in the cells; this push shows that
  // they do not come back.
  ring.push(Json("after"));
  EXPECT_EQ(ring.values(), (std::vector<Json>{"after"}));

  PackedJsonRing none(0);  // a window of at least one
  none.push(Json(1));
  none.push(Json(2));
  EXPECT_EQ(none.capacity(), 1u);
  EXPECT_EQ(none.values(), (std::vector<Json>{2}));
}

TEST(PackedJsonRing, LapsOfValuesReuseTheFirstLapsBlocks) {
  constexpr std::size_t kCapacity = 50;
  std::vector<Json> values;
  for (int i = 0; i < 4 * static_cast<int>(kCapacity); ++i) values.push_back(event_like(i));

  // Measured after the trees in values are built, so that their memory is in the baseline and the
  // differences below show the ring's share.
  const std::size_t before = testing::heap_in_use();
  PackedJsonRing ring(kCapacity);
  for (std::size_t i = 0; i < kCapacity; ++i) ring.push(values[i]);
  const std::size_t one_lap = testing::heap_in_use();
  const std::optional<std::size_t> kept = testing::blocks_kept_from([&] {
    // The capacity is even, so each cell gets events of one parity, such as 0, 50, 100 and 150 in
    // cell 0, and the later ones need no more bytes than the first.
    for (std::size_t i = kCapacity; i < values.size(); ++i) ring.push(values[i]);
  });
  const std::size_t four_laps = testing::heap_in_use();
  if (kept) {
    EXPECT_EQ(*kept, 0u) << "values that pass through a full ring stay where they land";
  }

  // The same shapes fit the same cells: no block is made after the first lap.
  EXPECT_LE(four_laps, one_lap + 1024) << "four laps: " << four_laps - before << " bytes, one: " << one_lap - before;
  // Each value is one block of its packed bytes; as trees the window takes several times that.
  std::size_t packed = 0;
  for (std::size_t i = 0; i < kCapacity; ++i) packed += Json::to_cbor(values[i]).size();
  // The allowance is 50 * 48 + 4096 = 6496 bytes above the payload, for the cell vectors
  // themselves and the allocator's own overhead.
  EXPECT_LE(one_lap - before, packed + kCapacity * 48 + 4096);
  EXPECT_EQ(ring.values().back(), values.back());
}

}  // namespace
}  // namespace talvenor::core
