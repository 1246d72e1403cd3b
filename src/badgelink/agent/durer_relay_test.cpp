/*
 * Checks the guard's verdicts through a table of encoded frames, then the relay's counters and
 * type list through real forwarding calls. The helpers build a frame from a list of tags and turn
 * the guard's exception into text, so each row compares a plain string.
 */
#include "badgelink/agent/durer_relay.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::durer_relay {
namespace {

namespace m = messages;

Bytes frame(std::int64_t type, std::initializer_list<std::int64_t> tags) {
  wire::Fields f;
  // Tag 3 gets zero bytes and other tags get four, which is how a row reaches the empty ciphertext
  // case.
  for (const auto t : tags) f[t] = Bytes(t == 3 ? 0 : 4, 0xAA);
  return wire::Frame(type, f).encode();
}

// "" when the frame passes, else the assertion's text.
std::string verdict(const Bytes& f) {
  // Only AssertionError is turned into text; a decoding error escapes and fails the test.
  try {
    Relay::assert_opaque(f);
    return "";
  } catch (const AssertionError& e) {
    return e.what();
  }
}

TEST(Relay, AssertOpaqueAdmitsOnlySealedEnrollmentFrames) {
  const std::pair<Bytes, std::string> rows[] = {
      {frame(m::ENROLL_HELLO, {}), ""},
      {frame(m::ENROLL_HELLO, {1}), ""},
      {frame(m::ENROLL_HELLO, {2}), ""},
      {frame(m::ENROLL_HELLO, {1, 2}), ""},
      {frame(m::ENROLL_HELLO, {1, 2, 3}), "HELLO carries unexpected fields"},
      {frame(m::ENROLL_ID, {1, 3}), "frame 0x21 exposes cleartext fields {1, 3}"},
      {frame(m::ENROLL_RECEIPT, {}), "frame 0x23 exposes cleartext fields set()"},
      {frame(m::ENROLL_RESULT, {3}), ""},  // a zero-length ciphertext passes too
      {frame(m::ENROLL_RESULT, {4}), "frame 0x22 exposes cleartext fields {4}"},
      {frame(m::ENROLL_ID, {3, 9, 200}), "frame 0x21 exposes cleartext fields {3, 9, 200}"},
      {frame(m::SESSION_MSG1, {1, 2, 3, 4, 5}), ""},
      {frame(m::RELEASE_RECEIPT, {7}), ""},
  };
  // The decoded message type is printed on a mismatch to help find the failing row.
  for (const auto& [f, want] : rows) EXPECT_EQ(verdict(f), want) << wire::Frame::decode(f).msg_type();
  // Not a badge link error, so no caller mistakes it for a peer's refusal.
  try {
    Relay::assert_opaque(frame(m::ENROLL_ID, {}));
    FAIL();
  } catch (const BadgeLinkError&) {
    FAIL() << "a refusal is not a badge link error";
  } catch (const AssertionError&) {
  }
  // Neither input decodes, so the error comes from the frame decoder before the guard looks at a
  // type.
  EXPECT_THROW(Relay::assert_opaque(Bytes{0xCB}), WireFormatError);
  EXPECT_THROW(Relay::assert_opaque(Bytes{0x00, 0x20}), WireFormatError);
}

TEST(Relay, ForwardingCountsAndNotesEachFrame) {
  Relay r;
  // An empty frame does not decode, yet it is still returned and counted, and is noted as -1.
  EXPECT_EQ(r.forward_to_badge(Bytes{}), Bytes{});
  EXPECT_EQ(r.forward_to_qdm(Bytes{}), Bytes{});
  EXPECT_EQ(r.to_badge_count, 1);
  EXPECT_EQ(r.to_qdm_count, 1);
  EXPECT_EQ(r.seen, (std::vector<std::int64_t>{-1, -1}));
  const Bytes id = frame(m::ENROLL_ID, {3});
  EXPECT_EQ(r.forward_to_qdm(id), id);
  r._note(Bytes{0xCB, 0x21, 0x03, 0x00});  // truncated TLV
  // Four notes against three counted frames, one to the badge and two to the console, because the
  // direct _note call adds to the list without touching a counter.
  EXPECT_EQ(r.seen, (std::vector<std::int64_t>{-1, -1, 0x21, -1}));
  EXPECT_EQ(r.to_qdm_count, 2);
}

}  // namespace
}  // namespace talvenor::badgelink::durer_relay
