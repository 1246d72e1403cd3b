#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/status.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace m = messages;
namespace n = notify;
using testing::ORG_NOW;
using testing::SoftBadgeBench;

Bytes hex(std::string_view text) {
  const std::string raw = testing::hex_bytes(text);
  return Bytes(raw.begin(), raw.end());
}

TEST(SoftBadgeStatus, NewBadgeLayout) {
  SoftBadgeBench f(false);
  const Bytes tlv = f.badge->_status_tlv();
  EXPECT_EQ(tlv, hex("01 0009 756e636c61696d6564"
                     "02 0000"
                     "03 0004 00000000"
                     "04 0001 00"
                     "05 0008 0000000000000000"
                     "06 0004 00000000"
                     "07 0001 01"
                     "08 0008 0000000000000000"));
  EXPECT_EQ(tlv.size(), 59u);
}

TEST(SoftBadgeStatus, ClaimedBadgeAsThePcReadsIt) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  b.owner->cmd_counter = 77;
  f.mono += 25;
  const status::StatusRecord r = status::parse_status(b._status_tlv());
  EXPECT_EQ(r.state, "claimed");
  EXPECT_EQ(r.org_id, "acme");
  EXPECT_EQ(r.owner_epoch, 1u);
  EXPECT_EQ(r.clock_now, ORG_NOW + 25);
  EXPECT_EQ(r.clock_epoch, 1u);
  EXPECT_EQ(r.clock_flags, b.clock.flags);
  EXPECT_EQ(r.cmd_counter, 77u);
  EXPECT_FALSE(r.find);
  EXPECT_FALSE(r.message);
}

TEST(SoftBadgeStatus, RelayEndpointIsThePrimarySlots) {
  struct Row {
    bool slot0_confirmed, slot1_confirmed;
    std::int64_t current;
    bool reported;
  };
  const std::vector<Row> rows = {
      {true, false, 1, true}, {false, true, 1, false}, {false, true, 0, false}, {true, true, 0, true}};
  for (const auto& row : rows) {
    SoftBadgeBench f;
    auto& b = *f.badge;
    b._slots[0].relay_confirmed = row.slot0_confirmed;
    b._slots[1].relay_confirmed = row.slot1_confirmed;
    b.select_session(row.current);
    EXPECT_EQ(status::parse_status(b._status_tlv()).relay_endpoint_confirmed, row.reported)
        << row.slot0_confirmed << row.slot1_confirmed << row.current;
  }
}

TEST(SoftBadgeStatus, NotificationEntriesAndTheirAges) {
  struct Row {
    std::string name;
    std::optional<std::pair<std::int64_t, std::int64_t>> find;
    std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> message;
    std::optional<n::FindStatus> find_seen;
    std::optional<n::MessageStatus> message_seen;
  };
  const std::int64_t now = 5000;  // the bench's monotonic second
  const std::vector<Row> rows = {
      {"find 10 s ago", {{n::FIND_RUNNING, now - 10}}, {}, n::FindStatus{n::FIND_RUNNING, 10}, {}},
      {"message from a source that stepped back", {}, {{9, n::MESSAGE_SHOWN, now + 30}}, {},
       n::MessageStatus{9, n::MESSAGE_SHOWN, 0}},
      {"both, one too old for 32 bits", {{n::FIND_FOUND, now - 5'000'000'000}}, {{4, n::MESSAGE_READ, now}},
       n::FindStatus{n::FIND_FOUND, 4294967295u}, n::MessageStatus{4, n::MESSAGE_READ, 0}},
  };
  for (const auto& row : rows) {
    SoftBadgeBench f;
    auto& b = *f.badge;
    b._last_find = row.find;
    b._last_message = row.message;
    const Bytes tlv = b._status_tlv();
    const status::StatusRecord r = status::parse_status(tlv);
    EXPECT_EQ(r.find, row.find_seen) << row.name;
    EXPECT_EQ(r.message, row.message_seen) << row.name;
    // Canonical TLV: tags ascending, each once.
    const wire::TlvFields fields = wire::decode_tlv(tlv);
    EXPECT_EQ(fields.count(m::ST_FIND), row.find ? 1u : 0u) << row.name;
    EXPECT_EQ(fields.count(m::ST_MESSAGE), row.message ? 1u : 0u) << row.name;
    if (row.find) {
      EXPECT_EQ(fields.at(m::ST_FIND).size(), 5u) << row.name;
    }
    if (row.message) {
      EXPECT_EQ(fields.at(m::ST_MESSAGE).size(), 9u) << row.name;
    }
  }
}

TEST(SoftBadgeStatus, EntriesGoWithTheClaimsEnd) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  b._last_find = {{n::FIND_RUNNING, 1}};
  b.power_loss();
  EXPECT_FALSE(wire::decode_tlv(b._status_tlv()).count(m::ST_FIND));
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
