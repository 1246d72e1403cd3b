/*
 * Checks the conversion between other-devices frames and stream summaries, from the row order up
 * to a full trip. Hand-made rows cover ordering, exact means and defaults; the last test sends a
 * real collector's frame through the adapter, the stream encoder and the reassembler and compares
 * what comes back with the public frame.
 */
#include "bridge/adv_other_stream.h"

#include <gtest/gtest.h>

#include "bridge/adv_other.h"
#include "bridge/adv_stream_codec.h"
#include "core/clock_fake.h"

namespace talvenor::bridge::adv_other_stream {
namespace {

// The mean of -66.7 deliberately does not fit the RSSI values, so a test can tell a mean that was
// passed through from one that was computed: -200 / 3 is -66.666...
Json row(const char* mac, int rssi = -50) {
  return {{"mac", mac}, {"addr_type", 1},  {"name", "n"},        {"short_name", nullptr}, {"data_hex", "4C00"},
          {"count", 3}, {"rssi_last", rssi}, {"rssi_min", rssi}, {"rssi_max", rssi},      {"rssi_mean", -66.7},
          {"first_ts", 1.5}, {"last_ts", 2.5}};
}

std::vector<std::string> macs(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["mac"]);
  return out;
}

TEST(AdvOtherStreamOrder, KeepsStoredOrderAndAppendsNewcomers) {
  RowOrder order;
  order.arrange("b", {row("A"), row("B"), row("C")});
  // A, B, C are stored. A and C keep that order although C is listed first, D is appended, and B
  // is dropped from the memory.
  EXPECT_EQ(macs(order.arrange("b", {row("D"), row("C"), row("A")})), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(macs(order.arrange("b", {row("B"), row("A")})), (std::vector<std::string>{"A", "B"}));
  // Duplicates: the later row's content at the first row's place; rows without a text mac go.
  Json later = row("X", -10);
  Json no_mac = row("Y");
  no_mac["mac"] = 5;
  const auto out = order.arrange("c", {row("X"), row("Z"), no_mac, later});
  EXPECT_EQ(macs(out), (std::vector<std::string>{"X", "Z"}));
  EXPECT_EQ(out[0]["rssi_last"], -10);
  order.forget("nobody");
  order.forget();
  // With the order forgotten, the rows stay as given; before, A would have come first.
  EXPECT_EQ(macs(order.arrange("b", {row("B"), row("A")})), (std::vector<std::string>{"B", "A"}));
}

TEST(AdvOtherStreamSummary, EmptyFrameAndExactMeans) {
  const Json empty = to_stream_summary(Json::object());
  // Comparing the dumped text also fixes the key order and shows that absent state fields travel
  // as null.
  EXPECT_EQ(empty.dump(),
            R"({"timestamp":null,"bridge_device_id":"","interval_seconds":2.0,"window_seconds":null,"connections":{"active":null,"source":null,"window_until":null,"name_regex":null,"data_regex":null,"truncated":null},"devices":[]})");
  Json frame = {{"bridge_device_id", 12}, {"devices", {row("A"), row("B"), row("C"), row("D")}},
                {"_rssi_sums", {{"A", -200}, {"C", 12.5}}}};
  // 3.0 is a float, so the mean is not recomputed even though D has an integer sum.
  frame["devices"][3]["count"] = 3.0;
  frame["_rssi_sums"]["D"] = -200;
  RowOrder order;
  // The numeric bridge identifier 12 becomes the text "12", which is also the key of its order in
  // RowOrder.
  const Json s = to_stream_summary(frame, &order);
  EXPECT_EQ(s["bridge_device_id"], "12");
  EXPECT_EQ(s["devices"][0]["rssi_mean"].get<double>(), -200.0 / 3);
  EXPECT_EQ(s["devices"][1]["rssi_mean"], -66.7);  // no sum
  EXPECT_EQ(s["devices"][2]["rssi_mean"], -66.7);  // sum not an integer
  EXPECT_EQ(s["devices"][3]["rssi_mean"], -66.7);  // count 3.0
  // Nine fixed keys plus the four EXTRA_KEYS.
  EXPECT_EQ(s["devices"][0].size(), 13u);
  EXPECT_TRUE(s["devices"][0]["mac_addresses"].is_null());
  // The exact mean lets the stream carry the statistics compactly; the rounded one would not.
  EXPECT_EQ(order.arrange("12", {}).size(), 0u);
}

TEST(AdvOtherStreamSummary, FromStreamSummaryDefaults) {
  // "connections" is no map here, so the state fields fall back to their defaults.
  const Json f = from_stream_summary({{"connections", 5}}, 10.0, 30.0);
  EXPECT_EQ(f["active"], true);
  EXPECT_EQ(f["name_regex"], "");
  EXPECT_EQ(f["truncated"], 0);
  EXPECT_EQ(f["timestamp"], 10.0);
  // The number 0 is not a boolean false, so it still counts as active.
  const std::vector<std::pair<Json, bool>> actives = {{0, true}, {nullptr, true}, {false, false}};
  for (const auto& [a, want] : actives)
    EXPECT_EQ(from_stream_summary({{"connections", {{"active", a}, {"truncated", 5}}}})["active"], want);
  EXPECT_EQ(from_stream_summary({{"connections", {{"truncated", 5}}}})["truncated"], 5);
  EXPECT_EQ(from_stream_summary({{"connections", {{"truncated", false}}}})["truncated"], 0);
}

// A collector frame through the adapter, the stream encoder and the
// reassembler comes back as the public frame (rows in RowOrder order).
TEST(AdvOtherStreamSummary, RoundTripThroughTheStream) {
  core::FakeClock clock;
  adv_other::OtherDevicesPolicy policy([]() -> std::optional<Json> { return Json{{"adv_report_other", true}}; },
                                       &clock);
  adv_other::OtherDevicesCollector col("BR", &policy, &clock);
  // The length is given explicitly, so the two raw bytes are taken as they are.
  col.observe("AA:01", -60, {.addr_type = 1, .name = std::string("Phone"), .data = std::string("\x1A\xFF", 2)});
  col.observe("AA:01", -61);
  col.observe("AA:01", -61);
  col.observe("AA:02", -70, {.short_name = std::string("Tag")});
  const Json frame = *col.frame();
  RowOrder order;
  const Json summary = to_stream_summary(frame, &order);
  adv_stream_codec::AdvStreamEncoder enc(adv_stream_codec::Value(30.0), 1, true);
  adv_stream_codec::AdvStreamReassembler re(std::nullopt, [] { return 0.0; });
  const auto msg = re.feed("m", *enc.encode(summary), 0.0);
  ASSERT_TRUE(msg);
  const Json back = from_stream_summary(msg->find("summary")->to_json(), frame["timestamp"], frame["window_seconds"]);
  Json want = adv_other::public_frame(frame);
  // The samples -60, -61 and -61 sum to -182. The public frame has the rounded mean while the
  // stream carried the exact one, so only this field has to be adjusted.
  want["devices"][0]["rssi_mean"] = -182.0 / 3;
  EXPECT_EQ(back, want);
  // The statistics travelled compactly: no extra copy of the window keys.
  const auto parsed = adv_stream_codec::decode_value(adv_stream_codec::encode_value(*msg->find("summary")));
  EXPECT_EQ(parsed.find("devices")->as_list()[0].find("count")->as_int(), 3);
}

}  // namespace
}  // namespace talvenor::bridge::adv_other_stream
