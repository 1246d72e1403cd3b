/*
 * Pins the bytes of channel records and the texts of their refusals. The tests build records, take
 * them apart with decode and the reader for that body, and then feed in lengths and commands that
 * must fail.
 */
#include "badgelink/protocol/records.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/errors.h"

namespace talvenor::badgelink::records {
namespace {

// Returns the text of a WireFormatError, or a marker that matches no expected text when nothing
// was thrown. An exception of another class passes through and fails the test.
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const WireFormatError& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(ChannelRecords, EveryKindAndBodyRoundTrips) {
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int kind = 0; kind <= 255; ++kind) {
    for (const Bytes& body : {Bytes{}, Bytes{0x00}, Bytes{1, 2, 3}}) {
      const Bytes record = encode(static_cast<std::uint8_t>(kind), body);
      ASSERT_EQ(record.size(), 1 + body.size());
      const auto [k, b] = decode(record);
      EXPECT_EQ(k, kind);
      EXPECT_EQ(b, body);
    }
  }
  EXPECT_EQ(encode(0x41), Bytes{0x41});
  EXPECT_EQ(failure_of([] { decode({}); }), "empty record");
}

TEST(ChannelRecords, StatusWordRecord) {
  const Bytes record = error(static_cast<std::uint8_t>(messages::MGMT_ERROR), 0x6982);
  EXPECT_EQ(record, (Bytes{0x7E, 0x69, 0x82}));
  const auto [kind, body] = decode(record);
  EXPECT_EQ(kind, messages::MGMT_ERROR);
  EXPECT_EQ(read_sw(body), 0x6982);
  // Lengths 0, 1 and 3 surround the only valid one, 2.
  for (const Bytes& bad : {Bytes{}, Bytes{0x69}, Bytes{0x69, 0x82, 0x00}}) {
    EXPECT_EQ(failure_of([&] { read_sw(bad); }), "status word must be 2 bytes") << bad.size();
  }
}

TEST(ChannelRecords, RelayedCtapRecord) {
  EXPECT_EQ(ctap(0x10, {}), (Bytes{0x01, 0x10}));
  const Bytes payload = {0xA1, 0x01, 0x02};
  const auto [kind, body] = decode(ctap(0x10, payload));
  EXPECT_EQ(kind, messages::RELAY_CTAP);
  const auto [cmd, rest] = split_ctap(body);
  EXPECT_EQ(cmd, 0x10);
  EXPECT_EQ(rest, payload);
  // A command byte alone is a complete body with an empty payload.
  EXPECT_EQ(split_ctap(Bytes{0x10}).second, Bytes{});
  // The nearest values outside a byte on either side. A plain cast would send them as 0 and 255.
  EXPECT_EQ(failure_of([] { ctap(256, {}); }), "u8 range");
  EXPECT_EQ(failure_of([] { ctap(-1, {}); }), "u8 range");
  EXPECT_EQ(failure_of([] { split_ctap({}); }), "CTAP record without a command byte");
}

TEST(ChannelRecords, KindSets) {
  EXPECT_EQ(RELAY_KINDS.size(), 4u);
  EXPECT_EQ(MGMT_KINDS.size(), 14u);
  for (const auto absent : {messages::MGMT_DENY_DURER, messages::MGMT_FIND, messages::MGMT_SHOW_MESSAGE}) {
    EXPECT_EQ(std::find(MGMT_KINDS.begin(), MGMT_KINDS.end(), absent), MGMT_KINDS.end()) << absent;
  }
  // A kind in neither set decodes without complaint.
  EXPECT_EQ(decode(Bytes{0x00, 0x05}).first, 0);
}

}  // namespace
}  // namespace talvenor::badgelink::records
