/*
 * Runs find and show_message against an in-memory peer and checks both directions: the plaintext
 * the peer decrypts, and the value or exception the caller gets back. Two sessions built from the
 * same keys with opposite roles act as PC and badge, so records pass through real sealing and
 * opening. Tables pair a scripted answer with an expected outcome, and raised() turns exceptions
 * into a class name and text that compare as plain values.
 */
#include "badgelink/agent/durer_notify.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/records.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::durer_notify {
namespace {

using testing::Raised;

// Handlers are tried in order, so NotifyRefused gets its own name before the general badge link
// handler is considered. An exception of another type is not caught here and fails the test.
template <class F>
Raised raised(F&& f) {
  try {
    f();
  } catch (const NotifyRefused& e) {
    return {"NotifyRefused", e.what()};
  } catch (const BadgeLinkError& e) {
    return {testing::badgelink_class(e), e.what()};
  } catch (const std::invalid_argument& e) {
    return {"invalid_argument", e.what()};
  }
  return {"none", ""};
}

// Both ends of one session; the badge answers each record with `answer`.
struct Ends {
  session::SecureSession pc{crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "durer"};
  session::SecureSession badge{crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "badge"};
  std::vector<Bytes> got;
  std::optional<Bytes> answer;
  // The lambda holds `this`, so the Ends object must outlive the transport. It reads `answer` at
  // call time and stores the record before looking at it, so `got` is filled even when no answer
  // is set.
  BadgeTransport transport() {
    return [this](const Bytes& frame) -> std::optional<Bytes> {
      const auto [ch, plain] = badge.open(frame);
      EXPECT_EQ(ch, session::CH_MGMT);
      got.push_back(plain);
      if (!answer) return std::nullopt;
      return badge.seal(*answer, session::CH_MGMT);
    };
  }
};

TEST(DurerNotify, FindSendsItsBodyAndReturnsTheAnswerByte) {
  struct Row {
    std::int64_t seconds, flags;
    Bytes answer;
    Bytes want_sent;
    Raised want;
    int want_value;
  };
  // Seconds and flags each travel as one byte: 10 becomes 0x0A and FIND_FLAGS goes out as 0x07. In
  // a 0x7E answer the two bytes after the kind are the status word, high byte first; a third byte
  // makes the record malformed instead of a refusal.
  const Row rows[] = {
      {10, notify::FIND_FLAGS, {0x4F, 0x0A}, {0x4F, 0x0A, 0x07}, {"none", ""}, 10},
      {0, 0, {0x4F, 0x00}, {0x4F, 0x00, 0x00}, {"none", ""}, 0},
      {10, 1, {0x7E, 0x6F, 0x00}, {0x4F, 0x0A, 0x01}, {"NotifyRefused", "the badge refused (SW 0x6F00)"}, 0},
      {10, 1, {0x7E, 0x6F, 0x00, 0x01}, {0x4F, 0x0A, 0x01}, {"WireFormatError", "status word must be 2 bytes"}, 0},
      {10, 1, {0x50, 0x0A}, {0x4F, 0x0A, 0x01}, {"StateError", "the badge answered with record 0x50"}, 0},
      {10, 1, {0x4D}, {0x4F, 0x0A, 0x01}, {"StateError", "the badge answered with record 0x4d"}, 0},
      {10, 1, {0x4F}, {0x4F, 0x0A, 0x01}, {"StateError", "a malformed answer to a find"}, 0},
      {10, 1, {0x4F, 1, 2}, {0x4F, 0x0A, 0x01}, {"StateError", "a malformed answer to a find"}, 0},
      {10, 1, {}, {0x4F, 0x0A, 0x01}, {"WireFormatError", "empty record"}, 0},
  };
  for (const auto& row : rows) {
    Ends e;
    e.answer = row.answer;
    // Starts at -1 so that a find which never assigned a value cannot pass the row that expects 0.
    int value = -1;
    EXPECT_EQ(raised([&] { value = find(e.pc, e.transport(), row.seconds, row.flags); }), row.want);
    EXPECT_EQ(e.got, std::vector<Bytes>{row.want_sent});
    if (row.want.first == "none") {
      EXPECT_EQ(value, row.want_value);
    }
  }
  Ends e;
  e.answer = Bytes{0x7E, 0x6F, 0x00};
  // raised() keeps just the class and text, so the status word accessors need a direct catch.
  try {
    find(e.pc, e.transport(), 5);
    FAIL();
  } catch (const NotifyRefused& r) {
    EXPECT_EQ(r.sw(), 0x6F00);
    EXPECT_EQ(r.code(), 0x6F00);
    EXPECT_TRUE(r.detail().empty());
  }
}

TEST(DurerNotify, InvalidFindsAndMessagesSendNothing) {
  Ends e;
  // A well-formed find answer is waiting, so a find that slipped past its argument check would
  // succeed and show up as "none".
  e.answer = Bytes{0x4F, 0};
  EXPECT_EQ(raised([&] { find(e.pc, e.transport(), 61); }).first, "invalid_argument");
  EXPECT_EQ(raised([&] { find(e.pc, e.transport(), 5, 0); }).first, "invalid_argument");
  EXPECT_EQ(raised([&] { find(e.pc, e.transport(), 0, 1); }).first, "invalid_argument");
  EXPECT_EQ(raised([&] { find(e.pc, e.transport(), 5, 8); }).first, "invalid_argument");
  EXPECT_EQ(raised([&] { show_message(e.pc, e.transport(), 0, "hi"); }).first, "invalid_argument");
  EXPECT_EQ(raised([&] { show_message(e.pc, e.transport(), 1, ""); }).first, "invalid_argument");
  EXPECT_EQ(raised([&] { show_message(e.pc, e.transport(), 1, std::string(601, 'a')); }).first, "invalid_argument");
  // 4294967296 is 2^32, one more than the largest id that ShowMessage sends below. Any failure
  // class is accepted here.
  EXPECT_NE(raised([&] { show_message(e.pc, e.transport(), 4294967296, "hi"); }).first, "none");
  EXPECT_TRUE(e.got.empty());
  // The sequence number is still 0, so the arguments were refused before anything was sealed.
  EXPECT_EQ(e.pc.send_seq().at(session::CH_MGMT), 0);
}

TEST(DurerNotify, ShowMessage) {
  // Kind 0x50, the id as four big-endian bytes, a flags byte (0x01 for needs_ack), then the text
  // without a length or terminator.
  const Bytes hello_sent = {0x50, 0, 0, 0, 7, 0x01, 'h', 'e', 'l', 'l', 'o'};
  const std::pair<Bytes, Raised> rows[] = {
      {{0x50, 0, 0, 0, 7}, {"none", ""}},
      {{0x50, 0, 0, 0, 8}, {"StateError", "a malformed answer to a message"}},
      {{0x50, 0, 0, 7}, {"StateError", "a malformed answer to a message"}},
      {{0x7E, 0x6A, 0x80}, {"NotifyRefused", "the badge refused (SW 0x6A80)"}},
  };
  for (const auto& [answer, want] : rows) {
    Ends e;
    e.answer = answer;
    std::int64_t id = 0;
    EXPECT_EQ(raised([&] { id = show_message(e.pc, e.transport(), 7, "hello", {.needs_ack = true}); }), want);
    EXPECT_EQ(e.got, std::vector<Bytes>{hello_sent});
    if (want.first == "none") {
      EXPECT_EQ(id, 7);
    }
  }
  Ends e;
  // The top id must come back as 4294967295 and not as a negative number, which the 64-bit result
  // allows.
  e.answer = Bytes{0x50, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes raw = {'o', 'k'};
  EXPECT_EQ(show_message(e.pc, e.transport(), 4294967295, ByteView(raw), {.needs_ack = false, .urgent = true}),
            4294967295);
  EXPECT_EQ(e.got[0], (Bytes{0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 'o', 'k'}));
}

TEST(DurerNotify, NoAnswerStillSpendsTheSequenceNumber) {
  Ends e;
  EXPECT_EQ(raised([&] { find(e.pc, e.transport(), 3, 1); }), Raised("StateError", "the badge sent no answer"));
  EXPECT_EQ(e.pc.send_seq().at(session::CH_MGMT), 1);
}

}  // namespace
}  // namespace talvenor::badgelink::durer_notify
